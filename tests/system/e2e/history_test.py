"""history_test.py (run by session.sh, as root, in a network namespace of its own)

The usage history of the real program, read back with `orvalis --report days|months
--format json` of the same copy, exact to the octet against the kernel's own counters of veth
links that carry only what the test sends:
- two runs, each ended by a close, with traffic sent while no program ran: the second run
  counts it (same boot, same link), but not what a link re-created meanwhile carried before
  that run's first poll; the report read while each run goes on shows the last save;
- SIGKILL after a periodic save (SaveInterval=5): the report holds that save, read while the
  window ran and after the kill; the next run counts what the kill lost, from the saved
  counters;
- the display server killed under the program: the history holds the last poll;
- a link created while the program runs (all its counters), one deleted and one re-created
  under the same name;
- a run read over the accessibility bus as a screen reader reads it, every page and the
  History table cell by cell with every question of the table interface, then closed by its
  close box: it ends with status 0 and the history holds the run and what was sent before it
  while no program ran;
- a link renamed while the program runs, and back: each name holds what the link carried
  while it had that name, and nothing that it carried before the run; one renamed while no
  program ran goes on from its old name's last save under its new name.
Every run keeps a time zone 12 or 14 hours from UTC, so that the local day is never UTC's:
each row must be of the local day or month. Days and months always agree.
ORVALIS_ONLY=<one of the functions below> runs that one alone."""

import datetime
import json
import os
import signal
import subprocess
import time

import pyatspi

from orvalis import (Failure, Network, Orvalis, caption_of, fail, main, ok, place_copy, run,
                     settings_text, wait_for)

LINKS = ("lo", "veth1", "veth2")
# The programs' zone, set before the first starts: the local day differs from UTC's all day.
OFFSET = 14 if datetime.datetime.now(datetime.timezone.utc).hour >= 10 else -12
ZONE = datetime.timezone(datetime.timedelta(hours=OFFSET))
STARTED = datetime.datetime.now(ZONE)


