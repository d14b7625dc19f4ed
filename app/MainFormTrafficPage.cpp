#include "app/MainFormUnit.h"

#include "controls/ErrorReport.h"
#include "controls/LabeledEdit.h"
#include "controls/StaticText.h"
#include "controls/velSimScope.h"
#include "pages/FormControls.h"
#include "traffic/TrafficUnit.h"

#include <QGroupBox>
#include <QPushButton>
#include <QTimer>

using namespace FormColours;

void TMainForm::CreateTrafficPage()
{
    tsTraffic = AddPage(QStringLiteral("tsTraffic"), QStringLiteral("Traffic monitor"));

    TrafficTabs = new TTabSetOf<TTraffic>(tsTraffic);
    TrafficTabs->setObjectName(QStringLiteral("TrafficTabs"));
    TrafficTabs->setGeometry(0, 265, 474, 21);
    TrafficTabs->setAccessibleName(QStringLiteral("Adapters"));
    // The placeholder tabs of the design; the creation removes them before the first poll.
    for (const char *caption : {"1", "2", "3"})
        TrafficTabs->AddTab(QString::fromLatin1(caption), nullptr);
    TrafficTabs->SetTabIndex(0);

    // The page only displays: nothing in it takes the focus. Its fields stay enabled so
    // that their colours stay legible and the description's hint can show.
    GroupBox = NewGroup(tsTraffic, QString(), {0, 0, 474, 265});
    GroupBox->setObjectName(QStringLiteral("GroupBox"));
    ledAdapterDescription
        = NewField(GroupBox, QStringLiteral("Adapter description"), {8, 32, 273, 19});
    ledMACAddress = NewField(GroupBox, QStringLiteral("MAC Address"), {287, 32, 103, 19});
    ledSpeed = NewField(GroupBox, QStringLiteral("Speed"), {394, 32, 73, 19},
                        palette().color(QPalette::WindowText));

    gbTime = NewGroup(GroupBox, QStringLiteral("From last reset:"), {8, 60, 457, 61});
    ledStartedAt = NewField(gbTime, QStringLiteral("Started at"), {8, 32, 141, 19}, Green);
    ledActiveFor = NewField(gbTime, QStringLiteral("Duration"), {156, 32, 113, 19}, Green);

    gbIN = NewGroup(GroupBox, QStringLiteral("IN (download)"), {8, 124, 457, 61});
    ledOctInSec = NewField(gbIN, QStringLiteral("Traffic / second"), {8, 32, 85, 19}, Red);
    ledPeakINSec = NewField(gbIN, QStringLiteral("Peak / second"), {96, 32, 85, 19}, Red);
    ledAvgINSec = NewField(gbIN, QStringLiteral("Average / second"), {184, 32, 85, 19}, Red);
    ledTotalIN = NewField(gbIN, QStringLiteral("TOTAL"), {276, 32, 65, 19}, Red);

    gbOUT = NewGroup(GroupBox, QStringLiteral("OUT (upload)"), {8, 188, 457, 61});
    ledOctOUTSec = NewField(gbOUT, QStringLiteral("Traffic / second"), {8, 32, 85, 19}, Blue);
    ledPeakOUTSec = NewField(gbOUT, QStringLiteral("Peak / second"), {96, 32, 85, 19}, Blue);
    ledAvgOUTSec = NewField(gbOUT, QStringLiteral("Average / second"), {184, 32, 85, 19}, Blue);
    ledTotalOUT = NewField(gbOUT, QStringLiteral("TOTAL"), {276, 32, 65, 19}, Blue);

    StatusText = new TStaticText(QStringLiteral("StatusText"), GroupBox);
    StatusText->setObjectName(QStringLiteral("StatusText"));
    // Its text is what a screen reader reads; the description says what it is.
    StatusText->setAccessibleDescription(QStringLiteral("Status"));
    StatusText->setGeometry(10, 247, 55, 17);
    StatusText->setAutoFillBackground(true);
    QPalette statusPalette = StatusText->palette();
    statusPalette.setColor(QPalette::Window, Cream);
    StatusText->setPalette(statusPalette);
}

void TMainForm::CreateCommandButtons()
{
    FreezeButton = NewButton(pnlBottom, QStringLiteral("Freeze"), {8, 4, 49, 19});
    UnFreezeButton = NewButton(pnlBottom, QStringLiteral("Unfreeze"), {8, 26, 49, 19});
    ClearCountersButton = NewButton(pnlBottom, QStringLiteral("Clear counters"), {64, 8, 81, 34});
    RemoveInactiveButton = NewButton(pnlBottom, QStringLiteral("Remove"), {148, 8, 65, 34});
}

