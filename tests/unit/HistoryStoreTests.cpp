/*
 * Tests THistoryStore against a real SQLite file: summing of day and month rows, saturation at
 * 2^63 - 1, adapter details and baselines, save times, pruning, migration from older schemas,
 * refusal of damaged or foreign files, read-only and locked files, a full disk and the durability
 * of each commit. Tests open stores on the fixture's path, write with Save batches and read back
 * through the row queries, often checking the file itself with a separate TOtherConnection.
 * TLogSyncCounter replaces the process's default SQLite file system to count syncs of write-ahead
 * logs. Many failure tests compare file bytes and directory entries before and after to show that
 * the file was left untouched.
 */
#include "history/HistoryStore.h"

#include "HistoryFixture.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <memory>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// The largest value a signed 64-bit SQLite integer holds; the tests below show stored counts
// clamped to it.
constexpr quint64 Int64Max = quint64(std::numeric_limits<qint64>::max());

const QDate Dec16(2026, 12, 16);
const QDate Dec17(2026, 12, 17);

class THistoryStoreTest : public THistoryFileTest
{
protected:
    // ReadWrite with a short busy timeout, so lock tests fail fast instead of waiting. EXPECT
    // rather than ASSERT lets the caller go on and report later failures.
    std::unique_ptr<THistoryStore> OpenStore(int busyTimeoutMs = 50)
    {
        auto store = std::make_unique<THistoryStore>(Path(), THistoryStore::TMode::ReadWrite,
                                                     busyTimeoutMs);
        EXPECT_TRUE(store->Open()) << store->LastError().toStdString();
        return store;
    }

    static THistoryBatch Additions(std::vector<TUsageAddition> additions)
    {
        THistoryBatch batch;
        batch.Additions = std::move(additions);
        return batch;
    }

    // A store with a few hundred rows, closed, so that its file spans several pages.
    void FillAndClose()
    {
        // 400 daily rows going back from Dec16 over many months; later tests compare the count
        // 400.
        auto store = OpenStore();
        std::vector<TUsageAddition> additions;
        for (int day = 0; day < 400; ++day)
            additions.push_back({u"eth0"_s, Dec16.addDays(-day), quint64(day) * 1000, 7});
        ASSERT_TRUE(store->Save(Additions(additions)));
    }
};

// While it lives, the default file system of every SQLite connection in the process (Qt's
// driver uses the same library) passes each call through and counts the syncs of write-ahead
// logs: what a power cut cannot take has been synced.
class TLogSyncCounter
{
public:
    // Copies the current default VFS, renames the copy, makes each file slot hold a TFile followed
    // by the base VFS's own file object, and registers the copy as the default (second argument
    // 1). SQLite picks the VFS when a connection opens, so only connections opened while this
    // object lives are counted.
    TLogSyncCounter()
        : Base(sqlite3_vfs_find(nullptr))
        , Vfs(*Base)
    {
        Vfs.zName = "orvalis-test-log-syncs";
        // SQLite allocates szOsFile bytes per open file; Open places the base's file object right
        // after TFile inside that space.
        Vfs.szOsFile = int(sizeof(TFile)) + Base->szOsFile;
        Vfs.pAppData = this;
        Vfs.xOpen = &Open;
        sqlite3_vfs_register(&Vfs, 1);
    }
    // Restores the base as the default. Connections using the wrapper must close first, which is
    // why tests declare the counter before the store.
    ~TLogSyncCounter()
    {
        sqlite3_vfs_unregister(&Vfs);
        sqlite3_vfs_register(Base, 1);
    }
    TLogSyncCounter(const TLogSyncCounter &) = delete;
    TLogSyncCounter &operator=(const TLogSyncCounter &) = delete;

    int LogSyncs = 0;

private:
    // sqlite3_file comes first so that the pointer SQLite hands over can be cast to a TFile.
    struct TFile
    {
        sqlite3_file File;
        sqlite3_file *Real;
        TLogSyncCounter *Counter;
        // Set when SQLite opened the file as a write-ahead log, so only log syncs are counted.
        bool Log;
    };
    static sqlite3_file *Real(sqlite3_file *file) { return reinterpret_cast<TFile *>(file)->Real; }

