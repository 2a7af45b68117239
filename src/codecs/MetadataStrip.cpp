/*
 * Rewrites image metadata through the Exiv2 wrappers in MetadataIo. It can copy a filtered subset
 * of a source's EXIF, IPTC, XMP and ICC onto a destination, strip all metadata except orientation,
 * strip ICC profiles, reset orientation to 1, or remove PNG text chunks by rebuilding the chunk
 * stream byte by byte. Filtering uses per-family key lists, tested by exact match, by prefix or as
 * an XMP property with its items and fields, and eraseIf applies the combined predicate to every
 * datum. Each public function runs its Exiv2 work inside MetadataIo::guarded, and turns any
 * std::exception that still escapes into a memory message in writeError.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/MetadataIo.h"
#include "platform/SourceFile.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace {

using Keys = std::span<const std::string_view>;

// The four groups of facts the user can drop, per metadata family.
constexpr std::string_view kDateExif[] = {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime",
                            "Exif.Photo.SubSecTime", "Exif.Photo.SubSecTimeOriginal",
                            "Exif.Photo.SubSecTimeDigitized", "Exif.GPSInfo.GPSDateStamp",
                            "Exif.GPSInfo.GPSTimeStamp"};
constexpr std::string_view kDateIptc[] = {"Iptc.Application2.DateCreated", "Iptc.Application2.TimeCreated",
                            "Iptc.Application2.DigitizationDate", "Iptc.Application2.DigitizationTime"};
constexpr std::string_view kDateXmp[] = {"Xmp.xmp.CreateDate", "Xmp.xmp.ModifyDate", "Xmp.xmp.MetadataDate", "Xmp.tiff.DateTime",
                           "Xmp.photoshop.DateCreated", "Xmp.exif.DateTimeOriginal", "Xmp.exif.DateTimeDigitized"};

constexpr std::string_view kCameraExif[] = {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.LensMake", "Exif.Photo.LensModel",
                              "Exif.Photo.FNumber", "Exif.Photo.ExposureTime", "Exif.Photo.ISOSpeedRatings",
                              "Exif.Photo.FocalLength", "Exif.Photo.MakerNote", "Exif.Photo.BodySerialNumber",
                              "Exif.Photo.LensSerialNumber", "Exif.Photo.LensSpecification", "Exif.Image.Software"};
// Prefix lists match every key that begins with them, so "Xmp.exifEX.Lens" covers
// "Xmp.exifEX.LensModel" as well as any other key starting that way.
constexpr std::string_view kCameraXmpPrefixes[] = {"Xmp.aux.", "Xmp.exifEX.Lens"};
constexpr std::string_view kCameraXmp[] = {"Xmp.tiff.Make", "Xmp.tiff.Model", "Xmp.exif.FNumber", "Xmp.exif.ExposureTime",
                             "Xmp.exif.ISOSpeedRatings", "Xmp.exif.FocalLength"};

// XMP GPS is matched only by this prefix; EXIF GPS is dropped by its "GPSInfo" group in
// filterExif, and IPTC has no GPS list at all.
constexpr std::string_view kGpsXmpPrefixes[] = {"Xmp.exif.GPS"};

constexpr std::string_view kCopyrightExif[] = {"Exif.Image.Copyright", "Exif.Image.Artist"};
constexpr std::string_view kCopyrightIptc[] = {"Iptc.Application2.Copyright", "Iptc.Application2.Byline",
                                 "Iptc.Application2.BylineTitle", "Iptc.Application2.Credit",
                                 "Iptc.Application2.Source", "Iptc.Application2.Writer"};
constexpr std::string_view kCopyrightXmpPrefixes[] = {"Xmp.xmpRights."};
constexpr std::string_view kCopyrightXmp[] = {"Xmp.dc.rights", "Xmp.dc.creator", "Xmp.photoshop.Credit", "Xmp.photoshop.Source"};

// Orientation is in none of the drop lists, so copyMetadataSelective carries it over whatever the
// flags say.
constexpr const char *kOrientationKey = "Exif.Image.Orientation";
constexpr const char *kXmpOrientationKey = "Xmp.tiff.Orientation";

// A true flag keeps that group of facts; when all() holds, nothing is filtered.
struct KeepFlags
{
    bool dateTime;
    bool camera;
    bool gps;
    bool copyright;

    bool all() const { return dateTime && camera && gps && copyright; }
};

bool isListed(const std::string &key, Keys keys)
{
    // Whole-key comparison: a key with an index or a field suffix does not match here.
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool hasListedPrefix(const std::string &key, Keys prefixes)
{
    // rfind(p, 0) == 0 tests only whether key begins with p, without searching further into the
    // key.
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key.rfind(p, 0) == 0; });
}

// An XMP property, or a field or item of it ("Xmp.dc.creator[1]", "Xmp.x.Struct/ns:Field"),
// so that no part of a dropped property stays behind.
bool isListedProperty(const std::string &key, Keys names)
{
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        // For example, "Xmp.dc.creator" matches "Xmp.dc.creator" and "Xmp.dc.creator[1]", but not
        // "Xmp.dc.creatorTool", whose next character is 'T'.
        return key.rfind(name, 0) == 0 && (key.size() == name.size() || key[name.size()] == '[' || key[name.size()] == '/');
    });
}

// Every datum for which `drop` holds is erased, not only the first one with a key.
template <typename Data, typename Predicate>
void eraseIf(Data &data, Predicate drop)
{
    // erase returns the iterator after the removed datum, so the loop advances only when nothing
    // was erased; incrementing as well would skip a datum.
    for (auto it = data.begin(); it != data.end();) {
        if (drop(*it))
            it = data.erase(it);
        else
            ++it;
    }
}

void filterExif(Exiv2::ExifData &exif, KeepFlags keep)
{
    eraseIf(exif, [keep](const Exiv2::Exifdatum &d) {
        const std::string key = d.key();
        const std::string group = d.groupName();
        // Exiv2 rebuilds a known makernote from its decoded maker tags, so dropping the
        // camera means dropping those groups too, "MakerNote" among them.
        return (!keep.dateTime && isListed(key, kDateExif))
            || (!keep.camera && (isListed(key, kCameraExif) || Exiv2::ExifTags::isMakerGroup(group)))
            || (!keep.gps && group == "GPSInfo")
            || (!keep.copyright && isListed(key, kCopyrightExif));
    });
}

void filterIptc(Exiv2::IptcData &iptc, KeepFlags keep)
{
    eraseIf(iptc, [keep](const Exiv2::Iptcdatum &d) {
        const std::string key = d.key();
        return (!keep.dateTime && isListed(key, kDateIptc)) || (!keep.copyright && isListed(key, kCopyrightIptc));
    });
}

void filterXmp(Exiv2::XmpData &xmp, KeepFlags keep)
{
    eraseIf(xmp, [keep](const Exiv2::Xmpdatum &d) {
        const std::string key = d.key();
        return (!keep.gps && hasListedPrefix(key, kGpsXmpPrefixes))
            || (!keep.dateTime && isListedProperty(key, kDateXmp))
            || (!keep.camera && (hasListedPrefix(key, kCameraXmpPrefixes) || isListedProperty(key, kCameraXmp)))
            || (!keep.copyright && (hasListedPrefix(key, kCopyrightXmpPrefixes) || isListedProperty(key, kCopyrightXmp)));
    });
}

// WebP has no place for IPTC, nor have HEIC and AVIF, which Exiv2 only reads.
bool canWriteIptc(Exiv2::Image &image)
{
    // checkMode tells whether the format's handler can write IPTC; BMFF images count as unable
    // whatever it reports.
    const Exiv2::AccessMode mode = image.checkMode(Exiv2::mdIptc);
    return image.imageType() != Exiv2::ImageType::bmff && (mode == Exiv2::amWrite || mode == Exiv2::amReadWrite);
}

// Only the first 8 bytes are compared; the array also holds the literal's terminating zero.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

bool isPngTextChunk(const char *type)
{
    // The three PNG textual chunk types: plain, compressed and international text.
    return std::string_view(type, 4) == "tEXt" || std::string_view(type, 4) == "zTXt" || std::string_view(type, 4) == "iTXt";
}

} // namespace

void ImageCodecs::copyMetadataSelective(const QString &sourcePath, const QString &destinationPath, bool keepDateTime,
                                        bool keepCamera, bool keepGPS, bool keepCopyright, QString *writeError,
                                        QStringList *leftOut)
try {
    const KeepFlags keep{keepDateTime, keepCamera, keepGPS, keepCopyright};
    MetadataIo::guarded([&] {
        Exiv2Compat::ImagePtr source;
        try {
            // When the source's metadata cannot be read, nothing is written to the destination;
            // only the note goes to leftOut.
            source = MetadataIo::readSource(sourcePath);
        } catch (const MetadataIo::UnreadableMetadata &) {
            if (leftOut)
                leftOut->append(tr("Damaged metadata left out"));
            return;
        }
        if (MetadataIo::dropDamagedExif(*source) && leftOut)
            leftOut->append(tr("Damaged EXIF data left out"));
        // Copies are taken here, before the destination is opened, so writing to the destination
        // cannot change them.
        Exiv2::ExifData exif = source->exifData();
        Exiv2::IptcData iptc = source->iptcData();
        Exiv2::XmpData xmp = source->xmpData();
        const QByteArray icc = MetadataIo::iccProfile(*source);
        filterExif(exif, keep);
        filterIptc(iptc, keep);

        // The destination may be the source itself: it is opened after the copies are taken.
        Exiv2Compat::FileImage target = MetadataIo::openForRewrite(destinationPath);
        Exiv2::Image *destination = target.image.get();
        destination->setExifData(exif);
        destination->setIptcData(iptc);
        // With no source XMP, the destination's own XMP stays when everything is kept; otherwise
        // both its parsed data and its raw packet are cleared.
        if (xmp.empty()) {
            if (!keep.all()) {
                destination->clearXmpData();
                destination->clearXmpPacket();
            }
        } else {
            // XMP is filtered only when it was non-empty to begin with; if filtering empties it,
            // the empty set is still written.
            filterXmp(xmp, keep);
            destination->setXmpData(xmp);
        }
        // The ICC profile is never set on a PNG target, as judged by isPngTarget on the
        // destination path.
        if (!icc.isEmpty() && !MetadataIo::isPngTarget(destinationPath))
            MetadataIo::setIccProfile(*destination, icc);

        QString error;
        // error collects the detail for the leftOut note, while writeError is passed on as given.
        const bool written = MetadataIo::writeMetadata(*destination, destinationPath, &error, writeError);
        if (!leftOut)
            return;
        // A failed write is reported only when there was metadata to write; after a successful
        // write, IPTC the format cannot hold is reported as left out.
        if (!written && !(exif.empty() && iptc.empty() && xmp.empty()))
            leftOut->append(tr("Metadata not written: %1").arg(error));
        else if (written && !iptc.empty() && !canWriteIptc(*destination))
            leftOut->append(tr("IPTC data left out: this format has no place for it"));
    });
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
}

void ImageCodecs::stripMetadata(const QString &path, QString *writeError)
try {
    MetadataIo::guarded([&] {
        Exiv2Compat::FileImage target = MetadataIo::openForRewrite(path);
        Exiv2::Image *image = target.image.get();

        int64_t orientation = 0;
        const Exiv2::ExifData &exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey(kOrientationKey));
        // count() > 0 avoids converting an empty value; orientation stays 0 when the tag is absent
        // or empty.
        if (it != exif.end() && it->count() > 0)
            orientation = Exiv2Compat::toInt64(*it);

        // The ICC profile is not cleared here; stripColorProfiles does that separately.
        image->clearExifData();
        image->clearIptcData();
        image->clearXmpData();
        image->clearXmpPacket();
        // Only 2–8 are written back, as a uint16_t SHORT; with 1, 0 or an out-of-range value, the
        // file ends up with no EXIF at all.
        if (orientation >= 2 && orientation <= 8)
            image->exifData()[kOrientationKey] = uint16_t(orientation);

        MetadataIo::writeMetadata(*image, path, nullptr, writeError);
    });
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
}

void ImageCodecs::stripColorProfiles(const QString &path, QString *writeError)
try {
    MetadataIo::guarded([&] {
        Exiv2Compat::FileImage target = MetadataIo::openForRewrite(path);
        Exiv2::Image *image = target.image.get();
        // Only the colour profile goes; EXIF, IPTC and XMP are written back unchanged.
        image->clearIccProfile();
        MetadataIo::writeMetadata(*image, path, nullptr, writeError);
    });
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
}

void ImageCodecs::resetOrientation(const QString &path, QString *writeError)
try {
    MetadataIo::guarded([&] {
        Exiv2Compat::FileImage target = MetadataIo::openForRewrite(path);
        Exiv2::Image *image = target.image.get();

        Exiv2::ExifData &exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey(kOrientationKey));
        // Only an existing tag is set to 1; no tag is added when it is absent.
        if (it != exif.end())
            it->setValue("1");
        // A copied XMP orientation would make viewers turn the upright pixels again.
        Exiv2::XmpData &xmp = image->xmpData();
        const auto xit = xmp.findKey(Exiv2::XmpKey(kXmpOrientationKey));
        if (xit != xmp.end())
            xit->setValue("1");

        MetadataIo::writeMetadata(*image, path, nullptr, writeError);
    });
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
}

void ImageCodecs::stripPngTextChunks(const QString &path, QString *writeError)
try {
    QByteArray data;
    // An unreadable file is left alone, and writeError is not set.
    if (!SourceFile::readFile(path, &data))
        return;
    // 20 bytes is the signature plus one 12-byte empty chunk; anything shorter, or without the
    // signature, is left as it is.
    if (data.size() < 20 || !data.startsWith(QByteArray::fromRawData(kPngSignature, 8)))
        return;

    QByteArray rewritten = data.left(8);
    bool removedText = false;
    bool sawEnd = false;
    qsizetype offset = 8;
    // Each chunk has 12 bytes besides its data: length, type and CRC, 4 bytes each. A tEXt chunk
    // of length 10 spans 22 bytes.
    while (data.size() - offset >= 12) {
        // The unsigned 32-bit length is widened to qint64, so 12 + length cannot overflow.
        const qint64 length = qFromBigEndian<quint32>(data.constData() + offset);
        const qint64 chunkSize = 12 + length;
        if (chunkSize > data.size() - offset)
            return; // truncated: leave the file as it is
        const char *type = data.constData() + offset + 4;
        // Text chunks are skipped; every other chunk, including IEND, is copied whole with its
        // CRC.
        if (isPngTextChunk(type))
            removedText = true;
        else
            rewritten.append(data.constData() + offset, qsizetype(chunkSize));
        // Offset advances before the IEND test, so IEND is already in rewritten, and any bytes
        // after it are not carried over.
        offset += chunkSize;
        if (std::string_view(type, 4) == "IEND") {
            sawEnd = true;
            break;
        }
    }
    // Without IEND the file is damaged; rewriting it could lose its tail.
    if (!removedText || !sawEnd)
        return;

    // Rewritten in place; when that fails the original bytes are put back, and when even that
    // fails the file goes, rather than stay incomplete.
    QString error;
    // On success, writeError is left untouched.
    if (MetadataIo::replaceContents(path, rewritten, &error))
        return;
    if (writeError)
        *writeError = error;
    // The original bytes are written back; if that fails too, the file is removed.
    if (!MetadataIo::replaceContents(path, data, &error))
        QFile::remove(path);
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
}
