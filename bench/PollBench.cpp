// The cost of one poll of the interface table, against the floor that the kernel sets: run in
// a network namespace with the number of links to measure (see run-poll-bench.sh). Beside it,
// the window's own poll over the same links, and the cost of one new adapter in a strip of few
// or many tabs, over a table of our own.
#include "app/MainFormUnit.h"
#include "controls/ErrorReport.h"
#include "controls/TabSet.h"
#include "platform/AutoRun.h"
#include "platform/NetlinkIPHelper.h"
#include "platform/UniqueFd.h"
#include "traffic/TrafficUnit.h"

#include <QApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

struct TCounters
{
    uint32_t Index;
    uint64_t InOctets, OutOctets;
};

// The least work that yields every link's byte counters: one RTM_GETSTATS dump of the 64-bit
// link statistics on a socket kept open, its messages walked with the kernel's own macros.
class TStatsFloor
{
public:
    TStatsFloor()
        : Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
        , Buffer(64 * 1024)
    {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (!Fd.Valid()
            || ::bind(Fd.Get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            throw std::runtime_error("No rtnetlink socket");
        const int size = 1 << 20;
        ::setsockopt(Fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    void Read(std::vector<TCounters> &links)
    {
        links.clear();
        struct
        {
            nlmsghdr Header;
            if_stats_msg Body;
        } request{};
        request.Header.nlmsg_len = sizeof request;
        request.Header.nlmsg_type = RTM_GETSTATS;
        request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.Header.nlmsg_seq = ++Sequence;
        request.Body.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(Fd.Get(), &request, sizeof request, 0,
                     reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
            != ssize_t(sizeof request))
            throw std::runtime_error("The stats request was not sent");
        for (;;) {
            const ssize_t received = ::recv(Fd.Get(), Buffer.data(), Buffer.size(), 0);
            if (received <= 0)
                throw std::runtime_error("The stats dump was not received");
            int left = int(received);
            for (auto *message = reinterpret_cast<nlmsghdr *>(Buffer.data());
                 NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_type == NLMSG_DONE)
                    return;
                if (message->nlmsg_type != RTM_NEWSTATS)
                    throw std::runtime_error("The stats dump failed");
                const auto *info = static_cast<const if_stats_msg *>(NLMSG_DATA(message));
                int attributesLeft = int(message->nlmsg_len - NLMSG_LENGTH(sizeof *info));
                for (auto *attribute = reinterpret_cast<rtattr *>(
                         reinterpret_cast<char *>(NLMSG_DATA(message)) + NLMSG_ALIGN(sizeof *info));
                     RTA_OK(attribute, attributesLeft);
                     attribute = RTA_NEXT(attribute, attributesLeft)) {
                    if (attribute->rta_type != IFLA_STATS_LINK_64)
                        continue;
                    rtnl_link_stats64 stats;
                    std::memcpy(&stats, RTA_DATA(attribute), sizeof stats);
                    links.push_back({info->ifindex, stats.rx_bytes, stats.tx_bytes});
                }
            }
        }
    }

private:
    TUniqueFd Fd;
    std::vector<uint8_t> Buffer;
    uint32_t Sequence = 0;
};

void BM_CountersFloor(benchmark::State &state)
{
    TStatsFloor floor;
    std::vector<TCounters> links;
    links.reserve(4096);
    floor.Read(links);
    for (auto _ : state) {
        floor.Read(links);
        benchmark::DoNotOptimize(links.data());
    }
    state.counters["links"] = double(links.size());
}

// As the window polls: a reader kept for the program's life, a new table every second.
void BM_SteadyInterfaceTable(benchmark::State &state)
{
    TNetlinkIPHelper reader;
    TMIBIfArray table;
    reader.GetInterfaceTable(table);
    for (auto _ : state) {
        TMIBIfArray poll;
        reader.GetInterfaceTable(poll);
        benchmark::DoNotOptimize(poll.data());
        if (poll.size() != table.size()) {
            state.SkipWithError("a read failed or the links changed");
            break;
        }
    }
    state.counters["links"] = double(table.size());
}

// A reader's first read: every link is new, so every link's details and speed are read.
void BM_FirstInterfaceTable(benchmark::State &state)
{
    size_t links = 0;
    for (auto _ : state) {
        TNetlinkIPHelper reader;
        TMIBIfArray table;
        reader.GetInterfaceTable(table);
        links = table.size();
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["links"] = double(links);
}

// The window as main() builds it, over the reader given, with its timers stopped so that only
// the benchmark polls. What the window would report is kept, so that a benchmark can fail on it.
class TBenchForm
{
public:
    explicit TBenchForm(TIPHelper &ipHelper)
        : Form(TMainFormServices{ipHelper, Clock, TFormatSettings(),
                                 AppPath() + QStringLiteral("orvalis"), Autostart, [] {
                                     return false;
                                 }})
    {
        Form.Timer->stop();
        Form.VerifyMax->stop();
    }

    // An error raised by a poll or reported by the window, or an empty string.
    std::string Poll()
    {
        try {
            Form.PollAdapters();
        } catch (const std::exception &error) {
            return error.what();
        }
        return Reported().toStdString();
    }

    static QString Reported() { return Reports().join(u'\n'); }
    static QStringList &Reports()
    {
        static QStringList reports;
        return reports;
    }
    // A folder of its own for the settings, never the user's; made once for the whole run.
    static QString AppPath()
    {
        static QTemporaryDir folder;
        return folder.path() + u'/';
    }

    TSystemClock Clock;
    TAutoRunStore Autostart{AppPath() + QStringLiteral("autostart")};
    TMainForm Form;
};

// One poll as the window makes it every second, once every link has its record: the reader's
// read and PollAdapters with its refresh of the page. The goal is at most twice the floor.
void BM_SteadyPoll(benchmark::State &state)
{
    TNetlinkIPHelper reader;
    TBenchForm bench(reader);
    std::string error = bench.Poll();
    const int links = bench.Form.TrafficTabs->Count();
    for (auto _ : state) {
        if (!error.empty())
            break;
        error = bench.Poll();
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    else if (bench.Form.TrafficTabs->Count() != links)
        state.SkipWithError("the links changed during the polls");
    state.counters["links"] = links;
}

// The window's first poll, where every link is new: the reader's first read, a record and a
// tab for each link. A new reader and a new window each time, both made outside the timing.
void BM_FirstPoll(benchmark::State &state)
{
    int links = 0;
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        auto reader = std::make_unique<TNetlinkIPHelper>();
        auto bench = std::make_unique<TBenchForm>(*reader);
        state.ResumeTiming();
        error = bench->Poll();
        state.PauseTiming();
        links = bench->Form.TrafficTabs->Count();
        bench.reset();
        reader.reset();
        state.ResumeTiming();
        if (!error.empty())
            break;
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.counters["links"] = links;
}

// An interface table of our own, so that the cost of a new tab is measured without the
// kernel's. Like the host side of containers' links, the adapters have no IPv4 address but
// the first few and the new ones, so that the address table is the same whatever the count.
class TBenchTable : public TIPHelper
{
public:
    explicit TBenchTable(int adapters)
    {
        for (int i = 0; i < adapters; ++i)
            Add(false);
    }

    void GetInterfaceTable(TMIBIfArray &table) override { table = Interfaces; }
    void GetIPAddressTable(TMibIPAddrArray &table) override { table = Addresses; }

    void Add(bool named)
    {
        TMibIfRow row;
        row.dwIndex = ++LastIndex;
        row.dwSpeed = 10000000;
        row.dwPhysAddrLen = 6;
        row.bPhysAddr = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0};
        row.bPhysAddr[4] = uint8_t(LastIndex >> 8);
        row.bPhysAddr[5] = uint8_t(LastIndex);
        const std::string name = "veth" + std::to_string(LastIndex);
        std::memcpy(row.bDescr.data(), name.data(), name.size());
        row.dwDescrLen = uint32_t(name.size() + 1);
        row.dwInOctets = LastIndex * 1000;
        row.dwOutOctets = LastIndex * 300;
        Interfaces.push_back(row);
        if (named || LastIndex <= 10) {
            // 10.x.y.z, in network byte order
            const uint32_t x = (LastIndex >> 16) & 0xFF, y = (LastIndex >> 8) & 0xFF,
                           z = LastIndex & 0xFF;
            Addresses.push_back({10u | x << 8 | y << 16 | z << 24, LastIndex});
        }
    }
    void RemoveLast()
    {
        if (!Addresses.empty() && Addresses.back().dwIndex == Interfaces.back().dwIndex)
            Addresses.pop_back();
        Interfaces.pop_back();
    }

    TMIBIfArray Interfaces;
    TMibIPAddrArray Addresses;
    uint32_t LastIndex = 0;
};

// A poll of a table of our own once every adapter has its tab: the reference for the poll that
// meets a new adapter among as many.
void BM_SteadyFakePoll(benchmark::State &state)
{
    TBenchTable table(int(state.range(0)));
    TBenchForm bench(table);
    std::string error = bench.Poll();
    for (auto _ : state) {
        if (!error.empty())
            break;
        error = bench.Poll();
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    state.counters["links"] = bench.Form.TrafficTabs->Count();
}

// The poll that meets one new adapter beside the given number of tabs: its record, its caption
// from the address table, its tab added to the strip, selected, scrolled into view and shown.
// Outside the timing, the adapter goes away and its tab is removed, as the user would.
void BM_NewTab(benchmark::State &state)
{
    TBenchTable table(int(state.range(0)));
    TBenchForm bench(table);
    std::string error = bench.Poll();
    for (auto _ : state) {
        if (!error.empty())
            break;
        state.PauseTiming();
        table.Add(true);
        state.ResumeTiming();
        error = bench.Poll();
        state.PauseTiming();
        const TTraffic *current = bench.Form.CurrentTraffic;
        if (error.empty()
            && (bench.Form.TrafficTabs->Count() != state.range(0) + 1 || !current
                || current->InterfaceIndex != table.LastIndex))
            error = "the new adapter did not get its selected tab";
        table.RemoveLast();
        if (error.empty())
            error = bench.Poll();
        bench.Form.RemoveInactiveButtonClick();
        state.ResumeTiming();
    }
    if (!error.empty())
        state.SkipWithError(error.c_str());
    else if (bench.Form.TrafficTabs->Count() != state.range(0))
        state.SkipWithError("the new tabs were not removed");
    state.counters["links"] = double(state.range(0));
}

} // namespace

BENCHMARK(BM_CountersFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyInterfaceTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstInterfaceTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyPoll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstPoll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyFakePoll)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewTab)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // For benchmarks of the window's own poll: its widgets need an application, and Qt's
    // offscreen platform needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // An error report would open a modal box and wait; the benchmark fails on it instead.
    SetErrorReporter([](const QString &text) { TBenchForm::Reports() << text; });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