    // Fills in the wrapper's fields, opens the real file in the space after TFile, and installs
    // the forwarding methods only on success; SQLite calls xClose after a failed open only when
    // pMethods is non-null, so null avoids closing a real file that never opened.
    static int Open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags,
                    int *outFlags)
    {
        auto *const self = static_cast<TLogSyncCounter *>(vfs->pAppData);
        auto *const mine = reinterpret_cast<TFile *>(file);
        mine->Real = reinterpret_cast<sqlite3_file *>(mine + 1);
        mine->Counter = self;
        mine->Log = (flags & SQLITE_OPEN_WAL) != 0;
        const int result = self->Base->xOpen(self->Base, name, mine->Real, flags, outFlags);
        mine->File.pMethods = result == SQLITE_OK ? &Methods : nullptr;
        return result;
    }

    // Version 3 of the method table, so the shared-memory and memory-map entries are included.
    // Each entry forwards to the real file, and the sync entry also counts log syncs.
    static inline const sqlite3_io_methods Methods = {
        3,
        [](sqlite3_file *f) { return Real(f)->pMethods->xClose(Real(f)); },
        [](sqlite3_file *f, void *data, int amount, sqlite3_int64 offset) {
            return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
        },
        [](sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset) {
            return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
        },
        [](sqlite3_file *f, sqlite3_int64 size) {
            return Real(f)->pMethods->xTruncate(Real(f), size);
        },
        [](sqlite3_file *f, int flags) {
            auto *const mine = reinterpret_cast<TFile *>(f);
            if (mine->Log)
                ++mine->Counter->LogSyncs;
            return Real(f)->pMethods->xSync(Real(f), flags);
        },
        [](sqlite3_file *f, sqlite3_int64 *size) {
            return Real(f)->pMethods->xFileSize(Real(f), size);
        },
        [](sqlite3_file *f, int lock) { return Real(f)->pMethods->xLock(Real(f), lock); },
        [](sqlite3_file *f, int lock) { return Real(f)->pMethods->xUnlock(Real(f), lock); },
        [](sqlite3_file *f, int *out) {
            return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
        },
        [](sqlite3_file *f, int op, void *arg) {
            return Real(f)->pMethods->xFileControl(Real(f), op, arg);
        },
        [](sqlite3_file *f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
        [](sqlite3_file *f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
        [](sqlite3_file *f, int region, int size, int extend, void volatile **out) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        },
        [](sqlite3_file *f, int offset, int n, int flags) {
            return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
        },
        [](sqlite3_file *f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
        [](sqlite3_file *f, int deleteFlag) {
            return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
        },
        [](sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
            return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
        },
        [](sqlite3_file *f, sqlite3_int64 offset, void *page) {
            return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
        },
    };

    // The VFS that was the default at construction; it does the real work and becomes the default
    // again on destruction.
    sqlite3_vfs *Base;
    // The renamed copy SQLite uses while the counter lives; pAppData leads back to this object.
    sqlite3_vfs Vfs;
};

// "A power cut loses at most a minute": each save's commit is on the disk when Save returns.
TEST_F(THistoryStoreTest, EachSaveSyncsItsCommitBeforeItReturns)
{
    // Declared before the store so the counter outlives the store's connection.
    TLogSyncCounter counter;
    auto store = OpenStore();
    for (int save = 1; save <= 3; ++save) {
        const int before = counter.LogSyncs;
        ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 100, 10}})));
        // At least one log sync must happen inside each Save, not later.
        EXPECT_GT(counter.LogSyncs, before) << "save " << save;
    }
}

// A new file is in WAL mode and records the current schema version in its info table.
TEST_F(THistoryStoreTest, ANewFileIsVersionedAndWriteAhead)
{
    OpenStore();
    TOtherConnection other(Path());
    EXPECT_EQ(other.Value(u"PRAGMA journal_mode"_s), u"wal"_s);
    EXPECT_EQ(other.Value(u"SELECT value FROM info WHERE name = 'schema_version'"_s),
              QString::number(THistoryStore::SchemaVersion));
}

TEST_F(THistoryStoreTest, SumsDaysAndMonthsOverSaves)
{
    auto store = OpenStore();
    THistoryBatch first = Additions({{u"eth0"_s, Dec16, 100, 10},
                                     {u"eth0"_s, Dec17, 5, 6},
                                     {u"wlan0"_s, Dec16, 1, 2},
                                     {u"lo"_s, Dec16, 1000, 1000},
                                     {u"eth0"_s, QDate(2027, 1, 1), 3, 4}});
    // lo is marked loopback: its rows show per adapter but not in RowsOfAll, whose Dec16 row is
    // 101 + 1 = 102 received and 11 + 2 = 13 sent.
    first.Adapters.push_back({u"lo"_s, {}, true, std::nullopt});
    ASSERT_TRUE(store->Save(first));
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));

    // The two saves add up on Dec16: 100 + 1 = 101 received, 10 + 1 = 11 sent.
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 101, 11},
                                      {u"eth0"_s, Dec17, 5, 6},
                                      {u"eth0"_s, QDate(2027, 1, 1), 3, 4}}));
    // Ordered by month, then adapter name. December's eth0 is 101 + 5 = 106 and 11 + 6 = 17; the
    // January day makes a month of its own.
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Months),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 1), 106, 17},
                                      {u"lo"_s, QDate(2026, 12, 1), 1000, 1000},
                                      {u"wlan0"_s, QDate(2026, 12, 1), 1, 2},
                                      {u"eth0"_s, QDate(2027, 1, 1), 3, 4}}));
    // The loopback's traffic never leaves the machine: it is not in the sum.
    EXPECT_EQ(store->RowsOfAll(TUsagePeriod::Days),
              (std::vector<TUsageRow>{
                  {{}, Dec16, 102, 13}, {{}, Dec17, 5, 6}, {{}, QDate(2027, 1, 1), 3, 4}}));
    // Every adapter with any row, loopback included, sorted by name.
    EXPECT_EQ(store->AdaptersWithHistory(), (QStringList{u"eth0"_s, u"lo"_s, u"wlan0"_s}));
    // An unknown adapter gives a present but empty result, not a failure.
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth9"_s), std::vector<TUsageRow>{});
}

