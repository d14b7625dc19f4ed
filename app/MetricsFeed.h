#pragma once

#include "metrics/MetricsSnapshot.h"
#include "platform/IPHelper.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class TMetricsService;
class TTraffic;

// The metrics endpoint as the window feeds it: started from the MetricsAddress setting, given
// at each poll what the poll read, and nothing at all (no socket, no thread, no work at a
// poll) while the setting is empty.
//
// Each adapter's octets are counted as the usage history counts them, from the kernel's
// 64-bit counters and by interface name, whatever the window does with its records: Freeze,
// Clear counters and Remove leave them alone, and they only grow for the life of the process.
// A counter lower than its last reading was reset (the link was re-created): what it shows
// now is counted. The run's first reading of an adapter is its starting point; an adapter
// that appears after the run's first poll was created meanwhile, and its whole counters count.
class TMetricsFeed
{
public:
    TMetricsFeed();
    ~TMetricsFeed();
    TMetricsFeed(const TMetricsFeed &) = delete;
    TMetricsFeed &operator=(const TMetricsFeed &) = delete;

    // Listens where the setting says; an empty setting opens nothing and loads nothing (the
    // endpoint's module stays unloaded). Raises std::runtime_error for a value that does not
    // read as an address, for one that cannot be bound, and when the endpoint's module cannot
    // be loaded.
    void Start(const QString &setting);
    bool Running() const;
    quint16 Port() const;

    // One poll: the table it read, the record of each index (or none), and the quota page's
    // state. Publishes a new snapshot; does nothing while the endpoint is not running.
    void Poll(const TMIBIfArray &table, const std::function<const TTraffic *(uint32_t)> &record,
              const TMetricsQuota &download, const TMetricsQuota &upload);

    // The last snapshot published, for tests.
    std::shared_ptr<const TMetricsSnapshot> Last() const { return Published; }

private:
    struct TCounted
    {
        uint32_t Index = 0;
        uint64_t LastIn = 0;
        uint64_t LastOut = 0;
        TMetricsAdapter Served;
    };

    std::unique_ptr<TMetricsService> Endpoint;
    QHash<QString, TCounted> Adapters;
    bool FirstPollDone = false;
    std::shared_ptr<const TMetricsSnapshot> Published;
};
