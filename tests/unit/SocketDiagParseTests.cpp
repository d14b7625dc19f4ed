/*
 * Tests the sock_diag netlink parser with replies built byte by byte. Helpers lay out nlmsghdr,
 * inet_diag_msg and rtattr records, each padded to four bytes, and Join concatenates them into one
 * datagram. State gives the sequence number and port id that ParseSocketDatagram checks a dump
 * reply against. The tests cover a full dump ended by NLMSG_DONE, shortened tcp_info, malformed
 * replies, socket-end announcements read by ParseSocketEnds, and the layout of the request from
 * SocketDumpRequest.
 */
#include "platform/SocketDiagParse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace {

using TBytes = std::vector<uint8_t>;

// Default sequence number and port id of every reply message, matched by State.
constexpr uint32_t Sequence = 42;
constexpr uint32_t Port = 1234;

// Pads the buffer to a multiple of four after the copy, e.g. 6 bytes grow to (6 + 3) & ~3 = 8.
void Append(TBytes &bytes, const void *data, size_t size)
{
    const auto *from = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), from, from + size);
    bytes.resize((bytes.size() + 3) & ~size_t(3));
}

TBytes Attribute(uint16_t type, const TBytes &value)
{
    // rta_len counts the header and the unpadded value, with padding added after it, e.g. a 2-byte
    // value gives rta_len 6 in 8 bytes.
    const rtattr header{uint16_t(sizeof(rtattr) + value.size()), type};
    TBytes bytes;
    Append(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.resize((bytes.size() + 3) & ~size_t(3));
    return bytes;
}

// tcp_info as a kernel of our headers sends it, cut to `size` bytes as an older one would.
TBytes TcpInfo(uint64_t acked, uint64_t received, uint32_t out, uint32_t in,
               size_t size = sizeof(tcp_info))
{
    // Value-initialized so that every field the test does not set is zero.
    tcp_info info{};
    info.tcpi_bytes_acked = acked;
    info.tcpi_bytes_received = received;
    info.tcpi_segs_out = out;
    info.tcpi_segs_in = in;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&info);
    // Only the first size bytes are kept, so the counters at or past that offset are absent.
    return TBytes(bytes, bytes + size);
}

// The 8-byte id in native byte order, as the attribute carries it.
TBytes Cgroup(uint64_t id)
{
    TBytes value(sizeof id);
    std::memcpy(value.data(), &id, sizeof id);
    return Attribute(INET_DIAG_CGROUP_ID, value);
}

