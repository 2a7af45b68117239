#include "engine/CompressionEngine.h"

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
#include <QMutexLocker>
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
// The most of its size an item in work is credited with before its result comes in.
constexpr double kInWorkCreditShare = 0.9;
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
{
    m_writerPool.setMaxThreadCount(kWriterThreads);
    m_encodePool.setMaxThreadCount(1);
    m_encodePool.setObjectName(QStringLiteral("encode"));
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
    // Apply the results (and the batch end) that the workers posted before they finished: only
    // those. The owner is often being destroyed around this (the engine is its child), and what
    // was posted to it must not run now.
    QCoreApplication::sendPostedEvents(this);
    storeLifetimeSavings();
    releasePowerAssertion();
}

// Out of line: the guarded pointer needs the complete type.
void CompressionEngine::setModel(ImagesModel *model)
{
    m_model = model;
}

void CompressionEngine::BatchControl::cancel()
{
    QMutexLocker lock(&mutex);
    cancelled = true;
    changed.wakeAll();
}

void CompressionEngine::cancel()
{
    m_cancelled = true;
    if (m_batch)
        m_batch->cancel();
    if (m_running && !m_cancelling) {
        m_cancelling = true;
        emit cancellingChanged();
        // No time is left to tell once the batch stops.
        emit etaChanged();
    }
}

