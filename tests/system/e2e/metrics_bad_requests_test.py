"""metrics_bad_requests_test.py (run by session.sh, as root, in a network namespace of its own)

A table of bad requests against the real program's metrics endpoint on the loopback of the
test's namespace, each bounded in count and time, while the test watches from outside:
- the poll's beat: strace stamps the netlink request with which each poll of the main thread
  begins. The gaps between polls outside the cases, in the same run, are the reference; no gap
  during a case may exceed the longest of them by more than 10 ms. A case that does is run
  once more and fails only if it does again: a stall that the case causes comes back, while
  this shared machine's own hiccups seldom strike the same case twice. (The poll's timer is
  Qt's coarse one, which may move a timeout by up to 5 % to keep the beat on whole seconds: a
  stall shows in full where it delays a poll's start, and may be absorbed where it only makes
  a poll longer.)
- the memory: VmRSS every 50 ms. During a case it may grow by no more than the endpoint's
  limits allow for the connections that the case holds at once (each: a request of 8 KiB,
  512 KiB of unsent replies and one more reply) and 4 MiB of slack; after a case it settles
  within 4 MiB of where it was before the first one;
- the descriptors: the process never holds more connections than the endpoint's 64;
- what the client sees: each connection is answered or closed within the endpoint's limits,
  and a good scrape is answered after every case, and during those that hold every
  connection."""

import os
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

from metrics_http import PORT, SETTING, good_scrape, scrape, wait_for_endpoint
from orvalis import Orvalis, fail, main, ok, settings_text, wait_for

MAX_CONNECTIONS = 64
REQUEST_LIMIT = 8 * 1024
UNSENT_LIMIT = 512 * 1024
REQUEST_TIME = 5.0
STALL_MS = 10
MEMORY_SLACK = 4 << 20
# A short attack runs over and over for this long, so that polls fall within it.
CASE_TIME = 2.5
# A stall delays the poll after it, which may come up to a poll after the case.
AFTER_CASE = 1.2


def get(path="/metrics", extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"


def connect(timeout=5.0):
    client = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def closed_by_server(client, timeout):
    """Drops what comes until the server closes the connection; the time that took, or None
    when it stayed open for the whole timeout (0: looks once)."""
    watcher = select.poll()
    watcher.register(client, select.POLLIN | select.POLLRDHUP)
    start = time.monotonic()
    deadline = start + timeout
    while True:
        if not watcher.poll(max(0, int((deadline - time.monotonic()) * 1000))):
            return None
        try:
            if not client.recv(65536):
                return time.monotonic() - start
        except BlockingIOError:
            continue
        except OSError:
            return time.monotonic() - start


def send_for(client, data, seconds):
    """Sends data until it is all gone, the server closes, or the time is up; bytes sent."""
    client.settimeout(seconds)
    sent = 0
    deadline = time.monotonic() + seconds
    view = memoryview(data)
    try:
        while sent < len(data) and time.monotonic() < deadline:
            sent += client.send(view[sent:sent + 65536])
    except OSError:
        pass
    return sent


class Reader:
    """Reads replies one after another off a connection, keeping what came beyond each."""

    def __init__(self, client):
        self.client = client
        self.buffer = b""

    def more(self, describe):
        try:
            chunk = self.client.recv(65536)
        except TimeoutError:
            fail(f"no reply came whole in time: {self.buffer[:200]!r}")
        if not chunk:
            fail(f"the connection closed {describe}: {self.buffer[:200]!r}")
        self.buffer += chunk

    def reply(self, timeout=5.0):
        """(status, body) of the next reply, read as far as its Content-Length."""
        self.client.settimeout(timeout)
        while b"\r\n\r\n" not in self.buffer:
            self.more("before a whole reply")
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(line.split(":", 1)[1]) for line in lines
                       if line.lower().startswith("content-length:")), 0)
        while len(self.buffer) < length:
            self.more("inside a reply's body")
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return int(lines[0].split()[1]), body


def repeated(attack):
    """Runs attack every 100 ms at most, for CASE_TIME; what each run returned."""
    results = []
    start = time.monotonic()
    while time.monotonic() - start < CASE_TIME:
        results.append(attack())
        time.sleep(max(0.0, start + len(results) * 0.1 - time.monotonic()))
    return results


