/*
 * Exercises the main window's adapter polling against a fake interface and address table held in
 * the fixture's Tables, checking what each poll does to the traffic tabs, their records and the
 * current selection. Tests call PollAdapters or TimerTimer directly, or shorten the timer's
 * interval and pump the event loop so its tick runs. They then read back Selections and
 * CurrentAfterChange, filled by the tab set's OnChange handler the fixture installs, and Errors,
 * which collects reported messages. Records are keyed by interface index and keep their tab after
 * the index vanishes. Other tests cover the quota timer's alignment with the poll, the close query
 * and teardown.
 */
#include "app/MainFormUnit.h"
#include "controls/TabSet.h"
#include "support/MainFormFixture.h"
#include "traffic/TrafficUnit.h"

#include <QCoreApplication>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

// The fixture builds the form before each test, so this checks its state straight after
// construction, before any tick has fired.
TEST_F(MainFormTest, StartsBlankWithThePollTimerRunning)
{
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Orvalis"));
    EXPECT_EQ(Form->size(), QSize(492, 370));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize()) << "fixed size";
    EXPECT_FALSE(Form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(Form->pc->count(), 5);
    EXPECT_EQ(Form->pc->tabText(0), QStringLiteral("Traffic monitor"));
    EXPECT_EQ(Form->pc->tabText(1), QStringLiteral("Graphic Monitor"));
    EXPECT_EQ(Form->pc->tabText(2), QStringLiteral("History"));
    EXPECT_EQ(Form->pc->tabText(3), QStringLiteral("Applications"));
    EXPECT_EQ(Form->pc->tabText(4), QStringLiteral("About..."));
    EXPECT_EQ(Form->pc->currentWidget(), Form->tsTraffic);
    EXPECT_EQ(Form->TrafficTabs->Count(), 0) << "the design's placeholder tabs are gone";
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), -1);
    EXPECT_EQ(Form->CurrentTraffic, nullptr);
    EXPECT_TRUE(Form->FirstPoll);
    EXPECT_EQ(Form->ScopeSpeed, 1);
    EXPECT_TRUE(Form->Timer->isActive());
    EXPECT_EQ(Form->Timer->interval(), 1000);
    EXPECT_TRUE(Form->VerifyMax->isActive());
    // The timer's interval is 1000 ms, so no interface read has happened yet.
    EXPECT_EQ(Tables.InterfaceReads, 0) << "the first poll comes a second later";
    EXPECT_TRUE(Errors.isEmpty());
}

// With two adapters, each creation selects its own tab (0, then 1), and the first poll then
// selects tab 0 again, giving the selection trace {0, 1, 0}.
TEST_F(MainFormTest, FirstPollSelectsEachNewAdapterThenTheFirst)
{
    Tables.Interfaces = {TFakeIPHelper::Row(11, 100, 200), TFakeIPHelper::Row(12, 300, 400)};
    Tables.AddAddress(11, 192, 168, 1, 10);
    Tables.AddAddress(12, 10, 0, 0, 5);
    Form->PollAdapters();

    ASSERT_EQ(Form->TrafficTabs->Count(), 2);
    // Each octet is right-aligned in three characters: 10 becomes " 10" and 1 becomes "  1".
    EXPECT_EQ(Captions(),
              QStringList({QStringLiteral("192.168.  1. 10"), QStringLiteral(" 10.  0.  0.  5")}));
    EXPECT_EQ(Selections, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(CurrentAfterChange, (std::vector<TTraffic *>{Record(0), Record(1), Record(0)}));
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 0);
    EXPECT_EQ(Form->CurrentTraffic, Record(0));
    EXPECT_EQ(Record(0)->InterfaceIndex, 11u);
    EXPECT_FALSE(Form->FirstPoll);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(Record(i)->Seen);
        // SecondsActive first reaches 1 in the poll after the one that created the record.
        EXPECT_EQ(Record(i)->SecondsActive, 0u) << "not updated in the poll that made it";
        EXPECT_TRUE(Record(i)->OnFreeze);
        EXPECT_TRUE(Record(i)->OnUnfreeze);
    }

    // Only the 1500 bytes added since the last poll show up in OctInSec, since it comes from the
    // difference between two readings.
    Tables.Interface(11).dwInOctets += 1500;
    Form->PollAdapters();
    EXPECT_EQ(Record(0)->OctInSec, 1500u);
    EXPECT_EQ(Record(1)->SecondsActive, 1u);
    EXPECT_EQ(Selections.size(), 3u) << "later polls select nothing";
}

