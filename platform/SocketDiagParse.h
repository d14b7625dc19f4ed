#pragma once

#include "platform/NetlinkParse.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Pure readers of the socket-diagnostics family's replies (NETLINK_SOCK_DIAG, see
// linux/inet_diag.h), in the manner of NetlinkParse.h: bytes in, sockets out, every length
// checked before it is used.

// One TCP socket as the kernel reports it: in a dump of the sockets, or in the message with
// which a destroy group announces its end.
struct TSocketReading
{
    uint64_t Cookie = 0; // the kernel's id of the socket, never reused within a boot
    uint8_t Family = 0; // AF_INET or AF_INET6
    uint8_t State = 0; // TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...
    std::array<uint8_t, 16> Source{}; // an IPv4 address in the first 4 bytes
    std::array<uint8_t, 16> Destination{};
    uint16_t SourcePort = 0; // host order
    uint16_t DestinationPort = 0;
    uint32_t Interface = 0; // the interface the socket is bound to; 0: none
    uint32_t UserId = 0;
    uint32_t Inode = 0; // 0 once no process holds the socket
    std::optional<uint64_t> CgroupId; // the inode of its cgroup's folder in the cgroup2 tree
    // The payload counters of tcp_info; none when the kernel sent no tcp_info, or one too short
    // for them (a kernel before 4.2 for the bytes received, 4.6 for the segments).
    std::optional<uint64_t> BytesReceived;
    std::optional<uint64_t> BytesAcked;
    std::optional<uint32_t> SegmentsIn;
    std::optional<uint32_t> SegmentsOut;

    friend bool operator==(const TSocketReading &, const TSocketReading &) = default;
};

// The request for a dump of the TCP sockets of one family (AF_INET or AF_INET6) in every state,
// listening included, with tcp_info: one netlink message, flags NLM_F_REQUEST | NLM_F_DUMP.
std::vector<uint8_t> SocketDumpRequest(uint8_t family, uint32_t sequence);

// Appends the sockets of one datagram of such a dump.
TDumpProgress ParseSocketDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                  std::vector<TSocketReading> &sockets);

// Appends the sockets whose end one datagram of the destroy groups announces, in their order.
// False when the datagram is malformed or says that messages were lost (NLMSG_OVERRUN, or an
// error): which sockets ended is then unknown. The ends read before the fault are kept.
bool ParseSocketEnds(std::span<const uint8_t> datagram, std::vector<TSocketReading> &ended);
