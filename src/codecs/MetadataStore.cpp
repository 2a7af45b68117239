/*
 * Keeps a SQLite table of per-file metadata backups keyed by file hash. Path, name, XMP and the
 * binary groups are XORed with a key taken from the settings or a built-in default, and a SHA-256
 * checksum is checked on every read. Each thread gets its own named connection, created lazily by
 * connectionForThread and removed when the thread ends or the store is destroyed. Public calls
 * lock m_mutex, open the connection, run ensureSchema and then query. Before the first connection,
 * checkDatabaseFile inspects the file once; when the file is damaged or foreign, it renames it
 * aside with its journal files and records a Replacement, which takeReplacement hands out once.
 */
#include "codecs/MetadataStore.h"

#include "codecs/UnusableFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>
#include <utility>

namespace {

// Each store appends its own serial to this prefix, so two stores never share a connection name,
// even on the same thread.
const QLatin1String kConnectionPrefix("metadataBackup_");

// The default obfuscation key (15 ASCII bytes). Rows written with one key are read with the
// same key, so the default never changes between builds that share a database.
const char kDefaultKey[] = "tndrl.mdbackup1";
// Every stored row depends on these bytes, since rows are read back with the same key; the assert
// pins the length at 15 bytes, not counting the terminator.
static_assert(sizeof(kDefaultKey) - 1 == 15);

constexpr int kSchemaVersion = 2;

// Both counters are pre-incremented, so the first store and the first thread get 1; they are
// atomic because stores and threads are created on any thread.
std::atomic<quint64> g_storeSerial{0};
std::atomic<quint64> g_threadSerial{0};

// The connections a thread opened. A thread's token is never reused (thread ids are), and
// the connections go away with the thread, so a later thread never meets a stale connection
// that Qt would refuse as belonging to another thread.
struct ThreadConnections
{
    // Assigned when a thread first touches t_connections, so a token names one thread for the life
    // of the process.
    const quint64 token = ++g_threadSerial;
    QStringList names;

    ~ThreadConnections()
    {
        // At process exit the application object may already be gone when thread-locals are
        // destroyed; removal is then skipped.
        if (!QCoreApplication::instance())
            return;
        for (const QString &name : std::as_const(names))
            QSqlDatabase::removeDatabase(name); // no-op when the store already removed it
    }
};

thread_local ThreadConnections t_connections;

// Symmetric: applying it twice with the same key gives back the input. Byte i uses key[i % size],
// so with the 15-byte default, byte 15 uses key[0] again. `key` must not be empty; key() never
// returns an empty key.
QByteArray xorWithKey(QByteArray data, const QByteArray &key)
{
    char *d = data.data();
    for (qsizetype i = 0; i < data.size(); ++i)
        d[i] = char(d[i] ^ key.at(i % key.size()));
    return data;
}

// The folder is created for the owner alone, and so is the file, before SQLite opens it
// (SQLite gives its -wal and -shm files the permissions of the database file).
void prepareDatabaseFile(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QFileInfo::exists(folder)) {
        // mkpath creates the parents with default permissions, then mkdir creates the last folder
        // owner-only. An existing folder keeps its permissions.
        QDir().mkpath(QFileInfo(folder).absolutePath());
        QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (!info.exists()) {
        QFile file(path);
        // NewOnly fails if the file appeared in the meantime; otherwise an empty owner-only file
        // is left for SQLite to initialise.
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly);
    } else if (info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)) {
        QFile::setPermissions(path, ownerOnly);
    }
}

QString isoText(const QDateTime &time)
{
    // An invalid (unset) time becomes empty text; a valid one is stored in UTC, in ISO form with a
    // trailing Z.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// SQLite's datetime('now') text: UTC without a zone designator.
QDateTime utcFromSqlite(const QString &text)
{
    // The SQLite form parses as local time and is relabelled as UTC without shifting its clock
    // value, since SQLite wrote UTC. The ISO fallback keeps any zone the text carries.
    QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time = QDateTime(time.date(), time.time(), Qt::UTC);
    return time;
}

} // namespace

MetadataStore::MetadataStore()
    : MetadataStore(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                    + QStringLiteral("/metadata_backup.db"))
{
}

MetadataStore::MetadataStore(const QString &databasePath)
    : m_dbPath(databasePath)
    , m_connectionPrefix(kConnectionPrefix + QString::number(++g_storeSerial) + QLatin1Char('_'))
{
}

