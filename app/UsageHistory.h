#pragma once

#include "history/HistoryRecorder.h"
#include "history/HistoryStore.h"
#include "pages/HistorySource.h"
#include "platform/IPHelper.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QString>

// The usage history as the window keeps it: the store beside the settings, fed at every poll,
// written at the window's save points, and read by the History page with what the last save
// has not written yet.
class TUsageHistory : public THistorySource
{
public:
    // The store stays closed until Open(), the first poll or the first query.
    TUsageHistory(const QString &fileName, const QString &bootId);

    // Opens the store. Opened before the end of the display can be met, what the store brings
    // up lives longer than the save that that end makes on the process's way out. A failure is
    // told by Error() and the next save tries again.
    void Open();

    void Poll(const TMIBIfArray &table, const QDateTime &now);
    // Writes what was counted since the last save; false (and Error() says why) when the store
    // cannot be written, which keeps it all for the next save.
    bool Save(const QDateTime &now, std::vector<TAppUsageAddition> appAdditions = {});
    // The applications' stored sums from a day on; nothing while the store cannot be read.
    std::optional<std::vector<TAppHistoryRow>> AppTotalsSince(QDate first);
    bool HasPending() const { return Recorder.HasPending(); }

    QStringList Adapters() override;
    std::vector<THistoryRow> Rows(THistoryPeriod period,
                                  const std::optional<QString> &adapter) override;
    QString Error() override;

private:
    // Whether the page may ask the store now. A read that failed (a lock held by another
    // program, a damaged file) waits out the store's busy timeout on the window's thread: the
    // page then shows what the polls counted and asks the store again some seconds later.
    bool StoreReadable() const;
    void ReadFailed();

    THistoryStore Store;
    THistoryRecorder Recorder;
    QDeadlineTimer ReadAgain{0};
};