TEST_F(THistoryStoreTest, LargeCountsStayExactAndSaturate)
{
    auto store = OpenStore();
    const quint64 beyondDoubles = (quint64(1) << 53) + 1;
    // eth0's sent starts one below the maximum so that adding 10 overflows it; eth1's received
    // starts at the maximum.
    ASSERT_TRUE(store->Save(Additions(
        {{u"eth0"_s, Dec16, beyondDoubles, Int64Max - 1}, {u"eth1"_s, Dec16, Int64Max, 0}})));
    ASSERT_TRUE(
        store->Save(Additions({{u"eth0"_s, Dec16, 0, 10}, {u"eth1"_s, Dec16, ~quint64(0), 1}})));
    // Both clamp at Int64Max: eth0 sent Int64Max - 1 + 10 and eth1 received Int64Max + (2^64 - 1).
    // eth0's 2^53 + 1 stays exact.
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Days),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, beyondDoubles, Int64Max},
                                      {u"eth1"_s, Dec16, Int64Max, 1}}));
    // The sum over adapters goes past Int64Max (Int64Max + 2^53 + 1 received, Int64Max + 1 sent),
    // so the total is not clamped to the stored limit.
    EXPECT_EQ(store->RowsOfAll(TUsagePeriod::Days),
              (std::vector<TUsageRow>{{{}, Dec16, Int64Max + beyondDoubles, Int64Max + 1}}));
}

TEST_F(THistoryStoreTest, AdaptersKeepTheirDetailsAndWhole64BitBaselines)
{
    auto store = OpenStore();
    // 2^64 - 1 and 2^63 + 5 do not fit a signed 64-bit column, so reading them back equal shows
    // all 64 bits survive.
    const TAdapterBaseline baseline{u"3f1c"_s, 7, ~quint64(0), (quint64(1) << 63) + 5,
                                    QDateTime::fromMSecsSinceEpoch(1'797'000'000'123)};
    THistoryBatch batch;
    batch.Adapters
        = {{u"eth0"_s, u"00:1a:2b:3c:4d:05"_s, false, baseline}, {u"lo"_s, {}, true, std::nullopt}};
    ASSERT_TRUE(store->Save(batch));
    // Details without a baseline change the details and keep the baseline.
    batch.Adapters = {{u"eth0"_s, u"00:1a:2b:3c:4d:06"_s, false, std::nullopt}};
    ASSERT_TRUE(store->Save(batch));

    // Reopening makes the check read from the file rather than from anything the store keeps in
    // memory.
    store.reset();
    store = OpenStore();
    EXPECT_EQ(store->StoredAdapters(),
              (std::vector<TStoredAdapter>{{u"eth0"_s, u"00:1a:2b:3c:4d:06"_s, false, baseline},
                                           {u"lo"_s, {}, true, std::nullopt}}));
    // Neither has traffic yet.
    EXPECT_EQ(store->AdaptersWithHistory(), QStringList());
}

