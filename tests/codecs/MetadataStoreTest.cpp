/*
 * Tests MetadataStore, which keeps per-file metadata records (file facts plus EXIF, IPTC, XMP and
 * ICC blobs) in a SQLite file and finds them by file hash or by path. Records come from
 * makeRecord, are stored, read back and compared field by field with expectSameRecord. RawDb opens
 * a second connection to the same file to count, inspect or damage rows behind the store's back.
 * WarningCapture gathers Qt warnings so a test can count exactly what the store logged during one
 * call. Each test works in its own temporary folder from the fixture.
 */
#include "codecs/MetadataStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

namespace {

// Lower-case hex, the only form verifyChecksum accepts; an upper-cased copy of the same digest
// fails it.
QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Deterministic: the same size and seed always give the same bytes, so a record can be rebuilt
// later from its index alone.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(size, Qt::Uninitialized);
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

// Every field depends only on i and iccSize, so makeRecord(i).fileHash finds the row of record i
// in any later step. The checksum is computed after all four blobs are set; a test that changes a
// blob afterwards must compute it again, as the non-UTF-8 XMP case does.
MetadataRecord makeRecord(int i, int iccSize = 300)
{
    MetadataRecord r;
    r.path = QStringLiteral("/Users/jane/Fotos/Größe %1/IMG_%1.jpg").arg(i);
    r.fileName = QStringLiteral("IMG_%1.jpg").arg(i);
    r.fileHash = sha256Hex("file " + QByteArray::number(i));
    // 5'000'000'000 is above 2^32 (4'294'967'296), so the size only compares equal if it comes
    // back as a 64-bit value.
    r.fileSize = 5'000'000'000LL + i;
    r.width = 4000 + i;
    r.height = 3000;
    r.createdAt = QDateTime(QDate(2023, 3, 26), QTime(1, 30, i % 60));
    r.modifiedAt = QDateTime(QDate(2024, 10, 27), QTime(2, 45, 7), Qt::UTC);
    r.exif = "II*\0" + randomBytes(200, quint32(i));
    r.iptc = QByteArray("\x1C\x02\x74\x00\x04", 5) + "Jane";
    r.xmp = QStringLiteral("<rdf:RDF><dc:creator>Zoë %1</dc:creator></rdf:RDF>").arg(i).toUtf8();
    r.icc = randomBytes(iccSize, quint32(i) + 1000);
    r.checksum = MetadataStore::computeChecksum(r.exif, r.iptc, r.xmp, r.icc);
    return r;
}

// Every field except addedAt, which the store sets itself when the row is written and which the
// source record never has.
void expectSameRecord(const MetadataRecord &a, const MetadataRecord &b)
{
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.fileName, b.fileName);
    EXPECT_EQ(a.fileHash, b.fileHash);
    EXPECT_EQ(a.fileSize, b.fileSize);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.createdAt, b.createdAt);
    EXPECT_EQ(a.modifiedAt, b.modifiedAt);
    EXPECT_EQ(a.exif, b.exif);
    EXPECT_EQ(a.iptc, b.iptc);
    EXPECT_EQ(a.xmp, b.xmp);
    EXPECT_EQ(a.icc, b.icc);
    EXPECT_EQ(a.checksum, b.checksum);
}

// Warnings logged while it lives, from any thread.
class WarningCapture
{
public:
    // Only one capture may live at a time: s_self points at the newest, and the handler it
    // replaced comes back in the destructor.
    WarningCapture()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&WarningCapture::handler);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    // Returns what was gathered since the last take and empties the list, so calling it before an
    // operation leaves only that operation's warnings for the next take.
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        return std::exchange(m_messages, {});
    }

private:
    // Called on whichever thread logs, hence the mutex. Non-warnings, and messages when no capture
    // lives, are dropped rather than passed to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type != QtWarningMsg || !s_self)
            return;
        QMutexLocker lock(&s_self->m_mutex);
        s_self->m_messages.append(message);
    }
    static inline WarningCapture *s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    QMutex m_mutex;
    QStringList m_messages;
};

