/*
 * Turns the store's usage rows into reports on a QTextStream: per adapter or per application, by
 * day or by month, as an aligned table, CSV or JSON, plus a one-row summary of the current billing
 * period. WriteRows picks the format and writes through a TReportWriter, which gathers UTF-8 in
 * chunks of about 32 KiB and hands each chunk to the stream's device or string. Finish then
 * flushes the writer and the device and says whether every byte arrived. TEncodedTexts encodes
 * each distinct name once per report. RunReport opens the store read-only, picks the billing,
 * by-app or by-adapter report, writes any error to err and returns 0 or 1.
 */
#include "history/HistoryReport.h"

#include "history/BillingPeriod.h"

#include <QByteArray>
#include <QFileDevice>
#include <QHash>
#include <QIODevice>
#include <QStringConverter>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// A report run beside the program may meet a save that holds the lock for a moment.
constexpr int ReportBusyTimeoutMs = 2000;

// Counts decimal digits the way Number prints them, with zero taking one digit: 1000 gives 4. The
// table's column widths rest on this match.
int Digits(quint64 value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Quotes only when the text holds a comma, a double quote, CR or LF, and doubles each inner quote:
// a"b becomes "a""b".
QString CsvField(const QString &text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n')
        && !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(u'"', u"\"\""_s);
    return u'"' + quoted + u'"';
}

QString JsonString(const QString &text)
{
    QString quoted = u"\""_s;
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\') {
            quoted += u'\\';
            quoted += c;
        } else if (c.unicode() < 0x20) {
            quoted += u"\\u%1"_s.arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    return quoted + u'"';
}

// Tens of thousands of rows: written in pieces of UTF-8, with numbers and dates made by hand,
// since Qt's general formatting and its conversions cost more than the database's reading.
class TReportWriter
{
public:
    // Days decides the period's form: the full date (10 characters) for daily rows, year and month
    // (7) otherwise.
    TReportWriter(QTextStream &out, TUsagePeriod period)
        : Out(out)
        , Days(period == TUsagePeriod::Days)
    {
        // The extra room covers the line that is still being appended when the chunk passes
        // ChunkSize, since only EndLine checks the size.
        Chunk.reserve(ChunkSize + 1024);
    }
    ~TReportWriter() { Flush(); }
    TReportWriter(const TReportWriter &) = delete;
    TReportWriter &operator=(const TReportWriter &) = delete;

    void Text(QLatin1StringView text) { Chunk.append(text.data(), size_t(text.size())); }
    void Text(const QByteArray &utf8) { Chunk.append(utf8.constData(), size_t(utf8.size())); }
    // Converts on every call; row names go through TEncodedTexts instead, so that repeated names
    // are converted once.
    void Text(const QString &text) { Text(text.toUtf8()); }
    void Spaces(qsizetype count)
    {
        if (count > 0)
            Chunk.append(size_t(count), ' ');
    }
    // The largest quint64 has 20 digits, so 24 bytes always hold the result.
    void Number(quint64 value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Chunk.append(digits, size_t(end - digits));
    }
    void Period(QDate period)
    {
        int year = 0, month = 0, day = 0;
        period.getDate(&year, &month, &day);
        // Four-digit year, then two-digit month and day, each digit computed directly: month 3
        // becomes 03.
        const char text[10] = {char('0' + year / 1000 % 10),
                               char('0' + year / 100 % 10),
                               char('0' + year / 10 % 10),
                               char('0' + year % 10),
                               '-',
                               char('0' + month / 10),
                               char('0' + month % 10),
                               '-',
                               char('0' + day / 10),
                               char('0' + day % 10)};
        // Month reports write only the first 7 characters, dropping the day.
        Chunk.append(text, Days ? 10 : 7);
    }
    qsizetype PeriodWidth() const { return Days ? 10 : 7; }
    void EndLine()
    {
        // Flushes only at a line's end, so each write holds whole lines and the last partial chunk
        // waits for Flush.
        Chunk += '\n';
        if (Chunk.size() >= ChunkSize)
            Flush();
    }
    void Flush()
    {
        // Straight to the device when the stream writes UTF-8 to one, as standard output does.
        if (Out.device() && Out.encoding() == QStringConverter::Utf8) {
            Out.flush();
            if (!Chunk.empty()
                && Out.device()->write(Chunk.data(), qint64(Chunk.size())) != qint64(Chunk.size()))
                Failed = true;
        } else {
            // A string, or a stream with another encoding, gets the chunk back as a QString and
            // converts it itself.
            Out << QString::fromUtf8(Chunk.data(), qsizetype(Chunk.size()));
        }
        // clear keeps the capacity, so later chunks reuse the same buffer.
        Chunk.clear();
    }
    // Whether everything written so far reached the device, or the stream's string: a full
    // disk or a closed pipe shows here, if not before then at the device's own flush.
    bool Written() const { return !Failed && Out.status() == QTextStream::Ok; }

private:
    static constexpr size_t ChunkSize = 32 * 1024;
    QTextStream &Out;
    bool Days;
    // Set when a direct device write came up short; the stream's status does not show that
    // failure.
    bool Failed = false;
    std::string Chunk;
};

// What a row of either report shows besides its period and counts: its texts, each under the
// name it has in CSV and JSON; the table shows the last one under its caption.
template<size_t N> using TTexts = std::array<QString, N>;

// Each text once made UTF-8 in a form (CSV field, JSON string): the rows of one adapter or
// application share it.
class TEncodedTexts
{
public:
    explicit TEncodedTexts(QString (*encode)(const QString &))
        : Encode(encode)
    { }
    // Caches each encoding by its text. A null Encode only turns the text into UTF-8, as the table
    // needs. The returned reference is used before the next call, because an insert can move the
    // hash's entries.
    const QByteArray &operator()(const QString &text)
    {
        auto found = Done.constFind(text);
        if (found == Done.cend())
            found = Done.insert(text, Encode ? Encode(text).toUtf8() : text.toUtf8());
        return *found;
    }

private:
    QString (*Encode)(const QString &);
    QHash<QString, QByteArray> Done;
};

// Makes two passes over the rows: the first finds each column's width from its header and its
// widest value, and the second writes. Period and name are left-aligned; the three counts are
// right-aligned with two spaces between columns.
template<class TRow, size_t N, class TTextsOf>
void WriteTable(const std::vector<TRow> &rows, TReportWriter &writer, const QString &caption,
                TTextsOf textsOf)
{
    const QString header[] = {u"Period"_s, caption, u"Received"_s, u"Sent"_s, u"Total"_s};
    qsizetype widths[5] = {std::max(header[0].size(), writer.PeriodWidth()), header[1].size(),
                           header[2].size(), header[3].size(), header[4].size()};
    // Each count is below 2^63, so their sum fits.
    for (const TRow &row : rows) {
        // The last text is the one shown: for applications, the readable name rather than the
        // identifier.
        widths[1] = std::max(widths[1], textsOf(row)[N - 1].size());
        widths[2] = std::max<qsizetype>(widths[2], Digits(row.Received));
        widths[3] = std::max<qsizetype>(widths[3], Digits(row.Sent));
        widths[4] = std::max<qsizetype>(widths[4], Digits(row.Received + row.Sent));
    }
    for (int column = 0; column < 5; ++column) {
        if (column > 0)
            writer.Text(QLatin1StringView("  "));
        // Count columns are padded before the header so that it lines up right; the text columns
        // after it.
        if (column >= 2)
            writer.Spaces(widths[column] - header[column].size());
        writer.Text(header[column]);
        if (column == 0 || column == 1)
            writer.Spaces(widths[column] - header[column].size());
    }
    writer.EndLine();
    // Table names are not quoted or escaped, so the encoder is only a UTF-8 cache.
    TEncodedTexts names(nullptr);
    for (const TRow &row : rows) {
        const QString name = textsOf(row)[N - 1];
        writer.Period(row.Period);
        // The +2 is the gap to the next column: a 7-character month period under a 7-wide column
        // gets exactly two spaces.
        writer.Spaces(widths[0] - writer.PeriodWidth() + 2);
        writer.Text(names(name));
        writer.Spaces(widths[1] - name.size() + 2);
        const quint64 numbers[] = {row.Received, row.Sent, row.Received + row.Sent};
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                writer.Text(QLatin1StringView("  "));
            writer.Spaces(widths[2 + i] - Digits(numbers[i]));
            writer.Number(numbers[i]);
        }
        writer.EndLine();
    }
}

