#pragma once

#include "engine/CompressionCache.h"
#include "engine/FileStamp.h"
#include "engine/SettingsSnapshot.h"
// Complete types for the QPointer members assigned in setSettings.
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

class CompressionSettings;
struct ImageFrames;
class ImageSettings;
class ImagesModel;
class MetadataStore;
class OutputSettings;
class ResizeSettings;

// The batch engine behind the interface's Compress buttons. Workers never read the settings
// groups: they work from a SettingsSnapshot taken on the main thread.
//
// The static output rules below are the one set of rules shared by the engine, the preview,
// the size estimates and the interface's predictions. They keep no state and may run on any
// thread at once.
class CompressionEngine : public QObject
{
    Q_OBJECT

public:
    using FileStamp = ::FileStamp;
    // Any thread.
    static FileStamp stampOf(const QString &path);

    // The output of encoding one source file; handed from the coordinator to a writer.
    struct EncodeResult
    {
        bool ok = false;
        QByteArray data;
        qint64 originalSize = 0;
        QString format;
        QString sourcePath;
        QString error;
        bool keepOriginalIfBigger = false;
        bool orientationBaked = false;
        // A cancel came before the encoding ended: there is no result (ok is false). Such a
        // result is never written nor cached.
        bool cancelled = false;
        // The source as the coordinator found it before hashing and encoding it, and the hash of
        // its content. The writer replaces a source only while it is still this file with this
        // content, and writes nothing of a source changed since (when the stamp is valid).
        FileStamp sourceStamp;
        QString sourceHash;
        // Another item of the batch is the same file under another name (a hard link).
        bool linkedInBatch = false;
    };

    // The outcome of writing one EncodeResult to disk.
    struct WriteResult
    {
        bool ok = false;
        qint64 originalSize = 0;
        qint64 compressedSize = 0;
        QString outputPath;
        QString error;
        // What of the source's metadata the output could not carry, for the row of a written file.
        QString note;
        // The file hash of the output as written, when the writer took it (outputs written over
        // their source); else empty.
        QString outputHash;
    };

    // Loads the cache and reads the savings of all time from the preferences.
    explicit CompressionEngine(QObject *parent = nullptr);
    // Cancels, waits for the batch's threads, applies the results already posted and stores
    // the savings of all time: a file being written is finished, never cut off.
    ~CompressionEngine() override;

    // Plain setter, used once by the controller. A group that is not set (or is gone) gives
    // the snapshot the record's defaults for its fields.
    void setSettings(CompressionSettings *compression, ResizeSettings *resize, OutputSettings *output)
    {
        m_compressionSettings = compression;
        m_resizeSettings = resize;
        m_outputSettings = output;
    }

    // Main thread only: reads the settings groups.
    SettingsSnapshot captureSettings() const;

    // "jpg", "png", "webp", "heic" or "avif".
    static QString determineOutputFormat(const QString &sourcePath, const SettingsSnapshot &snapshot);
    // Whether writing `format` changes the format of the file at sourcePath.
    static bool isFormatConversion(const QString &sourcePath, const QString &format);
    // The image resized by the snapshot's resize settings (never enlarged), or the image itself.
    static QImage applyResize(const QImage &image, const SettingsSnapshot &snapshot);
    // Whether applyResize would resize an image of this (upright) size.
    static bool resizeApplies(const QSize &size, const SettingsSnapshot &snapshot);
    // The share of each side of an upright image of this size that applyResize keeps; 1 when it
    // resizes nothing.
    static double resizeFactor(const QSize &upright, const SettingsSnapshot &snapshot);
    // Whether the source file's bytes may replace an encoding of `format` that is not smaller.
    static bool canFallbackToOriginal(const SettingsSnapshot &snapshot, const QString &format,
                                      bool formatConversion, bool resized);

    // Whether the output is the source's own bytes: Lossless without conversion or resize.
    static bool keepsSourceBytes(const SettingsSnapshot &snapshot, bool formatConversion, bool resized);
    // Why the output of sourcePath would lose pictures the file holds beyond the one decoded (the
    // frames of an animation, the pages of a TIFF, the images of a HEIF collection); empty when it
    // holds one, or when sourceBytesKept and the output is its bytes as they are. Such a file is
    // refused rather than written as its first picture and reported done.
    static QString lostPicturesError(const QString &sourcePath, const ImageFrames &frames, bool sourceBytesKept);

