#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>

class QAbstractItemModel;
class QCheckBox;
class QGroupBox;
class QPushButton;
class QTimer;
class QWidget;
class QTableView;
class TLabeledEdit;
class TStaticText;

// The controls of the window's pages, each built at its design position and size.

namespace FormColours {
inline const QColor Green(0, 128, 0);
inline const QColor Red(255, 0, 0);
inline const QColor Blue(0, 0, 255);
inline const QColor Purple(128, 0, 128);
inline const QColor Cream(255, 251, 240);
} // namespace FormColours

// A labelled value field; an invalid colour keeps the palette's text colour.
TLabeledEdit *NewField(QWidget *parent, const QString &caption, QRect bounds,
                       const QColor &colour = QColor());
QGroupBox *NewGroup(QWidget *parent, const QString &caption, QRect bounds);
QPushButton *NewButton(QWidget *parent, const QString &caption, QRect bounds);
QCheckBox *NewCheckBox(QWidget *parent, const QString &caption, QRect bounds);

// A page's line for what is wrong, in red; ShowErrorLine puts a text in it.
TStaticText *NewErrorLine(QWidget *parent, QPoint at);
// One line, hidden when the text is empty: what does not fit before `right` ends in an
// ellipsis, and the whole text is its hint and what a screen reader reads.
void ShowErrorLine(TStaticText *line, const QString &text, int right);
// A table of rows that are read, not edited: one row selected at a time, no row headers, each
// row a line of the page's face high, assistive technology asking it safely (TTableView).
QTableView *NewReadOnlyTable(QWidget *parent, QAbstractItemModel *model, QRect bounds);

// Switches a timer on; one that is already on keeps its period running, as a classic
// window timer does, so that its next tick is not put off.
void EnableTimer(QTimer *timer);

// Makes the metric-compatible faces that Debian ships for the classic desktop's fonts
// (Tahoma, MS Sans Serif) known to the program; they are not in the system's font paths.
void LoadClassicFaces();
