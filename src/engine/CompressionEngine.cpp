#include "engine/CompressionEngine.h"

#include "codecs/MemoryBudget.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputMark.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "platform/MemoryReuse.h"
#include "platform/PowerAssertion.h"
#include "platform/SourceFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

namespace {

const QString kTotalSavedKey = QStringLiteral("stats/totalSaved");
constexpr int kPermitPollMs = 100;
constexpr int kWriterThreads = 2;
constexpr int kEtaIntervalMs = 1000;
constexpr qint64 kEtaMinElapsedMs = 500;
constexpr double kEtaCapSeconds = 360000.0;
constexpr int kCacheSaveDelayMs = 1000;

// Process-wide: at most one batch keeps the machine awake. Main thread only.
platform::PowerAssertionId g_powerAssertion = 0;

void holdPowerAssertion()
{
    if (g_powerAssertion == 0)
        g_powerAssertion = platform::createNoIdleSleepAssertion(QStringLiteral("Image compression in progress"));
}

void releasePowerAssertion()
{
    if (g_powerAssertion != 0) {
        platform::releasePowerAssertion(g_powerAssertion);
        g_powerAssertion = 0;
    }
}

// Runs fn on the engine's (main) thread; dropped when the engine is gone by then.
template <typename Fn>
void postToEngine(const QPointer<CompressionEngine> &engine, Fn fn)
{
    CompressionEngine *target = engine.data();
    if (!target)
        return;
    QMetaObject::invokeMethod(
        target,
        [engine, fn = std::move(fn)]() {
            if (engine)
                fn(engine.data());
        },
        Qt::QueuedConnection);
}

double savingPercent(qint64 originalSize, qint64 compressedSize)
{
    if (originalSize <= 0 || compressedSize <= 0)
        return 0.0;
    return std::max(0.0, (1.0 - double(compressedSize) / double(originalSize)) * 100.0);
}

} // namespace

CompressionEngine::CompressionEngine(QObject *parent)
    : QObject(parent)
    , m_imageMemoryBudget(MemoryBudget::kDefaultBytes)
{
    m_writerPool.setMaxThreadCount(kWriterThreads);
    m_lifetimeSavedBytes = QSettings().value(kTotalSavedKey, 0).toLongLong();
    m_storedLifetimeSavedBytes = m_lifetimeSavedBytes;
    m_etaTimer.setInterval(kEtaIntervalMs);
    connect(&m_etaTimer, &QTimer::timeout, this, &CompressionEngine::etaChanged);
    m_cacheSavePool.setMaxThreadCount(1);
    m_cacheSaveTimer.setSingleShot(true);
    m_cacheSaveTimer.setInterval(kCacheSaveDelayMs);
    connect(&m_cacheSaveTimer, &QTimer::timeout, this, [this] { m_cacheSavePool.start([this] { m_cache.save(); }); });
}

CompressionEngine::~CompressionEngine()
{
    shutdown();
    // Apply the results (and the batch end) that the workers posted before they finished.
    QCoreApplication::processEvents();
    storeLifetimeSavings();
    releasePowerAssertion();
}

// Out of line: the guarded pointer needs the complete type.
void CompressionEngine::setModel(ImagesModel *model)
{
    m_model = model;
}

void CompressionEngine::shutdown()
{
    m_cancelled = true;
    m_coordinatorPool.waitForDone();
    m_writerPool.waitForDone();
    m_cacheSavePool.waitForDone();
}

void CompressionEngine::scheduleCacheSave()
{
    if (!m_cacheSaveTimer.isActive())
        m_cacheSaveTimer.start();
}

void CompressionEngine::compressAll()
{
    if (m_running || !m_model || !m_compressionSettings)
        return;
    QList<int> rows;
    rows.reserve(m_model->rowCount());
    for (int row = 0; row < m_model->rowCount(); ++row)
        rows.append(row);
    compressIndices(rows);
}

