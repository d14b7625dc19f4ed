#include "platform/UserLocale.h"
#include "platform/UserLocaleDetail.h"
#include "support/QtPrinters.h"
#include "traffic/TrafficUnit.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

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

void ExpectUnderBothLocales(QString (*formatter)(long double, const TFormatSettings &),
                            const std::vector<TAmountCase> &cases)
{
    for (const TAmountCase &row : cases) {
        SCOPED_TRACE(row.Expected.toStdString());
        EXPECT_EQ(formatter(row.Value, CommaDot), row.Expected);
        EXPECT_EQ(formatter(row.Value, DotComma), Swapped(row.Expected));
    }
}

class TNoAddresses : public TIPHelper
{
public:
    void GetInterfaceTable(TMIBIfArray &) override { }
    void GetIPAddressTable(TMibIPAddrArray &) override { }
};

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
    TTraffic Traffic{TMibIfRow{}, {}, IPHelper, Clock};
};

TEST(FormatBytesTest, StepsOf1024UnderBothLocales)
{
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
    EXPECT_EQ(FormatBytes(1048064, DotComma), u"1.023,50 KB"_s);
}

TEST(FormatBitRateTest, StepsOf1024UnderBothLocales)
{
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

    const QRegularExpression grouped(u"^-?\\d{1,3}(,\\d{3})*\\.\\d\\d (B|TB)$"_s);
    for (const long double value : {LDBL_MAX, -LDBL_MAX, LDBL_TRUE_MIN, -LDBL_TRUE_MIN}) {
        const QString text = FormatBytes(value, CommaDot);
        SCOPED_TRACE(text.left(40).toStdString());
        EXPECT_TRUE(grouped.match(text).hasMatch());
    }
    EXPECT_TRUE(FormatBytes(-LDBL_MAX, CommaDot).startsWith(u"-1,189,731,495,357,231,770,000"_s));
    EXPECT_EQ(FormatBytes(LDBL_TRUE_MIN, CommaDot), u"0.00 B"_s);

    const long double infinity = std::numeric_limits<long double>::infinity();
    EXPECT_EQ(FormatBytes(std::numeric_limits<long double>::quiet_NaN(), CommaDot), u"NAN B"_s);
    EXPECT_EQ(FormatBytes(infinity, CommaDot), u"INF B"_s);
    EXPECT_EQ(FormatBytes(-infinity, CommaDot), u"-INF B"_s);
    EXPECT_EQ(FormatBitRate(infinity, CommaDot), u"INF bps"_s);
}

TEST(FormatBytesTest, WritesTheLocaleCharactersThemselves)
{
    const TFormatSettings french{QChar(0x202F), u',', u"dd/MM/yyyy"_s, u"HH:mm:ss"_s};
    EXPECT_EQ(FormatBytes(1234567.0L * 1099511627776.0L, french), u"1\u202F234\u202F567,00 TB"_s);
}

TEST_F(TrafficTextTest, GetActiveForTextHasUnboundedHours)
{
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
    const auto at = [&](QTime time) {
        return QDateTime(date, time, Qt::UTC);
    };
    const TFormatSettings dayFirst{u',', u'.', u"dd/MM/yyyy"_s, u"HH:mm:ss"_s};
    // The AM/PM names are those of the user's locale.
    const QString pm = QLocale::system().pmText();
    const QString am = QLocale::system().amText();

    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0)), dayFirst), u"07/03/2024"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(14, 5, 9)), dayFirst), u"07/03/2024 14:05:09"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0, 0, 1)), dayFirst), u"07/03/2024 00:00:00"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0)), CommaDot), u"3/7/2024"_s);
    EXPECT_EQ(DateTimeToStr(at(QTime(14, 5, 9)), CommaDot), u"3/7/2024 2:05:09 "_s + pm);
    EXPECT_EQ(DateTimeToStr(at(QTime(0, 0, 1)), CommaDot), u"3/7/2024 12:00:01 "_s + am);
}

QString Describe(const TFormatSettings &settings)
{
    return QStringList{settings.ThousandSeparator, settings.DecimalSeparator,
                       settings.ShortDateFormat, settings.LongTimeFormat}
        .join(u'\t');
}

TEST(UserLocaleTest, FormatSettingsOfALocale)
{
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::English, QLocale::UnitedStates))),
              u",\t.\tM/d/yy\th:mm:ss AP"_s);
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::German, QLocale::Germany))),
              u".\t,\tdd.MM.yy\tHH:mm:ss"_s);
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::French, QLocale::France))),
              u"\u202F\t,\tdd/MM/yyyy\tHH:mm:ss"_s);
}

TEST(UserLocaleTest, SeparatorFallsBackUnlessOneCodeUnit)
{
    EXPECT_EQ(SingleCharOr(u"."_s, u','), QChar(u'.'));
    EXPECT_EQ(SingleCharOr(u"\u202F"_s, u','), QChar(0x202F));
    EXPECT_EQ(SingleCharOr(QString(), u','), QChar(u','));
    EXPECT_EQ(SingleCharOr(u"\u200F,"_s, u'.'), QChar(u'.')); // with a direction mark
    EXPECT_EQ(SingleCharOr(u"\U0001D7CE"_s, u','), QChar(u',')); // a surrogate pair
}

