/*
 * Drives the main window's traffic page through MainFormTest with the fake IP helper table Tables.
 * It checks layout, the formatted figures of the current record, the four command buttons and the
 * status text, removal of inactive records, totals carried through resets, and which widgets
 * repaint on a poll. Each test builds adapter rows and calls PollAdapters to turn them into
 * records and tabs in TrafficTabs. It then reads the page's fields or calls the form's button
 * handlers directly. StartWith polls twice so that the second poll sees traffic. Vanish drops a
 * row and polls, so the row's record becomes disconnected.
 */
#include "controls/LabeledEdit.h"
#include "controls/StaticText.h"
#include "controls/velSimScope.h"
#include "support/MainFormFixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <map>
#include <ostream>
#include <set>
#include <stdexcept>

namespace {

class TrafficPageTest : public MainFormTest
{
protected:
    // Polls a table of adapters 1..count, each with an address 10.0.0.i, and lets each
    // count some traffic in a second poll.
    void StartWith(int count)
    {
        // Index i is also the last byte of the address, so adapter 2 has 10.0.0.2. The first poll
        // only records the starting counters.
        for (int i = 1; i <= count; ++i) {
            Tables.Interfaces.push_back(TFakeIPHelper::Row(static_cast<uint32_t>(i), 1000, 1000));
            Tables.AddAddress(static_cast<uint32_t>(i), 10, 0, 0, static_cast<uint8_t>(i));
        }
        Form->PollAdapters();
        // Between the polls, adapter i counts 1536 * i octets in and 1024 out; adapter 2, for
        // example, gets 3072 in.
        for (TMibIfRow &row : Tables.Interfaces) {
            row.dwInOctets += 1536 * row.dwIndex;
            row.dwOutOctets += 1024;
        }
        Form->PollAdapters();
    }
    void Vanish(uint32_t index)
    {
        // The record stays in the strip; the next poll only finds its row gone and marks the
        // record as not connected.
        std::erase_if(Tables.Interfaces, [&](const TMibIfRow &r) { return r.dwIndex == index; });
        Form->PollAdapters();
    }
    QString Caption(int tab) const { return Form->TrafficTabs->Caption(tab); }
    bool Shown(QWidget *w) const { return !w->isHidden(); }
    // One character per button, in the order Freeze, Unfreeze, Clear counters, Remove: '-' for
    // hidden, 'E' for enabled, 'd' for disabled. For example, EdE- is a connected, running record.
    QString ButtonState() const
    {
        QString state;
        for (QPushButton *b : {Form->FreezeButton, Form->UnFreezeButton, Form->ClearCountersButton,
                               Form->RemoveInactiveButton})
            state += !Shown(b) ? u'-' : b->isEnabled() ? u'E' : u'd';
        return state;
    }
};

TEST_F(TrafficPageTest, FieldsSitWhereTheLayoutPutsThemAndCarryTheirLabels)
{
    const QColor green(0, 128, 0), red(255, 0, 0), blue(0, 0, 255);
    // A Colour left as {} is invalid, which skips the text colour check for the adapter fields.
    const struct
    {
        TLabeledEdit *Field;
        QWidget *Parent;
        QRect Bounds;
        const char *Label;
        QColor Colour;
    } fields[] = {
        {Form->ledAdapterDescription, Form->GroupBox, {8, 32, 273, 19}, "Adapter description", {}},
        {Form->ledMACAddress, Form->GroupBox, {287, 32, 103, 19}, "MAC Address", {}},
        {Form->ledSpeed, Form->GroupBox, {394, 32, 73, 19}, "Speed", {}},
        {Form->ledStartedAt, Form->gbTime, {8, 32, 141, 19}, "Started at", green},
        {Form->ledActiveFor, Form->gbTime, {156, 32, 113, 19}, "Duration", green},
        {Form->ledOctInSec, Form->gbIN, {8, 32, 85, 19}, "Traffic / second", red},
        {Form->ledPeakINSec, Form->gbIN, {96, 32, 85, 19}, "Peak / second", red},
        {Form->ledAvgINSec, Form->gbIN, {184, 32, 85, 19}, "Average / second", red},
        {Form->ledTotalIN, Form->gbIN, {276, 32, 65, 19}, "TOTAL", red},
        {Form->ledOctOUTSec, Form->gbOUT, {8, 32, 85, 19}, "Traffic / second", blue},
        {Form->ledPeakOUTSec, Form->gbOUT, {96, 32, 85, 19}, "Peak / second", blue},
        {Form->ledAvgOUTSec, Form->gbOUT, {184, 32, 85, 19}, "Average / second", blue},
        {Form->ledTotalOUT, Form->gbOUT, {276, 32, 65, 19}, "TOTAL", blue},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(f.Label);
        EXPECT_EQ(f.Field->parentWidget(), f.Parent);
        EXPECT_EQ(f.Field->geometry(), f.Bounds);
        EXPECT_EQ(f.Field->EditLabel->text(), QString::fromLatin1(f.Label));
        // The accessible name comes from the label, and the accessible parent is the group box,
        // which is what tells the IN and OUT fields apart.
        QAccessibleInterface *field = QAccessible::queryAccessibleInterface(f.Field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(QAccessible::Name), QString::fromLatin1(f.Label));
        EXPECT_EQ(field->parent()->object(), f.Parent);
        // bottom() is inclusive, so the label's last row must lie strictly above the field's first
        // row.
        EXPECT_LT(f.Field->EditLabel->geometry().bottom(), f.Bounds.top()) << "label above";
        EXPECT_EQ(f.Field->EditLabel->x(), f.Bounds.x());
        EXPECT_TRUE(f.Field->isReadOnly());
        EXPECT_EQ(f.Field->focusPolicy(), Qt::NoFocus);
        if (f.Colour.isValid()) {
            EXPECT_EQ(f.Field->palette().color(QPalette::Text), f.Colour);
        }
    }
    // A screen reader tells the two "Traffic / second" fields apart by their group.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Form->gbIN)->text(QAccessible::Name),
              QStringLiteral("IN (download)"));
    EXPECT_EQ(Form->gbIN->title(), QStringLiteral("IN (download)"));
    EXPECT_EQ(Form->gbOUT->title(), QStringLiteral("OUT (upload)"));
    EXPECT_EQ(Form->gbTime->title(), QStringLiteral("From last reset:"));
    EXPECT_EQ(Form->gbIN->geometry(), QRect(8, 124, 457, 61));
    EXPECT_EQ(Form->gbOUT->geometry(), QRect(8, 188, 457, 61));
    EXPECT_EQ(Form->gbTime->geometry(), QRect(8, 60, 457, 61));
    EXPECT_EQ(Form->GroupBox->geometry(), QRect(0, 0, 474, 265));
    EXPECT_EQ(Form->TrafficTabs->geometry(), QRect(0, 265, 474, 21));
    EXPECT_EQ(Form->StatusText->pos(), QPoint(10, 247));

