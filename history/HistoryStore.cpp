/*
 * Keeps the usage history in one SQLite file through Qt's SQL module. Opening inspects the file
 * and refuses what it does not recognise; a writer then switches to a write-ahead log with full
 * sync and creates or migrates the schema. Save applies a whole batch of adapter baselines, usage
 * additions, application usage, pruning and times in one transaction. Reads use the same lazily
 * opened connection: adapter rows go through SQLite's C interface on Qt's handle, application rows
 * and metadata through QSqlQuery. Days are stored as integers year*10000+month*100+day and months
 * as year*100+month, and most failures leave a readable message in Error.
 */
#include "history/HistoryStore.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace {

// The largest count SQLite holds as an integer; Clamped saturates to it, and AddUsageSql's CASE
// spells out the same limit.
constexpr qint64 Int64Max = std::numeric_limits<qint64>::max();

// The first layout, schema 1, had the same tables without the baseline columns of interface;
// its day and month tables may be keyed (interface, date), which every query also reads.
const char *const SchemaStatements[] = {
    "CREATE TABLE info (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE interface (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " hwaddr TEXT NOT NULL DEFAULT '', loopback INTEGER NOT NULL DEFAULT 0,"
    " boot_id TEXT NOT NULL DEFAULT '', link_index INTEGER NOT NULL DEFAULT 0,"
    " rx_counter INTEGER NOT NULL DEFAULT 0, tx_counter INTEGER NOT NULL DEFAULT 0,"
    " read_at INTEGER NOT NULL DEFAULT 0)",
    // Keyed by date first: a save touches today's rows of every adapter, which then lie side
    // by side in a page or two rather than one page per adapter.
    "CREATE TABLE day (date INTEGER NOT NULL,"
    " interface INTEGER NOT NULL REFERENCES interface (id),"
    " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (date, interface)) WITHOUT ROWID",
    "CREATE TABLE month (date INTEGER NOT NULL,"
    " interface INTEGER NOT NULL REFERENCES interface (id),"
    " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (date, interface)) WITHOUT ROWID",
};

// Schema 3 adds the applications' usage beside the adapters'; nothing older changes.
const char *const ApplicationStatements[] = {
    "CREATE TABLE application (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,"
    " name TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE app_day (date INTEGER NOT NULL,"
    " application INTEGER NOT NULL REFERENCES application (id),"
    " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (date, application)) WITHOUT ROWID",
    "CREATE TABLE app_month (date INTEGER NOT NULL,"
    " application INTEGER NOT NULL REFERENCES application (id),"
    " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (date, application)) WITHOUT ROWID",
};

// Brings a schema 1 interface table up to the current columns; the defaults leave every existing
// adapter with read_at 0, which StoredAdapters reads as no baseline.
const char *const MigrationFrom1[] = {
    "ALTER TABLE interface ADD COLUMN boot_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE interface ADD COLUMN link_index INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE interface ADD COLUMN rx_counter INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE interface ADD COLUMN tx_counter INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE interface ADD COLUMN read_at INTEGER NOT NULL DEFAULT 0",
};

// SQLite turns an integer sum that overflows into a floating-point one; counts saturate.
QString AddUsageSql(const char *table, const char *owner = "interface",
                    const char *ownerKey = "name")
{
    // The owner row is found by its key (an adapter's name or an application's key), so a key with
    // no owner row inserts nothing; an existing (owner, date) row has the amounts added. Example:
    // rx 9223372036854775800 plus 10 gives 800 > 9223372036854775807 - 10 = ...797, so rx
    // saturates at 9223372036854775807 rather than turning into a float.
    return QString::fromLatin1(
               "INSERT INTO %1 (%2, date, rx, tx) SELECT id, :date, :rx, :tx FROM %2"
               " WHERE %3 = :name ON CONFLICT (%2, date) DO UPDATE SET"
               " rx = CASE WHEN rx > 9223372036854775807 - excluded.rx THEN 9223372036854775807"
               " ELSE rx + excluded.rx END,"
               " tx = CASE WHEN tx > 9223372036854775807 - excluded.tx THEN 9223372036854775807"
               " ELSE tx + excluded.tx END")
        .arg(QLatin1StringView(table), QLatin1StringView(owner), QLatin1StringView(ownerKey));
}

qint64 Clamped(quint64 value)
{
    // Unsigned amounts above the signed maximum bind as that maximum, so no addition reaches
    // SQLite as a negative number; 2^64-1 binds as 2^63-1.
    return value > quint64(Int64Max) ? Int64Max : qint64(value);
}

// The primary result code: Qt's driver turns SQLite's extended codes on.
int SqliteCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Extended codes keep the primary code in the low byte, so an extended busy code still maps to
    // 5; a native code that is not a number gives -1, which Reason words with the message alone.
    return ok ? code & 0xff : -1;
}

// What the user reads for SQLite's primary result code and its message.
QString Reason(int code, const QString &text)
{
    // Codes without a wording of their own fall back to the message, whitespace collapsed so it
    // fits on one line; damage keeps the message in parentheses after its phrase.
    switch (code) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return u"it is locked by another program"_s;
    case 8: // SQLITE_READONLY
        return u"it is read-only"_s;
    case 11: // SQLITE_CORRUPT
    case 26: // SQLITE_NOTADB
        return u"it is damaged (%1)"_s.arg(text.simplified());
    case 13: // SQLITE_FULL
        return u"the disk is full"_s;
    default:
        return text.simplified();
    }
}

QString Reason(const QSqlError &error)
{
    // The database's own message is preferred; Qt's text is used only when the driver gave none.
    return Reason(SqliteCode(error),
                  error.databaseText().isEmpty() ? error.text() : error.databaseText());
}

