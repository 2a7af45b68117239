#pragma once

#include "engine/SettingsSnapshot.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>
#include <optional>

class SourceFile;

// One output that a batch already produced.
struct CacheEntry
{
    QString outputPath;       // absolute path of the written output
    qint64 compressedSize = 0; // size of that output right after it was written
    qint64 originalSize = 0;   // size of the source when it was encoded
    QDateTime timestamp;       // local time of storing; drives eviction
    QString outputHash;        // file hash of that output right after it was written; may be empty
};

// Remembers which output was produced for a source content, under given settings, from a given
// source location. Persisted as "compression_cache.json" in the writable cache location.
// Every member may be called from any thread; one mutex guards the table.
class CompressionCache
{
public:
    static constexpr int kMaxEntries = 10000;
    static constexpr int kEntriesAfterEviction = 9000;

    // Loads the file.
    CompressionCache();
    // Saves the file.
    ~CompressionCache();
    CompressionCache(const CompressionCache &) = delete;
    CompressionCache &operator=(const CompressionCache &) = delete;

    // Lower-case hex SHA-256 of the file's content, read in 64 KiB pieces; empty when the file
    // cannot be opened or cancelFlag was set before a piece was read.
    static QString computeFileHash(const QString &path, const std::atomic<bool> &cancelFlag);
    // The same of a file already open, read from its start.
    static QString computeFileHash(SourceFile &file, const std::atomic<bool> &cancelFlag);
    // Lower-case hex SHA-256 of the snapshot's fields in the cache file's fixed byte layout.
    static QString computeSettingsHash(const SettingsSnapshot &snapshot);
    // The settings hash, "#", and the first 16 hex digits of SHA-256 over the UTF-8 of
    // sourcePath, a line feed and sourceRoot: one variant per source location.
    static QString variantKey(const QString &settingsHash, const QString &sourcePath, const QString &sourceRoot);
    static QString cacheKey(const QString &fileHash, const QString &variantKey);

    // Fills entry whenever the key is present; true only while a file of the recorded size, and
    // of the recorded hash when there is one, is still at the output path. A stale entry is
    // removed.
    bool getIfExists(const QString &fileHash, const QString &variantKey, CacheEntry &entry);
    // Stores (or replaces) the entry; trims the table to 9,000 entries, oldest first, once it
    // holds more than 10,000.
    void insert(const QString &fileHash, const QString &variantKey, const CacheEntry &entry);

    // A missing or malformed file gives an empty table; a malformed one is moved aside.
    void load();
    // Replaces the file atomically; a failed save leaves the previous file. Silent.
    void save();
    // Creates the cache folder when missing.
    QString cacheFilePath() const;

    // A cache file that cannot be read as the cache (cut short, not JSON, another shape, not a
    // file) is moved aside under a dated name as it loads, and a new one is started. What
    // happened, once: empty unless a file was moved aside or could not be.
    struct Replacement
    {
        QString reason;  // what was wrong, translated: "it is damaged", ...
        QString movedTo; // where the old file is now; empty when it could not be moved
    };
    std::optional<Replacement> takeReplacement();

private:
    void evictIfNeeded(); // mutex held

    QMutex m_mutex;
    QHash<QString, CacheEntry> m_entries;
    std::optional<Replacement> m_replacement; // guarded by m_mutex
    QMutex m_saveMutex; // one save at a time, so that the last one started is the one on disk
};
