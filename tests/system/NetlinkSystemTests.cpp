/*
 * System tests that run TNetlinkIPHelper against the real kernel inside a network namespace of the
 * test's own, change links and addresses with the ip tool, and compare the interface and IPv4
 * address tables the helper reads. NetlinkSystemTest makes a veth pair orv0/orv1 before each test
 * and deletes it afterwards, while NetlinkManyLinksTest builds 150 pairs once for its whole suite
 * and checks reads made while other links are churning or while notifications overflow. Rows are
 * found by the index a name has at lookup time, through FindRow and AddressesOf. Every test skips,
 * rather than fails, when it lacks root, the ip tool, veth support or its own namespace.
 */
#include "platform/NetlinkIPHelper.h"
#include "support/NetNamespace.h"
#include "traffic/TrafficFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// True only when the shell ran the command and it exited with status zero; a shell that cannot
// start also yields false.
bool Shell(const char *command)
{
    return std::system(command) == 0;
}

// The name is resolved now, not when the table was read, so a row is found by the index the link
// has at this moment; an unknown name gives index 0, which the check turns into nullptr instead of
// a match.
const TMibIfRow *FindRow(const TMIBIfArray &table, const char *name)
{
    const uint32_t index = ::if_nametoindex(name);
    for (const TMibIfRow &row : table)
        if (index != 0 && row.dwIndex == index)
            return &row;
    return nullptr;
}

// dwDescrLen counts a terminating null, so one is dropped: "lo" has length 3 and gives two
// characters. A zero length gives an empty string instead of wrapping around.
std::string Description(const TMibIfRow &row)
{
    return std::string(row.bDescr.data(), row.dwDescrLen ? row.dwDescrLen - 1 : 0);
}

// Keeps the table's own order, which the sorting test relies on when it takes front().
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
    // Both namespace checks come before the writes to /proc, so IPv6 is switched off only inside a
    // namespace of the test's own and never on the host.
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
        // Created is set only after the pair exists, so TearDown deletes nothing it did not make.
        if (!Shell("ip link add orv0 type veth peer name orv1"))
            GTEST_SKIP() << "veth links cannot be made here";
        Created = true;
    }

    void TearDown() override
    {
        // Deleting one end of a veth pair removes its peer too. Errors are silenced because a test
        // may already have deleted or renamed these links.
        if (Created)
            Shell("ip link del orv0 2>/dev/null");
    }

    // The helper's result is ignored; a failed read shows up as missing rows in the checks.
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

// Uses no fixture, so it still runs where veth links cannot be made.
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
    // The loopback's hardware address is six zero bytes.
    EXPECT_EQ(MacAddressToText(lo->bPhysAddr, lo->dwPhysAddrLen), u"00-00-00-00-00-00"_s);
    EXPECT_EQ(lo->dwSpeed, 0u) << "the loopback driver has no link speed";

    TMibIPAddrArray addresses;
    helper.GetIPAddressTable(addresses);
    // IPAddressToText pads each octet to three characters with spaces, hence the spaced texts here
    // and below.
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
    // Thirteen characters of "orv0 (uplink)" plus the terminator.
    EXPECT_EQ(orv0->dwDescrLen, 14u);
    EXPECT_EQ(Description(*orv1), "orv1");
    // veth reports 10000 Mb/s, more than 32 bits of bits per second hold.
    EXPECT_EQ(orv0->dwSpeed, 10'000'000'000u);

    const TMibIPAddrArray addresses = Addresses();
    EXPECT_EQ(AddressesOf(addresses, "orv0"), std::vector<std::string>{" 10. 77.  0.  1"});
    EXPECT_EQ(AddressesOf(addresses, "orv1"), std::vector<std::string>{" 10. 77.  0.  2"});
}

