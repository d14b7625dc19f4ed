/*
 * Checks that ParseCommandLine turns the arguments after the program's path into a mode, the text
 * to print and, for a report, its options, while Qt's own options pass through as a plain window
 * start. Each table-driven test adds a program path in front, parses, and compares the mode and
 * the start of the output. Each failure message includes the arguments joined with spaces. The
 * report tests also hand a parsed report to TakeBillingPeriod, with settings text and a fixed
 * time, to check which quota day it takes. The help and version tests check what the printed text
 * holds and how it is shaped.
 */
#include "app/CommandLine.h"
#include "support/QtPrinters.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using TMode = TCommandLine::TMode;

// One row of a table: the arguments, the mode they must give and a prefix the output must begin
// with; an empty prefix matches any output.
struct TCase
{
    QStringList Arguments; // after the program's name
    TMode Mode;
    QString Begins; // what the output starts with
};

TEST(CommandLineTest, ReadsTheModeAndLeavesQtItsOwnOptions)
{
    // Qt's options, with or without a value and with one dash or two, must leave the mode at
    // Window with nothing printed; -h, --help, -v or --version choose a printing mode, and any
    // error turns the whole line into Misuse.
    const TCase cases[] = {
        {{}, TMode::Window, {}},
        // Qt's options, in each of the forms that Qt takes them.
        {{u"-platform"_s, u"offscreen"_s}, TMode::Window, {}},
        {{u"--platform"_s, u"xcb"_s, u"-display"_s, u":1"_s}, TMode::Window, {}},
        {{u"-style=Fusion"_s, u"-stylesheet"_s, u"a.qss"_s, u"-reverse"_s}, TMode::Window, {}},
        {{u"-qwindowgeometry"_s, u"300x200+0+0"_s, u"-session"_s, u"1-2-3"_s}, TMode::Window, {}},
        {{u"-h"_s}, TMode::Help, u"Usage: orvalis [options]\n"_s},
        {{u"--help"_s}, TMode::Help, u"Usage: orvalis [options]\n"_s},
        {{u"-platform"_s, u"offscreen"_s, u"--version"_s}, TMode::Version, u"orvalis "_s},
        {{u"-v"_s}, TMode::Version, u"orvalis "_s},
        // Misuse wins over any mode that only prints.
        {{u"--bogus"_s}, TMode::Misuse, u"orvalis: Unknown option 'bogus'.\n"_s},
        {{u"--help"_s, u"-x"_s}, TMode::Misuse, u"orvalis: Unknown option 'x'.\n"_s},
        {{u"extra"_s}, TMode::Misuse, u"orvalis: Unexpected argument 'extra'.\n"_s},
        {{u"--"_s, u"-h"_s}, TMode::Misuse, u"orvalis: Unexpected argument '-h'.\n"_s},
        {{u"-platform"_s}, TMode::Misuse, u"orvalis: Missing value after '-platform'.\n"_s},
        {{u"--version=2"_s}, TMode::Misuse, u"orvalis: Unexpected value after '--version'.\n"_s},
        // One dash and several letters is one word, as Qt's options are, never "-h -v".
        {{u"-hv"_s}, TMode::Misuse, u"orvalis: Unknown option 'hv'.\n"_s},
    };
    for (const TCase &c : cases) {
        // The first element stands in the place of the program's path, so each row lists only what
        // follows it while ParseCommandLine still gets a full argument list.
        const TCommandLine line
            = ParseCommandLine(QStringList{u"/usr/bin/orvalis"_s} + c.Arguments);
        const std::string what = c.Arguments.join(u' ').toStdString();
        EXPECT_EQ(line.Mode, c.Mode) << what;
        // startsWith with an empty Begins is always true, so the Window rows rely on the next
        // check for their empty output.
        EXPECT_TRUE(line.Output.startsWith(c.Begins)) << what << ": " << line.Output.toStdString();
        // Only the Window rows also demand empty output; the other modes' text is checked by its
        // prefix alone.
        if (c.Mode == TMode::Window) {
            EXPECT_TRUE(line.Output.isEmpty()) << what;
        }
    }
}

// The help lists the program's own short and long options but none of Qt's, names the manual page
// instead, and ends in a newline.
TEST(CommandLineTest, TheHelpNamesTheProgramsOptionsAndPointsToTheManualForQts)
{
    const QString help = ParseCommandLine({u"orvalis"_s, u"--help"_s}).Output;
    EXPECT_TRUE(help.contains(u"-h, --help"_s)) << help.toStdString();
    EXPECT_TRUE(help.contains(u"-v, --version"_s)) << help.toStdString();
    EXPECT_FALSE(help.contains(u"qwindowgeometry"_s)) << "Qt's options stay out of the list";
    EXPECT_FALSE(help.contains(u"widgetcount"_s)) << "Qt's options stay out of the list";
    EXPECT_TRUE(help.contains(u"see orvalis(1)"_s));
    EXPECT_TRUE(help.endsWith(u'\n'));

    // A misuse shows the same usage after its error.
    const QString misuse = ParseCommandLine({u"orvalis"_s, u"--bogus"_s}).Output;
    // endsWith rather than equality: the misuse output is its one-line error followed by exactly
    // the help text.
    EXPECT_TRUE(misuse.endsWith(help)) << misuse.toStdString();
}

