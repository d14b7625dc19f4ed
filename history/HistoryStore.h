#pragma once

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

enum class TUsagePeriod { Days, Months };

// Octets of one adapter, or of several summed, in one local calendar day or month.
struct TUsageRow
{
    QString Adapter; // the interface name; empty in a sum over adapters
    QDate Period; // the day, or the first of the month
    quint64 Received = 0;
    quint64 Sent = 0;

    friend bool operator==(const TUsageRow &, const TUsageRow &) = default;
};

// An adapter's last reading as a save stored it: in the same boot and on the same link, the
// kernel's counters went on counting from there while the program was not running.
struct TAdapterBaseline
{
    QString BootId;
    uint32_t Index = 0;
    quint64 InOctets = 0;
    quint64 OutOctets = 0;
    QDateTime ReadAt;

    friend bool operator==(const TAdapterBaseline &, const TAdapterBaseline &) = default;
};

struct TStoredAdapter
{
    QString Name;
    QString HardwareAddress; // "00:1a:2b:3c:4d:05", empty when it has none
    bool Loopback = false;
    std::optional<TAdapterBaseline> Baseline;

    friend bool operator==(const TStoredAdapter &, const TStoredAdapter &) = default;
};

struct TUsageAddition
{
    QString Adapter;
    QDate Day;
    quint64 Received = 0;
    quint64 Sent = 0;
};

// Octets of one application in a local calendar day or month. The application is the key
// that the accounting gives it ("org.example.Browser", "NetworkManager.service"); an empty
// key is "Other", the traffic that no application is known for.
struct TAppUsageAddition
{
    QString App;
    QString Name; // as the user reads it; the latest one is kept
    QDate Day;
    quint64 Received = 0;
    quint64 Sent = 0;

    friend bool operator==(const TAppUsageAddition &, const TAppUsageAddition &) = default;
};

struct TAppHistoryRow
{
    QString App;
    QString Name;
    QDate Period; // the day, the first of the month, or the first day of a sum
    quint64 Received = 0;
    quint64 Sent = 0;

    friend bool operator==(const TAppHistoryRow &, const TAppHistoryRow &) = default;
};

// When the history was saved last, and the time that it trusts: a clock that jumped forward
// moves the first and not the second, and days are pruned against the second.
struct TSaveTimes
{
    QDateTime LastSave; // by the clock of that save; null when nothing was ever saved
    QDateTime Trusted;

    friend bool operator==(const TSaveTimes &, const TSaveTimes &) = default;
};

// What one save writes, in one transaction.
struct THistoryBatch
{
    // The baselines of these adapters are dropped, first: the link that they were read from
    // now goes by another name, which holds its baseline.
    std::vector<QString> Released;
    // Details and baselines of these adapters, created when new. A missing baseline leaves
    // the stored one as it is.
    std::vector<TStoredAdapter> Adapters;
    // Added to their days and to the months of those days; a new adapter is created bare.
    std::vector<TUsageAddition> Additions;
    // Added to the applications' days and months likewise.
    std::vector<TAppUsageAddition> AppAdditions;
    // Days before this one are deleted, the applications' too; none when it is null.
    QDate PruneBefore;
    // Replaces the stored ones when given.
    std::optional<TSaveTimes> Times;
};

// The usage history: one SQLite file (Qt SQL's driver), octets per adapter and local day or
// month, and each adapter's last counters. Every failure is kept as one line in LastError();
// a file that is damaged, of a newer version or not ours is refused and never written.
class THistoryStore
{
public:
    enum class TMode {
        ReadWrite, // creates the file, or migrates an older one
        ReadOnly // the report: never creates, changes or migrates anything
    };

    static constexpr int SchemaVersion = 3;

    explicit THistoryStore(QString fileName, TMode mode = TMode::ReadWrite,
                           int busyTimeoutMs = 250);
    ~THistoryStore();
    THistoryStore(const THistoryStore &) = delete;
    THistoryStore &operator=(const THistoryStore &) = delete;

    // True when the file can be read; an open store stays open, and a failed open is tried
    // again by the next call (every save and query makes one). A file that can be read but
    // not written opens all the same, and says so in LastError().
    bool Open();
    bool IsOpen() const;
    bool IsWritable() const;
    QString FileName() const;
    // The last failure, one line; empty after a successful open or save.
    QString LastError() const;

    // All of the batch in one transaction, or nothing of it and false with LastError(). A
    // file that was read-only is looked at again first.
    bool Save(const THistoryBatch &batch);

    // Oldest first, then by adapter name; only periods with rows.
    std::optional<std::vector<TUsageRow>> RowsOfEachAdapter(TUsagePeriod period);
    std::optional<std::vector<TUsageRow>> RowsOfAdapter(TUsagePeriod period,
                                                        const QString &adapter);
    // Summed over every adapter but the loopback, one row per period; Adapter left empty.
    std::optional<std::vector<TUsageRow>> RowsOfAll(TUsagePeriod period);
    // Every application's rows, oldest first, then by key ("Other", the empty key, first).
    std::optional<std::vector<TAppHistoryRow>> RowsOfEachApp(TUsagePeriod period);
    // Every application's octets summed over the days from first on, one row each (Period:
    // first), sorted by key; sums saturate.
    std::optional<std::vector<TAppHistoryRow>> AppTotalsSince(QDate first);
    // The names of the adapters with history, the loopback among them, sorted.
    std::optional<QStringList> AdaptersWithHistory();
    // Every adapter the store knows, with its baseline, sorted by name.
    std::optional<std::vector<TStoredAdapter>> StoredAdapters();
    // As the last save stored them. A file written before they were stored gives the time of
    // its latest baseline, or the start of its latest day, for both; a file without either
    // gives null times.
    std::optional<TSaveTimes> SaveTimes();

    // Only on the user's word: a file refused as damaged or foreign is renamed to
    // "<name>.damaged-<yyyyMMdd-HHmmss>" (with its journal files) and a new one is created.
    // Returns the name the old file now has, or nothing on failure.
    std::optional<QString> SetAsideAndCreate(const QDateTime &now);

private:
    struct TConnection;

    bool OpenFailed(const QString &message);
    bool Connect(bool readOnly);
    bool OpenReadOnly();
    bool OpenForWriting(bool exists);
    bool CreateOrMigrate(int version);
    void Close();
    struct TStoredRow
    {
        qint64 Interface = 0;
        qint64 Date = 0;
        quint64 Received = 0;
        quint64 Sent = 0;
    };
    std::optional<std::vector<TStoredRow>> ReadRows(TUsagePeriod period, const QString &sql,
                                                    const std::optional<QString> &adapter);
    std::optional<std::vector<TAppHistoryRow>> ReadAppRows(const QString &table, QDate from,
                                                           TUsagePeriod period);
    static std::vector<TUsageRow> UsageRows(TUsagePeriod period,
                                            const std::vector<TStoredRow> &stored,
                                            const QHash<qint64, QString> &names);

    QString Name;
    TMode Mode;
    int BusyTimeoutMs;
    std::unique_ptr<TConnection> Connection;
    bool Writable = false;
    QString Error;
};

// Octet counts add up to the largest count rather than wrap.
inline quint64 AddSaturated(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

// A date as the store keeps it: yyyymmdd for a day, yyyymm for a month.
int StoredDay(QDate day);
int StoredMonth(QDate day);
QDate DayFromStored(qint64 value);
QDate MonthFromStored(qint64 value);
