#include "controls/ErrorReport.h"
#include "controls/velSimScope.h"
#include "support/QtPrinters.h"

#include <QPaintEvent>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const QRgb Black = qRgb(0, 0, 0);
const QRgb Green = qRgb(0, 128, 0);
const QRgb Lime = qRgb(0, 255, 0);
const QRgb Fuchsia = qRgb(255, 0, 255);
const QRgb Red = qRgb(255, 0, 0);

// The main window's scope.
constexpr int W = 465;
constexpr int H = 217;
constexpr int MainBaseY = 109;

std::vector<int> RowsIn(const QImage &image, int x, QRgb color)
{
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixel(x, y) == color)
            rows.push_back(y);
    }
    return rows;
}

std::vector<int> ColumnsIn(const QImage &image, int y, QRgb color)
{
    std::vector<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        if (image.pixel(x, y) == color)
            columns.push_back(x);
    }
    return columns;
}

int Mod(int a, int m)
{
    return (a % m + m) % m;
}

// Every pixel against a model; names the first difference and counts the rest.
template<typename Model>::testing::AssertionResult PictureIs(const QImage &image, Model expected)
{
    int wrong = 0;
    std::string first;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb want = expected(x, y);
            if (image.pixel(x, y) != want && wrong++ == 0) {
                // Streamed: GCC 12 at -O3 takes a chain of string concatenations for an
                // overlapping copy (-Wrestrict).
                std::ostringstream text;
                text << '(' << x << ", " << y << ") is "
                     << QColor(image.pixel(x, y)).name().toStdString() << ", expected "
                     << QColor(want).name().toStdString();
                first = text.str();
            }
        }
    }
    if (wrong == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ, first " << first;
}

void Steps(TvelSimScope &scope, int count)
{
    for (int i = 0; i < count; ++i)
        scope.ScopeStep();
}

// A tick as the timer delivers it, through the control's own connection.
bool Tick(TvelSimScope &scope)
{
    return QMetaObject::invokeMethod(const_cast<QTimer *>(&scope.ScopeTimer()), "timeout");
}

class PaintCounter : public QObject
{
public:
    int Count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++Count;
        return false;
    }
};

class ScopeTest : public ::testing::Test
{
protected:
    // What the program's error report would show, captured instead of a message box.
    void CaptureReports()
    {
        Previous = SetErrorReporter([this](const QString &text) { Reports.push_back(text); });
    }
    void TearDown() override
    {
        if (Previous)
            SetErrorReporter(Previous);
    }

    TErrorReporter Previous;
    std::vector<QString> Reports;

    // Sized and gridded as the main window does it.
    void MainWindowScope()
    {
        scope->SetBounds(0, 0, W, H);
        scope->SetGridsize(16);
        scope->SetBaseline(50);
    }

    QWidget parent;
    TvelSimScope *scope = new TvelSimScope(&parent);
};

