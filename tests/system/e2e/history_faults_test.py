"""history_faults_test.py (run by session.sh, as root, in a network namespace of its own)

A usage history that cannot be used: bytes that are no database, a file that is read-only
(chmod 0444, which root meets too: the store takes the bits as the truth), one that another
process holds for writing (BEGIN EXCLUSIVE: reading goes on) and one that it holds whole
(exclusive locking mode: not even reading). For each, the program starts without a box,
polls, and its History page says what is wrong in one line; the file stays byte for byte as
it was; the report says so too, or shows the last save where the file can be read. Once the
fault has gone (the damaged file moved aside, the file made writable, the lock released) a
periodic save (SaveInterval=5) writes, with the traffic counted meanwhile; a close ends the
program with status 0, and config.ini holds the totals. The loopback is the only link, quiet
but for what the test sends; the kernel's counters are the reference.
ORVALIS_ONLY=<a case's name> runs that one alone."""

import os
import random
import shutil
import signal
import subprocess

import pyatspi

from history_test import (burst, ended, expect_history, new_folder, use_far_zone,
                          wait_for_history)
from orvalis import Network, Orvalis, fail, main, ok, settings_text, wait_for

OLD_DOWN, OLD_UP = 1000, 100
SETTINGS = settings_text(AutoExec=0, TotalDownload=OLD_DOWN, TotalUpload=OLD_UP, SaveInterval=5)
LO = "127.  0.  0.  1"

# Holds usage.sqlite from another process until a line comes on its standard input.
HOLDER = """
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
if sys.argv[2] == "whole":
    connection.execute("PRAGMA locking_mode = EXCLUSIVE")
connection.execute("BEGIN EXCLUSIVE")
connection.execute("SELECT count(*) FROM interface").fetchall()
print("held", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
connection.close()
"""


def lo():
    return Network.counters("lo")


def stored_totals(path):
    totals = {}
    with open(path) as file:
        for line in file:
            name, _, value = line.strip().partition("=")
            totals[name] = value
    return int(totals.get("TotalDownload", -1)), int(totals.get("TotalUpload", -1))


def copy_history(source, folder):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(source + suffix):
            shutil.copy(source + suffix, os.path.join(folder, "usage.sqlite" + suffix))


class Damaged:
    """Bytes that are no database; moved aside by the user, a new file takes the run."""
    reason = "it is damaged"
    readable = False
    keeps_baseline = False

    def make(self, path, made):
        with open(path, "wb") as file:
            file.write(random.Random(7).randbytes(12288))
        self.path = path

    def lift(self):
        self.path_after = self.path + ".moved"
        os.rename(self.path, self.path_after)


class ReadOnly:
    reason = "it is read-only"
    readable = True
    keeps_baseline = True

    def make(self, path, made):
        copy_history(made, os.path.dirname(path))
        os.chmod(path, 0o444)
        self.path = self.path_after = path
        self.inode = os.stat(path).st_ino

    def lift(self):
        if os.stat(self.path).st_ino != self.inode:
            fail("read-only: the file was replaced")
        os.chmod(self.path, 0o644)


