"""crash_settings.py KILLS [PARALLEL] (run by session.sh, as root)

A crash while the settings are written never costs the settings file. The real program,
beside a settings file with totals, counts some traffic, is asked to end by SIGTERM (which
runs the close query and so the save) and is killed by SIGKILL at a random moment around
and inside that save. Its fchmod and fsync calls are stretched from outside by strace, so
that the save lasts long enough for kills to land in each of its steps; strace's log tells
where each one landed. After each kill the file must read, hold all its keys, and be either
the old file byte for byte or the new one, whose totals are larger.

PARALLEL runs (4 unless given) go at once, each in a slot of its own (see Slot). Prints one
line per kill and a summary."""

import collections
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

from orvalis import (display_shown, fail, main, ok, place_copy, settings_of, settings_text,
                     wait_for)

# The save's steps, stretched: giving the new file its mode (an empty temporary file), and
# making it and then the rename durable.
FCHMOD_DELAY_US = 50_000
FSYNC_DELAY_US = 100_000
OLD = settings_text(Top=0, Left=0, OnTop=0, AutoExec=0, StartMin=0, UpMax=1, DownMax=1,
                    cmbUpValue=1, cmbDownValue=1, TotalDownload=1000, TotalUpload=2000,
                    SaveInterval=0, QuotaPeriodDay=0, QuotaPeriodStart="", MetricsAddress="")

# Where a kill landed: the last step of the save that the program's main thread had begun,
# from strace's log.
BEFORE = "before the save"
CREATED = "temporary file created"
SYNCING = "in the temporary file's fsync"
SYNCED = "temporary file synced, not renamed"
RENAMING = "in the rename"
RENAMED = "renamed, before the exit"
EXITED = "after the exit"
OLD_FILE = (BEFORE, CREATED, SYNCING, SYNCED)  # must leave the old file
NEW_FILE = (RENAMED, EXITED)  # must leave the new file and nothing beside it


