/*
 * Checks the history report in two ways: turning given rows into JSON, CSV and aligned table text,
 * and running RunReport end to end on a database file written through THistoryStore. The text
 * tests build a THistoryReport from options and call Text directly. The run tests write rows with
 * a store, then call RunReport with QString-backed streams and compare the exit code, standard
 * output and error text. Several run tests snapshot the directory entries and the file bytes
 * before the report and compare them after it, so a report that creates or alters any file fails.
 * Counts above 2^53 appear throughout to catch any passage through floating point.
 */
#include "history/HistoryReport.h"

#include "HistoryFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Both days fall in one month, so the month reports below can sum them into one row.
const QDate Dec16(2026, 12, 16);
const QDate Dec17(2026, 12, 17);
// Beyond what a double holds exactly.
constexpr quint64 Big = (quint64(1) << 53) + 1;

// Builds options from the period and format with an empty adapter filter and renders the rows; in
// these tests the output keeps the order of the input rows.
QString TextOf(TUsagePeriod period, TReportFormat format, const std::vector<TUsageRow> &rows)
{
    return THistoryReport({period, {}, format}).Text(rows);
}

// Total is received plus sent, e.g. 123 + 456 = 579. The wlan0 count 2^53 + 1 = 9007199254740993
// rounds to ...992 as a double, so seeing the last digit 3 shows the numbers are formatted as
// integers.
TEST(HistoryReportTextTest, EachFormatHoldsExactCountsOldestFirst)
{
    const std::vector<TUsageRow> rows{
        {u"eth0"_s, Dec16, 123, 456}, {u"wlan0"_s, Dec16, Big, 0}, {u"eth0"_s, Dec17, 0, 7}};
    // One object per line, keys in a fixed order, a comma after each object except the last.
    EXPECT_EQ(
        TextOf(TUsagePeriod::Days, TReportFormat::Json, rows),
        u"[\n"
        "  {\"adapter\": \"eth0\", \"period\": \"2026-12-16\", \"received\": 123, \"sent\": 456},\n"
        "  {\"adapter\": \"wlan0\", \"period\": \"2026-12-16\", \"received\": 9007199254740993, "
        "\"sent\": 0},\n"
        "  {\"adapter\": \"eth0\", \"period\": \"2026-12-17\", \"received\": 0, \"sent\": 7}\n"
        "]\n"_s);
    // CSV puts the period first, unlike the JSON key order.
    EXPECT_EQ(TextOf(TUsagePeriod::Days, TReportFormat::Csv, rows),
              u"period,adapter,received,sent\n"
              "2026-12-16,eth0,123,456\n"
              "2026-12-16,wlan0,9007199254740993,0\n"
              "2026-12-17,eth0,0,7\n"_s);
    EXPECT_EQ(TextOf(TUsagePeriod::Days, TReportFormat::Table, rows),
              u"Period      Adapter          Received  Sent             Total\n"
              "2026-12-16  eth0                  123   456               579\n"
              "2026-12-16  wlan0    9007199254740993     0  9007199254740993\n"
              "2026-12-17  eth0                    0     7                 7\n"_s);
}

TEST(HistoryReportTextTest, MonthsAndAwkwardNames)
{
    // Interface names may hold quotes, backslashes and commas.
    const std::vector<TUsageRow> rows{{u"a\"b\\c,d"_s, QDate(2026, 12, 1), 1, 2}};
    // JSON escapes the quote and the backslash with a backslash and leaves the comma alone; a
    // month period prints as year-month only.
    EXPECT_EQ(TextOf(TUsagePeriod::Months, TReportFormat::Json, rows),
              u"[\n  {\"adapter\": \"a\\\"b\\\\c,d\", \"period\": \"2026-12\", \"received\": 1, "
              "\"sent\": 2}\n]\n"_s);
    // CSV quotes the field because it holds a comma and a quote; the quote is doubled and the
    // backslash kept as it is.
    EXPECT_EQ(TextOf(TUsagePeriod::Months, TReportFormat::Csv, rows),
              u"period,adapter,received,sent\n2026-12,\"a\"\"b\\c,d\",1,2\n"_s);
    // No rows still gives a valid empty array, and for CSV the header line alone.
    EXPECT_EQ(TextOf(TUsagePeriod::Months, TReportFormat::Json, {}), u"[]\n"_s);
    EXPECT_EQ(TextOf(TUsagePeriod::Months, TReportFormat::Csv, {}),
              u"period,adapter,received,sent\n"_s);
}

