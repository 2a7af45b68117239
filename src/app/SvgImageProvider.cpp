/*
 * Renders coloured SVG icons for Qt Quick and caches each rendering by id and requested size.
 * requestImage first looks the key up under m_cacheMutex. On a miss it reads and renders outside
 * the lock, then takes the lock again to insert. When the cache has grown past kMaxCacheEntries,
 * half of it is erased first.
 */
#include "app/SvgImageProvider.h"

#include <QColor>
#include <QFile>
#include <QMutexLocker>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

SvgImageProvider::SvgImageProvider()
    : QQuickImageProvider(QQmlImageProviderBase::Image)
{
}

int SvgImageProvider::cacheSize() const
{
    QMutexLocker lock(&m_cacheMutex);
    return int(m_imageCache.size());
}

QImage SvgImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // A negative width or height means no size was requested; such requests share the suffix
    // "default". Example: id "icons/ok/white" at 24x24 gets the key "icons/ok/white/24x24".
    const bool noSize = requestedSize.width() < 0 || requestedSize.height() < 0;
    const QString key = id + QLatin1Char('/')
        + (noSize ? QStringLiteral("default")
                  : QStringLiteral("%1x%2").arg(requestedSize.width()).arg(requestedSize.height()));
    {
        QMutexLocker lock(&m_cacheMutex);
        const auto it = m_imageCache.constFind(key);
        if (it != m_imageCache.constEnd()) {
            if (size)
                *size = it->size();
            return *it;
        }
    }

    // Reading, editing and rendering happen outside the lock: two requests for one new key
    // both render, and the later insertion wins.
    QImage result(1, 1, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);

    // The last part is the colour and the rest is the resource path; a leading empty part, from an
    // id starting with "/", is dropped. An id with no "/" yields the transparent 1x1 image, and
    // that image is cached.
    QStringList parts = id.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() > 1) {
        const QString colorText = parts.takeLast();
        if (!parts.isEmpty() && parts.first().isEmpty())
            parts.removeFirst();
        const QString resource = parts.join(QLatin1Char('/'));

        // An unparsable colour is invalid, and an invalid QColor reads as black.
        const QColor color = QColor::fromString(colorText);
        // Example: white (255,255,255) gives black, which is written below as "#000000".
        const QColor inverse(255 - color.red(), 255 - color.green(), 255 - color.blue());

        QFile file(QStringLiteral(":/") + resource + QStringLiteral(".svg"));
        if (!file.open(QIODevice::ReadOnly))
            return result; // not cached: a later request tries again

        QByteArray svg = file.readAll();
        const QByteArray replacement = inverse.name(QColor::HexRgb).toLower().toLatin1();
        // The placeholder is replaced in both the "#" and the "0x" notation.
        svg.replace("#010203", replacement);
        svg.replace("0x010203", replacement);

        QSvgRenderer renderer(svg);
        QSize renderSize = requestedSize;
        if (renderSize.width() < 0 || renderSize.height() < 0)
            renderSize = renderer.defaultSize();
        if (renderSize.width() < 0 || renderSize.height() < 0)
            renderSize = QSize(100, 100);
        // A zero width or height leaves the transparent 1x1 image in place.
        if (renderSize.width() >= 1 && renderSize.height() >= 1) {
            result = QImage(renderSize, QImage::Format_ARGB32_Premultiplied);
            result.fill(Qt::transparent);
            QPainter painter(&result);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(renderSize)));
            painter.end();
            if (size)
                *size = renderSize;
        }
    }

    QMutexLocker lock(&m_cacheMutex);
    // QHash has no order, so the erased half is arbitrary. Trimming starts only above
    // kMaxCacheEntries, so the cache can hold one entry more than that.
    if (m_imageCache.size() > kMaxCacheEntries) {
        qsizetype toRemove = m_imageCache.size() / 2;
        for (auto it = m_imageCache.begin(); it != m_imageCache.end() && toRemove > 0; --toRemove)
            it = m_imageCache.erase(it);
    }
    m_imageCache.insert(key, result);
    return result;
}
