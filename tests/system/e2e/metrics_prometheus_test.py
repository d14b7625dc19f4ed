"""metrics_prometheus_test.py (run by session.sh, as root, in a network namespace of its own)

A real Prometheus server (Debian's) scrapes the real program every second over the loopback
of the test's namespace, while echo requests cross veth links to a peer namespace. The kernel's
counters of the links are the reference:
- every sample of a link's counters lies within one poll of the kernel's counters at the
  sample's time: no lower than the kernel showed 1.5 s before it (a poll's gap and some
  slack), no higher than it showed just after it; once the link is quiet, exactly equal;
- increase() over a window that holds the whole flow, quiet at both ends, is the kernel's
  count, enlarged by Prometheus's extrapolation alone, which the window's own samples bound;
- orvalis_adapter_up goes to 0 within a poll and a scrape of a link's deletion, the link's
  counters kept; a link created later counts from its creation, and a link re-created under
  the same name counts on, with no counter reset for Prometheus;
- promtool check metrics passes the program's text with an adapter that has an address, one
  without and one gone, served with Prometheus's content type;
- a link renamed goes on counting under its new name, from what it had (its counters since the
  program started, not the traffic it carried before); two links whose names differ only in
  bytes that are not UTF-8 are two series, each with its own counts;
- a link's speed is the kernel's (veth: 10 Gb/s), and the last poll's time is within a poll
  of the scrape's;
- each adapter's address label is its IPv4 address, or empty for one without."""

import json
import math
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

from metrics_http import (CONTENT_TYPE, PORT, SETTING, adapter_value, good_scrape, samples,
                          scrape, wait_for_endpoint)
from orvalis import Failure, Network, Orvalis, fail, main, ok, run, settings_text, wait_for

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
PROMETHEUS_PORT = 9090
RECEIVED = "orvalis_adapter_receive_bytes_total"
SENT = "orvalis_adapter_transmit_bytes_total"
UP = "orvalis_adapter_up"
SPEED = "orvalis_adapter_speed_bytes_per_second"
LAST_POLL = "orvalis_last_poll_timestamp_seconds"
# Two names that are not UTF-8, as the kernel holds them and as the labels write them.
UNDECODABLE = {b"d\xff": "d\\\\xff", b"d\xfe": "d\\\\xfe"}
# How far a sample may lag the kernel: one poll's gap (1 s and the poll's own time) and slack
# for a busy machine, still short of two polls.
ONE_POLL = 1.5
# How far past its time a sample may have been made: the scrape's request and reply.
SCRAPE_SLACK = 0.25