    const struct
    {
        QWidget *Control;
        QRect Bounds;
        QString Caption;
    } bottom[] = {
        {Form->FreezeButton, {8, 4, 49, 19}, Form->FreezeButton->text()},
        {Form->UnFreezeButton, {8, 26, 49, 19}, Form->UnFreezeButton->text()},
        {Form->ClearCountersButton, {64, 8, 81, 34}, Form->ClearCountersButton->text()},
        {Form->RemoveInactiveButton, {148, 8, 65, 34}, Form->RemoveInactiveButton->text()},
        {Form->cbStartupExe, {280, 8, 113, 17}, Form->cbStartupExe->text()},
        {Form->cbOnTop, {280, 24, 86, 21}, Form->cbOnTop->text()},
        {Form->cbStartMin, {396, 8, 90, 17}, Form->cbStartMin->text()},
    };
    QStringList captions;
    for (const auto &b : bottom) {
        EXPECT_EQ(b.Control->parentWidget(), Form->pnlBottom);
        EXPECT_EQ(b.Control->geometry(), b.Bounds) << b.Caption.toStdString();
        captions << b.Caption;
    }
    // The captions are read from the controls themselves, so only this joined string pins their
    // texts.
    EXPECT_EQ(captions.join(u'|'),
              QStringLiteral("Freeze|Unfreeze|Clear counters|Remove|"
                             "Execute at startup|Stay On Top|Start minimized"));
    Form->show();
    EXPECT_EQ(Form->pnlBottom->geometry(), QRect(0, 324, 492, 46));
    // With no record yet, all four buttons are shown and enabled.
    EXPECT_EQ(ButtonState(), QStringLiteral("EEEE")) << "all shown and enabled until a record";
}

