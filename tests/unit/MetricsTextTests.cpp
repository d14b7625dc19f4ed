/*
 * Checks the text that MetricsText writes for a TMetricsSnapshot against the Prometheus text
 * format: the exact output for one small snapshot, label escaping, exact integers and speeds,
 * ratios that read back unchanged, quota samples left out, independence from adapter order,
 * duplicate adapter records, and a run through promtool. Most tests render a snapshot once and
 * pull single values out of the text with SampleValue, so each names only the series it checks.
 * The helpers at the top fix the adapter field order and build the one snapshot whose text is
 * spelled out in full.
 */
#include "metrics/MetricsText.h"

#include "support/QtPrinters.h"
#include "unit/MetricsPrinters.h"

#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

using namespace Qt::StringLiterals;

namespace {

// Builds an adapter positionally in the order name, address, received, sent, up, speed, which is
// the brace order used in the return below.
TMetricsAdapter Adapter(const QString &name, const QString &address, uint64_t received,
                        uint64_t sent, bool up, uint64_t speed)
{
    return {name, address, received, sent, up, speed};
}

// Two adapters given out of order, one quota with a limit and one without.
TMetricsSnapshot SmallSnapshot()
{
    TMetricsSnapshot snapshot;
    // wlan0 is given before eth0, while SmallText lists eth0 first in every family, so the
    // expected text shows that the writer sorts the adapters.
    snapshot.Adapters
        = {Adapter(u"wlan0"_s, u""_s, 7, 8, false, 0),
           Adapter(u"eth0"_s, u"192.168.1.10"_s, 1234567890123, 42, true, 1000000000)};
    // Download has a limit of twice its use, so its limit and its 0.5 ratio both appear; Upload
    // has no limit, so SmallText has no upload limit or ratio sample although a ratio is set.
    snapshot.Download = {5368709120, 10737418240, 0.5};
    snapshot.Upload = {1048576, std::nullopt, 0.25};
    snapshot.Version = u"0.1.0"_s;
    snapshot.LastPollTime = 1765812605.123; // to the millisecond
    return snapshot;
}

// Expected text for SmallSnapshot: each family's HELP and TYPE lines in a fixed order, adapter
// samples labelled by name and address, and eth0's 1000000000 bits per second shown divided by
// eight as 125000000.
constexpr char SmallText[]
    = "# HELP orvalis_adapter_receive_bytes_total Octets received through the adapter since "
      "Orvalis started.\n"
      "# TYPE orvalis_adapter_receive_bytes_total counter\n"
      "orvalis_adapter_receive_bytes_total{adapter=\"eth0\",address=\"192.168.1.10\"} "
      "1234567890123\n"
      "orvalis_adapter_receive_bytes_total{adapter=\"wlan0\",address=\"\"} 7\n"
      "# HELP orvalis_adapter_transmit_bytes_total Octets sent through the adapter since Orvalis "
      "started.\n"
      "# TYPE orvalis_adapter_transmit_bytes_total counter\n"
      "orvalis_adapter_transmit_bytes_total{adapter=\"eth0\",address=\"192.168.1.10\"} 42\n"
      "orvalis_adapter_transmit_bytes_total{adapter=\"wlan0\",address=\"\"} 8\n"
      "# HELP orvalis_adapter_up 1 while the adapter is connected, 0 once it is marked not "
      "connected.\n"
      "# TYPE orvalis_adapter_up gauge\n"
      "orvalis_adapter_up{adapter=\"eth0\",address=\"192.168.1.10\"} 1\n"
      "orvalis_adapter_up{adapter=\"wlan0\",address=\"\"} 0\n"
      "# HELP orvalis_adapter_speed_bytes_per_second The adapter's link speed in bytes per second, "
      "0 when unknown.\n"
      "# TYPE orvalis_adapter_speed_bytes_per_second gauge\n"
      "orvalis_adapter_speed_bytes_per_second{adapter=\"eth0\",address=\"192.168.1.10\"} "
      "125000000\n"
      "orvalis_adapter_speed_bytes_per_second{adapter=\"wlan0\",address=\"\"} 0\n"
      "# HELP orvalis_quota_used_bytes Octets counted towards the quota, kept across runs until "
      "the "
      "counters are cleared.\n"
      "# TYPE orvalis_quota_used_bytes gauge\n"
      "orvalis_quota_used_bytes{direction=\"download\"} 5368709120\n"
      "orvalis_quota_used_bytes{direction=\"upload\"} 1048576\n"
      "# HELP orvalis_quota_limit_bytes The quota in octets.\n"
      "# TYPE orvalis_quota_limit_bytes gauge\n"
      "orvalis_quota_limit_bytes{direction=\"download\"} 10737418240\n"
      "# HELP orvalis_quota_used_ratio The share of the quota used, 1 when it is reached.\n"
      "# TYPE orvalis_quota_used_ratio gauge\n"
      "orvalis_quota_used_ratio{direction=\"download\"} 0.5\n"
      "# HELP orvalis_last_poll_timestamp_seconds When Orvalis last read the interface table, in "
      "seconds since the epoch.\n"
      "# TYPE orvalis_last_poll_timestamp_seconds gauge\n"
      "orvalis_last_poll_timestamp_seconds 1765812605.123\n"
      "# HELP orvalis_build_info The version of Orvalis in its label; always 1.\n"
      "# TYPE orvalis_build_info gauge\n"
      "orvalis_build_info{version=\"0.1.0\"} 1\n";

// The value of the one sample whose line starts with the given name and labels.
QByteArray SampleValue(const QByteArray &text, const QByteArray &nameAndLabels)
{
    // The leading newline makes a match start a line, and the trailing space makes it end the name
    // and labels, so a name cannot match the start of a longer one or a HELP or TYPE line.
    const QByteArray start = '\n' + nameAndLabels + ' ';
    const qsizetype at = text.indexOf(start);
    // A second occurrence fails like a missing one, because each series must be written once; the
    // marker then fails the comparison with every expected value in these tests.
    if (at < 0 || text.indexOf(start, at + 1) >= 0)
        return "<not exactly once>";
    const qsizetype from = at + start.size();
    // The value runs from just after the space to the end of its line.
    return text.mid(from, text.indexOf('\n', from) - from);
}

TEST(MetricsTextTest, WritesEveryFamilyInItsOrderWithTheAdaptersSorted)
{
    EXPECT_EQ(MetricsText(SmallSnapshot()), QByteArray(SmallText));
}

TEST(MetricsTextTest, IgnoresTheUsersLocale)
{
    const QLocale before;
    // Sets a default locale whose decimal separator is a comma, and restores the saved one before
    // the comparison, so the change does not carry over into later tests.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QByteArray text = MetricsText(SmallSnapshot());
    QLocale::setDefault(before);
    EXPECT_EQ(text, QByteArray(SmallText));
}

TEST(MetricsTextTest, EscapesLabelValuesAsTheFormatRequires)
{
    const struct
    {
        QString value;
        QByteArray escaped;
    } cases[] = {
        {u""_s, ""},
        {u"eth0"_s, "eth0"},
        {u"a\\b"_s, "a\\\\b"},
        {u"say \"hi\""_s, "say \\\"hi\\\""},
        {u"two\nlines"_s, "two\\nlines"},
        {u"\\n"_s, "\\\\n"}, // a backslash and an n stay two characters
        {u"tab\there\r"_s, "tab\there\r"}, // only the three are escaped
        {u"caf\u00e9 \u7f51"_s, "caf\xC3\xA9 \xE7\xBD\x91"}, // UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped.toStdString());
        EXPECT_EQ(EscapedLabelValue(c.value), c.escaped);
        // The same value serves as adapter name, address and version, so escaping is checked in
        // the labels of both families as well as through EscapedLabelValue on its own.
        TMetricsSnapshot snapshot;
        snapshot.Adapters = {Adapter(c.value, c.value, 1, 2, true, 0)};
        snapshot.Version = c.value;
        const QByteArray text = MetricsText(snapshot);
        EXPECT_EQ(SampleValue(text,
                              "orvalis_adapter_up{adapter=\"" + c.escaped + "\",address=\""
                                  + c.escaped + "\"}"),
                  "1");
        EXPECT_EQ(SampleValue(text, "orvalis_build_info{version=\"" + c.escaped + "\"}"), "1");
    }
}

TEST(MetricsTextTest, WritesIntegersWholeAndSpeedsAsExactBytes)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const struct
    {
        uint64_t value;
        QByteArray counter;
        QByteArray speed; // value bits per second in bytes per second
    } cases[] = {
        {0, "0", "0"},
        {1, "1", "0.125"},
        {9, "9", "1.125"},
        {1000000000, "1000000000", "125000000"},
        {4294967295, "4294967295", "536870911.875"},
        {10000000000, "10000000000", "1250000000"}, // a 10 Gb/s link
        {(uint64_t(1) << 53) + 1, "9007199254740993", "1125899906842624.125"}, // beyond a double
        {max, "18446744073709551615", "2305843009213693951.875"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counter.toStdString());
        TMetricsSnapshot snapshot;
        // One value feeds both counters, the speed and the download quota's used and limit, so
        // every integer field is checked at each magnitude. The speed is divided by eight exactly:
        // 9 gives 1.125, and 18446744073709551615 gives 2305843009213693951.875, which a double
        // cannot hold.
        snapshot.Adapters = {Adapter(u"eth0"_s, u""_s, c.value, c.value, true, c.value)};
        snapshot.Download = {c.value, c.value, 0};
        const QByteArray text = MetricsText(snapshot);
        const QByteArray labels = "{adapter=\"eth0\",address=\"\"}";
        EXPECT_EQ(SampleValue(text, "orvalis_adapter_receive_bytes_total" + labels), c.counter);
        EXPECT_EQ(SampleValue(text, "orvalis_adapter_transmit_bytes_total" + labels), c.counter);
        EXPECT_EQ(SampleValue(text, "orvalis_adapter_speed_bytes_per_second" + labels), c.speed);
        EXPECT_EQ(SampleValue(text, "orvalis_quota_used_bytes{direction=\"download\"}"), c.counter);
        EXPECT_EQ(SampleValue(text, "orvalis_quota_limit_bytes{direction=\"download\"}"),
                  c.counter);
    }
}

