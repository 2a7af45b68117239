#pragma once

// Helpers shared by the tests of encoding one image.

#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"

#include "Fixtures.h"

#include <QDir>
#include <QImage>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>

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

// A photo-like image with strong texture and mild noise. Structural similarity rates detail,
// so on this image encoders keep a high similarity well below their top qualities, as on real
// photos; on a noisy or featureless image they would not.
inline QImage texturedPhoto(int width, int height, quint32 seed = 7)
{
    QImage image = fixtures::makeTestImage(width, height, false, seed);
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const double texture = 70.0 * std::sin(x * 0.35) * std::cos(y * 0.3);
            for (int c = 0; c < 3; ++c)
                line[4 * x + c] = uchar(std::clamp(int(line[4 * x + c] * 0.5 + 64 + texture), 0, 255));
        }
    }
    return image;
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
