/*
 * Keeps the queue as a list of owned ImageSettings pointers, with a set of their URLs that refuses
 * duplicates and a running sum of their original sizes. insertImages creates rows and then starts
 * two kinds of work on the global thread pool: a chain of metadata backups, and batched reads of
 * image information whose results are handed back to the main thread. Each kind captures a shared
 * generation counter when it starts. removeAll and shutdown increment that counter, so tasks still
 * running stop and late results are dropped. watchItem turns item changes into dataChanged for the
 * sorted view.
 */
#include "engine/ImagesModel.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"
#include "platform/SourceFile.h"
#include "engine/CompressionCache.h"
#include "engine/ImageSettings.h"
#include "engine/MetadataBackup.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

// The main thread receives one queued call per batch instead of one per file. For example, 120
// files arrive as 50, 50 and 20.
constexpr int kInfoBatchSize = 50;

// Worker thread; touches no QObject. A file that cannot be read is left without a backup.
void backupMetadata(MetadataStore *store, const QString &path)
{
    // toLocalFile gives an empty path for a URL that is not local, so such rows get no backup.
    if (path.isEmpty()) // not a local file
        return;
    // The flag never changes, so a hash once begun always runs to the end. Cancellation happens
    // only between files, in the chain.
    static const std::atomic<bool> neverCancelled{false};
    // backupMetadataIfMissing stores nothing when the hash is empty or the store already holds
    // that content.
    backupMetadataIfMissing(store, path, CompressionCache::computeFileHash(path, neverCancelled));
}

} // namespace

ImagesModel::ImagesModel(QObject *parent)
    : QAbstractListModel(parent)
{
    // Views and model checkers expect "display" to read as text; an item reads as its file name.
    static const bool registered = QMetaType::registerConverter<ImageSettings *, QString>(
        [](ImageSettings *item) { return item ? item->fileName() : QString(); });
    Q_UNUSED(registered);
}

ImagesModel::~ImagesModel()
{
    // The generations must be invalidated and the backup chain drained before the items go. Queued
    // information results then find a changed generation or a null model and do nothing.
    shutdown();
    qDeleteAll(m_items);
}

int ImagesModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent has no child rows.
    return parent.isValid() ? 0 : count();
}

QVariant ImagesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_items.size())
        return {};
    // Both roles return the item pointer. The display text comes from the converter registered in
    // the constructor.
    if (role != DisplayRole && role != ImageDataRole)
        return {};
    return QVariant::fromValue(m_items.at(index.row()));
}

QHash<int, QByteArray> ImagesModel::roleNames() const
{
    return {{DisplayRole, QByteArrayLiteral("display")}, {ImageDataRole, QByteArrayLiteral("imageData")}};
}

ImageSettings *ImagesModel::get(int row) const
{
    // An out-of-range row gives nullptr, so the proxy and QML may pass rows without checking them
    // first.
    return row >= 0 && row < m_items.size() ? m_items.at(row) : nullptr;
}

