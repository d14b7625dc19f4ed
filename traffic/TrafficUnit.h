#pragma once

#include "platform/Clock.h"
#include "platform/IPHelper.h"
#include "traffic/TrafficFormat.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <unordered_map>

class TTraffic;

// The caption of each interface: its first IPv4 address in the sorted address table. The
// table is read on the first question and once only, so that a poll that meets many new
// adapters reads it once and finds each caption without a search.
class TAddressBook
{
public:
    explicit TAddressBook(TIPHelper &ipHelper);

    // "192.168.  1. 10", or "!not_found!" for an interface without an address.
    QString CaptionFor(uint32_t index) const;

private:
    TIPHelper &IPHelper;
    mutable bool Read = false;
    mutable std::unordered_map<uint32_t, uint32_t> FirstAddress;
};

// A handler that may be empty; an empty one is never called. The record passes itself.
using TTrafficNotify = std::function<void(TTraffic *sender)>;

// The statistics of one network adapter, fed one sample of its cumulative 32-bit octet
// counters per poll. The differences between samples are taken modulo 2^32, which keeps a
// wrapping system counter right; the two totals are kept in 64 bits so that a busy link
// never wraps them.
class TTraffic
{
public:
    // Takes its caption from the address table and its start time from the clock, which
    // must outlive the record. onTrafficCreated sees the complete record, last.
    TTraffic(const TMibIfRow &row, const TTrafficNotify &onTrafficCreated,
             const TAddressBook &addresses, const TClock &clock);
    // The same, reading the address table afresh for this record alone.
    TTraffic(const TMibIfRow &row, const TTrafficNotify &onTrafficCreated, TIPHelper &ipHelper,
             const TClock &clock);

    void UpdateCounters(uint32_t inOctets, uint32_t outOctets, uint64_t speed);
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
    static QString GetIPForIndex(const TAddressBook &addresses, uint32_t index);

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
    uint64_t Speed = 0; // bits per second, wider than the design's 32 bits: links are faster

private:
    const TClock &Clock;
};
