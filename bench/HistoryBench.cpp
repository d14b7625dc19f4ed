// The usage history's costs, each beside a reference measured in the same run: a save of 100
// adapters beside bare SQLite transactions on the same kind of file, the report of three
// years of 20 adapters beside the sqlite3 program reading the same rows, the History page's
// query beside the same sum done by SQLite alone, and the file's size beside the raw data's.
#include "history/HistoryRecorder.h"
#include "history/HistoryReport.h"
#include "history/HistoryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTextStream>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace Qt::StringLiterals;

namespace {

const QDate Today(2026, 12, 16);
constexpr int Years3Days = 1096;
constexpr int ReportAdapters = 20;

QTemporaryDir &Folder()
{
    static QTemporaryDir folder;
    return folder;
}

TMibIfRow Row(int i, quint64 inOctets, quint64 outOctets)
{
    TMibIfRow row;
    row.dwIndex = uint32_t(i + 1);
    row.dwType = i == 0 ? IfTypeLoopback : IfTypeEthernet;
    row.InOctets64 = inOctets;
    row.OutOctets64 = outOctets;
    row.dwPhysAddrLen = 6;
    row.bPhysAddr = {0x00, 0x1a, 0x2b, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 0, 0};
    const std::string name = i == 0 ? "lo" : "veth" + std::to_string(i);
    std::memcpy(row.Name.data(), name.c_str(), std::min(name.size(), row.Name.size() - 1));
    return row;
}

// Three years of days of 20 adapters, with octet counts of a busy desktop's size, saved day
// after day as the program saves them (so that the tables grow as they do in use), then
// closed, so that the log is copied back into the file.
QString ThreeYears()
{
    static const QString path = [] {
        const QString file = Folder().filePath(u"three-years.sqlite"_s);
        THistoryStore store(file);
        if (!store.Open())
            throw std::runtime_error(store.LastError().toStdString());
        std::mt19937_64 random(20261216);
        std::uniform_int_distribution<quint64> received(0, quint64(40) << 30);
        std::uniform_int_distribution<quint64> sent(0, quint64(4) << 30);
        std::vector<TStoredAdapter> adapters;
        for (int a = 0; a < ReportAdapters; ++a) {
            const TMibIfRow row = Row(a, 0, 0);
            adapters.push_back({QString::fromLatin1(row.Name.data()), u"00:1a:2b:00:00:%1"_s.arg(a),
                                a == 0, TAdapterBaseline{u"bench"_s, row.dwIndex, 1, 1, {}}});
        }
        for (int day = Years3Days - 1; day >= 0; --day) {
            THistoryBatch batch;
            batch.Adapters = adapters;
            for (const TStoredAdapter &adapter : adapters)
                batch.Additions.push_back(
                    {adapter.Name, Today.addDays(-day), received(random), sent(random)});
            if (!store.Save(batch))
                throw std::runtime_error(store.LastError().toStdString());
        }
        return file;
    }();
    return path;
}

void Check(int code, sqlite3 *db)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3 *OpenBare(const QString &file, int flags)
{
    sqlite3 *db = nullptr;
    Check(sqlite3_open_v2(QFile::encodeName(file).constData(), &db, flags, nullptr), db);
    return db;
}

// One save of 100 adapters whose counters all moved: their days, months and last readings.
// A file with the given days of history of the adapters, saved day after day.
QString WithHistory(const QString &name, int adapters, int days)
{
    const QString file = Folder().filePath(name);
    QFile::remove(file);
    THistoryStore store(file);
    for (int day = days; day > 0; --day) {
        THistoryBatch batch;
        for (int a = 0; a < adapters; ++a) {
            const TMibIfRow row = Row(a, 0, 0);
            const QString adapter = QString::fromLatin1(row.Name.data());
            batch.Adapters.push_back({adapter, {}, a == 0, std::nullopt});
            batch.Additions.push_back({adapter, Today.addDays(-day), quint64(day) << 30, 1 << 20});
        }
        if (!store.Save(batch))
            throw std::runtime_error(store.LastError().toStdString());
    }
    if (!store.Open())
        throw std::runtime_error(store.LastError().toStdString());
    return file;
}

// Arguments: the adapters, and the days of history that the file holds already.
void BM_Save100Adapters(benchmark::State &state)
{
    const int adapters = int(state.range(0));
    const QString file = WithHistory(u"save.sqlite"_s, adapters, int(state.range(1)));
    THistoryStore store(file);
    THistoryRecorder recorder(store, u"bench"_s);
    TMIBIfArray table;
    for (int a = 0; a < adapters; ++a)
        table.push_back(Row(a, 0, 0));
    const QDateTime start(Today, QTime(9, 0));
    recorder.Poll(table, start);
    qint64 second = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A minute of traffic, a megabyte a second in and a tenth of it out.
        second += 60;
        for (TMibIfRow &row : table) {
            row.InOctets64 += 60 << 20;
            row.OutOctets64 += 6 << 20;
        }
        recorder.Poll(table, start.addSecs(second));
        state.ResumeTiming();
        if (!recorder.Save(start.addSecs(second)))
            state.SkipWithError(recorder.LastError().toStdString().c_str());
    }
    state.counters["adapters"] = adapters;
}

