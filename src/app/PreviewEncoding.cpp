#include "app/PreviewEncoding.h"

#include "codecs/ImageCodecs.h"
#include "codecs/PngOptimizer.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"

#include <QColorSpace>
#include <QDir>
#include <QTemporaryFile>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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

namespace {

// How far above the whole's size a sample's encoding at the lowest qualities may extrapolate.
constexpr double kTargetSampleError = 0.1;

// How much a tile's pixels differ from their left and upper neighbours: the byte differences
// summed over every second row. Flat areas come out at 0, text and edges high.
quint64 tileActivity(const QImage &image, int left, int top, int width, int height, int depth)
{
    quint64 sum = 0;
    const int bytes = width * depth;
    for (int y = top + 1; y < top + height; y += 2) {
        const uchar *row = image.constScanLine(y) + qsizetype(left) * depth;
        const uchar *above = image.constScanLine(y - 1) + qsizetype(left) * depth;
        quint32 line = 0;
        for (int i = depth; i < bytes; ++i)
            line += quint32(std::abs(int(row[i]) - int(row[i - depth])) + std::abs(int(row[i]) - int(above[i])));
        sum += line;
    }
    return sum;
}

// Tile corners on an even spread of `count` over [0, limit], on the alignment grid.
int tileOffset(int index, int count, int limit)
{
    const int offset = count > 1 ? int(qint64(limit) * index / (count - 1)) : limit / 2;
    return std::clamp(offset, 0, limit) / kTileAlignment * kTileAlignment;
}

} // namespace