def in_parallel(attack, count):
    """Runs attack(index) on count threads at once; what each returned."""
    results = [None] * count
    failures = []

    def one(index):
        try:
            results[index] = attack(index)
        except Exception as error:  # raised again on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return results


def header_that_never_ends(_watch):
    """Eight header lines, each kept growing by a byte every 100 ms: never idle, never whole.
    The endpoint closes each at the request time from its connection."""
    def one(_):
        client = connect()
        with client:
            client.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never: e")
            start = time.monotonic()
            while time.monotonic() - start < REQUEST_TIME + 3:
                if closed_by_server(client, 0.1) is not None:
                    break
                try:
                    client.send(b"e")
                except OSError:
                    break
            return time.monotonic() - start

    took = in_parallel(one, 8)
    if not all(REQUEST_TIME - 0.5 <= t <= REQUEST_TIME + 1.5 for t in took):
        fail(f"closed {', '.join(f'{t:.2f}' for t in took)} s after their connections, not at "
             f"the request time of {REQUEST_TIME:g} s")
    return 8, f"8 closed {min(took):.2f} to {max(took):.2f} s after their connections"


def answered_too_large(request, expected):
    """Sends the request, too large for the endpoint, over and over: each is answered with the
    status expected, 431 for its header section or 413 for its body."""
    def once():
        client = connect()
        with client:
            sent = send_for(client, request, 3)
            status, _ = Reader(client).reply()
            if status != expected:
                fail(f"{len(request) >> 20} MiB of request answered {status}, not {expected}")
            return sent
    sent = repeated(once)
    return 1, f"{len(sent)} answered {expected} after {sum(sent) / (1 << 20):.1f} MiB taken"


def megabytes_in_one_header(_watch):
    return answered_too_large(get(extra=b"X-Big: " + b"a" * (2 << 20)), 431)


