/*
 * Unit tests drive TTraffic through a fake address table and a fake clock, building each record
 * from a fake interface row for index 7 and feeding it counter readings through UpdateCounters.
 * The expectations pin down several rules: each reading becomes a per-interval delta taken modulo
 * 2^32, and deltas build up into 64-bit totals, sample counts, peaks and per-sample averages. They
 * also fix how Freeze, Unfreeze, ResetCounters and MarkDisconnected change what later updates
 * count. Other cases cover the creation handler, the address and MAC captions, and how the
 * description bytes are cut, trimmed and decoded.
 */
#include "support/Fakes.h"
#include "traffic/TrafficUnit.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class TrafficTest : public ::testing::Test
{
protected:
    // Builds a record over fake row 7 with no creation handler. The fixture's Tables and Clock go
    // to every record, and tests change them before or after Create to steer what the record
    // reads.
    std::unique_ptr<TTraffic> Create(uint32_t inOctets, uint32_t outOctets = 0)
    {
        return std::make_unique<TTraffic>(TFakeIPHelper::Row(7, inOctets, outOctets), nullptr,
                                          Tables, Clock);
    }

    TFakeIPHelper Tables;
    TFakeClock Clock;
};

// The incoming half of a record's counters, in the order ExpectIn checks them, so one braced list
// can state a whole expected state.
struct TInSide
{
    uint32_t OctInSec;
    uint64_t TotalIN;
    uint32_t InSamples, PeakINSec, AvgINSec, SecondsActive;
};

void ExpectIn(const TTraffic &t, TInSide want)
{
    EXPECT_EQ(t.OctInSec, want.OctInSec);
    EXPECT_EQ(t.TotalIN, want.TotalIN);
    EXPECT_EQ(t.InSamples, want.InSamples);
    EXPECT_EQ(t.PeakINSec, want.PeakINSec);
    EXPECT_EQ(t.AvgINSec, want.AvgINSec);
    EXPECT_EQ(t.SecondsActive, want.SecondsActive);
}

TEST_F(TrafficTest, FirstUpdateCountsFromTheCreationRowThenAQuietIntervalCountsNoSample)
{
    auto t = Create(1000, 2000);
    t->UpdateCounters(1500, 2300, 54000000);
    // From the creation row's 1000 to 1500 is one sample of 500, so after one second the rate,
    // total, peak and average all equal 500.
    ExpectIn(*t, {500, 500, 1, 500, 500, 1});
    EXPECT_EQ(t->OctOUTSec, 300u);
    EXPECT_EQ(t->TotalOUT, 300u);
    EXPECT_EQ(t->OutSamples, 1u);
    EXPECT_EQ(t->PeakOUTSec, 300u);
    EXPECT_EQ(t->AvgOUTSec, 300u);
    EXPECT_EQ(t->Speed, 54000000u);

    // The same readings again give a zero delta: the per-interval rate drops to 0, but no sample
    // is added, so the average stays 500 while SecondsActive still advances.
    t->UpdateCounters(1500, 2300, 54000000);
    ExpectIn(*t, {0, 500, 1, 500, 500, 2});
    EXPECT_EQ(t->AvgOUTSec, 300u);

    // The average is per active interval: 500 + 1500 over two samples.
    t->UpdateCounters(3000, 2300, 54000000);
    ExpectIn(*t, {1500, 2000, 2, 1500, 1000, 3});
}

TEST_F(TrafficTest, DifferencesAreTakenModulo2To32)
{
    struct TCase
    {
        const char *Name;
        uint32_t Last, Now, Want;
    } cases[] = {
        {"counter wraps", 4294967290u, 5u, 11u},
        {"counter reset by the system", 100000u, 99900u, 4294967196u},
        {"largest step", 1u, 0u, 4294967295u},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Both directions start at Last, so one update checks in and out against the same expected
        // delta. For example, 5 - 4294967290 wraps to 11, and 0 - 1 wraps to 4294967295.
        auto t = Create(c.Last, c.Last);
        t->UpdateCounters(c.Now, c.Now, 0);
        // A reset counter is taken as traffic in the total, the samples and the peak.
        ExpectIn(*t, {c.Want, c.Want, 1, c.Want, c.Want, 1});
        EXPECT_EQ(t->OctOUTSec, c.Want);
        // The new reading becomes the base for the next delta, even after a wrap.
        EXPECT_EQ(t->LastInOctets, c.Now);
    }
}

