#include "engine/CompressionEngine.h"

#include "codecs/ImageCodecs.h"
#include "codecs/JpegEncode.h"
#include "codecs/MemoryBudget.h"
#include "codecs/PngOptimizer.h"
#include "platform/SourceFile.h"
#include "engine/CompressionSettings.h"
#include "engine/ResizeSettings.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryFile>

#include <algorithm>

// Encoding one source file: decode, turn upright, resize, encode by mode, post-optimize, and
// fall back to the source bytes when the encoding is not smaller.

namespace {

thread_local int t_encodeImageCalls = 0;
// JPEG encodings made by Qt's writer after the JPEG encoder gave nothing.
thread_local int t_qtJpegWrites = 0;
thread_local CompressionEngine::StageTimes t_stageTimes;

// Adds the time since the last lap to one stage of t_stageTimes.
class StageClock
{
public:
    StageClock() { m_clock.start(); }
    void lap(qint64 CompressionEngine::StageTimes::*stage)
    {
        const qint64 now = m_clock.nsecsElapsed();
        t_stageTimes.*stage += now - m_last;
        m_last = now;
    }

private:
    QElapsedTimer m_clock;
    qint64 m_last = 0;
};

bool isFormat(const QString &format, QLatin1String name)
{
    return format.compare(name, Qt::CaseInsensitive) == 0;
}

bool isJpegFormat(const QString &format)
{
    return isFormat(format, QLatin1String("jpg")) || isFormat(format, QLatin1String("jpeg"));
}

enum class ReadStatus { Ok, CannotOpen, Failed };

// The whole file, refusing a read error or a read of another length than the file's size.
ReadStatus readWholeFile(const QString &path, QByteArray *out)
{
    SourceFile file;
    if (!file.open(path))
        return ReadStatus::CannotOpen;
    const qint64 size = file.size();
    QByteArray data;
    if (!file.readAll(&data) || data.size() != size)
        return ReadStatus::Failed;
    *out = std::move(data);
    return ReadStatus::Ok;
}

// Decodes a candidate encoding for the similarity test; null on failure.
QImage decodeForSsim(const QByteArray &bytes, const QString &format, bool heifFamily)
{
    if (bytes.isEmpty())
        return QImage();
    if (isFormat(format, QLatin1String("webp")))
        return ImageCodecs::readWebP(bytes);
    if (heifFamily) {
        // The HEIF decoder reads files only. The file is removed when `file` goes out of scope.
        const QString suffix = isFormat(format, QLatin1String("heic")) ? QStringLiteral(".heic")
                                                                         : QStringLiteral(".avif");
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tndr_ssim_XXXXXX") + suffix);
        file.setAutoRemove(true);
        if (!file.open())
            return QImage();
        if (file.write(bytes) != bytes.size() || !file.flush())
            return QImage();
        return ImageCodecs::loadImage(file.fileName());
    }
    QImage image;
    image.loadFromData(bytes);
    return image;
}

// Bisection for the lowest quality in [low, high] whose decoded encoding keeps at least the
// threshold of similarity to the image. Returns that encoding, or `best` when none does. A
// candidate cut short by the cancel check comes back empty and counts as not similar.
QByteArray lowestSimilarQuality(const QImage &image, const QString &format, int low, int high, double threshold,
                                QByteArray best, const CompressionEngine::CancelCheck &cancelled)
{
    const bool heifFamily = isFormat(format, QLatin1String("heic")) || isFormat(format, QLatin1String("avif"));
    while (low <= high && !cancelled()) {
        const int mid = (low + high) / 2;
        QByteArray candidate = CompressionEngine::encodeImage(image, format, mid, cancelled);
        const QImage decoded = decodeForSsim(candidate, format, heifFamily);
        if (!decoded.isNull() && ImageCodecs::computeSSIM(image, decoded) >= threshold) {
            best = std::move(candidate);
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    return best;
}

// What an encoding holds beside the image it encodes, per pixel of that image, at its peak: the
// encoder's own arrays and its copy of the pixels in the layout it takes, the candidates of a quality
// search. Rounded up from what the peak-memory benchmark measures.
double encodingBytesPerPixel(const QString &format, int mode, QImage::Format input)
{
    const bool search = mode == CompressionSettings::SmartLossy;
    // The bisections of the target modes may end at quality 100, the lossless encoders for PNG and WebP.
    const bool lossy = mode != CompressionSettings::Lossless;
    const bool lossless = mode == CompressionSettings::Lossless || mode == CompressionSettings::TargetSize
                          || mode == CompressionSettings::TargetPercent;
    const auto takes = [input](std::initializer_list<QImage::Format> formats) {
        return std::find(formats.begin(), formats.end(), input) != formats.end();
    };
    if (isFormat(format, QLatin1String("webp"))) {
        // Lossy: YUV and alpha planes and the encoder's rows; lossless: ARGB words, its transforms and references.
        const double copy = takes({QImage::Format_RGBA8888, QImage::Format_RGB888}) ? 0.0 : 4.0;
        const double lossyBytes = copy + 4.0;
        const double losslessBytes = 4.0 + 4.0 + 16.0;
        return std::max({lossy ? lossyBytes : 0.0, lossless ? losslessBytes : 0.0, search ? 5.0 : 0.0}) + 0.5;
    }
    if (isFormat(format, QLatin1String("heic")) || isFormat(format, QLatin1String("avif"))) {
        // An RGB copy, the HEIF image, its YUV planes and the encoder's frames and analysis.
        return 30.0;
    }
    if (isFormat(format, QLatin1String("png"))) {
        // Palette: an RGBA copy, the quantiser's maps, the indices and LodePNG's filtered rows;
        // lossless: the raw image (8 bytes for 16 bits per channel), its filtered rows and the stream.
        const double copy = takes({QImage::Format_RGBA8888}) ? 0.0 : 4.0;
        const double paletteBytes = copy + 8.0;
        const double losslessBytes = 8.0 + 10.0;
        return std::max(lossy ? paletteBytes : 0.0, lossless || search ? losslessBytes : 0.0);
    }
    // JPEG: the coefficients of the whole image (progressive and optimised), an RGB copy of layouts
    // the encoder does not take as they are; a search decodes each candidate to 32-bit pixels.
    const double copy = takes({QImage::Format_RGB888, QImage::Format_BGR888, QImage::Format_RGBA8888,
                               QImage::Format_RGBX8888, QImage::Format_RGB32, QImage::Format_ARGB32})
                            ? 0.0
                            : 3.0;
    return std::max(copy + 3.5, search ? 5.0 : 0.0) + 0.5;
}

} // namespace

double CompressionEngine::resizeFactor(const QSize &upright, const SettingsSnapshot &snapshot)
{
    if (!CompressionEngine::resizeApplies(upright, snapshot))
        return 1.0;
    const double s = snapshot.resizeSize;
    const double w = std::max(upright.width(), 1);
    const double h = std::max(upright.height(), 1);
    switch (snapshot.resizeMode) {
    case ResizeSettings::Width:
        return s / w;
    case ResizeSettings::Height:
        return s / h;
    case ResizeSettings::ShortSide:
        return s / std::min(w, h);
    case ResizeSettings::LongSide:
        return s / std::max(w, h);
    case ResizeSettings::Percent:
        return s / 100.0;
    default:
        return 1.0;
    }
}

namespace {

// What decoding, turning upright and resizing hold: at their peak, the decoded image, and the work
// image the encoders get (the decoded one when nothing is resized).
struct PreparedMemory
{
    qint64 peak = 0;
    qint64 decoded = 0;
    qint64 work = 0;
    qint64 workPixels = 0;
    QImage::Format workFormat = QImage::Format_Invalid;
    bool resized = false;
};

PreparedMemory preparedMemory(const SettingsSnapshot &snapshot, const QSize &size, QImage::Format decodedFormat,
                              int orientation)
{
    PreparedMemory m;
    const qint64 pixels = qint64(std::max(size.width(), 0)) * std::max(size.height(), 0);
    m.decoded = MemoryBudget::imageBytes(size, decodedFormat);
    // Turning upright holds the decoded image and its turned copy at once.
    const bool turned = orientation >= 2 && orientation <= 8;
    m.peak = turned ? 2 * m.decoded : m.decoded;
    const QSize upright = orientation >= 5 && orientation <= 8 ? size.transposed() : size;
    const double factor = CompressionEngine::resizeFactor(upright, snapshot);
    m.workPixels = pixels;
    m.work = m.decoded;
    m.workFormat = decodedFormat;
    if (factor < 1.0) {
        // Smooth scaling delivers 32-bit pixels, beside the upright image.
        m.resized = true;
        m.workPixels = qint64(double(pixels) * factor * factor) + 1;
        m.work = m.workPixels * 4;
        m.workFormat = QImage::Format_ARGB32_Premultiplied;
        m.peak = std::max(m.peak, m.decoded + m.work);
    }
    return m;
}

// The source's own bytes pass through, losslessly optimised.
bool sourcePassesThrough(const QString &sourcePath, const SettingsSnapshot &snapshot, const QString &format,
                         bool resized)
{
    return snapshot.compressionMode == CompressionSettings::Lossless && !resized
           && !CompressionEngine::isFormatConversion(sourcePath, format);
}

} // namespace

qint64 CompressionEngine::pipelineMemory(const QString &sourcePath, const SettingsSnapshot &snapshot, const QSize &size,
                                         QImage::Format decodedFormat, int orientation, bool pixelsUnused)
{
    const qint64 pixels = qint64(std::max(size.width(), 0)) * std::max(size.height(), 0);
    const QString format = determineOutputFormat(sourcePath, snapshot);
    if (pixelsUnused) {
        // The lossless JPEG rewrite holds every coefficient of the source; the PNG optimiser its
        // least work at once, on the source's layout.
        if (isJpegFormat(format))
            return pixels * 4;
        return PngOptimizer::leastWorkMemory(size, decodedFormat);
    }

    const PreparedMemory prepared = preparedMemory(snapshot, size, decodedFormat, orientation);
    const qint64 decoded = prepared.decoded;
    qint64 peak = prepared.peak;
    const int mode = snapshot.compressionMode;
    if (sourcePassesThrough(sourcePath, snapshot, format, prepared.resized)) {
        // The source's own bytes pass through: a JPEG rewritten from its coefficients, a PNG optimised.
        if (isJpegFormat(format))
            return std::max(peak, decoded + pixels * 4);
        if (isFormat(format, QLatin1String("png")))
            return std::max(peak, PngOptimizer::leastWorkMemory(size, decodedFormat));
        return peak;
    }
    peak = std::max(peak, prepared.work
                              + qint64(double(prepared.workPixels)
                                       * encodingBytesPerPixel(format, mode, prepared.workFormat)));
    // A PNG result is optimised after the work image is released: a palette of the quality modes,
    // else as the lossless writer writes the work image.
    if (isFormat(format, QLatin1String("png"))) {
        const bool palette = mode == CompressionSettings::Auto && snapshot.quality >= 0 && snapshot.quality <= 99;
        const QSize upright = orientation >= 5 && orientation <= 8 ? size.transposed() : size;
        const double factor = resizeFactor(upright, snapshot);
        const QSize workSize = factor < 1.0 ? QSize(std::max(1, int(upright.width() * factor)),
                                                    std::max(1, int(upright.height() * factor)))
                                            : upright;
        peak = std::max(peak, PngOptimizer::leastWorkMemory(workSize, palette ? QImage::Format_Indexed8
                                                                              : prepared.workFormat));
    }
    return peak;
}

qint64 CompressionEngine::sampleMemory(const QString &sourcePath, const SettingsSnapshot &snapshot, const QSize &size,
                                       QImage::Format decodedFormat, int orientation, qint64 samplePixels)
{
    const QString format = determineOutputFormat(sourcePath, snapshot);
    const PreparedMemory prepared = preparedMemory(snapshot, size, decodedFormat, orientation);
    // Measuring what passes through takes the pipeline's own pass.
    if (sourcePassesThrough(sourcePath, snapshot, format, prepared.resized))
        return pipelineMemory(sourcePath, snapshot, size, decodedFormat, orientation, false);
    // The upright picture is kept beside the resized one while the samples are encoded.
    const qint64 kept = prepared.decoded + (prepared.resized ? prepared.work : 0);
    const qint64 encoded = std::clamp<qint64>(samplePixels, 0, prepared.workPixels);
    return std::max(prepared.peak,
                    kept + qint64(double(encoded)
                                  * encodingBytesPerPixel(format, snapshot.compressionMode, prepared.workFormat)));
}

bool CompressionEngine::passesThroughUndecoded(const QString &sourcePath, const SettingsSnapshot &snapshot)
{
    const QString format = determineOutputFormat(sourcePath, snapshot);
    const QString suffix = QFileInfo(sourcePath).suffix().toLower();
    const bool jpegSource
        = suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jfif");
    const bool resizePossible = snapshot.resizeEnabled && snapshot.resizeSize > 0;
    return snapshot.compressionMode == CompressionSettings::Lossless && !isFormatConversion(sourcePath, format)
           && !resizePossible && (jpegSource || suffix == QLatin1String("png"));
}

MemoryBudget CompressionEngine::itemMemory(const QString &sourcePath, const SettingsSnapshot &snapshot, int orientation)
{
    MemoryBudget memory;
    const bool pixelsUnused = passesThroughUndecoded(sourcePath, snapshot);
    memory.afterDecode = [sourcePath, snapshot, orientation, pixelsUnused](const QSize &size,
                                                                          QImage::Format decodedFormat) {
        return pipelineMemory(sourcePath, snapshot, size, decodedFormat, orientation, pixelsUnused);
    };
    memory.remedy = [sourcePath, snapshot, orientation](const QSize &size, QImage::Format decodedFormat,
                                                        qint64 decodeBytes) {
        // A resize leaves the decode as it is: it helps where the smallest one would fit.
        SettingsSnapshot smallest = snapshot;
        smallest.resizeEnabled = true;
        smallest.resizeMode = ResizeSettings::Percent;
        smallest.resizeSize = 1;
        const QImage::Format format
            = decodedFormat == QImage::Format_Invalid ? QImage::Format_ARGB32 : decodedFormat;
        const qint64 whole = MemoryBudget::wholeBytes();
        if (decodeBytes > whole || pipelineMemory(sourcePath, smallest, size, format, orientation, false) > whole)
            return MemoryBudget::Remedy::None;
        return resizeApplies(size, snapshot) ? MemoryBudget::Remedy::ResizeSmaller : MemoryBudget::Remedy::TurnOnResize;
    };
    return memory;
}

QString CompressionEngine::sizeRefusal(const QString &sourcePath, const SettingsSnapshot &snapshot)
{
    // As encodeOne proves a source that passes through: a JPEG decoded at 1/8, a PNG by its rows.
    const bool passes = passesThroughUndecoded(sourcePath, snapshot);
    const QString suffix = QFileInfo(sourcePath).suffix().toLower();
    const bool jpeg = suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jfif");
    QString refusal;
    ImageCodecs::admits(sourcePath, itemMemory(sourcePath, snapshot, ImageCodecs::readExifOrientation(sourcePath)),
                        passes && jpeg ? QSize(1, 1) : QSize(-1, -1), !passes || jpeg, &refusal);
    return refusal;
}

int CompressionEngine::encodeImageCallCount()
{
    return t_encodeImageCalls;
}

CompressionEngine::StageTimes CompressionEngine::lastStageTimes()
{
    return t_stageTimes;
}

QByteArray CompressionEngine::encodeImage(const QImage &image, const QString &format, int quality)
{
    return encodeImage(image, format, quality, CancelCheck());
}

QByteArray CompressionEngine::encodeImage(const QImage &image, const QString &format, int quality,
                                          const CancelCheck &cancelled)
{
    ++t_encodeImageCalls;
    if (isFormat(format, QLatin1String("webp")))
        return quality < 100 ? ImageCodecs::writeWebP(image, quality, cancelled)
                             : ImageCodecs::writeWebPLossless(image, cancelled);
    if (isFormat(format, QLatin1String("heic")))
        return ImageCodecs::writeHEIC(image, quality);
    if (isFormat(format, QLatin1String("avif")))
        return ImageCodecs::writeAVIF(image, quality);
    if (isFormat(format, QLatin1String("png")))
        return quality >= 0 && quality <= 99 ? ImageCodecs::writePngLossy(image, quality, cancelled)
                                             : ImageCodecs::writePngLossless(image, cancelled);

    QByteArray data = ImageCodecs::encodeJpegMozjpeg(image, quality < 0 ? 75 : quality, cancelled);
    if (!data.isEmpty())
        return data;
    // A cancelled encoding is no failure of the JPEG encoder.
    if (cancelled && cancelled())
        return {};
    ++t_qtJpegWrites;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::WriteOnly))
        return {};
    QImageWriter writer(&buffer, format.toLatin1());
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    buffer.close();
    return data;
}

