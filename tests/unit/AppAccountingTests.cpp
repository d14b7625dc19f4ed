#include "apps/AppAccounting.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

inline void PrintTo(const TAppOctets &octets, std::ostream *out)
{
    *out << "{in " << octets.In << ", out " << octets.Out << '}';
}

namespace {

// The kernel's TCP states.
enum : uint8_t {
    Established = 1,
    SynSent = 2,
    FinWait2 = 5,
    TimeWait = 6,
    Closed = 7,
    CloseWait = 8,
    Listen = 10,
};

std::array<uint8_t, 16> Address(const char *text)
{
    std::array<uint8_t, 16> bytes{};
    const int family
        = std::string_view(text).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    EXPECT_EQ(::inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

// A connection of the machine's 10.0.0.2 to a server out there, 192.0.2.1:443.
TSocketReading Socket(uint64_t cookie, uint8_t state, uint64_t acked, uint64_t received,
                      uint16_t localPort = 0)
{
    TSocketReading socket;
    socket.Cookie = cookie;
    socket.Family = AF_INET;
    socket.State = state;
    socket.Source = Address("10.0.0.2");
    socket.Destination = Address("192.0.2.1");
    socket.SourcePort = localPort != 0 ? localPort : uint16_t(40000 + cookie);
    socket.DestinationPort = 443;
    socket.BytesAcked = acked;
    socket.BytesReceived = received;
    return socket;
}

TSocketReading Between(TSocketReading socket, const char *local, const char *remote)
{
    socket.Family
        = std::string_view(local).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
    socket.Source = Address(local);
    socket.Destination = Address(remote);
    return socket;
}

TSocketReading Toward(TSocketReading socket, uint16_t remotePort)
{
    socket.DestinationPort = remotePort;
    return socket;
}

TSocketReading Listener(uint16_t port, const char *address = "0.0.0.0")
{
    TSocketReading socket = Between(Socket(900 + port, Listen, 0, 0, port), address, address);
    socket.Destination = {};
    socket.DestinationPort = 0;
    return socket;
}

// A socket in TIME_WAIT: the kernel sends no tcp_info for it.
TSocketReading WithoutCounters(TSocketReading socket)
{
    socket.BytesAcked.reset();
    socket.BytesReceived.reset();
    return socket;
}

// Every socket is the application "web" unless told otherwise, and the answers are recorded.
class TFakeResolver : public TAppResolver
{
public:
    std::optional<QString> AppOf(const TSocketReading &socket) override
    {
        Asked.push_back(socket.Cookie);
        return Answers.value(socket.Cookie, Answer);
    }

    std::optional<QString> Answer = u"web"_s;
    QHash<uint64_t, std::optional<QString>> Answers;
    std::vector<uint64_t> Asked;
};

const QDateTime Noon(QDate(2026, 12, 16), QTime(12, 0));
const std::vector<TLocalAddress> OwnAddresses{{AF_INET, Address("10.0.0.2")},
                                              {AF_INET6, Address("2001:db8::2")}};

using TSockets = std::vector<TSocketReading>;

struct TStep
{
    std::optional<TSockets> Dump; // none: the dump failed
    TSockets Ended;
    TAppOctets Adapters;
};

// A poll whose dump succeeded, and one whose dump failed; the adapters carry far more than the
// sockets do.
TStep Dump(TSockets sockets, TSockets ended = {}, TAppOctets adapters = {100'000, 100'000})
{
    return {std::move(sockets), std::move(ended), adapters};
}

TStep FailedDump(TSockets ended = {})
{
    return {std::nullopt, std::move(ended), {100'000, 100'000}};
}

class TAppAccountingTest : public ::testing::Test
{
protected:
    void Poll(const TStep &step, const QDateTime &now, qint64 elapsedMs)
    {
        TAppPoll poll;
        if (step.Dump)
            poll.Sockets = *step.Dump;
        poll.Ended = step.Ended;
        poll.Adapters = step.Adapters;
        poll.LocalAddresses = OwnAddresses;
        poll.Now = now;
        poll.ElapsedMs = elapsedMs;
        Accounting.Poll(poll);
    }
    // One poll a second from noon.
    void Run(const std::vector<TStep> &steps)
    {
        for (const TStep &step : steps) {
            Poll(step, Noon.addSecs(Polls), Polls * 1000);
            ++Polls;
        }
    }
    TAppOctets Total(const QString &app) const { return Accounting.SinceStart().value(app); }

    TFakeResolver Resolver;
    TAppAccounting Accounting{Resolver};
    qint64 Polls = 0;
};

struct TCountCase
{
    const char *Rule;
    std::vector<TStep> Steps;
    TAppOctets Web; // the payload that the application moved, as counted
};

// The payload that each poll's sockets add to their application, and every adapters' octet that
// no application took is Other's.
TEST_F(TAppAccountingTest, CountsEachSocketsPayloadOnce)
{
    const TCountCase cases[] = {
        {"the first dump is a baseline: an open socket counts its growth from it",
         {Dump({Socket(1, Established, 5001, 3000)}), Dump({Socket(1, Established, 7001, 3500)})},
         {500, 2000}},
        {"a socket born since the last dump, opened by the machine: all of it less its SYN",
         {Dump({}), Dump({Socket(2, Established, 1001, 300)})},
         {300, 1000}},
        {"first seen while opening: the SYN is removed once the peer acknowledges it",
         {Dump({}), Dump({Socket(2, SynSent, 0, 0)}), Dump({Socket(2, Established, 1001, 300)}),
          Dump({Socket(2, Established, 2001, 300)})},
         {300, 2000}},
        {"accepted by a listener of its port: no SYN in its acknowledged octets",
         {Dump({}), Dump({Listener(8080), Socket(2, Established, 300, 1000, 8080)})},
         {1000, 300}},
        {"accepted by a listener that closed after the dump before",
         {Dump({Listener(8080, "10.0.0.2")}), Dump({Socket(2, Established, 300, 1000, 8080)})},
         {1000, 300}},
        {"accepted as IPv4 by a listener of IPv6 on every address",
         {Dump({}),
          Dump({Listener(8080, "::"),
                Between(Socket(2, Established, 300, 1000, 8080), "::ffff:10.0.0.2",
                        "::ffff:192.0.2.1")})},
         {1000, 300}},
        {"a listener of the same port on another address accepted nothing",
         {Dump({}), Dump({Listener(8080, "10.0.0.9"), Socket(2, Established, 1001, 0, 8080)})},
         {0, 1000}},
        {"an end counts its last growth, less the FIN of each side",
         {Dump({Socket(1, Established, 101, 50)}), Dump({}, {Socket(1, Closed, 1102, 551)})},
         {500, 1000}},
        {"an end announced a poll after the dump that first left the socket out",
         {Dump({Socket(1, Established, 101, 50)}), Dump({}),
          Dump({}, {Socket(1, Closed, 1102, 551)})},
         {500, 1000}},
        {"the peer's FIN seen in CLOSE_WAIT, then the end with the own FIN",
         {Dump({Socket(1, Established, 101, 50)}), Dump({Socket(1, CloseWait, 201, 251)}),
          Dump({}, {Socket(1, Closed, 202, 251)})},
         {200, 100}},
        {"the own FIN seen in FIN_WAIT2, then the end with the peer's",
         {Dump({Socket(1, Established, 101, 50)}), Dump({Socket(1, FinWait2, 202, 50)}),
          Dump({}, {Socket(1, Closed, 202, 351)})},
         {300, 100}},
        {"a reset reads 0 at the end: the last reading stands",
         {Dump({Socket(1, Established, 101, 50)}), Dump({Socket(1, Established, 601, 250)}),
          Dump({}, {Socket(1, Closed, 0, 0)})},
         {200, 500}},
        {"a socket born and ended between two dumps is Other's",
         {Dump({}), Dump({}, {Socket(9, Closed, 5002, 3001)})},
         {0, 0}},
        {"an ended socket that later dumps still list counts nothing more",
         {Dump({Socket(1, Established, 101, 50)}),
          Dump({Socket(1, Established, 201, 50)}, {Socket(1, Closed, 302, 50)}),
          Dump({Socket(1, Established, 5000, 5000)}),
          Dump({WithoutCounters(Socket(1, TimeWait, 0, 0))})},
         {0, 200}},
        {"an end announced twice counts once",
         {Dump({Socket(1, Established, 101, 50)}),
          Dump({Socket(1, Established, 201, 50)}, {Socket(1, Closed, 302, 50)}),
          Dump({}, {Socket(1, Closed, 302, 50)})},
         {0, 200}},
        {"a failed dump: the next counts the growth meanwhile, a socket born meanwhile from 0",
         {Dump({Socket(1, Established, 101, 50)}), FailedDump(),
          Dump({Socket(1, Established, 1101, 550), Socket(2, Established, 501, 0)})},
         {500, 1500}},
        {"an end during a failed dump counts",
         {Dump({Socket(1, Established, 101, 50)}), FailedDump({Socket(1, Closed, 302, 51)}),
          Dump({})},
         {0, 200}},
        {"ends lost: a socket left out of two dumps is forgotten, its last growth Other's",
         {Dump({Socket(1, Established, 101, 50)}), Dump({Socket(1, Established, 201, 50)}),
          Dump({}), Dump({}), Dump({}, {Socket(1, Closed, 5002, 5001)})},
         {0, 100}},
        {"a socket that one dump left out counts its growth once when listed again",
         {Dump({Socket(1, Established, 101, 50)}), Dump({}),
          Dump({Socket(1, Established, 301, 50)})},
         {0, 200}},
        {"connections that stay on the machine are the loopback's",
         {Dump({}),
          Dump({Between(Socket(2, Established, 1001, 1000), "127.0.0.1", "127.0.0.1"),
                Between(Socket(3, Established, 1001, 1000), "::1", "::1"),
                Between(Socket(4, Established, 1001, 1000), "::ffff:127.0.0.1", "::ffff:127.0.0.1"),
                Between(Socket(5, Established, 1001, 1000), "10.0.0.2", "10.0.0.2"),
                Between(Socket(6, Established, 1001, 1000), "2001:db8::9", "2001:db8::2"),
                // Both ends of a connection to an address that the caller did not list.
                Between(Socket(7, Established, 1001, 1000, 50000), "10.7.7.7", "10.7.7.8"),
                Toward(Between(Socket(8, Established, 1000, 1001, 443), "10.7.7.8", "10.7.7.7"),
                       50000)}),
          Dump({Between(Socket(2, Established, 5001, 5000), "127.0.0.1", "127.0.0.1")},
               {Between(Socket(5, Closed, 9002, 9001), "10.0.0.2", "10.0.0.2")})},
         {0, 0}},
    };
    for (const TCountCase &test : cases) {
        SCOPED_TRACE(test.Rule);
        TFakeResolver resolver;
        TAppAccounting accounting(resolver);
        TAppOctets adapters;
        qint64 second = 0;
        for (const TStep &step : test.Steps) {
            TAppPoll poll;
            if (step.Dump)
                poll.Sockets = *step.Dump;
            poll.Ended = step.Ended;
            poll.Adapters = step.Adapters;
            poll.LocalAddresses = OwnAddresses;
            poll.Now = Noon.addSecs(second);
            poll.ElapsedMs = second * 1000;
            accounting.Poll(poll);
            adapters.In += step.Adapters.In;
            adapters.Out += step.Adapters.Out;
            ++second;
        }
        EXPECT_EQ(accounting.SinceStart().value(u"web"_s), test.Web);
        EXPECT_EQ(accounting.SinceStart().value(TAppAccounting::OtherKey),
                  (TAppOctets{adapters.In - test.Web.In, adapters.Out - test.Web.Out}));
    }
}

// Connections that stay on the machine are never named: their program is not asked.
TEST_F(TAppAccountingTest, AsksForNoApplicationOfALoopbackConnection)
{
    Run({Dump({}),
         Dump({Between(Socket(2, Established, 1, 0), "127.0.0.1", "127.0.0.1"),
               Between(Socket(3, Established, 1, 0), "10.0.0.2", "10.0.0.2"),
               Socket(4, Established, 1, 0)})});
    EXPECT_EQ(Resolver.Asked, std::vector<uint64_t>{4});
}

// The application is asked once, when the socket is first seen, and stays whatever the
// resolver would say later; a socket it cannot name is Other's.
TEST_F(TAppAccountingTest, TheApplicationIsFixedWhenFirstSeen)
{
    Resolver.Answers[3] = std::nullopt;
    Resolver.Answers[4] = u""_s;
    Run({Dump({Socket(1, Established, 101, 0)}),
         Dump({Socket(1, Established, 201, 0), Socket(2, Established, 1001, 0),
               Socket(3, Established, 1001, 0), Socket(4, Established, 1001, 0)})});
    Resolver.Answer = u"mail"_s;
    Resolver.Answers.clear();
    Run({Dump({Socket(1, Established, 301, 0), Socket(2, Established, 2001, 0),
               Socket(3, Established, 2001, 0), Socket(4, Established, 2001, 0)},
              {Socket(2, Closed, 2002, 0)})});
    EXPECT_EQ(Resolver.Asked, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Total(u"web"_s), (TAppOctets{0, 200 + 2000}));
    EXPECT_FALSE(Accounting.SinceStart().contains(u"mail"_s));
    EXPECT_EQ(Total(TAppAccounting::OtherKey).Out, 3 * 100'000u - 2200);
}

// Other is what the adapters carried less what the applications counted, never below zero;
// what the applications counted beyond the adapters in one poll (read a moment apart) comes
// off Other's next octets, so that over the run the two add up to the adapters.
TEST_F(TAppAccountingTest, OtherIsTheAdaptersLessTheApplicationsNeverBelowZero)
{
    Run({Dump({Socket(1, Established, 1, 0)}, {}, {0, 0}),
         Dump({Socket(1, Established, 1001, 700)}, {}, {500, 600})});
    EXPECT_FALSE(Accounting.LastPoll().contains(TAppAccounting::OtherKey));
    EXPECT_EQ(Accounting.LastPoll().value(u"web"_s), (TAppOctets{700, 1000}));

    Run({Dump({Socket(1, Established, 1001, 700)}, {}, {300, 900})});
    EXPECT_EQ(Accounting.LastPoll().value(TAppAccounting::OtherKey), (TAppOctets{100, 500}));

    Run({Dump({Socket(1, Established, 1001, 700)}, {}, {50, 50})});
    EXPECT_EQ(Accounting.LastPoll().value(TAppAccounting::OtherKey), (TAppOctets{50, 50}));
    EXPECT_EQ(Total(TAppAccounting::OtherKey), (TAppOctets{150, 550}));
    EXPECT_EQ(Total(u"web"_s), (TAppOctets{700, 1000}));
}

// The rate is the last poll's octets over the time since the poll before it, by the clock that
// only goes forward, whatever the wall clock does.
TEST_F(TAppAccountingTest, TheRateIsTheLastPollsOctetsOverItsInterval)
{
    Poll(Dump({Socket(1, Established, 1, 0)}, {}, {0, 0}), Noon, 10'000);
    EXPECT_EQ(Accounting.Rate(u"web"_s).Out, 0.0);
    Poll(Dump({Socket(1, Established, 1001, 300)}, {}, {600, 2000}), Noon.addSecs(-3600), 10'500);
    EXPECT_EQ(Accounting.Rate(u"web"_s).Out, 2000.0);
    EXPECT_EQ(Accounting.Rate(u"web"_s).In, 600.0);
    EXPECT_EQ(Accounting.Rate(TAppAccounting::OtherKey).Out, 2000.0);
    EXPECT_EQ(Accounting.Rate(TAppAccounting::OtherKey).In, 600.0);
    Poll(Dump({Socket(1, Established, 1001, 300)}, {}, {0, 0}), Noon, 12'500);
    EXPECT_EQ(Accounting.Rate(u"web"_s).Out, 0.0);
}

// Each poll's octets go to the local day of its clock; a save takes the rows it wrote, and
// what was counted after the rows were taken stays for the next save.
TEST_F(TAppAccountingTest, PendingRowsByApplicationAndDayUntilSaved)
{
    const QDateTime lastSecond(QDate(2026, 12, 16), QTime(23, 59, 59));
    Poll(Dump({Socket(1, Established, 1, 0)}, {}, {0, 0}), lastSecond.addSecs(-1), 0);
    Poll(Dump({Socket(1, Established, 101, 10)}, {}, {1000, 1000}), lastSecond, 1000);
    Poll(Dump({Socket(1, Established, 301, 30)}, {}, {1000, 1000}), lastSecond.addSecs(2), 3000);
    const QDate dec16(2026, 12, 16), dec17(2026, 12, 17);
    const std::vector<TAppUsage> rows = Accounting.PendingRows();
    EXPECT_EQ(rows,
              (std::vector<TAppUsage>{{u""_s, dec16, 990, 900},
                                      {u""_s, dec17, 980, 800},
                                      {u"web"_s, dec16, 10, 100},
                                      {u"web"_s, dec17, 20, 200}}));

    Poll(Dump({Socket(1, Established, 306, 30)}, {}, {0, 0}), lastSecond.addSecs(3), 4000);
    Accounting.MarkSaved(rows);
    EXPECT_EQ(Accounting.PendingRows(), (std::vector<TAppUsage>{{u"web"_s, dec17, 0, 5}}));
    EXPECT_TRUE(Accounting.HasPending());
    Accounting.MarkSaved(Accounting.PendingRows());
    EXPECT_FALSE(Accounting.HasPending());
    EXPECT_EQ(Total(u"web"_s), (TAppOctets{30, 305}));
}

// What the accounting holds per socket goes with the socket, however it goes: announced, left
// out of the dumps with its end lost, or ended and still listed in TIME_WAIT for a while.
TEST_F(TAppAccountingTest, MemoryPerSocketGoesWithTheSocket)
{
    Run({Dump({})});
    uint64_t cookie = 1;
    std::vector<TSocketReading> timeWait;
    for (int poll = 0; poll < 200; ++poll) {
        TStep step = Dump({});
        for (int i = 0; i < 30; ++i)
            step.Dump->push_back(Socket(cookie + uint64_t(i), Established, 1001, 10));
        // The sockets of the poll before: a third ends announced, a third unannounced, a third
        // goes on to the next poll and then ends announced.
        for (uint64_t i = 0; i < 30 && poll > 0; ++i) {
            const uint64_t earlier = cookie - 30 + i;
            if (i % 3 == 0)
                step.Ended.push_back(Socket(earlier, Closed, 2002, 21));
            else if (i % 3 == 2)
                step.Dump->push_back(Socket(earlier, Established, 1501, 15));
        }
        for (uint64_t i = 2; i < 30 && poll > 1; i += 3) {
            step.Ended.push_back(Socket(cookie - 60 + i, Closed, 2002, 21));
            step.Dump->push_back(WithoutCounters(Socket(cookie - 60 + i, TimeWait, 0, 0)));
        }
        Run({step});
        EXPECT_LE(Accounting.SocketsHeld(), 80) << "poll " << poll;
        cookie += 30;
    }
    Run({Dump({}), Dump({})});
    EXPECT_EQ(Accounting.SocketsHeld(), 0);

    // Dumps that fail while sockets come and go, announced.
    for (int poll = 0; poll < 100; ++poll) {
        TSockets ended;
        for (int i = 0; i < 30; ++i)
            ended.push_back(Socket(cookie++, Closed, 1002, 11));
        Run({FailedDump(ended)});
    }
    EXPECT_EQ(Accounting.SocketsHeld(), 0);
}

} // namespace