TEST(MetricsTextTest, WritesRatiosThatReadBackAsTheSameDouble)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double ratio;
        QByteArray text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {12.34, "12.34"},
        {1e-7, "1e-07"},
        {std::nan(""), "NaN"},
        {inf, "+Inf"},
        {-inf, "-Inf"},
    };
    // NaN and the infinities take the spellings NaN, +Inf and -Inf; 1e-7 is written with a
    // two-digit exponent, and 1/3 needs sixteen digits to read back.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TMetricsSnapshot snapshot;
        // Upload's limit of 100 keeps the ratio sample present; with used bytes of 0 the expected
        // texts show that the given ratio is written as it is, not worked out from used and limit.
        snapshot.Upload = {0, 100, c.ratio};
        EXPECT_EQ(
            SampleValue(MetricsText(snapshot), "orvalis_quota_used_ratio{direction=\"upload\"}"),
            c.text);
    }

    // A fixed seed keeps the thousand draws the same on every run. Each written ratio must parse
    // back with strtod to the identical double, and ASSERT stops at the first mismatch rather than
    // reporting a thousand.
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> share(0, 10);
    for (int i = 0; i < 1000; ++i) {
        TMetricsSnapshot snapshot;
        snapshot.Download = {0, 100, share(random)};
        const QByteArray value = SampleValue(MetricsText(snapshot),
                                             "orvalis_quota_used_ratio{direction=\"download\"}");
        ASSERT_EQ(std::strtod(value.constData(), nullptr), snapshot.Download.UsedRatio)
            << value.toStdString();
    }
}