// One poll of the recorder, every second: 100 adapters' counters turned into octets of the day.
void BM_RecorderPoll(benchmark::State &state)
{
    const int adapters = int(state.range(0));
    const QString file = Folder().filePath(u"poll.sqlite"_s);
    QFile::remove(file);
    THistoryStore store(file);
    THistoryRecorder recorder(store, u"bench"_s);
    TMIBIfArray table;
    for (int a = 0; a < adapters; ++a)
        table.push_back(Row(a, 0, 0));
    QDateTime now(Today, QTime(9, 0));
    recorder.Poll(table, now);
    for (auto _ : state) {
        for (TMibIfRow &row : table) {
            row.InOctets64 += 1 << 20;
            row.OutOctets64 += 1 << 17;
        }
        now = now.addSecs(1);
        recorder.Poll(table, now);
    }
    state.counters["adapters"] = adapters;
}

// The reference: the least a poll can do, a lookup by name and two subtractions per adapter.
void BM_BarePollHash(benchmark::State &state)
{
    const int adapters = int(state.range(0));
    TMIBIfArray table;
    for (int a = 0; a < adapters; ++a)
        table.push_back(Row(a, 0, 0));
    QHash<QString, std::pair<quint64, quint64>> last;
    quint64 total = 0;
    for (auto _ : state) {
        for (TMibIfRow &row : table) {
            row.InOctets64 += 1 << 20;
            row.OutOctets64 += 1 << 17;
            auto &[in, out] = last[QString::fromUtf8(row.Name.data())];
            total += row.InOctets64 - in + row.OutOctets64 - out;
            in = row.InOctets64;
            out = row.OutOctets64;
        }
    }
    benchmark::DoNotOptimize(total);
}

