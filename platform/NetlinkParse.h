#pragma once

#include "platform/IPHelper.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Pure readers of rtnetlink replies: bytes in, rows out, no system call. Every length that
// comes from the bytes is checked before it is used, so a short or lying reply can never make
// them read past the buffer they were given.

// Where a dump stands after one datagram.
enum class TDumpProgress {
    More, // the reply goes on in the next datagram
    Done, // the reply is complete and consistent
    // The reply is complete, but the kernel says that the table changed while it was dumped
    // (or that it could not finish because of it): its rows may be missing or doubled. A dump
    // read again has every chance to succeed.
    Interrupted,
    Failed, // malformed or refused: nothing in the reply can be trusted
};

// One dump on its way: the request that its reply answers, and what the reply said so far.
// Messages with another sequence number answer an older request left on a kept socket: they
// are passed over. A message of our sequence for another port id is not ours: the reply fails.
struct TDumpState
{
    uint32_t Sequence = 0;
    uint32_t PortId = 0;
    // Set when a message of the reply carried NLM_F_DUMP_INTR; the reply is still read to its
    // end, so that nothing of it is left on the socket.
    bool Interrupted = false;
};

// An interface row as the link dump gives it; the speed comes from elsewhere, by Name.
struct TNetlinkLink
{
    TMibIfRow Row;
    std::string Name;
};

// One link's byte counters as an RTM_GETSTATS dump of IFLA_STATS_LINK_64 gives them.
struct TLinkCounters
{
    uint32_t Index = 0;
    uint64_t InOctets = 0;
    uint64_t OutOctets = 0;
};

// What one message of the RTNLGRP_LINK group announces about a link.
struct TLinkChange
{
    uint32_t Index = 0;
    bool Deleted = false; // RTM_DELLINK; otherwise RTM_NEWLINK: something of the link changed
};

// Appends the links of one datagram of an RTM_GETLINK dump.
TDumpProgress ParseLinkDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                std::vector<TNetlinkLink> &links);

// Appends the counters of one datagram of an RTM_GETSTATS dump (RTM_NEWSTATS messages). A
// message without IFLA_STATS_LINK_64, or with one too short for the byte counters, is malformed.
TDumpProgress ParseStatsDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                 std::vector<TLinkCounters> &links);

// Appends the IPv4 addresses of one datagram of an RTM_GETADDR dump; other families are
// passed over.
TDumpProgress ParseAddressDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                   TMibIPAddrArray &rows);

// Appends the link changes of one datagram of link notifications, in their order. False when
// the datagram is malformed or reports lost notifications (NLMSG_OVERRUN): which links changed
// is then unknown. The changes read before the fault are kept.
bool ParseLinkNotifications(std::span<const uint8_t> datagram, std::vector<TLinkChange> &changes);

// Ascending by the address as written (its value in host order), then by interface index.
void SortAddressTable(TMibIPAddrArray &rows);

// An ethtool speed in Mb/s as bits per second; 0 for SPEED_UNKNOWN.
uint64_t SpeedFromMbps(uint32_t mbps);

// The interface name, with " (alias)" when the alias is not empty, as bDescr holds it: cut at a
// character boundary so that it and its terminating zero fit the 256 bytes.
void SetDescription(TMibIfRow &row, const std::string &name, const std::string &alias);
