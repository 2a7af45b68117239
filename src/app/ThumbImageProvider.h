#pragma once

#include <QImage>
#include <QQuickImageProvider>

// "image://thumb/<percent-encoded local path>[?v=<bust>]": an upright thumbnail of any file the
// program decodes, reduced while decoding where the format allows, never enlarged.
// Stateless; runs on Qt Quick's loader threads, several requests at once.
class ThumbImageProvider : public QQuickImageProvider
{
public:
    ThumbImageProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};
