#include "codecs/ImageCodecs.h"

#include "platform/ImageProperties.h"

#include <cmath>

namespace {

QString exposureText(const platform::ImageProperties &p)
{
    QStringList parts;
    if (p.exifFocalLength)
        parts << QStringLiteral("%1mm").arg(*p.exifFocalLength, 0, 'g', 4);
    if (p.exifFNumber)
        parts << QStringLiteral("f/%1").arg(*p.exifFNumber, 0, 'g', 3);
    // A zero or negative time is no exposure; skipping it also keeps 1/t finite.
    if (const auto t = p.exifExposureTime; t && std::isfinite(*t) && *t > 0) {
        if (*t >= 1.0)
            parts << QStringLiteral("%1s").arg(*t, 0, 'g', 3);
        else
            parts << QStringLiteral("1/%1s").arg(std::llround(1.0 / *t));
    }
    if (!p.exifIsoSpeedRatings.isEmpty())
        parts << QStringLiteral("ISO %1").arg(p.exifIsoSpeedRatings.first());
    return parts.join(QStringLiteral("  "));
}

QString cameraText(const QString &make, const QString &model)
{
    if (!make.isEmpty() && !model.contains(make, Qt::CaseInsensitive))
        return make + QLatin1Char(' ') + model;
    return model;
}

} // namespace

// Any thread; reads headers and metadata only.
ImageInfo ImageCodecs::readImageInfo(const QString &path)
try {
    ImageInfo info;
    platform::ImageProperties p;
    if (!platform::readImageProperties(path, &p))
        return info;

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
        const QString exposure = exposureText(p);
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
    if (p.orientation && *p.orientation != 1)
        info.insert(QStringLiteral("orientation"), *p.orientation);
    // The pictures beyond the first, which an output could not keep.
    const ImageFrames frames = readImageFrames(path);
    if (frames.several()) {
        static const char *const keys[] = {"", "frames", "pages", "images"};
        info.insert(QLatin1String(keys[frames.kind]), frames.count);
    }
    return info;
} catch (const std::exception &) {
    return {};
}
