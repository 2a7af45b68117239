#include "app/ApplicationViewer.h"

#include "app/PreviewEncoding.h"
#include "app/PreviewProvider.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QThreadPool>
#include <QWindow>

#include <algorithm>

// The before-and-after preview of the current settings and the queue's size estimate. Both
// encode like the engine (CompressionEngine::encodeImage and its searches), so that the sizes
// they promise are the sizes the engine then writes.

using PreviewEncoding::decodeEncoding;
using PreviewEncoding::estimatePool;
using PreviewEncoding::fitInto;
using PreviewEncoding::normalizeFormat;
using PreviewEncoding::scaledSize;

namespace {

// How long shut-down waits for estimate tasks to notice their cancelled generation.
constexpr int kEstimateDrainMs = 3000;

// Everything one preview request works from; copied into the worker.
struct PreviewJob
{
    QPointer<ApplicationViewer> viewer;
    PreviewProvider *provider = nullptr;
    QString path;
    int quality = 0;
    QString format;
    int generation = 0;
    int compressionMode = 0;
    qint64 targetFileSize = 0;
    int targetPercent = 50;
    int optimizationLevel = 0;
    bool isPng = false;
    bool isConversion = false;
    SettingsSnapshot snapshot;
    std::shared_ptr<ApplicationViewer::BackgroundState> state;