// Removes every connection this store created, on any thread, matched by its unique prefix.
MetadataStore::~MetadataStore()
{
    QMutexLocker lock(&m_mutex);
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString &name : names) {
        if (name.startsWith(m_connectionPrefix))
            QSqlDatabase::removeDatabase(name);
    }
}

QString MetadataStore::obfuscationKeySetting()
{
    return QStringLiteral("MetadataStore/obfuscationKey");
}

QString MetadataStore::dbPath() const
{
    return m_dbPath;
}

// Cached in the mutable m_key after the first call, under the caller's lock. An empty or absent
// setting falls back to the default key.
QByteArray MetadataStore::key() const
{
    if (m_key.isEmpty()) {
        const QSettings settings;
        m_key = settings.value(obfuscationKeySetting()).toByteArray();
        if (m_key.isEmpty())
            m_key = QByteArray(kDefaultKey);
    }
    return m_key;
}

namespace {

// The columns an existing file_metadata table must have; a missing one marks the file as another
// program's.
const QStringList kColumns = {"id", "file_path", "file_name", "file_hash", "file_size", "image_width", "image_height",
                              "file_created_at", "file_modified_at", "added_at", "exif_blob", "iptc_blob", "xmp_text",
                              "icc_blob", "checksum"};

// Why the database at a path cannot be used as the store: a short text for the user, and the
// details (SQLite's own report) for the log.
struct DatabaseProblem
{
    QString reason;
    QString details;
    bool isEmpty() const { return reason.isEmpty(); }
};

// SQLite's "file is not a database" (SQLITE_NOTADB) is random or foreign bytes; anything else
// that fails to read is a damaged file.
DatabaseProblem readFailure(const QSqlError &error)
{
    if (error.nativeErrorCode() == QLatin1String("26"))
        return {QCoreApplication::translate("MetadataStore", "it is not a database"), error.text()};
    return {QCoreApplication::translate("MetadataStore", "it is damaged"), error.text()};
}

// The problem of the database at path; empty when it can be used (a new file, this schema, or the
// earlier layout that ensureSchema migrates).
DatabaseProblem databaseProblem(const QString &path, const QString &connection)
{
    const QFileInfo info(path);
    // A path that does not exist (and is not a dangling symlink) is usable, because it will be
    // created. A dangling symlink fails isFile below.
    if (!info.exists() && !info.isSymLink())
        return {};
    if (!info.isFile())
        return {QCoreApplication::translate("MetadataStore", "it is not a file"), QStringLiteral("not a file")};
    DatabaseProblem problem;
    const QString otherProgram = QCoreApplication::translate("MetadataStore", "it holds another program's data");
    {
        // A temporary read-only connection under its own name, so the check neither creates nor
        // changes the file. It is removed only after the scope ends, because removeDatabase needs
        // every QSqlDatabase copy gone.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            problem = readFailure(db.lastError());
        } else {
            QSqlQuery q(db);
            QStringList check;
            if (!q.exec(QStringLiteral("PRAGMA quick_check"))) {
                problem = readFailure(q.lastError());
            } else {
                while (q.next())
                    check << q.value(0).toString();
                // A sound file gives exactly one "ok" row; otherwise up to the first three
                // messages go to the details.
                if (check != QStringList{QStringLiteral("ok")})
                    problem = {QCoreApplication::translate("MetadataStore", "it is damaged"),
                               check.mid(0, 3).join(QStringLiteral("; "))};
            }
            QStringList tables;
            if (problem.isEmpty() && q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
                while (q.next())
                    tables << q.value(0).toString();
            }
            // When file_metadata is present, its columns decide. Without it, any table other than
            // the earlier metadata_backup and SQLite's own tables marks the file as foreign; an
            // empty database passes.
            if (problem.isEmpty() && tables.contains(QStringLiteral("file_metadata"))) {
                QStringList columns;
                if (q.exec(QStringLiteral("PRAGMA table_info(file_metadata)")))
                    while (q.next())
                        columns << q.value(1).toString();
                for (const QString &column : kColumns)
                    if (!columns.contains(column))
                        problem = {otherProgram, QStringLiteral("another schema (no column %1)").arg(column)};
            } else if (problem.isEmpty()) {
                for (const QString &table : std::as_const(tables))
                    if (table != QLatin1String("metadata_backup") && !table.startsWith(QLatin1String("sqlite_")))
                        problem = {otherProgram, QStringLiteral("another schema (table %1)").arg(table)};
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return problem;
}

} // namespace

void MetadataStore::checkDatabaseFile() const
{
    // m_fileChecked is set before the check runs, so each store checks once even when the check
    // fails. Callers hold m_mutex.
    if (m_fileChecked)
        return;
    m_fileChecked = true;
    const QString path = dbPath();
    const DatabaseProblem problem = databaseProblem(path, m_connectionPrefix + QStringLiteral("check"));
    if (problem.isEmpty())
        return;
    const QString aside = unusableFileName(path);
    // When the rename fails, the Replacement carries an empty path and the file stays where it is,
    // so the later open uses it as is.
    const bool moved = QDir().rename(path, aside);
    if (moved) {
        // The journal files belong to the old file and must never meet the new one.
        for (const char *journal : {"-wal", "-shm"})
            QFile::rename(path + QLatin1String(journal), aside + QLatin1String(journal));
    }
    qWarning() << "MetadataStore: unusable database" << path << "(" << problem.details << ")"
               << (moved ? "moved to" : "could not be moved aside") << (moved ? aside : QString());
    m_replacement = Replacement{problem.reason, moved ? aside : QString()};
}

// Runs the check itself, so the verdict exists even before any connection; the Replacement is
// handed out once, and later calls get nullopt.
std::optional<MetadataStore::Replacement> MetadataStore::takeReplacement()
{
    QMutexLocker lock(&m_mutex);
    checkDatabaseFile();
    return std::exchange(m_replacement, std::nullopt);
}

QSqlDatabase MetadataStore::connectionForThread() const
{
    // The name is the store prefix plus this thread's token, so a connection is only ever reused
    // by the thread that opened it; database(name, true) reopens it if it was closed.
    const QString name = m_connectionPrefix + QString::number(t_connections.token);
    if (QSqlDatabase::contains(name))
        return QSqlDatabase::database(name, true);

    // Runs before the file is prepared and opened, so an unusable file is moved aside and a fresh
    // one created in its place.
    checkDatabaseFile();

    prepareDatabaseFile(dbPath());
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(dbPath());
    if (!db.open()) {
        const QString error = db.lastError().text();
        // The handle is dropped before removeDatabase so no copy stays alive; callers detect the
        // returned invalid database with isValid.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        qWarning() << "MetadataStore: failed to open database:" << error;
        return QSqlDatabase();
    }
    QSqlQuery pragma(db);
    // WAL lets other threads' connections read while one writes; busy_timeout makes a locked
    // database wait up to 5000 ms instead of failing at once.
    pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    pragma.exec(QStringLiteral("PRAGMA busy_timeout=5000"));
    if (!t_connections.names.contains(name))
        t_connections.names.append(name);
    return db;
}

void MetadataStore::ensureSchema(QSqlDatabase &db) const
{
    // m_schemaReady is shared by every thread's connection, since they all use the same file. A
    // user_version above 1 means the schema is done. A new file or an earlier layout (version 0 or
    // 1) drops metadata_backup, creates the table and indexes, and sets version 2.
    if (m_schemaReady || !db.isValid() || !db.isOpen())
        return;
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("PRAGMA user_version")) && q.next() && q.value(0).toInt() > 1) {
        m_schemaReady = true;
        return;
    }
    q.finish();
    q.exec(QStringLiteral("DROP TABLE IF EXISTS metadata_backup"));
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS file_metadata ("
                               "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "file_path TEXT NOT NULL, "
                               "file_name TEXT NOT NULL, "
                               "file_hash TEXT NOT NULL, "
                               "file_size INTEGER NOT NULL, "
                               "image_width INTEGER, "
                               "image_height INTEGER, "
                               "file_created_at TEXT, "
                               "file_modified_at TEXT, "
                               "added_at TEXT NOT NULL DEFAULT (datetime('now')), "
                               "exif_blob BLOB, "
                               "iptc_blob BLOB, "
                               "xmp_text TEXT, "
                               "icc_blob BLOB, "
                               "checksum TEXT)"))) {
        qWarning() << "MetadataStore: schema creation failed:" << q.lastError().text();
        // m_schemaReady stays false here, so the next call tries to create the schema again.
        return;
    }
    q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_hash ON file_metadata(file_hash)"));
    q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_path ON file_metadata(file_path)"));
    q.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    m_schemaReady = true;
}

