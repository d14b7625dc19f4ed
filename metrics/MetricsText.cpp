/*
 * Formats a snapshot as metrics text, where each family gets a HELP line, a TYPE line and then its
 * samples. MetricsText sorts the adapters and drops duplicates, then escapes each adapter's labels
 * once into one buffer. It reuses slices of that buffer across the four adapter families, then
 * appends the quota families, the poll time and the build info. EscapedLabelValue gives the same
 * escaping for a single value.
 */
#include "metrics/MetricsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

void AppendNumber(QByteArray &text, uint64_t value)
{
    // The largest uint64_t, 18446744073709551615, has twenty digits, so 24 chars always hold the
    // result.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end - digits);
}

// The shortest digits that read back as the same double; the format's own words for the
// values that have no digits.
void AppendNumber(QByteArray &text, double value)
{
    // std::to_chars would write "nan" and "inf"; the format spells them NaN, +Inf and -Inf.
    if (std::isnan(value)) {
        text.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        text.append(value > 0 ? "+Inf" : "-Inf");
        return;
    }
    // The shortest round-trip form of any finite double fits in 32 chars;
    // "-1.7976931348623157e+308" takes 24.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end - digits);
}

// Bits as bytes, exactly: an eighth has at most three decimals.
void AppendBitsAsBytes(QByteArray &text, uint64_t bits)
{
    static constexpr const char *Eighths[]
        = {"", ".125", ".25", ".375", ".5", ".625", ".75", ".875"};
    // The whole bytes come from the shift and the remaining three bits pick the fraction. For
    // example, 1000000003 bits gives 125000000 and remainder 3, so the output is "125000000.375".
    AppendNumber(text, bits >> 3);
    text.append(Eighths[bits & 7]);
}

void AppendFamily(QByteArray &text, QByteArrayView name, const char *type, const char *help)
{
    // The help text is written unescaped, and every caller here passes a fixed literal.
    text.append("# HELP ").append(name).append(' ').append(help);
    text.append("\n# TYPE ").append(name).append(' ').append(type).append('\n');
}

void AppendEscapedBytes(QByteArray &text, QByteArrayView bytes)
{
    qsizetype from = 0;
    // Unchanged runs are copied with one append each. For a"b, the run "a" is appended, then \",
    // then from moves past the quote, and the final append adds "b".
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const char *escape = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : nullptr;
        if (!escape)
            continue;
        text.append(bytes.sliced(from, i - from)).append(escape, 2);
        from = i + 1;
    }
    text.append(bytes.sliced(from));
}

// Names and addresses are nearly always short and ASCII: those skip the conversion and its
// allocation.
void AppendEscaped(QByteArray &text, QStringView value)
{
    char ascii[256];
    // Values longer than the stack buffer go straight to toUtf8.
    if (value.size() <= qsizetype(sizeof ascii)) {
        qsizetype size = 0;
        for (const QChar c : value) {
            // Breaking at the first non-ASCII char leaves size short of value.size(), which sends
            // the value down the UTF-8 path below.
            if (c.unicode() >= 0x80)
                break;
            ascii[size++] = char(c.unicode());
        }
        if (size == value.size()) {
            AppendEscapedBytes(text, QByteArrayView(ascii, size));
            return;
        }
    }
    AppendEscapedBytes(text, value.toUtf8());
}

// The adapters to write, in the text's order: by name, then address, a connected one first
// among equals, which the loop below keeps alone.
std::vector<const TMetricsAdapter *> OrderedAdapters(const std::vector<TMetricsAdapter> &adapters)
{
    // The sort works on pointers, so no adapter or its strings are copied.
    std::vector<const TMetricsAdapter *> ordered(adapters.size());
    std::transform(adapters.begin(), adapters.end(), ordered.begin(),
                   [](const TMetricsAdapter &adapter) { return &adapter; });
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TMetricsAdapter *a, const TMetricsAdapter *b) {
                         if (const int byName = a->Name.compare(b->Name))
                             return byName < 0;
                         if (const int byAddress = a->Address.compare(b->Address))
                             return byAddress < 0;
                         return a->Up && !b->Up;
                     });
    const auto sameLabels = [](const TMetricsAdapter *a, const TMetricsAdapter *b) {
        return a->Name == b->Name && a->Address == b->Address;
    };
    // std::unique keeps the first of each run with equal name and address, which the sort made the
    // connected one. For example, a down and an up "eth0" with no address leave only the up one,
    // so no series appears twice.
    ordered.erase(std::unique(ordered.begin(), ordered.end(), sameLabels), ordered.end());
    return ordered;
}

