/*
 * Exercises the metrics HTTP endpoint over real loopback sockets. Fixture tests start an endpoint
 * on a system-chosen port, publish snapshots built by Snapshot, and talk to it through TRawClient,
 * a blocking raw-byte client that splits replies by Content-Length, or through Qt's own HTTP
 * client. Start tests cover addresses that cannot be bound, IPv6, Stop and running out of
 * descriptors. A parameterised table runs each misbehaving client on its own thread against a
 * fresh endpoint while the main thread runs a 100 ms timer that publishes snapshots. Afterwards it
 * checks elapsed time, timer lateness, that a normal scrape still gets 200, and memory growth; the
 * expected counters are read from Counts().
 */
#include "metrics/MetricsEndpoint.h"
#include "metrics/MetricsText.h"

#include "support/QtPrinters.h"
#include "unit/MetricsPrinters.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#ifdef __SANITIZE_ADDRESS__
// Provided by the AddressSanitizer runtime; it is referenced only when the build defines
// __SANITIZE_ADDRESS__, so other builds need not link against it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Port 0 lets the system pick a free port; tests read the real one back through Port() after
// Start.
const TMetricsAddress Loopback{u"127.0.0.1"_s, 0};

// Short times, so that the table of bad requests runs in seconds; the behaviour is the same.
TMetricsLimits TestLimits()
{
    TMetricsLimits limits;
    // The waits below are set against these two values: 650 ms gaps lie between them, a 900 ms
    // floor sits just under IdleTime, and 2.5 s closes leave room above both.
    limits.RequestTime = 500ms;
    limits.IdleTime = 1000ms;
    return limits;
}

// Adapter i gets i in its fourth field and tick*1000 + i in its third, and the download fields
// follow tick, so snapshots of different ticks format to different texts; Snapshot(2, 3) gives
// 3000 and 3001 there. The scrape tests rely on this to tell snapshots apart.
std::shared_ptr<const TMetricsSnapshot> Snapshot(int adapters, uint64_t tick = 0)
{
    auto snapshot = std::make_shared<TMetricsSnapshot>();
    for (int i = 0; i < adapters; ++i)
        snapshot->Adapters.push_back({u"veth"_s + QString::number(i), u"10.0.0.1"_s,
                                      tick * 1000 + uint64_t(i), uint64_t(i), true, 10000000});
    snapshot->Download = {tick, 1000, double(tick) / 1000};
    snapshot->Version = u"0.1.0"_s;
    return snapshot;
}

// The memory the process holds. Under AddressSanitizer the resident set keeps freed blocks in
// quarantine for a while, so there the allocator's count of live bytes stands for it.
qint64 MemoryInUse()
{
#ifdef __SANITIZE_ADDRESS__
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // Outside sanitizer builds the resident set is read from /proc/self/status; -1 comes back when
    // the file cannot be opened or holds no VmRSS line.
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmRSS:   12345 kB": the text after the six-character prefix is
        // trimmed, its first word parsed and scaled from KiB to bytes, so 12345 becomes 12641280.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
#endif
}

// One HTTP response as ReadReply parses it; Status stays 0 when the status line has no second
// word.
struct TReply
{
    int Status = 0;
    std::map<QByteArray, QByteArray> Headers; // names in lower case
    QByteArray Body;

    // An absent header yields an empty array, so a test that compares a header with "" also passes
    // when the header is missing altogether.
    QByteArray Header(const QByteArray &name) const
    {
        const auto found = Headers.find(name);
        return found == Headers.end() ? QByteArray() : found->second;
    }
};

// A client of raw bytes on Qt's blocking socket calls, usable from any thread.
class TRawClient
{
public:
    // Waits up to 2 s for the handshake; false on refusal or timeout. The default host is the IPv4
    // loopback.
    bool Connect(quint16 port, const QHostAddress &host = QHostAddress::LocalHost)
    {
        Socket.connectToHost(host, port);
        return Socket.waitForConnected(2000);
    }

    // In pieces, each waited for, so that the client holds little; false once the bytes no
    // longer go (the server closed, or stopped reading for the given time).
    bool Send(const QByteArray &bytes, milliseconds stall = 2000ms)
    {
        // At most 65536 bytes are written, then Qt's write buffer is drained completely before the
        // next piece, each wait bounded by stall; 32 MiB therefore goes as 512 pieces.
        for (qsizetype at = 0; at < bytes.size(); at += 65536) {
            if (Socket.write(bytes.mid(at, 65536)) < 0)
                return false;
            while (Socket.bytesToWrite() > 0) {
                if (!Socket.waitForBytesWritten(int(stall.count())))
                    return false;
            }
        }
        return true;
    }

