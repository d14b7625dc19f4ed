#include "metrics/MetricsServer.h"

#include "metrics/MetricsText.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTimer>

#include <vector>

using namespace Qt::StringLiterals;
using TStatus = QHttpServerResponder::StatusCode;

namespace {

// Written by hand: the HTTP server never sees the oversized request whole, so it cannot
// answer it.
constexpr char HeaderTooLargeReply[] = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                       "Content-Type: text/plain\r\n"
                                       "Content-Length: 25\r\n"
                                       "Connection: close\r\n"
                                       "\r\n"
                                       "The request is too large\n";
constexpr char ContentTooLargeReply[] = "HTTP/1.1 413 Content Too Large\r\n"
                                        "Content-Type: text/plain\r\n"
                                        "Content-Length: 25\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "The request is too large\n";

// A pause of the listening socket (the process ran out of descriptors, say) is lifted after
// this, so that the endpoint does not stay deaf for the rest of the run.
constexpr std::chrono::milliseconds AcceptRetry{1000};

// Whether the request's Connection header holds the option ("close", "keep-alive").
bool ConnectionAsks(const QHttpServerRequest &request, QByteArrayView option)
{
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &token : value.split(',')) {
            if (token.trimmed().compare(option, Qt::CaseInsensitive) == 0)
                return true;
        }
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
    TMetricsCounts counts;
    counts.Formatted = Formatted.load();
    counts.Answered = Answered.load();
    counts.Refused = Refused.load();
    counts.Evicted = Evicted.load();
    counts.Oversized = Oversized.load();
    counts.TimedOut = TimedOut.load();
    counts.Overflowed = Overflowed.load();
    counts.Open = Open.load();
    return counts;
}

void TRequestScan::Feed(QByteArrayView bytes)
{
    for (const char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            ++LineLength;
            // The version ends the request line: its last eight characters are enough.
            if (!LineDone) {
                if (Line.size() == 8)
                    Line.remove(0, 1);
                Line.append(c);
            }
            continue;
        }
        if (!LineDone) {
            // Empty lines before a request line are passed over, as the HTTP server does.
            if (LineLength > 0) {
                LineDone = true;
                OldVersion = Line == "HTTP/1.0";
            }
        } else if (LineLength == 0) {
            HeaderDone = true;
            return;
        }
        LineLength = 0;
    }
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

bool TGuardedSocket::RequestAnswered()
{
    const bool oldVersion = Scan.OldVersion;
    // What is still unread belongs to the next request, which starts now.
    SeenAvailable = bytesAvailable();
    Pending = SeenAvailable;
    RequestUnderWay = Pending > 0;
    Scan = {};
    if (RequestUnderWay)
        Scan.Feed(peek(SeenAvailable));
    if (!Closing)
        Arm(RequestUnderWay ? Limits.RequestTime : Limits.IdleTime);
    return oldVersion;
}

void TGuardedSocket::CloseAfterReply()
{
    if (!Closing) {
        Closing = true;
        Arm(Limits.RequestTime);
    }
    disconnectFromHost();
}

std::pair<int, std::chrono::steady_clock::time_point> TGuardedSocket::EvictionOrder() const
{
    // One that has ended already only waits to be deleted.
    if (Closing || state() != ConnectedState)
        return {0, WaitingSince};
    if (Pending == 0 && bytesToWrite() == 0)
        return {1, WaitingSince};
    return {2, WaitingSince};
}

void TGuardedSocket::Evict()
{
    Closing = true;
    abort();
    deleteLater();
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
        // New bytes come after those the server left unread.
        if (!Scan.HeaderDone)
            Scan.Feed(QByteArrayView(peek(available)).sliced(SeenAvailable));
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
    // A header section that ended within the limit leaves the body as what is too large.
    if (Scan.HeaderDone)
        write(ContentTooLargeReply, sizeof ContentTooLargeReply - 1);
    else
        write(HeaderTooLargeReply, sizeof HeaderTooLargeReply - 1);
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
    WaitingSince = std::chrono::steady_clock::now();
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

// The connection first in the order of eviction is closed; false when there is none.
bool TLimitedTcpServer::MakeRoom()
{
    TGuardedSocket *victim = nullptr;
    for (TGuardedSocket *socket : std::as_const(Sockets)) {
        if (!victim || socket->EvictionOrder() < victim->EvictionOrder())
            victim = socket;
    }
    if (!victim)
        return false;
    Forget(victim);
    victim->Evict();
    ++Counts.Evicted;
    return true;
}

void TLimitedTcpServer::incomingConnection(qintptr descriptor)
{
    if (Sockets.size() >= Limits.MaxConnections && !MakeRoom()) {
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
    QHostAddress host(address.Host);
    // The IPv6 any-address alone would leave IPv4 out; every interface means both.
    if (host == QHostAddress(QHostAddress::AnyIPv6))
        host = QHostAddress(QHostAddress::Any);
    if (!tcp->listen(host, address.Port))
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
    const bool oldVersion = guarded && guarded->RequestAnswered();
    if (socket->bytesToWrite() > Limits.MaxUnsentBytes) {
        // Closed once the HTTP server has left it, which reads on after this returns.
        ++Counts.Overflowed;
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        QMetaObject::invokeMethod(socket, &QTcpSocket::abort, Qt::QueuedConnection);
        return;
    }
    ++Counts.Answered;

    using TMethod = QHttpServerRequest::Method;
    TStatus status = TStatus::Ok;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    if (request.url().path() != u"/metrics"_s) {
        status = TStatus::NotFound;
        body = "Not found\n";
        headers = {{"Content-Type", "text/plain"}};
    } else if (request.method() != TMethod::Get && request.method() != TMethod::Head) {
        status = TStatus::MethodNotAllowed;
        body = "Only GET and HEAD\n";
        headers = {{"Content-Type", "text/plain"}, {"Allow", "GET, HEAD"}};
    } else if (const std::shared_ptr<const TMetricsSnapshot> snapshot = Store.Current()) {
        if (snapshot != TextSnapshot) {
            Text = MetricsText(*snapshot);
            TextSnapshot = snapshot;
            ++Counts.Formatted;
        }
        body = Text;
        headers = {{"Content-Type", MetricsContentType}};
    } else {
        status = TStatus::ServiceUnavailable;
        body = "No poll yet\n";
        headers = {{"Content-Type", "text/plain"}, {"Retry-After", "1"}};
    }
    // HTTP/1.0 closes after each reply unless the request asks to keep the connection.
    const bool close = ConnectionAsks(request, "close")
        || (oldVersion && !ConnectionAsks(request, "keep-alive"));
    if (close)
        headers.emplace_back("Connection", "close");
    else if (oldVersion)
        headers.emplace_back("Connection", "keep-alive");

    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(status);
    for (const auto &[name, value] : headers)
        responder.writeHeader(name, value);
    // A reply to HEAD says what GET would send, and sends none of it.
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    responder.writeBody(request.method() == TMethod::Head ? QByteArray() : body);
    // Into the kernel now rather than at the next turn of the loop, so that what waits unsent
    // is what the client has not read.
    socket->flush();
    if (guarded && close)
        guarded->CloseAfterReply();
}

void TMetricsHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *)
{
    // handleRequest answers every request.
}