// SQLite's own handle of Qt's connection, as Qt's driver documents it.
sqlite3 *SqliteHandle(const QSqlDatabase &database)
{
    // The handle is checked by its type name before its bits are read as a sqlite3 pointer;
    // another driver, or none, gives null, which ReadRows reports as an error.
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// A statement of SQLite's own interface, finalized when it goes.
struct TStatementFinalizer
{
    // Lets ReadRows leave at any point without leaking the statement; sqlite3_finalize accepts
    // null, so a failed prepare is covered too.
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementFinalizer>;

bool IsDamage(const QSqlError &error)
{
    // Only corrupt and not-a-database count as damage; Inspect classes any other failure as
    // Unreadable, which Refusal words differently.
    const int code = SqliteCode(error);
    return code == 11 || code == 26;
}

// What a file holds, read before anything is written to it.
struct TInspection
{
    // Empty: no tables at all; Ours: the four base tables and a numeric version of at least 1;
    // Foreign: tables, but not these; Damaged and Unreadable carry the reason in Detail.
    enum { Empty, Ours, Foreign, Damaged, Unreadable } Kind = Empty;
    int Version = 0;
    QString Detail;
};

// Only reads: the table list, the page check when asked, then the stored version. A file with no
// tables is Empty, and one missing any of info, interface, day and month is Foreign before its
// contents are looked at.
TInspection Inspect(QSqlDatabase &database, bool checkPages)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(u"SELECT name FROM sqlite_master WHERE type = 'table'"_s))
        return {IsDamage(query.lastError()) ? TInspection::Damaged : TInspection::Unreadable, 0,
                Reason(query.lastError())};
    QStringList tables;
    while (query.next())
        tables << query.value(0).toString();
    // An error can also surface while stepping, after some names were read; without this check a
    // half-read list could pass as foreign or complete.
    if (query.lastError().isValid())
        return {IsDamage(query.lastError()) ? TInspection::Damaged : TInspection::Unreadable, 0,
                Reason(query.lastError())};
    if (tables.isEmpty())
        return {};
    const bool complete = tables.contains(u"info"_s) && tables.contains(u"interface"_s)
        && tables.contains(u"day"_s) && tables.contains(u"month"_s);
    if (!complete)
        return {TInspection::Foreign, 0, {}};
    // A damaged page can read as plausible rows: the pages are checked before any is believed.
    if (checkPages) {
        // quick_check(1) stops at the first problem and returns one row, ok or a description; in
        // this file only the writing path asks for it, since it reads every page.
        if (!query.exec(u"PRAGMA quick_check(1)"_s) || !query.next())
            return {IsDamage(query.lastError()) ? TInspection::Damaged : TInspection::Unreadable, 0,
                    Reason(query.lastError())};
        // A prefix naming the main database is removed so that only the verdict itself is compared
        // with ok.
        const QString verdict
            = query.value(0).toString().remove(u"*** in database main ***"_s).simplified();
        if (verdict != u"ok"_s)
            return {TInspection::Damaged, 0, u"it is damaged (%1)"_s.arg(verdict)};
        query.finish();
    }
    if (!query.exec(u"SELECT value FROM info WHERE name = 'schema_version'"_s))
        return {IsDamage(query.lastError()) ? TInspection::Damaged : TInspection::Unreadable, 0,
                Reason(query.lastError())};
    // No schema_version row, a value that is not a number, or a number below 1 all make the file
    // Foreign.
    if (!query.next())
        return {TInspection::Foreign, 0, {}};
    bool isNumber = false;
    const int version = query.value(0).toString().toInt(&isNumber);
    if (!isNumber || version < 1)
        return {TInspection::Foreign, 0, {}};
    return {TInspection::Ours, version, {}};
}

// Why a file is not used, or nothing when it is.
std::optional<QString> Refusal(const TInspection &found, const QString &name, bool reading)
{
    // reading is true for the report: an empty file has nothing to show and is refused there,
    // while a writer takes it and creates the schema. A newer version is refused either way, so
    // this code never reads or writes tables it does not know.
    switch (found.Kind) {
    case TInspection::Empty:
        if (reading)
            return u"%1 is not a usage history of Orvalis"_s.arg(name);
        return std::nullopt;
    case TInspection::Ours:
        if (found.Version <= THistoryStore::SchemaVersion)
            return std::nullopt;
        return u"%1 was written by a newer Orvalis (history version %2, this one knows up to %3)"_s
            .arg(name)
            .arg(found.Version)
            .arg(THistoryStore::SchemaVersion);
    case TInspection::Foreign:
        return u"%1 is not a usage history of Orvalis"_s.arg(name);
    case TInspection::Damaged:
        return u"%1 cannot be read: %2"_s.arg(name, found.Detail);
    case TInspection::Unreadable:
        break;
    }
    // Unreadable falls through to here, where Detail holds the driver's reason.
    return u"Unable to open %1: %2"_s.arg(name, found.Detail);
}

QString NewConnectionName()
{
    // Qt keys connections by name, so each store gets its own and removing one never touches
    // another store's connection; the atomic counter keeps names distinct across threads.
    static QAtomicInteger<quint64> count;
    return u"orvalis-history-%1"_s.arg(count.fetchAndAddRelaxed(1));
}

} // namespace

int StoredDay(QDate day)
{
    // Integer order equals date order, so comparisons like the prune's date < ? work on the raw
    // values; a day's value divided by 100 is exactly its month's value.
    return day.year() * 10000 + day.month() * 100 + day.day();
}

int StoredMonth(QDate day)
{
    return day.year() * 100 + day.month();
}

QDate DayFromStored(qint64 value)
{
    // Splits the digits back apart; a value holding no real date, such as 0 from MAX over an empty
    // table, gives an invalid QDate, which SaveTimes checks.
    return QDate(int(value / 10000), int(value / 100 % 100), int(value % 100));
}

