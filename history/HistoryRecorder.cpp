#include "history/HistoryRecorder.h"

#include "platform/InterfaceName.h"

#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The times are written with any save that writes something, and at least this often while
// nothing else changes, so that an idle run writes nothing each minute.
constexpr qint64 TimesRewriteMs = 3600 * 1000;

// A counter below its last reading was reset, not wrapped: what it shows is what it counted
// since.
quint64 Difference(quint64 now, quint64 before)
{
    return now >= before ? now - before : now;
}

QString HardwareAddressText(const std::array<uint8_t, 8> &bytes, uint32_t length)
{
    length = std::min<uint32_t>(length, uint32_t(bytes.size()));
    QString text;
    for (uint32_t i = 0; i < length; ++i) {
        if (i > 0)
            text += u':';
        text += u"%1"_s.arg(bytes[i], 2, 16, QLatin1Char('0'));
    }
    return text;
}

// Of two baselines of one link in one boot, the later: its counters only grow, whatever the
// clock did between the readings.
bool Later(const TAdapterBaseline &a, const TAdapterBaseline &b)
{
    const quint64 octetsA = AddSaturated(a.InOctets, a.OutOctets);
    const quint64 octetsB = AddSaturated(b.InOctets, b.OutOctets);
    return octetsA != octetsB ? octetsA > octetsB : a.ReadAt > b.ReadAt;
}

bool SameBaseline(const TStoredAdapter &stored, const TStoredAdapter &current)
{
    // The time of the reading alone is no reason to write.
    return stored.HardwareAddress == current.HardwareAddress && stored.Loopback == current.Loopback
        && stored.Baseline && stored.Baseline->BootId == current.Baseline->BootId
        && stored.Baseline->Index == current.Baseline->Index
        && stored.Baseline->InOctets == current.Baseline->InOctets
        && stored.Baseline->OutOctets == current.Baseline->OutOctets;
}

QString LocalText(const QDateTime &at)
{
    return at.toLocalTime().toString(u"yyyy-MM-dd HH:mm"_s);
}

} // namespace

THistoryRecorder::THistoryRecorder(THistoryStore &store, QString bootId)
    : Store(store)
    , BootId(std::move(bootId))
{ }

bool THistoryRecorder::LoadStored()
{
    if (StoredLoaded)
        return true;
    if (!Store.IsOpen() && !Store.Open())
        return false;
    const auto stored = Store.StoredAdapters();
    if (!stored)
        return false;
    const auto times = Store.SaveTimes();
    if (!times)
        return false;
    for (const TStoredAdapter &adapter : *stored)
        Adapters[adapter.Name].Stored = adapter;
    FindHolders();
    for (auto it = Links.begin(); it != Links.end(); ++it) {
        if (const auto &first = it->Unresolved) {
            if (const TAdapterBaseline *baseline = BaselineOfLink(it.key()))
                CountSince(first->Name, *baseline, first->Reading, first->Day);
        }
        it->Unresolved.reset();
    }
    if (times->LastSave.isValid())
        WrittenTimes = Times = times;
    StoredLoaded = true;
    return true;
}

// Which name holds the stored baseline of each link of this boot.
void THistoryRecorder::FindHolders()
{
    Holders.clear();
    Stale.clear();
    if (BootId.isEmpty())
        return;
    for (auto it = Adapters.cbegin(); it != Adapters.cend(); ++it) {
        if (!it->Stored || !it->Stored->Baseline || it->Stored->Baseline->BootId != BootId)
            continue;
        const TAdapterBaseline &mine = *it->Stored->Baseline;
        const auto held = Holders.find(mine.Index);
        if (held == Holders.end()) {
            Holders.insert(mine.Index, it.key());
            continue;
        }
        // Saved under two names (by a version that took a renamed link for a new one): the
        // later reading holds, and the other name's baseline goes.
        if (Later(mine, *Adapters.constFind(*held)->Stored->Baseline)) {
            Stale << *held;
            *held = it.key();
        } else {
            Stale << it.key();
        }
    }
}

// The saved reading of this boot and this link: the kernel went on counting from there,
// whatever the link was called meanwhile.
const TAdapterBaseline *THistoryRecorder::BaselineOfLink(uint32_t index) const
{
    const auto holder = Holders.constFind(index);
    if (holder == Holders.cend())
        return nullptr;
    const auto adapter = Adapters.constFind(*holder);
    return &*adapter->Stored->Baseline;
}