void AppendQuotas(QByteArray &text, const TMetricsSnapshot &snapshot)
{
    // The entries refer into snapshot and live only for this call.
    const struct
    {
        const char *Labels;
        const TMetricsQuota &Quota;
    } quotas[] = {{"{direction=\"download\"} ", snapshot.Download},
                  {"{direction=\"upload\"} ", snapshot.Upload}};

    AppendFamily(text, "orvalis_quota_used_bytes", "gauge",
                 "Octets counted towards the quota, kept across runs until the counters are "
                 "cleared.");
    for (const auto &q : quotas) {
        text.append("orvalis_quota_used_bytes").append(q.Labels);
        AppendNumber(text, q.Quota.UsedBytes);
        text.append('\n');
    }
    AppendFamily(text, "orvalis_quota_limit_bytes", "gauge", "The quota in octets.");
    for (const auto &q : quotas) {
        // Without a limit, the sample is skipped but the HELP and TYPE lines above still stand, so
        // the family can have no samples.
        if (!q.Quota.LimitBytes)
            continue;
        text.append("orvalis_quota_limit_bytes").append(q.Labels);
        AppendNumber(text, *q.Quota.LimitBytes);
        text.append('\n');
    }
    AppendFamily(text, "orvalis_quota_used_ratio", "gauge",
                 "The share of the quota used, 1 when it is reached.");
    for (const auto &q : quotas) {
        if (!q.Quota.LimitBytes)
            continue;
        text.append("orvalis_quota_used_ratio").append(q.Labels);
        AppendNumber(text, q.Quota.UsedRatio);
        text.append('\n');
    }
}

} // namespace

QByteArray EscapedLabelValue(const QString &value)
{
    QByteArray escaped;
    AppendEscaped(escaped, value);
    return escaped;
}

QByteArray MetricsText(const TMetricsSnapshot &snapshot)
{
    const std::vector<const TMetricsAdapter *> adapters = OrderedAdapters(snapshot.Adapters);

    // Each adapter's labels are escaped once, into one buffer, and written in four families.
    QByteArray labels;
    // The reserve only sizes the first allocation; longer labels simply make append grow the
    // buffer.
    labels.reserve(qsizetype(adapters.size()) * 64);
    // labelEnds[i] is where adapter i's labels end, and its start is the previous end, or 0.
    // Labels of 30 and 40 bytes give ends 30 and 70, so the second slice is sliced(30, 40).
    std::vector<qsizetype> labelEnds;
    labelEnds.reserve(adapters.size());
    for (const TMetricsAdapter *adapter : adapters) {
        labels.append("{adapter=\"");
        AppendEscaped(labels, adapter->Name);
        labels.append("\",address=\"");
        AppendEscaped(labels, adapter->Address);
        labels.append("\"}");
        labelEnds.push_back(labels.size());
    }

    QByteArray text;
    text.reserve(2048 + 4 * (labels.size() + qsizetype(adapters.size()) * 64));

    const struct
    {
        const char *Name;
        const char *Type;
        const char *Help;
        // A plain function pointer, which each captureless lambda below converts to.
        void (*Value)(QByteArray &, const TMetricsAdapter &);
    } families[] = {
        {"orvalis_adapter_receive_bytes_total", "counter",
         "Octets received through the adapter since Orvalis started.",
         [](QByteArray &t, const TMetricsAdapter &a) {
             AppendNumber(t, a.ReceivedBytes);
         }},
        {"orvalis_adapter_transmit_bytes_total", "counter",
         "Octets sent through the adapter since Orvalis started.",
         [](QByteArray &t, const TMetricsAdapter &a) {
             AppendNumber(t, a.SentBytes);
         }},
        {"orvalis_adapter_up", "gauge",
         "1 while the adapter is connected, 0 once it is marked not connected.",
         [](QByteArray &t, const TMetricsAdapter &a) {
             t.append(a.Up ? '1' : '0');
         }},
        // In bytes, the base unit, as the format's conventions and its linter want it.
        {"orvalis_adapter_speed_bytes_per_second", "gauge",
         "The adapter's link speed in bytes per second, 0 when unknown.",
         [](QByteArray &t, const TMetricsAdapter &a) {
             AppendBitsAsBytes(t, a.SpeedBitsPerSecond);
         }},
    };
    for (const auto &family : families) {
        const QByteArrayView name(family.Name);
        AppendFamily(text, name, family.Type, family.Help);
        // labelStart resets for each family, since every family walks the same buffer from its
        // start.
        qsizetype labelStart = 0;
        for (size_t i = 0; i < adapters.size(); ++i) {
            text.append(name)
                .append(QByteArrayView(labels).sliced(labelStart, labelEnds[i] - labelStart))
                .append(' ');
            labelStart = labelEnds[i];
            family.Value(text, *adapters[i]);
            text.append('\n');
        }
    }

    AppendQuotas(text, snapshot);

    AppendFamily(text, "orvalis_last_poll_timestamp_seconds", "gauge",
                 "When Orvalis last read the interface table, in seconds since the epoch.");
    text.append("orvalis_last_poll_timestamp_seconds ");
    // This goes through the double overload, so the timestamp keeps its fraction of a second.
    AppendNumber(text, snapshot.LastPollTime);
    text.append('\n');

    AppendFamily(text, "orvalis_build_info", "gauge",
                 "The version of Orvalis in its label; always 1.");
    text.append("orvalis_build_info{version=\"");
    // The version is escaped like any label value, so a quote or backslash in it cannot end the
    // label.
    AppendEscaped(text, snapshot.Version);
    text.append("\"} 1\n");
    return text;
}
