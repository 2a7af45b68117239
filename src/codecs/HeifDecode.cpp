/*
 * Decodes HEIC and AVIF files through the platform's HEIF image I/O. Each decode first reads the
 * declared size and refuses an empty one or one above kMaxPixels. The full reads share one helper.
 * The scaled read asks the platform for a thumbnail no longer than the reduced size's longer side,
 * and gives null when scaledDecodeTarget returns the source size unchanged. Exceptions end every
 * public function with a null image.
 */
#include "codecs/ImageCodecs.h"
#include "platform/HeifImageIO.h"

#include <algorithm>
#include <cmath>

namespace {

QImage readPlatformHeif(const QString &path)
{
    platform::HeifProperties properties;
    if (!platform::readHeifProperties(path, &properties))
        return QImage();
    const QSize size = properties.size;
    // The product is taken in qint64 so large sides cannot overflow int: 50000 × 50000 is 2.5e9
    // and is refused against 512,000,000.
    if (size.width() <= 0 || size.height() <= 0 || qint64(size.width()) * size.height() > ImageCodecs::kMaxPixels)
        return QImage();
    return platform::decodeHeif(path);
}

// An embedded thumbnail is used only if it covers the target and keeps the source's aspect ratio.
bool acceptableThumbnail(const QImage &thumbnail, const QSize &target, const QSize &source)
{
    if (thumbnail.width() < 1 || thumbnail.height() < 1)
        return false;
    if (target.width() > 0 && thumbnail.width() < target.width())
        return false;
    if (target.height() > 0 && thumbnail.height() < target.height())
        return false;
    if (source.width() > 0 && source.height() > 0) {
        const double thumbAspect = double(thumbnail.width()) / thumbnail.height();
        const double sourceAspect = double(source.width()) / source.height();
        // The aspect ratios may differ by at most 2%: a 400×300 thumbnail (1.333) of a 4000×3008
        // source (1.330) gives 1.0025 and is accepted.
        if (std::abs(thumbAspect / sourceAspect - 1.0) > 0.02)
            return false;
    }
    return true;
}

} // namespace

QImage ImageCodecs::readHEIC(const QString &path)
try {
    return readPlatformHeif(path);
} catch (const std::exception &) {
    return QImage();
}

QImage ImageCodecs::readAVIF(const QString &path)
try {
    return readPlatformHeif(path);
} catch (const std::exception &) {
    return QImage();
}

QImage ImageCodecs::readHeicScaled(const QString &path, const QSize &target, QSize *sourceSize)
try {
    if (target.width() <= 0 && target.height() <= 0)
        return QImage();

    platform::HeifProperties properties;
    if (!platform::readHeifProperties(path, &properties))
        return QImage();
    const QSize source = properties.size;
    // The declared size is reported even when the size check below then refuses the file.
    if (sourceSize)
        *sourceSize = source;
    if (source.width() <= 0 || source.height() <= 0 || qint64(source.width()) * source.height() > kMaxPixels)
        return QImage();

    const QSize reduced = scaledDecodeTarget(source, target);
    if (reduced == source)
        return QImage();
    const int maxPixelSize = std::max(reduced.width(), reduced.height());

    QImage thumbnail = platform::heifThumbnail(path, maxPixelSize, properties.hasAlpha);
    // Repeats the request with the last argument true, which the first request got only for an
    // image with alpha; the second result is returned without being checked again.
    if (!properties.hasAlpha && !thumbnail.isNull() && !acceptableThumbnail(thumbnail, target, source))
        thumbnail = platform::heifThumbnail(path, maxPixelSize, true);
    return thumbnail;
} catch (const std::exception &) {
    return QImage();
}