QDate MonthFromStored(qint64 value)
{
    // A month comes back as its first day.
    return QDate(int(value / 100), int(value % 100), 1);
}

// One Qt SQL connection of its own and the statements that a save repeats, prepared once.
struct THistoryStore::TConnection
{
    // Registers a QSQLITE connection under the unique name; the file is set and opened later, by
    // Connect.
    explicit TConnection(QString name)
        : Name(std::move(name))
        , Database(QSqlDatabase::addDatabase(u"QSQLITE"_s, Name))
    { }
    // The prepared queries and the QSqlDatabase copy must all be gone before removeDatabase, or Qt
    // still counts the connection as in use; hence the resets, then close, then dropping the last
    // copy.
    ~TConnection()
    {
        AddDay.reset();
        AddMonth.reset();
        SaveAdapter.reset();
        SaveBaseline.reset();
        AddBareAdapter.reset();
        ReleaseBaseline.reset();
        SaveTime.reset();
        SaveApp.reset();
        AddAppDay.reset();
        AddAppMonth.reset();
        Database.close();
        Database = QSqlDatabase();
        QSqlDatabase::removeDatabase(Name);
    }

    // For statements that need no binding; a failure is kept in LastError for the caller to word,
    // while success leaves an earlier error there.
    bool Exec(const QString &sql)
    {
        QSqlQuery query(Database);
        const bool done = query.exec(sql);
        if (!done)
            LastError = query.lastError();
        return done;
    }

    // Named placeholders: Qt 6.4 makes a text of every positional index that is bound, which
    // cost more than SQLite's own work in a save.
    QSqlQuery &Prepared(std::optional<QSqlQuery> &query, const QString &sql)
    {
        // Prepared once per connection, then reused with new bindings on each save.
        if (!query) {
            query.emplace(Database);
            query->prepare(sql);
        }
        return *query;
    }

    QString Name;
    QSqlDatabase Database;
    QSqlError LastError;
    // One slot per statement that Save repeats, empty until first used; they belong to this
    // connection and go with it.
    std::optional<QSqlQuery> AddDay, AddMonth, SaveAdapter, SaveBaseline, AddBareAdapter,
        ReleaseBaseline, SaveTime, SaveApp, AddAppDay, AddAppMonth;
};

// Only records the settings; nothing is opened until Open, or the first read or save, calls it.
THistoryStore::THistoryStore(QString fileName, TMode mode, int busyTimeoutMs)
    : Name(std::move(fileName))
    , Mode(mode)
    , BusyTimeoutMs(busyTimeoutMs)
{ }

THistoryStore::~THistoryStore()
{
    Close();
}

void THistoryStore::Close()
{
    // Dropping the connection also finalises its prepared statements; Error is kept so the caller
    // can still read why.
    Connection.reset();
    Writable = false;
}

bool THistoryStore::IsOpen() const
{
    return Connection != nullptr;
}

bool THistoryStore::IsWritable() const
{
    return Writable;
}

QString THistoryStore::FileName() const
{
    return Name;
}

QString THistoryStore::LastError() const
{
    return Error;
}

bool THistoryStore::OpenFailed(const QString &message)
{
    // Every failed open goes through here, so no half-opened connection stays behind to make
    // IsOpen true.
    Close();
    Error = message;
    return false;
}

bool THistoryStore::Open()
{
    // An open store stays as it is; a missing driver, a path that is not a file, and a missing
    // file in read-only mode are refused before SQLite is touched, so a reader never creates the
    // file.
    if (Connection)
        return true;
    if (!QSqlDatabase::isDriverAvailable(u"QSQLITE"_s))
        return OpenFailed(u"Unable to open %1: Qt's SQLite driver is missing"_s.arg(Name));
    const QFileInfo file(Name);
    const bool exists = file.exists();
    if (exists && !file.isFile())
        return OpenFailed(u"Unable to open %1: it is not a file"_s.arg(Name));
    if (Mode == TMode::ReadOnly) {
        if (!exists)
            return OpenFailed(u"No usage history: %1 does not exist"_s.arg(Name));
        return OpenReadOnly();
    }
    return OpenForWriting(exists);
}

bool THistoryStore::Connect(bool readOnly)
{
    Connection = std::make_unique<TConnection>(NewConnectionName());
    // The busy timeout is always set; read-only and the immutable URI are added below only for a
    // reader.
    QString options = u"QSQLITE_BUSY_TIMEOUT=%1"_s.arg(BusyTimeoutMs);
    if (readOnly && !QFileInfo::exists(Name + u"-wal"_s)) {
        // No write-ahead log: no connection has the file open, and SQLite would create the
        // log and its index beside it just to read. Read as it stands instead; a program that
        // opens it meanwhile writes to its own log, and the file changes only when that log
        // is copied back, after thousands of saves or at its close.
        QUrl url = QUrl::fromLocalFile(Name);
        // immutable=1 tells SQLite the file cannot change, so it takes no locks and creates no
        // side files; mode=ro keeps it from writing.
        url.setQuery(u"mode=ro&immutable=1"_s);
        // FullyEncoded keeps characters of the path such as spaces or ? from being read as parts
        // of the URI.
        Connection->Database.setDatabaseName(url.toString(QUrl::FullyEncoded));
        options += u";QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"_s;
    } else {
        Connection->Database.setDatabaseName(Name);
        if (readOnly)
            options += u";QSQLITE_OPEN_READONLY"_s;
    }
    Connection->Database.setConnectOptions(options);
    if (Connection->Database.open())
        return true;
    return OpenFailed(
        u"Unable to open %1: %2"_s.arg(Name, Reason(Connection->Database.lastError())));
}

