#include "controls/TrayIcon.h"

#include "controls/ErrorReport.h"

#include <QApplication>

TTrayIcon::TTrayIcon(const QIcon &icon, QObject *parent)
    : QObject(parent)
    , Icon(icon)
{
    ClickTimer.setSingleShot(true);
    connect(&Icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { Activate(reason); });
    connect(&ClickTimer, &QTimer::timeout, this, [this] { ClickTimeElapsed(); });
}

void TTrayIcon::SetIconVisible(bool value)
{
    Icon.setVisible(value);
}

void TTrayIcon::Activate(QSystemTrayIcon::ActivationReason reason)
{
    // Every report of the icon is a press of a button; the second press of a double click too.
    Guarded([&] {
        if (OnMouseDown)
            OnMouseDown();
    });
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // The system's double-click time, read now: the user may have changed it.
        ClickTimer.start(QApplication::doubleClickInterval());
        break;
    case QSystemTrayIcon::DoubleClick:
        ClickTimer.stop();
        Guarded([&] {
            if (OnDblClick)
                OnDblClick();
        });
        break;
    default:
        break;
    }
}

void TTrayIcon::ClickTimeElapsed()
{
    ClickTimer.stop();
    Guarded([&] {
        if (OnClick)
            OnClick();
    });
}
