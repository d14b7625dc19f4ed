#include "history/HistoryReport.h"

#include "history/BillingPeriod.h"

#include <QByteArray>
#include <QFileDevice>
#include <QHash>
#include <QIODevice>
#include <QStringConverter>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// A report run beside the program may meet a save that holds the lock for a moment.
constexpr int ReportBusyTimeoutMs = 2000;

int Digits(quint64 value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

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
    TReportWriter(QTextStream &out, TUsagePeriod period)
        : Out(out)
        , Days(period == TUsagePeriod::Days)
    {
        Chunk.reserve(ChunkSize + 1024);
    }
    ~TReportWriter() { Flush(); }
    TReportWriter(const TReportWriter &) = delete;
    TReportWriter &operator=(const TReportWriter &) = delete;

    void Text(QLatin1StringView text) { Chunk.append(text.data(), size_t(text.size())); }
    void Text(const QByteArray &utf8) { Chunk.append(utf8.constData(), size_t(utf8.size())); }
    void Text(const QString &text) { Text(text.toUtf8()); }
    void Spaces(qsizetype count)
    {
        if (count > 0)
            Chunk.append(size_t(count), ' ');
    }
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
        Chunk.append(text, Days ? 10 : 7);
    }
    qsizetype PeriodWidth() const { return Days ? 10 : 7; }
    void EndLine()
    {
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
            Out << QString::fromUtf8(Chunk.data(), qsizetype(Chunk.size()));
        }
        Chunk.clear();
    }
    // Whether everything written so far reached the device, or the stream's string: a full
    // disk or a closed pipe shows here, if not before then at the device's own flush.
    bool Written() const { return !Failed && Out.status() == QTextStream::Ok; }

private:
    static constexpr size_t ChunkSize = 32 * 1024;
    QTextStream &Out;
    bool Days;
    bool Failed = false;
    std::string Chunk;
};

void WriteTable(const std::vector<TUsageRow> &rows, TReportWriter &writer)
{
    const QString header[] = {u"Period"_s, u"Adapter"_s, u"Received"_s, u"Sent"_s, u"Total"_s};
    qsizetype widths[5] = {std::max(header[0].size(), writer.PeriodWidth()), header[1].size(),
                           header[2].size(), header[3].size(), header[4].size()};
    // Each count is below 2^63, so their sum fits.
    for (const TUsageRow &row : rows) {
        widths[1] = std::max(widths[1], row.Adapter.size());
        widths[2] = std::max<qsizetype>(widths[2], Digits(row.Received));
        widths[3] = std::max<qsizetype>(widths[3], Digits(row.Sent));
        widths[4] = std::max<qsizetype>(widths[4], Digits(row.Received + row.Sent));
    }
    for (int column = 0; column < 5; ++column) {
        if (column > 0)
            writer.Text(QLatin1StringView("  "));
        if (column >= 2)
            writer.Spaces(widths[column] - header[column].size());
        writer.Text(header[column]);
        if (column == 0 || column == 1)
            writer.Spaces(widths[column] - header[column].size());
    }
    writer.EndLine();
    QHash<QString, QByteArray> names;
    for (const TUsageRow &row : rows) {
        auto name = names.constFind(row.Adapter);
        if (name == names.cend())
            name = names.insert(row.Adapter, row.Adapter.toUtf8());
        writer.Period(row.Period);
        writer.Spaces(widths[0] - writer.PeriodWidth() + 2);
        writer.Text(*name);
        writer.Spaces(widths[1] - row.Adapter.size() + 2);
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

void WriteCsv(const std::vector<TUsageRow> &rows, TReportWriter &writer)
{
    writer.Text(QLatin1StringView("period,adapter,received,sent"));
    writer.EndLine();
    QHash<QString, QByteArray> fields;
    for (const TUsageRow &row : rows) {
        auto field = fields.constFind(row.Adapter);
        if (field == fields.cend())
            field = fields.insert(row.Adapter, CsvField(row.Adapter).toUtf8());
        writer.Period(row.Period);
        writer.Text(QLatin1StringView(","));
        writer.Text(*field);
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Sent);
        writer.EndLine();
    }
}

void WriteJson(const std::vector<TUsageRow> &rows, TReportWriter &writer)
{
    if (rows.empty()) {
        writer.Text(QLatin1StringView("[]"));
        writer.EndLine();
        return;
    }
    // Written by hand: a JSON library's numbers are doubles, exact only up to 2^53.
    writer.Text(QLatin1StringView("["));
    writer.EndLine();
    QHash<QString, QByteArray> names;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TUsageRow &row = rows[i];
        auto name = names.constFind(row.Adapter);
        if (name == names.cend())
            name = names.insert(row.Adapter, JsonString(row.Adapter).toUtf8());
        writer.Text(QLatin1StringView("  {\"adapter\": "));
        writer.Text(*name);
        writer.Text(QLatin1StringView(", \"period\": \""));
        writer.Period(row.Period);
        writer.Text(QLatin1StringView("\", \"received\": "));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(", \"sent\": "));
        writer.Number(row.Sent);
        writer.Text(QLatin1StringView(i + 1 < rows.size() ? "}," : "}"));
        writer.EndLine();
    }
    writer.Text(QLatin1StringView("]"));
    writer.EndLine();
}

