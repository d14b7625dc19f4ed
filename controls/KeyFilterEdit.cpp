#include "controls/KeyFilterEdit.h"

#include "controls/ErrorReport.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QValidator>

namespace {

// Keys that command the edit rather than type into it. Delete types nothing on the classic
// desktop either, and the shortcuts carry control characters that a filter admitting only
// what can be typed would otherwise swallow.
bool IsEditCommand(const QKeyEvent &event)
{
    if (event.key() == Qt::Key_Delete)
        return true;
    for (QKeySequence::StandardKey command :
         {QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste, QKeySequence::Undo,
          QKeySequence::Redo, QKeySequence::SelectAll, QKeySequence::DeleteStartOfWord,
          QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine,
          QKeySequence::DeleteCompleteLine}) {
        if (event.matches(command))
            return true;
    }
    return false;
}

// QLineEdit's own maximum length would also cut a text that the program sets; a validator
// judges only what the user types or pastes.
class TTypingLimit : public QValidator
{
public:
    TTypingLimit(int length, QLineEdit *edit)
        : QValidator(edit)
        , Length(length)
        , Edit(edit)
    { }

    State validate(QString &input, int &) const override
    {
        return input.size() <= Length || input.size() < Edit->text().size() ? Acceptable : Invalid;
    }

private:
    int Length;
    QLineEdit *Edit;
};

} // namespace

TKeyFilterEdit::TKeyFilterEdit(QWidget *parent)
    : QLineEdit(parent)
{ }

void TKeyFilterEdit::SetTypingLimit(int length)
{
    setValidator(new TTypingLimit(length, this));
}

void TKeyFilterEdit::keyPressEvent(QKeyEvent *event)
{
    const QString text = event->text();
    if (!OnKeyPress || text.isEmpty() || IsEditCommand(*event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    if (text.size() == 1) {
        const QChar key = Judged(text.front());
        if (key == text.front())
            QLineEdit::keyPressEvent(event);
        else if (!key.isNull())
            Type(key);
        else
            event->ignore(); // not taken: left to whoever handles the keys the edit does not
        return;
    }
    // Several characters in one event (an input method's commit): each is judged in turn,
    // against the text as the characters before it have left it.
    for (QChar character : text) {
        const QChar key = Judged(character);
        if (!key.isNull())
            Type(key);
    }
    event->accept();
}

QChar TKeyFilterEdit::Judged(QChar key)
{
    if (!Guarded([&] { OnKeyPress(this, key); }))
        return QChar();
    return key;
}

void TKeyFilterEdit::Type(QChar key)
{
    if (key == u'\b')
        backspace();
    else
        insert(QString(key));
}
