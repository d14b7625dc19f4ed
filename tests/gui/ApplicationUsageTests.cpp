#include "app/ApplicationUsage.h"
#include "app/UsageHistory.h"
#include "controls/StaticText.h"
#include "history/HistoryStore.h"
#include "pages/ApplicationsPage.h"
#include "platform/CgroupTree.h"
#include "support/MainFormFixture.h"

#include <QTabWidget>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

using TOctets = std::pair<quint64, quint64>;

// The sockets that a test sets, as the kernel's dump would give them; or a dump that fails.
struct TFakeSockets
{
    std::vector<TSocketReading> Sockets;
    std::vector<TSocketReading> Ended;
    QString Failure;
    int Reads = 0;
};

class TFakeSocketSource : public TSocketSource
{
public:
    explicit TFakeSocketSource(TFakeSockets &state)
        : State(state)
    { }
    bool ReadSockets(std::vector<TSocketReading> &sockets) override
    {
        ++State.Reads;
        if (!State.Failure.isEmpty())
            return false;
        sockets = State.Sockets;
        return true;
    }
    bool ReadEnds(std::vector<TSocketReading> &ended) override
    {
        ended = std::exchange(State.Ended, {});
        return true;
    }
    QString Error() const override { return State.Failure; }

private:
    TFakeSockets &State;
};

// The cgroup of this test's own process, as the socket diagnostics would name it: the inode of
// its folder in the unified hierarchy; none where there is no such hierarchy.
std::optional<uint64_t> OwnCgroupId()
{
    QFile file(u"/proc/self/cgroup"_s);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith("0::"))
            continue;
        const QString mount = SystemUnifiedCgroupMount();
        struct stat status
        { };
        if (mount.isEmpty()
            || stat((mount + QString::fromUtf8(line.mid(3))).toLocal8Bit().constData(), &status)
                != 0)
            return std::nullopt;
        return uint64_t(status.st_ino);
    }
    return std::nullopt;
}

// The window's side of the usage by application: each poll reads the sockets after the
// adapters, the page shows the sums, and the history's saves write them beside the adapters'.
class ApplicationUsageTest : public MainFormTest
{
protected:
    void PrepareFolder() override
    {
        WriteSettings("[General]\nAutoExec=0\n");
        MakeSocketSource = [this] {
            return std::make_unique<TFakeSocketSource>(Fake);
        };
    }
    static TMibIfRow Row(uint32_t index, const char *name, uint64_t in, uint64_t out)
    {
        TMibIfRow row = TFakeIPHelper::Row(index, uint32_t(in), uint32_t(out), name);
        row.InOctets64 = in;
        row.OutOctets64 = out;
        if (QByteArray(name) == "lo")
            row.dwType = IfTypeLoopback;
        return row;
    }
    void Count(uint32_t index, uint64_t in, uint64_t out)
    {
        TMibIfRow &row = Tables.Interface(index);
        row.InOctets64 += in;
        row.OutOctets64 += out;
        row.dwInOctets += uint32_t(in);
        row.dwOutOctets += uint32_t(out);
    }
    void Poll()
    {
        Clock.ElapsedValue += 1000;
        Clock.Value = Clock.Value.addSecs(1);
        Form->PollAdapters();
    }
    // A connection that this machine opened to a server elsewhere.
    static TSocketReading Connection(uint64_t cookie, std::optional<uint64_t> cgroup,
                                     uint64_t received, uint64_t acked)
    {
        TSocketReading socket;
        socket.Cookie = cookie;
        socket.Family = AF_INET;
        socket.State = TCP_ESTABLISHED;
        socket.Source = {10, 0, 0, 1};
        socket.Destination = {192, 0, 2, 7};
        socket.SourcePort = 40000;
        socket.DestinationPort = 443;
        socket.UserId = getuid();
        socket.Inode = 424242;
        socket.CgroupId = cgroup;
        socket.BytesReceived = received;
        socket.BytesAcked = acked;
        return socket;
    }
    static std::pair<quint64, quint64> Octets(const std::vector<TAppUsageRow> &rows, bool other)
    {
        std::pair<quint64, quint64> sum;
        for (const TAppUsageRow &row : rows) {
            if (row.IsOther() == other) {
                sum.first += row.Received;
                sum.second += row.Sent;
            }
        }
        return sum;
    }

    TFakeSockets Fake;
};