// The name a person reads for an application's row.
QString AppName(const TAppHistoryRow &row)
{
    if (!row.Name.isEmpty())
        return row.Name;
    return row.App.isEmpty() ? u"Other"_s : row.App;
}

void WriteAppTable(const std::vector<TAppHistoryRow> &rows, TReportWriter &writer)
{
    const QString header[] = {u"Period"_s, u"Application"_s, u"Received"_s, u"Sent"_s, u"Total"_s};
    qsizetype widths[5] = {std::max(header[0].size(), writer.PeriodWidth()), header[1].size(),
                           header[2].size(), header[3].size(), header[4].size()};
    for (const TAppHistoryRow &row : rows) {
        widths[1] = std::max(widths[1], AppName(row).size());
        widths[2] = std::max<qsizetype>(widths[2], Digits(row.Received));
        widths[3] = std::max<qsizetype>(widths[3], Digits(row.Sent));
        widths[4] = std::max<qsizetype>(widths[4], Digits(row.Received + row.Sent));
    }
    for (int column = 0; column < 5; ++column) {
        if (column > 0)
            writer.Text(QLatin1StringView("  "));
        if (column >= 2)
            writer.Spaces(widths[column] - header[column].size());
        writer.Text(header[column]);
        if (column == 0 || column == 1)
            writer.Spaces(widths[column] - header[column].size());
    }
    writer.EndLine();
    for (const TAppHistoryRow &row : rows) {
        const QString name = AppName(row);
        writer.Period(row.Period);
        writer.Spaces(widths[0] - writer.PeriodWidth() + 2);
        writer.Text(name);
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

void WriteAppCsv(const std::vector<TAppHistoryRow> &rows, TReportWriter &writer)
{
    writer.Text(QLatin1StringView("period,app,name,received,sent"));
    writer.EndLine();
    for (const TAppHistoryRow &row : rows) {
        writer.Period(row.Period);
        writer.Text(QLatin1StringView(","));
        writer.Text(CsvField(row.App));
        writer.Text(QLatin1StringView(","));
        writer.Text(CsvField(AppName(row)));
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(","));
        writer.Number(row.Sent);
        writer.EndLine();
    }
}

void WriteAppJson(const std::vector<TAppHistoryRow> &rows, TReportWriter &writer)
{
    if (rows.empty()) {
        writer.Text(QLatin1StringView("[]"));
        writer.EndLine();
        return;
    }
    writer.Text(QLatin1StringView("["));
    writer.EndLine();
    for (size_t i = 0; i < rows.size(); ++i) {
        const TAppHistoryRow &row = rows[i];
        writer.Text(QLatin1StringView("  {\"app\": "));
        writer.Text(JsonString(row.App));
        writer.Text(QLatin1StringView(", \"name\": "));
        writer.Text(JsonString(AppName(row)));
        writer.Text(QLatin1StringView(", \"period\": \""));
        writer.Period(row.Period);
        writer.Text(QLatin1StringView("\", \"received\": "));
        writer.Number(row.Received);
        writer.Text(QLatin1StringView(", \"sent\": "));
        writer.Number(row.Sent);
        writer.Text(QLatin1StringView(i + 1 < rows.size() ? "}," : "}"));
        writer.EndLine();
    }
    writer.Text(QLatin1StringView("]"));
    writer.EndLine();
}

// Flushes what the writer holds, and the stream's device: whether all of it was written.
bool Finish(TReportWriter &writer, QTextStream &out)
{
    writer.Flush();
    out.flush();
    // The stream flushes a file's own buffer only when it had text of its own to write; the
    // C library's buffer of standard output is flushed here too, so that its failure shows.
    bool written = writer.Written();
    if (auto *const file = qobject_cast<QFileDevice *>(out.device()))
        written = file->flush() && written;
    return written && out.status() == QTextStream::Ok;
}

} // namespace

