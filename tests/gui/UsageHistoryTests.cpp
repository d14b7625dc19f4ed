#include "app/UsageHistory.h"
#include "controls/StaticText.h"
#include "controls/velSimScope.h"
#include "history/HistoryStore.h"
#include "pages/HistoryPage.h"
#include "support/MainFormFixture.h"

#include <QComboBox>
#include <QFileInfo>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The window's side of the usage history and of the billing period, on the program's fake
// clock: what each poll counts, when it is written, and when the quota starts anew.
class UsageHistoryTest : public MainFormTest
{
protected:
    void PrepareFolder() override { WriteSettings("[General]\nAutoExec=0\n"); }
    static TMibIfRow Row(uint32_t index, const char *name, uint64_t in, uint64_t out)
    {
        TMibIfRow row = TFakeIPHelper::Row(index, uint32_t(in), uint32_t(out), name);
        row.InOctets64 = in;
        row.OutOctets64 = out;
        return row;
    }
    // The next poll counts these octets on adapter `index`.
    void Count(uint32_t index, uint64_t in, uint64_t out)
    {
        TMibIfRow &row = Tables.Interface(index);
        row.InOctets64 += in;
        row.OutOctets64 += out;
        row.dwInOctets += uint32_t(in);
        row.dwOutOctets += uint32_t(out);
        Form->PollAdapters();
    }
    // One tick of the poll timer, `seconds` after the last one on both clocks.
    void Tick(int seconds = 1)
    {
        Clock.ElapsedValue += seconds * 1000;
        Clock.Value = Clock.Value.addSecs(seconds);
        Form->TimerTimer();
    }
    // What the file holds for the adapter by day, read as the report reads it.
    std::vector<TUsageRow> StoredDays(const QString &adapter) const
    {
        THistoryStore store(Folder.filePath(u"usage.sqlite"_s), THistoryStore::TMode::ReadOnly);
        return store.RowsOfAdapter(TUsagePeriod::Days, adapter).value_or(std::vector<TUsageRow>());
    }
    static std::vector<TUsageRow> Day(const QString &adapter, QDate day, quint64 in, quint64 out)
    {
        return {TUsageRow{adapter, day, in, out}};
    }
};

TEST_F(UsageHistoryTest, EveryPollIsCountedWhateverThePageDoesAndTheCloseWritesIt)
{
    Tables.Interfaces = {Row(1, "lo", 0, 0), Row(2, "eth0", 10'000, 20'000)};
    Form->PollAdapters();
    Form->TrafficTabs->SetTabIndex(1);
    Count(2, 100, 10);
    Form->FreezeButtonClick();
    Count(2, 200, 20);
    Form->ClearCountersButtonClick();
    Count(2, 5'000'000'000, 30);
    EXPECT_TRUE(StoredDays(u"eth0"_s).empty()) << "not written before a minute has passed";
    // The page sees what the last save has not written yet.
    const std::vector<THistoryRow> shown = Form->History->Rows(THistoryPeriod::Days, u"eth0"_s);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Received, 5'000'000'300u);

    ASSERT_TRUE(Form->close());
    EXPECT_EQ(StoredDays(u"eth0"_s), Day(u"eth0"_s, Clock.Value.date(), 5'000'000'300, 60));
}

// The window's creation waits for no database: the program opens the store once the window
// shows (before it can meet the end of the display, see WindowMain.cpp).
TEST_F(UsageHistoryTest, TheStoreOpensOnceTheWindowShowsNotWhileItIsMade)
{
    const QString file = Folder.filePath(u"usage.sqlite"_s);
    EXPECT_FALSE(QFileInfo::exists(file)) << "opened while the window was made";
    Form->OpenHistory();
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(Form->History->Error(), QString());
}

TEST_F(UsageHistoryTest, WrittenAtLeastOnceAMinuteAndAtEachPeriodicSave)
{
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Form->TimerTimer();
    Tables.Interface(1).InOctets64 += 4096;
    for (int second = 1; second <= 59; ++second)
        Tick();
    EXPECT_TRUE(StoredDays(u"eth0"_s).empty()) << "59 s";
    Tick();
    EXPECT_EQ(StoredDays(u"eth0"_s), Day(u"eth0"_s, Clock.Value.date(), 4096, 0));

    Tables.Interface(1).InOctets64 += 1;
    Form->SaveWhileRunning();
    EXPECT_EQ(StoredDays(u"eth0"_s), Day(u"eth0"_s, Clock.Value.date(), 4096, 0))
        << "counted at a poll, not at a save";
    Tick();
    Form->SaveWhileRunning();
    EXPECT_EQ(StoredDays(u"eth0"_s), Day(u"eth0"_s, Clock.Value.date(), 4097, 0));
}

TEST_F(UsageHistoryTest, AClockJumpIsSaidOnceOnStandardErrorAndDeletesNoDay)
{
    Clock.Value = QDateTime(QDate(2026, 12, 15), QTime(10, 0));
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Form->TimerTimer();
    Count(1, 4096, 0);
    for (int second = 1; second <= 60; ++second)
        Tick();
    ::testing::internal::CaptureStderr();
    Clock.Value = QDateTime(QDate(2040, 1, 1), QTime(12, 0));
    Count(1, 100, 0);
    for (int second = 1; second <= 120; ++second)
        Tick();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Orvalis: the clock jumped forward from 2026-12-15 10:01 to 2040-01-01 12:01 since"
              " the usage history was last saved; it counts under the clock's dates and keeps its"
              " days as of 2026-12-15\n");
    const std::vector<TUsageRow> days = StoredDays(u"eth0"_s);
    EXPECT_EQ(days,
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 15), 4096, 0},
                                      {u"eth0"_s, QDate(2040, 1, 1), 100, 0}}));
}

