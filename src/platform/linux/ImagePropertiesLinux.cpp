#include "platform/ImageProperties.h"

#include "platform/Exiv2Compat.h"
#include "platform/SourceFile.h"
#include "platform/linux/HeifBoxes.h"

#include <QImageReader>
#include <QtEndian>

#include <libheif/heif.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

enum class Container { Unknown, Jpeg, Png, Webp, Heif };

// What the container header says beside the size.
struct HeaderFacts
{
    std::optional<int> depth;
    QString colorModel;
    std::optional<int> dpi;
};

Container sniffContainer(const QByteArray &head)
{
    if (head.startsWith("\xFF\xD8\xFF"))
        return Container::Jpeg;
    if (head.startsWith("\x89PNG\r\n\x1A\n"))
        return Container::Png;
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")
        return Container::Webp;
    if (head.size() >= 12 && head.mid(4, 4) == "ftyp") {
        const auto r = heif_check_filetype(reinterpret_cast<const uint8_t *>(head.constData()), int(head.size()));
        if (r == heif_filetype_yes_supported || r == heif_filetype_maybe)
            return Container::Heif;
    }
    return Container::Unknown;
}

quint16 be16(const QByteArray &b, int at) { return qFromBigEndian<quint16>(b.constData() + at); }
quint32 be32(const QByteArray &b, int at) { return qFromBigEndian<quint32>(b.constData() + at); }

// Walks the JPEG markers up to the frame header: the JFIF density and the frame's sample
// precision and component count. Entropy-coded data is never read.
HeaderFacts readJpegHeader(QIODevice &file)
{
    HeaderFacts facts;
    file.seek(2);
    for (int segments = 0; segments < 1000; ++segments) {
        char c = 0;
        if (!file.getChar(&c))
            break;
        if (quint8(c) != 0xFF)
            break;
        quint8 marker = 0xFF;
        while (marker == 0xFF) { // fill bytes
            if (!file.getChar(&c))
                return facts;
            marker = quint8(c);
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length field
        if (marker == 0xD9 || marker == 0xDA)
            break; // end of image, start of scan: no frame header follows
        const QByteArray lengthBytes = file.read(2);
        if (lengthBytes.size() != 2)
            break;
        const int length = be16(lengthBytes, 0);
        if (length < 2)
            break;
        const qint64 next = file.pos() + length - 2;

        const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (marker == 0xE0 && length >= 16) {
            const QByteArray app0 = file.read(12);
            if (app0.size() == 12 && app0.startsWith(QByteArray("JFIF\0", 5))) {
                const int units = quint8(app0[7]);
                const int xDensity = be16(app0, 8);
                if (xDensity > 0 && units == 1)
                    facts.dpi = xDensity;
                else if (xDensity > 0 && units == 2)
                    facts.dpi = int(std::lround(xDensity * 2.54));
            }
        } else if (isFrame && length >= 8) {
            const QByteArray sof = file.read(6);
            if (sof.size() == 6) {
                facts.depth = quint8(sof[0]);
                switch (quint8(sof[5])) {
                case 1: facts.colorModel = QStringLiteral("Gray"); break;
                case 3: facts.colorModel = QStringLiteral("RGB"); break;
                case 4: facts.colorModel = QStringLiteral("CMYK"); break;
                default: break;
                }
            }
            break;
        }
        if (!file.seek(next))
            break;
    }
    return facts;
}

// Reads IHDR and a pHYs that comes before the image data.
HeaderFacts readPngHeader(QIODevice &file)
{
    HeaderFacts facts;
    file.seek(8);
    for (int chunks = 0; chunks < 10000; ++chunks) {
        const QByteArray head = file.read(8);
        if (head.size() != 8)
            break;
        const quint32 length = be32(head, 0);
        const QByteArray type = head.mid(4, 4);
        const qint64 dataStart = file.pos();
        if (type == "IDAT" || type == "IEND")
            break;
        if (type == "IHDR" && length >= 13) {
            const QByteArray ihdr = file.read(13);
            if (ihdr.size() != 13)
                break;
            const int bitDepth = quint8(ihdr[8]);
            const int colorType = quint8(ihdr[9]);
            // A palette entry holds 8-bit samples, whatever the index width.
            facts.depth = colorType == 3 ? 8 : bitDepth;
            facts.colorModel = (colorType == 0 || colorType == 4) ? QStringLiteral("Gray") : QStringLiteral("RGB");
        } else if (type == "pHYs" && length >= 9) {
            const QByteArray phys = file.read(9);
            if (phys.size() == 9 && quint8(phys[8]) == 1) {
                const quint32 perMetre = be32(phys, 0);
                if (perMetre > 0)
                    facts.dpi = int(std::lround(perMetre * 0.0254));
            }
        }
        if (!file.seek(dataStart + qint64(length) + 4)) // past the data and its CRC
            break;
    }
    return facts;
}

// The colour facts of a format the container walkers do not know, from Qt's image header.
HeaderFacts readGenericHeader(QImageReader &reader)
{
    HeaderFacts facts;
    // Qt's JPEG plug-in leaves the format unset for some damaged headers: the value is checked as
    // a number before it is taken as a format.
    const auto reported = reader.imageFormat();
    int value = 0;
    static_assert(sizeof(value) == sizeof(reported));
    std::memcpy(&value, &reported, sizeof(value));
    if (value <= int(QImage::Format_Invalid) || value >= int(QImage::NImageFormats))
        return facts;
    const auto format = QImage::Format(value);
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        facts.colorModel = QStringLiteral("Gray");
        break;
    default:
        facts.colorModel = QStringLiteral("RGB");
        break;
    }
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        facts.depth = 1;
        break;
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
        facts.depth = 16;
        break;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        facts.depth = 32;
        break;
    default:
        facts.depth = 8;
        break;
    }
    return facts;
}