// The header is period, then each text's name, then received and sent. Unlike the table, CSV has
// no total column.
template<class TRow, size_t N, class TTextsOf>
void WriteCsv(const std::vector<TRow> &rows, TReportWriter &writer,
              const std::array<QLatin1StringView, N> &names, TTextsOf textsOf)
{
    writer.Text(QLatin1StringView("period"));
    for (QLatin1StringView name : names) {
        writer.Text(QLatin1StringView(","));
        writer.Text(name);
    }
    writer.Text(QLatin1StringView(",received,sent"));
    writer.EndLine();
    // Every row's texts, not just the last, go out quoted where CsvField requires it.
    TEncodedTexts fields(&CsvField);
    for (const TRow &row : rows) {
        writer.Period(row.Period);
        for (const QString &text : textsOf(row)) {
            writer.Text(QLatin1StringView(","));
            writer.Text(fields(text));
        }
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Sent);
        writer.EndLine();
    }
}

// Writes an array with one object per line. Each object holds the texts under their names, then
// period, received and sent.
template<class TRow, size_t N, class TTextsOf>
void WriteJson(const std::vector<TRow> &rows, TReportWriter &writer,
               const std::array<QLatin1StringView, N> &names, TTextsOf textsOf)
{
    // An empty report is still valid JSON: [] on a single line.
    if (rows.empty()) {
        writer.Text(QLatin1StringView("[]"));
        writer.EndLine();
        return;
    }
    // Written by hand: a JSON library's numbers are doubles, exact only up to 2^53.
    writer.Text(QLatin1StringView("["));
    writer.EndLine();
    TEncodedTexts strings(&JsonString);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TRow &row = rows[i];
        const TTexts<N> texts = textsOf(row);
        writer.Text(QLatin1StringView("  {"));
        for (size_t j = 0; j < N; ++j) {
            writer.Text(QLatin1StringView("\""));
            writer.Text(names[j]);
            writer.Text(QLatin1StringView("\": "));
            writer.Text(strings(texts[j]));
            writer.Text(QLatin1StringView(", "));
        }
        writer.Text(QLatin1StringView("\"period\": \""));
        writer.Period(row.Period);
        writer.Text(QLatin1StringView("\", \"received\": "));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(", \"sent\": "));
        writer.Number(row.Sent);
        // JSON allows no comma after the last element, so only earlier objects get one.
        writer.Text(QLatin1StringView(i + 1 < rows.size() ? "}," : "}"));
        writer.EndLine();
    }
    writer.Text(QLatin1StringView("]"));
    writer.EndLine();
}