// By application: the key as stored (empty for Other), the name a person reads, exact counts;
// names may hold anything a desktop file or a program's name holds.
TEST(HistoryReportTextTest, ByApplicationInEachFormat)
{
    // The Other row has a null key, which JSON writes as an empty string and CSV as an empty
    // field.
    const std::vector<TAppHistoryRow> rows{
        {u"org.example.Browser"_s, u"Browser"_s, Dec16, 1, 2},
        {QString(), u"Other"_s, Dec16, Big, 0},
        {u"program:a,\"b"_s, u"a,\"b"_s, Dec17, 3, 4},
    };
    // The trailing true selects the application layout; this one options object is then changed
    // field by field so all three formats share it.
    THistoryReportOptions options{TUsagePeriod::Days, {}, TReportFormat::Json, true};
    EXPECT_EQ(THistoryReport(options).Text(rows),
              u"[\n"
              "  {\"app\": \"org.example.Browser\", \"name\": \"Browser\", \"period\": "
              "\"2026-12-16\", \"received\": 1, \"sent\": 2},\n"
              "  {\"app\": \"\", \"name\": \"Other\", \"period\": \"2026-12-16\", "
              "\"received\": 9007199254740993, \"sent\": 0},\n"
              "  {\"app\": \"program:a,\\\"b\", \"name\": \"a,\\\"b\", \"period\": "
              "\"2026-12-17\", \"received\": 3, \"sent\": 4}\n"
              "]\n"_s);
    options.Format = TReportFormat::Csv;
    EXPECT_EQ(THistoryReport(options).Text(rows),
              u"period,app,name,received,sent\n"
              "2026-12-16,org.example.Browser,Browser,1,2\n"
              "2026-12-16,,Other,9007199254740993,0\n"
              "2026-12-17,\"program:a,\"\"b\",\"a,\"\"b\",3,4\n"_s);
    // The table shows only the readable name under Application, never the key; Total is 10 + 20 =
    // 30.
    options.Format = TReportFormat::Table;
    options.Period = TUsagePeriod::Months;
    EXPECT_EQ(THistoryReport(options).Text(
                  {{u"org.example.Browser"_s, u"Browser"_s, QDate(2026, 12, 1), 10, 20}}),
              u"Period   Application  Received  Sent  Total\n"
              "2026-12  Browser            10    20     30\n"_s);
}

TEST(HistoryReportTextTest, TheBillingPeriodInEachFormat)
{
    // Fields in order: start, end, received, sent, projected received, projected sent; Big * 2 =
    // 18014398509481986 checks that the projections stay exact too.
    TBillingPeriodUsage usage{QDate(2026, 12, 1), QDate(2027, 1, 1), 1500, Big, 3100, Big * 2};
    // The billing period is a single JSON object, not an array.
    EXPECT_EQ(BillingPeriodText(usage, TReportFormat::Json),
              u"{\"start\": \"2026-12-01\", \"end\": \"2027-01-01\", \"received\": 1500, "
              "\"sent\": 9007199254740993, \"projected_received\": 3100, \"projected_sent\": "
              "18014398509481986}\n"_s);
    EXPECT_EQ(BillingPeriodText(usage, TReportFormat::Table),
              u"Start       End         Received              Sent  Projected received  "
              "   Projected sent\n"
              "2026-12-01  2027-01-01      1500  9007199254740993                3100  "
              "18014398509481986\n"_s);
    // The first day of a period projects nothing.
    usage.ProjectedReceived.reset();
    usage.ProjectedSent.reset();
    // Without projections CSV leaves both last fields empty, while JSON writes null and the table
    // a dash.
    EXPECT_EQ(BillingPeriodText(usage, TReportFormat::Csv),
              u"start,end,received,sent,projected_received,projected_sent\n"
              "2026-12-01,2027-01-01,1500,9007199254740993,,\n"_s);
    EXPECT_TRUE(BillingPeriodText(usage, TReportFormat::Json)
                    .endsWith(u"\"projected_received\": null, \"projected_sent\": null}\n"_s));
    EXPECT_TRUE(
        BillingPeriodText(usage, TReportFormat::Table).endsWith(u"   -               -\n"_s));
}

// Runs RunReport on the fixture's file with in-memory streams, so output and errors can be
// compared exactly.
class THistoryReportRunTest : public THistoryFileTest
{
protected:
    struct TResult
    {
        int code;
        QString out, err;
    };

    TResult Run(const THistoryReportOptions &options)
    {
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        // RunReport opens the file at Path() itself, so a store the test keeps open is a separate
        // connection.
        const int code = RunReport(Path(), options, outStream, errStream);
        return {code, out, err};
    }