TEST_F(NetlinkSystemTest, OctetCountersGrowByTheFramesSent)
{
    ASSERT_TRUE(Shell("ip link set orv0 address 02:00:00:0b:00:01"
                      " && ip link set orv1 address 02:00:00:0b:00:02"
                      " && ip link set orv0 up && ip link set orv1 up"));
    // A link set up transmits once the kernel has run its link events; before that (a loaded
    // machine may take a while) its frames are dropped uncounted.
    const auto operational = [](const char *name) {
        return Shell((std::string("ip -o link show ") + name + " | grep -q 'state UP'").c_str());
    };
    // Polls every 10 ms, about two seconds at most, until both ends report state UP.
    for (int i = 0; i < 200 && !(operational("orv0") && operational("orv1")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(operational("orv0") && operational("orv1"));
    // A packet socket opened with protocol 0 receives nothing; it only sends, so its own traffic
    // cannot be counted back.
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
    // The EtherType sits big-endian at offset 12, after the two addresses, and must match
    // sll_protocol below.
    frame[12] = 0x88;
    frame[13] = 0xB5;
    sockaddr_ll target{};
    target.sll_family = AF_PACKET;
    target.sll_protocol = htons(0x88B5);
    target.sll_ifindex = int(::if_nametoindex("orv0"));
    target.sll_halen = ETH_ALEN;
    std::memcpy(target.sll_addr, to, ETH_ALEN);

    // The tables are read just before and after sending, so other traffic has little room to move
    // the counters.
    const TMIBIfArray before = Interfaces();
    for (int i = 0; i < FrameCount; ++i)
        EXPECT_EQ(::sendto(sender, frame.data(), frame.size(), 0,
                           reinterpret_cast<const sockaddr *>(&target), sizeof target),
                  ssize_t(FrameSize));
    const TMIBIfArray after = Interfaces();
    ::close(sender);

    // Every row is checked to exist before the dereferences below.
    for (const TMIBIfArray *table : {&before, &after}) {
        ASSERT_NE(FindRow(*table, "orv0"), nullptr);
        ASSERT_NE(FindRow(*table, "orv1"), nullptr);
    }
    // Unsigned subtraction works modulo 2^32, so the difference holds even if the 32-bit counter
    // wrapped between the reads. With the whole frame counted, 7 × 100 gives 700 octets.
    const uint32_t sent
        = FindRow(after, "orv0")->dwOutOctets - FindRow(before, "orv0")->dwOutOctets;
    const uint32_t received
        = FindRow(after, "orv1")->dwInOctets - FindRow(before, "orv1")->dwInOctets;
    EXPECT_EQ(sent, FrameCount * FrameSize);
    EXPECT_EQ(received, FrameCount * FrameSize);
    // The whole counters agree with their low halves, and the rows carry the bare names.
    EXPECT_EQ(FindRow(after, "orv0")->OutOctets64 - FindRow(before, "orv0")->OutOctets64,
              FrameCount * FrameSize);
    // The 64-bit counter cut to 32 bits must equal the 32-bit one.
    EXPECT_EQ(uint32_t(FindRow(after, "orv1")->InOctets64), FindRow(after, "orv1")->dwInOctets);
    EXPECT_EQ(std::string(FindRow(after, "orv0")->Name.data()), "orv0");
    EXPECT_EQ(FindRow(after, "orv0")->dwType, IfTypeEthernet);
    EXPECT_EQ(FindRow(after, "lo")->dwType, IfTypeLoopback);
}

TEST_F(NetlinkSystemTest, ADeletedLinkLeavesTheTable)
{
    ASSERT_TRUE(Shell("ip link add orv2 type veth peer name orv3"));
    const TMIBIfArray withPair = Interfaces();
    EXPECT_NE(FindRow(withPair, "orv2"), nullptr);
    EXPECT_NE(FindRow(withPair, "orv3"), nullptr);
    // Indices are taken while the names exist; after the deletion if_nametoindex would return 0
    // and FindRow could not look for them.
    const uint32_t index2 = ::if_nametoindex("orv2"), index3 = ::if_nametoindex("orv3");

    // Deleting orv2 removes its peer orv3 as well.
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

TEST_F(NetlinkSystemTest, ChangesShowInTheRowAtTheNextRead)
{
    // After each step the row's description and hardware address must match, read afresh.
    ASSERT_TRUE(Shell("ip link set orv0 address 02:00:00:0c:00:01 && ip link set orv0 up"
                      " && ip link set orv1 up"));
    const TMIBIfArray first = Interfaces();
    ASSERT_NE(FindRow(first, "orv0"), nullptr);
    EXPECT_EQ(Description(*FindRow(first, "orv0")), "orv0");

    // An empty mac skips that check, as for the renamed link.
    const struct
    {
        const char *command;
        const char *link;
        const char *description;
        QString mac;
    } steps[] = {
        {"ip link set orv0 alias uplink", "orv0", "orv0 (uplink)", u"02-00-00-0C-00-01"_s},
        {"ip link set orv0 address 02:00:00:0c:00:02", "orv0", "orv0 (uplink)",
         u"02-00-00-0C-00-02"_s},
        {"ip link set orv0 alias 'second uplink' && ip link set orv0 address 02:00:00:0c:00:03",
         "orv0", "orv0 (second uplink)", u"02-00-00-0C-00-03"_s},
        {"ip link set orv0 alias ''", "orv0", "orv0", u"02-00-00-0C-00-03"_s},
        {"ip link set orv1 down && ip link set orv1 name orvx1 && ip link set orvx1 up", "orvx1",
         "orvx1", QString()},
    };
    for (const auto &step : steps) {
        ASSERT_TRUE(Shell(step.command)) << step.command;
        const TMIBIfArray table = Interfaces();
        const TMibIfRow *row = FindRow(table, step.link);
        ASSERT_NE(row, nullptr) << step.command;
        EXPECT_EQ(Description(*row), step.description) << step.command;
        if (!step.mac.isEmpty()) {
            EXPECT_EQ(MacAddressToText(row->bPhysAddr, row->dwPhysAddrLen), step.mac)
                << step.command;
        }
        // The speed is read with the other details, and is kept with them.
        ASSERT_NE(FindRow(table, "orv0"), nullptr);
        // orv0's speed is checked in every step, even when only orvx1 changed.
        EXPECT_EQ(FindRow(table, "orv0")->dwSpeed, 10'000'000'000u) << step.command;
    }

    // Both indices are taken before the deletion, which also removes the peer orvx1.
    const uint32_t index0 = ::if_nametoindex("orv0"), index1 = ::if_nametoindex("orvx1");
    ASSERT_TRUE(Shell("ip link del orv0"));
    const TMIBIfArray last = Interfaces();
    EXPECT_NE(FindRow(last, "lo"), nullptr);
    for (const TMibIfRow &row : last) {
        EXPECT_NE(row.dwIndex, index0);
        EXPECT_NE(row.dwIndex, index1);
    }
}

// Many links that stay for the whole suite: pairs orvsN/orvtN, orvsN with the addresses
// 10.99.N.1-3 (so many that their dump takes several datagrams). Made once, since removing veth
// links takes the kernel a while.
class NetlinkManyLinksTest : public ::testing::Test
{
protected:
    static constexpr int Pairs = 150;

    // On missing prerequisites it returns quietly, leaving Made false so that SetUp skips each
    // test of the suite.
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0 || !InFreshNamespace())
            return;
        std::vector<std::string> commands;
        for (int i = 0; i < Pairs; ++i) {
            const std::string n = std::to_string(i);
            commands.push_back("link add orvs" + n + " type veth peer name orvt" + n);
            for (const char *host : {".1", ".2", ".3"})
                commands.push_back("address add 10.99." + n + host + "/24 dev orvs" + n);
        }
        Made = IpBatch(commands);
    }

    // Deleting each orvsN removes its peer orvtN too.
    static void TearDownTestSuite()
    {
        std::vector<std::string> commands;
        for (int i = 0; i < Pairs; ++i)
            commands.push_back("link del orvs" + std::to_string(i));
        if (Made)
            IpBatch(commands);
        Made = false;
    }

    void SetUp() override
    {
        if (!Made)
            GTEST_SKIP() << "needs root, /usr/sbin/ip, veth links and a namespace of its own";
    }

    // Every link there is now, by index.
    static std::map<uint32_t, std::string> LinksNow()
    {
        std::map<uint32_t, std::string> links;
        struct if_nameindex *names = ::if_nameindex();
        // The list ends with an entry whose index is 0; the null check covers a failed call.
        for (const struct if_nameindex *name = names; name && name->if_index != 0; ++name)
            links[name->if_index] = name->if_name;
        ::if_freenameindex(names);
        return links;
    }

    TNetlinkIPHelper Helper;
    // Shared by every test of the suite and set once, in SetUpTestSuite.
    static inline bool Made = false;
};

// A link or an address that changes while the kernel dumps a table interrupts the dump; such a
// read must be made again, never fail (the caller would drop every adapter for good) nor lose
// or double a row.
TEST_F(NetlinkManyLinksTest, ReadsUnderConstantChangeNeitherFailNorLoseALink)
{
    // Taken before the churn starts, so it holds only the suite's links and lo, the ones each read
    // must show exactly once.
    const std::map<uint32_t, std::string> stable = LinksNow();
    ASSERT_EQ(stable.size(), size_t(2 * Pairs + 1));
    std::vector<std::pair<uint32_t, uint32_t>> stableAddresses; // (address, index)
    TMibIPAddrArray before;
    Helper.GetIPAddressTable(before);
    for (const TMibIPAddrRow &row : before)
        stableAddresses.emplace_back(row.dwAddr, row.dwIndex);
    ASSERT_EQ(stableAddresses.size(), size_t(3 * Pairs + 1));

    // Each round adds pairs one by one, each with an address, then deletes them all at once
    // (a deletion makes the kernel wait for its readers, one deletion per pair would be slow).
    std::vector<std::string> round;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        // Every churned link is put in group 7, so the single deletion at the end of the round
        // removes all of them.
        round.push_back("link add orvc" + n + " group 7 type veth peer name orvd" + n + " group 7");
        round.push_back("address add 10.98.0." + std::to_string(i + 1) + "/24 dev orvc" + n);
    }
    round.push_back("link del group 7");
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    // Runs whole rounds until stopped; cycles counts completed rounds, which the loop below also
    // waits for.
    std::thread churn([&] {
        while (!stop) {
            IpBatch(round);
            ++cycles;
        }
    });

    constexpr int MinReads = 300, MinCycles = 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int reads = 0, badInterfaceReads = 0, badAddressReads = 0;
    std::string firstFault;
    TMIBIfArray interfaces;
    TMibIPAddrArray addresses;
    // Ends once both minimums are met, or after 30 seconds; the checks after the join report any
    // shortfall.
    while ((reads < MinReads || cycles < MinCycles)
           && std::chrono::steady_clock::now() < deadline) {
        // Each read starts from an empty table, so rows from an earlier read cannot be counted.
        interfaces.clear();
        addresses.clear();
        Helper.GetInterfaceTable(interfaces);
        Helper.GetIPAddressTable(addresses);
        ++reads;

        // Churned links may come or go; only the stable ones must appear exactly once, neither
        // missing nor doubled.
        std::map<uint32_t, int> seen;
        for (const TMibIfRow &row : interfaces)
            ++seen[row.dwIndex];
        for (const auto &[index, name] : stable) {
            if (seen[index] != 1) {
                ++badInterfaceReads;
                if (firstFault.empty())
                    firstFault = "read " + std::to_string(reads) + ": " + name + " is in the table "
                        + std::to_string(seen[index]) + " times, which holds "
                        + std::to_string(interfaces.size()) + " rows";
                // A bad read is counted once, whatever the number of faulty rows; firstFault keeps
                // only the earliest fault of either kind.
                break;
            }
        }
        std::map<std::pair<uint32_t, uint32_t>, int> seenAddresses;
        for (const TMibIPAddrRow &row : addresses)
            ++seenAddresses[{row.dwAddr, row.dwIndex}];
        for (const auto &address : stableAddresses) {
            if (seenAddresses[address] != 1) {
                ++badAddressReads;
                if (firstFault.empty())
                    firstFault = "read " + std::to_string(reads) + ": an address is there "
                        + std::to_string(seenAddresses[address]) + " times among "
                        + std::to_string(addresses.size());
                break;
            }
        }
    }
    // The thread is joined before the checks and before round, stop and cycles, which it uses by
    // reference, go out of scope.
    stop = true;
    churn.join();

    EXPECT_GE(reads, MinReads);
    EXPECT_GE(cycles, MinCycles) << "the links did not change often enough during the reads";
    EXPECT_EQ(badInterfaceReads, 0) << "of " << reads << " reads; first: " << firstFault;
    EXPECT_EQ(badAddressReads, 0) << "of " << reads << " reads; first: " << firstFault;
}

// How many messages the kernel dropped for lack of room on the namespace's rtnetlink
// sockets that listen to a group (the reader's notification socket).
long DroppedNotifications()
{
    // Each line holds the socket, protocol, port id, groups, receive and send memory, dump, locks
    // and drops; a missing file gives 0. Groups "00000000" marks a socket in no multicast group.
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line); // the column titles
    long drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socket, groups;
        int protocol = -1;
        long pid, rmem, wmem, dump, locks, dropped = 0;
        fields >> socket >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> dropped;
        if (protocol == NETLINK_ROUTE && groups != "00000000")
            drops += dropped;
    }
    return drops;
}

