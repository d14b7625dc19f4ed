/*
 * Checks the socket reader against the live kernel. Each test runs in a network namespace of its
 * own, with a loopback connection whose two ends this process holds. One test has the connection
 * carry known octet counts and compares every reading with what `ss` prints for the same socket.
 * Others require a listening socket to be listed, a child that drops to an unprivileged user to
 * still see the parent's connection and its end with the final counters, and a socket's cgroup id
 * to lead back through the cgroup tree to the folder of its creator. Parent and child take turns
 * through pipes, each write answered by a read in a fixed order.
 */
#include "platform/CgroupTree.h"
#include "platform/SocketDiagReader.h"
#include "support/NetNamespace.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A TCP connection on the loopback of the test's namespace, both of its ends in this process.
class TConnection
{
public:
    // On any failure the constructor returns early and leaves Server at -1, which every test
    // checks before it uses the connection.
    TConnection()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port 0 lets the kernel pick a free port, and getsockname writes that port back into
        // address, so the connect below reaches it.
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        ServerPort = ntohs(address.sin_port);
        Client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(Client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        // The connect has already finished, and the backlog of 1 holds it, so accept4 returns at
        // once.
        Server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        // The client's port is the ephemeral one the kernel gave at connect, read from the
        // client's own name.
        sockaddr_in local{};
        size = sizeof local;
        ::getsockname(Client, reinterpret_cast<sockaddr *>(&local), &size);
        ClientPort = ntohs(local.sin_port);
    }
    ~TConnection() { Close(); }
    // Each descriptor is set to -1, so calling Close before the destructor runs closes nothing
    // twice.
    void Close()
    {
        for (int *fd : {&Client, &Server}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    // Sends from one end and reads it all at the other.
    static bool Carry(int from, int to, size_t octets)
    {
        // The buffer is also the receive target; its contents never matter, only the count.
        std::vector<char> buffer(octets, 'x');
        size_t sent = 0, received = 0;
        // Non-blocking sends and receives alternate, so neither end blocks on a full buffer while
        // the other waits; a failed call with no data just loops. The receive asks only for what
        // is still missing, so it never takes octets beyond this transfer.
        while (received < octets) {
            if (sent < octets) {
                const ssize_t n = ::send(from, buffer.data() + sent, octets - sent, MSG_DONTWAIT);
                if (n > 0)
                    sent += size_t(n);
            }
            const ssize_t n = ::recv(to, buffer.data(), octets - received, MSG_DONTWAIT);
            if (n > 0)
                received += size_t(n);
            else if (n == 0)
                return false;
        }
        return true;
    }

    int Client = -1, Server = -1;
    uint16_t ClientPort = 0, ServerPort = 0;
};

// Returns the first reading with both ports, or nullptr; listeners are found with destination 0.
// The pointer is valid only while the vector is unchanged.
const TSocketReading *Find(const std::vector<TSocketReading> &sockets, uint16_t source,
                           uint16_t destination)
{
    const auto found = std::find_if(sockets.begin(), sockets.end(), [&](const TSocketReading &s) {
        return s.SourcePort == source && s.DestinationPort == destination;
    });
    return found == sockets.end() ? nullptr : &*found;
}

// What `ss -tie` prints of the socket with that source port: its counters, user, inode and
// cookie, the judge of what the reader reads.
std::map<std::string, std::string> SsFields(uint16_t source)
{
    // -H drops the header and -n keeps ports numeric; the filter keeps only this source port.
    const std::string command = "ss -tieHn 'sport = :" + std::to_string(source) + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string text;
    char chunk[4096];
    // If popen fails the text stays empty, and so does the map.
    while (pipe && std::fgets(chunk, sizeof chunk, pipe))
        text += chunk;
    if (pipe)
        ::pclose(pipe);
    std::map<std::string, std::string> fields;
    // Only fields that have a value after the colon are taken; sk is the cookie in hex. emplace
    // keeps the first value when a name repeats.
    static const std::regex field(
        R"((bytes_acked|bytes_received|segs_out|segs_in|uid|ino|sk):(\w+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field);
         it != std::sregex_iterator(); ++it)
        fields.emplace((*it)[1], (*it)[2]);
    return fields;
}

class SocketDiagTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Only a namespace of the test's own guarantees that the loopback and its ports belong to
        // this test alone.
        if (!InFreshNamespace())
            GTEST_SKIP() << "needs a network namespace of its own";
    }
};

