#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>

// "image://svgimage/<resource path without .svg>/<colour>": the icon from ":/<path>.svg" with
// its placeholder colour #010203 painted in the inverse of <colour>, so that the glyph contrasts
// with the surface it stands on. Any thread: Qt Quick's loader threads and the main thread.
class SvgImageProvider : public QQuickImageProvider
{
public:
    SvgImageProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The number of cached renderings (tests).
    int cacheSize() const;

    static constexpr int kMaxCacheEntries = 200;

private:
    QHash<QString, QImage> m_imageCache; // guarded by m_cacheMutex
    mutable QMutex m_cacheMutex;
};