class Prometheus:
    """Debian's server with a configuration of its own in a temporary folder, scraping the
    program every second; its data go with it."""

    def __init__(self, work):
        self.folder = os.path.join(work, "prometheus")
        os.makedirs(self.folder)
        configuration = os.path.join(self.folder, "prometheus.yml")
        with open(configuration, "w") as file:
            file.write("global:\n"
                       "  scrape_interval: 1s\n"
                       "  scrape_timeout: 1s\n"
                       "  evaluation_interval: 1s\n"
                       "scrape_configs:\n"
                       "  - job_name: orvalis\n"
                       "    static_configs:\n"
                       f"      - targets: ['127.0.0.1:{PORT}']\n")
        self.log = os.path.join(self.folder, "prometheus.log")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [PROMETHEUS, f"--config.file={configuration}",
                 f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
                 f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}", "--log.level=warn"],
                stdout=log, stderr=subprocess.STDOUT)
        Network.processes.append(self.process)  # ended with the test's own, should it fail
        Orvalis.logs.append(self.log)
        wait_for("Prometheus to be ready", self.ready, 30)

    def get(self, path, **parameters):
        query = urllib.parse.urlencode(parameters)
        with urllib.request.urlopen(f"http://127.0.0.1:{PROMETHEUS_PORT}{path}?{query}",
                                    timeout=5) as reply:
            return json.load(reply)

    def ready(self):
        if self.process.poll() is not None:
            fail(f"Prometheus ended with status {self.process.returncode}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{PROMETHEUS_PORT}/-/ready",
                                        timeout=2) as reply:
                return reply.status == 200
        except OSError:
            return False

    def query(self, expression, at=None):
        """The result of an instant query: a list of {"metric", "value"} or, for a range
        selector, {"metric", "values"}."""
        answer = self.get("/api/v1/query", query=expression, time=f"{at or time.time():.3f}")
        if answer.get("status") != "success":
            fail(f"Prometheus refused {expression!r}: {answer}")
        return answer["data"]["result"]

    def value(self, expression, at=None):
        """The single value of an instant query, or None when it has none."""
        result = self.query(expression, at)
        if len(result) > 1:
            fail(f"{expression!r} gave {len(result)} series: {result}")
        return float(result[0]["value"][1]) if result else None

    def raw(self, selector, seconds, at=None):
        """The samples [(time, value)] that Prometheus holds of one series in the seconds
        before at."""
        result = self.query(f"{selector}[{seconds}s]", at)
        if len(result) != 1:
            fail(f"{selector} gave {len(result)} series over {seconds} s")
        return [(float(t), float(v)) for t, v in result[0]["values"]]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class KernelTimeline:
    """The kernel's counters of some links (the 64-bit ones that `ip -s link` shows) read every
    20 ms on a thread of its own, each reading stamped with the wall clock that Prometheus
    stamps its samples with."""

    def __init__(self, links):
        self.readings = {link: [] for link in links}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        # /proc/net/dev is the namespace's own (sysfs would show the one it was mounted in).
        while not self.stopped.is_set():
            stamp = time.time()
            with open("/proc/net/dev") as table:
                for line in table.read().splitlines()[2:]:
                    link, _, fields = line.partition(":")
                    if link.strip() in self.readings:
                        columns = fields.split()
                        self.readings[link.strip()].append(
                            (stamp, int(columns[0]), int(columns[8])))
            self.stopped.wait(0.02)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def at_most(self, link, moment, column):
        """The counter as it was at moment at the latest: the last reading before it."""
        before = [r[column] for r in self.readings[link] if r[0] <= moment]
        return before[-1] if before else None

    def at_least(self, link, moment, column):
        """The counter as it was at moment at the earliest: the first reading after it."""
        after = [r[column] for r in self.readings[link] if r[0] >= moment]
        return after[0] if after else None


def start_program(work):
    orvalis = Orvalis(os.path.join(work, "bin"))
    orvalis.write_settings(settings_text(AutoExec=0, MetricsAddress=SETTING))
    orvalis.start()
    return orvalis


def add_links_while_stopped(orvalis, network, *links):
    """Adds links with their addresses while the program is stopped, so that no poll meets a
    link before its address (its record would keep the empty address); each link a number, or
    a number and a name."""
    orvalis.process.send_signal(signal.SIGSTOP)
    try:
        for link in links:
            if isinstance(link, tuple):
                network.add_link(link[0], name=link[1])
            else:
                network.add_link(link)
    finally:
        orvalis.process.send_signal(signal.SIGCONT)


def ping(address, count, interval, size):
    run("ping", "-q", "-c", str(count), "-i", str(interval), "-s", str(size),
        "-w", str(math.ceil(count * interval) + 5), address)


def wait_for_series(prometheus, selector, expected, describe, timeout=8):
    try:
        wait_for(describe, lambda: prometheus.value(selector) == expected, timeout)
    except Failure:
        fail(f"{describe}: Prometheus shows {prometheus.value(selector)} for {selector}, not "
             f"{expected}")