// The times of the last save, and what stands for them in a file written before they were kept:
// the latest baseline's reading, or the start of the latest day.
TEST_F(THistoryStoreTest, TheTimesOfTheLastSaveAndOfAFileWrittenBeforeThem)
{
    auto store = OpenStore();
    EXPECT_EQ(store->SaveTimes(), TSaveTimes()) << "a new file";
    // Three days written out of date order.
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, QDate(2026, 12, 14), 1, 1},
                                       {u"eth0"_s, Dec16, 1, 1},
                                       {u"eth0"_s, QDate(2026, 12, 15), 1, 1}})));
    const QDateTime dec16 = Dec16.startOfDay();
    // With no times or baselines saved, both times are the start of the latest day with rows,
    // whatever the order of writing.
    EXPECT_EQ(store->SaveTimes(), (TSaveTimes{dec16, dec16}));

    const QDateTime read1 = QDateTime(Dec17, QTime(9, 0)), read2 = QDateTime(Dec17, QTime(10, 0));
    THistoryBatch batch;
    batch.Adapters = {{u"eth0"_s, {}, false, TAdapterBaseline{u"b"_s, 2, 5, 5, read2}},
                      {u"eth1"_s, {}, false, TAdapterBaseline{u"b"_s, 3, 5, 5, read1}}};
    ASSERT_TRUE(store->Save(batch));
    // The latest baseline reading (eth0's read2, not eth1's earlier read1) fills both times.
    EXPECT_EQ(store->SaveTimes(), (TSaveTimes{read2, read2}));

    batch = {};
    // Explicit times are kept as given and survive reopening.
    batch.Times = TSaveTimes{QDateTime(Dec17, QTime(11, 0)), read1};
    ASSERT_TRUE(store->Save(batch));
    store.reset();
    EXPECT_EQ(OpenStore()->SaveTimes(), batch.Times);
}

TEST_F(THistoryStoreTest, PruningRemovesOldDaysAndKeepsEveryMonth)
{
    auto store = OpenStore();
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, QDate(2023, 12, 15), 1, 1},
                                       {u"eth0"_s, QDate(2023, 12, 16), 2, 2},
                                       {u"eth0"_s, Dec16, 3, 3}})));
    THistoryBatch prune;
    // Day rows before the cut go; the one on the cut date stays.
    prune.PruneBefore = QDate(2023, 12, 16);
    ASSERT_TRUE(store->Save(prune));
    EXPECT_EQ(
        store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s),
        (std::vector<TUsageRow>{{u"eth0"_s, QDate(2023, 12, 16), 2, 2}, {u"eth0"_s, Dec16, 3, 3}}));
    // December's month keeps 1 + 2 = 3 from both days, including the pruned one.
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Months, u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2023, 12, 1), 3, 3},
                                      {u"eth0"_s, QDate(2026, 12, 1), 3, 3}}));
}

// The first layout had no baselines.
void WriteFirstSchema(const QString &fileName)
{
    // Builds a version-1 file by hand, with no baseline columns and no application tables; dates
    // are stored as yyyymmdd and yyyymm integers.
    TOtherConnection old(fileName);
    old.Exec({u"PRAGMA journal_mode = WAL"_s,
              u"CREATE TABLE info (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"_s,
              u"CREATE TABLE interface (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
              " hwaddr TEXT NOT NULL DEFAULT '', loopback INTEGER NOT NULL DEFAULT 0)"_s,
              u"CREATE TABLE day (interface INTEGER NOT NULL, date INTEGER NOT NULL,"
              " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (interface, date))"
              " WITHOUT ROWID"_s,
              u"CREATE TABLE month (interface INTEGER NOT NULL, date INTEGER NOT NULL,"
              " rx INTEGER NOT NULL, tx INTEGER NOT NULL, PRIMARY KEY (interface, date))"
              " WITHOUT ROWID"_s,
              u"INSERT INTO info VALUES ('schema_version', '1')"_s,
              u"INSERT INTO interface (id, name, hwaddr) VALUES (1, 'eth0', '00:1a:2b:3c:4d:05')"_s,
              u"INSERT INTO day VALUES (1, 20261216, 100, 10)"_s,
              u"INSERT INTO month VALUES (1, 202612, 100, 10)"_s});
}

TEST_F(THistoryStoreTest, AFileOfTheFirstSchemaIsReadAsItIsAndMigratedForWriting)
{
    WriteFirstSchema(Path());

    // A ReadOnly store reads the old layout without migrating it, as the unchanged version value
    // shows.
    THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
    ASSERT_TRUE(reader.Open()) << reader.LastError().toStdString();
    EXPECT_EQ(reader.RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 100, 10}}));
    EXPECT_EQ(TOtherConnection(Path()).Value(u"SELECT value FROM info"_s), u"1"_s);

    // Opening ReadWrite migrates to version 3 at once, before any save.
    auto store = OpenStore();
    EXPECT_EQ(TOtherConnection(Path()).Value(u"SELECT value FROM info"_s), u"3"_s);
    THistoryBatch batch = Additions({{u"eth0"_s, Dec16, 1, 1}});
    const TAdapterBaseline baseline{u"b"_s, 2, 300, 30, QDateTime::fromSecsSinceEpoch(1)};
    batch.Adapters = {{u"eth0"_s, u"00:1a:2b:3c:4d:05"_s, false, baseline}};
    ASSERT_TRUE(store->Save(batch)) << store->LastError().toStdString();
    // The old 100 and 10 plus 1 and 1 give 101 and 11 for the month.
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Months, u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 1), 101, 11}}));
    EXPECT_EQ(store->StoredAdapters(),
              (std::vector<TStoredAdapter>{{u"eth0"_s, u"00:1a:2b:3c:4d:05"_s, false, baseline}}));
}

