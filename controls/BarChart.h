#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// Two series of values side by side per period, as bars from a common baseline: the latest
// period at the right, as many periods as fit, scaled so that the largest value shown
// reaches the top. A legend names the series and the top line says what it stands for.
// Nothing is laid out or drawn while the chart is hidden; its accessible description says
// what it shows, the latest period's values first.
class TBarChart : public QWidget
{
    Q_OBJECT
public:
    struct TSeries
    {
        QString Name;
        QColor Colour;
    };
    struct TPeriod
    {
        QString Label; // under the bars, when there is room
        QString Title; // the period named in full, for the description
        double First = 0;
        double Second = 0;
    };

    explicit TBarChart(QWidget *parent = nullptr);

    void SetSeries(const TSeries &first, const TSeries &second);
    // Oldest first.
    void SetPeriods(std::vector<TPeriod> periods);
    // How a value reads in the description and on the top line; by default as a number.
    void SetValueText(std::function<QString(double)> valueText);
    // What the description says when there is nothing to show.
    void SetEmptyText(const QString &text);

    const std::vector<TPeriod> &Periods() const { return Items; }
    const TSeries &First() const { return FirstSeries; }
    const TSeries &Second() const { return SecondSeries; }

    // The geometry of the picture at the chart's present size, for whoever reads its pixels.
    QRect PlotRect() const; // the bars' area; the baseline is its bottom row
    int SlotWidth() const; // one period's pair of bars and the gap after them
    int BarWidth() const;
    int ShownCount() const; // the latest periods that fit
    double TopValue() const; // the value that reaches the top of PlotRect
    // A bar of a shown period (0 = the oldest of all), empty for a value of 0.
    QRect BarRect(int period, bool second) const;

    QSize sizeHint() const override { return {474, 100}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void Describe();
    QString ValueText(double value) const;
    int LegendHeight() const;
    int AxisHeight() const;

    TSeries FirstSeries{QStringLiteral("First"), QColor(128, 0, 128)};
    TSeries SecondSeries{QStringLiteral("Second"), QColor(0, 128, 0)};
    std::vector<TPeriod> Items;
    std::function<QString(double)> ValueFormat;
    QString EmptyText;
};
