#pragma once

#include <QLineEdit>

#include <functional>

// A single-line edit that lets its owner judge every typed character before the edit takes
// it: OnKeyPress may keep the character, replace it, or set it to QChar() to discard it.
// The edit's own commands (copy, cut, paste, undo, redo, select all, the deletions) are not
// typed characters and reach the edit unjudged; so does anything pasted.
class TKeyFilterEdit : public QLineEdit
{
    Q_OBJECT
public:
    using TKeyPressEvent = std::function<void(TKeyFilterEdit *sender, QChar &key)>;

    explicit TKeyFilterEdit(QWidget *parent = nullptr);

    // At most this many characters may be typed or pasted; a text set by the program is
    // taken whole, and a text longer than the limit may still be shortened, never lengthened.
    void SetTypingLimit(int length);

    // Whether a change now comes from the user (an event of the edit's) or from the program.
    bool UserEditing() const { return FUserEditing; }
    // The text before the change being judged.
    const QString &Before() const { return FBefore; }

    // An error raised by the handler ends the handling of that character, which the edit
    // then does not take; the error goes to the error report.
    TKeyPressEvent OnKeyPress;

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    // The character after the handler has judged it; QChar() when it is discarded.
    QChar Judged(QChar key);
    void Type(QChar key);

    bool FUserEditing = false;
    QString FBefore;
};