// A report's rows in the chosen format: the text columns under their names, the last one the
// table's.
template<class TRow, size_t N, class TTextsOf>
void WriteRows(const std::vector<TRow> &rows, TReportWriter &writer, TReportFormat format,
               const std::array<QLatin1StringView, N> &names, const QString &caption,
               TTextsOf textsOf)
{
    switch (format) {
    case TReportFormat::Csv:
        WriteCsv<TRow, N>(rows, writer, names, textsOf);
        break;
    case TReportFormat::Json:
        WriteJson<TRow, N>(rows, writer, names, textsOf);
        break;
    case TReportFormat::Table:
        WriteTable<TRow, N>(rows, writer, caption, textsOf);
        break;
    }
}

// The name a person reads for an application's row.
QString AppName(const TAppHistoryRow &row)
{
    if (!row.Name.isEmpty())
        return row.Name;
    return row.App.isEmpty() ? u"Other"_s : row.App;
}

// Flushes what the writer holds, and the stream's device: whether all of it was written.
bool Finish(TReportWriter &writer, QTextStream &out)
{
    // Without this flush the last partial chunk would still sit in the writer when the result is
    // judged.
    writer.Flush();
    out.flush();
    // The stream flushes a file's own buffer only when it had text of its own to write; the
    // C library's buffer of standard output is flushed here too, so that its failure shows.
    bool written = writer.Written();
    // Devices that are not files are judged only by the writer and the stream status.
    if (auto *const file = qobject_cast<QFileDevice *>(out.device()))
        written = file->flush() && written;
    return written && out.status() == QTextStream::Ok;
}

} // namespace

THistoryReport::THistoryReport(THistoryReportOptions options)
    : Options(std::move(options))
{ }