// With a single adapter, the trace holds only one entry for tab 0: the first poll's return to tab
// 0 adds no second one.
TEST_F(MainFormTest, OneAdapterIsSelectedByItsCreationAlone)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1)};
    Form->PollAdapters();
    EXPECT_EQ(Selections, (std::vector<int>{0}));
    EXPECT_FALSE(Form->FirstPoll);
}

// An empty table leaves FirstPoll true, so the first-poll selection waits for the first poll that
// actually meets adapters.
TEST_F(MainFormTest, AnEmptyFirstTableLeavesTheFirstSelectionToALaterPoll)
{
    Form->PollAdapters();
    EXPECT_TRUE(Form->FirstPoll);
    EXPECT_EQ(Form->CurrentTraffic, nullptr);
    EXPECT_EQ(Form->TrafficTabs->Count(), 0);

    Tables.Interfaces = {TFakeIPHelper::Row(5), TFakeIPHelper::Row(6)};
    Form->PollAdapters();
    EXPECT_FALSE(Form->FirstPoll);
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 0);
    EXPECT_EQ(Form->CurrentTraffic, Record(0));
}

// An adapter that appears after the first poll selects its own tab; the earlier tabs are not
// selected again.
TEST_F(MainFormTest, AnAdapterThatAppearsLaterTakesTheSelection)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2)};
    Form->PollAdapters();
    Selections.clear();

    Tables.Interfaces.push_back(TFakeIPHelper::Row(9, 5000, 6000));
    Form->PollAdapters();
    ASSERT_EQ(Form->TrafficTabs->Count(), 3);
    EXPECT_EQ(Selections, (std::vector<int>{2}));
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 2);
    EXPECT_EQ(Form->CurrentTraffic, Record(2));
    EXPECT_EQ(Record(2)->InterfaceIndex, 9u);

    // Its counting starts from the counters of the row that made it.
    Tables.Interface(9).dwInOctets = 5100;
    // The row was created with 5000 in-octets, so 5100 − 5000 = 100 rather than 5100: counting
    // starts from the creating row's counters, not from zero.
    Form->PollAdapters();
    EXPECT_EQ(Record(2)->OctInSec, 100u);
    EXPECT_EQ(Record(2)->TotalIN, 100u);
}

// Interface 2 reads 700 in-octets in the second poll, then vanishes for one poll and returns with
// 9000.
TEST_F(MainFormTest, AVanishedAdapterKeepsItsTabAndStaysDisconnectedWhenItComesBack)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1, 0), TFakeIPHelper::Row(2, 0)};
    Form->PollAdapters();
    Tables.Interface(2).dwInOctets = 700;
    Form->PollAdapters();
    TTraffic *gone = Record(1);

    const TMibIfRow row = Tables.Interfaces.back();
    Tables.Interfaces.pop_back();
    Form->PollAdapters();
    ASSERT_EQ(Form->TrafficTabs->Count(), 2);
    EXPECT_FALSE(gone->Connected);
    EXPECT_FALSE(gone->Running);
    // Disconnecting clears Connected and Running but leaves the totals as they were.
    EXPECT_EQ(gone->TotalIN, 700u) << "its figures stay";
    EXPECT_TRUE(Record(0)->Connected);

    Tables.Interfaces.push_back(row);
    Tables.Interface(2).dwInOctets = 9000;
    Form->PollAdapters();
    ASSERT_EQ(Form->TrafficTabs->Count(), 2) << "no new tab for a known index";
    EXPECT_EQ(Record(1), gone);
    EXPECT_FALSE(gone->Connected);
    // The jump from 700 to 9000 is not added, because the record stays disconnected.
    EXPECT_EQ(gone->TotalIN, 700u);
    EXPECT_EQ(gone->SecondsActive, 2u) << "only the duration goes on";
}

// A failed read marks every record disconnected without reporting an error. A later good read
// neither reconnects them nor adds tabs for their known indexes.
TEST_F(MainFormTest, AFailedTableReadDisconnectsEveryRecord)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2)};
    Form->PollAdapters();
    Tables.FailInterfaceRead = true;
    Form->PollAdapters();
    EXPECT_FALSE(Record(0)->Connected);
    EXPECT_FALSE(Record(1)->Connected);
    EXPECT_TRUE(Errors.isEmpty());

    Tables.FailInterfaceRead = false;
    Form->PollAdapters();
    EXPECT_EQ(Form->TrafficTabs->Count(), 2);
    EXPECT_FALSE(Record(0)->Connected) << "disconnected for good";
}