void CompressionEngine::shutdown()
{
    m_cancelled = true;
    if (m_batch)
        m_batch->cancel();
    m_coordinatorPool.waitForDone();
    m_writerPool.waitForDone();
    // An encoding a cancelled batch left behind: no thread outlives the engine.
    m_encodePool.waitForDone();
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
    m_batch = std::make_shared<BatchControl>();

    m_processedCount = 0;
    m_totalOriginalSize = 0;
    m_totalCompressedSize = 0;
    m_batchTotal = 0;
    m_succeededCount = 0;
    m_failedCount = 0;
    m_bytesPlanned = 0;
    m_bytesDone = 0;
    m_bestSavedPercent = 0.0;
    m_inWork.clear();
    m_lastDoneMs = 0;
    m_batchClock.start();
    holdPowerAssertion();

    emit runningChanged();
    emit progressChanged();

    BatchJob job;
    job.snapshot = captureSettings();
    job.engine = this;
    job.control = m_batch;
    job.probe = m_itemProbe;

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

bool CompressionEngine::acquirePermit(QSemaphore &permits, const std::atomic_bool &cancelled,
                                      bool cancelledBeforeTrying)
{
    if (cancelledBeforeTrying && cancelled)
        return false;
    while (!permits.tryAcquire(1, kPermitPollMs)) {
        if (cancelled)
            return false;
    }
    return true;
}

bool CompressionEngine::encodeUnlessCancelled(const BatchJob &job, const WorkItem &work, qint64 hashNs,
                                              EncodeResult *result)
{
    struct Pending
    {
        bool done = false;
        EncodeResult result;
    };
    const auto pending = std::make_shared<Pending>();
    const std::shared_ptr<BatchControl> control = job.control;
    // Copies of everything it reads but the engine itself, which waits for it when it goes.
    m_encodePool.start([this, control, pending, sourcePath = work.sourcePath, snapshot = job.snapshot,
                        probe = job.probe, hashNs] {
        EncodeResult encoded;
        // Queued behind an encoding a cancelled batch left behind, and cancelled meanwhile.
        if (control->cancelled) {
            encoded.sourcePath = sourcePath;
            encoded.cancelled = true;
        } else {
            QString thrown;
            try {
                if (probe.encoding)
                    probe.encoding(sourcePath);
                encoded = encodeOne(sourcePath, snapshot, control->cancelled);
            } catch (const std::bad_alloc &) {
                thrown = tr("Not enough memory to compress this image");
            } catch (...) {
                thrown = tr("Encoding failed");
            }
            if (!thrown.isEmpty()) {
                encoded = EncodeResult();
                encoded.sourcePath = sourcePath;
                encoded.originalSize = QFileInfo(sourcePath).size();
                encoded.error = thrown;
            }
            if (probe.encoded)
                probe.encoded(sourcePath, hashNs, lastStageTimes());
        }
        m_encodePermits.release();

        QMutexLocker lock(&control->mutex);
        pending->result = std::move(encoded);
        pending->done = true;
        control->changed.wakeAll();
    });

    QMutexLocker lock(&control->mutex);
    while (!pending->done && !control->cancelled)
        control->changed.wait(&control->mutex);
    // An encoding that ended before the coordinator saw the cancel is the batch's result; its
    // own flag says whether the cancel came before its end.
    if (!pending->done)
        return false;
    *result = std::move(pending->result);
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
    const std::atomic_bool &cancelled = job.control->cancelled;
    recoverLeftovers(job);
    const QSet<int> sharingAFile = itemsSharingAFile(job.work);

    for (const WorkItem &work : job.work) {
        if (cancelled)
            break;
        const QPointer<ImageSettings> item = job.items.value(work.index);

        postToEngine(engine, [item, index = work.index, bytes = work.originalSize](CompressionEngine *self) {
            self->itemTaken(index, bytes);
            if (item)
                item->setStatus(ImageSettings::Compressing);
        });
        const auto postFailure = [&](const QString &error, qint64 originalSize) {
            postToEngine(engine, [item, error, originalSize, index = work.index,
                                  itemBytes = work.originalSize](CompressionEngine *self) {
                self->itemLeftWork(index);
                if (item) {
                    item->setErrorMessage(error);
                    item->setStatus(ImageSettings::Error);
                }
                self->accountItemDone({itemBytes, originalSize, 0, false, false});
            });
        };

        if (job.probe.started)
            job.probe.started(work.sourcePath);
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
        const QString fileHash = CompressionCache::computeFileHash(source, cancelled);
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
            postToEngine(engine, [item, cached, aimedAt, recorded, index = work.index,
                                  itemBytes = work.originalSize](CompressionEngine *self) {
                self->itemLeftWork(index);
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

        if (!acquirePermit(m_encodePermits, cancelled, true))
            break;
        EncodeResult result;
        // Cancelled while the item was in work: nothing of it is written and its row waits again.
        if (!encodeUnlessCancelled(job, work, hashNs, &result))
            break;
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
        result.originalSize = sourceStamp.contentSize();

        if (!result.ok) {
            // A failure under cancellation is the cancellation itself, not the item's fault.
            if (cancelled || result.cancelled)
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
        if (!acquirePermit(m_writePermits, cancelled, false))
            break;
        WriteJob write;
        write.result = std::move(result);
        write.snapshot = job.snapshot;
        write.sourceRoot = work.sourceRoot;
        write.fileHash = fileHash;
        write.variantKey = variantKey;
        write.index = work.index;
        write.itemBytes = work.originalSize;
        write.engine = engine;
        write.item = item;
        write.probe = job.probe;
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
    if (job.probe.written)
        job.probe.written(job.result.sourcePath, writeClock.nsecsElapsed());

    // A result the cancel came into is not what the settings ask for: the coordinator never hands
    // one over, and caching one would hand it to every later batch with these settings.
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
    postToEngine(job.engine, [item = job.item, written, recorded, aimedAt, index = job.index,
                              itemBytes = job.itemBytes](CompressionEngine *self) {
        self->itemLeftWork(index);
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

void CompressionEngine::itemTaken(int index, qint64 bytes)
{
    m_inWork.insert(index, {bytes, m_batchClock.elapsed()});
}

void CompressionEngine::itemLeftWork(int index)
{
    m_inWork.remove(index);
}

void CompressionEngine::accountItemDone(const ItemOutcome &outcome)
{
    if (outcome.fromCache) {
        m_bytesPlanned -= outcome.itemBytes;
    } else {
        m_bytesDone += outcome.itemBytes;
        m_lastDoneMs = m_batchClock.elapsed();
    }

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
    m_batch.reset();
    m_inWork.clear();
    const bool wasCancelling = m_cancelling;
    m_cancelling = false;
    m_etaTimer.stop();
    releasePowerAssertion();
    for (const QPointer<ImageSettings> &item : items) {
        if (item && (item->status() == ImageSettings::Pending || item->status() == ImageSettings::Compressing))
            item->setStatus(ImageSettings::Ready);
    }
    storeLifetimeSavings();
    // Running first: a view showing the cancel while running never falls back to the progress.
    emit runningChanged();
    if (wasCancelling)
        emit cancellingChanged();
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

int CompressionEngine::steadySecondsLeft(qint64 bytesPlanned, qint64 bytesDone, qint64 elapsedMs, qint64 lastDoneMs,
                                         const QList<ItemInWork> &inWork)
{
    if (bytesDone <= 0 || lastDoneMs <= 0)
        return estimateSecondsLeft(bytesPlanned, bytesDone, elapsedMs);
    const double bytesPerMs = double(bytesDone) / double(lastDoneMs);
    double credit = 0.0;
    for (const ItemInWork &item : inWork) {
        const qint64 inWorkMs = std::max<qint64>(0, elapsedMs - std::max(item.takenMs, lastDoneMs));
        credit += std::min(kInWorkCreditShare * double(item.bytes), double(inWorkMs) * bytesPerMs);
    }
    return estimateSecondsLeft(bytesPlanned, bytesDone + qint64(credit), elapsedMs);
}

int CompressionEngine::etaSeconds() const
{
    // A cancelled batch does not go on to the bytes it planned.
    if (!m_running || m_cancelling || !m_batchClock.isValid())
        return -1;
    return steadySecondsLeft(m_bytesPlanned, m_bytesDone, m_batchClock.elapsed(), m_lastDoneMs, m_inWork.values());
}

double CompressionEngine::totalSavingsPercent() const
{
    if (m_totalOriginalSize < 1 || m_totalCompressedSize < 1)
        return 0.0;
    return savingPercent(m_totalOriginalSize, m_totalCompressedSize);
}