void THistoryRecorder::CountSince(const QString &name, const TAdapterBaseline &baseline,
                                  const TReading &reading, QDate day)
{
    Count(name, day, Difference(reading.InOctets, baseline.InOctets),
          Difference(reading.OutOctets, baseline.OutOctets));
}

void THistoryRecorder::Count(const QString &name, QDate day, quint64 inOctets, quint64 outOctets)
{
    if (inOctets == 0 && outOctets == 0)
        return;
    auto &[received, sent] = Pending[{name, day}];
    received = AddSaturated(received, inOctets);
    sent = AddSaturated(sent, outOctets);
}

void THistoryRecorder::Poll(const TMIBIfArray &table, const QDateTime &now)
{
    const QDate day = now.toLocalTime().date();
    if (table.empty() || !day.isValid())
        return;
    // In UTC, so that a save turns it into a number without asking the time zone.
    const QDateTime readAt = QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch(), Qt::UTC);
    const bool firstPoll = Polls == 0;
    ++Polls;
    if (firstPoll)
        LoadStored();
    for (const TMibIfRow &row : table) {
        auto found = Links.find(row.dwIndex);
        const bool known = found != Links.end();
        // A steady poll makes no text: a link keeps the text of the name it was last read with.
        const bool named = known && found->NameBytes == row.Name;
        const QString name = named ? found->Name : InterfaceNameText(row.Name);
        if (name.isEmpty())
            continue;
        if (!known)
            found = Links.insert(row.dwIndex, TLink());
        TLink &link = *found;
        if (!named) {
            link.NameBytes = row.Name;
            link.Name = name;
        }
        const TReading reading{row.InOctets64, row.OutOctets64};
        if (known) {
            // The same link under its old name or a new one: what it carried since its last
            // reading goes to the name that it has now.
            Count(name, day, Difference(reading.InOctets, link.Last.InOctets),
                  Difference(reading.OutOctets, link.Last.OutOctets));
        } else if (!StoredLoaded && firstPoll) {
            // The store could not be read: its baselines are compared once it can.
            link.Unresolved = TLink::TUnresolved{name, reading, day};
        } else if (const TAdapterBaseline *baseline = BaselineOfLink(row.dwIndex)) {
            CountSince(name, *baseline, reading, day);
        } else if (!firstPoll) {
            // Made while the program runs: it counted from zero.
            Count(name, day, reading.InOctets, reading.OutOctets);
        }
        const bool loopback = row.dwType == IfTypeLoopback;
        if (!named || link.Loopback != loopback) {
            TAdapter &adapter = Adapters[name];
            adapter.Link = row.dwIndex;
            adapter.Loopback = loopback;
        }
        link.Last = reading;
        link.ReadAt = readAt;
        link.PhysAddr = row.bPhysAddr;
        link.PhysAddrLen = row.dwPhysAddrLen;
        link.Loopback = loopback;
        link.ReadInPoll = Polls;
    }
    DropGoneLinks(table.size());
}

// Links that went are kept until their last reading is saved, and dropped once they
// outnumber the table, so that churning links cannot grow the run without end.
void THistoryRecorder::DropGoneLinks(size_t tableSize)
{
    const qsizetype limit = 2 * qsizetype(tableSize) + 16;
    if (Links.size() <= std::max(limit, DropAbove))
        return;
    for (auto it = Links.begin(); it != Links.end();) {
        if (it->ReadInPoll != Polls && !it->Unresolved && SavedAsRead(it.key(), *it))
            it = Links.erase(it);
        else
            ++it;
    }
    // Links whose readings are not saved yet are looked at again once as many more came.
    DropAbove = Links.size() + limit;
}

// Whether nothing of the link waits for a save: its last reading is stored, or its name now
// belongs to another link and it can no longer be stored.
bool THistoryRecorder::SavedAsRead(uint32_t index, const TLink &link) const
{
    const auto adapter = Adapters.constFind(link.Name);
    if (adapter == Adapters.cend() || adapter->Link != index)
        return true;
    return adapter->Stored && SameBaseline(*adapter->Stored, Current(link.Name, index, link));
}

TStoredAdapter THistoryRecorder::Current(const QString &name, uint32_t index,
                                         const TLink &link) const
{
    return {name, HardwareAddressText(link.PhysAddr, link.PhysAddrLen), link.Loopback,
            TAdapterBaseline{BootId, index, link.Last.InOctets, link.Last.OutOctets, link.ReadAt}};
}