bool THistoryStore::OpenReadOnly()
{
    if (!Connect(true))
        return false;
    // Inspected without the page check; a reader refuses empty, foreign, newer and damaged files,
    // and a refused file keeps no connection.
    if (const auto refusal = Refusal(Inspect(Connection->Database, false), Name, true))
        return OpenFailed(*refusal);
    Error.clear();
    return true;
}

bool THistoryStore::OpenForWriting(bool exists)
{
    int version = 0;
    if (exists) {
        // Looked at through a read-only connection first, so that nothing refused is ever
        // written, not even by a checkpoint when the connection closes.
        if (!Connect(true))
            return false;
        const TInspection found = Inspect(Connection->Database, true);
        // The inspecting connection is closed before anything else, so the store holds at most one
        // connection at a time.
        Close();
        if (const auto refusal = Refusal(found, Name, false)) {
            if (found.Kind == TInspection::Unreadable)
                return OpenFailed(*refusal);
            return OpenFailed(*refusal + u"; it is left as it is"_s);
        }
        // version stays 0 both for a new file and for an existing Empty one, which CreateOrMigrate
        // then fills.
        version = found.Version;
        // Root passes every permission check, so a file that nobody may write is taken as
        // read-only by its bits, as the settings file is; SQLite also needs the folder for
        // its journal files.
        const QFileInfo file(Name);
        const bool fileWritable = file.isWritable()
            && (file.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
        const bool folderWritable = QFileInfo(file.absolutePath()).isWritable();
        if (!fileWritable || !folderWritable) {
            const QString problem = u"Unable to write to %1: %2"_s.arg(
                Name, fileWritable ? u"its folder is read-only"_s : u"it is read-only"_s);
            // A file of ours that cannot be written is still opened read-only so that reads work;
            // Writable stays false and Error keeps the reason, which Save then reports. A version
            // 0 file has nothing to read and fails instead.
            if (version == 0 || !Connect(true))
                return OpenFailed(problem);
            Error = problem;
            return true;
        }
    }

    if (!Connect(false))
        return false;
    QSqlQuery journal(Connection->Database);
    if (!journal.exec(u"PRAGMA journal_mode = WAL"_s) || !journal.next())
        return OpenFailed(u"Unable to write to %1: %2"_s.arg(Name, Reason(journal.lastError())));
    // Finished so that its statement holds no read on the file while the schema is written.
    journal.finish();
    // Each save's commit reaches the disk before the save returns: with NORMAL, the log is
    // synced only when it is copied back into the file, and a power cut could take every save
    // since.
    if (!Connection->Exec(u"PRAGMA synchronous = FULL"_s) || !CreateOrMigrate(version))
        return OpenFailed(u"Unable to write to %1: %2"_s.arg(Name, Reason(Connection->LastError)));
    Writable = true;
    Error.clear();
    return true;
}

bool THistoryStore::CreateOrMigrate(int version)
{
    // Changes run in one immediate transaction, so no other writer interleaves and a failure
    // leaves the file at its old version: 0 gets every table and the current number, 1 gets the
    // baseline columns and then the applications, 2 gets the applications.
    if (version == SchemaVersion)
        return true;
    if (!Connection->Exec(u"BEGIN IMMEDIATE"_s))
        return false;
    bool done = true;
    if (version == 0) {
        for (const char *statement : SchemaStatements)
            done = done && Connection->Exec(QString::fromLatin1(statement));
        for (const char *statement : ApplicationStatements)
            done = done && Connection->Exec(QString::fromLatin1(statement));
        done = done
            && Connection->Exec(
                u"INSERT INTO info (name, value) VALUES ('schema_version', '%1')"_s.arg(
                    SchemaVersion));
    } else {
        if (version == 1) {
            for (const char *statement : MigrationFrom1)
                done = done && Connection->Exec(QString::fromLatin1(statement));
        }
        if (version <= 2) {
            for (const char *statement : ApplicationStatements)
                done = done && Connection->Exec(QString::fromLatin1(statement));
        }
        done = done
            && Connection->Exec(
                u"UPDATE info SET value = '%1' WHERE name = 'schema_version'"_s.arg(SchemaVersion));
    }
    if (done && Connection->Exec(u"COMMIT"_s))
        return true;
    // The first failure's error is kept across ROLLBACK, which would overwrite LastError if it
    // failed too.
    const QSqlError error = Connection->LastError;
    Connection->Exec(u"ROLLBACK"_s);
    Connection->LastError = error;
    return false;
}

// Statements run in a fixed order inside one immediate transaction: released baselines cleared,
// adapters upserted, usage added, application usage added, old days pruned, times stored. Any
// failing statement rolls the whole batch back, so the file holds all of a batch or none of it.
bool THistoryStore::Save(const THistoryBatch &batch)
{
    // A file that was read-only may have been allowed since.
    if (Connection && !Writable)
        Close();
    // A closed store opens itself here, so Save may be the first call on it.
    if (!Connection && !Open())
        return false;
    if (!Writable) {
        // A writer that fell back to read-only already holds its reason in Error; a store opened
        // in ReadOnly mode has none, so a generic one is set.
        if (Error.isEmpty())
            Error = u"Unable to write to %1: it is read-only"_s.arg(Name);
        return false;
    }
    // An empty batch returns true without a transaction, so nothing is locked or synced.
    if (batch.Released.empty() && batch.Adapters.empty() && batch.Additions.empty()
        && batch.AppAdditions.empty() && batch.PruneBefore.isNull() && !batch.Times)
        return true;

    TConnection &c = *Connection;
    // Rolls back and words the error passed in, which a failing ROLLBACK cannot overwrite.
    const auto fail = [&](const QSqlError &error) {
        c.Exec(u"ROLLBACK"_s);
        Error = u"Unable to write to %1: %2"_s.arg(Name, Reason(error));
        return false;
    };
    if (!c.Exec(u"BEGIN IMMEDIATE"_s)) {
        Error = u"Unable to write to %1: %2"_s.arg(Name, Reason(c.LastError));
        return false;
    }

    // Releases come first, so an adapter both released and saved with a new baseline in one batch
    // ends with the new baseline.
    if (!batch.Released.empty()) {
        QSqlQuery &release = c.Prepared(
            c.ReleaseBaseline,
            u"UPDATE interface SET boot_id = '', link_index = 0, rx_counter = 0, tx_counter = 0,"
            " read_at = 0 WHERE name = :name"_s);
        for (const QString &name : batch.Released) {
            release.bindValue(u":name"_s, name);
            if (!release.exec())
                return fail(release.lastError());
        }
    }

    // Without a baseline only the address and the loopback flag change and any stored baseline
    // stays; COALESCE turns a null address into empty text for the NOT NULL column.
    QSqlQuery &saveAdapter = c.Prepared(
        c.SaveAdapter,
        u"INSERT INTO interface (name, hwaddr, loopback) VALUES (:name, COALESCE(:hwaddr, ''),"
        " :loopback)"
        " ON CONFLICT (name)"
        " DO UPDATE SET hwaddr = excluded.hwaddr, loopback = excluded.loopback"_s);
    QSqlQuery &saveBaseline = c.Prepared(
        c.SaveBaseline,
        u"INSERT INTO interface (name, hwaddr, loopback, boot_id, link_index, rx_counter,"
        " tx_counter, read_at) VALUES (:name, COALESCE(:hwaddr, ''), :loopback,"
        " COALESCE(:boot_id, ''), :link_index, :rx_counter, :tx_counter, :read_at)"
        " ON CONFLICT (name) DO UPDATE SET"
        " hwaddr = excluded.hwaddr, loopback = excluded.loopback, boot_id = excluded.boot_id,"
        " link_index = excluded.link_index, rx_counter = excluded.rx_counter,"
        " tx_counter = excluded.tx_counter, read_at = excluded.read_at"_s);
    // The adapters already upserted in this batch, so their additions skip the bare insert below.
    QSet<QString> present;
    for (const TStoredAdapter &adapter : batch.Adapters) {
        // Both queries use the same placeholder names, so the common bindings serve either; the
        // baseline ones are bound only for saveBaseline.
        QSqlQuery &query = adapter.Baseline ? saveBaseline : saveAdapter;
        query.bindValue(u":name"_s, adapter.Name);
        query.bindValue(u":hwaddr"_s, adapter.HardwareAddress);
        query.bindValue(u":loopback"_s, adapter.Loopback ? 1 : 0);
        if (const auto &baseline = adapter.Baseline) {
            query.bindValue(u":boot_id"_s, baseline->BootId);
            query.bindValue(u":link_index"_s, qint64(baseline->Index));
            // The counters are unsigned 64-bit and SQLite's integers signed: kept as the same
            // bits.
            query.bindValue(u":rx_counter"_s, qint64(baseline->InOctets));
            query.bindValue(u":tx_counter"_s, qint64(baseline->OutOctets));
            query.bindValue(u":read_at"_s, baseline->ReadAt.toMSecsSinceEpoch());
        }
        if (!query.exec())
            return fail(query.lastError());
        present.insert(adapter.Name);
    }

    QSqlQuery &addBare
        = c.Prepared(c.AddBareAdapter,
                     u"INSERT INTO interface (name) VALUES (:name) ON CONFLICT (name)"
                     " DO NOTHING"_s);
    QSqlQuery &addDay = c.Prepared(c.AddDay, AddUsageSql("day"));
    QSqlQuery &addMonth = c.Prepared(c.AddMonth, AddUsageSql("month"));
    for (const TUsageAddition &addition : batch.Additions) {
        // An addition for an adapter not in the batch still needs an interface row, since
        // AddUsageSql finds the id by name; DO NOTHING keeps an existing row's address and
        // baseline.
        if (!present.contains(addition.Adapter)) {
            addBare.bindValue(u":name"_s, addition.Adapter);
            if (!addBare.exec())
                return fail(addBare.lastError());
            present.insert(addition.Adapter);
        }
        const std::pair<QSqlQuery *, int> targets[]
            = {{&addDay, StoredDay(addition.Day)}, {&addMonth, StoredMonth(addition.Day)}};
        for (const auto &[query, date] : targets) {
            query->bindValue(u":date"_s, date);
            query->bindValue(u":rx"_s, Clamped(addition.Received));
            query->bindValue(u":tx"_s, Clamped(addition.Sent));
            query->bindValue(u":name"_s, addition.Adapter);
            if (!query->exec())
                return fail(query->lastError());
        }
    }

    if (!batch.AppAdditions.empty()) {
        QSqlQuery &saveApp = c.Prepared(
            c.SaveApp,
            u"INSERT INTO application (key, name) VALUES (:key, :name) ON CONFLICT (key)"
            " DO UPDATE SET name = excluded.name WHERE name <> excluded.name"_s);
        QSqlQuery &addAppDay
            = c.Prepared(c.AddAppDay, AddUsageSql("app_day", "application", "key"));
        QSqlQuery &addAppMonth
            = c.Prepared(c.AddAppMonth, AddUsageSql("app_month", "application", "key"));
        // Limits each application's name upsert to once per batch; the upsert's WHERE skips the
        // write when the stored name already matches.
        QSet<QString> saved;
        // Other's empty key is a text, never NULL.
        const auto key = [](const QString &app) {
            // The empty text is what matches Other's row in the upsert and in AddUsageSql's lookup
            // by key.
            return app.isNull() ? u""_s : app;
        };
        for (const TAppUsageAddition &addition : batch.AppAdditions) {
            if (!saved.contains(addition.App)) {
                saveApp.bindValue(u":key"_s, key(addition.App));
                saveApp.bindValue(u":name"_s, addition.Name);
                if (!saveApp.exec())
                    return fail(saveApp.lastError());
                saved.insert(addition.App);
            }
            const std::pair<QSqlQuery *, int> targets[] = {
                {&addAppDay, StoredDay(addition.Day)}, {&addAppMonth, StoredMonth(addition.Day)}};
            for (const auto &[query, date] : targets) {
                query->bindValue(u":date"_s, date);
                query->bindValue(u":rx"_s, Clamped(addition.Received));
                query->bindValue(u":tx"_s, Clamped(addition.Sent));
                query->bindValue(u":name"_s, key(addition.App));
                if (!query->exec())
                    return fail(query->lastError());
            }
        }
    }

    if (!batch.PruneBefore.isNull()) {
        // Only the day tables are pruned, by the stored day value, so the month tables keep their
        // totals.
        for (const QString &sql :
             {u"DELETE FROM day WHERE date < ?"_s, u"DELETE FROM app_day WHERE date < ?"_s}) {
            QSqlQuery prune(c.Database);
            prune.prepare(sql);
            prune.bindValue(0, StoredDay(batch.PruneBefore));
            if (!prune.exec())
                return fail(prune.lastError());
        }
    }

    if (const auto &times = batch.Times) {
        QSqlQuery &saveTime
            = c.Prepared(c.SaveTime,
                         u"INSERT INTO info (name, value) VALUES (:name, :value) ON CONFLICT (name)"
                         " DO UPDATE SET value = excluded.value"_s);
        const std::pair<QString, QDateTime> values[]
            = {{u"last_save"_s, times->LastSave}, {u"trusted_time"_s, times->Trusted}};
        for (const auto &[name, value] : values) {
            saveTime.bindValue(u":name"_s, name);
            saveTime.bindValue(u":value"_s, QString::number(value.toMSecsSinceEpoch()));
            if (!saveTime.exec())
                return fail(saveTime.lastError());
        }
    }

    // A failed COMMIT is rolled back too, so no transaction stays open on the connection.
    if (!c.Exec(u"COMMIT"_s))
        return fail(c.LastError);
    // Success clears a reason left by an earlier failure, such as a read-only open.
    Error.clear();
    return true;
}

// Runs sql with %1 replaced by day or month and, when an adapter is given, its name bound to the
// first parameter; each row must yield four integers in order: owner id, stored date, rx, tx.
std::optional<std::vector<THistoryStore::TStoredRow>>
THistoryStore::ReadRows(TUsagePeriod period, const QString &sql,
                        const std::optional<QString> &adapter)
{
    if (!Connection && !Open())
        return std::nullopt;
    // Tens of thousands of rows: read through SQLite's own interface on Qt's connection (its
    // busy timeout included), since Qt's copying of every value into a variant cost more
    // than SQLite's reading of them.
    sqlite3 *const handle = SqliteHandle(Connection->Database);
    if (!handle) {
        Error = u"Unable to read %1: Qt's SQLite driver gives no handle"_s.arg(Name);
        return std::nullopt;
    }
    const QByteArray text = sql.arg(period == TUsagePeriod::Days ? u"day"_s : u"month"_s).toUtf8();
    // SQLITE_STATIC makes SQLite use these bytes without copying; name is declared before
    // statement, so it outlives the finalize.
    const QByteArray name = adapter ? adapter->toUtf8() : QByteArray();
    sqlite3_stmt *prepared = nullptr;
    int result = sqlite3_prepare_v2(handle, text.constData(), int(text.size()), &prepared, nullptr);
    const TStatement statement(prepared);
    if (result == SQLITE_OK && adapter)
        result = sqlite3_bind_text(statement.get(), 1, name.constData(), int(name.size()),
                                   SQLITE_STATIC);
    std::vector<TStoredRow> rows;
    // Steps until SQLITE_DONE or an error; a failed prepare or bind skips the loop and lands in
    // the error branch with its own code.
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(statement.get());
        if (result == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(statement.get(), 0),
                            sqlite3_column_int64(statement.get(), 1),
                            quint64(sqlite3_column_int64(statement.get(), 2)),
                            quint64(sqlite3_column_int64(statement.get(), 3))});
    }
    if (result != SQLITE_DONE) {
        // The connection's latest error code is masked to its low byte as SqliteCode does, so
        // Reason words it the same way.
        Error = u"Unable to read %1: %2"_s.arg(
            Name,
            Reason(sqlite3_errcode(handle) & 0xff, QString::fromUtf8(sqlite3_errmsg(handle))));
        return std::nullopt;
    }
    return rows;
}