// More changes at once than the notification socket holds: the kernel drops notifications,
// and the reader, told so, reads every link again instead of missing some changes. (Hardware
// addresses, since the kernel announces them whether the link is up or not.)
TEST_F(NetlinkManyLinksTest, ChangesBeyondWhatTheNotificationsHoldAreAllSeen)
{
    TMIBIfArray table;
    Helper.GetInterfaceTable(table);
    // 300 suite links plus lo; the churned links of the other test are gone by now.
    ASSERT_EQ(table.size(), size_t(2 * Pairs + 1));

    std::map<uint32_t, std::string> links = LinksNow();
    links.erase(::if_nametoindex("lo"));
    // 02:RR:00:00:II:II for round RR and interface index IIII.
    const auto mac = [](int round, uint32_t index, char separator) {
        char text[18];
        std::snprintf(text, sizeof text, "02%c%02X%c00%c00%c%02X%c%02X", separator, round,
                      separator, separator, separator, (index >> 8) & 0xFF, separator,
                      index & 0xFF);
        return std::string(text);
    };
    int round = 0;
    // Every round gives each link a new address, so each link changes once per round; rounds stop
    // once the kernel reports a drop, after 10 at most.
    for (; round < 10 && DroppedNotifications() == 0; ++round) {
        std::vector<std::string> commands;
        for (const auto &[index, name] : links)
            commands.push_back("link set " + name + " address " + mac(round, index, ':'));
        ASSERT_TRUE(IpBatch(commands));
    }
    ASSERT_GT(DroppedNotifications(), 0) << "the notifications never overflowed";

    table.clear();
    Helper.GetInterfaceTable(table);
    // The suite's links plus lo, which the check below skips.
    ASSERT_EQ(table.size(), links.size() + 1);
    for (const TMibIfRow &row : table) {
        if (links.count(row.dwIndex)) {
            // round ends one past the last round applied, so the expected address uses round - 1.
            EXPECT_EQ(MacAddressToText(row.bPhysAddr, row.dwPhysAddrLen).toStdString(),
                      mac(round - 1, row.dwIndex, '-'))
                << links.at(row.dwIndex);
        }
    }
}

} // namespace