    // The next reply, read as far as its Content-Length (a reply to HEAD has no body whatever
    // its length says); nothing when none came whole in time.
    std::optional<TReply> ReadReply(milliseconds timeout = 3000ms, bool head = false)
    {
        // One clock covers both the header and the body waits, so the whole reply shares a single
        // timeout instead of each wait getting it afresh.
        QElapsedTimer clock;
        clock.start();
        qsizetype headerEnd;
        // Bytes left in Buffer by an earlier call are searched first, so a pipelined reply that
        // already arrived is parsed without waiting.
        while ((headerEnd = Buffer.indexOf("\r\n\r\n")) < 0) {
            if (!WaitForMore(timeout - milliseconds(clock.elapsed())))
                return std::nullopt;
        }
        TReply reply;
        const QList<QByteArray> lines = Buffer.left(headerEnd).split('\n');
        // The status is the second space-separated word of the first line: "HTTP/1.1 404 Not
        // Found" gives 404.
        reply.Status = lines.value(0).split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // A line without a colon gives -1 here, so the whole line becomes both the name and
            // the value. Names are lower-cased so that Header lookups ignore case, and a repeated
            // header keeps its last value.
            const qsizetype colon = lines[i].indexOf(':');
            reply.Headers[lines[i].left(colon).trimmed().toLower()]
                = lines[i].mid(colon + 1).trimmed();
        }
        // A HEAD reply advertises the GET's length with no body; reading that many bytes would
        // swallow the next reply. A missing or unparsable Content-Length counts as 0.
        const qsizetype length = head ? 0 : reply.Headers["content-length"].toLongLong();
        // The 4 skips the blank line: a 100-byte header section with length 50 needs 154 bytes
        // buffered.
        while (Buffer.size() < headerEnd + 4 + length) {
            if (!WaitForMore(timeout - milliseconds(clock.elapsed())))
                return std::nullopt;
        }
        reply.Body = Buffer.mid(headerEnd + 4, length);
        // Only this reply's bytes are removed; anything after it stays for the next call.
        Buffer.remove(0, headerEnd + 4 + length);
        return reply;
    }

    // Drops what comes; true once the server has closed the connection within the time.
    bool WaitClosed(milliseconds timeout)
    {
        QElapsedTimer clock;
        clock.start();
        // Waits in slices of at most 100 ms and rechecks the state after each, because
        // waitForReadyRead returns false on a close as well as on a timeout.
        while (Socket.state() == QAbstractSocket::ConnectedState) {
            const qint64 left = timeout.count() - clock.elapsed();
            if (left <= 0)
                return false;
            Socket.waitForReadyRead(int(std::min<qint64>(left, 100)));
            Socket.readAll();
        }
        return true;
    }

    // Public so that a row can shrink its read buffer.
    QTcpSocket Socket;

private:
    // A zero or negative remainder means the deadline has passed; it is checked first because Qt
    // treats -1 as no time limit at all.
    bool WaitForMore(milliseconds left)
    {
        if (left <= 0ms || !Socket.waitForReadyRead(int(left.count())))
            return false;
        Buffer += Socket.readAll();
        return true;
    }

    // Bytes received but not yet consumed, carried from one ReadReply call to the next.
    QByteArray Buffer;
};

QByteArray Get(const QByteArray &path, const QByteArray &extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One request on a fresh connection; nullopt when connecting, sending or reading fails. The socket
// is closed as the client goes out of scope on return.
std::optional<TReply> Exchange(quint16 port, const QByteArray &request)
{
    TRawClient client;
    if (!client.Connect(port) || !client.Send(request))
        return std::nullopt;
    return client.ReadReply();
}

// The constructor's default gives the short limits. SetUp starts listening, so every test begins
// with a live endpoint and a known Port; a failed ASSERT there aborts the test.
class MetricsEndpointTest : public ::testing::Test
{
protected:
    explicit MetricsEndpointTest(const TMetricsLimits &limits = TestLimits())
        : Endpoint(limits)
    { }

    void SetUp() override
    {
        Endpoint.Start(Loopback);
        ASSERT_TRUE(Endpoint.IsListening());
        Port = Endpoint.Port();
        ASSERT_NE(Port, 0);
    }

    TMetricsEndpoint Endpoint;
    quint16 Port = 0;
};

// Uses Qt's HTTP client to show that a standard client accepts the reply, not just TRawClient's
// lenient parser.
TEST_F(MetricsEndpointTest, ServesTheLastSnapshotToAnHttpClient)
{
    const auto snapshot = Snapshot(3);
    Endpoint.Publish(snapshot);

    QNetworkAccessManager manager;
    QNetworkReply *reply
        = manager.get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/metrics"_s.arg(Port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the loop if the reply never finishes; isFinished then tells a timeout from a real
    // finish.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
              u"text/plain; version=0.0.4; charset=utf-8"_s);
    EXPECT_EQ(reply->readAll(), MetricsText(*snapshot));
    delete reply;
}

