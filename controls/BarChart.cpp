/*
 * Draws two series as pairs of bars per period, with a legend, a caption for the top value, faint
 * guide lines, a baseline and period labels. Every geometry method works from the widget's present
 * size and font each time it is called, so paintEvent and any caller reading the pixels get the
 * same rectangles. Each setter stores its data, rebuilds the accessible description through
 * Describe, then schedules a repaint.
 */
#include "controls/BarChart.h"

#include <QAccessible>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int MinSlot = 8; // two bars of 3 pixels and a gap of 2: still told apart
constexpr int MaxSlot = 28; // a few periods do not make slabs
constexpr int Padding = 4; // between the frame and the bars, on each side
constexpr int LabelSpacing = 6; // least room between two labels under the bars
constexpr int Swatch = 8; // the legend's colour squares

QColor Between(const QColor &from, const QColor &to, double share)
{
    const auto mix = [share](int a, int b) {
        return int(std::lround(a + (b - a) * share));
    };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                  mix(from.blue(), to.blue()));
}

} // namespace

TBarChart::TBarChart(QWidget *parent)
    : QWidget(parent)
{
    // paintEvent fills the whole rectangle with Base first, so Qt need not erase the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    Describe();
}

void TBarChart::SetSeries(const TSeries &first, const TSeries &second)
{
    FirstSeries = first;
    SecondSeries = second;
    Describe();
    update();
}

void TBarChart::SetPeriods(std::vector<TPeriod> periods)
{
    Items = std::move(periods);
    Describe();
    update();
}

void TBarChart::SetValueText(std::function<QString(double)> valueText)
{
    ValueFormat = std::move(valueText);
    Describe();
    update();
}

void TBarChart::SetEmptyText(const QString &text)
{
    EmptyText = text;
    Describe();
    update();
}

QString TBarChart::ValueText(double value) const
{
    // Without a formatter, QString::number uses its default 'g' format with six significant
    // digits, so 1234567 reads "1.23457e+06".
    return ValueFormat ? ValueFormat(value) : QString::number(value);
}

int TBarChart::LegendHeight() const
{
    return fontMetrics().height() + 2;
}

int TBarChart::AxisHeight() const
{
    return fontMetrics().height();
}

QRect TBarChart::PlotRect() const
{
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    // The one-pixel frame comes off first, then Padding on each side, the legend row above and the
    // label row below.
    return inner.adjusted(Padding, LegendHeight(), -Padding, -AxisHeight());
}

int TBarChart::SlotWidth() const
{
    // At least 1, so an empty list does not divide by zero. With a plot 464 wide, 30 periods give
    // 15, 10 give 46 clamped to 28, and 100 give 4 raised to 8.
    const int count = std::max<int>(1, int(Items.size()));
    return std::clamp(PlotRect().width() / count, MinSlot, MaxSlot);
}

int TBarChart::BarWidth() const
{
    const int slot = SlotWidth();
    // The gap is a quarter of the slot but at least 2, and the rest is split between the two bars:
    // a slot of 28 gives a gap of 7 and bars of 10, and a slot of 8 gives 2 and 3.
    return (slot - std::max(2, slot / 4)) / 2;
}

int TBarChart::ShownCount() const
{
    // At MinSlot not every period fits (464 / 8 = 58 of 100), and at MaxSlot there is room for
    // more slots than periods, hence the min.
    return std::min(int(Items.size()), PlotRect().width() / SlotWidth());
}

double TBarChart::TopValue() const
{
    // Starts at 0, so with nothing shown, or only zero and negative values, the result is 0.
    double top = 0;
    for (auto item = Items.end() - ShownCount(); item != Items.end(); ++item)
        top = std::max({top, item->First, item->Second});
    return top;
}

QRect TBarChart::BarRect(int period, bool second) const
{
    // Period counts from the oldest; fromRight counts from the latest, which is 0.
    const int fromRight = int(Items.size()) - 1 - period;
    if (period < 0 || fromRight < 0 || fromRight >= ShownCount())
        return {};
    const double value = second ? Items[size_t(period)].Second : Items[size_t(period)].First;
    const double top = TopValue();
    const QRect plot = PlotRect();
    const int room = plot.height() - 1; // the bottom row is the baseline
    // The negated tests also turn away NaN values, and a top of 0 leaves nothing to scale by.
    if (!(value > 0) || !(top > 0) || room <= 0)
        return {};
    // Any traffic at all shows as one row at least.
    const int height = std::clamp(int(std::lround(value / top * room)), 1, room);
    const int slot = SlotWidth();
    const int bar = BarWidth();
    // The latest slot ends at plot.right(): with a right edge of 468 and a slot of 28, fromRight 0
    // starts at 441.
    const int slotLeft = plot.right() + 1 - (fromRight + 1) * slot;
    // The pair is centred in its slot: a slot of 28 and bars of 10 leave 4 on the left, so the
    // first bar starts at 445 and the second at 455.
    const int left = slotLeft + (slot - 2 * bar) / 2 + (second ? bar : 0);
    // The bar's rows end just above the baseline row.
    return {left, plot.bottom() - height, bar, height};
}

void TBarChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette &colours = palette();
    painter.fillRect(rect(), colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    // The frame sits on the outermost pixels, which PlotRect leaves out.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));

    const QRect plot = PlotRect();
    const QFontMetrics metrics = fontMetrics();
    const QColor text = colours.color(QPalette::Text);
    // Secondary text, still dark enough to read at this size (the palette's placeholder
    // grey is too light on white).
    const QColor faint = Between(text, colours.color(QPalette::Base), 0.35);

    // The legend, top left: a square of each series' colour before its name.
    int x = plot.left();
    const int legendTop = 1;
    // Centres the text in the legend row, one row below the frame.
    const int legendBaseline
        = legendTop + (LegendHeight() - metrics.height()) / 2 + metrics.ascent();
    for (const TSeries *series : {&FirstSeries, &SecondSeries}) {
        // The swatch's bottom row sits just above the text baseline.
        painter.fillRect(x, legendBaseline - Swatch, Swatch, Swatch, series->Colour);
        x += Swatch + 3;
        painter.setPen(text);
        painter.drawText(x, legendBaseline, series->Name);
        x += metrics.horizontalAdvance(series->Name) + 10;
    }

    // With no periods there are no guide lines, bars or baseline, only the empty text in the plot.
    if (Items.empty()) {
        painter.setPen(faint);
        painter.drawText(plot, Qt::AlignCenter, EmptyText);
        return;
    }

    // A faint line at the top value and one half-way, the top one captioned at the right.
    const double top = TopValue();
    painter.setPen(colours.color(QPalette::Midlight));
    painter.drawLine(plot.left(), plot.top(), plot.right(), plot.top());
    // The half-way line uses the same height - 1 as BarRect's room, so a bar of half the top value
    // reaches it.
    painter.drawLine(plot.left(), plot.top() + (plot.height() - 1) / 2, plot.right(),
                     plot.top() + (plot.height() - 1) / 2);
    painter.setPen(faint);
    // The caption shares the legend's row, aligned right.
    painter.drawText(QRect(plot.left(), legendTop, plot.width(), LegendHeight()),
                     Qt::AlignRight | Qt::AlignVCenter, ValueText(top));

    const int shown = ShownCount();
    const int first = int(Items.size()) - shown;
    for (int period = first; period < int(Items.size()); ++period) {
        // Zero values give empty rectangles here, which paint nothing.
        painter.fillRect(BarRect(period, false), FirstSeries.Colour);
        painter.fillRect(BarRect(period, true), SecondSeries.Colour);
    }
    painter.setPen(colours.color(QPalette::Dark));
    // The baseline is drawn after the bars, on the plot's bottom row that the bars stop above.
    painter.drawLine(plot.left(), plot.bottom(), plot.right(), plot.bottom());

    // The labels from the latest leftwards, each where it clears the one to its right.
    painter.setPen(text);
    const int slot = SlotWidth();
    const int axisTop = plot.bottom() + 1;
    // Starts at the frame's inner right edge.
    int freeRight = rect().right() - 1;
    for (int period = int(Items.size()) - 1; period >= first; --period) {
        const QString &label = Items[size_t(period)].Label;
        if (label.isEmpty())
            continue;
        const int width = metrics.horizontalAdvance(label);
        const int centre = plot.right() + 1 - (int(Items.size()) - period) * slot + slot / 2;
        // A label is pulled left rather than running past the right frame.
        const int left = std::min(centre - width / 2, rect().right() - 1 - width);
        // A skipped label leaves freeRight where it was, so the next one is checked against the
        // last label drawn.
        if (left + width > freeRight || left < 1)
            continue;
        painter.drawText(QRect(left, axisTop, width, AxisHeight()), Qt::AlignCenter, label);
        freeRight = left - LabelSpacing;
    }
}

void TBarChart::Describe()
{
    QString description;
    // The count covers every period, not only the ones shown. With several periods it reads, for
    // example, "P12: First 3, Second 5; 12 periods from P1".
    if (Items.empty()) {
        description = EmptyText;
    } else {
        const TPeriod &latest = Items.back();
        description
            = QStringLiteral("%1: %2 %3, %4 %5")
                  .arg(latest.Title.isEmpty() ? latest.Label : latest.Title, FirstSeries.Name,
                       ValueText(latest.First), SecondSeries.Name, ValueText(latest.Second));
        if (Items.size() > 1) {
            const TPeriod &oldest = Items.front();
            description += QStringLiteral("; %1 periods from %2")
                               .arg(QString::number(Items.size()),
                                    oldest.Title.isEmpty() ? oldest.Label : oldest.Title);
        }
    }
    // Setting the same text again sends no accessibility event.
    if (accessibleDescription() == description)
        return;
    setAccessibleDescription(description);
    // The change is announced only while an assistive client is active.
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    }
}
