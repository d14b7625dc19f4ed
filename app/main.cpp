#include "app/AppIcon.h"
#include "app/MainFormUnit.h"
#include "platform/AppPath.h"
#include "platform/NetlinkIPHelper.h"
#include "platform/SingleInstance.h"
#include "platform/UserLocale.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char **argv)
{
    // Held, never released, for the whole run: the kernel frees the name with the process.
    TSingleInstanceGuard guard(QByteArrayLiteral("Orvalis"));
    const TSingleInstanceGuard::TResult held = guard.Acquire();
    if (held == TSingleInstanceGuard::TResult::AlreadyExists)
        return 0; // the running instance is neither told nor brought forward

    QApplication app(argc, argv);
    if (held == TSingleInstanceGuard::TResult::Failed) {
        QMessageBox box(QMessageBox::NoIcon, QString(), QStringLiteral("Error memory allocation."),
                        QMessageBox::Ok);
        box.exec();
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("Orvalis"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvalis"));
    QApplication::setWindowIcon(OrvalisIcon());

    TNetlinkIPHelper ipHelper;
    TSystemClock clock;
    TMainForm form({ipHelper, clock, ReadUserFormatSettings(), ExecutableFolder()});
    form.show();
    return QApplication::exec();
}
