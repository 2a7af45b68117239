#include "codecs/ImageCodecs.h"
#include "codecs/JpegDecode.h"
#include "codecs/MemoryBudget.h"
#include "codecs/PngCheck.h"
#include "platform/HeifImageIO.h"
#include "platform/SourceFile.h"

#include <QFileInfo>
#include <QImageReader>
#include <QSet>

#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

thread_local int t_fullDecodes = 0;

// The platform's HEIF decode holds its own planes and an RGBA copy beside the image.
constexpr qint64 kHeifDecodeBytesPerPixel = 12;

qint64 pixelsOf(const QSize &size)
{
    return qint64(std::max(size.width(), 0)) * std::max(size.height(), 0);
}

// The one message of an image refused as too large, by its pixels or its memory: with what the user
// can do where the budget asks for it.
QString tooLargeMessage(const MemoryBudget *budget, qint64 pixels, qint64 maxPixels, MemoryBudget::Remedy remedy)
{
    // Rounded as the pixel limit is stated; the maximum rounded down, so that it holds.
    const qint64 mp = (pixels + 500000) / 1000000;
    const qint64 maxMp = maxPixels / 1000000;
    if (!budget || !budget->remedy)
        return QCoreApplication::translate("ImageCodecs", "Image too large: %1 MP (maximum %2 MP)").arg(mp).arg(maxMp);
    switch (remedy) {
    case MemoryBudget::Remedy::TurnOnResize:
        return QCoreApplication::translate("ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - turn on Resize")
            .arg(mp)
            .arg(maxMp);
    case MemoryBudget::Remedy::ResizeSmaller:
        return QCoreApplication::translate("ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - resize it smaller")
            .arg(mp)
            .arg(maxMp);
    case MemoryBudget::Remedy::None:
        break;
    }
    // No setting here brings it within: only a smaller image.
    return QCoreApplication::translate("ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - shrink it elsewhere")
        .arg(mp)
        .arg(maxMp);
}

// What one stage's decode holds for an image of a size, its output included.
using DecodeBytes = std::function<qint64(const QSize &size)>;

// The pixels of the largest image of the shape of `size` that `fits` lets through: found by
// bisection over the scale, as what an image holds grows with its size.
qint64 largestFitting(const QSize &size, const std::function<bool(const QSize &)> &fits)
{
    const auto scaled = [&size](double t) {
        return QSize(std::max(1, int(size.width() * t)), std::max(1, int(size.height() * t)));
    };
    if (!fits(scaled(0.0)))
        return 0;
    double low = 0.0;
    double high = 1.0;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (fits(scaled(mid)) ? low : high) = mid;
    }
    return pixelsOf(scaled(low));
}

// Empty when the image may be decoded: its size is within the pixel limit, the most its work
// holds at once (its decode, or the work after it) is within the budget, and its share, when the
// caller asks for one, is taken. Otherwise the message that refuses it.
QString admit(const MemoryBudget *budget, const QSize &size, QImage::Format format, const DecodeBytes &decodeBytes)
{
    if (!budget)
        return {};
    const auto refuse = [budget](const QString &message) {
        if (budget->refused)
            *budget->refused = true;
        return message;
    };
    // Above the pixel limit no decoder delivers the image, whatever the memory.
    const qint64 pixels = pixelsOf(size);
    if (pixels > ImageCodecs::kMaxPixels)
        return refuse(tooLargeMessage(budget, pixels, ImageCodecs::kMaxPixels, MemoryBudget::Remedy::None));
    MemoryReservoir &reservoir = MemoryReservoir::process();
    const qint64 most = std::min(budget->maxBytes, budget->share ? reservoir.capacity() : budget->maxBytes);
    const auto after = [budget, format](const QSize &s) { return budget->afterDecode ? budget->afterDecode(s, format) : 0; };
    const auto hold = [&](const QSize &s) {
        return budget->share ? std::max(decodeBytes(s), budget->held ? budget->held(s, format) : after(s)) : 0;
    };
    // Refused by what the work holds; a share of more than that (a measurement's, say) takes the whole.
    const auto fits = [&](const QSize &s) { return std::max(decodeBytes(s), after(s)) <= most; };
    if (!fits(size)) {
        const MemoryBudget::Remedy remedy
            = budget->remedy ? budget->remedy(size, format, decodeBytes(size)) : MemoryBudget::Remedy::None;
        return refuse(
            tooLargeMessage(budget, pixels, std::min(largestFitting(size, fits), ImageCodecs::kMaxPixels), remedy));
    }
    const qint64 share = std::min(hold(size), most);
    if (!budget->share || (budget->share->isValid() && budget->share->bytes() >= share))
        return {};
    // A thread waits for memory only while it holds none.
    budget->share->release();
    *budget->share = reservoir.acquire(share, budget->cancelled);
    if (!budget->share->isValid())
        return QCoreApplication::translate("ImageCodecs", "Cancelled");
    return {};
}