TEST_F(UsageHistoryTest, AStoreThatCannotBeReadHarmsNothingElse)
{
    Form.reset(); // the window of the fixture has the store open
    for (const QString &name : QDir(Folder.path()).entryList({u"usage.sqlite*"_s}, QDir::Files))
        ASSERT_TRUE(QFile::remove(Folder.filePath(name)));
    QFile damaged(Folder.filePath(u"usage.sqlite"_s));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(8192, 'x'));
    damaged.close();
    CreateForm();
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    for (int second = 1; second <= 70; ++second) {
        Tables.Interface(1).InOctets64 += 10;
        Tables.Interface(1).dwInOctets += 10;
        Tick();
    }
    EXPECT_TRUE(Form->Timer->isActive());
    EXPECT_FALSE(Form->History->Error().isEmpty());
    ASSERT_TRUE(Form->close());
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'|').toStdString();
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"690"_s);
    damaged.open(QIODevice::ReadOnly);
    EXPECT_EQ(damaged.readAll(), QByteArray(8192, 'x')) << "never replaced";
}

// The quota starts anew at the first poll at or after local midnight of the period's day.
TEST_F(UsageHistoryTest, TheQuotaStartsAnewAtThePeriodsMidnight)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=7000\nQuotaPeriodDay=16\n"
                  "QuotaPeriodStart=2026-11-16T00:00:00\n");
    Clock.Value = QDateTime(QDate(2026, 12, 15), QTime(23, 59, 57));
    CreateForm();
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Tick();
    Count(1, 500, 50);
    Tick();
    Form->VerifyMax->stop(); // as after a warning
    EXPECT_EQ(Form->DownloadTotalToStore(), 7500) << "the same period until midnight";

    Count(1, 300, 30);
    Tick(); // 00:00:00 on the 16th
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->DownloadTotalToStore(), 0);
    EXPECT_EQ(Form->CurrentTraffic->TotalIN, 0u);
    EXPECT_TRUE(Form->VerifyMax->isActive()) << "the warning is armed again";
    EXPECT_EQ(Stored(u"QuotaPeriodStart"_s), u"2026-12-16T00:00:00"_s) << "recorded at once";
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"0"_s);

    // The clock set back a day brings no period back, nor starts a new one.
    Count(1, 100, 10);
    Clock.Value = Clock.Value.addDays(-1);
    Tick();
    Clock.Value = Clock.Value.addDays(1);
    Tick();
    EXPECT_EQ(Form->DownloadTotalToStore(), 100);
}