QByteArray CompressionEngine::encodeImageForTargetSize(const QImage &image, const QString &format, qint64 budget,
                                                       const std::atomic_bool &cancelFlag)
{
    return encodeImageForTargetSize(image, format, budget, CancelCheck([&cancelFlag] { return cancelFlag.load(); }));
}

QByteArray CompressionEngine::encodeImageForTargetSize(const QImage &image, const QString &format, qint64 budget,
                                                       const CancelCheck &cancelled)
{
    int low = 1;
    int high = 100;
    QByteArray best;
    while (low <= high) {
        if (cancelled())
            return best;
        const int mid = (low + high) / 2;
        // Cut short by the cancel check, it comes back empty: the next round returns.
        QByteArray candidate = encodeImage(image, format, mid, cancelled);
        if (!candidate.isEmpty() && candidate.size() <= budget) {
            best = std::move(candidate);
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (best.isEmpty() && !cancelled())
        best = encodeImage(image, format, 1, cancelled);
    return best;
}

QByteArray CompressionEngine::encodeImagePerceptual(const QImage &image, const QString &format,
                                                    const std::atomic_bool &cancelFlag)
{
    return encodeImagePerceptual(image, format, CancelCheck([&cancelFlag] { return cancelFlag.load(); }));
}

QByteArray CompressionEngine::encodeImagePerceptual(const QImage &image, const QString &format,
                                                    const CancelCheck &cancelled)
{
    if (isFormat(format, QLatin1String("png"))) {
        if (cancelled())
            return {};
        QByteArray palette = ImageCodecs::writePngPerceptual(image, cancelled);
        if (!palette.isEmpty())
            return palette;
        if (cancelled())
            return {};
        return encodeImage(image, format, 100, cancelled);
    }

    if (isFormat(format, QLatin1String("heic")) || isFormat(format, QLatin1String("avif"))) {
        // The threshold follows what this encoder reaches at quality 85 on this image.
        QByteArray base = encodeImage(image, format, 85);
        const QImage decoded = decodeForSsim(base, format, true);
        if (decoded.isNull())
            return base;
        const double threshold = std::min(0.995, ImageCodecs::computeSSIM(image, decoded) - 0.001);
        return lowestSimilarQuality(image, format, 20, 84, threshold, std::move(base), cancelled);
    }

    QByteArray best = encodeImage(image, format, 95);
    return lowestSimilarQuality(image, format, 20, 95, 0.995, std::move(best), cancelled);
}

qint64 CompressionEngine::targetBudget(const QString &sourcePath, const QString &format, qint64 originalSize,
                                       const SettingsSnapshot &snapshot)
{
    qint64 target = snapshot.targetFileSize;
    if (snapshot.compressionMode == CompressionSettings::TargetPercent) {
        const qint64 product = qint64(snapshot.targetPercent) * originalSize;
        target = std::max<qint64>(1, qint64(double(product) / 100.0 + 0.5));
    }
    if (!snapshot.keepMetadata)
        return target;
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(sourcePath);
    qint64 overhead = qint64(blobs.exif.size()) + blobs.iptc.size() + blobs.xmp.size();
    if (!snapshot.stripColorProfiles && !isFormat(format, QLatin1String("png")))
        overhead += blobs.icc.size();
    return target - overhead;
}

QString CompressionEngine::decodeErrorText(const QString &decoderError)
{
    return decoderError.isEmpty() ? tr("Cannot read image") : decoderError;
}

QString CompressionEngine::targetTooSmallText()
{
    return tr("Target size is too small to fit the image's metadata - increase the target or disable Keep Metadata");
}

CompressionEngine::Promise CompressionEngine::promiseFor(const QString &sourcePath, const QString &format,
                                                         const SettingsSnapshot &snapshot, qint64 originalSize,
                                                         bool resized, qint64 encodedSize, bool passedThrough)
{
    const bool keepsSource = canFallbackToOriginal(snapshot, format, isFormatConversion(sourcePath, format), resized);
    Promise promise;
    // encodeOne swaps an encoding that is not smaller for the source bytes; the writer does so once
    // more when the encoding with its metadata came out larger. The policy then applies to the source.
    if (keepsSource && encodedSize >= originalSize) {
        promise.sourceKept = true;
    } else {
        promise.size = encodedSize + keptMetadataSize(sourcePath, format, snapshot, passedThrough);
        promise.sourceKept = keepsSource && promise.size > originalSize;
    }
    if (promise.sourceKept)
        promise.size = originalSize + keptMetadataSize(sourcePath, format, snapshot, true);
    promise.size = std::max<qint64>(promise.size, 1);
    promise.target = targetSizeFor(snapshot, originalSize);
    promise.targetMissed = promise.target > 0 && promise.size > promise.target;
    return promise;
}

CompressionEngine::EncodeResult CompressionEngine::encodeOne(const QString &sourcePath,
                                                             const SettingsSnapshot &snapshot)
{
    return encodeOne(sourcePath, snapshot, m_cancelled);
}

CompressionEngine::EncodeResult CompressionEngine::encodeOne(const QString &sourcePath,
                                                             const SettingsSnapshot &snapshot,
                                                             const std::atomic_bool &cancelFlag)
{
    t_stageTimes = StageTimes();
    StageClock stages;

    EncodeResult result;
    result.sourcePath = sourcePath;
    const QFileInfo sourceInfo(sourcePath);
    result.originalSize = sourceInfo.exists() ? sourceInfo.size() : 0;

    // Asked inside every encoder that can stop and between the steps of the pipeline. Once it is
    // set the call gives no result: a cut-short encoding is not what the settings ask for.
    const CancelCheck cancelled = [&cancelFlag] { return cancelFlag.load(); };
    const auto cancelledResult = [&result] {
        result.data.clear();
        result.ok = false;
        result.cancelled = true;
        result.error = tr("Failed to encode image");
        return result;
    };
    if (cancelled())
        return cancelledResult();

    const QString format = determineOutputFormat(sourcePath, snapshot);
    const bool conversion = isFormatConversion(sourcePath, format);
    const int mode = snapshot.compressionMode;

    // The decoders deliver the first picture of a file that holds several: such a file is written
    // only as its own bytes.
    const ImageFrames pictures = ImageCodecs::readImageFrames(sourcePath);
    if (pictures.several() && !keepsSourceBytes(snapshot, conversion, false)) {
        result.error = lostPicturesError(sourcePath, pictures, false);
        return result;
    }

    // A JPEG or PNG passed through losslessly needs no pixels, only proof that it decodes.
    const bool pixelsUnused = passesThroughUndecoded(sourcePath, snapshot);

    // Read before decoding: a turn takes a second copy of the image, which the budget counts.
    const int orientation = ImageCodecs::readExifOrientation(sourcePath);
    const bool turned = orientation >= 2 && orientation <= 8;

    // The item's share of the process's memory, what its pipeline holds at its peak, is taken once
    // the header is read and before any pixel buffer exists; it waits while others hold the
    // memory, and is held until the item is encoded.
    MemoryReservoir::Share share;
    MemoryBudget memory = itemMemory(sourcePath, snapshot, orientation);
    memory.share = &share;
    memory.cancelled = cancelled;
    QString decodeError;
    QImage work;
    bool decodes = false;
    if (pixelsUnused) {
        decodes = ImageCodecs::checkDecodes(sourcePath, &decodeError, memory, nullptr);
    } else {
        work = ImageCodecs::loadImage(sourcePath, &decodeError, memory);
        decodes = !work.isNull();
    }
    stages.lap(&StageTimes::decodeNs);
    // The decoders cannot stop halfway; what they decoded after a cancel is dropped here.
    if (cancelled())
        return cancelledResult();
    if (!decodes) {
        result.error = decodeErrorText(decodeError);
        return result;
    }
    result.format = format;
    const bool decodedHasColorSpace = work.colorSpace().isValid();

    // One full-size copy at a time: each step's result replaces the image it came from.
    bool resized = false;
    if (!pixelsUnused) {
        if (turned)
            work = ImageCodecs::applyExifOrientation(work, orientation);
        const QSize uprightSize = work.size();
        work = applyResize(work, snapshot);
        resized = work.size() != uprightSize;
    }
    if (pictures.several() && resized) {
        result.error = lostPicturesError(sourcePath, pictures, false);
        return result;
    }

    const bool reencoded = resized || conversion || mode != CompressionSettings::Lossless;
    result.orientationBaked = turned && reencoded;
    result.keepOriginalIfBigger = canFallbackToOriginal(snapshot, result.format, conversion, resized);

    const bool pngOutput = isFormat(result.format, QLatin1String("png"));
    // A profile Qt cannot parse (grey print profiles, say) never reaches the decoded image, so
    // the PNG encoder cannot embed it; a new PNG carries it as it is.
    QByteArray carriedProfile;
    if (pngOutput && reencoded && !snapshot.stripColorProfiles && !decodedHasColorSpace) {
        const QByteArray icc = ImageCodecs::serializeMetadata(sourcePath).icc;
        if (!icc.isEmpty() && !QColorSpace::fromIccProfile(icc).isValid())
            carriedProfile = icc;
    }

    const bool targetMode = mode == CompressionSettings::TargetSize || mode == CompressionSettings::TargetPercent;
    // The carried profile comes on top of what the encoder writes.
    const qint64 budget
        = targetMode ? targetBudget(sourcePath, result.format, result.originalSize, snapshot) - carriedProfile.size() : 0;

    if (!pixelsUnused && work.isNull()) {
        result.error = tr("Failed to encode image");
        return result;
    }

    stages.lap(&StageTimes::prepareNs);
    // The PNG optimiser stops between its steps once the batch is cancelled, and fails the image
    // where its work runs out of memory.
    QString optimiseError;
    QByteArray data;
    const int qtJpegWritesBefore = t_qtJpegWrites;
    if (targetMode) {
        if (budget <= 0) {
            result.error = targetTooSmallText();
            return result;
        }
        data = encodeImageForTargetSize(work, result.format, budget, cancelled);
    } else if (mode == CompressionSettings::Lossless && !reencoded) {
        QByteArray source;
        switch (readWholeFile(sourcePath, &source)) {
        case ReadStatus::CannotOpen:
            result.error = tr("Cannot read source file");
            return result;
        case ReadStatus::Failed:
            result.error = tr("Failed to read source file");
            return result;
        case ReadStatus::Ok:
            break;
        }
        // The optimisers rewrite the first picture alone.
        if (pictures.several())
            data = source;
        else if (isJpegFormat(result.format))
            data = ImageCodecs::optimizeJpegLossless(source, true, cancelled);
        else if (isFormat(result.format, QLatin1String("png")))
            data = ImageCodecs::postOptimizePng(source, snapshot.optimizationLevel, cancelled, &optimiseError);
        if (cancelled())
            return cancelledResult();
        if (!optimiseError.isEmpty()) {
            result.error = optimiseError;
            return result;
        }
        if (data.isEmpty())
            data = source;
    } else if (mode == CompressionSettings::Lossless) {
        data = encodeImage(work, result.format, 100, cancelled);
    } else if (mode == CompressionSettings::SmartLossy) {
        data = encodeImagePerceptual(work, result.format, cancelled);
    } else {
        data = encodeImage(work, result.format, snapshot.quality, cancelled);
    }

    stages.lap(&StageTimes::encodeNs);
    // Only the bytes are needed from here on.
    work = QImage();
    if (cancelled())
        return cancelledResult();

    if (data.isEmpty()) {
        result.error = tr("Failed to encode image");
        return result;
    }

    if (reencoded) {
        if (pngOutput) {
            if (!carriedProfile.isEmpty())
                data = PngOptimizer::withIccProfile(data, carriedProfile);
            QByteArray optimized
                = ImageCodecs::postOptimizePng(data, snapshot.optimizationLevel, cancelled, &optimiseError);
            if (cancelled())
                return cancelledResult();
            if (!optimiseError.isEmpty()) {
                result.error = optimiseError;
                return result;
            }
            if (!optimized.isEmpty())
                data = std::move(optimized);
        } else if (isJpegFormat(result.format)
                   && !(t_qtJpegWrites == qtJpegWritesBefore && JpegEncode::rewriteKeepsEncoderOutput())) {
            // Skipped when every encoding came from the JPEG encoder, whose output the rewrite
            // gives back unchanged.
            QByteArray optimized = ImageCodecs::optimizeJpegLossless(data, true, cancelled);
            if (!optimized.isEmpty() && optimized.size() < data.size())
                data = std::move(optimized);
        }
        if (cancelled())
            return cancelledResult();
    }

    if (result.keepOriginalIfBigger && data.size() >= result.originalSize) {
        QByteArray source;
        if (readWholeFile(sourcePath, &source) == ReadStatus::Ok) {
            data = std::move(source);
            result.orientationBaked = false;
        }
    }

    stages.lap(&StageTimes::optimizeNs);
    if (cancelled())
        return cancelledResult();
    result.data = std::move(data);
    result.ok = true;
    return result;
}
