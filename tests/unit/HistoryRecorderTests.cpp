/*
 * Tests THistoryRecorder as it turns successive interface-counter readings into usage per adapter
 * by day and by month. A fake clock stamps each Poll, and each Save writes the pending totals and
 * every link's last reading (its baseline) to the store. The results are then read back through a
 * separate read-only store. The cases cover day and month boundaries, daylight saving, clocks set
 * back or far forward, counter resets, links made or renamed, baselines carried across runs and
 * boots, locked files, and the pruning of old days.
 */
#include "history/HistoryRecorder.h"
#include "platform/BootId.h"

#include "HistoryFixture.h"
#include "support/Fakes.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Two boot ids that differ only in the last digit, standing for two different starts of the
// machine.
const QString BootA = u"5b1f0c3e-0000-4000-8000-00000000000a"_s;
const QString BootB = u"5b1f0c3e-0000-4000-8000-00000000000b"_s;
const QDate Dec16(2026, 12, 16);

class THistoryRecorderTest : public THistoryFileTest
{
protected:
    // One run of the program: a store of its own and the recorder fed by the poll.
    struct TRun
    {
        // Store is declared before Recorder, so it is built before the recorder that is given it
        // and destroyed after it.
        TRun(const QString &fileName, const QString &bootId)
            : Store(fileName, THistoryStore::TMode::ReadWrite, 50)
            , Recorder(Store, bootId)
        { }
        THistoryStore Store;
        THistoryRecorder Recorder;
    };

    std::unique_ptr<TRun> Start(const QString &bootId = BootA)
    {
        return std::make_unique<TRun>(Path(), bootId);
    }

    void Poll(TRun &run, const TMIBIfArray &table, const QDateTime &at)
    {
        // The fake clock keeps the time of the last poll, and a following Save reads that same
        // time.
        Clock.Value = at;
        run.Recorder.Poll(table, Clock.Now());
    }

    void Save(TRun &run)
    {
        // When the save fails, the recorder's own error text is shown.
        EXPECT_TRUE(run.Recorder.Save(Clock.Now())) << run.Recorder.LastError().toStdString();
    }

    // What the report would read, through a connection of its own.
    std::vector<TUsageRow> Rows(const QString &adapter,
                                TUsagePeriod period = TUsagePeriod::Days) const
    {
        // A separate read-only store, as the report uses. A nullopt result turns into an empty
        // vector, so a failed read and an adapter with no rows compare the same.
        THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
        return reader.RowsOfAdapter(period, adapter).value_or(std::vector<TUsageRow>{});
    }

    TFakeClock Clock;
};

