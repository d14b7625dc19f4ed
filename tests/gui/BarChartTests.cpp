/*
 * Tests TBarChart by rendering it at 300×100 and measuring coloured pixels in the grabbed image.
 * HeightAt counts rows of a colour upward from the baseline, and RightmostOf finds the last plot
 * column holding a colour. The chart's own geometry queries (PlotRect, BarRect, SlotWidth,
 * BarWidth) say where to look. An expected height is the value divided by the top value, times the
 * plot's height less one, rounded.
 */
#include "controls/BarChart.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Pure colours let pixelColor compare exactly; SetSeries makes Purple the received bar and Green
// the sent one.
const QColor Purple(128, 0, 128);
const QColor Green(0, 128, 0);

class BarChartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Chart = std::make_unique<TBarChart>();
        Chart->resize(300, 100);
        Chart->SetSeries({u"Received"_s, Purple}, {u"Sent"_s, Green});
    }

    void SetValues(const std::vector<std::pair<double, double>> &values)
    {
        std::vector<TBarChart::TPeriod> periods;
        for (size_t i = 0; i < values.size(); ++i) {
            // The short label is the 1-based index; the long "period N" text is what the
            // accessible description quotes.
            periods.push_back({QString::number(i + 1), u"period %1"_s.arg(i + 1), values[i].first,
                               values[i].second});
        }
        Chart->SetPeriods(std::move(periods));
    }

    QImage Picture()
    {
        Chart->show();
        QApplication::processEvents();
        // grab renders the widget as drawn, so the widget is shown and events are processed first.
        return Chart->grab().toImage();
    }

    // The rows of a colour standing on the baseline in a column of the picture.
    static int HeightAt(const QImage &image, int x, int baseline, const QColor &colour)
    {
        int height = 0;
        // The baseline row itself is not counted; counting stops at the first pixel of another
        // colour or at the image's top.
        for (int y = baseline - 1; y >= 0 && image.pixelColor(x, y) == colour; --y)
            ++height;
        return height;
    }

    // The rightmost column of the plot that holds a colour, or -1.
    static int RightmostOf(const QImage &image, const QRect &plot, const QColor &colour)
    {
        for (int x = plot.right(); x >= plot.left(); --x) {
            // y stops before the bottom, which keeps the baseline row out of the scan.
            for (int y = plot.top(); y < plot.bottom(); ++y) {
                if (image.pixelColor(x, y) == colour)
                    return x;
            }
        }
        return -1;
    }

    std::unique_ptr<TBarChart> Chart;
};

TEST_F(BarChartTest, BarsAreScaledToTheLargestValueAndStandOnTheBaseline)
{
    // The latest period is the last; its sent bar is the largest value.
    SetValues({{50, 10}, {0, 25}, {1, 80}, {60, 200}});
    const QImage image = Picture();
    const QRect plot = Chart->PlotRect();
    // The pixel rows above the baseline that a full-height bar fills.
    const int room = plot.height() - 1;
    ASSERT_GT(room, 40);
    EXPECT_EQ(Chart->TopValue(), 200);
    EXPECT_EQ(Chart->ShownCount(), 4);

    struct TCase
    {
        int Period;
        bool Second;
        double Value;
    };
    for (const TCase &bar : {TCase{0, false, 50}, TCase{0, true, 10}, TCase{1, true, 25},
                             TCase{2, true, 80}, TCase{3, false, 60}, TCase{3, true, 200}}) {
        // Traces each bar as a number from 0 to 7, two per period.
        SCOPED_TRACE(bar.Period * 2 + bar.Second);
        const QRect where = Chart->BarRect(bar.Period, bar.Second);
        ASSERT_FALSE(where.isEmpty());
        const QColor &colour = bar.Second ? Green : Purple;
        // For example, value 50 with a room of 60 gives 50 / 200 × 60 = 15 rows.
        const int expected = int(std::lround(bar.Value / 200 * room));
        for (int x : {where.left(), where.right()})
            EXPECT_EQ(HeightAt(image, x, plot.bottom(), colour), expected) << "at x " << x;
        // The pixel just left of the bar is another colour, so the bar's edges are exact.
        EXPECT_NE(image.pixelColor(where.left() - 1, plot.bottom() - 1), colour);
    }
    // Traffic too small for a row still shows as one; none shows nothing.
    const QRect tiny = Chart->BarRect(2, false);
    ASSERT_FALSE(tiny.isEmpty());
    // Value 1 of 200 with a room under 100 rounds to 0 rows, yet it shows as 1.
    EXPECT_EQ(HeightAt(image, tiny.left(), plot.bottom(), Purple), 1);
    // A zero value gives an empty rect.
    EXPECT_TRUE(Chart->BarRect(1, false).isEmpty());
    const int slot = Chart->SlotWidth();
    // With four periods and the latest at the right, period 1 fills the third slot from the right.
    const int left = plot.right() + 1 - 3 * slot;
    for (int x = left; x < left + slot; ++x)
        EXPECT_EQ(HeightAt(image, x, plot.bottom(), Purple), 0) << "no received bar at x " << x;

    // The largest bar reaches the top line.
    EXPECT_EQ(Chart->BarRect(3, true).top(), plot.top());
}