TEST_F(MetricsEndpointTest, AnswersOtherPathsWith404AndOtherMethodsWith405)
{
    Endpoint.Publish(Snapshot(1));
    // The path must match exactly and case-sensitively, with the query ignored. The method is
    // checked only on /metrics, so POST /other gives 404 rather than 405.
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        {Get("/metrics"), 200},
        {Get("/metrics?name=x"), 200},
        {Get("/"), 404},
        {Get("/metrics/"), 404},
        {Get("/metricsx"), 404},
        {Get("/Metrics"), 404},
        {Get("/favicon.ico"), 404},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"PATCH /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        const std::optional<TReply> reply = Exchange(Port, c.request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, c.status);
        // Every 405 must tell the client which methods are allowed.
        if (c.status == 405) {
            EXPECT_EQ(reply->Header("allow"), "GET, HEAD");
        }
        if (c.status != 200) {
            EXPECT_FALSE(reply->Body.contains("orvalis_"));
        }
    }
}

// HEAD, as a checker of the endpoint sends it: GET's status and headers without its body, so
// that the next reply on the connection reads right.
TEST_F(MetricsEndpointTest, AnswersHeadAsGetWithoutTheBody)
{
    const auto snapshot = Snapshot(3);
    // Order matters: the endpoint outlives the iterations and a publish is never undone, so
    // /metrics must come first to see 503 before its publish. /other answers 404 either way.
    for (const QByteArray path : {"/metrics", "/other"}) {
        for (const bool published : {false, true}) {
            SCOPED_TRACE(path.toStdString() + (published ? " published" : ""));
            if (published)
                Endpoint.Publish(snapshot);
            const QByteArray head = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            TRawClient client;
            ASSERT_TRUE(client.Connect(Port));
            // HEAD, GET and HEAD go in one send. If a HEAD reply carried a body, the GET reply
            // would be misread, so all three parse only when the bodies line up.
            ASSERT_TRUE(client.Send(head + Get(path) + head));
            const std::optional<TReply> first = client.ReadReply(3000ms, true);
            const std::optional<TReply> get = client.ReadReply();
            const std::optional<TReply> last = client.ReadReply(3000ms, true);
            ASSERT_TRUE(first && get && last);
            EXPECT_EQ(get->Status, path != "/metrics" ? 404 : published ? 200 : 503);
            EXPECT_EQ(get->Header("content-length"), QByteArray::number(get->Body.size()));
            for (const TReply &reply : {*first, *last}) {
                EXPECT_EQ(reply.Status, get->Status);
                EXPECT_EQ(reply.Headers, get->Headers);
            }
            if (get->Status == 200) {
                EXPECT_EQ(get->Body, MetricsText(*snapshot));
            }
            // A short read that must find nothing shows that no stray bytes followed the three
            // replies.
            EXPECT_FALSE(client.ReadReply(200ms, true).has_value()) << "nothing more came";
        }
    }
}

// The fixture has published nothing yet, so this is the state just after Start.
TEST_F(MetricsEndpointTest, AnswersUnavailableBeforeTheFirstSnapshot)
{
    const std::optional<TReply> reply = Exchange(Port, Get("/metrics"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 503);
    EXPECT_EQ(reply->Header("retry-after"), "1");
}

// Three ticks of ten scrapes each. Formatted must equal the tick after each batch, so the text is
// built once per snapshot rather than once per scrape; Answered is 3 × 10 = 30.
TEST_F(MetricsEndpointTest, ScrapesSeeEachNewSnapshotAndFormatItOnce)
{
    TRawClient client; // one connection kept alive across the scrapes
    ASSERT_TRUE(client.Connect(Port));
    for (uint64_t tick = 1; tick <= 3; ++tick) {
        const auto snapshot = Snapshot(5, tick);
        Endpoint.Publish(snapshot);
        for (int scrape = 0; scrape < 10; ++scrape) {
            ASSERT_TRUE(client.Send(Get("/metrics")));
            const std::optional<TReply> reply = client.ReadReply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->Body, MetricsText(*snapshot));
        }
        EXPECT_EQ(Endpoint.Counts().Formatted, tick);
    }
    EXPECT_EQ(Endpoint.Counts().Answered, 30u);
}

