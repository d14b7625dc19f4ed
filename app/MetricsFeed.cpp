#include "app/MetricsFeed.h"

#include "metrics/MetricsService.h"
#include "platform/InterfaceName.h"
#include "traffic/TrafficUnit.h"

#include <QHash>

#include <algorithm>

#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

namespace {

// The tab's caption is the address padded for the strip (" 10.  1.  0.  1"), or "!not_found!".
QString PlainAddress(const QString &caption)
{
    QString plain = caption;
    plain.remove(u' ');
    return !plain.isEmpty() && plain.front().isDigit() ? plain : QString();
}

} // namespace

TMetricsFeed::TMetricsFeed() = default;

TMetricsFeed::~TMetricsFeed() = default;

void TMetricsFeed::Start(const QString &setting)
{
    Endpoint.reset();
    // Blanks open nothing, as ParseMetricsAddress reads them, and leave the module unloaded.
    if (setting.trimmed().isEmpty())
        return;
    auto endpoint = MakeMetricsService();
    endpoint->Start(setting);
    Endpoint = std::move(endpoint);
}

bool TMetricsFeed::Running() const
{
    return Endpoint && Endpoint->IsListening();
}

quint16 TMetricsFeed::Port() const
{
    return Endpoint ? Endpoint->Port() : 0;
}

void TMetricsFeed::Poll(const TMIBIfArray &table,
                        const std::function<const TTraffic *(uint32_t)> &record,
                        const TMetricsQuota &download, const TMetricsQuota &upload,
                        const QDateTime &now, qint64 elapsed)
{
    if (!Endpoint || table.empty())
        return;
    for (auto &[index, counted] : Adapters)
        counted.Seen = false;
    std::vector<uint32_t> created;
    bool renamed = false;
    for (const TMibIfRow &row : table) {
        const auto [found, added] = Adapters.try_emplace(row.dwIndex);
        TCounted &counted = found->second;
        if (added) {
            // Seen from the first poll on: its starting point. Met later: new since then.
            if (FirstPollDone) {
                counted.Served.ReceivedBytes = row.InOctets64;
                counted.Served.SentBytes = row.OutOctets64;
                created.push_back(row.dwIndex);
            }
        } else {
            // A counter that went down was reset: all that it shows is new.
            counted.Served.ReceivedBytes += row.InOctets64 >= counted.LastIn
                ? row.InOctets64 - counted.LastIn
                : row.InOctets64;
            counted.Served.SentBytes += row.OutOctets64 >= counted.LastOut
                ? row.OutOctets64 - counted.LastOut
                : row.OutOctets64;
        }
        counted.LastIn = row.InOctets64;
        counted.LastOut = row.OutOctets64;
        counted.Seen = true;
        if (added || counted.KernelName != row.Name) {
            renamed = renamed || !added;
            counted.KernelName = row.Name;
            counted.Served.Name = InterfaceNameText(row.Name);
        }
        counted.Served.Up = true;
        counted.Served.SpeedBitsPerSecond = row.dwSpeed;
        if (const TTraffic *traffic = record(row.dwIndex))
            counted.Served.Address = PlainAddress(traffic->IP);
    }
    FirstPollDone = true;
    if (!created.empty() || renamed)
        HandOverNames(created);
    for (auto &[index, counted] : Adapters) {
        if (!counted.Seen && counted.Served.Up) {
            counted.Served.Up = false;
            counted.GoneSince = elapsed;
        }
    }
    DropGone(elapsed);

    auto snapshot = std::make_shared<TMetricsSnapshot>();
    snapshot->Adapters.reserve(Adapters.size());
    for (const auto &[index, counted] : Adapters)
        snapshot->Adapters.push_back(counted.Served);
    snapshot->Download = download;
    snapshot->Upload = upload;
    snapshot->Version = QStringLiteral(ORVALIS_VERSION);
    snapshot->LastPollTime = double(now.toMSecsSinceEpoch()) / 1000;
    Published = snapshot;
    Endpoint->Publish(std::move(snapshot));
}

// A link in the table now takes its name's series from a gone one: a link created under that
// name carries on its counting (Prometheus sees no reset), and one renamed to it goes on with
// its own. Either way one name has one adapter, so that two never claim one series.
void TMetricsFeed::HandOverNames(const std::vector<uint32_t> &created)
{
    QHash<QString, uint32_t> present;
    for (const auto &[index, counted] : Adapters) {
        if (counted.Seen)
            present.insert(counted.Served.Name, index);
    }
    for (auto gone = Adapters.begin(); gone != Adapters.end();) {
        const auto holder
            = gone->second.Seen ? present.end() : present.find(gone->second.Served.Name);
        if (holder == present.end()) {
            ++gone;
            continue;
        }
        if (std::find(created.begin(), created.end(), *holder) != created.end()) {
            TMetricsAdapter &heir = Adapters.at(*holder).Served;
            heir.ReceivedBytes += gone->second.Served.ReceivedBytes;
            heir.SentBytes += gone->second.Served.SentBytes;
        }
        gone = Adapters.erase(gone);
    }
}

void TMetricsFeed::DropGone(qint64 elapsed)
{
    std::erase_if(Adapters, [elapsed](const auto &entry) {
        const TCounted &counted = entry.second;
        return !counted.Served.Up && elapsed - counted.GoneSince >= GoneKeptFor;
    });
}
