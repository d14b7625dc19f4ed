#include "apps/AppAccounting.h"
#include "platform/SocketDiagReader.h"
#include "support/NetNamespace.h"
#include "support/QtPrinters.h"

#include <QHash>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

inline void PrintTo(const TAppOctets &octets, std::ostream *out)
{
    *out << "{in " << octets.In << ", out " << octets.Out << '}';
}

namespace {

// The measured namespace holds 10.77.0.1 on orvacct0; its peer, made by a child of the test's,
// holds 10.77.0.2 on orvacct1 and the server.
constexpr const char *Link = "orvacct0";
constexpr const char *OwnAddress = "10.77.0.1";
constexpr const char *PeerAddress = "10.77.0.2";
constexpr uint16_t ServerPort = 7000;
constexpr uint16_t CallbackPort = 7100;
constexpr uint16_t LocalPort = 7200;

// What a client asks of the server, in a header at the start of its connection: the server
// reads Upload octets, then sends Download octets and closes first (Close), or waits for the
// client to close (WaitForClose); or it connects back to the port given, sends Download octets,
// reads Upload octets and closes (CallBack), then closes this connection.
enum TMode : uint32_t { Close, WaitForClose, CallBack };
struct THeader
{
    uint32_t Upload = 0;
    uint32_t Download = 0;
    uint32_t Mode = Close;
    uint32_t Port = 0;
};

bool WriteFully(int fd, size_t octets)
{
    static const std::vector<char> buffer(64 * 1024, 'x');
    while (octets > 0) {
        const ssize_t n = ::send(fd, buffer.data(), std::min(octets, buffer.size()), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        octets -= size_t(n);
    }
    return true;
}

// Reads that many octets, or up to the end when octets is SIZE_MAX; how many it read.
size_t ReadFully(int fd, size_t octets)
{
    std::vector<char> buffer(64 * 1024);
    size_t read = 0;
    while (read < octets) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(octets - read, buffer.size()), 0);
        if (n <= 0)
            break;
        read += size_t(n);
    }
    return read;
}

sockaddr_in AddressOf(const char *address, uint16_t port)
{
    sockaddr_in socket{};
    socket.sin_family = AF_INET;
    socket.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &socket.sin_addr);
    return socket;
}

int Listen(const char *address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = AddressOf(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0
        || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to address:port, and its local port.
int Connect(const char *address, uint16_t port, uint16_t *localPort = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = AddressOf(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    if (localPort)
        *localPort = ntohs(local.sin_port);
    return fd;
}

bool Ask(int fd, const THeader &header)
{
    return ::send(fd, &header, sizeof header, MSG_NOSIGNAL) == ssize_t(sizeof header);
}

// What the peer acknowledged of the socket's octets, its SYN included.
uint64_t AckedOf(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
    return info.tcpi_bytes_acked;
}

bool WaitForAcked(int fd, uint64_t octets)
{
    for (int i = 0; i < 200 && AckedOf(fd) < octets; ++i)
        std::this_thread::sleep_for(5ms);
    return AckedOf(fd) == octets;
}

void Serve(int connection)
{
    THeader header;
    if (::recv(connection, &header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header))
        ::_exit(1);
    if (header.Mode == CallBack) {
        const int back = Connect(OwnAddress, uint16_t(header.Port));
        if (back < 0 || !WriteFully(back, header.Download))
            ::_exit(1);
        ReadFully(back, header.Upload);
        ::close(back);
        ::close(connection);
        ::_exit(0);
    }
    ReadFully(connection, header.Upload);
    WriteFully(connection, header.Download);
    if (header.Mode == WaitForClose)
        ReadFully(connection, SIZE_MAX);
    ::close(connection);
    ::_exit(0);
}

// The peer's namespace and its server, in a child: each connection is served by a process of
// its own. All of them die with the test.
class TPeer
{
public:
    bool Start()
    {
        int ready[2], linked[2];
        if (::pipe(ready) != 0 || ::pipe(linked) != 0)
            return false;
        Pid = ::fork();
        if (Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char go = 0;
            if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], "n", 1) != 1
                || ::read(linked[0], &go, 1) != 1
                || !IpBatch({"addr add 10.77.0.2/24 dev orvacct1", "link set orvacct1 up",
                             "link set lo up"}))
                ::_exit(1);
            const int listener = Listen(PeerAddress, ServerPort);
            if (listener < 0 || ::write(ready[1], "s", 1) != 1)
                ::_exit(1);
            ::signal(SIGCHLD, SIG_IGN);
            for (;;) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                if (::fork() == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    ::close(listener);
                    Serve(connection);
                }
                ::close(connection);
            }
        }
        char state = 0;
        const bool made = Pid > 0 && ::read(ready[0], &state, 1) == 1
            && IpBatch({"link add " + std::string(Link) + " type veth peer name orvacct1 netns "
                            + std::to_string(Pid),
                        "addr add 10.77.0.1/24 dev " + std::string(Link),
                        "link set " + std::string(Link) + " up"})
            && ::write(linked[1], "l", 1) == 1 && ::read(ready[0], &state, 1) == 1;
        for (int fd : {ready[0], ready[1], linked[0], linked[1]})
            ::close(fd);
        return made;
    }
    ~TPeer()
    {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        std::system("ip link del orvacct0 2>/dev/null");
    }