// Closed after the reply when the request asks so, and after an HTTP/1.0 request unless it
// asks to be kept alive; well within the idle time, which would close it anyway.
TEST_F(MetricsEndpointTest, ClosesAfterTheReplyWhenAskedAndAfterHttp10)
{
    Endpoint.Publish(Snapshot(1));
    // The Connection value is matched case-insensitively and as a token list, so "keep-alive,
    // close" closes but "closer" does not. A kept HTTP/1.1 connection gets no Connection header,
    // and a leading empty line before the request line is tolerated.
    const struct
    {
        QByteArray request;
        bool closed;
        QByteArray connection; // the last reply's Connection header
        std::optional<QByteArray> first = {}; // the first one's, when two requests are sent
    } cases[] = {
        {Get("/metrics", "Connection: close\r\n"), true, "close"},
        {Get("/metrics", "connection: Close\r\n"), true, "close"},
        {Get("/metrics", "Connection: keep-alive, close\r\n"), true, "close"},
        {Get("/metrics"), false, ""},
        {Get("/metrics", "Connection: closer\r\n"), false, ""},
        {"GET /metrics HTTP/1.0\r\n\r\n", true, "close"},
        {"GET /missing HTTP/1.0\r\nHost: x\r\n\r\n", true, "close"},
        {"GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, "keep-alive"},
        {"\r\nGET /metrics HTTP/1.0\r\n\r\n", true, "close"},
        // Pipelined: the connection stays for the HTTP/1.1 request and ends after the HTTP/1.0.
        {Get("/metrics") + "GET /metrics HTTP/1.0\r\n\r\n", true, "close", ""},
        {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/metrics"), false, "",
         "keep-alive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        // Whole, and a byte at a time, so that the version is read across the pieces.
        for (const bool byBytes : {false, true}) {
            SCOPED_TRACE(byBytes);
            TRawClient client;
            ASSERT_TRUE(client.Connect(Port));
            if (byBytes) {
                for (const char byte : c.request) {
                    ASSERT_TRUE(client.Send(QByteArray(1, byte)));
                    // The pause makes each byte likely to arrive in a read of its own, so the
                    // parser must carry state across reads.
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                ASSERT_TRUE(client.Send(c.request));
            }
            std::optional<TReply> reply = client.ReadReply();
            ASSERT_TRUE(reply.has_value());
            if (c.first) {
                EXPECT_EQ(reply->Header("connection"), *c.first);
                reply = client.ReadReply();
                ASSERT_TRUE(reply.has_value());
            }
            EXPECT_EQ(reply->Header("connection"), c.connection);
            // 300 ms is well under the 1000 ms IdleTime, so a close seen here comes from the
            // request and not from idling.
            EXPECT_EQ(client.WaitClosed(300ms), c.closed);
        }
    }
}

// Each gap is 650 ms, over the 500 ms RequestTime but under the 1000 ms IdleTime, so the
// connection must survive. After the last reply the close must come no sooner than 900 ms, leaving
// timer slack under 1000, and count as exactly one timeout.
TEST_F(MetricsEndpointTest, KeepsAConnectionUntilItIdlesPastTheLimit)
{
    Endpoint.Publish(Snapshot(1));
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port));
    // Requests closer together than the idle time keep it, past the request time as well.
    QElapsedTimer idle;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            EXPECT_FALSE(client.WaitClosed(650ms)) << i;
        }
        ASSERT_TRUE(client.Send(Get("/metrics")));
        ASSERT_TRUE(client.ReadReply().has_value()) << i;
        // Restarted after every reply, so it ends up timing only the final idle stretch.
        idle.start();
    }
    EXPECT_TRUE(client.WaitClosed(3000ms));
    EXPECT_GE(idle.elapsed(), 900);
    EXPECT_EQ(Endpoint.Counts().TimedOut, 1u);
}

// Fifty 20-adapter snapshots are formatted up front while a second thread cycles through
// publishing them as fast as it can. A body that mixed two snapshots would equal none of the
// precomputed texts.
TEST_F(MetricsEndpointTest, PublishingFromAnotherThreadNeverTearsAScrape)
{
    std::vector<std::shared_ptr<const TMetricsSnapshot>> snapshots;
    std::vector<QByteArray> texts;
    for (uint64_t tick = 0; tick < 50; ++tick) {
        snapshots.push_back(Snapshot(20, tick));
        texts.push_back(MetricsText(*snapshots.back()));
    }
    Endpoint.Publish(snapshots[0]);
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        for (size_t i = 0; !stop; i = (i + 1) % snapshots.size())
            Endpoint.Publish(snapshots[i]);
    });
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port));
    for (int scrape = 0; scrape < 200; ++scrape) {
        ASSERT_TRUE(client.Send(Get("/metrics")));
        const std::optional<TReply> reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        ASSERT_NE(std::find(texts.begin(), texts.end(), reply->Body), texts.end()) << scrape;
    }
    // The publisher loops until this flag is set, so it must come before the join.
    stop = true;
    publisher.join();
}

