#pragma once

#include <QColor>
#include <QRect>
#include <QString>

class QCheckBox;
class QGroupBox;
class QPushButton;
class QTimer;
class QWidget;
class TLabeledEdit;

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

// Switches a timer on; one that is already on keeps its period running, as a classic
// window timer does, so that its next tick is not put off.
void EnableTimer(QTimer *timer);

// Makes the metric-compatible faces that Debian ships for the classic desktop's fonts
// (Tahoma, MS Sans Serif) known to the program; they are not in the system's font paths.
void LoadClassicFaces();
