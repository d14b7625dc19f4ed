"""totals_survive_test.py (run by session.sh, as root, in a network namespace of its own)

The totals survive every way a run can end, each octet counted once, with the kernel's own
counters of the loopback (the only link here, quiet but for what the test sends) as the
reference:
- Freeze pressed at several moments after the poll that counted a burst, then a close;
- a settings file whose total holds a stray carriage return: the load stops, the close still
  ends the program, and the file keeps its line;
- SIGTERM or SIGHUP while the start shows the message of a value that stops the reading: the
  close runs as at any other time;
- SIGTERM and SIGHUP at once, as a session's end sends them, while strace makes the save slow;
- the display server killed under the program;
- SIGKILL after a periodic save (SaveInterval=5): the file holds what that save stored;
- logind announcing a sleep (a fake logind on a bus of the test's own): the totals are stored
  before it, under a delay lock that is handed back once they are.
ORVALIS_ONLY=<the name of one of the functions below> runs that one alone."""

import datetime
import json
import os
import signal
import subprocess
import time

import pyatspi

from orvalis import (SETTINGS_KEYS, Network, Orvalis, display_shown, fail, main, ok, place_copy,
                     run, settings_of, settings_text, wait_for)

OLD_DOWN, OLD_UP = 1000, 100


def start(work, name, text, **environment):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    place_copy(work, folder)
    orvalis = Orvalis(folder)
    orvalis.write_settings(text)
    orvalis.start(**environment)
    wait_for("the loopback's tab", lambda: orvalis.adapter_captions() == ["127.  0.  0.  1"])
    orvalis.wait_for_polls(1)  # the first poll took the counters' starting point
    return orvalis


def counted_run(work, name, text, **environment):
    """A run that has counted a burst: the program, and the kernel's count of the burst
    (received, sent) since its first poll."""
    before = Network.counters("lo")
    orvalis = start(work, name, text, **environment)
    burst()
    after = Network.counters("lo")
    orvalis.wait_for_polls(1)
    return orvalis, after[0] - before[0], after[1] - before[1]


def burst():
    """Echo requests on the loopback; each is counted received and sent, as is its answer."""
    run("ping", "-q", "-c", "10", "-i", "0.01", "-s", "1000", "127.0.0.1")


def stored_totals(orvalis):
    with open(orvalis.settings_file, "rb") as file:
        contents = file.read()
    totals = {}
    for line in contents.split(b"\n"):
        name, _, value = line.partition(b"=")
        if name in (b"TotalDownload", b"TotalUpload"):
            totals[name.decode()] = int(value)
    return totals.get("TotalDownload"), totals.get("TotalUpload")


def expect_stored(orvalis, received, sent, describe):
    down, up = stored_totals(orvalis)
    if (down, up) != (OLD_DOWN + received, OLD_UP + sent):
        fail(f"{describe}: stored {down} received and {up} sent; the kernel counted "
             f"{OLD_DOWN} + {received} and {OLD_UP} + {sent}")


def ended(orvalis, describe, status=0, timeout=15):
    try:
        code = orvalis.process.wait(timeout)
    except subprocess.TimeoutExpired:
        fail(f"{describe}: the program did not end")
    if code != status:
        fail(f"{describe}: the program ended with status {code}, not {status}")


def old_settings(**more):
    return settings_text(AutoExec=0, TotalDownload=OLD_DOWN, TotalUpload=OLD_UP, **more)


def freeze_after_the_poll(work):
    for delay in (0.0, 0.2, 0.45, 0.7):
        orvalis, received, sent = counted_run(work, f"freeze{int(delay * 1000)}",
                                              old_settings())
        time.sleep(delay)
        orvalis.press(orvalis.find(pyatspi.ROLE_PUSH_BUTTON, "Freeze"))
        wait_for("the record to stop", lambda: "NOT running" in (orvalis.status() or ""), 5)
        burst()  # not counted: frozen
        orvalis.terminate()
        ended(orvalis, f"Freeze {delay} s after the poll")
        expect_stored(orvalis, received, sent, f"Freeze {delay} s after the poll")
    ok("Freeze at 0, 0.2, 0.45 and 0.7 s after the poll that counted a burst, then a close: "
       "the stored totals hold the burst exactly")