    std::optional<CompressionCache::Replacement> takeCacheReplacement() { return m_cache.takeReplacement(); }

    // Plain setter, used once by the controller; the store may be null.
    void setMetadataStore(MetadataStore *store) { m_metadataStore = store; }

    // Main thread: asks the running batch to stop. It ends within moments, without waiting for
    // the item in work: what that item's encoding still does is dropped when it ends.
    Q_INVOKABLE void cancel();

    // Any thread: decodes, turns upright, resizes and encodes one source by the snapshot's mode.
    // The cancel flag is read inside every encoder that can stop and between the pipeline's
    // steps; once it is set the result is empty, `cancelled` and not ok. Without a flag, the
    // engine's own (set by cancel() and shutdown(), cleared when a batch starts).
    EncodeResult encodeOne(const QString &sourcePath, const SettingsSnapshot &snapshot);
    EncodeResult encodeOne(const QString &sourcePath, const SettingsSnapshot &snapshot,
                           const std::atomic_bool &cancelFlag);
    // Asked inside the encoders and between the steps of a quality search; true stops the
    // encoding (empty) or the search (with its best so far). May be asked on a library's threads.
    using CancelCheck = std::function<bool()>;
    // One encoding by format name; empty on failure or when cancelled. Any thread.
    static QByteArray encodeImage(const QImage &image, const QString &format, int quality);
    static QByteArray encodeImage(const QImage &image, const QString &format, int quality,
                                  const CancelCheck &cancelled);
    // The highest quality whose output fits the budget (bisection over 1..100).
    static QByteArray encodeImageForTargetSize(const QImage &image, const QString &format, qint64 budget,
                                               const std::atomic_bool &cancelFlag);
    static QByteArray encodeImageForTargetSize(const QImage &image, const QString &format, qint64 budget,
                                               const CancelCheck &cancelled);
    // The lowest quality whose decoded output keeps the structural similarity.
    static QByteArray encodeImagePerceptual(const QImage &image, const QString &format,
                                            const std::atomic_bool &cancelFlag);
    static QByteArray encodeImagePerceptual(const QImage &image, const QString &format, const CancelCheck &cancelled);
    // The file size a target mode aims at for a source of originalSize bytes, metadata included;
    // 0 outside the target modes.
    static qint64 targetSizeFor(const SettingsSnapshot &snapshot, qint64 originalSize);
    // The byte budget of the target modes for the image data of an output in `format`: the
    // target less the metadata the writer will add. Zero or less when the metadata alone does
    // not fit. Any thread.
    static qint64 targetBudget(const QString &sourcePath, const QString &format, qint64 originalSize,
                               const SettingsSnapshot &snapshot);
    // The most one image's pipeline holds at once after decoding, the decoded image included, as
    // the memory budget counts it before anything is decoded: a source of this size decoded in
    // this format (invalid when only its decoding is checked) with the EXIF orientation given.
    // With pixelsUnused the source passes through losslessly. Any thread.
    static qint64 pipelineMemory(const QString &sourcePath, const SettingsSnapshot &snapshot, const QSize &size,
                                 QImage::Format decodedFormat, int orientation, bool pixelsUnused);
    // The memory one image may take in encodeOne (MemoryBudget::kDefaultBytes); set by tests.
    void setImageMemoryBudget(qint64 bytes) { m_imageMemoryBudget = bytes; }
    qint64 imageMemoryBudget() const { return m_imageMemoryBudget; }
    // Test and benchmark hook: the number of encodeImage calls made on the calling thread.
    static int encodeImageCallCount();
    // Benchmark hook: where the last encodeOne on the calling thread spent its time.
    struct StageTimes
    {
        qint64 decodeNs = 0;   // decoding the source, or proving that it decodes
        qint64 prepareNs = 0;  // turning upright and resizing
        qint64 encodeNs = 0;   // the encoding by mode, searches included
        qint64 optimizeNs = 0; // post-optimisation and the fallback to the source bytes
    };
    static StageTimes lastStageTimes();

