#include "app/MainFormUnit.h"

#include "app/AppIcon.h"
#include "controls/ErrorReport.h"
#include "controls/Notice.h"
#include "controls/TrayIcon.h"
#include "pages/FormControls.h"
#include "platform/AutoRun.h"

#include <QCheckBox>
#include <QEvent>
#include <QTimer>
#include <QWindow>

void TMainForm::CreateShellOptions()
{
    cbStartupExe = NewCheckBox(pnlBottom, QStringLiteral("Execute at startup"), {280, 8, 113, 17});
    cbOnTop = NewCheckBox(pnlBottom, QStringLiteral("Stay On Top"), {280, 24, 86, 21});
    cbStartMin = NewCheckBox(pnlBottom, QStringLiteral("Start minimized"), {396, 8, 90, 17});
}

void TMainForm::CreateTrayIcon()
{
    CoolTrayIcon1 = new TTrayIcon(OrvalisIcon(), this);
    // In the notification area from the window's creation to its destruction.
    CoolTrayIcon1->SetIconVisible(true);
    // While hidden to the tray, a notification area that goes away must not strand the
    // window: it comes back to the taskbar.
    TrayWatch = new QTimer(this);
    TrayWatch->setInterval(2000);
}

void TMainForm::ConnectShell()
{
    // A check box's handler runs on every change of its state, by the user or by the program.
    connect(cbStartupExe, &QCheckBox::toggled, this,
            [this] { Guarded([this] { cbStartupExeClick(); }); });
    connect(cbOnTop, &QCheckBox::toggled, this, [this] { Guarded([this] { cbOnTopClick(); }); });
    CoolTrayIcon1->OnClick = [this] {
        CoolTrayIcon1DblClick();
    };
    CoolTrayIcon1->OnDblClick = [this] {
        CoolTrayIcon1DblClick();
    };
    CoolTrayIcon1->OnMouseDown = [this] {
        CoolTrayIcon1MouseDown();
    };
    connect(TrayWatch, &QTimer::timeout, this, [this] {
        Guarded([this] {
            if (isHidden() && !TrayAvailable())
                RestoreFromTray();
        });
    });
}

void TMainForm::SetAutoRun(const QString &Name, const QString &Data)
{
    AutoRun.SetAutoRun(Name, Data);
}

void TMainForm::RemoveAutoRun(const QString &Name)
{
    if (!AutoRun.RemoveAutoRun(Name))
        ShowMessage(QStringLiteral("Key not found"));
}

void TMainForm::cbStartupExeClick()
{
    // The entry quotes the path by its own rules, so the path goes to it as it is.
    if (cbStartupExe->isChecked())
        SetAutoRun(QStringLiteral("Orvalis"), ExecutablePath);
    else
        RemoveAutoRun(QStringLiteral("Orvalis"));
}

void TMainForm::cbOnTopClick()
{
    ApplyStayOnTop();
}

// On the native window itself: setting the flag on the widget would create a new native
// window, which some window managers then place elsewhere. The widget's own flags follow
// without telling the window system, so that a window created later gets the band too.
void TMainForm::ApplyStayOnTop()
{
    const bool onTop = cbOnTop->isChecked();
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, onTop);
    overrideWindowFlags(flags);
    if (QWindow *window = windowHandle())
        window->setFlag(Qt::WindowStaysOnTopHint, onTop);
}

void TMainForm::CoolTrayIcon1DblClick()
{
    RestoreFromTray();
}

void TMainForm::CoolTrayIcon1MouseDown()
{
    // The foreground goes to the application's window, where there is one to see.
    if (isVisible() && !isMinimized()) {
        raise();
        activateWindow();
    }
}

void TMainForm::RestoreFromTray()
{
    TrayWatch->stop();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TMainForm::HideToTray()
{
    hide();
    // Hidden with no icon to click would leave no way back.
    if (TrayAvailable())
        TrayWatch->start();
    else
        RestoreFromTray();
}

bool TMainForm::TrayAvailable() const
{
    return HasTray ? HasTray() : false;
}

void TMainForm::ShowAtStart()
{
    if (ShowMainForm) {
        show();
        return;
    }
    // Without a notification area a hidden window could never be got back: it starts on
    // the taskbar, minimised.
    if (TrayAvailable())
        TrayWatch->start();
    else
        showMinimized();
}

void TMainForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !TrayAvailable())
        return;
    // Minimising goes to the tray: the window and its taskbar button disappear and the icon
    // stays. Done once the state change is over, not inside it.
    QTimer::singleShot(0, this, [this] {
        Guarded([this] {
            if (isMinimized() && TrayAvailable()) {
                CoolTrayIcon1->SetIconVisible(true);
                HideToTray();
            }
        });
    });
}

// A window manager puts its frame around the window after it shows: the window moves or
// grows by it, and its outer size is known from then on.
void TMainForm::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    CentreOnFrame();
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    CentreOnFrame();
}

void TMainForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    CentreOnFrame();
    ApplyStayOnTop();
    // Some window managers forget the band while the window is hidden and do not look at it
    // again when it comes back: once it is shown, it is asked for anew.
    QTimer::singleShot(0, this, [this] {
        QWindow *window = windowHandle();
        if (window && isVisible() && cbOnTop->isChecked()) {
            window->setFlag(Qt::WindowStaysOnTopHint, false);
            window->setFlag(Qt::WindowStaysOnTopHint, true);
        }
    });
}
