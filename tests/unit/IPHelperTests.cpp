#include "platform/IPHelper.h"
#include "platform/NetlinkParse.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

using namespace Qt::StringLiterals;

namespace {

// The valid bytes of a hardware address, as "02-00-5E-10-AB-CD" (all zeros when none).
QString PhysText(const std::array<uint8_t, 8> &bytes, uint32_t length)
{
    QStringList pairs;
    for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i)
        pairs << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    return length == 0 ? QStringLiteral("00-00-00-00-00-00") : pairs.join(u'-');
}

// The value that dwAddr holds for a.b.c.d: a in the lowest-order byte.
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

TEST(SpeedFromMbpsTest, SaturatesAndTreatsUnknownAsZero)
{
    const struct
    {
        uint32_t mbps;
        uint32_t bitsPerSecond;
    } cases[] = {
        {0, 0},
        {10, 10'000'000},
        {1000, 1'000'000'000},
        {4294, 4'294'000'000},
        {4295, 4294967295},
        {10000, 4294967295},
        {0x7FFFFFFF, 4294967295},
        {0xFFFFFFFF, 0}, // SPEED_UNKNOWN
    };
    for (const auto &c : cases)
        EXPECT_EQ(SpeedFromMbps(c.mbps), c.bitsPerSecond) << c.mbps;
}

TEST(SetDescriptionTest, NameWithAliasCutToFitWithItsZero)
{
    const std::string eAcute = "\xC3\xA9";
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += eAcute;
    const struct
    {
        std::string name, alias, text;
    } cases[] = {
        {"eth0", "", "eth0"},
        {"eth0", "uplink", "eth0 (uplink)"},
        {"", "", ""},
        // 255 bytes of text and the zero fill the field exactly.
        {"eth0", std::string(300, 'a'), "eth0 (" + std::string(249, 'a')},
        // Byte 255 would be the second byte of a character: the whole character goes.
        {"eth0", accented, "eth0 (" + accented.substr(0, 248)},
    };
    for (const auto &c : cases) {
        TMibIfRow row;
        row.bDescr.fill('x');
        SetDescription(row, c.name, c.alias);
        EXPECT_EQ(std::string(row.bDescr.data()), c.text) << c.alias;
        EXPECT_EQ(row.dwDescrLen, c.text.size() + 1) << c.alias;
        EXPECT_EQ(row.bDescr.back(), 0);
    }
}

constexpr TDumpRequest Request{42, 1234};

// Builds rtnetlink replies byte by byte, the way the kernel lays them out.
class TReplyBuilder
{
public:
    template<typename THeader>
    TReplyBuilder &Message(uint16_t type, const THeader &header, uint16_t flags = NLM_F_MULTI,
                           TDumpRequest request = Request)
    {
        return Message(type, &header, sizeof header, flags, request);
    }

    TReplyBuilder &Message(uint16_t type, const void *header, size_t size,
                           uint16_t flags = NLM_F_MULTI, TDumpRequest request = Request)
    {
        // Messages start aligned; the padding before one belongs to no message.
        while (Bytes.size() % 4)
            Bytes.push_back(0);
        Current = Bytes.size();
        Starts.push_back(Current);
        nlmsghdr message{};
        message.nlmsg_type = type;
        message.nlmsg_flags = flags;
        message.nlmsg_seq = request.Sequence;
        message.nlmsg_pid = request.PortId;
        Append(&message, sizeof message);
        Append(header, size);
        return Pad();
    }

    TReplyBuilder &Link(int index)
    {
        ifinfomsg info{};
        info.ifi_index = index;
        return Message(RTM_NEWLINK, info);
    }

    TReplyBuilder &Address(uint8_t family, uint32_t index)
    {
        ifaddrmsg info{};
        info.ifa_family = family;
        info.ifa_index = index;
        return Message(RTM_NEWADDR, info);
    }

    TReplyBuilder &Attribute(uint16_t type, const void *data, size_t size)
    {
        const rtattr attribute{uint16_t(RTA_LENGTH(size)), type};
        Append(&attribute, sizeof attribute);
        Append(data, size);
        return Pad();
    }

    template<typename TValue> TReplyBuilder &Attribute(uint16_t type, const TValue &value)
    {
        return Attribute(type, &value, sizeof value);
    }

    TReplyBuilder &Text(uint16_t type, std::string_view text)
    {
        std::string withZero(text);
        withZero += '\0';
        return Attribute(type, withZero.data(), withZero.size());
    }

    TReplyBuilder &Done(int32_t error = 0) { return Message(NLMSG_DONE, error); }

    TReplyBuilder &Error(int32_t error)
    {
        nlmsgerr body{};
        body.error = error;
        return Message(NLMSG_ERROR, body, 0);
    }

    // Raw bytes inside the current message.
    TReplyBuilder &Raw(std::vector<uint8_t> bytes)
    {
        Append(bytes.data(), bytes.size());
        return *this;
    }

    // Bytes after the current message, outside of it.
    TReplyBuilder &Trailing(std::vector<uint8_t> bytes)
    {
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // Overwrites the current message's length with a lie.
    TReplyBuilder &Length(uint32_t length)
    {
        std::memcpy(Bytes.data() + Current, &length, sizeof length);
        return *this;
    }

    std::vector<uint8_t> Bytes;
    std::vector<size_t> Starts;

private:
    void Append(const void *data, size_t size)
    {
        const auto *bytes = static_cast<const uint8_t *>(data);
        Bytes.insert(Bytes.end(), bytes, bytes + size);
        const auto length = uint32_t(Bytes.size() - Current);
        std::memcpy(Bytes.data() + Current, &length, sizeof length);
    }

    TReplyBuilder &Pad()
    {
        while (Bytes.size() % 4)
            Append("", 1);
        return *this;
    }

    size_t Current = 0;
};

// A heap copy of exactly the given size, so that AddressSanitizer reports any read past it.
class TExactBuffer
{
public:
    explicit TExactBuffer(const std::vector<uint8_t> &bytes, size_t size)
        : Data(new uint8_t[size])
        , Size(size)
    {
        std::memcpy(Data.get(), bytes.data(), size);
    }
    explicit TExactBuffer(const std::vector<uint8_t> &bytes)
        : TExactBuffer(bytes, bytes.size())
    { }
    std::span<const uint8_t> Span() const { return {Data.get(), Size}; }

private:
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
};

rtnl_link_stats64 Stats64(uint64_t in, uint64_t out)
{
    rtnl_link_stats64 stats{};
    stats.rx_bytes = in;
    stats.tx_bytes = out;
    return stats;
}

rtnl_link_stats Stats32(uint32_t in, uint32_t out)
{
    rtnl_link_stats stats{};
    stats.rx_bytes = in;
    stats.tx_bytes = out;
    return stats;
}

const std::array<uint8_t, 6> Mac{0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD};

// The kind of dump the kernel sends: loopback, a named Ethernet link and a bare one.
TReplyBuilder GoodLinkDump()
{
    TReplyBuilder reply;
    reply.Link(1)
        .Text(IFLA_IFNAME, "lo")
        .Attribute(IFLA_ADDRESS, std::array<uint8_t, 6>{})
        .Attribute(IFLA_STATS64, Stats64(0x1'0000'0005, 0x2'FFFF'FFFF))
        .Attribute(IFLA_STATS, Stats32(111, 222));
    reply.Link(7)
        .Attribute(IFLA_STATS, Stats32(3000, 4000))
        .Text(IFLA_IFNAME, "eth0")
        .Text(IFLA_IFALIAS, "uplink")
        .Attribute(IFLA_ADDRESS, Mac);
    reply.Message(RTM_NEWROUTE, rtmsg{}); // not a link: passed over
    reply.Link(9).Text(IFLA_IFNAME, "tun0");
    reply.Done();
    return reply;
}

TEST(LinkDumpTest, ReadsEveryLinkInTheKernelsOrder)
{
    const TReplyBuilder reply = GoodLinkDump();
    std::vector<TNetlinkLink> links;
    ASSERT_EQ(ParseLinkDatagram(TExactBuffer(reply.Bytes).Span(), Request, links),
              TDumpProgress::Done);
    ASSERT_EQ(links.size(), 3u);

    const TMibIfRow &lo = links[0].Row;
    EXPECT_EQ(lo.dwIndex, 1u);
    EXPECT_EQ(links[0].Name, "lo");
    EXPECT_EQ(std::string(lo.bDescr.data()), "lo");
    EXPECT_EQ(lo.dwDescrLen, 3u);
    EXPECT_EQ(lo.dwPhysAddrLen, 6u);
    EXPECT_EQ(PhysText(lo.bPhysAddr, lo.dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    // The 64-bit counters win over the 32-bit ones, and only their low half is kept.
    EXPECT_EQ(lo.dwInOctets, 5u);
    EXPECT_EQ(lo.dwOutOctets, 0xFFFFFFFFu);
    EXPECT_EQ(lo.dwSpeed, 0u);

    const TMibIfRow &eth = links[1].Row;
    EXPECT_EQ(eth.dwIndex, 7u);
    EXPECT_EQ(links[1].Name, "eth0");
    EXPECT_EQ(std::string(eth.bDescr.data()), "eth0 (uplink)");
    EXPECT_EQ(eth.dwDescrLen, 14u);
    EXPECT_EQ(PhysText(eth.bPhysAddr, eth.dwPhysAddrLen), u"02-00-5E-10-AB-CD"_s);
    EXPECT_EQ(eth.dwInOctets, 3000u) << "32-bit counters when the 64-bit ones are missing";
    EXPECT_EQ(eth.dwOutOctets, 4000u);

    const TMibIfRow &tun = links[2].Row;
    EXPECT_EQ(tun.dwIndex, 9u);
    EXPECT_EQ(tun.dwPhysAddrLen, 0u);
    EXPECT_EQ(PhysText(tun.bPhysAddr, tun.dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    EXPECT_EQ(tun.dwInOctets, 0u);
    EXPECT_EQ(tun.dwOutOctets, 0u);
}

TEST(LinkDumpTest, GoesOnOverSeveralDatagramsUntilDone)
{
    TReplyBuilder first, second;
    first.Link(1).Text(IFLA_IFNAME, "lo");
    second.Link(2).Text(IFLA_IFNAME, "eth0").Done();
    std::vector<TNetlinkLink> links;
    EXPECT_EQ(ParseLinkDatagram(TExactBuffer(first.Bytes).Span(), Request, links),
              TDumpProgress::More);
    EXPECT_EQ(ParseLinkDatagram(TExactBuffer(second.Bytes).Span(), Request, links),
              TDumpProgress::Done);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].Name, "lo");
    EXPECT_EQ(links[1].Name, "eth0");
}

TEST(LinkDumpTest, CutsAHardwareAddressLongerThanEightBytes)
{
    std::array<uint8_t, 20> longAddress{};
    for (size_t i = 0; i < longAddress.size(); ++i)
        longAddress[i] = uint8_t(0xA0 + i);
    TReplyBuilder reply;
    reply.Link(3).Text(IFLA_IFNAME, "ip6tnl0").Attribute(IFLA_ADDRESS, longAddress).Done();
    std::vector<TNetlinkLink> links;
    ASSERT_EQ(ParseLinkDatagram(TExactBuffer(reply.Bytes).Span(), Request, links),
              TDumpProgress::Done);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Row.dwPhysAddrLen, 8u);
    EXPECT_EQ(PhysText(links[0].Row.bPhysAddr, links[0].Row.dwPhysAddrLen),
              u"A0-A1-A2-A3-A4-A5-A6-A7"_s);
}

uint32_t NetworkOrder(const char *text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

TReplyBuilder GoodAddressDump()
{
    const std::array<uint8_t, 16> v6{0xFE, 0x80};
    TReplyBuilder reply;
    reply.Address(AF_INET, 3)
        .Attribute(IFA_ADDRESS, NetworkOrder("10.0.0.5"))
        .Attribute(IFA_LOCAL, NetworkOrder("10.0.0.5"))
        .Text(IFA_LABEL, "eth0");
    // Point-to-point: IFA_ADDRESS is the peer.
    reply.Address(AF_INET, 4)
        .Attribute(IFA_ADDRESS, NetworkOrder("10.1.1.2"))
        .Attribute(IFA_LOCAL, NetworkOrder("10.1.1.1"));
    reply.Address(AF_INET6, 2).Attribute(IFA_ADDRESS, v6);
    reply.Address(AF_INET, 2).Attribute(IFA_ADDRESS, NetworkOrder("192.168.1.10"));
    reply.Done();
    return reply;
}

TEST(AddressDumpTest, ReadsTheLocalIPv4AddressOfEachMessage)
{
    const TReplyBuilder reply = GoodAddressDump();
    TMibIPAddrArray rows;
    ASSERT_EQ(ParseAddressDatagram(TExactBuffer(reply.Bytes).Span(), Request, rows),
              TDumpProgress::Done);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dwAddr, NetworkOrder("10.0.0.5"));
    EXPECT_EQ(rows[0].dwIndex, 3u);
    EXPECT_EQ(rows[1].dwAddr, NetworkOrder("10.1.1.1"));
    EXPECT_EQ(rows[1].dwIndex, 4u);
    EXPECT_EQ(rows[2].dwAddr, NetworkOrder("192.168.1.10"));
    EXPECT_EQ(rows[2].dwIndex, 2u);
    EXPECT_EQ(rows[2].dwAddr, Addr(192, 168, 1, 10));
}

TEST(AddressDumpTest, SortsByTheWrittenAddressThenByIndex)
{
    // In network byte order 9.255.255.255 is the larger raw number: sorting must not use it.
    TMibIPAddrArray rows{
        {NetworkOrder("192.168.1.10"), 2},  {NetworkOrder("10.0.0.5"), 3},
        {NetworkOrder("127.0.0.1"), 1},     {NetworkOrder("10.0.0.5"), 1},
        {NetworkOrder("9.255.255.255"), 5}, {NetworkOrder("10.0.0.4"), 9},
    };
    SortAddressTable(rows);
    const std::vector<std::pair<const char *, uint32_t>> expected{
        {"9.255.255.255", 5}, {"10.0.0.4", 9},  {"10.0.0.5", 1},
        {"10.0.0.5", 3},      {"127.0.0.1", 1}, {"192.168.1.10", 2},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].dwAddr, NetworkOrder(expected[i].first)) << i;
        EXPECT_EQ(rows[i].dwIndex, expected[i].second) << i;
    }
}

enum class TDump { Link, Address };

TDumpProgress Parse(TDump dump, std::span<const uint8_t> bytes)
{
    std::vector<TNetlinkLink> links;
    TMibIPAddrArray rows;
    return dump == TDump::Link ? ParseLinkDatagram(bytes, Request, links)
                               : ParseAddressDatagram(bytes, Request, rows);
}

TEST(MalformedReplyTest, FailsWithoutReadingPastTheBuffer)
{
    const struct
    {
        std::string name;
        TDump dump;
        std::function<std::vector<uint8_t>()> build;
    } cases[] = {
        {"header cut short", TDump::Link,
         [] {
             auto bytes = GoodLinkDump().Bytes;
             bytes.resize(10);
             return bytes;
         }},
        {"length below the header", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Length(8).Bytes;
         }},
        {"length past the datagram", TDump::Link,
         [] {
             TReplyBuilder reply;
             reply.Link(1).Text(IFLA_IFNAME, "lo");
             return reply.Length(uint32_t(reply.Bytes.size() + 4)).Bytes;
         }},
        {"bytes after the last message", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Text(IFLA_IFNAME, "lo").Trailing({0, 0, 0}).Bytes;
         }},
        {"payload shorter than its header", TDump::Link,
         [] {
             return TReplyBuilder().Message(RTM_NEWLINK, uint32_t(1)).Done().Bytes;
         }},
        {"attribute length below its header", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Raw({2, 0, IFLA_IFNAME, 0}).Done().Bytes;
         }},
        {"attribute length zero", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Raw({0, 0, IFLA_MTU, 0}).Done().Bytes;
         }},
        {"attribute past its message", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Link(1)
                 .Raw({40, 0, IFLA_IFNAME, 0, 'l', 'o', 0, 0})
                 .Done()
                 .Bytes;
         }},
        {"attribute header cut", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Raw({8, 0}).Done().Bytes;
         }},
        {"IFLA_STATS64 too short", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Link(1)
                 .Attribute(IFLA_STATS64, std::array<uint64_t, 3>{})
                 .Done()
                 .Bytes;
         }},
        {"IFLA_STATS too short", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Link(1)
                 .Attribute(IFLA_STATS, std::array<uint32_t, 3>{})
                 .Done()
                 .Bytes;
         }},
        {"NLMSG_ERROR", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Text(IFLA_IFNAME, "lo").Error(-EBUSY).Bytes;
         }},
        {"dump that failed half-way", TDump::Link,
         [] {
             return TReplyBuilder().Link(1).Done(-EINTR).Bytes;
         }},
        {"NLMSG_OVERRUN", TDump::Link,
         [] {
             return TReplyBuilder().Message(NLMSG_OVERRUN, uint32_t(0)).Bytes;
         }},
        {"interrupted dump", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Message(RTM_NEWLINK, ifinfomsg{}, NLM_F_MULTI | NLM_F_DUMP_INTR)
                 .Done()
                 .Bytes;
         }},
        {"another sequence number", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Message(RTM_NEWLINK, ifinfomsg{}, NLM_F_MULTI, {43, Request.PortId})
                 .Bytes;
         }},
        {"another port", TDump::Link,
         [] {
             return TReplyBuilder()
                 .Message(RTM_NEWLINK, ifinfomsg{}, NLM_F_MULTI, {Request.Sequence, 99})
                 .Bytes;
         }},
        {"address of the wrong size", TDump::Address,
         [] {
             return TReplyBuilder().Address(AF_INET, 2).Attribute(IFA_LOCAL, Mac).Done().Bytes;
         }},
        {"address message without an address", TDump::Address,
         [] {
             return TReplyBuilder().Address(AF_INET, 2).Text(IFA_LABEL, "eth0").Done().Bytes;
         }},
        {"address payload shorter than its header", TDump::Address,
         [] {
             return TReplyBuilder().Message(RTM_NEWADDR, uint32_t(AF_INET)).Done().Bytes;
         }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Parse(c.dump, TExactBuffer(c.build()).Span()), TDumpProgress::Failed) << c.name;
}

// Every cut of a good reply: a cut between messages only asks for more, any other cut fails,
// and none reads past the bytes it was given.
TEST(MalformedReplyTest, EveryCutOfAGoodReplyIsSeen)
{
    for (TDump dump : {TDump::Link, TDump::Address}) {
        const TReplyBuilder reply = dump == TDump::Link ? GoodLinkDump() : GoodAddressDump();
        const std::set<size_t> boundaries(reply.Starts.begin(), reply.Starts.end());
        for (size_t size = 0; size < reply.Bytes.size(); ++size) {
            const TDumpProgress expected
                = boundaries.count(size) ? TDumpProgress::More : TDumpProgress::Failed;
            EXPECT_EQ(Parse(dump, TExactBuffer(reply.Bytes, size).Span()), expected)
                << "cut at " << size;
        }
    }
}

} // namespace
