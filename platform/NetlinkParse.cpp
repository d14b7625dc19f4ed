/*
 * Reads rtnetlink reply bytes into interface rows, per-link byte counters and IPv4 address rows.
 * Each datagram parser gives WalkDatagram a callback that reads the messages of its one type and
 * passes over the rest by returning true. Each reader returns false for a message whose fixed part
 * or needed attributes are too short or absent. Link notifications are walked here message by
 * message through NextMessage, and only each link's index and whether it was deleted are kept. The
 * sort and the speed conversion take no reply bytes.
 */
#include "platform/NetlinkParse.h"
#include "platform/NetlinkWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace {

using namespace NetlinkWalk;

// The statistics structures have grown over kernel versions, and the kernel sends its own
// size: require the counters that are read, not the whole structure of our headers.
constexpr size_t Stats64Needed = offsetof(rtnl_link_stats64, tx_bytes) + sizeof(uint64_t);
constexpr size_t Stats32Needed = offsetof(rtnl_link_stats, tx_bytes) + sizeof(uint32_t);

// Only loopback and Ethernet get a type of their own; every other hardware type is IfTypeOther.
uint32_t InterfaceType(unsigned short hardwareType)
{
    switch (hardwareType) {
    case ARPHRD_LOOPBACK:
        return IfTypeLoopback;
    case ARPHRD_ETHER:
        return IfTypeEthernet;
    default:
        return IfTypeOther;
    }
}

// A kernel name fits IFNAMSIZ with its zero; a longer one from a lying reply is cut.
void SetName(TMibIfRow &row, const std::string &name)
{
    row.Name.fill(0);
    // At most size - 1 bytes are copied, so the last byte keeps the zero from fill.
    std::copy_n(name.begin(), std::min(name.size(), row.Name.size() - 1), row.Name.begin());
}

bool ReadLink(TBytes payload, std::vector<TNetlinkLink> &links)
{
    if (payload.size() < sizeof(ifinfomsg))
        return false;
    const auto info = ReadAt<ifinfomsg>(payload, 0);
    TNetlinkLink link;
    link.Row.dwIndex = uint32_t(info.ifi_index);
    link.Row.dwType = InterfaceType(info.ifi_type);
    std::string alias;
    std::optional<uint64_t> in64, out64;
    std::optional<uint32_t> in32, out32;
    // The callback returns false for a statistics block too short for the byte counters; when the
    // walk reports that, the whole link message is rejected.
    const bool ok = WalkAttributes(After(payload, sizeof(ifinfomsg)), [&](int type, TBytes value) {
        switch (type) {
        case IFLA_IFNAME:
            link.Name = TextOf(value);
            break;
        case IFLA_IFALIAS:
            alias = TextOf(value);
            break;
        case IFLA_ADDRESS: {
            // A hardware address longer than bPhysAddr is cut to fit, and dwPhysAddrLen records
            // the bytes kept.
            const size_t length = std::min(value.size(), link.Row.bPhysAddr.size());
            std::copy_n(value.begin(), length, link.Row.bPhysAddr.begin());
            link.Row.dwPhysAddrLen = uint32_t(length);
            break;
        }
        case IFLA_STATS64:
            if (value.size() < Stats64Needed)
                return false;
            in64 = ReadAt<uint64_t>(value, offsetof(rtnl_link_stats64, rx_bytes));
            out64 = ReadAt<uint64_t>(value, offsetof(rtnl_link_stats64, tx_bytes));
            break;
        case IFLA_STATS:
            if (value.size() < Stats32Needed)
                return false;
            in32 = ReadAt<uint32_t>(value, offsetof(rtnl_link_stats, rx_bytes));
            out32 = ReadAt<uint32_t>(value, offsetof(rtnl_link_stats, tx_bytes));
            break;
        default:
            break;
        }
        return true;
    });
    if (!ok)
        return false;
    // The 64-bit counters win when both blocks came. in64 and out64 are set in the same case, so
    // out64 is present here as well.
    if (in64) {
        // The 32-bit fields keep the low half: 5000000000 bytes reads as 705032704.
        link.Row.dwInOctets = uint32_t(*in64);
        link.Row.dwOutOctets = uint32_t(*out64);
        link.Row.InOctets64 = *in64;
        link.Row.OutOctets64 = *out64;
    } else if (in32) {
        link.Row.dwInOctets = *in32;
        link.Row.dwOutOctets = *out32;
        // With only 32-bit counters, both widths hold the same value.
        link.Row.InOctets64 = *in32;
        link.Row.OutOctets64 = *out32;
    }
    // The description is built from the full name before SetName cuts it to fit Name.
    SetDescription(link.Row, link.Name, alias);
    SetName(link.Row, link.Name);
    links.push_back(std::move(link));
    return true;
}

bool ReadStats(TBytes payload, std::vector<TLinkCounters> &links)
{
    if (payload.size() < sizeof(if_stats_msg))
        return false;
    const auto info = ReadAt<if_stats_msg>(payload, 0);
    // This stays empty when the message has no IFLA_STATS_LINK_64, and the message is then
    // rejected.
    std::optional<TLinkCounters> counters;
    // The kernel may put a padding attribute (IFLA_STATS_UNSPEC) before the 64-bit block.
    const bool ok
        = WalkAttributes(After(payload, sizeof(if_stats_msg)), [&](int type, TBytes value) {
              if (type != IFLA_STATS_LINK_64)
                  return true;
              if (value.size() < Stats64Needed)
                  return false;
              // A second IFLA_STATS_LINK_64 in one message replaces the first.
              counters = TLinkCounters{
                  info.ifindex,
                  ReadAt<uint64_t>(value, offsetof(rtnl_link_stats64, rx_bytes)),
                  ReadAt<uint64_t>(value, offsetof(rtnl_link_stats64, tx_bytes)),
              };
              return true;
          });
    if (!ok || !counters)
        return false;
    links.push_back(*counters);
    return true;
}

