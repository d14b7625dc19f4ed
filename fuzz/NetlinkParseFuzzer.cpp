// The netlink readers (rtnetlink and socket diagnostics) on any datagram: no read outside it, no
// fault, rows that fit their fields, and the same result whether a reply comes in one datagram or
// in two, aligned or not.
//
// Input: the datagram itself. The dump it answers takes the sequence number and port id of
// its first header, so that the readers get past the check of whose reply it is; later
// headers that the fuzzer changes reach the messages of older requests and of other ports.
// The input also names an interface and its alias for SetDescription.

#include "platform/NetlinkParse.h"
#include "platform/SocketDiagParse.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TBytes = std::span<const uint8_t>;

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "rtnetlink property broken: %s\n", what);
        std::abort();
    }
}

TDumpState RequestOf(TBytes datagram)
{
    TDumpState dump;
    if (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        dump.Sequence = header.nlmsg_seq;
        dump.PortId = header.nlmsg_pid;
    }
    return dump;
}

// Where a reader that takes one datagram at a time sees the first message end; the whole
// datagram when its first header is not even whole.
size_t FirstMessageEnd(TBytes datagram)
{
    if (datagram.size() < sizeof(nlmsghdr))
        return datagram.size();
    nlmsghdr header;
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size())
        return datagram.size();
    return std::min(datagram.size(), (size_t(header.nlmsg_len) + 3) & ~size_t(3));
}

bool Same(const TNetlinkLink &a, const TNetlinkLink &b)
{
    return a.Name == b.Name && a.Row.dwIndex == b.Row.dwIndex && a.Row.dwSpeed == b.Row.dwSpeed
        && a.Row.dwPhysAddrLen == b.Row.dwPhysAddrLen && a.Row.bPhysAddr == b.Row.bPhysAddr
        && a.Row.dwInOctets == b.Row.dwInOctets && a.Row.dwOutOctets == b.Row.dwOutOctets
        && a.Row.dwDescrLen == b.Row.dwDescrLen && a.Row.bDescr == b.Row.bDescr;
}

bool Same(const TLinkCounters &a, const TLinkCounters &b)
{
    return a.Index == b.Index && a.InOctets == b.InOctets && a.OutOctets == b.OutOctets;
}

bool Same(const TMibIPAddrRow &a, const TMibIPAddrRow &b)
{
    return a.dwAddr == b.dwAddr && a.dwIndex == b.dwIndex;
}

bool Same(const TLinkChange &a, const TLinkChange &b)
{
    return a.Index == b.Index && a.Deleted == b.Deleted;
}

bool Same(const TSocketReading &a, const TSocketReading &b)
{
    return a == b;
}

template<typename TRow> bool SameRows(const std::vector<TRow> &a, const std::vector<TRow> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TRow &x, const TRow &y) { return Same(x, y); });
}

void CheckLinkRow(const TNetlinkLink &link)
{
    const TMibIfRow &row = link.Row;
    Check(row.dwPhysAddrLen <= row.bPhysAddr.size(), "hardware address longer than its field");
    Check(row.dwDescrLen >= 1 && row.dwDescrLen <= row.bDescr.size(),
          "description length outside its field");
    const std::string_view description(row.bDescr.data(), row.dwDescrLen - 1);
    Check(row.bDescr[row.dwDescrLen - 1] == 0 && description.find('\0') == description.npos,
          "description not ended by its zero");
    Check(description.starts_with(link.Name)
              || std::string_view(link.Name).starts_with(description),
          "description does not start with the name");
}

// A copy that starts one byte past an aligned address and ends exactly where the input ends.
class TMisalignedCopy
{
public:
    explicit TMisalignedCopy(TBytes bytes)
        : Buffer(new uint8_t[bytes.size() + 1])
        , Size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), Buffer.get() + 1);
    }
    TBytes Span() const { return {Buffer.get() + 1, Size}; }

private:
    std::unique_ptr<uint8_t[]> Buffer;
    size_t Size;
};

// One dump reader on the datagram as it is, on a misaligned copy, and in two datagrams split
// after the first message: the progress and the rows must agree.
template<typename TRow, typename TParse>
std::vector<TRow> CheckDumpReader(TBytes datagram, TParse parse)
{
    const TDumpState request = RequestOf(datagram);

    TDumpState whole = request;
    std::vector<TRow> rows;
    const TDumpProgress progress = parse(datagram, whole, rows);

    TDumpState misaligned = request;
    std::vector<TRow> misalignedRows;
    const TMisalignedCopy copy(datagram);
    Check(parse(copy.Span(), misaligned, misalignedRows) == progress
              && SameRows(rows, misalignedRows),
          "a misaligned datagram reads differently");

    const size_t split = FirstMessageEnd(datagram);
    TDumpState twoParts = request;
    std::vector<TRow> twoPartRows;
    TDumpProgress twoPartProgress = parse(datagram.first(split), twoParts, twoPartRows);
    if (twoPartProgress == TDumpProgress::More)
        twoPartProgress = parse(datagram.subspan(split), twoParts, twoPartRows);
    Check(twoPartProgress == progress && SameRows(rows, twoPartRows),
          "a reply split in two datagrams reads differently");
    Check(twoParts.Interrupted == whole.Interrupted, "the interruption is lost between datagrams");
    return rows;
}