QImage sizeSample(const QImage &picture, int grid)
{
    if (qint64(picture.width()) * picture.height() <= kWholeImagePixels)
        return picture;
    // Rows are copied byte-wise: whole bytes per pixel and no colour table.
    const QImage working = picture.depth() >= 8 && picture.colorCount() == 0 ? picture : scalable(picture);
    const int width = working.width();
    const int height = working.height();
    const int tileWidth = std::min(kTileSide, width);
    const int tileHeight = std::min(kTileSide, height);
    grid = std::max(1, grid);
    QImage sample(tileWidth * grid, tileHeight * grid, working.format());
    if (sample.isNull())
        return sample;
    sample.setColorSpace(working.colorSpace());
    const int depth = working.depth() / 8;

    // The picture cut into tiles that cover it, ranked by how much they hold; the sample takes a
    // tile of each of grid x grid equal shares of that ranking. Photos hold about
    // as much everywhere, but flat graphics keep their text, lines and shapes in a few places
    // among wide empty areas: the sample then holds both in the shares the picture has them.
    // Corners on the 16-pixel grid: a decoded JPEG keeps its block edges there, and a tile cut
    // across them costs the encoders far more than the same pixels in place (a fifth more at
    // HEIC 80).
    const int columns = (width + tileWidth - 1) / tileWidth;
    const int rows = (height + tileHeight - 1) / tileHeight;
    struct Tile
    {
        quint64 activity;
        int left;
        int top;
    };
    std::vector<Tile> tiles;
    tiles.reserve(size_t(columns) * rows);
    for (int row = 0; row < rows; ++row) {
        const int top = tileOffset(row, rows, height - tileHeight);
        for (int column = 0; column < columns; ++column) {
            const int left = tileOffset(column, columns, width - tileWidth);
            tiles.push_back({tileActivity(working, left, top, tileWidth, tileHeight, depth), left, top});
        }
    }
    std::stable_sort(tiles.begin(), tiles.end(), [](const Tile &a, const Tile &b) { return a.activity < b.activity; });
    const int shares = grid * grid;
    const qsizetype count = qsizetype(tiles.size());
    for (int share = 0; share < shares; ++share) {
        // The share's tile closest to its mean: the sample then holds about the picture's total.
        const qsizetype first = std::min(count - 1, count * share / shares);
        const qsizetype last = std::clamp(count * (share + 1) / shares, first + 1, count);
        double mean = 0;
        for (qsizetype i = first; i < last; ++i)
            mean += double(tiles[size_t(i)].activity);
        mean /= double(last - first);
        qsizetype chosen = first;
        for (qsizetype i = first + 1; i < last; ++i)
            if (std::abs(double(tiles[size_t(i)].activity) - mean) < std::abs(double(tiles[size_t(chosen)].activity) - mean))
                chosen = i;
        const Tile &tile = tiles[size_t(chosen)];
        const int row = share / grid;
        const int column = share % grid;
        for (int y = 0; y < tileHeight; ++y)
            std::memcpy(sample.scanLine(row * tileHeight + y) + qsizetype(column) * tileWidth * depth,
                        working.constScanLine(tile.top + y) + qsizetype(tile.left) * depth, size_t(tileWidth) * depth);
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

bool mostlyFlat(const QImage &picture)
{
    if (picture.isNull() || picture.width() < 2 || picture.depth() < 8 || picture.depth() % 8 != 0)
        return false;
    const int depth = picture.depth() / 8;
    qint64 equal = 0;
    qint64 compared = 0;
    for (int y = 0; y < picture.height(); y += kFlatRowStep) {
        const uchar *row = picture.constScanLine(y);
        for (int x = 1; x < picture.width(); ++x)
            equal += std::memcmp(row + qsizetype(x) * depth, row + qsizetype(x - 1) * depth, size_t(depth)) == 0;
        compared += picture.width() - 1;
    }
    return compared > 0 && equal * 2 >= compared;
}

qint64 fixedCost(const QImage &sample, const QString &format, int quality, const QByteArray &encoding)
{
    if (sample.isNull())
        return 0;
    if (!encoding.isEmpty() && format.compare(QLatin1String("png"), Qt::CaseInsensitive) == 0) {
        static const char *const data[] = {"IDAT"};
        const qint64 idat = PngOptimizer::pngChunkBytes(encoding, data, 1);
        return idat > 0 ? std::max<qint64>(0, encoding.size() - idat) : 0;
    }
    // Large enough for every encoder's smallest block structure, small enough that its pixels
    // cost next to nothing.
    QImage uniform = sample.copy(0, 0, std::min(sample.width(), 64), std::min(sample.height(), 64));
    uniform.fill(sample.pixelColor(0, 0));
    const qint64 bytes = CompressionEngine::encodeImage(uniform, format, quality).size();
    return encoding.isEmpty() ? bytes : std::min<qint64>(bytes, encoding.size());
}

qint64 extrapolatedSize(qint64 sampleBytes, qint64 fixed, double ratio)
{
    fixed = std::clamp<qint64>(fixed, 0, std::max<qint64>(sampleBytes, 0));
    const qint64 rest = scaledSize(sampleBytes - fixed, ratio);
    return rest > std::numeric_limits<qint64>::max() - fixed ? std::numeric_limits<qint64>::max() : fixed + rest;
}

qint64 sampleBudget(qint64 budget, qint64 fixed, double ratio)
{
    if (budget <= 0)
        return budget;
    if (ratio <= 0)
        return budget;
    fixed = std::clamp<qint64>(fixed, 0, budget);
    return std::max<qint64>(1, fixed + qint64(double(budget - fixed) / ratio));
}

QByteArray encodeForMode(const QImage &picture, const QString &format, int mode, int quality,
                         const std::function<bool()> &cancelled)
{
    switch (mode) {
    case CompressionSettings::Lossless:
        return CompressionEngine::encodeImage(picture, format, 100);
    case CompressionSettings::SmartLossy:
        return CompressionEngine::encodeImagePerceptual(picture, format, cancelled);
    default:
        return CompressionEngine::encodeImage(picture, format, quality);
    }
}

qint64 measureOutput(const QImage &sample, double ratio, const QString &format, int mode, int quality,
                     qint64 budget, int optimizationLevel, const std::function<PngEstimateHints()> &pngHints,
                     const std::function<bool()> &cancelled, QByteArray *encoding)
{
    const bool targetMode = mode == CompressionSettings::TargetSize || mode == CompressionSettings::TargetPercent;
    // What every file of the format spends once is counted once, not once per sample's worth.
    const bool sampled = ratio > 1.0;
    const int fixedQuality = mode == CompressionSettings::Lossless                      ? 100
                             : mode == CompressionSettings::SmartLossy || targetMode ? 80
                                                                                     : quality;
    QByteArray bytes;
    if (targetMode) {
        if (budget > 0) {
            const qint64 fixedBefore = sampled ? fixedCost(sample, format, fixedQuality) : 0;
            bytes = CompressionEngine::encodeImageForTargetSize(sample, format, sampleBudget(budget, fixedBefore, ratio),
                                                                cancelled);
        }
    } else {
        bytes = encodeForMode(sample, format, mode, quality, cancelled);
    }
    if (cancelled())
        return -1;
    if (encoding)
        *encoding = bytes;
    if (bytes.isEmpty())
        return 0;
    const qint64 fixed = sampled ? fixedCost(sample, format, fixedQuality, bytes) : 0;
    qint64 size = bytes.size();
    if (format == QLatin1String("png")) {
        size = ImageCodecs::estimatePostOptimizedPngSize(bytes, optimizationLevel, ratio, cancelled,
                                                         pngHints ? pngHints() : PngEstimateHints());
        if (size < 0)
            return -1;
    }
    const qint64 whole = extrapolatedSize(size, fixed, ratio);
    // A sample's smallest encoding, a few kilobytes at quality 1, tells the whole's only to a few
    // per cent: a figure that close above the budget is no sign the search misses it.
    if (targetMode && sampled && whole > budget && double(whole) <= double(budget) * (1.0 + kTargetSampleError))
        return budget;
    return whole;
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
