#pragma once

#include "history/HistoryStore.h"
#include "platform/IPHelper.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Turns each poll's 64-bit counters into octets per adapter and local day, whatever the
// window does with its own records, and keeps them until Save() writes them.
//
// An adapter is its interface name. A counter lower than its last reading was reset (the link
// was re-created or its driver reloaded): what it shows now is counted. The first reading of
// an adapter in a run counts the traffic since the store's baseline when that baseline is of
// the same boot and the same link (name and index), and nothing otherwise; an adapter that
// appears after the run's first poll was created meanwhile, and its whole counters count.
// Octets go to the day that the poll's clock says, whichever way the clock moved.
class THistoryRecorder
{
public:
    // bootId: the kernel's boot id (platform/BootId.h); empty when unknown, which matches no
    // saved boot.
    THistoryRecorder(THistoryStore &store, QString bootId);

    // The whole interface table of one poll, and the poll's local date and time. An empty
    // table (a failed read) counts nothing and is not the run's first poll.
    void Poll(const TMIBIfArray &table, const QDateTime &now);

    // Writes what was counted since the last save, with every adapter's last reading, in one
    // transaction, and removes the days older than three years once a day. A save that fails
    // keeps everything for the next one and says why in LastError().
    bool Save(const QDateTime &now);
    QString LastError() const;
    bool HasPending() const;
    // What was counted and not saved yet, by adapter name and day: what a view of the history
    // adds to the store's rows to show the traffic up to the last poll.
    std::vector<TUsageAddition> PendingAdditions() const;
    // Whether the adapter is the loopback, as the last poll or the store says.
    bool IsLoopback(const QString &adapter) const;

    static constexpr int KeptYears = 3;

private:
    struct TReading
    {
        uint32_t Index = 0;
        quint64 InOctets = 0;
        quint64 OutOctets = 0;
    };
    struct TAdapter
    {
        // As the poll reads it; made a text only when a save needs it.
        std::array<uint8_t, 8> PhysAddr{};
        uint32_t PhysAddrLen = 0;
        bool Loopback = false;
        std::optional<TReading> Last; // none until the adapter is read in this run
        QDateTime ReadAt;
        // What the store holds for it, as last read or written.
        std::optional<TStoredAdapter> Stored;
        // The run's first reading, while the store's baseline could not be read: it is
        // compared with that baseline once the store opens.
        std::optional<std::pair<TReading, QDate>> Unresolved;
    };

    bool LoadStored();
    bool Continues(const TAdapter &adapter, const TReading &reading) const;
    void CountSinceBaseline(const QString &name, const TAdapter &adapter, const TReading &reading,
                            QDate day);
    void Count(const QString &name, QDate day, quint64 inOctets, quint64 outOctets);
    TStoredAdapter Current(const QString &name, const TAdapter &adapter) const;

    THistoryStore &Store;
    QString BootId;
    QHash<QString, TAdapter> Adapters;
    // The name of each index as last read, kept so that a steady poll makes no text.
    QHash<uint32_t, std::pair<std::array<char, 16>, QString>> Names;
    bool StoredLoaded = false;
    bool FirstPollDone = false;
    // Octets not yet saved, per adapter and day.
    QMap<std::pair<QString, QDate>, std::pair<quint64, quint64>> Pending;
    QDate PrunedOn;
};
