/*
 * Encodes a QImage as HEIC or AVIF through the platform encoder. The pixels are first converted to
 * premultiplied RGBA8888, and AVIF is refused up front when the platform cannot write it.
 */
#include "codecs/ImageCodecs.h"
#include "platform/HeifImageIO.h"

// HEIC and AVIF encoding through the platform's image I/O service.

namespace {

QByteArray writeHeifFamily(const QImage &image, platform::HeifFormat format, int quality)
{
    if (image.isNull())
        return {};
    QImage pixels = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (pixels.isNull())
        return {};
    pixels.detach();
    // Quality 0–100 maps to 0–1, so 75 becomes 0.75; a negative quality selects 0.8.
    const double q = quality < 0 ? 0.8 : quality / 100.0;
    return platform::encodeHeif(pixels, format, q);
}

} // namespace

QByteArray ImageCodecs::writeHEIC(const QImage &image, int quality)
try {
    return writeHeifFamily(image, platform::HeifFormat::HEIC, quality);
} catch (const std::exception &) {
    return {};
}

QByteArray ImageCodecs::writeAVIF(const QImage &image, int quality)
try {
    if (!avifWriteSupported())
        return {};
    return writeHeifFamily(image, platform::HeifFormat::AVIF, quality);
} catch (const std::exception &) {
    return {};
}