std::vector<TUsageRow> THistoryStore::UsageRows(TUsagePeriod period,
                                                const std::vector<TStoredRow> &stored,
                                                const QHash<qint64, QString> &names)
{
    const bool days = period == TUsagePeriod::Days;
    std::vector<TUsageRow> rows;
    rows.reserve(stored.size());
    for (const TStoredRow &row : stored) {
        // One string per adapter, shared by its rows.
        rows.push_back({names.value(row.Interface),
                        days ? DayFromStored(row.Date) : MonthFromStored(row.Date), row.Received,
                        row.Sent});
    }
    return rows;
}

std::optional<std::vector<TUsageRow>> THistoryStore::RowsOfEachAdapter(TUsagePeriod period)
{
    if (!Connection && !Open())
        return std::nullopt;
    QHash<qint64, QString> names;
    QHash<qint64, int> rank;
    QSqlQuery query(Connection->Database);
    query.setForwardOnly(true);
    if (!query.exec(u"SELECT id, name FROM interface ORDER BY name"_s)) {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    }
    while (query.next()) {
        const qint64 id = query.value(0).toLongLong();
        // Each id's position in name order, used to order the rows of a date without a join.
        rank.insert(id, int(rank.size()));
        names.insert(id, query.value(1).toString());
    }
    // In the order of the key, by date; each date's few rows are put in the order of the names
    // here, which costs less than SQLite's sort of every row.
    auto stored = ReadRows(
        period, u"SELECT interface, date, rx, tx FROM %1 ORDER BY date, interface"_s, std::nullopt);
    if (!stored)
        return std::nullopt;
    const auto byName = [&](const TStoredRow &a, const TStoredRow &b) {
        return rank.value(a.Interface) < rank.value(b.Interface);
    };
    // The rows already come ordered by date, so each run of equal dates is found with find_if and
    // sorted by rank alone; dates 1,1,2 give one run of two rows and one of one.
    for (auto first = stored->begin(); first != stored->end();) {
        const auto last = std::find_if(
            first, stored->end(), [&](const TStoredRow &row) { return row.Date != first->Date; });
        std::sort(first, last, byName);
        first = last;
    }
    return UsageRows(period, *stored, names);
}