// EXIF pads its texts with NULs and blanks.
QString exifText(const std::string &s)
{
    QString text = QString::fromUtf8(s.data(), qsizetype(s.size()));
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == QChar(0) || text.at(end - 1).isSpace()))
        --end;
    text.truncate(end);
    return text;
}

QString exifText(const Exiv2::ExifData &exif, const char *key)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0)
        return {};
    return exifText(it->toString());
}

// A number of an EXIF tag, the first component; empty when absent or not finite
// (a rational with a zero denominator).
std::optional<double> exifNumber(const Exiv2::ExifData &exif, const char *key)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0)
        return std::nullopt;
    double v;
    const Exiv2::TypeId type = it->typeId();
    if (type == Exiv2::unsignedRational || type == Exiv2::signedRational) {
        const Exiv2::Rational r = it->toRational(0);
        v = r.second == 0 ? NAN : double(r.first) / double(r.second);
    } else {
        v = double(it->toFloat(0));
    }
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<int> exifInt(const Exiv2::ExifData &exif, const char *key)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0)
        return std::nullopt;
    return int(Exiv2Compat::toInt64(*it, 0));
}

void takeExif(const Exiv2::ExifData &exif, ImageProperties *p)
{
    for (const Exiv2::Exifdatum &d : exif) {
        const std::string group = d.groupName();
        if (group == "Photo")
            p->hasExif = true;
        else if (group == "Image")
            p->hasTiff = true;
        else if (group == "GPSInfo")
            ++p->gpsEntryCount;
    }

    if (const auto o = exifInt(exif, "Exif.Image.Orientation"); o && *o >= 1 && *o <= 8)
        p->orientation = *o;

    if (p->hasExif) {
        p->exifDateTimeOriginal = exifText(exif, "Exif.Photo.DateTimeOriginal");
        p->exifFocalLength = exifNumber(exif, "Exif.Photo.FocalLength");
        p->exifFNumber = exifNumber(exif, "Exif.Photo.FNumber");
        p->exifExposureTime = exifNumber(exif, "Exif.Photo.ExposureTime");
        const auto iso = exif.findKey(Exiv2::ExifKey("Exif.Photo.ISOSpeedRatings"));
        if (iso != exif.end()) {
            for (long i = 0; i < long(iso->count()); ++i)
                p->exifIsoSpeedRatings.append(int(Exiv2Compat::toInt64(*iso, i)));
        }
    }

    if (p->hasTiff) {
        p->tiffMake = exifText(exif, "Exif.Image.Make");
        p->tiffModel = exifText(exif, "Exif.Image.Model");
        p->tiffCopyright = exifText(exif, "Exif.Image.Copyright");
        // Without a container density, the resolution of IFD0 gives the DPI.
        if (!p->dpiWidth) {
            const auto x = exifNumber(exif, "Exif.Image.XResolution");
            const int unit = exifInt(exif, "Exif.Image.ResolutionUnit").value_or(2);
            if (x && *x > 0 && (unit == 2 || unit == 3))
                p->dpiWidth = int(std::lround(unit == 3 ? *x * 2.54 : *x));
        }
    }
}