TEST(MetricsTextTest, LeavesOutTheLimitAndTheRatioOfAQuotaWithoutLimit)
{
    TMetricsSnapshot snapshot;
    // Both quotas lack a limit but carry a nonzero ratio, so the missing ratio samples show that
    // the ratio is dropped along with the limit, not because it is zero.
    snapshot.Download = {100, std::nullopt, 0.5};
    snapshot.Upload = {200, std::nullopt, 0.5};
    const QByteArray text = MetricsText(snapshot);
    EXPECT_EQ(SampleValue(text, "orvalis_quota_used_bytes{direction=\"download\"}"), "100");
    EXPECT_EQ(SampleValue(text, "orvalis_quota_used_bytes{direction=\"upload\"}"), "200");
    // The leading newline restricts the search to sample lines, since the family name also appears
    // in its HELP and TYPE lines.
    EXPECT_FALSE(text.contains("\norvalis_quota_limit_bytes{"));
    EXPECT_FALSE(text.contains("\norvalis_quota_used_ratio{"));
    // The families stay declared, so that the text keeps one shape.
    EXPECT_TRUE(text.contains("# TYPE orvalis_quota_limit_bytes gauge\n"));
    EXPECT_TRUE(text.contains("# TYPE orvalis_quota_used_ratio gauge\n"));
}

