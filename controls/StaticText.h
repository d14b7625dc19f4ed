#pragma once

#include <QLabel>

// A line of text that sizes itself to its text. Assistive technology reads the text itself
// as its name and through a text interface, and hears when it changes.
class TStaticText : public QLabel
{
    Q_OBJECT
public:
    explicit TStaticText(const QString &text, QWidget *parent = nullptr);

    // Shows the text, resized to it; nothing happens when it is the text shown.
    void SetCaption(const QString &text);
};
