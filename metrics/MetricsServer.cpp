#include "metrics/MetricsServer.h"

#include "metrics/MetricsText.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTimer>

using namespace Qt::StringLiterals;
using TStatus = QHttpServerResponder::StatusCode;

namespace {

// Written by hand: the HTTP server never sees the oversized request whole, so it cannot
// answer it.
constexpr char TooLargeReply[] = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: 25\r\n"
                                 "Connection: close\r\n"
                                 "\r\n"
                                 "The request is too large\n";

// A pause of the listening socket (the process ran out of descriptors, say) is lifted after
// this, so that the endpoint does not stay deaf for the rest of the run.
constexpr std::chrono::milliseconds AcceptRetry{1000};

bool AsksToClose(const QHttpServerRequest &request)
{
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("connection", Qt::CaseInsensitive) == 0
            && value.toLower().contains("close"))
            return true;
    }
    return false;
}

} // namespace

void TSnapshotStore::Publish(std::shared_ptr<const TMetricsSnapshot> snapshot)
{
    {
        const std::lock_guard lock(Lock);
        Snapshot.swap(snapshot);
    }
    // The one replaced, if this was its last owner, goes here, outside the lock.
}

std::shared_ptr<const TMetricsSnapshot> TSnapshotStore::Current() const
{
    const std::lock_guard lock(Lock);
    return Snapshot;
}

TMetricsCounts TAtomicCounts::Read() const
{
    return {Formatted.load(), Answered.load(),   Refused.load(), Oversized.load(),
            TimedOut.load(),  Overflowed.load(), Open.load()};
}

TGuardedSocket::TGuardedSocket(TLimitedTcpServer &owner, const TMetricsLimits &limits,
                               TAtomicCounts &counts)
    : QTcpSocket(&owner)
    , Owner(owner)
    , Limits(limits)
    , Counts(counts)
    , Deadline(new QTimer(this))
{
    Deadline->setSingleShot(true);
    connect(Deadline, &QTimer::timeout, this, &TGuardedSocket::Expire);
    connect(this, &QTcpSocket::readyRead, this, &TGuardedSocket::BeforeServerRead);
    // The HTTP server deletes its sockets when they disconnect, but not one that it stopped
    // listening to; this covers that one.
    connect(this, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // A new connection must bring its first request within the request time.
    Arm(Limits.RequestTime);
}

TGuardedSocket::~TGuardedSocket()
{
    // Closed while still whole, so that no signal of the closing reaches a handler of a half
    // destroyed socket. Only its own handlers are cut: the HTTP server frees its request for
    // the socket on destroyed.
    QObject::disconnect(this, &QTcpSocket::readyRead, this, nullptr);
    abort();
    Owner.Forget(this);
}

void TGuardedSocket::HookAfterServer()
{
    connect(this, &QTcpSocket::readyRead, this, &TGuardedSocket::AfterServerRead);
}

void TGuardedSocket::RequestAnswered()
{
    // What is still unread belongs to the next request, which starts now.
    SeenAvailable = bytesAvailable();
    Pending = SeenAvailable;
    RequestUnderWay = Pending > 0;
    if (!Closing)
        Arm(RequestUnderWay ? Limits.RequestTime : Limits.IdleTime);
}

void TGuardedSocket::CloseAfterReply()
{
    if (!Closing) {
        Closing = true;
        Arm(Limits.RequestTime);
    }
    disconnectFromHost();
}

void TGuardedSocket::BeforeServerRead()
{
    const qint64 available = bytesAvailable();
    if (available > SeenAvailable) {
        if (!RequestUnderWay && !Closing) {
            RequestUnderWay = true;
            Arm(Limits.RequestTime);
        }
        Pending += available - SeenAvailable;
    }
    SeenAvailable = available;
}

void TGuardedSocket::AfterServerRead()
{
    SeenAvailable = bytesAvailable();
    if (Closing || Pending < Limits.MaxRequestBytes)
        return;
    // The request under way has reached the limit unanswered. The HTTP server keeps a partial
    // request in the socket's buffer, which is full now: it would wait for ever.
    ++Counts.Oversized;
    RefuseOversized();
}

void TGuardedSocket::RefuseOversized()
{
    // The HTTP server reads no more of it. What still comes is read and dropped until the
    // client, having read the reply, closes, or the deadline comes: closing at once, with
    // unread bytes, would reset the connection and lose the reply on the way.
    QObject::disconnect(this, &QTcpSocket::readyRead, nullptr, nullptr);
    if (isTransactionStarted())
        commitTransaction();
    connect(this, &QTcpSocket::readyRead, this, [this] { skip(bytesAvailable()); });
    skip(bytesAvailable());
    write(TooLargeReply, sizeof TooLargeReply - 1);
    flush();
    Closing = true;
    Arm(Limits.RequestTime);
}

void TGuardedSocket::Expire()
{
    if (state() != UnconnectedState) {
        if (!Closing)
            ++Counts.TimedOut;
        abort();
    }
    deleteLater();
}

void TGuardedSocket::Arm(std::chrono::milliseconds time)
{
    Deadline->start(time);
}

TLimitedTcpServer::TLimitedTcpServer(const TMetricsLimits &limits, TAtomicCounts &counts,
                                     QObject *parent)
    : QTcpServer(parent)
    , Limits(limits)
    , Counts(counts)
{
    connect(this, &QTcpServer::acceptError, this,
            [this] { QTimer::singleShot(AcceptRetry, this, &QTcpServer::resumeAccepting); });
}

TLimitedTcpServer::~TLimitedTcpServer()
{
    close();
    while (!Sockets.isEmpty())
        delete *Sockets.begin();
}

void TLimitedTcpServer::HookNewSockets()
{
    for (TGuardedSocket *socket : std::as_const(Fresh))
        socket->HookAfterServer();
    Fresh.clear();
}

void TLimitedTcpServer::Forget(TGuardedSocket *socket)
{
    Sockets.remove(socket);
    Fresh.removeOne(socket);
    Counts.Open = int(Sockets.size());
}

void TLimitedTcpServer::incomingConnection(qintptr descriptor)
{
    if (Sockets.size() >= Limits.MaxConnections) {
        QTcpSocket refused;
        if (refused.setSocketDescriptor(descriptor))
            refused.abort();
        ++Counts.Refused;
        return;
    }
    auto *socket = new TGuardedSocket(*this, Limits, Counts);
    Sockets.insert(socket);
    Counts.Open = int(Sockets.size());
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The socket buffers no more than one request may hold; the socket's count of the request
    // under way catches one that fills it.
    socket->setReadBufferSize(Limits.MaxRequestBytes);
    Fresh.append(socket);
    addPendingConnection(socket);
}

TMetricsHttpServer::TMetricsHttpServer(const TSnapshotStore &store, const TMetricsLimits &limits,
                                       TAtomicCounts &counts)
    : Store(store)
    , Limits(limits)
    , Counts(counts)
{ }

TMetricsHttpServer::~TMetricsHttpServer()
{
    // The connections close while the HTTP server that watches them is still whole.
    delete Tcp;
}

QString TMetricsHttpServer::Listen(const TMetricsAddress &address)
{
    auto tcp = std::make_unique<TLimitedTcpServer>(Limits, Counts, this);
    if (!tcp->listen(QHostAddress(address.Host), address.Port))
        return tcp->errorString();
    Tcp = tcp.release();
    bind(Tcp);
    connect(Tcp, &QTcpServer::newConnection, Tcp, &TLimitedTcpServer::HookNewSockets);
    return {};
}

quint16 TMetricsHttpServer::Port() const
{
    return Tcp ? Tcp->serverPort() : 0;
}

bool TMetricsHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // No exception crosses the event loop; this thread has no one to show it to, so the
    // connection just ends (nothing but an allocation can fail here).
    try {
        Answer(request, socket);
    } catch (...) {
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
    }
    return true;
}