void takeIptc(const Exiv2::IptcData &iptc, ImageProperties *p)
{
    if (iptc.empty())
        return;
    p->hasIptc = true;
    const auto it = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Copyright"));
    if (it != iptc.end())
        p->iptcCopyrightNotice = exifText(it->toString());
}

struct HeifContextDeleter
{
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HeifHandleDeleter
{
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};

void ensureHeifInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

// HEIC and AVIF: the primary image's handle has the size and bit depth; its EXIF item
// is decoded by Exiv2. Only the container boxes are parsed, no image data is decoded.
bool readHeif(SourceFile &source, ImageProperties *p)
{
    ensureHeifInitialized();
    QByteArray data; // read in place by the context, so declared first to outlive it
    if (!source.readAll(&data))
        return false;
    std::unique_ptr<heif_context, HeifContextDeleter> ctx(heif_context_alloc());
    if (!ctx)
        return false;
    heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data.constData(), size_t(data.size()), nullptr);
    if (err.code != heif_error_Ok)
        return false;
    heif_image_handle *raw = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &raw);
    if (err.code != heif_error_Ok || !raw)
        return false;
    std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(raw);

    // The stored size, as the decoder delivers it: the clean aperture applied, the rotation not.
    // libheif 1.15's sizes (even the ispe one) are after rotation, so quarter turns are undone here.
    QSize size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    heif_item_id primaryId = 0;
    heif_context_get_primary_image_ID(ctx.get(), &primaryId);
    const int rotation = heifboxes::readItemGeometry(data).value(primaryId).rotation;
    if (rotation == 90 || rotation == 270)
        size.transpose();
    if (size.width() > 0 && size.height() > 0) {
        p->pixelWidth = size.width();
        p->pixelHeight = size.height();
    }
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    if (bits > 0)
        p->depth = bits;
    // libheif 1.15 does not tell a monochrome stream without decoding it.
    p->colorModel = QStringLiteral("RGB");

    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) == 1) {
        QByteArray block(qsizetype(heif_image_handle_get_metadata_size(handle.get(), id)), Qt::Uninitialized);
        if (block.size() > 4 && heif_image_handle_get_metadata(handle.get(), id, block.data()).code == heif_error_Ok) {
            // The item starts with the offset of the TIFF header after these four bytes.
            const quint32 offset = be32(block, 0);
            if (offset < quint32(block.size() - 4)) {
                try {
                    Exiv2Compat::ensureInitialized();
                    Exiv2::ExifData exif;
                    const auto *tiff = reinterpret_cast<const Exiv2::byte *>(block.constData() + 4 + offset);
                    Exiv2::ExifParser::decode(exif, tiff, uint32_t(block.size() - 4 - offset));
                    takeExif(exif, p);
                } catch (const std::exception &) {
                    // Unreadable EXIF leaves the header facts.
                }
            }
        }
    }
    return true;
}

} // namespace

bool readImageProperties(const QString &path, ImageProperties *properties)
{
    ImageProperties p;
    SourceFile source;
    if (!source.open(path))
        return false;
    SourceDevice file(&source);
    const Container container = sniffContainer(file.peek(64));

    if (container == Container::Heif) {
        file.close();
        if (!readHeif(source, &p))
            return false;
        *properties = p;
        return true;
    }

    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead())
        return false;
    const QSize size = reader.size();
    if (size.width() > 0 && size.height() > 0) {
        p.pixelWidth = size.width();
        p.pixelHeight = size.height();
    }

    HeaderFacts facts;
    switch (container) {
    case Container::Jpeg: facts = readJpegHeader(file); break;
    case Container::Png: facts = readPngHeader(file); break;
    case Container::Webp:
        facts.depth = 8;
        facts.colorModel = QStringLiteral("RGB");
        break;
    default: facts = readGenericHeader(reader); break;
    }
    p.depth = facts.depth;
    p.colorModel = facts.colorModel;
    p.dpiWidth = facts.dpi;
    file.close();

    // Exiv2 reads through the descriptor checked above, never the path again.
    try {
        const Exiv2Compat::ImagePtr image = Exiv2Compat::openForReading(source);
        image->readMetadata();
        takeExif(image->exifData(), &p);
        takeIptc(image->iptcData(), &p);
    } catch (const std::exception &) {
        // A format Exiv2 does not know, or damaged metadata: the header facts stand.
    }
    *properties = p;
    return true;
}

} // namespace platform