bool ReadAddress(TBytes payload, TMibIPAddrArray &rows)
{
    if (payload.size() < sizeof(ifaddrmsg))
        return false;
    const auto info = ReadAt<ifaddrmsg>(payload, 0);
    // Other families return true, so they are skipped without failing the dump.
    if (info.ifa_family != AF_INET)
        return true;
    std::optional<uint32_t> local, address;
    const bool ok = WalkAttributes(After(payload, sizeof(ifaddrmsg)), [&](int type, TBytes value) {
        if (type != IFA_LOCAL && type != IFA_ADDRESS)
            return true;
        // An IPv4 address attribute must be exactly 4 bytes; any other size rejects the message.
        if (value.size() != sizeof(uint32_t))
            return false;
        (type == IFA_LOCAL ? local : address) = ReadAt<uint32_t>(value, 0);
        return true;
    });
    if (!ok || (!local && !address))
        return false;
    // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always our own.
    rows.push_back({local ? *local : *address, info.ifa_index});
    return true;
}

} // namespace

TDumpProgress ParseLinkDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                std::vector<TNetlinkLink> &links)
{
    return WalkDatagram(datagram, dump, [&](uint16_t type, TBytes payload) {
        // Messages of other types return true and are passed over.
        return type != RTM_NEWLINK || ReadLink(payload, links);
    });
}

TDumpProgress ParseStatsDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                 std::vector<TLinkCounters> &links)
{
    return WalkDatagram(datagram, dump, [&](uint16_t type, TBytes payload) {
        return type != RTM_NEWSTATS || ReadStats(payload, links);
    });
}

TDumpProgress ParseAddressDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                   TMibIPAddrArray &rows)
{
    return WalkDatagram(datagram, dump, [&](uint16_t type, TBytes payload) {
        return type != RTM_NEWADDR || ReadAddress(payload, rows);
    });
}

bool ParseLinkNotifications(std::span<const uint8_t> datagram, std::vector<TLinkChange> &changes)
{
    size_t offset = 0;
    nlmsghdr header{};
    TBytes payload;
    for (;;) {
        switch (NextMessage(datagram, offset, header, payload)) {
        case TNext::End:
            return true;
        case TNext::Malformed:
            return false;
        case TNext::Message:
            break;
        }
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            if (payload.size() < sizeof(ifinfomsg))
                return false;
            // The kernel's int index is stored as unsigned, as the link rows store it.
            changes.push_back({uint32_t(ReadAt<ifinfomsg>(payload, 0).ifi_index),
                               header.nlmsg_type == RTM_DELLINK});
            break;
        // Nothing is asked on this socket: an error or an overrun means that something was lost.
        case NLMSG_ERROR:
        case NLMSG_OVERRUN:
            return false;
        // Other message types in the datagram are ignored.
        default:
            break;
        }
    }
}

void SortAddressTable(TMibIPAddrArray &rows)
{
    // Rows equal in both keys are alike, so an unstable sort gives the same table, and unlike
    // std::stable_sort it needs no buffer of its own on every poll.
    std::sort(rows.begin(), rows.end(), [](const TMibIPAddrRow &a, const TMibIPAddrRow &b) {
        const uint32_t left = ntohl(a.dwAddr), right = ntohl(b.dwAddr);
        return left != right ? left < right : a.dwIndex < b.dwIndex;
    });
}

uint64_t SpeedFromMbps(uint32_t mbps)
{
    // SPEED_UNKNOWN is -1, which arrives as 0xFFFFFFFF; any other value is scaled, so 1000 Mb/s
    // gives 1000000000.
    if (mbps == uint32_t(SPEED_UNKNOWN))
        return 0;
    return uint64_t(mbps) * 1000000u;
}

void SetDescription(TMibIfRow &row, const std::string &name, const std::string &alias)
{
    // Name "eth0" with alias "uplink" gives "eth0 (uplink)".
    const std::string text = alias.empty() ? name : name + " (" + alias + ")";
    // One byte is kept back for the terminating zero.
    const size_t capacity = row.bDescr.size() - 1;
    size_t length = text.size();
    if (length > capacity) {
        length = capacity;
        // Do not keep the first bytes of a UTF-8 character that does not fit (at most 4 bytes).
        const auto continues = [&](size_t at) {
            return (uint8_t(text[at]) & 0xC0) == 0x80;
        };
        // continues(length) tests the first byte left out; when it is a continuation byte, the cut
        // fell inside a character. With capacity 255 and a three-byte character at 253..255,
        // length steps from 255 to 254 to 253, where the lead byte stops it, and the character is
        // dropped whole.
        for (int step = 0; step < 3 && length > 0 && continues(length); ++step)
            --length;
    }
    row.bDescr.fill(0);
    std::copy_n(text.begin(), length, row.bDescr.begin());
    // The length counts the terminating zero, so "eth0" gives 5.
    row.dwDescrLen = uint32_t(length + 1);
}