// Adapters without an address share the caption "!not_found!" but still get separate records keyed
// by index. Interface 4's 520 − 20 = 500 bytes go to its record only.
TEST_F(MainFormTest, AdaptersWithoutAnAddressKeepRecordsOfTheirOwn)
{
    Tables.Interfaces = {TFakeIPHelper::Row(3, 10), TFakeIPHelper::Row(4, 20)};
    Form->PollAdapters();
    EXPECT_EQ(Captions(),
              QStringList({QStringLiteral("!not_found!"), QStringLiteral("!not_found!")}));
    ASSERT_NE(Record(0), Record(1));
    Tables.Interface(4).dwInOctets = 520;
    Form->PollAdapters();
    EXPECT_EQ(Record(0)->TotalIN, 0u);
    EXPECT_EQ(Record(1)->TotalIN, 500u);
}

// ThrowOnRead makes the interface read throw. A zero interval lets the timer fire inside
// processEvents. The reported message gains a trailing period, and the timer stops after a single
// read.
TEST_F(MainFormTest, AnErrorInAPollIsReportedAndStopsPolling)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1)};
    Tables.ThrowOnRead = "Interface table unreadable";
    // The tick goes through the same entry point as the timer's, at once.
    Form->Timer->setInterval(0);
    // The loop is bounded to 100 rounds so a failing test ends instead of spinning.
    for (int i = 0; i < 100 && Errors.isEmpty(); ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(Errors, QStringList({QStringLiteral("Interface table unreadable.")}));
    EXPECT_FALSE(Form->Timer->isActive());
    EXPECT_EQ(Tables.InterfaceReads, 1);

    // The window goes on working.
    Tables.ThrowOnRead = nullptr;
    // A direct call still works after the timer has stopped.
    Form->PollAdapters();
    EXPECT_EQ(Form->TrafficTabs->Count(), 1);
}

// The wrapper keeps the fixture's recording but throws when tab 1 is selected, which happens while
// the second record is being created.
TEST_F(MainFormTest, AHandlerThatRaisesInsideAPollLeavesNoTabToAFreedRecord)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2)};
    TTabSet::TChangeHandler recording = Form->TrafficTabs->OnChange;
    Form->TrafficTabs->OnChange = [&](TTabSet *sender, int tab, bool &allow) {
        recording(sender, tab, allow);
        if (tab == 1)
            throw std::runtime_error("Refresh failed");
    };
    Form->Timer->setInterval(0);
    for (int i = 0; i < 100 && Errors.isEmpty(); ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(Errors, QStringList({QStringLiteral("Refresh failed.")}));
    EXPECT_FALSE(Form->Timer->isActive()) << "polling stops";
    // The second record's creation failed and freed it: its tab went with it.
    ASSERT_EQ(Form->TrafficTabs->Count(), 1);
    // Only the first adapter's tab remains, and it is still current.
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 0);
    EXPECT_EQ(Form->CurrentTraffic, Record(0));
    EXPECT_EQ(Record(0)->InterfaceIndex, 1u);
}

// Interface 1 has two addresses and interface 2 has none.
TEST_F(MainFormTest, TheAddressTableIsReadOncePerPollThatMeetsNewAdapters)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2), TFakeIPHelper::Row(3)};
    Tables.AddAddress(3, 10, 0, 0, 3);
    Tables.AddAddress(1, 192, 168, 1, 10);
    Tables.AddAddress(1, 10, 0, 0, 1); // sorted before the other address of interface 1
    std::sort(Tables.Addresses.begin(), Tables.Addresses.end(),
              [](auto a, auto b) { return qFromBigEndian(a.dwAddr) < qFromBigEndian(b.dwAddr); });
    Form->PollAdapters();
    EXPECT_EQ(Tables.AddressReads, 1) << "one reading captions every new adapter";
    // Interface 1 is captioned with its first address in table order, 10.0.0.1.
    EXPECT_EQ(Captions(),
              QStringList({QStringLiteral(" 10.  0.  0.  1"), QStringLiteral("!not_found!"),
                           QStringLiteral(" 10.  0.  0.  3")}));
    Form->PollAdapters();
    EXPECT_EQ(Tables.AddressReads, 1) << "a poll without a new adapter reads none";
    Tables.Interfaces.push_back(TFakeIPHelper::Row(4));
    Form->PollAdapters();
    EXPECT_EQ(Tables.AddressReads, 2);
}