std::optional<std::vector<TUsageRow>> THistoryStore::RowsOfAdapter(TUsagePeriod period,
                                                                   const QString &adapter)
{
    // An unknown adapter makes the subquery null, which yields no rows rather than an error.
    const auto stored = ReadRows(period,
                                 u"SELECT interface, date, rx, tx FROM %1 WHERE interface ="
                                 " (SELECT id FROM interface WHERE name = ?) ORDER BY date"_s,
                                 adapter);
    if (!stored)
        return std::nullopt;
    QHash<qint64, QString> names;
    // Every row has the same interface id, so the first row's id is mapped to the requested name.
    if (!stored->empty())
        names.insert(stored->front().Interface, adapter);
    return UsageRows(period, *stored, names);
}

std::optional<std::vector<TUsageRow>> THistoryStore::RowsOfAll(TUsagePeriod period)
{
    // Totals per date over every adapter except the loopback ones; the owner column is 0, so the
    // rows carry no adapter name.
    const QString from
        = u" FROM %1 u JOIN interface i ON i.id = u.interface WHERE i.loopback = 0"_s;
    // SQLite sums faster than Qt hands the rows over, but its sum fails past 2^63: such
    // counts are summed here.
    const QString errorBefore = Error;
    auto stored = ReadRows(period,
                           u"SELECT 0, u.date, SUM(u.rx), SUM(u.tx)"_s + from
                               + u" GROUP BY u.date ORDER BY u.date"_s,
                           std::nullopt);
    // Only an overflow is summed again: any other failure (a lock, a damaged file) would only
    // fail again, after another busy timeout on the caller's thread.
    if (!stored && Error.contains(u"integer overflow"_s, Qt::CaseInsensitive)) {
        stored = ReadRows(period, u"SELECT 0, u.date, u.rx, u.tx"_s + from + u" ORDER BY u.date"_s,
                          std::nullopt);
        if (!stored)
            return std::nullopt;
        Error = errorBefore;
        std::vector<TStoredRow> sums;
        for (const TStoredRow &row : *stored) {
            // The unsummed rows are ordered by date, so each date's rows are adjacent and a new
            // date starts a new sum.
            if (sums.empty() || sums.back().Date != row.Date) {
                sums.push_back(row);
            } else {
                sums.back().Received = AddSaturated(sums.back().Received, row.Received);
                sums.back().Sent = AddSaturated(sums.back().Sent, row.Sent);
            }
        }
        *stored = std::move(sums);
    }
    if (!stored)
        return std::nullopt;
    return UsageRows(period, *stored, {});
}

