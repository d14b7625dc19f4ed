// The metrics endpoint's costs, each beside a reference measured in the same run: the text of
// 1001 adapters beside a bare copy of it and a bare loop that writes the same numbers; a whole
// scrape over loopback HTTP beside a bare TCP server that answers with the same bytes; and ten
// scrapes a second as a share of one core, beside the endpoint left idle.
#include "metrics/MetricsEndpoint.h"
#include "metrics/MetricsText.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const TMetricsSnapshot> Snapshot(int adapters, uint64_t tick = 0)
{
    auto snapshot = std::make_shared<TMetricsSnapshot>();
    snapshot->Adapters.reserve(size_t(adapters));
    for (int i = 0; i < adapters; ++i) {
        // Counters of a busy host: ten to twelve digits.
        snapshot->Adapters.push_back(
            {u"veth"_s + QString::number(i), u"10.%1.%2.1"_s.arg(i / 256).arg(i % 256),
             123456789012 + tick * 1000 + uint64_t(i), 98765432109 + tick * 500 + uint64_t(i),
             i % 7 != 0, 10000000000});
    }
    snapshot->Download = {5368709120 + tick, 10737418240, 0.5};
    snapshot->Upload = {1073741824 + tick, 10737418240, 0.1};
    snapshot->Version = u"0.1.0"_s;
    return snapshot;
}

void BM_MetricsText(benchmark::State &state)
{
    const auto snapshot = Snapshot(int(state.range(0)));
    qsizetype size = 0;
    for (auto _ : state) {
        const QByteArray text = MetricsText(*snapshot);
        size = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["bytes"] = double(size);
}

// Reference: a deep copy of the finished text, the least that making it can cost.
void BM_TextCopy(benchmark::State &state)
{
    const QByteArray text = MetricsText(*Snapshot(int(state.range(0))));
    for (auto _ : state) {
        QByteArray copy(text.constData(), text.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["bytes"] = double(text.size());
}

// Reference: the same numbers and names written with QByteArray::number into one buffer, with
// no labels, escaping, families or order.
void BM_NumberLoop(benchmark::State &state)
{
    const auto snapshot = Snapshot(int(state.range(0)));
    for (auto _ : state) {
        QByteArray text;
        text.reserve(qsizetype(snapshot->Adapters.size()) * 80);
        for (const TMetricsAdapter &adapter : snapshot->Adapters) {
            text.append(adapter.Name.toUtf8()).append(' ');
            text.append(QByteArray::number(adapter.ReceivedBytes)).append(' ');
            text.append(QByteArray::number(adapter.SentBytes)).append(' ');
            text.append(adapter.Up ? '1' : '0').append(' ');
            text.append(QByteArray::number(adapter.SpeedBitsPerSecond / 8)).append('\n');
        }
        benchmark::DoNotOptimize(text.data());
    }
}

// One request, one whole reply read as far as its Content-Length, on a connection kept open.
class TScrapeClient
{
public:
    explicit TScrapeClient(quint16 port)
    {
        Socket.connectToHost(QHostAddress::LocalHost, port);
        if (!Socket.waitForConnected(2000))
            throw std::runtime_error("No connection");
    }

    qsizetype Scrape()
    {
        Socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        qsizetype headerEnd;
        while ((headerEnd = Buffer.indexOf("\r\n\r\n")) < 0)
            More();
        const qsizetype lengthAt = Buffer.indexOf("Content-Length: ") + 16;
        const qsizetype length
            = Buffer.mid(lengthAt, Buffer.indexOf('\r', lengthAt) - lengthAt).toLongLong();
        const qsizetype replySize = headerEnd + 4 + length;
        while (Buffer.size() < replySize)
            More();
        Buffer.remove(0, replySize);
        return replySize;
    }

private:
    void More()
    {
        if (!Socket.waitForReadyRead(5000))
            throw std::runtime_error("No reply");
        Buffer += Socket.readAll();
    }

    QTcpSocket Socket;
    QByteArray Buffer;
};

// Reference: a bare TCP server on a thread of its own that answers each request with the
// bytes given, on Qt's blocking socket calls: the loopback and socket cost of the same reply,
// without HTTP.
class TBareServer
{
public:
    explicit TBareServer(QByteArray reply)
        : Reply(std::move(reply))
    {
        std::promise<quint16> port;
        std::future<quint16> bound = port.get_future();
        Thread = std::thread([this, &port] { Serve(port); });
        Port = bound.get();
    }

    ~TBareServer() { Thread.join(); }

    quint16 Port = 0;

private:
    void Serve(std::promise<quint16> &port)
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost);
        port.set_value(server.serverPort());
        if (!server.waitForNewConnection(5000))
            return;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        QByteArray buffer;
        for (;;) {
            qsizetype end;
            while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
                if (!socket->waitForReadyRead(5000))
                    return; // the client has gone
                buffer += socket->readAll();
            }
            buffer.remove(0, end + 4);
            socket->write(Reply);
            while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(5000)) { }
        }
    }

    const QByteArray Reply;
    std::thread Thread;
};