// The reference: a bare transaction of one row through SQLite's own library, on the same kind
// of file (write-ahead log) in the same folder. Argument: SQLite's synchronous setting, 2 (FULL,
// as the store has it: the log synced at each commit) or 1 (NORMAL: synced only when it is
// copied back), so that the cost of the sync shows.
void BM_BareTransactionOneRow(benchmark::State &state)
{
    const QString file = Folder().filePath(u"bare-one.sqlite"_s);
    QFile::remove(file);
    sqlite3 *db = OpenBare(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const std::string setup
        = "PRAGMA journal_mode = WAL; PRAGMA synchronous = " + std::to_string(state.range(0))
        + "; CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER) WITHOUT ROWID;";
    Check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_stmt *insert = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO t VALUES (1, ?) ON CONFLICT (k) DO UPDATE"
                             " SET v = v + excluded.v",
                             -1, &insert, nullptr),
          db);
    for (auto _ : state) {
        Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        sqlite3_bind_int64(insert, 1, 1000);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// A second reference: the same statements as a save of 100 adapters, through SQLite's own
// library with nothing around them, so that what Qt SQL and the recorder add shows.
void BM_BareSave100Adapters(benchmark::State &state)
{
    const int adapters = int(state.range(0));
    const QString file = WithHistory(u"bare-save.sqlite"_s, adapters, int(state.range(1)));
    sqlite3 *db = OpenBare(file, SQLITE_OPEN_READWRITE);
    Check(sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr), db);
    std::vector<std::string> names;
    for (int a = 0; a < adapters; ++a)
        names.push_back(Row(a, 0, 0).Name.data());
    const char *const sql[] = {
        "INSERT INTO interface (name, hwaddr, loopback, boot_id, link_index, rx_counter,"
        " tx_counter, read_at) VALUES (?1, '00:1a:2b:3c:4d:5e', 0, 'bench', 1, ?2, ?2, ?2)"
        " ON CONFLICT (name) DO UPDATE SET hwaddr = excluded.hwaddr, loopback ="
        " excluded.loopback, boot_id = excluded.boot_id, link_index = excluded.link_index,"
        " rx_counter = excluded.rx_counter, tx_counter = excluded.tx_counter,"
        " read_at = excluded.read_at",
        "INSERT INTO day (interface, date, rx, tx) SELECT id, 20261216, ?2, ?2 FROM interface"
        " WHERE name = ?1 ON CONFLICT (interface, date) DO UPDATE SET rx = rx + excluded.rx,"
        " tx = tx + excluded.tx",
        "INSERT INTO month (interface, date, rx, tx) SELECT id, 202612, ?2, ?2 FROM interface"
        " WHERE name = ?1 ON CONFLICT (interface, date) DO UPDATE SET rx = rx + excluded.rx,"
        " tx = tx + excluded.tx",
    };
    std::vector<sqlite3_stmt *> statements;
    for (const char *text : sql) {
        sqlite3_stmt *statement = nullptr;
        Check(sqlite3_prepare_v2(db, text, -1, &statement, nullptr), db);
        statements.push_back(statement);
    }
    sqlite3_int64 value = 0;
    for (auto _ : state) {
        value += 60 << 20;
        Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (const std::string &name : names) {
            for (sqlite3_stmt *statement : statements) {
                sqlite3_bind_text(statement, 1, name.c_str(), int(name.size()), SQLITE_STATIC);
                sqlite3_bind_int64(statement, 2, value);
                Check(sqlite3_step(statement), db);
                sqlite3_reset(statement);
            }
        }
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    for (sqlite3_stmt *statement : statements)
        sqlite3_finalize(statement);
    sqlite3_close(db);
    state.counters["adapters"] = adapters;
}

// The report as main() runs it, in this process: open read-only, read, format, print.
void BM_ReportDaysJson(benchmark::State &state)
{
    const QString file = ThreeYears();
    QFile null(u"/dev/null"_s);
    null.open(QIODevice::WriteOnly);
    for (auto _ : state) {
        QTextStream out(&null), err(stderr);
        if (RunReport(file, {TUsagePeriod::Days, {}, TReportFormat::Json}, out, err) != 0)
            state.SkipWithError("the report failed");
    }
    state.counters["rows"] = Years3Days * ReportAdapters;
}

// Runs a program with its output to /dev/null and waits for it.
void RunProgram(benchmark::State &state, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0
        || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError(("failed: " + arguments[0]).c_str());
    posix_spawn_file_actions_destroy(&actions);
}

// The report as the user runs it: orvalis --report, which reads the file beside the executable
// when that folder is writable, so a copy of both goes into a folder of their own.
void BM_ReportDaysJsonProcess(benchmark::State &state)
{
    const QString folder = Folder().filePath(u"report"_s);
    const QString program = folder + u"/orvalis"_s;
    if (!QFileInfo::exists(program)) {
        if (!QDir().mkpath(folder) || !QFile::copy(QFile::decodeName(ORVALIS_PROGRAM), program)
            || !QFile::copy(ThreeYears(), folder + u"/usage.sqlite"_s)) {
            state.SkipWithError("the program and its file cannot be copied");
            return;
        }
    }
    for (auto _ : state)
        RunProgram(
            state,
            {QFile::encodeName(program).toStdString(), "--report", "days", "--format", "json"});
}

// The reference: the sqlite3 program printing the same rows as JSON.
void BM_Sqlite3DaysJsonProcess(benchmark::State &state)
{
    if (QStandardPaths::findExecutable(u"sqlite3"_s).isEmpty()) {
        state.SkipWithError("sqlite3 is not installed");
        return;
    }
    const std::string file = QFile::encodeName(ThreeYears()).toStdString();
    for (auto _ : state) {
        RunProgram(state,
                   {"sqlite3", "-readonly", "-json", file,
                    "SELECT i.name AS adapter, printf('%04d-%02d-%02d', u.date / 10000,"
                    " u.date / 100 % 100, u.date % 100) AS period, u.rx AS received,"
                    " u.tx AS sent FROM day u JOIN interface i ON i.id = u.interface"
                    " ORDER BY u.date, i.name"});
    }
}

// The History page's query for "All adapters" by day, on a store kept open as the page keeps
// it.
void BM_PageAllAdaptersDays(benchmark::State &state)
{
    THistoryStore store(ThreeYears(), THistoryStore::TMode::ReadOnly);
    if (!store.Open()) {
        state.SkipWithError(store.LastError().toStdString().c_str());
        return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        const auto days = store.RowsOfAll(TUsagePeriod::Days);
        if (!days)
            state.SkipWithError(store.LastError().toStdString().c_str());
        else
            rows = days->size();
    }
    state.counters["rows"] = double(rows);
}

// The reference: SQLite alone summing the same days, its rows stepped through and dropped.
void BM_BareSumAllAdaptersDays(benchmark::State &state)
{
    sqlite3 *db = OpenBare(ThreeYears(), SQLITE_OPEN_READONLY);
    sqlite3_stmt *query = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "SELECT u.date, SUM(u.rx), SUM(u.tx) FROM day u JOIN interface i"
                             " ON i.id = u.interface WHERE i.loopback = 0 GROUP BY u.date"
                             " ORDER BY u.date",
                             -1, &query, nullptr),
          db);
    for (auto _ : state) {
        sqlite3_int64 sum = 0;
        while (sqlite3_step(query) == SQLITE_ROW)
            sum += sqlite3_column_int64(query, 1);
        sqlite3_reset(query);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
}