TEST_F(THistoryRecorderTest, CountsEachAdaptersDifferencesByDayAndMonth)
{
    // The first poll only sets the starting readings; later polls count the differences. For eth0,
    // 1000 to 1500 to 1800 gives 800 received and 100 to 130 to 150 gives 50 sent. For lo, 5000 to
    // 5600 to 5600 gives 600 each way.
    auto run = Start();
    Poll(*run, {Row("lo", 1, 5000, 5000, IfTypeLoopback), Row("eth0", 2, 1000, 100)},
         At(2026, 12, 16, 10));
    Poll(*run, {Row("lo", 1, 5600, 5600, IfTypeLoopback), Row("eth0", 2, 1500, 130)},
         At(2026, 12, 16, 10, 0, 1));
    Poll(*run, {Row("lo", 1, 5600, 5600, IfTypeLoopback), Row("eth0", 2, 1800, 150)},
         At(2026, 12, 16, 10, 0, 2));
    // What a view adds to the store's rows until the save.
    const auto pending = run->Recorder.PendingAdditions();
    // The pending entries come out ordered by adapter name, so eth0 comes before lo.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].Adapter, u"eth0"_s);
    EXPECT_EQ(pending[0].Day, Dec16);
    EXPECT_EQ(pending[0].Received, 800u);
    EXPECT_EQ(pending[0].Sent, 50u);
    EXPECT_EQ(pending[1].Adapter, u"lo"_s);
    EXPECT_EQ(pending[1].Received, 600u);
    EXPECT_TRUE(run->Recorder.IsLoopback(u"lo"_s));
    EXPECT_FALSE(run->Recorder.IsLoopback(u"eth0"_s));
    EXPECT_TRUE(run->Recorder.HasPending());
    Save(*run);
    EXPECT_FALSE(run->Recorder.HasPending());
    EXPECT_TRUE(run->Recorder.PendingAdditions().empty());
    // A save with nothing new adds nothing.
    Save(*run);

    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 800, 50}}));
    EXPECT_EQ(Rows(u"eth0"_s, TUsagePeriod::Months),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 1), 800, 50}}));
    EXPECT_EQ(Rows(u"lo"_s), (std::vector<TUsageRow>{{u"lo"_s, Dec16, 600, 600}}));
    THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
    // The all-adapters row holds only eth0's 800 and 50 and has no adapter name; the loopback's
    // traffic is not in it.
    EXPECT_EQ(reader.RowsOfAll(TUsagePeriod::Days), (std::vector<TUsageRow>{{{}, Dec16, 800, 50}}));
    // Each adapter's last reading is stored with the boot id, the link index and the time of the
    // poll. lo has no hardware address because Row gives loopback rows none.
    EXPECT_EQ(reader.StoredAdapters(),
              (std::vector<TStoredAdapter>{
                  {u"eth0"_s, u"00:1a:2b:3c:4d:02"_s, false,
                   TAdapterBaseline{BootA, 2, 1800, 150, At(2026, 12, 16, 10, 0, 2)}},
                  {u"lo"_s,
                   {},
                   true,
                   TAdapterBaseline{BootA, 1, 5600, 5600, At(2026, 12, 16, 10, 0, 2)}}}));
}