def flow_within_one_poll(prometheus, start):
    """A flow on veth1 (echo requests and their replies) read back from Prometheus against
    the kernel's counters."""
    timeline = KernelTimeline(["veth1"])
    time.sleep(1.5)  # quiet readings before the flow
    flow_start = time.time()
    ping("10.1.0.2", 200, 0.02, 1000)
    flow_end = time.time()
    final = Network.counters("veth1")
    expected = (final[0] - start["veth1"][0], final[1] - start["veth1"][1])
    for family, value in zip((RECEIVED, SENT), expected):
        wait_for_series(prometheus, f'{family}{{adapter="veth1"}}', value,
                        f"{family} of veth1 after the flow")
    time.sleep(2.5)  # quiet samples after the flow
    timeline.stop()
    at = time.time()
    window = math.ceil(at - (flow_start - 1.5))

    lagging = []
    checked = 0
    for column, family in ((1, RECEIVED), (2, SENT)):
        base = start["veth1"][column - 1]
        series = prometheus.raw(f'{family}{{adapter="veth1"}}', window, at)
        for stamp, value in series:
            low = timeline.at_most("veth1", stamp - ONE_POLL, column)
            high = timeline.at_least("veth1", stamp + SCRAPE_SLACK, column)
            if low is None or high is None:
                continue
            checked += 1
            if not low - base <= value <= high - base:
                lagging.append(f"{family} at {stamp:.3f}: {value:.0f}, the kernel "
                               f"{low - base} at {ONE_POLL} s before and {high - base} after")
        in_flow = [s for s in series if flow_start <= s[0] <= flow_end]
        if len(in_flow) < math.floor(flow_end - flow_start) - 1:
            fail(f"{family}: only {len(in_flow)} samples in a flow of "
                 f"{flow_end - flow_start:.1f} s scraped every second: {series}")
        if series[-1][1] != expected[column - 1]:
            fail(f"{family}: the last sample {series[-1]} once the link is quiet, the kernel "
                 f"counted {expected[column - 1]}")

        # increase() over the window: the raw count between its first and last samples, both
        # quiet, scaled by the extrapolation to the window's edges. That scale is at least 1
        # and at most the window over the span of its samples.
        first, last = series[0], series[-1]
        raw = last[1] - first[1]
        counted = final[column - 1] - timeline.at_most("veth1", flow_start, column)
        if raw != counted:
            fail(f"{family}: {raw:.0f} between the window's first and last samples, the "
                 f"kernel counted {counted} over the flow")
        increase = prometheus.value(f'increase({family}{{adapter="veth1"}}[{window}s])', at)
        bound = counted * window / (last[0] - first[0])
        if not counted * (1 - 1e-12) <= increase <= bound * (1 + 1e-12):
            fail(f"{family}: increase() over {window} s is {increase:.1f}; the kernel counted "
                 f"{counted}, and extrapolation over samples {last[0] - first[0]:.3f} s apart "
                 f"allows up to {bound:.1f}")
        ok(f"{family}: increase() over {window} s is {increase:.0f}, the kernel counted "
           f"{counted} (extrapolation allows up to {bound:.0f})")
    if lagging:
        fail("samples further than one poll from the kernel's counters:\n" + "\n".join(lagging))
    ok(f"a flow of {flow_end - flow_start:.1f} s over veth1: each of {checked} samples lies "
       f"within one poll of the kernel's counters, and the quiet link's counters equal them")


