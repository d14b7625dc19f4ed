#pragma once

#include "history/HistoryStore.h"

#include <QDateTime>
#include <QString>
#include <QTextStream>

#include <optional>
#include <vector>

enum class TReportFormat { Table, Csv, Json };

// The command line's choices, parsed by the caller.
struct THistoryReportOptions
{
    TUsagePeriod Period = TUsagePeriod::Days;
    QString Adapter; // empty: every adapter
    TReportFormat Format = TReportFormat::Table;
    bool ByApp = false; // the applications' rows rather than the adapters'
    // The billing period in force rather than rows: its dates, what all adapters but the
    // loopback carried since it began, and where that is heading (history/BillingPeriod.h).
    bool BillingPeriod = false;
    int QuotaPeriodDay = 0; // as the settings hold it; 0: never
    QDateTime Now = {}; // the local time the period is taken at
};

// The billing period as text:
//   table: start, end (the next period's first day), received, sent, and the projections
//   csv:   start,end,received,sent,projected_received,projected_sent
//   json:  {"start": "2026-12-01", "end": "2027-01-01", "received": 1, "sent": 2,
//           "projected_received": 3, "projected_sent": 4}
// The projections are empty (null in JSON, "-" in the table) in the period's first day.
struct TBillingPeriodUsage
{
    QDate Start;
    QDate End;
    quint64 Received = 0;
    quint64 Sent = 0;
    std::optional<quint64> ProjectedReceived;
    std::optional<quint64> ProjectedSent;
};
QString BillingPeriodText(const TBillingPeriodUsage &usage, TReportFormat format);

// The usage history as text: one row per adapter and period, oldest first, exact octets.
//   table: aligned columns for people (period, adapter, received, sent, total)
//   csv:   a header line, then period,adapter,received,sent
//   json:  [{"adapter": "eth0", "period": "2026-12-16", "received": 123, "sent": 456}, ...]
// By application, one row per application and period (the application's key, empty for
// "Other", and its name):
//   table: period, application (its name), received, sent, total
//   csv:   period,app,name,received,sent
//   json:  [{"app": "org.example.Browser", "name": "Browser", "period": "2026-12-16",
//            "received": 1, "sent": 2}, ...]
// Days read "2026-12-16", months "2026-12".
class THistoryReport
{
public:
    explicit THistoryReport(THistoryReportOptions options);

    // Nothing when the store cannot be read (its LastError says why).
    std::optional<std::vector<TUsageRow>> Rows(THistoryStore &store) const;
    // Writes and flushes the text, the device's own buffers included; false when any of it
    // could not be written (a full disk, a closed pipe).
    bool Write(const std::vector<TUsageRow> &rows, QTextStream &out) const;
    QString Text(const std::vector<TUsageRow> &rows) const;

    std::optional<std::vector<TAppHistoryRow>> AppRows(THistoryStore &store) const;
    bool Write(const std::vector<TAppHistoryRow> &rows, QTextStream &out) const;
    QString Text(const std::vector<TAppHistoryRow> &rows) const;

private:
    THistoryReportOptions Options;
};

// orvalis --report: reads the database without ever creating or changing it, also while the
// program runs, and prints the report to out. Returns the exit code: 0, or 1 with one line on
// err when the database is missing or cannot be read, or when the report could not be written.
int RunReport(const QString &databaseFile, const THistoryReportOptions &options, QTextStream &out,
              QTextStream &err);
