/*
 * Wraps a history store and a recorder built on it: polls feed the recorder, saves write its
 * counts through to the store and print any clock notice to stderr, and the page's queries read
 * the store. A failed read pauses store reads for ReadRetryMs while the page is still served what
 * the polls have counted. Pending additions are merged into every answer, so results reach the
 * last poll.
 */
#include "app/UsageHistory.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Back-off after a failed read; ReadAgain starts at 0, already expired, so the first query reads.
constexpr int ReadRetryMs = 10'000;

TUsagePeriod StorePeriod(THistoryPeriod period)
{
    return period == THistoryPeriod::Months ? TUsagePeriod::Months : TUsagePeriod::Days;
}

QDate PeriodOf(QDate day, THistoryPeriod period)
{
    // Months are keyed by their first day, so day 17 and day 3 of one month fall into one row.
    return period == THistoryPeriod::Months ? QDate(day.year(), day.month(), 1) : day;
}

} // namespace

TUsageHistory::TUsageHistory(const QString &fileName, const QString &bootId)
    : Store(fileName)
    , Recorder(Store, bootId)
{ }

void TUsageHistory::Open()
{
    Store.Open();
}

void TUsageHistory::Poll(const TMIBIfArray &table, const QDateTime &now)
{
    Recorder.Poll(table, now);
}

bool TUsageHistory::Save(const QDateTime &now, std::vector<TAppUsageAddition> appAdditions)
{
    const bool saved = Recorder.Save(now, std::move(appAdditions));
    const QString notice = Recorder.TakeClockNotice();
    if (!notice.isEmpty())
        std::fprintf(stderr, "Orvalis: %s\n", notice.toLocal8Bit().constData());
    return saved;
}

bool TUsageHistory::StoreReadable() const
{
    return ReadAgain.hasExpired();
}

void TUsageHistory::ReadFailed()
{
    ReadAgain.setRemainingTime(ReadRetryMs);
}

std::optional<std::vector<TAppHistoryRow>> TUsageHistory::AppTotalsSince(QDate first)
{
    if (!StoreReadable())
        return std::nullopt;
    auto rows = Store.AppTotalsSince(first);
    // The caller still gets nullopt; only later calls are held back.
    if (!rows)
        ReadFailed();
    return rows;
}

QStringList TUsageHistory::Adapters()
{
    QStringList names;
    if (StoreReadable()) {
        const std::optional<QStringList> stored = Store.AdaptersWithHistory();
        if (stored)
            names = *stored;
        else
            ReadFailed();
    }
    // Runs even when the store was not read, so adapters not yet saved are still listed.
    for (const TUsageAddition &addition : Recorder.PendingAdditions()) {
        if (!names.contains(addition.Adapter))
            names << addition.Adapter;
    }
    names.sort();
    return names;
}

// What the store holds, and what the next save will add to it: the page shows the traffic up
// to the last poll, not up to the last save.
std::vector<THistoryRow> TUsageHistory::Rows(THistoryPeriod period,
                                             const std::optional<QString> &adapter)
{
    const TUsagePeriod stored = StorePeriod(period);
    std::optional<std::vector<TUsageRow>> rows;
    if (StoreReadable()) {
        rows = adapter ? Store.RowsOfAdapter(stored, *adapter) : Store.RowsOfAll(stored);
        if (!rows)
            ReadFailed();
    }
    // The map keeps periods in ascending order and sums store rows and pending additions of the
    // same period.
    std::map<QDate, THistoryRow> merged;
    for (const TUsageRow &row : rows.value_or(std::vector<TUsageRow>()))
        merged[row.Period] = {row.Period, row.Received, row.Sent};
    for (const TUsageAddition &addition : Recorder.PendingAdditions()) {
        // With no adapter chosen, loopback additions are left out of the total.
        const bool shown
            = adapter ? addition.Adapter == *adapter : !Recorder.IsLoopback(addition.Adapter);
        if (!shown)
            continue;
        const QDate at = PeriodOf(addition.Day, period);
        THistoryRow &row = merged[at];
        row.Period = at;
        row.Received += addition.Received;
        row.Sent += addition.Sent;
    }
    std::vector<THistoryRow> result;
    result.reserve(merged.size());
    for (const auto &[at, row] : merged) {
        // Periods whose sums are both zero are not shown.
        if (row.Received != 0 || row.Sent != 0)
            result.push_back(row);
    }
    return result;
}

QString TUsageHistory::Error()
{
    return Store.LastError();
}