int ImagesModel::insertImages(int row, const QList<QUrl> &urls, const QList<QString> &roots)
{
    if (urls.isEmpty())
        return 0;

    QList<QUrl> keptUrls;
    QList<QString> keptRoots;
    QSet<QUrl> seen;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const QUrl &url = urls.at(i);
        // Empty URLs and URLs already queued or repeated within this call are dropped, while each
        // kept root stays paired with its URL.
        if (url.isEmpty() || m_sources.contains(url) || seen.contains(url))
            continue;
        seen.insert(url);
        keptUrls.append(url);
        // A URL without a matching entry in roots gets an empty root.
        keptRoots.append(i < roots.size() ? roots.at(i) : QString());
    }
    if (keptUrls.isEmpty())
        return 0;

    // Out-of-range rows are clamped. For example, row 99 on a 3-row queue becomes 3 (append), and
    // -1 becomes 0.
    row = std::clamp(row, 0, count());
    const int n = int(keptUrls.size());
    // The kept URLs are inserted as one contiguous block, rows row through row + n - 1.
    beginInsertRows(QModelIndex(), row, row + n - 1);
    for (int j = 0; j < n; ++j) {
        auto *item = new ImageSettings(keptUrls.at(j), this);
        if (!keptRoots.at(j).isEmpty())
            item->setSourceRoot(keptRoots.at(j));
        // A pipe, device, socket or folder named like an image is refused on its row at once.
        const QString refusal = SourceFile::typeProblem(keptUrls.at(j).toLocalFile());
        // A refused row is still inserted and counted, keeping its Error status so the user sees
        // why it was refused.
        if (!refusal.isEmpty()) {
            item->setStatus(ImageSettings::Error);
            item->setErrorMessage(refusal);
        }
        watchItem(item);
        m_items.insert(row + j, item);
        m_sources.insert(keptUrls.at(j));
        // Rows that are not local or not readable add 0 to the total.
        m_totalSize += item->originalSize();
    }
    endInsertRows();
    emit countChanged();
    emit totalSizeChanged();

    // Refused and non-local rows are passed too. backupMetadata skips the empty paths.
    if (m_metadataStore) {
        QStringList paths;
        paths.reserve(n);
        for (const QUrl &url : std::as_const(keptUrls))
            paths.append(url.toLocalFile());
        startMetadataBackup(paths);
    }
    // The information reads begin only after the rows exist, covering exactly the block just
    // inserted.
    loadImageInfoAsync(row, n);
    return n;
}

// The tasks form a chain: each waits for its predecessor, so backups run one after another and
// shutdown() needs to wait only for the newest.
void ImagesModel::startMetadataBackup(const QStringList &paths)
{
    MetadataStore *store = m_metadataStore;
    // The counter is shared through a shared_ptr, so the task can still read it after the model is
    // gone.
    const Counter generation = m_backupGeneration;
    const int started = generation->load();
    // Each new task captures the newest future and waits for it first. That is what links the
    // tasks into a chain.
    QFuture<void> previous = m_backupFuture;
    m_backupFuture = QtConcurrent::run([store, paths, generation, started, previous]() mutable {
        previous.waitForFinished();
        for (const QString &path : paths) {
            // The generation is checked before each file, so a clear stops the chain between
            // files, never halfway through one.
            if (generation->load() != started)
                return;
            backupMetadata(store, path);
        }
    });
}

void ImagesModel::loadImageInfoAsync(int first, int count)
{
    struct Entry
    {
        QPointer<ImageSettings> item;
        QString path;
    };
    struct Loaded
    {
        QPointer<ImageSettings> item;
        ImageInfo info;
        FileStamp readFrom;
    };
    using Batch = QList<Loaded>;

    QList<Entry> entries;
    // The range is clipped to the current list. For example, first 5 and count 10 on 8 items
    // covers rows 5 to 7.
    for (int row = std::max(first, 0); row < first + count && row < m_items.size(); ++row)
        entries.append({m_items.at(row), m_items.at(row)->source().toLocalFile()});
    if (entries.isEmpty())
        return;

    const Counter generation = m_infoGeneration;
    const int started = generation->load();
    const QPointer<ImagesModel> model(this);
    QThreadPool::globalInstance()->start([entries, generation, started, model]() {
        for (qsizetype begin = 0; begin < entries.size(); begin += kInfoBatchSize) {
            // Checked between batches: after removeAll or shutdown the remaining batches are
            // neither read nor delivered.
            if (generation->load() != started)
                return;
            Batch batch;
            const qsizetype end = std::min(begin + kInfoBatchSize, entries.size());
            for (qsizetype i = begin; i < end; ++i) {
                const Entry &entry = entries.at(i);
                // An item deleted in the meantime is skipped without reading its file.
                if (entry.item.isNull())
                    continue;
                // Stamped first: information read from a file replaced meanwhile is then not
                // taken for the stamped file's.
                const FileStamp stamp = entry.path.isEmpty() ? FileStamp() : FileStamp::of(entry.path);
                // A row that is not local gets an empty map and an invalid stamp.
                batch.append({entry.item, entry.path.isEmpty() ? ImageInfo() : ImageCodecs::readImageInfo(entry.path), stamp});
            }
            // The application object as context: the model may be deleted on the main thread
            // at any moment, so only the main thread may look at it, through the guarded pointer.
            QCoreApplication *app = QCoreApplication::instance();
            if (!app)
                return;
            QMetaObject::invokeMethod(
                app,
                [batch, generation, started, model]() {
                    // Checked again on the main thread, because a clear may have happened while
                    // the call waited in the queue.
                    if (model.isNull() || generation->load() != started)
                        return;
                    for (const Loaded &loaded : batch) {
                        // Items removed after the batch was read are skipped, while the rest of
                        // the batch is still applied.
                        if (!loaded.item.isNull())
                            loaded.item->setImageInfo(loaded.info, loaded.readFrom);
                    }
                    // The signal is emitted once per delivered batch, not once per item.
                    emit model->imageInfoBatchLoaded();
                },
                Qt::QueuedConnection);
        }
    });
}

