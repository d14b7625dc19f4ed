#include "app/AppIcon.h"
#include "app/MainFormUnit.h"
#include "platform/AppPath.h"
#include "platform/AutoRun.h"
#include "platform/BootId.h"
#include "platform/DisplayPlatform.h"
#include "platform/ExitHook.h"
#include "platform/NetlinkIPHelper.h"
#include "platform/SettingsFolder.h"
#include "platform/SingleInstance.h"
#include "platform/SleepWatch.h"
#include "platform/TerminationSignals.h"
#include "platform/UserLocale.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>

// The window: the program's own start, once the command line has asked for nothing else.
// Loaded by the executable only when a window is to be shown (see main.cpp).
extern "C" __attribute__((visibility("default"))) int OrvalisWindowMain(int argc, char **argv)
{
    // Held, never released, for the whole run: the kernel frees the name with the process.
    // One copy per user: users logged in side by side each run their own.
    TSingleInstanceGuard guard(UserInstanceName(QByteArrayLiteral("Orvalis")));
    const TSingleInstanceGuard::TResult held = guard.Acquire();
    if (held == TSingleInstanceGuard::TResult::AlreadyExists)
        return 0; // the running instance is neither told nor brought forward

    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Under Wayland the window could neither go where it was nor stay on top: through
    // XWayland when there is one, unless the user chose a platform.
    const QString platform = ChosenQpaPlatform(environment);
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform.toLatin1());

    QApplication app(argc, argv);
    if (held == TSingleInstanceGuard::TResult::Failed) {
        QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("Error memory allocation."),
                        QMessageBox::Ok);
        box.exec();
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("Orvalis"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvalis"));
    QApplication::setDesktopFileName(QStringLiteral("org.orvalis.Orvalis"));
    QApplication::setWindowIcon(OrvalisIcon());
    // The window may live hidden in the tray; the program ends when it is closed, not when
    // no window shows.
    QApplication::setQuitOnLastWindowClosed(false);

    TNetlinkIPHelper ipHelper;
    TSystemClock clock;
    TAutoRunStore autoRun(UserAutostartFolder(environment));
    const QString executable = ExecutablePath();
    TMainForm form({ipHelper, clock, ReadUserFormatSettings(), executable, autoRun,
                    [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                    SettingsFolder(executable, environment), ReadBootId()});
    QObject::connect(&form, &TMainForm::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // A shutdown asks the window like the close box does, so that the run's totals are kept.
    const TTerminationSignals endRequests([&form](int) { form.close(); });
    // A session can also end without asking: the machine sleeps and may never wake, or the
    // display goes away and Qt ends the process from inside its X11 code.
    const TSleepWatch sleepWatch([&form] { form.SaveWhileRunning(); });
    form.ShowAtStart();
    const TExitHook displayLost([&form] { form.SaveWhileRunning(); });
    return QApplication::exec();
}
