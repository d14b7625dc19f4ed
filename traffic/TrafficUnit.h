#pragma once

#include "platform/Clock.h"
#include "platform/IPHelper.h"
#include "traffic/TrafficFormat.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>

class TTraffic;

// A handler that may be empty; an empty one is never called. The record passes itself.
using TTrafficNotify = std::function<void(TTraffic *sender)>;

// The statistics of one network adapter, fed one sample of its cumulative 32-bit octet
// counters per poll. The differences between samples are taken modulo 2^32, which keeps a
// wrapping system counter right; the two totals are kept in 64 bits so that a busy link
// never wraps them.
class TTraffic
{
public:
    // Reads the address table for the caption and takes the clock for the start time;
    // both must outlive the record. onTrafficCreated sees the complete record, last.
    TTraffic(const TMibIfRow &row, const TTrafficNotify &onTrafficCreated, TIPHelper &ipHelper,
             const TClock &clock);

    void UpdateCounters(uint32_t inOctets, uint32_t outOctets, uint32_t speed);
    void ResetCounters();
    void Freeze();
    void Unfreeze();
    void MarkDisconnected();

    // "Connected, Running" and the three other combinations.
    QString GetStatusText() const;
    // SecondsActive as hours:minutes:seconds, hours unbounded: "100:00:00".
    QString GetActiveForText() const;

    // The caption of the adapter with this index: its first IPv4 address in the sorted
    // address table, or "!not_found!".
    static QString GetIPForIndex(TIPHelper &ipHelper, uint32_t index);

    QString IP;
    QString MAC;
    uint32_t OctInSec = 0;
    uint64_t TotalIN = 0;
    uint32_t PeakINSec = 0;
    uint32_t InterfaceIndex = 0;
    uint32_t InSamples = 0;
    uint32_t SecondsActive = 0;
    uint32_t LastInOctets = 0;
    QString Description;
    uint64_t TotalOUT = 0;
    uint32_t PeakOUTSec = 0;
    uint32_t OctOUTSec = 0;
    uint32_t LastOutOctets = 0;
    uint32_t OutSamples = 0;
    uint32_t AvgINSec = 0;
    uint32_t AvgOUTSec = 0;
    QDateTime StartedAt;
    bool Running = true;
    TTrafficNotify OnFreeze;
    TTrafficNotify OnUnfreeze;
    bool Connected = true;
    bool Seen = false;
    uint32_t Speed = 0;

private:
    const TClock &Clock;
};