// Both ends of a connection that carried 100000 octets one way and 2000 the other, as `ss`
// reads them: the counters, the user, the inode and the cookie.
TEST_F(SocketDiagTest, ADumpReadsEverySocketAsSsDoes)
{
    TConnection connection;
    ASSERT_GE(connection.Server, 0);
    ASSERT_TRUE(TConnection::Carry(connection.Client, connection.Server, 100'000));
    ASSERT_TRUE(TConnection::Carry(connection.Server, connection.Client, 2'000));

    TSocketDiagReader reader;
    std::vector<TSocketReading> sockets;
    ASSERT_TRUE(reader.ReadSockets(sockets)) << reader.Error().toStdString();
    // Each end is checked as the source, with the other end as its destination.
    for (const auto &[source, destination] :
         {std::pair(connection.ClientPort, connection.ServerPort),
          std::pair(connection.ServerPort, connection.ClientPort)}) {
        SCOPED_TRACE(source);
        const TSocketReading *socket = Find(sockets, source, destination);
        ASSERT_NE(socket, nullptr);
        std::map<std::string, std::string> ss = SsFields(source);
        ASSERT_TRUE(ss.contains("ino")) << "ss printed nothing of the socket";
        // ss leaves out what is zero.
        for (const char *name : {"bytes_acked", "bytes_received", "segs_out", "segs_in", "uid"})
            ss.emplace(name, "0");
        // value_or(0) treats a missing counter as the zero that ss leaves out.
        EXPECT_EQ(std::to_string(socket->BytesAcked.value_or(0)), ss.at("bytes_acked"));
        EXPECT_EQ(std::to_string(socket->BytesReceived.value_or(0)), ss.at("bytes_received"));
        EXPECT_EQ(std::to_string(socket->SegmentsOut.value_or(0)), ss.at("segs_out"));
        EXPECT_EQ(std::to_string(socket->SegmentsIn.value_or(0)), ss.at("segs_in"));
        EXPECT_EQ(std::to_string(socket->UserId), ss.at("uid"));
        EXPECT_EQ(std::to_string(socket->Inode), ss.at("ino"));
        char cookie[32];
        // ss prints the cookie in lowercase hex without a prefix, so it is formatted the same way
        // here.
        std::snprintf(cookie, sizeof cookie, "%llx", (unsigned long long)socket->Cookie);
        EXPECT_EQ(cookie, ss.at("sk"));
        EXPECT_TRUE(socket->CgroupId.has_value());
    }
    // The payload and the SYN that the peer acknowledged.
    EXPECT_EQ(Find(sockets, connection.ClientPort, connection.ServerPort)->BytesAcked, 100'001u);
}

// A listening socket is listed, so that its port tells an accepted connection from one that the
// machine opened.
TEST_F(SocketDiagTest, ADumpListsTheListeningSockets)
{
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    TSocketDiagReader reader;
    std::vector<TSocketReading> sockets;
    // The listener is closed before the assertion, so a failed read does not leave it open.
    const bool read = reader.ReadSockets(sockets);
    ::close(listener);
    ASSERT_TRUE(read) << reader.Error().toStdString();
    const TSocketReading *socket = Find(sockets, ntohs(address.sin6_port), 0);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->State, 10) << "TCP_LISTEN";
    EXPECT_EQ(socket->Family, AF_INET6);
}

// A connection that closes between two dumps is announced with its last counters, whoever
// reads: a user without any privilege sees the sockets of root.
TEST_F(SocketDiagTest, AnOrdinaryUserReadsEverySocketAndItsEnd)
{
    // answer carries the child's 'r' and then its result to the parent; go tells the child that
    // the connection has ended.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    TConnection connection;
    ASSERT_GE(connection.Server, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's descriptors only: the connection ends when the parent closes it.
        ::close(connection.Client);
        ::close(connection.Server);
        ::close(answer[0]);
        ::close(go[1]);
        char result = 'n';
        // The group must be dropped first: once the user id is no longer root, setresgid would be
        // refused.
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            TSocketDiagReader reader;
            std::vector<TSocketReading> sockets, ended;
            // The first dump is taken before the parent sends data or closes, so the client's
            // cookie identifies the connection's end later.
            const bool dumped = reader.ReadSockets(sockets);
            const TSocketReading *client
                = Find(sockets, connection.ClientPort, connection.ServerPort);
            char ready = 0;
            [[maybe_unused]] const ssize_t told = ::write(answer[1], "r", 1);
            [[maybe_unused]] const ssize_t heard = ::read(go[0], &ready, 1);
            ::usleep(100'000);
            // The end is matched by cookie, since the ports alone could belong to another
            // connection.
            const bool read = reader.ReadEnds(ended);
            const auto end = std::find_if(ended.begin(), ended.end(), [&](const auto &s) {
                return client && s.Cookie == client->Cookie;
            });
            if (!dumped || !client)
                result = 'd';
            else if (!read || end == ended.end())
                result = 'e';
            else if (end->BytesAcked < 5'001u)
                result = 'c';
            else
                result = 'y';
        }
        // A result is written on every path, including 'n', so the parent's read never blocks for
        // good.
        [[maybe_unused]] const ssize_t told = ::write(answer[1], &result, 1);
        ::_exit(0);
    }
    ::close(answer[1]);
    ::close(go[0]);
    char ready = 0, result = 0;
    ASSERT_EQ(::read(answer[0], &ready, 1), 1);
    // The data moves and both ends close only after the child's first dump, so the connection ends
    // between its two readings.
    ASSERT_TRUE(TConnection::Carry(connection.Client, connection.Server, 5'000));
    connection.Close();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::read(answer[0], &result, 1), 1);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result, 'y') << "d: no dump with the connection, e: no end of it, c: its counters "
                              "at the end fall short, n: the user could not be taken";
}

// The cgroup id of a socket names the folder of its creator's cgroup: a process that the test
// places in a cgroup of its own opens a connection, and the tree finds that folder by the id.
TEST_F(SocketDiagTest, ASocketsCgroupIdLeadsToItsCgroupsFolder)
{
    const QString mount = SystemUnifiedCgroupMount();
    if (mount.isEmpty())
        GTEST_SKIP() << "no unified cgroup hierarchy";
    const QString name = QStringLiteral("orvalis-test-%1").arg(::getpid());
    const QString folder = mount + u'/' + name;
    // Making a folder under the unified mount creates a cgroup; failing that, the test is skipped
    // rather than failed.
    if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0)
        GTEST_SKIP() << "cannot make a cgroup: " << std::strerror(errno);
    int answer[2], go[2];
    ASSERT_EQ(::pipe(answer), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        ::close(answer[0]);
        // Into the cgroup first: a socket belongs to the cgroup of the process that makes it.
        const QByteArray procs = QFile::encodeName(folder + QStringLiteral("/cgroup.procs"));
        const int fd = ::open(procs.constData(), O_WRONLY | O_CLOEXEC);
        // Writing "0" to cgroup.procs moves the writing process itself into the cgroup.
        const bool moved = fd >= 0 && ::write(fd, "0", 1) == 1;
        if (fd >= 0)
            ::close(fd);
        TConnection connection;
        // Port 0 tells the parent that the move or the connection failed.
        uint16_t port = moved && connection.Server >= 0 ? connection.ClientPort : 0;
        [[maybe_unused]] const ssize_t told = ::write(answer[1], &port, sizeof port);
        char wait = 0;
        // The child holds the connection open until the parent has dumped the sockets and closed
        // go.
        [[maybe_unused]] const ssize_t heard = ::read(go[0], &wait, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(answer[1]);
    uint16_t port = 0;
    const bool answered = ::read(answer[0], &port, sizeof port) == ssize_t(sizeof port);
    ::close(answer[0]);
    TSocketDiagReader reader;
    std::vector<TSocketReading> sockets;
    const bool read = reader.ReadSockets(sockets);
    const TSocketReading *client = nullptr;
    // The client end is picked by its source port alone.
    for (const TSocketReading &socket : sockets)
        if (socket.SourcePort == port)
            client = &socket;
    TCgroupTree tree(mount);
    // PathOf is asked only when the socket was found and carries a cgroup id; otherwise path stays
    // empty and the comparison fails.
    const std::optional<QString> path
        = client && client->CgroupId ? tree.PathOf(*client->CgroupId) : std::nullopt;
    ::close(go[1]);
    ::waitpid(child, nullptr, 0);
    ::rmdir(QFile::encodeName(folder).constData());
    // The assertions come after the child is reaped and the cgroup folder removed, so a failure
    // leaves neither behind.
    ASSERT_TRUE(answered && port != 0) << "the child could not enter its cgroup or connect";
    ASSERT_TRUE(read) << reader.Error().toStdString();
    ASSERT_NE(client, nullptr);
    // The tree gives the path relative to the mount, so the folder made above reads as "/" plus
    // its name.
    EXPECT_EQ(path, u'/' + name);
}

} // namespace
