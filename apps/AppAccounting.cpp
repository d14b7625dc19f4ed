#include "apps/AppAccounting.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The kernel's TCP states (its net/tcp_states.h).
enum : uint8_t {
    TcpSynSent = 2,
    TcpFinWait2 = 5,
    TcpTimeWait = 6,
    TcpClose = 7,
    TcpCloseWait = 8,
    TcpLastAck = 9,
    TcpListen = 10,
    TcpClosing = 11,
};

// The states in which the peer's FIN has been received, and so counted in tcpi_bytes_received.
bool PeerFinIn(uint8_t state)
{
    return state == TcpCloseWait || state == TcpLastAck || state == TcpClosing
        || state == TcpTimeWait;
}

// The states in which the socket's own FIN has been acknowledged, and so counted in
// tcpi_bytes_acked.
bool OwnFinIn(uint8_t state)
{
    return state == TcpFinWait2 || state == TcpTimeWait;
}

// Growth of a counter since its last reading; a counter lower than that (a connection reset by
// its own side reads 0) counts nothing, and is the reading from which it grows again.
quint64 Growth(quint64 now, quint64 &last)
{
    const quint64 growth = now >= last ? now - last : 0;
    last = now;
    return growth;
}

constexpr std::array<uint8_t, 12> V4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void Normalise(uint8_t &family, std::array<uint8_t, 16> &address)
{
    if (family == AF_INET6
        && std::equal(V4MappedPrefix.begin(), V4MappedPrefix.end(), address.begin())) {
        family = AF_INET;
        std::memmove(address.data(), address.data() + 12, 4);
        std::fill(address.begin() + 4, address.end(), 0);
    }
}

bool IsLoopbackAddress(uint8_t family, const std::array<uint8_t, 16> &address)
{
    if (family == AF_INET)
        return address[0] == 127;
    constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address == loopback;
}

void Increase(TAppOctets &octets, TAppOctets by)
{
    octets.In += by.In;
    octets.Out += by.Out;
}

// Other's share of the adapters' octets in one direction: what the applications did not
// count, less what they counted beyond the adapters before.
quint64 OtherShare(quint64 adapters, quint64 apps, quint64 &owed)
{
    const quint64 taken = apps + owed;
    if (adapters >= taken) {
        owed = 0;
        return adapters - taken;
    }
    owed = taken - adapters;
    return 0;
}

} // namespace

TAppAccounting::TEndpoint
TAppAccounting::EndpointOf(uint8_t family, const std::array<uint8_t, 16> &address, uint16_t port)
{
    TEndpoint endpoint{family, address, port};
    Normalise(endpoint.Family, endpoint.Address);
    return endpoint;
}

TAppAccounting::TAppAccounting(TAppResolver &resolver)
    : Resolver(resolver)
{ }

void TAppAccounting::Poll(const TAppPoll &poll)
{
    Last.clear();
    AppsInPoll = {};
    Day = poll.Now.date();
    IntervalMs = PreviousElapsedMs ? poll.ElapsedMs - *PreviousElapsedMs : 0;
    PreviousElapsedMs = poll.ElapsedMs;

    if (poll.Sockets)
        ReadDump(*poll.Sockets, poll.LocalAddresses);
    for (const TSocketReading &reading : poll.Ended)
        End(reading);
    DropMissing();

    const TAppOctets other{OtherShare(poll.Adapters.In, AppsInPoll.In, OtherOwes.In),
                           OtherShare(poll.Adapters.Out, AppsInPoll.Out, OtherOwes.Out)};
    Add(OtherKey, other);
}