void CompressionEngine::compressIndices(QList<int> indices)
{
    if (m_running || !m_model || !m_compressionSettings || indices.isEmpty())
        return;

    m_running = true;
    m_cancelled = false;

    m_processedCount = 0;
    m_totalOriginalSize = 0;
    m_totalCompressedSize = 0;
    m_batchTotal = 0;
    m_succeededCount = 0;
    m_failedCount = 0;
    m_bytesPlanned = 0;
    m_bytesDone = 0;
    m_bestSavedPercent = 0.0;
    m_batchClock.start();
    holdPowerAssertion();

    emit runningChanged();
    emit progressChanged();

    BatchJob job;
    job.snapshot = captureSettings();
    job.engine = this;

    QStringList batchSources;
    for (const int index : std::as_const(indices)) {
        // A row named twice is still one item: it must not be written twice.
        if (job.items.contains(index))
            continue;
        ImageSettings *item = m_model->get(index);
        if (!item)
            continue;
        WorkItem work;
        work.index = index;
        work.sourcePath = item->source().toLocalFile();
        work.originalSize = item->originalSize();
        work.sourceRoot = item->sourceRoot();
        work.infoStamp = item->imageInfoStamp();
        job.work.append(work);
        job.items.insert(index, item);
        item->setStatus(ImageSettings::Pending);
        batchSources.append(work.sourcePath);
    }
    // Also forgets the previous batch's reserved outputs.
    resetOutputReservations(batchSources);

    std::stable_sort(job.work.begin(), job.work.end(),
                     [](const WorkItem &a, const WorkItem &b) { return a.originalSize < b.originalSize; });

    m_batchTotal = int(job.work.size());
    for (const WorkItem &work : std::as_const(job.work))
        m_bytesPlanned += work.originalSize;

    m_etaTimer.start();
    emit progressChanged();
    emit etaChanged();

    job.settingsHash = CompressionCache::computeSettingsHash(job.snapshot);

    m_coordinatorPool.start([this, job = std::move(job)]() { runCoordinator(job); });
}

bool CompressionEngine::acquirePermit(QSemaphore &permits, bool cancelledBeforeTrying)
{
    if (cancelledBeforeTrying && m_cancelled)
        return false;
    while (!permits.tryAcquire(1, kPermitPollMs)) {
        if (m_cancelled)
            return false;
    }
    return true;
}

namespace {

// The indices of the work items whose file another item of the batch names too (hard links).
template <typename Work>
QSet<int> itemsSharingAFile(const QList<Work> &work)
{
    QHash<QPair<quint64, quint64>, int> firstOf;
    QSet<int> shared;
    for (const Work &w : work) {
        const FileStamp stamp = FileStamp::of(w.sourcePath);
        if (!stamp.isValid())
            continue;
        const QPair<quint64, quint64> file{stamp.device, stamp.inode};
        const auto found = firstOf.constFind(file);
        if (found == firstOf.cend()) {
            firstOf.insert(file, w.index);
        } else {
            shared.insert(found.value());
            shared.insert(w.index);
        }
    }
    return shared;
}

} // namespace

