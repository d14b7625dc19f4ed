#pragma once

#include "metrics/MetricsAddress.h"
#include "metrics/MetricsSnapshot.h"

#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <memory>

// The limits that keep a slow or hostile client from holding the endpoint or its memory.
struct TMetricsLimits
{
    // A new connection beyond this closes the one that has waited longest with nothing under
    // way (idle between requests, or yet to send its first), so that a client that holds every
    // connection cannot lock a scraper out; failing that, the one whose request has been under
    // way longest.
    int MaxConnections = 64;
    // A request (request line, headers and body) that reaches this size unanswered is refused,
    // 431 when its header section has not ended and 413 when its body is what is too large,
    // and its connection closed. It is also the most a connection buffers unread.
    qint64 MaxRequestBytes = 8 * 1024;
    // A request must arrive whole within this time of its first byte; a new connection's first
    // request, within this time of the connection.
    std::chrono::milliseconds RequestTime{5000};
    // A connection with no request under way is closed after this time.
    std::chrono::milliseconds IdleTime{30000};
    // A connection whose earlier replies wait unsent beyond this (pipelined requests from a
    // client that does not read) is closed rather than given one more reply.
    qint64 MaxUnsentBytes = 512 * 1024;
};

// What the endpoint has done since it was made, for tests and diagnostics.
struct TMetricsCounts
{
    uint64_t Formatted = 0; // texts made from a snapshot; scrapes of the same one reuse it
    uint64_t Answered = 0; // requests answered through the HTTP server (any status)
    uint64_t Refused = 0; // connections closed at once, with no connection to make room
    uint64_t Evicted = 0; // connections closed to make room for a new one
    uint64_t Oversized = 0; // requests refused for reaching MaxRequestBytes
    uint64_t TimedOut = 0; // connections closed for RequestTime or IdleTime
    uint64_t Overflowed = 0; // connections closed for MaxUnsentBytes
    int Open = 0; // connections open now
};

// Serves GET /metrics in Prometheus's text format from a thread of its own, from the last
// snapshot published; HEAD answers as GET without the body, any other path is 404 and any other
// method 405. Before the first snapshot, /metrics answers 503. A connection closes after a reply
// when the request asks so, and after an HTTP/1.0 request that does not ask to be kept alive.
// The HTTP is Qt HttpServer's.
class TMetricsEndpoint
{
public:
    explicit TMetricsEndpoint(const TMetricsLimits &limits = {});
    ~TMetricsEndpoint();
    TMetricsEndpoint(const TMetricsEndpoint &) = delete;
    TMetricsEndpoint &operator=(const TMetricsEndpoint &) = delete;

    // Listens at the address (a running endpoint is stopped first); "::" listens on IPv6 and
    // IPv4 alike. Raises std::runtime_error "Unable to listen on <address>: <reason>" when the
    // address cannot be bound; the endpoint is then stopped.
    void Start(const TMetricsAddress &address);
    // Closes every connection and ends the thread; nothing when it is not running.
    void Stop();
    bool IsListening() const;
    // The port listened on (the one chosen when the address gave 0), or 0 when stopped.
    quint16 Port() const;

    // The snapshot that the next scrapes serve. Callable from any thread; it never waits for
    // the endpoint's thread, only for a lock held while a pointer is swapped or copied.
    void Publish(std::shared_ptr<const TMetricsSnapshot> snapshot);

    TMetricsCounts Counts() const;

private:
    struct TPrivate;
    std::unique_ptr<TPrivate> D;
};