def gone_new_and_re_created(prometheus, orvalis, network, start):
    """veth3 carries a burst and is deleted, then promtool reads the text; veth4 is created
    and veth3 re-created, each carrying a burst."""
    ping("10.3.0.2", 10, 0.05, 600)
    veth3 = Network.counters("veth3")
    kept = (veth3[0] - start["veth3"][0], veth3[1] - start["veth3"][1])
    for family, value in zip((RECEIVED, SENT), kept):
        wait_for_series(prometheus, f'{family}{{adapter="veth3"}}', value,
                        f"{family} of veth3 after its burst")
    deleted = time.time()
    run("ip", "link", "del", "veth3")
    wait_for_series(prometheus, f'{UP}{{adapter="veth3"}}', 0, "veth3 marked gone")
    time.sleep(1.5)
    at = time.time()
    series = prometheus.raw(f'{UP}{{adapter="veth3"}}', math.ceil(at - deleted) + 3, at)
    first_down = next(stamp for stamp, value in series if value == 0)
    # The next poll marks it (a poll's gap), the next scrape serves it (a scrape's interval).
    if first_down - deleted > 1.01 + 1 + 2 * SCRAPE_SLACK:
        fail(f"veth3's up went to 0 {first_down - deleted:.3f} s after its deletion, more than a "
             f"poll and a scrape: {series}")
    if any(value != (stamp < first_down) for stamp, value in series):
        fail(f"veth3's up is not 1 until it goes and 0 after: {series}")
    for family, value in zip((RECEIVED, SENT), kept):
        if prometheus.value(f'{family}{{adapter="veth3"}}') != value:
            fail(f"{family} of veth3 changed when it went")
    if prometheus.value(f'{UP}{{adapter="veth1"}}') != 1:
        fail("veth1's up is not 1 while veth3 is gone")
    ok(f"veth3 deleted: its up is 0 in the sample {first_down - deleted:.3f} s later, its "
       "counters kept")

    answer = scrape()
    if answer is None or answer[0] != 200 or answer[1] != CONTENT_TYPE:
        fail(f"the scrape for promtool: {answer!r}")
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=answer[2], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check.returncode != 0 or check.stdout.strip():
        fail(f"promtool check metrics (status {check.returncode}):\n{check.stdout}\n"
             f"on the text:\n{answer[2]}")
    ok("promtool check metrics passes the text with veth1 (an address), veth2 (none) and "
       f"veth3 gone, served as {CONTENT_TYPE!r}")

    add_links_while_stopped(orvalis, network, 4, 3)
    ping("10.4.0.2", 5, 0.05, 700)
    ping("10.3.0.2", 5, 0.05, 800)
    veth4 = Network.counters("veth4")
    again = Network.counters("veth3")
    for family, column in ((RECEIVED, 0), (SENT, 1)):
        wait_for_series(prometheus, f'{family}{{adapter="veth4"}}', veth4[column],
                        f"{family} of veth4, created after the start, from its creation")
        wait_for_series(prometheus, f'{family}{{adapter="veth3"}}', kept[column] + again[column],
                        f"{family} of veth3 re-created: what it counted before and since")
    if prometheus.value(f'{UP}{{adapter="veth3"}}') != 1:
        fail("veth3's up is not 1 again once it is re-created")
    resets = prometheus.value(f'resets({RECEIVED}{{adapter="veth3"}}[60s]) + '
                              f'resets({SENT}{{adapter="veth3"}}[60s])')
    if resets != 0:
        fail(f"Prometheus sees {resets} counter resets of veth3")
    ok("veth4, created after the start, counts its whole counters; veth3 re-created counts "
       "on from what it had, up again, with no counter reset for Prometheus")


def speed_and_poll_time(prometheus):
    speed = prometheus.value(f'{SPEED}{{adapter="veth1"}}')
    if speed != 10e9 / 8:
        fail(f"veth1's speed is {speed} bytes/s, not the 10 Gb/s that the kernel gives a veth "
             "link")
    if prometheus.value(f'{SPEED}{{adapter="lo"}}') != 0:
        fail("the loopback's speed is not 0 (unknown)")
    before = time.time()
    found = samples(good_scrape("the last poll's time"))
    after = time.time()
    polled = found.get((LAST_POLL, ()))
    if polled is None or not before - ONE_POLL <= polled <= after:
        fail(f"the last poll's time is {polled}, the scrape was between {before:.3f} and "
             f"{after:.3f}")
    ok(f"veth1 at 10 Gb/s is served as 1250000000 bytes/s; the last poll {before - polled:.3f} s "
       "before the scrape")


def proc_net_dev(name):
    """The kernel's octet counters of a link by the bytes of its name: received, sent."""
    with open("/proc/net/dev", "rb") as table:
        for line in table.read().splitlines()[2:]:
            link, _, fields = line.partition(b":")
            if link.strip() == name:
                columns = fields.split()
                return int(columns[0]), int(columns[8])
    fail(f"no link {name!r} in /proc/net/dev")


