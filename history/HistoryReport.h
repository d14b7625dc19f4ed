#pragma once

#include "history/HistoryStore.h"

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
};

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
