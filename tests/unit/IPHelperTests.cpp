/*
 * Unit tests for the rtnetlink parsers and the row helpers, driven by Google Test. TReplyBuilder
 * lays out netlink messages byte by byte and records where each message starts. TExactBuffer hands
 * each parser a heap copy of exactly the bytes under test, so an overread shows up under
 * AddressSanitizer. ParseReply feeds datagrams one at a time through a single TDumpState that
 * starts as a copy of Request, as a reader would. The tests cover good link, statistics and
 * address dumps, malformed replies, every truncation point, interrupted dumps, replies to an older
 * request, and link notifications.
 */
#include "platform/IPHelper.h"
#include "platform/NetlinkParse.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

using namespace Qt::StringLiterals;

// Found by gtest through the enumeration's namespace.
static void PrintTo(TDumpProgress progress, std::ostream *out)
{
    // The array is indexed by the enumerator's integer value, so its order must follow the
    // enumeration's declaration order.
    const char *names[] = {"More", "Done", "Interrupted", "Failed"};
    *out << names[int(progress)];
}

namespace {

// The valid bytes of a hardware address, as "02-00-5E-10-AB-CD" (all zeros when none).
QString PhysText(const std::array<uint8_t, 8> &bytes, uint32_t length)
{
    // Reads at most eight bytes, the array's size, even if the given length is larger.
    QStringList pairs;
    for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i)
        pairs << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    // A zero length gives six zero pairs rather than an empty string. This is what a link with no
    // address, such as tun0 below, prints.
    return length == 0 ? QStringLiteral("00-00-00-00-00-00") : pairs.join(u'-');
}