    bool holds() const { return state->previewGeneration.load() == generation; }
};

// What the worker learned about the source before encoding.
struct PreviewFacts
{
    bool keepsSource = false;
    qint64 sourceFileSize = 0;
    double pixelRatio = 1.0;
};

// Queued to the main thread: emits through the controller when it still exists and the
// request is still the current one. `target` is the object the call is addressed to.
template <typename Emit>
void postIfCurrent(QObject *target, const PreviewJob &job, Emit emitSignal)
{
    if (!target)
        return;
    QMetaObject::invokeMethod(
        target,
        [viewer = job.viewer, state = job.state, generation = job.generation, emitSignal] {
            if (viewer && state->previewGeneration.load() == generation)
                emitSignal(viewer.data());
        },
        Qt::QueuedConnection);
}

void postReady(const PreviewJob &job, qint64 size)
{
    postIfCurrent(job.viewer.data(), job, [size](ApplicationViewer *viewer) { emit viewer->previewReady(size); });
}

// Refinements run on the shared pool, which shut-down does not wait for: they post only while
// the state is not closing, tested under its mutex.
void postRefined(const PreviewJob &job, qint64 size)
{
    QMutexLocker lock(&job.state->closeMutex);
    if (job.state->closing)
        return;
    postIfCurrent(QCoreApplication::instance(), job,
                  [size](ApplicationViewer *viewer) { emit viewer->previewSizeRefined(size); });
}

qint64 capAtSource(qint64 estimate, const PreviewFacts &facts)
{
    return facts.keepsSource && estimate >= facts.sourceFileSize ? facts.sourceFileSize : estimate;
}

// Shared pool: the optimisation estimate of a PNG, extrapolated by `scale`.
void refinePngSize(const PreviewJob &job, const PreviewFacts &facts, const QByteArray &png, double scale,
                   const QString &key)
{
    if (!job.holds())
        return;
    const qint64 optimized = ImageCodecs::estimatePostOptimizedPngSize(png, job.optimizationLevel, scale,
                                                                       [&job] { return !job.holds(); });
    if (optimized < 0)
        return;
    if (!key.isEmpty()) {
        QMutexLocker lock(&job.state->cacheMutex);
        if (job.state->pngCacheKey == key)
            job.state->refinedSizes.insert(job.optimizationLevel, optimized);
    }
    postRefined(job, capAtSource(scaledSize(optimized, scale), facts));
}

// Shared pool: the lossless JPEG pass the engine runs on an unchanged JPEG.
void refineJpegSize(const PreviewJob &job, const PreviewFacts &facts, const QByteArray &source)
{
    if (!job.holds())
        return;
    const QByteArray optimized = ImageCodecs::optimizeJpegLossless(source, true);
    if (optimized.isEmpty())
        return;
    postRefined(job, std::min<qint64>(optimized.size(), facts.sourceFileSize));
}

void reportPngSize(const PreviewJob &job, const PreviewFacts &facts, const QByteArray &png, const QString &key,
                   double scale)
{
    qint64 base = png.size();
    bool refined = false;
    if (!key.isEmpty()) {
        QMutexLocker lock(&job.state->cacheMutex);
        const auto cached = job.state->refinedSizes.constFind(job.optimizationLevel);
        if (job.state->pngCacheKey == key && cached != job.state->refinedSizes.cend()) {
            base = cached.value();
            refined = true;
        }
    }
    postReady(job, capAtSource(scaledSize(base, scale), facts));
    if (!refined)
        estimatePool()->start([job, facts, png, scale, key] { refinePngSize(job, facts, png, scale, key); });
}

// Shows the decoded encoding as the after picture and reports its extrapolated size.
void deliverEncoding(const PreviewJob &job, const PreviewFacts &facts, const QImage &previewPicture,
                     const QByteArray &encoding, const QString &cacheKey)
{
    if (encoding.isEmpty()) {
        job.provider->setAfterImage(previewPicture);
        postReady(job, 0);
        return;
    }
    const QImage decoded = decodeEncoding(encoding, job.format);
    job.provider->setAfterImage(decoded.isNull() ? previewPicture : decoded);
    if (job.isPng) {
        reportPngSize(job, facts, encoding, cacheKey, facts.pixelRatio);
        return;
    }
    postReady(job, capAtSource(scaledSize(encoding.size(), facts.pixelRatio), facts));
}

// Lossless without resize or conversion: the engine keeps (and re-optimises) the source bytes.
void deliverUnchangedSource(const PreviewJob &job, const PreviewFacts &facts, const QImage &previewPicture)
{
    job.provider->setAfterImage(previewPicture);
    QByteArray bytes;
    QFile file(job.path);
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (!job.holds())
        return;
    if (job.isPng && !bytes.isEmpty()) {
        reportPngSize(job, facts, bytes, QString(), 1.0);
        return;
    }
    postReady(job, facts.sourceFileSize);
    if (job.format == QLatin1String("jpg") && !bytes.isEmpty())
        estimatePool()->start([job, facts, bytes] { refineJpegSize(job, facts, bytes); });
}

// SmartLossy PNG: the palette PNG of the full-size picture, cached by file identity and size.
void deliverPerceptualPng(const PreviewJob &job, const PreviewFacts &facts, const QImage &fullSize,
                          const QImage &previewPicture)
{
    const QFileInfo info(job.path);
    const QString key = job.path + QLatin1Char('|') + QString::number(facts.sourceFileSize) + QLatin1Char('|')
                        + QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|')
                        + QString::number(fullSize.width()) + QLatin1Char('x') + QString::number(fullSize.height());
    QByteArray bytes;
    bool perceptual = false;
    bool hit = false;
    {
        QMutexLocker lock(&job.state->cacheMutex);
        if (job.state->pngCacheKey == key) {
            bytes = job.state->pngCacheBytes;
            perceptual = job.state->pngCacheIsPerceptual;
            hit = true;
        }
    }
    if (!hit) {
        bytes = ImageCodecs::writePngPerceptual(fullSize);
        perceptual = !bytes.isEmpty();
        if (!perceptual)
            bytes = ImageCodecs::writePngLossless(previewPicture);
        QMutexLocker lock(&job.state->cacheMutex);
        job.state->pngCacheKey = key;
        job.state->pngCacheBytes = bytes;
        job.state->pngCacheIsPerceptual = perceptual;
        job.state->refinedSizes.clear();
    }
    if (!job.holds())
        return;
    if (!perceptual) {
        deliverEncoding(job, facts, previewPicture, bytes, key);
        return;
    }
    const QImage decoded = fitInto(QImage::fromData(bytes, "PNG"), PreviewEncoding::kPreviewSide);
    job.provider->setAfterImage(decoded.isNull() ? previewPicture : decoded);
    reportPngSize(job, facts, bytes, key, 1.0);
}

// Preview pool.
void runPreviewJob(const PreviewJob &job)
{
    if (!job.holds())
        return;
    const QImage decoded = ImageCodecs::loadImage(job.path);
    if (!job.holds())
        return;
    if (decoded.isNull()) {
        postIfCurrent(QCoreApplication::instance(), job, [](ApplicationViewer *viewer) { emit viewer->previewFailed(); });
        return;
    }

    const int orientation = ImageCodecs::readExifOrientation(job.path);
    const QImage upright = orientation > 1 ? ImageCodecs::applyExifOrientation(decoded, orientation) : decoded;

    PreviewFacts facts;
    const bool resized = CompressionEngine::resizeApplies(upright.size(), job.snapshot);
    facts.keepsSource = CompressionEngine::canFallbackToOriginal(job.snapshot, job.format, job.isConversion, resized);
    const QImage working = resized ? CompressionEngine::applyResize(upright, job.snapshot) : upright;
    facts.sourceFileSize = QFileInfo(job.path).size();
    const qint64 fullPixels = qint64(working.width()) * working.height();
    const int mode = job.compressionMode;
    const QImage fullSize = mode == CompressionSettings::SmartLossy && job.isPng ? working : QImage();

    const QImage previewPicture = fitInto(working, PreviewEncoding::kPreviewSide);
    const QImage before = fitInto(upright, PreviewEncoding::kPreviewSide);

    // A superseded job must not replace the before picture of a newer request.
    if (!job.holds())
        return;
    job.provider->setBeforeImage(before);

    const qint64 previewPixels = qint64(previewPicture.width()) * previewPicture.height();
    facts.pixelRatio = previewPixels > 0 ? double(fullPixels) / double(previewPixels) : 1.0;
    const CompressionEngine::CancelCheck superseded = [&job] { return !job.holds(); };

    QByteArray encoding;
    switch (mode) {
    case CompressionSettings::TargetSize:
    case CompressionSettings::TargetPercent: {
        SettingsSnapshot request = job.snapshot;
        request.compressionMode = mode;
        request.targetFileSize = job.targetFileSize;
        request.targetPercent = job.targetPercent;
        // The budget of the image data, as the engine reckons it (metadata taken off).
        const qint64 budget = CompressionEngine::targetBudget(job.path, job.format, facts.sourceFileSize, request);
        if (budget > 0) {
            const qint64 previewTarget =
                std::max<qint64>(1, facts.pixelRatio > 0 ? qint64(double(budget) / facts.pixelRatio) : budget);
            encoding = CompressionEngine::encodeImageForTargetSize(previewPicture, job.format, previewTarget, superseded);
        }
        break;
    }
    case CompressionSettings::Lossless:
        if (!resized && !job.isConversion) {
            deliverUnchangedSource(job, facts, previewPicture);
            return;
        }
        encoding = CompressionEngine::encodeImage(previewPicture, job.format, 100);
        break;
    case CompressionSettings::SmartLossy:
        if (job.isPng) {
            deliverPerceptualPng(job, facts, fullSize, previewPicture);
            return;
        }
        encoding = CompressionEngine::encodeImagePerceptual(previewPicture, job.format, superseded);
        break;
    default:
        encoding = CompressionEngine::encodeImage(previewPicture, job.format, job.quality);
        break;
    }
    if (!job.holds())
        return;
    deliverEncoding(job, facts, previewPicture, encoding, QString());
}

// Everything one estimate request works from.
struct EstimateJob
{
    QPointer<ApplicationViewer> viewer;
    QString path;
    qint64 sourceFileSize = 0;
    QString format;
    int quality = 0;
    int compressionMode = 0;
    int optimizationLevel = 0;
    bool isConversion = false;
    SettingsSnapshot snapshot;
    int generation = 0;
    std::shared_ptr<std::atomic_int> estimateGeneration;
    std::shared_ptr<ApplicationViewer::BackgroundState> state;