    // What a batch writes for one source, foretold from the size of its encoding in `format`
    // (encodedSize bytes without the metadata; the source's own bytes, re-optimised or not, when
    // passedThrough): the fallback to the source bytes, the metadata the writer adds and the size
    // a target mode aims at, as encodeOne and writeOne apply them. Any thread.
    struct Promise
    {
        qint64 size = 0;
        // The source's own bytes stand in for the encoding.
        bool sourceKept = false;
        // The size a target mode aims at (targetSizeFor), 0 outside them, and whether the file
        // comes out above it.
        qint64 target = 0;
        bool targetMissed = false;
    };
    static Promise promiseFor(const QString &sourcePath, const QString &format, const SettingsSnapshot &snapshot,
                              qint64 originalSize, bool resized, qint64 encodedSize, bool passedThrough);
    // The error encodeOne ends with for a source the decoder did not deliver, given its message.
    static QString decodeErrorText(const QString &decoderError);
    // The error of a target mode whose budget the metadata leaves nothing of.
    static QString targetTooSmallText();

    // The snapshot's metadata policy applied to a new output file at `path` made from `source`:
    // the source's selected metadata kept (restored from the store's backup when the file holds
    // none afterwards; store may be null) or stripped, colour profiles stripped, the orientation
    // reset where the pixels were turned upright. A step that could not rewrite the file notes
    // why in *writeError; the sequence stops as soon as rewriteFailed() answers true. *leftOut
    // gets what of the source's metadata the file could not carry. Any thread.
    static bool applyMetadataPolicy(const QString &source, const QString &path, const QString &format,
                                    const SettingsSnapshot &snapshot, bool orientationBaked, MetadataStore *store,
                                    const std::function<QString()> &sourceHash,
                                    const std::function<bool()> &rewriteFailed, QString *writeError,
                                    QStringList *leftOut);
    // The bytes the metadata policy adds to an output of `format` made from sourcePath, as the
    // writer writes them (negative when it takes bytes away): measured by applying the policy
    // to a minimal encoding. With sourceBytesKept the output is the source's own bytes passed
    // through, which hold its metadata already: the difference to keeping all of it. 0 when
    // nothing can be measured. Any thread.
    static qint64 keptMetadataSize(const QString &sourcePath, const QString &format, const SettingsSnapshot &snapshot,
                                   bool sourceBytesKept);

    // Writer thread: puts one successful EncodeResult on disk under the snapshot's output rules
    // and metadata policy, swapping it safely into place.
    WriteResult writeOne(const EncodeResult &result, const SettingsSnapshot &snapshot, const QString &sourceRoot);
    // The output path for a source; the caller holds the output-reservation mutex. The path is
    // reserved for the rest of the batch.
    QString outputPathForSource(const QString &sourcePath, const QString &format, const SettingsSnapshot &snapshot,
                                const QString &sourceRoot);
    // Main thread, when a batch starts: forgets the previous batch's reservations and records the
    // canonical paths of this batch's sources, which no other item's output may replace.
    void resetOutputReservations(const QStringList &batchSourcePaths);
    // Coordinator thread: reserves the output path of a cache hit, so that no later item of the
    // batch writes over it. False when an item of this batch already holds that path; the cached
    // output is then not this item's to keep and the item must be encoded again.
    bool reserveCachedOutput(const QString &outputPath);


    // ---- Batch run ------------------------------------------------------------------------
    // One batch at a time: a coordinator task encodes the items one after another, smallest
    // file first, and hands each result to a pool of two writer threads (at most 8 writes
    // outstanding). Every result travels back to the main thread by a queued call; counters
    // and properties belong to the main thread.
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    // A cancel was asked for and the batch is still ending.
    Q_PROPERTY(bool cancelling READ isCancelling NOTIFY cancellingChanged)
    Q_PROPERTY(int processedCount READ processedCount NOTIFY progressChanged)
    Q_PROPERTY(qlonglong totalOriginalSize READ totalOriginalSize NOTIFY progressChanged)
    Q_PROPERTY(qlonglong totalCompressedSize READ totalCompressedSize NOTIFY progressChanged)
    Q_PROPERTY(double totalSavingsPercent READ totalSavingsPercent NOTIFY progressChanged)
    Q_PROPERTY(int batchTotal READ batchTotal NOTIFY progressChanged)
    Q_PROPERTY(int succeededCount READ succeededCount NOTIFY progressChanged)
    Q_PROPERTY(int failedCount READ failedCount NOTIFY progressChanged)
    Q_PROPERTY(int etaSeconds READ etaSeconds NOTIFY etaChanged)
    Q_PROPERTY(double bestSavedPercent READ bestSavedPercent NOTIFY progressChanged)
    Q_PROPERTY(qlonglong lifetimeSavedBytes READ lifetimeSavedBytes NOTIFY progressChanged)

public:
    // The accounting record of one finished item.
    struct ItemOutcome
    {
        qint64 itemBytes = 0; // the work item's size, for the time-left estimate
        qint64 originalSize = 0;
        qint64 compressedSize = 0;
        bool success = false;
        bool fromCache = false;
    };