// Replaces any row with the same hash inside one transaction, so a failed insert rolls back and
// the earlier row survives. The checksum is stored as given; a row whose checksum does not match
// its decoded blobs is rejected on read.
void MetadataStore::store(const MetadataRecord &record)
{
    QMutexLocker lock(&m_mutex);
    QSqlDatabase db = connectionForThread();
    ensureSchema(db);
    if (!db.isValid())
        return;
    if (!db.transaction()) {
        qWarning() << "MetadataStore: cannot begin transaction:" << db.lastError().text();
        return;
    }
    const QByteArray k = key();
    bool ok;
    QString error;
    {
        QSqlQuery del(db);
        del.prepare(QStringLiteral("DELETE FROM file_metadata WHERE file_hash = ?"));
        del.addBindValue(record.fileHash);
        const bool deleted = del.exec();

        QSqlQuery ins(db);
        ins.prepare(QStringLiteral(
            "INSERT INTO file_metadata (file_path, file_name, file_hash, file_size, image_width, image_height, "
            " file_created_at, file_modified_at, exif_blob, iptc_blob, xmp_text, icc_blob, checksum) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        ins.addBindValue(obfuscateText(record.path, k));
        ins.addBindValue(obfuscateText(record.fileName, k));
        ins.addBindValue(record.fileHash);
        ins.addBindValue(record.fileSize);
        ins.addBindValue(record.width);
        ins.addBindValue(record.height);
        ins.addBindValue(isoText(record.createdAt));
        ins.addBindValue(isoText(record.modifiedAt));
        ins.addBindValue(obfuscate(record.exif, k));
        ins.addBindValue(obfuscate(record.iptc, k));
        ins.addBindValue(obfuscateText(QString::fromUtf8(record.xmp), k));
        ins.addBindValue(obfuscate(record.icc, k));
        ins.addBindValue(record.checksum);
        const bool inserted = ins.exec();
        ok = deleted && inserted;
        // Only the insert's error text is kept; a failed delete alone leaves `error` empty in the
        // warning.
        error = ins.lastError().text();
    }
    if (ok && !db.commit()) {
        ok = false;
        error = db.lastError().text();
    }
    if (!ok) {
        qWarning() << "MetadataStore: store failed, rolling back:" << error;
        db.rollback();
    }
}

// Callers hold m_mutex. Binds `value` to the single placeholder and decodes the first row. No row,
// a failed query or a checksum mismatch all give an empty record.
MetadataRecord MetadataStore::retrieveWhere(const QString &sql, const QString &value, bool warnOnMismatch) const
{
    QSqlDatabase db = connectionForThread();
    ensureSchema(db);
    if (!db.isValid())
        return {};
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(value);
    if (!q.exec() || !q.next())
        return {};

    const QByteArray k = key();
    MetadataRecord r;
    r.path = deobfuscateText(q.value(QStringLiteral("file_path")).toString(), k);
    r.fileName = deobfuscateText(q.value(QStringLiteral("file_name")).toString(), k);
    r.fileHash = q.value(QStringLiteral("file_hash")).toString();
    r.fileSize = q.value(QStringLiteral("file_size")).toLongLong();
    r.width = q.value(QStringLiteral("image_width")).toInt();
    r.height = q.value(QStringLiteral("image_height")).toInt();
    // isoText stored these in UTC with a Z, so they parse back as UTC; empty text gives an invalid
    // time.
    r.createdAt = QDateTime::fromString(q.value(QStringLiteral("file_created_at")).toString(), Qt::ISODate);
    r.modifiedAt = QDateTime::fromString(q.value(QStringLiteral("file_modified_at")).toString(), Qt::ISODate);
    r.addedAt = utcFromSqlite(q.value(QStringLiteral("added_at")).toString());
    r.exif = deobfuscate(q.value(QStringLiteral("exif_blob")).toByteArray(), k);
    r.iptc = deobfuscate(q.value(QStringLiteral("iptc_blob")).toByteArray(), k);
    r.xmp = deobfuscateText(q.value(QStringLiteral("xmp_text")).toString(), k).toUtf8();
    r.icc = deobfuscate(q.value(QStringLiteral("icc_blob")).toByteArray(), k);
    r.checksum = q.value(QStringLiteral("checksum")).toString();

    // The checksum is compared with the decoded blobs, so a different key or an altered row yields
    // a mismatch and an empty record.
    if (verifyChecksum(r))
        return r;
    if (warnOnMismatch)
        qWarning() << "MetadataStore: checksum mismatch for hash" << value;
    return {};
}

MetadataRecord MetadataStore::retrieve(const QString &fileHash) const
{
    QMutexLocker lock(&m_mutex);
    return retrieveWhere(QStringLiteral("SELECT * FROM file_metadata WHERE file_hash = ?"), fileHash, true);
}

MetadataRecord MetadataStore::retrieveByPath(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    // The text form is deterministic: equal paths give equal column values.
    return retrieveWhere(QStringLiteral("SELECT * FROM file_metadata WHERE file_path = ? ORDER BY added_at DESC LIMIT 1"),
                         obfuscateText(path, key()), false);
}

bool MetadataStore::contains(const QString &fileHash) const
{
    QMutexLocker lock(&m_mutex);
    QSqlDatabase db = connectionForThread();
    ensureSchema(db);
    if (!db.isValid())
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM file_metadata WHERE file_hash = ?"));
    q.addBindValue(fileHash);
    return q.exec() && q.next();
}

// Removes rows older than maxAgeDays; 30 binds "-30 days". If the file still exceeds maxSizeMB (50
// gives 52,428,800 bytes), it then drops the oldest fifth of the rows: 23 rows lose 4, and fewer
// than 5 rows lose none. VACUUM finally rebuilds the file, the step that shrinks it.
void MetadataStore::evict(int maxAgeDays, int maxSizeMB)
{
    QMutexLocker lock(&m_mutex);
    QSqlDatabase db = connectionForThread();
    ensureSchema(db);
    if (!db.isValid())
        return;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM file_metadata WHERE added_at < datetime('now', ?)"));
        q.addBindValue(QStringLiteral("-%1 days").arg(maxAgeDays));
        q.exec();
    }
    qint64 size = 0;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT page_count * page_size AS size FROM pragma_page_count(), pragma_page_size()"))
            || !q.next())
            return;
        size = q.value(0).toLongLong();
    }
    // Deleted rows leave free pages, so this size still counts rows the age pass just removed;
    // VACUUM below runs whenever the limit is exceeded, even if no rows were trimmed.
    if (size <= qint64(maxSizeMB) * 1048576)
        return;
    qint64 count = 0;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT COUNT(*) FROM file_metadata")) && q.next())
            count = q.value(0).toLongLong();
    }
    if (count >= 5) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "DELETE FROM file_metadata WHERE id IN (SELECT id FROM file_metadata ORDER BY added_at ASC LIMIT ?)"));
        q.addBindValue(count / 5);
        q.exec();
    }
    QSqlQuery(db).exec(QStringLiteral("VACUUM"));
}