TEST_F(ScopeTest, ConstructionLeavesTheDocumentedState)
{
    EXPECT_FALSE(scope->Active());
    EXPECT_EQ(scope->Position(), 50);
    EXPECT_EQ(scope->Position2(), 50);
    EXPECT_EQ(scope->Interval(), 50);
    EXPECT_EQ(scope->Baseline(), 50);
    EXPECT_EQ(scope->Gridsize(), 16);
    EXPECT_EQ(scope->Color().rgb(), Black);
    EXPECT_EQ(scope->Gridcolor().rgb(), Green);
    EXPECT_EQ(scope->Linecolor().rgb(), Lime);
    EXPECT_EQ(scope->LineColor2().rgb(), Fuchsia);
    EXPECT_EQ(scope->Basecolor().rgb(), Red);
    EXPECT_FALSE(scope->OnUpdate);
    EXPECT_EQ(scope->size(), QSize(208, 120));
    EXPECT_EQ(scope->Buffer().size(), QSize(208, 120));
    EXPECT_EQ(scope->BaseY(), 60);
    EXPECT_FALSE(scope->Designing());
    EXPECT_FALSE(scope->ScopeTimer().isActive());
    EXPECT_EQ(scope->ScopeTimer().interval(), 500);
    EXPECT_TRUE(scope->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_FALSE(scope->testAttribute(Qt::WA_NativeWindow));
    // Nothing is drawn until Baseline or Gridsize is written.
    EXPECT_TRUE(RowsIn(scope->Buffer(), 0, Green).empty());
    EXPECT_TRUE(RowsIn(scope->Buffer(), 0, Red).empty());
}

struct RowCase
{
    int height;
    int percent;
    int row;
};

void PrintTo(const RowCase &c, std::ostream *os)
{
    *os << "height " << c.height << ", " << c.percent << " % -> row " << c.row;
}

class PercentToRow
    : public ScopeTest
    , public ::testing::WithParamInterface<RowCase>
{ };

TEST_P(PercentToRow, BaseYFollowsTheRule)
{
    const RowCase c = GetParam();
    scope->SetBounds(0, 0, 100, c.height);
    scope->SetBaseline(c.percent);
    EXPECT_EQ(scope->BaseY(), c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PercentToRow,
    ::testing::Values(
        RowCase{217, 50, 109}, // 108.5 goes to the even 108
        RowCase{217, 100, 0}, RowCase{217, 0, 217}, RowCase{217, 1, 215}, RowCase{120, 50, 60},
        RowCase{101, 50, 51}, // 50.5 goes to 50, not up to 51
        RowCase{109, 50, 55},
        // 64-bit doubles round these the other way; 80-bit extended arithmetic does not.
        RowCase{59, 50, 30}, RowCase{14, 75, 4}, RowCase{42, 75, 11}, RowCase{217, 150, -109},
        RowCase{217, -50, 325}));

TEST_F(ScopeTest, ClearScopeDrawsTheMainWindowGrid)
{
    MainWindowScope();
    const QImage &image = scope->Buffer();
    ASSERT_EQ(image.size(), QSize(W, H));
    EXPECT_EQ(scope->BaseY(), MainBaseY);

    std::vector<int> columns;
    for (int x = 0; x <= 464; x += 16)
        columns.push_back(x);
    ASSERT_EQ(columns.size(), 30u);
    EXPECT_EQ(ColumnsIn(image, 0, Green), columns);

    const std::vector<int> rows{13, 29, 45, 61, 77, 93, 125, 141, 157, 173, 189, 205};
    EXPECT_EQ(RowsIn(image, 1, Green), rows);
    EXPECT_EQ(RowsIn(image, 1, Red), std::vector<int>{MainBaseY});
    EXPECT_EQ(ColumnsIn(image, MainBaseY, Red).size(), size_t(W));
}

TEST_F(ScopeTest, ClearScopeAtTheDefaultSize)
{
    scope->SetGridsize(16);
    EXPECT_EQ(scope->BaseY(), 60);
    const QImage &image = scope->Buffer();
    EXPECT_EQ(RowsIn(image, 1, Red), std::vector<int>{60});
    EXPECT_EQ(RowsIn(image, 1, Green), (std::vector<int>{12, 28, 44, 76, 92, 108}));
    EXPECT_EQ(ColumnsIn(image, 0, Green).front(), 207 - 12 * 16);
    EXPECT_EQ(ColumnsIn(image, 0, Green).back(), 207);
}

struct StepCase
{
    int stepsBeforeClear;
    int steps;
};

void PrintTo(const StepCase &c, std::ostream *os)
{
    *os << c.stepsBeforeClear << " steps, clear, " << c.steps << " steps";
}

class StepPicture
    : public ScopeTest
    , public ::testing::WithParamInterface<StepCase>
{ };

// With both traces at 50 they run on the base line, and the grid must go on exactly as
// ClearScope would have drawn it, shifted by 2 pixels a step: vertical lines 16 apart, the first
// new one at step 8.
TEST_P(StepPicture, GridContinuesAcrossSteps)
{
    const StepCase c = GetParam();
    MainWindowScope();
    Steps(*scope, c.stepsBeforeClear);
    if (c.stepsBeforeClear > 0)
        scope->SetGridsize(16);
    Steps(*scope, c.steps);

    const int n = c.steps;
    EXPECT_TRUE(PictureIs(scope->Buffer(), [n](int x, int y) {
        if (y == MainBaseY)
            return n > 0 && x >= W - 2 - 2 * n ? Fuchsia : Red;
        if (Mod(y - MainBaseY, 16) == 0 || Mod(W - 1 - 2 * n - x, 16) == 0)
            return Green;
        return Black;
    }));
}

INSTANTIATE_TEST_SUITE_P(Steps, StepPicture,
                         ::testing::Values(StepCase{0, 0}, StepCase{0, 1}, StepCase{0, 2},
                                           StepCase{0, 7}, StepCase{0, 8}, StepCase{0, 9},
                                           StepCase{0, 16}, StepCase{0, 17}, StepCase{0, 240},
                                           StepCase{5, 0}, StepCase{5, 3}, StepCase{5, 8},
                                           StepCase{13, 11}));

struct TraceCase
{
    int position;
    std::vector<int> rows;
};

void PrintTo(const TraceCase &c, std::ostream *os)
{
    *os << "Position " << c.position;
}

class TraceRow
    : public ScopeTest
    , public ::testing::WithParamInterface<TraceCase>
{ };

// Once a value has held for a few steps the trace is a flat line in the newest two columns.
TEST_P(TraceRow, SteadyValueDrawsItsRow)
{
    const TraceCase c = GetParam();
    MainWindowScope();
    scope->SetPosition(c.position);
    scope->SetPosition2(0);
    Steps(*scope, 3);
    const QImage &image = scope->Buffer();
    for (int x : {W - 2, W - 1}) {
        EXPECT_EQ(RowsIn(image, x, Lime), c.rows) << "column " << x;
        EXPECT_TRUE(RowsIn(image, x, Fuchsia).empty()) << "a trace at 0 is not visible";
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, TraceRow,
                         ::testing::Values(TraceCase{50, {MainBaseY}}, TraceCase{100, {0}},
                                           TraceCase{99, {2}}, TraceCase{1, {215}},
                                           TraceCase{0, {}}, TraceCase{101, {}}, TraceCase{150, {}},
                                           TraceCase{-1, {}}, TraceCase{-50, {}},
                                           TraceCase{INT_MAX, {}}, TraceCase{INT_MIN, {}}));

TEST_F(ScopeTest, BothTracesStartOnTheBaseLineAfterClearScope)
{
    MainWindowScope();
    scope->SetPosition(100);
    scope->SetPosition2(0);
    Steps(*scope, 5);
    scope->SetGridsize(16);
    scope->ScopeStep();

    const QImage &image = scope->Buffer();
    // Both polylines begin at (W - 4, BaseY); trace 2 is drawn last.
    for (int x : {W - 4, W - 3, W - 2})
        EXPECT_EQ(image.pixel(x, MainBaseY), Fuchsia) << "column " << x;
    // Trace 1 climbs from the base line towards row 0, trace 2 falls towards row 217.
    EXPECT_EQ(image.pixel(W - 2, MainBaseY - 1), Lime);
    EXPECT_EQ(image.pixel(W - 2, MainBaseY + 1), Fuchsia);

    // The climb is one unbroken line: column W - 2 from the base line up, then column W - 1.
    const std::vector<int> first = RowsIn(image, W - 2, Lime);
    const std::vector<int> second = RowsIn(image, W - 1, Lime);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.back(), MainBaseY - 1);
    EXPECT_EQ(int(first.size()), first.back() - first.front() + 1);
    EXPECT_EQ(int(second.size()), second.back() - second.front() + 1);
    EXPECT_EQ(second.back(), first.front() - 1);
}

TEST_F(ScopeTest, ValueWrittenInOnUpdateIsDrawnOneStepLater)
{
    MainWindowScope();
    scope->SetPosition2(0);
    int updates = 0;
    scope->OnUpdate = [&](TvelSimScope *sender) {
        EXPECT_EQ(sender, scope);
        ++updates;
        sender->SetPosition(100);
    };

    scope->ScopeStep();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(scope->Buffer().pixel(W - 1, MainBaseY), Lime);
    EXPECT_NE(scope->Buffer().pixel(W - 1, 0), Lime);
    scope->ScopeStep();
    EXPECT_NE(scope->Buffer().pixel(W - 1, 0), Lime) << "still on the way up";
    scope->ScopeStep();
    EXPECT_EQ(scope->Buffer().pixel(W - 1, 0), Lime);
    EXPECT_EQ(updates, 3);
}

TEST_F(ScopeTest, ColoursApplyToNewColumnsThenToAllAfterClearScope)
{
    MainWindowScope();
    const QRgb blue = qRgb(0, 0, 255);
    scope->SetColor(QColor::fromRgb(blue));
    scope->SetLinecolor(Qt::white);
    scope->ScopeStep();
    EXPECT_EQ(scope->Buffer().pixel(1, 1), Black);
    EXPECT_EQ(scope->Buffer().pixel(W - 1, 1), blue);
    EXPECT_EQ(scope->Buffer().pixel(W - 1, MainBaseY), Fuchsia);

    scope->SetGridsize(16);
    EXPECT_EQ(scope->Buffer().pixel(1, 1), blue);
    EXPECT_EQ(scope->Buffer().pixel(W - 2, 1), blue);
}

struct GridsizeCase
{
    int written;
    int stored;
};

void PrintTo(const GridsizeCase &c, std::ostream *os)
{
    *os << c.written << " -> " << c.stored;
}

class GridsizeWrite
    : public ScopeTest
    , public ::testing::WithParamInterface<GridsizeCase>
{ };

TEST_P(GridsizeWrite, StoresTheTruncatedEvenValue)
{
    const GridsizeCase c = GetParam();
    MainWindowScope();
    scope->SetGridsize(c.written);
    EXPECT_EQ(scope->Gridsize(), c.stored);
    // Whatever the size, the picture is redrawn and a step completes.
    EXPECT_EQ(ColumnsIn(scope->Buffer(), MainBaseY, Red).size(), size_t(W));
    scope->ScopeStep();
    if (c.stored < 2) {
        EXPECT_TRUE(RowsIn(scope->Buffer(), 1, Green).empty()) << "no grid below 2";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, GridsizeWrite,
                         ::testing::Values(GridsizeCase{17, 16}, GridsizeCase{16, 16},
                                           GridsizeCase{2, 2}, GridsizeCase{3, 2},
                                           GridsizeCase{1, 0}, GridsizeCase{0, 0},
                                           GridsizeCase{-3, -2}));

TEST_F(ScopeTest, RunTimeResizeKeepsThePictureUntilTheNextClear)
{
    MainWindowScope();
    const QImage before = scope->Buffer().copy();
    scope->SetBounds(0, 0, 600, 300);
    ASSERT_EQ(scope->Buffer().size(), QSize(600, 300));
    EXPECT_EQ(scope->Buffer().copy(0, 0, W, H), before);
    EXPECT_EQ(ColumnsIn(scope->Buffer(), MainBaseY, Red).size(), size_t(W));
    EXPECT_EQ(scope->BaseY(), MainBaseY);

    // A plain Qt resize of a hidden control reaches the buffer at the next step at the latest.
    scope->resize(300, 120);
    // Writing Active recomputes BaseY for the new height without redrawing.
    scope->SetActive(true);
    EXPECT_EQ(scope->BaseY(), 60);
    scope->ScopeStep();
    EXPECT_EQ(scope->Buffer().size(), QSize(300, 120));
    EXPECT_EQ(RowsIn(scope->Buffer(), 1, Red), std::vector<int>{MainBaseY});
    EXPECT_EQ(scope->Buffer().pixel(299, 60), Red) << "the base tick is at the new BaseY";
}

TEST_F(ScopeTest, DesignModeResizeRedrawsTheGrid)
{
    scope->SetDesigning(true);
    scope->SetBounds(0, 0, W, H);
    EXPECT_EQ(scope->BaseY(), MainBaseY);
    EXPECT_EQ(RowsIn(scope->Buffer(), 1, Red), std::vector<int>{MainBaseY});
    EXPECT_EQ(ColumnsIn(scope->Buffer(), 0, Green).size(), 30u);
}

TEST_F(ScopeTest, BaselineWithoutParentRedrawsTheBuffer)
{
    TvelSimScope orphan;
    orphan.SetBaseline(25);
    EXPECT_EQ(orphan.BaseY(), 90);
    EXPECT_EQ(RowsIn(orphan.Buffer(), 1, Red), std::vector<int>{90});
}

TEST_F(ScopeTest, PresentingNeedsAParentAndPrecedesOnUpdate)
{
    QWidget window;
    window.resize(500, 250);
    auto *shown = new TvelSimScope(&window);
    shown->SetBounds(10, 10, W, H);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PaintCounter paints;
    shown->installEventFilter(&paints);

    shown->SetBaseline(40);
    EXPECT_EQ(paints.Count, 1);
    shown->SetGridsize(16);
    EXPECT_EQ(paints.Count, 2);
    shown->SetPosition(70);
    shown->SetActive(true);
    shown->SetActive(false);
    EXPECT_EQ(paints.Count, 2);

    int paintsAtUpdate = -1;
    shown->OnUpdate = [&](TvelSimScope *) {
        paintsAtUpdate = paints.Count;
    };
    shown->ScopeStep();
    EXPECT_EQ(paintsAtUpdate, 3);

    // What paintEvent puts on screen is the buffer.
    EXPECT_EQ(shown->grab().toImage().convertToFormat(QImage::Format_RGB32), shown->Buffer());

    TvelSimScope orphan;
    orphan.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&orphan));
    PaintCounter orphanPaints;
    orphan.installEventFilter(&orphanPaints);
    orphan.SetBaseline(30);
    EXPECT_EQ(orphanPaints.Count, 0);
    EXPECT_EQ(RowsIn(orphan.Buffer(), 1, Red), std::vector<int>{84});
}

TEST_F(ScopeTest, TimerFollowsActiveAndInterval)
{
    const QTimer &timer = scope->ScopeTimer();
    scope->SetActive(true);
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 500);
    EXPECT_EQ(scope->ScopeTimerStarts(), 1u);

    scope->SetActive(true);
    EXPECT_EQ(scope->ScopeTimerStarts(), 1u) << "a second true must not restart the period";

    scope->SetInterval(50);
    EXPECT_EQ(scope->ScopeTimerStarts(), 2u) << "writing Interval always restarts the period";
    EXPECT_TRUE(timer.isActive());

    for (auto [interval, ms] : {std::pair{200, 2000}, {25, 250}, {50, 500}}) {
        const quint64 starts = scope->ScopeTimerStarts();
        scope->SetInterval(interval);
        EXPECT_EQ(scope->Interval(), interval);
        EXPECT_EQ(timer.interval(), ms);
        EXPECT_TRUE(timer.isActive());
        EXPECT_EQ(scope->ScopeTimerStarts(), starts + 1);
    }

    for (int idle : {0, -5}) {
        scope->SetInterval(idle);
        EXPECT_TRUE(scope->Active());
        EXPECT_FALSE(timer.isActive()) << "Interval " << idle << " means no steps";
        scope->SetActive(true);
        EXPECT_FALSE(timer.isActive());
    }

    scope->SetInterval(50);
    EXPECT_TRUE(timer.isActive());
    scope->SetActive(false);
    EXPECT_FALSE(scope->Active());
    EXPECT_FALSE(timer.isActive());

    const quint64 starts = scope->ScopeTimerStarts();
    scope->SetInterval(200);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(scope->ScopeTimerStarts(), starts);
    scope->SetActive(true);
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 2000);

    scope->SetInterval(INT_MAX);
    EXPECT_EQ(timer.interval(), INT_MAX) << "the period saturates instead of overflowing";
}

