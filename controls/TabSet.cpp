/*
 * Draws and drives a horizontally scrolled strip of slanted tabs, and presents the strip and each
 * tab to assistive technology. Each tab stores its measured width and its cumulative end, so a
 * tab's start is its predecessor's end; PlaceFrom rebuilds the ends after a removal or a
 * remeasure. FirstVisible is the scroll position and counts only while the tabs do not all fit.
 * Clicks, keys and the accessible press action only emit TabClicked; it is the owner's call to
 * SetTabIndex that asks OnChange and then moves the selection. The strip's accessible interface
 * makes one tab interface per index on demand and keeps them until it is destroyed.
 */
#include "controls/TabSet.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int TabMargin = 8; // blank on each side of a caption
constexpr int TabSlant = 4; // how far a tab's sides lean inwards
constexpr int ArrowWidth = 16;

} // namespace

// One tab as assistive technology sees it: a page tab with its caption, its selected state
// and an action that picks it the way a click does.
class TAccessibleTab
    : public QAccessibleInterface
    , public QAccessibleActionInterface
{
public:
    TAccessibleTab(TTabSet *strip, int index)
        : Strip(strip)
        , Index(index)
    { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface
            ? static_cast<QAccessibleActionInterface *>(this)
            : nullptr;
    }
    // A tab interface is tied to an index, not to a caption. After a deletion it therefore
    // describes whichever tab now sits at that index, and it turns invalid once the index reaches
    // the count or the strip is gone.
    bool isValid() const override { return Strip && Index < Strip->Count(); }
    // No QObject backs a tab, so it is reached only through the strip's child() and its registered
    // id.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return Strip ? Strip->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return Strip ? QAccessible::queryAccessibleInterface(Strip.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QString text(QAccessible::Text type) const override
    {
        return isValid() && type == QAccessible::Name ? Strip->Caption(Index) : QString();
    }
    void setText(QAccessible::Text, const QString &) override { }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect tab = Strip->TabRect(Index);
        // An empty TabRect means the tab is scrolled out, so an empty rectangle is returned
        // instead of one mapped to the screen.
        return tab.isEmpty() ? QRect() : QRect(Strip->mapToGlobal(tab.topLeft()), tab.size());
    }
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.selectable = true;
        state.focusable = true;
        state.selected = Index == Strip->TabIndex();
        // Keyboard focus rests on the strip itself, so only the selected tab is reported as
        // focused, and only while the strip has focus.
        state.focused = state.selected && Strip->hasFocus();
        state.invisible = !Strip->isVisible();
        state.offscreen = Strip->TabRect(Index).isEmpty();
        return state;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &actionName) override
    {
        // The same road as a click: the owner is asked, and the selected tab stays as it is.
        if (actionName == pressAction() && isValid() && Index != Strip->TabIndex())
            Q_EMIT Strip->TabClicked(Index);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

    QPointer<TTabSet> Strip;
    int Index;
};

