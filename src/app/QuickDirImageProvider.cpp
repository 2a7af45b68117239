/*
 * Serves each path's desktop file icon as a pixmap at the requested size, or the folder icon when
 * the file's icon gives no pixmap.
 */
#include "app/QuickDirImageProvider.h"

#include <QFileInfo>

QuickDirImageProvider::QuickDirImageProvider()
    : QQuickImageProvider(QQmlImageProviderBase::Pixmap)
{
}

QPixmap QuickDirImageProvider::requestPixmap(const QString &id, QSize *size, const QSize &requestedSize)
{
    // A negative width or height means no size was asked for, so 256×256 is used instead.
    const QSize pixmapSize = (requestedSize.width() < 0 || requestedSize.height() < 0) ? QSize(256, 256)
                                                                                       : requestedSize;
    QPixmap pixmap = m_iconProvider.icon(QFileInfo(id)).pixmap(pixmapSize);
    if (pixmap.isNull())
        pixmap = m_iconProvider.icon(QAbstractFileIconProvider::Folder).pixmap(pixmapSize);
    if (size)
        *size = pixmap.size();
    return pixmap;
}
