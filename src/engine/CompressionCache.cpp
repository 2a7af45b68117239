/*
 * Keeps which output was produced for a source content, settings and source location, as a table
 * loaded from a JSON array of records when constructed and written back on save() and at
 * destruction. getIfExists answers only after checking that the recorded output is still on disk
 * with its recorded size and hash, and drops a stale record only if no writer replaced it
 * meanwhile. insert trims the table oldest first once it grows past its limit. One mutex guards
 * the table and the replacement note, and a second keeps saves from interleaving. A cache file
 * that cannot be read as the cache is moved aside, and what went wrong is kept for
 * takeReplacement.
 */
#include "engine/CompressionCache.h"

#include "codecs/UnusableFile.h"
#include "platform/SourceFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr qint64 kHashPiece = 64 * 1024;
// Separates the fields so that neighbouring numbers cannot run together: quality 1 followed by
// target 23 hashes differently from quality 12 followed by target 3.
constexpr char kSep = '\x1f';

QByteArray flag(bool value)
{
    // One byte per flag, so a run of six flags has a fixed width and needs no separator inside it.
    return value ? QByteArrayLiteral("1") : QByteArrayLiteral("0");
}

QString hexSha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Compares every field, so that getIfExists removes only the very record it checked and not a
// newer one stored under the same key.
bool sameEntry(const CacheEntry &a, const CacheEntry &b)
{
    return a.outputPath == b.outputPath && a.compressedSize == b.compressedSize
           && a.originalSize == b.originalSize && a.timestamp == b.timestamp && a.outputHash == b.outputHash;
}

} // namespace

CompressionCache::CompressionCache()
{
    load();
}

CompressionCache::~CompressionCache()
{
    save();
}

QString CompressionCache::computeFileHash(const QString &path, const std::atomic<bool> &cancelFlag)
{
    // Only a regular file, and only the bytes it held when opened: a named pipe would block and
    // a device or a file that keeps growing would never end.
    SourceFile file;
    if (!file.open(path))
        return {};
    return computeFileHash(file, cancelFlag);
}

QString CompressionCache::computeFileHash(SourceFile &file, const std::atomic<bool> &cancelFlag)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 offset = 0;
    QByteArray piece(kHashPiece, Qt::Uninitialized);
    while (offset < file.size()) {
        // Checked before each 64 KiB piece, so a 1 MiB file gives 16 chances to stop. Only the
        // flag itself is read, so relaxed ordering is enough.
        if (cancelFlag.load(std::memory_order_relaxed))
            return {};
        // A read error must neither pass for the hash of a shorter file nor loop forever.
        const qint64 n = file.readAt(offset, piece.data(), kHashPiece);
        if (n < 0)
            return {};
        // The file gave fewer bytes than its size; the hash covers what was read.
        if (n == 0)
            break;
        hash.addData(QByteArrayView(piece.constData(), n));
        offset += n;
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString CompressionCache::computeSettingsHash(const SettingsSnapshot &s)
{
    QByteArray bytes;
    // The field order and layout are part of every stored key: changing either makes all existing
    // records unreachable.
    bytes += QByteArray::number(s.compressionMode) + kSep;
    bytes += QByteArray::number(s.outputFormat) + kSep;
    bytes += QByteArray::number(s.quality) + kSep;
    bytes += QByteArray::number(s.targetFileSize) + kSep;
    bytes += QByteArray::number(s.targetPercent) + kSep;
    bytes += flag(s.keepMetadata) + flag(s.keepDateTime) + flag(s.keepCamera) + flag(s.keepGPS)
             + flag(s.keepCopyright) + flag(s.resizeEnabled) + kSep;
    bytes += QByteArray::number(s.resizeMode) + kSep;
    bytes += QByteArray::number(s.resizeSize) + kSep;
    bytes += flag(s.overwriteExisting) + QByteArray::number(s.optimizationLevel) + kSep;
    bytes += flag(s.stripColorProfiles) + kSep;
    bytes += s.outputDir.toUtf8() + kSep;
    bytes += flag(s.convertToSourceFolder) + flag(s.keepFolderStructure) + kSep;
    bytes += s.rootFolder.toUtf8();
    return hexSha256(bytes);
}

QString CompressionCache::variantKey(const QString &settingsHash, const QString &sourcePath, const QString &sourceRoot)
{
    const QByteArray location = sourcePath.toUtf8() + '\n' + sourceRoot.toUtf8();
    // Sixteen hex digits keep 64 bits of the location hash. The file hash is joined to this key
    // after ':' in cacheKey, so the key has the form file:settings#location.
    return settingsHash + QLatin1Char('#') + hexSha256(location).left(16);
}

QString CompressionCache::cacheKey(const QString &fileHash, const QString &variantKey)
{
    return fileHash + QLatin1Char(':') + variantKey;
}

bool CompressionCache::getIfExists(const QString &fileHash, const QString &variantKey, CacheEntry &entry)
{
    const QString key = cacheKey(fileHash, variantKey);
    {
        // Held only for the lookup and the copy, so hashing the output below never blocks other
        // threads.
        QMutexLocker lock(&m_mutex);
        const auto it = m_entries.constFind(key);
        if (it == m_entries.cend())
            return false;
        entry = it.value();
    }

    // The file check runs without the lock. An output rewritten at its size is caught by its
    // hash, where one was recorded.
    const QFileInfo output(entry.outputPath);
    // The size check is cheap and comes first; the output is hashed only when its size still
    // matches.
    if (output.isFile() && output.size() == entry.compressedSize) {
        // A flag that is never set, so this check cannot be cut short.
        const std::atomic<bool> never{false};
        if (entry.outputHash.isEmpty() || computeFileHash(entry.outputPath, never) == entry.outputHash)
            return true;
    }

    QMutexLocker lock(&m_mutex);
    // A writer may have stored a fresh result under this key meanwhile: keep that one.
    const auto it = m_entries.find(key);
    if (it != m_entries.end() && sameEntry(it.value(), entry))
        m_entries.erase(it);
    return false;
}

void CompressionCache::insert(const QString &fileHash, const QString &variantKey, const CacheEntry &entry)
{
    QMutexLocker lock(&m_mutex);
    m_entries.insert(cacheKey(fileHash, variantKey), entry);
    evictIfNeeded();
}

void CompressionCache::evictIfNeeded()
{
    // For example, at 10,001 entries the excess is 10,001 − 9,000 = 1,001, and that many of the
    // oldest are removed in one pass.
    if (m_entries.size() <= kMaxEntries)
        return;
    std::vector<std::pair<QDateTime, QString>> order;
    order.reserve(m_entries.size());
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        order.emplace_back(it.value().timestamp, it.key());
    // Oldest first, ties by key; an unparsable time sorts before every valid one.
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        const bool aValid = a.first.isValid();
        const bool bValid = b.first.isValid();
        if (aValid != bValid)
            return !aValid;
        if (aValid && a.first != b.first)
            return a.first < b.first;
        return a.second < b.second;
    });
    const qsizetype excess = m_entries.size() - kEntriesAfterEviction;
    for (qsizetype i = 0; i < excess; ++i)
        m_entries.remove(order[size_t(i)].second);
}