// The strip as a list of page tabs. The tabs' interfaces have no object of their own, so
// the strip's interface makes them on demand and deletes them with itself.
class TAccessibleTabSet : public QAccessibleWidget
{
public:
    explicit TAccessibleTabSet(TTabSet *strip)
        : QAccessibleWidget(strip, QAccessible::PageTabList)
    { }
    ~TAccessibleTabSet() override
    {
        // Each id registered by child() is deleted here, so the tab interfaces live exactly as
        // long as the strip's interface.
        for (QAccessible::Id id : Children)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return Strip()->Count(); }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index >= Strip()->Count())
            return nullptr;
        // Interfaces are made for every index up to the one asked for, so Children[i] always
        // belongs to index i. For example, asking for child 3 when two exist creates 2 and 3.
        while (Children.size() <= size_t(index)) {
            const int next = int(Children.size());
            Children.push_back(
                QAccessible::registerAccessibleInterface(new TAccessibleTab(Strip(), next)));
        }
        return QAccessible::accessibleInterface(Children[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (size_t i = 0; i < Children.size(); ++i) {
            if (QAccessible::accessibleInterface(Children[i]) == child)
                return child->isValid() ? int(i) : -1;
        }
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The coordinates arrive in screen space, so they are mapped into the strip before the hit
        // test.
        const QPoint at = Strip()->mapFromGlobal(QPoint(x, y));
        const int tab = Strip()->TabAt(at);
        return tab >= 0 ? child(tab) : nullptr;
    }
    QAccessibleInterface *focusChild() const override
    {
        // With no selection, TabIndex is -1 and child() returns nullptr.
        return Strip()->hasFocus() ? child(Strip()->TabIndex()) : nullptr;
    }

private:
    TTabSet *Strip() const { return static_cast<TTabSet *>(widget()); }

    // Mutable because the const child() fills it lazily. It only grows; deleting tabs leaves the
    // entries in place.
    mutable std::vector<QAccessible::Id> Children;
};

namespace {

// Answers only for TTabSet, so Qt's own factories keep serving every other widget.
QAccessibleInterface *TabSetAccessibility(const QString &className, QObject *object)
{
    if (className == QLatin1StringView("TTabSet") && object && object->isWidgetType())
        return new TAccessibleTabSet(static_cast<TTabSet *>(object));
    return nullptr;
}

} // namespace

