#include "app/CommandLine.h"
#include "history/HistoryReport.h"
#include "platform/AppPath.h"
#include "platform/SettingsFolder.h"
#include "platform/WindowModule.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QTextStream>

#ifndef ORVALIS_MODULE_FROM_BINDIR
#error "The build gives where the window's module is installed, from the executable's folder"
#endif
#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

// The executable answers the command line and prints the report with Qt Core alone; the window,
// with all that it needs, is a module loaded only to show it. So the modes that only print
// start without loading the window's libraries, which alone take longer than a report.
int main(int argc, char **argv)
{
    // --help, --version and --report answer before the guard, and without a display.
    const TCommandLine commandLine = ParseCommandLine(CommandLineArguments(argc, argv));
    switch (commandLine.Mode) {
    case TCommandLine::TMode::Window:
        return RunModule(
            WindowModuleFiles(ExecutablePath(), QStringLiteral(ORVALIS_MODULE_FROM_BINDIR)),
            {"OrvalisWindowMain", "OrvalisWindowVersion", ORVALIS_VERSION}, argc, argv);
    case TCommandLine::TMode::Report: {
        // Read beside the settings of the copy that the user runs, also while it runs.
        const QCoreApplication core(argc, argv);
        const QString folder
            = ChooseSettingsFolder(ExecutablePath(), QProcessEnvironment::systemEnvironment(),
                                   SystemSettingsFolderProbe());
        QTextStream out(stdout);
        QTextStream err(stderr);
        THistoryReportOptions options = commandLine.Report;
        if (options.BillingPeriod) {
            QFile settings(folder + QStringLiteral("config.ini"));
            TakeBillingPeriod(
                options, settings.open(QIODevice::ReadOnly) ? settings.read(1 << 20) : QByteArray(),
                QDateTime::currentDateTime());
        }
        return RunReport(folder + QStringLiteral("usage.sqlite"), options, out, err);
    }
    default:
        return FinishCommandLine(commandLine);
    }
}