TEST(UserLocaleTest, WithoutTimeZoneDropsTheZoneAndWhatItLeaves)
{
    const struct
    {
        QString Format;
        QString Expected;
    } cases[] = {
        {u"HH:mm:ss t"_s, u"HH:mm:ss"_s},
        {u"h:mm:ss AP t"_s, u"h:mm:ss AP"_s},
        {u"H:mm:ss (t)"_s, u"H:mm:ss"_s},
        {u"APh:mm:ss [t]"_s, u"APh:mm:ss"_s},
        {u"h:mm:ss AP, t"_s, u"h:mm:ss AP"_s},
        {u"t HH:mm:ss"_s, u"HH:mm:ss"_s},
        {u"HH:tt mm"_s, u"HH: mm"_s},
        {u"H:mm:ss 'ч'. t"_s, u"H:mm:ss 'ч'."_s},
        {u"HH 'h' mm 'min' ss 's' t"_s, u"HH 'h' mm 'min' ss 's'"_s},
        {u"HH 'at' mm 'o''clock t' t"_s, u"HH 'at' mm 'o''clock t'"_s},
        {u"HH ''t"_s, u"HH ''"_s},
        {u"HH:mm:ss"_s, u"HH:mm:ss"_s},
        {QString(), QString()},
    };
    for (const auto &row : cases)
        EXPECT_EQ(WithoutTimeZone(row.Format), row.Expected) << row.Format.toStdString();
}

// Qt's own locale data: every long time format loses its zone and nothing else dangles.
TEST(UserLocaleTest, EveryQtLocaleLosesItsZone)
{
    const QRegularExpression quoted(u"'[^']*'"_s);
    const auto locales
        = QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
    ASSERT_GT(locales.size(), 100);
    for (const QLocale &locale : locales) {
        const QString format = FormatSettingsOf(locale).LongTimeFormat;
        SCOPED_TRACE((locale.name() + u": "_s + format).toStdString());
        const QString unquoted = QString(format).remove(quoted);
        EXPECT_FALSE(unquoted.contains(u't'));
        EXPECT_FALSE(unquoted.contains(u"()"_s) || unquoted.contains(u"[]"_s));
        EXPECT_FALSE(format.isEmpty());
        EXPECT_FALSE(format.front().isSpace() || format.back().isSpace() || format.back() == u',');
    }
}

// QLocale::system() reads the environment once per process, so the real reader runs in a
// child copy of this test program with the locale variables set.
constexpr char ChildVariable[] = "ORVALIS_PRINT_USER_FORMAT";
constexpr char ChildMarker[] = "USER_FORMAT:";

TEST(UserLocaleChild, PrintsReadUserFormatSettings)
{
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs only as the child of UserLocaleTest.ReadsTheLocaleCategories";
    std::printf("%s%s\n", ChildMarker, Describe(ReadUserFormatSettings()).toUtf8().constData());
}

TEST(UserLocaleTest, ReadsTheLocaleCategories)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale french(QLocale::French, QLocale::France);
    const auto mixed = [](const QLocale &numeric, const QLocale &time) {
        TFormatSettings settings = FormatSettingsOf(time);
        settings.ThousandSeparator = FormatSettingsOf(numeric).ThousandSeparator;
        settings.DecimalSeparator = FormatSettingsOf(numeric).DecimalSeparator;
        return settings;
    };
    const struct
    {
        QStringList Variables;
        TFormatSettings Expected;
    } cases[] = {
        {{u"LANG=de_DE.UTF-8"_s}, FormatSettingsOf(german)},
        {{u"LANG=en_US.UTF-8"_s, u"LC_ALL=fr_FR.UTF-8"_s}, FormatSettingsOf(french)},
        {{u"LANG=C"_s, u"LC_NUMERIC=de_DE.UTF-8"_s, u"LC_TIME=en_US.UTF-8"_s}, mixed(german, us)},
        {{u"LANG=C"_s}, TFormatSettings{u',', u'.', u"d MMM yyyy"_s, u"HH:mm:ss"_s}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.Variables.join(u' ').toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : environment.keys()) {
            if (name.startsWith(u"LC_"_s) || name == u"LANG"_s || name == u"LANGUAGE"_s)
                environment.remove(name);
        }
        for (const QString &variable : row.Variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        environment.insert(QString::fromLatin1(ChildVariable), u"1"_s);

        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--gtest_filter=UserLocaleChild.*"_s});
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();

        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const qsizetype start = output.indexOf(QLatin1StringView(ChildMarker));
        ASSERT_GE(start, 0) << output.toStdString();
        const QString line = output.mid(start + qstrlen(ChildMarker)).section(u'\n', 0, 0);
        EXPECT_EQ(line, Describe(row.Expected));
    }
}

} // namespace