// FindTraffic looks records up by interface index and sets Seen on the record it returns.
TEST_F(MainFormTest, TheRecordOfAnIndexIsFoundAsLongAsItsTabLives)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2), TFakeIPHelper::Row(3)};
    Form->PollAdapters();
    Tables.Interfaces.erase(Tables.Interfaces.begin() + 1);
    Form->PollAdapters();
    TTraffic *gone = Record(1);
    ASSERT_FALSE(gone->Connected);
    // Seen is cleared so that the next check can show FindTraffic sets it again.
    gone->Seen = false;
    EXPECT_EQ(Form->FindTraffic(2), gone) << "a disconnected record is still found";
    EXPECT_TRUE(gone->Seen);
    EXPECT_EQ(Form->FindTraffic(9), nullptr);

    Form->TrafficTabs->SetTabIndex(1);
    Form->RemoveInactiveButtonClick();
    EXPECT_EQ(Form->FindTraffic(2), nullptr) << "no entry outlives its tab";
    // After removal, index 3's record has moved up to tab 1.
    EXPECT_EQ(Form->FindTraffic(3), Record(1));

    // Index 2 comes back with counters 500/500 and gets a fresh, connected record at tab 2 rather
    // than the one that was removed.
    Tables.Interfaces.push_back(TFakeIPHelper::Row(2, 500, 500));
    Form->PollAdapters();
    ASSERT_EQ(Form->TrafficTabs->Count(), 3);
    EXPECT_EQ(Form->FindTraffic(2), Record(2));
    EXPECT_TRUE(Record(2)->Connected) << "a new record for the index that came back";

    // ResetDisplay drops every record, so no index is found afterward.
    Form->ResetDisplay();
    for (uint32_t index : {1u, 2u, 3u})
        EXPECT_EQ(Form->FindTraffic(index), nullptr);
}

// One tick reads the table once and leaves the timer running.
TEST_F(MainFormTest, ATickPollsOnceAndRestartsTheTimer)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1)};
    Form->TimerTimer();
    EXPECT_EQ(Tables.InterfaceReads, 1);
    EXPECT_TRUE(Form->Timer->isActive());
    EXPECT_EQ(Form->TrafficTabs->Count(), 1);
}

// Out of step by 0.4 s, the quota check is started again with the poll; a check that is due
// (or in step) is left to run in the same wakeup, never put off for good.
TEST_F(MainFormTest, TheQuotaCheckKeepsInStepWithThePoll)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1)};
    // apart is the gap in milliseconds between the two timers' next firings; a 60 ms allowance
    // absorbs scheduling delay.
    const auto apart = [this] {
        return std::abs(Form->VerifyMax->remainingTime() - Form->Timer->remainingTime());
    };
    Form->VerifyMax->start();
    QTest::qSleep(400);
    Form->TimerTimer();
    EXPECT_LE(apart(), 60) << "started again with the poll";

    Form->VerifyMax->start();
    QTest::qSleep(1100); // the check is due and has not run yet
    Form->TimerTimer();
    // A remaining time of 0 means the overdue check is still pending, not restarted.
    EXPECT_EQ(Form->VerifyMax->remainingTime(), 0) << "a due check must not be put off";

    Form->VerifyMax->stop();
    Form->TimerTimer();
    // Stopping the check means no later tick restarts it.
    EXPECT_FALSE(Form->VerifyMax->isActive()) << "a check that is off stays off";
}

// With DownloadGrandTotalComputed set, closing stores the grand total 2148 over the saved 100.
TEST_F(MainFormTest, ClosingTheWindowRunsTheCloseQuery)
{
    Form->show();
    Form->SavedDownloadTotal = 100;
    Form->DownloadGrandTotal = 2148;
    Form->DownloadGrandTotalComputed = true;
    EXPECT_TRUE(Form->close());
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Form->SavedDownloadTotal, 2148) << "the running total is kept";
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(MainFormTest, CloseQueryAcceptsAndRecordsGoAtShutdown)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2), TFakeIPHelper::Row(3)};
    Form->PollAdapters();
    // The close query accepts while three records exist, and destroying the form afterward frees
    // them.
    EXPECT_TRUE(Form->FormCloseQuery());
    // The sanitizer build proves that the three records are freed here.
    Form.reset();
}

} // namespace