// An interval counts toward the date of the poll that ends it, even when it began on the day
// before.
TEST_F(THistoryRecorderTest, AnIntervalGoesToTheDayAndMonthOfThePollThatReadsIt)
{
    const struct
    {
        QDateTime before, after;
    } cases[] = {
        {At(2026, 12, 16, 23, 59, 59), At(2026, 12, 17, 0, 0, 0)},
        // The 30th of a 30-day month, and February of a leap year.
        {At(2026, 4, 30, 23, 59, 59), At(2026, 5, 1, 0, 0, 1)},
        {At(2028, 2, 28, 23, 59, 59), At(2028, 2, 29, 0, 0, 1)},
        {At(2028, 2, 29, 23, 59, 59), At(2028, 3, 1, 0, 0, 1)},
        {At(2026, 12, 31, 23, 59, 59), At(2027, 1, 1, 0, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after.toString(Qt::ISODate).toStdString());
        QFile::remove(Path());
        auto run = Start();
        // This poll sets the baseline, so the poll at "before" counts 50 and 5 on the first date,
        // and the poll at "after" counts 100 and 10 on the second.
        Poll(*run, {Row("eth0", 2, 0, 0)}, c.before.addSecs(-60));
        Poll(*run, {Row("eth0", 2, 50, 5)}, c.before);
        Poll(*run, {Row("eth0", 2, 150, 15)}, c.after);
        Save(*run);
        const QDate first = c.before.date(), second = c.after.date();
        EXPECT_EQ(
            Rows(u"eth0"_s),
            (std::vector<TUsageRow>{{u"eth0"_s, first, 50, 5}, {u"eth0"_s, second, 100, 10}}));
        const QDate firstMonth(first.year(), first.month(), 1);
        const QDate secondMonth(second.year(), second.month(), 1);
        // When both dates fall in one month, the month row sums them to 150 and 15.
        const std::vector<TUsageRow> months = firstMonth == secondMonth
            ? std::vector<TUsageRow>{{u"eth0"_s, firstMonth, 150, 15}}
            : std::vector<TUsageRow>{{u"eth0"_s, firstMonth, 50, 5},
                                     {u"eth0"_s, secondMonth, 100, 10}};
        EXPECT_EQ(Rows(u"eth0"_s, TUsagePeriod::Months), months);
    }
}

TEST_F(THistoryRecorderTest, DaylightSavingDaysHold23And25Hours)
{
    // In this zone, 2026-03-29 and 2026-10-25 are the daylight-saving change days, and 2026-10-26
    // is an ordinary day for comparison.
    const TLocalZone paris("Europe/Paris");
    const struct
    {
        QDate day;
        int hours;
    } cases[] = {{QDate(2026, 3, 29), 23}, {QDate(2026, 10, 25), 25}, {QDate(2026, 10, 26), 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.day.toString(Qt::ISODate).toStdString());
        QFile::remove(Path());
        auto run = Start();
        // A poll every ten minutes of real time, one octet a second, whatever the wall
        // clock says: the day holds what flowed between its two midnights.
        const qint64 from = c.day.startOfDay().toSecsSinceEpoch() - 600;
        const qint64 to = c.day.addDays(1).startOfDay().toSecsSinceEpoch() - 600;
        // Polls run from ten minutes before the day's midnight to ten minutes before the next one.
        // The interval ending at the first midnight is read by a poll dated on the day, so the day
        // receives exactly its real length in seconds, and the next day receives nothing.
        for (qint64 t = from; t <= to; t += 600) {
            const quint64 counter = quint64(t - from);
            Poll(*run, {Row("eth0", 2, counter, counter / 2)}, QDateTime::fromSecsSinceEpoch(t));
        }
        Save(*run);
        // For example, the 23-hour day expects 82800 received and 41400 sent.
        const quint64 octets = quint64(c.hours) * 3600;
        EXPECT_EQ(Rows(u"eth0"_s),
                  (std::vector<TUsageRow>{{u"eth0"_s, c.day, octets, octets / 2}}));
    }
}

TEST_F(THistoryRecorderTest, AClockSetBackSendsOctetsToTheDayItSays)
{
    auto run = Start();
    // 1000 to 1100 counts 100 on the 17th. The 500 read at 23:00 on the 16th goes to the 16th, the
    // 200 read back on the 17th raises the 17th to 300, and the 100 read on 30 November goes
    // there.
    Poll(*run, {Row("eth0", 2, 1000, 0)}, At(2026, 12, 17, 10, 0));
    Poll(*run, {Row("eth0", 2, 1100, 0)}, At(2026, 12, 17, 10, 1));
    Poll(*run, {Row("eth0", 2, 1600, 0)}, At(2026, 12, 16, 23, 0));
    Poll(*run, {Row("eth0", 2, 1800, 0)}, At(2026, 12, 17, 10, 2));
    Poll(*run, {Row("eth0", 2, 1900, 0)}, At(2026, 11, 30, 8, 0));
    Save(*run);
    EXPECT_EQ(Rows(u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 11, 30), 100, 0},
                                      {u"eth0"_s, Dec16, 500, 0},
                                      {u"eth0"_s, QDate(2026, 12, 17), 300, 0}}));
    // The month rows add up the same dates: 100 in November and 500 + 300 = 800 in December.
    EXPECT_EQ(Rows(u"eth0"_s, TUsagePeriod::Months),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 11, 1), 100, 0},
                                      {u"eth0"_s, QDate(2026, 12, 1), 800, 0}}));
}

TEST_F(THistoryRecorderTest, ACounterThatGoesDownWasResetAndCountsWhatItShows)
{
    const struct
    {
        const char *name;
        uint32_t indexBefore, indexAfter;
        quint64 before, after, counted;
    } cases[] = {
        {"eth0", 2, 2, 5000, 100, 100},
        // Past 2^32: a 32-bit view would take it for a wrap.
        {"eth1", 3, 3, (quint64(1) << 32) + 5000, 100, 100},
        {"eth2", 4, 4, ~quint64(0) - 10, 5, 5},
        {"eth3", 5, 5, 7, 7, 0},
        {"eth4", 6, 6, 100, 250, 150},
        // Re-created under the same name: a new link counts from zero, even above the old.
        {"eth5", 7, 70, 100, 5000, 5000},
    };
    auto run = Start();
    TMIBIfArray before, after;
    for (const auto &c : cases) {
        before.push_back(Row(c.name, c.indexBefore, c.before, 1000));
        // On the same link the sent counter rises from 1000 to 1010. A new index starts at 10,
        // which is counted from zero, so every case expects 10 sent.
        after.push_back(
            Row(c.name, c.indexAfter, c.after, c.indexBefore == c.indexAfter ? 1010 : 10));
    }
    Poll(*run, before, At(2026, 12, 16, 10));
    Poll(*run, after, At(2026, 12, 16, 10, 0, 1));
    Save(*run);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rows(QString::fromLatin1(c.name)),
                  (std::vector<TUsageRow>{{QString::fromLatin1(c.name), Dec16, c.counted, 10}}));
    }
}

