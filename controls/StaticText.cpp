/*
 * Gives TStaticText its own accessible interface, which offers the label's text as its name and
 * through a read-only text interface, and announces caption changes. The constructor installs a
 * factory that Qt consults when it needs an interface for a TStaticText. SetCaption then raises a
 * text-update event and a name-change event, so a reader hears the new text.
 */
#include "controls/StaticText.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// QLabel's own interface has no text interface, and an accessible name would hide the text.
class TAccessibleStaticText
    : public QAccessibleWidget
    , public QAccessibleTextInterface
{
public:
    explicit TAccessibleStaticText(QLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        // The shown text serves as the name only when no accessible name was set; a name that was
        // set wins.
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty())
            return Text();
        return QAccessibleWidget::text(type);
    }

    // Read only: no selection, the cursor at the start.
    void selection(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    QString text(int startOffset, int endOffset) const override
    {
        // mid takes a length, so the span is end minus start: offsets 2 to 5 of "Status" give
        // "atu".
        return Text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(Text().size()); }
    QRect characterRect(int offset) const override
    {
        const QString text = Text();
        if (offset < 0 || offset >= text.size())
            return {};
        const QFontMetrics metrics = Label()->fontMetrics();
        const QRect contents = Label()->contentsRect();
        // A character's box starts after the advance of every character before it, measured from
        // the contents' left edge. It is as wide as the character's own advance and spans the full
        // contents height.
        const QRect box(contents.x() + metrics.horizontalAdvance(text.left(offset)), contents.y(),
                        metrics.horizontalAdvance(text.at(offset)), contents.height());
        return QRect(Label()->mapToGlobal(box.topLeft()), box.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        // Walks every character, measuring each box in turn. It returns -1 when the point lies on
        // no character.
        for (int i = 0; i < characterCount(); ++i) {
            if (characterRect(i).contains(point))
                return i;
        }
        return -1;
    }
    void scrollToSubstring(int, int) override { }
    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    QLabel *Label() const { return static_cast<QLabel *>(widget()); }
    QString Text() const { return Label()->text(); }
};

QAccessibleInterface *StaticTextAccessibility(const QString &className, QObject *object)
{
    if (className == QLatin1StringView("TStaticText") && object && object->isWidgetType())
        return new TAccessibleStaticText(static_cast<QLabel *>(object));
    return nullptr;
}

} // namespace

TStaticText::TStaticText(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // The static initialiser runs only on the first construction, so the factory is installed once
    // however many labels are made.
    static const bool accessible = (QAccessible::installFactory(StaticTextAccessibility), true);
    Q_UNUSED(accessible);
}

void TStaticText::SetCaption(const QString &text)
{
    if (this->text() == text)
        return;
    const QString previous = this->text();
    setText(text);
    adjustSize();
    // Events are built only while assistive technology is active.
    if (QAccessible::isActive()) {
        // The update event carries the old and new text from offset 0, so a reader replaces the
        // whole text. The name event follows because the text is also the name when no accessible
        // name is set.
        QAccessibleTextUpdateEvent changed(this, 0, previous, text);
        QAccessible::updateAccessibility(&changed);
        QAccessibleEvent renamed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
    }
}
