#!/usr/bin/env python3
"""Writes the binary seeds of fuzz/corpus: rtnetlink replies laid out as the kernel sends
them, and long double bit patterns at the edges of the x87 format. The text seeds beside them
are written by hand. Run it again after changing it; it only adds or replaces its own files."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

NLMSG_NOOP, NLMSG_ERROR, NLMSG_DONE, NLMSG_OVERRUN = 1, 2, 3, 4
RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWSTATS = 16, 17, 20, 24, 92
NLM_F_MULTI, NLM_F_DUMP_INTR = 2, 0x10
IFLA_ADDRESS, IFLA_IFNAME, IFLA_STATS, IFLA_IFALIAS, IFLA_STATS64 = 1, 3, 7, 20, 23
IFA_ADDRESS, IFA_LOCAL = 1, 2
IFLA_STATS_UNSPEC, IFLA_STATS_LINK_64 = 0, 1
AF_INET, AF_INET6 = 2, 10
EINTR, EPERM = 4, 1

SOCK_DIAG_BY_FAMILY, INET_DIAG_INFO, INET_DIAG_CGROUP_ID = 20, 2, 21
TCP_ESTABLISHED, TCP_CLOSE = 1, 7

SEQ, PID = 42, 1234


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def attribute(kind, value):
    return pad(struct.pack("<HH", 4 + len(value), kind) + value)


def text(kind, name):
    return attribute(kind, name.encode() + b"\0")


def message(kind, body, flags=NLM_F_MULTI, seq=SEQ, pid=PID):
    return pad(struct.pack("<IHHII", 16 + len(body), kind, flags, seq, pid) + body)


def link(index, *attributes):
    return message(RTM_NEWLINK, struct.pack("<BBHiII", 0, 0, 1, index, 0, 0) + b"".join(attributes))


def stats64(rx, tx, size=200):
    return struct.pack("<QQQQ", 0, 0, rx, tx) + b"\0" * (size - 32)


def stats32(rx, tx):
    return struct.pack("<IIII", 0, 0, rx, tx) + b"\0" * (96 - 16)


def done(error=0, flags=NLM_F_MULTI):
    return message(NLMSG_DONE, struct.pack("<i", error), flags)


def error(code):
    return message(NLMSG_ERROR, struct.pack("<i", code) + b"\0" * 16, 0)


def address(family, index, *attributes):
    return message(RTM_NEWADDR, struct.pack("<BBBBI", family, 24, 0, 0, index) + b"".join(attributes))


def ipv4(a, b, c, d):
    return bytes([a, b, c, d])


def counters(index, rx, tx, size=200):
    return message(RTM_NEWSTATS, struct.pack("<BBHII", 0, 0, 0, index, 1)
                   + attribute(IFLA_STATS_UNSPEC, b"")
                   + attribute(IFLA_STATS_LINK_64, stats64(rx, tx, size)))


def notification(kind, index):
    return message(kind, struct.pack("<BBHiII", 0, 0, 1, index, 0, 0), 0, 0, 0)


def tcp_info(acked, received, segs_out, segs_in, size=232):
    """tcp_info with its payload counters at the kernel's offsets (120 to 144)."""
    return (bytes(120) + struct.pack("<QQII", acked, received, segs_out, segs_in)
            + bytes(max(0, size - 144)))[:size]


def tcp_socket(family, state, cookie, source, destination, ports, uid, inode, *attributes,
               kind=SOCK_DIAG_BY_FAMILY, flags=NLM_F_MULTI, seq=SEQ, pid=PID):
    """An inet_diag_msg: family, state, the socket's id (ports in network order, addresses,
    interface, cookie), expiry and queues, uid and inode; then its attributes."""
    body = (struct.pack("<BBBB", family, state, 0, 0) + struct.pack(">HH", *ports)
            + source.ljust(16, b"\0") + destination.ljust(16, b"\0")
            + struct.pack("<III", 0, cookie & 0xFFFFFFFF, cookie >> 32)
            + struct.pack("<IIIII", 0, 0, 0, uid, inode))
    return message(kind, body + b"".join(attributes), flags, seq, pid)


