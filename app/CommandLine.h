#pragma once

#include "history/HistoryReport.h"

#include <QString>
#include <QStringList>

// What a start asks for, read from its arguments before any application object exists, so
// that the modes which only print need neither a display nor the single-instance guard.
// Another such mode (a report that prints and exits) joins TMode with fields of its own for
// its values; ParseCommandLine adds its options, and main() runs it where it finishes these.
struct TCommandLine
{
    enum class TMode {
        Window, // the program itself
        Help, // --help: the usage on standard output, status 0
        Version, // --version: the version on standard output, status 0
        Misuse, // an unknown option, a missing value, an argument: the error and the usage
                // on standard error, status 2
        Report, // --report days|months: the usage history on standard output
    };
    TMode Mode = TMode::Window;
    QString Output; // what Help, Version and Misuse print
    THistoryReportOptions Report = {}; // for Report: what it shows, and how
};

// For --report period: the billing day that the settings file's text holds (none, or one that
// does not read as 1..31, is never), and the time the period is taken at.
void TakeBillingPeriod(THistoryReportOptions &options, const QByteArray &settings,
                       const QDateTime &now);

// The arguments as the program got them, program name first.
QStringList CommandLineArguments(int argc, char **argv);

// Reads the arguments (program name first). Qt's own options (-platform, -display, -style
// and the others that QApplication takes) are accepted and left for QApplication, which the
// caller gives the unchanged arguments.
TCommandLine ParseCommandLine(const QStringList &arguments);

// For a mode other than Window: prints its output where it belongs and returns the exit
// status.
int FinishCommandLine(const TCommandLine &commandLine);