TEST_F(THistoryStoreTest, RefusedFilesAreNeitherWrittenNorReplaced)
{
    const struct
    {
        const char *what;
        std::function<void()> make;
        QString says;
    } cases[] = {
        {"bytes that are no database", [this] { WriteBytes(Path(), QByteArray(8192, '\x5a')); },
         u"cannot be read: it is damaged"_s},
        {"a damaged page",
         [this] {
             FillAndClose();
             // Overwrites 512 bytes inside the filled file, leaving its first 4096 bytes as they
             // were.
             WriteBytes(Path(), QByteArray(512, '\x5a'), 4096 + 8);
         },
         u"cannot be read: it is damaged"_s},
        {"a newer version",
         [this] {
             FillAndClose();
             // A schema version one above the highest this store knows.
             TOtherConnection(Path()).Exec(
                 {u"UPDATE info SET value = '4' WHERE name = 'schema_version'"_s});
         },
         u"was written by a newer Orvalis (history version 4, this one knows up to 3)"_s},
        {"another program's database",
         [this] {
             // A valid SQLite database without the store's tables.
             TOtherConnection(Path()).Exec(
                 {u"CREATE TABLE notes (text TEXT)"_s, u"INSERT INTO notes VALUES ('mine')"_s});
         },
         u"is not a usage history of Orvalis"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path());
        c.make();
        const QByteArray before = Bytes(Path());
        const QStringList entries = Entries();
        {
            // ReadWrite, the mode that would otherwise create or migrate.
            THistoryStore store(Path(), THistoryStore::TMode::ReadWrite, 50);
            EXPECT_FALSE(store.Open());
            // After a failed Open, saving and reading fail too instead of opening again.
            EXPECT_FALSE(store.Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
            EXPECT_FALSE(store.RowsOfAll(TUsagePeriod::Days));
            EXPECT_TRUE(store.LastError().startsWith(Path())) << store.LastError().toStdString();
            EXPECT_TRUE(store.LastError().contains(c.says)) << store.LastError().toStdString();
            // The message starts with the path, ends with this phrase and is one line.
            EXPECT_TRUE(store.LastError().endsWith(u"; it is left as it is"_s));
            EXPECT_FALSE(store.LastError().contains(u'\n'));
        }
        EXPECT_EQ(Bytes(Path()), before);
        EXPECT_EQ(Entries(), entries);
    }
}

TEST_F(THistoryStoreTest, ADamagedFileIsSetAsideOnlyOnTheUsersWord)
{
    WriteBytes(Path(), QByteArray(8192, '\x5a'));
    // A stale log beside the damaged file must move with it.
    WriteBytes(Path() + u"-wal"_s, "stale");
    THistoryStore store(Path(), THistoryStore::TMode::ReadWrite, 50);
    ASSERT_FALSE(store.Open());

    // The aside name is the path, then .damaged-, then the given local time as yyyyMMdd-HHmmss;
    // the store is then open on a new file.
    const auto aside = store.SetAsideAndCreate(At(2026, 12, 16, 9, 5, 7));
    ASSERT_TRUE(aside) << store.LastError().toStdString();
    EXPECT_EQ(*aside, Path() + u".damaged-20261216-090507"_s);
    EXPECT_EQ(Bytes(*aside), QByteArray(8192, '\x5a'));
    EXPECT_EQ(Bytes(*aside + u"-wal"_s), "stale");
    EXPECT_TRUE(store.IsOpen());
    EXPECT_TRUE(store.Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
    // A store in use is never set aside.
    EXPECT_FALSE(store.SetAsideAndCreate(At(2026, 12, 16, 9, 6)));
    EXPECT_TRUE(QFileInfo::exists(Path()));
}

TEST_F(THistoryStoreTest, AReadOnlyFileIsReadAndNeverWrittenEvenByRoot)
{
    FillAndClose();
    // 0444 allows reading and no writing; root is not stopped by these bits, so the refusal seen
    // below cannot come from a failing write alone.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0444), 0);
    const QByteArray before = Bytes(Path());
    {
        THistoryStore store(Path(), THistoryStore::TMode::ReadWrite, 50);
        ASSERT_TRUE(store.Open());
        // Open succeeds for reading, while IsWritable and LastError already report the read-only
        // state.
        EXPECT_FALSE(store.IsWritable());
        EXPECT_EQ(store.LastError(), u"Unable to write to %1: it is read-only"_s.arg(Path()));
        EXPECT_EQ(store.RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s)->size(), 400u);
        EXPECT_FALSE(store.Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
        EXPECT_EQ(store.LastError(), u"Unable to write to %1: it is read-only"_s.arg(Path()));
    }
    EXPECT_EQ(Bytes(Path()), before);

    // Once the user allows it, the same store writes without being opened again.
    THistoryStore store(Path(), THistoryStore::TMode::ReadWrite, 50);
    ASSERT_TRUE(store.Open());
    // The mode changes after Open, and the next Save writes through the same store.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0644), 0);
    EXPECT_TRUE(store.Save(Additions({{u"eth0"_s, Dec16, 1, 1}})))
        << store.LastError().toStdString();
    EXPECT_EQ(store.LastError(), QString());
    // The last eth0 day had 0 received and 7 sent from FillAndClose; adding 1 and 1 gives 1 and 8.
    EXPECT_EQ(store.RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s)->back(),
              (TUsageRow{u"eth0"_s, Dec16, 1, 8}));
}

TEST_F(THistoryStoreTest, ALockHeldByAnotherConnectionFailsTheSaveAndNotTheReading)
{
    auto store = OpenStore(50);
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
    {
        TOtherConnection other(Path());
        // BEGIN IMMEDIATE takes and keeps the write lock; the uncommitted delete is invisible to
        // the store's reads.
        other.Exec({u"BEGIN IMMEDIATE"_s, u"DELETE FROM day"_s});
        // The save waits out the 50 ms busy timeout, then fails.
        EXPECT_FALSE(store->Save(Additions({{u"eth0"_s, Dec16, 5, 5}})));
        EXPECT_EQ(store->LastError(),
                  u"Unable to write to %1: it is locked by another program"_s.arg(Path()));
        // Reading still works during the other write and sees the committed row.
        EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s),
                  (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 1, 1}}));
        other.Exec({u"ROLLBACK"_s});
    }
    // After the rollback the same store saves again and clears LastError: 1 + 5 = 6.
    EXPECT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 5, 5}})));
    EXPECT_EQ(store->LastError(), QString());
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 6, 6}}));
}