def new_folder(work, name):
    """A copy of the program of its own: the executable, and the window's module beside it."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    place_copy(work, folder)
    return folder


def start(folder, addresses, environment=None, **settings):
    """A run of the copy in folder, once it has polled: its first poll took the counters'
    starting point."""
    orvalis = Orvalis(folder)
    if not os.path.exists(orvalis.settings_file):
        orvalis.write_settings(settings_text(AutoExec=0, **settings))
    orvalis.start(**(environment or {}))
    captions = [caption_of(address) for address in addresses]
    wait_for(f"the tabs {captions}",
             lambda: all(caption in orvalis.adapter_captions() for caption in captions))
    orvalis.wait_for_polls(1)
    return orvalis


def ended(orvalis, describe, status=0):
    try:
        code = orvalis.process.wait(15)
    except subprocess.TimeoutExpired:
        fail(f"{describe}: the program did not end")
    if code != status:
        fail(f"{describe}: the program ended with status {code}, not {status}")


def close(orvalis, describe):
    orvalis.process.send_signal(signal.SIGTERM)
    ended(orvalis, describe)


def burst(address, count=20, size=700):
    """Echo requests through a link, bounded; each crosses it twice, request and reply."""
    subprocess.run(["ping", "-q", "-c", str(count), "-i", "0.01", "-s", str(size), address],
                   stdout=subprocess.DEVNULL, check=True)


def counters(*names):
    return {name: Network.counters(name) for name in names or LINKS}


def difference(after, before):
    """What the kernel counted between two readings, by link; a link missing from before
    was made since: all of its counters."""
    return {name: (rx - before.get(name, (0, 0))[0], tx - before.get(name, (0, 0))[1])
            for name, (rx, tx) in after.items()}


def add(*parts):
    total = {}
    for part in parts:
        for name, (rx, tx) in part.items():
            before = total.get(name, (0, 0))
            total[name] = (before[0] + rx, before[1] + tx)
    return total


def only(octets, *names):
    return {name: octets[name] for name in names}


def delete_link(name):
    run("ip", "link", "del", name)


def restore_links(network):
    """veth1 and veth2 as every scenario starts with them, and no other. (/sys/class/net is
    the namespace's that mounted /sys, not this one's.)"""
    names = [link["ifname"] for link in json.loads(run("ip", "-j", "link", "show"))]
    for name in names:
        if name.startswith("veth") and name not in ("veth1", "veth2"):
            delete_link(name)
    for number in (1, 2):
        if f"veth{number}" not in names:
            network.add_link(number)


def report(folder, period="days", *more):
    """The report of the copy in folder: its rows, or a failure with what it printed."""
    result = subprocess.run([os.path.join(folder, "orvalis"), "--report", period, *more,
                             "--format", "json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=15)
    if result.returncode != 0:
        fail(f"--report {period} {' '.join(more)} ended with status {result.returncode}: "
             f"{result.stderr.strip()}")
    try:
        return json.loads(result.stdout)
    except json.JSONDecodeError:
        fail(f"--report {period} printed no JSON: {result.stdout!r} {result.stderr!r}")


def sums(rows):
    """Received and sent by adapter, over every period: a run that crosses midnight splits
    its traffic over two days."""
    total = {}
    for row in rows:
        before = total.get(row["adapter"], (0, 0))
        total[row["adapter"]] = (before[0] + row["received"], before[1] + row["sent"])
    return total


def history(folder):
    """The history by adapter, the same by day and by month, each row in a local day of
    the test."""
    days, months = report(folder, "days"), report(folder, "months")
    if sums(days) != sums(months):
        fail(f"the days and the months differ: {days} against {months}")
    local = {STARTED.date(), datetime.datetime.now(ZONE).date()}
    periods = {row["period"] for row in days} | {row["period"] for row in months}
    allowed = {day.isoformat() for day in local} | {day.isoformat()[:7] for day in local}
    if not periods <= allowed:
        fail(f"rows of {sorted(periods - allowed)}: the local days are {sorted(allowed)} "
             f"(UTC{OFFSET:+d})")
    return sums(days)


def shown(expected):
    return {name: octets for name, octets in expected.items() if octets != (0, 0)}


def expect_history(folder, expected, describe):
    found = history(folder)
    if found != shown(expected):
        fail(f"{describe}: the report holds {found}; the kernel counted {shown(expected)}")


def wait_for_history(folder, expected, describe, timeout=12):
    """Reads the report until it holds expected; a report that fails meanwhile (no file
    yet) is read again."""
    last = []

    def holds():
        try:
            last[:] = [history(folder)]
        except Failure as failure:
            last[:] = [str(failure)]
        return last[0] == shown(expected)

    try:
        wait_for("the report", holds, timeout, 0.2)
    except Failure:
        fail(f"{describe}: after {timeout} s the report holds {last[0]}, not {shown(expected)}")


def two_runs_with_traffic_while_closed(work, network):
    folder = new_folder(work, "tworuns")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    if report(folder) != []:
        fail(f"before any save, the report of the running program shows {report(folder)}")
    burst("10.1.0.2")
    burst("10.2.0.2", count=7, size=1200)
    orvalis.wait_for_polls(1)
    end1 = counters()
    close(orvalis, "the first run's close")
    run1 = difference(end1, start1)
    expect_history(folder, run1, "after the first run's close")
    ok("a close: each link's traffic in the report, exact, by day and by month")

    # While no program runs: traffic on veth1, and veth2 made anew (another link under the
    # same name) with traffic of its own, which nothing can have seen.
    burst("10.1.0.2", count=15, size=333)
    delete_link("veth2")
    network.add_link(2)
    burst("10.2.0.2", count=5, size=900)
    start2 = counters()

    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    expect_history(folder, run1, "the report while the second run goes on, before it saves")
    burst("10.1.0.2", count=9)
    burst("10.2.0.2", count=11, size=50)
    orvalis.wait_for_polls(1)
    end2 = counters()
    close(orvalis, "the second run's close")
    expected = add(only(difference(end2, start1), "lo", "veth1"), only(run1, "veth2"),
                   only(difference(end2, start2), "veth2"))
    expect_history(folder, expected, "after the second run's close")
    every = report(folder)
    for name in expected:
        alone = report(folder, "days", "--adapter", name)
        if alone != [row for row in every if row["adapter"] == name]:
            fail(f"--adapter {name} reports {alone}; the whole report has {every}")
    ok("two runs: the second counts what was sent while no program ran, so each link's total "
       "is the kernel's whole difference since the first run's start; a link re-created "
       "meanwhile counts from the second run's first poll; the report read while a run goes "
       "on shows the last save, and --adapter the adapter's own rows")


def killed_after_a_save(work, network):
    folder = new_folder(work, "killed")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=5)
    burst("10.1.0.2")
    burst("10.2.0.2", count=4)
    saved = counters()
    # Read while the window runs, until a periodic save has stored the bursts.
    wait_for_history(folder, difference(saved, start1), "a periodic save")
    seen = time.monotonic()
    burst("10.1.0.2", count=13, size=1000)
    orvalis.wait_for_polls(1)  # counted, not yet stored
    orvalis.process.kill()
    late = time.monotonic() - seen
    ended(orvalis, "SIGKILL", status=-signal.SIGKILL)
    if late > 4:
        fail(f"the kill came {late:.1f} s after the save was seen: too late to tell which save "
             "the report must hold")
    expect_history(folder, difference(saved, start1), "after SIGKILL")
    ok("SaveInterval=5: the report read while the window runs shows the periodic save, and "
       "after a SIGKILL it holds exactly that save")

    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=5)
    burst("10.2.0.2", count=6)
    orvalis.wait_for_polls(1)
    end = counters()
    close(orvalis, "the close after SIGKILL")
    expect_history(folder, difference(end, start1), "the run after SIGKILL")
    ok("the run after a SIGKILL counts what the kill lost, from the counters of the last save")


def display_lost(work, network):
    number_file = os.path.join(work, "lost-display")
    server = subprocess.Popen(
        ["sh", "-c", 'exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$1"',
         "display", number_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    Network.processes.append(server)

    def number():
        try:
            with open(number_file) as file:
                return file.read().strip()
        except FileNotFoundError:
            return None

    display = ":" + wait_for("the second display", number, 10)
    folder = new_folder(work, "lostdisplay")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), {"DISPLAY": display}, SaveInterval=0)
    burst("10.1.0.2", count=9, size=555)
    orvalis.wait_for_polls(1)
    end = counters()
    server.kill()
    server.wait()
    # Qt's X11 code ends the process with status 1 when its connection breaks.
    ended(orvalis, "the display server killed", status=1)
    expect_history(folder, difference(end, start1), "after the display went away")
    ok("the display server killed under the program: the history holds the last poll")


def links_come_and_go(work, network):
    folder = new_folder(work, "churn")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=8)
    burst("10.2.0.2", count=10)
    orvalis.wait_for_polls(1)
    gone = counters()
    delete_link("veth2")
    network.add_link(3)
    burst("10.3.0.2", count=12, size=1300)
    wait_for("the new link's tab", lambda: caption_of("10.3.0.1") in orvalis.adapter_captions())
    orvalis.wait_for_polls(1)
    delete_link("veth1")
    network.add_link(1)  # another link under a name the run knows
    burst("10.1.0.2", count=3, size=64)
    orvalis.wait_for_polls(2)
    end = counters("lo", "veth1", "veth3")
    close(orvalis, "the close after the links changed")
    expected = add(only(difference(end, start1), "lo"),
                   only(difference(gone, start1), "veth1", "veth2"),
                   only(end, "veth1", "veth3"))
    expect_history(folder, expected, "links made and deleted during the run")
    ok("a link made during the run counts all of its counters, one deleted keeps what was "
       "counted up to its last poll, one made anew under a known name counts from zero")


PAGES = ("Traffic monitor", "Graphic Monitor", "About...", "History")
TABLE = "Received and sent per day, table"
HEADINGS = ["Day", "Received", "Sent", "Total"]


def read_by_a_screen_reader(work, network):
    folder = new_folder(work, "screenreader")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=6)
    orvalis.wait_for_polls(1)
    close(orvalis, "the first run's close")
    burst("10.2.0.2", count=8, size=444)  # while no program runs

    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=10, size=900)
    orvalis.wait_for_polls(1)

    def table_rows():
        orvalis.still_running("the History page was shown")
        table = orvalis.find(pyatspi.ROLE_TABLE, TABLE)
        return table is not None and orvalis.read_table(table)[1]

    # Ends on the History page, which follows the polls while the close comes.
    for page in PAGES:
        orvalis.select_page(page)
        if page == "History":
            wait_for("the rows of the History table", table_rows)
        tables = orvalis.read_aloud()[1]
        orvalis.still_running(f"a screen reader read the page {page!r}")
        if page == "History":
            headings, cells = tables.get(TABLE, (None, None))
            if headings != HEADINGS or not cells or not all(
                    len(row) == len(HEADINGS) and all(row) for row in cells):
                fail(f"the History table reads {headings} over {cells}")
    burst("10.2.0.2", count=5)
    orvalis.wait_for_polls(1)
    end = counters()
    orvalis.close_box()
    ended(orvalis, "the close box after a screen reader read the window")
    expect_history(folder, difference(end, start1),
                   "a run read by a screen reader, closed by its close box")
    ok("a run read over the accessibility bus, every page and the History table cell by cell "
       "with every question of the table interface, then closed by its close box: status 0, "
       "and the history holds the run and what was sent while no program ran")


def rename_link(number, old, new):
    """ip link set old name new: the link must be down for it, which drops its neighbours, so
    they are set again and no address resolution crosses it."""
    run("ip", "link", "set", old, "down")
    run("ip", "link", "set", old, "name", new)
    run("ip", "link", "set", new, "up")
    run("ip", "neigh", "replace", f"10.{number}.0.2", "lladdr", f"02:00:5e:10:01:{number:02x}",
        "dev", new, "nud", "permanent")


def renamed_while_running(work, network):
    folder = new_folder(work, "renamed")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=6)
    orvalis.wait_for_polls(1)
    first = counters()
    rename_link(1, "veth1", "lan9")
    burst("10.1.0.2", count=12, size=900)
    burst("10.2.0.2", count=3)
    orvalis.wait_for_polls(2)
    renamed = counters("lan9")
    rename_link(1, "lan9", "veth1")
    burst("10.1.0.2", count=5, size=400)
    orvalis.wait_for_polls(2)
    end = counters()
    close(orvalis, "the close after the renames")
    expected = add(only(difference(end, start1), "lo", "veth2"),
                   only(difference(first, start1), "veth1"),
                   {"lan9": difference(renamed, {"lan9": first["veth1"]})["lan9"]},
                   {"veth1": difference(end, {"veth1": renamed["lan9"]})["veth1"]})
    expect_history(folder, expected, "a link renamed and back during the run")
    ok("a link renamed during the run, and back: each name holds what the link carried under "
       "it, and the rename counts nothing that it carried before")


def renamed_while_closed(work, network):
    folder = new_folder(work, "renamedclosed")
    start1 = counters()
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=7)
    orvalis.wait_for_polls(1)
    first = counters()
    close(orvalis, "the first run's close")
    rename_link(1, "veth1", "lan9")
    burst("10.1.0.2", count=9, size=1100)  # while no program runs
    orvalis = start(folder, ("10.1.0.1", "10.2.0.1"), SaveInterval=0)
    burst("10.1.0.2", count=4, size=200)
    orvalis.wait_for_polls(1)
    end = counters("lo", "lan9", "veth2")
    close(orvalis, "the second run's close")
    rename_link(1, "lan9", "veth1")
    expected = add(only(difference(end, start1), "lo", "veth2"),
                   only(difference(first, start1), "veth1"),
                   {"lan9": difference(end, {"lan9": first["veth1"]})["lan9"]})
    expect_history(folder, expected, "a link renamed while no program ran")
    ok("a link renamed while no program ran goes on from its old name's last save: the new "
       "name holds what it carried since, the traffic while closed included")


def use_far_zone():
    """For every program the test starts; a POSIX zone needs no tzdata, and its sign is the
    other way round."""
    os.environ["TZ"] = f"ORV{-OFFSET:+d}"


def test(work):
    use_far_zone()
    network = Network()
    for number in (1, 2):
        network.add_link(number)
    quiet = counters()
    time.sleep(1.5)
    if counters() != quiet:
        fail(f"the links carry traffic of their own: {quiet} then {counters()}")
    chosen = os.environ.get("ORVALIS_ONLY")
    for scenario in (two_runs_with_traffic_while_closed, killed_after_a_save, display_lost,
                     links_come_and_go, read_by_a_screen_reader, renamed_while_running,
                     renamed_while_closed):
        if not chosen or scenario.__name__ == chosen:
            scenario(work, network)
            restore_links(network)


if __name__ == "__main__":
    main(test)
