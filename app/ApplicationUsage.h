#pragma once

#include "apps/AppAccounting.h"
#include "history/HistoryStore.h"
#include "pages/AppUsageSource.h"
#include "platform/IPHelper.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TSocketSource;
class TSystemAppResolver;

// What the window's Applications page and the usage history need of the usage by
// application: each poll's sockets read and counted after the adapters' table, the rows that
// the next save of the history adds, and the sums over a span for the page, the stored days
// with what was counted since the last save.
class TApplicationUsage : public TAppUsageSource
{
public:
    // The stored sums of the applications from a day on (the history's store), or nothing
    // when the store cannot be read now.
    using TStoredTotals = std::function<std::optional<std::vector<TAppHistoryRow>>(QDate first)>;

    TApplicationUsage(TStoredTotals storedTotals, std::function<QDate()> billingStart,
                      std::function<std::unique_ptr<TSocketSource>()> makeSource);
    ~TApplicationUsage() override;

    // After the adapters' table was read: the sockets of the machine, now. The reader and the
    // names are set up at the first poll, not with the window.
    void Poll(const TMIBIfArray &table, const QDateTime &now, qint64 elapsedMs);

    // What was counted and not saved yet; as the store takes it, each application named as the
    // user reads it; once written, the rows go with Saved().
    std::vector<TAppUsage> PendingRows() const;
    std::vector<TAppUsageAddition> Additions(const std::vector<TAppUsage> &rows);
    void Saved(const std::vector<TAppUsage> &rows);

    // The page's questions.
    std::vector<TAppUsageRow> Rows(TAppUsageSpan span) override;
    QString Error() override;
    // Desktop files read again: for the page's next look.
    void RefreshNames();

private:
    class TResolverBridge;
    QString NameOf(const QString &app);
    QString IconOf(const QString &app);

    TStoredTotals StoredTotals;
    std::function<QDate()> BillingStart;
    std::function<std::unique_ptr<TSocketSource>()> MakeSource;
    std::unique_ptr<TSocketSource> Reader; // none: no socket is read
    std::unique_ptr<TSystemAppResolver> Resolver;
    std::unique_ptr<TResolverBridge> Bridge;
    std::unique_ptr<TAppAccounting> Accounting;
    QString CgroupMount;
    // The adapters' last counters by link index, but the loopback's.
    QHash<uint32_t, std::pair<quint64, quint64>> LastCounters;
    bool TableRead = false;
    bool Dumped = false; // a dump of the sockets succeeded once: the baseline is read
    QDate LastPollDay;
    // The names that the history stored, by key.
    QHash<QString, QString> StoredNames;
};
