#include "controls/LabeledEdit.h"

#include <QEvent>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {

constexpr int LabelSpacing = 3; // between the label's bottom and the field's top
// QLineEdit keeps this much free on each side of its text, and lays a text out whole only
// when the text, one pixel and its cursor fit between those margins.
constexpr int LineEditMargin = 2;
constexpr int CursorRoom = 2;

} // namespace

TLabeledEdit::TLabeledEdit(const QString &caption, QWidget *parent)
    : QLineEdit(parent)
    , EditLabel(new QLabel(caption, parent))
{
    setReadOnly(true);
    setFocusPolicy(Qt::NoFocus);
    setFrame(false);
    setAccessibleName(caption);
    EditLabel->setBuddy(this);
    // Cream, with a flat one-pixel border: a display, not an input. No padding, so that the
    // widest values of the small fields show whole.
    setStyleSheet(QStringLiteral(
        "TLabeledEdit { background: #fffbf0; border: 1px solid #a0a0a0; padding: 0; }"));
    KeepOpaque();
}

void TLabeledEdit::SetBounds(int left, int top, int width, int height)
{
    setGeometry(left, top, width, height);
    PlaceLabel();
}

void TLabeledEdit::SetTextIfChanged(const QString &text)
{
    ShowsValue = false;
    if (this->text() == text)
        return;
    setText(text);
    // setText leaves the cursor at the end, which scrolls a text too wide for the field to
    // its tail: a value is read from its start.
    setCursorPosition(0);
}

int TLabeledEdit::TextRoom() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()
                               ->subElementRect(QStyle::SE_LineEditContents, &option, this)
                               .marginsRemoved(textMargins());
    return contents.width() - 2 * LineEditMargin - CursorRoom;
}

// Its background and border cover it whole: a new value repaints the field alone, not the
// group boxes and the page behind it. Polishing with the style sheet clears the flag, so it
// is set again after each.
void TLabeledEdit::KeepOpaque()
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TLabeledEdit::changeEvent(QEvent *event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange)
        KeepOpaque();
}

bool TLabeledEdit::event(QEvent *event)
{
    const bool handled = QLineEdit::event(event);
    if (event->type() == QEvent::Polish)
        KeepOpaque();
    return handled;
}

void TLabeledEdit::moveEvent(QMoveEvent *event)
{
    QLineEdit::moveEvent(event);
    PlaceLabel();
}

void TLabeledEdit::PlaceLabel()
{
    EditLabel->adjustSize();
    EditLabel->move(x(), y() - EditLabel->height() - LabelSpacing);
}