def a_body_that_never_ends(_watch):
    return answered_too_large(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Length: 1000000000\r\n\r\n" + b"b" * (4 << 20), 413)


def megabytes_of_garbage(_watch):
    """Random bytes, 8 MiB on each of four connections at once, round after round."""
    garbage = os.urandom(1 << 20) * 8

    def one(_):
        client = connect()
        with client:
            sent = send_for(client, garbage, REQUEST_TIME + 1)
            return sent, closed_by_server(client, REQUEST_TIME + 1.5)

    rounds = repeated(lambda: in_parallel(one, 4))
    results = [result for round_ in rounds for result in round_]
    if any(closed is None for _, closed in results):
        fail(f"a connection of garbage stayed open past the request time: {results}")
    taken = sum(sent for sent, _ in results) / (1 << 20)
    return 4, f"{len(results)} connections closed, {taken:.1f} MiB of garbage sent"


def thousand_idle_connections(watch):
    """A thousand connections that never send a byte: each beyond the limit closes the one
    that waited longest, the last ones are closed at the request time. A good scrape meanwhile
    is answered."""
    clients = {}
    closed = select.poll()  # any event on a connection that never gets a byte is its end
    held = 0

    def gone(wait_ms=0):
        for fd, _ in closed.poll(wait_ms):
            closed.unregister(fd)
            clients.pop(fd).close()

    try:
        # In batches within the listening backlog, each taken in (held, or closed at once)
        # before the next: a burst beyond the backlog would leave some waiting in the kernel
        # for seconds.
        for batch in range(1000 // 25):
            for _ in range(25):
                client = socket.socket()
                client.setblocking(False)
                client.connect_ex(("127.0.0.1", PORT))
                clients[client.fileno()] = client
                closed.register(client, select.POLLRDHUP)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                gone(10)
                held = watch.connections()
                if held == len(clients):
                    break
            else:
                fail(f"of {(batch + 1) * 25} connections, {len(clients)} open and {held} held")
        time.sleep(0.2)
        gone()
        held = watch.connections()
        if held != MAX_CONNECTIONS or len(clients) != MAX_CONNECTIONS:
            fail(f"{len(clients)} of 1000 idle connections open and {held} held by the "
                 f"program, not {MAX_CONNECTIONS}")
        all_in = time.monotonic()
        meanwhile = scrape(timeout=1.0)
        if meanwhile is None or meanwhile[0] != 200:
            fail(f"a good scrape while 64 idle connections were held got {meanwhile!r}")
        while clients and time.monotonic() < all_in + REQUEST_TIME + 2:
            gone(100)
        if clients:
            fail(f"{len(clients)} idle connections still open {REQUEST_TIME + 2:g} s after the "
                 "last one opened")
    finally:
        for client in clients.values():
            client.close()
    return MAX_CONNECTIONS, (f"{1000 - MAX_CONNECTIONS} closed to make room, "
                             f"{MAX_CONNECTIONS} held until the request time; a good scrape "
                             "meanwhile answered")


def scrapers_holding_every_slot(watch):
    """64 connections kept alive by a client that sends a good request on each every second
    and takes a connection again as soon as it loses one: it means to hold every connection.
    A scrape every 100 ms is answered all the same, in the room of the one idle longest."""
    holders = []

    def hold():
        client = connect()
        client.sendall(get())
        Reader(client).reply()
        return client

    try:
        for _ in range(MAX_CONNECTIONS):
            holders.append(hold())
        wait_for("every connection held", lambda: watch.connections() == MAX_CONNECTIONS, 5)
        statuses, taken_again = [], 0
        start = last_round = time.monotonic()
        while time.monotonic() - start < CASE_TIME:
            answer = scrape(timeout=2.0)
            statuses.append(answer[0] if answer else None)
            every_second = time.monotonic() - last_round >= 1
            for index, client in enumerate(holders):
                if closed_by_server(client, 0) is not None:
                    client.close()
                    holders[index] = hold()
                    taken_again += 1
                elif every_second:
                    client.sendall(get())
                    Reader(client).reply()
            if every_second:
                last_round = time.monotonic()
            time.sleep(0.1)
    finally:
        for client in holders:
            client.close()
    if statuses.count(200) != len(statuses):
        fail(f"scrapes while a client held every connection: {statuses}")
    if taken_again == 0:
        fail("no holder's connection was closed to make room for a scrape")
    return MAX_CONNECTIONS + 1, (f"{len(statuses)} scrapes answered while a client held every "
                                 f"connection; it took {taken_again} again")


def pipelined_requests(_watch):
    """Three hundred requests sent at once and read back in order; a missing path among them
    is 404."""
    paths = ["/metrics", "/metrics", "/missing"] * 100
    expected = [404 if path == "/missing" else 200 for path in paths]

    def once():
        client = connect()
        with client:
            client.sendall(b"".join(get(path) for path in paths))
            reader = Reader(client)
            statuses = [reader.reply()[0] for _ in paths]
            if statuses != expected:
                fail(f"pipelined replies out of order: {statuses}")
    connections = len(repeated(once))
    return 1, f"{connections} connections of {len(paths)} requests answered in order"


def pipelined_without_reading(_watch):
    """Twenty thousand requests from a client that reads nothing: the replies pile up, and
    the server closes the connection rather than hold them."""
    def once():
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(5)
        client.connect(("127.0.0.1", PORT))
        with client:
            sent = send_for(client, get() * 20000, REQUEST_TIME)
            # Watched for its end without a byte read: a reset or the server's close.
            watcher = select.poll()
            watcher.register(client, select.POLLRDHUP)
            start = time.monotonic()
            while time.monotonic() - start < REQUEST_TIME + 2:
                if watcher.poll(100):
                    return time.monotonic() - start
        fail(f"a client that reads nothing is still served {REQUEST_TIME + 2:g} s after "
             f"{sent} bytes of requests")
    closed = repeated(once)
    return 1, f"{len(closed)} closed within {max(closed):.2f} s of their requests"


CASES = [
    ("a header that never ends", header_that_never_ends),
    ("megabytes in one header", megabytes_in_one_header),
    ("a body that never ends", a_body_that_never_ends),
    ("megabytes of garbage", megabytes_of_garbage),
    ("1000 idle connections", thousand_idle_connections),
    ("64 scrapers holding every connection", scrapers_holding_every_slot),
    ("pipelined requests", pipelined_requests),
    ("pipelined requests, nothing read", pipelined_without_reading),
]


class Watch:
    """The program started under strace, and what the test watches of it from outside: its
    poll's beat (the netlink request that begins each poll, sent by the main thread alone;
    seccomp's filter stops the program at that call only) and its memory and descriptors
    every 50 ms."""

    def __init__(self, work):
        folder = os.path.join(work, "bin")
        with open(os.path.join(folder, "config.ini"), "w") as file:
            file.write(settings_text(AutoExec=0, MetricsAddress=SETTING))
        self.trace = os.path.join(work, "beat.strace")
        log = os.path.join(work, "orvalis.log")
        Orvalis.logs.append(log)
        # For a sanitizer build: LeakSanitizer cannot run under a tracer, and freed blocks
        # held in quarantine would count as memory that the program keeps.
        environment = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                           + ":detect_leaks=0:quarantine_size_mb=0"
                           ":thread_local_quarantine_size_kb=0")
        with open(log, "wb") as output:
            self.tracer = subprocess.Popen(
                ["strace", "-f", "--seccomp-bpf", "-qq", "-ttt", "-o", self.trace,
                 "-e", "trace=sendto", os.path.join(folder, "orvalis")],
                env=environment, stdout=output, stderr=subprocess.STDOUT)
        self.pid = wait_for("the program under strace", self.program, 10)
        self.memory = []  # (monotonic time, VmRSS in bytes, open descriptors)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def program(self):
        try:
            with open(f"/proc/{self.tracer.pid}/task/{self.tracer.pid}/children") as file:
                children = file.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def alive(self):
        return self.tracer.poll() is None and os.path.exists(f"/proc/{self.pid}/status")

    def sample(self):
        while not self.stopped.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as status:
                    rss = next(int(line.split()[1]) * 1024 for line in status
                               if line.startswith("VmRSS:"))
                descriptors = len(os.listdir(f"/proc/{self.pid}/fd"))
            except (OSError, StopIteration):
                return
            self.memory.append((time.monotonic(), rss, descriptors))
            self.stopped.wait(0.05)

    def connections(self):
        """The endpoint's connections that the program holds: its sockets that are TCP
        connections from the endpoint's port."""
        inodes = set()
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.read().splitlines()[1:]]
        # local address, remote address, state (0A: listening), ..., inode
        return sum(1 for row in rows if row[1].endswith(f":{PORT:04X}") and row[3] != "0A"
                   and row[9] in inodes)

    def now(self):
        """VmRSS and descriptors at the last reading."""
        return self.memory[-1][1:]

    def peak(self, start, end):
        inside = [m for m in self.memory if start <= m[0] <= end] or [
            min(self.memory, key=lambda m: abs(m[0] - end))]
        return max(m[1] for m in inside), max(m[2] for m in inside)

    def polls(self):
        """The wall-clock start of each poll: the main thread's first netlink request of a
        burst."""
        if not os.path.exists(self.trace):
            return []
        with open(self.trace) as log:
            stamps = [float(line.split()[1]) for line in log
                      if line.startswith(f"{self.pid} ") and "AF_NETLINK" in line]
        return [b for a, b in zip([None] + stamps, stamps) if a is None or b - a > 0.5]

    def end(self):
        self.stopped.set()
        self.thread.join()
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
        try:
            self.tracer.wait(10)
        except subprocess.TimeoutExpired:
            self.tracer.kill()
            self.tracer.wait()