// A port held by another server and an address missing from the machine must each make Start throw
// runtime_error naming the address and the reason. After that the endpoint reports no listening
// and port 0, and the same object must still start on the loopback.
TEST(MetricsEndpointStartTest, ReportsAnAddressThatCannotBeBoundAndRunsOn)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const struct
    {
        TMetricsAddress address;
        QString reason;
    } cases[] = {
        {{u"127.0.0.1"_s, taken.serverPort()}, u"in use"_s},
        // TEST-NET-1, an address that no machine of ours has: binding it fails, nothing is sent.
        {{u"192.0.2.1"_s, 9617}, u"not available"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address.Text().toStdString());
        TMetricsEndpoint endpoint(TestLimits());
        try {
            endpoint.Start(c.address);
            // Reached only when Start did not throw.
            ADD_FAILURE() << "listening";
        } catch (const std::runtime_error &error) {
            const QString message = QString::fromUtf8(error.what());
            EXPECT_TRUE(message.startsWith(u"Unable to listen on "_s + c.address.Text() + u": "_s))
                << error.what();
            EXPECT_TRUE(message.contains(c.reason, Qt::CaseInsensitive)) << error.what();
        }
        EXPECT_FALSE(endpoint.IsListening());
        EXPECT_EQ(endpoint.Port(), 0);
        // The same endpoint starts on a free address afterwards.
        endpoint.Start(Loopback);
        endpoint.Publish(Snapshot(1));
        const std::optional<TReply> reply = Exchange(endpoint.Port(), Get("/metrics"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, 200);
    }
}

// Stop must close the established connection within 1 s and free the port: the && chain passes
// whether a later connect is refused, its send fails or it gets no reply within 500 ms.
TEST(MetricsEndpointStartTest, StopClosesTheConnectionsAndTheListeningSocket)
{
    TMetricsEndpoint endpoint(TestLimits());
    endpoint.Start(Loopback);
    endpoint.Publish(Snapshot(1));
    const quint16 port = endpoint.Port();
    TRawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(Get("/metrics")));
    ASSERT_TRUE(client.ReadReply().has_value());

    endpoint.Stop();
    EXPECT_FALSE(endpoint.IsListening());
    EXPECT_TRUE(client.WaitClosed(1000ms));
    TRawClient late;
    EXPECT_FALSE(late.Connect(port) && late.Send(Get("/metrics")) && late.ReadReply(500ms));
    // A second Stop on a stopped endpoint must neither throw nor crash.
    endpoint.Stop(); // twice is harmless
}

// "[::]" is every interface, IPv4's too.
TEST(MetricsEndpointStartTest, ListensOnBothFamiliesAtTheIPv6AnyAddress)
{
    TMetricsEndpoint endpoint(TestLimits());
    try {
        // Skipped rather than failed where the host lacks IPv6. Below, both loopbacks must reach
        // the same port.
        endpoint.Start({u"::"_s, 0});
    } catch (const std::runtime_error &error) {
        GTEST_SKIP() << "no IPv6 here: " << error.what();
    }
    endpoint.Publish(Snapshot(1));
    for (const QHostAddress &host :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        SCOPED_TRACE(host.toString().toStdString());
        TRawClient client;
        ASSERT_TRUE(client.Connect(endpoint.Port(), host));
        ASSERT_TRUE(client.Send(Get("/metrics")));
        const std::optional<TReply> reply = client.ReadReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, 200);
    }
}