// An empty adapter option means a report over every adapter.
std::optional<std::vector<TUsageRow>> THistoryReport::Rows(THistoryStore &store) const
{
    if (Options.Adapter.isEmpty())
        return store.RowsOfEachAdapter(Options.Period);
    return store.RowsOfAdapter(Options.Period, Options.Adapter);
}

// With no device behind the stream, the writer takes its conversion path into the string. The
// write result is not returned here.
QString THistoryReport::Text(const std::vector<TUsageRow> &rows) const
{
    QString text;
    QTextStream out(&text);
    Write(rows, out);
    out.flush();
    return text;
}

bool THistoryReport::Write(const std::vector<TUsageRow> &rows, QTextStream &out) const
{
    TReportWriter writer(out, Options.Period);
    // The adapter report has a single text column, adapter, captioned Adapter in the table.
    WriteRows(rows, writer, Options.Format, std::array{QLatin1StringView("adapter")}, u"Adapter"_s,
              [](const TUsageRow &row) { return TTexts<1>{row.Adapter}; });
    return Finish(writer, out);
}

std::optional<std::vector<TAppHistoryRow>> THistoryReport::AppRows(THistoryStore &store) const
{
    return store.RowsOfEachApp(Options.Period);
}

QString THistoryReport::Text(const std::vector<TAppHistoryRow> &rows) const
{
    QString text;
    QTextStream out(&text);
    Write(rows, out);
    out.flush();
    return text;
}

bool THistoryReport::Write(const std::vector<TAppHistoryRow> &rows, QTextStream &out) const
{
    TReportWriter writer(out, Options.Period);
    // Application rows carry the identifier under app and the readable name under name; the table
    // shows only the name.
    WriteRows(rows, writer, Options.Format,
              std::array{QLatin1StringView("app"), QLatin1StringView("name")}, u"Application"_s,
              [](const TAppHistoryRow &row) {
                  return TTexts<2>{row.App, AppName(row)};
              });
    return Finish(writer, out);
}

// Writes one header and one value row. A missing projection is an empty field in CSV, null in JSON
// and a dash in the table. The start and end dates are in ISO form.
QString BillingPeriodText(const TBillingPeriodUsage &usage, TReportFormat format)
{
    const QString start = usage.Start.toString(Qt::ISODate);
    const QString end = usage.End.toString(Qt::ISODate);
    const auto number = [](const std::optional<quint64> &value, const QString &none) {
        return value ? QString::number(*value) : none;
    };
    switch (format) {
    case TReportFormat::Csv:
        return u"start,end,received,sent,projected_received,projected_sent\n%1,%2,%3,%4,%5,%6\n"_s
            .arg(start, end, QString::number(usage.Received), QString::number(usage.Sent),
                 number(usage.ProjectedReceived, {}), number(usage.ProjectedSent, {}));
    case TReportFormat::Json:
        return u"{\"start\": \"%1\", \"end\": \"%2\", \"received\": %3, \"sent\": %4, "
               "\"projected_received\": %5, \"projected_sent\": %6}\n"_s.arg(
                   start, end, QString::number(usage.Received), QString::number(usage.Sent),
                   number(usage.ProjectedReceived, u"null"_s),
                   number(usage.ProjectedSent, u"null"_s));
    case TReportFormat::Table:
        break;
    }
    const QStringList header{
        u"Start"_s,         u"End"_s, u"Received"_s, u"Sent"_s, u"Projected received"_s,
        u"Projected sent"_s};
    const QStringList values{start,
                             end,
                             QString::number(usage.Received),
                             QString::number(usage.Sent),
                             number(usage.ProjectedReceived, u"-"_s),
                             number(usage.ProjectedSent, u"-"_s)};
    QString lines[2];
    for (qsizetype i = 0; i < header.size(); ++i) {
        // Each column is as wide as the wider of its header and value: Sent over 1234567 makes the
        // column 7 wide and the header "   Sent".
        const qsizetype width = std::max(header[i].size(), values[i].size());
        const QString separator = i > 0 ? u"  "_s : QString();
        // Dates to the left, figures to the right.
        lines[0] += separator
            + (i < 2 ? header[i].leftJustified(width) : header[i].rightJustified(width));
        lines[1] += separator
            + (i < 2 ? values[i].leftJustified(width) : values[i].rightJustified(width));
    }
    return lines[0] + u'\n' + lines[1] + u'\n';
}