TEST_F(THistoryStoreTest, ASaveIsOneTransaction)
{
    auto store = OpenStore();
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
    // A failure late in the save, after the adapters and the first day are written.
    TOtherConnection other(Path());
    // The trigger aborts only the insert for the second day, after the earlier parts of the batch
    // have run.
    other.Exec({u"CREATE TRIGGER refuse BEFORE INSERT ON day WHEN new.date = 20261217"
                " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"_s});
    THistoryBatch batch = Additions({{u"eth0"_s, Dec16, 10, 10}, {u"eth0"_s, Dec17, 20, 20}});
    // A new adapter and a prune in the same batch must be undone as well.
    batch.Adapters = {{u"eth1"_s, {}, false, TAdapterBaseline{u"b"_s, 3, 9, 9, {}}}};
    batch.PruneBefore = Dec16;
    EXPECT_FALSE(store->Save(batch));
    EXPECT_TRUE(store->LastError().contains(u"refused by the test"_s))
        << store->LastError().toStdString();
    // Only the first save's 1 and 1 remain: the Dec16 addition and the prune were rolled back.
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Months),
              (std::vector<TUsageRow>{{u"eth0"_s, QDate(2026, 12, 1), 1, 1}}));
    // Only eth0 is in the interface table: eth1 was not kept.
    EXPECT_EQ(other.Value(u"SELECT count(*) FROM interface"_s), u"1"_s);

    other.Exec({u"DROP TRIGGER refuse"_s});
    // The same batch succeeds without the trigger: Dec16 1 + 10 = 11, and pruning before Dec16
    // removes nothing.
    ASSERT_TRUE(store->Save(batch));
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Days),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 11, 11}, {u"eth0"_s, Dec17, 20, 20}}));
}

