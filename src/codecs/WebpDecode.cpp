/*
 * Decodes WebP into 8-bit RGBA QImages, either at full size or reduced by the decoder's own
 * scaler. Any image whose pixel count exceeds ImageCodecs::kMaxPixels is rejected before
 * allocation. The path overloads read the file and hand its bytes to the data overloads. Every
 * failure, a thrown exception included, yields a null image.
 */
#include "codecs/ImageCodecs.h"
#include "platform/SourceFile.h"

#include <webp/decode.h>

namespace {

bool withinPixelLimit(int width, int height)
{
    // The product is taken in 64 bits so that large dimensions cannot overflow int; zero or
    // negative sizes fail.
    return width > 0 && height > 0 && qint64(width) * height <= ImageCodecs::kMaxPixels;
}

} // namespace

QImage ImageCodecs::readWebP(const QByteArray &data)
try {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(bytes, size_t(data.size()), &width, &height) || !withinPixelLimit(width, height))
        return QImage();
    QImage image(width, height, QImage::Format_RGBA8888);
    // A null image here means the pixel buffer could not be allocated.
    if (image.isNull())
        return QImage();
    // The decoder writes straight into the image's buffer, using its row stride and size.
    if (!WebPDecodeRGBAInto(bytes, size_t(data.size()), image.bits(), size_t(image.sizeInBytes()),
                            int(image.bytesPerLine())))
        return QImage();
    return image;
} catch (const std::exception &) {
    return QImage();
}

QImage ImageCodecs::readWebP(const QString &path)
try {
    QByteArray data;
    if (!SourceFile::readFile(path, &data))
        return QImage();
    return readWebP(data);
} catch (const std::exception &) {
    return QImage();
}

QImage ImageCodecs::readWebPScaled(const QString &path, const QSize &target, QSize *sourceSize)
try {
    QByteArray data;
    if (!SourceFile::readFile(path, &data))
        return QImage();
    return readWebPScaled(data, target, sourceSize);
} catch (const std::exception &) {
    return QImage();
}

QImage ImageCodecs::readWebPScaled(const QByteArray &data, const QSize &target, QSize *sourceSize)
try {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return QImage();
    if (WebPGetFeatures(bytes, size_t(data.size()), &config.input) != VP8_STATUS_OK)
        return QImage();
    const QSize source(config.input.width, config.input.height);
    if (!withinPixelLimit(source.width(), source.height()))
        return QImage();
    // This is set before the reduction check, so a caller still learns the source size when no
    // reduced decode is made.
    if (sourceSize)
        *sourceSize = source;

    const QSize reduced = scaledDecodeTarget(source, target);
    // When the target gives no reduction, the result is null rather than a full-size decode.
    if (reduced == source)
        return QImage();
    QImage image(reduced, QImage::Format_RGBA8888);
    if (image.isNull())
        return QImage();

    config.options.use_scaling = 1;
    config.options.scaled_width = reduced.width();
    config.options.scaled_height = reduced.height();
    config.output.colorspace = MODE_RGBA;
    // With external memory, the decoder fills the QImage's pixels instead of allocating its own
    // output.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.bits();
    config.output.u.RGBA.stride = int(image.bytesPerLine());
    config.output.u.RGBA.size = size_t(image.sizeInBytes());
    const VP8StatusCode status = WebPDecode(bytes, size_t(data.size()), &config);
    WebPFreeDecBuffer(&config.output);
    return status == VP8_STATUS_OK ? image : QImage();
} catch (const std::exception &) {
    return QImage();
}
