#pragma once

#include "app/HistorySource.h"
#include "history/HistoryRecorder.h"
#include "history/HistoryStore.h"
#include "platform/IPHelper.h"

#include <QDateTime>
#include <QString>

// The usage history as the window keeps it: the store beside the settings, fed at every poll,
// written at the window's save points, and read by the History page with what the last save
// has not written yet.
class TUsageHistory : public THistorySource
{
public:
    TUsageHistory(const QString &fileName, const QString &bootId);

    void Poll(const TMIBIfArray &table, const QDateTime &now);
    // Writes what was counted since the last save; false (and Error() says why) when the store
    // cannot be written, which keeps it all for the next save.
    bool Save(const QDateTime &now);
    bool HasPending() const { return Recorder.HasPending(); }

    QStringList Adapters() override;
    std::vector<THistoryRow> Rows(THistoryPeriod period,
                                  const std::optional<QString> &adapter) override;
    QString Error() override;

private:
    THistoryStore Store;
    THistoryRecorder Recorder;
};
