#include "traffic/TrafficUnit.h"

#include <algorithm>

namespace {

// How many of the first `count` bytes form whole UTF-8 characters: a character cut at the
// end of the field is left out rather than shown as garbage.
size_t WholeCharacters(const char *bytes, size_t count)
{
    size_t start = count;
    // Back to the first byte of the last character (at most 4 bytes long).
    while (start > 0 && count - start < 4 && (uint8_t(bytes[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return count;
    const auto lead = uint8_t(bytes[start - 1]);
    const size_t length = lead >= 0xF8 ? 1
        : lead >= 0xF0                 ? 4
        : lead >= 0xE0                 ? 3
        : lead >= 0xC0                 ? 2
                                       : 1;
    return count - (start - 1) < length ? start - 1 : count;
}

// The description as the system gives it, in its own encoding (UTF-8): dwDescrLen counts the
// terminating zero, and blanks and control characters around the text are dropped.
QString DescriptionOf(const TMibIfRow &row)
{
    const uint32_t length = row.dwDescrLen > 0 ? row.dwDescrLen - 1 : 0;
    const size_t count
        = WholeCharacters(row.bDescr.data(), std::min<size_t>(length, row.bDescr.size()));
    QString text = QString::fromUtf8(row.bDescr.data(), static_cast<qsizetype>(count));
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first).unicode() <= 32)
        ++first;
    while (last > first && text.at(last - 1).unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

} // namespace

TAddressBook::TAddressBook(TIPHelper &ipHelper)
    : IPHelper(ipHelper)
{ }

QString TAddressBook::CaptionFor(uint32_t index) const
{
    if (!Read) {
        Read = true;
        TMibIPAddrArray table;
        IPHelper.GetIPAddressTable(table);
        // The table is sorted by address: the first row of an interface names it.
        for (const TMibIPAddrRow &row : table)
            FirstAddress.try_emplace(row.dwIndex, row.dwAddr);
    }
    const auto found = FirstAddress.find(index);
    return found == FirstAddress.end() ? QStringLiteral("!not_found!")
                                       : IPAddressToText(found->second);
}

TTraffic::TTraffic(const TMibIfRow &row, const TTrafficNotify &onTrafficCreated,
                   TIPHelper &ipHelper, const TClock &clock)
    : TTraffic(row, onTrafficCreated, TAddressBook(ipHelper), clock)
{ }

TTraffic::TTraffic(const TMibIfRow &row, const TTrafficNotify &onTrafficCreated,
                   const TAddressBook &addresses, const TClock &clock)
    : Clock(clock)
{
    Running = true;
    Connected = true;
    InterfaceIndex = row.dwIndex;
    IP = GetIPForIndex(addresses, row.dwIndex);
    MAC = MacAddressToText(row.bPhysAddr, row.dwPhysAddrLen);
    Description = DescriptionOf(row);
    LastInOctets = row.dwInOctets;
    LastOutOctets = row.dwOutOctets;
    StartedAt = Clock.Now();
    Speed = row.dwSpeed;
    if (onTrafficCreated)
        onTrafficCreated(this);
}

void TTraffic::UpdateCounters(uint32_t inOctets, uint32_t outOctets, uint64_t speed)
{
    ++SecondsActive;
    if (!Running)
        return;
    Speed = speed;

    // Unsigned subtraction is the modulo-2^32 difference: a wrapped or reset counter still
    // gives a (large) positive count, which is taken as traffic. The average never exceeds
    // the largest interval, so it fits 32 bits although the total does not.
    const auto count = [](uint32_t now, uint32_t &last, uint32_t &perSec, uint64_t &total,
                          uint32_t &samples, uint32_t &peak, uint32_t &average) {
        perSec = now - last;
        total += perSec;
        if (perSec > 0)
            ++samples;
        if (perSec > peak)
            peak = perSec;
        average = samples != 0 ? uint32_t(total / samples) : 0;
        last = now;
    };
    count(inOctets, LastInOctets, OctInSec, TotalIN, InSamples, PeakINSec, AvgINSec);
    count(outOctets, LastOutOctets, OctOUTSec, TotalOUT, OutSamples, PeakOUTSec, AvgOUTSec);
}

void TTraffic::ResetCounters()
{
    StartedAt = Clock.Now();
    SecondsActive = 0;
    InSamples = 0;
    OutSamples = 0;
    TotalIN = 0;
    TotalOUT = 0;
    OctInSec = 0;
    OctOUTSec = 0;
    PeakINSec = 0;
    PeakOUTSec = 0;
    // The averages stay until the next counted update recomputes them.
}

void TTraffic::Freeze()
{
    Running = false;
    if (OnFreeze)
        OnFreeze(this);
}

void TTraffic::Unfreeze()
{
    Running = true;
    if (OnUnfreeze)
        OnUnfreeze(this);
}

void TTraffic::MarkDisconnected()
{
    Connected = false;
    Running = false;
}

QString TTraffic::GetIPForIndex(TIPHelper &ipHelper, uint32_t index)
{
    return TAddressBook(ipHelper).CaptionFor(index);
}

QString TTraffic::GetIPForIndex(const TAddressBook &addresses, uint32_t index)
{
    return addresses.CaptionFor(index);
}

QString TTraffic::GetStatusText() const
{
    QString text = Connected ? QStringLiteral("Connected") : QStringLiteral("NOT connected");
    text.append(Running ? QStringLiteral(", Running") : QStringLiteral(", NOT running"));
    return text;
}

QString TTraffic::GetActiveForText() const
{
    const uint32_t hours = SecondsActive / 3600;
    const uint32_t minutes = (SecondsActive - hours * 3600) / 60;
    const uint32_t seconds = SecondsActive - hours * 3600 - minutes * 60;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QChar(u'0'))
        .arg(minutes, 2, 10, QChar(u'0'))
        .arg(seconds, 2, 10, QChar(u'0'));
}
