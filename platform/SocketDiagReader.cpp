/*
 * Lists TCP sockets through two netlink sockets of the socket-diagnostics family. Dumps sends one
 * dump request per family and reads replies until the dump is done, retrying one that was
 * interrupted. Ends joins the IPv4 and IPv6 TCP destroy groups and is drained on each ReadEnds.
 * Each socket keeps its own error string, and a socket left in doubt is closed so that the next
 * call opens a new one.
 */
#include "platform/SocketDiagReader.h"

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

namespace {

// A dump of thousands of sockets, or the ends of a burst of short connections, fits.
constexpr int DumpBufferSize = 1 << 20;
// 1 << 20 is 1 MiB for a dump; 4 << 20 is 4 MiB for the ends, which pile up between two reads.
constexpr int EndsBufferSize = 4 << 20;
// A socket that opens or closes during a dump interrupts it; read again at once, it nearly
// always succeeds.
constexpr int Tries = 5;

// This reads errno, so it must be called right after the failing call, before anything else can
// change errno.
QString SystemError(const char *what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ")
        + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

TSocketDiagReader::TSocketDiagReader()
{
    // Ends are followed from construction on, so ends that come before the first ReadEnds are
    // kept. A failure here only records EndsError, and ReadEnds tries again.
    FollowEnds();
}

bool TSocketDiagReader::FollowEnds()
{
    if (Ends.IsOpen())
        return true;
    if (!Ends.Open(NETLINK_SOCK_DIAG, 0, EndsBufferSize, true)) {
        EndsError = SystemError("The socket diagnostics cannot be opened");
        return false;
    }
    if (!Ends.Join(SKNLGRP_INET_TCP_DESTROY) || !Ends.Join(SKNLGRP_INET6_TCP_DESTROY)) {
        EndsError = SystemError("The ends of TCP connections cannot be followed");
        // Closing here makes the next FollowEnds open a new socket instead of reporting success
        // for one that is in neither group.
        Ends.Close();
        return false;
    }
    EndsError.clear();
    return true;
}

bool TSocketDiagReader::Dump(uint8_t family, std::vector<TSocketReading> &sockets)
{
    // Readings already in the vector (the IPv4 ones when IPv6 is dumped) are kept; each attempt
    // cuts the vector back to this size before it reads.
    const size_t before = sockets.size();
    for (int attempt = 0; attempt < Tries; ++attempt) {
        if (!Dumps.IsOpen() && !Dumps.Open(NETLINK_SOCK_DIAG, 0, DumpBufferSize, false)) {
            DumpError = SystemError("The socket diagnostics cannot be opened");
            return false;
        }
        // Each attempt gets a new sequence number, which both the request and the dump state
        // carry.
        TDumpState dump{NextSequence++, Dumps.PortId(), false};
        const std::vector<uint8_t> request = SocketDumpRequest(family, dump.Sequence);
        if (!Dumps.Send(request.data(), request.size())) {
            DumpError = SystemError("The TCP sockets cannot be listed");
            Dumps.Close();
            return false;
        }
        sockets.resize(before);
        TDumpProgress progress = TDumpProgress::More;
        while (progress == TDumpProgress::More) {
            std::span<const uint8_t> datagram;
            if (Dumps.Receive(datagram) != TReceived::Datagram) {
                DumpError = SystemError("The TCP sockets cannot be listed");
                Dumps.Close();
                return false;
            }
            progress = ParseSocketDatagram(datagram, dump, sockets);
        }
        if (progress == TDumpProgress::Done) {
            DumpError.clear();
            return true;
        }
        // Anything other than Done or Interrupted means the kernel answered with a fault.
        if (progress != TDumpProgress::Interrupted) {
            // What is left on the socket is not to be trusted: a new one for the next dump.
            DumpError = QStringLiteral("The kernel refuses to list the TCP sockets");
            Dumps.Close();
            return false;
        }
    }
    // Reached after Tries (5) interrupted attempts. Dumps stays open, because only interruptions
    // happened.
    DumpError = QStringLiteral("The TCP sockets changed during every listing");
    return false;
}

bool TSocketDiagReader::ReadSockets(std::vector<TSocketReading> &sockets)
{
    sockets.clear();
    // && skips the IPv6 dump once the IPv4 dump has failed.
    return Dump(AF_INET, sockets) && Dump(AF_INET6, sockets);
}

bool TSocketDiagReader::ReadEnds(std::vector<TSocketReading> &ended)
{
    if (!FollowEnds())
        return false;
    // A lost burst or a malformed datagram only clears whole: draining goes on, so later ends are
    // still appended and the socket is emptied.
    bool whole = true;
    for (;;) {
        std::span<const uint8_t> datagram;
        switch (Ends.Receive(datagram)) {
        case TReceived::Nothing:
            return whole;
        case TReceived::Overflow:
            whole = false;
            continue;
        case TReceived::Failed:
            EndsError = SystemError("The ends of TCP connections cannot be read");
            Ends.Close();
            return false;
        case TReceived::Datagram:
            if (!ParseSocketEnds(datagram, ended))
                whole = false;
            continue;
        }
    }
}

QString TSocketDiagReader::Error() const
{
    // A dump error is shown first; the result is empty only when both strings are.
    return !DumpError.isEmpty() ? DumpError : EndsError;
}
