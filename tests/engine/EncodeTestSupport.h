#pragma once

// Helpers shared by the tests of encoding one image.

#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"

#include "Fixtures.h"

#include <QDir>
#include <QImage>
#include <QTemporaryFile>

namespace encodetest {

// The output formats by their CompressionSettings::OutputFormat value.
struct OutputFormatCase
{
    const char *name;
    int outputFormat;
};

inline const OutputFormatCase kOutputFormats[] = {
    {"jpg", CompressionSettings::JPEG}, {"png", CompressionSettings::PNG},   {"webp", CompressionSettings::WebP},
    {"heic", CompressionSettings::HEIC}, {"avif", CompressionSettings::AVIF},
};

inline bool isHeifFamily(const QString &format)
{
    return format == QLatin1String("heic") || format == QLatin1String("avif");
}

// Whether this build can write the format.
inline bool canWrite(const QString &format)
{
    if (format == QLatin1String("heic"))
        return ImageCodecs::heicWriteSupported();
    if (format == QLatin1String("avif"))
        return ImageCodecs::avifWriteSupported();
    return true;
}

// At most 256 colours, so that the palette encoder succeeds at every quality.
inline QImage fewColours(const QImage &image)
{
    return image.convertToFormat(QImage::Format_Indexed8).convertToFormat(QImage::Format_RGBA8888);
}

// Decodes an encoding through a file with the format's suffix, as a viewer opening it would.
inline QImage decodeBytes(const QByteArray &bytes, const QString &format)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/encodetest_XXXXXX.") + format);
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return QImage();
    return ImageCodecs::loadImage(file.fileName());
}

} // namespace encodetest