    bool holds() const { return estimateGeneration->load() == generation; }
};

void postRatio(const EstimateJob &job, bool keepsSource, double ratio)
{
    QMutexLocker lock(&job.state->closeMutex);
    if (job.state->closing)
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [viewer = job.viewer, counter = job.estimateGeneration, generation = job.generation, keepsSource, ratio] {
            if (!viewer || counter->load() != generation)
                return;
            emit viewer->estimateRatioReady(keepsSource && ratio >= 1.0 ? 1.0 : ratio);
        },
        Qt::QueuedConnection);
}

// The ratio of the unchanged sample's bytes after the engine's byte-level pass; -1 when the
// measurement was cancelled.
double unchangedSampleRatio(const EstimateJob &job, const std::function<bool()> &cancelled)
{
    QByteArray bytes;
    QFile file(job.path);
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (bytes.isEmpty() || job.format.size() != 3)
        return 1.0;
    if (job.format == QLatin1String("png")) {
        const qint64 n = ImageCodecs::estimatePostOptimizedPngSize(bytes, job.optimizationLevel, 1.0, cancelled);
        return n < 0 ? -1.0 : double(n) / double(job.sourceFileSize);
    }
    if (job.format == QLatin1String("jpg")) {
        const QByteArray optimized = ImageCodecs::optimizeJpegLossless(bytes, true);
        return optimized.isEmpty() ? 1.0 : double(optimized.size()) / double(job.sourceFileSize);
    }
    return 1.0;
}