void TAppAccounting::ReadDump(std::span<const TSocketReading> sockets,
                              std::span<const TLocalAddress> localAddresses)
{
    ++Dumps;
    EarlierListeners = std::move(Listeners);
    Listeners.clear();
    for (const TSocketReading &reading : sockets)
        if (reading.State == TcpListen)
            Listeners.insert(EndpointOf(reading.Family, reading.Source, reading.SourcePort));
    ConnectionsMade = false;

    QSet<uint64_t> stillListed;
    for (const TSocketReading &reading : sockets) {
        if (reading.State == TcpListen)
            continue;
        if (Ended.contains(reading.Cookie)) {
            stillListed.insert(reading.Cookie);
            continue;
        }
        // A socket in TIME_WAIT, or one not accepted yet, has no counters and carries nothing
        // more: its counters were counted, or are the accepted socket's.
        if (!reading.BytesAcked || !reading.BytesReceived)
            continue;
        auto socket = Sockets.find(reading.Cookie);
        if (socket == Sockets.end())
            socket = Sockets.insert(reading.Cookie, FirstSeen(reading, sockets, localAddresses));
        else if (socket->App)
            Count(*socket, reading, false);
        socket->ListedBy = Dumps;
    }
    Ended = std::move(stillListed);
    Connections.clear();
    for (TSocket &socket : Sockets)
        if (socket.ListedBy != Dumps)
            ++socket.Missed;
        else
            socket.Missed = 0;
}

void TAppAccounting::DropMissing()
{
    // A socket that a dump left out has ended unannounced (its last growth is Other's), or its
    // end or its listing comes a poll late (the kernel announces an end when the socket is
    // freed, a moment after it leaves the table; a dump can pass over a socket while others
    // come and go): it waits for one more dump.
    Sockets.removeIf([](const auto &socket) { return socket.value().Missed >= 2; });
}

TAppAccounting::TSocket TAppAccounting::FirstSeen(const TSocketReading &reading,
                                                  std::span<const TSocketReading> dump,
                                                  std::span<const TLocalAddress> localAddresses)
{
    TSocket socket;
    if (!StaysOnMachine(reading, dump, localAddresses)) {
        std::optional<QString> app = Resolver.AppOf(reading);
        if (app && !app->isEmpty())
            socket.App = std::move(app);
    }
    if (Dumps == 1) {
        // The baseline: whatever the counters hold is counted for nobody, control octets
        // included; the SYN is still to come only for a connection still being opened.
        socket.Acked = *reading.BytesAcked;
        socket.Received = *reading.BytesReceived;
        socket.SynIn = reading.State != TcpSynSent;
        socket.SentFinIn = OwnFinIn(reading.State) || reading.State == TcpClose;
        socket.ReceivedFinIn = PeerFinIn(reading.State) || reading.State == TcpClose;
        return socket;
    }
    // Born since the last dump: everything counts. An accepted connection's acknowledged
    // octets never held its SYN (the listener's request answered it).
    socket.SynIn = reading.State != TcpSynSent && Accepted(reading);
    if (socket.App)
        Count(socket, reading, false);
    return socket;
}

bool TAppAccounting::StaysOnMachine(const TSocketReading &reading,
                                    std::span<const TSocketReading> dump,
                                    std::span<const TLocalAddress> localAddresses)
{
    const TEndpoint remote
        = EndpointOf(reading.Family, reading.Destination, reading.DestinationPort);
    if (IsLoopbackAddress(remote.Family, remote.Address))
        return true;
    for (const TLocalAddress &local : localAddresses) {
        const TEndpoint own = EndpointOf(local.Family, local.Bytes, remote.Port);
        if (own == remote)
            return true;
    }
    // An address of the machine's that the caller did not know of: the other end is in the
    // dump too.
    if (!ConnectionsMade) {
        for (const TSocketReading &other : dump)
            if (other.State != TcpListen)
                Connections.insert(
                    {EndpointOf(other.Family, other.Source, other.SourcePort),
                     EndpointOf(other.Family, other.Destination, other.DestinationPort)});
        ConnectionsMade = true;
    }
    return Connections.contains(
        {remote, EndpointOf(reading.Family, reading.Source, reading.SourcePort)});
}

