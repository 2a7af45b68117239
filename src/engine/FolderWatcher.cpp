/*
 * Watches one folder and hands newly arrived image files to the compression engine by appending
 * them to the model. A directory change scans the folder into a pending set, recording each file's
 * size and modification time, and arms a one-second single-shot timer. Each tick measures the
 * pending files again and sends on those that held still and are old enough. A set of known paths
 * keeps a file from being taken twice and keeps the engine's own results from being compressed
 * again. That set is seeded at start, then grown by engine outputs and by files handed over.
 */
#include "engine/FolderWatcher.h"

#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kQueueIntervalMs = 1000;
// Age is measured from the file's modification time, so a file written at the scan is not ready at
// the first tick (age about 1000 ms) but only at the second.
constexpr qint64 kMinAgeMs = 1500;

// The files directly in dir: no folders, no hidden files, unsorted.
QFileInfoList filesIn(const QString &dir)
{
    return QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// The spellings under which a file is recognised: its canonical path while it exists, and its
// cleaned absolute path.
QStringList identities(const QString &path)
{
    // The absolute path is always included, so a file that is gone can still be matched; the
    // canonical one, empty for a missing file, is added only when it differs.
    const QFileInfo info(path);
    QStringList ids{QDir::cleanPath(info.absoluteFilePath())};
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty() && canonical != ids.first())
        ids.append(canonical);
    return ids;
}

} // namespace

FolderWatcher::FolderWatcher(QObject *parent)
    : QObject(parent)
{
    m_queueTimer.setSingleShot(true);
    m_queueTimer.setInterval(kQueueIntervalMs);
    connect(&m_queueTimer, &QTimer::timeout, this, &FolderWatcher::processQueue);
}

void FolderWatcher::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    if (enabled)
        startWatching();
    else
        stopWatching();
    emit enabledChanged();
}

void FolderWatcher::setWatchPath(const QString &path)
{
    if (path == m_watchPath)
        return;
    // Stopping must still see the old path, since it removes that path from the watcher.
    if (m_enabled) {
        stopWatching();
        m_watchPath = path;
        startWatching();
    } else {
        m_watchPath = path;
    }
    emit watchPathChanged();
}

void FolderWatcher::setEngine(CompressionEngine *engine)
{
    if (engine == m_engine)
        return;
    if (m_engine)
        disconnect(m_engine, &CompressionEngine::fileWritten, this, &FolderWatcher::onFileWritten);
    m_engine = engine;
    if (m_engine)
        connect(m_engine, &CompressionEngine::fileWritten, this, &FolderWatcher::onFileWritten);
}

bool FolderWatcher::isKnown(const QString &path) const
{
    const QStringList ids = identities(path);
    return std::any_of(ids.begin(), ids.end(), [this](const QString &id) { return m_knownFiles.contains(id); });
}

void FolderWatcher::forget(const QString &path)
{
    m_pendingFiles.remove(path);
    m_lastSizes.remove(path);
    m_lastModified.remove(path);
}

void FolderWatcher::startWatching()
{
    if (m_watchPath.isEmpty())
        return;
    // Files already present are recorded as known, so starting to watch never compresses them.
    m_knownFiles.clear();
    for (const QFileInfo &info : filesIn(m_watchPath)) {
        if (ImageCodecs::isSupportedImageFile(info.filePath())) {
            for (const QString &id : identities(info.filePath()))
                m_knownFiles.insert(id);
        }
    }
    m_watcher.addPath(m_watchPath);
    disconnect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::onDirectoryChanged);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::onDirectoryChanged);
}

void FolderWatcher::stopWatching()
{
    disconnect(&m_watcher, nullptr, this, nullptr);
    if (!m_watchPath.isEmpty())
        m_watcher.removePath(m_watchPath);
    m_pendingFiles.clear();
    m_lastSizes.clear();
    m_lastModified.clear();
    m_queueTimer.stop();
}

void FolderWatcher::onDirectoryChanged(const QString &path)
{
    // A folder deleted and created again is no longer watched.
    if (!m_watchPath.isEmpty() && !m_watcher.directories().contains(m_watchPath) && QFileInfo::exists(m_watchPath))
        m_watcher.addPath(m_watchPath);
    // Restarting the active timer pushes the next look back a full second, so a burst of changes
    // delays processing until the folder settles.
    scanForNewFiles(path);
    if (!m_pendingFiles.isEmpty())
        m_queueTimer.start();
}

