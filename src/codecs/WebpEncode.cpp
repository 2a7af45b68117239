#include "codecs/ImageCodecs.h"

#include <webp/encode.h>

// WebP encoding with the settings of libwebp's simple interface (the default preset at the
// quality; lossless at the preset's quality 70), through the advanced interface so that the
// encoder may use a second thread. Its threads split work whose results it merges in a fixed
// order, so the bytes are those of the single-threaded encoder.

namespace {

using Importer = int (*)(WebPPicture *, const uint8_t *, int);

// The encoder's progress report: 0 stops it.
int continueUnlessCancelled(int, const WebPPicture *picture)
{
    const auto *cancelled = static_cast<const ImageCodecs::CancelCheck *>(picture->user_data);
    return (*cancelled)() ? 0 : 1;
}

QByteArray encodeWebP(const QImage &input, float quality, bool lossless, const ImageCodecs::CancelCheck &cancelled)
{
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality) || !WebPPictureInit(&picture))
        return {};
    config.lossless = lossless ? 1 : 0;
    config.thread_level = 1;
    picture.use_argb = lossless ? 1 : 0;
    picture.width = input.width();
    picture.height = input.height();
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (cancelled) {
        picture.progress_hook = continueUnlessCancelled;
        picture.user_data = const_cast<ImageCodecs::CancelCheck *>(&cancelled);
    }
    const Importer import = input.format() == QImage::Format_RGBA8888 ? WebPPictureImportRGBA : WebPPictureImportRGB;
    const bool ok = import(&picture, input.constBits(), int(input.bytesPerLine())) && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    QByteArray result;
    if (ok && writer.mem && writer.size > 0)
        result = QByteArray(reinterpret_cast<const char *>(writer.mem), qsizetype(writer.size));
    WebPMemoryWriterClear(&writer);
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
    return writeWebP(image, quality, CancelCheck());
}

QByteArray ImageCodecs::writeWebPLossless(const QImage &image)
{
    return writeWebPLossless(image, CancelCheck());
}

QByteArray ImageCodecs::writeWebP(const QImage &image, int quality, const CancelCheck &cancelled)
try {
    if (image.isNull())
        return {};
    const bool usable = image.format() == QImage::Format_RGBA8888 || image.format() == QImage::Format_RGB888;
    QImage input = usable ? image : toWebPInput(image);
    if (input.isNull())
        return {};

    return encodeWebP(input, quality < 0 ? 75.0f : float(quality), false, cancelled);
} catch (const std::exception &) {
    return {};
}

QByteArray ImageCodecs::writeWebPLossless(const QImage &image, const CancelCheck &cancelled)
try {
    if (image.isNull())
        return {};
    QImage input = toWebPInput(image);
    if (input.isNull())
        return {};

    return encodeWebP(input, 70.0f, true, cancelled);
} catch (const std::exception &) {
    return {};
}