void CompressionEngine::runCoordinator(const BatchJob &job)
{
    const QPointer<CompressionEngine> engine = job.engine;
    recoverLeftovers(job);
    const QSet<int> sharingAFile = itemsSharingAFile(job.work);

    for (const WorkItem &work : job.work) {
        if (m_cancelled)
            break;
        const QPointer<ImageSettings> item = job.items.value(work.index);

        postToEngine(engine, [item](CompressionEngine *) {
            if (item)
                item->setStatus(ImageSettings::Compressing);
        });
        const auto postFailure = [&](const QString &error, qint64 originalSize) {
            postToEngine(engine, [item, error, originalSize, itemBytes = work.originalSize](CompressionEngine *self) {
                if (item) {
                    item->setErrorMessage(error);
                    item->setStatus(ImageSettings::Error);
                }
                self->accountItemDone({itemBytes, originalSize, 0, false, false});
            });
        };

        if (m_itemProbe.started)
            m_itemProbe.started(work.sourcePath);
        // Taken before the hash, and again after the encoding: every figure of the item is of
        // the file stamped, and a source replaced from here on is never written over.
        const FileStamp sourceStamp = stampOf(work.sourcePath);
        QElapsedTimer hashClock;
        hashClock.start();
        SourceFile source;
        const bool opened = sourceStamp.isValid() && source.open(work.sourcePath);
        if (!opened) {
            postFailure(source.errorString().isEmpty() ? tr("Cannot read source file") : source.errorString(), 0);
            continue;
        }
        const QString fileHash = CompressionCache::computeFileHash(source, m_cancelled);
        const OutputMark mark = OutputMark::readFrom(source);
        source.close();
        const qint64 hashNs = hashClock.nsecsElapsed();
        const QString variantKey = CompressionCache::variantKey(job.settingsHash, work.sourcePath, work.sourceRoot);

        CacheEntry cached;
        bool done = !fileHash.isEmpty() && m_cache.getIfExists(fileHash, variantKey, cached);
        bool recorded = false;
        // Written over its source by these settings and unchanged since: this program's own
        // output, with or without the cache.
        if (!done && !fileHash.isEmpty() && mark.isValid() && mark.settingsHash == job.settingsHash
            && mark.contentHash == fileHash && stampOf(work.sourcePath) == sourceStamp) {
            cached.outputPath = work.sourcePath;
            cached.compressedSize = sourceStamp.contentSize();
            cached.originalSize = mark.originalSize;
            cached.timestamp = QDateTime::currentDateTime();
            cached.outputHash = fileHash;
            m_cache.insert(fileHash, variantKey, cached);
            done = recorded = true;
        }
        // A cached output that an earlier item of this batch already claimed is not this item's:
        // it is encoded again.
        if (done && reserveCachedOutput(cached.outputPath)) {
            const qint64 aimedAt = targetSizeFor(job.snapshot, cached.originalSize);
            postToEngine(engine, [item, cached, aimedAt, recorded, itemBytes = work.originalSize](CompressionEngine *self) {
                if (item) {
                    item->setTargetSize(aimedAt);
                    item->setCompressedSize(cached.compressedSize);
                    item->setOutputPath(cached.outputPath);
                    item->setStatus(ImageSettings::Done);
                }
                if (!cached.outputPath.isEmpty())
                    emit self->fileWritten(cached.outputPath);
                if (recorded)
                    self->scheduleCacheSave();
                self->accountItemDone({itemBytes, cached.originalSize, cached.compressedSize, true, true});
            });
            continue;
        }

        if (!acquirePermit(m_encodePermits, true))
            break;
        EncodeResult result;
        QString thrown;
        try {
            result = encodeOne(work.sourcePath, job.snapshot);
        } catch (const std::bad_alloc &) {
            thrown = tr("Not enough memory to compress this image");
        } catch (...) {
            thrown = tr("Encoding failed");
        }
        if (!thrown.isEmpty()) {
            result = EncodeResult();
            result.ok = false;
            result.sourcePath = work.sourcePath;
            result.originalSize = sourceStamp.contentSize();
            result.error = thrown;
        }
        m_encodePermits.release();
        // The row shows the file compressed: its information, when the row's was read from
        // another file (one that replaced it while it waited).
        std::optional<ImageInfo> info;
        if (result.ok && !(work.infoStamp == sourceStamp))
            info = ImageCodecs::readImageInfo(work.sourcePath);
        if (result.ok && stampOf(work.sourcePath) != sourceStamp) {
            result.ok = false;
            result.error = tr("The file changed while it was compressed");
        }
        result.sourceStamp = sourceStamp;
        result.sourceHash = fileHash;
        result.linkedInBatch = sharingAFile.contains(work.index);
        if (result.ok)
            result.originalSize = sourceStamp.contentSize();
        if (m_itemProbe.encoded)
            m_itemProbe.encoded(work.sourcePath, hashNs, lastStageTimes());

        if (!result.ok) {
            // A failure under cancellation is the cancellation itself, not the item's fault.
            if (m_cancelled)
                break;
            postFailure(result.error, result.originalSize);
            continue;
        }
        postToEngine(engine, [item, info, size = result.originalSize, stamp = sourceStamp](CompressionEngine *) {
            if (!item)
                return;
            item->setOriginalSize(size);
            if (info)
                item->setImageInfo(*info, stamp);
        });

        // A finished encoding is still written when a permit comes free within one poll of a
        // cancel; after that it is dropped.
        if (!acquirePermit(m_writePermits, false))
            break;
        WriteJob write;
        write.result = std::move(result);
        write.snapshot = job.snapshot;
        write.sourceRoot = work.sourceRoot;
        write.fileHash = fileHash;
        write.variantKey = variantKey;
        write.itemBytes = work.originalSize;
        write.engine = engine;
        write.item = item;
        m_writerPool.start([this, write = std::move(write)]() { runWriter(write); });
    }

    m_writerPool.waitForDone();
    m_cache.save();
    // Each item reused the buffers of the one before; between batches they go back.
    platform::releaseFreedBuffers();

    QList<QPointer<ImageSettings>> items = job.items.values();
    postToEngine(engine, [items](CompressionEngine *self) { self->endBatch(items); });
}