THistoryReport::THistoryReport(THistoryReportOptions options)
    : Options(std::move(options))
{ }

std::optional<std::vector<TUsageRow>> THistoryReport::Rows(THistoryStore &store) const
{
    if (Options.Adapter.isEmpty())
        return store.RowsOfEachAdapter(Options.Period);
    return store.RowsOfAdapter(Options.Period, Options.Adapter);
}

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
    switch (Options.Format) {
    case TReportFormat::Csv:
        WriteCsv(rows, writer);
        break;
    case TReportFormat::Json:
        WriteJson(rows, writer);
        break;
    case TReportFormat::Table:
        WriteTable(rows, writer);
        break;
    }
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
    switch (Options.Format) {
    case TReportFormat::Csv:
        WriteAppCsv(rows, writer);
        break;
    case TReportFormat::Json:
        WriteAppJson(rows, writer);
        break;
    case TReportFormat::Table:
        WriteAppTable(rows, writer);
        break;
    }
    return Finish(writer, out);
}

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

quint64 SumSaturated(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

// The period in force at the options' time, from the store's days of every adapter but the
// loopback; nothing when the store cannot be read.
std::optional<TBillingPeriodUsage> BillingPeriodUsage(THistoryStore &store,
                                                      const THistoryReportOptions &options)
{
    const auto rows = store.RowsOfAll(TUsagePeriod::Days);
    if (!rows)
        return std::nullopt;
    const QDateTime start = QuotaPeriodStart(options.QuotaPeriodDay, options.Now);
    TBillingPeriodUsage usage;
    usage.Start = start.date();
    usage.End = QuotaPeriodStart(options.QuotaPeriodDay, start.addDays(32)).date();
    for (const TUsageRow &row : *rows) {
        if (row.Period >= usage.Start && row.Period <= options.Now.date()) {
            usage.Received = SumSaturated(usage.Received, row.Received);
            usage.Sent = SumSaturated(usage.Sent, row.Sent);
        }
    }
    const auto projected = [&](quint64 used) -> std::optional<quint64> {
        const auto projection = ProjectQuotaPeriod(options.QuotaPeriodDay, options.Now,
                                                   static_cast<long double>(used));
        if (!projection)
            return std::nullopt;
        const long double value = std::min<long double>(projection->Projected, 1.8e19L);
        return quint64(value + 0.5L);
    };
    usage.ProjectedReceived = projected(usage.Received);
    usage.ProjectedSent = projected(usage.Sent);
    return usage;
}

} // namespace

int RunReport(const QString &databaseFile, const THistoryReportOptions &options, QTextStream &out,
              QTextStream &err)
{
    if (options.BillingPeriod && !QuotaPeriodStart(options.QuotaPeriodDay, options.Now).isValid()) {
        err << u"No billing period is set: pick the day it starts on the History page"
               " (QuotaPeriodDay)."_s
            << u'\n';
        err.flush();
        return 1;
    }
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
            if (auto *const file = qobject_cast<QFileDevice *>(out.device()))
                written = file->flush() && written;
        }
    } else if (read && options.ByApp) {
        const auto rows = report.AppRows(store);
        read = rows.has_value();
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
