#include "platform/NetlinkParse.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace {

using TBytes = std::span<const uint8_t>;

constexpr size_t Align4(size_t size)
{
    return (size + 3) & ~size_t(3);
}

// Replies are only byte-aligned as far as we know: copy instead of casting.
template<typename T> T ReadAt(TBytes bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// What follows a fixed header of `size` bytes at the start of a payload that holds it.
TBytes After(TBytes payload, size_t size)
{
    return payload.subspan(std::min(Align4(size), payload.size()));
}

std::string TextOf(TBytes value)
{
    const auto end = std::find(value.begin(), value.end(), uint8_t(0));
    return std::string(value.begin(), end);
}

// Calls onMessage(type, payload) for every message that is not a control message; stops at
// the first one that it refuses.
template<typename TOnMessage>
TDumpProgress WalkDatagram(TBytes datagram, TDumpRequest request, TOnMessage onMessage)
{
    size_t offset = 0;
    while (offset < datagram.size()) {
        const TBytes rest = datagram.subspan(offset);
        if (rest.size() < sizeof(nlmsghdr))
            return TDumpProgress::Failed;
        const auto header = ReadAt<nlmsghdr>(rest, 0);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > rest.size())
            return TDumpProgress::Failed;
        if (header.nlmsg_seq != request.Sequence || header.nlmsg_pid != request.PortId)
            return TDumpProgress::Failed;
        // The table changed while the kernel was dumping it: rows may be missing or doubled.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            return TDumpProgress::Failed;
        const TBytes payload = rest.subspan(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
            // The kernel ends a dump that failed half-way with a negative error code here.
            if (payload.size() >= sizeof(int32_t) && ReadAt<int32_t>(payload, 0) < 0)
                return TDumpProgress::Failed;
            return TDumpProgress::Done;
        case NLMSG_ERROR:
        case NLMSG_OVERRUN:
            return TDumpProgress::Failed;
        case NLMSG_NOOP:
            break;
        default:
            if (!onMessage(header.nlmsg_type, payload))
                return TDumpProgress::Failed;
        }
        offset += Align4(header.nlmsg_len);
    }
    return TDumpProgress::More;
}

// Calls onAttribute(type, value) for every attribute; false when one is malformed or refused.
template<typename TOnAttribute> bool WalkAttributes(TBytes attributes, TOnAttribute onAttribute)
{
    size_t offset = 0;
    while (offset < attributes.size()) {
        const TBytes rest = attributes.subspan(offset);
        if (rest.size() < sizeof(rtattr))
            return false;
        const auto attribute = ReadAt<rtattr>(rest, 0);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size())
            return false;
        const TBytes value = rest.subspan(sizeof(rtattr), attribute.rta_len - sizeof(rtattr));
        if (!onAttribute(attribute.rta_type & NLA_TYPE_MASK, value))
            return false;
        offset += Align4(attribute.rta_len);
    }
    return true;
}

// The statistics structures have grown over kernel versions, and the kernel sends its own
// size: require the counters that are read, not the whole structure of our headers.
constexpr size_t Stats64Needed = offsetof(rtnl_link_stats64, tx_bytes) + sizeof(uint64_t);
constexpr size_t Stats32Needed = offsetof(rtnl_link_stats, tx_bytes) + sizeof(uint32_t);

bool ReadLink(TBytes payload, std::vector<TNetlinkLink> &links)
{
    if (payload.size() < sizeof(ifinfomsg))
        return false;
    const auto info = ReadAt<ifinfomsg>(payload, 0);
    TNetlinkLink link;
    link.Row.dwIndex = uint32_t(info.ifi_index);
    std::string alias;
    std::optional<uint64_t> in64, out64;
    std::optional<uint32_t> in32, out32;
    const bool ok = WalkAttributes(After(payload, sizeof(ifinfomsg)), [&](int type, TBytes value) {
        switch (type) {
        case IFLA_IFNAME:
            link.Name = TextOf(value);
            break;
        case IFLA_IFALIAS:
            alias = TextOf(value);
            break;
        case IFLA_ADDRESS: {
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
    if (in64) {
        link.Row.dwInOctets = uint32_t(*in64);
        link.Row.dwOutOctets = uint32_t(*out64);
    } else if (in32) {
        link.Row.dwInOctets = *in32;
        link.Row.dwOutOctets = *out32;
    }
    SetDescription(link.Row, link.Name, alias);
    links.push_back(std::move(link));
    return true;
}

bool ReadAddress(TBytes payload, TMibIPAddrArray &rows)
{
    if (payload.size() < sizeof(ifaddrmsg))
        return false;
    const auto info = ReadAt<ifaddrmsg>(payload, 0);
    if (info.ifa_family != AF_INET)
        return true;
    std::optional<uint32_t> local, address;
    const bool ok = WalkAttributes(After(payload, sizeof(ifaddrmsg)), [&](int type, TBytes value) {
        if (type != IFA_LOCAL && type != IFA_ADDRESS)
            return true;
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

TDumpProgress ParseLinkDatagram(std::span<const uint8_t> datagram, TDumpRequest request,
                                std::vector<TNetlinkLink> &links)
{
    return WalkDatagram(datagram, request, [&](uint16_t type, TBytes payload) {
        return type != RTM_NEWLINK || ReadLink(payload, links);
    });
}

TDumpProgress ParseAddressDatagram(std::span<const uint8_t> datagram, TDumpRequest request,
                                   TMibIPAddrArray &rows)
{
    return WalkDatagram(datagram, request, [&](uint16_t type, TBytes payload) {
        return type != RTM_NEWADDR || ReadAddress(payload, rows);
    });
}

void SortAddressTable(TMibIPAddrArray &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const TMibIPAddrRow &a, const TMibIPAddrRow &b) {
        const uint32_t left = ntohl(a.dwAddr), right = ntohl(b.dwAddr);
        return left != right ? left < right : a.dwIndex < b.dwIndex;
    });
}

uint32_t SpeedFromMbps(uint32_t mbps)
{
    if (mbps == uint32_t(SPEED_UNKNOWN))
        return 0;
    const uint64_t bitsPerSecond = uint64_t(mbps) * 1000000u;
    return uint32_t(std::min<uint64_t>(bitsPerSecond, std::numeric_limits<uint32_t>::max()));
}

void SetDescription(TMibIfRow &row, const std::string &name, const std::string &alias)
{
    const std::string text = alias.empty() ? name : name + " (" + alias + ")";
    const size_t capacity = row.bDescr.size() - 1;
    size_t length = text.size();
    if (length > capacity) {
        length = capacity;
        // Do not keep the first bytes of a UTF-8 character that does not fit (at most 4 bytes).
        const auto continues = [&](size_t at) {
            return (uint8_t(text[at]) & 0xC0) == 0x80;
        };
        for (int step = 0; step < 3 && length > 0 && continues(length); ++step)
            --length;
    }
    row.bDescr.fill(0);
    std::copy_n(text.begin(), length, row.bDescr.begin());
    row.dwDescrLen = uint32_t(length + 1);
}
