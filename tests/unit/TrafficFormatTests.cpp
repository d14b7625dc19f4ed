/*
 * Tests the text of traffic figures. FormatBytes and FormatBitRate are run under a
 * comma-thousands, dot-decimal locale and, through Swapped, under the mirrored one; further tests
 * cover rounding, huge and non-finite values, and locale characters written literally. A TTraffic
 * built on an IP helper with no addresses and a fixed clock checks its active time and status
 * text. DateTimeToStr, IPAddressToText and MacAddressToText are checked directly.
 */
#include "support/QtPrinters.h"
#include "traffic/TrafficUnit.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

struct TAmountCase
{
    long double Value;
    QString Expected; // with "," thousands and "." decimals
};

// The first character groups thousands and the second marks decimals, as the French case below
// shows with a narrow no-break space and a comma.
const TFormatSettings CommaDot{u',', u'.', u"M/d/yyyy"_s, u"h:mm:ss AP"_s};
const TFormatSettings DotComma{u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s};

// The same text under the "." thousands / "," decimal locale.
QString Swapped(const QString &text)
{
    QString swapped = text;
    for (QChar &c : swapped) {
        if (c == u',')
            c = u'.';
        else if (c == u'.')
            c = u',';
    }
    return swapped;
}

// Each row is checked as written under CommaDot and mirrored under DotComma.
void ExpectUnderBothLocales(QString (*formatter)(long double, const TFormatSettings &),
                            const std::vector<TAmountCase> &cases)
{
    for (const TAmountCase &row : cases) {
        SCOPED_TRACE(row.Expected.toStdString());
        EXPECT_EQ(formatter(row.Value, CommaDot), row.Expected);
        EXPECT_EQ(formatter(row.Value, DotComma), Swapped(row.Expected));
    }
}

// Fills no table, so the traffic object sees no interfaces or addresses.
class TNoAddresses : public TIPHelper
{
public:
    void GetInterfaceTable(TMIBIfArray &) override { }
    void GetIPAddressTable(TMibIPAddrArray &) override { }
};

// Always the same instant, so no result depends on when the test runs.
class TFixedClock : public TClock
{
public:
    QDateTime Now() const override { return QDateTime(QDate(2024, 3, 7), QTime(9, 30)); }
};

class TrafficTextTest : public ::testing::Test
{
protected:
    TNoAddresses IPHelper;
    TFixedClock Clock;
    // Declared after IPHelper and Clock, so both are constructed before they are passed here.
    TTraffic Traffic{TMibIfRow{}, {}, IPHelper, Clock};
};

TEST(FormatBytesTest, StepsOf1024UnderBothLocales)
{
    // The unit steps at 1024 and is chosen before rounding. 1023 stays in B, 1048575 / 1024 =
    // 1023.999 rounds to "1,024.00 KB" without moving on to MB, and TB is the largest unit (5e15 /
    // 2^40 = 4547.47). A negative amount stays in bytes.
    ExpectUnderBothLocales(FormatBytes,
                           {
                               {0, u"0.00 B"_s},
                               {1, u"1.00 B"_s},
                               {1023, u"1,023.00 B"_s},
                               {1024, u"1.00 KB"_s},
                               {1152, u"1.13 KB"_s},
                               {1536, u"1.50 KB"_s},
                               {1048064, u"1,023.50 KB"_s},
                               {1048575, u"1,024.00 KB"_s},
                               {1048576, u"1.00 MB"_s},
                               {123456789, u"117.74 MB"_s},
                               {1073741823, u"1,024.00 MB"_s},
                               {1073741824, u"1.00 GB"_s},
                               {4294967295.0L, u"4.00 GB"_s},
                               {1099511627776.0L, u"1.00 TB"_s},
                               {5000000000000000.0L, u"4,547.47 TB"_s},
                               {-2048, u"-2,048.00 B"_s},
                           });
    // The mirrored form written out once, in case Swapped itself were wrong.
    EXPECT_EQ(FormatBytes(1048064, DotComma), u"1.023,50 KB"_s);
}

TEST(FormatBitRateTest, StepsOf1024UnderBothLocales)
{
    // Bits per second step by 1024 too, e.g. 10,000,000 / 2^20 = 9.537 gives 9.54 Mbps.
    ExpectUnderBothLocales(FormatBitRate,
                           {
                               {0, u"0.00 bps"_s},
                               {1000, u"1,000.00 bps"_s},
                               {1024, u"1.00 Kbps"_s},
                               {10000000, u"9.54 Mbps"_s},
                               {54000000, u"51.50 Mbps"_s},
                               {100000000, u"95.37 Mbps"_s},
                               {1000000000, u"953.67 Mbps"_s},
                               {4294967295.0L, u"4.00 Gbps"_s},
                               {1099511627776.0L, u"1.00 Tbps"_s},
                           });
}