TEST(MetricsTextTest, DoesNotDependOnTheSnapshotsOrderAndWritesEachSeriesOnce)
{
    TMetricsSnapshot sorted;
    // The names are already in byte order, in which eth10 comes before eth2, so the shuffled text
    // must equal this one.
    for (const char *name : {"a", "b", "b", "eth0", "eth1", "eth10", "eth2"})
        sorted.Adapters.push_back(Adapter(QString::fromLatin1(name), u"10.0.0.1"_s, 1, 1, true, 0));
    sorted.Adapters[2].Address = u"10.0.0.2"_s; // same name, another address: another series
    TMetricsSnapshot shuffled = sorted;
    std::shuffle(shuffled.Adapters.begin(), shuffled.Adapters.end(), std::mt19937(7));
    EXPECT_EQ(MetricsText(shuffled), MetricsText(sorted));

    // A record marked not connected beside a new one with the same name and address: one
    // series, the connected one's, whichever comes first.
    for (const bool disconnectedFirst : {true, false}) {
        TMetricsSnapshot twice;
        twice.Adapters = {Adapter(u"veth1"_s, u""_s, 100, 100, false, 0),
                          Adapter(u"veth1"_s, u""_s, 5, 5, true, 0)};
        // Running both orders shows that position does not decide the winner: the connected
        // record's up of 1 and receive count of 5 must appear, once each.
        if (!disconnectedFirst)
            std::swap(twice.Adapters[0], twice.Adapters[1]);
        const QByteArray text = MetricsText(twice);
        const QByteArray labels = "{adapter=\"veth1\",address=\"\"}";
        EXPECT_EQ(SampleValue(text, "orvalis_adapter_up" + labels), "1");
        EXPECT_EQ(SampleValue(text, "orvalis_adapter_receive_bytes_total" + labels), "5");
    }
}

// Prometheus's own linter is the judge of the format: the help and type of every family, the
// names, the quoting of awkward label values, the numbers.
TEST(MetricsTextTest, PassesPromtool)
{
    const QString promtool = QStandardPaths::findExecutable(u"promtool"_s);
    if (promtool.isEmpty())
        GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";

    TMetricsSnapshot awkward = SmallSnapshot();
    const QString names[]
        = {u"back\\slash"_s, u"quote\"d"_s, u"line\nfeed"_s, u"caf\u00e9"_s, u"eth0.100"_s,
           u"br-1a2b"_s,     u"{}=,"_s,     u" "_s,          u"\\\"\n"_s};
    // n runs from 1 to 9: each awkward name is also its address, receive counts sit just below the
    // 64-bit maximum, odd n is up, and 4294967295 bits per second makes a byte rate with a
    // fraction.
    uint64_t n = 0;
    for (const QString &name : names) {
        ++n;
        awkward.Adapters.push_back(
            Adapter(name, name, std::numeric_limits<uint64_t>::max() - n, n, n % 2, 4294967295));
    }
    // Download's use is far beyond its limit of 1 with a ratio near 1.8e19, and Upload has a limit
    // of 0 with a NaN ratio, so promtool sees extreme values and NaN in samples.
    awkward.Download = {std::numeric_limits<uint64_t>::max(), 1, 1.8446744073709552e19};
    awkward.Upload = {0, 0, std::nan("")};
    awkward.Version = u"1.0 \"beta\"\\\n"_s;

    TMetricsSnapshot many;
    for (int i = 0; i < 1001; ++i)
        many.Adapters.push_back(Adapter(u"veth"_s + QString::number(i),
                                        u"10.0.%1.%2"_s.arg(i / 256).arg(i % 256),
                                        uint64_t(i) << 40, uint64_t(i), true, 10000000000));

    for (const TMetricsSnapshot &snapshot : {awkward, many, TMetricsSnapshot{}}) {
        QProcess check;
        // promtool check metrics reads the text from standard input; closing the write channel
        // gives it the end of input, without which it would wait until the timeout.
        check.start(promtool, {u"check"_s, u"metrics"_s});
        ASSERT_TRUE(check.waitForStarted());
        check.write(MetricsText(snapshot));
        check.closeWriteChannel();
        ASSERT_TRUE(check.waitForFinished(60000));
        EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
        // The tool's output and error streams are printed only when the exit code is wrong, and
        // show the line it objected to.
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                       << check.readAllStandardError().toStdString();
    }
}

} // namespace