TEST_F(ApplicationUsageTest, EachPollCountsTheApplicationsAndTheCloseWritesThemWithTheAdapters)
{
    const std::optional<uint64_t> cgroup = OwnCgroupId();
    if (!cgroup)
        GTEST_SKIP() << "no unified cgroup hierarchy here";
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "eth0", 10'000, 20'000)};
    Fake.Sockets = {Connection(7, cgroup, 1000, 1)};
    Poll(); // the run's first readings: what came before counts for nobody

    // 5000 octets in and 300 out of payload; the adapter carried more (headers, UDP).
    Fake.Sockets = {Connection(7, cgroup, 6000, 301)};
    Count(2, 8000, 600);
    Count(1, 999, 999); // the loopback's own traffic is nobody's here
    Poll();
    const std::vector<TAppUsageRow> today = Form->Apps->Rows(TAppUsageSpan::Today);
    EXPECT_EQ(Octets(today, false), TOctets(5000, 300));
    EXPECT_EQ(Octets(today, true), TOctets(3000, 300));
    EXPECT_EQ(Form->Apps->Rows(TAppUsageSpan::SinceStart), today);

    // Shown, the page lists them, Other last; every poll refreshes it.
    Form->show();
    Form->pc->setCurrentWidget(Form->ApplicationsPage);
    ASSERT_EQ(Form->pc->tabText(Form->pc->currentIndex()), u"Applications"_s);
    ASSERT_EQ(Form->ApplicationsPage->ShownRows().size(), 2u);
    EXPECT_TRUE(Form->ApplicationsPage->ShownRows().back().IsOther());
    Fake.Sockets = {Connection(7, cgroup, 7000, 301)};
    Count(2, 1000, 0);
    Poll();
    EXPECT_EQ(Form->ApplicationsPage->ShownRows().front().Received, 6000u);

    // The close writes the applications' rows in the history's save.
    ASSERT_TRUE(Form->close());
    THistoryStore store(Folder.filePath(u"usage.sqlite"_s), THistoryStore::TMode::ReadOnly);
    const auto stored = store.AppTotalsSince(Clock.Value.date());
    ASSERT_TRUE(stored) << store.LastError().toStdString();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(stored->at(0).App, QString()) << "Other first, by its empty key";
    EXPECT_EQ(stored->at(0).Name, u"Other"_s);
    EXPECT_EQ(stored->at(0).Received, 3000u);
    EXPECT_EQ(stored->at(1).Received, 6000u);
    EXPECT_EQ(stored->at(1).Sent, 300u);
    EXPECT_FALSE(stored->at(1).Name.isEmpty());

    // The next run shows today's stored rows, an application whose desktop file has gone under
    // the name it was stored with; since its start, nothing yet.
    {
        THistoryStore writer(Folder.filePath(u"usage.sqlite"_s));
        THistoryBatch batch;
        batch.AppAdditions = {{u"org.example.Gone"_s, u"Gone App"_s, Clock.Value.date(), 1, 0}};
        ASSERT_TRUE(writer.Save(batch)) << writer.LastError().toStdString();
    }
    CreateForm();
    Form->PollAdapters();
    const std::vector<TAppUsageRow> again = Form->Apps->Rows(TAppUsageSpan::Today);
    EXPECT_EQ(Octets(again, false), TOctets(6001, 300));
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const TAppUsageRow &row) {
        return row.Key == u"org.example.Gone"_s && row.Name == u"Gone App"_s;
    }));
    EXPECT_TRUE(Form->Apps->Rows(TAppUsageSpan::SinceStart).empty());
}

// The dump walks the kernel's whole TCP table: a poll in which no adapter but the loopback moved
// leaves it out, and still follows the sockets' ends; nothing that moves is lost by that.
TEST_F(ApplicationUsageTest, APollWithoutTrafficReadsNoSocketsAndLosesNothing)
{
    const std::optional<uint64_t> cgroup = OwnCgroupId();
    if (!cgroup)
        GTEST_SKIP() << "no unified cgroup hierarchy here";
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "eth0", 10'000, 20'000)};
    Fake.Sockets = {Connection(7, cgroup, 1000, 1)};
    Poll();
    EXPECT_EQ(Fake.Reads, 1) << "the first poll reads the baseline";
    Count(1, 5000, 5000);
    Poll();
    Poll();
    EXPECT_EQ(Fake.Reads, 1) << "nothing moved but the loopback";

    // A socket born while nothing was read is new at the next dump, counted from its start;
    // one that ended meanwhile is counted from its end.
    TSocketReading born = Connection(8, cgroup, 0, 0);
    born.SourcePort = 40001;
    born.State = TCP_SYN_SENT;
    Fake.Sockets = {Connection(7, cgroup, 1000, 1), born};
    Count(2, 74, 74);
    Poll();
    EXPECT_EQ(Fake.Reads, 2);
    Fake.Sockets = {};
    // The ends' counters hold the FIN's octet of a normal close.
    Fake.Ended = {Connection(7, cgroup, 3001, 1), Connection(8, cgroup, 501, 0)};
    Fake.Ended[1].BytesAcked = 102; // its SYN's octet, 100 of payload, its FIN's
    Fake.Ended[1].SourcePort = 40001;
    Count(2, 3000, 400);
    Poll();
    EXPECT_EQ(Octets(Form->Apps->Rows(TAppUsageSpan::Today), false), TOctets(2000 + 500, 100));
}

// A kernel that gives no socket diagnostics: the page says so in one line, the adapters'
// traffic is all Other, and the rest of the window goes on.
TEST_F(ApplicationUsageTest, WithoutSocketsThePageSaysWhyAndEverythingIsOther)
{
    Fake.Failure = u"the kernel refuses the socket diagnostics (Invalid argument)"_s;
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "eth0", 10'000, 20'000)};
    Poll();
    Count(2, 4000, 500);
    Poll();
    Form->show();
    Form->pc->setCurrentWidget(Form->ApplicationsPage);
    ASSERT_TRUE(Form->ApplicationsPage->lblError->isVisible());
    EXPECT_TRUE(Form->ApplicationsPage->lblError->text().startsWith(
        u"Usage by application unavailable: the kernel refuses"_s))
        << Form->ApplicationsPage->lblError->text().toStdString();
    const std::vector<TAppUsageRow> rows = Form->ApplicationsPage->ShownRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].IsOther());
    EXPECT_EQ(rows[0].Received, 4000u);
    EXPECT_EQ(rows[0].Sent, 500u);
    // The adapters' history goes on.
    const std::vector<THistoryRow> eth0 = Form->History->Rows(THistoryPeriod::Days, u"eth0"_s);
    ASSERT_EQ(eth0.size(), 1u);
    EXPECT_EQ(eth0[0].Received, 4000u);
}

} // namespace
