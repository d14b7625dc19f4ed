// orvalis --report days --format json reduced to its work, for bench_history to start as a
// process beside the sqlite3 program: Qt Core started, the report printed.
#include "history/HistoryReport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QTextStream out(stdout), err(stderr);
    return RunReport(QFile::decodeName(argv[1]), {TUsagePeriod::Days, {}, TReportFormat::Json}, out,
                     err);
}