// Lowercase hex (64 characters) of SHA-256 over exif, iptc, xmp and icc in that order.
QString MetadataStore::computeChecksum(const QByteArray &exif, const QByteArray &iptc, const QByteArray &xmp,
                                       const QByteArray &icc)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(exif);
    hash.addData(iptc);
    hash.addData(xmp);
    hash.addData(icc);
    return QString::fromLatin1(hash.result().toHex());
}

bool MetadataStore::verifyChecksum(const MetadataRecord &record)
{
    // An empty checksum never verifies, so a record stored without one is never returned.
    return !record.checksum.isEmpty()
        && record.checksum == computeChecksum(record.exif, record.iptc, record.xmp, record.icc);
}

// Blob form: compressed, then XORed with the key. Empty stays empty (qCompress of nothing
// would give a 4-byte header).
QByteArray MetadataStore::obfuscate(const QByteArray &data, const QByteArray &key)
{
    if (data.isEmpty())
        return {};
    return xorWithKey(qCompress(data), key);
}

QByteArray MetadataStore::deobfuscate(const QByteArray &data, const QByteArray &key)
{
    if (data.isEmpty())
        return {};
    // qUncompress returns an empty array for input that does not decompress, for example bytes
    // XORed with another key.
    return qUncompress(xorWithKey(data, key));
}

// Text form: UTF-8 XORed with the key, in Base64. Never a null string: the path columns are NOT NULL.
QString MetadataStore::obfuscateText(const QString &text, const QByteArray &key)
{
    if (text.isEmpty())
        return QString(QLatin1String(""));
    // XOR can yield any byte value, so Base64 makes the result storable text; its characters are
    // all ASCII, which Latin-1 holds exactly.
    return QString::fromLatin1(xorWithKey(text.toUtf8(), key).toBase64());
}

QString MetadataStore::deobfuscateText(const QString &text, const QByteArray &key)
{
    if (text.isEmpty())
        return {};
    // Reverses the steps above: Base64 decoding, the same XOR, then UTF-8 decoding.
    return QString::fromUtf8(xorWithKey(QByteArray::fromBase64(text.toLatin1()), key));
}
