// The cost of one poll of the interface table, against the floor that the kernel sets: run in
// a network namespace with the number of links to measure (see run-poll-bench.sh).
#include "platform/NetlinkIPHelper.h"
#include "platform/UniqueFd.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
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

} // namespace

BENCHMARK(BM_CountersFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyInterfaceTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstInterfaceTable)->Unit(benchmark::kMicrosecond);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
