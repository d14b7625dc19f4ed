#pragma once

#include "history/HistoryStore.h"
#include "platform/IPHelper.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Turns each poll's 64-bit counters into octets per adapter and local day, whatever the
// window does with its own records, and keeps them until Save() writes them.
//
// An adapter is its interface name; a link is its index, which stays while the machine runs
// whatever the link is called. The octets of a poll go to the name that the link has at that
// poll, so a renamed link goes on counting under its new name from its last reading. A counter
// lower than its last reading was reset (the link was re-created or its driver reloaded): what
// it shows now is counted. The first reading of a link in a run counts the traffic since the
// store's baseline of the same boot and the same index, under whichever name that baseline was
// saved, and nothing otherwise; a link that appears after the run's first poll was created
// meanwhile, and its whole counters count. Octets go to the day that the poll's clock says,
// whichever way the clock moved.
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
    // transaction, and removes the days more than three years older than the time the history
    // trusts. A save that fails keeps everything for the next one and says why in
    // LastError().
    // The applications' rows go into the same transaction.
    bool Save(const QDateTime &now, std::vector<TAppUsageAddition> appAdditions = {});
    QString LastError() const;
    bool HasPending() const;
    // What was counted and not saved yet, by adapter name and day: what a view of the history
    // adds to the store's rows to show the traffic up to the last poll.
    std::vector<TUsageAddition> PendingAdditions() const;
    // Whether the adapter is the loopback, as the last poll or the store says.
    bool IsLoopback(const QString &adapter) const;
    // One line when a save found that the clock had jumped forward since the save before it,
    // once for each jump; empty otherwise. The call clears it.
    QString TakeClockNotice();

    static constexpr int KeptYears = 3;
    // A clock that moved forward by more than this between two saves jumped: the history goes
    // on trusting the time of the earlier save, and prunes nothing by the clock's new time.
    static constexpr qint64 ClockJumpMs = 3 * 24 * 3600 * qint64(1000);

private:
    struct TReading
    {
        quint64 InOctets = 0;
        quint64 OutOctets = 0;
    };
    // A link read in this run, by its index.
    struct TLink
    {
        // Its name as the kernel gives it, and the text made of it once.
        std::array<char, 16> NameBytes{};
        QString Name;
        TReading Last;
        QDateTime ReadAt;
        // As the poll reads it; made a text only when a save needs it.
        std::array<uint8_t, 8> PhysAddr{};
        uint32_t PhysAddrLen = 0;
        bool Loopback = false;
        quint64 ReadInPoll = 0;
        // The run's first reading, while the store's baselines could not be read: compared
        // with them once the store opens, and counted under the name it was read with.
        struct TUnresolved
        {
            QString Name;
            TReading Reading;
            QDate Day;
        };
        std::optional<TUnresolved> Unresolved;
    };
    struct TAdapter
    {
        // The index of the link that last had this name in this run.
        std::optional<uint32_t> Link;
        bool Loopback = false; // as last read
        // What the store holds for it, as last read or written.
        std::optional<TStoredAdapter> Stored;
    };

    bool LoadStored();
    void FindHolders();
    const TAdapterBaseline *BaselineOfLink(uint32_t index) const;
    void CountSince(const QString &name, const TAdapterBaseline &baseline, const TReading &reading,
                    QDate day);
    void Count(const QString &name, QDate day, quint64 inOctets, quint64 outOctets);
    TStoredAdapter Current(const QString &name, uint32_t index, const TLink &link) const;
    bool SavedAsRead(uint32_t index, const TLink &link) const;
    void DropGoneLinks(size_t tableSize);
    TSaveTimes NextTimes(const QDateTime &at);

    THistoryStore &Store;
    QString BootId;
    QHash<uint32_t, TLink> Links;
    QHash<QString, TAdapter> Adapters;
    // The name whose stored baseline is of this boot and of each link index; and names whose
    // baselines are of a link that another name holds, dropped by the next save.
    QHash<uint32_t, QString> Holders;
    QStringList Stale;
    qsizetype DropAbove = 0;
    bool StoredLoaded = false;
    quint64 Polls = 0; // the polls that read a table
    // Octets not yet saved, per adapter and day.
    QMap<std::pair<QString, QDate>, std::pair<quint64, quint64>> Pending;
    QDate PrunedBefore;
    // As the store holds them, and as the last save found them.
    std::optional<TSaveTimes> WrittenTimes;
    std::optional<TSaveTimes> Times;
    QDateTime JumpToldAfter;
    QString ClockNotice;
};
