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

namespace {

thread_local int t_fullDecodes = 0;

// The platform's HEIF decode holds its own planes and an RGBA copy beside the image.
constexpr qint64 kHeifDecodeBytesPerPixel = 12;

qint64 pixelsOf(const QSize &size)
{
    return qint64(std::max(size.width(), 0)) * std::max(size.height(), 0);
}

// Rounded up, in units of 2^20 bytes as the reader's allocation limit counts them.
qint64 megabytes(qint64 bytes)
{
    return (bytes + (qint64(1) << 20) - 1) >> 20;
}

// Empty when the image may be decoded: neither its decode (decodeBytes at once) nor the pipeline
// after it passes the budget. Otherwise the message that refuses it.
QString budgetRefusal(const MemoryBudget *budget, const QSize &size, QImage::Format format, qint64 decodeBytes)
{
    if (!budget)
        return {};
    const qint64 after = budget->afterDecode ? budget->afterDecode(size, format) : MemoryBudget::imageBytes(size, format);
    const qint64 need = std::max(decodeBytes, after);
    if (need <= budget->maxBytes)
        return {};
    return QCoreApplication::translate("ImageCodecs", "Image too large: compressing it would take %1 MB of memory "
                                                      "(maximum %2 MB)")
        .arg(megabytes(need))
        .arg(budget->maxBytes >> 20);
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
    return decodeImageFile(path, QSize(-1, -1), nullptr, nullptr);
}

QImage ImageCodecs::loadImage(const QString &path, QString *error)
{
    return decodeImageFile(path, QSize(-1, -1), nullptr, error);
}

QImage ImageCodecs::loadImageScaled(const QString &path, const QSize &target, QSize *sourceSize, QString *error)
{
    return decodeImageFile(path, target, sourceSize, error);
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
            const QString refusal = budgetRefusal(&budget, header.size, PngCheck::decodedFormat(header), 0);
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

QImage ImageCodecs::decodeImageFile(const QString &path, const QSize &target, QSize *sourceSize, QString *error,
                                    const MemoryBudget *budget)
try {
    if (sourceSize)
        *sourceSize = QSize(-1, -1);
    const bool reduced = isReduced(target);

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
                refusal = budgetRefusal(budget, properties.size, QImage::Format_RGBA8888_Premultiplied,
                                        pixelsOf(properties.size) * kHeifDecodeBytesPerPixel);
                if (!refusal.isEmpty())
                    return image;
            }
        }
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
        if (budget
            && WebPGetFeatures(reinterpret_cast<const uint8_t *>(content.constData()), size_t(content.size()), &features)
                   == VP8_STATUS_OK) {
            // The lossless decoder holds the whole image as ARGB words beside the output.
            const QSize size(features.width, features.height);
            const qint64 output = MemoryBudget::imageBytes(decodedSize(size), QImage::Format_RGBA8888);
            refusal = budgetRefusal(budget, size, QImage::Format_RGBA8888,
                                    output + (features.format == 2 ? pixelsOf(size) * 4 : 0));
            if (!refusal.isEmpty())
                return image;
        }
        if (reduced)
            image = readWebPScaled(content, target, &readSize);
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
            const QSize reducedSize = decodedSize(layout.size);
            const int eighths = std::clamp(int(std::ceil(8.0 * reducedSize.width() / std::max(1, layout.size.width()))), 1, 8);
            const QSize output((layout.size.width() * eighths + 7) / 8, (layout.size.height() * eighths + 7) / 8);
            refusal = budgetRefusal(budget, layout.size, layout.format,
                                    MemoryBudget::imageBytes(output, layout.format) + layout.coefficientBytes);
            if (!refusal.isEmpty())
                return fail(refusal);
        }
        if (load() && content.size() >= 2 && uchar(content[0]) == 0xFF && uchar(content[1]) == 0xD8) {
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
        if (pixels > kMaxPixels)
            return fail(tr("Image too large: %1 MP (maximum %2 MP)")
                            .arg((pixels + 500000) / 1000000)
                            .arg(kMaxPixels / 1000000));
    }
    if (budget && size.width() > 0 && size.height() > 0) {
        const QImage::Format declared = reader.imageFormat();
        const QImage::Format format = declared == QImage::Format_Invalid ? QImage::Format_ARGB32 : declared;
        refusal = budgetRefusal(budget, size, format, MemoryBudget::imageBytes(decodedSize(size), format));
        if (!refusal.isEmpty())
            return fail(refusal);
    }
    if (reduced && size.width() > 0 && size.height() > 0 && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize scaled = scaledDecodeTarget(size, target);
        if (scaled != size)
            reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    if (!image.isNull())
        return succeed(image);
    const QString readerError = reader.errorString();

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
