#include "app/MainFormUnit.h"

#include "app/MetricsFeed.h"
#include "controls/velSimScope.h"
#include "traffic/TrafficUnit.h"

#include <algorithm>
#include <cmath>

void TMainForm::PollAdapters()
{
    TMIBIfArray table;
    IPHelper.GetInterfaceTable(table);
    // Read only if this poll meets a new adapter, and then once for all of them.
    const TAddressBook addresses(IPHelper);

    for (int i = 0; i < TrafficTabs->Count(); ++i) {
        TTraffic *traffic = TrafficTabs->Object(i);
        // A disconnected record keeps its flag: it never counts as seen again.
        if (traffic->Connected)
            traffic->Seen = false;
    }

    for (const TMibIfRow &row : table) {
        if (TTraffic *traffic = FindTraffic(row.dwIndex)) {
            traffic->UpdateCounters(row.dwInOctets, row.dwOutOctets, row.dwSpeed);
            continue;
        }
        TTraffic *traffic = NewTraffic(row, addresses);
        traffic->Seen = true;
        traffic->OnFreeze = [this](TTraffic *sender) {
            TrafficFrozen(sender);
        };
        traffic->OnUnfreeze = [this](TTraffic *sender) {
            TrafficUnfrozen(sender);
        };
    }

    for (int i = 0; i < TrafficTabs->Count(); ++i) {
        TTraffic *traffic = TrafficTabs->Object(i);
        if (!traffic->Seen)
            traffic->MarkDisconnected();
    }

    if (TrafficTabs->Count() > 0 && FirstPoll) {
        FirstPoll = false;
        TrafficTabs->SetTabIndex(0);
    }

    RefreshDisplay();
    PollHistory(table);
    PollApplications(table);
    FeedMetrics(table);
}

namespace {

uint64_t Octets(long double value)
{
    return value > 0 ? uint64_t(std::min(value, 1.8e19L)) : 0;
}

} // namespace

void TMainForm::FeedMetrics(const TMIBIfArray &table)
{
    if (!Metrics || !Metrics->Running())
        return;
    const auto quota = [](long double used, bool counts, long double limit, int percent) {
        TMetricsQuota served;
        served.UsedBytes = Octets(used);
        if (counts) {
            served.LimitBytes = Octets(limit);
            served.UsedRatio = percent / 100.0;
        }
        return served;
    };
    Metrics->Poll(
        table,
        [this](uint32_t index) -> const TTraffic * {
            const auto found = Records.find(index);
            return found == Records.end() ? nullptr : found->second.get();
        },
        quota(DownloadTotalToStore(), DownloadCounts(), DownloadQuota, SimScope->Position2()),
        quota(UploadTotalToStore(), UploadCounts(), UploadQuota, SimScope->Position()), Clock.Now(),
        Clock.Elapsed());
}

// Records holds exactly the records of the strip's tabs, so the index finds the one a scan
// of the tabs would, without the scan.
TTraffic *TMainForm::FindTraffic(uint32_t index)
{
    const auto found = Records.find(index);
    if (found == Records.end() || !found->second)
        return nullptr;
    found->second->Seen = true;
    return found->second.get();
}

// The record's tab exists and is selected by the time its constructor returns; from then on
// the record belongs to Records, for as long as its tab lives.
TTraffic *TMainForm::NewTraffic(const TMibIfRow &row, const TAddressBook &addresses)
{
    // Room for the record before it exists, so that storing it cannot fail once its tab is up.
    Records.try_emplace(row.dwIndex);
    std::unique_ptr<TTraffic> traffic;
    try {
        traffic = std::make_unique<TTraffic>(
            row, [this](TTraffic *sender) { AddTrafficTab(sender); }, addresses, Clock);
    } catch (...) {
        Records.erase(row.dwIndex);
        throw;
    }
    std::unique_ptr<TTraffic> &slot = Records[row.dwIndex];
    slot = std::move(traffic);
    return slot.get();
}

void TMainForm::ClearTrafficTabs()
{
    TrafficTabs->Clear();
    Records.clear();
}

void TMainForm::AddTrafficTab(TTraffic *sender)
{
    TrafficTabs->AddTab(sender->IP, sender);
    try {
        TrafficTabs->SetTabIndex(TrafficTabs->Count() - 1);
    } catch (...) {
        // The record's creation fails with this error and frees it: no tab may point to it
        // afterwards, and the current record stays the selected tab's.
        TrafficTabs->DeleteTab(TrafficTabs->Count() - 1);
        const int selected = TrafficTabs->TabIndex();
        CurrentTraffic = selected >= 0 ? TrafficTabs->Object(selected) : nullptr;
        throw;
    }
}
