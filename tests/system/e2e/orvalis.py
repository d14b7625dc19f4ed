"""The real Orvalis as a person and a screen reader meet it: a copy of the binary beside a
settings file of its own, started on the display that session.sh set up and read through
the accessibility bus. Also the network of a test: veth links to a namespace of its own."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def ok(message):
    print("ok:", message, flush=True)


def wait_for(description, probe, timeout=15.0, interval=0.1):
    """probe's first true value, or a failure naming what never came."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"timed out after {timeout:g} s waiting for {description}")
        time.sleep(interval)


def display_shown(shown, describe):
    """The display (":N") that an X server started with -displayfd writes to the file shown."""

    def number_shown():
        try:
            with open(shown) as file:
                return file.read().strip()
        except FileNotFoundError:
            return None

    return ":" + wait_for(describe, number_shown, 10)


def run(*command, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and result.returncode != 0:
        fail(f"{' '.join(command)} failed: {result.stdout.strip()}")
    return result.stdout


def main(test):
    """Runs test(work_folder) and turns a failure into exit status 1 with its message."""
    sys.stderr = sys.stdout  # the buses' chatter is in session.sh's log, our tracebacks here
    work = os.environ["ORVALIS_WORK"]
    try:
        test(work)
    except Failure as failure:
        print("FAIL:", failure, flush=True)
        for log in Orvalis.logs:
            if os.path.exists(log):
                with open(log, errors="replace") as text:
                    print(f"--- {log}\n{text.read()}", flush=True)
        sys.exit(1)
    finally:
        Network.end_all()
        Orvalis.end_all()


# Every key that a save writes, in its order.
SETTINGS_KEYS = ("Top", "Left", "OnTop", "AutoExec", "StartMin", "UpMax", "DownMax",
                 "cmbUpValue", "cmbDownValue", "TotalDownload", "TotalUpload", "SaveInterval",
                 "QuotaPeriodDay", "QuotaPeriodStart", "MetricsAddress")


# The program and the modules that it loads from its own folder: the window's, and the metrics
# endpoint's when MetricsAddress asks for it.
PROGRAM_FILES = ("orvalis", "orvalis-window.so", "orvalis-metrics.so")


def place_copy(work, folder, link=True):
    """Puts a copy of the program of session.sh (in work/bin) into folder: hard links, or
    copies where folder is on another file system."""
    for name in PROGRAM_FILES:
        source, target = os.path.join(work, "bin", name), os.path.join(folder, name)
        if link:
            os.link(source, target)
        else:
            shutil.copy2(source, target)


def settings_text(**keys):
    return "[General]\n" + "".join(f"{name}={value}\n" for name, value in keys.items())


def settings_of(path):
    """The [General] keys of a settings file as the program writes it, or None when a line
    does not read as one."""
    keys = {}
    with open(path, "rb") as file:
        try:
            lines = file.read().decode("utf-8").splitlines()
        except UnicodeDecodeError:
            return None
    if not lines or lines[0] != "[General]":
        return None
    for line in lines[1:]:
        name, equals, value = line.partition("=")
        if not equals or not name or name in keys:
            return None
        keys[name] = value
    return keys


class Orvalis:
    """One run of the copy in folder. Its accessible objects are looked up afresh each time:
    the tabs of the adapter strip come and go with the adapters."""

    running = []
    logs = []

    def __init__(self, folder, log=None):
        self.folder = folder
        self.log = log or os.path.join(folder, "orvalis.log")
        Orvalis.logs.append(self.log)
        self.process = None
        self.app = None

    @property
    def settings_file(self):
        return os.path.join(self.folder, "config.ini")

    def write_settings(self, text):
        with open(self.settings_file, "w") as file:
            file.write(text)

    def start(self, wait_window=True, **overrides):
        """Starts the copy; overrides: variables of its environment (DISPLAY, ...). Without
        wait_window, returns once the program is on the accessibility bus (a box that the
        start shows comes before the main window)."""
        environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **overrides)
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [os.path.join(self.folder, "orvalis")], env=environment, stdout=log,
                stderr=subprocess.STDOUT)
        Orvalis.running.append(self)
        self.app = wait_for("Orvalis on the accessibility bus", self.find_application, 20)
        # Qt announces few changes of the adapter strip: every read asks the program itself.
        self.app.set_cache_mask(Atspi.Cache.NONE)
        if wait_window:
            wait_for("the main window", self.main_window)
        return self

    def find_application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = self.query(lambda: desktop.getChildAtIndex(index))
            if (app is not None and self.query(lambda: app.name.lower()) == "orvalis"
                    and self.query(app.get_process_id) == self.process.pid):
                return app
        return None

    @staticmethod
    def query(read, default=None):
        """read(), or default when the object went away under it."""
        try:
            return read()
        except GLib.Error:
            return default

    def alive(self):
        return self.process.poll() is None

    def still_running(self, during):
        if not self.alive():
            fail(f"the program ended with status {self.process.poll()} while {during}")
        return True

    def children(self, accessible):
        return [child for child in
                (self.query(lambda i=i: accessible.getChildAtIndex(i))
                 for i in range(self.query(lambda: accessible.childCount, 0)))
                if child is not None]

    def find(self, role, name=None, description=None, root=None, all_of=False):
        """The accessible objects under root (the application) of the role, and of the name
        and the description where given; breadth first. The adapter strip's tabs are only
        looked at when page tabs are asked for."""
        found = []
        queue = [root or self.app]
        while queue:
            node = queue.pop(0)
            node_role = self.query(node.getRole)
            if (node_role == role
                    and (name is None or self.query(lambda: node.name) == name)
                    and (description is None
                         or self.query(lambda: node.description) == description)):
                if not all_of:
                    return node
                found.append(node)
            if node_role == pyatspi.ROLE_PAGE_TAB_LIST and role != pyatspi.ROLE_PAGE_TAB:
                continue
            queue.extend(self.children(node))
        return found if all_of else None

    def main_window(self):
        for window in self.children(self.app):
            if self.query(lambda: window.name) == "Orvalis" and self.find(
                    pyatspi.ROLE_PAGE_TAB_LIST, "Adapters", root=window):
                return window
        return None

    def dialogs(self):
        return [window for window in self.children(self.app)
                if self.query(window.getRole) in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT)]

    def adapter_strip(self):
        return self.find(pyatspi.ROLE_PAGE_TAB_LIST, "Adapters")

    def adapter_tabs(self):
        """(caption, selected) of each tab of the adapter strip, in order."""
        strip = self.adapter_strip()
        return [(self.query(lambda: tab.name),
                 self.query(lambda: tab.getState().contains(pyatspi.STATE_SELECTED), False))
                for tab in self.children(strip)]

    def adapter_captions(self):
        return [caption for caption, _ in self.adapter_tabs()]

    def press(self, accessible):
        actions = accessible.queryAction()
        for index in range(actions.nActions):
            if actions.getName(index).lower() == "press":
                actions.doAction(index)
                return
        fail(f"{accessible.name!r} has no press action")

    def select_adapter(self, caption, occurrence=0):
        tabs = [tab for tab in self.children(self.adapter_strip())
                if self.query(lambda: tab.name) == caption]
        if len(tabs) <= occurrence:
            fail(f"no tab {caption!r} to select; the tabs: {self.adapter_captions()}")
        tab = tabs[occurrence]
        self.press(tab)
        wait_for(f"the tab {caption!r} to be selected",
                 lambda: self.query(lambda: tab.getState().contains(pyatspi.STATE_SELECTED)))

    def select_page(self, caption):
        for strip in self.find(pyatspi.ROLE_PAGE_TAB_LIST, all_of=True):
            if self.query(lambda: strip.name) == "Adapters":
                continue
            for tab in self.children(strip):
                if self.query(lambda: tab.name) == caption:
                    self.press(tab)
                    return
        fail(f"no page {caption!r}")

    def status(self):
        label = self.find(pyatspi.ROLE_LABEL, description="Status")
        return self.query(lambda: label.name) if label else None

    def field(self, caption, root=None):
        edit = self.find(pyatspi.ROLE_TEXT, caption, root=root)
        if edit is None:
            fail(f"no field {caption!r}")
        return self.query(lambda: edit.queryText().getText(0, -1))

    def wait_for_polls(self, count):
        """Returns once the selected adapter's duration has moved count times: each poll
        advances it by a second."""
        for _ in range(count):
            before = self.field("Duration")
            wait_for("the next poll", lambda: self.field("Duration") != before, 5)

    def window_id(self):
        """The X window of the main form (the tray icon has a small one of its own)."""
        ids = run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid),
                  "--classname", "^orvalis$", check=False).split()
        for window in ids:
            geometry = run("xdotool", "getwindowgeometry", window, check=False)
            for line in geometry.splitlines():
                if "Geometry:" in line and int(line.split()[-1].split("x")[0]) >= 400:
                    return window
        return None

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        run("import", "-window", wait_for("the main window on the display", self.window_id),
            path)

    def read_aloud(self, root=None):
        """Reads every object under root (the application) as a screen reader reads a window:
        names, roles, descriptions, states, texts, values, actions, and each table cell by
        cell with every question of the table interface. Returns (role name, name) of each,
        depth first, and the tables' cells as {table name: [[cell names of a row], ...]}."""
        read, tables = [], {}
        nodes = [root or self.app]
        while nodes:
            node = nodes.pop()
            role = self.query(node.get_role_name)
            read.append((role, self.query(lambda: node.name)))
            self.query(lambda: node.description)
            self.query(node.getState)
            self.query(node.get_attributes)
            self.query(node.get_index_in_parent)
            interfaces = self.query(node.get_interfaces, [])
            if "Text" in interfaces:
                self.query(lambda: Atspi.Text.get_text(node, 0, -1))
                self.query(lambda: Atspi.Text.get_caret_offset(node))
            if "Value" in interfaces:
                self.query(lambda: Atspi.Value.get_current_value(node))
            if "Action" in interfaces:
                for index in range(self.query(lambda: Atspi.Action.get_n_actions(node), 0)):
                    self.query(lambda: Atspi.Action.get_action_name(node, index))
            if "Table" in interfaces:
                tables[self.query(lambda: node.name)] = self.read_table(node)
            nodes.extend(reversed(self.children(node)))
        return read, tables

    def read_table(self, table):
        """Every question of the table interface about every cell and header of table, as a
        reader asks them to say where it is: by child index, by row and column, the spans,
        the selection, the headers. The row and column of each cell by its child index must be
        its own. Returns the column headers' names and the cells' names, row by row."""
        t = Atspi.Table
        rows = self.query(lambda: t.get_n_rows(table), 0)
        columns = self.query(lambda: t.get_n_columns(table), 0)
        self.query(lambda: t.get_n_selected_rows(table))
        self.query(lambda: t.get_selected_rows(table))
        for index in range(self.query(lambda: table.childCount, 0)):
            # A header's row is -1; a reader asks about it all the same.
            row = self.query(lambda: t.get_row_at_index(table, index), -1)
            column = self.query(lambda: t.get_column_at_index(table, index), -1)
            self.query(lambda: t.get_row_column_extents_at_index(table, index))
            self.query(lambda: t.get_row_extent_at(table, row, column))
            self.query(lambda: t.get_column_extent_at(table, row, column))
            self.query(lambda: t.is_selected(table, row, column))
            self.query(lambda: t.get_row_header(table, row))
        self.still_running("a screen reader asked where each child of a table is")
        headings = []
        for column in range(columns):
            header = self.query(lambda: t.get_column_header(table, column))
            headings.append(self.query(lambda: header.name) if header is not None else None)
        names = []
        for row in range(rows):
            names.append([])
            self.query(lambda: t.get_row_description(table, row))
            for column in range(columns):
                cell = self.query(lambda: t.get_accessible_at(table, row, column))
                index = self.query(lambda: t.get_index_at(table, row, column), -1)
                at = (self.query(lambda: t.get_row_at_index(table, index)),
                      self.query(lambda: t.get_column_at_index(table, index)))
                if at != (row, column):
                    self.still_running("a screen reader read a table")
                    fail(f"the cell at {row}, {column} of a table has child index {index}, "
                         f"which the table says is at {at}")
                self.query(lambda: t.get_row_column_extents_at_index(table, index))
                self.query(lambda: t.get_row_extent_at(table, row, column))
                self.query(lambda: t.get_column_extent_at(table, row, column))
                self.query(lambda: t.is_selected(table, row, column))
                self.query(lambda: t.get_row_header(table, row))
                names[-1].append(self.query(lambda: cell.name) if cell is not None else None)
        return headings, names

    def close_box(self):
        """Closes the main window as its close box does: the window manager's request
        (WM_DELETE_WINDOW) to the window."""
        close_window(wait_for("the main window on the display", self.window_id))

    def terminate(self, timeout=10):
        """Asks the program to end as a shutdown does; its exit status."""
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            fail(f"the program did not end within {timeout} s of SIGTERM")

    @classmethod
    def end_all(cls):
        for run_ in cls.running:
            if run_.process.poll() is None:
                run_.process.kill()
                run_.process.wait()
        cls.running.clear()


