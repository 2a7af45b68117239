#pragma once

#include "engine/SettingsSnapshot.h"
// Complete types for the QPointer members assigned in setSettings.
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>

class CompressionSettings;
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
        // The cancel flag cut a quality search short: the data may be a worse result than the
        // settings ask for, so it must never be cached.
        bool cancelled = false;
    };

    // The outcome of writing one EncodeResult to disk.
    struct WriteResult
    {
        bool ok = false;
        qint64 originalSize = 0;
        qint64 compressedSize = 0;
        QString outputPath;
        QString error;
    };

    explicit CompressionEngine(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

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
    // Whether the source file's bytes may replace an encoding of `format` that is not smaller.
    static bool canFallbackToOriginal(const SettingsSnapshot &snapshot, const QString &format,
                                      bool formatConversion, bool resized);

    // Plain setter, used once by the controller; the store may be null.
    void setMetadataStore(MetadataStore *store) { m_metadataStore = store; }

    // Any thread: asks the running batch and its quality searches to stop at their next step.
    Q_INVOKABLE void cancel() { m_cancelled = true; }

    // Coordinator thread: decodes, turns upright, resizes and encodes one source by the
    // snapshot's mode. Reads the cancel flag inside the quality searches only.
    EncodeResult encodeOne(const QString &sourcePath, const SettingsSnapshot &snapshot);
    // One encoding by format name; empty on failure. Any thread.
    static QByteArray encodeImage(const QImage &image, const QString &format, int quality);
    // The highest quality whose output fits the budget (bisection over 1..100).
    static QByteArray encodeImageForTargetSize(const QImage &image, const QString &format, qint64 budget,
                                               const std::atomic_bool &cancelFlag);
    // The lowest quality whose decoded output keeps the structural similarity.
    static QByteArray encodeImagePerceptual(const QImage &image, const QString &format,
                                            const std::atomic_bool &cancelFlag);
    // Test and benchmark hook: the number of encodeImage calls made on the calling thread.
    static int encodeImageCallCount();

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

private:
    std::atomic_bool m_cancelled{false};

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
};