QString CompressionCache::cacheFilePath() const
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("compression_cache.json"));
}

void CompressionCache::load()
{
    const QString path = cacheFilePath();
    const QFileInfo info(path);
    // exists() is false for a link whose target is gone, so a dangling link is still handled, as
    // "not a file", and moved aside.
    if (!info.exists() && !info.isSymLink())
        return;
    QString problem;
    QHash<QString, CacheEntry> entries;
    if (!info.isFile()) {
        problem = QCoreApplication::translate("CompressionCache", "it is not a file");
    } else {
        QFile file(path);
        // One that cannot be read cannot be told damaged either: it stays.
        if (!file.open(QIODevice::ReadOnly))
            return;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError) {
            problem = QCoreApplication::translate("CompressionCache", "it is damaged");
        } else {
            // array() on a document that is not an array gives an empty one, which the check below
            // reports.
            const QJsonArray array = doc.array();
            for (const QJsonValue &value : array) {
                const QJsonObject object = value.toObject();
                const QString key = object.value(QLatin1String("key")).toString();
                if (key.isEmpty())
                    continue; // no lookup can ever reach it
                CacheEntry entry;
                entry.outputPath = object.value(QLatin1String("outputPath")).toString();
                // A missing or non-numeric size reads as 0.
                entry.compressedSize = object.value(QLatin1String("compressedSize")).toInteger();
                entry.originalSize = object.value(QLatin1String("originalSize")).toInteger();
                // An unparsable time gives an invalid QDateTime, which eviction removes first.
                entry.timestamp =
                    QDateTime::fromString(object.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
                entry.outputHash = object.value(QLatin1String("outputHash")).toString();
                entries.insert(key, entry);
            }
            // Elements that are no records are passed over; a file of nothing else is not the cache.
            if (!doc.isArray() || (entries.isEmpty() && !array.isEmpty()))
                problem = QCoreApplication::translate("CompressionCache", "it holds no list of results");
        }
    }

    QMutexLocker lock(&m_mutex);
    // Replaced even when a problem was found: the table then holds whatever records were parsed,
    // and it is empty for a damaged file or one that is not a file.
    m_entries = entries;
    if (problem.isEmpty())
        return;
    const QString aside = unusableFileName(path);
    const bool moved = QDir().rename(path, aside);
    qWarning().noquote() << "CompressionCache: unusable cache file" << path << "(" + problem + ")"
                         << (moved ? "moved to " + aside : QStringLiteral("could not be moved aside"));
    // movedTo is left empty when the rename failed, which tells the two cases apart.
    m_replacement = Replacement{problem, moved ? aside : QString()};
}

std::optional<CompressionCache::Replacement> CompressionCache::takeReplacement()
{
    QMutexLocker lock(&m_mutex);
    // exchange reports each replacement only once.
    return std::exchange(m_replacement, std::nullopt);
}

void CompressionCache::save()
{
    // Held across both the snapshot and the write, so an earlier snapshot can never land on disk
    // after a later one.
    QMutexLocker saving(&m_saveMutex);
    QJsonArray array;
    {
        // Held only while the JSON is built, so lookups and inserts are not blocked by the disk
        // write.
        QMutexLocker lock(&m_mutex);
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            const CacheEntry &e = it.value();
            QJsonObject object;
            object.insert(QLatin1String("key"), it.key());
            object.insert(QLatin1String("outputPath"), e.outputPath);
            object.insert(QLatin1String("compressedSize"), e.compressedSize);
            object.insert(QLatin1String("originalSize"), e.originalSize);
            object.insert(QLatin1String("timestamp"), e.timestamp.toString(Qt::ISODate));
            // Left out when empty; load reads a missing hash back as an empty string.
            if (!e.outputHash.isEmpty())
                object.insert(QLatin1String("outputHash"), e.outputHash);
            array.append(object);
        }
    }
    // Written beside the old file and renamed over it, so a crash never leaves a truncated cache.
    QSaveFile file(cacheFilePath());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    // The result is not checked: on failure the previous file stays in place and nothing is
    // reported.
    file.commit();
}