TEST_F(BarChartTest, TheLatestPeriodIsAtTheRightWithItsFirstSeriesLeftOfItsSecond)
{
    SetValues({{100, 100}, {100, 100}, {30, 70}});
    const QImage image = Picture();
    const QRect plot = Chart->PlotRect();
    const int slot = Chart->SlotWidth();
    // The latest slot ends at the plot's right edge: its sent bar is the rightmost green, and
    // the received bar stands just left of it.
    const int green = RightmostOf(image, plot, Green);
    // The rightmost green lies in the last half slot.
    ASSERT_GE(green, plot.right() - slot / 2);
    // The received bar sits one bar width left of the sent bar.
    const int received = green - Chart->BarWidth();
    EXPECT_EQ(HeightAt(image, green, plot.bottom(), Green),
              int(std::lround(70.0 / 100 * (plot.height() - 1))));
    EXPECT_EQ(HeightAt(image, received, plot.bottom(), Purple),
              int(std::lround(30.0 / 100 * (plot.height() - 1))));
}

TEST_F(BarChartTest, ManyPeriodsShowTheLatestThatFitScaledToThoseShown)
{
    // Three years of days; the oldest holds a value that would flatten every bar if it
    // counted.
    std::vector<std::pair<double, double>> values(1095, {1000, 500});
    values.front() = {1e12, 1e12};
    values.back() = {2000, 250};
    SetValues(values);
    const QImage image = Picture();
    const QRect plot = Chart->PlotRect();
    const int shown = Chart->ShownCount();
    // Slots of 8 pixels give the most periods that fit in the plot.
    EXPECT_EQ(shown, plot.width() / 8) << "the narrowest slot, so that the most periods show";
    // The oldest period's 1e12 is off screen, so the latest 2000 sets the top.
    EXPECT_EQ(Chart->TopValue(), 2000);
    const int room = plot.height() - 1;
    const QRect latest = Chart->BarRect(1094, false);
    EXPECT_EQ(HeightAt(image, latest.left(), plot.bottom(), Purple), room);
    const QRect oldestShown = Chart->BarRect(1095 - shown, false);
    ASSERT_FALSE(oldestShown.isEmpty());
    EXPECT_GE(oldestShown.left(), plot.left());
    // The 1000 of a middle day is half of 2000, so its bar fills half the room.
    EXPECT_EQ(HeightAt(image, oldestShown.left(), plot.bottom(), Purple),
              int(std::lround(room / 2.0)));
    // One period older than the oldest shown.
    EXPECT_TRUE(Chart->BarRect(1094 - shown, false).isEmpty()) << "beyond the left edge";
    for (int y = plot.top(); y < plot.bottom(); ++y)
        EXPECT_NE(image.pixelColor(plot.left() - 1, y), Purple) << "nothing left of the plot";
}

TEST_F(BarChartTest, TheDescriptionSaysTheLatestPeriodsValues)
{
    Chart->SetValueText([](double value) { return u"%1 units"_s.arg(value); });
    Chart->SetEmptyText(u"Nothing recorded"_s);
    EXPECT_EQ(Chart->accessibleDescription(), u"Nothing recorded"_s);
    SetValues({{5, 6}, {7, 8}});
    EXPECT_EQ(Chart->accessibleDescription(),
              u"period 2: Received 7 units, Sent 8 units; 2 periods from period 1"_s);
    SetValues({{3, 4}});
    // A single period leaves out the range.
    EXPECT_EQ(Chart->accessibleDescription(), u"period 1: Received 3 units, Sent 4 units"_s);
}

TEST_F(BarChartTest, NothingToShowLeavesThePlotEmpty)
{
    Chart->SetEmptyText(u"Nothing recorded"_s);
    const QImage image = Picture();
    const QRect plot = Chart->PlotRect();
    // With no periods, no bar pixel appears in the plot.
    EXPECT_EQ(RightmostOf(image, plot, Purple), -1);
    EXPECT_EQ(RightmostOf(image, plot, Green), -1);
    EXPECT_EQ(Chart->ShownCount(), 0);
}

} // namespace