void CompressionEngine::runWriter(const WriteJob &job)
{
    WriteResult written;
    QElapsedTimer writeClock;
    writeClock.start();
    try {
        written = writeOne(job.result, job.snapshot, job.sourceRoot);
    } catch (...) {
        written = WriteResult();
        written.ok = false;
        written.originalSize = job.result.originalSize;
        written.error = tr("Failed to write file");
    }
    if (m_itemProbe.written)
        m_itemProbe.written(job.result.sourcePath, writeClock.nsecsElapsed());

    // A search cut short by the cancel flag kept its best result so far: it is written, but
    // caching it would hand the worse result to every later batch with these settings.
    bool recorded = false;
    if (written.ok && !job.fileHash.isEmpty() && !job.result.cancelled) {
        try {
            CacheEntry entry;
            entry.outputPath = written.outputPath;
            entry.compressedSize = written.compressedSize;
            entry.originalSize = written.originalSize;
            entry.timestamp = QDateTime::currentDateTime();
            const std::atomic_bool never{false};
            entry.outputHash = !written.outputHash.isEmpty()
                                   ? written.outputHash
                                   : CompressionCache::computeFileHash(written.outputPath, never);
            m_cache.insert(job.fileHash, job.variantKey, entry);
            // The output took the source's place: a later batch hashes the output there and
            // must find it done, not compress it a second time.
            const QString sourceNow = QFileInfo(job.result.sourcePath).canonicalFilePath();
            if (!entry.outputHash.isEmpty() && entry.outputHash != job.fileHash && !sourceNow.isEmpty()
                && QFileInfo(written.outputPath).canonicalFilePath() == sourceNow)
                m_cache.insert(entry.outputHash, job.variantKey, entry);
            recorded = true;
        } catch (...) {
        }
    }

    m_writePermits.release();

    const qint64 aimedAt = targetSizeFor(job.snapshot, written.originalSize);
    postToEngine(job.engine, [item = job.item, written, recorded, aimedAt, itemBytes = job.itemBytes](CompressionEngine *self) {
        if (recorded)
            self->scheduleCacheSave();
        if (item) {
            if (written.ok) {
                item->setTargetSize(aimedAt);
                item->setCompressedSize(written.compressedSize);
                item->setOutputPath(written.outputPath);
                item->setErrorMessage(written.note);
                item->setStatus(ImageSettings::Done);
            } else {
                item->setErrorMessage(written.error);
                item->setStatus(ImageSettings::Error);
            }
        }
        if (written.ok && !written.outputPath.isEmpty())
            emit self->fileWritten(written.outputPath);
        self->accountItemDone({itemBytes, written.originalSize, written.compressedSize, written.ok, false});
    });
}

void CompressionEngine::accountItemDone(const ItemOutcome &outcome)
{
    if (outcome.fromCache)
        m_bytesPlanned -= outcome.itemBytes;
    else
        m_bytesDone += outcome.itemBytes;

    if (outcome.success) {
        m_totalOriginalSize += outcome.originalSize;
        m_totalCompressedSize += outcome.compressedSize;
        ++m_succeededCount;
        m_bestSavedPercent = std::max(m_bestSavedPercent, savingPercent(outcome.originalSize, outcome.compressedSize));
        if (!outcome.fromCache && outcome.compressedSize < outcome.originalSize)
            m_lifetimeSavedBytes += outcome.originalSize - outcome.compressedSize;
    } else {
        ++m_failedCount;
    }

    ++m_processedCount;
    emit progressChanged();
    emit etaChanged();
}

void CompressionEngine::endBatch(const QList<QPointer<ImageSettings>> &items)
{
    m_running = false;
    m_etaTimer.stop();
    releasePowerAssertion();
    for (const QPointer<ImageSettings> &item : items) {
        if (item && (item->status() == ImageSettings::Pending || item->status() == ImageSettings::Compressing))
            item->setStatus(ImageSettings::Ready);
    }
    storeLifetimeSavings();
    emit runningChanged();
    emit finished();
}

void CompressionEngine::storeLifetimeSavings()
{
    if (m_lifetimeSavedBytes == m_storedLifetimeSavedBytes)
        return;
    QSettings().setValue(kTotalSavedKey, m_lifetimeSavedBytes);
    m_storedLifetimeSavedBytes = m_lifetimeSavedBytes;
}

int CompressionEngine::estimateSecondsLeft(qint64 bytesPlanned, qint64 bytesDone, qint64 elapsedMs)
{
    if (bytesDone <= 0 || elapsedMs < kEtaMinElapsedMs || bytesDone >= bytesPlanned)
        return -1;
    const double seconds = double(bytesPlanned - bytesDone) * double(elapsedMs) / double(bytesDone) / 1000.0;
    return int(std::min(seconds, kEtaCapSeconds));
}

int CompressionEngine::etaSeconds() const
{
    if (!m_running || !m_batchClock.isValid())
        return -1;
    return estimateSecondsLeft(m_bytesPlanned, m_bytesDone, m_batchClock.elapsed());
}

double CompressionEngine::totalSavingsPercent() const
{
    if (m_totalOriginalSize < 1 || m_totalCompressedSize < 1)
        return 0.0;
    return savingPercent(m_totalOriginalSize, m_totalCompressedSize);
}