// The reply as the endpoint sends it, whole.
QByteArray EndpointReply(const std::shared_ptr<const TMetricsSnapshot> &snapshot)
{
    const QByteArray body = MetricsText(*snapshot);
    return "HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray(MetricsContentType)
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void BM_Scrape(benchmark::State &state)
{
    const bool fresh = state.range(1) != 0; // a new snapshot before every scrape
    TMetricsEndpoint endpoint;
    endpoint.Start({u"127.0.0.1"_s, 0});
    std::vector<std::shared_ptr<const TMetricsSnapshot>> snapshots;
    for (uint64_t tick = 0; tick < 8; ++tick)
        snapshots.push_back(Snapshot(int(state.range(0)), tick));
    endpoint.Publish(snapshots[0]);
    TScrapeClient client(endpoint.Port());
    client.Scrape();
    size_t next = 0;
    qsizetype size = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            endpoint.Publish(snapshots[++next % snapshots.size()]);
            state.ResumeTiming();
        }
        size = client.Scrape();
    }
    state.counters["bytes"] = double(size);
    state.counters["formatted"] = double(endpoint.Counts().Formatted);
}

void BM_BareReply(benchmark::State &state)
{
    const QByteArray reply = EndpointReply(Snapshot(int(state.range(0))));
    TBareServer server(reply);
    {
        TScrapeClient client(server.Port);
        qsizetype size = 0;
        for (auto _ : state)
            size = client.Scrape();
        state.counters["bytes"] = double(size);
    }
}

// CPU time, in nanoseconds, of the endpoint's thread (the scheduler's own count), found by its
// name.
uint64_t EndpointThreadNanoseconds()
{
    const QDir tasks(u"/proc/self/task"_s);
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + u"/comm"_s));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "Orvalis metrics")
            continue;
        QFile schedstat(tasks.filePath(task + u"/schedstat"_s));
        if (schedstat.open(QIODevice::ReadOnly))
            return schedstat.readAll().split(' ').value(0).toULongLong();
    }
    throw std::runtime_error("No endpoint thread");
}

uint64_t ProcessNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

// Runs for the given seconds at the poll's pace, publishing a new snapshot each second and
// scraping the given times a second; answers the endpoint thread's and the process's CPU time.
std::pair<uint64_t, uint64_t> CpuOver(TMetricsEndpoint &endpoint, int adapters, int seconds,
                                      int scrapesPerSecond, uint64_t &tick)
{
    std::unique_ptr<TScrapeClient> client;
    if (scrapesPerSecond > 0)
        client = std::make_unique<TScrapeClient>(endpoint.Port());
    const uint64_t threadStart = EndpointThreadNanoseconds();
    const uint64_t processStart = ProcessNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    const int slots = std::max(scrapesPerSecond, 1);
    for (int second = 0; second < seconds; ++second) {
        endpoint.Publish(Snapshot(adapters, ++tick));
        for (int slot = 0; slot < slots; ++slot) {
            if (client)
                client->Scrape();
            std::this_thread::sleep_until(
                start + std::chrono::milliseconds((second * slots + slot + 1) * 1000 / slots));
        }
    }
    return {EndpointThreadNanoseconds() - threadStart, ProcessNanoseconds() - processStart};
}

void BM_TenScrapesASecond(benchmark::State &state)
{
    const int adapters = int(state.range(0));
    const int seconds = 5;
    TMetricsEndpoint endpoint;
    endpoint.Start({u"127.0.0.1"_s, 0});
    uint64_t tick = 0;
    for (auto _ : state) {
        const auto [idleThread, idleProcess] = CpuOver(endpoint, adapters, seconds, 0, tick);
        const auto [busyThread, busyProcess] = CpuOver(endpoint, adapters, seconds, 10, tick);
        state.SetIterationTime(seconds);
        const double wall = seconds * 1e9 / 100; // for percentages of one core
        state.counters["endpoint_core_pct"] = double(busyThread) / wall;
        state.counters["idle_endpoint_core_pct"] = double(idleThread) / wall;
        state.counters["process_core_pct"] = double(busyProcess) / wall;
        state.counters["idle_process_core_pct"] = double(idleProcess) / wall;
    }
}

} // namespace

BENCHMARK(BM_MetricsText)->Arg(10)->Arg(1001)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextCopy)->Arg(10)->Arg(1001)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumberLoop)->Arg(10)->Arg(1001)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrape)
    ->ArgsProduct({{10, 1001}, {0, 1}})
    ->ArgNames({"adapters", "fresh"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReply)
    ->Arg(10)
    ->Arg(1001)
    ->ArgName("adapters")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenScrapesASecond)
    ->Arg(1001)
    ->ArgName("adapters")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