private:
    pid_t Pid = -1;
};

// The programs of the test's sockets, by their local port.
class TPortResolver : public TAppResolver
{
public:
    std::optional<QString> AppOf(const TSocketReading &socket) override
    {
        if (!Apps.contains(socket.SourcePort))
            return std::nullopt;
        return Apps.value(socket.SourcePort);
    }
    QHash<uint16_t, QString> Apps;
};

// The adapter's octets as the kernel counts them (in 64 bits), for this namespace.
TAppOctets LinkCounters()
{
    TAppOctets octets;
    FILE *file = std::fopen("/proc/self/net/dev", "r");
    char line[512];
    while (file && std::fgets(line, sizeof line, file)) {
        const std::string text = line;
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find(Link) == std::string::npos)
            continue;
        unsigned long long values[9] = {};
        if (std::sscanf(text.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &values[0], &values[1], &values[2], &values[3], &values[4], &values[5],
                        &values[6], &values[7], &values[8])
            == 9)
            octets = {values[0], values[8]};
    }
    if (file)
        std::fclose(file);
    return octets;
}

class AppAccountingSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!InFreshNamespace())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_TRUE(Peer.Start()) << "no peer namespace joined by a veth";
        Last = LinkCounters();
        Poll();
    }

    // One poll as the program's: the adapter's growth, the dump, the ends.
    void Poll()
    {
        const TAppOctets counters = LinkCounters();
        std::vector<TSocketReading> ended;
        ASSERT_TRUE(Reader.ReadSockets(Dump)) << Reader.Error().toStdString();
        ASSERT_TRUE(Reader.ReadEnds(ended)) << "ends were lost";
        TAppPoll poll;
        poll.Sockets = Dump;
        poll.Ended = ended;
        poll.Adapters = {counters.In - Last.In, counters.Out - Last.Out};
        poll.LocalAddresses = Own;
        poll.Now = QDateTime::currentDateTime();
        poll.ElapsedMs = ++Polls * 100;
        Accounting.Poll(poll);
        Adapters.In += poll.Adapters.In;
        Adapters.Out += poll.Adapters.Out;
        Last = counters;
    }
    // Polls until the dumps hold no connection that carries anything, and once more for the
    // ends that the kernel announces a moment after the socket leaves its table.
    void PollUntilClosed()
    {
        for (int i = 0; i < 200; ++i) {
            Poll();
            const bool open = std::any_of(Dump.begin(), Dump.end(), [](const auto &socket) {
                return socket.State != 10 && socket.BytesAcked.has_value();
            });
            if (!open)
                break;
            std::this_thread::sleep_for(10ms);
        }
        Poll();
    }
    TAppOctets Total(const QString &app) const { return Accounting.SinceStart().value(app); }

    TPeer Peer;
    TSocketDiagReader Reader;
    TPortResolver Resolver;
    TAppAccounting Accounting{Resolver};
    std::vector<TSocketReading> Dump;
    std::vector<TLocalAddress> Own{{AF_INET, {10, 77, 0, 1}}};
    TAppOctets Last, Adapters;
    qint64 Polls = 0;
};