TEST_F(ScopeTest, SwitchingOffAndOnKeepsThePicture)
{
    MainWindowScope();
    scope->SetPosition(100);
    scope->SetActive(true);
    Steps(*scope, 4);
    const QImage before = scope->Buffer().copy();
    scope->SetActive(false);
    scope->SetActive(true);
    EXPECT_EQ(scope->Buffer(), before);
    scope->ScopeStep();
    // The trace goes on from row 0, not from the base line.
    EXPECT_EQ(scope->Buffer().pixel(W - 4, 0), Lime);
    EXPECT_EQ(scope->Buffer().pixel(W - 1, 0), Lime);
}

TEST_F(ScopeTest, TickStepsAndReportsWhatOnUpdateThrows)
{
    MainWindowScope();
    CaptureReports();
    int updates = 0;
    scope->OnUpdate = [&](TvelSimScope *) {
        if (++updates == 1)
            throw std::runtime_error("handler failed");
    };
    scope->SetPosition(100);

    ASSERT_TRUE(Tick(*scope));
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(Reports, std::vector<QString>{QStringLiteral("handler failed.")});
    ASSERT_TRUE(Tick(*scope));
    ASSERT_TRUE(Tick(*scope));
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(Reports.size(), 1u);
    EXPECT_EQ(scope->Buffer().pixel(W - 1, 0), Lime);
}