NETLINK = {
    "link-dump": link(1, text(IFLA_IFNAME, "lo"), attribute(IFLA_ADDRESS, bytes(6)),
                      attribute(IFLA_STATS64, stats64(0x100000005, 0x2FFFFFFFF)),
                      attribute(IFLA_STATS, stats32(111, 222)))
    + link(7, attribute(IFLA_STATS, stats32(3000, 4000)), text(IFLA_IFNAME, "eth0"),
           text(IFLA_IFALIAS, "uplink \u00e9t\u00e9"),
           attribute(IFLA_ADDRESS, bytes([2, 0, 0x5E, 0x10, 0xAB, 0xCD])))
    + message(RTM_NEWROUTE, bytes(12))
    + link(9, text(IFLA_IFNAME, "tun0"))
    + done(),
    "link-long-alias": link(3, text(IFLA_IFNAME, "veth-a"), text(IFLA_IFALIAS, "\u20ac" * 90),
                            attribute(IFLA_ADDRESS, bytes(range(10)))),
    "link-older-request": message(RTM_NEWLINK, bytes(16), NLM_F_MULTI, SEQ - 1)
    + link(2, text(IFLA_IFNAME, "br0")) + done(),
    "link-interrupted": link(4, text(IFLA_IFNAME, "veth0"))
    + message(NLMSG_NOOP, b"", NLM_F_MULTI | NLM_F_DUMP_INTR) + done(),
    "stats-dump": counters(1, 5, 6) + counters(7, 1 << 40, (1 << 33) + 7, 40) + done(),
    "address-dump": address(AF_INET, 7, attribute(IFA_ADDRESS, ipv4(10, 0, 0, 2)),
                            attribute(IFA_LOCAL, ipv4(10, 0, 0, 1)))
    + address(AF_INET6, 7, attribute(IFA_ADDRESS, bytes(16)))
    + address(AF_INET, 1, attribute(IFA_LOCAL, ipv4(127, 0, 0, 1)))
    + done(),
    "dump-refused": error(-EPERM),
    "dump-ended-by-change": done(-EINTR, NLM_F_MULTI | NLM_F_DUMP_INTR),
    "notifications": notification(RTM_NEWLINK, 5) + notification(RTM_DELLINK, 6)
    + message(NLMSG_OVERRUN, b"", 0, 0, 0),
    "socket-dump": tcp_socket(AF_INET, TCP_ESTABLISHED, (7 << 32) + 11, ipv4(10, 1, 0, 1),
                              ipv4(10, 1, 0, 2), (40000, 443), 1000, 5555,
                              attribute(INET_DIAG_INFO, tcp_info(1001, 52_000_000, 40, 900)),
                              attribute(INET_DIAG_CGROUP_ID, struct.pack("<Q", 4242)))
    + tcp_socket(AF_INET6, TCP_CLOSE, 12, bytes(15) + b"\1", bytes(15) + b"\1", (22, 51000), 0, 0,
                 attribute(INET_DIAG_INFO, tcp_info(5, 6, 7, 8, size=104)))
    + done(),
    "socket-ends": tcp_socket(AF_INET, TCP_CLOSE, 99, ipv4(127, 0, 0, 1), ipv4(127, 0, 0, 1),
                              (8080, 41000), 1000, 0,
                              attribute(INET_DIAG_INFO, tcp_info(70, 80, 3, 4)),
                              flags=0, seq=0, pid=0)
    + message(NLMSG_OVERRUN, b"", 0, 0, 0),
}


def extended(mantissa, sign_exponent):
    return struct.pack("<QH", mantissa, sign_exponent)


NUMBERS = {
    "bits-denormal-min": extended(1, 0),
    "bits-pseudo-denormal": extended(1 << 63, 0),
    "bits-largest": extended((1 << 64) - 1, 0x7FFE),
    "bits-smallest-normal": extended(1 << 63, 1),
    "bits-unnormal": extended(1 << 62, 0x3FFF),
    "bits-negative-tenth": extended(0xCCCCCCCCCCCCCCCD, 0xBFFB),
    "bits-double-tenth": struct.pack("<d", 0.1),
}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


write(os.path.join(HERE, "corpus", "fuzz_netlink"), NETLINK)
write(os.path.join(HERE, "corpus", "fuzz_number_text"), NUMBERS)
