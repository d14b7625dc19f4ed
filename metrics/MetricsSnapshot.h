#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// What the last poll read, as the metrics endpoint serves it. The window fills one at each poll
// and publishes it; a scrape formats the last one published and never reads the kernel.

struct TMetricsAdapter
{
    // The interface name in use, as text: a byte that is not UTF-8 written "\xNN", a backslash
    // "\\", so that two names never give one label.
    QString Name;
    QString Address; // its IPv4 address, dotted ("192.168.1.10"), or empty when it has none
    // Octets counted since Orvalis started: they only grow while the process lives.
    uint64_t ReceivedBytes = 0;
    uint64_t SentBytes = 0;
    bool Up = false; // false once the adapter is marked not connected
    uint64_t SpeedBitsPerSecond = 0;
};

struct TMetricsQuota
{
    uint64_t UsedBytes = 0;
    // Unknown when no quota is set; then neither the limit nor the ratio is served.
    std::optional<uint64_t> LimitBytes;
    double UsedRatio = 0; // the quota page's percentage / 100
};

struct TMetricsSnapshot
{
    std::vector<TMetricsAdapter> Adapters;
    TMetricsQuota Download;
    TMetricsQuota Upload;
    QString Version;
    // When the poll read the interface table, in seconds since the epoch: a scraper sees a
    // stalled poll by its age.
    double LastPollTime = 0;
};