TEST(MetricsEndpointStartTest, ListensOnTheIPv6Loopback)
{
    TMetricsEndpoint endpoint(TestLimits());
    try {
        // Skipped rather than failed where the host has no IPv6 loopback.
        endpoint.Start({u"::1"_s, 0});
    } catch (const std::runtime_error &error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    endpoint.Publish(Snapshot(1));
    TRawClient client;
    ASSERT_TRUE(client.Connect(endpoint.Port(), QHostAddress::LocalHostIPv6));
    ASSERT_TRUE(client.Send(Get("/metrics")));
    const std::optional<TReply> reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
}

// A process that ran out of descriptors makes Qt pause the listening socket; the endpoint
// listens again once descriptors are free.
TEST(MetricsEndpointStartTest, AcceptsAgainAfterTheProcessRanOutOfDescriptors)
{
    TMetricsEndpoint endpoint(TestLimits());
    endpoint.Start(Loopback);
    endpoint.Publish(Snapshot(1));

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    {
        // A few descriptors are left: the clients take them, and the server finds none to
        // accept them with.
        QFile probe(u"/dev/null"_s);
        ASSERT_TRUE(probe.open(QIODevice::ReadOnly));
        rlimit tight = before;
        // New descriptors take the lowest free number, so the probe's handle is the next free one;
        // handle 7 gives a limit of 11, leaving 7 to 10 free once the probe closes.
        tight.rlim_cur = rlim_t(probe.handle() + 4);
        probe.close();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        // A connect completes in the kernel's backlog even when the server cannot accept, so
        // clients succeed while accepts fail. std::list is used because it never moves its
        // elements, and a QTcpSocket cannot be moved.
        std::list<TRawClient> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back();
            if (!clients.back().Connect(endpoint.Port())) {
                clients.pop_back();
                break;
            }
        }
        // Gives the server time to try accepting while the limit is still tight.
        std::this_thread::sleep_for(300ms);
        // The limit is restored before the clients close at the end of the block; only then is a
        // descriptor free for the server to accept with.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_FALSE(clients.empty());
    }
    QElapsedTimer clock;
    clock.start();
    std::optional<TReply> reply;
    // Retried for up to 5 s, since the endpoint may take a while to accept again.
    while (!reply && clock.elapsed() < 5000)
        reply = Exchange(endpoint.Port(), Get("/metrics"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
}

// The bad requests, each against a fresh endpoint while the main thread keeps a poll's beat.
struct TBadRequest
{
    // Used as the test name by the instantiation below, so it must be a valid gtest name: letters,
    // digits and underscores only.
    const char *Name;
    TMetricsLimits Limits;
    // Runs on a thread of its own; checks what the client sees and what the endpoint counts.
    std::function<void(TMetricsEndpoint &endpoint, quint16 port)> Attack;
};

// A random mebibyte over and over: as good as random to the parser, and quick to make.
QByteArray Garbage(qsizetype size)
{
    QByteArray block(1 << 20, Qt::Uninitialized);
    std::mt19937 random(42);
    for (char &c : block)
        c = char(random());
    return block.repeated(size / block.size());
}

// Enough descriptors for the clients of the idle row and the server's side of them.
int ClientsThatFit(int wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t needed = rlim_t(wanted) + 200;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min(limit.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &limit);
        // Reread because the setrlimit result is ignored; this reports the limit actually in
        // force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return int(std::min<rlim_t>(wanted, limit.rlim_cur - 200));
}

// Ten seconds for both, so that in the rows with many connections nothing is dropped by a timeout
// and every close comes from the connection limit.
TMetricsLimits LongTimes()
{
    TMetricsLimits limits = TestLimits();
    limits.RequestTime = 10s;
    limits.IdleTime = 10s;
    return limits;
}

const TBadRequest BadRequests[] = {
    {"HeaderThatNeverEnds", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Never: ends"));
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().TimedOut, 1u);
     }},
    {"Slowloris", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // A byte every 50 ms: the connection is never idle, and still dropped in time.
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         // Get adds one CRLF after the 200 x's, which ends that line but never makes the blank
         // line. The request is 242 bytes, about 12 s at one byte per 50 ms, so the 2.5 s bound
         // holds only if the server drops it around RequestTime.
         const QByteArray request = Get("/metrics", QByteArray(200, 'x'));
         QElapsedTimer clock;
         clock.start();
         for (const char c : request) {
             // The 50 ms close check doubles as the pause between bytes.
             if (!client.Send(QByteArray(1, c)) || client.WaitClosed(50ms))
                 break;
         }
         EXPECT_LT(clock.elapsed(), 2500);
         EXPECT_TRUE(client.WaitClosed(2000ms));
         EXPECT_EQ(endpoint.Counts().TimedOut, 1u);
     }},
    {"ConnectionThatSendsNothing", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // Opens and stays silent; the timeout must close it and count it once.
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().TimedOut, 1u);
     }},
    {"ThousandIdleConnections", LongTimes(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // The row's limits derive from TestLimits, which sets only the two times, so the default
         // MaxConnections applies here too.
         const int max = TMetricsLimits().MaxConnections;
         const int count = std::max(max + 1, ClientsThatFit(1000));
         // In batches that the server takes in before the next: a burst beyond the listening
         // backlog would leave some waiting in the kernel for seconds.
         const auto taken = [&endpoint] {
             // Every connection the server has taken in is either still open or was evicted, so
             // this sum reaches i + 1 once all connects so far have been accepted.
             return int(endpoint.Counts().Evicted) + endpoint.Counts().Open;
         };
         std::list<TRawClient> clients;
         for (int i = 0; i < count; ++i) {
             clients.emplace_back();
             ASSERT_TRUE(clients.back().Connect(port)) << i;
             QElapsedTimer clock;
             clock.start();
             // Every 32nd connection and the last wait up to 5 s for the server to catch up.
             while ((i % 32 == 31 || i == count - 1) && taken() <= i && clock.elapsed() < 5000)
                 std::this_thread::sleep_for(1ms);
         }
         // Each beyond the limit closes the one that waited longest: the last ones are kept.
         EXPECT_EQ(endpoint.Counts().Evicted, uint64_t(count - max));
         EXPECT_EQ(endpoint.Counts().Refused, 0u);
         EXPECT_EQ(endpoint.Counts().Open, max);
         int closed = 0;
         int closedOfTheLast = 0;
         int i = 0;
         for (TRawClient &client : clients) {
             // Only 20 ms each, because the evictions already happened during the connect phase.
             const bool gone = client.WaitClosed(20ms);
             closed += gone;
             closedOfTheLast += gone && i++ >= count - max;
         }
         EXPECT_EQ(closed, count - max);
         EXPECT_EQ(closedOfTheLast, 0);
         // A good scrape meanwhile is answered, in the room of the oldest.
         const std::optional<TReply> meanwhile = Exchange(port, Get("/metrics"));
         ASSERT_TRUE(meanwhile.has_value());
         EXPECT_EQ(meanwhile->Status, 200);
         // Closing every client must bring Open back to 0 within 2 s.
         clients.clear();
         QElapsedTimer clock;
         clock.start();
         while (endpoint.Counts().Open > 0 && clock.elapsed() < 2000)
             std::this_thread::sleep_for(10ms);
         EXPECT_EQ(endpoint.Counts().Open, 0);
     }},
    {"MegabytesOfGarbage", TestLimits(),
     [](TMetricsEndpoint &, quint16 port) {
         // Send's result is ignored because the server may close the connection partway through;
         // the 1 s stall gives up once it stops reading.
         const QByteArray garbage = Garbage(32 << 20);
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         client.Send(garbage, 1000ms);
         EXPECT_TRUE(client.WaitClosed(2000ms));
     }},
    {"MegabytesInOneHeader", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // One header line of 32 MiB with no end; it must be closed and counted once as oversized.
         const QByteArray request
             = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(32 << 20, 'a');
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         client.Send(request, 1000ms);
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().Oversized, 1u);
     }},
    {"RequestOverTheSizeLimit", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         // 9000 bytes of header must be refused with 431 and a close, not read on.
         ASSERT_TRUE(client.Send(Get("/metrics", "X-Big: " + QByteArray(9000, 'a') + "\r\n")));
         const std::optional<TReply> reply = client.ReadReply();
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->Status, 431);
         EXPECT_EQ(reply->Header("connection"), "close");
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().Oversized, 1u);
     }},
    {"BodyOverTheSizeLimit", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // The header section is whole and small: the body is what is too large.
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         // Declares and sends a 9000-byte body; it must be answered 413 and closed.
         ASSERT_TRUE(client.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n"
                                 + QByteArray(9000, 'b')));
         const std::optional<TReply> reply = client.ReadReply();
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->Status, 413);
         EXPECT_EQ(reply->Header("connection"), "close");
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().Oversized, 1u);
     }},
    {"ScrapersHoldingEverySlot", LongTimes(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // Every connection is kept alive by a scraper that sends a good request now and then
         // (here, once); the second has a request under way. Each new scrape is answered, in
         // the room of the connection idle longest; the busy one is kept.
         const int max = TMetricsLimits().MaxConnections;
         // std::vector is fine here because the sockets are never moved once constructed.
         std::vector<TRawClient> scrapers(max);
         for (int i = 0; i < max; ++i) {
             ASSERT_TRUE(scrapers[i].Connect(port));
             if (i == 1) {
                 // Scraper 1 sends half a header and stops, so its request is still under way.
                 ASSERT_TRUE(scrapers[i].Send("GET /metrics HTTP/1.1\r\nHost"));
                 continue;
             }
             ASSERT_TRUE(scrapers[i].Send(Get("/metrics")));
             ASSERT_TRUE(scrapers[i].ReadReply().has_value()) << i;
         }
         ASSERT_EQ(endpoint.Counts().Open, max);
         std::vector<TRawClient> scrapes(3); // kept open, so that each needs room of its own
         for (TRawClient &scrape : scrapes) {
             ASSERT_TRUE(scrape.Connect(port));
             ASSERT_TRUE(scrape.Send(Get("/metrics")));
             const std::optional<TReply> reply = scrape.ReadReply();
             ASSERT_TRUE(reply.has_value());
             EXPECT_EQ(reply->Status, 200);
         }
         std::vector<int> closed;
         for (int i = 0; i < max; ++i) {
             // Only the first four are expected to close, so they get a longer wait; the others
             // are checked briefly.
             if (scrapers[i].WaitClosed(i < 4 ? 200ms : 5ms))
                 closed.push_back(i);
         }
         // The three new scrapes evict the idle ones in order of age, 0, 2 and 3, passing over the
         // busy scraper 1.
         EXPECT_EQ(closed, (std::vector<int>{0, 2, 3}));
         EXPECT_EQ(endpoint.Counts().Evicted, 3u);
         // The busy one still gets its reply.
         ASSERT_TRUE(scrapers[1].Send(": x\r\n\r\n"));
         const std::optional<TReply> late = scrapers[1].ReadReply();
         ASSERT_TRUE(late.has_value());
         EXPECT_EQ(late->Status, 200);
     }},
    {"BodyThatNeverEnds", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // Declares a 1e9-byte body and sends 32 MiB of it; it must be counted as oversized
         // instead of buffered.
         const QByteArray request
             = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"
             + QByteArray(32 << 20, 'b');
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         client.Send(request, 1000ms);
         EXPECT_TRUE(client.WaitClosed(2500ms));
         EXPECT_EQ(endpoint.Counts().Oversized, 1u);
     }},
    {"PipelinedRequests", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // The table's test makes one scrape before the row runs, so Answered is compared against
         // this baseline.
         const uint64_t answeredBefore = endpoint.Counts().Answered;
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         QByteArray requests;
         for (int i = 0; i < 60; ++i)
             requests += Get(i % 3 == 2 ? "/missing" : "/metrics");
         ASSERT_TRUE(client.Send(requests));
         for (int i = 0; i < 60; ++i) {
             const std::optional<TReply> reply = client.ReadReply();
             ASSERT_TRUE(reply.has_value()) << i;
             EXPECT_EQ(reply->Status, i % 3 == 2 ? 404 : 200) << i;
         }
         EXPECT_EQ(endpoint.Counts().Answered - answeredBefore, 60u);
         // Pipelining alone must not end the connection.
         EXPECT_FALSE(client.WaitClosed(100ms));
     }},
    {"PipelinedWithoutReading", TestLimits(),
     [](TMetricsEndpoint &endpoint, quint16 port) {
         // Replies of 1001 adapters pile up in the kernel, then in the server, which closes
         // the connection rather than hold more.
         endpoint.Publish(Snapshot(1001));
         // 20000 requests of 1001 adapters each make far more reply bytes than the server is
         // allowed to keep queued.
         const QByteArray requests = Get("/metrics").repeated(20000);
         TRawClient client;
         ASSERT_TRUE(client.Connect(port));
         // A one-byte read buffer makes Qt stop draining the kernel, so the replies back up toward
         // the server.
         client.Socket.setReadBufferSize(1);
         client.Send(requests, 1000ms);
         QElapsedTimer clock;
         clock.start();
         // Waits up to 5 s for the server to give up on the connection; exactly one overflow must
         // be counted.
         while (endpoint.Counts().Overflowed == 0 && clock.elapsed() < 5000)
             std::this_thread::sleep_for(10ms);
         EXPECT_EQ(endpoint.Counts().Overflowed, 1u);
     }},
};