class Slot:
    """A folder with a link to the binary (the program keeps its settings beside the path it
    was started by), and a network namespace with a display of its own, held by that
    display's server. The runs of a slot follow each other in it: the namespace keeps their
    single-instance name apart from the other slots', and the display is reached through
    the namespace's own socket. A display shared between namespaces would be reached through
    /tmp/.X11-unix, where every server started in a namespace of its own takes the same
    name, and one that ends takes it away."""

    def __init__(self, work, number):
        self.folder = os.path.join(work, f"slot{number}")
        os.makedirs(self.folder)
        place_copy(work, self.folder)
        self.settings = os.path.join(self.folder, "config.ini")
        self.trace = os.path.join(self.folder, "strace.log")
        shown = os.path.join(self.folder, "display")
        self.server = subprocess.Popen(
            ["unshare", "-n", "--", "sh", "-c",
             'ip link set lo up && exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp '
             '-noreset 3>"$1"', "display", shown],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        Slot.servers.append(self.server)
        self.display = display_shown(shown, "the slot's display")

    servers = []

    @classmethod
    def end_all(cls):
        for server in cls.servers:
            server.kill()
            server.wait()
        cls.servers.clear()

    def leftovers(self):
        return sorted(name for name in os.listdir(self.folder)
                      if name.startswith((".config.ini.new-", "config.ini.")))

    def reset(self):
        for name in self.leftovers() + ["strace.log"]:
            if os.path.exists(os.path.join(self.folder, name)):
                os.remove(os.path.join(self.folder, name))
        with open(self.settings, "w") as file:
            file.write(OLD)


class Run:
    """One start of the program under strace in its slot's network namespace, with echo
    requests on the loopback so that it has traffic to add to the totals."""

    def __init__(self, slot):
        self.slot = slot
        slot.reset()
        # The echo requests leave the shell before it becomes strace, which would otherwise
        # wait for them too.
        script = ("(ping -q -i 0.02 -s 500 -w 15 127.0.0.1 >/dev/null 2>&1 &); "
                  'exec strace -f --seccomp-bpf -q -ttt -o "$1" '
                  "-e trace=openat,sendto,fchmod,fsync,rename,renameat,renameat2 "
                  f"-e inject=fchmod:delay_enter={FCHMOD_DELAY_US} "
                  f"-e inject=fsync:delay_enter={FSYNC_DELAY_US} \"$2\"")
        # LeakSanitizer cannot run under a tracer and would fail every exit of a sanitizer
        # build.
        environment = dict(os.environ, DISPLAY=slot.display,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        self.process = subprocess.Popen(
            ["nsenter", "-t", str(slot.server.pid), "-n", "--", "sh", "-c", script, "crash",
             slot.trace, os.path.join(slot.folder, "orvalis")], env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.pid = None

    def find_program(self):
        children = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(children) as file:
                    for pid in file.read().split():
                        with open(f"/proc/{pid}/comm") as comm:
                            if comm.read().strip() == "orvalis":
                                self.pid = int(pid)
                                return
            except OSError:
                pass
            time.sleep(0.02)
        fail("the program did not start under strace")

    def log(self):
        try:
            with open(self.slot.trace, errors="replace") as file:
                return file.read()
        except OSError:
            return ""

    def main_thread(self, since_signal=False):
        """The log's lines of the main thread, which saves; since_signal: only those after
        SIGTERM arrived, in whichever thread the kernel delivered it."""
        lines = self.log().splitlines()
        if since_signal:
            arrivals = [i for i, line in enumerate(lines) if "--- SIGTERM" in line]
            lines = lines[arrivals[-1]:] if arrivals else []
        return [line for line in lines if line.startswith(f"{self.pid} ")]

    def wait_until_counted(self):
        """Returns once two polls have run and the quota page has stepped since: the second
        poll counts the loopback's traffic, and the next step (every 500 ms) carries it into
        the totals. Each poll is a burst of netlink requests, a second after the last."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            stamps = [stamp_of(line) for line in self.main_thread() if "sendto(" in line]
            bursts = sum(1 for a, b in zip([None] + stamps, stamps)
                         if a is None or b - a > 0.5)
            if bursts >= 2 and time.time() - stamps[-1] > 0.7:
                return
            time.sleep(0.05)
        fail(f"the program did not poll twice within 20 s; {self.state()}")

    def state(self):
        """What the program is doing, for a failure's message."""
        try:
            with open(f"/proc/{self.pid}/wchan") as wchan:
                waiting = wchan.read()
            with open(f"/proc/{self.pid}/stat") as stat:
                status = stat.read().split(") ")[1].split()[0]
        except OSError:
            waiting, status = "-", "gone"
        last = "\n".join(self.main_thread()[-8:])
        return f"state {status}, waiting in {waiting}; its last calls:\n{last}"

    def close_time(self):
        """From the signal's arrival to the exit, as strace saw them."""
        asked = [stamp_of(line) for line in self.log().splitlines() if "--- SIGTERM" in line]
        exited = [stamp_of(line) for line in self.main_thread() if "+++ exited" in line]
        if not asked or not exited:
            fail("no SIGTERM and exit in strace's log")
        return exited[-1] - asked[-1]

    def landing(self):
        """Where the kill landed, from the main thread's calls after SIGTERM. A call that
        another thread's call interrupts in the log goes on in a "resumed" line."""
        state = BEFORE
        for line in self.main_thread(since_signal=True):
            done = re.search(r"= 0( \(DELAYED\))?$", line.rstrip()) is not None
            if "+++ exited" in line:
                state = EXITED
            elif state == BEFORE and re.search(r"openat\(.*config\.ini\.\w+.*O_CREAT", line):
                state = CREATED
            elif state == CREATED and "fsync(" in line:
                state = SYNCED if done else SYNCING
            elif state == SYNCING and "<... fsync resumed>" in line and done:
                state = SYNCED
            elif state == SYNCED and re.search(r"rename\w*\(.*config\.ini\.\w+", line):
                state = RENAMED if done else RENAMING
            elif state == RENAMING and "rename" in line and "resumed>" in line and done:
                state = RENAMED
        return state

    def exit_status(self):
        exits = [line for line in self.main_thread() if "+++ exited with" in line]
        return int(exits[-1].split()[-2]) if exits else None

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


def stamp_of(line):
    return float(line.split()[1])


def check_file(slot, landing):
    """Whether the settings file after a kill is the old or the new one; a failure when it
    is neither, or not the one that the kill's landing allows."""
    with open(slot.settings, "rb") as file:
        contents = file.read()
    stored = settings_of(slot.settings)
    old = settings_of_text(OLD)
    if stored is None or set(stored) != set(old):
        fail(f"{landing}: the settings file does not read or lacks keys:\n{contents!r}")
    if contents == OLD.encode():
        if landing in NEW_FILE:
            fail(f"{landing}: the file is still the old one")
        return "old"
    totals = ("TotalDownload", "TotalUpload")
    if any(stored[key] != old[key] for key in old if key not in totals):
        fail(f"{landing}: keys other than the totals changed:\n{contents.decode()}")
    if any(float(stored[key]) <= float(old[key]) for key in totals):
        fail(f"{landing}: totals not above the old ones: {[stored[k] for k in totals]}")
    if landing in OLD_FILE:
        fail(f"{landing}: the file is new before its rename")
    return "new"


def settings_of_text(text):
    return dict(line.split("=", 1) for line in text.splitlines()[1:])


def one(slot, kill_after):
    """One run; kill_after None lets the close finish and measures how long it takes."""
    run_ = Run(slot)
    try:
        run_.find_program()
        run_.wait_until_counted()
        asked = time.monotonic()
        os.kill(run_.pid, signal.SIGTERM)
        if kill_after is not None:
            time.sleep(max(0.0, kill_after - (time.monotonic() - asked)))
            try:
                os.kill(run_.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # the close had already ended
        run_.process.wait(10)
        took = run_.close_time() if kill_after is None else None
        landing = run_.landing()
        result = check_file(slot, landing)
        leftovers = slot.leftovers()
        if leftovers and (landing == BEFORE or result == "new"):
            fail(f"{landing}: temporary files left beside the {result} file: {leftovers}")
        if kill_after is None and run_.exit_status() != 0:
            fail(f"a close left to finish ended with status {run_.exit_status()}")
        return landing, result, len(leftovers), took
    finally:
        run_.end()


def test(work):
    kills = int(sys.argv[1])
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    for tool in ("strace", "unshare"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            sys.exit(77)
    try:
        run_all(work, kills, parallel)
    finally:
        Slot.end_all()


def run_all(work, kills, parallel):
    slots = [Slot(work, n) for n in range(parallel)]
    lock = threading.Lock()
    failures = []

    def in_parallel(delays, report):
        pending = collections.deque(enumerate(delays))

        def worker(slot):
            while True:
                with lock:
                    if not pending or failures:
                        return
                    number, delay = pending.popleft()
                try:
                    outcome = one(slot, delay)
                except Exception as error:  # noqa: BLE001: every failure is reported
                    with lock:
                        failures.append(f"kill {number}: {error}")
                    return
                with lock:
                    report(number, delay, outcome)

        threads = [threading.Thread(target=worker, args=(slot,)) for slot in slots]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            fail("\n".join(failures))

    # Closes left to finish: the file they leave is the new one, and they tell how long a
    # close takes from SIGTERM to the exit.
    closes = []
    in_parallel([None] * parallel, lambda n, d, outcome: closes.append(outcome))
    if any(result != "new" or landing != EXITED for landing, result, _, _ in closes):
        fail(f"a close left to finish did not store the new totals: {closes}")
    window = statistics.median(took for _, _, _, took in closes)
    ok(f"a close left to finish stores the new totals; it takes {window * 1000:.0f} ms "
       f"from SIGTERM to the exit with fchmod stretched by {FCHMOD_DELAY_US // 1000} ms and "
       f"each fsync by {FSYNC_DELAY_US // 1000} ms")

    counts = collections.Counter()
    leftover_runs = 0
    seed = int(os.environ.get("ORVALIS_CRASH_SEED", time.time_ns() % 1_000_000))
    print(f"kill moments drawn with ORVALIS_CRASH_SEED={seed}", flush=True)
    rng = random.Random(seed)

    def report(number, delay, outcome):
        nonlocal leftover_runs
        landing, result, leftovers, _ = outcome
        counts[(landing, result)] += 1
        leftover_runs += leftovers > 0
        print(f"kill {number:4d} at {delay * 1000:6.1f} ms: {landing}; the {result} file"
              + (f", {leftovers} temporary file left" if leftovers else ""), flush=True)

    # A little past the measured close, so that some kills come after the exit.
    in_parallel([rng.uniform(0, window * 1.1) for _ in range(kills)], report)
    order = (BEFORE, CREATED, SYNCING, SYNCED, RENAMING, RENAMED, EXITED)
    summary = "; ".join(f"{count} {landing} (the {result} file)" for (landing, result), count
                        in sorted(counts.items(), key=lambda item: order.index(item[0][0])))
    inside = sum(count for (landing, _), count in counts.items()
                 if landing in (CREATED, SYNCING, SYNCED, RENAMING))
    if not inside or not any(landing == RENAMED for landing, _ in counts):
        fail(f"the kills missed the save: {summary}")
    ok(f"{kills} kills within {window * 1000:.0f} ms of SIGTERM: {summary}; every file read "
       f"whole with all its keys and at least the old totals; {leftover_runs} runs left "
       "a temporary file beside it")


if __name__ == "__main__":
    main(test)
