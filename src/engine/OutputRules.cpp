/*
 * Turns the engine's three live settings objects into one SettingsSnapshot, then derives from a
 * snapshot and a source path every per-file choice: output format, whether the format changes,
 * whether and how to resize, whether the source can stand in for the output, whether its bytes are
 * kept, warnings for lost frames, and the byte target. Every comparison of suffixes goes through
 * canonicalFormat, so spellings such as "jpeg" and "jpg" count as one format. Apart from
 * captureSettings, the functions read only their arguments and the codec support checks.
 */
#include "engine/CompressionEngine.h"

#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// The lower-case format name of a suffix: "jpeg" and "jfif" count as "jpg", "heif" and "hif"
// as "heic"; anything else is returned in lower case.
QString canonicalFormat(const QString &suffix)
{
    // Lower-cased first, so "JPEG" becomes "jpeg" and then "jpg".
    const QString s = suffix.toLower();
    if (s == QLatin1String("jpeg") || s == QLatin1String("jfif"))
        return QStringLiteral("jpg");
    if (s == QLatin1String("heif") || s == QLatin1String("hif"))
        return QStringLiteral("heic");
    return s;
}

// Text after the last dot of the file name; no file system access.
QString suffixOf(const QString &path)
{
    return QFileInfo(path).suffix();
}

} // namespace

// A settings object that is not set leaves its whole group at the snapshot's defaults.
SettingsSnapshot CompressionEngine::captureSettings() const
{
    SettingsSnapshot s;
    if (const CompressionSettings *c = m_compressionSettings) {
        s.compressionMode = c->compressionMode();
        s.outputFormat = c->outputFormat();
        s.quality = c->quality();
        s.targetFileSize = c->targetFileSize();
        s.targetPercent = c->targetPercent();
        s.keepMetadata = c->keepMetadata();
        s.keepDateTime = c->keepDateTime();
        s.keepCamera = c->keepCamera();
        s.keepGPS = c->keepGPS();
        s.keepCopyright = c->keepCopyright();
        s.optimizationLevel = c->optimizationLevel();
        s.stripColorProfiles = c->stripColorProfiles();
    }
    if (const ResizeSettings *r = m_resizeSettings) {
        s.resizeEnabled = r->enabled();
        s.resizeMode = r->mode();
        // While resizing is off, mode() reads Original, for which ResizeSettings stores no size,
        // so resizeSize becomes -1 and resizeApplies rejects it.
        s.resizeSize = r->sizeForMode(r->mode());
    }
    if (const OutputSettings *o = m_outputSettings) {
        s.outputDir = o->dirPath();
        s.convertToSourceFolder = o->convertToSourceFolder();
        s.overwriteExisting = o->overwriteExisting();
        s.keepFolderStructure = o->keepFolderStructure();
        s.rootFolder = o->rootFolder();
    }
    return s;
}

QString CompressionEngine::determineOutputFormat(const QString &sourcePath, const SettingsSnapshot &snapshot)
{
    // An explicit output format is returned as it is, without a check of write support; any other
    // value follows the source's own format.
    switch (snapshot.outputFormat) {
    case CompressionSettings::JPEG:
        return QStringLiteral("jpg");
    case CompressionSettings::PNG:
        return QStringLiteral("png");
    case CompressionSettings::WebP:
        return QStringLiteral("webp");
    case CompressionSettings::HEIC:
        return QStringLiteral("heic");
    case CompressionSettings::AVIF:
        return QStringLiteral("avif");
    default:
        break;
    }

    // Example: "scan.TIF" gives "tif", which is not in the writable list, so "jpg"; "x.jfif" gives
    // "jpg"; a path without a suffix gives an empty string, which also ends as "jpg".
    QString format = canonicalFormat(suffixOf(sourcePath));
    // AVIF without an encoder falls back to JPEG before the list check, and HEIC likewise after
    // it.
    if (format == QLatin1String("avif") && !ImageCodecs::avifWriteSupported())
        format = QStringLiteral("jpg");
    static const QStringList writable = {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp"),
                                         QStringLiteral("heic"), QStringLiteral("avif")};
    if (!writable.contains(format))
        format = QStringLiteral("jpg");
    if (format == QLatin1String("heic") && !ImageCodecs::heicWriteSupported())
        format = QStringLiteral("jpg");
    return format;
}

bool CompressionEngine::isFormatConversion(const QString &sourcePath, const QString &format)
{
    // Both sides are canonical, so "a.jpeg" written as "jpg" is no conversion, while "a.png"
    // written as "webp" is.
    return canonicalFormat(suffixOf(sourcePath)) != canonicalFormat(format);
}