    // Writes three day rows in one batch; eth0 has two days in one month, so its month sums to 123
    // + 5 = 128 received and 456 + 5 = 461 sent.
    void Fill(THistoryStore &store)
    {
        THistoryBatch batch;
        batch.Additions
            = {{u"eth0"_s, Dec16, 123, 456}, {u"wlan0"_s, Dec16, 1, 2}, {u"eth0"_s, Dec17, 5, 5}};
        // An ASSERT inside this helper returns only from Fill, not from the calling test.
        ASSERT_TRUE(store.Save(batch));
    }
};

// Keeps a writing store open so the rows stay in the -wal file, then checks that the report sees
// them and leaves the main file, the log and the directory listing unchanged.
TEST_F(THistoryReportRunTest, ReadsWhileTheProgramHoldsTheFileAndChangesNothing)
{
    THistoryStore program(Path());
    ASSERT_TRUE(program.Open());
    Fill(program);
    // The rows are still in the write-ahead log: the program has the file open.
    const QStringList entries = Entries();
    // The snapshot is taken after the write, so only the report's own effect is compared.
    const QByteArray file = Bytes(Path()), log = Bytes(Path() + u"-wal"_s);

    const TResult days = Run({TUsagePeriod::Days, {}, TReportFormat::Csv});
    EXPECT_EQ(days.code, 0);
    EXPECT_EQ(days.err, QString());
    EXPECT_EQ(days.out,
              u"period,adapter,received,sent\n2026-12-16,eth0,123,456\n"
              "2026-12-16,wlan0,1,2\n2026-12-17,eth0,5,5\n"_s);
    const TResult months = Run({TUsagePeriod::Months, u"eth0"_s, TReportFormat::Csv});
    EXPECT_EQ(months.out, u"period,adapter,received,sent\n2026-12,eth0,128,461\n"_s);
    // An adapter with no rows is no error: status 0 and an empty array.
    const TResult unknown = Run({TUsagePeriod::Months, u"eth9"_s, TReportFormat::Json});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.out, u"[]\n"_s);

    EXPECT_EQ(Entries(), entries);
    EXPECT_EQ(Bytes(Path()), file);
    EXPECT_EQ(Bytes(Path() + u"-wal"_s), log);
}

// The inner scope closes the store before the report runs.
TEST_F(THistoryReportRunTest, ByApplicationReadsTheApplicationsRows)
{
    {
        THistoryStore program(Path());
        ASSERT_TRUE(program.Open());
        Fill(program);
        THistoryBatch batch;
        batch.AppAdditions = {{u"org.example.Mail"_s, u"Mail"_s, Dec16, 7, 8},
                              {QString(), u"Other"_s, Dec17, 1, 1}};
        ASSERT_TRUE(program.Save(batch));
    }
    // The month report holds only application rows, none of the adapter rows Fill wrote; within a
    // month the null-keyed Other comes before Mail, although Other was saved on the later day.
    const TResult result = Run({TUsagePeriod::Months, {}, TReportFormat::Csv, true});
    EXPECT_EQ(result.code, 0) << result.err.toStdString();
    EXPECT_EQ(result.out,
              u"period,app,name,received,sent\n2026-12,,Other,1,1\n"
              "2026-12,org.example.Mail,Mail,7,8\n"_s);
}

// The period in force: every adapter but the loopback from its first day to today, carried to
// its end; no period day: one line, status 1.
TEST_F(THistoryReportRunTest, TheBillingPeriodSumsItsDaysAndProjectsThem)
{
    const TLocalZone paris("Europe/Paris");
    {
        THistoryStore program(Path());
        ASSERT_TRUE(program.Open());
        THistoryBatch batch;
        // lo is marked as loopback (third field true), which keeps its 7777 octets out of the
        // billing sums.
        batch.Adapters = {{u"lo"_s, QString(), true, std::nullopt}};
        // The November row lies before the period's first day; the rows counted give 100 + 400 =
        // 500 received and 10 + 40 = 50 sent, projected to 1000 and 100.
        batch.Additions = {{u"eth0"_s, QDate(2026, 11, 30), 999, 999},
                           {u"eth0"_s, QDate(2026, 12, 1), 100, 10},
                           {u"wlan0"_s, QDate(2026, 12, 16), 400, 40},
                           {u"lo"_s, QDate(2026, 12, 16), 7777, 7777}};
        ASSERT_TRUE(program.Save(batch)) << program.LastError().toStdString();
    }
    THistoryReportOptions options{TUsagePeriod::Days, {}, TReportFormat::Csv};
    options.BillingPeriod = true;
    // Day 1 makes the period run from the first of one month to the first of the next.
    options.QuotaPeriodDay = 1;
    // Half of December's 31 days have passed: twice the octets by its end.
    options.Now = QDateTime(QDate(2026, 12, 16), QTime(12, 0));
    const TResult result = Run(options);
    EXPECT_EQ(result.code, 0) << result.err.toStdString();
    EXPECT_EQ(result.out,
              u"start,end,received,sent,projected_received,projected_sent\n"
              "2026-12-01,2027-01-01,500,50,1000,100\n"_s);

    // Zero means no billing day is set: nothing goes to standard output, one error line goes out
    // and the status is 1.
    options.QuotaPeriodDay = 0;
    const TResult never = Run(options);
    EXPECT_EQ(never.code, 1);
    EXPECT_EQ(never.out, QString());
    EXPECT_EQ(never.err,
              u"No billing period is set: pick the day it starts on the History page "
              "(QuotaPeriodDay).\n"_s);
}