TEST_F(THistoryStoreTest, AFullDiskFailsTheSaveAndLosesNothing)
{
    auto store = OpenStore();
    ASSERT_TRUE(store->Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
    std::vector<TUsageAddition> many;
    for (int day = 0; day < 3000; ++day)
        many.push_back({u"eth%1"_s.arg(day % 20), Dec16.addDays(-day / 20), 1, 1});

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring it makes
    // the write fail with an error instead.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // The limit is the current size of the larger of the two files, so the save cannot grow them
    // much.
    small.rlim_cur
        = rlim_t(std::max(QFileInfo(Path()).size(), QFileInfo(Path() + u"-wal"_s).size()));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = store->Save(Additions(many));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);

    EXPECT_FALSE(saved);
    EXPECT_TRUE(store->LastError().startsWith(u"Unable to write to %1: "_s.arg(Path())))
        << store->LastError().toStdString();
    // Still one row: the failed save lost nothing and added nothing.
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Days)->size(), 1u);
    // With the limit lifted, the same store saves all 3000 rows.
    ASSERT_TRUE(store->Save(Additions(many))) << store->LastError().toStdString();
    EXPECT_EQ(store->RowsOfEachAdapter(TUsagePeriod::Days)->size(), 3000u);
}

TEST_F(THistoryStoreTest, StoresOnOneFileEachHaveTheirOwnConnection)
{
    auto writer = OpenStore();
    auto page = OpenStore();
    // A third store on the same file, read-only.
    THistoryStore report(Path(), THistoryStore::TMode::ReadOnly);
    ASSERT_TRUE(report.Open());
    ASSERT_TRUE(writer->Save(Additions({{u"eth0"_s, Dec16, 4, 2}})));
    const std::vector<TUsageRow> expected{{u"eth0"_s, Dec16, 4, 2}};
    // Both other connections see the writer's commit.
    EXPECT_EQ(page->RowsOfEachAdapter(TUsagePeriod::Days), expected);
    EXPECT_EQ(report.RowsOfEachAdapter(TUsagePeriod::Days), expected);
    // The page going away leaves the writer's connection alone.
    page.reset();
    // Closing one store's connection does not close the others': 4 + 1 = 5, 2 + 1 = 3.
    EXPECT_TRUE(writer->Save(Additions({{u"eth0"_s, Dec16, 1, 1}})));
    EXPECT_EQ(report.RowsOfEachAdapter(TUsagePeriod::Days),
              (std::vector<TUsageRow>{{u"eth0"_s, Dec16, 5, 3}}));
}

// Days and months are stored as decimal yyyymmdd and yyyymm integers; a month reads back as its
// first day.
TEST(StoredDateTest, DaysAndMonthsAreReadableIntegers)
{
    EXPECT_EQ(StoredDay(QDate(2028, 2, 29)), 20280229);
    EXPECT_EQ(StoredMonth(QDate(2028, 2, 29)), 202802);
    EXPECT_EQ(DayFromStored(20280229), QDate(2028, 2, 29));
    EXPECT_EQ(MonthFromStored(202802), QDate(2028, 2, 1));
}

} // namespace