TEST_F(THistoryRecorderTest, TrafficWhileClosedCountsOnlyWhenTheSameLinkKeptCounting)
{
    const struct
    {
        const char *what;
        QString bootId;
        uint32_t index;
        quint64 inOctets;
        quint64 counted;
    } cases[] = {
        {"same boot, same link", BootA, 2, 1500, 300},
        {"same link, reset while closed", BootA, 2, 40, 40},
        {"the machine restarted", BootB, 2, 1500, 0},
        {"another link under the name", BootA, 5, 1500, 0},
        {"the boot is unknown", QString(), 2, 1500, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path());
        // The first run counts 200 on the 16th and saves a baseline of 1200 for index 2. For the
        // unknown-boot case it runs with no boot id as well.
        auto first = Start(c.bootId.isEmpty() ? QString() : BootA);
        Poll(*first, {Row("eth0", 2, 1000, 0)}, At(2026, 12, 16, 10));
        Poll(*first, {Row("eth0", 2, 1200, 0)}, At(2026, 12, 16, 11));
        Save(*first);
        first.reset();

        // Three days later, as the program starts again.
        auto second = Start(c.bootId);
        // The first poll of a new run compares with the saved baseline. In the same boot and on
        // the same link, 1500 - 1200 counts 300, and 40 is below 1200 and counts 40. A different
        // boot, a different index or an unknown boot counts nothing, leaving only the following
        // 10.
        Poll(*second, {Row("eth0", c.index, c.inOctets, 0)}, At(2026, 12, 19, 9));
        Poll(*second, {Row("eth0", c.index, c.inOctets + 10, 0)}, At(2026, 12, 19, 9, 0, 1));
        Save(*second);
        EXPECT_EQ(Rows(u"eth0"_s),
                  (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 200, 0},
                                          {u"eth0"_s, QDate(2026, 12, 19), c.counted + 10, 0}}));
    }
}

TEST_F(THistoryRecorderTest, AnAdapterMadeDuringTheRunCountsFromZero)
{
    auto run = Start();
    Poll(*run, {Row("lo", 1, 0, 0, IfTypeLoopback), Row("eth0", 2, 9000, 9000)},
         At(2026, 12, 16, 10));
    // veth0 appears after the first poll, so its whole 700 and 300 count, and then 50 more. It
    // returns with index 12 as a new link counting 30 and 20 from zero, so the totals are 780 and
    // 320.
    Poll(*run,
         {Row("lo", 1, 0, 0, IfTypeLoopback), Row("eth0", 2, 9000, 9000),
          Row("veth0", 11, 700, 300)},
         At(2026, 12, 16, 10, 0, 1));
    Poll(*run,
         {Row("lo", 1, 0, 0, IfTypeLoopback), Row("eth0", 2, 9000, 9000),
          Row("veth0", 11, 750, 300)},
         At(2026, 12, 16, 10, 0, 2));
    // Gone, then made again under the same name.
    Poll(*run, {Row("lo", 1, 0, 0, IfTypeLoopback), Row("eth0", 2, 9000, 9000)},
         At(2026, 12, 16, 10, 0, 3));
    Poll(*run,
         {Row("lo", 1, 0, 0, IfTypeLoopback), Row("eth0", 2, 9000, 9000), Row("veth0", 12, 30, 20)},
         At(2026, 12, 16, 10, 0, 4));
    Save(*run);
    EXPECT_EQ(Rows(u"veth0"_s), (std::vector<TUsageRow>{{u"veth0"_s, Dec16, 780, 320}}));
    // Present at the first poll without a saved reading: what it counted before is unknown.
    EXPECT_EQ(Rows(u"eth0"_s), std::vector<TUsageRow>{});
}