// A hidden scope, stepped by its timers on a clock of the test's own, against a twin stepped
// by hand: the batches give the same steps, the same picture and the same calls of OnUpdate.
class ScopeBatchTest : public ScopeTest
{
protected:
    void SetUp() override
    {
        for (TvelSimScope *each : {scope, &twin}) {
            each->SetBounds(0, 0, W, H);
            each->SetGridsize(16);
            each->SetBaseline(50);
        }
        // Values that move with every step, so that a step lost or doubled shows.
        scope->OnUpdate = [this](TvelSimScope *sender) {
            Move(sender, ++Updates);
        };
        twin.OnUpdate = [this](TvelSimScope *sender) {
            Move(sender, ++TwinUpdates);
        };
        scope->Clock = [this] {
            return Now;
        };
    }
    // Off before the fixture's members go: the parent hides the scope as it is destroyed.
    ~ScopeBatchTest() override { scope->SetActive(false); }

    static void Move(TvelSimScope *sender, int step)
    {
        sender->SetPosition(step * 37 % 101);
        sender->SetPosition2(100 - step * 11 % 101);
    }

    bool BatchTick()
    {
        return QMetaObject::invokeMethod(const_cast<QTimer *>(&scope->BatchTimer()), "timeout");
    }

    // The twin catches up, and both must then agree in every respect.
    ::testing::AssertionResult SameAsTwin()
    {
        Steps(twin, Updates - TwinUpdates);
        if (scope->Buffer() != twin.Buffer())
            return ::testing::AssertionFailure() << "the pictures differ after " << Updates;
        return ::testing::AssertionSuccess() << Updates << " steps";
    }

