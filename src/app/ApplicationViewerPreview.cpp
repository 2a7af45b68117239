#include "app/ApplicationViewer.h"

#include "app/PreviewEncoding.h"
#include "app/PreviewProvider.h"
#include "app/QueueEstimator.h"
#include "codecs/ImageCodecs.h"
#include "codecs/MemoryBudget.h"
#include "platform/MemoryReuse.h"
#include "platform/SourceFile.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ResizeSettings.h"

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
#include <future>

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
    // The engine's memory budget of one image.
    qint64 memoryBudget = 0;
    std::shared_ptr<ApplicationViewer::BackgroundState> state;

    bool holds() const { return state->previewGeneration.load() == generation; }
};

// What the worker learned about the source before encoding.
struct PreviewFacts
{
    qint64 sourceFileSize = 0;
    double pixelRatio = 1.0;
    bool resized = false;
    // The output is the source's own bytes, re-optimised: Lossless without resize or conversion.
    bool passedThrough = false;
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

// A first size followed by a refinement: announced just before it, on the same queue.
void postPendingReady(const PreviewJob &job, qint64 size)
{
    postIfCurrent(job.viewer.data(), job, [](ApplicationViewer *viewer) { emit viewer->previewSizePending(); });
    postReady(job, size);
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

// The size the batch writes for an encoding of encodedSize bytes: the engine's rules after the
// encoding (the source bytes standing in, the metadata kept).
qint64 promisedSize(const PreviewJob &job, const PreviewFacts &facts, qint64 encodedSize)
{
    return CompressionEngine::promiseFor(job.path, job.format, job.snapshot, facts.sourceFileSize, facts.resized,
                                         encodedSize, facts.passedThrough)
        .size;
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
    postRefined(job, promisedSize(job, facts, PreviewEncoding::scaledSize(optimized, scale)));
}

// Shared pool: the lossless JPEG pass the engine runs on an unchanged JPEG.
void refineJpegSize(const PreviewJob &job, const PreviewFacts &facts, const QByteArray &source)
{
    if (!job.holds())
        return;
    const QByteArray optimized = ImageCodecs::optimizeJpegLossless(source, true);
    // Without a better size the first one is the last: the interface waits for one.
    postRefined(job, promisedSize(job, facts, optimized.isEmpty() ? facts.sourceFileSize : optimized.size()));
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
    const qint64 size = promisedSize(job, facts, PreviewEncoding::scaledSize(base, scale));
    if (refined) {
        postReady(job, size);
        return;
    }
    postPendingReady(job, size);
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
    postReady(job, promisedSize(job, facts, scaledSize(encoding.size(), facts.pixelRatio)));
}

// Lossless without resize or conversion: the engine keeps (and re-optimises) the source bytes.
void deliverUnchangedSource(const PreviewJob &job, const PreviewFacts &facts, const QImage &previewPicture)
{
    job.provider->setAfterImage(previewPicture);
    QByteArray bytes;
    SourceFile::readFile(job.path, &bytes);
    if (!job.holds())
        return;
    if (job.isPng && !bytes.isEmpty()) {
        reportPngSize(job, facts, bytes, QString(), 1.0);
        return;
    }
    if (job.format != QLatin1String("jpg") || bytes.isEmpty()) {
        postReady(job, promisedSize(job, facts, facts.sourceFileSize));
        return;
    }
    postPendingReady(job, promisedSize(job, facts, facts.sourceFileSize));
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

// The size of `size` after the engine's resize, for the picture shown (the figure measures the
// resized pixels themselves).
QSize resizedSize(const QSize &size, const SettingsSnapshot &snapshot)
{
    if (!CompressionEngine::resizeApplies(size, snapshot))
        return size;
    const double s = snapshot.resizeSize;
    const int w = size.width();
    const int h = size.height();
    double factor = 1.0;
    switch (snapshot.resizeMode) {
    case ResizeSettings::Width:
        factor = s / w;
        break;
    case ResizeSettings::Height:
        factor = s / h;
        break;
    case ResizeSettings::ShortSide:
        factor = s / std::min(w, h);
        break;
    case ResizeSettings::LongSide:
        factor = s / std::max(w, h);
        break;
    case ResizeSettings::Percent:
        factor = s / 100.0;
        break;
    default:
        break;
    }
    return QSize(std::max(1, qRound(w * factor)), std::max(1, qRound(h * factor)));
}

// Makes the job's file the kept source: the decoder's reduced decode, upright and fitted once.
// False when the file does not decode.
// Lets go of the kept source and everything made from it. Preview pool.
void dropKeptSource(ApplicationViewer::BackgroundState &kept)
{
    kept.sourceKey.clear();
    kept.sourcePicture = QImage();
    kept.sourceFull = QImage();
    kept.workingKey.clear();
    kept.working = QImage();
    kept.workingSample = QImage();
    kept.workingFlat = false;
}

// The batch's memory budget of one image: a file whose pipeline the engine would refuse is not
// decoded at full size for its preview either.
MemoryBudget fullDecodeBudget(const PreviewJob &job, int orientation)
{
    MemoryBudget memory;
    memory.maxBytes = job.memoryBudget;
    memory.afterDecode = [&job, orientation](const QSize &size, QImage::Format format) {
        return CompressionEngine::pipelineMemory(job.path, job.snapshot, size, format, orientation, false);
    };
    return memory;
}

bool keepSource(const PreviewJob &job, const QFileInfo &info, const QString &key)
{
    ApplicationViewer::BackgroundState &kept = *job.state;
    dropKeptSource(kept);

    const int orientation = ImageCodecs::readExifOrientation(job.path);
    const bool turned = orientation >= 2 && orientation <= 8;
    const QSize side(PreviewEncoding::kPreviewSide, PreviewEncoding::kPreviewSide);
    // Where the decoder cannot reduce while it decodes, the full decode serves both purposes.
    const QString suffix = info.suffix().toLower();
    const bool reducible = suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")
                           || suffix == QLatin1String("jfif") || suffix == QLatin1String("webp")
                           || suffix == QLatin1String("heic") || suffix == QLatin1String("heif")
                           || suffix == QLatin1String("hif") || suffix == QLatin1String("avif");
    QSize fileSize;
    QImage reduced = reducible ? ImageCodecs::loadImageScaled(job.path, side, &fileSize, nullptr)
                               : ImageCodecs::loadImage(job.path, nullptr, fullDecodeBudget(job, orientation));
    if (reduced.isNull())
        return false;
    if (!reducible)
        fileSize = reduced.size();
    const bool whole = fileSize == reduced.size() || fileSize.width() <= 0 || fileSize.height() <= 0;
    if (turned)
        reduced = ImageCodecs::applyExifOrientation(reduced, orientation);
    kept.sourceSize = whole ? reduced.size() : (orientation >= 5 ? fileSize.transposed() : fileSize);
    // A decode that was not reduced is the full picture already.
    if (whole)
        kept.sourceFull = reduced;
    // Fitted once, from the full size, so that the sides are those of the full picture fitted.
    const QSize fitted = kept.sourceSize.scaled(side, Qt::KeepAspectRatio);
    const QImage picture = PreviewEncoding::scalable(reduced);
    kept.sourcePicture = picture.width() > fitted.width() || picture.height() > fitted.height()
                             ? picture.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             : picture;
    kept.sourceKey = key;
    return true;
}

// The kept source at output scale and its size sample, made for the job's resize when needed.
// False when the full picture does not decode or the job was superseded.
bool keepWorking(const PreviewJob &job, bool resized)
{
    ApplicationViewer::BackgroundState &kept = *job.state;
    const QString key = resized ? QStringLiteral("%1:%2").arg(job.snapshot.resizeMode).arg(job.snapshot.resizeSize)
                                : QStringLiteral("-");
    if (kept.workingKey == key && !kept.workingSample.isNull())
        return true;
    if (kept.sourceFull.isNull()) {
        const int orientation = ImageCodecs::readExifOrientation(job.path);
        const QImage decoded = ImageCodecs::loadImage(job.path, nullptr, fullDecodeBudget(job, orientation));
        if (decoded.isNull() || !job.holds())
            return false;
        kept.sourceFull = orientation > 1 ? ImageCodecs::applyExifOrientation(decoded, orientation) : decoded;
    }
    kept.working = resized ? CompressionEngine::applyResize(kept.sourceFull, job.snapshot) : kept.sourceFull;
    kept.workingFlat = PreviewEncoding::mostlyFlat(kept.working);
    kept.workingSample = PreviewEncoding::sizeSample(
        kept.working, kept.workingFlat ? PreviewEncoding::kFlatTileGrid : PreviewEncoding::kTileGrid);
    kept.workingKey = key;
    return job.holds();
}

// Encodes `picture` the way the job's mode would encode the whole output; `budget` is the
// target's budget already scaled to the picture.
QByteArray encodeLikeTheEngine(const PreviewJob &job, const QImage &picture, qint64 budget,
                               const CompressionEngine::CancelCheck &superseded)
{
    switch (job.compressionMode) {
    case CompressionSettings::TargetSize:
    case CompressionSettings::TargetPercent:
        return budget > 0 ? CompressionEngine::encodeImageForTargetSize(picture, job.format, budget, superseded)
                          : QByteArray();
    default:
        return PreviewEncoding::encodeForMode(picture, job.format, job.compressionMode, job.quality, superseded);
    }
}

// Preview pool. The picture shown is the 800-pixel pair; the size figure comes from encoding
// pixels at the output's own scale (the whole output or tiles of it), both at the same time.
void runPreviewJob(const PreviewJob &job)
{
    if (!job.holds())
        return;
    ApplicationViewer::BackgroundState &kept = *job.state;
    const QFileInfo info(job.path);
    const QString key = job.path + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|')
                        + QString::number(info.lastModified().toMSecsSinceEpoch());
    if (kept.sourceKey != key) {
        const bool decoded = keepSource(job, info, key);
        if (!job.holds())
            return;
        if (!decoded) {
            postIfCurrent(QCoreApplication::instance(), job,
                          [](ApplicationViewer *viewer) { emit viewer->previewFailed(); });
            return;
        }
    }

    PreviewFacts facts;
    const bool resized = CompressionEngine::resizeApplies(kept.sourceSize, job.snapshot);
    facts.resized = resized;
    facts.sourceFileSize = info.size();
    const QSize workingSize = resizedSize(kept.sourceSize, job.snapshot);
    const QImage before = kept.sourcePicture;
    QImage previewPicture = before;
    if (resized) {
        const QSize fitted = workingSize.scaled(PreviewEncoding::kPreviewSide, PreviewEncoding::kPreviewSide,
                                                Qt::KeepAspectRatio);
        const QSize bound = workingSize.width() <= fitted.width() ? workingSize : fitted;
        if (before.width() > bound.width() || before.height() > bound.height())
            previewPicture = before.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    // A superseded job must not replace the before picture of a newer request.
    if (!job.holds())
        return;
    job.provider->setBeforeImage(before);

    const qint64 previewPixels = qint64(previewPicture.width()) * previewPicture.height();
    const qint64 workingPixels = qint64(workingSize.width()) * workingSize.height();
    facts.pixelRatio = previewPixels > 0 ? double(workingPixels) / double(previewPixels) : 1.0;
    const CompressionEngine::CancelCheck superseded = [&job] { return !job.holds(); };
    const int mode = job.compressionMode;

    const bool unchangedSource = mode == CompressionSettings::Lossless && !resized && !job.isConversion;
    facts.passedThrough = unchangedSource;
    // A file of several pictures that the batch refuses gets no figure; one it keeps, its own size.
    const ImageFrames pictures = ImageCodecs::readImageFrames(job.path);
    if (pictures.several()) {
        const bool refused = !CompressionEngine::lostPicturesError(job.path, pictures, unchangedSource).isEmpty();
        job.provider->setAfterImage(previewPicture);
        postReady(job, refused ? 0 : promisedSize(job, facts, facts.sourceFileSize));
        return;
    }
    if (unchangedSource) {
        deliverUnchangedSource(job, facts, previewPicture);
        return;
    }

    qint64 budget = 0;
    if (mode == CompressionSettings::TargetSize || mode == CompressionSettings::TargetPercent) {
        SettingsSnapshot request = job.snapshot;
        request.compressionMode = mode;
        request.targetFileSize = job.targetFileSize;
        request.targetPercent = job.targetPercent;
        // The budget of the image data, as the engine reckons it (metadata taken off).
        budget = CompressionEngine::targetBudget(job.path, job.format, facts.sourceFileSize, request);
    }

    // The picture's encoding starts at once; the figure's pixels may still need decoding.
    const bool pictureIsOutput = !resized && kept.sourceFull.size() == previewPicture.size()
                                 && workingPixels <= PreviewEncoding::kWholeImagePixels;
    std::future<QImage> picture;
    if (!pictureIsOutput && !(mode == CompressionSettings::SmartLossy && job.isPng)) {
        const qint64 pictureBudget = PreviewEncoding::sampleBudget(budget, 0, facts.pixelRatio);
        picture = std::async(std::launch::async, [job, previewPicture, pictureBudget] {
            const QByteArray bytes = encodeLikeTheEngine(job, previewPicture, pictureBudget,
                                                         [&job] { return !job.holds(); });
            const QImage decoded = job.holds() ? decodeEncoding(bytes, job.format) : QImage();
            return decoded.isNull() ? previewPicture : decoded;
        });
    }

    const bool haveWorking = keepWorking(job, resized);
    if (!job.holds()) {
        if (picture.valid())
            picture.wait();
        return;
    }
    if (mode == CompressionSettings::SmartLossy && job.isPng) {
        deliverPerceptualPng(job, facts, haveWorking ? kept.working : previewPicture, previewPicture);
        return;
    }

    // Without the full picture the reduced one stands in for it.
    const bool heifFamily = job.format == QLatin1String("heic") || job.format == QLatin1String("avif");
    const bool searches = mode != CompressionSettings::Auto && mode != CompressionSettings::Lossless;
    const qint64 wholeLimit = !heifFamily ? PreviewEncoding::kWholeFlatPixels
                              : searches  ? 0
                                          : PreviewEncoding::kWholeFlatHeifPixels;
    const bool whole = haveWorking && kept.workingFlat
                       && qint64(kept.working.width()) * kept.working.height() <= wholeLimit;
    const QImage sample = !haveWorking ? previewPicture : whole ? kept.working : kept.workingSample;
    const qint64 samplePixels = qint64(sample.width()) * sample.height();
    const qint64 outputPixels = haveWorking ? qint64(kept.working.width()) * kept.working.height() : workingPixels;
    const double sampleRatio = samplePixels > 0 ? double(outputPixels) / double(samplePixels) : 1.0;

    // A PNG's figure is the size after the engine's optimisation: what zopfli saves is measured on
    // the crop the estimate takes, encoded the same way, while the figure's encoding runs.
    const bool byQuality = mode != CompressionSettings::SmartLossy && mode != CompressionSettings::TargetSize
                           && mode != CompressionSettings::TargetPercent;
    std::future<double> zopfliShare;
    const QImage crop = job.isPng && byQuality && job.optimizationLevel >= 1 ? ImageCodecs::pngEstimateCrop(sample)
                                                                             : QImage();
    if (!crop.isNull()) {
        const double cropRatio = double(outputPixels) / double(qint64(crop.width()) * crop.height());
        zopfliShare = std::async(std::launch::async, [job, crop, mode, cropRatio] {
            const auto cancelled = [&job] { return !job.holds(); };
            const QByteArray png = PreviewEncoding::encodeForMode(crop, job.format, mode, job.quality, cancelled);
            return ImageCodecs::pngZopfliShare(png, job.optimizationLevel, cropRatio, cancelled);
        });
    }
    const auto pngHints = [&zopfliShare, byQuality] {
        PngEstimateHints hints;
        // Lossless and quality encodings are the PNG writers' own output.
        hints.writtenHere = byQuality;
        if (zopfliShare.valid())
            hints.zopfliShare = zopfliShare.get();
        return hints;
    };
    QByteArray figure;
    const qint64 figureBytes = PreviewEncoding::measureOutput(sample, sampleRatio, job.format, mode, job.quality, budget,
                                                              job.optimizationLevel, pngHints, superseded, &figure);

    QImage after;
    if (picture.valid()) {
        after = picture.get();
    } else {
        const QImage decoded = decodeEncoding(figure, job.format);
        after = decoded.isNull() ? previewPicture : decoded;
    }
    if (!job.holds() || figureBytes < 0)
        return;
    job.provider->setAfterImage(after);
    if (figure.isEmpty()) {
        postReady(job, 0);
        return;
    }
    postReady(job, promisedSize(job, facts, figureBytes));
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
    job.memoryBudget = m_engine->imageMemoryBudget();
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
    // The decodes and encodings of a preview leave large blocks free in the heap, which keeps
    // them for reuse: they go back to the system once the preview is done.
    m_previewPool.start([job] {
        runPreviewJob(job);
        platform::releaseFreedBuffers();
    });
}

void ApplicationViewer::releasePreviewSource()
{
    // Queued behind the running preview: the kept state belongs to the preview pool.
    m_previewPool.start([state = m_background] {
        dropKeptSource(*state);
        {
            QMutexLocker lock(&state->cacheMutex);
            state->pngCacheKey.clear();
            state->pngCacheBytes = QByteArray();
            state->pngCacheIsPerceptual = false;
            state->refinedSizes.clear();
        }
        platform::releaseFreedBuffers();
    });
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
    m_estimator->stop();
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
    // The estimator moves the generation on whenever the settings change or it stops, so that no
    // older answer follows.
    QueueEstimator::Request request;
    request.format = format.isEmpty() ? QString() : normalizeFormat(format);
    request.compressionMode = compressionMode;
    request.quality = quality;
    request.optimizationLevel = optimizationLevel;
    request.snapshot = m_engine->captureSettings();
    request.snapshot.compressionMode = compressionMode;
    request.snapshot.targetFileSize = targetFileSize;
    request.snapshot.targetPercent = targetPercent;
    // The target modes decide the ratio of the rows without a figure by themselves; each row is
    // measured all the same, since what the search reaches, the fallback to the source and the
    // metadata decide what it comes to.
    if (compressionMode == CompressionSettings::TargetSize)
        request.modeRatio = -2.0;
    else if (compressionMode == CompressionSettings::TargetPercent)
        request.modeRatio = targetPercent / 100.0;
    m_estimator->request(request);
}

void ApplicationViewer::setVisibleRows(int first, int count)
{
    m_estimator->setVisibleRows(first, count);
}

void ApplicationViewer::computeEstimateRatio(QString format, int compressionMode, int quality,
                                             qlonglong targetFileSize, int targetPercent)
{
    computeEstimateRatio(format, compressionMode, quality, targetFileSize, targetPercent, 0);
}
