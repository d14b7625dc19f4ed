#pragma once

// The walk through netlink replies that every parser of them shares: messages of a datagram
// and attributes of a message, each length checked against the bytes before it is used.
// Internal to the parsers in platform/.

#include "platform/NetlinkParse.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace NetlinkWalk {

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
inline TBytes After(TBytes payload, size_t size)
{
    return payload.subspan(std::min(Align4(size), payload.size()));
}

inline std::string TextOf(TBytes value)
{
    const auto end = std::find(value.begin(), value.end(), uint8_t(0));
    return std::string(value.begin(), end);
}

enum class TNext { Message, End, Malformed };

// Steps to the next message of a datagram: its header and its payload, both checked to lie
// inside the datagram.
inline TNext NextMessage(TBytes datagram, size_t &offset, nlmsghdr &header, TBytes &payload)
{
    if (offset >= datagram.size())
        return TNext::End;
    const TBytes rest = datagram.subspan(offset);
    if (rest.size() < sizeof(nlmsghdr))
        return TNext::Malformed;
    header = ReadAt<nlmsghdr>(rest, 0);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > rest.size())
        return TNext::Malformed;
    payload = rest.subspan(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    offset += Align4(header.nlmsg_len);
    return TNext::Message;
}

// The codes with which the kernel ends a dump that a concurrent change kept from finishing.
inline bool ChangeExplains(int32_t error)
{
    return error == -EINTR || error == -EAGAIN || error == -EBUSY;
}

// How a dump ends: with a negative error code in NLMSG_DONE or NLMSG_ERROR, or with none.
inline TDumpProgress EndOfDump(TBytes payload, const TDumpState &dump, bool isError)
{
    const bool hasCode = payload.size() >= sizeof(int32_t);
    const int32_t error = hasCode ? ReadAt<int32_t>(payload, 0) : 0;
    if (error < 0)
        return ChangeExplains(error) ? TDumpProgress::Interrupted : TDumpProgress::Failed;
    // An NLMSG_ERROR without an error is an acknowledgement, which a dump never asks for.
    if (isError)
        return TDumpProgress::Failed;
    return dump.Interrupted ? TDumpProgress::Interrupted : TDumpProgress::Done;
}

// Calls onMessage(type, payload) for every message of the dump that is not a control message;
// stops at the first one that it refuses.
template<typename TOnMessage>
TDumpProgress WalkDatagram(TBytes datagram, TDumpState &dump, TOnMessage onMessage)
{
    size_t offset = 0;
    nlmsghdr header{};
    TBytes payload;
    for (;;) {
        switch (NextMessage(datagram, offset, header, payload)) {
        case TNext::End:
            return TDumpProgress::More;
        case TNext::Malformed:
            return TDumpProgress::Failed;
        case TNext::Message:
            break;
        }
        if (header.nlmsg_seq != dump.Sequence)
            continue;
        if (header.nlmsg_pid != dump.PortId)
            return TDumpProgress::Failed;
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            dump.Interrupted = true;
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
            return EndOfDump(payload, dump, false);
        case NLMSG_ERROR:
            return EndOfDump(payload, dump, true);
        case NLMSG_OVERRUN:
            return TDumpProgress::Failed;
        case NLMSG_NOOP:
            break;
        default:
            if (!onMessage(header.nlmsg_type, payload))
                return TDumpProgress::Failed;
        }
    }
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

} // namespace NetlinkWalk
