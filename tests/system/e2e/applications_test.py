"""Usage by application, as an ordinary user runs Orvalis: traffic across a veth made by
processes that the test places in cgroups of its own, each named as a desktop, a session or
another user would start it, against what the processes moved and the link's counters.

Orvalis runs as an unused user id with a D-Bus session of its own, on a display of its own: an
accessibility bus refuses every user but its owner and root, so the test (root) reads the
user's copy on the user's bus, from a reader process pointed at it (AT_SPI_BUS_ADDRESS).

  applications_test.py [SCALE]   SCALE: the share of the heavy parts' octets (1 by default)
  applications_test.py read PID  (the reader) the Applications page of PID's copy, as JSON"""

import json
import os
import pwd
import random
import re
import shutil
import signal
import subprocess
import sys
import time

from orvalis import Failure, Network, Orvalis, fail, main, ok, wait_for

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PORT = 9000
SERVER = "10.1.0.2"
UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def octets_shown(text):
    """The octets that a cell such as "47.68 MB" stands for, and the half of its last digit."""
    number, unit = text.replace(",", "").split()
    return float(number) * UNITS[unit], 0.005 * UNITS[unit]


class _Process:
    """A process that the test did not start: enough of Popen for Orvalis."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        return None if os.path.exists(f"/proc/{self.pid}") else 1


def read_page(pid):
    """(The reader.) Selects the Applications page of the copy and prints its table's rows."""
    copy = Orvalis("/nonexistent")
    copy.process = _Process(pid)
    copy.app = wait_for("the user's copy on its accessibility bus", copy.find_application, 20)
    wait_for("the main window", copy.main_window)
    copy.select_page("Applications")
    table = wait_for("the table of the Applications page", lambda: copy.find(
        pyatspi.ROLE_TABLE, "Traffic per application, table"))
    headings, rows = copy.read_table(table)
    print(json.dumps({"headings": headings, "rows": rows}), flush=True)