TBytes Message(uint16_t type, const TBytes &body, uint32_t sequence = Sequence,
               uint32_t port = Port)
{
    // nlmsg_len counts the header and the body; NLM_F_MULTI marks a part of a multipart dump.
    const nlmsghdr header{uint32_t(sizeof(nlmsghdr) + body.size()), type, NLM_F_MULTI, sequence,
                          port};
    TBytes bytes;
    Append(bytes, &header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.resize((bytes.size() + 3) & ~size_t(3));
    return bytes;
}

// Source and Destination are raw bytes copied into the 16-byte address fields: four for IPv4,
// sixteen for IPv6, or none to leave them zero.
struct TSocketSpec
{
    uint8_t Family = AF_INET;
    uint8_t State = 1;
    uint64_t Cookie = 0;
    TBytes Source, Destination;
    uint16_t SourcePort = 0, DestinationPort = 0;
    uint32_t Uid = 0, Inode = 0;
    std::vector<TBytes> Attributes;
};

TBytes SocketMessage(const TSocketSpec &spec, uint32_t sequence = Sequence, uint32_t port = Port)
{
    inet_diag_msg message{};
    message.idiag_family = spec.Family;
    message.idiag_state = spec.State;
    // Ports travel in network byte order.
    message.id.idiag_sport = htons(spec.SourcePort);
    message.id.idiag_dport = htons(spec.DestinationPort);
    // An empty address leaves the field zero (memcpy from an empty vector's null data is
    // undefined).
    std::copy(spec.Source.begin(), spec.Source.end(),
              reinterpret_cast<uint8_t *>(message.id.idiag_src));
    std::copy(spec.Destination.begin(), spec.Destination.end(),
              reinterpret_cast<uint8_t *>(message.id.idiag_dst));
    // The cookie is split into two 32-bit words, low word first; the first test checks that both
    // are joined again.
    message.id.idiag_cookie[0] = uint32_t(spec.Cookie);
    message.id.idiag_cookie[1] = uint32_t(spec.Cookie >> 32);
    message.idiag_uid = spec.Uid;
    message.idiag_inode = spec.Inode;
    TBytes body;
    Append(body, &message, sizeof message);
    for (const TBytes &attribute : spec.Attributes)
        body.insert(body.end(), attribute.begin(), attribute.end());
    return Message(SOCK_DIAG_BY_FAMILY, body, sequence, port);
}

// NLMSG_DONE carries a zero int32 as its body.
TBytes Done()
{
    const int32_t code = 0;
    TBytes body(sizeof code);
    return Message(NLMSG_DONE, body);
}

TBytes Join(std::initializer_list<TBytes> parts)
{
    TBytes all;
    for (const TBytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The state a dump request would have left, so that replies with Sequence and Port are accepted.
TDumpState State()
{
    TDumpState dump;
    dump.Sequence = Sequence;
    dump.PortId = Port;
    return dump;
}

TEST(SocketDiagParseTest, ADumpGivesEverySocketWithItsCountersAndCgroup)
{
    // The first socket's cookie has 11 in its low word and 7 in its high word; its received count
    // needs more than 32 bits. The IPv6 socket carries no attributes at all.
    const TBytes reply = Join({
        SocketMessage(
            {AF_INET,
             1,
             (uint64_t(7) << 32) + 11,
             {10, 1, 0, 1},
             {10, 1, 0, 2},
             40000,
             443,
             1000,
             5555,
             {Attribute(INET_DIAG_INFO, TcpInfo(1001, 52'000'000'000, 40, 900)), Cgroup(4242)}}),
        SocketMessage({AF_INET6, 7, 12, TBytes(16, 0xfe), TBytes(16, 0x01), 22, 51000, 0, 0, {}}),
        Done(),
    });
    TDumpState dump = State();
    std::vector<TSocketReading> sockets;
    // One datagram holding both sockets and the end gives Done.
    ASSERT_EQ(ParseSocketDatagram(reply, dump, sockets), TDumpProgress::Done);
    ASSERT_EQ(sockets.size(), 2u);

    const TSocketReading &v4 = sockets[0];
    EXPECT_EQ(v4.Cookie, (uint64_t(7) << 32) + 11) << "both halves of the cookie";
    EXPECT_EQ(v4.Family, AF_INET);
    EXPECT_EQ(v4.State, 1);
    // An IPv4 address fills the first four of the sixteen bytes, and the rest stay zero.
    EXPECT_EQ(TBytes(v4.Source.begin(), v4.Source.end()),
              TBytes({10, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v4.Destination[3], 2);
    EXPECT_EQ(v4.SourcePort, 40000);
    EXPECT_EQ(v4.DestinationPort, 443);
    EXPECT_EQ(v4.UserId, 1000u);
    EXPECT_EQ(v4.Inode, 5555u);
    EXPECT_EQ(v4.CgroupId, 4242u);
    EXPECT_EQ(v4.BytesAcked, 1001u);
    EXPECT_EQ(v4.BytesReceived, 52'000'000'000u) << "64 bits";
    EXPECT_EQ(v4.SegmentsOut, 40u);
    EXPECT_EQ(v4.SegmentsIn, 900u);

    const TSocketReading &v6 = sockets[1];
    EXPECT_EQ(v6.Family, AF_INET6);
    EXPECT_EQ(TBytes(v6.Source.begin(), v6.Source.end()), TBytes(16, 0xfe));
    // Absent attributes leave the optional fields empty, not zero.
    EXPECT_FALSE(v6.CgroupId) << "not sent";
    EXPECT_FALSE(v6.BytesReceived) << "no tcp_info";
}

// An older kernel sends a shorter tcp_info: what it has is read, what it lacks is unknown,
// never read from past its end.
TEST(SocketDiagParseTest, AShorterTcpInfoGivesTheCountersItReaches)
{
    // Each Size cuts the tcp_info at the offset of one field, so that field and those after it are
    // missing; the last row adds the four bytes of tcpi_segs_in.
    const struct
    {
        size_t Size;
        bool Acked, Received, Out, In;
    } cases[] = {
        {offsetof(tcp_info, tcpi_bytes_acked), false, false, false, false},
        {offsetof(tcp_info, tcpi_bytes_received), true, false, false, false},
        {offsetof(tcp_info, tcpi_segs_out), true, true, false, false},
        {offsetof(tcp_info, tcpi_segs_in), true, true, true, false},
        {offsetof(tcp_info, tcpi_segs_in) + 4, true, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Size);
        TDumpState dump = State();
        std::vector<TSocketReading> sockets;
        ASSERT_EQ(
            ParseSocketDatagram(
                Join({SocketMessage({AF_INET,
                                     1,
                                     1,
                                     {},
                                     {},
                                     1,
                                     2,
                                     0,
                                     0,
                                     {Attribute(INET_DIAG_INFO, TcpInfo(5, 6, 7, 8, c.Size))}}),
                      Done()}),
                dump, sockets),
            TDumpProgress::Done);
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].BytesAcked.has_value(), c.Acked);
        EXPECT_EQ(sockets[0].BytesReceived.has_value(), c.Received);
        EXPECT_EQ(sockets[0].SegmentsOut.has_value(), c.Out);
        EXPECT_EQ(sockets[0].SegmentsIn.has_value(), c.In);
    }
}

TEST(SocketDiagParseTest, AMalformedReplyFails)
{
    // The body is four bytes shorter than an inet_diag_msg.
    TBytes shortMessage = Message(SOCK_DIAG_BY_FAMILY, TBytes(sizeof(inet_diag_msg) - 4));
    // A cgroup attribute of 2 bytes, not 8.
    TBytes wrongCgroup = SocketMessage(
        {AF_INET, 1, 1, {}, {}, 1, 2, 0, 0, {Attribute(INET_DIAG_CGROUP_ID, {1, 2})}});
    TBytes overlongAttribute = SocketMessage({AF_INET, 1, 1, {}, {}, 1, 2, 0, 0, {}});
    // An attribute that claims 200 bytes where only its header follows; nlmsg_len is corrected so
    // that only the attribute is at fault.
    const rtattr beyond{200, INET_DIAG_INFO};
    Append(overlongAttribute, &beyond, sizeof beyond);
    reinterpret_cast<nlmsghdr *>(overlongAttribute.data())->nlmsg_len = overlongAttribute.size();
    // A socket family other than IPv4 or IPv6.
    TBytes otherFamily = SocketMessage({AF_UNIX, 1, 1, {}, {}, 1, 2, 0, 0, {}});
    // Each reply is followed by Done, so the failure comes from the reply itself and not from a
    // dump left unended.
    for (const TBytes &reply : {shortMessage, wrongCgroup, overlongAttribute, otherFamily}) {
        TDumpState dump = State();
        std::vector<TSocketReading> sockets;
        EXPECT_EQ(ParseSocketDatagram(Join({reply, Done()}), dump, sockets), TDumpProgress::Failed);
    }
}

// The destroy groups announce each socket's end with its last counters; a lost announcement
// makes the rest unknown, and what came before it is kept.
TEST(SocketDiagParseTest, EndsAreReadUntilALossIsAnnounced)
{
    // Announcements carry sequence number and port id 0, tied to no request.
    const TBytes first = SocketMessage({AF_INET,
                                        7,
                                        99,
                                        {127, 0, 0, 1},
                                        {127, 0, 0, 1},
                                        8080,
                                        41000,
                                        1000,
                                        0,
                                        {Attribute(INET_DIAG_INFO, TcpInfo(70, 80, 3, 4))}},
                                       0, 0);
    const TBytes second = SocketMessage({AF_INET6, 7, 100, {}, {}, 1, 2, 0, 0, {}}, 0, 0);
    std::vector<TSocketReading> ended;
    // Two announcements without a loss give true and both sockets.
    EXPECT_TRUE(ParseSocketEnds(Join({first, second}), ended));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].Cookie, 99u);
    EXPECT_EQ(ended[0].BytesReceived, 80u);
    EXPECT_EQ(ended[1].Cookie, 100u);

    // Either message type in the middle marks a loss: the result is false, the socket before it is
    // kept, and the one after it is dropped.
    for (const uint16_t loss : {uint16_t(NLMSG_OVERRUN), uint16_t(NLMSG_ERROR)}) {
        ended.clear();
        EXPECT_FALSE(
            ParseSocketEnds(Join({first, Message(loss, TBytes(20), 0, 0), second}), ended));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].Cookie, 99u);
    }
}

TEST(SocketDiagParseTest, TheRequestAsksForEveryTcpSocketWithItsInfo)
{
    // Asks for IPv6 with sequence number 7.
    const std::vector<uint8_t> request = SocketDumpRequest(AF_INET6, 7);
    // A header and one inet_diag_req_v2, with nothing after them.
    ASSERT_EQ(request.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    inet_diag_req_v2 asked;
    std::memcpy(&asked, request.data() + sizeof header, sizeof asked);
    EXPECT_EQ(header.nlmsg_len, request.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, 7u);
    EXPECT_EQ(asked.sdiag_family, AF_INET6);
    EXPECT_EQ(asked.sdiag_protocol, IPPROTO_TCP);
    // Extension bits are numbered from one, so INET_DIAG_INFO is bit INET_DIAG_INFO - 1.
    EXPECT_EQ(asked.idiag_ext, 1 << (INET_DIAG_INFO - 1));
    // State bits are indexed by the kernel's TCP state numbers: 1 is established, 10 listening and
    // 8 close-wait.
    EXPECT_EQ(asked.idiag_states & (1u << 1), 1u << 1) << "established";
    EXPECT_EQ(asked.idiag_states & (1u << 10), 1u << 10) << "listening";
    EXPECT_EQ(asked.idiag_states & (1u << 8), 1u << 8) << "close-wait";
}

} // namespace