// A connection of the test's own, beside the store's, for looking at and damaging rows.
class RawDb
{
public:
    // The connection name is fixed, so at most one RawDb may exist at once; the tests close each
    // in its own scope before opening another. Opening a path with no file makes a new empty
    // database there.
    explicit RawDb(const QString &path)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        EXPECT_TRUE(m_db.open());
    }
    // The handle is reset before removeDatabase so that no QSqlDatabase still refers to the
    // connection when it is removed.
    ~RawDb()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Binds are positional, in list order. Returns the first column of the first row, or an
    // invalid QVariant when there is no row; a failed prepare or exec is recorded as a test
    // failure but the test goes on.
    QVariant value(const QString &sql, const QVariantList &binds = {})
    {
        QSqlQuery q(m_db);
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant &b : binds)
            q.addBindValue(b);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q.next() ? q.value(0) : QVariant();
    }
    void exec(const QString &sql, const QVariantList &binds = {}) { value(sql, binds); }
    int rows() { return value(QStringLiteral("SELECT COUNT(*) FROM file_metadata")).toInt(); }

private:
    const QString m_name = QStringLiteral("raw_test_connection");
    QSqlDatabase m_db;
};

// Counts live Qt connections carrying the store's name prefix, so a test can see whether the store
// closes the connections it opened for each thread.
int storeConnectionCount()
{
    int n = 0;
    for (const QString &name : QSqlDatabase::connectionNames())
        n += name.startsWith(QLatin1String("metadataBackup_"));
    return n;
}

class MetadataStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The "store" subfolder does not exist yet, so the store has to create it before opening
        // the file.
        m_dbPath = m_dir.filePath(QStringLiteral("store/metadata_backup.db"));
    }

    QTemporaryDir m_dir;
    QString m_dbPath;
};

