#pragma once

// The endpoint's inside, on its own thread: Qt HttpServer answering the requests, over a TCP
// server of ours that applies the limits to each connection before the HTTP server reads it.

#include "metrics/MetricsEndpoint.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

class QTimer;

// The last snapshot published, shared by the window's thread and the endpoint's.
class TSnapshotStore
{
public:
    void Publish(std::shared_ptr<const TMetricsSnapshot> snapshot);
    std::shared_ptr<const TMetricsSnapshot> Current() const;

private:
    mutable std::mutex Lock;
    std::shared_ptr<const TMetricsSnapshot> Snapshot;
};

struct TAtomicCounts
{
    std::atomic<uint64_t> Formatted{0}, Answered{0}, Refused{0}, Evicted{0}, Oversized{0},
        TimedOut{0}, Overflowed{0};
    std::atomic<int> Open{0};

    TMetricsCounts Read() const;
};

class TLimitedTcpServer;

// What a connection has read of the request under way, byte by byte as it comes: the version
// of its request line, which the HTTP server does not tell, and whether its header section has
// ended. It reads no further than that.
struct TRequestScan
{
    void Feed(QByteArrayView bytes);

    bool LineDone = false;
    bool OldVersion = false; // HTTP/1.0, which closes after the reply unless asked otherwise
    bool HeaderDone = false;

private:
    QByteArray Line;
    qsizetype LineLength = 0; // of the header line under way, carriage returns left out
};

// One client connection under the limits. It counts the bytes of the request under way around
// the HTTP server's own reading: its first handler on readyRead runs before the server's, its
// second (hooked by the TCP server once the HTTP server has taken the socket) after it.
class TGuardedSocket : public QTcpSocket
{
    Q_OBJECT
public:
    TGuardedSocket(TLimitedTcpServer &owner, const TMetricsLimits &limits, TAtomicCounts &counts);
    ~TGuardedSocket() override;

    void HookAfterServer();
    // The HTTP server has read a whole request and answers it now; true when that request was
    // HTTP/1.0.
    bool RequestAnswered();
    // Closes once the reply has gone, or at the deadline.
    void CloseAfterReply();

    // The order in which connections make room for a new one, first the least: one closing or
    // closed, then one with nothing under way (no byte of a request, no reply unsent), then one
    // busy; among equals, the one that has waited longest.
    std::pair<int, std::chrono::steady_clock::time_point> EvictionOrder() const;
    // Closed at once to make room for a new connection.
    void Evict();

private:
    void BeforeServerRead();
    void AfterServerRead();
    void RefuseOversized();
    void Expire();
    void Arm(std::chrono::milliseconds time);

    TLimitedTcpServer &Owner;
    const TMetricsLimits &Limits;
    TAtomicCounts &Counts;
    QTimer *Deadline;
    qint64 Pending = 0; // bytes of the request under way
    qint64 SeenAvailable = 0; // what was unread when the server last left off
    TRequestScan Scan; // of the request under way
    // A new connection waits for its first request; a kept-alive one waits idle.
    bool RequestUnderWay = true;
    bool Closing = false;
    std::chrono::steady_clock::time_point WaitingSince; // the start of the deadline's wait
};

class TLimitedTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    TLimitedTcpServer(const TMetricsLimits &limits, TAtomicCounts &counts, QObject *parent);
    ~TLimitedTcpServer() override;

    // Connected to newConnection after the HTTP server, so that it runs once the server has
    // taken the new sockets.
    void HookNewSockets();
    void Forget(TGuardedSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool MakeRoom();

    const TMetricsLimits &Limits;
    TAtomicCounts &Counts;
    QSet<TGuardedSocket *> Sockets;
    QList<TGuardedSocket *> Fresh;
};

class TMetricsHttpServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    TMetricsHttpServer(const TSnapshotStore &store, const TMetricsLimits &limits,
                       TAtomicCounts &counts);
    ~TMetricsHttpServer() override;

    // Listens and binds the limited TCP server; an empty text, or the reason it cannot.
    QString Listen(const TMetricsAddress &address);
    quint16 Port() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void Answer(const QHttpServerRequest &request, QTcpSocket *socket);

    const TSnapshotStore &Store;
    const TMetricsLimits &Limits;
    TAtomicCounts &Counts;
    TLimitedTcpServer *Tcp = nullptr;
    std::shared_ptr<const TMetricsSnapshot> TextSnapshot;
    QByteArray Text;
};