TEST_F(THistoryStoreTest, ApplicationsKeepDaysAndMonthsBesideTheAdapters)
{
    auto store = OpenStore();
    const QDate nov30(2026, 11, 30);
    THistoryBatch first;
    // The Other application has a null key.
    first.AppAdditions = {{u"org.example.Browser"_s, u"Browser"_s, nov30, 100, 10},
                          {u"org.example.Browser"_s, u"Browser"_s, Dec16, 5, 1},
                          {QString(), u"Other"_s, Dec16, 7, 7}};
    ASSERT_TRUE(store->Save(first)) << store->LastError().toStdString();
    // A second save adds to the same day, renames the application, saturates at 2^63 - 1.
    THistoryBatch second;
    // Adding 2^64 - 1 and then 10 to big.service clamps its day at 2^63 - 1.
    second.AppAdditions = {
        {u"org.example.Browser"_s, u"Web Browser"_s, Dec16, 5, 1},
        {u"service:big.service"_s, u"big.service"_s, Dec16, std::numeric_limits<quint64>::max(), 0},
        {u"service:big.service"_s, u"big.service"_s, Dec16, 10, 0}};
    ASSERT_TRUE(store->Save(second)) << store->LastError().toStdString();

    const quint64 top = quint64(std::numeric_limits<qint64>::max());
    // Ordered by date, then key, with the null key first. Browser's earlier day shows the new name
    // too, so the name follows the application, not the row; Dec16 is 5 + 5 = 10 and 1 + 1 = 2.
    EXPECT_EQ(
        store->RowsOfEachApp(TUsagePeriod::Days),
        (std::vector<TAppHistoryRow>{{u"org.example.Browser"_s, u"Web Browser"_s, nov30, 100, 10},
                                     {QString(), u"Other"_s, Dec16, 7, 7},
                                     {u"org.example.Browser"_s, u"Web Browser"_s, Dec16, 10, 2},
                                     {u"service:big.service"_s, u"big.service"_s, Dec16, top, 0}}));
    // Months follow the same order and the same name.
    EXPECT_EQ(store->RowsOfEachApp(TUsagePeriod::Months),
              (std::vector<TAppHistoryRow>{
                  {u"org.example.Browser"_s, u"Web Browser"_s, QDate(2026, 11, 1), 100, 10},
                  {QString(), u"Other"_s, QDate(2026, 12, 1), 7, 7},
                  {u"org.example.Browser"_s, u"Web Browser"_s, QDate(2026, 12, 1), 10, 2},
                  {u"service:big.service"_s, u"big.service"_s, QDate(2026, 12, 1), top, 0}}));
    // The sums of a span: from its first day on, one row per application, in 64 bits without
    // a sign (a stored day holds at most 2^63 - 1).
    second.AppAdditions = {{u"service:big.service"_s, u"big.service"_s, Dec16.addDays(1), 1, 0}};
    // One more unit for big.service on the next day.
    ASSERT_TRUE(store->Save(second));
    // Each row's period is the span's first day. Browser's November day is outside the span.
    // big.service reaches top + 1, beyond what one stored day holds.
    EXPECT_EQ(store->AppTotalsSince(QDate(2026, 12, 1)),
              (std::vector<TAppHistoryRow>{
                  {QString(), u"Other"_s, QDate(2026, 12, 1), 7, 7},
                  {u"org.example.Browser"_s, u"Web Browser"_s, QDate(2026, 12, 1), 10, 2},
                  {u"service:big.service"_s, u"big.service"_s, QDate(2026, 12, 1), top + 1, 0}}));
    // A span starting after every row gives an empty result.
    EXPECT_EQ(store->AppTotalsSince(Dec16.addDays(2)), std::vector<TAppHistoryRow>{});
    // The adapters' rows are untouched by all of it.
    EXPECT_EQ(store->RowsOfAll(TUsagePeriod::Days), std::vector<TUsageRow>{});

    // Pruning takes the applications' old days too, never their months.
    THistoryBatch prune;
    prune.PruneBefore = QDate(2026, 12, 1);
    ASSERT_TRUE(store->Save(prune));
    // Still three applications, since each has December rows.
    EXPECT_EQ(store->AppTotalsSince(QDate(2000, 1, 1))->size(), 3u);
    EXPECT_EQ(store->RowsOfEachApp(TUsagePeriod::Days)->front().Period, Dec16);
    // Browser's November day was pruned, but its November month remains and still comes first.
    EXPECT_EQ(store->RowsOfEachApp(TUsagePeriod::Months)->front().Period, QDate(2026, 11, 1));
}

// A file of the schema before the applications: the report reads it as it is (no application,
// no error); the program migrates it, keeping every row, and then writes applications.
TEST_F(THistoryStoreTest, AFileWithoutApplicationsIsReadAsItIsAndMigratedKeepingItsRows)
{
    FillAndClose();
    // Dropping the three application tables and setting version 2 gives the layout from before
    // applications.
    TOtherConnection(Path()).Exec({u"DROP TABLE app_day"_s, u"DROP TABLE app_month"_s,
                                   u"DROP TABLE application"_s,
                                   u"UPDATE info SET value = '2' WHERE name = 'schema_version'"_s});
    const QByteArray before = Bytes(Path());
    {
        THistoryStore reader(Path(), THistoryStore::TMode::ReadOnly);
        ASSERT_TRUE(reader.Open()) << reader.LastError().toStdString();
        // Reading a version-2 file gives empty application results and sets no error.
        EXPECT_EQ(reader.RowsOfEachApp(TUsagePeriod::Days), std::vector<TAppHistoryRow>{});
        EXPECT_EQ(reader.AppTotalsSince(Dec16), std::vector<TAppHistoryRow>{});
        EXPECT_TRUE(reader.LastError().isEmpty()) << reader.LastError().toStdString();
    }
    EXPECT_EQ(Bytes(Path()), before);

    // Opening ReadWrite migrates the file to version 3.
    auto store = OpenStore();
    EXPECT_EQ(
        TOtherConnection(Path()).Value(u"SELECT value FROM info WHERE name = 'schema_version'"_s),
        u"3"_s);
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s)->size(), 400u);
    THistoryBatch batch;
    batch.AppAdditions = {{u"org.example.Mail"_s, u"Mail"_s, Dec16, 3, 4}};
    ASSERT_TRUE(store->Save(batch)) << store->LastError().toStdString();
    EXPECT_EQ(store->AppTotalsSince(Dec16),
              (std::vector<TAppHistoryRow>{{u"org.example.Mail"_s, u"Mail"_s, Dec16, 3, 4}}));
    // The adapter rows survive the migration and the application save.
    EXPECT_EQ(store->RowsOfAdapter(TUsagePeriod::Days, u"eth0"_s)->size(), 400u);
}
