/*
 * Serves the preview's before or after picture to Qt Quick. An id starting with "after" gets the
 * after image and any other id the before one. The image is copied under the mutex and scaled
 * outside it.
 */
#include "app/PreviewProvider.h"

#include <QMutexLocker>

#include <limits>

PreviewProvider::PreviewProvider()
    : QQuickImageProvider(QQmlImageProviderBase::Image)
{
}

void PreviewProvider::setBeforeImage(const QImage &image)
{
    QMutexLocker lock(&m_imageMutex);
    m_beforeImage = image;
}

void PreviewProvider::setAfterImage(const QImage &image)
{
    QMutexLocker lock(&m_imageMutex);
    m_afterImage = image;
}

QImage PreviewProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QImage image;
    {
        QMutexLocker lock(&m_imageMutex);
        image = id.startsWith(QLatin1String("after")) ? m_afterImage : m_beforeImage;
    }
    if (image.isNull())
        return image;
    // Reports the stored size, not the scaled one.
    if (size)
        *size = image.size();
    // Scales only when neither side is negative and not both are 0. For example, 400x0 on a
    // 1600x1200 image gives 400x300.
    if (requestedSize.width() >= 0 && requestedSize.height() >= 0 && !requestedSize.isNull()) {
        // A side of 0 is left free (only one side of sourceSize set), not fitted into nothing.
        QSize bound = requestedSize;
        if (bound.width() == 0)
            bound.setWidth(std::numeric_limits<int>::max() / 2);
        if (bound.height() == 0)
            bound.setHeight(std::numeric_limits<int>::max() / 2);
        // A smaller image is enlarged to the bound too.
        return image.scaled(image.size().scaled(bound, Qt::KeepAspectRatio), Qt::IgnoreAspectRatio,
                            Qt::SmoothTransformation);
    }
    return image;
}
