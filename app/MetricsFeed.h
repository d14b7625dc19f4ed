#pragma once

#include "metrics/MetricsSnapshot.h"
#include "platform/IPHelper.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class TMetricsService;
class TTraffic;

// The metrics endpoint as the window feeds it: started from the MetricsAddress setting, given
// at each poll what the poll read, and nothing at all (no socket, no thread, no work at a
// poll) while the setting is empty.
//
// Each adapter's octets are counted from the kernel's 64-bit counters and by interface index
// (a link keeps its index for its life, whatever it is renamed to), whatever the window does
// with its records: Freeze, Clear counters and Remove leave them alone, and they only grow for
// the life of the process. The adapter label is the name in use, so a renamed link goes on
// counting under its new name. A counter lower than its last reading was reset: what it shows
// now is counted. The run's first reading of an adapter is its starting point; an adapter that
// appears after the run's first poll was created meanwhile, and its whole counters count, on
// top of those of a gone adapter of the same name, whose series it carries on. A gone adapter
// is served marked down for GoneKeptFor, then dropped, so that links that come and go (a
// container host) do not grow the scrape without bound.
class TMetricsFeed
{
public:
    static constexpr qint64 GoneKeptFor = 10 * 60 * 1000; // ms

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

    // One poll: the table it read, the record of each index (or none), the quota page's state,
    // and when it read (the wall clock, and the monotonic clock in ms). Publishes a new
    // snapshot; does nothing while the endpoint is not running. An empty table is a read that
    // failed (every network namespace has its loopback): the last snapshot stays, with the
    // time of its poll, rather than every adapter served as down.
    void Poll(const TMIBIfArray &table, const std::function<const TTraffic *(uint32_t)> &record,
              const TMetricsQuota &download, const TMetricsQuota &upload, const QDateTime &now,
              qint64 elapsed);

    // The last snapshot published, for tests.
    std::shared_ptr<const TMetricsSnapshot> Last() const { return Published; }

private:
    struct TCounted
    {
        uint64_t LastIn = 0;
        uint64_t LastOut = 0;
        std::array<char, 16> KernelName{}; // what Served.Name was made from
        bool Seen = false; // in this poll's table
        qint64 GoneSince = 0; // the monotonic time it was first missed, while Served.Up is false
        TMetricsAdapter Served;
    };

    void HandOverNames(const std::vector<uint32_t> &created);
    void DropGone(qint64 elapsed);

    std::unique_ptr<TMetricsService> Endpoint;
    std::unordered_map<uint32_t, TCounted> Adapters; // by interface index
    bool FirstPollDone = false;
    std::shared_ptr<const TMetricsSnapshot> Published;
};