class Test:
    def __init__(self, work, scale):
        self.work = work
        self.scale = scale
        self.processes = []
        self.cgroup_root = None
        self.mounts = []

    # The machine: users, cgroups, processes, all undone by end().

    def add_user(self, login):
        taken = {entry.pw_uid for entry in pwd.getpwall()}
        for _ in range(200):
            uid = random.randrange(60000, 65000)
            if uid in taken or subprocess.run(["pgrep", "-U", str(uid)],
                                              stdout=subprocess.DEVNULL).returncode == 0:
                continue
            home = os.path.join(self.work, f"home-{uid}")
            os.makedirs(home, mode=0o700)
            os.chown(home, uid, uid)
            with open(self.passwd, "a") as file:
                file.write(f"{login}:x:{uid}:{uid}::{home}:/bin/sh\n")
            return uid, home
        fail("found no unused user id")

    def environment(self, uid, home, **more):
        """What a desktop session gives a program, and the sanitizers' options of a sanitizer
        build, their suppressions read from the test's folder (a checkout may be closed to
        the user)."""
        environment = dict(HOME=home, USER=str(uid), PATH="/usr/local/bin:/usr/bin:/bin",
                           LC_ALL="C.UTF-8", **more)
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        match = re.search(r"suppressions=([^:]*)", environment.get("LSAN_OPTIONS", ""))
        if match:
            copy = os.path.join(self.work, "lsan.supp")
            if not os.path.exists(copy):
                shutil.copy(match.group(1), copy)
                os.chmod(copy, 0o644)
            environment["LSAN_OPTIONS"] = environment["LSAN_OPTIONS"].replace(
                match.group(0), "suppressions=" + copy)
        return environment

    def start(self, command, uid, home, cgroup=None, **more):
        """command as the user, in the cgroup folder given (made under the test's own)."""
        folder = None
        if cgroup:
            folder = os.path.join(self.cgroup_root, cgroup)
            os.makedirs(folder, exist_ok=True)

        def place():
            if folder:
                with open(os.path.join(folder, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        process = subprocess.Popen(command, env=self.environment(uid, home, **more),
                                   preexec_fn=place, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, cwd=home)
        self.processes.append(process)
        return process

    def end(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        for mount in reversed(self.mounts):
            subprocess.run(["umount", mount], check=False)
        if self.cgroup_root and os.path.isdir(self.cgroup_root):
            # Whatever a folder still holds (a process of a user's copy) is ended first.
            for folder, _, _ in sorted(os.walk(self.cgroup_root), reverse=True):
                procs = os.path.join(folder, "cgroup.procs")
                for _ in range(50):
                    with open(procs) as file:
                        pids = [int(pid) for pid in file.read().split()]
                    if not pids:
                        break
                    for pid in pids:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    time.sleep(0.1)
                os.rmdir(folder)


def totals_of(process, description, timeout):
    try:
        out, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(f"{description} did not end within {timeout} s")
    if process.returncode != 0:
        fail(f"{description} ended with status {process.returncode}: {out}")
    return json.loads(out.strip().splitlines()[-1])


def within(value, expected, share):
    return abs(value - expected) <= expected * share


def test(work):
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    cgroups = next((line.split()[4] for line in open("/proc/self/mountinfo")
                    if line.split(" - ")[1].split()[0] == "cgroup2"), None)
    if not cgroups or not os.access(cgroups, os.W_OK):
        print("skipped: no writable cgroup2 hierarchy")
        sys.exit(77)
    t = Test(work, scale)
    try:
        run_test(t, cgroups)
    finally:
        t.end()


def run_test(t, cgroups):
    work = t.work
    os.chmod(work, 0o755)
    # The users' names: a passwd of the test's own over the machine's, in this mount namespace
    # alone (the test runs in one of its own).
    t.passwd = os.path.join(work, "passwd")
    shutil.copy2("/etc/passwd", t.passwd)
    os.chmod(t.passwd, 0o644)
    login = f"ann{os.getpid()}"
    other_login = f"bob{os.getpid()}"
    ann, ann_home = t.add_user(login)
    bob, bob_home = t.add_user(other_login)
    subprocess.run(["mount", "--bind", t.passwd, "/etc/passwd"], check=True)
    t.mounts.append("/etc/passwd")
    t.cgroup_root = os.path.join(cgroups, f"orvalis-e2e-{os.getpid()}.slice")
    os.mkdir(t.cgroup_root)

    network = Network()
    link = network.add_link(1)
    log = os.path.join(work, "server.log")
    server = subprocess.Popen(["nsenter", "-t", network.peer, "-n", PYTHON,
                               os.path.join(HERE, "app_traffic.py"), "serve", SERVER, str(PORT),
                               log], stdout=subprocess.PIPE, text=True)
    t.processes.append(server)
    if server.stdout.readline().strip() != "listening":
        fail("the test's server did not start")

    # The program as an installed copy that the user may not write: its settings and history
    # go to the user's ~/.config/orvalis.
    program = os.path.join(work, "program")
    os.mkdir(program, 0o755)
    for name in ("orvalis", "orvalis-window.so", "orvalis-metrics.so"):
        shutil.copy2(os.path.join(work, "bin", name), program)
    applications = os.path.join(ann_home, ".local", "share", "applications")
    os.makedirs(applications)
    names = {"org.example.Bulk": "Bulk Copier", "org.example.Paced": "Slow Talker",
             "org.example.Brief": "Quick Talker", "org.example.Cut": "Cut Short"}
    for app, name in names.items():
        with open(os.path.join(applications, app + ".desktop"), "w") as file:
            file.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec=true\n")
    subprocess.run(["chown", "-R", f"{ann}:{ann}", os.path.join(ann_home, ".local")],
                   check=True)
    # A program of the user's own: its executable's name names it.
    fetcher = os.path.join(work, "orvfetch")
    shutil.copy2(os.path.realpath(PYTHON), fetcher)

    # The user's display and session: an X server every user may reach, a D-Bus session bus
    # started as the user, whose accessibility bus the reader is pointed at.
    shown = os.path.join(work, "user-display")
    with open(shown, "w") as display_file:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_file.fileno()), "-ac",
                                 "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
                                pass_fds=(display_file.fileno(),), stderr=subprocess.DEVNULL)
    t.processes.append(xvfb)
    display = ":" + wait_for("the user's display", lambda: open(shown).read().strip(), 10)
    address_file = os.path.join(ann_home, "a11y-address")
    pid_file = os.path.join(ann_home, "orvalis.pid")
    before = Network.counters(link)
    session = t.start(
        ["dbus-run-session", "--", "sh", "-c",
         "dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
         "org.a11y.Bus.GetAddress >\"$HOME/a11y-address\" && echo $$ >\"$HOME/orvalis.pid\" "
         f"&& exec {program}/orvalis >\"$HOME/orvalis.log\" 2>&1"],
        ann, ann_home, cgroup="user-session.scope", DISPLAY=display,
        XDG_RUNTIME_DIR=ann_home, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    Orvalis.logs.append(os.path.join(ann_home, "orvalis.log"))
    wait_for("the user's copy to start", lambda: os.path.exists(pid_file)
             and open(pid_file).read().strip(), 15)
    orvalis_pid = int(open(pid_file).read())
    a11y = open(address_file).read().strip()

    def read_page():
        reader = subprocess.run(
            [PYTHON, os.path.abspath(__file__), "read", str(orvalis_pid)],
            env=dict(os.environ, AT_SPI_BUS_ADDRESS=a11y), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, timeout=60)
        if reader.returncode != 0:
            fail(f"the reader of the user's page failed: {reader.stdout}")
        return json.loads(reader.stdout.strip().splitlines()[-1])

    # The first poll is a baseline: the transfers start after it.
    page = read_page()
    if page["headings"] != ["Application", "Received", "Sent", "Total", "Now"]:
        fail(f"the page's columns: {page['headings']}")
    ok(f"the user's copy is read on the user's accessibility bus: {page['rows']}")
    time.sleep(2)

    # The users' processes read the script from the test's folder: a checkout may be closed
    # to them.
    script = os.path.join(work, "app_traffic.py")
    shutil.copy2(os.path.join(HERE, "app_traffic.py"), script)
    os.chmod(script, 0o644)
    client = [PYTHON, script]
    target = [SERVER, str(PORT)]
    # Each transfer that is to be named lasts beyond a poll: a connection born and ended
    # between two polls is nobody's.
    bulk_octets = int(50_000_000 * t.scale)
    pairs = max(20, int(200 * t.scale))
    bulk = t.start(client + ["down"] + target + [str(bulk_octets), "3000"], ann, ann_home,
                   cgroup="app-gnome-org.example.Bulk-4711.scope")
    paced = t.start(client + ["paced"] + target + [str(pairs), "40000", "2000"], ann, ann_home,
                    cgroup="app-gnome-org.example.Paced-4712.scope")
    brief = t.start(client + ["short"] + target + [str(pairs), "20000"], ann, ann_home,
                    cgroup="app-gnome-org.example.Brief-4713.scope")
    cut = t.start(client + ["up"] + target + ["2000000"], ann, ann_home,
                  cgroup="app-gnome-org.example.Cut-4714.scope")
    own = t.start([fetcher, client[1], "down"] + target + ["3000000", "2000"], ann, ann_home,
                  cgroup="session-e2e.scope")
    others = t.start(client + ["down"] + target + ["4000000", "2000"], bob, bob_home,
                     cgroup="session-e2e-bob.scope")
    datagrams = t.start(client + ["udp"] + target + ["2000", "1000"], ann, ann_home)
    if cut.stdout.readline().strip() != "started":
        fail("the upload to be cut did not start")
    time.sleep(1.5)
    cut.kill()
    cut.wait()
    moved = {
        "org.example.Bulk": totals_of(bulk, "the bulk download", 60),
        "org.example.Paced": totals_of(paced, "the paced connections", 60),
        "org.example.Brief": totals_of(brief, "the short connections", 60),
        "program:orvfetch": totals_of(own, "the user's own program", 60),
        f"user:{other_login}": totals_of(others, "the other user's download", 60),
    }
    udp = totals_of(datagrams, "the UDP transfer", 60)
    uploaded = wait_for("the server's count of the cut upload", lambda: os.path.exists(log)
                        and "upload" in open(log).read() and open(log).read(), 10)
    moved["org.example.Cut"] = {"sent": int(uploaded.split()[1]) + len(b"U\n"), "received": 0}
    # Ended connections reach the next poll; two polls more for the page.
    time.sleep(3)

    page = read_page()
    by_name = {row[0]: row for row in page["rows"]}
    bulk_row = by_name.get("Bulk Copier")
    if bulk_row is None:
        fail(f"no row under the desktop file's Name; the page: {page['rows']}")
    received, half = octets_shown(bulk_row[1])
    expected = moved["org.example.Bulk"]["received"]
    if not within(received, expected, 0.001) and abs(received - expected) > half:
        fail(f"the page shows {bulk_row[1]} received by the bulk download, which moved "
             f"{expected} octets")
    ok(f"the page shows the desktop file's Name with {bulk_row[1]} received ({expected} moved)")
    for name in ("orvfetch", other_login, "Other"):
        if name not in by_name:
            fail(f"no row {name!r} on the page: {page['rows']}")
    ok("the page names the user's own program, the other user and Other")

    os.kill(orvalis_pid, signal.SIGTERM)
    wait_for("the user's copy to end", lambda: not os.path.exists(f"/proc/{orvalis_pid}"), 20)
    if session.wait(10) != 0:
        fail(f"the user's copy ended with status {session.returncode}")
    after = Network.counters(link)

    report = t.start([f"{program}/orvalis", "--report", "days", "--by-app", "--format", "json"],
                     ann, ann_home)
    out, _ = report.communicate(timeout=30)
    if report.returncode != 0:
        fail(f"the report ended with status {report.returncode}: {out}")
    stored = {}
    for row in json.loads(out):
        entry = stored.setdefault(row["app"], {"name": row["name"], "sent": 0, "received": 0})
        entry["sent"] += row["sent"]
        entry["received"] += row["received"]
    print("report:", json.dumps(stored), flush=True)
    print("moved:", json.dumps(moved), "udp:", json.dumps(udp), flush=True)

    bulk_stored = stored.get("org.example.Bulk")
    if not bulk_stored or bulk_stored["name"] != "Bulk Copier":
        fail(f"the report has no row of the bulk download under its Name: {stored}")
    for direction in ("received", "sent"):
        if not within(bulk_stored[direction], moved["org.example.Bulk"][direction], 0.001):
            fail(f"the report has {bulk_stored[direction]} octets {direction} by the bulk "
                 f"download, which moved {moved['org.example.Bulk'][direction]}")
    ok(f"a {bulk_octets} octet download is stored under its desktop file's Name, within 0.1 %")

    def counted(key):
        entry = stored.get(key, {"sent": 0, "received": 0})
        return entry["sent"] + entry["received"]

    def payload(key):
        return moved[key]["sent"] + moved[key]["received"]

    # A connection's end may count an octet of a FIN as payload, in each direction.
    slack = 2 * pairs
    paced_share = counted("org.example.Paced") / payload("org.example.Paced")
    if not (0.99 * payload("org.example.Paced") <= counted("org.example.Paced")
            <= payload("org.example.Paced") + slack):
        fail(f"{counted('org.example.Paced')} of the paced connections' "
             f"{payload('org.example.Paced')} octets are under their application")
    ok(f"{pairs} connections of two seconds: {paced_share:.2%} of their payload is theirs")

    if counted("org.example.Brief") > payload("org.example.Brief") + slack:
        fail(f"the short connections have {counted('org.example.Brief')} octets, more than "
             f"their {payload('org.example.Brief')}")
    # What Other must hold at least: the short connections' payload that their application
    # was not given, and the datagrams'.
    owed = payload("org.example.Brief") - counted("org.example.Brief") + udp["sent"]
    if counted("") < owed:
        fail(f"Other has {counted('')} octets, less than the {owed} of the short connections "
             f"and the datagrams that are nobody's")
    ok(f"{pairs} connections of under 100 ms: {counted('org.example.Brief')} octets under their "
       f"application, the rest of their {payload('org.example.Brief')} and the datagrams' "
       f"{udp['sent']} within Other's {counted('')}")

    cut_stored = stored.get("org.example.Cut", {"sent": 0, "received": 0})
    if abs(cut_stored["sent"] - moved["org.example.Cut"]["sent"]) > 1:
        fail(f"the upload killed midway counts {cut_stored['sent']} octets sent; the server "
             f"took {moved['org.example.Cut']['sent']}")
    ok(f"an upload killed midway counts its {cut_stored['sent']} octets up to its end")

    for key, name in (("program:orvfetch", "orvfetch"),
                      (f"user:{other_login}", other_login)):
        entry = stored.get(key)
        if not entry or entry["name"] != name or not within(counted(key), payload(key), 0.001):
            fail(f"{key} is {entry} in the report; it moved {moved[key]}")
    ok("the user's own program in a session scope is named by its executable, another "
       "user's by the login name")

    for direction, index in (("received", 0), ("sent", 1)):
        adapters = after[index] - before[index]
        everyone = sum(entry[direction] for entry in stored.values())
        if everyone != adapters:
            fail(f"applications and Other {direction} {everyone} octets, the link "
                 f"{adapters}: {stored}")
    ok(f"applications and Other add up to the link's counters: {after[0] - before[0]} octets "
       f"received, {after[1] - before[1]} sent")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "read":
        try:
            read_page(int(sys.argv[2]))
        except Failure as failure:
            print("FAIL:", failure, flush=True)
            sys.exit(1)
    else:
        main(test)
