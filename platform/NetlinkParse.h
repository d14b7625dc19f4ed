#pragma once

#include "platform/IPHelper.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Pure readers of rtnetlink dump replies: bytes in, rows out, no system call. Every length
// that comes from the bytes is checked before it is used, so a short or lying reply can
// never make them read past the buffer they were given.

// Where a dump stands after one datagram.
enum class TDumpProgress { More, Done, Failed };

// The request that a reply must answer: messages with another sequence number or port id
// are not ours.
struct TDumpRequest
{
    uint32_t Sequence = 0;
    uint32_t PortId = 0;
};

// An interface row as the link dump gives it; the speed comes from elsewhere, by Name.
struct TNetlinkLink
{
    TMibIfRow Row;
    std::string Name;
};

// Appends the links of one datagram of an RTM_GETLINK dump.
TDumpProgress ParseLinkDatagram(std::span<const uint8_t> datagram, TDumpRequest request,
                                std::vector<TNetlinkLink> &links);

// Appends the IPv4 addresses of one datagram of an RTM_GETADDR dump; other families are
// passed over.
TDumpProgress ParseAddressDatagram(std::span<const uint8_t> datagram, TDumpRequest request,
                                   TMibIPAddrArray &rows);

// Ascending by the address as written (its value in host order), then by interface index.
void SortAddressTable(TMibIPAddrArray &rows);

// An ethtool speed in Mb/s as bits per second in 32 bits: saturated, 0 for SPEED_UNKNOWN.
uint32_t SpeedFromMbps(uint32_t mbps);

// The interface name, with " (alias)" when the alias is not empty, as bDescr holds it: cut at a
// character boundary so that it and its terminating zero fit the 256 bytes.
void SetDescription(TMibIfRow &row, const std::string &name, const std::string &alias);
