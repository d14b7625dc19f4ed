#include "app/MainFormUnit.h"
#include "controls/TabSet.h"
#include "platform/AutoRun.h"
#include "support/CapturedMessages.h"
#include "support/Fakes.h"
#include "traffic/TrafficUnit.h"

#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ORVALIS_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVALIS_SOAK_ASAN 1
#endif
#endif
#ifdef ORVALIS_SOAK_ASAN
// The sanitizer's own count of live heap bytes (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace Qt::StringLiterals;

namespace {

// A million polls in the plain build; the sanitizer build runs some ten times slower, and
// the suite runs it too, so fewer there. ORVALIS_SOAK_POLLS sets any other count.
#ifdef ORVALIS_SOAK_ASAN
constexpr long DefaultPolls = 60'000;
#else
constexpr long DefaultPolls = 1'000'000;
#endif

long SoakPolls()
{
    const char *text = std::getenv("ORVALIS_SOAK_POLLS");
    const long polls = text ? std::strtol(text, nullptr, 10) : 0;
    return polls > 0 ? polls : DefaultPolls;
}

// The memory the run holds. Under AddressSanitizer the resident set keeps every freed block in
// quarantine for a while, so there the allocator's count of live bytes stands for it.
long MemoryInUse()
{
#ifdef ORVALIS_SOAK_ASAN
    return long(__sanitizer_get_current_allocated_bytes());
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return -1;
#endif
}

// splitmix64: the same sequence from the same seed with any standard library.
class TRandom
{
public:
    explicit TRandom(uint64_t seed)
        : State(seed)
    { }
    uint64_t Next()
    {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t bound) { return uint32_t(Next() % bound); }
    bool OneIn(uint32_t chances) { return Below(chances) == 0; }

private:
    uint64_t State;
};

// What the window must hold for one index, worked out from the rules of the poll alone.
struct TExpected
{
    bool Connected = true;
    bool Running = true;
    uint32_t LastIn = 0, LastOut = 0;
    uint64_t TotalIN = 0, TotalOUT = 0;
    bool Counted = false; // in the last poll, with these per-interval counts
    uint32_t OctInSec = 0, OctOUTSec = 0;
};

// Adapters come and go at random (an index may come back while the tab of its earlier
// adapter is still there), their counters run, wrap and start again from zero, and the user
// now and then picks a tab, freezes, clears, removes the disconnected tabs or resets the page.
class PollSoakTest
    : public ::testing::Test
    , protected TCapturedMessages
{
protected:
    static constexpr uint32_t IndexPool = 96; // indexes 1..96
    static constexpr size_t MaxAlive = 64;

    void SetUp() override
    {
        ASSERT_TRUE(Folder.isValid());
        Form = std::make_unique<TMainForm>(TMainFormServices{
            Tables, Clock, TFormatSettings(), Folder.filePath(u"orvalis"_s), Autostart, [] {
                return false;
            }});
        Form->Timer->stop();
        Form->VerifyMax->stop();
    }
    void TearDown() override { Form.reset(); }

    void Appear()
    {
        uint32_t index;
        do
            index = 1 + Random.Below(IndexPool);
        while (Alive(index));
        TMibIfRow row = TFakeIPHelper::Row(index, uint32_t(Random.Next()), uint32_t(Random.Next()));
        // Somewhere in the table, as the system lists a new link among the others.
        const size_t at = Random.Below(uint32_t(Tables.Interfaces.size() + 1));
        Tables.Interfaces.insert(Tables.Interfaces.begin() + long(at), row);
        if (Random.OneIn(2))
            Tables.AddAddress(index, 10, 0, uint8_t(index >> 8), uint8_t(index));
    }

    void Vanish()
    {
        const size_t at = Random.Below(uint32_t(Tables.Interfaces.size()));
        const uint32_t index = Tables.Interfaces[at].dwIndex;
        Tables.Interfaces.erase(Tables.Interfaces.begin() + long(at));
        std::erase_if(Tables.Addresses,
                      [index](const TMibIPAddrRow &row) { return row.dwIndex == index; });
    }

    bool Alive(uint32_t index) const
    {
        for (const TMibIfRow &row : Tables.Interfaces)
            if (row.dwIndex == index)
                return true;
        return false;
    }

    void Run(uint32_t &counter)
    {
        const uint32_t kind = Random.Below(1000);
        if (kind < 2)
            counter = Random.Below(1000); // the driver started again
        else if (kind < 4)
            counter = 0xFFFFFFFFu - Random.Below(1 << 16); // about to wrap
        else if (kind < 700)
            counter += Random.Below(1 << 20);
    }

    void ChangeTable()
    {
        if (Tables.Interfaces.size() < MaxAlive && Random.OneIn(8))
            Appear();
        if (!Tables.Interfaces.empty() && Random.OneIn(8))
            Vanish();
        for (TMibIfRow &row : Tables.Interfaces) {
            Run(row.dwInOctets);
            Run(row.dwOutOctets);
            if (Random.OneIn(5000))
                row.dwSpeed = Random.OneIn(2) ? 1000000000 : 0;
        }
    }

    // The poll's rules applied to the table the poll reads.
    void ExpectPoll()
    {
        std::set<uint32_t> present;
        for (const TMibIfRow &row : Tables.Interfaces) {
            present.insert(row.dwIndex);
            const auto found = Expected.find(row.dwIndex);
            if (found == Expected.end()) {
                TExpected &record = Expected[row.dwIndex];
                record.LastIn = row.dwInOctets;
                record.LastOut = row.dwOutOctets;
                continue;
            }
            TExpected &record = found->second;
            record.Counted = record.Running;
            if (!record.Running)
                continue;
            record.OctInSec = row.dwInOctets - record.LastIn;
            record.OctOUTSec = row.dwOutOctets - record.LastOut;
            record.TotalIN += record.OctInSec;
            record.TotalOUT += record.OctOUTSec;
            record.LastIn = row.dwInOctets;
            record.LastOut = row.dwOutOctets;
        }
        for (auto &[index, record] : Expected) {
            if (!present.count(index)) {
                record.Connected = false;
                record.Running = false;
                record.Counted = false;
            }
        }
    }

    // What the user does now and then between two polls, through the window's own handlers
    // and only with the buttons the page shows.
    void ActLikeAUser()
    {
        TTabSet &strip = *Form->TrafficTabs;
        if (strip.Count() > 0 && Random.OneIn(50))
            strip.SetTabIndex(int(Random.Below(uint32_t(strip.Count()))));
        TTraffic *current = Form->CurrentTraffic;
        if (current && Random.OneIn(1000)) {
            QPushButton *button = current->Running ? Form->FreezeButton : Form->UnFreezeButton;
            if (!button->isHidden() && button->isEnabled()) {
                Expected[current->InterfaceIndex].Running = !current->Running;
                current->Running ? Form->FreezeButtonClick() : Form->UnFreezeButtonClick();
            }
        }
        if (current && !Form->ClearCountersButton->isHidden() && Random.OneIn(3000)) {
            TExpected &record = Expected[current->InterfaceIndex];
            record.TotalIN = record.TotalOUT = 0;
            record.Counted = false;
            Form->ClearCountersButtonClick();
        }
        if (Random.OneIn(200))
            RemoveDisconnectedTabs();
        if (Random.OneIn(20000)) {
            Form->ResetDisplay();
            Expected.clear();
        }
    }

    void RemoveDisconnectedTabs()
    {
        TTabSet &strip = *Form->TrafficTabs;
        for (int tab = strip.Count() - 1; tab >= 0; --tab) {
            if (tab >= strip.Count() || Form->TrafficTabs->Object(tab)->Connected)
                continue;
            strip.SetTabIndex(tab);
            if (Form->RemoveInactiveButton->isHidden())
                continue;
            Expected.erase(Form->CurrentTraffic->InterfaceIndex);
            Form->RemoveInactiveButtonClick();
        }
    }

    // The first broken invariant, or an empty string.
    std::string Fault()
    {
        std::ostringstream fault;
        const TTabSetOf<TTraffic> &strip = *Form->TrafficTabs;
        const int selected = strip.TabIndex();
        if (Form->CurrentTraffic != (selected >= 0 ? strip.Object(selected) : nullptr))
            return "CurrentTraffic is not the selected tab's record";
        if (size_t(strip.Count()) != Expected.size()) {
            fault << strip.Count() << " tabs for " << Expected.size() << " expected records";
            return fault.str();
        }
        for (int tab = 0; tab < strip.Count(); ++tab) {
            TTraffic *traffic = strip.Object(tab);
            const uint32_t index = traffic->InterfaceIndex;
            const auto found = Expected.find(index);
            if (found == Expected.end() || Form->FindTraffic(index) != traffic) {
                fault << "tab " << tab << " holds index " << index
                      << ", which has no record of its own or none expected";
                return fault.str();
            }
            const TExpected &record = found->second;
            if (traffic->Connected != record.Connected) {
                fault << "index " << index << " connected " << traffic->Connected << ", expected "
                      << record.Connected;
                return fault.str();
            }
            if (traffic->TotalIN != record.TotalIN || traffic->TotalOUT != record.TotalOUT
                || (record.Counted
                    && (traffic->OctInSec != record.OctInSec
                        || traffic->OctOUTSec != record.OctOUTSec))) {
                fault << "index " << index << " totals " << traffic->TotalIN << "/"
                      << traffic->TotalOUT << " (last " << traffic->OctInSec << "/"
                      << traffic->OctOUTSec << "), expected " << record.TotalIN << "/"
                      << record.TotalOUT << " (last " << record.OctInSec << "/" << record.OctOUTSec
                      << ")";
                return fault.str();
            }
        }
        // Every index with a record has exactly one tab: with as many tabs as expected records
        // and each tab's index expected, the indexes are distinct and no record lacks a tab.
        for (uint32_t index = 1; index <= IndexPool; ++index) {
            if ((Form->FindTraffic(index) != nullptr) != (Expected.count(index) != 0)) {
                fault << "index " << index << " is found in the index without its tab";
                return fault.str();
            }
        }
        return {};
    }

    QTemporaryDir Folder;
    TAutoRunStore Autostart{Folder.filePath(u"autostart"_s)};
    TFakeIPHelper Tables;
    TFakeClock Clock;
    std::unique_ptr<TMainForm> Form;
    TRandom Random{20261215};
    std::map<uint32_t, TExpected> Expected;
};

TEST_F(PollSoakTest, RandomAdaptersKeepTheFormConsistentWithFlatMemory)
{
    const long polls = SoakPolls();
    const long warmUp = polls / 5;
    long memoryAfterWarmUp = 0;
    for (long poll = 0; poll < polls; ++poll) {
        if (poll == warmUp)
            memoryAfterWarmUp = MemoryInUse();
        ChangeTable();
        ExpectPoll();
        Form->PollAdapters();
        const std::string fault = Fault();
        ASSERT_EQ(fault, "") << "after poll " << poll + 1;
        ActLikeAUser();
        ASSERT_EQ(Fault(), "") << "after the user's action that followed poll " << poll + 1;
    }
    const long memoryAtEnd = MemoryInUse();
    RecordProperty("MemoryAfterWarmUp", std::to_string(memoryAfterWarmUp));
    RecordProperty("MemoryAtEnd", std::to_string(memoryAtEnd));
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(u'\n').toStdString();
    EXPECT_TRUE(Notices.isEmpty()) << Notices.join(u'\n').toStdString();
    // The strip and the records stay as large as the adapters that come and go: what grows
    // after the warm-up is a leak or a structure that never shrinks.
    EXPECT_LE(memoryAtEnd - memoryAfterWarmUp, 2l << 20)
        << "from " << memoryAfterWarmUp << " bytes after " << warmUp << " polls to " << memoryAtEnd
        << " after " << polls;
}

} // namespace
