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
#include "platform/SocketDiagReader.h"
#include "platform/TerminationSignals.h"
#include "platform/UserLocale.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>

#include <cstdio>
#include <thread>

#include <fontconfig/fontconfig.h>

#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

// The executable runs the window only from a module of its own version.
extern "C" __attribute__((visibility("default"))) const char OrvalisWindowVersion[]
    = ORVALIS_VERSION;

// The window: the program's own start, once the command line has asked for nothing else.
// Loaded by the executable only when a window is to be shown (see main.cpp).
extern "C" __attribute__((visibility("default"))) int OrvalisWindowMain(int argc, char **argv)
{
    // First of all: from here on a shutdown's SIGTERM waits to be read, and so closes the window
    // as the close box would, also while the start still shows a message.
    TTerminationSignals::Catch();

    // Held, never released, for the whole run: the kernel frees the name with the process.
    // One copy per user: users logged in side by side each run their own.
    TSingleInstanceGuard guard(UserInstanceName(QByteArrayLiteral("Orvalis")));
    const TSingleInstanceGuard::TResult held = guard.Acquire();
    for (const TSingleInstanceGuard::TTakenName &taken : guard.TakenNames()) {
        if (taken.UserId >= 0)
            std::fprintf(stderr,
                         "orvalis: another user (uid %lld) holds the name \"%s\"; it is passed "
                         "over\n",
                         taken.UserId, taken.Name.constData());
        else
            std::fprintf(stderr,
                         "orvalis: a process that does not say whose it is holds the name "
                         "\"%s\"; it is passed over\n",
                         taken.Name.constData());
    }
    if (held == TSingleInstanceGuard::TResult::AlreadyExists) {
        // The running copy is neither told nor brought forward.
        std::fputs("orvalis: Orvalis already runs for this user; this start ends\n", stderr);
        return 0;
    }
    if (held == TSingleInstanceGuard::TResult::TakenByOthers)
        std::fputs("orvalis: other users hold every name of the single-instance guard; this copy "
                   "runs without it\n",
                   stderr);

    // Fontconfig reads its configuration and its font caches, some milliseconds, when the window
    // lays out its first text. Read on another core meanwhile the display's connection is made,
    // they are ready by then. Fontconfig's start is safe beside Qt's own call of it.
    std::jthread fontConfig([] { FcInit(); });

    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Under Wayland the window could neither go where it was nor stay on top: through
    // XWayland when there is one, unless the user chose a platform.
    const QString platform = ChosenQpaPlatform(environment);
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform.toLatin1());

    QApplication app(argc, argv);
    TTerminationSignals endRequests;
    guard.AnswerChecks();
    if (held == TSingleInstanceGuard::TResult::Failed) {
        QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("Error memory allocation."),
                        QMessageBox::Ok);
        QObject::connect(&endRequests, &TTerminationSignals::Requested, &box, &QMessageBox::reject);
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
    fontConfig.join();
    // A shutdown asks the window like the close box does, so that the run's totals are kept.
    TMainForm form({ipHelper, clock, ReadUserFormatSettings(), executable, autoRun,
                    [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                    SettingsFolder(executable, environment), ReadBootId(), &endRequests,
                    [] {
                        return std::make_unique<TSocketDiagReader>();
                    }});
    if (form.CloseGranted)
        return 0; // closed while the start showed a message: all is stored
    QObject::connect(&form, &TMainForm::Closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    form.ShowAtStart();
    // What the window does not need to show waits until it has been asked to: the history's
    // store, and the system bus. A session can also end without asking: the machine sleeps
    // and may never wake, or the display goes away and Qt ends the process from inside its X11
    // code. That hook comes last, so that what the start brought up (the store above all)
    // outlives the save that it makes on the way out.
    form.OpenHistory();
    const TSleepWatch sleepWatch([&form] { form.SaveWhileRunning(); });
    const TExitHook displayLost([&form] { form.SaveAtExit(); });
    return QApplication::exec();
}
