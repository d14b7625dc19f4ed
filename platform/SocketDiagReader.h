#pragma once

#include "platform/NetlinkSocket.h"
#include "platform/SocketDiagParse.h"

#include <QString>

#include <vector>

// Where the TCP sockets of the machine come from: the kernel's socket diagnostics, or a test's
// fabricated readings.
class TSocketSource
{
public:
    virtual ~TSocketSource() = default;
    virtual bool ReadSockets(std::vector<TSocketReading> &sockets) = 0;
    virtual bool ReadEnds(std::vector<TSocketReading> &ended) = 0;
    virtual QString Error() const = 0;
};

// The TCP sockets of the machine as the socket-diagnostics family tells them to any user,
// without privilege: a dump of every socket with its tcp_info and its cgroup, and the ends
// that the destroy groups announce with each socket's last counters, so that a socket that
// closes between two dumps loses nothing. Not thread-safe: one thread polls.
class TSocketDiagReader : public TSocketSource
{
public:
    TSocketDiagReader();

    // Every TCP socket of both families, the listening ones included (State TCP_LISTEN); false,
    // with Error(), when the kernel refuses the dump (no socket diagnostics, or no TCP module
    // for it).
    bool ReadSockets(std::vector<TSocketReading> &sockets) override;

    // Appends the sockets that ended since the last call. False when ends were lost (a burst
    // beyond the socket's buffer) or cannot be followed at all (Error() says why): which
    // sockets ended is then unknown for this interval.
    bool ReadEnds(std::vector<TSocketReading> &ended) override;

    // What does not work, in one line; empty while everything does.
    QString Error() const override;

private:
    bool Dump(uint8_t family, std::vector<TSocketReading> &sockets);
    bool FollowEnds();

    TNetlinkSocket Dumps;
    TNetlinkSocket Ends;
    uint32_t NextSequence = 1;
    QString DumpError;
    QString EndsError;
};
