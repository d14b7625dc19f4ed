#include "platform/NetlinkSocket.h"

#include <cerrno>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// The kernel builds dump datagrams of at most 32 KiB unless one message needs more; a larger
// datagram grows the buffer (see Receive).
constexpr size_t FirstDatagramSize = 64 * 1024;

} // namespace

bool TNetlinkSocket::Open(int protocol, uint32_t groups, int bufferSize, bool nonBlocking)
{
    Close();
    TUniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                          protocol));
    if (!fd.Valid())
        return false;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    const timeval receiveTimeout{2, 0};
    if (!nonBlocking
        && ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout)
            != 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return false;
    socklen_t localSize = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&local), &localSize) != 0
        || localSize != sizeof local)
        return false;
    Fd = std::move(fd);
    Port = local.nl_pid;
    NonBlocking = nonBlocking;
    if (Buffer.empty())
        Buffer.resize(FirstDatagramSize);
    return true;
}

bool TNetlinkSocket::Join(uint32_t group)
{
    return ::setsockopt(Fd.Get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
}

bool TNetlinkSocket::Send(const void *message, size_t size)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(Fd.Get(), message, size, 0, reinterpret_cast<const sockaddr *>(&kernel),
                        sizeof kernel);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(size);
}

TReceived TNetlinkSocket::Receive(std::span<const uint8_t> &datagram)
{
    for (;;) {
        // A peek with no room tells the datagram's whole length (MSG_TRUNC), so that the
        // buffer takes it whole: a cut datagram would lose messages without a word.
        const ssize_t size = ::recv(Fd.Get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            return Failure();
        }
        if (size_t(size) > Buffer.size())
            Buffer.resize(size_t(size));
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t received = ::recvfrom(Fd.Get(), Buffer.data(), Buffer.size(), MSG_TRUNC,
                                            reinterpret_cast<sockaddr *>(&sender), &senderSize);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return Failure();
        }
        if (size_t(received) > Buffer.size())
            return TReceived::Failed;
        // Only the kernel speaks for its tables: another process's datagram is not ours.
        if (senderSize != sizeof sender || sender.nl_pid != 0)
            continue;
        datagram = std::span<const uint8_t>(Buffer.data(), size_t(received));
        return TReceived::Datagram;
    }
}

TReceived TNetlinkSocket::Failure() const
{
    if (errno == ENOBUFS)
        return TReceived::Overflow;
    if (NonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK))
        return TReceived::Nothing;
    return TReceived::Failed;
}
