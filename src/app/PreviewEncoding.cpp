#include "app/PreviewEncoding.h"

#include "codecs/ImageCodecs.h"

#include <QColorSpace>
#include <QDir>
#include <QTemporaryFile>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace PreviewEncoding {

QString normalizeFormat(const QString &format)
{
    const QString lower = format.toLower();
    if (lower == QLatin1String("jpeg") || lower == QLatin1String("jfif"))
        return QStringLiteral("jpg");
    if (lower == QLatin1String("heif") || lower == QLatin1String("hif"))
        return QStringLiteral("heic");
    return lower;
}

QImage fitInto(const QImage &picture, int side)
{
    if (picture.width() <= side && picture.height() <= side)
        return picture;
    return picture.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage scalable(const QImage &picture)
{
    if (picture.isNull())
        return picture;
    const QImage::Format format = picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    return picture.format() == format ? picture : picture.convertToFormat(format);
}

QImage sizeSample(const QImage &picture)
{
    if (qint64(picture.width()) * picture.height() <= kWholeImagePixels)
        return picture;
    // Rows are copied byte-wise: whole bytes per pixel and no colour table.
    const QImage working = picture.depth() >= 8 && picture.colorCount() == 0 ? picture : scalable(picture);
    const int width = working.width();
    const int height = working.height();
    const int tileWidth = std::min(kTileSide, width);
    const int tileHeight = std::min(kTileSide, height);
    QImage sample(tileWidth * kTileGrid, tileHeight * kTileGrid, working.format());
    if (sample.isNull())
        return sample;
    sample.setColorSpace(working.colorSpace());
    const int depth = working.depth() / 8;
    // Tile centres at the middles of an even grid, so that edges and centre both count. Corners
    // on the 16-pixel grid: a decoded JPEG keeps its block edges there, and a tile cut across
    // them costs the encoders far more than the same pixels in place (a fifth more at HEIC 80).
    const auto onGrid = [](int offset, int limit) { return std::clamp(offset, 0, limit) / kTileAlignment * kTileAlignment; };
    for (int row = 0; row < kTileGrid; ++row) {
        const int top = onGrid(int(qint64(height) * (2 * row + 1) / (2 * kTileGrid)) - tileHeight / 2, height - tileHeight);
        for (int column = 0; column < kTileGrid; ++column) {
            const int left = onGrid(int(qint64(width) * (2 * column + 1) / (2 * kTileGrid)) - tileWidth / 2, width - tileWidth);
            for (int y = 0; y < tileHeight; ++y)
                std::memcpy(sample.scanLine(row * tileHeight + y) + qsizetype(column) * tileWidth * depth,
                            working.constScanLine(top + y) + qsizetype(left) * depth, size_t(tileWidth) * depth);
        }
    }
    return sample;
}

QImage decodeEncoding(const QByteArray &bytes, const QString &format)
{
    if (bytes.isEmpty())
        return QImage();
    const QString name = format.toLower();
    if (name == QLatin1String("webp"))
        return ImageCodecs::readWebP(bytes);
    QImage image;
    image.loadFromData(bytes);
    if (!image.isNull() || (name != QLatin1String("heic") && name != QLatin1String("avif")))
        return image;
    // The HEIF decoder reads files only; the file goes when `file` goes out of scope.
    const QString suffix = name == QLatin1String("heic") ? QStringLiteral(".heic") : QStringLiteral(".avif");
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tndr_preview_XXXXXX") + suffix);
    file.setAutoRemove(true);
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return QImage();
    return ImageCodecs::loadImage(file.fileName());
}

qint64 scaledSize(qint64 value, double factor)
{
    const double product = double(value) * factor;
    if (!std::isfinite(product))
        return product < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    if (product >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (product <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(product);
}

QThreadPool *estimatePool()
{
    // Deliberately never destroyed: its tasks may still run while the process ends.
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(2);
        created->setObjectName(QStringLiteral("estimatePool"));
        return created;
    }();
    return pool;
}

} // namespace PreviewEncoding