    // Plain setter, used once by the controller.
    void setModel(ImagesModel *model);

    // Test and benchmark hook, never set by the program: told about each item as a batch takes
    // it. The calls come from the batch's own threads; the probe guards whatever it shares. A
    // batch works with the probe set when it started.
    struct ItemProbe
    {
        // Coordinator thread: before the item's file hash.
        std::function<void(const QString &sourcePath)> started;
        // Encoding thread: right before the item's encoding, and after it (also when the batch
        // no longer waits for it).
        std::function<void(const QString &sourcePath)> encoding;
        std::function<void(const QString &sourcePath, qint64 hashNs, const StageTimes &stages)> encoded;
        // Writer thread: after the item's write.
        std::function<void(const QString &sourcePath, qint64 writeNs)> written;
    };
    // Main thread.
    void setItemProbe(ItemProbe probe) { m_itemProbe = std::move(probe); }

    // Main thread. Both ignore the request while a batch runs.
    Q_INVOKABLE void compressAll();
    Q_INVOKABLE void compressIndices(QList<int> indices);
    // cancel() (above): the coordinator stops before its next item, while it waits for a permit
    // or while it waits for the item in work; writes already handed to the writers finish.
    // Main thread: cancels and waits without limit for the coordinator, the writers and any
    // encoding still running.
    void shutdown();

    bool isRunning() const { return m_running.load(); }
    bool isCancelling() const { return m_cancelling; }
    int processedCount() const { return m_processedCount; }
    qlonglong totalOriginalSize() const { return m_totalOriginalSize; }
    qlonglong totalCompressedSize() const { return m_totalCompressedSize; }
    double totalSavingsPercent() const;
    int batchTotal() const { return m_batchTotal; }
    int succeededCount() const { return m_succeededCount; }
    int failedCount() const { return m_failedCount; }
    // -1 also while cancelling: a cancelled batch does not go on to the bytes it planned.
    int etaSeconds() const;
    double bestSavedPercent() const { return m_bestSavedPercent; }
    qlonglong lifetimeSavedBytes() const { return m_lifetimeSavedBytes; }

    // Seconds left when bytesDone of bytesPlanned took elapsedMs; -1 while there is too little
    // to go by (nothing done, under 500 ms, or nothing left). Capped at 100 hours.
    static int estimateSecondsLeft(qint64 bytesPlanned, qint64 bytesDone, qint64 elapsedMs);
    // An item the coordinator has taken and not yet finished: its size, and when it was taken on
    // the batch clock.
    struct ItemInWork
    {
        qint64 bytes = 0;
        qint64 takenMs = 0;
    };
    // The time left a running batch shows (etaSeconds): estimateSecondsLeft with each item in
    // work credited with the bytes that the batch's rate at its last finished item (lastDoneMs
    // on the batch clock) gives its time in work since then, at most nine tenths of its size.
    // At each finished item it is estimateSecondsLeft itself; until the next one it counts down
    // by the second while the items in work take no longer than that rate says, and rises only
    // once they do. estimateSecondsLeft alone rises with every second that no item finishes.
    static int steadySecondsLeft(qint64 bytesPlanned, qint64 bytesDone, qint64 elapsedMs, qint64 lastDoneMs,
                                 const QList<ItemInWork> &inWork);

signals:
    void runningChanged();
    void cancellingChanged();
    void progressChanged();
    void fileWritten(const QString &outputPath);
    void etaChanged();
    void finished();

private:
    // One entry of a batch's work list.
    struct WorkItem
    {
        int index = -1;
        QString sourcePath;
        qint64 originalSize = 0;
        QString sourceRoot;
        // The file the row's image information was read from.
        FileStamp infoStamp;
    };
    // What the main thread shares with one batch's threads: the batch's own cancel flag (an
    // encoding a cancelled batch left behind keeps seeing it set, whatever batch runs next), and
    // the wake-up of the coordinator waiting for an encoding or a cancel.
    struct BatchControl
    {
        std::atomic_bool cancelled{false};
        QMutex mutex;
        QWaitCondition changed;
        void cancel();
    };
    // What the coordinator of one batch works from; a copy of its own.
    struct BatchJob
    {
        SettingsSnapshot snapshot;
        QList<WorkItem> work;
        QHash<int, QPointer<ImageSettings>> items;
        QString settingsHash;
        QPointer<CompressionEngine> engine;
        std::shared_ptr<BatchControl> control;
        ItemProbe probe;
    };
    // What one writer task works from.
    struct WriteJob
    {
        EncodeResult result;
        SettingsSnapshot snapshot;
        QString sourceRoot;
        QString fileHash;
        QString variantKey;
        int index = -1;
        qint64 itemBytes = 0;
        QPointer<CompressionEngine> engine;
        QPointer<ImageSettings> item;
        ItemProbe probe;
    };