// The totals are 64-bit: a busy link passes 4 GiB in well under a minute, and the quota
// totals built on them must not lose 4 GiB each time.
TEST_F(TrafficTest, TotalsPass2To32And2To40Exactly)
{
    auto t = Create(0, 0);
    t->UpdateCounters(3000000000u, 0, 0);
    t->UpdateCounters(1705032704u, 0, 0); // 3e9 octets more, across the counter's wrap
    // 1705032704 + 2^32 - 3000000000 = 3000000000, so the second delta equals the first and the
    // total reaches 6e9, past 32 bits.
    EXPECT_EQ(t->OctInSec, 3000000000u);
    EXPECT_EQ(t->TotalIN, 6000000000u);
    EXPECT_EQ(t->InSamples, 2u);
    EXPECT_EQ(t->AvgINSec, 3000000000u);

    // 2^40 and more through many updates of about 4 GiB each, on both sides.
    uint32_t in = 1705032704u, out = 0;
    uint64_t wantIn = 6000000000u, wantOut = 0;
    const uint32_t step = 4000000001u;
    // Each step is below 2^32, so each counter delta is exact even though in and out wrap as
    // uint32. Over 300 steps about 1.2e12 octets are added, past 2^40.
    for (int i = 0; i < 300; ++i) {
        in += step;
        out += step - 1;
        wantIn += step;
        wantOut += step - 1;
        t->UpdateCounters(in, out, 0);
    }
    EXPECT_GT(wantIn, uint64_t(1) << 40);
    EXPECT_EQ(t->TotalIN, wantIn);
    EXPECT_EQ(t->TotalOUT, wantOut);
    // There are 302 incoming samples: two before the loop and 300 in it. The outgoing deltas
    // before the loop were zero, so only the 300 equal steps count and the outgoing average is
    // exactly step - 1.
    EXPECT_EQ(t->AvgINSec, uint32_t(wantIn / 302));
    EXPECT_EQ(t->AvgOUTSec, step - 1);
    // step is larger than the earlier 3000000000, so it becomes the peak.
    EXPECT_EQ(t->PeakINSec, step);
}

TEST_F(TrafficTest, FrozenPollsAdvanceOnlyTheDurationAndTheThawCountsWhatArrived)
{
    auto t = Create(1000, 1000);
    t->UpdateCounters(1600, 1000, 10); // peak 600
    t->Freeze();
    uint32_t counter = 1600;
    for (int i = 0; i < 10; ++i) {
        counter += 800;
        t->UpdateCounters(counter, 1000, 99);
    }
    // Ten frozen polls add ten seconds to the one counted before, yet the total and the last
    // counter stay at 600 and 1600.
    EXPECT_EQ(t->SecondsActive, 11u);
    EXPECT_EQ(t->TotalIN, 600u);
    EXPECT_EQ(t->LastInOctets, 1600u);
    EXPECT_EQ(t->Speed, 10u) << "the speed is not refreshed while frozen";

    t->Unfreeze();
    t->UpdateCounters(counter + 500, 1000, 99);
    // The thaw delta runs from the frozen base 1600 to 10100, which is 8500. That gives a total of
    // 9100, two samples and an average of 9100 / 2 = 4550.
    ExpectIn(*t, {8500, 9100, 2, 8500, 4550, 12});
    EXPECT_EQ(t->Speed, 99u);
}

