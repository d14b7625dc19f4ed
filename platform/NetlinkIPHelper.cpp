#include "platform/NetlinkIPHelper.h"

#include "platform/NetlinkParse.h"
#include "platform/NetlinkSocket.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// A change interrupts only the dump that runs while it happens, so an interrupted dump read
// again at once nearly always succeeds. A burst of changes (a container or a VPN starting) can
// outlast a few quick tries: the next ones wait a little longer each time, until the read has
// taken RetryTime; only then does it count as failed.
constexpr int QuickTries = 5;
constexpr std::chrono::milliseconds RetryTime{100};
constexpr std::chrono::milliseconds LongestPause{16};

// Asked for the sockets' receive buffers (the kernel caps them at net.core.rmem_max): a dump
// of a few hundred links, or the notifications of a burst of changes, fits.
constexpr int DumpBufferSize = 1 << 20;
constexpr int NotificationBufferSize = 256 << 10;

// A dump request: the header and the family's fixed part, which all are multiples of 4 bytes.
template<typename TBody> struct TRequest
{
    nlmsghdr Header;
    TBody Body;
};

bool EthtoolRequest(int fd, const std::string &name, void *data)
{
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_data = static_cast<char *>(data);
    return ::ioctl(fd, SIOCETHTOOL, &request) == 0;
}

// The link speed in bits per second; 0 when the driver does not know or tell it.
uint64_t LinkSpeed(int fd, const std::string &name)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return 0;

    // ETHTOOL_GLINKSETTINGS first asks how many words the kernel's link mode masks take
    // (it answers with their negated count), then reads the settings with that count.
    alignas(ethtool_link_settings)
        std::array<uint8_t, sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t)>
            buffer{};
    ethtool_link_settings settings{};
    settings.cmd = ETHTOOL_GLINKSETTINGS;
    std::memcpy(buffer.data(), &settings, sizeof settings);
    if (EthtoolRequest(fd, name, buffer.data())) {
        std::memcpy(&settings, buffer.data(), sizeof settings);
        if (settings.cmd == ETHTOOL_GLINKSETTINGS && settings.link_mode_masks_nwords < 0) {
            settings.link_mode_masks_nwords = int8_t(-settings.link_mode_masks_nwords);
            buffer.fill(0);
            std::memcpy(buffer.data(), &settings, sizeof settings);
            if (EthtoolRequest(fd, name, buffer.data())) {
                std::memcpy(&settings, buffer.data(), sizeof settings);
                return SpeedFromMbps(settings.speed);
            }
        }
    }

    // Kernels before ETHTOOL_GLINKSETTINGS.
    ethtool_cmd command{};
    command.cmd = ETHTOOL_GSET;
    if (EthtoolRequest(fd, name, &command))
        return SpeedFromMbps(ethtool_cmd_speed(&command));
    return 0;
}

} // namespace

class TNetlinkIPHelper::TReader
{
public:
    bool ReadInterfaces(TMIBIfArray &table)
    {
        ApplyLinkChanges();
        if_stats_msg stats{};
        stats.family = AF_UNSPEC;
        stats.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
        if (!Dump(RTM_GETSTATS, stats, Counters, ParseStatsDatagram))
            return false;
        if (!BuildRows()) {
            if (!ReadDetails())
                return false;
            // Links that still have no details vanished after the counters were read.
            BuildRows();
        }
        // The caller's old table becomes the next poll's buffer: a caller that passes the same
        // table every time makes a poll without allocation.
        table.swap(Rows);
        return true;
    }

    bool ReadAddresses(TMibIPAddrArray &table)
    {
        ifaddrmsg address{};
        address.ifa_family = AF_INET;
        Addresses.reserve(AddressCount);
        if (!Dump(RTM_GETADDR, address, Addresses, ParseAddressDatagram))
            return false;
        SortAddressTable(Addresses);
        AddressCount = Addresses.size();
        table.swap(Addresses);
        return true;
    }

private:
    // A row without its counters, as last read; Stale once the kernel announced a change.
    struct TDetails
    {
        TMibIfRow Row;
        bool Stale = false;
    };