def stray_carriage_return(work):
    folder = os.path.join(work, "stray")
    os.makedirs(folder)
    place_copy(work, folder)
    orvalis = Orvalis(folder)
    with open(orvalis.settings_file, "wb") as file:
        file.write(b"[General]\nAutoExec=0\nTotalDownload=5\r\r\nTotalUpload=7\n")
    orvalis.start(wait_window=False)
    box = wait_for("the load's error box", lambda: orvalis.dialogs(), 10)[0]
    orvalis.press(orvalis.find(pyatspi.ROLE_PUSH_BUTTON, "OK", root=box))
    wait_for("the box to go", lambda: not orvalis.dialogs(), 5)
    wait_for("the main window", orvalis.main_window)
    orvalis.terminate()
    ended(orvalis, "a close after a load stopped by a stray carriage return")
    with open(orvalis.settings_file, "rb") as file:
        contents = file.read()
    if b"\nTotalDownload=5\r\r\nTotalUpload=7\n" not in contents or b"\nTop=" not in contents:
        fail(f"the file after the close: {contents!r}")
    ok("a total with a stray carriage return stops the load, and the close still ends the "
       "program, the line kept byte for byte")


def end_requested_during_the_start_message(work):
    """A shutdown or a logout while the start shows the message of a value that stops the
    reading: the message goes, and the close stores what it stores at any other time, the
    burst counted meanwhile included and the file's unread lines kept byte for byte."""
    cases = (
        ("nul", signal.SIGTERM, b"MetricsAddress=127.0.0.1:9617\x00\n", True),
        ("nul-hup", signal.SIGHUP, b"MetricsAddress=127.0.0.1:9617\x00\n", True),
        ("not-utf8", signal.SIGTERM, b"MetricsAddress=127.0.0.1:96\xff17\n", True),
        ("total", signal.SIGTERM, b"TotalDownload=abc\nTotalUpload=100\n", False),
    )
    for name, number, line, totals_read in cases:
        folder = os.path.join(work, "message-" + name)
        os.makedirs(folder)
        place_copy(work, folder)
        orvalis = Orvalis(folder)
        head = (b"[General]\nAutoExec=0\nTop=0\nLeft=0\n"
                + (b"TotalDownload=1000\nTotalUpload=100\n" if totals_read else b""))
        with open(orvalis.settings_file, "wb") as file:
            file.write(head + line)
        orvalis.start(wait_window=False)
        wait_for("the start's message", lambda: orvalis.dialogs(), 10)
        time.sleep(2)  # the first poll, which takes the counters' starting point
        before = Network.counters("lo")
        burst()
        after = Network.counters("lo")
        time.sleep(2)  # a poll that counts the burst
        started = time.monotonic()
        orvalis.process.send_signal(number)
        ended(orvalis, f"{name}: the end request during the message", timeout=5)
        took = time.monotonic() - started
        with open(orvalis.settings_file, "rb") as file:
            contents = file.read()
        keys = {entry.partition(b"=")[0].decode() for entry in contents.split(b"\n")[1:]
                if b"=" in entry}
        if line not in contents or keys != set(SETTINGS_KEYS):
            fail(f"{name}: the file after the close: {contents!r}")
        if totals_read:
            expect_stored(orvalis, after[0] - before[0], after[1] - before[1], name)
        ok(f"{name}: {signal.Signals(number).name} while the start's message was open ended the "
           f"program in {took:.1f} s with status 0, the close's keys stored and the unread "
           "line kept byte for byte")


def two_requests_during_a_slow_save(work):
    # LeakSanitizer cannot work under ptrace: a sanitizer build runs without it here.
    orvalis, received, sent = counted_run(
        work, "twice", old_settings(SaveInterval=0),
        ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    pid = orvalis.process.pid
    trace = os.path.join(work, "twice.strace")
    tracer = subprocess.Popen(
        ["strace", "-f", "-q", "-o", trace, "-p", str(pid), "-e", "trace=fsync",
         "-e", "inject=fsync:delay_enter=400000"], stderr=subprocess.DEVNULL)
    Network.processes.append(tracer)
    time.sleep(1.0)  # attached to every thread
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGHUP)
    ended(orvalis, "SIGTERM and SIGHUP at once")
    with open(trace) as log:
        if "fsync" not in log.read():
            fail("strace saw no fsync: the save was not stretched")
    expect_stored(orvalis, received, sent, "SIGTERM and SIGHUP at once")
    ok("SIGTERM and SIGHUP at once, each fsync of the save stretched by 0.4 s: every octet "
       "stored once")