TEST_F(THistoryRecorderTest, AnEmptyTableIsNotTheFirstPoll)
{
    auto run = Start();
    // The first poll with no rows does not count as the run's first poll. eth0, appearing at the
    // next poll with no saved reading, is therefore only a baseline, and only the later 100
    // counts.
    Poll(*run, {}, At(2026, 12, 16, 10));
    Poll(*run, {Row("eth0", 2, 9000, 9000)}, At(2026, 12, 16, 10, 0, 1));
    Poll(*run, {Row("eth0", 2, 9100, 9000)}, At(2026, 12, 16, 10, 0, 2));
    Save(*run);
    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 100, 0}}));
}

TEST_F(THistoryRecorderTest, AFailedSaveKeepsItsOctetsAndAnUnsavedRunIsRecoveredByTheNext)
{
    auto run = Start();
    Poll(*run, {Row("eth0", 2, 1000, 0)}, At(2026, 12, 16, 10));
    Poll(*run, {Row("eth0", 2, 1100, 0)}, At(2026, 12, 16, 10, 1));
    Save(*run);
    Poll(*run, {Row("eth0", 2, 1300, 0)}, At(2026, 12, 16, 10, 2));
    {
        TOtherConnection other(Path());
        // BEGIN IMMEDIATE takes the write lock and the uncommitted delete holds it, so the
        // recorder's save fails while the 200 since the last save stays pending.
        other.Exec({u"BEGIN IMMEDIATE"_s, u"DELETE FROM day"_s});
        EXPECT_FALSE(run->Recorder.Save(Clock.Now()));
        EXPECT_EQ(run->Recorder.LastError(),
                  u"Unable to write to %1: it is locked by another program"_s.arg(Path()));
        EXPECT_TRUE(run->Recorder.HasPending());
        // Another 100 joins the pending total while the store stays locked.
        Poll(*run, {Row("eth0", 2, 1400, 0)}, At(2026, 12, 16, 10, 3));
        EXPECT_FALSE(run->Recorder.Save(Clock.Now()));
        other.Exec({u"ROLLBACK"_s});
    }
    // After the rollback the save writes the saved 100 plus the pending 300, giving 400.
    Save(*run);
    EXPECT_EQ(run->Recorder.LastError(), QString());
    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 400, 0}}));

    // The run ends while its saves fail: the next run in the same boot finds the octets.
    Poll(*run, {Row("eth0", 2, 1700, 0)}, At(2026, 12, 16, 10, 4));
    {
        TOtherConnection other(Path());
        other.Exec({u"BEGIN IMMEDIATE"_s});
        EXPECT_FALSE(run->Recorder.Save(Clock.Now()));
        // The run ends with 300 unsaved, while the stored baseline is still 1400 from the last
        // good save.
        run.reset();
        other.Exec({u"ROLLBACK"_s});
    }
    run = Start();
    // The new run in the same boot compares 1750 with the stored 1400, counting 350 and bringing
    // the day to 750.
    Poll(*run, {Row("eth0", 2, 1750, 0)}, At(2026, 12, 16, 10, 5));
    Save(*run);
    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 750, 0}}));
}

TEST_F(THistoryRecorderTest, AStoreLockedAtTheStartIsComparedOnceItOpens)
{
    auto run = Start();
    Poll(*run, {Row("eth0", 2, 1000, 0)}, At(2026, 12, 16, 10));
    Save(*run);
    run.reset();

    auto other = std::make_unique<TOtherConnection>(Path());
    // Holds the file for itself: not even a reader gets in.
    other->Exec({u"PRAGMA locking_mode = EXCLUSIVE"_s, u"BEGIN EXCLUSIVE"_s, u"COMMIT"_s});
    run = Start();
    // The saved baseline of 1000 cannot be read yet, so this reading is not compared.
    Poll(*run, {Row("eth0", 2, 1500, 0)}, At(2026, 12, 19, 9));
    EXPECT_FALSE(run->Recorder.Save(Clock.Now()));
    EXPECT_EQ(run->Recorder.LastError(),
              u"Unable to open %1: it is locked by another program"_s.arg(Path()));
    Poll(*run, {Row("eth0", 2, 1600, 0)}, At(2026, 12, 19, 9, 1));
    other.reset();
    // Once the store opens, 1600 is compared with the saved 1000 and counts 600 on the 19th.
    Save(*run);
    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 19), 600, 0}}));
}

