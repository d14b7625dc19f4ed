#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What the History page reads: the usage store as the page sees it. The main window adapts
// the store to it; tests give a fake.

enum class THistoryPeriod { Days, Months };

struct THistoryRow
{
    QDate Period; // the day, or the first of the month
    quint64 Received = 0; // octets
    quint64 Sent = 0;

    friend bool operator==(const THistoryRow &, const THistoryRow &) = default;
};

class THistorySource
{
public:
    virtual ~THistorySource() = default;

    // The interface names of the adapters that have history, the loopback among them when
    // it has some, sorted.
    virtual QStringList Adapters() = 0;
    // The rows of one adapter, or with none those of every adapter but the loopback summed
    // per period; oldest first, one per period that has traffic.
    virtual std::vector<THistoryRow> Rows(THistoryPeriod period,
                                          const std::optional<QString> &adapter)
        = 0;
    // What is wrong with the store, as the one line the page shows ("History unavailable: the
    // database is read-only"); empty while it opens and writes. The page asks after reading
    // the rows, so a read that failed can say so here.
    virtual QString Error() = 0;
};
