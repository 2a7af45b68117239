#include "app/PreviewProvider.h"

#include <QMutexLocker>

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
    if (size)
        *size = image.size();
    if (requestedSize.width() >= 0 && requestedSize.height() >= 0 && !requestedSize.isNull())
        return image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}