    bool Batching() const
    {
        return scope->BatchTimer().isActive() && !scope->ScopeTimer().isActive();
    }

    qint64 Now = 1'000'000;
    int Updates = 0;
    int TwinUpdates = 0;
    TvelSimScope twin;
};

TEST_F(ScopeBatchTest, HiddenStepsRunOnceASecondAndAddUpToTheSame)
{
    scope->SetActive(true); // 500 ms a step
    EXPECT_FALSE(Batching()) << "the timer starts as it always does";

    // The first tick finds the control hidden: from then on, batches, on the whole seconds
    // from the timer's start (where its owner's own work falls).
    Now += 500;
    ASSERT_TRUE(Tick(*scope));
    EXPECT_EQ(Updates, 1);
    ASSERT_TRUE(Batching());
    EXPECT_EQ(scope->BatchTimer().interval(), 500);
    Now += 500;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 2);
    EXPECT_EQ(scope->BatchTimer().interval(), 1000);

    // A coarse timer may fire a little early or late: each batch still holds two steps.
    for (qint64 after : {1000, 960, 1040}) {
        const int before = Updates;
        Now += after;
        ASSERT_TRUE(BatchTick());
        EXPECT_EQ(Updates - before, 2) << "after " << after << " ms";
    }
    EXPECT_TRUE(SameAsTwin());

    EXPECT_EQ(Updates, 8);

    // A faster pace restarts the timer as ever; the first batch, 0.75 s after the first tick,
    // holds three steps, and the next ones four.
    scope->SetInterval(25);
    EXPECT_FALSE(Batching());
    Now += 250;
    ASSERT_TRUE(Tick(*scope));
    ASSERT_TRUE(Batching());
    EXPECT_EQ(scope->BatchTimer().interval(), 750);
    Now += 750;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 12);

    // A machine that slept for an hour: one batch's steps, as a timer would fire once.
    Now += 3'600'000;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 16);
    Now += 1000;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 20) << "the pace goes on from the wake";
    EXPECT_TRUE(SameAsTwin());
}

