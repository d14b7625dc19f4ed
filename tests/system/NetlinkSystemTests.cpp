#include "platform/NetlinkIPHelper.h"
#include "traffic/TrafficFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

bool Shell(const char *command)
{
    return std::system(command) == 0;
}

// Only links that these tests make may be in the namespace: never change a real machine's.
bool InFreshNamespace()
{
    struct if_nameindex *names = ::if_nameindex();
    if (!names)
        return false;
    bool fresh = true;
    for (const struct if_nameindex *name = names; name->if_index != 0; ++name) {
        const std::string text = name->if_name;
        fresh = fresh && (text == "lo" || text.starts_with("orv"));
    }
    ::if_freenameindex(names);
    return fresh;
}

const TMibIfRow *FindRow(const TMIBIfArray &table, const char *name)
{
    const uint32_t index = ::if_nametoindex(name);
    for (const TMibIfRow &row : table)
        if (index != 0 && row.dwIndex == index)
            return &row;
    return nullptr;
}

std::string Description(const TMibIfRow &row)
{
    return std::string(row.bDescr.data(), row.dwDescrLen ? row.dwDescrLen - 1 : 0);
}

std::vector<std::string> AddressesOf(const TMibIPAddrArray &table, const char *name)
{
    const uint32_t index = ::if_nametoindex(name);
    std::vector<std::string> texts;
    for (const TMibIPAddrRow &row : table)
        if (row.dwIndex == index)
            texts.push_back(IPAddressToText(row.dwAddr).toStdString());
    return texts;
}

class NetlinkSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0)
            GTEST_SKIP() << "needs root and /usr/sbin/ip";
        if (!InFreshNamespace())
            GTEST_SKIP() << "not in a network namespace of its own";
        // IPv6 would send solicitations by itself on every link brought up, and so move the
        // counters that the tests compare exactly.
        for (const char *conf : {"all", "default"})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6") << 1;
        if (!Shell("ip link add orv0 type veth peer name orv1"))
            GTEST_SKIP() << "veth links cannot be made here";
        Created = true;
    }

    void TearDown() override
    {
        if (Created)
            Shell("ip link del orv0 2>/dev/null");
    }

    TMIBIfArray Interfaces()
    {
        TMIBIfArray table;
        Helper.GetInterfaceTable(table);
        return table;
    }

    TMibIPAddrArray Addresses()
    {
        TMibIPAddrArray table;
        Helper.GetIPAddressTable(table);
        return table;
    }

    TNetlinkIPHelper Helper;
    bool Created = false;
};