TEST_F(TrafficTest, ResetKeepsTheAveragesAndTheLastCounters)
{
    auto t = Create(1000);
    t->UpdateCounters(2000, 0, 0);
    t->Freeze();
    // An hour passes, so the reset's new StartedAt differs from the creation time.
    Clock.Value = Clock.Value.addSecs(3600);
    t->ResetCounters();
    // Rate, total, samples, peak and seconds are zeroed, while AvgINSec keeps the 1000 it had
    // before the reset.
    ExpectIn(*t, {0, 0, 0, 0, 1000, 0});
    EXPECT_EQ(t->StartedAt, Clock.Value);
    EXPECT_FALSE(t->Running) << "a reset changes no state";
    EXPECT_EQ(t->LastInOctets, 2000u);

    t->UpdateCounters(2700, 0, 0); // still frozen: the old average stays
    EXPECT_EQ(t->AvgINSec, 1000u);
    t->Unfreeze();
    t->UpdateCounters(2700, 0, 0); // 700 since the last counter taken, not since the reset
    // SecondsActive is 2 because the frozen update after the reset still added a second.
    ExpectIn(*t, {700, 700, 1, 700, 700, 2});
}

TEST_F(TrafficTest, AnUpdateWithoutTrafficAfterAResetZeroesTheAverage)
{
    auto t = Create(1000);
    t->UpdateCounters(2000, 0, 0);
    t->ResetCounters();
    // A zero delta with no samples since the reset leaves nothing to average over, so both
    // averages become 0 instead of keeping their old values.
    t->UpdateCounters(2000, 0, 0);
    EXPECT_EQ(t->AvgINSec, 0u);
    EXPECT_EQ(t->AvgOUTSec, 0u);
}

TEST_F(TrafficTest, DisconnectedRecordCountsNothingButTheDuration)
{
    auto t = Create(1000);
    int told = 0;
    t->OnFreeze = [&](TTraffic *) {
        ++told;
    };
    // Disconnecting stops the record without calling the OnFreeze handler.
    t->MarkDisconnected();
    EXPECT_FALSE(t->Connected);
    EXPECT_FALSE(t->Running);
    EXPECT_EQ(told, 0);
    t->UpdateCounters(5000, 5000, 1);
    // Only SecondsActive moves; the deltas from the creation row to 5000 are not counted.
    ExpectIn(*t, {0, 0, 0, 0, 0, 1});
}

TEST_F(TrafficTest, FreezeAndUnfreezeTellTheirHandlersEveryTime)
{
    auto t = Create(0);
    std::vector<std::pair<const char *, bool>> told;
    t->OnFreeze = [&](TTraffic *sender) {
        EXPECT_EQ(sender, t.get());
        // Stores Running as seen inside the handler, which shows the state has already changed
        // when the handler is called.
        told.emplace_back("freeze", sender->Running);
    };
    t->OnUnfreeze = [&](TTraffic *sender) {
        told.emplace_back("unfreeze", sender->Running);
    };
    t->Freeze();
    // A second Freeze on an already frozen record still calls the handler.
    t->Freeze();
    t->Unfreeze();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], std::make_pair("freeze", false));
    EXPECT_EQ(told[1], std::make_pair("freeze", false));
    EXPECT_EQ(told[2], std::make_pair("unfreeze", true));

    t->OnFreeze = nullptr; // an empty handler is not called
    t->Freeze();
    EXPECT_FALSE(t->Running);
}

TEST_F(TrafficTest, CreationFillsTheRecordBeforeTellingItsHandler)
{
    Tables.AddAddress(3, 10, 0, 0, 9);
    Tables.AddAddress(7, 10, 0, 0, 5);
    Tables.AddAddress(7, 192, 168, 1, 10);
    TMibIfRow row = TFakeIPHelper::Row(7, 1000, 2000, "eth0", 1000000000);
    bool told = false;
    TTraffic *created = nullptr;
    // The handler runs during construction, before make_unique returns, so every field it checks
    // must already be set. created confirms that the sender is the record that is then returned.
    auto t = std::make_unique<TTraffic>(
        row,
        [&](TTraffic *sender) {
            told = true;
            created = sender;
            // Each octet is right-aligned in three columns padded with spaces.
            EXPECT_EQ(sender->IP, QStringLiteral(" 10.  0.  0.  5"));
            EXPECT_EQ(sender->MAC, QStringLiteral("00-1A-2B-3C-4D-07"));
            EXPECT_EQ(sender->Description, QStringLiteral("eth0"));
            EXPECT_EQ(sender->StartedAt, Clock.Value);
            EXPECT_EQ(sender->LastInOctets, 1000u);
            EXPECT_EQ(sender->LastOutOctets, 2000u);
            EXPECT_EQ(sender->Speed, 1000000000u);
            EXPECT_EQ(sender->InterfaceIndex, 7u);
            EXPECT_TRUE(sender->Connected);
            EXPECT_TRUE(sender->Running);
            EXPECT_FALSE(sender->Seen);
        },
        Tables, Clock);
    EXPECT_TRUE(told);
    EXPECT_EQ(created, t.get());
    EXPECT_EQ(Tables.AddressReads, 1) << "the address table is read afresh for each record";
}

