#include "platform/NetlinkIPHelper.h"

#include "platform/NetlinkParse.h"
#include "platform/UniqueFd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

using TParseDatagram = std::function<TDumpProgress(std::span<const uint8_t>, TDumpRequest)>;

// Big enough for the largest datagram the kernel builds for a dump.
constexpr size_t ReceiveBufferSize = 32 * 1024;

std::atomic<uint32_t> NextSequence{1};

bool SendRequest(int fd, uint16_t type, uint8_t family, size_t headerSize, uint32_t sequence)
{
    std::vector<uint8_t> message(NLMSG_LENGTH(headerSize), 0);
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(message.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    std::memcpy(message.data(), &header, sizeof header);
    // ifinfomsg and ifaddrmsg both begin with their family byte.
    message[NLMSG_HDRLEN] = family;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(fd, message.data(), message.size(), 0,
                        reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(message.size());
}

// One dump request and its whole reply, datagram by datagram, until NLMSG_DONE.
bool RunDump(uint16_t type, uint8_t family, size_t headerSize, const TParseDatagram &parse)
{
    TUniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid())
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return false;
    socklen_t localSize = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&local), &localSize) != 0
        || localSize != sizeof local)
        return false;

    // The poll runs on the window's thread: a kernel that never answers must not freeze it.
    const timeval receiveTimeout{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);

    const TDumpRequest request{NextSequence++, local.nl_pid};
    if (!SendRequest(fd.Get(), type, family, headerSize, request.Sequence))
        return false;

    std::vector<uint8_t> buffer(ReceiveBufferSize);
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderSize = sizeof sender;
        ssize_t received;
        // MSG_TRUNC makes recvfrom return the datagram's real length, so a cut one is seen.
        do
            received = ::recvfrom(fd.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr *>(&sender), &senderSize);
        while (received < 0 && errno == EINTR);
        if (received <= 0 || size_t(received) > buffer.size())
            return false;
        if (senderSize != sizeof sender || sender.nl_pid != 0)
            return false;
        switch (parse(std::span<const uint8_t>(buffer.data(), size_t(received)), request)) {
        case TDumpProgress::Done:
            return true;
        case TDumpProgress::Failed:
            return false;
        case TDumpProgress::More:
            break;
        }
    }
}

bool EthtoolRequest(int fd, const std::string &name, void *data)
{
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_data = static_cast<char *>(data);
    return ::ioctl(fd, SIOCETHTOOL, &request) == 0;
}

// The link speed in bits per second; 0 when the driver does not know or tell it.
uint32_t LinkSpeed(int fd, const std::string &name)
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

void TNetlinkIPHelper::GetInterfaceTable(TMIBIfArray &table)
{
    std::vector<TNetlinkLink> links;
    const bool read = RunDump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg),
                              [&](std::span<const uint8_t> datagram, TDumpRequest request) {
                                  return ParseLinkDatagram(datagram, request, links);
                              });
    if (!read)
        return;

    TUniqueFd ethtool(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    TMIBIfArray rows;
    rows.reserve(links.size());
    for (TNetlinkLink &link : links) {
        if (ethtool.Valid())
            link.Row.dwSpeed = LinkSpeed(ethtool.Get(), link.Name);
        rows.push_back(link.Row);
    }
    table = std::move(rows);
}

void TNetlinkIPHelper::GetIPAddressTable(TMibIPAddrArray &table)
{
    TMibIPAddrArray rows;
    const bool read = RunDump(RTM_GETADDR, AF_INET, sizeof(ifaddrmsg),
                              [&](std::span<const uint8_t> datagram, TDumpRequest request) {
                                  return ParseAddressDatagram(datagram, request, rows);
                              });
    if (!read)
        return;
    SortAddressTable(rows);
    table = std::move(rows);
}