TEST_F(ScopeBatchTest, ShowingCatchesUpAndStepsOnItsOwnAgain)
{
    scope->SetActive(true);
    ASSERT_TRUE(Tick(*scope));
    ASSERT_TRUE(Batching());

    // Shown 1.2 s after the last step: the two steps whose time came are drawn first.
    Now += 1200;
    parent.show();
    EXPECT_EQ(Updates, 3);
    EXPECT_TRUE(scope->ScopeTimer().isActive());
    EXPECT_FALSE(scope->BatchTimer().isActive());
    EXPECT_EQ(scope->ScopeTimer().interval(), 300) << "the next step on the old beat";
    EXPECT_TRUE(SameAsTwin());
    Now += 300;
    ASSERT_TRUE(Tick(*scope));
    EXPECT_EQ(Updates, 4);
    EXPECT_EQ(scope->ScopeTimer().interval(), 500);

    // Hidden again 0.2 s later, it goes back to batches at once, still on the whole seconds
    // from the timer's start: the first batch, at 2 s, holds the step due then.
    Now += 200;
    parent.hide();
    EXPECT_TRUE(Batching());
    EXPECT_EQ(scope->BatchTimer().interval(), 300);
    Now += 300;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 5);
    Now += 1000;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 7);
    EXPECT_TRUE(SameAsTwin());
}