    // One dump on the kept socket, read again while the kernel reports it interrupted (see
    // QuickTries). After any other fault the socket is closed, to be opened again by the next
    // read: what is left on it is not to be trusted.
    template<typename TBody, typename TRows>
    bool Dump(uint16_t type, const TBody &body, TRows &rows,
              TDumpProgress (*parse)(std::span<const uint8_t>, TDumpState &, TRows &))
    {
        const auto start = std::chrono::steady_clock::now();
        std::chrono::milliseconds pause{1};
        for (int attempt = 1;; ++attempt) {
            if (attempt > QuickTries) {
                if (std::chrono::steady_clock::now() - start >= RetryTime)
                    return false;
                std::this_thread::sleep_for(pause);
                pause = std::min(2 * pause, LongestPause);
            }
            if (!Dumps.IsOpen() && !Dumps.Open(NETLINK_ROUTE, 0, DumpBufferSize, false))
                return false;
            TDumpState dump{NextSequence++, Dumps.PortId(), false};
            TRequest<TBody> request{};
            request.Header.nlmsg_len = sizeof request;
            request.Header.nlmsg_type = type;
            request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
            request.Header.nlmsg_seq = dump.Sequence;
            request.Body = body;
            if (!Dumps.Send(&request, sizeof request)) {
                Dumps.Close();
                return false;
            }
            rows.clear();
            TDumpProgress progress = TDumpProgress::More;
            while (progress == TDumpProgress::More) {
                std::span<const uint8_t> datagram;
                if (Dumps.Receive(datagram) != TReceived::Datagram) {
                    Dumps.Close();
                    return false;
                }
                progress = parse(datagram, dump, rows);
            }
            switch (progress) {
            case TDumpProgress::Done:
                return true;
            case TDumpProgress::Interrupted:
                continue;
            case TDumpProgress::More:
            case TDumpProgress::Failed:
                Dumps.Close();
                return false;
            }
        }
    }

    // Drains the link notifications: what changed is read again, what was deleted is forgotten.
    // Whatever happened while notifications were lost, or while no socket listened, is unknown:
    // every link's details are then read again. (The kernel announces a new alias only on a link
    // that is up; on one that is down it shows with the link's next announced change.)
    void ApplyLinkChanges()
    {
        if (!Notifications.IsOpen()) {
            Details.clear();
            if (!Notifications.Open(NETLINK_ROUTE, RTMGRP_LINK, NotificationBufferSize, true))
                return;
        }
        for (;;) {
            std::span<const uint8_t> datagram;
            switch (Notifications.Receive(datagram)) {
            case TReceived::Nothing:
                return;
            case TReceived::Overflow:
                Details.clear();
                continue;
            case TReceived::Failed:
                Notifications.Close();
                Details.clear();
                return;
            case TReceived::Datagram:
                break;
            }
            Changes.clear();
            const bool complete = ParseLinkNotifications(datagram, Changes);
            for (const TLinkChange &change : Changes) {
                if (change.Deleted) {
                    Details.erase(change.Index);
                } else if (const auto found = Details.find(change.Index); found != Details.end()) {
                    found->second.Stale = true;
                }
            }
            if (!complete)
                Details.clear();
        }
    }

    // The rows of the counters just read, in their order; false when a link has no details
    // at hand (it is left out).
    bool BuildRows()
    {
        Rows.clear();
        Rows.reserve(Counters.size());
        bool complete = true;
        for (const TLinkCounters &counters : Counters) {
            const auto found = Details.find(counters.Index);
            if (found == Details.end() || found->second.Stale) {
                complete = false;
                continue;
            }
            TMibIfRow &row = Rows.emplace_back(found->second.Row);
            row.dwInOctets = uint32_t(counters.InOctets);
            row.dwOutOctets = uint32_t(counters.OutOctets);
            row.InOctets64 = counters.InOctets;
            row.OutOctets64 = counters.OutOctets;
        }
        return complete;
    }

    // One link dump gives the details of every new or changed link; only those have their
    // speed asked again.
    bool ReadDetails()
    {
        ifinfomsg link{};
        link.ifi_family = AF_UNSPEC;
        if (!Dump(RTM_GETLINK, link, Links, ParseLinkDatagram))
            return false;
        TUniqueFd ethtool(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        for (const TNetlinkLink &read : Links) {
            const auto [found, added] = Details.try_emplace(read.Row.dwIndex);
            TDetails &details = found->second;
            if (!added && !details.Stale)
                continue;
            details.Row = read.Row;
            details.Row.dwInOctets = 0;
            details.Row.dwOutOctets = 0;
            details.Row.InOctets64 = 0;
            details.Row.OutOctets64 = 0;
            details.Row.dwSpeed = ethtool.Valid() ? LinkSpeed(ethtool.Get(), read.Name) : 0;
            details.Stale = false;
        }
        return true;
    }

    TNetlinkSocket Dumps;
    TNetlinkSocket Notifications;
    uint32_t NextSequence = 1;
    std::unordered_map<uint32_t, TDetails> Details;
    // Kept from poll to poll, so that a steady poll allocates nothing but the table that it
    // hands over (and not that either when the caller passes the same table every time).
    std::vector<TLinkCounters> Counters;
    std::vector<TNetlinkLink> Links;
    std::vector<TLinkChange> Changes;
    TMIBIfArray Rows;
    TMibIPAddrArray Addresses;
    size_t AddressCount = 0;
};

TNetlinkIPHelper::TNetlinkIPHelper()
    : Reader(std::make_unique<TReader>())
{ }

TNetlinkIPHelper::~TNetlinkIPHelper() = default;

void TNetlinkIPHelper::GetInterfaceTable(TMIBIfArray &table)
{
    Reader->ReadInterfaces(table);
}

void TNetlinkIPHelper::GetIPAddressTable(TMibIPAddrArray &table)
{
    Reader->ReadAddresses(table);
}
