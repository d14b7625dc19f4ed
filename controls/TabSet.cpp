#include "controls/TabSet.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <stdexcept>

namespace {

constexpr int TabMargin = 8; // blank on each side of a caption
constexpr int TabSlant = 4; // how far a tab's sides lean inwards
constexpr int ArrowWidth = 16;

} // namespace

TTabSet::TTabSet(QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QString TTabSet::Caption(int index) const
{
    return Tabs.at(static_cast<size_t>(index)).Caption;
}

void *TTabSet::Object(int index) const
{
    return Tabs.at(static_cast<size_t>(index)).Object;
}

void TTabSet::AddTab(const QString &caption, void *object)
{
    Tabs.push_back({caption, object});
    Changed();
}

void TTabSet::DeleteTab(int index)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("Tab index out of bounds");
    Tabs.erase(Tabs.begin() + index);
    if (Selected >= Count())
        Selected = Count() - 1;
    FirstVisible = std::clamp(FirstVisible, 0, std::max(0, Count() - 1));
    Changed();
}

void TTabSet::Clear()
{
    Tabs.clear();
    Selected = -1;
    FirstVisible = 0;
    Changed();
}

void TTabSet::SetTabIndex(int index)
{
    if (index == Selected)
        return;
    if (index < -1 || index >= Count())
        throw std::out_of_range("Tab index out of bounds");
    bool allowChange = true;
    if (OnChange)
        OnChange(this, index, allowChange);
    if (!allowChange)
        return;
    // The handler may have changed the strip; only a selection that still exists is taken.
    if (index >= Count())
        return;
    Selected = index;
    MakeVisible(index);
    Changed();
}

void TTabSet::SelectNext(bool goForward)
{
    if (Count() < 2)
        return;
    int next = Selected;
    if (goForward)
        next = next + 1 >= Count() ? 0 : next + 1;
    else
        next = next <= 0 ? Count() - 1 : next - 1;
    SetTabIndex(next);
}

QSize TTabSet::sizeHint() const
{
    return {200, fontMetrics().height() + 8};
}

bool TTabSet::AllFit() const
{
    int width = 0;
    for (const TTab &tab : Tabs)
        width += fontMetrics().horizontalAdvance(tab.Caption) + 2 * TabMargin;
    return width <= this->width();
}

QRect TTabSet::ArrowRect(bool right) const
{
    const int x = width() - (right ? ArrowWidth : 2 * ArrowWidth);
    return {x, 0, ArrowWidth, height()};
}

QList<QRect> TTabSet::TabRects() const
{
    QList<QRect> rects;
    const int first = AllFit() ? 0 : FirstVisible;
    int x = 0;
    for (int i = 0; i < Count(); ++i) {
        if (i < first) {
            rects.append(QRect());
            continue;
        }
        const int w
            = fontMetrics().horizontalAdvance(Tabs[static_cast<size_t>(i)].Caption) + 2 * TabMargin;
        rects.append(QRect(x, 0, w, height() - 2));
        x += w;
    }
    return rects;
}

void TTabSet::MakeVisible(int index)
{
    if (index < 0 || AllFit())
        return;
    if (index < FirstVisible) {
        FirstVisible = index;
        return;
    }
    const int room = width() - 2 * ArrowWidth;
    while (FirstVisible < index) {
        const QList<QRect> rects = TabRects();
        if (rects[index].right() < room)
            break;
        ++FirstVisible;
    }
}

void TTabSet::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (AllFit())
        FirstVisible = 0;
}

void TTabSet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette &pal = palette();
    painter.fillRect(rect(), pal.color(QPalette::Window));
    painter.setRenderHint(QPainter::Antialiasing, true);

    const QList<QRect> rects = TabRects();
    const auto drawTab = [&](int i) {
        const QRect r = rects[i];
        if (r.isNull())
            return;
        QPainterPath path;
        path.moveTo(r.left(), 0);
        path.lineTo(r.left() + TabSlant, r.bottom());
        path.lineTo(r.right() - TabSlant, r.bottom());
        path.lineTo(r.right(), 0);
        painter.fillPath(path, pal.color(i == Selected ? QPalette::Base : QPalette::Button));
        painter.setPen(pal.color(QPalette::Dark));
        painter.drawPath(path);
        painter.setPen(pal.color(QPalette::WindowText));
        painter.drawText(r, Qt::AlignCenter, Tabs[static_cast<size_t>(i)].Caption);
    };
    for (int i = Count() - 1; i >= 0; --i) {
        if (i != Selected)
            drawTab(i);
    }
    // The top edge joins the page above; the selected tab opens into it.
    painter.setPen(pal.color(QPalette::Dark));
    painter.drawLine(0, 0, width(), 0);
    if (Selected >= 0)
        drawTab(Selected);

    if (!AllFit()) {
        for (bool right : {false, true}) {
            const QRect r = ArrowRect(right);
            painter.fillRect(r, pal.color(QPalette::Button));
            painter.setPen(pal.color(QPalette::Dark));
            painter.drawRect(r.adjusted(0, 0, -1, -1));
            painter.setPen(pal.color(QPalette::WindowText));
            painter.drawText(r, Qt::AlignCenter,
                             right ? QStringLiteral("\u25B6") : QStringLiteral("\u25C0"));
        }
    }
}

void TTabSet::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint at = event->position().toPoint();
    if (!AllFit()) {
        if (ArrowRect(false).contains(at)) {
            FirstVisible = std::max(0, FirstVisible - 1);
            update();
            return;
        }
        if (ArrowRect(true).contains(at)) {
            FirstVisible = std::min(Count() - 1, FirstVisible + 1);
            update();
            return;
        }
    }
    const QList<QRect> rects = TabRects();
    for (int i = 0; i < Count(); ++i) {
        if (!rects[i].isNull() && rects[i].contains(at)) {
            if (i != Selected)
                Q_EMIT TabClicked(i);
            return;
        }
    }
}

void TTabSet::Changed()
{
    // The strip draws its tabs itself; assistive technology learns the selected one here.
    setAccessibleDescription(Selected >= 0 ? Caption(Selected) : QString());
    update();
}