// A reader of the values catches up first: it finds the steps due by then, and the batch
// that follows runs only the rest.
TEST_F(ScopeBatchTest, CatchingUpRunsTheDueStepsOnce)
{
    scope->SetActive(true);
    scope->CatchUp();
    EXPECT_EQ(Updates, 0) << "nothing to catch up while the timer steps";
    Now += 500;
    ASSERT_TRUE(Tick(*scope));
    ASSERT_TRUE(Batching());

    Now += 700; // the step due 0.5 s after the tick has not run yet
    scope->CatchUp();
    EXPECT_EQ(Updates, 2);
    scope->CatchUp();
    EXPECT_EQ(Updates, 2) << "a step runs once";
    Now += 300;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 3);
    EXPECT_TRUE(Batching());
    EXPECT_TRUE(SameAsTwin());
}

// Whatever stops or restarts the timer while the steps wait for their batch (a Freeze, a
// change of pace, the close) runs the steps whose time has come first, as the timer would
// have; the steps not yet due are not run.
TEST_F(ScopeBatchTest, StoppingOrRestartingRunsTheStepsABatchOwesFirst)
{
    const std::vector<std::pair<const char *, std::function<void(TvelSimScope &)>>> edges = {
        {"switched off",
         [](TvelSimScope &s) {
             s.SetActive(false);
         }},
        {"a new pace",
         [](TvelSimScope &s) {
             s.SetInterval(25);
         }},
    };
    for (const auto &[name, edge] : edges) {
        Updates = TwinUpdates = 0;
        scope->SetInterval(50);
        scope->SetActive(true);
        ASSERT_TRUE(Tick(*scope));
        ASSERT_TRUE(Batching());
        Now += 1200; // two steps due, the third 0.3 s away
        edge(*scope);
        EXPECT_EQ(Updates, 3) << name;
        EXPECT_FALSE(scope->BatchTimer().isActive()) << name;
        EXPECT_TRUE(SameAsTwin()) << name;
        scope->SetActive(false);
        EXPECT_EQ(Updates, 3) << name << ": nothing owed any more";
    }
}

TEST_F(ScopeBatchTest, ABatchStopsWhereOnUpdateStopsTheScope)
{
    scope->SetInterval(25);
    scope->SetActive(true);
    ASSERT_TRUE(Tick(*scope));
    ASSERT_TRUE(Batching());
    scope->OnUpdate = [this](TvelSimScope *sender) {
        Move(sender, ++Updates);
        if (Updates == 3)
            sender->SetActive(false);
    };
    Now += 1000;
    ASSERT_TRUE(BatchTick());
    EXPECT_EQ(Updates, 3) << "no step after the scope was switched off";
    EXPECT_FALSE(scope->ScopeTimer().isActive());
    EXPECT_FALSE(scope->BatchTimer().isActive());
}

TEST_F(ScopeBatchTest, SlowPacesAndVisibleScopesKeepTheirOwnTimer)
{
    scope->SetInterval(200); // 2 s a step: nothing to gain
    scope->SetActive(true);
    ASSERT_TRUE(Tick(*scope));
    EXPECT_TRUE(scope->ScopeTimer().isActive());
    EXPECT_FALSE(scope->BatchTimer().isActive());

    scope->SetInterval(50);
    parent.show();
    ASSERT_TRUE(Tick(*scope));
    EXPECT_TRUE(scope->ScopeTimer().isActive());
    EXPECT_FALSE(scope->BatchTimer().isActive());
}

