/*
 * Builds the netlink request for a TCP socket dump and turns the kernel's inet_diag messages into
 * TSocketReading records. ReadSocket decodes one message: the fixed inet_diag_msg header, then its
 * attributes, from which the tcp_info counters and the cgroup id are kept. ParseSocketDatagram
 * passes each dump datagram through WalkDatagram together with the caller's TDumpState.
 * ParseSocketEnds walks a destroy-group datagram itself with NextMessage. A message that fails to
 * decode makes ReadSocket return false and appends nothing for it.
 */
#include "platform/SocketDiagParse.h"
#include "platform/NetlinkWalk.h"

#include <cstddef>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace NetlinkWalk;

// The kernel's TCP states (its net/tcp_states.h), which no header of user space carries beside
// linux/tcp.h's tcp_info.
constexpr unsigned TcpClosing = 11;

// tcp_info has grown over the kernel's versions, and the kernel sends its own size: each
// counter is read when the bytes reach it.
template<typename T> std::optional<T> FieldOf(TBytes info, size_t offset)
{
    // For example, a tcp_info that ends before tcpi_segs_in gives no segment counts, while the
    // byte counters before that offset are still read.
    if (info.size() < offset + sizeof(T))
        return std::nullopt;
    return ReadAt<T>(info, offset);
}

bool ReadSocket(TBytes payload, std::vector<TSocketReading> &sockets)
{
    if (payload.size() < sizeof(inet_diag_msg))
        return false;
    const auto message = ReadAt<inet_diag_msg>(payload, 0);
    // A family other than IPv4 or IPv6 counts as a failed message, not a skipped one.
    if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6)
        return false;
    TSocketReading socket;
    // The cookie comes in two 32-bit halves, low half first: {5, 1} gives 4294967296 + 5 =
    // 4294967301.
    socket.Cookie
        = uint64_t(message.id.idiag_cookie[0]) | uint64_t(message.id.idiag_cookie[1]) << 32;
    socket.Family = message.idiag_family;
    socket.State = message.idiag_state;
    // An IPv4 socket fills only 4 bytes, and the other 12 stay zero, so readings of equal
    // addresses compare equal under the defaulted ==.
    const size_t addressSize = message.idiag_family == AF_INET ? 4 : 16;
    std::memcpy(socket.Source.data(), message.id.idiag_src, addressSize);
    std::memcpy(socket.Destination.data(), message.id.idiag_dst, addressSize);
    // Ports come in network byte order and are stored in host order.
    socket.SourcePort = ntohs(message.id.idiag_sport);
    socket.DestinationPort = ntohs(message.id.idiag_dport);
    socket.Interface = message.id.idiag_if;
    socket.UserId = message.idiag_uid;
    socket.Inode = message.idiag_inode;
    // Attributes follow the fixed header. Types other than the two handled here are accepted
    // unread; a cgroup id of any size other than 8 bytes fails the whole message.
    const bool ok
        = WalkAttributes(After(payload, sizeof(inet_diag_msg)), [&](int type, TBytes value) {
              switch (type) {
              case INET_DIAG_INFO:
                  socket.BytesReceived
                      = FieldOf<uint64_t>(value, offsetof(tcp_info, tcpi_bytes_received));
                  socket.BytesAcked
                      = FieldOf<uint64_t>(value, offsetof(tcp_info, tcpi_bytes_acked));
                  socket.SegmentsIn = FieldOf<uint32_t>(value, offsetof(tcp_info, tcpi_segs_in));
                  socket.SegmentsOut = FieldOf<uint32_t>(value, offsetof(tcp_info, tcpi_segs_out));
                  return true;
              case INET_DIAG_CGROUP_ID:
                  if (value.size() != sizeof(uint64_t))
                      return false;
                  socket.CgroupId = ReadAt<uint64_t>(value, 0);
                  return true;
              default:
                  return true;
              }
          });
    if (!ok)
        return false;
    sockets.push_back(socket);
    return true;
}

} // namespace

std::vector<uint8_t> SocketDumpRequest(uint8_t family, uint32_t sequence)
{
    struct
    {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message{};
    // One message: the length covers the netlink header plus the request.
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.Header.nlmsg_seq = sequence;
    message.Request.sdiag_family = family;
    message.Request.sdiag_protocol = IPPROTO_TCP;
    // idiag_ext is a bit mask in which attribute type n is bit n-1; only tcp_info is asked for.
    message.Request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    // Every state, listening included: a listening socket carries no traffic of its own, but
    // its port tells the connections that it accepted from those that the machine opened.
    message.Request.idiag_states = (1u << (TcpClosing + 1)) - 1;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&message);
    return std::vector<uint8_t>(bytes, bytes + sizeof message);
}

TDumpProgress ParseSocketDatagram(std::span<const uint8_t> datagram, TDumpState &dump,
                                  std::vector<TSocketReading> &sockets)
{
    return WalkDatagram(datagram, dump, [&](uint16_t type, TBytes payload) {
        // Messages of other types are left to WalkDatagram, and the callback accepts them without
        // reading.
        return type != SOCK_DIAG_BY_FAMILY || ReadSocket(payload, sockets);
    });
}

bool ParseSocketEnds(std::span<const uint8_t> datagram, std::vector<TSocketReading> &ended)
{
    size_t offset = 0;
    nlmsghdr header{};
    TBytes payload;
    for (;;) {
        // NextMessage advances offset past each message it returns.
        switch (NextMessage(datagram, offset, header, payload)) {
        case TNext::End:
            return true;
        case TNext::Malformed:
            return false;
        case TNext::Message:
            break;
        }
        switch (header.nlmsg_type) {
        case SOCK_DIAG_BY_FAMILY:
            if (!ReadSocket(payload, ended))
                return false;
            break;
        // Nothing is asked on this socket: an error or an overrun means that something was lost.
        case NLMSG_ERROR:
        case NLMSG_OVERRUN:
            return false;
        // Messages of any other type are passed over.
        default:
            break;
        }
    }
}