TEST_F(TrafficPageTest, ThePageShowsTheCurrentRecordThroughItsFormats)
{
    StartWith(1);
    EXPECT_EQ(Form->ledAdapterDescription->text(), QStringLiteral("eth"));
    EXPECT_EQ(Form->ledMACAddress->text(), QStringLiteral("00-1A-2B-3C-4D-01"));
    EXPECT_EQ(Form->ledSpeed->text(), QStringLiteral("95.37 Mbps"));
    // Adapter 1 counted 1536 octets in one second of the fixture's clock, and 1536 / 1024 gives
    // 1.50 KB. With one sample, the rate, peak, average and total all show that value.
    EXPECT_EQ(Form->ledOctInSec->text(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(Form->ledPeakINSec->text(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(Form->ledAvgINSec->text(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(Form->ledTotalIN->text(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(Form->ledOctOUTSec->text(), QStringLiteral("1.00 KB"));
    EXPECT_EQ(Form->ledTotalOUT->text(), QStringLiteral("1.00 KB"));
    EXPECT_EQ(Form->ledStartedAt->text(), QStringLiteral("12/15/2026 5:30:05 PM"));
    EXPECT_EQ(Form->ledActiveFor->text(), QStringLiteral("00:00:01"));
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, Running"));
    // Freeze enabled, Unfreeze disabled, Clear enabled, and Remove hidden while the record is
    // connected.
    EXPECT_EQ(ButtonState(), QStringLiteral("EdE-"));
    EXPECT_TRUE(Form->SimScope->Active()) << "a counting record starts the graph";
}

TEST_F(TrafficPageTest, ButtonsFollowTheStateOfTheRecord)
{
    StartWith(2);
    EXPECT_EQ(ButtonState(), QStringLiteral("EdE-"));
    // Freezing swaps the enabled pair. A further poll keeps that state but now reports the record
    // as not running.
    Form->FreezeButtonClick();
    EXPECT_EQ(ButtonState(), QStringLiteral("dEE-"));
    Form->PollAdapters();
    EXPECT_EQ(ButtonState(), QStringLiteral("dEE-"));
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, NOT running"));

    // Only Remove is shown for a disconnected record.
    Vanish(1);
    EXPECT_EQ(ButtonState(), QStringLiteral("---E"));
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("NOT connected, NOT running"));

    // Selecting the other adapter, which is still connected, brings its button state back.
    Form->TrafficTabs->SetTabIndex(1);
    EXPECT_EQ(ButtonState(), QStringLiteral("EdE-"));
}

TEST_F(TrafficPageTest, FreezeActsAtOnceButTheStatusWaitsForThePoll)
{
    StartWith(1);
    ASSERT_TRUE(Form->SimScope->Active());
    Form->FreezeButtonClick();
    EXPECT_FALSE(Form->FreezeButton->isEnabled());
    EXPECT_TRUE(Form->UnFreezeButton->isEnabled());
    // The scope stops inside the click, but StatusText is rewritten only by the next PollAdapters;
    // unfreezing behaves the same way below.
    EXPECT_FALSE(Form->SimScope->Active()) << "the graph stops at once";
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, Running"));
    Form->PollAdapters();
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, NOT running"));
    EXPECT_FALSE(Form->SimScope->Active()) << "a refresh does not start it for a frozen record";

    Form->UnFreezeButtonClick();
    EXPECT_TRUE(Form->FreezeButton->isEnabled());
    EXPECT_FALSE(Form->UnFreezeButton->isEnabled());
    EXPECT_TRUE(Form->SimScope->Active());
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, NOT running"));
    Form->PollAdapters();
    EXPECT_EQ(Form->StatusText->text(), QStringLiteral("Connected, Running"));
}

TEST_F(TrafficPageTest, ClearCountersZeroesTheCurrentRecordOnly)
{
    StartWith(2);
    // Tab 1 is adapter 2, with 3072 octets in and 1024 out.
    Form->TrafficTabs->SetTabIndex(1);
    Form->SavedUploadTotal = 5000;
    Form->SavedDownloadTotal = 6000;
    Form->UploadGrandTotal = 7000;
    Form->DownloadGrandTotal = 8000;
    Form->FreezeButtonClick();
    // Stopped so that the test can see ClearCountersButtonClick start it again.
    Form->VerifyMax->stop();
    // Sixty seconds pass, so the start time after the reset is one minute later than the first.
    Clock.Value = Clock.Value.addSecs(60);

    Form->ClearCountersButtonClick();
    for (TLabeledEdit *f : {Form->ledOctInSec, Form->ledPeakINSec, Form->ledTotalIN,
                            Form->ledOctOUTSec, Form->ledPeakOUTSec, Form->ledTotalOUT})
        EXPECT_EQ(f->text(), QStringLiteral("0.00 B")) << f->accessibleName().toStdString();
    // Averages survive the clear: 3072 octets in is 3.00 KB and 1024 out is 1.00 KB.
    EXPECT_EQ(Form->ledAvgINSec->text(), QStringLiteral("3.00 KB")) << "averages are kept";
    EXPECT_EQ(Form->ledAvgOUTSec->text(), QStringLiteral("1.00 KB"));
    EXPECT_EQ(Form->ledActiveFor->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(Form->ledStartedAt->text(), QStringLiteral("12/15/2026 5:31:05 PM"));
    EXPECT_EQ(Form->SavedUploadTotal, 0);
    EXPECT_EQ(Form->SavedDownloadTotal, 0);
    EXPECT_EQ(Form->UploadGrandTotal, 0);
    EXPECT_EQ(Form->DownloadGrandTotal, 0);
    EXPECT_TRUE(Form->SimScope->Active()) << "running even for a frozen record";
    EXPECT_TRUE(Form->VerifyMax->isActive());
    // Tab 0, adapter 1, still holds its 1536 octets in.
    EXPECT_EQ(Record(0)->TotalIN, 1536u) << "the other adapter keeps its counts";
}

struct TRemoveCase
{
    int Tabs;
    uint32_t Removed; // its index, which is also its position + 1
    const char *SelectedAfter; // its caption, or "" for an empty strip
    int CountAfter;
};

// gtest uses this to name each parameter in its output, for example "of 3 remove 2".
void PrintTo(const TRemoveCase &c, std::ostream *out)
{
    *out << "of " << c.Tabs << " remove " << c.Removed;
}

// One window per case, built by the fixture, so that nothing of one case outlives it.
class RemoveByPosition
    : public TrafficPageTest
    , public ::testing::WithParamInterface<TRemoveCase>
{ };

TEST_P(RemoveByPosition, SelectsByThePositionOfTheRemovedTab)
{
    const TRemoveCase &c = GetParam();
    StartWith(c.Tabs);
    Vanish(c.Removed);
    // The adapter with index Removed sits at position Removed - 1, because StartWith numbers
    // adapters from 1 in tab order.
    Form->TrafficTabs->SetTabIndex(static_cast<int>(c.Removed) - 1);
    ASSERT_FALSE(Form->CurrentTraffic->Connected);

    Form->RemoveInactiveButtonClick();
    ASSERT_EQ(Form->TrafficTabs->Count(), c.CountAfter);
    if (c.CountAfter == 0) {
        // An empty strip leaves no current record and no selection.
        EXPECT_EQ(Form->CurrentTraffic, nullptr);
        EXPECT_EQ(Form->TrafficTabs->TabIndex(), -1);
        return;
    }
    const int selected = Form->TrafficTabs->TabIndex();
    EXPECT_EQ(Caption(selected), QString::fromLatin1(c.SelectedAfter));
    EXPECT_EQ(Form->CurrentTraffic, Record(selected));
    EXPECT_EQ(Form->ledMACAddress->text(), Form->CurrentTraffic->MAC) << "page refreshed";
    // Every remaining record keeps 1536 times its interface index, so the removal moved no counts
    // between records.
    for (int i = 0; i < Form->TrafficTabs->Count(); ++i)
        EXPECT_EQ(Record(i)->TotalIN, 1536u * Record(i)->InterfaceIndex) << "counts intact";
}

// Worked case {4, 3}: tabs for adapters 1 to 4, with adapter 3 removed from position 2. The record
// of adapter 2 is selected and three tabs remain.
INSTANTIATE_TEST_SUITE_P(Positions, RemoveByPosition,
                         ::testing::Values(TRemoveCase{1, 1, "", 0},
                                           // the other record stays, and becomes current
                                           TRemoveCase{2, 1, " 10.  0.  0.  2", 1},
                                           TRemoveCase{2, 2, " 10.  0.  0.  1", 1},
                                           // the first: the last is selected
                                           TRemoveCase{3, 1, " 10.  0.  0.  3", 2},
                                           // a middle one: the one before it
                                           TRemoveCase{3, 2, " 10.  0.  0.  1", 2},
                                           // the last: two places before it
                                           TRemoveCase{3, 3, " 10.  0.  0.  1", 2},
                                           TRemoveCase{4, 3, " 10.  0.  0.  2", 3}));

// Runs after the table above: an error reported now must reach this test's reporter, not
// one that a destroyed fixture left behind.
TEST_F(TrafficPageTest, AnErrorAfterTheTableReachesTheCurrentReport)
{
    // The reported text gains a trailing full stop.
    ReportError(std::runtime_error("late error"));
    EXPECT_EQ(Errors, QStringList({QStringLiteral("late error.")}));
}

TEST_F(TrafficPageTest, RemovingTheOnlyTabBlanksThePageButKeepsTheLastFigures)
{
    StartWith(1);
    Vanish(1);
    // Removing the last tab clears the identity fields and the status, but not the figures.
    Form->RemoveInactiveButtonClick();
    EXPECT_EQ(Form->TrafficTabs->Count(), 0);
    EXPECT_EQ(Form->ledAdapterDescription->text(), QString());
    EXPECT_EQ(Form->ledMACAddress->text(), QString());
    EXPECT_EQ(Form->ledSpeed->text(), QString());
    EXPECT_EQ(Form->StatusText->text(), QString());
    EXPECT_EQ(Form->ledTotalIN->text(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(Form->ledActiveFor->text(), QStringLiteral("00:00:01"));
    EXPECT_EQ(ButtonState(), QStringLiteral("---E")) << "the buttons keep their last state";

    // The adapter back: a new record with counters from zero, selected.
    Tables.Interfaces.push_back(TFakeIPHelper::Row(1, 90000, 90000));
    Form->PollAdapters();
    ASSERT_EQ(Form->TrafficTabs->Count(), 1);
    EXPECT_TRUE(Form->CurrentTraffic->Connected);
    EXPECT_EQ(Form->CurrentTraffic->TotalIN, 0u);
}

TEST_F(TrafficPageTest, CommandsWithoutACurrentRecordDoNothing)
{
    // Each handler is called directly and then through its button; none may report an error or
    // create a record.
    Form->FreezeButtonClick();
    Form->UnFreezeButtonClick();
    Form->ClearCountersButtonClick();
    Form->RemoveInactiveButtonClick();
    // And through the buttons themselves, as the user clicks them.
    for (QPushButton *b : {Form->FreezeButton, Form->UnFreezeButton, Form->ClearCountersButton,
                           Form->RemoveInactiveButton})
        b->click();
    EXPECT_TRUE(Errors.isEmpty());
    EXPECT_EQ(Form->CurrentTraffic, nullptr);
    EXPECT_FALSE(Form->SimScope->Active());
}

TEST_F(TrafficPageTest, SwitchingTabsShowsEachRecordAtOnce)
{
    StartWith(3);
    // InterfaceReads counts reads of the fake table, and switching tabs must not add any.
    const int readsBefore = Tables.InterfaceReads;
    for (int tab : {2, 0, 1}) {
        Form->TrafficTabs->SetTabIndex(tab);
        EXPECT_EQ(Form->CurrentTraffic, Record(tab));
        // Tab t is adapter t + 1, so its total is 1536 * (t + 1) octets; tab 2, for example, shows
        // 4608 formatted as the page formats it.
        EXPECT_EQ(Form->ledTotalIN->text(), FormatBytes(1536 * (tab + 1), TFormatSettings()));
        EXPECT_EQ(Form->ledMACAddress->text(), Record(tab)->MAC);
    }
    EXPECT_EQ(Tables.InterfaceReads, readsBefore) << "without waiting for a poll";
}

TEST_F(TrafficPageTest, TheScopeIsStartedOnlyWhileBothQuotasAreWithinBounds)
{
    StartWith(1);
    // Freezing and then unfreezing leaves a running record, so only the scope positions decide
    // whether RefreshDisplay starts it.
    Form->FreezeButtonClick();
    Form->UnFreezeButtonClick();
    Form->SimScope->SetActive(false);
    // Either position above 100 keeps the scope stopped, and with both at 100 it starts.
    Form->SimScope->SetPosition(101);
    Form->RefreshDisplay();
    EXPECT_FALSE(Form->SimScope->Active());
    Form->SimScope->SetPosition(100);
    Form->SimScope->SetPosition2(101);
    Form->RefreshDisplay();
    EXPECT_FALSE(Form->SimScope->Active());
    Form->SimScope->SetPosition2(100);
    Form->RefreshDisplay();
    EXPECT_TRUE(Form->SimScope->Active());
    // Once the scope is running, a position out of bounds does not stop it.
    Form->SimScope->SetPosition(500);
    Form->RefreshDisplay();
    EXPECT_TRUE(Form->SimScope->Active()) << "a refresh never stops the graph";
}

TEST_F(TrafficPageTest, TheDescriptionHintShowsOnlyWhenTheTextDoesNotFit)
{
    Tables.Interfaces = {
        TFakeIPHelper::Row(1, 0, 0, "lo"),
        TFakeIPHelper::Row(2, 0, 0,
                           "enp0s31f6 (Intel Corporation Ethernet Connection I219-LM uplink "
                           "to the office switch)"),
    };
    Form->PollAdapters();
    // lo fits the field, so there is no tooltip. The long description is cut, so its full text
    // becomes the tooltip, and switching back removes it.
    EXPECT_EQ(Form->ledAdapterDescription->toolTip(), QString());
    Form->TrafficTabs->SetTabIndex(1);
    EXPECT_EQ(Form->ledAdapterDescription->toolTip(), Record(1)->Description);
    Form->TrafficTabs->SetTabIndex(0);
    EXPECT_EQ(Form->ledAdapterDescription->toolTip(), QString());
}

TEST_F(TrafficPageTest, TotalsReadAtStartComeThroughAnEmptyingWithWhatTheRecordCounted)
{
    // As loaded from the settings, before any quota update has computed a grand total.
    Form->SavedUploadTotal = 1.5e12L;
    Form->SavedDownloadTotal = 2.5e12L;
    StartWith(1);
    Vanish(1);
    // No step of the scope has run since the polls counted: the removal brings the totals up
    // to what the record held before it goes, and the page's reset carries them over.
    Form->RemoveInactiveButtonClick();
    EXPECT_EQ(Form->SavedUploadTotal, 1.5e12L + 1024);
    EXPECT_EQ(Form->SavedDownloadTotal, 2.5e12L + 1536);
    // Closing stores the saved upload total in the settings as the plain integer 1500000001024.
    EXPECT_TRUE(Form->FormCloseQuery());
    EXPECT_EQ(Form->SavedUploadTotal, 1.5e12L + 1024) << "nothing more counted: it stays";
    EXPECT_EQ(Stored(QStringLiteral("TotalUpload")), QStringLiteral("1500000001024"));

    // A computed grand total (saved + the record's count) is carried over once and zeroed,
    // so the next computation starts from it and counts no octet twice.
    Form->UploadGrandTotal = 1.5e12L + 4096;
    // Marking the grand total as computed makes ResetDisplay carry it into SavedUploadTotal.
    // Download has no computed total and keeps its value.
    Form->UploadGrandTotalComputed = true;
    Form->ResetDisplay();
    EXPECT_EQ(Form->SavedUploadTotal, 1.5e12L + 4096);
    EXPECT_EQ(Form->SavedDownloadTotal, 2.5e12L + 1536);
    EXPECT_EQ(Form->UploadGrandTotal, 0);
    // A second reset finds the grand total zeroed and leaves the saved total as it was.
    Form->ResetDisplay();
    EXPECT_EQ(Form->SavedUploadTotal, 1.5e12L + 4096);
}

// Counts the paint events of every widget, by the widget.
class TPaintCounter : public QObject
{
public:
    // Returns false, so every event still reaches its widget; only paint events are counted.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++Painted[watched];
        return false;
    }
    // Keyed by object pointer, so a widget that paints several times appears once in the list
    // built from this map.
    std::map<QObject *, int> Painted;
};

TEST_F(TrafficPageTest, APollRepaintsOnlyTheFieldsWhoseTextChanged)
{
    StartWith(1);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    // Timers and scope are stopped so that the manual poll is the only cause of repaints.
    Form->Timer->stop();
    Form->VerifyMax->stop();
    Form->SimScope->SetActive(false);
    QCoreApplication::processEvents();

    TPaintCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    // The same amounts again: only the totals and the duration move.
    Tables.Interface(1).dwInOctets += 1536;
    Tables.Interface(1).dwOutOctets += 1024;
    Form->PollAdapters();
    // Lets the queued paint events be delivered while the filter is still installed.
    QTest::qWait(50);
    QCoreApplication::instance()->removeEventFilter(&counter);

    QStringList painted;
    for (const auto &[widget, count] : counter.Painted) {
        const auto *w = static_cast<QWidget *>(widget);
        // Each widget is named by its class and its accessible name, or its object name when that
        // is empty, so both TOTAL fields appear.
        painted << QString::fromLatin1(w->metaObject()->className()) + u' '
                + (w->accessibleName().isEmpty() ? w->objectName() : w->accessibleName());
    }
    painted.sort();
    // Neither the group boxes nor the page behind the fields, nor an unchanged field.
    EXPECT_EQ(painted.join(u", "),
              QStringLiteral("TLabeledEdit Duration, TLabeledEdit TOTAL, TLabeledEdit TOTAL"));
}

TEST_F(TrafficPageTest, TheBottomPanelHidesOnTheAboutPage)
{
    // The panel follows the current page: hidden on About and shown again on the graph page.
    Form->pc->setCurrentWidget(Form->tsAbout);
    EXPECT_TRUE(Form->pnlBottom->isHidden());
    Form->pc->setCurrentWidget(Form->GraphicPage);
    EXPECT_FALSE(Form->pnlBottom->isHidden());
}

} // namespace