TEST_F(MetadataStoreTest, StoresReplacesAndFindsRowsByHashAndPath)
{
    // Away from UTC, a UTC text read back as local time would be hours off.
    const QByteArray oldTz = qgetenv("TZ");
    // tzset makes the C library take up the new TZ at once; the old value, or its absence, is
    // restored at the end.
    qputenv("TZ", "America/New_York");
    tzset();

    MetadataStore store(m_dbPath);
    const MetadataRecord first = makeRecord(1);
    EXPECT_FALSE(store.contains(first.fileHash));
    // The store keeps whole seconds.
    const QDateTime beforeStore = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    store.store(first);
    const QDateTime afterStore = QDateTime::currentDateTimeUtc();
    EXPECT_TRUE(store.contains(first.fileHash));
    MetadataRecord back = store.retrieve(first.fileHash);
    expectSameRecord(back, first);
    EXPECT_EQ(back.addedAt.timeSpec(), Qt::UTC);
    EXPECT_TRUE(beforeStore <= back.addedAt && back.addedAt <= afterStore)
        << qPrintable(back.addedAt.toString(Qt::ISODateWithMs)) << " is not between "
        << qPrintable(beforeStore.toString(Qt::ISODateWithMs)) << " and " << qPrintable(afterStore.toString(Qt::ISODateWithMs));

    // A second store of the same hash replaces the row.
    MetadataRecord second = makeRecord(2);
    // Same hash, other path: the row is replaced, so the first path finds nothing afterwards and
    // the table keeps one row.
    second.fileHash = first.fileHash;
    store.store(second);
    expectSameRecord(store.retrieve(first.fileHash), second);
    expectSameRecord(store.retrieveByPath(second.path), second);
    EXPECT_TRUE(store.retrieveByPath(first.path).fileHash.isEmpty());
    {
        RawDb raw(m_dbPath);
        EXPECT_EQ(raw.rows(), 1);
        // Paths are not kept in the clear.
        EXPECT_FALSE(raw.value(QStringLiteral("SELECT file_path FROM file_metadata")).toString().contains("IMG"));
    }

    // Nothing stored under a hash: the empty record.
    const MetadataRecord missing = store.retrieve(sha256Hex("other"));
    EXPECT_TRUE(missing.fileHash.isEmpty());
    EXPECT_FALSE(store.contains(sha256Hex("other")));

    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(MetadataStoreTest, EmptyBlobsAndTextsStayEmpty)
{
    MetadataStore store(m_dbPath);
    MetadataRecord r;
    r.fileHash = sha256Hex("no metadata");
    r.checksum = MetadataStore::computeChecksum({}, {}, {}, {});
    EXPECT_EQ(r.checksum, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    store.store(r);
    const MetadataRecord back = store.retrieve(r.fileHash);
    EXPECT_EQ(back.fileHash, r.fileHash);
    EXPECT_TRUE(back.exif.isEmpty() && back.iptc.isEmpty() && back.xmp.isEmpty() && back.icc.isEmpty());

    RawDb raw(m_dbPath);
    // coalesce counts NULL as length 0, so each column passes whether the store leaves it NULL or
    // writes an empty value.
    for (const char *column : {"exif_blob", "iptc_blob", "xmp_text", "icc_blob", "file_path"})
        EXPECT_EQ(raw.value(QStringLiteral("SELECT coalesce(length(%1), 0) FROM file_metadata").arg(QLatin1String(column))).toInt(), 0)
            << column;
}

TEST_F(MetadataStoreTest, ChecksumIsSha256OfTheFourBlobsInOrder)
{
    // The four inputs are hashed back to back in the order exif, iptc, xmp, icc, exactly as if
    // they were one concatenated blob.
    EXPECT_EQ(MetadataStore::computeChecksum("a", "b", "c", "d"), sha256Hex("abcd"));
    MetadataRecord r = makeRecord(3);
    EXPECT_TRUE(MetadataStore::verifyChecksum(r));
    // The comparison is case-sensitive: upper-case hex fails, and so does an empty checksum.
    r.checksum = r.checksum.toUpper();
    EXPECT_FALSE(MetadataStore::verifyChecksum(r));
    r.checksum.clear();
    EXPECT_FALSE(MetadataStore::verifyChecksum(r));
}

TEST_F(MetadataStoreTest, DamagedRowsAreReportedNotReturned)
{
    struct Case
    {
        const char *what;
        const char *damage; // SQL run on the row
    };
    // Each damage runs through RawDb after the row was stored, so the row's checksum no longer
    // matches its contents, or is itself malformed.
    const Case cases[] = {
        {"empty checksum", "UPDATE file_metadata SET checksum = ''"},
        {"upper-case checksum", "UPDATE file_metadata SET checksum = upper(checksum)"},
        {"altered blob", "UPDATE file_metadata SET exif_blob = X'0011223344556677'"},
        {"truncated blob", "UPDATE file_metadata SET icc_blob = substr(icc_blob, 1, 20)"},
        {"altered text", "UPDATE file_metadata SET xmp_text = 'QUJD'"},
    };
    MetadataStore store(m_dbPath);
    WarningCapture warnings;
    int i = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const MetadataRecord r = makeRecord(i++);
        store.store(r);
        {
            RawDb raw(m_dbPath);
            raw.exec(QString::fromLatin1(c.damage) + QStringLiteral(" WHERE file_hash = ?"), {r.fileHash});
        }
        // Clears the warnings from storing and damaging, so the next take holds only what the path
        // lookup logged.
        warnings.take();
        // A damaged row is never returned. By path it fails silently, by hash it logs exactly one
        // mismatch naming the hash, and contains still reports the row, since it checks presence,
        // not soundness.
        EXPECT_TRUE(store.retrieveByPath(r.path).fileHash.isEmpty());
        EXPECT_TRUE(warnings.take().filter(QStringLiteral("MetadataStore:")).isEmpty()); // by path: silently
        EXPECT_TRUE(store.retrieve(r.fileHash).fileHash.isEmpty());
        const QStringList logged = warnings.take().filter(QStringLiteral("MetadataStore: checksum mismatch for hash"));
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged.first().contains(r.fileHash));
        EXPECT_TRUE(store.contains(r.fileHash));
    }

    // XMP that is not UTF-8 cannot survive its text column.
    MetadataRecord bad = makeRecord(i);
    // Bytes 0xFF and 0xFE are not valid UTF-8, so the XMP does not come back byte for byte; the
    // checksum is recomputed so the record is sound when stored and fails only on the way back.
    bad.xmp = QByteArray("<x>\xFF\xFE</x>");
    bad.checksum = MetadataStore::computeChecksum(bad.exif, bad.iptc, bad.xmp, bad.icc);
    store.store(bad);
    EXPECT_TRUE(store.retrieve(bad.fileHash).fileHash.isEmpty());
}