// Report options may come in any order and as "name value" or "name=value"; Adapter stays empty
// when none is given, and Format is Table unless --format names another.
TEST(CommandLineTest, TheReportTakesItsPeriodsAdapterAndFormat)
{
    struct TReportCase
    {
        QStringList Arguments;
        TUsagePeriod Period;
        QString Adapter;
        TReportFormat Format;
        // Defaulted, so the rows without --by-app can leave it out.
        bool ByApp = false;
    };
    const TReportCase reports[] = {
        {{u"--report"_s, u"months"_s, u"--by-app"_s, u"--format"_s, u"json"_s},
         TUsagePeriod::Months,
         {},
         TReportFormat::Json,
         true},
        {{u"--report"_s, u"days"_s}, TUsagePeriod::Days, {}, TReportFormat::Table},
        {{u"--report=months"_s, u"--format"_s, u"json"_s},
         TUsagePeriod::Months,
         {},
         TReportFormat::Json},
        {{u"--adapter"_s, u"eth0"_s, u"--report"_s, u"days"_s, u"--format=csv"_s},
         TUsagePeriod::Days,
         u"eth0"_s,
         TReportFormat::Csv},
    };
    for (const TReportCase &c : reports) {
        const TCommandLine line = ParseCommandLine(QStringList{u"orvalis"_s} + c.Arguments);
        const std::string what = c.Arguments.join(u' ').toStdString();
        // ASSERT ends this test at the first result that is not a report, since the Report checks
        // below assume one was parsed.
        ASSERT_EQ(line.Mode, TMode::Report) << what << ": " << line.Output.toStdString();
        EXPECT_EQ(line.Report.Period, c.Period) << what;
        EXPECT_EQ(line.Report.Adapter, c.Adapter) << what;
        EXPECT_EQ(line.Report.Format, c.Format) << what;
        EXPECT_EQ(line.Report.ByApp, c.ByApp) << what;
    }

    // A bad period or format value, an empty --adapter=, a report option without --report, the
    // combinations that period and --by-app refuse, and a stray word after a full report each give
    // Misuse with their own first line.
    const TCase misuses[] = {
        {{u"--report"_s}, TMode::Misuse, u"orvalis: Missing value after '--report'.\n"_s},
        {{u"--report"_s, u"weeks"_s},
         TMode::Misuse,
         u"orvalis: --report takes days, months or period, not 'weeks'.\n"_s},
        {{u"--report"_s, u"period"_s, u"--by-app"_s},
         TMode::Misuse,
         u"orvalis: --report period sums every adapter; it takes no --adapter or --by-app.\n"_s},
        {{u"--report"_s, u"days"_s, u"--format"_s, u"xml"_s},
         TMode::Misuse,
         u"orvalis: --format takes table, csv or json, not 'xml'.\n"_s},
        {{u"--report"_s, u"days"_s, u"--adapter="_s},
         TMode::Misuse,
         u"orvalis: --adapter takes an interface name.\n"_s},
        {{u"--adapter"_s, u"eth0"_s}, TMode::Misuse, u"orvalis: --adapter goes with --report.\n"_s},
        {{u"--format"_s, u"csv"_s}, TMode::Misuse, u"orvalis: --format goes with --report.\n"_s},
        {{u"--by-app"_s}, TMode::Misuse, u"orvalis: --by-app goes with --report.\n"_s},
        {{u"--report"_s, u"days"_s, u"--by-app"_s, u"--adapter"_s, u"eth0"_s},
         TMode::Misuse,
         u"orvalis: --by-app reports every application; it takes no --adapter.\n"_s},
        {{u"--report"_s, u"days"_s, u"eth0"_s},
         TMode::Misuse,
         u"orvalis: Unexpected argument 'eth0'.\n"_s},
    };
    for (const TCase &c : misuses) {
        const TCommandLine line = ParseCommandLine(QStringList{u"orvalis"_s} + c.Arguments);
        const std::string what = c.Arguments.join(u' ').toStdString();
        EXPECT_EQ(line.Mode, c.Mode) << what;
        EXPECT_TRUE(line.Output.startsWith(c.Begins)) << what << ": " << line.Output.toStdString();
    }
}

// "--report period" sets BillingPeriod, and TakeBillingPeriod then reads QuotaPeriodDay from the
// settings text: spaces and a CRLF ending are tolerated (" 7 " gives 7), while 32, a non-number, a
// missing key or empty settings give 0; in every case Now is the time passed in.
TEST(CommandLineTest, TheBillingPeriodIsTheOneTheSettingsHold)
{
    const TCommandLine line
        = ParseCommandLine({u"orvalis"_s, u"--report"_s, u"period"_s, u"--format=json"_s});
    ASSERT_EQ(line.Mode, TMode::Report) << line.Output.toStdString();
    EXPECT_TRUE(line.Report.BillingPeriod);
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0));
    const std::pair<const char *, int> cases[] = {
        {"[General]\nQuotaPeriodDay=16\n", 16},
        {"[General]\nQuotaPeriodDay = 7 \r\n", 7},
        {"[General]\nQuotaPeriodDay=32\n", 0},
        {"[General]\nQuotaPeriodDay=x\n", 0},
        {"[General]\nTop=1\n", 0},
        {"", 0},
    };
    for (const auto &[settings, day] : cases) {
        // A fresh copy for each case, so each settings text starts from the parsed options alone.
        THistoryReportOptions options = line.Report;
        TakeBillingPeriod(options, QByteArray(settings), now);
        EXPECT_EQ(options.QuotaPeriodDay, day) << settings;
        EXPECT_EQ(options.Now, now);
    }
}

// The whole output must be the name, one space, a dotted three-part version and a single newline;
// \A and \z anchor the match to the full string.
TEST(CommandLineTest, TheVersionIsTheProgramsNameAndTheBuildsVersion)
{
    const QString version = ParseCommandLine({u"orvalis"_s, u"--version"_s}).Output;
    EXPECT_TRUE(
        QRegularExpression(u"\\Aorvalis \\d+\\.\\d+\\.\\d+\\n\\z"_s).match(version).hasMatch())
        << version.toStdString();
}

} // namespace
