#include "history/HistoryRecorder.h"

#include <cstring>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

quint64 AddSaturated(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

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
    for (const TStoredAdapter &adapter : *stored) {
        TAdapter &known = Adapters[adapter.Name];
        known.Stored = adapter;
        if (known.Unresolved && Continues(known, known.Unresolved->first))
            CountSinceBaseline(adapter.Name, known, known.Unresolved->first,
                               known.Unresolved->second);
    }
    for (TAdapter &adapter : Adapters)
        adapter.Unresolved.reset();
    StoredLoaded = true;
    return true;
}

// The saved reading is of this boot and this link: the kernel went on counting from there.
bool THistoryRecorder::Continues(const TAdapter &adapter, const TReading &reading) const
{
    if (!adapter.Stored || !adapter.Stored->Baseline || BootId.isEmpty())
        return false;
    const TAdapterBaseline &baseline = *adapter.Stored->Baseline;
    return baseline.BootId == BootId && baseline.Index == reading.Index;
}

void THistoryRecorder::CountSinceBaseline(const QString &name, const TAdapter &adapter,
                                          const TReading &reading, QDate day)
{
    const TAdapterBaseline &baseline = *adapter.Stored->Baseline;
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
    const bool firstPoll = !FirstPollDone;
    FirstPollDone = true;
    if (firstPoll)
        LoadStored();
    // Links that went leave their names behind: they are dropped once they outnumber the
    // table, so that churning links cannot grow the cache without end.
    if (Names.size() > 2 * qsizetype(table.size()) + 16)
        Names.clear();
    for (const TMibIfRow &row : table) {
        // A steady poll makes no text: each index keeps the name it was last read with.
        auto &[bytes, name] = Names[row.dwIndex];
        if (name.isNull() || bytes != row.Name) {
            bytes = row.Name;
            name = QString::fromUtf8(row.Name.data(),
                                     qsizetype(strnlen(row.Name.data(), row.Name.size())));
        }
        if (name.isEmpty())
            continue;
        const TReading reading{row.dwIndex, row.InOctets64, row.OutOctets64};
        TAdapter &adapter = Adapters[name];
        if (adapter.Last) {
            if (adapter.Last->Index != reading.Index) {
                // Another link under the same name: it counted from zero since it was made.
                Count(name, day, reading.InOctets, reading.OutOctets);
            } else {
                Count(name, day, Difference(reading.InOctets, adapter.Last->InOctets),
                      Difference(reading.OutOctets, adapter.Last->OutOctets));
            }
        } else if (!StoredLoaded && firstPoll) {
            // The store could not be read: its baseline is compared once it can.
            adapter.Unresolved = {reading, day};
        } else if (Continues(adapter, reading)) {
            CountSinceBaseline(name, adapter, reading, day);
        } else if (!firstPoll) {
            // Made while the program runs: it counted from zero.
            Count(name, day, reading.InOctets, reading.OutOctets);
        }
        adapter.Last = reading;
        adapter.ReadAt = readAt;
        adapter.PhysAddr = row.bPhysAddr;
        adapter.PhysAddrLen = row.dwPhysAddrLen;
        adapter.Loopback = row.dwType == IfTypeLoopback;
    }
}

TStoredAdapter THistoryRecorder::Current(const QString &name, const TAdapter &adapter) const
{
    return {name, HardwareAddressText(adapter.PhysAddr, adapter.PhysAddrLen), adapter.Loopback,
            TAdapterBaseline{BootId, adapter.Last->Index, adapter.Last->InOctets,
                             adapter.Last->OutOctets, adapter.ReadAt}};
}

bool THistoryRecorder::Save(const QDateTime &now)
{
    if (!LoadStored())
        return false;
    THistoryBatch batch;
    for (auto it = Adapters.cbegin(); it != Adapters.cend(); ++it) {
        if (!it->Last)
            continue;
        const TStoredAdapter current = Current(it.key(), *it);
        // The time of the reading alone is no reason to write.
        const auto same = [&](const TStoredAdapter &stored) {
            return stored.HardwareAddress == current.HardwareAddress
                && stored.Loopback == current.Loopback && stored.Baseline
                && stored.Baseline->BootId == current.Baseline->BootId
                && stored.Baseline->Index == current.Baseline->Index
                && stored.Baseline->InOctets == current.Baseline->InOctets
                && stored.Baseline->OutOctets == current.Baseline->OutOctets;
        };
        if (!it->Stored || !same(*it->Stored))
            batch.Adapters.push_back(current);
    }
    batch.Additions = PendingAdditions();
    const QDate today = now.toLocalTime().date();
    if (PrunedOn != today)
        batch.PruneBefore = today.addYears(-KeptYears);
    if (!Store.Save(batch))
        return false;
    Pending.clear();
    PrunedOn = today;
    for (TStoredAdapter &saved : batch.Adapters)
        Adapters[saved.Name].Stored = std::move(saved);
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
    if (found->Last || !found->Stored)
        return found->Loopback;
    return found->Stored->Loopback;
}