void FolderWatcher::scanForNewFiles(const QString &dir)
{
    for (const QFileInfo &info : filesIn(dir)) {
        const QString path = QDir::cleanPath(info.absoluteFilePath());
        // A file is measured once on entry; later scans leave its recorded size and time alone.
        if (m_pendingFiles.contains(path) || isKnown(path) || !ImageCodecs::isSupportedImageFile(path))
            continue;
        m_pendingFiles.insert(path);
        m_lastSizes.insert(path, info.size());
        m_lastModified.insert(path, info.lastModified().toMSecsSinceEpoch());
    }
}

void FolderWatcher::onFileWritten(const QString &path)
{
    for (const QString &id : identities(path))
        m_knownFiles.insert(id);
    // Pending files are spelled through the watched folder, which may be a link to the folder
    // the engine names: they are matched by their resolved paths.
    const QStringList pending(m_pendingFiles.cbegin(), m_pendingFiles.cend());
    for (const QString &candidate : pending) {
        if (isKnown(candidate))
            forget(candidate);
    }
}

void FolderWatcher::processQueue()
{
    // Without a model or engine the timer is not re-armed; pending files wait for the next
    // directory change.
    if (m_pendingFiles.isEmpty() || !m_model || !m_engine)
        return;
    // While the engine is busy nothing is measured; the whole queue looks again a second later.
    if (m_engine->isRunning()) {
        m_queueTimer.start();
        return;
    }

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QStringList ready;
    QStringList vanished;
    for (const QString &path : std::as_const(m_pendingFiles)) {
        const QFileInfo info(path);
        // Checked again here: an output may have become known under another spelling.
        if (!info.exists() || isKnown(path)) {
            vanished.append(path);
            continue;
        }
        const qint64 size = info.size();
        const qint64 modified = info.lastModified().toMSecsSinceEpoch();
        // Ready means non-empty, the same size and time as at the previous look, and at least 1.5
        // s old; an empty file stays pending and keeps the timer running.
        const bool isReady = size >= 1 && size == m_lastSizes.value(path, -1)
                             && modified == m_lastModified.value(path, -1) && now - modified >= kMinAgeMs;
        if (isReady) {
            ready.append(path);
        } else {
            m_lastSizes.insert(path, size);
            m_lastModified.insert(path, modified);
        }
    }
    // A file that went away while it waited will never become ready, and a known one must not:
    // keeping either would only keep the timer running.
    for (const QString &path : std::as_const(vanished))
        forget(path);

    // Vanished files are already removed while ready ones are still pending, so 4 pending and 3
    // ready leave one waiting and re-arm the timer.
    const bool anyWaiting = m_pendingFiles.size() > ready.size();
    if (anyWaiting)
        m_queueTimer.start();
    if (ready.isEmpty())
        return;

    QList<QUrl> urls;
    QList<QString> roots;
    const QString root = QDir::cleanPath(m_watchPath);
    for (const QString &path : std::as_const(ready)) {
        urls.append(QUrl::fromLocalFile(path));
        roots.append(root);
        // Marked known before insertion, so a file is never offered twice even if the model
        // rejects it.
        for (const QString &id : identities(path))
            m_knownFiles.insert(id);
    }

    const int first = m_model->rowCount();
    const int inserted = m_model->insertImages(first, urls, roots);
    if (inserted > 0) {
        QList<int> rows;
        // The inserted rows are taken as the returned count starting at the old row count: 5 rows
        // before and 2 inserted gives rows 5 and 6.
        for (int row = first; row < first + inserted; ++row)
            rows.append(row);
        m_engine->compressIndices(rows);
        m_processedCount += inserted;
        emit processedCountChanged();
        for (const int row : std::as_const(rows)) {
            if (const ImageSettings *item = m_model->get(row))
                emit fileAutoCompressed(item->fileName());
        }
    }

    // Ready files leave the queue whether or not the model took them.
    for (const QString &path : std::as_const(ready))
        forget(path);
}