TEST_F(THistoryRecorderTest, DaysAreKeptThreeYearsAndMonthsForGood)
{
    {
        // Three years of history, saved for the last time yesterday.
        THistoryStore store(Path());
        THistoryBatch batch;
        batch.Additions = {{u"eth0"_s, QDate(2023, 12, 15), 100, 0}};
        batch.Times = TSaveTimes{At(2026, 12, 15, 11), At(2026, 12, 15, 11)};
        ASSERT_TRUE(store.Save(batch));
    }
    auto run = Start();
    // eth0 has no saved baseline, so this reading is only a starting point and 50 counts on the
    // 15th.
    Poll(*run, {Row("eth0", 2, 100, 0)}, At(2026, 12, 15, 12));
    Poll(*run, {Row("eth0", 2, 150, 0)}, At(2026, 12, 15, 12, 1));
    Save(*run);
    // On 2026-12-15 the row from 2023-12-15 is still kept.
    EXPECT_EQ(Rows(u"eth0"_s).size(), 2u);
    Poll(*run, {Row("eth0", 2, 160, 0)}, At(2026, 12, 16, 0, 0, 1));
    Save(*run);
    // The save dated the 16th removes the 2023-12-15 day row, but its month row stays.
    EXPECT_EQ(Rows(u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 15), 50, 0},
                                      {u"eth0"_s, Dec16, 10, 0}}));
    EXPECT_EQ(Rows(u"eth0"_s, TUsagePeriod::Months),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2023, 12, 1), 100, 0},
                                      {u"eth0"_s, QDate(2026, 12, 1), 60, 0}}));
    // A save on the day after the last one gives no notice of the clock.
    EXPECT_EQ(run->Recorder.TakeClockNotice(), QString());
}

// ip link set veth1 name lan9: the same link, by its index, goes on from its last reading.
TEST_F(THistoryRecorderTest, ARenamedLinkGoesOnCountingUnderItsNewName)
{
    auto run = Start();
    const QDateTime at = At(2026, 12, 16, 10);
    // Index 5 counts 100 and 10 as veth1, then 200 and 20 under its new name, lan9.
    Poll(*run, {Row("veth1", 5, 10'000'000, 2'000'000), Row("eth0", 2, 1000, 100)}, at);
    Poll(*run, {Row("veth1", 5, 10'000'100, 2'000'010), Row("eth0", 2, 1000, 100)}, at.addSecs(1));
    Poll(*run, {Row("lan9", 5, 10'000'300, 2'000'030), Row("eth0", 2, 1000, 100)}, at.addSecs(2));
    Save(*run);
    // Renamed back, then the two links swap their names in one poll.
    Poll(*run, {Row("veth1", 5, 10'000'700, 2'000'070), Row("eth0", 2, 1000, 100)}, at.addSecs(3));
    // After the swap, index 5 counts 1000 and 100 for eth0. Index 2, now called veth1, counts 500
    // and 50, which added to 100 + 400 and 10 + 40 gives veth1 1000 and 100.
    Poll(*run, {Row("eth0", 5, 10'001'700, 2'000'170), Row("veth1", 2, 1500, 150)}, at.addSecs(4));
    Save(*run);
    EXPECT_EQ(Rows(u"veth1"_s), (std::vector<TUsageRow>{{u"veth1"_s, Dec16, 1000, 100}}));
    EXPECT_EQ(Rows(u"lan9"_s), (std::vector<TUsageRow>{{u"lan9"_s, Dec16, 200, 20}}));
    EXPECT_EQ(Rows(u"eth0"_s), (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 1000, 100}}));
    // Each link's baseline is held by the name it has now, and by no other.
    THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
    // The baselines and hardware addresses follow the links to their current names, and lan9 is
    // left with its address and no baseline.
    EXPECT_EQ(reader.StoredAdapters(),
              (std::vector<TStoredAdapter>{
                  {u"eth0"_s, u"00:1a:2b:3c:4d:05"_s, false,
                   TAdapterBaseline{BootA, 5, 10'001'700, 2'000'170, at.addSecs(4)}},
                  {u"lan9"_s, u"00:1a:2b:3c:4d:05"_s, false, std::nullopt},
                  {u"veth1"_s, u"00:1a:2b:3c:4d:02"_s, false,
                   TAdapterBaseline{BootA, 2, 1500, 150, at.addSecs(4)}}}));
}

