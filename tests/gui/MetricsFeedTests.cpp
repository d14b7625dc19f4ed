#include "app/MetricsFeed.h"
#include "controls/KeyFilterEdit.h"
#include "controls/velSimScope.h"
#include "support/MainFormFixture.h"

#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cstring>

using namespace Qt::StringLiterals;

namespace {

// The window's side of the metrics: the setting, and what each poll publishes.
class MetricsFeedTest : public MainFormTest
{
protected:
    // A port that was free a moment ago on the loopback.
    static quint16 FreePort()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }
    void StartWithMetrics()
    {
        WriteSettings("[General]\nAutoExec=0\nMetricsAddress=127.0.0.1:"
                      + QByteArray::number(FreePort()) + '\n');
        CreateForm();
        ASSERT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
        ASSERT_TRUE(Form->Metrics->Running());
    }
    static TMibIfRow Row(uint32_t index, const char *name, uint64_t in, uint64_t out)
    {
        TMibIfRow row = TFakeIPHelper::Row(index, uint32_t(in), uint32_t(out), name);
        row.InOctets64 = in;
        row.OutOctets64 = out;
        return row;
    }
    TMetricsAdapter Served(const QString &name) const
    {
        const auto snapshot = Form->Metrics->Last();
        if (!snapshot)
            return {};
        const auto found
            = std::find_if(snapshot->Adapters.begin(), snapshot->Adapters.end(),
                           [&](const TMetricsAdapter &adapter) { return adapter.Name == name; });
        return found == snapshot->Adapters.end() ? TMetricsAdapter{} : *found;
    }
    // The names served, sorted, each with "-" when it is marked down.
    QStringList Names() const
    {
        QStringList names;
        if (const auto snapshot = Form->Metrics->Last()) {
            for (const TMetricsAdapter &adapter : snapshot->Adapters)
                names << adapter.Name + (adapter.Up ? u""_s : u"-"_s);
        }
        names.sort();
        return names;
    }
    void Count(uint32_t index, uint64_t in, uint64_t out)
    {
        TMibIfRow &row = Tables.Interface(index);
        row.InOctets64 += in;
        row.OutOctets64 += out;
        row.dwInOctets += uint32_t(in);
        row.dwOutOctets += uint32_t(out);
    }
    static void Rename(TMibIfRow &row, const char *name)
    {
        row.Name.fill(0);
        std::memcpy(row.Name.data(), name, std::strlen(name));
    }
};

TEST_F(MetricsFeedTest, OffByDefaultAndABadValueIsToldOnceWhileTheRestRunsOn)
{
    EXPECT_FALSE(Form->Metrics->Running()) << "no socket without the setting";
    Tables.Interfaces = {Row(1, "lo", 0, 0)};
    Form->TimerTimer();
    EXPECT_EQ(Form->Metrics->Last(), nullptr) << "nothing made at a poll";

    for (const char *value : {"localhost:9617", "127.0.0.1", "[::1]:70000"}) {
        WriteSettings(QByteArray("[General]\nAutoExec=0\nMetricsAddress=") + value + '\n');
        CreateForm();
        EXPECT_EQ(Errors.size(), 1) << value;
        EXPECT_TRUE(Errors.value(0).contains(QString::fromLatin1(value))) << value;
        EXPECT_TRUE(Form->Timer->isActive()) << value << ": the polls run on";
        EXPECT_FALSE(Form->Metrics->Running());
        Errors.clear();
        ASSERT_TRUE(Form->close());
        EXPECT_EQ(Stored(u"MetricsAddress"_s), QString::fromLatin1(value)) << "kept as written";
    }

    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    WriteSettings("[General]\nAutoExec=0\nMetricsAddress=127.0.0.1:"
                  + QByteArray::number(taken.serverPort()) + '\n');
    CreateForm();
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].startsWith(u"Unable to listen on 127.0.0.1:"_s))
        << Errors[0].toStdString();
    EXPECT_TRUE(Form->Timer->isActive());
}