def renamed_and_undecodable(prometheus, orvalis, network, start):
    """veth1, which carried traffic before the program started, renamed lan1; two links named
    d\\xff and d\\xfe created, each carrying its own burst."""
    run("ip", "link", "set", "veth1", "down")
    run("ip", "link", "set", "veth1", "name", "lan1")
    run("ip", "link", "set", "lan1", "up")
    run("ip", "neigh", "replace", "10.1.0.2", "lladdr", "02:00:5e:10:01:01", "dev", "lan1",
        "nud", "permanent")
    ping("10.1.0.2", 5, 0.05, 500)
    lan1 = proc_net_dev(b"lan1")
    for family, column in ((RECEIVED, 0), (SENT, 1)):
        wait_for_series(prometheus, f'{family}{{adapter="lan1"}}',
                        lan1[column] - start["veth1"][column],
                        f"{family} of veth1 renamed lan1: what it counted since the start")
    wait_for("veth1's series to go with its name",
             lambda: adapter_value(samples(good_scrape("veth1 renamed")), UP, "veth1") is None, 5)
    ok("veth1 renamed lan1 counts on from what it had since the start, and only under lan1")

    names = [os.fsdecode(name) for name in UNDECODABLE]
    add_links_while_stopped(orvalis, network, *zip((5, 6), names))
    ping("10.5.0.2", 4, 0.05, 400)
    ping("10.6.0.2", 9, 0.05, 300)
    expected = {label: proc_net_dev(name) for name, label in UNDECODABLE.items()}

    def served():
        found = samples(good_scrape("two names that are not UTF-8"))
        return {label: (adapter_value(found, RECEIVED, label), adapter_value(found, SENT, label))
                for label in expected}

    try:
        wait_for("each name's own counts", lambda: served() == expected, 8)
    except Failure:
        fail(f"the links d\\xff and d\\xfe are served {served()}, the kernel counted {expected}")
    answer = scrape()
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=answer[2], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check.returncode != 0 or check.stdout.strip():
        fail(f"promtool check metrics on names that are not UTF-8:\n{check.stdout}")
    ok(f"d\\xff and d\\xfe are two series with their own counts {expected}; promtool passes them")


def address_labels():
    """Last, so that a wrong label does not hide what the rest shows."""
    labels = {dict(labels)["adapter"]: dict(labels)["address"]
              for name, labels in samples(good_scrape("the labels")) if name == UP}
    expected = {"lo": "127.0.0.1", "lan1": "10.1.0.1", "veth2": "", "veth3": "10.3.0.1",
                "veth4": "10.4.0.1", UNDECODABLE[b"d\xff"]: "10.5.0.1",
                UNDECODABLE[b"d\xfe"]: "10.6.0.1"}
    if labels != expected:
        fail(f"the address labels are {labels}, not {expected}")
    ok("each adapter's address label is its IPv4 address, or empty without one")


def test(work):
    for tool in (PROMETHEUS, PROMTOOL):
        if not os.access(tool, os.X_OK):
            print(f"skipped: {tool} is missing (Debian's prometheus package)")
            sys.exit(77)
    network = Network()
    network.add_link(1)
    network.add_link(2, address=False)
    network.add_link(3)
    # What veth1 carries before the start is not the program's to count, even once renamed.
    ping("10.1.0.2", 3, 0.05, 1200)
    start = {link: Network.counters(link) for link in ("veth1", "veth2", "veth3")}
    orvalis = start_program(work)
    wait_for_endpoint(["veth1", "veth2", "veth3"])
    prometheus = Prometheus(work)
    try:
        wait_for("Prometheus's first samples",
                 lambda: len(prometheus.query(f'{RECEIVED}{{adapter="veth1"}}')) == 1, 15)
        speed_and_poll_time(prometheus)
        flow_within_one_poll(prometheus, start)
        gone_new_and_re_created(prometheus, orvalis, network, start)
        renamed_and_undecodable(prometheus, orvalis, network, start)
        targets = prometheus.get("/api/v1/targets")["data"]["activeTargets"]
        if [(t["health"], t["lastError"]) for t in targets] != [("up", "")]:
            fail(f"Prometheus's target: {targets}")
        if not orvalis.alive():
            fail("the program ended")
        address_labels()
    finally:
        prometheus.stop()
    if os.path.exists(prometheus.folder):
        fail("Prometheus's data were left behind")


if __name__ == "__main__":
    main(test)