TEST_F(THistoryRecorderTest, ALinkRenamedWhileNoneRanContinuesFromItsOldNamesBaseline)
{
    auto run = Start();
    Poll(*run, {Row("veth1", 5, 1000, 100)}, At(2026, 12, 16, 10));
    Poll(*run, {Row("veth1", 5, 1200, 120)}, At(2026, 12, 16, 11));
    Save(*run);
    run.reset();

    // Renamed while no program ran, having carried 300 and 30 more.
    run = Start();
    // The baseline saved under veth1 for index 5 in the same boot gives 300 and 30 while no run
    // was going, plus 10, so 310 and 30 on the 17th.
    Poll(*run, {Row("lan9", 5, 1500, 150)}, At(2026, 12, 17, 9));
    Poll(*run, {Row("lan9", 5, 1510, 150)}, At(2026, 12, 17, 9, 0, 1));
    Save(*run);
    run.reset();

    // Back to its first name, and 90 more; and another boot counts nothing.
    run = Start();
    // The baseline is now held under lan9 at 1510 and 150, so this reading counts 90 and 10 for
    // veth1.
    Poll(*run, {Row("veth1", 5, 1600, 160)}, At(2026, 12, 18, 9));
    Save(*run);
    run.reset();
    run = Start(BootB);
    // A different boot counts nothing against the saved baselines.
    Poll(*run, {Row("lan9", 5, 5000, 500)}, At(2026, 12, 18, 10));
    Save(*run);

    EXPECT_EQ(Rows(u"veth1"_s),
              (std::vector<TUsageRow>{{u"veth1"_s, Dec16, 200, 20},
                                      {u"veth1"_s, QDate(2026, 12, 18), 90, 10}}));
    EXPECT_EQ(Rows(u"lan9"_s), (std::vector<TUsageRow>{{u"lan9"_s, QDate(2026, 12, 17), 310, 30}}));
}

// A file written by a version that took a renamed link for a new one holds the link's baseline
// under both names: the later reading counts, and the other goes.
TEST_F(THistoryRecorderTest, ALinksBaselineSavedUnderTwoNamesCountsFromTheLaterOne)
{
    {
        THistoryStore store(Path());
        THistoryBatch batch;
        batch.Adapters = {
            {u"lan9"_s, {}, false, TAdapterBaseline{BootA, 5, 1500, 150, At(2026, 12, 16, 9)}},
            {u"veth1"_s, {}, false, TAdapterBaseline{BootA, 5, 1000, 100, At(2026, 12, 16, 10)}}};
        ASSERT_TRUE(store.Save(batch));
    }
    auto run = Start();
    Poll(*run, {Row("veth1", 5, 1700, 170)}, At(2026, 12, 16, 11));
    Save(*run);
    // 1700 - 1500 and 170 - 150 show the count ran from lan9's reading, which has the higher
    // counters even though its time is earlier. That baseline is then cleared, and veth1 keeps the
    // new one.
    EXPECT_EQ(Rows(u"veth1"_s), (std::vector<TUsageRow>{{u"veth1"_s, Dec16, 200, 20}}));
    THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
    const auto stored = reader.StoredAdapters();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].Baseline, std::nullopt);
    EXPECT_EQ((*stored)[1].Baseline, (TAdapterBaseline{BootA, 5, 1700, 170, At(2026, 12, 16, 11)}));
}

