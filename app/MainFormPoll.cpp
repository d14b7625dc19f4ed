#include "app/MainFormUnit.h"
#include "controls/TabSet.h"
#include "traffic/TrafficUnit.h"

void TMainForm::PollAdapters()
{
    TMIBIfArray table;
    IPHelper.GetInterfaceTable(table);

    for (int i = 0; i < TrafficTabs->Count(); ++i) {
        TTraffic *traffic = TrafficAt(i);
        // A disconnected record keeps its flag: it never counts as seen again.
        if (traffic->Connected)
            traffic->Seen = false;
    }

    for (const TMibIfRow &row : table) {
        if (TTraffic *traffic = FindTraffic(row.dwIndex)) {
            traffic->UpdateCounters(row.dwInOctets, row.dwOutOctets, row.dwSpeed);
            continue;
        }
        // The record's tab exists and is selected by the time the constructor returns; the
        // strip owns the record from then on.
        auto *traffic = new TTraffic(
            row, [this](TTraffic *sender) { AddTrafficTab(sender); }, IPHelper, Clock);
        traffic->Seen = true;
        traffic->OnFreeze = [this](TTraffic *sender) {
            TrafficFrozen(sender);
        };
        traffic->OnUnfreeze = [this](TTraffic *sender) {
            TrafficUnfrozen(sender);
        };
    }

    for (int i = 0; i < TrafficTabs->Count(); ++i) {
        TTraffic *traffic = TrafficAt(i);
        if (!traffic->Seen)
            traffic->MarkDisconnected();
    }

    if (TrafficTabs->Count() > 0 && FirstPoll) {
        FirstPoll = false;
        TrafficTabs->SetTabIndex(0);
    }

    RefreshDisplay();
}

TTraffic *TMainForm::FindTraffic(uint32_t index)
{
    for (int i = 0; i < TrafficTabs->Count(); ++i) {
        TTraffic *traffic = TrafficAt(i);
        if (traffic->InterfaceIndex == index) {
            traffic->Seen = true;
            return traffic;
        }
    }
    return nullptr;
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
        CurrentTraffic = selected >= 0 ? TrafficAt(selected) : nullptr;
        throw;
    }
}
