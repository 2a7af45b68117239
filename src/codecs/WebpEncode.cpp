#include "codecs/ImageCodecs.h"

#include <webp/encode.h>

// WebP encoding through libwebp's simple interface; every setting but the quality is its default.

namespace {

using SimpleEncoder = size_t (*)(const uint8_t *, int, int, int, float, uint8_t **);
using SimpleLosslessEncoder = size_t (*)(const uint8_t *, int, int, int, uint8_t **);

// Takes over a buffer the library allocated: copies it out and releases it.
QByteArray takeWebPOutput(uint8_t *output, size_t size)
{
    QByteArray result;
    if (output && size > 0)
        result = QByteArray(reinterpret_cast<const char *>(output), qsizetype(size));
    WebPFree(output);
    return result;
}

// Straight 8-bit RGBA when the image has alpha, packed RGB otherwise.
QImage toWebPInput(const QImage &image)
{
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

} // namespace

QByteArray ImageCodecs::writeWebP(const QImage &image, int quality)
{
    if (image.isNull())
        return {};
    const bool usable = image.format() == QImage::Format_RGBA8888 || image.format() == QImage::Format_RGB888;
    QImage input = usable ? image : toWebPInput(image);
    if (input.isNull())
        return {};
    input.detach();

    const float q = quality < 0 ? 75.0f : float(quality);
    const SimpleEncoder encode = input.format() == QImage::Format_RGBA8888 ? WebPEncodeRGBA : WebPEncodeRGB;
    uint8_t *output = nullptr;
    const size_t size = encode(input.constBits(), input.width(), input.height(), int(input.bytesPerLine()), q, &output);
    return takeWebPOutput(output, size);
}

QByteArray ImageCodecs::writeWebPLossless(const QImage &image)
{
    if (image.isNull())
        return {};
    QImage input = toWebPInput(image);
    if (input.isNull())
        return {};
    input.detach();

    const SimpleLosslessEncoder encode =
        input.format() == QImage::Format_RGBA8888 ? WebPEncodeLosslessRGBA : WebPEncodeLosslessRGB;
    uint8_t *output = nullptr;
    const size_t size = encode(input.constBits(), input.width(), input.height(), int(input.bytesPerLine()), &output);
    return takeWebPOutput(output, size);
}
