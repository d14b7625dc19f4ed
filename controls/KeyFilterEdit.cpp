#include "controls/KeyFilterEdit.h"

#include "controls/ErrorReport.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QValidator>

#include <algorithm>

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

// QLineEdit's own maximum length would also cut a text that the program sets. The edit takes
// back a change that its validator calls invalid only when the text before it was valid, so a
// longer text set by the program is Intermediate, never Invalid: the user's changes to it are
// then still judged, and one that makes it longer is refused.
class TTypingLimit : public QValidator
{
public:
    TTypingLimit(int length, const TKeyFilterEdit *edit)
        : QValidator(const_cast<TKeyFilterEdit *>(edit))
        , Length(length)
        , Edit(edit)
    { }

    State validate(QString &input, int &) const override
    {
        // What is pasted or dropped is not judged as typed keys are, but a line break or
        // another control character is no part of a single line of text: the settings file
        // could not keep it.
        if (Edit->UserEditing() && Controls(input) > Controls(Edit->Before()))
            return Invalid;
        if (input.size() <= Length)
            return Acceptable;
        if (!Edit->UserEditing() || input.size() < Edit->Before().size())
            return Intermediate;
        return Invalid;
    }

private:
    static qsizetype Controls(const QString &text)
    {
        return std::count_if(text.begin(), text.end(),
                             [](QChar c) { return c.category() == QChar::Other_Control; });
    }

    int Length;
    const TKeyFilterEdit *Edit;
};

} // namespace

TKeyFilterEdit::TKeyFilterEdit(QWidget *parent)
    : QLineEdit(parent)
{
    // Known before each change is validated: the text changes after.
    connect(this, &QLineEdit::textChanged, this, [this](const QString &text) { FBefore = text; });
}

bool TKeyFilterEdit::event(QEvent *event)
{
    // Every change that the user makes comes through an event of the edit's own (keys, an
    // input method, the mouse's paste, a drop, the context menu's paste); the program's own
    // changes do not.
    const bool wasEditing = FUserEditing;
    FUserEditing = true;
    const bool handled = QLineEdit::event(event);
    FUserEditing = wasEditing;
    return handled;
}

void TKeyFilterEdit::inputMethodEvent(QInputMethodEvent *event)
{
    if (!OnKeyPress || event->commitString().isEmpty()) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // What an input method commits is typed text: the composition ends as the method says,
    // then each character is judged as a key would be, against the text as the characters
    // before it have left it.
    QInputMethodEvent composition(event->preeditString(), event->attributes());
    composition.setCommitString(QString(), event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&composition);
    for (QChar character : event->commitString()) {
        const QChar key = Judged(character);
        if (!key.isNull())
            Type(key);
    }
    event->accept();
}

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