TEST(NetlinkLoopbackTest, LoopbackIsInBothTables)
{
    if (::geteuid() != 0 || !InFreshNamespace())
        GTEST_SKIP() << "needs root in a network namespace of its own";
    TNetlinkIPHelper helper;
    TMIBIfArray interfaces;
    helper.GetInterfaceTable(interfaces);
    const TMibIfRow *lo = FindRow(interfaces, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(Description(*lo), "lo");
    EXPECT_EQ(lo->dwDescrLen, 3u);
    EXPECT_EQ(MacAddressToText(lo->bPhysAddr, lo->dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    EXPECT_EQ(lo->dwSpeed, 0u) << "the loopback driver has no link speed";

    TMibIPAddrArray addresses;
    helper.GetIPAddressTable(addresses);
    EXPECT_EQ(AddressesOf(addresses, "lo"), std::vector<std::string>{"127.  0.  0.  1"});
}

TEST_F(NetlinkSystemTest, VethPairShowsItsMacsAddressesAliasAndSpeed)
{
    ASSERT_TRUE(Shell("ip link set orv0 address 02:00:00:0a:00:01"
                      " && ip link set orv1 address 02:00:00:0a:00:02"
                      " && ip link set orv0 alias uplink"
                      " && ip addr add 10.77.0.1/24 dev orv0 && ip addr add 10.77.0.2/24 dev orv1"
                      " && ip link set orv0 up && ip link set orv1 up"));
    const TMIBIfArray interfaces = Interfaces();
    const TMibIfRow *orv0 = FindRow(interfaces, "orv0");
    const TMibIfRow *orv1 = FindRow(interfaces, "orv1");
    ASSERT_NE(orv0, nullptr);
    ASSERT_NE(orv1, nullptr);

    EXPECT_EQ(orv0->dwPhysAddrLen, 6u);
    EXPECT_EQ(MacAddressToText(orv0->bPhysAddr, orv0->dwPhysAddrLen), u"02-00-00-0A-00-01"_s);
    EXPECT_EQ(MacAddressToText(orv1->bPhysAddr, orv1->dwPhysAddrLen), u"02-00-00-0A-00-02"_s);
    EXPECT_EQ(Description(*orv0), "orv0 (uplink)");
    EXPECT_EQ(orv0->dwDescrLen, 14u);
    EXPECT_EQ(Description(*orv1), "orv1");
    // veth reports 10000 Mb/s, more than 32 bits of bits per second hold.
    EXPECT_EQ(orv0->dwSpeed, 4294967295u);

    const TMibIPAddrArray addresses = Addresses();
    EXPECT_EQ(AddressesOf(addresses, "orv0"), std::vector<std::string>{" 10. 77.  0.  1"});
    EXPECT_EQ(AddressesOf(addresses, "orv1"), std::vector<std::string>{" 10. 77.  0.  2"});
}

TEST_F(NetlinkSystemTest, OctetCountersGrowByTheFramesSent)
{
    ASSERT_TRUE(Shell("ip link set orv0 address 02:00:00:0b:00:01"
                      " && ip link set orv1 address 02:00:00:0b:00:02"
                      " && ip link set orv0 up && ip link set orv1 up"));
    const int sender = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0) << std::strerror(errno);

    // Frames of a local experimental EtherType to the peer: nothing there answers them.
    constexpr size_t FrameSize = 100;
    constexpr int FrameCount = 7;
    std::vector<uint8_t> frame(FrameSize, 0x5A);
    const uint8_t to[ETH_ALEN] = {0x02, 0, 0, 0x0b, 0, 0x02};
    const uint8_t from[ETH_ALEN] = {0x02, 0, 0, 0x0b, 0, 0x01};
    std::memcpy(frame.data(), to, ETH_ALEN);
    std::memcpy(frame.data() + ETH_ALEN, from, ETH_ALEN);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    sockaddr_ll target{};
    target.sll_family = AF_PACKET;
    target.sll_protocol = htons(0x88B5);
    target.sll_ifindex = int(::if_nametoindex("orv0"));
    target.sll_halen = ETH_ALEN;
    std::memcpy(target.sll_addr, to, ETH_ALEN);

    const TMIBIfArray before = Interfaces();
    for (int i = 0; i < FrameCount; ++i)
        EXPECT_EQ(::sendto(sender, frame.data(), frame.size(), 0,
                           reinterpret_cast<const sockaddr *>(&target), sizeof target),
                  ssize_t(FrameSize));
    const TMIBIfArray after = Interfaces();
    ::close(sender);

    for (const TMIBIfArray *table : {&before, &after}) {
        ASSERT_NE(FindRow(*table, "orv0"), nullptr);
        ASSERT_NE(FindRow(*table, "orv1"), nullptr);
    }
    const uint32_t sent
        = FindRow(after, "orv0")->dwOutOctets - FindRow(before, "orv0")->dwOutOctets;
    const uint32_t received
        = FindRow(after, "orv1")->dwInOctets - FindRow(before, "orv1")->dwInOctets;
    EXPECT_EQ(sent, FrameCount * FrameSize);
    EXPECT_EQ(received, FrameCount * FrameSize);
}

TEST_F(NetlinkSystemTest, ADeletedLinkLeavesTheTable)
{
    ASSERT_TRUE(Shell("ip link add orv2 type veth peer name orv3"));
    const TMIBIfArray withPair = Interfaces();
    EXPECT_NE(FindRow(withPair, "orv2"), nullptr);
    EXPECT_NE(FindRow(withPair, "orv3"), nullptr);
    const uint32_t index2 = ::if_nametoindex("orv2"), index3 = ::if_nametoindex("orv3");

    ASSERT_TRUE(Shell("ip link del orv2"));
    const TMIBIfArray withoutPair = Interfaces();
    EXPECT_NE(FindRow(withoutPair, "lo"), nullptr);
    EXPECT_NE(FindRow(withoutPair, "orv0"), nullptr);
    for (const TMibIfRow &row : withoutPair) {
        EXPECT_NE(row.dwIndex, index2);
        EXPECT_NE(row.dwIndex, index3);
    }
}

TEST_F(NetlinkSystemTest, AddressTableIsSortedByAddressThenIndex)
{
    // Added out of order; 10.77.0.50 is on both links.
    ASSERT_TRUE(Shell("ip addr add 192.168.50.1/24 dev orv0 && ip addr add 10.77.0.20/24 dev orv0"
                      " && ip addr add 10.77.0.3/24 dev orv0 && ip addr add 10.77.0.50/24 dev orv0"
                      " && ip addr add 172.16.0.1/16 dev orv1 && ip addr add 10.77.0.50/24 dev orv1"
                      " && ip addr add 10.77.0.7/24 dev orv1"));
    const uint32_t lo = ::if_nametoindex("lo");
    const uint32_t orv0 = ::if_nametoindex("orv0"), orv1 = ::if_nametoindex("orv1");
    const struct
    {
        const char *address;
        uint32_t index;
    } expected[] = {
        {" 10. 77.  0.  3", orv0},
        {" 10. 77.  0.  7", orv1},
        {" 10. 77.  0. 20", orv0},
        {" 10. 77.  0. 50", std::min(orv0, orv1)},
        {" 10. 77.  0. 50", std::max(orv0, orv1)},
        {"127.  0.  0.  1", lo},
        {"172. 16.  0.  1", orv1},
        {"192.168. 50.  1", orv0},
    };

    const TMibIPAddrArray table = Addresses();
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(IPAddressToText(table[i].dwAddr).toStdString(), expected[i].address) << i;
        EXPECT_EQ(table[i].dwIndex, expected[i].index) << i;
    }
    EXPECT_EQ(AddressesOf(table, "orv0").front(), " 10. 77.  0.  3") << "the lower one first";
}

} // namespace
