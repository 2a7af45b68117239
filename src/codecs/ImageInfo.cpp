/*
 * Builds an image's information map from the platform's property reader and writes its exposure
 * values as text. readImageInfo inserts a key only for a value the properties hold. It then calls
 * exposureText with the C locale, which stores a fixed "exposure" line next to the raw numbers.
 * Last, readImageFrames adds a count of frames, pages or images. An unreadable file or any
 * exception gives an empty map.
 */
#include "codecs/ImageCodecs.h"

#include "platform/ImageProperties.h"

#include <QLocale>

#include <cmath>

namespace {

QString cameraText(const QString &make, const QString &model)
{
    // The make is prefixed only when the model lacks it, ignoring case: "Canon" with "Canon EOS
    // R5" gives the model alone, while "NIKON" with "D850" gives "NIKON D850". An empty make gives
    // the model alone.
    if (!make.isEmpty() && !model.contains(make, Qt::CaseInsensitive))
        return make + QLatin1Char(' ') + model;
    return model;
}

} // namespace

QString ImageCodecs::exposureText(const ImageInfo &info, const QLocale &locale)
{
    QLocale numbers = locale;
    // With no group separator, a focal length of 1200 reads "1200mm", not "1,200mm".
    numbers.setNumberOptions(numbers.numberOptions() | QLocale::OmitGroupSeparator);
    const auto real = [&info](const char *key, double *value) {
        const auto it = info.constFind(QLatin1String(key));
        if (it == info.cend())
            return false;
        *value = it->toDouble();
        return true;
    };
    QStringList parts;
    double value = 0;
    if (real("focalLength", &value))
        parts << numbers.toString(value, 'g', 4) + QStringLiteral("mm");
    if (real("fNumber", &value))
        parts << QStringLiteral("f/") + numbers.toString(value, 'g', 3);
    // A zero or negative time is no exposure; skipping it also keeps 1/t finite.
    if (real("exposureTime", &value) && std::isfinite(value) && value > 0) {
        // Times of one second or more are written in seconds, 2.5 as "2.5s". Shorter ones become a
        // rounded reciprocal, 0.004 as "1/250s".
        if (value >= 1.0)
            parts << numbers.toString(value, 'g', 3) + QStringLiteral("s");
        else
            parts << QStringLiteral("1/%1s").arg(std::llround(1.0 / value));
    }
    if (info.contains(QStringLiteral("iso")))
        parts << QStringLiteral("ISO %1").arg(info.value(QStringLiteral("iso")).toInt());
    // Two spaces separate the parts, giving e.g. "50mm  f/1.8  1/250s  ISO 100".
    return parts.join(QStringLiteral("  "));
}

// Any thread; reads headers and metadata only.
ImageInfo ImageCodecs::readImageInfo(const QString &path)
try {
    ImageInfo info;
    platform::ImageProperties p;
    if (!platform::readImageProperties(path, &p))
        return info;

    // The dimension keys are set only when both sides are known.
    if (p.pixelWidth && p.pixelHeight) {
        info.insert(QStringLiteral("dimensions"), QStringLiteral("%1 \u00D7 %2").arg(*p.pixelWidth).arg(*p.pixelHeight));
        info.insert(QStringLiteral("width"), *p.pixelWidth);
        info.insert(QStringLiteral("height"), *p.pixelHeight);
    }
    if (p.dpiWidth)
        info.insert(QStringLiteral("dpi"), *p.dpiWidth);
    if (p.depth)
        info.insert(QStringLiteral("depth"), *p.depth);
    if (!p.colorModel.isEmpty())
        info.insert(QStringLiteral("colorModel"), p.colorModel);

    if (p.hasExif) {
        if (!p.exifDateTimeOriginal.isEmpty())
            info.insert(QStringLiteral("dateTime"), p.exifDateTimeOriginal);
        // The numbers as well as their text: a summary writes them in the interface's language.
        if (p.exifFocalLength)
            info.insert(QStringLiteral("focalLength"), *p.exifFocalLength);
        if (p.exifFNumber)
            info.insert(QStringLiteral("fNumber"), *p.exifFNumber);
        if (p.exifExposureTime)
            info.insert(QStringLiteral("exposureTime"), *p.exifExposureTime);
        if (!p.exifIsoSpeedRatings.isEmpty())
            info.insert(QStringLiteral("iso"), p.exifIsoSpeedRatings.first());
        const QString exposure = exposureText(info, QLocale::c());
        if (!exposure.isEmpty())
            info.insert(QStringLiteral("exposure"), exposure);
    }
    if (p.hasTiff) {
        if (!p.tiffModel.isEmpty())
            info.insert(QStringLiteral("camera"), cameraText(p.tiffMake, p.tiffModel));
        if (!p.tiffCopyright.isEmpty())
            info.insert(QStringLiteral("copyright"), p.tiffCopyright);
    }
    if (p.gpsEntryCount > 0)
        info.insert(QStringLiteral("hasGPS"), true);
    if (p.hasIptc && !p.iptcCopyrightNotice.isEmpty() && !info.contains(QStringLiteral("copyright")))
        info.insert(QStringLiteral("copyright"), p.iptcCopyrightNotice);
    // Orientation 1, the upright default, is not stored.
    if (p.orientation && *p.orientation != 1)
        info.insert(QStringLiteral("orientation"), *p.orientation);
    // The pictures beyond the first, which an output could not keep.
    const ImageFrames frames = readImageFrames(path);
    if (frames.several()) {
        // The array is indexed by ImageFrames::Kind in declaration order. Single's empty entry is
        // never used, since every Single result keeps count 1 and several() is then false.
        static const char *const keys[] = {"", "frames", "pages", "images"};
        info.insert(QLatin1String(keys[frames.kind]), frames.count);
    }
    return info;
} catch (const std::exception &) {
    return {};
}