TEST_F(MetadataStoreTest, EvictsByAgeAndBySize)
{
    struct Case
    {
        const char *what;
        int rows;
        int oldRows; // backdated 200 days
        int maxSizeMB;
        int remaining;
        bool vacuumed;
    };
    // Worked case three: 10 fresh rows with limit 0 leave 8, so trimmedBySize is 10 - 0 - 8 = 2,
    // and rows 8 and 9, the two oldest, must be gone. In case one the 200-day rows are past the
    // 180-day age and go, the size limit is not reached and no vacuum runs. In case two, 4 rows
    // over the limit all stay, yet the file is still vacuumed.
    const Case cases[] = {
        {"below the limit: only old rows go", 6, 2, 500, 4, false},
        {"above the limit, 4 rows: none go", 4, 0, 0, 4, true},
        {"above the limit, 10 rows: the 2 oldest go", 10, 0, 0, 8, true},
    };
    int dbIndex = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = m_dir.filePath(QStringLiteral("evict%1/metadata_backup.db").arg(dbIndex++));
        MetadataStore store(path);
        // Incompressible profiles fill pages, and a removed spare row leaves free pages behind.
        for (int i = 0; i <= c.rows; ++i)
            store.store(makeRecord(i, 6000));
        {
            RawDb raw(path);
            raw.exec(QStringLiteral("DELETE FROM file_metadata WHERE file_hash = ?"), {makeRecord(c.rows).fileHash});
            // Row i is i hours old; the old ones 200 days.
            for (int i = 0; i < c.rows; ++i) {
                // Row i is i hours old, so a higher index means an older row; only the backdated
                // rows pass the 180-day age.
                const QString age = i < c.oldRows ? QStringLiteral("-200 days") : QStringLiteral("-%1 hours").arg(i);
                raw.exec(QStringLiteral("UPDATE file_metadata SET added_at = datetime('now', ?) WHERE file_hash = ?"),
                         {age, makeRecord(i).fileHash});
            }
            ASSERT_GT(raw.value(QStringLiteral("PRAGMA freelist_count")).toInt(), 0);
        }

        store.evict(180, c.maxSizeMB);

        RawDb raw(path);
        EXPECT_EQ(raw.rows(), c.remaining);
        EXPECT_EQ(raw.value(QStringLiteral("PRAGMA freelist_count")).toInt() == 0, c.vacuumed);
        const int trimmedBySize = c.rows - c.oldRows - c.remaining;
        for (int i = 0; i < c.rows; ++i) {
            // Gone are the backdated rows and the trimmedBySize rows with the highest indexes, the
            // oldest among the rest.
            const bool expectedGone = i < c.oldRows || i >= c.rows - trimmedBySize;
            EXPECT_EQ(store.contains(makeRecord(i).fileHash), !expectedGone) << "row " << i;
        }
    }
}