enum class SniffedFormat { Unknown, WebP, HEIC, AVIF };

bool isWebPSignature(const QByteArray &head)
{
    return head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP";
}

// Classifies a file from at most its first 64 bytes.
SniffedFormat sniffFormat(const QByteArray &head)
{
    if (head.size() < 12)
        return SniffedFormat::Unknown;
    if (isWebPSignature(head))
        return SniffedFormat::WebP;
    if (head.mid(4, 4) != "ftyp")
        return SniffedFormat::Unknown;

    const auto *p = reinterpret_cast<const uchar *>(head.constData());
    const quint32 boxSize = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    const qint64 boxEnd = std::min<qint64>(head.size(), boxSize);

    static const QByteArrayList avifBrands = {"avif", "avis"};
    static const QByteArrayList heicBrands = {"heic", "heix", "hevc", "hevx", "heim",
                                              "heis", "hevm", "hevs", "mif1", "msf1"};
    QByteArrayList brands{head.mid(8, 4)};
    for (qint64 offset = 16; offset + 4 <= boxEnd; offset += 4)
        brands.append(head.mid(offset, 4));

    const auto anyOf = [&brands](const QByteArrayList &set) {
        return std::any_of(brands.cbegin(), brands.cend(), [&set](const QByteArray &b) { return set.contains(b); });
    };
    if (anyOf(avifBrands))
        return SniffedFormat::AVIF;
    if (anyOf(heicBrands))
        return SniffedFormat::HEIC;
    return SniffedFormat::Unknown;
}

bool isHeicSuffix(const QString &suffix)
{
    return suffix == QLatin1String("heic") || suffix == QLatin1String("heif") || suffix == QLatin1String("hif");
}

// The readable suffixes that do not depend on the platform's HEIF codecs, in list order.
const QStringList &baseReadSuffixes()
{
    static const QStringList suffixes = {QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("jfif"),
                                         QStringLiteral("png"),  QStringLiteral("bmp"),  QStringLiteral("gif"),
                                         QStringLiteral("webp"), QStringLiteral("ico"),  QStringLiteral("tiff"),
                                         QStringLiteral("tif"),  QStringLiteral("svg")};
    return suffixes;
}

bool isReduced(const QSize &target)
{
    return target.width() > 0 || target.height() > 0;
}

} // namespace

QSize ImageCodecs::scaledDecodeTarget(const QSize &source, const QSize &target)
{
    if (source.width() <= 0 || source.height() <= 0)
        return source;
    double s = 0.0;
    if (target.width() > 0)
        s = std::max(double(target.width()) / source.width(), 0.0);
    if (target.height() > 0)
        s = std::max(double(target.height()) / source.height(), s);
    if (s <= 0.0 || s >= 1.0)
        return source;
    return QSize(std::max(1, int(std::ceil(source.width() * s))), std::max(1, int(std::ceil(source.height() * s))));
}

QImage ImageCodecs::loadImage(const QString &path)
{
    return loadImage(path, nullptr);
}

// Without a budget of their own, decodes are held to the whole reservoir: no image is decoded
// that no work could ever hold.
QImage ImageCodecs::loadImage(const QString &path, QString *error)
{
    const MemoryBudget whole;
    return decodeImageFile(path, QSize(-1, -1), nullptr, error, &whole);
}