class Locked:
    """Held by another process: for writing (readers go on), or whole."""
    reason = "it is locked by another program"
    keeps_baseline = True

    def __init__(self, whole):
        self.whole = whole
        self.readable = not whole

    def make(self, path, made):
        copy_history(made, os.path.dirname(path))
        self.path = self.path_after = path
        self.holder = subprocess.Popen(
            ["/usr/bin/python3", "-c", HOLDER, path, "whole" if self.whole else "writing"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        Network.processes.append(self.holder)
        if self.holder.stdout.readline().strip() != "held":
            fail("the lock holder did not take its lock")

    def lift(self):
        self.holder.stdin.write("\n")
        self.holder.stdin.flush()
        if self.holder.wait(10) != 0:
            fail("the lock holder failed to let go")


CASES = {
    "damaged": Damaged(),
    "read-only": ReadOnly(),
    "locked": Locked(whole=False),
    "locked whole": Locked(whole=True),
}


def error_line(orvalis, path):
    """The History page's line that names the file: (the whole line, the text shown)."""
    for label in orvalis.find(pyatspi.ROLE_LABEL, all_of=True):
        name = orvalis.query(lambda: label.name) or ""
        if path in name and orvalis.query(
                lambda: label.getState().contains(pyatspi.STATE_SHOWING), False):
            return name, orvalis.query(lambda: label.queryText().getText(0, -1))
    return None


def expect_report(folder, fault, expected):
    """While the fault holds: the report shows the last save where the file can be read, and
    says why not where it cannot."""
    if fault.readable:
        expect_history(folder, expected, "the report while the fault holds")
        return
    result = subprocess.run([os.path.join(folder, "orvalis"), "--report", "days", "--format",
                             "json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=15)
    if result.returncode != 1 or fault.reason not in result.stderr:
        fail(f"the report of a file it cannot read ended with {result.returncode}, saying "
             f"{result.stderr.strip()!r}, not {fault.reason!r}")


def run_case(work, name, fault, first):
    """first: the first run's history file, and the loopback's counters at that run's start
    and end."""
    made, start0, end0 = first
    folder = new_folder(work, name.replace(" ", "-"))
    path = os.path.join(folder, "usage.sqlite")
    with open(os.path.join(folder, "config.ini"), "w") as file:
        file.write(SETTINGS)
    fault.make(path, made)
    with open(path, "rb") as file:
        original = file.read()

    before = lo()
    orvalis = Orvalis(folder).start()
    wait_for("the loopback's tab", lambda: orvalis.adapter_captions() == [LO])
    orvalis.wait_for_polls(1)
    burst("127.0.0.1")
    orvalis.wait_for_polls(1)
    if orvalis.dialogs():
        fail(f"{name}: the program showed a box")

    orvalis.select_page("History")
    line, text = wait_for(f"{name}: the History page's line about {path}",
                          lambda: error_line(orvalis, path), 10)
    if fault.reason not in line:
        fail(f"{name}: the History page says {line!r}, not {fault.reason!r}")
    whole = text == line or (text.endswith("\u2026") and line.startswith(text[:-1]))
    if "\n" in line or "\n" in text or not whole:
        fail(f"{name}: the History page shows {text!r} for {line!r}: not one line of it")
    orvalis.wait_for_polls(2)  # the page shown, the polls go on

    with open(path, "rb") as file:
        if file.read() != original:
            fail(f"{name}: the file changed while the fault held")
    # Every history but the damaged one continues the first run's, saved by that run's close.
    since = start0 if fault.keeps_baseline else before
    expect_report(folder, fault, {"lo": (end0[0] - start0[0], end0[1] - start0[1])})
    ok(f"{name}: the program starts and polls, the History page says {line!r} in one line, "
       "and the file is left as it was")

    fault.lift()
    now = lo()
    wait_for_history(folder, {"lo": (now[0] - since[0], now[1] - since[1])},
                     f"{name}: the first save once the fault has gone")
    wait_for(f"{name}: the History page's line to go", lambda: not error_line(orvalis, path))
    burst("127.0.0.1", count=7)
    orvalis.wait_for_polls(1)
    end = lo()
    orvalis.process.send_signal(signal.SIGTERM)
    ended(orvalis, f"{name}: the close")
    expect_history(folder, {"lo": (end[0] - since[0], end[1] - since[1])},
                   f"{name}: after the close")
    down, up = stored_totals(orvalis.settings_file)
    if (down, up) != (OLD_DOWN + end[0] - before[0], OLD_UP + end[1] - before[1]):
        fail(f"{name}: config.ini holds {down} received and {up} sent; the run counted "
             f"{end[0] - before[0]} and {end[1] - before[1]} over {OLD_DOWN} and {OLD_UP}")
    if fault.path_after != path:
        with open(fault.path_after, "rb") as file:
            if file.read() != original:
                fail(f"{name}: the damaged file changed")
    ok(f"{name}: once the fault has gone, a save writes the run's traffic, none of it lost; "
       "the close ends with status 0 and config.ini holds the totals")


def test(work):
    use_far_zone()
    # A history of the loopback's traffic, from a run that closed: every case but the damaged
    # one starts from a copy of it, and so from its counters.
    folder = new_folder(work, "made")
    with open(os.path.join(folder, "config.ini"), "w") as file:
        file.write(settings_text(AutoExec=0, SaveInterval=0))
    start0 = lo()
    orvalis = Orvalis(folder).start()
    wait_for("the loopback's tab", lambda: orvalis.adapter_captions() == [LO])
    orvalis.wait_for_polls(1)
    burst("127.0.0.1", count=5)
    orvalis.wait_for_polls(1)
    end0 = lo()
    orvalis.process.send_signal(signal.SIGTERM)
    ended(orvalis, "the close that made the history")
    expect_history(folder, {"lo": (end0[0] - start0[0], end0[1] - start0[1])},
                   "the history made for the cases")
    made = (os.path.join(folder, "usage.sqlite"), start0, end0)

    chosen = os.environ.get("ORVALIS_ONLY")
    for name, fault in CASES.items():
        if not chosen or name == chosen:
            run_case(work, name, fault, made)


if __name__ == "__main__":
    main(test)