void TMainForm::ConnectTrafficPage()
{
    TrafficTabs->OnChange = [this](TTabSet *sender, int newTab, bool &allowChange) {
        TrafficTabsChange(sender, newTab, allowChange);
    };
    connect(TrafficTabs, &TTabSet::TabClicked, this,
            [this](int index) { Guarded([&] { TrafficTabs->SetTabIndex(index); }); });
    const auto click = [this](QPushButton *button, void (TMainForm::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    click(FreezeButton, &TMainForm::FreezeButtonClick);
    click(UnFreezeButton, &TMainForm::UnFreezeButtonClick);
    click(ClearCountersButton, &TMainForm::ClearCountersButtonClick);
    click(RemoveInactiveButton, &TMainForm::RemoveInactiveButtonClick);
    connect(ledAdapterDescription, &QLineEdit::textChanged, this,
            [this] { Guarded([this] { ledAdapterDescriptionChange(); }); });
}

void TMainForm::RefreshDisplay()
{
    if (!CurrentTraffic) {
        ResetDisplay();
        return;
    }
    const TTraffic &traffic = *CurrentTraffic;
    ShowRecordButtons(traffic);

    const auto bytes = [this](long double value) {
        return FormatBytes(value, FormatSettings);
    };
    const auto bitRate = [this](long double value) {
        return FormatBitRate(value, FormatSettings);
    };
    ledAdapterDescription->SetTextIfChanged(traffic.Description);
    ledMACAddress->SetTextIfChanged(traffic.MAC);
    ledSpeed->SetValueIfChanged(traffic.Speed, bitRate);
    ledOctInSec->SetValueIfChanged(traffic.OctInSec, bytes);
    ledPeakINSec->SetValueIfChanged(traffic.PeakINSec, bytes);
    ledAvgINSec->SetValueIfChanged(traffic.AvgINSec, bytes);
    ledTotalIN->SetValueIfChanged(traffic.TotalIN, bytes);
    ledOctOUTSec->SetValueIfChanged(traffic.OctOUTSec, bytes);
    ledPeakOUTSec->SetValueIfChanged(traffic.PeakOUTSec, bytes);
    ledAvgOUTSec->SetValueIfChanged(traffic.AvgOUTSec, bytes);
    ledTotalOUT->SetValueIfChanged(traffic.TotalOUT, bytes);
    // The local time conversion looks at the time zone file each time: only on a change.
    if (traffic.StartedAt != StartedAtShown) {
        StartedAtShown = traffic.StartedAt;
        ledStartedAt->SetTextIfChanged(DateTimeToStr(traffic.StartedAt, FormatSettings));
    }
    ledActiveFor->SetTextIfChanged(traffic.GetActiveForText());
    StatusText->SetCaption(traffic.GetStatusText());

    // Only ever starts the graph, and not while a quota is past its mark.
    if (!SimScope->Active() && traffic.Running && SimScope->Position2() <= 100
        && SimScope->Position() <= 100)
        SimScope->SetActive(true);
}

void TMainForm::ShowRecordButtons(const TTraffic &traffic)
{
    FreezeButton->setVisible(traffic.Connected);
    UnFreezeButton->setVisible(traffic.Connected);
    ClearCountersButton->setVisible(traffic.Connected);
    RemoveInactiveButton->setVisible(!traffic.Connected);
    FreezeButton->setEnabled(traffic.Running);
    UnFreezeButton->setEnabled(!traffic.Running);
}

void TMainForm::ResetDisplay()
{
    CarryOverTotals();
    UploadGrandTotal = 0;
    DownloadGrandTotal = 0;
    UploadGrandTotalComputed = false;
    DownloadGrandTotalComputed = false;

    CurrentTraffic = nullptr; // the records go with their tabs
    ClearTrafficTabs();

    StatusText->SetCaption(QString());
    // Only the direct children of the group box: the time, IN and OUT fields keep their
    // last texts.
    for (TLabeledEdit *field : {ledAdapterDescription, ledMACAddress, ledSpeed})
        field->SetTextIfChanged(QString());
}

void TMainForm::TrafficTabsChange(TTabSet *, int newTab, bool &)
{
    UpdateGrandTotals();
    CurrentTraffic = newTab == -1 ? nullptr : TrafficTabs->Object(newTab);
    RefreshDisplay();
}

void TMainForm::FreezeButtonClick()
{
    if (CurrentTraffic)
        CurrentTraffic->Freeze();
}

void TMainForm::UnFreezeButtonClick()
{
    if (CurrentTraffic)
        CurrentTraffic->Unfreeze();
}

void TMainForm::TrafficFrozen(TTraffic *sender)
{
    UpdateGrandTotals();
    FreezeButton->setEnabled(sender->Running);
    UnFreezeButton->setEnabled(!sender->Running);
    SimScope->SetActive(sender->Running);
}

void TMainForm::TrafficUnfrozen(TTraffic *sender)
{
    TrafficFrozen(sender);
}

void TMainForm::ClearCountersButtonClick()
{
    if (!CurrentTraffic)
        return;
    EnableTimer(VerifyMax);
    SimScope->SetActive(true);
    UploadGrandTotal = 0;
    DownloadGrandTotal = 0;
    SavedUploadTotal = 0;
    SavedDownloadTotal = 0;
    UploadGrandTotalComputed = false;
    DownloadGrandTotalComputed = false;
    CurrentTraffic->ResetCounters();
    RefreshDisplay();
}

void TMainForm::RemoveInactiveButtonClick()
{
    if (!CurrentTraffic)
        return;
    if (!CurrentTraffic->Connected) {
        UpdateGrandTotals();
        // The current record is the selected tab's; found by its object so that no tab can
        // be left holding a freed record.
        int tab = 0;
        while (TrafficTabs->Object(tab) != CurrentTraffic)
            ++tab;
        const uint32_t index = CurrentTraffic->InterfaceIndex;
        CurrentTraffic = nullptr;
        TrafficTabs->DeleteTab(tab);
        Records.erase(index);
        if (TrafficTabs->Count() == 1) {
            // The strip already points at the one tab left, so stepping cannot select it;
            // its record becomes current here instead of being thrown away with the strip.
            bool allowChange = true;
            TrafficTabsChange(TrafficTabs, 0, allowChange);
        } else {
            TrafficTabs->SelectNext(false);
        }
    }
    RefreshDisplay();
}

void TMainForm::ledAdapterDescriptionChange()
{
    const QString text = ledAdapterDescription->text();
    const int width = QFontMetrics(font()).horizontalAdvance(text);
    // The hint only when the description does not fit the room its text has to show in.
    ledAdapterDescription->setToolTip(width > ledAdapterDescription->TextRoom() ? text : QString());
}