TEST_F(MetadataStoreTest, SchemaVersionDecidesMigration)
{
    struct Case
    {
        int version;
        bool migrated;
    };
    // Versions 0 and 1 are migrated: the earlier table is dropped, file_metadata and its two
    // indexes are created, and user_version becomes 2. Versions 2 and 3 are left exactly as found,
    // even when no file_metadata table exists.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
        SCOPED_TRACE(c.version);
        const QString path = m_dir.filePath(QStringLiteral("schema%1.db").arg(c.version));
        {
            RawDb raw(path);
            raw.exec(QStringLiteral("CREATE TABLE metadata_backup (x TEXT)"));
            raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(c.version));
        }
        {
            MetadataStore store(path);
            EXPECT_FALSE(store.contains(sha256Hex("x")));
        }
        RawDb raw(path);
        const auto exists = [&raw](const char *type, const char *name) {
            return raw.value(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?"),
                             {QLatin1String(type), QLatin1String(name)})
                       .toInt()
                == 1;
        };
        EXPECT_EQ(exists("table", "metadata_backup"), !c.migrated);
        EXPECT_EQ(exists("table", "file_metadata"), c.migrated);
        EXPECT_EQ(exists("index", "idx_file_hash"), c.migrated);
        EXPECT_EQ(exists("index", "idx_file_path"), c.migrated);
        EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), c.migrated ? 2 : c.version);
    }
}

TEST_F(MetadataStoreTest, UnopenableDatabaseFailsQuietlyAndRetries)
{
    // A regular file where the folder should be.
    const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A regular file stands where the folder must be created, so every attempt to open the
    // database fails.
    MetadataStore store(blocker + QStringLiteral("/metadata_backup.db"));
    WarningCapture warnings;
    store.store(makeRecord(1));
    EXPECT_FALSE(store.contains(makeRecord(1).fileHash));
    EXPECT_TRUE(store.retrieve(makeRecord(1).fileHash).fileHash.isEmpty());
    // Three operations, three logged failures: each operation tries to open the database again
    // instead of remembering the earlier failure, and no connection is left behind.
    EXPECT_EQ(warnings.take().filter(QStringLiteral("MetadataStore: failed to open database:")).size(), 3);
    EXPECT_EQ(storeConnectionCount(), 0);
}

TEST_F(MetadataStoreTest, FolderAndFilesAreTheOwnersAlone)
{
    const QString path = m_dir.filePath(QStringLiteral("a/b/metadata_backup.db"));
    {
        MetadataStore store(path);
        store.store(makeRecord(1));
        struct stat st{};
        ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
        // The folder is reachable by its owner alone, and the database with its -wal and -shm
        // companions is readable and writable by the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
            SCOPED_TRACE(file.toStdString());
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }

    // The default location is the application data folder (isolated by the test mode).
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/metadata_backup.db");
    // The standard file is only deleted when its path lies in the test-mode location, so no real
    // store file is touched.
    ASSERT_TRUE(standard.contains(QLatin1String(".qttest")));
    QFile::remove(standard);
    {
        // The default constructor uses the standard location built above.
        MetadataStore store;
        store.store(makeRecord(2));
        EXPECT_TRUE(store.contains(makeRecord(2).fileHash));
    }
    EXPECT_TRUE(QFileInfo::exists(standard));
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(standard + suffix);
}

TEST_F(MetadataStoreTest, ObfuscationKeyComesFromTheSettings)
{
    const MetadataRecord r = makeRecord(5);
    QSettings settings;
    // Without the setting the store uses its default key. Each phase builds a new store after
    // changing the setting, and sync writes the change out first.
    settings.remove(MetadataStore::obfuscationKeySetting());
    {
        MetadataStore store(m_dbPath);
        store.store(r);
    }
    settings.setValue(MetadataStore::obfuscationKeySetting(), QByteArray("another key 123"));
    settings.sync();
    {
        MetadataStore store(m_dbPath);
        // A row written under one key reads back as the empty record under another, while rows
        // written under the new key round-trip normally.
        EXPECT_TRUE(store.retrieve(r.fileHash).fileHash.isEmpty()); // other key: unreadable
        MetadataRecord other = makeRecord(6);
        store.store(other);
        expectSameRecord(store.retrieve(other.fileHash), other);
    }
    settings.remove(MetadataStore::obfuscationKeySetting());
    settings.sync();
    MetadataStore store(m_dbPath);
    expectSameRecord(store.retrieve(r.fileHash), r); // the default key again
}