class Run:
    """One run of a case: when it ran, what it held, what it saw, and the memory after."""

    def __init__(self, watch, name, attack):
        self.name = name
        self.wall, self.start = time.time(), time.monotonic()
        self.held, self.note = attack(watch)
        self.wall_end, self.end = time.time(), time.monotonic()
        # Two polls with nothing sent, then a good scrape.
        time.sleep(2.2)
        good_scrape(f"after {name}")
        if not watch.alive():
            fail(f"the program ended during {name}")
        self.rss_after = watch.now()[0]
        self.peak, self.peak_descriptors = watch.peak(self.start, self.end + 0.1)

    def covers(self, poll):
        return self.wall < poll <= self.wall_end + AFTER_CASE


def beat(watch, runs, since):
    """The gaps (ms) between the polls after since during each run, and those outside every
    run: the reference."""
    polls = [poll for poll in watch.polls() if poll >= since]
    gaps = [(b, (b - a) * 1000) for a, b in zip(polls, polls[1:])]
    during = {id(run): [gap for poll, gap in gaps if run.covers(poll)] for run in runs}
    reference = [gap for poll, gap in gaps if not any(run.covers(poll) for run in runs)]
    return during, reference


def test(work):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if not shutil.which("strace") or hard < 1200:
        print("skipped: needs strace, and 1200 descriptors for the idle connections")
        sys.exit(77)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    watch = Watch(work)
    try:
        wait_for_endpoint(["lo"])
        # The first polls come while the window settles; the reference starts after them.
        time.sleep(3)
        since = time.time()
        time.sleep(6)
        baseline, descriptors = watch.now()
        runs = [Run(watch, name, attack) for name, attack in CASES]
        during, reference = beat(watch, runs, since)
        late = [run for run in runs if max(during[id(run)], default=0) > max(reference) + STALL_MS]
        for run in late:
            print(f"{run.name}: a gap of {max(during[id(run)]):.1f} ms; once more", flush=True)
        again = [Run(watch, run.name, dict(CASES)[run.name]) for run in late]
        time.sleep(AFTER_CASE)
    finally:
        watch.end()

    during, reference = beat(watch, runs + again, since)
    if len(reference) < 10:
        fail(f"only {len(reference)} polls outside the cases to measure the beat by")
    allowed = max(reference) + STALL_MS
    print(f"the beat outside the cases: {len(reference)} gaps, median "
          f"{statistics.median(reference):.1f} ms, longest {max(reference):.1f} ms; allowed "
          f"during a case: {allowed:.1f} ms", flush=True)
    retried = {run.name for run in again}
    faults = []
    for run in runs + again:
        gaps = during[id(run)]
        grown = run.peak - baseline
        bound = run.held * (REQUEST_LIMIT + UNSENT_LIMIT + 16384) + MEMORY_SLACK
        print(f"{run.name}: {run.note}; {run.end - run.start:.1f} s, {len(gaps)} polls with "
              f"gaps up to {max(gaps, default=0):.1f} ms; VmRSS {grown >> 10:+d} KiB at most "
              f"(bound {bound >> 10} KiB), {(run.rss_after - baseline) >> 10:+d} KiB after; "
              f"descriptors {run.peak_descriptors - descriptors:+d} at most", flush=True)
        if not gaps:
            faults.append(f"{run.name}: no poll fell within it")
        if max(gaps, default=0) > allowed and (run in again or run.name not in retried):
            faults.append(f"{run.name}: a poll gap of {max(gaps):.1f} ms, beyond {allowed:.1f}")
        if grown > bound:
            faults.append(f"{run.name}: VmRSS grew by {grown >> 10} KiB, beyond {bound >> 10}")
        if run.rss_after - baseline > MEMORY_SLACK:
            faults.append(f"{run.name}: VmRSS {(run.rss_after - baseline) >> 10} KiB above "
                          "where it started once the case was over")
        if run.peak_descriptors - descriptors > MAX_CONNECTIONS + 2:
            faults.append(f"{run.name}: {run.peak_descriptors - descriptors} more descriptors, "
                          f"beyond {MAX_CONNECTIONS} connections")
    if faults:
        polls = [poll for poll in watch.polls() if poll >= since]
        for a, b in zip(polls, polls[1:]):
            inside = next((run.name for run in runs + again if run.covers(b)), "")
            print(f"  poll at {b - since:7.3f} s, {(b - a) * 1000:7.1f} ms after the last "
                  f"{inside}")
        fail("\n".join(faults))
    ok(f"{len(CASES)} bad requests: the poll kept its beat, the memory stayed within the "
       "endpoint's limits and settled, and a good scrape was answered after each")


if __name__ == "__main__":
    main(test)