// The program's start with three years of history: the file looked at, its pages checked,
// and opened for writing.
void BM_OpenForWriting(benchmark::State &state)
{
    const QString file = Folder().filePath(u"open.sqlite"_s);
    QFile::remove(file);
    QFile::copy(ThreeYears(), file);
    for (auto _ : state) {
        THistoryStore store(file);
        if (!store.Open())
            state.SkipWithError(store.LastError().toStdString().c_str());
    }
}

// The file's size with three years of 20 adapters, beside the raw data: per row an adapter
// number and a date (4 bytes each) and two 64-bit counts.
void BM_FileSize(benchmark::State &state)
{
    const QString file = ThreeYears();
    for (auto _ : state)
        benchmark::DoNotOptimize(QFileInfo(file).size());
    const double dayRows = double(Years3Days) * ReportAdapters;
    const double monthRows = 37.0 * ReportAdapters;
    state.counters["file_bytes"] = double(QFileInfo(file).size());
    state.counters["raw_bytes"] = (dayRows + monthRows) * 24;
}

} // namespace

BENCHMARK(BM_RecorderPoll)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePollHash)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Save100Adapters)
    ->Args({100, 0})
    ->Args({100, Years3Days})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTransactionOneRow)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSave100Adapters)
    ->Args({100, 0})
    ->Args({100, Years3Days})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportDaysJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportDaysJsonProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3DaysJsonProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageAllAdaptersDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSumAllAdaptersDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenForWriting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSize)->Iterations(1);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Qt SQL finds its SQLite driver through the application's plugin paths.
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