QImage ImageCodecs::loadImageScaled(const QString &path, const QSize &target, QSize *sourceSize, QString *error)
{
    const MemoryBudget whole;
    return decodeImageFile(path, target, sourceSize, error, &whole);
}

QImage ImageCodecs::loadImageScaled(const QString &path, const QSize &target, QSize *sourceSize, QString *error,
                                    const MemoryBudget &budget)
{
    return decodeImageFile(path, target, sourceSize, error, &budget);
}

qint64 MemoryBudget::imageBytes(const QSize &size, QImage::Format format)
{
    if (format == QImage::Format_Invalid || size.width() <= 0 || size.height() <= 0)
        return 0;
    const qint64 bits = QImage::toPixelFormat(format).bitsPerPixel();
    return (qint64(size.width()) * bits + 31) / 32 * 4 * size.height();
}

int ImageCodecs::fullDecodeCount()
{
    return t_fullDecodes;
}

QImage ImageCodecs::loadImage(const QString &path, QString *error, const MemoryBudget &budget)
{
    return decodeImageFile(path, QSize(-1, -1), nullptr, error, &budget);
}

bool ImageCodecs::checkDecodes(const QString &path, QString *error, const MemoryBudget &budget, QSize *sourceSize)
try {
    const QString suffix = QFileInfo(path).suffix().toLower();
    // The decoder's 1/8 scale reads the same data and fails the same way, without the full image.
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jfif"))
        return !decodeImageFile(path, QSize(1, 1), sourceSize, error, &budget).isNull();
    if (suffix == QLatin1String("png")) {
        QByteArray bytes;
        PngCheck::Header header;
        if (SourceFile::readFile(path, &bytes) && PngCheck::check(bytes, &header) == PngCheck::Verdict::Decodes) {
            const QString refusal
                = admit(&budget, header.size, PngCheck::decodedFormat(header), [](const QSize &) { return qint64(0); });
            if (!refusal.isEmpty()) {
                if (error)
                    *error = refusal;
                return false;
            }
            if (sourceSize)
                *sourceSize = header.size;
            return true;
        }
    }
    return !decodeImageFile(path, QSize(-1, -1), sourceSize, error, &budget).isNull();
} catch (const std::exception &) {
    return false;
}

bool ImageCodecs::admits(const QString &path, const MemoryBudget &budget, const QSize &target, bool pixelsHeld,
                         QString *refusal)
{
    MemoryBudget check = budget;
    check.share = nullptr;
    QString error;
    decodeImageFile(path, target, nullptr, &error, &check,
                    pixelsHeld ? DecodeStep::CheckOnly : DecodeStep::CheckOnlyPixelsUnheld);
    if (refusal)
        *refusal = error;
    return error.isEmpty();
}

QImage ImageCodecs::decodeImageFile(const QString &path, const QSize &target, QSize *sourceSize, QString *error,
                                    const MemoryBudget *budget, DecodeStep step)