TEST_F(TrafficTest, AnAdapterWithoutAnAddressKeepsTheNotFoundCaption)
{
    Tables.AddAddress(8, 10, 0, 0, 1);
    auto t = Create(0);
    // Index 7 has no address here, and the address for index 8 is not borrowed.
    EXPECT_EQ(t->IP, QStringLiteral("!not_found!"));
    Tables.AddAddress(7, 10, 0, 0, 2);
    t->UpdateCounters(1, 1, 1);
    EXPECT_EQ(t->IP, QStringLiteral("!not_found!")) << "an address given later is not followed";
}

TEST_F(TrafficTest, DescriptionIsCutAtItsLengthAndTrimmed)
{
    struct TCase
    {
        const char *Bytes;
        uint32_t DescrLen;
        const char *Want;
    } cases[] = {
        {"eth0", 0, ""},
        {"eth0", 1, ""},
        {"eth0", 5, "eth0"},
        {"eth0 (uplink)", 5, "eth0"}, // the length counts the terminating zero
        {" \t eth0 \r\n", 11, "eth0"},
        {"\x01\x1f"
         "a b\x7f",
         7, "a b\x7f"}, // 127 is not a control character to trim
        {"   ", 4, ""},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Bytes);
        TMibIfRow row = TFakeIPHelper::Row(1, 0, 0, c.Bytes);
        // dwDescrLen counts a terminating zero, so 5 keeps four bytes and 0 or 1 keep none.
        // Whitespace and control bytes are trimmed from both ends, but 127 is kept.
        row.dwDescrLen = c.DescrLen;
        TTraffic t(row, nullptr, Tables, Clock);
        EXPECT_EQ(t.Description, QString::fromLatin1(c.Want));
    }

    // The kernel's names and aliases are UTF-8; a character cut by the field's end is
    // left out whole.
    const struct
    {
        const char *Bytes;
        uint32_t DescrLen;
        const char16_t *Want;
    } utf8[] = {
        {"eth0 (caf\xc3\xa9 \xe2\x86\x92 lab)", 0, u"eth0 (caf\u00e9 \u2192 lab)"},
        {"caf\xc3\xa9", 5, u"caf"}, // the \u00e9 cut after its first byte
        {"a\xe2\x86\x92", 4, u"a"}, // the arrow cut after two of its three bytes
        {"a\xe2\x86\x92", 5, u"a\u2192"},
        {"\xf0\x9f\x93\xb6x", 4, u""}, // four-byte character cut
        {"\xff\xfe", 3, u"\ufffd\ufffd"}, // not UTF-8 at all: shown as such, nothing lost
    };
    for (const auto &c : utf8) {
        SCOPED_TRACE(c.Bytes);
        TMibIfRow row = TFakeIPHelper::Row(1, 0, 0, c.Bytes);
        // In this table a length of 0 means the row's own length is kept, unlike in the first
        // table.
        if (c.DescrLen != 0)
            row.dwDescrLen = c.DescrLen;
        TTraffic t(row, nullptr, Tables, Clock);
        EXPECT_EQ(t.Description, QString::fromUtf16(c.Want));
    }

    // A length past the field's 256 bytes reads no further than the field.
    TMibIfRow row = TFakeIPHelper::Row(1);
    // All 256 bytes are non-zero, so only the field's size stops the read.
    row.bDescr.fill('x');
    row.dwDescrLen = 100000;
    TTraffic t(row, nullptr, Tables, Clock);
    EXPECT_EQ(t.Description.size(), 256);
}

} // namespace
