/*
 * Reads the program's arguments before any application object exists and turns them into a
 * TCommandLine. The parser knows the program's own options and also Qt's, which are hidden from
 * the help so that QApplication can take them later. Help, version and report are tried in that
 * order. Any error becomes a Misuse, whose text is the message followed by the usage.
 * FinishCommandLine prints Help, Version and Misuse output and returns the exit status.
 * TakeBillingPeriod fills in the period options of a report from the settings file's text.
 */
#include "app/CommandLine.h"

#include "platform/IniFile.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <cstdio>

#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

using namespace Qt::StringLiterals;

namespace {

// This name appears in the usage line, in each error prefix and in the version output.
const QString ProgramName = u"orvalis"_s;

// The options that QApplication takes out of the arguments itself (Qt 6.4: QGuiApplication,
// QApplication and the xcb platform), so that "orvalis -platform offscreen" or
// "orvalis -style Fusion" work as for any Qt program. Not in the help: the manual page names
// them.
struct TQtOption
{
    const char *Name;
    // When set, the option consumes the next argument, so "-style Fusion" does not leave "Fusion"
    // as an unexpected argument.
    bool TakesValue;
};
constexpr TQtOption QtOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"geometry", true},      {"qwindowicon", true},
    {"icon", true},          {"qwindowtitle", true},
    {"title", true},         {"reverse", false},
    {"session", true},       {"testability", false},
    {"display", true},       {"name", true},
    {"visual", true},        {"nograb", false},
    {"dograb", false},       {"style", true},
    {"stylesheet", true},    {"widgetcount", false},
};

QString HelpText(const QCommandLineParser &parser)
{
    // Qt's text names no program without an application object: its first line is ours.
    QString options = parser.helpText();
    // This drops everything up to the first newline. If there is none, indexOf gives -1 and
    // nothing is removed.
    options.remove(0, options.indexOf(u'\n') + 1);
    return u"Usage: %1 [options]\n"_s.arg(ProgramName) + options
        + u"\nQt's own options (-platform, -display, -style...) are accepted too; see %1(1).\n"_s
              .arg(ProgramName);
}

// An error of the command line, then the usage: for standard error.
TCommandLine Misuse(const QCommandLineParser &parser, const QString &error)
{
    // For example "orvalis: Unexpected argument 'x'.", then a newline and the full usage.
    return {TCommandLine::TMode::Misuse, u"%1: %2\n"_s.arg(ProgramName, error) + HelpText(parser)};
}

TCommandLine ReportCommand(const QCommandLineParser &parser, const QCommandLineOption &report,
                           const QCommandLineOption &adapter, const QCommandLineOption &format,
                           const QCommandLineOption &byApp)
{
    // The report keeps its default options unless an option below sets them.
    TCommandLine command{TCommandLine::TMode::Report, QString(), {}};
    const QString periods = parser.value(report);
    // The match is exact and case-sensitive, so "Days" is a misuse.
    if (periods == u"days"_s)
        command.Report.Period = TUsagePeriod::Days;
    else if (periods == u"months"_s)
        command.Report.Period = TUsagePeriod::Months;
    else if (periods == u"period"_s)
        command.Report.BillingPeriod = true;
    else
        return Misuse(parser, u"--report takes days, months or period, not '%1'."_s.arg(periods));
    if (parser.isSet(adapter)) {
        command.Report.Adapter = parser.value(adapter);
        // An option given with an empty value, as in "--adapter=", is refused.
        if (command.Report.Adapter.isEmpty())
            return Misuse(parser, u"--adapter takes an interface name."_s);
    }
    command.Report.ByApp = parser.isSet(byApp);
    // A period report is checked first, so "--report period --by-app --adapter eth0" gets the
    // period message.
    if (command.Report.BillingPeriod && (parser.isSet(adapter) || command.Report.ByApp))
        return Misuse(parser,
                      u"--report period sums every adapter; it takes no --adapter or"
                      " --by-app."_s);
    if (command.Report.ByApp && parser.isSet(adapter))
        return Misuse(parser, u"--by-app reports every application; it takes no --adapter."_s);
    // Without --format, the report is a table.
    const QString shape = parser.isSet(format) ? parser.value(format) : u"table"_s;
    if (shape == u"table"_s)
        command.Report.Format = TReportFormat::Table;
    else if (shape == u"csv"_s)
        command.Report.Format = TReportFormat::Csv;
    else if (shape == u"json"_s)
        command.Report.Format = TReportFormat::Json;
    else
        return Misuse(parser, u"--format takes table, csv or json, not '%1'."_s.arg(shape));
    return command;
}

} // namespace