    void runCoordinator(const BatchJob &job);  // coordinator thread
    void runWriter(const WriteJob &job);       // writer thread
    // Coordinator thread: encodes the item on the encoding thread and waits for its end or for a
    // cancel, whichever comes first; the caller holds an encode permit, which the encoding
    // releases. False when the cancel came first: the encoding then runs on to its end on its own
    // and its result is dropped.
    bool encodeUnlessCancelled(const BatchJob &job, const WorkItem &work, qint64 hashNs, EncodeResult *result);
    // Waits for one permit, polling the cancel flag every 100 ms; false when cancelled (also
    // before the first try when cancelledBeforeTrying).
    bool acquirePermit(QSemaphore &permits, const std::atomic_bool &cancelled, bool cancelledBeforeTrying);
    // Main thread only.
    void accountItemDone(const ItemOutcome &outcome);
    // The coordinator took the item of this work index, or the item's result came in.
    void itemTaken(int index, qint64 bytes);
    void itemLeftWork(int index);
    void endBatch(const QList<QPointer<ImageSettings>> &items);
    void storeLifetimeSavings();
    // Main thread: saves the cache a moment after a result was recorded, on its own thread.
    void scheduleCacheSave();
    // Coordinator thread, before the first item: recovers or removes what a killed batch left in
    // the batch's output folders.
    void recoverLeftovers(const BatchJob &job);

    CompressionCache m_cache;
    QPointer<ImagesModel> m_model;
    QThreadPool m_coordinatorPool;
    // One thread: one encoding at a time, also across batches, so that an encoding a cancelled
    // batch left behind holds its memory alone until it ends.
    QThreadPool m_encodePool;
    QThreadPool m_writerPool;
    QSemaphore m_encodePermits{4};
    QSemaphore m_writePermits{8};
    std::atomic_bool m_running{false};
    int m_processedCount = 0;
    int m_batchTotal = 0;
    int m_succeededCount = 0;
    int m_failedCount = 0;
    qint64 m_totalOriginalSize = 0;
    qint64 m_totalCompressedSize = 0;
    qint64 m_bytesPlanned = 0;
    qint64 m_bytesDone = 0;
    double m_bestSavedPercent = 0.0;
    qint64 m_lifetimeSavedBytes = 0;
    qint64 m_storedLifetimeSavedBytes = 0;
    QElapsedTimer m_batchClock;
    QTimer m_etaTimer;
    // For the time left: the items in work by work index, and when bytesDone last grew.
    QHash<int, ItemInWork> m_inWork;
    qint64 m_lastDoneMs = 0;

private:
    std::atomic_bool m_cancelled{false};
    // The running batch's; null between batches. Main thread.
    std::shared_ptr<BatchControl> m_batch;
    bool m_cancelling = false;

    // Output reservation: the paths handed out in the current batch (each in its canonical form,
    // so that one file reached through a symlinked folder is one reservation) and the canonical
    // paths of the batch's sources, guarded by m_outputMutex.
    QMutex m_outputMutex;
    QSet<QString> m_reservedOutputs;
    QSet<QString> m_batchSources;

    MetadataStore *m_metadataStore = nullptr;
    QPointer<CompressionSettings> m_compressionSettings;
    QPointer<ResizeSettings> m_resizeSettings;
    QPointer<OutputSettings> m_outputSettings;

    ItemProbe m_itemProbe;
    qint64 m_imageMemoryBudget;

    // Records reach the cache file while the batch runs; a kill loses only the last moments.
    QTimer m_cacheSaveTimer;
    QThreadPool m_cacheSavePool; // after m_cache: destroyed (and waited for) first
};
