#pragma once

#include <QLineEdit>

class QLabel;

// A single-line, read-only value field with its caption in a label just above it. The
// caption is also the field's accessible name, so assistive technology reads the two
// together.
class TLabeledEdit : public QLineEdit
{
    Q_OBJECT
public:
    TLabeledEdit(const QString &caption, QWidget *parent);

    // Places the field; the label follows, above its left edge.
    void SetBounds(int left, int top, int width, int height);
    // Writes the text only when it differs from the one shown, so that the change handler
    // runs only on a real change; the field then shows the text from its start.
    void SetTextIfChanged(const QString &text);
    // Shows a number through a formatter, which runs only when the number differs from the
    // one shown: the figures that did not change are not written out again every second.
    template<class TFormat> void SetValueIfChanged(long double value, const TFormat &format)
    {
        if (ShowsValue && value == ShownValue)
            return;
        SetTextIfChanged(format(value));
        ShownValue = value;
        ShowsValue = true;
    }
    // The width that a text has to show in whole: the field less its frame, its padding,
    // the line edit's own margins and the room it keeps for a cursor.
    int TextRoom() const;

    QLabel *EditLabel = nullptr;

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void PlaceLabel();
    void KeepOpaque();

    bool ShowsValue = false;
    long double ShownValue = 0;
};
