#include "controls/LabeledEdit.h"

#include <QLabel>

namespace {

constexpr int LabelSpacing = 3; // between the label's bottom and the field's top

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
    // Cream, with a flat one-pixel border: a display, not an input.
    setStyleSheet(QStringLiteral(
        "TLabeledEdit { background: #fffbf0; border: 1px solid #a0a0a0; padding: 0 1px; }"));
}

void TLabeledEdit::SetBounds(int left, int top, int width, int height)
{
    setGeometry(left, top, width, height);
    PlaceLabel();
}

void TLabeledEdit::SetTextIfChanged(const QString &text)
{
    if (this->text() != text)
        setText(text);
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