// printf rounds the exact binary value half to even, so it reads each of these one
// hundredth lower: exact halves (1.125, 2.625) go to the even digit, and decimal halves
// (1.005, 2.675) are stored a hair below the half.
TEST(FormatBytesTest, RoundsHalvesAwayFromZeroOnTheDecimalDigits)
{
    // 9.995 becomes "10.00 B" and 1023.995 "1,024.00 B", so the rounding never changes the unit;
    // -0.001 and -0.0 lose the minus sign once rounded to zero.
    ExpectUnderBothLocales(FormatBytes,
                           {
                               {0.125L, u"0.13 B"_s},
                               {1.125L, u"1.13 B"_s},
                               {2688, u"2.63 KB"_s}, // 2.625 KB
                               {1179648, u"1.13 MB"_s}, // 1.125 MB
                               {1.125L * 1099511627776.0L, u"1.13 TB"_s},
                               {1.005L, u"1.01 B"_s},
                               {2.675L, u"2.68 B"_s},
                               {0.285L, u"0.29 B"_s},
                               {1.005L * 1024, u"1.01 KB"_s},
                               {1.255L * 1048576, u"1.26 MB"_s},
                               {-1.125L, u"-1.13 B"_s},
                               {-1.005L, u"-1.01 B"_s},
                               {-2.675L, u"-2.68 B"_s},
                               {0.004999L, u"0.00 B"_s},
                               {0.005L, u"0.01 B"_s},
                               {9.995L, u"10.00 B"_s},
                               {999.995L, u"1,000.00 B"_s},
                               {1023.995L, u"1,024.00 B"_s},
                               {1.004L, u"1.00 B"_s},
                               {-0.001L, u"0.00 B"_s},
                               {-0.0L, u"0.00 B"_s},
                           });
}

// Running totals come from the settings file, which may hold anything.
TEST(FormatBytesTest, ValuesBeyondIntegersAndNonNumbers)
{
    // 10^40 / 2^40 = 9094947017729282379150390625: the digits that long double keeps, then
    // zeros.
    EXPECT_EQ(FormatBytes(1e40L, CommaDot), u"9,094,947,017,729,282,380,000,000,000.00 TB"_s);
    EXPECT_EQ(FormatBytes(1e40L, DotComma), u"9.094.947.017.729.282.380.000.000.000,00 TB"_s);

    // Two decimals, thousands groups of three and an optional sign; each extreme must keep this
    // shape, landing in TB when huge or in B when tiny or negative.
    const QRegularExpression grouped(u"^-?\\d{1,3}(,\\d{3})*\\.\\d\\d (B|TB)$"_s);
    // LDBL_TRUE_MIN is the smallest positive denormal.
    for (const long double value : {LDBL_MAX, -LDBL_MAX, LDBL_TRUE_MIN, -LDBL_TRUE_MIN}) {
        const QString text = FormatBytes(value, CommaDot);
        SCOPED_TRACE(text.left(40).toStdString());
        EXPECT_TRUE(grouped.match(text).hasMatch());
    }
    // The text starts with LDBL_MAX's own digits, so the negative maximum is written in bytes,
    // undivided.
    EXPECT_TRUE(FormatBytes(-LDBL_MAX, CommaDot).startsWith(u"-1,189,731,495,357,231,770,000"_s));
    EXPECT_EQ(FormatBytes(LDBL_TRUE_MIN, CommaDot), u"0.00 B"_s);

    const long double infinity = std::numeric_limits<long double>::infinity();
    // Non-numbers print in upper case, followed by the unit.
    EXPECT_EQ(FormatBytes(std::numeric_limits<long double>::quiet_NaN(), CommaDot), u"NAN B"_s);
    EXPECT_EQ(FormatBytes(infinity, CommaDot), u"INF B"_s);
    EXPECT_EQ(FormatBytes(-infinity, CommaDot), u"-INF B"_s);
    EXPECT_EQ(FormatBitRate(infinity, CommaDot), u"INF bps"_s);
}

TEST(FormatBytesTest, WritesTheLocaleCharactersThemselves)
{
    // A multi-byte separator must appear as that character itself.
    const TFormatSettings french{QChar(0x202F), u',', u"dd/MM/yyyy"_s, u"HH:mm:ss"_s};
    EXPECT_EQ(FormatBytes(1234567.0L * 1099511627776.0L, french), u"1\u202F234\u202F567,00 TB"_s);
}