// A reader of notifications (link changes, ends of sockets) on the datagram as it is, on a
// misaligned copy, and in two datagrams split after the first message.
template<typename TRow, typename TParse> void CheckNotifications(TBytes datagram, TParse parse)
{
    std::vector<TRow> changes;
    const bool ok = parse(datagram, changes);

    std::vector<TRow> misalignedChanges;
    const TMisalignedCopy copy(datagram);
    Check(parse(copy.Span(), misalignedChanges) == ok && SameRows(changes, misalignedChanges),
          "misaligned notifications read differently");

    const size_t split = FirstMessageEnd(datagram);
    std::vector<TRow> twoPartChanges;
    bool twoPartOk = parse(datagram.first(split), twoPartChanges);
    if (twoPartOk)
        twoPartOk = parse(datagram.subspan(split), twoPartChanges);
    Check(twoPartOk == ok && SameRows(changes, twoPartChanges),
          "notifications split in two datagrams read differently");
}

void CheckSocket(const TSocketReading &socket)
{
    Check(socket.Family == AF_INET || socket.Family == AF_INET6, "a socket of another family");
    if (socket.Family == AF_INET)
        Check(std::all_of(socket.Source.begin() + 4, socket.Source.end(),
                          [](uint8_t b) { return b == 0; })
                  && std::all_of(socket.Destination.begin() + 4, socket.Destination.end(),
                                 [](uint8_t b) { return b == 0; }),
              "an IPv4 address wider than 4 bytes");
    // Counters come in the order of tcp_info: a later one never without an earlier one.
    Check(!socket.BytesReceived || socket.BytesAcked, "bytes received without bytes acked");
    Check(!socket.SegmentsIn || socket.SegmentsOut, "segments in without segments out");
    Check(!socket.SegmentsOut || socket.BytesReceived, "segments without bytes received");
}

// The first byte says how long the name is (in steps of four bytes); the alias is the rest.
void CheckDescription(TBytes input)
{
    if (input.empty())
        return;
    const TBytes rest = input.subspan(1);
    const size_t nameLength = std::min(rest.size(), size_t(input[0]) * 4);
    const std::string name(rest.begin(), rest.begin() + std::ptrdiff_t(nameLength));
    const std::string alias(rest.begin() + std::ptrdiff_t(nameLength), rest.end());
    const std::string text = alias.empty() ? name : name + " (" + alias + ")";

    TMibIfRow row;
    row.bDescr.fill('x');
    SetDescription(row, name, alias);
    Check(row.dwDescrLen >= 1 && row.dwDescrLen <= row.bDescr.size(),
          "description length outside its field");
    const size_t length = row.dwDescrLen - 1;
    Check(std::string_view(row.bDescr.data(), length) == std::string_view(text).substr(0, length),
          "description is not the start of name and alias");
    Check(std::all_of(row.bDescr.begin() + std::ptrdiff_t(length), row.bDescr.end(),
                      [](char c) { return c == 0; }),
          "bytes after the description are not zero");
    if (length < text.size()) {
        // At most three bytes of a character that does not fit are given up.
        const bool continuation = (uint8_t(text[length]) & 0xC0) == 0x80;
        Check(length >= row.bDescr.size() - 4 && (!continuation || length == row.bDescr.size() - 4),
              "description cut inside a character or shorter than it needs to be");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const TBytes datagram(data, size);
    const std::vector<TNetlinkLink> links = CheckDumpReader<TNetlinkLink>(
        datagram, [](TBytes bytes, TDumpState &dump, std::vector<TNetlinkLink> &rows) {
            return ParseLinkDatagram(bytes, dump, rows);
        });
    for (const TNetlinkLink &link : links)
        CheckLinkRow(link);
    CheckDumpReader<TLinkCounters>(
        datagram, [](TBytes bytes, TDumpState &dump, std::vector<TLinkCounters> &rows) {
            return ParseStatsDatagram(bytes, dump, rows);
        });
    CheckDumpReader<TMibIPAddrRow>(datagram,
                                   [](TBytes bytes, TDumpState &dump, TMibIPAddrArray &rows) {
                                       return ParseAddressDatagram(bytes, dump, rows);
                                   });
    CheckNotifications<TLinkChange>(datagram, [](TBytes bytes, std::vector<TLinkChange> &rows) {
        return ParseLinkNotifications(bytes, rows);
    });
    const std::vector<TSocketReading> sockets = CheckDumpReader<TSocketReading>(
        datagram, [](TBytes bytes, TDumpState &dump, std::vector<TSocketReading> &rows) {
            return ParseSocketDatagram(bytes, dump, rows);
        });
    for (const TSocketReading &socket : sockets)
        CheckSocket(socket);
    CheckNotifications<TSocketReading>(datagram,
                                       [](TBytes bytes, std::vector<TSocketReading> &rows) {
                                           return ParseSocketEnds(bytes, rows);
                                       });
    CheckDescription(datagram);
    return 0;
}
