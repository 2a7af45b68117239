#include "app/ApplicationViewer.h"

#include "app/PreviewEncoding.h"
#include "app/PreviewProvider.h"
#include "codecs/ImageCodecs.h"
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

// How many queued files the estimate measures at most.
constexpr int kEstimateSamples = 3;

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
    // Bytes of the measured encoding that the whole output spends once, not per pixel.
    qint64 fixedBytes = 0;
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
    postRefined(job, capAtSource(PreviewEncoding::extrapolatedSize(optimized, facts.fixedBytes, scale), facts));
}

// Shared pool: the lossless JPEG pass the engine runs on an unchanged JPEG.
void refineJpegSize(const PreviewJob &job, const PreviewFacts &facts, const QByteArray &source)
{
    if (!job.holds())
        return;
    const QByteArray optimized = ImageCodecs::optimizeJpegLossless(source, true);
    // Without a better size the first one is the last: the interface waits for one.
    postRefined(job, optimized.isEmpty() ? facts.sourceFileSize
                                         : std::min<qint64>(optimized.size(), facts.sourceFileSize));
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
    const qint64 size = capAtSource(PreviewEncoding::extrapolatedSize(base, facts.fixedBytes, scale), facts);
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
    postReady(job, capAtSource(scaledSize(encoding.size(), facts.pixelRatio), facts));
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
        postReady(job, facts.sourceFileSize);
        return;
    }
    postPendingReady(job, facts.sourceFileSize);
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
                               : ImageCodecs::loadImage(job.path);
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
        const QImage decoded = ImageCodecs::loadImage(job.path);
        if (decoded.isNull() || !job.holds())
            return false;
        const int orientation = ImageCodecs::readExifOrientation(job.path);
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
    case CompressionSettings::Lossless:
        return CompressionEngine::encodeImage(picture, job.format, 100);
    case CompressionSettings::SmartLossy:
        return CompressionEngine::encodeImagePerceptual(picture, job.format, superseded);
    default:
        return CompressionEngine::encodeImage(picture, job.format, job.quality);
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
    facts.keepsSource = CompressionEngine::canFallbackToOriginal(job.snapshot, job.format, job.isConversion, resized);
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

    if (mode == CompressionSettings::Lossless && !resized && !job.isConversion) {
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
    // What every file of this format spends once is counted once, not once per sample's worth.
    const bool sampled = sampleRatio > 1.0;
    const int fixedQuality = mode == CompressionSettings::Lossless ? 100
                             : mode == CompressionSettings::SmartLossy || budget > 0 ? 80
                                                                                     : job.quality;
    const qint64 fixedBefore = sampled && budget > 0 ? PreviewEncoding::fixedCost(sample, job.format, fixedQuality) : 0;
    const QByteArray figure = encodeLikeTheEngine(
        job, sample, PreviewEncoding::sampleBudget(budget, fixedBefore, sampleRatio), superseded);
    if (sampled && !figure.isEmpty())
        facts.fixedBytes = PreviewEncoding::fixedCost(sample, job.format, fixedQuality, figure);
    // A PNG's figure is the size after the engine's optimisation, estimated here while the
    // picture's encoding runs: one figure, when the picture comes.
    qint64 figureBytes = figure.size();
    if (job.isPng && !figure.isEmpty())
        figureBytes = ImageCodecs::estimatePostOptimizedPngSize(figure, job.optimizationLevel, sampleRatio, superseded);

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
    postReady(job, capAtSource(PreviewEncoding::extrapolatedSize(figureBytes, facts.fixedBytes, sampleRatio), facts));
}

// One queued file the estimate measures.
struct EstimateSample
{
    QString path;
    qint64 sourceFileSize = 0;
    QString format;
    bool isConversion = false;
};