std::optional<std::vector<TAppHistoryRow>> THistoryStore::RowsOfEachApp(TUsagePeriod period)
{
    // Months read app_month and days app_day; no lower bound is given, so the query binds 0 and
    // reads every row.
    return ReadAppRows(period == TUsagePeriod::Days ? u"app_day"_s : u"app_month"_s, {}, period);
}

std::optional<std::vector<TAppHistoryRow>> THistoryStore::AppTotalsSince(QDate first)
{
    // Sums each application's days from first on into one row whose Period is first; QMap orders
    // the result by key, so Other's empty key comes first.
    const auto rows = ReadAppRows(u"app_day"_s, first, TUsagePeriod::Days);
    if (!rows)
        return std::nullopt;
    // Summed here: SQLite's sum fails past 2^63, and a span holds few rows.
    QMap<QString, TAppHistoryRow> sums;
    for (const TAppHistoryRow &row : *rows) {
        auto found = sums.find(row.App);
        if (found == sums.end()) {
            found = sums.insert(row.App, row);
            found->Period = first;
        } else {
            found->Received = AddSaturated(found->Received, row.Received);
            found->Sent = AddSaturated(found->Sent, row.Sent);
        }
    }
    return std::vector<TAppHistoryRow>(sums.begin(), sums.end());
}