namespace {

// The period in force at the options' time, from the store's days of every adapter but the
// loopback; nothing when the store cannot be read.
std::optional<TBillingPeriodUsage> BillingPeriodUsage(THistoryStore &store,
                                                      const THistoryReportOptions &options)
{
    // Sums every adapter's daily rows that fall from the period's start through the options' date.
    // This needs a valid start, which RunReport checks before calling.
    const auto rows = store.RowsOfAll(TUsagePeriod::Days);
    if (!rows)
        return std::nullopt;
    const QDateTime start = QuotaPeriodStart(options.QuotaPeriodDay, options.Now);
    TBillingPeriodUsage usage;
    usage.Start = start.date();
    // 32 days after the start always falls in the next month, and the period in force there begins
    // the next one. With day 31 and a start on January 31, the call lands in early March, where
    // day 31 is still ahead, so the end is February's last day.
    usage.End = QuotaPeriodStart(options.QuotaPeriodDay, start.addDays(32)).date();
    for (const TUsageRow &row : *rows) {
        // Days after the options' date are left out, such as days recorded under a clock that ran
        // ahead.
        if (row.Period >= usage.Start && row.Period <= options.Now.date()) {
            usage.Received = AddSaturated(usage.Received, row.Received);
            usage.Sent = AddSaturated(usage.Sent, row.Sent);
        }
    }
    // Nothing when ProjectQuotaPeriod gives nothing, for example during the period's first day.
    const auto projected = [&](quint64 used) -> std::optional<quint64> {
        const auto projection = ProjectQuotaPeriod(options.QuotaPeriodDay, options.Now,
                                                   static_cast<long double>(used));
        if (!projection)
            return std::nullopt;
        // The clamp stays below 2^64 (about 1.84e19), so the conversion cannot overflow. Adding
        // 0.5 rounds to the nearest octet.
        const long double value = std::min<long double>(projection->Projected, 1.8e19L);
        return quint64(value + 0.5L);
    };
    usage.ProjectedReceived = projected(usage.Received);
    usage.ProjectedSent = projected(usage.Sent);
    return usage;
}

} // namespace

// Returns 1 when the billing day is unset, the store cannot be read, or the output cannot be
// written; otherwise 0.
int RunReport(const QString &databaseFile, const THistoryReportOptions &options, QTextStream &out,
              QTextStream &err)
{
    // Checked before the store opens, so a missing setting is reported the same way whatever the
    // database holds.
    if (options.BillingPeriod && !QuotaPeriodStart(options.QuotaPeriodDay, options.Now).isValid()) {
        err << u"No billing period is set: pick the day it starts on the History page"
               " (QuotaPeriodDay)."_s
            << u'\n';
        err.flush();
        return 1;
    }
    // Opened read-only, waiting up to the timeout for a save that holds the lock.
    THistoryStore store(databaseFile, THistoryStore::TMode::ReadOnly, ReportBusyTimeoutMs);
    const THistoryReport report(options);
    bool read = store.Open();
    bool written = true;
    if (read && options.BillingPeriod) {
        const auto usage = BillingPeriodUsage(store, options);
        read = usage.has_value();
        if (read) {
            out << BillingPeriodText(*usage, options.Format);
            out.flush();
            written = out.status() == QTextStream::Ok;
            // The billing text goes through operator<< rather than a TReportWriter, so the
            // device's flush is checked here as Finish does.
            if (auto *const file = qobject_cast<QFileDevice *>(out.device()))
                written = file->flush() && written;
        }
    } else if (read && options.ByApp) {
        const auto rows = report.AppRows(store);
        read = rows.has_value();
        // When reading fails, written stays true, so only the read error is reported.
        written = !read || report.Write(*rows, out);
    } else if (read) {
        const auto rows = report.Rows(store);
        read = rows.has_value();
        written = !read || report.Write(*rows, out);
    }
    if (!read) {
        err << store.LastError() << u'\n';
        err.flush();
        return 1;
    }
    if (!written) {
        const QIODevice *const device = out.device();
        // Falls back to a generic reason when the device gives none or only Unknown error.
        const QString reason = device && !device->errorString().isEmpty()
                && device->errorString() != u"Unknown error"_s
            ? device->errorString()
            : u"the output could not be written"_s;
        err << u"The report could not be written: %1"_s.arg(reason) << u'\n';
        err.flush();
        return 1;
    }
    return 0;
}
