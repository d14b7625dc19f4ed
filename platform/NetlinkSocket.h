#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum class TReceived { Datagram, Nothing, Overflow, Failed };

// A netlink socket (rtnetlink, socket diagnostics) bound to a port of its own, with a buffer
// that takes every datagram whole.
class TNetlinkSocket
{
public:
    // protocol: NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...; groups: the multicast groups 1 to 32 as a
    // bit mask. A blocking socket waits at most 2 s for the kernel: the poll runs on the
    // window's thread, and a kernel that never answers must not freeze it.
    bool Open(int protocol, uint32_t groups, int bufferSize, bool nonBlocking);
    // Joins a multicast group by its number (any, also past 32).
    bool Join(uint32_t group);

    void Close() { Fd.Reset(); }
    bool IsOpen() const { return Fd.Valid(); }
    uint32_t PortId() const { return Port; }

    bool Send(const void *message, size_t size);

    // The next datagram from the kernel, valid until the next call. Nothing: a non-blocking
    // socket has none waiting (a blocking one that waits in vain has Failed). Overflow: the
    // kernel dropped messages for want of room; the socket goes on.
    TReceived Receive(std::span<const uint8_t> &datagram);

private:
    TReceived Failure() const;

    TUniqueFd Fd;
    uint32_t Port = 0;
    bool NonBlocking = false;
    std::vector<uint8_t> Buffer;
};
