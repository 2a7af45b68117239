#pragma once

#include <QImage>
#include <QMutex>
#include <QQuickImageProvider>

// "image://preview/before?..." and "image://preview/after?...": the current before-and-after
// pair of the preview. Written by the preview worker thread, read by Qt Quick; every request
// works on a copy taken under the mutex.
class PreviewProvider : public QQuickImageProvider
{
public:
    PreviewProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // Any thread.
    void setBeforeImage(const QImage &image);
    void setAfterImage(const QImage &image);

private:
    QImage m_beforeImage; // guarded by m_imageMutex
    QImage m_afterImage;  // guarded by m_imageMutex
    QMutex m_imageMutex;
};