// The payload that the machine's programs move to a server out there is counted to each exact
// octet, whether a transfer spans polls, a connection opens and closes between two polls, it is
// reset (what the dump before the reset read stands: a reset's counters read 0), its process is
// killed, or the peer connected to the machine's listener; what no dump saw is Other's, and
// the applications with Other add up to the adapter's counters. Every connection here ends
// with its payload acknowledged and the server's FIN received, where each FIN is known: the
// bound is exact. (A connection that the machine closes first while the peer lingers, or one
// reset after octets were acknowledged since the last dump, may count one octet off each way.)
TEST_F(AppAccountingSystemTest, CountsEachProgramsPayloadAndTheRestAsOther)
{
    // A long transfer read over several polls.
    uint16_t port = 0;
    int fd = Connect(PeerAddress, ServerPort, &port);
    ASSERT_GE(fd, 0);
    Resolver.Apps[port] = u"long"_s;
    Poll();
    ASSERT_TRUE(Ask(fd, {2'000'000, 300'000, Close}));
    for (int chunk = 0; chunk < 10; ++chunk) {
        ASSERT_TRUE(WriteFully(fd, 200'000));
        Poll();
    }
    for (int chunk = 0; chunk < 3; ++chunk) {
        ASSERT_EQ(ReadFully(fd, 100'000), 100'000u);
        Poll();
    }
    EXPECT_EQ(ReadFully(fd, SIZE_MAX), 0u);
    ::close(fd);
    PollUntilClosed();
    EXPECT_EQ(Total(u"long"_s), (TAppOctets{300'000, 2'000'000 + sizeof(THeader)}));

    // Short connections that a dump saw open, then closed between two polls.
    std::vector<int> shorts;
    for (int i = 0; i < 20; ++i) {
        shorts.push_back(Connect(PeerAddress, ServerPort, &port));
        ASSERT_GE(shorts.back(), 0);
        Resolver.Apps[port] = u"short"_s;
    }
    Poll();
    for (int fd : shorts) {
        ASSERT_TRUE(Ask(fd, {1000, 500, Close}) && WriteFully(fd, 1000));
        EXPECT_EQ(ReadFully(fd, SIZE_MAX), 500u);
        ::close(fd);
    }
    PollUntilClosed();
    EXPECT_EQ(Total(u"short"_s), (TAppOctets{20 * 500, 20 * (1000 + sizeof(THeader))}));

    // Reset midway, after a dump read 100000 octets acknowledged.
    fd = Connect(PeerAddress, ServerPort, &port);
    ASSERT_GE(fd, 0);
    Resolver.Apps[port] = u"reset"_s;
    ASSERT_TRUE(Ask(fd, {1'000'000, 0, Close}) && WriteFully(fd, 100'000 - sizeof(THeader)));
    ASSERT_TRUE(WaitForAcked(fd, 100'001));
    Poll();
    ASSERT_TRUE(WriteFully(fd, 50'000));
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    PollUntilClosed();
    EXPECT_EQ(Total(u"reset"_s), (TAppOctets{0, 100'000}));

    // A process killed while its connection is open: the kernel closes it.
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        uint16_t own = 0;
        const int connection = Connect(PeerAddress, ServerPort, &own);
        if (connection < 0 || !Ask(connection, {200'000, 100'000, WaitForClose})
            || !WriteFully(connection, 200'000) || ReadFully(connection, 100'000) != 100'000
            || !WaitForAcked(connection, 200'000 + sizeof(THeader) + 1))
            own = 0;
        [[maybe_unused]] const ssize_t n = ::write(told[1], &own, sizeof own);
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    port = 0;
    ASSERT_EQ(::read(told[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(told[0]);
    Resolver.Apps[port] = u"killed"_s;
    Poll();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(port, 0) << "the child's transfer failed";
    PollUntilClosed();
    EXPECT_EQ(Total(u"killed"_s), (TAppOctets{100'000, 200'000 + sizeof(THeader)}));

    // The peer connects to the machine's listener: the accepted connection's payload.
    const int listener = Listen(OwnAddress, CallbackPort);
    ASSERT_GE(listener, 0);
    Resolver.Apps[CallbackPort] = u"accepted"_s;
    fd = Connect(PeerAddress, ServerPort, &port);
    ASSERT_GE(fd, 0);
    Resolver.Apps[port] = u"caller"_s;
    Poll();
    ASSERT_TRUE(Ask(fd, {4000, 30'000, CallBack, CallbackPort}));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    Poll();
    EXPECT_EQ(ReadFully(accepted, 30'000), 30'000u);
    ASSERT_TRUE(WriteFully(accepted, 4000));
    EXPECT_EQ(ReadFully(accepted, SIZE_MAX), 0u);
    ::close(accepted);
    ::close(listener);
    EXPECT_EQ(ReadFully(fd, SIZE_MAX), 0u);
    ::close(fd);
    PollUntilClosed();
    EXPECT_EQ(Total(u"accepted"_s), (TAppOctets{30'000, 4000}));
    EXPECT_EQ(Total(u"caller"_s), (TAppOctets{0, sizeof(THeader)}));

    // Short connections born and ended between two polls: nothing names them, and what they
    // carry is Other's. Other took octets early that the sockets counted later (an octet leaves
    // through the adapter before the peer acknowledges it): these pay them back.
    for (int i = 0; i < 20; ++i) {
        fd = Connect(PeerAddress, ServerPort, &port);
        ASSERT_GE(fd, 0);
        Resolver.Apps[port] = u"unseen"_s;
        ASSERT_TRUE(Ask(fd, {20'000, 20'000, Close}) && WriteFully(fd, 20'000));
        EXPECT_EQ(ReadFully(fd, SIZE_MAX), 20'000u);
        ::close(fd);
    }
    PollUntilClosed();
    EXPECT_FALSE(Accounting.SinceStart().contains(u"unseen"_s));

    // The applications and Other add up to the adapter, whose counters saw the headers too.
    TAppOctets sum;
    for (const TAppOctets &octets : Accounting.SinceStart()) {
        sum.In += octets.In;
        sum.Out += octets.Out;
    }
    EXPECT_EQ(sum, Adapters);
    EXPECT_GT(Total(TAppAccounting::OtherKey).Out, 0u);
}

// Linux carries a connection to the machine's own address over the loopback, not over the
// adapter that holds the address: it counts for no application.
TEST_F(AppAccountingSystemTest, AConnectionToTheMachinesOwnAddressIsTheLoopbacks)
{
    const int listener = Listen(OwnAddress, LocalPort);
    ASSERT_GE(listener, 0);
    uint16_t port = 0;
    const int client = Connect(OwnAddress, LocalPort, &port);
    ASSERT_GE(client, 0);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    Resolver.Apps[port] = u"local"_s;
    Resolver.Apps[LocalPort] = u"local"_s;
    Poll();
    std::thread reader([server] { ReadFully(server, 1'000'000); });
    EXPECT_TRUE(WriteFully(client, 1'000'000));
    reader.join();
    for (int fd : {client, server, listener})
        ::close(fd);
    PollUntilClosed();
    EXPECT_FALSE(Accounting.SinceStart().contains(u"local"_s));
    EXPECT_LT(Adapters.Out, 100'000u) << "the octets went out through " << Link;
}

} // namespace
