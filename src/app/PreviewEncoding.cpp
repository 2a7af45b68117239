#include "app/PreviewEncoding.h"

#include "codecs/ImageCodecs.h"

#include <QDir>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cmath>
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