bool TAppAccounting::Accepted(const TSocketReading &reading) const
{
    const TEndpoint local = EndpointOf(reading.Family, reading.Source, reading.SourcePort);
    for (const QSet<TEndpoint> *listeners : {&Listeners, &EarlierListeners}) {
        if (listeners->contains(local))
            return true;
        // A listener on every address: of either family, since one of IPv6 also accepts IPv4.
        for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)})
            if (listeners->contains(TEndpoint{family, {}, local.Port}))
                return true;
    }
    return false;
}

void TAppAccounting::End(const TSocketReading &reading)
{
    const auto socket = Sockets.find(reading.Cookie);
    // A socket never listed was born and ended between two dumps: nothing names it, and its
    // octets stay in Other's. No later dump can list it with counters, so it is not watched
    // for (while dumps fail, ends would pile up).
    if (socket == Sockets.end())
        return;
    Ended.insert(reading.Cookie);
    if (socket->App && reading.BytesAcked && reading.BytesReceived)
        Count(*socket, reading, true);
    Sockets.erase(socket);
}

void TAppAccounting::Count(TSocket &socket, const TSocketReading &reading, bool end)
{
    TAppOctets octets{Growth(*reading.BytesReceived, socket.Received),
                      Growth(*reading.BytesAcked, socket.Acked)};
    // The SYN is the first octet that the peer acknowledges.
    if (!socket.SynIn && socket.Acked > 0) {
        socket.SynIn = true;
        octets.Out -= std::min<quint64>(octets.Out, 1);
    }
    // At the end (the state then reads TCP_CLOSE), and in TCP_CLOSE before it, the state no
    // longer tells which FIN was counted: growth there is taken to hold the FIN of a close,
    // which every end but a reset has.
    const bool closed = end || reading.State == TcpClose;
    if (!socket.SentFinIn && (OwnFinIn(reading.State) || (closed && octets.Out > 0))) {
        socket.SentFinIn = true;
        octets.Out -= std::min<quint64>(octets.Out, 1);
    }
    if (!socket.ReceivedFinIn && (PeerFinIn(reading.State) || (closed && octets.In > 0))) {
        socket.ReceivedFinIn = true;
        octets.In -= std::min<quint64>(octets.In, 1);
    }
    Add(*socket.App, octets);
    Increase(AppsInPoll, octets);
}

void TAppAccounting::Add(const QString &app, TAppOctets octets)
{
    if (octets.In == 0 && octets.Out == 0)
        return;
    Increase(Last[app], octets);
    Increase(Total[app], octets);
    Increase(Pending[{app, Day}], octets);
}

const QHash<QString, TAppOctets> &TAppAccounting::LastPoll() const
{
    return Last;
}

const QHash<QString, TAppOctets> &TAppAccounting::SinceStart() const
{
    return Total;
}

TAppRate TAppAccounting::Rate(const QString &app) const
{
    const auto octets = Last.constFind(app);
    if (octets == Last.cend() || IntervalMs <= 0)
        return {};
    return {double(octets->In) * 1000 / double(IntervalMs),
            double(octets->Out) * 1000 / double(IntervalMs)};
}

std::vector<TAppUsage> TAppAccounting::PendingRows() const
{
    std::vector<TAppUsage> rows;
    rows.reserve(size_t(Pending.size()));
    for (auto row = Pending.cbegin(); row != Pending.cend(); ++row)
        rows.push_back({row.key().first, row.key().second, row->In, row->Out});
    return rows;
}

bool TAppAccounting::HasPending() const
{
    return !Pending.isEmpty();
}

void TAppAccounting::MarkSaved(const std::vector<TAppUsage> &rows)
{
    for (const TAppUsage &row : rows) {
        const auto pending = Pending.find({row.App, row.Day});
        if (pending == Pending.end())
            continue;
        pending->In -= std::min(pending->In, row.InOctets);
        pending->Out -= std::min(pending->Out, row.OutOctets);
        if (pending->In == 0 && pending->Out == 0)
            Pending.erase(pending);
    }
}

qsizetype TAppAccounting::SocketsHeld() const
{
    return Sockets.size() + Ended.size();
}