// Threads that end and start again reuse thread ids; each must still get a working connection,
// and the connection of a finished thread must go with it.
TEST_F(MetadataStoreTest, ShortLivedThreadsEachGetAWorkingConnection)
{
    MetadataStore store(m_dbPath);
    std::atomic<int> failures{0};
    // Each thread is joined before the next starts, so thread ids may be reused; after every join
    // no store connection may remain.
    for (int i = 0; i < 40; ++i) {
        std::thread t([&store, &failures, i] {
            const MetadataRecord r = makeRecord(i);
            store.store(r);
            if (!store.contains(r.fileHash) || store.retrieve(r.fileHash).checksum != r.checksum)
                ++failures;
        });
        t.join();
        EXPECT_EQ(storeConnectionCount(), 0) << "thread " << i;
    }
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(store.contains(makeRecord(i).fileHash)) << i;
}

TEST_F(MetadataStoreTest, SurvivesConcurrentUseFromManyThreads)
{
    // Work is spread by i: i % 3 == 0 goes to the two-thread writer pool, 1 to the global pool,
    // and 2 to a plain thread only when i % 15 == 2, otherwise to the global pool. For example, 2
    // and 17 get their own thread, 5 goes to the global pool, and 16 of the 240 run on plain
    // threads.
    constexpr int kFiles = 240;
    std::atomic<int> failures{0};
    const auto work = [&failures](MetadataStore *store, int i) {
        const MetadataRecord r = makeRecord(i);
        if (!store->contains(r.fileHash))
            store->store(r);
        const MetadataRecord back = store->retrieve(r.fileHash);
        if (back.checksum != r.checksum || back.path != r.path || back.icc != r.icc)
            ++failures;
        // The result is ignored; the point is reading rows that other threads may be writing at
        // the same moment.
        store->retrieve(makeRecord((i * 7) % kFiles).fileHash); // reads of rows other threads write
    };
    {
        MetadataStore store(m_dbPath);
        QThreadPool writers; // like the engine's writer pool, whose idle threads end at once
        writers.setMaxThreadCount(2);
        writers.setExpiryTimeout(0);
        QList<QFuture<void>> futures;
        std::vector<std::thread> threads;
        for (int i = 0; i < kFiles; ++i) {
            if (i % 3 == 0)
                futures << QtConcurrent::run(&writers, work, &store, i);
            else if (i % 3 == 1)
                futures << QtConcurrent::run(QThreadPool::globalInstance(), work, &store, i);
            else if (i % 15 == 2)
                threads.emplace_back(work, &store, i);
            else
                futures << QtConcurrent::run(QThreadPool::globalInstance(), work, &store, i);
        }
        // Runs while the workers are busy; the fresh, small rows stay under both limits, and the
        // checks below expect it to remove none.
        store.evict(180, 500); // from the main thread meanwhile
        for (QFuture<void> &f : futures)
            f.waitForFinished();
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(store.retrieve(makeRecord(i).fileHash).checksum, makeRecord(i).checksum) << i;
    }
    // The destroyed store leaves no connection behind, whichever thread made it.
    EXPECT_EQ(storeConnectionCount(), 0);
    RawDb raw(m_dbPath);
    // Exactly one row per file, even though threads checked and stored at the same time.
    EXPECT_EQ(raw.rows(), kFiles);
}

} // namespace

