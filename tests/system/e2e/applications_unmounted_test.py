"""applications_unmounted_test.py (run by session.sh, as root, in network and mount namespaces of
its own)

A machine without a cgroup2 hierarchy (unmounted in the test's own mount namespace): the
Applications page says so in one line, names a connection by the program that holds it, with
its payload exact, and the adapters' rest goes to Other; the Traffic page and the usage history
go on as ever, and the report by application holds the same figures after the close."""

import json
import os
import subprocess

import pyatspi

from orvalis import Network, Orvalis, fail, main, ok, place_copy, run, settings_text, wait_for

PAYLOAD = 3_000_000
MESSAGE = "No cgroup2 hierarchy is mounted: applications are named by their programs and users only."

SERVER = """
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("10.1.0.2", 9000))
listener.listen(1)
print("listening", flush=True)
connection, _ = listener.accept()
count = 0
while True:
    data = connection.recv(65536)
    if not data:
        break
    count += len(data)
connection.close()
print(count, flush=True)
"""

# Sends its payload over two seconds or so, so that polls see the connection open.
CLIENT = """
import socket, sys, time
total = int(sys.argv[1])
connection = socket.create_connection(("10.1.0.2", 9000))
block = b"x" * 100000
for _ in range(total // len(block)):
    connection.sendall(block)
    time.sleep(0.06)
connection.close()
"""


def unmount_cgroup2():
    """Takes every cgroup2 mount out of this mount namespace (the program reads
    /proc/self/mountinfo), the deepest first."""
    with open("/proc/self/mountinfo") as file:
        points = [line.split()[4] for line in file
                  if " - cgroup2 " in line]
    for point in sorted(points, key=len, reverse=True):
        run("umount", "-l", point)
    with open("/proc/self/mountinfo") as file:
        if " - cgroup2 " in file.read():
            fail("a cgroup2 mount is still there")


def test(work):
    unmount_cgroup2()
    network = Network()
    network.add_link(1)
    folder = os.path.join(work, "copy")
    os.mkdir(folder)
    place_copy(work, folder)
    orvalis = Orvalis(folder)
    orvalis.write_settings(settings_text(AutoExec=0, Top=0, Left=0))
    before = Network.counters("veth1")
    orvalis.start()
    wait_for("the link's tab", lambda: len(orvalis.adapter_captions()) == 2)
    orvalis.wait_for_polls(2)

    server = subprocess.Popen(["nsenter", "-t", network.peer, "-n", "python3", "-c", SERVER],
                              stdout=subprocess.PIPE, text=True)
    Network.processes.append(server)
    if server.stdout.readline().strip() != "listening":
        fail("the server did not listen")
    run("python3", "-c", CLIENT, str(PAYLOAD))
    received = int(server.stdout.readline())
    if received != PAYLOAD:
        fail(f"the server took {received} octets, not {PAYLOAD}")
    orvalis.wait_for_polls(3)

    orvalis.select_page("Applications")
    message = wait_for("the page's one line", lambda: orvalis.find(pyatspi.ROLE_LABEL, MESSAGE))
    table = wait_for("the applications' table",
                     lambda: orvalis.find(pyatspi.ROLE_TABLE, "Traffic per application, table"))
    headings, rows = wait_for("a row of python3 and one of Other", lambda: (
        lambda read: read if any(r and (r[0] or "").startswith("python3") for r in read[1])
        and read[1] and read[1][-1][0] == "Other" else None)(orvalis.read_table(table)))
    if headings != ["Application", "Received", "Sent", "Total", "Now"]:
        fail(f"the table's columns: {headings}")
    ok(f"without cgroup2 the page says {orvalis.query(lambda: message.name)!r}, and lists "
       f"{[row[0] for row in rows]}")
    orvalis.select_page("Traffic monitor")
    orvalis.wait_for_polls(1)

    orvalis.terminate()
    after = Network.counters("veth1")
    report = json.loads(run(os.path.join(folder, "orvalis"), "--report", "days", "--by-app",
                            "--format", "json"))
    by_app = {}
    for row in report:
        sums = by_app.setdefault(row["app"], [row["name"], 0, 0])
        sums[1] += row["received"]
        sums[2] += row["sent"]
    # Debian's python3 is a link to the versioned executable, which holds the socket.
    programs = [sums for app, sums in by_app.items() if app.startswith("program:python3")]
    program = programs[0] if len(programs) == 1 else None
    if program is None or not program[0].startswith("python3") or program[2] != PAYLOAD:
        fail(f"the report by application: {by_app}, not {PAYLOAD} octets sent by python3")
    link_received, link_sent = after[0] - before[0], after[1] - before[1]
    apps_received = sum(sums[1] for sums in by_app.values())
    apps_sent = sum(sums[2] for sums in by_app.values())
    # The loopback's own traffic is nobody's; the link's is the applications' and Other's.
    if (apps_received, apps_sent) != (link_received, link_sent):
        fail(f"applications and Other add up to {apps_received} received, {apps_sent} sent; "
             f"the link carried {link_received}, {link_sent}")
    adapters = json.loads(run(os.path.join(folder, "orvalis"), "--report", "days",
                              "--adapter", "veth1", "--format", "json"))
    if sum(row["sent"] for row in adapters) != link_sent:
        fail(f"the adapter's history: {adapters}, not {link_sent} sent")
    ok(f"the report: python3 sent {program[2]} octets, exactly; with Other the applications add "
       f"up to the link's {link_received} received and {link_sent} sent, as its history does")


if __name__ == "__main__":
    main(test)