std::optional<std::vector<TAppHistoryRow>>
THistoryStore::ReadAppRows(const QString &table, QDate from, TUsagePeriod period)
{
    if (!Connection && !Open())
        return std::nullopt;
    QSqlQuery query(Connection->Database);
    query.setForwardOnly(true);
    // A file of an older schema, read without migrating it (the report), has no applications.
    if (!query.exec(
            u"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'application'"_s)) {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    }
    // A missing application table gives an empty list rather than an error.
    if (!query.next())
        return std::vector<TAppHistoryRow>{};
    query.finish();
    query.prepare(u"SELECT a.key, a.name, u.date, u.rx, u.tx FROM %1 u"
                  " JOIN application a ON a.id = u.application WHERE u.date >= :from"
                  " ORDER BY u.date, a.key"_s.arg(table));
    // An invalid from binds 0, below every stored day, so every row is read.
    query.bindValue(u":from"_s, from.isValid() ? StoredDay(from) : 0);
    if (!query.exec()) {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    }
    std::vector<TAppHistoryRow> rows;
    while (query.next()) {
        const qint64 date = query.value(2).toLongLong();
        // The amounts come back signed and are cast to unsigned, as in ReadRows.
        rows.push_back({query.value(0).toString(), query.value(1).toString(),
                        period == TUsagePeriod::Days ? DayFromStored(date) : MonthFromStored(date),
                        quint64(query.value(3).toLongLong()),
                        quint64(query.value(4).toLongLong())});
    }
    return rows;
}

std::optional<QStringList> THistoryStore::AdaptersWithHistory()
{
    if (!Connection && !Open())
        return std::nullopt;
    QSqlQuery query(Connection->Database);
    query.setForwardOnly(true);
    // Only adapters with at least one month row are listed; Save prunes only day tables, so an
    // adapter stays listed once it has carried usage.
    if (!query.exec(u"SELECT name FROM interface WHERE id IN (SELECT interface FROM month)"
                    " ORDER BY name"_s)) {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    }
    QStringList names;
    while (query.next())
        names << query.value(0).toString();
    return names;
}

std::optional<std::vector<TStoredAdapter>> THistoryStore::StoredAdapters()
{
    if (!Connection && !Open())
        return std::nullopt;
    QSqlQuery query(Connection->Database);
    query.setForwardOnly(true);
    if (!query.exec(u"SELECT name, hwaddr, loopback, boot_id, link_index, rx_counter,"
                    " tx_counter, read_at FROM interface ORDER BY name"_s)) {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    }
    std::vector<TStoredAdapter> adapters;
    while (query.next()) {
        TStoredAdapter adapter{query.value(0).toString(), query.value(1).toString(),
                               query.value(2).toLongLong() != 0, std::nullopt};
        const qint64 readAt = query.value(7).toLongLong();
        // read_at 0 marks no baseline, as written by a release and by the column defaults; the
        // counters are then ignored.
        if (readAt != 0)
            adapter.Baseline = TAdapterBaseline{
                query.value(3).toString(), uint32_t(query.value(4).toLongLong()),
                quint64(query.value(5).toLongLong()), quint64(query.value(6).toLongLong()),
                QDateTime::fromMSecsSinceEpoch(readAt, Qt::UTC)};
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::optional<TSaveTimes> THistoryStore::SaveTimes()
{
    if (!Connection && !Open())
        return std::nullopt;
    QSqlQuery query(Connection->Database);
    query.setForwardOnly(true);
    const auto failed = [&] {
        Error = u"Unable to read %1: %2"_s.arg(Name, Reason(query.lastError()));
        return std::nullopt;
    };
    if (!query.exec(u"SELECT name, value FROM info WHERE name IN ('last_save', 'trusted_time')"_s))
        return failed();
    TSaveTimes times;
    while (query.next()) {
        bool isNumber = false;
        const qint64 at = query.value(1).toString().toLongLong(&isNumber);
        // A value that is not a number leaves that time invalid, which sends the code to the
        // fallback below.
        const QDateTime value
            = isNumber ? QDateTime::fromMSecsSinceEpoch(at, Qt::UTC) : QDateTime();
        (query.value(0).toString() == u"last_save"_s ? times.LastSave : times.Trusted) = value;
    }
    if (query.lastError().isValid())
        return failed();
    if (times.LastSave.isValid() && times.Trusted.isValid())
        return times;
    // Written before the times were stored: its last save is the latest of its baselines, or
    // happened on its latest day.
    if (!query.exec(u"SELECT (SELECT MAX(read_at) FROM interface), (SELECT MAX(date) FROM day)"_s)
        || !query.next())
        return failed();
    // MAX over an empty table gives NULL, read as 0: with no baseline and no day, last stays
    // invalid.
    const qint64 readAt = query.value(0).toLongLong();
    const QDate day = DayFromStored(query.value(1).toLongLong());
    QDateTime last;
    if (readAt > 0)
        last = QDateTime::fromMSecsSinceEpoch(readAt, Qt::UTC);
    else if (day.isValid())
        last = day.startOfDay().toUTC();
    return TSaveTimes{last, last};
}

std::optional<QString> THistoryStore::SetAsideAndCreate(const QDateTime &now)
{
    // Refused while the store is open or not meant for writing; the new name carries the given
    // time to the second, and a name already taken is refused rather than overwritten.
    if (Mode != TMode::ReadWrite || Connection) {
        Error = u"%1 is in use and is not set aside"_s.arg(Name);
        return std::nullopt;
    }
    const QString aside = Name + u".damaged-"_s + now.toString(u"yyyyMMdd-HHmmss"_s);
    if (QFileInfo::exists(aside) || !QFile::rename(Name, aside)) {
        Error = u"Unable to rename %1 to %2"_s.arg(Name, aside);
        return std::nullopt;
    }
    // Its journal files go with it, so that SQLite never applies them to the new file.
    for (const QString &suffix : {u"-wal"_s, u"-shm"_s, u"-journal"_s}) {
        // Side files that are missing are skipped; these renames' results are not checked.
        if (QFileInfo::exists(Name + suffix))
            QFile::rename(Name + suffix, aside + suffix);
    }
    // Creates an empty file in the old one's place; the aside name is returned either way, and
    // IsOpen and LastError tell whether this open worked.
    Open();
    return aside;
}
