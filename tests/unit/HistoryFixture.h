/*
 * Shared helpers for the usage-history tests. It supplies gtest printers for the stored row types,
 * TLocalZone to set the process time zone for a scope, and TOtherConnection to hold a second
 * SQLite connection to the history file as another program would. THistoryFileTest gives each test
 * a temporary folder, the history file's path inside it, and builders for interface-table rows and
 * local times.
 */
#pragma once

#include "history/HistoryStore.h"
#include "platform/IPHelper.h"
#include "support/QtPrinters.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

// gtest calls these PrintTo overloads to show the values of a failed comparison instead of raw
// bytes.
inline void PrintTo(const TUsageRow &row, std::ostream *out)
{
    *out << '{' << row.Adapter.toStdString() << ' '
         << row.Period.toString(Qt::ISODate).toStdString() << ' ' << row.Received << ' ' << row.Sent
         << '}';
}

inline void PrintTo(const TStoredAdapter &adapter, std::ostream *out)
{
    *out << '{' << adapter.Name.toStdString() << ' ' << adapter.HardwareAddress.toStdString()
         << (adapter.Loopback ? " loopback" : "");
    // The baseline is optional and is printed only when present.
    if (const auto &b = adapter.Baseline)
        *out << " boot " << b->BootId.toStdString() << " index " << b->Index << ' ' << b->InOctets
             << ' ' << b->OutOctets << " at "
             << b->ReadAt.toString(Qt::ISODateWithMs).toStdString();
    *out << '}';
}

// The process's local time zone for the life of the object, as TZ sets it.
class TLocalZone
{
public:
    // Records whether TZ was set, and its old value, before overwriting it, so that the destructor
    // can put back exactly what was there.
    explicit TLocalZone(const char *zone)
        : Had(qEnvironmentVariableIsSet("TZ"))
        , Old(qgetenv("TZ"))
    {
        // tzset makes the C library reread TZ, so local-time conversions follow the new zone at
        // once.
        qputenv("TZ", zone);
        ::tzset();
    }
    ~TLocalZone()
    {
        // Unsets TZ when it was absent before, instead of leaving it set to an empty value.
        if (Had)
            qputenv("TZ", Old);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    // Copying is forbidden because each copy would restore TZ again when destroyed.
    TLocalZone(const TLocalZone &) = delete;
    TLocalZone &operator=(const TLocalZone &) = delete;

private:
    bool Had;
    QByteArray Old;
};

// The history's tests run in a zone whose midnight is not UTC's, so that a date taken in UTC
// rather than local time shows; a test may set another for a while.
inline const TLocalZone HistoryTestZone("Europe/Paris");

// A connection of the test's own to the same file, as another program would hold it.
class TOtherConnection
{
public:
    // Count gives every connection a distinct name, because QSqlDatabase registers connections by
    // name and two live objects must not share one.
    explicit TOtherConnection(const QString &fileName)
        : Name(QStringLiteral("test-other-%1").arg(++Count()))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Name);
        database.setDatabaseName(fileName);
        // A busy timeout of zero makes this connection fail at once on a lock instead of waiting.
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        database.open();
    }
    ~TOtherConnection()
    {
        // The handle returned here is a temporary that dies at the end of the statement, so no
        // handle is left open when removeDatabase runs.
        QSqlDatabase::database(Name, false).close();
        QSqlDatabase::removeDatabase(Name);
    }
    TOtherConnection(const TOtherConnection &) = delete;
    TOtherConnection &operator=(const TOtherConnection &) = delete;

    // Runs the statements; fails the test on an error.
    void Exec(const QStringList &statements)
    {
        // Passing false fetches the named connection without trying to open it again.
        QSqlQuery query(QSqlDatabase::database(Name, false));
        // Runs the statements in order and stops at the first one that fails.
        for (const QString &statement : statements)
            ASSERT_TRUE(query.exec(statement))
                << statement.toStdString() << ": " << query.lastError().text().toStdString();
    }
    // The first column of the first row, or nothing.
    std::optional<QString> Value(const QString &statement)
    {
        QSqlQuery query(QSqlDatabase::database(Name, false));
        // Returns nullopt both when the statement fails and when it yields no rows.
        if (!query.exec(statement) || !query.next())
            return std::nullopt;
        return query.value(0).toString();
    }

private:
    // A function-local static counter, shared by all instances and initialised on first use.
    static int &Count()
    {
        static int count = 0;
        return count;
    }
    QString Name;
};

class THistoryFileTest : public ::testing::Test
{
protected:
    // Every test gets its own temporary folder, so history files never carry over between tests.
    QString Path() const { return Folder.filePath(QStringLiteral("usage.sqlite")); }

    QStringList Entries() const
    {
        // Lists files only, hidden ones included, sorted by name.
        return QDir(Folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    static QByteArray Bytes(const QString &fileName)
    {
        QFile file(fileName);
        // An unreadable or missing file reads as empty, the same as an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Writes at the offset given without truncating, so the bytes after the written range stay as
    // they were.
    static void WriteBytes(const QString &fileName, const QByteArray &bytes, qint64 at = 0)
    {
        QFile file(fileName);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(at));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Fills both the 64-bit and the truncated 32-bit counters; for example, 2^32+5000 reads as
    // 5000 through the 32-bit fields. Copies at most one byte less than the name buffer holds.
    // Non-loopback rows get a six-byte address ending in the index, so index 2 gives
    // 00:1a:2b:3c:4d:02.
    static TMibIfRow Row(const char *name, uint32_t index, quint64 inOctets, quint64 outOctets,
                         uint32_t type = IfTypeEthernet)
    {
        TMibIfRow row;
        row.dwIndex = index;
        row.dwType = type;
        row.InOctets64 = inOctets;
        row.OutOctets64 = outOctets;
        row.dwInOctets = uint32_t(inOctets);
        row.dwOutOctets = uint32_t(outOctets);
        std::strncpy(row.Name.data(), name, row.Name.size() - 1);
        if (type != IfTypeLoopback) {
            row.dwPhysAddrLen = 6;
            row.bPhysAddr = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, uint8_t(index), 0, 0};
        }
        return row;
    }

    // Builds a local time that defaults to noon, which keeps the date the same whatever zone is in
    // force.
    static QDateTime At(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
    {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
    }

    // QTemporaryDir deletes the folder and everything in it when the fixture is destroyed.
    QTemporaryDir Folder;
};

inline void PrintTo(const TAppHistoryRow &row, std::ostream *out)
{
    *out << "{" << row.App.toStdString() << " (" << row.Name.toStdString() << "), "
         << row.Period.toString(Qt::ISODate).toStdString() << ", " << row.Received << ", "
         << row.Sent << "}";
}