TEST_F(ScopeTest, ScopeStepItselfLetsTheErrorThroughAfterDrawing)
{
    MainWindowScope();
    scope->SetPosition(100);
    scope->OnUpdate = [](TvelSimScope *) {
        throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(scope->ScopeStep(), std::runtime_error);
    EXPECT_EQ(scope->Buffer().pixel(W - 4, MainBaseY), Fuchsia);
}

class ScopeMouse : public ScopeTest
{
protected:
    void SetUp() override
    {
        window.resize(500, 250);
        shown = new TvelSimScope(&window);
        shown->SetBounds(10, 10, W, H);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        shown->OnMouseDown = [this](TvelSimScope *sender, Qt::MouseButton button,
                                    Qt::KeyboardModifiers shift, int x, int y) {
            EXPECT_EQ(sender, shown);
            downs.push_back({button, shift, QPoint(x, y)});
        };
        shown->OnMouseUp
            = [this](TvelSimScope *, Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
                  ups.push_back({button, {}, QPoint(x, y)});
              };
        shown->OnMouseMove
            = [this](TvelSimScope *, Qt::MouseButtons, Qt::KeyboardModifiers, int x, int y) {
                  moves.push_back(QPoint(x, y));
              };
    }

    QWindow *Handle() { return window.windowHandle(); }
    QPoint InWindow(QPoint p) { return shown->mapTo(&window, p); }

    struct Press
    {
        Qt::MouseButton button;
        Qt::KeyboardModifiers shift;
        QPoint at;
    };
    QWidget window;
    TvelSimScope *shown = nullptr;
    std::vector<Press> downs;
    std::vector<Press> ups;
    std::vector<QPoint> moves;
};

TEST_F(ScopeMouse, EveryPressOfAnyButtonRaisesOnMouseDownOnce)
{
    const std::vector<Press> presses{
        {Qt::LeftButton, Qt::NoModifier, {10, 20}},
        {Qt::RightButton, Qt::ControlModifier, {0, 0}},
        {Qt::MiddleButton, Qt::ShiftModifier | Qt::AltModifier, {W - 1, H - 1}}};
    for (const Press &p : presses) {
        downs.clear();
        QTest::mouseClick(Handle(), p.button, p.shift, InWindow(p.at));
        ASSERT_EQ(downs.size(), 1u);
        EXPECT_EQ(downs[0].button, p.button);
        EXPECT_EQ(downs[0].shift, p.shift);
        EXPECT_EQ(downs[0].at, p.at);
    }
    EXPECT_EQ(ups.size(), presses.size());
}

TEST_F(ScopeMouse, DoubleClickGivesTwoPresses)
{
    QTest::mouseDClick(Handle(), Qt::LeftButton, Qt::NoModifier, InWindow({30, 40}));
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[1].at, QPoint(30, 40));
    EXPECT_EQ(ups.size(), 2u);

    // Also when the double click arrives at the widget directly.
    downs.clear();
    QTest::mouseDClick(shown, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(shown, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(downs.size(), 1u);
}

TEST_F(ScopeMouse, MovesAndReleasesOutsideTheControlAreNotItsOwn)
{
    QTest::mouseMove(Handle(), InWindow({50, 60}));
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), QPoint(50, 60));

    QTest::mousePress(Handle(), Qt::LeftButton, Qt::NoModifier, InWindow({50, 60}));
    QTest::mouseRelease(Handle(), Qt::LeftButton, Qt::NoModifier, QPoint(495, 245));
    EXPECT_EQ(downs.size(), 1u);
    EXPECT_TRUE(ups.empty());
}

TEST_F(ScopeMouse, ErrorInAHandlerIsReported)
{
    CaptureReports();
    shown->OnMouseDown = [](TvelSimScope *, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
        throw std::runtime_error("press failed");
    };
    QTest::mouseClick(Handle(), Qt::LeftButton, Qt::NoModifier, InWindow({10, 10}));
    EXPECT_EQ(Reports, std::vector<QString>{QStringLiteral("press failed.")});
}

} // namespace
