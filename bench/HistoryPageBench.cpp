// The History page shown and painted for three years of 20 adapters' days, "All adapters" by
// days, beside a bare table of the same 1,095 rows; and what the page costs once shown, at
// each refresh.
#include "controls/BarChart.h"
#include "controls/ErrorReport.h"
#include "pages/HistoryPage.h"
#include "traffic/TrafficFormat.h"

#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

constexpr int AdapterCount = 20;
constexpr int Days = 3 * 365;
const QDate FirstDay(2024, 1, 1);

QStringList &Reports()
{
    static QStringList reports;
    return reports;
}

// A store of the benchmark's own: every adapter's row of every day, and the loopback's, kept
// as a store keeps them; "All adapters" sums them per day at each read, as a query would.
class TBenchSource : public THistorySource
{
public:
    struct TStoredRow
    {
        int Adapter; // 0: the loopback
        QDate Day;
        quint64 Received;
        quint64 Sent;
    };

    TBenchSource()
    {
        Names << u"lo"_s;
        for (int adapter = 1; adapter <= AdapterCount; ++adapter)
            Names << u"veth%1"_s.arg(adapter, 2, 10, QLatin1Char('0'));
        for (int day = 0; day < Days; ++day) {
            for (int adapter = 0; adapter <= AdapterCount; ++adapter) {
                const quint64 base = quint64(adapter + 1) * 1048576 + quint64(day % 97) * 65536;
                Stored.push_back({adapter, FirstDay.addDays(day), base * 3, base});
            }
        }
    }

    QStringList Adapters() override { return Names; }
    std::vector<THistoryRow> Rows(THistoryPeriod, const std::optional<QString> &adapter) override
    {
        const int wanted = adapter ? int(Names.indexOf(*adapter)) : -1;
        std::map<QDate, THistoryRow> days;
        for (const TStoredRow &row : Stored) {
            if (adapter ? row.Adapter != wanted : row.Adapter == 0)
                continue;
            THistoryRow &sum = days[row.Day];
            sum.Period = row.Day;
            sum.Received += row.Received;
            sum.Sent += row.Sent;
        }
        std::vector<THistoryRow> rows;
        rows.reserve(days.size());
        for (const auto &[day, row] : days)
            rows.push_back(row);
        return rows;
    }
    QString Error() override { return {}; }

    QStringList Names;
    std::vector<TStoredRow> Stored;
};

// A window of the page's size and the main window's face.
std::unique_ptr<QWidget> NewHost()
{
    auto host = std::make_unique<QWidget>();
    QFont font = host->font();
    font.setFamilies({u"Liberation Sans Narrow"_s, u"DejaVu Sans Condensed"_s, font.family()});
    font.setPixelSize(11);
    host->setFont(font);
    host->resize(474, 286);
    return host;
}

// Counts what the chart and the table paint, so that a run which painted nothing fails.
class TPaintCount : public QObject
{
public:
    int Chart = 0;
    int Table = 0;

protected:
    bool eventFilter(QObject *target, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            if (qobject_cast<TBarChart *>(target))
                ++Chart;
            else if (target->parent() && qobject_cast<QTableView *>(target->parent()))
                ++Table;
        }
        return false;
    }
};

void ShowAndPaint(QWidget *host)
{
    host->show();
    QApplication::processEvents();
}

// From nothing to the page on screen: the page made, shown, built, its source read (21,900
// rows summed to 1,095), its chart and table painted.
void BM_PageShown(benchmark::State &state)
{
    TBenchSource source;
    TPaintCount count;
    qApp->installEventFilter(&count);
    bool painted = true;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<QWidget> host = NewHost();
        const int chart = count.Chart;
        const int table = count.Table;
        state.ResumeTiming();
        auto *page = new THistoryPage({source, TFormatSettings()}, host.get());
        page->setGeometry(0, 0, 474, 286);
        ShowAndPaint(host.get());
        state.PauseTiming();
        painted = painted && count.Chart > chart && count.Table > table;
        if (page->ShownRows().size() != size_t(Days))
            state.SkipWithError("not every day shown");
        host.reset();
        state.ResumeTiming();
    }
    qApp->removeEventFilter(&count);
    if (!painted || !Reports().isEmpty())
        state.SkipWithError("the chart or the table not painted, or an error reported");
    state.counters["rows"] = double(Days);
}

// The reference: a bare table of the same 1,095 days with the same texts, made, filled,
// shown and painted, scrolled to its end as the page's is.
void BM_BareTableShown(benchmark::State &state)
{
    TBenchSource source;
    const TFormatSettings format;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<QWidget> host = NewHost();
        state.ResumeTiming();
        const std::vector<THistoryRow> rows = source.Rows(THistoryPeriod::Days, std::nullopt);
        auto *model = new QStandardItemModel(int(rows.size()), 4, host.get());
        model->setHorizontalHeaderLabels({u"Day"_s, u"Received"_s, u"Sent"_s, u"Total"_s});
        const QLocale locale = QLocale::system();
        for (int i = 0; i < int(rows.size()); ++i) {
            const THistoryRow &row = rows[size_t(i)];
            model->setItem(i, 0,
                           new QStandardItem(locale.toString(row.Period, format.ShortDateFormat)));
            model->setItem(i, 1, new QStandardItem(FormatBytes(row.Received, format)));
            model->setItem(i, 2, new QStandardItem(FormatBytes(row.Sent, format)));
            model->setItem(i, 3, new QStandardItem(FormatBytes(row.Received + row.Sent, format)));
        }
        auto *table = new QTableView(host.get());
        table->setGeometry(0, 0, 474, 286);
        table->setModel(model);
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        table->scrollToBottom();
        ShowAndPaint(host.get());
        state.PauseTiming();
        host.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(Days);
}

// Once shown, each second: the same rows read again (nothing to change), and the latest day
// grown (one row and one bar changed).
void Refresh(benchmark::State &state, bool grow)
{
    TBenchSource source;
    std::unique_ptr<QWidget> host = NewHost();
    auto *page = new THistoryPage({source, TFormatSettings()}, host.get());
    page->setGeometry(0, 0, 474, 286);
    ShowAndPaint(host.get());
    for (auto _ : state) {
        if (grow)
            source.Stored.back().Received += 1500;
        page->Refresh();
        QApplication::processEvents();
    }
    if (!Reports().isEmpty())
        state.SkipWithError("an error reported");
}

void BM_RefreshSame(benchmark::State &state)
{
    Refresh(state, false);
}

void BM_RefreshLatestGrown(benchmark::State &state)
{
    Refresh(state, true);
}

// The reference for a refresh: the source's read alone.
void BM_SourceRead(benchmark::State &state)
{
    TBenchSource source;
    for (auto _ : state)
        benchmark::DoNotOptimize(source.Rows(THistoryPeriod::Days, std::nullopt));
}

// What the page costs the window's start: made and never shown.
void BM_PageMadeHidden(benchmark::State &state)
{
    TBenchSource source;
    std::unique_ptr<QWidget> host = NewHost();
    for (auto _ : state) {
        auto page = std::make_unique<THistoryPage>(THistoryPageServices{source, TFormatSettings()},
                                                   host.get());
        page->Refresh();
    }
}

} // namespace

BENCHMARK(BM_PageShown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTableShown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshSame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshLatestGrown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageMadeHidden)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // An error report would open a modal box and wait; the benchmark fails on it instead.
    SetErrorReporter([](const QString &text) { Reports() << text; });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