TEST_F(THistoryRecorderTest, NamesThatAreNotUtf8StayApart)
{
    auto run = Start();
    // Two names that differ only in a byte that is not valid UTF-8, and one spelled with a literal
    // backslash.
    Poll(*run, {Row("d\xff", 7, 0, 0), Row("d\xfe", 8, 0, 0), Row("d\\xff", 9, 0, 0)},
         At(2026, 12, 16, 10));
    Poll(*run, {Row("d\xff", 7, 10, 1), Row("d\xfe", 8, 20, 2), Row("d\\xff", 9, 30, 3)},
         At(2026, 12, 16, 10, 0, 1));
    Save(*run);
    // An invalid byte is stored as a backslash escape, and a literal backslash is doubled, so the
    // three names stay distinct.
    EXPECT_EQ(Rows(u"d\\xff"_s), (std::vector<TUsageRow>{{u"d\\xff"_s, Dec16, 10, 1}}));
    EXPECT_EQ(Rows(u"d\\xfe"_s), (std::vector<TUsageRow>{{u"d\\xfe"_s, Dec16, 20, 2}}));
    EXPECT_EQ(Rows(u"d\\\\xff"_s), (std::vector<TUsageRow>{{u"d\\\\xff"_s, Dec16, 30, 3}}));
}

TEST_F(THistoryRecorderTest, AClockSetFarForwardDeletesNoHistory)
{
    const auto saved = [this](QDate day, const QDateTime &lastSave) {
        QFile::remove(Path());
        THistoryStore store(Path());
        THistoryBatch batch;
        batch.Additions = {{u"eth0"_s, day, 100, 0}};
        // Writes a one-row history straight into a fresh file, with the time it was last saved.
        batch.Times = TSaveTimes{lastSave, lastSave};
        ASSERT_TRUE(store.Save(batch));
    };
    saved(QDate(2024, 6, 1), At(2026, 12, 16, 9));
    auto run = Start();
    Poll(*run, {Row("eth0", 2, 0, 0)}, At(2026, 12, 16, 10));
    Poll(*run, {Row("eth0", 2, 50, 0)}, At(2026, 12, 16, 10, 1));
    Save(*run);
    // After the jump, 30 counts on 2040-01-01, and the 2024 row is not removed by the new date.
    Poll(*run, {Row("eth0", 2, 80, 0)}, At(2040, 1, 1, 12));
    Save(*run);
    EXPECT_EQ(run->Recorder.TakeClockNotice(),
              u"the clock jumped forward from 2026-12-16 10:01 to 2040-01-01 12:00 since the usage"
              " history was last saved; it counts under the clock's dates and keeps its days as"
              " of 2026-12-16"_s);
    EXPECT_EQ(run->Recorder.TakeClockNotice(), QString()) << "said once";
    // A day on at the new time, and a run that starts there.
    Poll(*run, {Row("eth0", 2, 90, 0)}, At(2040, 1, 2, 12, 1));
    Save(*run);
    run.reset();
    run = Start();
    Poll(*run, {Row("eth0", 2, 95, 0)}, At(2040, 1, 2, 12, 2));
    Save(*run);
    EXPECT_EQ(run->Recorder.TakeClockNotice(), QString());
    EXPECT_EQ(Rows(u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2024, 6, 1), 100, 0},
                                      {u"eth0"_s, Dec16, 50, 0},
                                      {u"eth0"_s, QDate(2040, 1, 1), 30, 0},
                                      {u"eth0"_s, QDate(2040, 1, 2), 15, 0}}));

    // A step of a few days is the clock's own; one beyond is a jump.
    const struct
    {
        int days;
        bool pruned;
    } steps[] = {{2, true}, {4, false}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.days);
        saved(QDate(2023, 12, 14), At(2026, 12, 14, 12));
        run = Start();
        Poll(*run, {Row("eth0", 2, 0, 0)}, At(2026, 12, 14 + step.days, 12));
        Save(*run);
        // Only this first poll runs, with no saved baseline, so no new rows are counted and an
        // empty result means the old row was pruned.
        EXPECT_EQ(Rows(u"eth0"_s).empty(), step.pruned);
        EXPECT_EQ(run->Recorder.TakeClockNotice().isEmpty(), step.pruned);
        run.reset();
    }
}

TEST(BootIdTest, ReadsTheKernelsIdAndNothingWhenItIsMissing)
{
    // The default source must give a lowercase id in UUID form, the same on each read.
    EXPECT_TRUE(
        QRegularExpression(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s)
            .match(ReadBootId())
            .hasMatch())
        << ReadBootId().toStdString();
    EXPECT_EQ(ReadBootId(), ReadBootId());
    // A path that does not exist gives an empty string.
    EXPECT_EQ(ReadBootId(u"/nonexistent/boot_id"_s), QString());
}

} // namespace