// The value that dwAddr holds for a.b.c.d: a in the lowest-order byte.
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// The expected values are 64-bit. At 4295 Mb/s the product, 4,295,000,000, already exceeds
// 4,294,967,295, the 32-bit maximum. 0xFFFFFFFF must map to 0, not to a product.
TEST(SpeedFromMbpsTest, CarriesLinksFasterThan32BitsAndTreatsUnknownAsZero)
{
    const struct
    {
        uint32_t mbps;
        uint64_t bitsPerSecond;
    } cases[] = {
        {0, 0},
        {10, 10'000'000},
        {1000, 1'000'000'000},
        {4294, 4'294'000'000},
        {4295, 4'295'000'000},
        {10000, 10'000'000'000},
        {100000, 100'000'000'000},
        {0x7FFFFFFF, 2'147'483'647'000'000},
        {0xFFFFFFFF, 0}, // SPEED_UNKNOWN
    };
    for (const auto &c : cases)
        EXPECT_EQ(SpeedFromMbps(c.mbps), c.bitsPerSecond) << c.mbps;
}

// The field holds 256 bytes including the zero, so 255 bytes of text remain. "eth0 (" takes 6 of
// them, which leaves 249 for the alias, and then there is no closing parenthesis.
TEST(SetDescriptionTest, NameWithAliasCutToFitWithItsZero)
{
    // A two-byte character. 248 alias bytes keep 124 whole characters, while 249 would split the
    // 125th.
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
        // Pre-filling with 'x' makes the checks below fail unless SetDescription itself writes the
        // terminating zero.
        row.bDescr.fill('x');
        SetDescription(row, c.name, c.alias);
        EXPECT_EQ(std::string(row.bDescr.data()), c.text) << c.alias;
        // The length counts the zero. For example, "eth0" gives 5 and the empty case gives 1.
        EXPECT_EQ(row.dwDescrLen, c.text.size() + 1) << c.alias;
        // The last byte must be zero even when the text fills the field.
        EXPECT_EQ(row.bDescr.back(), 0);
    }
}

// The request that the replies below answer; each parse starts from a copy of it.
constexpr TDumpState Request{42, 1234, false};

// Builds rtnetlink replies byte by byte, the way the kernel lays them out.
class TReplyBuilder
{
public:
    // Sends the header with its own sizeof. The default NLM_F_MULTI marks the message as part of a
    // dump. request supplies the sequence number and port that the parsers match against.
    template<typename THeader>
    TReplyBuilder &Message(uint16_t type, const THeader &header, uint16_t flags = NLM_F_MULTI,
                           TDumpState request = Request)
    {
        return Message(type, &header, sizeof header, flags, request);
    }

    // Aligns to four bytes, opens a new current message and writes its header and fixed part.
    // Attribute, Text and Raw called afterwards extend this same message until the next Message
    // call.
    TReplyBuilder &Message(uint16_t type, const void *header, size_t size,
                           uint16_t flags = NLM_F_MULTI, TDumpState request = Request)
    {
        // Messages start aligned; the padding before one belongs to no message.
        while (Bytes.size() % 4)
            Bytes.push_back(0);
        // Must be set before the first Append, because Append writes the running length at this
        // offset.
        Current = Bytes.size();
        // The cut tests treat these offsets as the only places where a truncated datagram still
        // holds whole messages.
        Starts.push_back(Current);
        nlmsghdr message{};
        message.nlmsg_type = type;
        message.nlmsg_flags = flags;
        message.nlmsg_seq = request.Sequence;
        message.nlmsg_pid = request.PortId;
        // The length field starts at zero and is rewritten by Append as bytes arrive.
        Append(&message, sizeof message);
        Append(header, size);
        // The trailing padding goes through Append, so it counts in nlmsg_len, unlike the
        // alignment pushed at the top.
        return Pad();
    }

    // An ifinfomsg with only the index and hardware type set. Ethernet is the default type.
    TReplyBuilder &Link(int index, unsigned short type = ARPHRD_ETHER)
    {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_type = type;
        return Message(RTM_NEWLINK, info);
    }

    // An ifaddrmsg with only the family and index set. Prefix length, flags and scope stay zero.
    TReplyBuilder &Address(uint8_t family, uint32_t index)
    {
        ifaddrmsg info{};
        info.ifa_family = family;
        info.ifa_index = index;
        return Message(RTM_NEWADDR, info);
    }

    // rta_len excludes the padding while nlmsg_len includes it. For example, Text("lo") is 3 bytes
    // of data, giving rta_len 7 followed by one pad byte.
    TReplyBuilder &Attribute(uint16_t type, const void *data, size_t size)
    {
        // RTA_LENGTH adds the aligned 4-byte rtattr header to the data size.
        const rtattr attribute{uint16_t(RTA_LENGTH(size)), type};
        Append(&attribute, sizeof attribute);
        Append(data, size);
        return Pad();
    }

    // Copies the value's object bytes, so std::array and stats structures go in with their exact
    // in-memory layout.
    template<typename TValue> TReplyBuilder &Attribute(uint16_t type, const TValue &value)
    {
        return Attribute(type, &value, sizeof value);
    }

    // Adds the terminating zero the parsers expect on string attributes. "eth0" becomes 5 bytes:
    // rta_len 9, then 3 pad bytes.
    TReplyBuilder &Text(uint16_t type, std::string_view text)
    {
        std::string withZero(text);
        withZero += '\0';
        return Attribute(type, withZero.data(), withZero.size());
    }

    // The payload of NLMSG_DONE is the int32 error, so a nonzero value ends the dump with that
    // error.
    TReplyBuilder &Done(int32_t error = 0) { return Message(NLMSG_DONE, error); }

    // Flags are 0. The echoed request header inside nlmsgerr stays zeroed, and only the error code
    // is set.
    TReplyBuilder &Error(int32_t error)
    {
        nlmsgerr body{};
        body.error = error;
        return Message(NLMSG_ERROR, body, 0);
    }

    // Raw bytes inside the current message.
    TReplyBuilder &Raw(std::vector<uint8_t> bytes)
    {
        // Counted in the current message's length but not padded, so the message can end
        // unaligned. The next Message call realigns.
        Append(bytes.data(), bytes.size());
        return *this;
    }

    // Bytes after the current message, outside of it.
    TReplyBuilder &Trailing(std::vector<uint8_t> bytes)
    {
        // Appended directly rather than through Append, so nlmsg_len does not grow and these bytes
        // follow the last message's stated end.
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // Overwrites the current message's length with a lie.
    TReplyBuilder &Length(uint32_t length)
    {
        // The first four bytes of nlmsghdr are nlmsg_len. Any Append to the same message
        // afterwards overwrites this value, so Length must be the last call on a message.
        std::memcpy(Bytes.data() + Current, &length, sizeof length);
        return *this;
    }

    // The whole datagram as built so far.
    std::vector<uint8_t> Bytes;
    // The offset of every message's header, in the order the messages were added.
    std::vector<size_t> Starts;

private:
    // Rewrites the current message's length after every append, so nlmsg_len always equals the
    // bytes from its header to the end.
    void Append(const void *data, size_t size)
    {
        const auto *bytes = static_cast<const uint8_t *>(data);
        Bytes.insert(Bytes.end(), bytes, bytes + size);
        const auto length = uint32_t(Bytes.size() - Current);
        std::memcpy(Bytes.data() + Current, &length, sizeof length);
    }

    // Append("", 1) adds the literal's single zero byte, one byte at a time until aligned.
    TReplyBuilder &Pad()
    {
        while (Bytes.size() % 4)
            Append("", 1);
        return *this;
    }

    // Offset of the current message's header. Before any Message call it is 0, so Raw or Length
    // would write at the start of Bytes.
    size_t Current = 0;
};

// A heap copy of exactly the given size, so that AddressSanitizer reports any read past it.
class TExactBuffer
{
public:
    // size must not exceed bytes.size(), since copy_n reads that many. A size of 0 gives an empty
    // span.
    explicit TExactBuffer(const std::vector<uint8_t> &bytes, size_t size)
        : Data(new uint8_t[size])
        , Size(size)
    {
        std::copy_n(bytes.begin(), size, Data.get());
    }
    explicit TExactBuffer(const std::vector<uint8_t> &bytes)
        : TExactBuffer(bytes, bytes.size())
    { }
    // Valid only while this object lives, so each call site keeps the buffer alive for the whole
    // parse.
    std::span<const uint8_t> Span() const { return {Data.get(), Size}; }

private:
    std::unique_ptr<uint8_t[]> Data;
    size_t Size;
};

// Sets only the byte counters and leaves every other counter zero.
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

// Six bytes: a normal Ethernet address for links, and the wrong size for an IPv4 address.
const std::array<uint8_t, 6> Mac{0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD};

// The kind of dump the kernel sends: loopback, a named Ethernet link and a bare one.
TReplyBuilder GoodLinkDump()
{
    // The 64-bit counters exceed 32 bits, and the 32-bit block carries different values, so the
    // test can tell which block was used.
    TReplyBuilder reply;
    reply.Link(1, ARPHRD_LOOPBACK)
        .Text(IFLA_IFNAME, "lo")
        .Attribute(IFLA_ADDRESS, std::array<uint8_t, 6>{})
        .Attribute(IFLA_STATS64, Stats64(0x1'0000'0005, 0x2'FFFF'FFFF))
        .Attribute(IFLA_STATS, Stats32(111, 222));
    // This link has only 32-bit counters, and its name comes after the statistics, so attribute
    // order must not matter.
    reply.Link(7)
        .Attribute(IFLA_STATS, Stats32(3000, 4000))
        .Text(IFLA_IFNAME, "eth0")
        .Text(IFLA_IFALIAS, "uplink")
        .Attribute(IFLA_ADDRESS, Mac);
    reply.Message(RTM_NEWROUTE, rtmsg{}); // not a link: passed over
    // No address and no counters, to check the zero defaults.
    reply.Link(9, ARPHRD_NONE).Text(IFLA_IFNAME, "tun0");
    reply.Done();
    return reply;
}

// Every row comes from a datagram that ends in NLMSG_DONE, so a single call completes the dump.
TEST(LinkDumpTest, ReadsEveryLinkInTheKernelsOrder)
{
    const TReplyBuilder reply = GoodLinkDump();
    std::vector<TNetlinkLink> links;
    TDumpState dump = Request;
    ASSERT_EQ(ParseLinkDatagram(TExactBuffer(reply.Bytes).Span(), dump, links),
              TDumpProgress::Done);
    // Three rows: the RTM_NEWROUTE message adds none.
    ASSERT_EQ(links.size(), 3u);

    const TMibIfRow &lo = links[0].Row;
    EXPECT_EQ(lo.dwIndex, 1u);
    EXPECT_EQ(links[0].Name, "lo");
    EXPECT_EQ(std::string(lo.bDescr.data()), "lo");
    // 3 is "lo" plus its zero.
    EXPECT_EQ(lo.dwDescrLen, 3u);
    EXPECT_EQ(lo.dwPhysAddrLen, 6u);
    EXPECT_EQ(PhysText(lo.bPhysAddr, lo.dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    // The 64-bit counters win over the 32-bit ones, and only their low half is kept.
    EXPECT_EQ(lo.dwInOctets, 5u);
    EXPECT_EQ(lo.dwOutOctets, 0xFFFFFFFFu);
    EXPECT_EQ(lo.InOctets64, 0x1'0000'0005u) << "the whole counters for the history";
    EXPECT_EQ(lo.OutOctets64, 0x2'FFFF'FFFFu);
    EXPECT_EQ(std::string(lo.Name.data()), "lo");
    EXPECT_EQ(lo.dwType, IfTypeLoopback);
    // The reply carries no speed for this link, and the row reads 0.
    EXPECT_EQ(lo.dwSpeed, 0u);

    const TMibIfRow &eth = links[1].Row;
    EXPECT_EQ(eth.dwIndex, 7u);
    EXPECT_EQ(links[1].Name, "eth0");
    EXPECT_EQ(std::string(eth.bDescr.data()), "eth0 (uplink)");
    // 14 is the 13 characters of "eth0 (uplink)" plus the zero.
    EXPECT_EQ(eth.dwDescrLen, 14u);
    EXPECT_EQ(PhysText(eth.bPhysAddr, eth.dwPhysAddrLen), u"02-00-5E-10-AB-CD"_s);
    EXPECT_EQ(eth.dwInOctets, 3000u) << "32-bit counters when the 64-bit ones are missing";
    EXPECT_EQ(eth.dwOutOctets, 4000u);
    // The 64-bit field is filled from the 32-bit counter too.
    EXPECT_EQ(eth.InOctets64, 3000u);
    EXPECT_EQ(std::string(eth.Name.data()), "eth0") << "the name without its alias";
    EXPECT_EQ(eth.dwType, IfTypeEthernet);

    const TMibIfRow &tun = links[2].Row;
    EXPECT_EQ(tun.dwIndex, 9u);
    // No IFLA_ADDRESS attribute, so the length is zero and PhysText falls back to the zero string.
    EXPECT_EQ(tun.dwPhysAddrLen, 0u);
    EXPECT_EQ(PhysText(tun.bPhysAddr, tun.dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    EXPECT_EQ(tun.dwInOctets, 0u);
    EXPECT_EQ(tun.dwOutOctets, 0u);
    EXPECT_EQ(tun.dwType, IfTypeOther);
}

// The first datagram has no NLMSG_DONE, so it reports More. The same state and vector carry over,
// and rows from both datagrams accumulate in order.
TEST(LinkDumpTest, GoesOnOverSeveralDatagramsUntilDone)
{
    TReplyBuilder first, second;
    first.Link(1).Text(IFLA_IFNAME, "lo");
    second.Link(2).Text(IFLA_IFNAME, "eth0").Done();
    std::vector<TNetlinkLink> links;
    TDumpState dump = Request;
    EXPECT_EQ(ParseLinkDatagram(TExactBuffer(first.Bytes).Span(), dump, links),
              TDumpProgress::More);
    EXPECT_EQ(ParseLinkDatagram(TExactBuffer(second.Bytes).Span(), dump, links),
              TDumpProgress::Done);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].Name, "lo");
    EXPECT_EQ(links[1].Name, "eth0");
}

// Twenty bytes, A0 to B3. Only the first eight fit in bPhysAddr, and the length is capped to
// match.
TEST(LinkDumpTest, CutsAHardwareAddressLongerThanEightBytes)
{
    std::array<uint8_t, 20> longAddress{};
    for (size_t i = 0; i < longAddress.size(); ++i)
        longAddress[i] = uint8_t(0xA0 + i);
    TReplyBuilder reply;
    reply.Link(3).Text(IFLA_IFNAME, "ip6tnl0").Attribute(IFLA_ADDRESS, longAddress).Done();
    std::vector<TNetlinkLink> links;
    TDumpState dump = Request;
    ASSERT_EQ(ParseLinkDatagram(TExactBuffer(reply.Bytes).Span(), dump, links),
              TDumpProgress::Done);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Row.dwPhysAddrLen, 8u);
    EXPECT_EQ(PhysText(links[0].Row.bPhysAddr, links[0].Row.dwPhysAddrLen),
              u"A0-A1-A2-A3-A4-A5-A6-A7"_s);
}

// IFLA_STATS_FILTER_BIT(x) is 1 << (x - 1), which asks RTM_GETSTATS for the 64-bit link block
// only.
constexpr uint32_t Link64Only = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);

// Sets only the link index and the filter mask. The family and padding fields stay zero.
if_stats_msg StatsHeader(uint32_t index)
{
    if_stats_msg header{};
    header.ifindex = index;
    header.filter_mask = Link64Only;
    return header;
}

// The kind of reply RTM_GETSTATS gives for IFLA_STATS_LINK_64: loopback with the padding the
// kernel puts before a 64-bit block, a link with an older kernel's shorter structure and an
// attribute that was not asked for, and one more link after a message of another kind.
TReplyBuilder GoodStatsDump()
{
    TReplyBuilder reply;
    // A four-byte IFLA_STATS_UNSPEC attribute comes before the 64-bit block, as the kernel does to
    // align it.
    reply.Message(RTM_NEWSTATS, StatsHeader(1))
        .Attribute(IFLA_STATS_UNSPEC, uint32_t(0))
        .Attribute(IFLA_STATS_LINK_64, Stats64(0x1'0000'0005, 0x2'FFFF'FFFF));
    // rx_packets, tx_packets, rx_bytes, tx_bytes and no more.
    reply.Message(RTM_NEWSTATS, StatsHeader(7))
        .Attribute(IFLA_STATS_LINK_XSTATS, uint32_t(0))
        .Attribute(IFLA_STATS_LINK_64, std::array<uint64_t, 4>{10, 20, 3000, 4000});
    reply.Message(RTM_NEWLINK, ifinfomsg{}); // not statistics: passed over
    reply.Message(RTM_NEWSTATS, StatsHeader(9))
        .Attribute(IFLA_STATS_LINK_64, Stats64(0xFFFF'FFFF'FFFF'FFFF, 0));
    reply.Done();
    return reply;
}

TEST(StatsDumpTest, ReadsTheByteCountersOfEveryLinkInTheKernelsOrder)
{
    const TReplyBuilder reply = GoodStatsDump();
    std::vector<TLinkCounters> links;
    TDumpState dump = Request;
    ASSERT_EQ(ParseStatsDatagram(TExactBuffer(reply.Bytes).Span(), dump, links),
              TDumpProgress::Done);
    const struct
    {
        uint32_t index;
        uint64_t in, out;
    } expected[] = {
        {1, 0x1'0000'0005, 0x2'FFFF'FFFF},
        {7, 3000, 4000},
        {9, 0xFFFF'FFFF'FFFF'FFFF, 0},
    };
    // Three rows: the RTM_NEWLINK message in between adds none.
    ASSERT_EQ(links.size(), std::size(expected));
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].Index, expected[i].index) << i;
        EXPECT_EQ(links[i].InOctets, expected[i].in) << i;
        EXPECT_EQ(links[i].OutOctets, expected[i].out) << i;
    }
}

// s_addr stays in network byte order. The EXPECT inside flags a bad literal in the test data, and
// 0 is returned in that case.
uint32_t NetworkOrder(const char *text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

TReplyBuilder GoodAddressDump()
{
    // 16 bytes starting fe80, followed by zeros.
    const std::array<uint8_t, 16> v6{0xFE, 0x80};
    TReplyBuilder reply;
    // IFA_ADDRESS and IFA_LOCAL agree on an ordinary interface.
    reply.Address(AF_INET, 3)
        .Attribute(IFA_ADDRESS, NetworkOrder("10.0.0.5"))
        .Attribute(IFA_LOCAL, NetworkOrder("10.0.0.5"))
        .Text(IFA_LABEL, "eth0");
    // Point-to-point: IFA_ADDRESS is the peer.
    reply.Address(AF_INET, 4)
        .Attribute(IFA_ADDRESS, NetworkOrder("10.1.1.2"))
        .Attribute(IFA_LOCAL, NetworkOrder("10.1.1.1"));
    // The IPv6 message adds no row, since only IPv4 is expected.
    reply.Address(AF_INET6, 2).Attribute(IFA_ADDRESS, v6);
    // Only IFA_ADDRESS is given, and the test expects it to be used when IFA_LOCAL is missing.
    reply.Address(AF_INET, 2).Attribute(IFA_ADDRESS, NetworkOrder("192.168.1.10"));
    reply.Done();
    return reply;
}

TEST(AddressDumpTest, ReadsTheLocalIPv4AddressOfEachMessage)
{
    const TReplyBuilder reply = GoodAddressDump();
    TMibIPAddrArray rows;
    TDumpState dump = Request;
    ASSERT_EQ(ParseAddressDatagram(TExactBuffer(reply.Bytes).Span(), dump, rows),
              TDumpProgress::Done);
    // Three IPv4 messages give three rows, in message order and unsorted.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dwAddr, NetworkOrder("10.0.0.5"));
    EXPECT_EQ(rows[0].dwIndex, 3u);
    EXPECT_EQ(rows[1].dwAddr, NetworkOrder("10.1.1.1"));
    EXPECT_EQ(rows[1].dwIndex, 4u);
    EXPECT_EQ(rows[2].dwAddr, NetworkOrder("192.168.1.10"));
    EXPECT_EQ(rows[2].dwIndex, 2u);
    // Holds on a little-endian host, where network-order bytes read back as Addr's layout.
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

enum class TDump { Link, Stats, Address };

const char *NameOf(TDump dump)
{
    switch (dump) {
    case TDump::Link:
        return "link dump";
    case TDump::Stats:
        return "stats dump";
    case TDump::Address:
        return "address dump";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// One reply read datagram by datagram with one state, as the reader does: where the dump
// stood after each, and the interface index of every row read.
struct TParsed
{
    // One entry per datagram, in the order the datagrams were parsed.
    std::vector<TDumpProgress> Progress;
    // Interface indexes of all rows, concatenated across datagrams.
    std::vector<uint32_t> Indexes;
};

// Each datagram gets its own exact buffer and a fresh output container, but the state is shared
// across all of them. That is how interruption flags and the request check carry from one datagram
// to the next.
TParsed ParseReply(TDump dump, const std::vector<std::vector<uint8_t>> &datagrams)
{
    TParsed parsed;
    TDumpState state = Request;
    for (const std::vector<uint8_t> &datagram : datagrams) {
        const TExactBuffer bytes(datagram);
        switch (dump) {
        case TDump::Link: {
            std::vector<TNetlinkLink> links;
            parsed.Progress.push_back(ParseLinkDatagram(bytes.Span(), state, links));
            for (const TNetlinkLink &link : links)
                parsed.Indexes.push_back(link.Row.dwIndex);
            break;
        }
        case TDump::Stats: {
            std::vector<TLinkCounters> links;
            parsed.Progress.push_back(ParseStatsDatagram(bytes.Span(), state, links));
            for (const TLinkCounters &link : links)
                parsed.Indexes.push_back(link.Index);
            break;
        }
        case TDump::Address: {
            TMibIPAddrArray rows;
            parsed.Progress.push_back(ParseAddressDatagram(bytes.Span(), state, rows));
            for (const TMibIPAddrRow &row : rows)
                parsed.Indexes.push_back(row.dwIndex);
            break;
        }
        }
    }
    return parsed;
}

// One datagram of the first `size` bytes of a reply.
TDumpProgress Parse(TDump dump, const std::vector<uint8_t> &bytes, size_t size)
{
    // size must not exceed bytes.size(). The prefix becomes the only datagram, and its progress is
    // returned.
    return ParseReply(dump, {{bytes.begin(), bytes.begin() + ptrdiff_t(size)}}).Progress.back();
}

// A good message of the dump's kind for the given link.
TReplyBuilder &Item(TReplyBuilder &reply, TDump dump, uint32_t index, uint16_t flags = NLM_F_MULTI,
                    TDumpState request = Request)
{
    // The smallest message the dump's parser accepts as a row. The index is the only value the
    // tests read back.
    switch (dump) {
    case TDump::Link: {
        ifinfomsg info{};
        info.ifi_index = int(index);
        return reply.Message(RTM_NEWLINK, info, flags, request).Text(IFLA_IFNAME, "eth0");
    }
    case TDump::Stats:
        // Counters of 1 and 2, enough to fill the required 64-bit block.
        return reply.Message(RTM_NEWSTATS, StatsHeader(index), flags, request)
            .Attribute(IFLA_STATS_LINK_64, Stats64(1, 2));
    case TDump::Address: {
        ifaddrmsg info{};
        info.ifa_family = AF_INET;
        info.ifa_index = index;
        return reply.Message(RTM_NEWADDR, info, flags, request)
            .Attribute(IFA_LOCAL, NetworkOrder("10.0.0.1"));
    }
    }
    // Reached only for a value outside the enumeration.
    return reply;
}

constexpr TDump AllDumps[] = {TDump::Link, TDump::Stats, TDump::Address};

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
             // Ten bytes cannot hold even the 16-byte nlmsghdr.
             bytes.resize(10);
             return bytes;
         }},
        {"length below the header", TDump::Link,
         [] {
             // A stated length of 8 is below the 16-byte header.
             return TReplyBuilder().Link(1).Length(8).Bytes;
         }},
        {"length past the datagram", TDump::Link,
         [] {
             TReplyBuilder reply;
             reply.Link(1).Text(IFLA_IFNAME, "lo");
             // The message claims four bytes more than the datagram holds.
             return reply.Length(uint32_t(reply.Bytes.size() + 4)).Bytes;
         }},
        {"bytes after the last message", TDump::Link,
         [] {
             // Three bytes after the last message are too few to be another header.
             return TReplyBuilder().Link(1).Text(IFLA_IFNAME, "lo").Trailing({0, 0, 0}).Bytes;
         }},
        {"payload shorter than its header", TDump::Link,
         [] {
             // A 4-byte payload is shorter than the 16-byte ifinfomsg.
             return TReplyBuilder().Message(RTM_NEWLINK, uint32_t(1)).Done().Bytes;
         }},
        {"attribute length below its header", TDump::Link,
         [] {
             // On a little-endian host, rta_len reads as 2, which is below the 4-byte attribute
             // header.
             return TReplyBuilder().Link(1).Raw({2, 0, IFLA_IFNAME, 0}).Done().Bytes;
         }},
        {"attribute length zero", TDump::Link,
         [] {
             // A zero length would never move past the attribute.
             return TReplyBuilder().Link(1).Raw({0, 0, IFLA_MTU, 0}).Done().Bytes;
         }},
        {"attribute past its message", TDump::Link,
         [] {
             // rta_len 40 is larger than the eight bytes left in the message.
             return TReplyBuilder()
                 .Link(1)
                 .Raw({40, 0, IFLA_IFNAME, 0, 'l', 'o', 0, 0})
                 .Done()
                 .Bytes;
         }},
        {"attribute header cut", TDump::Link,
         [] {
             // Only two of the four attribute header bytes are present.
             return TReplyBuilder().Link(1).Raw({8, 0}).Done().Bytes;
         }},
        {"IFLA_STATS64 too short", TDump::Link,
         [] {
             // Three 64-bit counters (24 bytes) stop before tx_bytes, the fourth.
             return TReplyBuilder()
                 .Link(1)
                 .Attribute(IFLA_STATS64, std::array<uint64_t, 3>{})
                 .Done()
                 .Bytes;
         }},
        {"IFLA_STATS too short", TDump::Link,
         [] {
             // Three 32-bit counters (12 bytes) likewise stop before tx_bytes.
             return TReplyBuilder()
                 .Link(1)
                 .Attribute(IFLA_STATS, std::array<uint32_t, 3>{})
                 .Done()
                 .Bytes;
         }},
        {"NLMSG_ERROR", TDump::Link,
         [] {
             // A good row before the error does not save the datagram.
             return TReplyBuilder().Link(1).Text(IFLA_IFNAME, "lo").Error(-EINVAL).Bytes;
         }},
        {"dump that failed half-way", TDump::Link,
         [] {
             // -ENOMEM fails, unlike -EINTR or -EAGAIN, which the interrupted-dump test treats as
             // a retry.
             return TReplyBuilder().Link(1).Done(-ENOMEM).Bytes;
         }},
        {"NLMSG_OVERRUN", TDump::Link,
         [] {
             return TReplyBuilder().Message(NLMSG_OVERRUN, uint32_t(0)).Bytes;
         }},
        {"another port", TDump::Link,
         [] {
             // Same sequence number, but port 99 instead of 1234. Only a different sequence number
             // is skipped silently.
             return TReplyBuilder()
                 .Message(RTM_NEWLINK, ifinfomsg{}, NLM_F_MULTI, {Request.Sequence, 99})
                 .Bytes;
         }},
        {"address of the wrong size", TDump::Address,
         [] {
             // IFA_LOCAL of six bytes, not the four of an IPv4 address.
             return TReplyBuilder().Address(AF_INET, 2).Attribute(IFA_LOCAL, Mac).Done().Bytes;
         }},
        {"address message without an address", TDump::Address,
         [] {
             // A label alone, with neither IFA_LOCAL nor IFA_ADDRESS.
             return TReplyBuilder().Address(AF_INET, 2).Text(IFA_LABEL, "eth0").Done().Bytes;
         }},
        {"address payload shorter than its header", TDump::Address,
         [] {
             // Four bytes, less than the 8-byte ifaddrmsg.
             return TReplyBuilder().Message(RTM_NEWADDR, uint32_t(AF_INET)).Done().Bytes;
         }},
        {"stats payload shorter than its header", TDump::Stats,
         [] {
             // Eight bytes, less than the 12-byte if_stats_msg.
             return TReplyBuilder().Message(RTM_NEWSTATS, uint64_t(0)).Done().Bytes;
         }},
        {"IFLA_STATS_LINK_64 too short for the byte counters", TDump::Stats,
         [] {
             return TReplyBuilder()
                 .Message(RTM_NEWSTATS, StatsHeader(1))
                 .Attribute(IFLA_STATS_LINK_64, std::array<uint64_t, 3>{})
                 .Done()
                 .Bytes;
         }},
        {"stats message without IFLA_STATS_LINK_64", TDump::Stats,
         [] {
             return TReplyBuilder()
                 .Message(RTM_NEWSTATS, StatsHeader(1))
                 .Attribute(IFLA_STATS_UNSPEC, uint32_t(0))
                 .Done()
                 .Bytes;
         }},
        {"stats attribute past its message", TDump::Stats,
         [] {
             // rta_len 208 claims far more than the four data bytes in the message.
             return TReplyBuilder()
                 .Message(RTM_NEWSTATS, StatsHeader(1))
                 .Raw({208, 0, IFLA_STATS_LINK_64, 0, 1, 2, 3, 4})
                 .Done()
                 .Bytes;
         }},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> bytes = c.build();
        // Each case is parsed as one whole datagram.
        EXPECT_EQ(Parse(c.dump, bytes, bytes.size()), TDumpProgress::Failed) << c.name;
    }
}

// Every cut of a good reply: a cut between messages only asks for more, any other cut fails,
// and none reads past the bytes it was given.
TEST(MalformedReplyTest, EveryCutOfAGoodReplyIsSeen)
{
    for (TDump dump : AllDumps) {
        const TReplyBuilder reply = dump == TDump::Link ? GoodLinkDump()
            : dump == TDump::Stats                      ? GoodStatsDump()
                                                        : GoodAddressDump();
        // A cut at a start offset, including 0, leaves only whole messages. Because NLMSG_DONE
        // also starts at such an offset, no cut ever includes it.
        const std::set<size_t> boundaries(reply.Starts.begin(), reply.Starts.end());
        for (size_t size = 0; size < reply.Bytes.size(); ++size) {
            const TDumpProgress expected
                = boundaries.count(size) ? TDumpProgress::More : TDumpProgress::Failed;
            EXPECT_EQ(Parse(dump, reply.Bytes, size), expected)
                << NameOf(dump) << " cut at " << size;
        }
    }
}

// A dump that the kernel marks as interrupted, or ends with an error that a concurrent change
// explains, is read to its end and then reported as such, never as complete and never as
// malformed; the reader reads it again.
TEST(InterruptedDumpTest, IsReadToItsEndAndReportedForAnotherTry)
{
    using TDatagrams = std::vector<std::vector<uint8_t>>;
    const struct
    {
        std::string name;
        std::function<TDatagrams(TDump)> build;
        std::vector<TDumpProgress> expected;
    } cases[] = {
        {"flag on a row of the first datagram",
         [](TDump dump) {
             TReplyBuilder first, second;
             Item(first, dump, 1);
             // The flag appears on the second row. The first datagram still reports More, and the
             // flag is carried in the state until NLMSG_DONE.
             Item(first, dump, 2, NLM_F_MULTI | NLM_F_DUMP_INTR);
             Item(second, dump, 3).Done();
             return TDatagrams{first.Bytes, second.Bytes};
         },
         {TDumpProgress::More, TDumpProgress::Interrupted}},
        {"flag on NLMSG_DONE alone",
         [](TDump dump) {
             TReplyBuilder reply;
             // Only the terminating message carries the flag.
             Item(reply, dump, 1).Message(NLMSG_DONE, int32_t(0), NLM_F_MULTI | NLM_F_DUMP_INTR);
             return TDatagrams{reply.Bytes};
         },
         {TDumpProgress::Interrupted}},
        {"NLMSG_DONE with -EINTR",
         [](TDump dump) {
             TReplyBuilder reply;
             Item(reply, dump, 1).Done(-EINTR);
             return TDatagrams{reply.Bytes};
         },
         {TDumpProgress::Interrupted}},
        {"NLMSG_DONE with -EAGAIN",
         [](TDump dump) {
             TReplyBuilder reply;
             Item(reply, dump, 1).Done(-EAGAIN);
             return TDatagrams{reply.Bytes};
         },
         {TDumpProgress::Interrupted}},
        {"NLMSG_ERROR with -EBUSY",
         [](TDump) { return TDatagrams{TReplyBuilder().Error(-EBUSY).Bytes}; },
         {TDumpProgress::Interrupted}},
        {"a malformed datagram after the flag still fails",
         [](TDump dump) {
             TReplyBuilder first, second;
             Item(first, dump, 1, NLM_F_MULTI | NLM_F_DUMP_INTR);
             Item(second, dump, 2).Done();
             // Dropping two bytes cuts the final NLMSG_DONE, and failure outranks the earlier
             // interruption.
             second.Bytes.resize(second.Bytes.size() - 2);
             return TDatagrams{first.Bytes, second.Bytes};
         },
         {TDumpProgress::More, TDumpProgress::Failed}},
        {"the same reply without the flag is complete",
         [](TDump dump) {
             TReplyBuilder first, second;
             Item(first, dump, 1);
             Item(first, dump, 2);
             // Same layout as the first case without the flag, as a control.
             Item(second, dump, 3).Done();
             return TDatagrams{first.Bytes, second.Bytes};
         },
         {TDumpProgress::More, TDumpProgress::Done}},
    };
    for (TDump dump : AllDumps)
        for (const auto &c : cases)
            EXPECT_EQ(ParseReply(dump, c.build(dump)).Progress, c.expected)
                << NameOf(dump) << ": " << c.name;
}

// What an older request left on the kept socket (another sequence number) is passed over,
// whatever it says, and the reply to ours is read as if it were alone.
TEST(InterruptedDumpTest, MessagesOfAnOlderRequestArePassedOver)
{
    // Sequence 41 on the same port.
    constexpr TDumpState Older{Request.Sequence - 1, Request.PortId, false};
    for (TDump dump : AllDumps) {
        TReplyBuilder older, ours;
        // The older request contributes a flagged row, an error NLMSG_DONE and an NLMSG_ERROR. Any
        // of these would count if the sequence number were ignored.
        Item(older, dump, 5, NLM_F_MULTI | NLM_F_DUMP_INTR, Older);
        older.Message(NLMSG_DONE, int32_t(-ENOMEM), NLM_F_MULTI, Older);
        older.Message(NLMSG_ERROR, nlmsgerr{-EINVAL, {}}, 0, Older);
        Item(ours, dump, 1);
        Item(ours, dump, 2).Done();
        // The older datagram alone reports More and contributes no row, so index 5 never appears.
        const TParsed parsed = ParseReply(dump, {older.Bytes, ours.Bytes});
        EXPECT_EQ(parsed.Progress, (std::vector{TDumpProgress::More, TDumpProgress::Done}))
            << NameOf(dump);
        EXPECT_EQ(parsed.Indexes, (std::vector<uint32_t>{1, 2})) << NameOf(dump);
    }
}

// Link notifications as the RTNLGRP_LINK group sends them: sequence and port 0.
constexpr TDumpState Notification{0, 0, false};

// Flags 0 and sequence and port 0, as a multicast notification carries them.
TReplyBuilder &Notify(TReplyBuilder &reply, uint16_t type, int index)
{
    ifinfomsg info{};
    info.ifi_index = index;
    return reply.Message(type, info, 0, Notification).Text(IFLA_IFNAME, "eth0");
}

TReplyBuilder GoodNotifications()
{
    TReplyBuilder reply;
    Notify(reply, RTM_NEWLINK, 4);
    // An address message on the same socket adds no change.
    reply.Message(RTM_NEWADDR, ifaddrmsg{}, 0, Notification); // not a link: passed over
    // RTM_DELLINK gives a change marked deleted. The later RTM_NEWLINK for index 7 is kept as a
    // separate entry.
    Notify(reply, RTM_DELLINK, 7);
    // NLMSG_NOOP is skipped.
    reply.Message(NLMSG_NOOP, uint32_t(0), 0, Notification);
    Notify(reply, RTM_NEWLINK, 7);
    return reply;
}

TEST(LinkNotificationTest, ReadsEveryChangeInItsOrder)
{
    const TReplyBuilder reply = GoodNotifications();
    // The preexisting entry stays first, showing the parser appends rather than clearing.
    std::vector<TLinkChange> changes{{99, false}};
    ASSERT_TRUE(ParseLinkNotifications(TExactBuffer(reply.Bytes).Span(), changes));
    ASSERT_EQ(changes.size(), 4u) << "appended to what was there";
    const std::pair<uint32_t, bool> expected[] = {{99, false}, {4, false}, {7, true}, {7, false}};
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].Index, expected[i].first) << i;
        EXPECT_EQ(changes[i].Deleted, expected[i].second) << i;
    }
}

TEST(LinkNotificationTest, AMalformedOrLossyDatagramIsReported)
{
    const struct
    {
        std::string name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"payload shorter than ifinfomsg",
         TReplyBuilder().Message(RTM_NEWLINK, uint64_t(4), 0, Notification).Bytes},
        {"length past the datagram",
         TReplyBuilder().Message(RTM_DELLINK, ifinfomsg{}, 0, Notification).Length(200).Bytes},
        {"length below the header",
         TReplyBuilder().Message(RTM_NEWLINK, ifinfomsg{}, 0, Notification).Length(4).Bytes},
        {"NLMSG_OVERRUN",
         TReplyBuilder().Message(NLMSG_OVERRUN, uint32_t(0), 0, Notification).Bytes},
        {"NLMSG_ERROR", TReplyBuilder().Error(-ENOBUFS).Bytes},
    };
    for (const auto &c : cases) {
        std::vector<TLinkChange> changes;
        EXPECT_FALSE(ParseLinkNotifications(TExactBuffer(c.bytes).Span(), changes)) << c.name;
    }

    // Every cut: between messages it is a shorter good datagram, anywhere else it is malformed.
    const TReplyBuilder reply = GoodNotifications();
    const std::set<size_t> boundaries(reply.Starts.begin(), reply.Starts.end());
    for (size_t size = 0; size < reply.Bytes.size(); ++size) {
        std::vector<TLinkChange> changes;
        // Cutting at 0 gives an empty datagram, which succeeds with no changes.
        EXPECT_EQ(ParseLinkNotifications(TExactBuffer(reply.Bytes, size).Span(), changes),
                  boundaries.count(size) > 0)
            << "cut at " << size;
    }
}

} // namespace
