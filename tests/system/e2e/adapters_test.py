"""adapters_test.py SCREENSHOT_FOLDER (run by session.sh, as root, in a network namespace of
its own)

The real program among real adapters, read as a screen reader reads it: the adapters present
are its tabs; an adapter deleted while it runs is marked disconnected and the polling goes
on; one added gets its tab; 200 links created and deleted under it leave it running and
answering; the traffic sent over a link is in the settings file after a close. Pictures of
both pages go to SCREENSHOT_FOLDER for a person to look at."""

import os
import signal
import subprocess
import sys
import time

import pyatspi

from orvalis import (SETTINGS_KEYS, Failure, Network, Orvalis, caption_of, fail, main, ok,
                     run, settings_of, settings_text, wait_for)

LOOPBACK = caption_of("127.0.0.1")
NO_ADDRESS = "!not_found!"


def wait_for_tabs(orvalis, expected, timeout=5):
    try:
        wait_for("the tabs", lambda: orvalis.adapter_captions() == expected, timeout)
    except Failure:
        fail(f"the tabs are {orvalis.adapter_captions()}, not {expected}")


def add_while_frozen(orvalis, network, number):
    """Adds a link with its address while the program is stopped, so that no poll can meet
    the link before its address and caption it "!not_found!"."""
    orvalis.process.send_signal(signal.SIGSTOP)
    try:
        network.add_link(number)
    finally:
        orvalis.process.send_signal(signal.SIGCONT)


def churn(pairs, batch, alive_for):
    """Creates and deletes pairs veth pairs (two links each) in batches; a batch is deleted
    once the next one is up, so that every poll meanwhile meets some of them."""
    def ip_batch(lines):
        subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", text=True,
                       check=True)

    previous = []
    for start in range(0, pairs, batch):
        names = [f"churn{n}" for n in range(start, start + batch)]
        ip_batch([f"link add {name} type veth peer name {name}p" for name in names]
                 + [f"link set {name} up" for name in names]
                 + [f"link set {name}p up" for name in names])
        if previous:
            ip_batch([f"link del {name}" for name in previous])
        previous = names
        time.sleep(alive_for)
    ip_batch([f"link del {name}" for name in previous])


def test(work):
    shots = sys.argv[1]
    network = Network()
    network.add_link(1)
    network.add_link(2)
    network.add_link(3, address=False)
    link1, link2, link4 = (caption_of(f"10.{n}.0.1") for n in (1, 2, 4))
    received_before, sent_before = network.counters("veth1")
    # A light flow on the loopback, for the pictures.
    network.flow("127.0.0.1", 0.1, 600)

    orvalis = Orvalis(os.path.join(work, "bin"))
    orvalis.write_settings(settings_text(
        AutoExec=0, Top=0, Left=0, UpMax=2, DownMax=2, cmbUpValue=0, cmbDownValue=0,
        TotalDownload=1000, TotalUpload=2000))
    orvalis.start()

    wait_for_tabs(orvalis, [LOOPBACK, link1, link2, NO_ADDRESS])
    if orvalis.adapter_tabs()[0] != (LOOPBACK, True):
        fail(f"the first adapter is not the one shown: {orvalis.adapter_tabs()}")
    wait_for("the loopback's status", lambda: orvalis.status() == "Connected, Running")
    ok("the adapters present are the tabs, captioned by their addresses; the first is shown")
    orvalis.wait_for_polls(2)  # figures of the loopback's flow, for the picture
    orvalis.screenshot(os.path.join(shots, "traffic-page.png"))

    run("ip", "link", "del", "veth2")
    orvalis.select_adapter(link2)
    wait_for("the deleted adapter's status", lambda: orvalis.status()
             == "NOT connected, NOT running", 5)
    ok("an adapter deleted while the program runs keeps its tab and shows NOT connected")

    add_while_frozen(orvalis, network, 4)
    wait_for_tabs(orvalis, [LOOPBACK, link1, link2, NO_ADDRESS, link4])
    ok("an adapter added while the program runs gets its tab")

    orvalis.select_adapter(LOOPBACK)
    orvalis.wait_for_polls(2)
    if orvalis.status() != "Connected, Running":
        fail(f"the loopback shows {orvalis.status()!r}")
    ok("the polling goes on after an adapter went: the loopback's duration advances")

    churn(pairs=100, batch=10, alive_for=0.3)
    if not orvalis.alive():
        fail(f"the program ended during the churn, status {orvalis.process.returncode}")
    started = time.monotonic()
    count = orvalis.query(lambda: orvalis.adapter_strip().childCount)
    status = orvalis.status()
    answered = time.monotonic() - started
    if count is None or status is None or answered > 1.0:
        fail(f"after the churn the window answered {count} tabs and {status!r} "
             f"in {answered:.3f} s")
    tabs = orvalis.adapter_captions()
    print(f"after the churn: {len(tabs)} tabs; the first answer came in {answered:.3f} s")
    if tabs[:5] != [LOOPBACK, link1, link2, NO_ADDRESS, link4]:
        fail(f"the tabs of the links that stayed are not all there: {tabs}")
    if len(tabs) == 5 or set(tabs[5:]) != {NO_ADDRESS}:
        fail(f"the program met none of the churned links, or others: {tabs}")
    orvalis.select_adapter(LOOPBACK)
    orvalis.wait_for_polls(2)
    if orvalis.status() != "Connected, Running" or not orvalis.alive():
        fail(f"after the churn the loopback shows {orvalis.status()!r}")
    ok(f"200 links created and deleted: still running and answering, {len(tabs) - 5} of "
       "them met, the others' tabs all there, the polling going on")

    orvalis.select_adapter(link1)
    run("ping", "-q", "-c", "40", "-i", "0.02", "-s", "1000", "10.1.0.2")
    # Two polls after the last reply: the first counts it, and the quota page's steps in
    # the second's interval carry the count into the totals.
    orvalis.wait_for_polls(2)
    received, sent = network.counters("veth1")
    received -= received_before
    sent -= sent_before
    if received < 40 * 1000 or sent < 40 * 1000:
        fail(f"the pings did not cross the link: {received} octets in, {sent} out")

    orvalis.select_page("Graphic Monitor")
    scope = orvalis.find(pyatspi.ROLE_FILLER, "Quota graph")
    wait_for("the quota graph to climb", lambda: "download 0 %" not in scope.description, 5)
    orvalis.screenshot(os.path.join(shots, "graphic-page.png"))
    ok(f"pictures of both pages in {shots}")

    status = orvalis.terminate()
    if status != 0:
        fail(f"the program ended with status {status} after SIGTERM")
    stored = settings_of(orvalis.settings_file)
    if stored is None or set(stored) != set(SETTINGS_KEYS):
        fail(f"the settings file after the close: {stored}")
    expected = {"TotalDownload": str(1000 + received), "TotalUpload": str(2000 + sent)}
    actual = {key: stored[key] for key in expected}
    if actual != expected:
        fail(f"the totals stored {actual}, the link carried {expected} with the old totals")
    ok(f"the settings file holds the old totals plus the {received} octets received and the "
       f"{sent} sent over the link, to the octet")


if __name__ == "__main__":
    main(test)