TEST_F(TrafficTextTest, GetActiveForTextHasUnboundedHours)
{
    // Hours never wrap at 24: 4294967295 s is 1193046 h (4294965600 s), and the remaining 1695 s
    // are 28 min 15 s.
    const struct
    {
        uint32_t Seconds;
        QString Expected;
    } cases[] = {
        {0, u"00:00:00"_s},       {59, u"00:00:59"_s},
        {3599, u"00:59:59"_s},    {3661, u"01:01:01"_s},
        {86400, u"24:00:00"_s},   {359999, u"99:59:59"_s},
        {360000, u"100:00:00"_s}, {4294967295u, u"1193046:28:15"_s},
    };
    for (const auto &row : cases) {
        Traffic.SecondsActive = row.Seconds;
        EXPECT_EQ(Traffic.GetActiveForText(), row.Expected) << row.Seconds;
    }
}

TEST_F(TrafficTextTest, GetStatusTextCombinesBothFlags)
{
    const struct
    {
        bool Connected;
        bool Running;
        QString Expected;
    } cases[] = {
        {true, true, u"Connected, Running"_s},
        {true, false, u"Connected, NOT running"_s},
        {false, false, u"NOT connected, NOT running"_s},
        {false, true, u"NOT connected, Running"_s},
    };
    for (const auto &row : cases) {
        Traffic.Connected = row.Connected;
        Traffic.Running = row.Running;
        EXPECT_EQ(Traffic.GetStatusText(), row.Expected);
    }
}

TEST(DateTimeToStrTest, DateAloneAtMidnight)
{
    // UTC, so that no daylight-saving gap of the machine's zone can move midnight.
    const QDate date(2024, 3, 7);
    // The same day at a given time of day, in UTC.
    const auto at = [&](QTime time) {
        return QDateTime(date, time, Qt::UTC);
    };
    // A day-first pattern with a 24-hour clock.
    const TFormatSettings dayFirst{u',', u'.', u"dd/MM/yyyy"_s, u"HH:mm:ss"_s};
    // The AM/PM names are those of the user's locale.
    const QString pm = QLocale::system().pmText();
    const QString am = QLocale::system().amText();

    // Exactly midnight prints the date alone, while one millisecond later prints a time as well.
    // With "h:mm:ss AP", 14:05:09 becomes 2:05:09 PM, and 00:00:01 becomes 12:00:01 AM.
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0)), dayFirst), u"07/03/2024"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(14, 5, 9)), dayFirst), u"07/03/2024 14:05:09"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0, 0, 1)), dayFirst), u"07/03/2024 00:00:00"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0)), CommaDot), u"3/7/2024"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(14, 5, 9)), CommaDot), u"3/7/2024 2:05:09 "_s + pm);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0, 1)), CommaDot), u"3/7/2024 12:00:01 "_s + am);
}

// The value that dwAddr holds for a.b.c.d: a in the lowest-order byte.
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Each octet is right-aligned to width three, and octets are written in a.b.c.d order from the
// lowest-order byte up.
TEST(IPAddressToTextTest, PadsEachOctetToThreeInWrittenOrder)
{
    const struct
    {
        uint32_t address;
        QString text;
    } cases[] = {
        {Addr(192, 168, 1, 10), u"192.168.  1. 10"_s},
        {Addr(10, 0, 0, 5), u" 10.  0.  0.  5"_s},
        {Addr(127, 0, 0, 1), u"127.  0.  0.  1"_s},
        {Addr(255, 255, 255, 255), u"255.255.255.255"_s},
        {Addr(0, 0, 0, 0), u"  0.  0.  0.  0"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IPAddressToText(c.address), c.text) << c.text.toStdString();

    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.10", &parsed), 1);
    // The s_addr that inet_pton stores must give the same text as Addr's layout.
    EXPECT_EQ(IPAddressToText(parsed.s_addr), u"192.168.  1. 10"_s) << "network byte order";
}

TEST(MacAddressToTextTest, WritesUpperCaseHexPairsOfTheValidBytes)
{
    const std::array<uint8_t, 8> bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xab, 0xcd};
    // Length 0 still gives six zero pairs, not the stored bytes; length 1 gives the first byte
    // alone, and any length past eight is cut to the eight bytes there are.
    const struct
    {
        uint32_t length;
        QString text;
    } cases[] = {
        {0, u"00-00-00-00-00-00"_s},
        {1, u"00"_s},
        {6, u"00-1A-2B-3C-4D-5E"_s},
        {8, u"00-1A-2B-3C-4D-5E-AB-CD"_s},
        // Past the eight bytes that there are: never read beyond them.
        {9, u"00-1A-2B-3C-4D-5E-AB-CD"_s},
        {0xFFFFFFFF, u"00-1A-2B-3C-4D-5E-AB-CD"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MacAddressToText(bytes, c.length), c.text) << c.length;
}

} // namespace