// Shared pool.
void runEstimateJob(const EstimateJob &job)
{
    if (!job.holds())
        return;
    const auto cancelled = [&job] { return !job.holds(); };

    const QImage decoded = ImageCodecs::loadImage(job.path);
    QSize size = decoded.size();
    if (!decoded.isNull() && ImageCodecs::readExifOrientation(job.path) > 4)
        size.transpose();
    const bool resized = !decoded.isNull() && CompressionEngine::resizeApplies(size, job.snapshot);
    const bool keepsSource = CompressionEngine::canFallbackToOriginal(job.snapshot, job.format, job.isConversion, resized);
    const int mode = job.compressionMode;

    double ratio = 1.0;
    if (mode == CompressionSettings::Lossless && !job.isConversion && !resized && !decoded.isNull()) {
        ratio = unchangedSampleRatio(job, cancelled);
        if (ratio < 0)
            return;
    } else if (!decoded.isNull()) {
        const QImage sample = fitInto(decoded, PreviewEncoding::kEstimateSide);
        QByteArray encoding;
        if (mode == CompressionSettings::Lossless) {
            encoding = CompressionEngine::encodeImage(sample, job.format, 100);
        } else if (mode == CompressionSettings::SmartLossy) {
            encoding = CompressionEngine::encodeImagePerceptual(sample, job.format, cancelled);
            if (!job.holds())
                return;
        } else {
            encoding = CompressionEngine::encodeImage(sample, job.format, job.quality);
        }
        if (!encoding.isEmpty()) {
            const qint64 samplePixels = qint64(sample.width()) * sample.height();
            const double pixelRatio =
                samplePixels > 0 ? double(qint64(decoded.width()) * decoded.height()) / double(samplePixels) : 1.0;
            qint64 n = encoding.size();
            if (job.format == QLatin1String("png")) {
                n = ImageCodecs::estimatePostOptimizedPngSize(encoding, job.optimizationLevel, pixelRatio, cancelled);
                if (n < 0)
                    return;
            }
            ratio = job.sourceFileSize < 1 ? 1.0 : double(scaledSize(n, pixelRatio)) / double(job.sourceFileSize);
        }
    }
    postRatio(job, keepsSource, ratio);
}

} // namespace

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    const QString path = source.toLocalFile();
    if (path.isEmpty())
        return;
    {
        // After shut-down the provider may be gone with the QML engine.
        QMutexLocker lock(&m_background->closeMutex);
        if (m_background->closing)
            return;
    }

    PreviewJob job;
    job.generation = ++m_background->previewGeneration;
    job.snapshot = m_engine->captureSettings();
    job.format = job.snapshot.outputFormat != CompressionSettings::SameAsSource
                     ? normalizeFormat(format)
                     : CompressionEngine::determineOutputFormat(path, job.snapshot);
    job.isPng = job.format == QLatin1String("png");
    job.isConversion = CompressionEngine::isFormatConversion(path, job.format);
    job.viewer = this;
    job.provider = m_previewProvider;
    job.path = path;
    job.quality = quality;
    job.compressionMode = compressionMode;
    job.targetFileSize = targetFileSize;
    job.targetPercent = targetPercent;
    job.optimizationLevel = optimizationLevel;
    job.state = m_background;
    m_previewPool.start([job] { runPreviewJob(job); });
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize, int targetPercent)
{
    updatePreview(source, quality, format, compressionMode, targetFileSize, targetPercent, 0);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode,
                                      qlonglong targetFileSize)
{
    updatePreview(source, quality, format, compressionMode, targetFileSize, 50);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format, int compressionMode)
{
    updatePreview(source, quality, format, compressionMode, 0);
}