// Lets gtest print a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const TBadRequest &row, std::ostream *out)
{
    *out << row.Name;
}

class MetricsBadRequestTest : public ::testing::TestWithParam<TBadRequest>
{ };

// The timer ticks every 100 ms; latest keeps the worst lateness beyond that. Ticks at 100, 205 and
// 330 ms are late by 0, 5 and 25 ms, so latest is 25, which must stay at or under 50.
TEST_P(MetricsBadRequestTest, IsBoundedInTimeAndMemoryAndLeavesTheEndpointAndThePollWell)
{
    const TBadRequest &row = GetParam();
    TMetricsEndpoint endpoint(row.Limits);
    endpoint.Start(Loopback);
    const quint16 port = endpoint.Port();
    endpoint.Publish(Snapshot(100));
    // A warm-up scrape before memory is measured, so allocations made by the first scrape do not
    // count as growth.
    ASSERT_TRUE(Exchange(port, Get("/metrics")).has_value());
    const qint64 memoryBefore = MemoryInUse();

    // The attack on a thread of its own, while this thread ticks every 100 ms as the poll does
    // and publishes a new snapshot at each tick.
    std::atomic<bool> done{false};
    std::thread attack([&] {
        row.Attack(endpoint, port);
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 latest = 0;
    uint64_t tick = 0;
    QEventLoop loop;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.elapsed();
        latest = std::max(latest, now - lastTick - 100);
        lastTick = now;
        endpoint.Publish(Snapshot(100, ++tick));
        // Ends with the row's thread, or after 30 s if the row hangs.
        if (done || now > 30000)
            loop.quit();
    });
    beat.start(100);
    loop.exec();
    // Joined only after the loop, so the timer runs the whole time the row does.
    attack.join();

    EXPECT_LT(clock.elapsed(), 20000) << "the attack took too long";
    EXPECT_LE(latest, 50) << "the beat was late by " << latest << " ms";
    const std::optional<TReply> after = Exchange(port, Get("/metrics"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Status, 200);
    const qint64 grown = MemoryInUse() - memoryBefore;
    // Bounded at 16 MiB while rows send 32 MiB, so the endpoint must not keep what it was sent.
    EXPECT_LT(grown, 16 << 20) << "memory grew by " << grown / 1024 << " KiB";
    RecordProperty("memory_growth_kib", int(grown / 1024));
    RecordProperty("latest_beat_ms", int(latest));
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Table, MetricsBadRequestTest, ::testing::ValuesIn(BadRequests),
                         [](const ::testing::TestParamInfo<TBadRequest> &info) {
                             return std::string(info.param.Name);
                         });

} // namespace
