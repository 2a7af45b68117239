#include "app/ThumbImageProvider.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MemoryBudget.h"

#include <QCoreApplication>

#include <QUrl>

ThumbImageProvider::ThumbImageProvider()
    : QQuickImageProvider(QQmlImageProviderBase::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading)
{
}

QImage ThumbImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const qsizetype query = id.indexOf(QLatin1Char('?'));
    const QString encoded = query < 0 ? id : id.left(query);
    const QString path = QUrl::fromPercentEncoding(encoded.toUtf8());

    const int orientation = ImageCodecs::readExifOrientation(path);
    const bool swaps = orientation >= 5 && orientation <= 8;
    const QSize target = swaps ? requestedSize.transposed() : requestedSize;

    // The decode takes its share of the process's memory, waiting while others hold it; only a
    // file whose reduced decode alone would pass the whole reservoir is refused (the batch refuses
    // it too, and its row says why), and gets the empty picture of a file that does not decode.
    MemoryReservoir::Share share;
    MemoryBudget memory;
    memory.share = &share;
    memory.cancelled = [] { return QCoreApplication::closingDown(); };
    QSize sourceSize(-1, -1);
    QImage image = ImageCodecs::loadImageScaled(path, target, &sourceSize, nullptr, memory);
    if (image.isNull()) {
        if (size)
            *size = QSize(0, 0);
        return QImage();
    }
    if (orientation >= 2 && orientation <= 8)
        image = ImageCodecs::applyExifOrientation(image, orientation);

    if (size) {
        if (sourceSize.width() >= 1 && sourceSize.height() >= 1)
            *size = swaps ? sourceSize.transposed() : sourceSize;
        else
            *size = image.size();
    }

    if (requestedSize.width() >= 0 && requestedSize.height() >= 0
        && (image.width() > requestedSize.width() || image.height() > requestedSize.height())) {
        // A side of 0 leaves that side free (Qt Quick asks so when only one side of sourceSize
        // is set); fitting into 0 would give an empty image.
        QSize bound = requestedSize;
        if (bound.width() == 0)
            bound.setWidth(image.width());
        if (bound.height() == 0)
            bound.setHeight(image.height());
        if (image.width() > bound.width() || image.height() > bound.height())
            image = image.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}