// The store is closed first; comparing the directory listing catches any -wal or -shm file the
// report leaves behind.
TEST_F(THistoryReportRunTest, ReadsAClosedFileWithoutLeavingAnythingBeside)
{
    {
        THistoryStore program(Path());
        ASSERT_TRUE(program.Open());
        Fill(program);
    }
    const QStringList entries = Entries();
    const QByteArray file = Bytes(Path());
    const TResult result = Run({TUsagePeriod::Days, u"wlan0"_s, TReportFormat::Json});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out,
              u"[\n  {\"adapter\": \"wlan0\", \"period\": \"2026-12-16\", \"received\": 1, "
              "\"sent\": 2}\n]\n"_s);
    EXPECT_EQ(Entries(), entries);
    EXPECT_EQ(Bytes(Path()), file);
}

// Each case starts from a removed file. A null byte array means no file is written, while
// QByteArray("") is not null and writes a zero-length file.
TEST_F(THistoryReportRunTest, AMissingOrUnreadableDatabaseExitsWithOneLine)
{
    const struct
    {
        const char *what;
        QByteArray contents; // none: no file
        QString says;
    } cases[] = {
        {"no file", {}, u"No usage history: %1 does not exist"_s},
        {"bytes that are no database", QByteArray(4096, '\x5a'),
         u"%1 cannot be read: it is damaged (file is not a database)"_s},
        {"an empty file", QByteArray(""), u"%1 is not a usage history of Orvalis"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path());
        if (!c.contents.isNull())
            WriteBytes(Path(), c.contents);
        const QStringList entries = Entries();
        // Default options; each failure must show before any output.
        const TResult result = Run({});
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.out, QString());
        EXPECT_EQ(result.err, c.says.arg(Path()) + u'\n');
        // Reading a missing path must not create it.
        EXPECT_EQ(Entries(), entries);
    }
}

// orvalis --report days > /dev/full: nothing reached the file, and the exit status says so. A
// short report sits in the buffers until the end, a long one fails while it is written.
TEST_F(THistoryReportRunTest, AReportThatCannotBeWrittenExitsWithOneLine)
{
    {
        // Three thousand days of rows make the long JSON report big enough to fail while it is
        // written, not only at the final flush.
        THistoryStore program(Path());
        THistoryBatch batch;
        for (int day = 0; day < 3000; ++day)
            batch.Additions.push_back({u"eth0"_s, Dec16.addDays(-day), quint64(day), 1});
        ASSERT_TRUE(program.Save(batch));
    }
    const struct
    {
        const char *what;
        QString adapter; // eth9 has no rows: the report is "[]" alone
        bool cLibrary; // through the C library's stream, as main() writes standard output
    } cases[] = {
        {"a short report to a file", u"eth9"_s, false},
        {"a long report to a file", {}, false},
        {"a short report to the C library's stream", u"eth9"_s, true},
        {"a long report to the C library's stream", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile full(u"/dev/full"_s);
        // Both targets are /dev/full, where every write fails for lack of space; the FILE stream
        // is opened in every case so both kinds of QTextStream exist side by side.
        const std::unique_ptr<FILE, int (*)(FILE *)> stream(std::fopen("/dev/full", "w"),
                                                            &std::fclose);
        ASSERT_TRUE(stream);
        // The QFile is opened only for the cases that write through it.
        ASSERT_TRUE(c.cLibrary || full.open(QIODevice::WriteOnly));
        QTextStream out(&full);
        QTextStream outC(stream.get());
        QString err;
        QTextStream errStream(&err);
        // Whichever stream is used, and whether the failure comes during writing or at the end,
        // the status and the single error line must be the same.
        const int code = RunReport(Path(), {TUsagePeriod::Days, c.adapter, TReportFormat::Json},
                                   c.cLibrary ? outC : out, errStream);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, u"The report could not be written: No space left on device\n"_s);
    }
}

} // namespace
