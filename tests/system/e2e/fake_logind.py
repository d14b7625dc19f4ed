"""fake_logind.py ADDRESS: the part of logind that a program meets before the machine sleeps,
on the bus at ADDRESS: it owns org.freedesktop.login1, hands out delay locks from Inhibit, and
announces PrepareForSleep when told. It talks with the test through its standard streams:

    out: "ready"                        the name is owned
    out: "inhibit WHAT WHO MODE"        a lock was asked for and handed out
    out: "released"                     every lock handed out has been closed by its holder
    in:  "sleep" / "wake"               PrepareForSleep(true) / PrepareForSleep(false)
"""

import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
INTERFACE = "org.freedesktop.login1.Manager"
NODE = Gio.DBusNodeInfo.new_for_xml(f"""
<node>
  <interface name="{INTERFACE}">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>""")


def say(line):
    print(line, flush=True)


def main():
    loop = GLib.MainLoop()
    bus = Gio.DBusConnection.new_for_address_sync(
        sys.argv[1],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    locks = []  # the read ends of the locks handed out: at end of file, released

    def watch_lock(read_end):
        def on_closed(fd, condition):
            os.close(fd)
            locks.remove(fd)
            if not locks:
                say("released")
            return False

        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP
                              | GLib.IOCondition.IN, on_closed)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        what, who, why, mode = parameters.unpack()
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList.new()
        fds.append(write_end)
        os.close(write_end)
        locks.append(read_end)
        watch_lock(read_end)
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        say(f"inhibit {what} {who} {mode}")

    bus.register_object(PATH, NODE.interfaces[0], on_call, None, None)
    owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "RequestName", GLib.Variant("(su)", (NAME, 4)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if owned.unpack()[0] != 1:
        say("name taken")
        return 1

    def emit(start):
        bus.emit_signal(None, PATH, INTERFACE, "PrepareForSleep", GLib.Variant("(b)", (start,)))
        bus.flush_sync(None)
        return False

    def read_commands():
        for line in sys.stdin:
            command = line.strip()
            if command in ("sleep", "wake"):
                GLib.idle_add(emit, command == "sleep")
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    say("ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