// A start stored in the future is a clock that went back: later boundaries start periods again.
TEST_F(UsageHistoryTest, AStartLeftInTheFutureByAClockThatWentBackHoldsOffNoBoundary)
{
    // Stored by a run whose clock read 2040.
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=7000\nQuotaPeriodDay=16\n"
                  "QuotaPeriodStart=2040-03-16T00:00:00\n");
    Clock.Value = QDateTime(QDate(2026, 12, 15), QTime(23, 59, 57));
    CreateForm();
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Tick();
    Count(1, 500, 50);
    EXPECT_EQ(Form->QuotaPeriodBegan, QDateTime(QDate(2026, 11, 16), QTime(0, 0)));
    EXPECT_EQ(Form->DownloadTotalToStore(), 7500) << "the period's totals are kept";
    Tick(2); // 00:00:00 on the 16th
    EXPECT_EQ(Form->DownloadTotalToStore(), 0);
    EXPECT_EQ(Stored(u"QuotaPeriodStart"_s), u"2026-12-16T00:00:00"_s);

    // The same during a run: the clock jumps to 2040, which starts a period there, and back.
    Count(1, 100, 10);
    Clock.Value = QDateTime(QDate(2040, 3, 20), QTime(12, 0));
    Tick();
    EXPECT_EQ(Form->QuotaPeriodBegan, QDateTime(QDate(2040, 3, 16), QTime(0, 0)));
    Count(1, 300, 30);
    Clock.Value = QDateTime(QDate(2027, 1, 15), QTime(23, 59, 58));
    Tick();
    EXPECT_EQ(Form->QuotaPeriodBegan, QDateTime(QDate(2026, 12, 16), QTime(0, 0)));
    EXPECT_EQ(Form->DownloadTotalToStore(), 300);
    Form->pc->setCurrentWidget(Form->HistoryPage);
    Form->show();
    ASSERT_TRUE(Form->HistoryPage->Built());
    EXPECT_EQ(Form->HistoryPage->lblCurrentPeriod->text(), u"Current period, since 12/16/2026:"_s);
    Tick(2);
    EXPECT_EQ(Form->QuotaPeriodBegan, QDateTime(QDate(2027, 1, 16), QTime(0, 0)));
    EXPECT_EQ(Form->DownloadTotalToStore(), 0);
}

TEST_F(UsageHistoryTest, APeriodThatBeganWhileTheProgramWasClosedStartsAtTheFirstPoll)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=7000\nQuotaPeriodDay=31\n"
                  "QuotaPeriodStart=2026-10-31T00:00:00\n");
    Clock.Value = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
    CreateForm();
    EXPECT_EQ(Form->SavedDownloadTotal, 7000) << "not before the first poll";
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Tick();
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    // November has 30 days: its period began on the 30th.
    EXPECT_EQ(Stored(u"QuotaPeriodStart"_s), u"2026-11-30T00:00:00"_s);
    Form->pc->setCurrentWidget(Form->HistoryPage);
    Form->show();
    ASSERT_TRUE(Form->HistoryPage->Built());
    EXPECT_EQ(Form->HistoryPage->lblCurrentPeriod->text(), u"Current period, since 11/30/2026:"_s);
}

TEST_F(UsageHistoryTest, TheDayPickedOnThePageIsStoredAndStartsNothing)
{
    Clock.Value = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
    Tables.Interfaces = {Row(1, "eth0", 0, 0)};
    Tick();
    Count(1, 500, 50);
    Form->pc->setCurrentWidget(Form->HistoryPage);
    Form->show();
    ASSERT_TRUE(Form->HistoryPage->Built());
    EXPECT_EQ(Form->HistoryPage->QuotaPeriodDay(), 0) << "never, by default";
    Form->HistoryPage->cmbPeriodDay->setFocus();
    QTest::keyClick(Form->HistoryPage->cmbPeriodDay, Qt::Key_Down); // day 1
    EXPECT_EQ(Form->QuotaPeriodDay, 1);
    EXPECT_EQ(Form->QuotaPeriodBegan, QDateTime(QDate(2026, 12, 1), QTime(0, 0)));
    Tick();
    EXPECT_EQ(Form->DownloadTotalToStore(), 500) << "the current period's totals so far";
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"QuotaPeriodDay"_s), u"1"_s);
    EXPECT_EQ(Stored(u"QuotaPeriodStart"_s), u"2026-12-01T00:00:00"_s);

    CreateForm();
    EXPECT_EQ(Form->HistoryPage->QuotaPeriodDay(), 1) << "read back at the next start";
}

// A day picked after a start whose reading stopped is the user's: stored, not dropped for the
// line that the file held.
TEST_F(UsageHistoryTest, TheDayPickedAfterAStoppedReadingIsStored)
{
    WriteSettings("[General]\nAutoExec=0\nTotalDownload=abc\nQuotaPeriodDay=9\n");
    CreateForm();
    ASSERT_EQ(Errors.size(), 1);
    Form->pc->setCurrentWidget(Form->HistoryPage);
    Form->show();
    ASSERT_TRUE(Form->HistoryPage->Built());
    Form->HistoryPage->cmbPeriodDay->setFocus();
    QTest::keyClick(Form->HistoryPage->cmbPeriodDay, Qt::Key_Down);
    ASSERT_EQ(Form->QuotaPeriodDay, 10);
    ASSERT_TRUE(Form->close());
    EXPECT_EQ(Stored(u"QuotaPeriodDay"_s), u"10"_s);
    EXPECT_EQ(Stored(u"QuotaPeriodStart"_s), u"2026-12-10T00:00:00"_s);
    EXPECT_EQ(Stored(u"TotalDownload"_s), u"abc"_s) << "the line that stopped the reading stays";
}

} // namespace