QImage CompressionEngine::applyResize(const QImage &image, const SettingsSnapshot &snapshot)
{
    // The image is returned unscaled whenever resizeApplies says no, so the side modes never
    // enlarge.
    if (image.isNull() || !resizeApplies(image.size(), snapshot))
        return image;
    const int s = snapshot.resizeSize;
    const int w = image.width();
    const int h = image.height();
    switch (snapshot.resizeMode) {
    case ResizeSettings::Width:
        // The aspect ratio is kept: 4000x3000 at width 600 gives 600x450.
        return image.scaledToWidth(s, Qt::SmoothTransformation);
    case ResizeSettings::Height:
        return image.scaledToHeight(s, Qt::SmoothTransformation);
    case ResizeSettings::ShortSide:
        // A square picture goes by height, which gives the same result as going by width.
        return w < h ? image.scaledToWidth(s, Qt::SmoothTransformation)
                     : image.scaledToHeight(s, Qt::SmoothTransformation);
    case ResizeSettings::LongSide:
        return w > h ? image.scaledToWidth(s, Qt::SmoothTransformation)
                     : image.scaledToHeight(s, Qt::SmoothTransformation);
    case ResizeSettings::Percent: {
        // Example at 50%: 3001x2001 gives 1500x1000 by integer division; a 1x1 image at 10% stays
        // 1x1 through the max. The 64-bit product keeps large sides times large percents from
        // overflowing int.
        const int nw = int(std::max<qint64>(1, qint64(w) * s / 100));
        const int nh = int(std::max<qint64>(1, qint64(h) * s / 100));
        // Each side is scaled by the same percent on its own, so ignoring the aspect ratio only
        // absorbs rounding.
        return image.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    default:
        return image;
    }
}

bool CompressionEngine::resizeApplies(const QSize &size, const SettingsSnapshot &snapshot)
{
    // A zero or negative size, including the -1 of a mode with no stored size, means no resize.
    if (!snapshot.resizeEnabled || snapshot.resizeSize <= 0)
        return false;
    const int s = snapshot.resizeSize;
    const int w = size.width();
    const int h = size.height();
    switch (snapshot.resizeMode) {
    // The side modes only shrink: Width 600 applies to an 800-wide image but not to a 600-wide
    // one.
    case ResizeSettings::Width:
        return w > s;
    case ResizeSettings::Height:
        return h > s;
    case ResizeSettings::ShortSide:
        return std::min(w, h) > s;
    case ResizeSettings::LongSide:
        return std::max(w, h) > s;
    case ResizeSettings::Percent:
        // Percent applies below 100 whatever the image size; 100 or more would keep or enlarge it.
        return s < 100;
    default:
        return false;
    }
}

bool CompressionEngine::canFallbackToOriginal(const SettingsSnapshot &snapshot, const QString &format,
                                              bool formatConversion, bool resized)
{
    // A converted or resized output no longer matches the source's format or pixels, so the source
    // cannot stand in for it.
    if (formatConversion || resized)
        return false;
    const bool keepsEverything = snapshot.keepMetadata && snapshot.keepDateTime && snapshot.keepCamera
                                 && snapshot.keepGPS && snapshot.keepCopyright && !snapshot.stripColorProfiles;
    if (keepsEverything)
        return true;
    // For these formats the writer can apply the metadata policy to the source bytes too.
    const QString f = format.toLower();
    // Under a policy that removes something, HEIC and AVIF sources cannot serve; the format is
    // lower-cased but not canonical, so "jpeg" is listed too.
    return f == QLatin1String("jpg") || f == QLatin1String("jpeg") || f == QLatin1String("webp")
           || f == QLatin1String("png");
}

bool CompressionEngine::keepsSourceBytes(const SettingsSnapshot &snapshot, bool formatConversion, bool resized)
{
    // Only Lossless into the same format at the same size leaves the source's bytes as the output.
    return snapshot.compressionMode == CompressionSettings::Lossless && !formatConversion && !resized;
}

QString CompressionEngine::lostPicturesError(const QString &sourcePath, const ImageFrames &frames, bool sourceBytesKept)
{
    // An empty string means no warning: single pictures and outputs that keep the source's bytes
    // lose nothing.
    if (!frames.several() || sourceBytesKept)
        return QString();
    // Lossless keeps a file in a format the encoders write (not GIF or TIFF) as it is.
    static const QStringList writable = {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp"),
                                         QStringLiteral("heic"), QStringLiteral("avif")};
    // keepable depends only on the source suffix, so a GIF or TIFF animation has no Lossless path
    // that keeps its frames.
    const bool keepable = writable.contains(canonicalFormat(suffixOf(sourcePath)));
    switch (frames.kind) {
    case ImageFrames::Animation:
        return keepable ? tr("Animated image (%1 frames): only Lossless to the same format keeps every frame")
                              .arg(frames.count)
                        : tr("Animated image (%1 frames): its output would keep only the first frame").arg(frames.count);
    case ImageFrames::Pages:
        // Pages have no keepable variant, so the message is the same for every source format.
        return tr("Image of %1 pages: its output would keep only the first page").arg(frames.count);
    case ImageFrames::Collection:
        return keepable ? tr("File of %1 images: only Lossless to the same format keeps every image").arg(frames.count)
                        : tr("File of %1 images: its output would keep only the first image").arg(frames.count);
    case ImageFrames::Single:
        break;
    }
    return QString();
}

qint64 CompressionEngine::targetSizeFor(const SettingsSnapshot &snapshot, qint64 originalSize)
{
    if (snapshot.compressionMode == CompressionSettings::TargetSize)
        return snapshot.targetFileSize;
    if (snapshot.compressionMode == CompressionSettings::TargetPercent) {
        // Computed in 64 bits and rounded half up, never below 1 byte: 33% of 1000 bytes gives
        // 330, and 33% of 10 bytes gives 3.3, which becomes 3.
        const qint64 product = qint64(snapshot.targetPercent) * originalSize;
        return std::max<qint64>(1, qint64(double(product) / 100.0 + 0.5));
    }
    // Zero stands for no size target in the other modes.
    return 0;
}
