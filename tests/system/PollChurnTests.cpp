#include "app/MainFormUnit.h"
#include "controls/ErrorReport.h"
#include "platform/AutoRun.h"
#include "platform/Clock.h"
#include "platform/NetlinkIPHelper.h"
#include "support/CapturedMessages.h"
#include "support/NetNamespace.h"
#include "traffic/TrafficUnit.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The links that a background thread adds and deletes, in rounds, while the window polls. It
// tells which indexes exist for sure (added, and their deletion not yet begun) and which are
// gone for sure; each round waits for two polls after its links are there, so that the window
// meets every one of them. (The kernel gives each new link an index never used before.)
class TLinkChurn
{
public:
    static constexpr int PairsPerRound = 8;

    struct TState
    {
        std::set<uint32_t> Present;
        std::set<uint32_t> Gone;
    };

    void Start()
    {
        Thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            Stopping = true;
        }
        Changed.notify_all();
        if (Thread.joinable())
            Thread.join();
    }
    void Polled()
    {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            ++Polls;
        }
        Changed.notify_all();
    }
    TState State()
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        return Now;
    }

    std::atomic<int> Rounds{0};
    std::atomic<bool> Failed{false};

private:
    void Run()
    {
        std::vector<std::string> add, names;
        for (int i = 0; i < PairsPerRound; ++i) {
            const std::string n = std::to_string(i);
            add.push_back("link add orvc" + n + " group 7 type veth peer name orvd" + n
                          + " group 7");
            names.push_back("orvc" + n);
            names.push_back("orvd" + n);
        }
        const std::vector<std::string> remove{"link del group 7"};
        for (;;) {
            if (!IpBatch(add)) {
                Failed = true;
                return;
            }
            std::vector<uint32_t> indexes;
            for (const std::string &name : names)
                indexes.push_back(::if_nametoindex(name.c_str()));
            if (std::count(indexes.begin(), indexes.end(), 0u) != 0) {
                Failed = true;
                return;
            }
            std::unique_lock<std::mutex> lock(Mutex);
            Now.Present.insert(indexes.begin(), indexes.end());
            const long seenBy = Polls + 2;
            Changed.wait(lock, [&] { return Stopping || Polls >= seenBy; });
            const bool seen = Polls >= seenBy;
            for (const uint32_t index : indexes)
                Now.Present.erase(index);
            lock.unlock();
            const bool removed = IpBatch(remove);
            lock.lock();
            // Links that no poll met when the test stopped have no record to check.
            if (seen) {
                Now.Gone.insert(indexes.begin(), indexes.end());
                ++Rounds;
            }
            if (!removed)
                Failed = true;
            if (Failed || Stopping)
                return;
        }
    }

    std::thread Thread;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;
    long Polls = 0;
    TState Now;
};

class PollChurnTest
    : public ::testing::Test
    , protected TCapturedMessages
{
protected:
    static constexpr int StablePairs = 150;

    void SetUp() override
    {
        if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0)
            GTEST_SKIP() << "needs root and /usr/sbin/ip";
        if (!InFreshNamespace())
            GTEST_SKIP() << "not in a network namespace of its own";
        std::vector<std::string> commands;
        for (int i = 0; i < StablePairs; ++i) {
            const std::string n = std::to_string(i);
            commands.push_back("link add orvs" + n + " type veth peer name orvt" + n);
        }
        if (!IpBatch(commands))
            GTEST_SKIP() << "veth links cannot be made here";
        Made = true;
        for (int i = 0; i < StablePairs; ++i) {
            for (const char *side : {"orvs", "orvt"})
                Stable.push_back(::if_nametoindex((side + std::to_string(i)).c_str()));
        }
        ASSERT_TRUE(Folder.isValid());
        Form = std::make_unique<TMainForm>(TMainFormServices{
            Reader, Clock, TFormatSettings(), Folder.filePath(u"orvalis"_s), Autostart, [] {
                return false;
            }});
        Form->Timer->stop();
        Form->VerifyMax->stop();
    }

    void TearDown() override
    {
        if (!Made)
            return;
        Form.reset();
        std::vector<std::string> commands;
        for (int i = 0; i < StablePairs; ++i)
            commands.push_back("link del orvs" + std::to_string(i));
        IpBatch(commands);
    }

    // The first record that breaks a rule after a poll: links that existed all through it
    // have a connected record, links deleted before it began a disconnected one.
    std::string Fault(const TLinkChurn::TState &before, const TLinkChurn::TState &after)
    {
        std::set<uint32_t> throughout;
        for (const uint32_t index : before.Present)
            if (after.Present.count(index))
                throughout.insert(index);
        throughout.insert(Stable.begin(), Stable.end());
        std::ostringstream fault;
        for (const uint32_t index : throughout) {
            const TTraffic *traffic = Form->FindTraffic(index);
            if (!traffic || !traffic->Connected) {
                fault << "the link of index " << index << " exists but its record is "
                      << (traffic ? "disconnected" : "missing");
                return fault.str();
            }
        }
        for (const uint32_t index : before.Gone) {
            const TTraffic *traffic = Form->FindTraffic(index);
            if (!traffic || traffic->Connected) {
                fault << "the link of index " << index << " was deleted but its record is "
                      << (traffic ? "connected" : "missing");
                return fault.str();
            }
        }
        return {};
    }

    bool Made = false;
    std::vector<uint32_t> Stable;
    QTemporaryDir Folder;
    TAutoRunStore Autostart{Folder.filePath(u"autostart"_s)};
    TNetlinkIPHelper Reader;
    TSystemClock Clock;
    std::unique_ptr<TMainForm> Form;
};

// Links that come and go interrupt the kernel's dumps; the window's polls must neither fail nor
// take a link that is there for gone (a disconnected record never counts again).
TEST_F(PollChurnTest, PollsUnderLinkChurnKeepEveryRecordTrue)
{
    TLinkChurn churn;
    churn.Start();
    constexpr int MinPolls = 300, MinRounds = 15;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    int polls = 0, faults = 0;
    std::string firstFault;
    while ((polls < MinPolls || churn.Rounds < MinRounds) && !churn.Failed
           && std::chrono::steady_clock::now() < deadline) {
        const TLinkChurn::TState before = churn.State();
        Guarded([this] { Form->PollAdapters(); });
        const TLinkChurn::TState after = churn.State();
        churn.Polled();
        ++polls;
        if (const std::string fault = Fault(before, after); !fault.empty()) {
            if (firstFault.empty())
                firstFault = "poll " + std::to_string(polls) + ": " + fault;
            ++faults;
        }
        if (!Errors.isEmpty())
            break;
    }
    churn.Stop();
    const TLinkChurn::TState last = churn.State();

    EXPECT_FALSE(churn.Failed) << "ip could not add or delete the churning links";
    EXPECT_TRUE(Errors.isEmpty()) << "after " << polls
                                  << " polls: " << Errors.join(u'\n').toStdString();
    EXPECT_TRUE(Notices.isEmpty()) << Notices.join(u'\n').toStdString();
    EXPECT_GE(polls, MinPolls);
    EXPECT_GE(churn.Rounds, MinRounds) << "the links did not change often enough";
    EXPECT_EQ(faults, 0) << "of " << polls << " polls; first: " << firstFault;
    // Every link that came and went had its tab: one for each of lo, the stable links and
    // the churning ones, all different records.
    EXPECT_EQ(size_t(Form->TrafficTabs->Count()), 1 + Stable.size() + last.Gone.size());
}

} // namespace
