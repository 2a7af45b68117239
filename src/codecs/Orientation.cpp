#include "codecs/ImageCodecs.h"
#include "codecs/MetadataIo.h"

#include <QTransform>

namespace {

int orientationOf(const Exiv2::ExifData &exif)
{
    const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0)
        return 0;
    const int64_t value = Exiv2Compat::toInt64(*it, 0);
    return (value >= 1 && value <= 8) ? int(value) : 0;
}

} // namespace

int ImageCodecs::readExifOrientation(const QString &path)
{
    try {
        return orientationOf(MetadataIo::readSource(path)->exifData());
    } catch (const std::exception &) {
        return 0;
    }
}

namespace {

QImage rotated(const QImage &image, qreal degrees)
{
    return image.transformed(QTransform().rotate(degrees), Qt::FastTransformation);
}

} // namespace

QImage ImageCodecs::applyExifOrientation(const QImage &image, int orientation)
try {
    if (image.isNull() || orientation < 2 || orientation > 8)
        return image.copy();

    // Qt 6.4's general transform path, used for the transpose and transverse matrices, resamples
    // and may change the pixel format; a quarter turn plus a mirror is an exact permutation.
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5:
        return rotated(image, 90).mirrored(true, false);
    case 6:
        return rotated(image, 90);
    case 7:
        return rotated(image, 90).mirrored(false, true);
    case 8:
        return rotated(image, -90);
    }
    return image.copy();
} catch (const std::exception &) {
    return QImage();
}
