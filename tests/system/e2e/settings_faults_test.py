"""settings_faults_test.py (run by session.sh, as root, in network and mount namespaces of
its own)

The program's folder on a full disk (a small tmpfs, filled up) and on a read-only mount
(which root meets too): a close reports "Unable to write to <its settings file>." in the
error box captioned "Orvalis", keeps the old file byte for byte and leaves the window open.
Once the fault is gone, a close stores the totals: the old ones plus the run's traffic,
counted once although the failed close had carried them over."""

import errno
import os
import signal

import pyatspi

from orvalis import (PROGRAM_FILES, SETTINGS_KEYS, Network, Orvalis, fail, main, ok, place_copy,
                     run, settings_of, settings_text, wait_for)

# Not all eleven keys, so that a close has something to write even without traffic.
OLD = settings_text(AutoExec=0, Top=0, Left=0, TotalDownload=1000, TotalUpload=2000)


def fill(folder):
    """Fills the file system of folder to the last page."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    block = b"\0" * 65536
    try:
        while True:
            os.write(fd, block)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)


def refused_close(work, folder, describe):
    """Starts the copy in folder, gives it some traffic to count and asks it to close while
    the fault is there; returns the running program and the loopback's counters at its
    start."""
    settings = os.path.join(folder, "config.ini")
    received_before, sent_before = Network.counters("lo")
    # The program's output goes outside the faulty folder.
    orvalis = Orvalis(folder, os.path.join(work, os.path.basename(folder) + ".log")).start()
    wait_for("the loopback's tab", lambda: orvalis.adapter_captions() == ["127.  0.  0.  1"])
    run("ping", "-q", "-c", "20", "-i", "0.02", "-s", "1000", "127.0.0.1")
    orvalis.wait_for_polls(2)

    orvalis.process.send_signal(signal.SIGTERM)
    box = wait_for("the error box", lambda: orvalis.dialogs(), 10)[0]
    expected = f"Unable to write to {settings}."
    if orvalis.query(lambda: box.name) != "Orvalis" or not orvalis.find(
            pyatspi.ROLE_LABEL, expected, root=box):
        texts = [orvalis.query(lambda: label.name)
                 for label in orvalis.find(pyatspi.ROLE_LABEL, root=box, all_of=True)]
        fail(f"{describe}: the box {orvalis.query(lambda: box.name)!r} says {texts}, "
             f"not {expected!r}")
    with open(settings) as file:
        if file.read() != OLD:
            fail(f"{describe}: the settings file changed")
    leftovers = [name for name in os.listdir(folder) if name.startswith((".config.ini.new-", "config.ini."))]
    if leftovers:
        fail(f"{describe}: files left beside the settings: {leftovers}")

    orvalis.press(orvalis.find(pyatspi.ROLE_PUSH_BUTTON, "OK", root=box))
    wait_for("the box to go", lambda: not orvalis.dialogs(), 5)
    window = orvalis.main_window()
    if not orvalis.alive() or window is None or not orvalis.query(
            lambda: window.getState().contains(pyatspi.STATE_SHOWING)):
        fail(f"{describe}: the window did not stay open after the refused close")
    ok(f"{describe}: a close says {expected!r}, keeps the old file byte for byte and the "
       "window stays open")
    return orvalis, received_before, sent_before


def stored_after_close(orvalis, received_before, sent_before, describe):
    received, sent = Network.counters("lo")
    status = orvalis.terminate()
    if status != 0:
        fail(f"{describe}: once the fault had gone, the close ended with status {status}")
    stored = settings_of(orvalis.settings_file)
    expected = {"TotalDownload": str(1000 + received - received_before),
                "TotalUpload": str(2000 + sent - sent_before)}
    if stored is None or set(stored) != set(SETTINGS_KEYS) or any(
            stored[key] != value for key, value in expected.items()):
        fail(f"{describe}: once the fault had gone, the close stored {stored}; expected "
             f"the totals {expected}")
    ok(f"{describe}: once the fault has gone, a close stores the totals, the run's traffic "
       "counted once")


def full_disk(work):
    folder = os.path.join(work, "full")
    os.makedirs(folder)
    room = (sum(os.path.getsize(os.path.join(work, "bin", name)) // 4096 + 1
                for name in PROGRAM_FILES) + 64) * 4096
    run("mount", "-t", "tmpfs", "-o", f"size={room}", "orvalis-full", folder)
    try:
        place_copy(work, folder, link=False)
        with open(os.path.join(folder, "config.ini"), "w") as file:
            file.write(OLD)
        fill(folder)
        orvalis, received, sent = refused_close(work, folder, "a full disk")
        os.remove(os.path.join(folder, "filler"))
        stored_after_close(orvalis, received, sent, "a full disk")
    finally:
        Orvalis.end_all()
        run("umount", folder)


def read_only_folder(work):
    folder = os.path.join(work, "read-only")
    os.makedirs(folder)
    place_copy(work, folder, link=False)
    with open(os.path.join(folder, "config.ini"), "w") as file:
        file.write(OLD)
    run("mount", "--bind", folder, folder)
    run("mount", "-o", "remount,bind,ro", folder)
    try:
        orvalis, received, sent = refused_close(work, folder, "a read-only folder")
        run("mount", "-o", "remount,bind,rw", folder)
        stored_after_close(orvalis, received, sent, "a read-only folder")
    finally:
        Orvalis.end_all()
        run("umount", folder)


def test(work):
    for setting in ("all", "default", "lo"):
        with open(f"/proc/sys/net/ipv6/conf/{setting}/disable_ipv6", "w") as file:
            file.write("1")
    full_disk(work)
    read_only_folder(work)


if __name__ == "__main__":
    main(test)