// Everything one estimate request works from.
struct EstimateJob
{
    QPointer<ApplicationViewer> viewer;
    QList<EstimateSample> samples;
    int quality = 0;
    int compressionMode = 0;
    int optimizationLevel = 0;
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
double unchangedSampleRatio(const EstimateJob &job, const EstimateSample &sample,
                            const std::function<bool()> &cancelled)
{
    QByteArray bytes;
    SourceFile::readFile(sample.path, &bytes);
    if (bytes.isEmpty() || sample.format.size() != 3)
        return 1.0;
    if (sample.format == QLatin1String("png")) {
        const qint64 n = ImageCodecs::estimatePostOptimizedPngSize(bytes, job.optimizationLevel, 1.0, cancelled);
        return n < 0 ? -1.0 : double(n) / double(sample.sourceFileSize);
    }
    if (sample.format == QLatin1String("jpg")) {
        const QByteArray optimized = ImageCodecs::optimizeJpegLossless(bytes, true);
        return optimized.isEmpty() ? 1.0 : double(optimized.size()) / double(sample.sourceFileSize);
    }
    return 1.0;
}

// One file's share of the estimate: its expected output size and its size at output scale
// (the file size times its resize scale), in bytes.
struct SampleMeasure
{
    double output = 0;
    double base = 0;
    bool keepsSource = false;
    bool cancelled = false;
};

// Measures one file at its output scale: the engine's resize, then the whole output or its tiles
// encoded the way the mode would.
SampleMeasure measureSample(const EstimateJob &job, const EstimateSample &sample)
{
    SampleMeasure measure;
    const auto cancelled = [&job] { return !job.holds(); };
    const double fileSize = double(sample.sourceFileSize);
    const QImage decoded = ImageCodecs::loadImage(sample.path);
    // Shut-down waits for this task: every step that takes long ends with a check.
    if (!job.holds()) {
        measure.cancelled = true;
        return measure;
    }
    const int orientation = decoded.isNull() ? 1 : ImageCodecs::readExifOrientation(sample.path);
    QSize size = decoded.size();
    if (orientation > 4)
        size.transpose();
    const bool resized = !decoded.isNull() && CompressionEngine::resizeApplies(size, job.snapshot);
    measure.keepsSource = CompressionEngine::canFallbackToOriginal(job.snapshot, sample.format, sample.isConversion,
                                                                   resized);
    measure.base = fileSize;
    const int mode = job.compressionMode;

    double ratio = 1.0;
    if (mode == CompressionSettings::Lossless && !sample.isConversion && !resized && !decoded.isNull()) {
        ratio = unchangedSampleRatio(job, sample, cancelled);
        if (ratio < 0) {
            measure.cancelled = true;
            return measure;
        }
    } else if (!decoded.isNull()) {
        // The rows apply their own resize scale to the ratio: the output's pixels are measured,
        // and the ratio is taken against the file size times that scale.
        QImage working = decoded;
        if (resized) {
            const QImage upright = orientation > 1 ? ImageCodecs::applyExifOrientation(decoded, orientation) : decoded;
            working = CompressionEngine::applyResize(upright, job.snapshot);
            measure.base = fileSize * double(qint64(working.width()) * working.height())
                           / double(qint64(upright.width()) * upright.height());
        }
        const QImage picture = PreviewEncoding::sizeSample(working);
        if (!job.holds()) {
            measure.cancelled = true;
            return measure;
        }
        QByteArray encoding;
        if (mode == CompressionSettings::Lossless) {
            encoding = CompressionEngine::encodeImage(picture, sample.format, 100);
        } else if (mode == CompressionSettings::SmartLossy) {
            encoding = CompressionEngine::encodeImagePerceptual(picture, sample.format, cancelled);
            if (!job.holds()) {
                measure.cancelled = true;
                return measure;
            }
        } else {
            encoding = CompressionEngine::encodeImage(picture, sample.format, job.quality);
        }
        if (!encoding.isEmpty()) {
            const qint64 picturePixels = qint64(picture.width()) * picture.height();
            const double pixelRatio = picturePixels > 0
                                          ? double(qint64(working.width()) * working.height()) / double(picturePixels)
                                          : 1.0;
            qint64 n = encoding.size();
            if (sample.format == QLatin1String("png")) {
                n = ImageCodecs::estimatePostOptimizedPngSize(encoding, job.optimizationLevel, pixelRatio, cancelled);
                if (n < 0) {
                    measure.cancelled = true;
                    return measure;
                }
            }
            ratio = measure.base < 1 ? 1.0 : double(scaledSize(n, pixelRatio)) / measure.base;
        }
    }
    measure.output = ratio * measure.base;
    // A row the engine may keep as it is never grows.
    if (measure.keepsSource && !resized)
        measure.output = std::min(measure.output, measure.base);
    return measure;
}

// Shared pool: one ratio for the queue, measured on files spread over it and weighted by their
// sizes, so that it follows what the queue holds.
void runEstimateJob(const EstimateJob &job)
{
    if (!job.holds())
        return;
    double output = 0;
    double base = 0;
    bool keepsSource = true;
    for (const EstimateSample &sample : job.samples) {
        const SampleMeasure measure = measureSample(job, sample);
        if (measure.cancelled || !job.holds())
            return;
        output += measure.output;
        base += measure.base;
        keepsSource = keepsSource && measure.keepsSource;
    }
    postRatio(job, keepsSource, base > 0 ? output / base : 1.0);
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

    // The first waiting row, and up to kEstimateSamples rows spread evenly over all waiting rows.
    QList<const ImageSettings *> waiting;
    for (int row = 0; row < m_imagesModel->count(); ++row) {
        const ImageSettings *item = m_imagesModel->get(row);
        if (item && (item->status() == ImageSettings::Ready || item->status() == ImageSettings::Pending))
            waiting.push_back(item);
    }
    const QString firstPath = waiting.isEmpty() ? QString() : waiting.first()->source().toLocalFile();
    if (firstPath.isEmpty() || waiting.first()->originalSize() == 0) {
        emit estimateRatioReady(1.0);
        return;
    }

    EstimateJob job;
    job.snapshot = m_engine->captureSettings();
    const int count = std::min<int>(kEstimateSamples, waiting.size());
    int previous = -1;
    for (int i = 0; i < count; ++i) {
        const int index = count == 1 ? 0 : int(qint64(i) * (waiting.size() - 1) / (count - 1));
        if (index == previous)
            continue;
        previous = index;
        EstimateSample sample;
        sample.path = waiting.at(index)->source().toLocalFile();
        sample.sourceFileSize = waiting.at(index)->originalSize();
        if (sample.path.isEmpty() || sample.sourceFileSize <= 0)
            continue;
        sample.format = format.isEmpty() ? CompressionEngine::determineOutputFormat(sample.path, job.snapshot)
                                         : normalizeFormat(format);
        sample.isConversion = CompressionEngine::isFormatConversion(sample.path, sample.format);
        job.samples.push_back(sample);
    }

    job.viewer = this;
    job.quality = quality;
    job.compressionMode = compressionMode;
    job.optimizationLevel = optimizationLevel;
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