class Network:
    """Veth links from the test's network namespace to a second one that holds their far
    ends, so that what is sent really crosses them. Neighbours are static and IPv6 is off,
    so the links carry only what the test sends."""

    processes = []

    def __init__(self):
        for setting in ("all", "default", "lo"):
            with open(f"/proc/sys/net/ipv6/conf/{setting}/disable_ipv6", "w") as file:
                file.write("1")
        self.holder = subprocess.Popen(
            ["unshare", "-n", "--", "sh", "-c",
             "for c in all default lo; do echo 1 >/proc/sys/net/ipv6/conf/$c/disable_ipv6; "
             "done; ip link set lo up; exec sleep 600"])
        Network.processes.append(self.holder)
        self.peer = str(self.holder.pid)
        wait_for("the peer namespace", lambda: run(
            "nsenter", "-t", self.peer, "-n", "ip", "-o", "link", "show", "lo",
            check=False).find("UP") >= 0)

    def in_peer(self, *command):
        return run("nsenter", "-t", self.peer, "-n", *command)

    def add_link(self, number, address=True, name=None):
        """vethN (or the name given), with 10.N.0.1 unless address is false; its far end peerN
        has 10.N.0.2."""
        name, far = name or f"veth{number}", f"peer{number}"
        mac, far_mac = f"02:00:5e:10:00:{number:02x}", f"02:00:5e:10:01:{number:02x}"
        run("ip", "link", "add", name, "address", mac, "type", "veth", "peer", "name", far,
            "address", far_mac, "netns", self.peer)
        self.in_peer("ip", "link", "set", far, "up")
        run("ip", "link", "set", name, "up")
        if address:
            run("ip", "addr", "add", f"10.{number}.0.1/24", "dev", name)
            run("ip", "neigh", "replace", f"10.{number}.0.2", "lladdr", far_mac, "dev", name,
                "nud", "permanent")
            self.in_peer("ip", "addr", "add", f"10.{number}.0.2/24", "dev", far)
            self.in_peer("ip", "neigh", "replace", f"10.{number}.0.1", "lladdr", mac, "dev",
                         far, "nud", "permanent")
        return name

    def flow(self, address, interval, size):
        """Echo requests to address until the test ends."""
        self.processes.append(subprocess.Popen(
            ["ping", "-q", "-i", str(interval), "-s", str(size), address],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    @staticmethod
    def counters(name):
        """The kernel's octet counters of a link: received, sent."""
        statistics = json.loads(run("ip", "-j", "-s", "link", "show", "dev", name))[0]["stats64"]
        return statistics["rx"]["bytes"], statistics["tx"]["bytes"]

    @classmethod
    def end_all(cls):
        for process in cls.processes:
            process.kill()
            process.wait()
        cls.processes.clear()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Sends the X window (an id as xdotool prints it) the request that a window manager sends
    when its close box is clicked; there is no window manager on the test's display."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the display to close the window")
    try:
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.display = display
        event.client.window = int(window)
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event)):
            fail(f"the close request could not be sent to window {window}")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def caption_of(address):
    """The tab caption of an IPv4 address: each part right-aligned in three places."""
    return ".".join(f"{int(part):3d}" for part in address.split("."))
