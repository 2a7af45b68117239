#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// One row of the metadata backup store. The default record is the empty record; an empty
// fileHash means that nothing was found.
struct MetadataRecord
{
    QString path;
    QString fileName;
    QString fileHash; // lower-case hex SHA-256 of the file content
    qint64 fileSize = 0;
    int width = 0;
    int height = 0;
    QDateTime createdAt;
    QDateTime modifiedAt;
    QDateTime addedAt; // UTC, set by the database; ignored by store()
    QByteArray exif;
    QByteArray iptc;
    QByteArray xmp; // UTF-8
    QByteArray icc;
    QString checksum; // lower-case hex SHA-256 over exif, iptc, xmp, icc in that order
};

// A local SQLite backup of the metadata of every file that enters the queue, keyed by file hash.
// Any thread: every public operation holds the store's mutex, and each thread works through
// its own database connection, which is closed when the thread finishes or the store is destroyed.
// Failures are logged as warnings and show only as a missing row.
class MetadataStore
{
public:
    // The database "metadata_backup.db" in the writable application data folder.
    MetadataStore();
    // The database at databasePath (tests, or a relocated store).
    explicit MetadataStore(const QString &databasePath);
    ~MetadataStore();

    MetadataStore(const MetadataStore &) = delete;
    MetadataStore &operator=(const MetadataStore &) = delete;

    // Replaces the row of the record's fileHash.
    void store(const MetadataRecord &record);
    // The verified row of that hash, or the empty record.
    MetadataRecord retrieve(const QString &fileHash) const;
    // The newest verified row backed up from that path, or the empty record.
    MetadataRecord retrieveByPath(const QString &path) const;
    bool contains(const QString &fileHash) const;
    // Deletes rows older than maxAgeDays; when the file is larger than maxSizeMB MiB, deletes
    // the oldest fifth of the rows (at least 5 rows) and vacuums.
    void evict(int maxAgeDays, int maxSizeMB);

    static QString computeChecksum(const QByteArray &exif, const QByteArray &iptc, const QByteArray &xmp,
                                   const QByteArray &icc);
    static bool verifyChecksum(const MetadataRecord &record);

    // The settings key of the obfuscation key (QSettings, under the application's names).
    static QString obfuscationKeySetting();

    // Before its first use the database file is checked (SQLite's quick check and the schema);
    // one that is damaged, not a database, not a file or another program's is moved aside under a
    // dated name and a new one is started. What happened, once: empty unless a file was replaced.
    struct Replacement
    {
        QString reason;  // what was wrong, translated: "it is damaged", "it is not a file", ...
        QString movedTo; // where the old file is now; empty when it could not be moved
    };
    std::optional<Replacement> takeReplacement();

private:
    QSqlDatabase connectionForThread() const;
    QString dbPath() const;
    void ensureSchema(QSqlDatabase &db) const;
    QByteArray key() const;

    static QByteArray obfuscate(const QByteArray &data, const QByteArray &key);
    static QByteArray deobfuscate(const QByteArray &data, const QByteArray &key);
    static QString obfuscateText(const QString &text, const QByteArray &key);
    static QString deobfuscateText(const QString &text, const QByteArray &key);

    MetadataRecord retrieveWhere(const QString &sql, const QString &value, bool warnOnMismatch) const;
    // Mutex held; once, before the first connection opens the file.
    void checkDatabaseFile() const;

    mutable QMutex m_mutex;
    mutable bool m_schemaReady = false;
    mutable bool m_fileChecked = false;
    mutable std::optional<Replacement> m_replacement;
    mutable QByteArray m_key; // read from the settings on first use
    const QString m_dbPath;
    const QString m_connectionPrefix; // unique per store instance
};