try {
    if (sourceSize)
        *sourceSize = QSize(-1, -1);
    const bool reduced = isReduced(target);
    // Checking only: done once a stage has read the size and the budget let the image through.
    const bool checkOnly = step != DecodeStep::Decode;
    bool admitted = false;

    // Every stage reads the one checked descriptor, and only what it held when it was opened.
    SourceFile source;
    QByteArray content;
    bool tried = false;
    bool loaded = false;
    const auto load = [&] {
        if (!tried)
            loaded = source.readAll(&content);
        tried = true;
        return loaded;
    };

    // The size a decoder read from the file; (-1, -1) until one reports it.
    QSize readSize(-1, -1);
    // Why the budget refused the image, once a stage has read its size.
    QString refusal;
    const auto admitStage = [&](const QSize &size, QImage::Format format, const DecodeBytes &decodeBytes) {
        refusal = step == DecodeStep::CheckOnlyPixelsUnheld
                      ? admit(budget, size, format, [](const QSize &) { return qint64(0); })
                      : admit(budget, size, format, decodeBytes);
        admitted = refusal.isEmpty();
        return admitted;
    };
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return QImage();
    };
    const auto succeed = [&](const QImage &image) {
        if (sourceSize)
            *sourceSize = (readSize.width() > 0 && readSize.height() > 0) ? readSize : image.size();
        if (!reduced)
            ++t_fullDecodes;
        return image;
    };
    // The size of the decoded image: the source's, or for a reduced decode what covers the target.
    const auto decodedSize = [&](const QSize &source) { return reduced ? scaledDecodeTarget(source, target) : source; };
    // HEIC and AVIF share the platform decoder; the full decode runs when the reduced one gave nothing.
    const auto decodeHeif = [&](bool avif) {
        QImage image;
        if (budget) {
            platform::HeifProperties properties;
            if (platform::readHeifProperties(path, &properties)) {
                // Reduced or not, the platform decodes the whole image first.
                if (!admitStage(properties.size, QImage::Format_RGBA8888_Premultiplied,
                                [](const QSize &s) { return pixelsOf(s) * kHeifDecodeBytesPerPixel; }))
                    return image;
            }
        }
        if (checkOnly)
            return image;
        if (reduced)
            image = readHeicScaled(path, target, &readSize);
        if (image.isNull())
            image = avif ? readAVIF(path) : readHEIC(path);
        return image;
    };
    const auto decodeWebP = [&] {
        QImage image;
        if (!load())
            return image;
        WebPBitstreamFeatures features;
        const bool hasFeatures
            = budget
              && WebPGetFeatures(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size()), &features)
                     == VP8_STATUS_OK;
        // The lossless decoder holds the whole image as ARGB words beside the output.
        const bool lossless = hasFeatures && features.format == 2;
        const auto decodeBytes = [&](bool whole) {
            return [&, whole](const QSize &s) {
                return MemoryBudget::imageBytes(whole ? s : decodedSize(s), QImage::Format_RGBA8888)
                       + (lossless ? pixelsOf(s) * 4 : 0);
            };
        };
        const QSize size = hasFeatures ? QSize(features.width, features.height) : QSize();
        if ((hasFeatures && !admitStage(size, QImage::Format_RGBA8888, decodeBytes(false))) || checkOnly)
            return image;
        if (reduced)
            image = readWebPScaled(content, target, &readSize);
        // What the reduced decode could not deliver is decoded in full.
        if (image.isNull() && reduced && hasFeatures && !admitStage(size, QImage::Format_RGBA8888, decodeBytes(true)))
            return image;
        if (image.isNull())
            image = readWebP(content);
        return image;
    };

    if (!source.open(path))
        return fail(source.errorString());

    const QString suffix = QFileInfo(path).suffix().toLower();

    if (suffix == QLatin1String("webp")) {
        const QImage image = decodeWebP();
        if (!refusal.isEmpty())
            return fail(refusal);
        if (!image.isNull())
            return succeed(image);
    } else if (isHeicSuffix(suffix)) {
        if (!heicReadSupported())
            return fail(tr("HEIC format not supported on this system"));
        const QImage image = decodeHeif(false);
        if (!refusal.isEmpty())
            return fail(refusal);
        if (!image.isNull())
            return succeed(image);
    } else if (suffix == QLatin1String("avif")) {
        if (!avifReadSupported())
            return fail(tr("AVIF format not supported on this system"));
        const QImage image = decodeHeif(true);
        if (!refusal.isEmpty())
            return fail(refusal);
        if (!image.isNull())
            return succeed(image);
    } else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("jfif")) {
        JpegDecode::Layout layout;
        if (budget && load() && JpegDecode::readLayout(content, &layout) && layout.format != QImage::Format_Invalid) {
            // A reduced decode delivers n/8 of the source; the coefficients are held at full size.
            const double coefficientsPerPixel = double(layout.coefficientBytes) / double(std::max<qint64>(1, pixelsOf(layout.size)));
            if (!admitStage(layout.size, layout.format, [&](const QSize &s) {
                    return MemoryBudget::imageBytes(JpegDecode::outputSize(s, target), layout.format)
                           + qint64(double(pixelsOf(s)) * coefficientsPerPixel);
                }))
                return fail(refusal);
        }
        if (checkOnly && admitted)
            return QImage();
        if (!checkOnly && load() && content.size() >= 2 && uchar(content[0]) == 0xFF && uchar(content[1]) == 0xD8) {
            JpegDecode::Outcome outcome;
            const QImage image = JpegDecode::decode(content, target, &readSize, &outcome);
            if (!image.isNull())
                return succeed(image);
            // Qt's reader would pad the missing part with grey and call it a success.
            if (outcome == JpegDecode::Outcome::Truncated)
                return fail(tr("Image file is truncated"));
        }
    }
    readSize = QSize(-1, -1);

    // The suffix is the format hint the reader would take from a file name; when the data are
    // not of that format, the content decides, as the reader does for a file it opens itself.
    SourceDevice device(&source);
    QImageReader reader(&device, suffix.toLatin1());
    if (!reader.canRead()) {
        device.seek(0);
        reader.setDevice(&device);
        reader.setDecideFormatFromContent(true);
    }
    const QSize size = reader.size();
    if (size.width() > 0 && size.height() > 0)
        readSize = size;
    if (size.width() >= 0 && size.height() >= 0) {
        const qint64 pixels = qint64(size.width()) * size.height();
        if (pixels > kMaxPixels) {
            if (budget && budget->refused)
                *budget->refused = true;
            return fail(tooLargeMessage(budget, pixels, kMaxPixels, MemoryBudget::Remedy::None));
        }
    }
    if (budget && size.width() > 0 && size.height() > 0) {
        const QImage::Format declared = reader.imageFormat();
        const QImage::Format format = declared == QImage::Format_Invalid ? QImage::Format_ARGB32 : declared;
        // Only a vector image is drawn at the reduced size; the other plug-ins decode the whole image
        // and scale that.
        const QByteArray name = reader.format();
        const bool drawnReduced = name == "svg" || name == "svgz";
        if (!admitStage(size, format, [&](const QSize &s) {
                return MemoryBudget::imageBytes(drawnReduced ? decodedSize(s) : s, format)
                       + (reduced && !drawnReduced ? MemoryBudget::imageBytes(decodedSize(s), format) : 0);
            }))
            return fail(refusal);
    }
    if (reduced && size.width() > 0 && size.height() > 0 && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize scaled = scaledDecodeTarget(size, target);
        if (scaled != size)
            reader.setScaledSize(scaled);
    }
    if (checkOnly && admitted)
        return QImage();
    // Checking only, the reader reads nothing: the contents may still show another format.
    QImage image = checkOnly ? QImage() : reader.read();
    if (!image.isNull())
        return succeed(image);
    const QString readerError = checkOnly ? QString() : reader.errorString();

    readSize = QSize(-1, -1);
    QByteArray head(64, Qt::Uninitialized);
    head.resize(qsizetype(std::max<qint64>(source.readAt(0, head.data(), head.size()), 0)));
    switch (sniffFormat(head)) {
    case SniffedFormat::HEIC:
        if (heicReadSupported())
            image = decodeHeif(false);
        break;
    case SniffedFormat::AVIF:
        if (avifReadSupported())
            image = decodeHeif(true);
        break;
    case SniffedFormat::WebP:
        image = decodeWebP();
        break;
    case SniffedFormat::Unknown:
        break;
    }
    if (!refusal.isEmpty())
        return fail(refusal);
    if (checkOnly)
        return QImage();
    if (!image.isNull())
        return succeed(image);

    return fail(readerError.isEmpty() ? tr("Cannot read image") : readerError);
} catch (const std::exception &) {
    return QImage();
}

QStringList ImageCodecs::supportedReadFormats()
{
    QStringList formats = baseReadSuffixes();
    if (heicReadSupported())
        formats << QStringLiteral("heic") << QStringLiteral("heif") << QStringLiteral("hif");
    if (avifReadSupported())
        formats << QStringLiteral("avif");
    return formats;
}

bool ImageCodecs::isSupportedImageFile(const QString &path)
try {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (isHeicSuffix(suffix))
        return heicReadSupported();
    if (suffix == QLatin1String("avif"))
        return avifReadSupported();
    static const QSet<QString> suffixes(baseReadSuffixes().cbegin(), baseReadSuffixes().cend());
    return suffixes.contains(suffix);
} catch (const std::exception &) {
    return false;
}