void TakeBillingPeriod(THistoryReportOptions &options, const QByteArray &settings,
                       const QDateTime &now)
{
    bool number = false;
    const int day = IniValueOf(settings, u"General"_s, u"QuotaPeriodDay"_s)
                        .value_or(QString())
                        .trimmed()
                        .toInt(&number);
    // A missing key, text that is not an integer, or a number outside 1..31 ("0", "32") all give
    // 0. Text such as " 15 " is trimmed and gives 15.
    options.QuotaPeriodDay = number && day >= 1 && day <= 31 ? day : 0;
    options.Now = now;
}

QStringList CommandLineArguments(int argc, char **argv)
{
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

TCommandLine ParseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's options are single-dash words ("-platform"), never bundled letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        u"Watches the traffic of each network adapter and keeps the upload and download\n"
        "totals against two quotas."_s);

    const QCommandLineOption help({u"h"_s, u"help"_s}, u"Shows this help and exits."_s);
    const QCommandLineOption version({u"v"_s, u"version"_s}, u"Shows the version and exits."_s);
    const QCommandLineOption report(
        u"report"_s,
        u"Prints the usage history by day or by month, or the billing period, and exits."_s,
        u"days|months|period"_s);
    const QCommandLineOption adapter(
        u"adapter"_s, u"With --report: only this adapter (an interface name)."_s, u"name"_s);
    const QCommandLineOption format(
        u"format"_s, u"With --report: table (the default), csv or json."_s, u"table|csv|json"_s);
    const QCommandLineOption byApp(
        u"by-app"_s, u"With --report: the traffic of each application rather than each adapter."_s);
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(report);
    parser.addOption(adapter);
    parser.addOption(format);
    parser.addOption(byApp);
    for (const TQtOption &qt : QtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.Name), QString(),
                                  qt.TakesValue ? u"value"_s : QString());
        // The option is accepted but left out of the help text.
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // An unknown option or a missing value fails here.
    if (!parser.parse(arguments))
        return Misuse(parser, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return Misuse(
            parser, u"Unexpected argument '%1'."_s.arg(parser.positionalArguments().constFirst()));
    // The positional check comes first, so "--help foo" is a misuse. Help then wins over version
    // and report.
    if (parser.isSet(help))
        return {TCommandLine::TMode::Help, HelpText(parser)};
    if (parser.isSet(version))
        return {TCommandLine::TMode::Version,
                u"%1 %2\n"_s.arg(ProgramName, QStringLiteral(ORVALIS_VERSION))};
    if (parser.isSet(report))
        return ReportCommand(parser, report, adapter, format, byApp);
    // Each of these is valid only with --report, so "--format csv" alone fails with "--format goes
    // with --report."
    for (const QCommandLineOption *only : {&adapter, &format, &byApp}) {
        if (parser.isSet(*only))
            return Misuse(parser, u"--%1 goes with --report."_s.arg(only->names().constFirst()));
    }
    // No mode option was given, so the default Window mode starts the program.
    return {};
}

int FinishCommandLine(const TCommandLine &commandLine)
{
    switch (commandLine.Mode) {
    case TCommandLine::TMode::Window:
    case TCommandLine::TMode::Report:
        break;
    case TCommandLine::TMode::Help:
    case TCommandLine::TMode::Version:
        // The temporary stream writes its text when the statement ends, before fflush checks
        // stdout.
        QTextStream(stdout) << commandLine.Output;
        // A help that did not reach its reader ("orvalis --help >/dev/full") is a failure.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case TCommandLine::TMode::Misuse:
        QTextStream(stderr) << commandLine.Output;
        // Status 2 marks a misuse of the command line.
        return 2;
    }
    // Window and Report print nothing here; the caller runs them.
    return 0;
}