TTabSet::TTabSet(QWidget *parent)
    : QWidget(parent)
{
    static const bool accessible = (QAccessible::installFactory(TabSetAccessibility), true);
    Q_UNUSED(accessible);
    // Reached with the Tab key; the arrow keys then move between the tabs.
    setFocusPolicy(Qt::TabFocus);
    // paintEvent fills the whole rectangle first, so Qt need not erase behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QString TTabSet::Caption(int index) const
{
    // at() throws std::out_of_range for an index outside the tabs.
    return Tabs.at(static_cast<size_t>(index)).Caption;
}

void *TTabSet::Object(int index) const
{
    return Tabs.at(static_cast<size_t>(index)).Object;
}

int TTabSet::TabWidth(const QString &caption) const
{
    // The caption's advance plus TabMargin on each side: a 50-pixel caption makes a 66-pixel tab.
    return fontMetrics().horizontalAdvance(caption) + 2 * TabMargin;
}

void TTabSet::AddTab(const QString &caption, void *object)
{
    const int width = TabWidth(caption);
    // The new tab ends at the old total plus its own width. With tabs ending at 60 and 100, a
    // 50-wide third tab ends at 150.
    Tabs.push_back({caption, object, width, TotalWidth() + width});
    Changed();
}

void TTabSet::PlaceFrom(int index)
{
    // Ends before index are unchanged and still right, so only the tail is walked, each end built
    // from the one before it. A negative index is treated as 0.
    for (size_t i = size_t(std::max(index, 0)); i < Tabs.size(); ++i)
        Tabs[i].End = (i == 0 ? 0 : Tabs[i - 1].End) + Tabs[i].Width;
}

void TTabSet::DeleteTab(int index)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("Tab index out of bounds");
    Tabs.erase(Tabs.begin() + index);
    // After the erase, the tab now at index follows a different end, so the ends are rebuilt from
    // there.
    PlaceFrom(index);
    // When the selection was the last tab and that tab goes, the selection moves to the new last
    // tab. On an empty strip it becomes -1.
    if (Selected >= Count())
        Selected = Count() - 1;
    // With no tabs, std::max(0, -1) makes the upper bound 0, so FirstVisible returns to 0.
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
    // This check comes before the range test, so re-selecting the current tab neither throws nor
    // asks the handler. That includes -1 when nothing is selected.
    if (index == Selected)
        return;
    if (index < -1 || index >= Count())
        throw std::out_of_range("Tab index out of bounds");
    bool allowChange = true;
    // The handler sees the proposed index while Selected still holds the old one, and it may clear
    // allowChange to refuse.
    if (OnChange)
        OnChange(this, index, allowChange);
    if (!allowChange)
        return;
    // The handler may have changed the strip; only a selection that still exists is taken.
    if (index >= Count())
        return;
    Selected = index;
    // Scrolls only as far as needed to show the new tab whole.
    MakeVisible(index);
    Changed();
    // Only a real tab gets events; the strip's child() creates the tab's interface if none exists
    // yet.
    if (Selected >= 0 && QAccessible::isActive()) {
        QAccessibleInterface *strip = QAccessible::queryAccessibleInterface(this);
        if (QAccessibleInterface *tab = strip ? strip->child(Selected) : nullptr) {
            QAccessibleEvent selection(tab, QAccessible::Selection);
            QAccessible::updateAccessibility(&selection);
            if (hasFocus()) {
                QAccessibleEvent focus(tab, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
        }
    }
}

void TTabSet::SelectNext(bool goForward)
{
    // With fewer than two tabs there is nothing to step to.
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

QRect TTabSet::ArrowRect(bool right) const
{
    // Both arrows sit at the right edge, the left-pointing one first. In a 300-wide strip the left
    // arrow starts at 268 and the right one at 284.
    const int x = width() - (right ? ArrowWidth : 2 * ArrowWidth);
    return {x, 0, ArrowWidth, height()};
}

QRect TTabSet::TabRect(int index) const
{
    const int first = FirstShown();
    if (index < first || index >= Count())
        return {};
    // Positions are relative to the first tab shown. With ends 60, 100 and 150 and FirstVisible 1,
    // tab 2 starts at 100 - 60 = 40.
    const qint64 x = StartOf(index) - StartOf(first);
    // A tab that starts at or past the right edge is out of view. One that merely starts inside
    // the edge is returned at full width.
    if (x >= width())
        return {};
    // Tabs stop two pixels short of the bottom, and TabAt uses the same limit.
    return QRect(int(x), 0, Tabs[size_t(index)].Width, height() - 2);
}

int TTabSet::TabAt(QPoint at) const
{
    if (at.y() < 0 || at.y() >= height() - 2 || at.x() < 0 || at.x() >= width())
        return -1;
    const int first = FirstShown();
    // The first tab that ends past the point, found by halving.
    const qint64 x = StartOf(first) + at.x();
    const auto found
        = std::upper_bound(Tabs.begin() + first, Tabs.end(), x,
                           [](qint64 value, const TTab &tab) { return value < tab.End; });
    return found == Tabs.end() ? -1 : int(found - Tabs.begin());
}

// Scrolls as little as will show the tab whole.
void TTabSet::MakeVisible(int index)
{
    // When everything fits there is no scrolling, and -1 leaves no tab to show.
    if (index < 0 || AllFit())
        return;
    if (index < FirstVisible) {
        FirstVisible = index;
        return;
    }
    // The first tab from which the span up to this one's end fits beside the arrows.
    const qint64 room = width() - 2 * ArrowWidth;
    // from is where the span must start for this tab to end within room. With room 268 and an end
    // of 500, from is 232.
    const qint64 from = Tabs[size_t(index)].End - room;
    // The tab already shows whole if the first tab shown starts at or after from.
    if (StartOf(FirstVisible) >= from)
        return;
    // Finds the first tab that ends at or past from. The tab after it therefore starts at or past
    // from, which makes it the earliest first tab that still fits. With ends 100 to 500 in steps
    // of 100 and from 232, tab 2 ends at 300, so tab 3 becomes first.
    const auto found
        = std::lower_bound(Tabs.begin() + FirstVisible, Tabs.begin() + index, from,
                           [](const TTab &tab, qint64 value) { return tab.End < value; });
    FirstVisible = std::min(int(found - Tabs.begin()) + 1, index);
}

void TTabSet::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Once everything fits, the scroll position resets, so a later shrink starts from the first
    // tab.
    if (AllFit())
        FirstVisible = 0;
}

void TTabSet::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        Remeasure();
}

void TTabSet::Remeasure()
{
    // Every width depends on the font, so all of them are measured again and the ends are rebuilt
    // from the first tab.
    for (TTab &tab : Tabs)
        tab.Width = TabWidth(tab.Caption);
    PlaceFrom(0);
    update();
}

void TTabSet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette &pal = palette();
    painter.fillRect(rect(), pal.color(QPalette::Window));
    painter.setRenderHint(QPainter::Antialiasing, true);

    // Only the tabs that show: from the first one shown to the right edge.
    const int first = FirstShown();
    int end = first;
    // end stops one past the last tab that starts left of the right edge.
    while (end < Count() && StartOf(end) - StartOf(first) < width())
        ++end;
    const auto drawTab = [&](int i) {
        const QRect r = TabRect(i);
        QPainterPath path;
        path.moveTo(r.left(), 0);
        path.lineTo(r.left() + TabSlant, r.bottom());
        path.lineTo(r.right() - TabSlant, r.bottom());
        path.lineTo(r.right(), 0);
        painter.fillPath(path, pal.color(i == Selected ? QPalette::Base : QPalette::Button));
        painter.setPen(pal.color(QPalette::Dark));
        painter.drawPath(path);
        painter.setPen(pal.color(QPalette::WindowText));
        painter.drawText(r, Qt::AlignCenter, Tabs[size_t(i)].Caption);
    };
    // Unselected tabs are drawn from right to left, so each tab covers the slant of its right
    // neighbour. The selected tab is drawn last, over both its neighbours and the top line.
    for (int i = end - 1; i >= first; --i) {
        if (i != Selected)
            drawTab(i);
    }
    // The top edge joins the page above; the selected tab opens into it.
    painter.setPen(pal.color(QPalette::Dark));
    painter.drawLine(0, 0, width(), 0);
    if (Selected >= first && Selected < end) {
        drawTab(Selected);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            // The focus frame is inset by the slant and by 2 pixels, so it stays inside the tab's
            // sloping sides.
            focus.rect = TabRect(Selected).adjusted(TabSlant, 2, -TabSlant, -2);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }

    // The arrows are painted last, over any tab that reaches under them.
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
    // An arrow takes the click before any tab beneath it.
    if (!AllFit()) {
        if (ArrowRect(false).contains(at)) {
            // Each click scrolls one tab; left stops at 0 and right stops at the last tab.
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
    const int tab = TabAt(at);
    // A click only emits TabClicked; the selection moves only when the owner calls SetTabIndex.
    if (tab >= 0 && tab != Selected)
        Q_EMIT TabClicked(tab);
}

void TTabSet::keyPressEvent(QKeyEvent *event)
{
    int target = Selected;
    switch (event->key()) {
    case Qt::Key_Left:
        // Left and Right stop at the ends instead of wrapping. With no selection, Right goes to
        // tab 0 if there is one, and Left stays at -1.
        target = Selected > 0 ? Selected - 1 : Selected;
        break;
    case Qt::Key_Right:
        target = Selected + 1 < Count() ? Selected + 1 : Selected;
        break;
    case Qt::Key_Home:
        // On an empty strip Home and End give -1, which the check below drops.
        target = Count() > 0 ? 0 : -1;
        break;
    case Qt::Key_End:
        target = Count() - 1;
        break;
    default:
        // Any other key goes to the base class.
        QWidget::keyPressEvent(event);
        return;
    }
    if (target != Selected && target >= 0)
        Q_EMIT TabClicked(target);
}

// Tab and selection changes end here: the strip's description is refreshed and a repaint is
// scheduled.
void TTabSet::Changed()
{
    // Assistive technology also hears the selected caption as the strip's description.
    setAccessibleDescription(Selected >= 0 ? Caption(Selected) : QString());
    update();
}