namespace {

// A sound store file with rows of its own, written by the store and closed again.
QByteArray soundDatabase(const QString &path, int rows)
{
    {
        // The store is destroyed before the file is read, so the rows it wrote are in the copied
        // bytes; the "sound" case finds row 59 in its copy. Profiles of 3000 bytes make the file
        // larger than eight 4096-byte pages.
        MetadataStore store(path);
        for (int i = 0; i < rows; ++i)
            store.store(makeRecord(i, 3000));
    }
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

} // namespace

// A store file that cannot be used goes aside under a dated name before the first operation, a
// new store starts in its place and takes backups, and the caller hears of it once.
TEST_F(MetadataStoreTest, UnusableDatabaseIsMovedAsideAndANewOneStarted)
{
    const QByteArray sound = soundDatabase(m_dir.filePath(QStringLiteral("sound.db")), 60);
    ASSERT_GT(sound.size(), 8 * 4096);
    QByteArray damagedPages = sound;
    // Garbage over the page after the first two, where the table's rows are.
    for (int i = 2 * 4096; i < 3 * 4096; ++i)
        damagedPages[i] = char(0x5a ^ (i & 0xff));

    struct Case
    {
        const char *name;
        std::function<void(const QString &)> make;
        bool movedAside;
        // What the user is told was wrong: a short text of the program's, not SQLite's report.
        const char *reason = "";
    };
    // file writes the given bytes at the path, creating its folder first; schema creates a SQLite
    // database there holding the one statement's table.
    const auto file = [](const QByteArray &bytes) {
        return [bytes](const QString &path) {
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
    };
    const auto schema = [](const QString &sql) {
        return [sql](const QString &path) {
            QDir().mkpath(QFileInfo(path).path());
            RawDb raw(path);
            raw.exec(sql);
        };
    };
    // Unreadable bytes, a truncated or damaged file, a folder, and foreign tables, including a
    // file_metadata with other columns, are moved aside, each with its own reason. A sound file,
    // the earlier layout (migrated instead) and an empty file are used where they are.
    const Case cases[] = {
        {"random bytes", file(randomBytes(20000, 7)), true, "it is not a database"},
        {"truncated", file(sound.left(sound.size() / 2)), true, "it is damaged"},
        {"damaged pages", file(damagedPages), true, "it is damaged"},
        {"a folder", [](const QString &path) { QDir().mkpath(path + QStringLiteral("/inside")); }, true, "it is not a file"},
        {"another program's tables", schema(QStringLiteral("CREATE TABLE photos (id INTEGER, name TEXT)")), true,
         "it holds another program's data"},
        {"another file_metadata", schema(QStringLiteral("CREATE TABLE file_metadata (id INTEGER, name TEXT)")), true,
         "it holds another program's data"},
        {"sound", file(sound), false},
        {"the earlier layout", schema(QStringLiteral("CREATE TABLE metadata_backup (x TEXT)")), false},
        {"empty", file({}), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(QStringLiteral("case%1").arg(n++));
        const QString path = folder + QStringLiteral("/metadata_backup.db");
        c.make(path);

        MetadataStore store(path);
        const MetadataRecord record = makeRecord(900);
        // Storing and reading back must work in every case, in place or in the new store started
        // after the move.
        store.store(record);
        expectSameRecord(store.retrieve(record.fileHash), record);
        if (QLatin1String(c.name) == "sound")
            EXPECT_TRUE(store.contains(makeRecord(59).fileHash));

        // The replacement is reported by the first call only; the second must find nothing.
        const auto replaced = store.takeReplacement();
        ASSERT_EQ(replaced.has_value(), c.movedAside);
        EXPECT_FALSE(store.takeReplacement().has_value()) << "told twice";
        // AllEntries and Hidden make a folder moved aside count as well as a file.
        const QStringList aside = QDir(folder).entryList({QStringLiteral("metadata_backup-unusable-*.db")},
                                                         QDir::AllEntries | QDir::Hidden);
        if (c.movedAside) {
            EXPECT_EQ(replaced->reason, QCoreApplication::translate("MetadataStore", c.reason));
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(replaced->movedTo, folder + QLatin1Char('/') + aside.first());
            // The name is the base name, "-unusable-", eight digits, a dash, six digits and ".db".
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^metadata_backup-unusable-\\d{8}-\\d{6}\\.db$"))
                            .match(aside.first())
                            .hasMatch())
                << aside.first().toStdString();
        } else {
            EXPECT_TRUE(aside.isEmpty());
        }
    }
}
