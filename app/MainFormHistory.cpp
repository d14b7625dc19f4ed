#include "app/MainFormUnit.h"

#include "app/ApplicationUsage.h"
#include "app/UsageHistory.h"
#include "controls/ErrorReport.h"
#include "history/BillingPeriod.h"
#include "pages/FormControls.h"
#include "pages/HistoryPage.h"
#include "traffic/TrafficUnit.h"

#include <QTabWidget>
#include <QTimer>

namespace {

constexpr qint64 HistorySaveInterval = 60'000; // ms: a power cut loses at most a minute

} // namespace

void TMainForm::CreateHistoryPage()
{
    History = std::make_unique<TUsageHistory>(SettingsFolderPath() + QStringLiteral("usage.sqlite"),
                                              BootId);
    // Made with the window; it builds itself the first time it shows.
    HistoryPage = new THistoryPage({*History, FormatSettings});
    HistoryPage->setObjectName(QStringLiteral("HistoryPage"));
    pc->addTab(HistoryPage, QStringLiteral("History"));
}

void TMainForm::OpenHistory()
{
    History->Open();
}

void TMainForm::ConnectHistoryPage()
{
    connect(HistoryPage, &THistoryPage::QuotaPeriodDayChanged, this,
            [this](int day) { Guarded([&] { HistoryPageQuotaPeriodDayChange(day); }); });
}

void TMainForm::HistoryPageQuotaPeriodDayChange(int day)
{
    // The user's choice, whatever the load did with these keys.
    MarkChangedByUser(QStringLiteral("QuotaPeriodDay"));
    MarkChangedByUser(QStringLiteral("QuotaPeriodStart"));
    QuotaPeriodDay = day;
    // The period under the new day has begun already: its start is recorded, and the totals
    // so far are its own.
    QuotaPeriodBegan = QuotaPeriodStart(day, Clock.Now());
    ShowQuotaPeriod();
}

// The history at every poll, whatever the page does; the billing period that starts anew;
// and, while it is shown, the History page.
void TMainForm::PollHistory(const TMIBIfArray &table)
{
    const QDateTime now = Clock.Now();
    History->Poll(table, now);
    CheckQuotaPeriod(now);
    ShowQuotaPeriod();
    if (pc->currentWidget() == HistoryPage)
        HistoryPage->Refresh();
    if (Clock.Elapsed() - LastHistorySaveAt >= HistorySaveInterval - PollInterval / 2)
        SaveHistory();
}

void TMainForm::SaveHistory()
{
    LastHistorySaveAt = Clock.Elapsed();
    // A store that cannot be written keeps what it counted for the next save; the History
    // page says what is wrong, and nothing else is held up. The applications' rows go in the
    // same transaction.
    const std::vector<TAppUsage> appRows = Apps->PendingRows();
    if (History->Save(Clock.Now(), Apps->Additions(appRows)))
        Apps->Saved(appRows);
}

// The first poll at or after the midnight that begins a period starts it anew; so does the
// first poll of a run that finds that one began while the program was not running. A clock set
// back never brings an old period back.
void TMainForm::CheckQuotaPeriod(const QDateTime &now)
{
    if (QuotaPeriodDay == 0)
        return;
    const QDateTime start = QuotaPeriodStart(QuotaPeriodDay, now);
    // A start beyond the next boundary was taken by a clock that has gone back since: kept, it
    // would hold off every boundary until its date. The period runs from the latest boundary
    // before now, with its totals, and begins nothing. The next boundary itself is kept: that
    // period has begun, and does not begin again when the clock comes back to it.
    if (start.isValid() && QuotaPeriodBegan.isValid() && QuotaPeriodBegan > now
        && QuotaPeriodStart(QuotaPeriodDay, QuotaPeriodBegan.addMSecs(-1)) > now)
        QuotaPeriodBegan = start;
    if (!start.isValid() || (QuotaPeriodBegan.isValid() && start <= QuotaPeriodBegan))
        return;
    const bool known = QuotaPeriodBegan.isValid();
    QuotaPeriodBegan = start;
    if (known)
        StartNewQuotaPeriod();
}

// What Clear counters does, for the selected adapter and the quota.
void TMainForm::StartNewQuotaPeriod()
{
    if (CurrentTraffic) {
        ClearCountersButtonClick();
    } else {
        UploadGrandTotal = DownloadGrandTotal = 0;
        SavedUploadTotal = SavedDownloadTotal = 0;
        UploadGrandTotalComputed = DownloadGrandTotalComputed = false;
        EnableTimer(VerifyMax);
    }
    // Recorded at once: the file says from when its totals count.
    SaveWhileRunning();
}

void TMainForm::ShowQuotaPeriod()
{
    HistoryPage->SetCurrentPeriod(QuotaPeriodDay != 0 ? QuotaPeriodBegan.date() : QDate(),
                                  DownloadTotalToStore(), UploadTotalToStore());
}