// The time of this save, and the time the history trusts: it follows the clock while the clock
// moves by plausible steps, and stays behind when it jumps forward, so that a clock set to a
// year far ahead prunes nothing; it never runs ahead of the clock.
TSaveTimes THistoryRecorder::NextTimes(const QDateTime &at)
{
    if (!Times)
        return {at, at};
    const qint64 step = Times->LastSave.msecsTo(at);
    QDateTime trusted = std::min(Times->Trusted, Times->LastSave);
    if (step <= ClockJumpMs) {
        trusted = std::min(step > 0 ? trusted.addMSecs(step) : trusted, at);
    } else if (JumpToldAfter != Times->LastSave) {
        JumpToldAfter = Times->LastSave;
        ClockNotice = u"the clock jumped forward from %1 to %2 since the usage history was last"
                      " saved; it counts under the clock's dates and keeps its days as of %3"_s.arg(
                          LocalText(Times->LastSave), LocalText(at),
                          trusted.toLocalTime().date().toString(Qt::ISODate));
    }
    return {at, trusted};
}

bool THistoryRecorder::Save(const QDateTime &now, std::vector<TAppUsageAddition> appAdditions)
{
    if (!LoadStored())
        return false;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch(), Qt::UTC);
    THistoryBatch batch;
    QSet<QString> written;
    for (auto it = Adapters.cbegin(); it != Adapters.cend(); ++it) {
        if (!it->Link)
            continue;
        // Only the link that has the name now: one that was renamed is saved under its new name.
        const auto link = Links.constFind(*it->Link);
        if (link == Links.cend() || link->Name != it.key())
            continue;
        const TStoredAdapter current = Current(it.key(), link.key(), *link);
        if (!it->Stored || !SameBaseline(*it->Stored, current)) {
            batch.Adapters.push_back(current);
            written.insert(it.key());
        }
    }
    // A link saved under another name (renamed since, in this run or while none ran) takes its
    // baseline along: the old name keeps none that a later run could count from again.
    QStringList released = Stale;
    for (const TStoredAdapter &adapter : batch.Adapters) {
        const QString holder = Holders.value(adapter.Baseline->Index);
        if (!holder.isEmpty() && holder != adapter.Name)
            released << holder;
    }
    for (const QString &name : released) {
        if (!written.contains(name)
            && std::find(batch.Released.begin(), batch.Released.end(), name)
                == batch.Released.end())
            batch.Released.push_back(name);
    }
    batch.Additions = PendingAdditions();
    batch.AppAdditions = std::move(appAdditions);

    const TSaveTimes times = NextTimes(at);
    const QDate pruneBefore = times.Trusted.toLocalTime().date().addYears(-KeptYears);
    if (pruneBefore != PrunedBefore)
        batch.PruneBefore = pruneBefore;
    const bool changes = !batch.Released.empty() || !batch.Adapters.empty()
        || !batch.Additions.empty() || !batch.AppAdditions.empty() || !batch.PruneBefore.isNull();
    if (changes || !WrittenTimes || std::abs(WrittenTimes->LastSave.msecsTo(at)) >= TimesRewriteMs)
        batch.Times = times;
    if (!Store.Save(batch))
        return false;
    Pending.clear();
    PrunedBefore = pruneBefore;
    Times = times;
    if (batch.Times)
        WrittenTimes = times;
    for (const QString &name : batch.Released) {
        if (auto &stored = Adapters[name].Stored)
            stored->Baseline.reset();
    }
    for (TStoredAdapter &saved : batch.Adapters)
        Adapters[saved.Name].Stored = std::move(saved);
    if (!batch.Released.empty() || !batch.Adapters.empty())
        FindHolders();
    return true;
}

QString THistoryRecorder::LastError() const
{
    return Store.LastError();
}

bool THistoryRecorder::HasPending() const
{
    return !Pending.isEmpty();
}

std::vector<TUsageAddition> THistoryRecorder::PendingAdditions() const
{
    std::vector<TUsageAddition> additions;
    additions.reserve(size_t(Pending.size()));
    for (auto it = Pending.cbegin(); it != Pending.cend(); ++it)
        additions.push_back({it.key().first, it.key().second, it->first, it->second});
    return additions;
}

bool THistoryRecorder::IsLoopback(const QString &adapter) const
{
    const auto found = Adapters.constFind(adapter);
    if (found == Adapters.cend())
        return false;
    if (found->Link || !found->Stored)
        return found->Loopback;
    return found->Stored->Loopback;
}

QString THistoryRecorder::TakeClockNotice()
{
    return std::exchange(ClockNotice, QString());
}