void ImagesModel::watchItem(ImageSettings *item)
{
    // The sorted view re-sorts on dataChanged; only the item's own role is named, so the view
    // batches the re-sort on its timer instead of moving the row at once.
    const auto changed = [this, item]() {
        // The row is looked up when the signal fires, since removals and insertions shift rows
        // after the connection is made. The lookup is linear in the queue length.
        const int row = int(m_items.indexOf(item));
        if (row >= 0)
            emit dataChanged(index(row), index(row), {ImageDataRole});
    };
    connect(item, &ImageSettings::statusChanged, this, changed);
    connect(item, &ImageSettings::compressedSizeChanged, this, changed);
    connect(item, &ImageSettings::outputPathChanged, this, changed);
    // Rare (a file replaced while it waited): the total is summed anew.
    connect(item, &ImageSettings::originalSizeChanged, this, [this] {
        // The whole total is summed again instead of adjusted, because the previous size of the
        // item is no longer known here.
        qint64 total = 0;
        for (const ImageSettings *each : std::as_const(m_items))
            total += each->originalSize();
        m_totalSize = total;
        emit totalSizeChanged();
    });
}

void ImagesModel::takeRow(int row)
{
    // The caller brackets this call with the model's begin/end notifications. This method only
    // updates the list, the URL set and the total, and deletes the item.
    ImageSettings *item = m_items.takeAt(row);
    m_sources.remove(item->source());
    m_totalSize -= item->originalSize();
    delete item;
}

void ImagesModel::removeImage(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    beginRemoveRows(QModelIndex(), index, index);
    takeRow(index);
    endRemoveRows();
    emit countChanged();
    emit totalSizeChanged();
}

void ImagesModel::removeIndices(QList<int> indices)
{
    if (indices.isEmpty())
        return;
    // Rows are sorted in descending order so that removing one does not shift those still to be
    // removed. Duplicates are dropped so no row is taken twice. For example, [2, 5, 2] becomes [5,
    // 2].
    std::sort(indices.begin(), indices.end(), std::greater<int>());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    const auto valid = [this](int row) { return row >= 0 && row < m_items.size(); };
    // Up to 10 rows are removed one notification at a time. More rows use a single reset, so views
    // rebuild once.
    if (indices.size() <= 10) {
        for (int row : std::as_const(indices)) {
            if (!valid(row))
                continue;
            beginRemoveRows(QModelIndex(), row, row);
            takeRow(row);
            endRemoveRows();
        }
    } else {
        beginResetModel();
        for (int row : std::as_const(indices)) {
            if (valid(row))
                takeRow(row);
        }
        endResetModel();
    }
    emit countChanged();
    emit totalSizeChanged();
}

void ImagesModel::removeAll()
{
    // cleared is emitted even for an empty queue, before the early return.
    emit cleared();
    if (m_items.isEmpty())
        return;
    // Both counters are incremented so pending information deliveries and the backup chain stop
    // and leave the new queue untouched.
    ++*m_infoGeneration;
    ++*m_backupGeneration;
    beginResetModel();
    qDeleteAll(m_items);
    m_items.clear();
    m_sources.clear();
    m_totalSize = 0;
    endResetModel();
    emit countChanged();
    emit totalSizeChanged();
}

void ImagesModel::shutdown()
{
    // The information tasks are not awaited. Their results are dropped on arrival by the
    // generation check.
    ++*m_infoGeneration;
    ++*m_backupGeneration;
    m_backupFuture.waitForFinished();
}
