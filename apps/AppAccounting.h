#pragma once

#include "platform/SocketDiagParse.h"

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QHashFunctions>
#include <QMap>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Which application a socket belongs to. The accounting asks once per socket, when it first
// sees it; nothing (or an empty key) means unknown, and the socket's traffic is Other's.
class TAppResolver
{
public:
    virtual ~TAppResolver() = default;
    virtual std::optional<QString> AppOf(const TSocketReading &socket) = 0;
};

// An address of the machine's own. Linux carries the traffic to any of them over the loopback
// device, whichever adapter holds the address.
struct TLocalAddress
{
    uint8_t Family = 0; // AF_INET or AF_INET6
    std::array<uint8_t, 16> Bytes{}; // an IPv4 address in the first 4 bytes
};

struct TAppOctets
{
    quint64 In = 0;
    quint64 Out = 0;

    friend bool operator==(const TAppOctets &, const TAppOctets &) = default;
};

struct TAppRate
{
    double In = 0; // octets per second
    double Out = 0;
};

// What one poll read.
struct TAppPoll
{
    // Every TCP socket of the machine, the listening ones included; none when the dump failed.
    std::optional<std::span<const TSocketReading>> Sockets;
    // The sockets whose end was announced since the last poll, with their last counters.
    std::span<const TSocketReading> Ended;
    // What the adapters but the loopback received and sent since the last poll, read before the
    // sockets: an octet then reaches a socket's counters after the adapter's, and what the
    // applications count beyond the adapters in one poll, the adapters count in the next.
    TAppOctets Adapters;
    std::span<const TLocalAddress> LocalAddresses;
    QDateTime Now; // local: the day that the poll's octets go to
    qint64 ElapsedMs = 0; // a clock that only goes forward: the interval of the rates
};

// Octets of one application (or Other) on one local day, not saved yet.
struct TAppUsage
{
    QString App;
    QDate Day;
    quint64 InOctets = 0;
    quint64 OutOctets = 0;

    friend bool operator==(const TAppUsage &, const TAppUsage &) = default;
};

// Turns each poll's TCP sockets into octets of payload per application, and the rest of the
// adapters' traffic into Other's (headers, UDP and QUIC, ICMP, connections too short to be
// named), and keeps them per local day until a save takes them.
//
// A socket counts the growth of its payload counters (tcpi_bytes_received, and
// tcpi_bytes_acked less the octet of its SYN when the machine opened the connection and that of
// each FIN) since its last reading, and once more at its end with the counters that the end
// carries. The first successful dump is a baseline: what the sockets already open had carried
// counts for nobody. A socket first seen later was born since, and counts from zero. The
// application is asked once, when a socket is first seen; a socket never seen in a dump (born
// and ended between two) is Other's. A connection that stays on the machine (a loopback
// address, an address of the machine's own, or both of its ends in the dump) counts for nobody:
// it is the loopback adapter's. Not thread-safe: one thread polls.
//
// Where a socket's state tells whether a FIN is in its counters (CLOSE_WAIT, FIN_WAIT2, ...),
// that octet is left out exactly; at an end, whose state no longer tells, growth since the last
// reading is taken to hold the FIN of a normal close. A connection reset after octets moved
// since the last dump, or closed by the machine first while the peer lingers, may so count one
// octet off in each direction. Other is the adapters' octets less the applications', never
// below zero: what the applications counted beyond the adapters in a poll (an octet leaves
// before the peer acknowledges it) comes off Other's next octets, so that applications and
// Other add up to the adapters once Other's traffic has paid it back.
class TAppAccounting
{
public:
    // The key of Other: the empty text, which is no application's.
    static inline const QString OtherKey;

    explicit TAppAccounting(TAppResolver &resolver);

    void Poll(const TAppPoll &poll);

    // The octets of the last poll by application, Other included; an application that moved
    // nothing in that poll is not listed.
    const QHash<QString, TAppOctets> &LastPoll() const;
    // The octets since the accounting started, by application, Other included.
    const QHash<QString, TAppOctets> &SinceStart() const;
    // The last poll's octets over the interval since the poll before it; none at the first poll.
    TAppRate Rate(const QString &app) const;

    // What was counted and not saved yet, by application and day, in that order.
    std::vector<TAppUsage> PendingRows() const;
    bool HasPending() const;
    // Takes rows that PendingRows() gave, once they are written; what was counted since stays.
    void MarkSaved(const std::vector<TAppUsage> &rows);

    // The sockets that the accounting follows, and the ended ones that it still watches for:
    // what its memory holds per socket.
    qsizetype SocketsHeld() const;

private:
    // A socket seen in a dump. The counters are its last reading; the flags say whether the
    // SYN's or a FIN's octet is already in them (or, for the SYN, never will be).
    struct TSocket
    {
        std::optional<QString> App; // none: its traffic is not counted here
        quint64 Acked = 0;
        quint64 Received = 0;
        bool SynIn = false;
        bool SentFinIn = false;
        bool ReceivedFinIn = false;
        quint64 ListedBy = 0; // the dump that last listed it
        int Missed = 0; // the dumps since, that left it out
    };
    // An address and port, an IPv4-mapped IPv6 address taken as the IPv4 address.
    struct TEndpoint
    {
        uint8_t Family = 0;
        std::array<uint8_t, 16> Address{};
        uint16_t Port = 0;

        friend bool operator==(const TEndpoint &, const TEndpoint &) = default;
        friend size_t qHash(const TEndpoint &endpoint, size_t seed = 0)
        {
            return qHashMulti(seed, endpoint.Family,
                              QByteArrayView(endpoint.Address.data(), endpoint.Address.size()),
                              endpoint.Port);
        }
    };

    static TEndpoint EndpointOf(uint8_t family, const std::array<uint8_t, 16> &address,
                                uint16_t port);

    void ReadDump(std::span<const TSocketReading> sockets,
                  std::span<const TLocalAddress> localAddresses);
    TSocket FirstSeen(const TSocketReading &reading, std::span<const TSocketReading> dump,
                      std::span<const TLocalAddress> localAddresses);
    bool StaysOnMachine(const TSocketReading &reading, std::span<const TSocketReading> dump,
                        std::span<const TLocalAddress> localAddresses);
    bool Accepted(const TSocketReading &reading) const;
    void End(const TSocketReading &reading);
    void DropMissing();
    void Count(TSocket &socket, const TSocketReading &reading, bool end);
    void Add(const QString &app, TAppOctets octets);

    TAppResolver &Resolver;
    QHash<uint64_t, TSocket> Sockets;
    // Ended sockets that the last dump still listed (a socket in TIME_WAIT keeps its cookie):
    // never counted again.
    QSet<uint64_t> Ended;
    // The listening endpoints of the last dump and of the one before it: a listener may close
    // between the connection that it accepted and the dump that first lists that connection.
    QSet<TEndpoint> Listeners;
    QSet<TEndpoint> EarlierListeners;
    // Every connection of the dump by its two ends, made when a new socket needs it.
    QSet<std::pair<TEndpoint, TEndpoint>> Connections;
    bool ConnectionsMade = false;
    quint64 Dumps = 0; // the successful ones
    QDate Day;
    TAppOctets AppsInPoll;
    // What the applications counted beyond the adapters (their counters and the adapters' are
    // read at slightly different moments): taken from Other's next octets.
    TAppOctets OtherOwes;
    QHash<QString, TAppOctets> Last;
    QHash<QString, TAppOctets> Total;
    QMap<std::pair<QString, QDate>, TAppOctets> Pending;
    std::optional<qint64> PreviousElapsedMs;
    qint64 IntervalMs = 0;
};
