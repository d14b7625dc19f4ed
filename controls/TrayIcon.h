#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

// The program's icon in the notification area, with the events of a classic tray icon: every
// press of a mouse button raises OnMouseDown; a double click raises OnDblClick at once; a
// single left click raises OnClick only once the double-click time has passed without a
// second click. No menu and no tooltip.
class TTrayIcon : public QObject
{
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void()>;

    TTrayIcon(const QIcon &icon, QObject *parent);

    // Whether the icon is in the notification area (when there is one).
    void SetIconVisible(bool value);
    bool IconVisible() const { return Icon.isVisible(); }

    // What the notification area reports of the user's mouse; public so that tests can play
    // the user's part.
    void Activate(QSystemTrayIcon::ActivationReason reason);
    // The double-click time is over: a pending single click counts as one.
    void ClickTimeElapsed();
    // Waiting to tell a single click from a double click.
    bool ClickPending() const { return ClickTimer.isActive(); }

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TNotifyEvent OnMouseDown;

private:
    QSystemTrayIcon Icon;
    QTimer ClickTimer;
};