void ApplicationViewer::updatePreview(QUrl source, int quality, QString format)
{
    updatePreview(source, quality, format, CompressionSettings::Auto);
}

void ApplicationViewer::cancelPreview()
{
    ++m_background->previewGeneration;
}

void ApplicationViewer::shutdownPreview()
{
    // Off the screen before the drain below, which may take a while: no frozen window meanwhile.
    for (QWindow *window : QGuiApplication::topLevelWindows())
        window->hide();
    ++m_background->previewGeneration;
    m_previewPool.waitForDone();
    ++*m_estimateGeneration;
    {
        QMutexLocker lock(&m_background->closeMutex);
        m_background->closing = true;
    }
    // Tasks of the shared pool stop at their next generation check; give them the chance, so
    // that the process normally ends with no task left to cut off.
    estimatePool()->waitForDone(kEstimateDrainMs);
}

bool ApplicationViewer::estimatesRunning()
{
    return estimatePool()->activeThreadCount() > 0;
}

void ApplicationViewer::computeEstimateRatio(QString format, int compressionMode, int quality,
                                             qlonglong targetFileSize, int targetPercent, int optimizationLevel)
{
    Q_UNUSED(targetFileSize);
    const int generation = ++*m_estimateGeneration;
    if (compressionMode == CompressionSettings::TargetSize) {
        emit estimateRatioReady(-2.0);
        return;
    }
    if (compressionMode == CompressionSettings::TargetPercent) {
        emit estimateRatioReady(targetPercent / 100.0);
        return;
    }

    QString path;
    qint64 sourceFileSize = 0;
    for (int row = 0; row < m_imagesModel->count(); ++row) {
        const ImageSettings *item = m_imagesModel->get(row);
        if (item && (item->status() == ImageSettings::Ready || item->status() == ImageSettings::Pending)) {
            path = item->source().toLocalFile();
            sourceFileSize = item->originalSize();
            break;
        }
    }

    const SettingsSnapshot snapshot = m_engine->captureSettings();
    const QString outputFormat = format.isEmpty() && !path.isEmpty()
                                     ? CompressionEngine::determineOutputFormat(path, snapshot)
                                     : normalizeFormat(format);
    if (path.isEmpty() || sourceFileSize == 0) {
        emit estimateRatioReady(1.0);
        return;
    }

    EstimateJob job;
    job.viewer = this;
    job.path = path;
    job.sourceFileSize = sourceFileSize;
    job.format = outputFormat;
    job.quality = quality;
    job.compressionMode = compressionMode;
    job.optimizationLevel = optimizationLevel;
    job.isConversion = CompressionEngine::isFormatConversion(path, outputFormat);
    job.snapshot = snapshot;
    job.generation = generation;
    job.estimateGeneration = m_estimateGeneration;
    job.state = m_background;
    estimatePool()->start([job] { runEstimateJob(job); });
}

void ApplicationViewer::computeEstimateRatio(QString format, int compressionMode, int quality,
                                             qlonglong targetFileSize, int targetPercent)
{
    computeEstimateRatio(format, compressionMode, quality, targetFileSize, targetPercent, 0);
}