def display_killed(work):
    shown = os.path.join(work, "lost-display")
    server = subprocess.Popen(
        ["sh", "-c", 'exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$1"',
         "display", shown], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    Network.processes.append(server)
    display = display_shown(shown, "the second display")
    # Every key of its own value, the dates among them: the way out stores each as a close
    # would, although Qt has torn much of itself down by then.
    period_start = datetime.date.today().replace(day=1).isoformat() + "T00:00:00"
    keys = dict(Top=0, Left=0, OnTop=0, AutoExec=0, StartMin=0, UpMax=5, DownMax=7,
                cmbUpValue=0, cmbDownValue=2, TotalDownload=OLD_DOWN, TotalUpload=OLD_UP,
                SaveInterval=0, QuotaPeriodDay=1, QuotaPeriodStart=period_start,
                MetricsAddress="")
    orvalis, received, sent = counted_run(work, "lostdisplay", settings_text(**keys),
                                          DISPLAY=display)
    server.kill()
    server.wait()
    # Qt's X11 code ends the process with status 1 when its connection breaks.
    ended(orvalis, "the display server killed", status=1)
    expect_stored(orvalis, received, sent, "the display server killed")
    expected = {name: str(value) for name, value in keys.items()}
    expected.update(TotalDownload=str(OLD_DOWN + received), TotalUpload=str(OLD_UP + sent))
    stored = settings_of(orvalis.settings_file)
    if stored != expected:
        fail(f"the display server killed: the file holds {stored}, not {expected}")
    # The usage history too, written on the same way out.
    report = json.loads(run(os.path.join(orvalis.folder, "orvalis"), "--report", "days",
                            "--format", "json"))
    if [(row["adapter"], row["received"], row["sent"]) for row in report] != [
            ("lo", received, sent)]:
        fail(f"the display server killed: the history holds {report}, the kernel counted "
             f"{received} received and {sent} sent")
    ok("the display server killed under the program: the file holds every key as a close "
       "would store it, and it and the usage history the totals of the last poll")


def killed_after_a_periodic_save(work):
    orvalis, received, sent = counted_run(work, "periodic", old_settings(SaveInterval=5))
    expected = (OLD_DOWN + received, OLD_UP + sent)
    wait_for("the periodic save", lambda: stored_totals(orvalis) == expected, 10)
    burst()
    orvalis.wait_for_polls(1)  # counted, not yet stored
    orvalis.process.kill()
    ended(orvalis, "SIGKILL", status=-signal.SIGKILL)
    expect_stored(orvalis, received, sent, "SIGKILL")
    ok("SaveInterval=5: the totals are stored within five seconds, and a SIGKILL after that "
       "leaves what that save stored")


def sleep_announced(work):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    Network.processes.append(bus)
    address = bus.stdout.readline().strip()
    here = os.path.dirname(os.path.abspath(__file__))
    logind = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "fake_logind.py"),
                               address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    Network.processes.append(logind)
    if logind.stdout.readline().strip() != "ready":
        fail("the fake logind did not start")
    orvalis, received, sent = counted_run(work, "sleep", old_settings(SaveInterval=0),
                                          DBUS_SYSTEM_BUS_ADDRESS=address)
    asked = logind.stdout.readline().strip()
    if asked != "inhibit sleep Orvalis delay":
        fail(f"the program asked logind for {asked!r}, not a delay lock on sleep")
    logind.stdin.write("sleep\n")
    logind.stdin.flush()
    if logind.stdout.readline().strip() != "released":
        fail("the delay lock was not handed back")
    expect_stored(orvalis, received, sent, "before a sleep")
    logind.stdin.write("wake\n")
    logind.stdin.flush()
    if not logind.stdout.readline().startswith("inhibit sleep"):
        fail("no new delay lock after the wake")
    orvalis.terminate()
    ended(orvalis, "a close after the wake")
    ok("logind announces a sleep: the totals are stored, then the delay lock is handed back, "
       "and taken again after the wake")


def test(work):
    only = os.environ.get("ORVALIS_ONLY")
    if only:
        globals()[only](work)
        return
    freeze_after_the_poll(work)
    stray_carriage_return(work)
    end_requested_during_the_start_message(work)
    two_requests_during_a_slow_save(work)
    display_killed(work)
    killed_after_a_periodic_save(work)
    sleep_announced(work)


if __name__ == "__main__":
    main(test)