void TMetricsHttpServer::Answer(const QHttpServerRequest &request, QTcpSocket *socket)
{
    auto *guarded = qobject_cast<TGuardedSocket *>(socket);
    if (guarded)
        guarded->RequestAnswered();
    if (socket->bytesToWrite() > Limits.MaxUnsentBytes) {
        // Closed once the HTTP server has left it, which reads on after this returns.
        ++Counts.Overflowed;
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
        return;
    }
    ++Counts.Answered;

    QHttpServerResponder responder = makeResponder(request, socket);
    // A reply to HEAD carries no body, whatever its length says.
    const bool head = request.method() == QHttpServerRequest::Method::Head;
    const auto plain = [head](const char *text) {
        return head ? QByteArray() : QByteArray(text);
    };
    if (request.url().path() != u"/metrics"_s) {
        responder.write(plain("Not found\n"), {{"Content-Type", "text/plain"}}, TStatus::NotFound);
    } else if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write(plain("Only GET\n"), {{"Content-Type", "text/plain"}, {"Allow", "GET"}},
                        TStatus::MethodNotAllowed);
    } else if (const std::shared_ptr<const TMetricsSnapshot> snapshot = Store.Current()) {
        if (snapshot != TextSnapshot) {
            Text = MetricsText(*snapshot);
            TextSnapshot = snapshot;
            ++Counts.Formatted;
        }
        responder.write(Text, {{"Content-Type", MetricsContentType}});
    } else {
        responder.write(plain("No poll yet\n"),
                        {{"Content-Type", "text/plain"}, {"Retry-After", "1"}},
                        TStatus::ServiceUnavailable);
    }
    // Into the kernel now rather than at the next turn of the loop, so that what waits unsent
    // is what the client has not read.
    socket->flush();
    if (guarded && AsksToClose(request))
        guarded->CloseAfterReply();
}

void TMetricsHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *)
{
    // handleRequest answers every request.
}
