#include "app/MetricsFeed.h"

#include "metrics/MetricsService.h"
#include "traffic/TrafficUnit.h"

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
                        const TMetricsQuota &download, const TMetricsQuota &upload)
{
    if (!Endpoint)
        return;
    for (TCounted &counted : Adapters)
        counted.Served.Up = false;
    for (const TMibIfRow &row : table) {
        const QString name = QString::fromUtf8(row.Name.data());
        const auto found = Adapters.find(name);
        TCounted &counted = found != Adapters.end() ? *found : Adapters[name];
        if (found == Adapters.end()) {
            counted.Served.Name = name;
            // Seen from the first poll on: its starting point. Met later: new since then.
            if (FirstPollDone) {
                counted.Served.ReceivedBytes += row.InOctets64;
                counted.Served.SentBytes += row.OutOctets64;
            }
        } else {
            // A counter that went down, or a link of the same name under a new index, was
            // reset: all that it shows is new.
            const bool sameLink = counted.Index == row.dwIndex;
            counted.Served.ReceivedBytes += sameLink && row.InOctets64 >= counted.LastIn
                ? row.InOctets64 - counted.LastIn
                : row.InOctets64;
            counted.Served.SentBytes += sameLink && row.OutOctets64 >= counted.LastOut
                ? row.OutOctets64 - counted.LastOut
                : row.OutOctets64;
        }
        counted.Index = row.dwIndex;
        counted.LastIn = row.InOctets64;
        counted.LastOut = row.OutOctets64;
        counted.Served.Up = true;
        counted.Served.SpeedBitsPerSecond = row.dwSpeed;
        if (const TTraffic *traffic = record(row.dwIndex))
            counted.Served.Address = PlainAddress(traffic->IP);
    }
    if (!table.empty())
        FirstPollDone = true;

    auto snapshot = std::make_shared<TMetricsSnapshot>();
    snapshot->Adapters.reserve(size_t(Adapters.size()));
    for (const TCounted &counted : std::as_const(Adapters))
        snapshot->Adapters.push_back(counted.Served);
    snapshot->Download = download;
    snapshot->Upload = upload;
    snapshot->Version = QStringLiteral(ORVALIS_VERSION);
    Published = snapshot;
    Endpoint->Publish(std::move(snapshot));
}
