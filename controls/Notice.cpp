/*
 * Shows plain notices through a replaceable shower kept in a function-local static, which by
 * default is a centred modal message box. ShowMessage calls whichever shower is installed, and
 * SetNoticeShower swaps it and hands back the previous one.
 */
#include "controls/Notice.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace {

void ShowNoticeBox(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok);
    box.adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        box.move(screen->geometry().center() - box.rect().center());
    box.exec();
}

TNoticeShower &CurrentShower()
{
    static TNoticeShower shower = ShowNoticeBox;
    return shower;
}

} // namespace

void ShowMessage(const QString &text)
{
    // A copy, so that a shower that replaces itself while its dialog is open stays alive.
    const TNoticeShower shower = CurrentShower();
    shower(text);
}

TNoticeShower SetNoticeShower(TNoticeShower shower)
{
    TNoticeShower previous = std::move(CurrentShower());
    // An empty function puts the default box back, so the stored shower is never empty when
    // ShowMessage calls it.
    CurrentShower() = shower ? std::move(shower) : TNoticeShower(ShowNoticeBox);
    return previous;
}