// Counted as the history counts: from the kernel's whole counters, by name, whatever the page
// does with its records.
TEST_F(MetricsFeedTest, CountersOnlyGrowWhateverThePageDoes)
{
    StartWithMetrics();
    Tables.Interfaces
        = {Row(1, "lo", 5000, 5000), Row(2, "eth0", 1'000'000, 2'000'000), Row(3, "eth1", 0, 0)};
    Tables.AddAddress(2, 192, 168, 1, 10);
    Tables.AddAddress(3, 10, 1, 0, 1);
    Form->PollAdapters();
    EXPECT_EQ(Served(u"eth0"_s).ReceivedBytes, 0u) << "the run's first reading: its start";
    EXPECT_EQ(Served(u"eth0"_s).Address, u"192.168.1.10"_s);
    EXPECT_EQ(Served(u"eth1"_s).Address, u"10.1.0.1"_s) << "padded in its tab's caption";
    EXPECT_EQ(Served(u"lo"_s).Address, QString()) << "no address";

    const auto count = [&](uint64_t in, uint64_t out) {
        Tables.Interface(2).InOctets64 += in;
        Tables.Interface(2).OutOctets64 += out;
        Tables.Interface(2).dwInOctets += uint32_t(in);
        Tables.Interface(2).dwOutOctets += uint32_t(out);
        Form->PollAdapters();
    };
    Form->TrafficTabs->SetTabIndex(1);
    count(100, 10);
    Form->FreezeButtonClick();
    count(200, 20);
    Form->ClearCountersButtonClick();
    count(5'000'000'000, 30); // past 32 bits in one second
    EXPECT_EQ(Served(u"eth0"_s).ReceivedBytes, 5'000'000'300u);
    EXPECT_EQ(Served(u"eth0"_s).SentBytes, 60u);

    // The driver reloaded: the counters start again, and what they show is new.
    Tables.Interface(2).InOctets64 = 700;
    Tables.Interface(2).OutOctets64 = 7;
    Form->PollAdapters();
    EXPECT_EQ(Served(u"eth0"_s).ReceivedBytes, 5'000'001'000u);

    // Gone: marked down, its counters kept; then re-created under a new index with the same
    // name, and everything it counted since is new.
    std::erase_if(Tables.Interfaces, [](const TMibIfRow &row) { return row.dwIndex == 2; });
    Form->PollAdapters();
    EXPECT_FALSE(Served(u"eth0"_s).Up);
    EXPECT_TRUE(Served(u"lo"_s).Up);
    Form->RemoveInactiveButtonClick();
    Tables.Interfaces.push_back(Row(9, "eth0", 400, 40));
    Form->PollAdapters();
    EXPECT_TRUE(Served(u"eth0"_s).Up);
    EXPECT_EQ(Served(u"eth0"_s).ReceivedBytes, 5'000'001'400u);
    EXPECT_EQ(Served(u"eth0"_s).SentBytes, 107u);

    // An adapter that appears during the run was created meanwhile: all of it counts. Its
    // speed is the kernel's, beyond 32 bits.
    Tables.Interfaces.push_back(Row(10, "veth0", 1234, 5678));
    Tables.Interface(10).dwSpeed = 10'000'000'000;
    Form->PollAdapters();
    EXPECT_EQ(Served(u"veth0"_s).ReceivedBytes, 1234u);
    EXPECT_EQ(Served(u"veth0"_s).SpeedBitsPerSecond, 10'000'000'000u);
}

// A link is the same link while its index is: a new name is only a new label.
TEST_F(MetricsFeedTest, ARenamedLinkGoesOnCountingUnderItsNewName)
{
    StartWithMetrics();
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "veth1", 1'000'000, 2'000'000)};
    Form->PollAdapters();
    Count(2, 100, 10);
    Form->PollAdapters();

    Rename(Tables.Interface(2), "lan9");
    Count(2, 50, 5);
    Form->PollAdapters();
    EXPECT_EQ(Names(), QStringList({u"lan9"_s, u"lo"_s})) << "the old name's series is gone";
    EXPECT_EQ(Served(u"lan9"_s).ReceivedBytes, 150u);
    EXPECT_EQ(Served(u"lan9"_s).SentBytes, 15u);

    // A new link takes the old name: its own counters from its creation, nothing of lan9's.
    Tables.Interfaces.push_back(Row(7, "veth1", 300, 30));
    Count(2, 1, 1);
    Form->PollAdapters();
    EXPECT_EQ(Served(u"veth1"_s).ReceivedBytes, 300u);
    EXPECT_EQ(Served(u"lan9"_s).ReceivedBytes, 151u);

    // Two links swap their names between two polls: each label follows its name.
    Rename(Tables.Interface(2), "veth1");
    Rename(Tables.Interface(7), "lan9");
    Form->PollAdapters();
    EXPECT_EQ(Served(u"veth1"_s).ReceivedBytes, 151u);
    EXPECT_EQ(Served(u"lan9"_s).ReceivedBytes, 300u);
    EXPECT_EQ(Names(), QStringList({u"lan9"_s, u"lo"_s, u"veth1"_s}));

    // Renamed to the name of a gone link: it goes on with its own counts, and the gone one's
    // series is not served beside it.
    std::erase_if(Tables.Interfaces, [](const TMibIfRow &row) { return row.dwIndex == 7; });
    Form->PollAdapters();
    EXPECT_EQ(Names(), QStringList({u"lan9-"_s, u"lo"_s, u"veth1"_s}));
    Rename(Tables.Interface(2), "lan9");
    Form->PollAdapters();
    EXPECT_EQ(Names(), QStringList({u"lan9"_s, u"lo"_s}));
    EXPECT_EQ(Served(u"lan9"_s).ReceivedBytes, 151u);
}

// The kernel takes any bytes in a name; two that differ only in bytes that are not UTF-8 are
// two links with two series, each with its own counts.
TEST_F(MetricsFeedTest, NamesThatAreNotUtf8StayApart)
{
    StartWithMetrics();
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "d\xff", 0, 0), Row(3, "d\xfe", 0, 0),
                         Row(4, "d\\xff", 0, 0)}; // the last: a backslash, then "xff"
    Form->PollAdapters();
    for (int poll = 1; poll <= 3; ++poll) {
        Count(2, 1000, 100);
        Count(3, 7, 1);
        Count(4, 5, 5);
        Form->PollAdapters();
    }
    EXPECT_EQ(Names(), QStringList({u"d\\\\xff"_s, u"d\\xfe"_s, u"d\\xff"_s, u"lo"_s}));
    EXPECT_EQ(Served(u"d\\xff"_s).ReceivedBytes, 3000u);
    EXPECT_EQ(Served(u"d\\xfe"_s).ReceivedBytes, 21u);
    EXPECT_EQ(Served(u"d\\\\xff"_s).ReceivedBytes, 15u);
}

TEST_F(MetricsFeedTest, AGoneLinksSeriesGoesTenMinutesAfterIt)
{
    StartWithMetrics();
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "veth1", 0, 0), Row(3, "veth2", 0, 0)};
    Form->PollAdapters();
    const auto poll = [&](qint64 at) {
        Clock.ElapsedValue = 1'000'000 + at;
        Form->PollAdapters();
    };
    Tables.Interfaces.pop_back();
    poll(1000); // veth2 missed first here
    poll(5 * 60'000);
    // veth1 goes and comes back under its index before its time: the same link, kept.
    const TMibIfRow veth1 = Tables.Interfaces.back();
    Tables.Interfaces.pop_back();
    poll(6 * 60'000);
    Tables.Interfaces.push_back(veth1);
    Count(2, 40, 4);
    poll(6 * 60'000 + 1000);
    EXPECT_EQ(Names(), QStringList({u"lo"_s, u"veth1"_s, u"veth2-"_s}));

    poll(TMetricsFeed::GoneKeptFor + 999);
    EXPECT_EQ(Names(), QStringList({u"lo"_s, u"veth1"_s, u"veth2-"_s}));
    poll(TMetricsFeed::GoneKeptFor + 1000);
    EXPECT_EQ(Names(), QStringList({u"lo"_s, u"veth1"_s}));
    EXPECT_EQ(Served(u"veth1"_s).ReceivedBytes, 40u);
}

// The poll's time is served, so that a stalled poll shows; a read of the table that fails
// leaves what the last good read showed, its time included.
TEST_F(MetricsFeedTest, AFailedReadKeepsTheLastStateAndItsTime)
{
    StartWithMetrics();
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "veth1", 0, 0)};
    Form->PollAdapters();
    Count(2, 10, 1);
    Clock.Value = Clock.Value.addMSecs(1001);
    Form->PollAdapters();
    const auto last = Form->Metrics->Last();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->LastPollTime, double(Clock.Value.toMSecsSinceEpoch()) / 1000);

    Tables.FailInterfaceRead = true;
    Clock.Value = Clock.Value.addSecs(5);
    Form->PollAdapters();
    EXPECT_EQ(Form->Metrics->Last(), last);
    EXPECT_EQ(Names(), QStringList({u"lo"_s, u"veth1"_s})) << "none marked down";

    Tables.FailInterfaceRead = false;
    Count(2, 5, 0);
    Form->PollAdapters();
    EXPECT_EQ(Served(u"veth1"_s).ReceivedBytes, 15u);
    EXPECT_GT(Form->Metrics->Last()->LastPollTime, last->LastPollTime);
}

TEST_F(MetricsFeedTest, TheQuotasAreThePagesOwn)
{
    StartWithMetrics();
    Form->UploadMax->setText(u"1"_s);
    Form->DownloadMax->setText(QString());
    Tables.Interfaces = {Row(1, "lo", 0, 0)};
    Form->PollAdapters();
    Tables.Interface(1).dwOutOctets += 1073741824 / 4;
    Tables.Interface(1).OutOctets64 += 1073741824 / 4;
    Form->PollAdapters();
    Form->SimScope->ScopeStep();
    Form->PollAdapters();
    const auto snapshot = Form->Metrics->Last();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->Upload.UsedBytes, 1073741824u / 4);
    EXPECT_EQ(snapshot->Upload.LimitBytes, std::optional<uint64_t>(1073741824u));
    EXPECT_EQ(snapshot->Upload.UsedRatio, 0.25);
    EXPECT_EQ(snapshot->Download.LimitBytes, std::nullopt) << "no figure: no quota served";
    EXPECT_FALSE(snapshot->Version.isEmpty());
}

} // namespace
