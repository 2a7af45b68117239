/*
 * Reads, encodes, restores and copies an image's EXIF, IPTC, XMP and ICC metadata through Exiv2,
 * and writes metadata back into files. Reading goes through readSource or openForRewrite, which
 * run readMetadata and then fill in any HEIF EXIF or XMP that Exiv2 missed, using the platform
 * layer; damaged EXIF is dropped before it is encoded or copied. writeMetadata picks a path by
 * format: for ISO-BMFF and WebP, metadata is encoded here and spliced into the original bytes,
 * while other formats are written by Exiv2 into the image's I/O first. In every case the file is
 * then replaced in place by replaceContents. The ImageCodecs entry points run their Exiv2 work
 * inside guarded, so Exiv2 exceptions come out as empty or false results.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/MetadataIo.h"
#include "codecs/WebpContainer.h"
#include "codecs/WriteErrors.h"
#include "platform/HeifImageIO.h"

#if !TINDREL_EXIV2_028
#include <exiv2/webpimage.hpp> // ImageType::webp
#endif

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Views the QByteArray's bytes as Exiv2 bytes without copying; the pointer is only good while
// `data` lives and is unchanged.
const Exiv2::byte *exivBytes(const QByteArray &data)
{
    return reinterpret_cast<const Exiv2::byte *>(data.constData());
}

// Copies the buffer into a new QByteArray, so the result outlives the DataBuf; an empty buffer
// gives an empty array.
QByteArray toByteArray(const Exiv2::DataBuf &buf)
{
    return QByteArray(reinterpret_cast<const char *>(Exiv2Compat::bufData(buf)), qsizetype(Exiv2Compat::bufSize(buf)));
}

// Rewrites a container whose metadata Exiv2 cannot write itself: the EXIF and XMP held by `image`
// are encoded here, `rewrite` puts them into the container bytes, and the file gets the result.
using ContainerRewrite = std::function<QByteArray(const QByteArray &exif, const QByteArray &xmp, QString *error)>;

// EXIF is encoded in the image's byte order, or little-endian when it has none. XMP uses the
// packet as read when the image keeps it, otherwise a compact encoding. Empty groups reach
// `rewrite` as empty arrays. An empty result from `rewrite` counts as failure and carries its
// error text. Only a failed file replacement also fills *fileError, because only then may the file
// be left incomplete.
bool writeContainerMetadata(Exiv2::Image &image, const QString &path, const ContainerRewrite &rewrite, QString *error,
                            QString *fileError)
{
    // Sets *error when the caller asked for it and yields false, so each failing step can end with
    // a single return.
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };

    QByteArray exif;
    if (!image.exifData().empty()) {
        Exiv2::ByteOrder order = image.byteOrder();
        if (order == Exiv2::invalidByteOrder)
            order = Exiv2::littleEndian;
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, order, image.exifData());
        exif = QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
    }

    std::string packet;
    if (image.writeXmpFromPacket())
        packet = image.xmpPacket();
    else if (!image.xmpData().empty()
             && Exiv2::XmpParser::encode(packet, image.xmpData(), Exiv2::XmpParser::useCompactFormat, 0) != 0)
        return fail(QStringLiteral("cannot encode the XMP packet"));
    const QByteArray xmp = QByteArray::fromStdString(packet);

    QString rewriteError;
    const QByteArray rewritten = rewrite(exif, xmp, &rewriteError);
    if (rewritten.isEmpty())
        return fail(rewriteError);

    QString writeError;
    if (!MetadataIo::replaceContents(path, rewritten, &writeError)) {
        if (fileError)
            *fileError = writeError;
        return fail(writeError);
    }
    return true;
}

// The EXIF and IPTC groups of `from` replace those of the file at `path`.
bool copyExifAndIptc(Exiv2::Image &from, const QString &path)
{
    // Reading the destination first keeps its own XMP and ICC profile, since only EXIF and IPTC
    // are replaced below; Exiv2 exceptions from opening propagate to the caller's guarded.
    Exiv2Compat::FileImage to = MetadataIo::openForRewrite(path);
    to.image->setExifData(from.exifData());
    to.image->setIptcData(from.iptcData());
    return MetadataIo::writeMetadata(*to.image, path);
}

// True only for ISO-BMFF images in which EXIF or XMP came out empty, the cases where the platform
// reader may supply the missing group.
bool missesHeifMetadata(Exiv2::Image &image)
{
    return image.imageType() == Exiv2::ImageType::bmff && (image.exifData().empty() || image.xmpData().empty());
}

// A group is filled only when Exiv2 left it empty and the platform layer found bytes for it. A
// block that fails to decode is ignored, so the group stays empty rather than the whole read
// failing.
void takeHeifMetadata(Exiv2::Image &image, const platform::HeifMetadata &metadata)
{
    if (image.exifData().empty() && !metadata.exif.isEmpty()) {
        Exiv2::ExifData exif;
        if (Exiv2::ExifParser::decode(exif, exivBytes(metadata.exif), uint32_t(metadata.exif.size()))
            != Exiv2::invalidByteOrder)
            image.setExifData(exif);
    }
    if (image.xmpData().empty() && !metadata.xmp.isEmpty()) {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, metadata.xmp.toStdString()) == 0)
            image.setXmpData(xmp);
    }
}

} // namespace

namespace MetadataIo {

// Runs the cheap check first, so the platform layer parses `data` only for BMFF images that lack a
// group.
void completeHeifMetadata(Exiv2::Image &image, const QByteArray &data)
{
    if (missesHeifMetadata(image))
        takeHeifMetadata(image, platform::readHeifMetadata(data));
}

// True when any entry has no value or a type id outside the TIFF range. Ids from unsignedByte to
// tiffIfd pass, and so do Exiv2's own ids above 0xffff. An id just above tiffIfd, or one below
// unsignedByte, marks the block as damaged.
bool isDamaged(const Exiv2::ExifData &exif)
{
    return std::any_of(exif.begin(), exif.end(), [](const Exiv2::Exifdatum &d) {
        // An entry whose value lay outside the block is kept without one.
        if (d.count() == 0)
            return true;
        // Exiv2's own value types (above 0xffff) are written with a TIFF type of their own.
        const int type = int(d.typeId());
        return type < int(Exiv2::unsignedByte) || (type > int(Exiv2::tiffIfd) && type <= 0xffff);
    });
}

// Clears the whole EXIF group rather than the bad entries, since isDamaged judges the block as a
// unit; the return value tells whether anything was cleared.
bool dropDamagedExif(Exiv2::Image &image)
{
    if (!isDamaged(image.exifData()))
        return false;
    image.clearExifData();
    return true;
}

// A case-insensitive suffix test only: "IMG.PNG" and "a.png.qvtmp" match, while "a.png.tmp" does
// not.
bool isPngTarget(const QString &path)
{
    return path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String(".png.qvtmp"), Qt::CaseInsensitive);
}

// Empty when the image has no profile; the two branches differ only in how each Exiv2 API hands
// back the buffer.
QByteArray iccProfile(Exiv2::Image &image)
{
    if (!image.iccProfileDefined())
        return {};
#if TINDREL_EXIV2_028
    return toByteArray(image.iccProfile());
#else
    return toByteArray(*image.iccProfile());
#endif
}

void setIccProfile(Exiv2::Image &image, const QByteArray &icc)
{
    Exiv2::DataBuf buf(exivBytes(icc), icc.size());
#if TINDREL_EXIV2_028
    image.setIccProfile(std::move(buf), false);
#else
    image.setIccProfile(buf, false);
#endif
}

// The image is opened from `file.bytes`, so the HEIF completion parses exactly the bytes Exiv2
// read.
Exiv2Compat::FileImage openForRewrite(const QString &path)
{
    Exiv2Compat::FileImage file = Exiv2Compat::openWhole(path);
    file.image->readMetadata();
    completeHeifMetadata(*file.image, file.bytes);
    return file;
}

// readMetadata failures are rethrown as UnreadableMetadata, so callers can tell a broken metadata
// block from a file that cannot be opened; errors from openForReading pass through unchanged.
Exiv2Compat::ImagePtr readSource(const QString &path)
{
    Exiv2Compat::ImagePtr image = Exiv2Compat::openForReading(path);
    try {
        image->readMetadata();
    } catch (const std::exception &e) {
        throw UnreadableMetadata(e.what());
    }
    if (missesHeifMetadata(*image)) {
        // The platform reader needs the whole file. It is mapped and wrapped with fromRawData
        // without copying, and unmapped only after completeHeifMetadata has finished with it.
        Exiv2::BasicIo &io = image->io();
        completeHeifMetadata(*image, QByteArray::fromRawData(reinterpret_cast<const char *>(io.mmap()), qsizetype(io.size())));
        io.munmap();
    }
    return image;
}

// `error` must not be null. O_TRUNC empties the existing file and rewrites the same inode.
// O_NOFOLLOW makes a symlink at `path` fail instead of being followed, and without O_CREAT a
// missing file fails as well.
bool replaceContents(const QString &path, const QByteArray &bytes, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = writeErrorCause(errno);
        return false;
    }
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    bool ok = true;
    // Handles short writes by advancing past what each call wrote: 10,000 bytes written 4,096 at a
    // time take passes of 4,096, 4,096 and 1,808. EINTR retries the same call, and a zero-byte
    // write is reported as ENOSPC.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            *error = writeErrorCause(n < 0 ? errno : ENOSPC);
            break;
        }
        data += n;
        left -= n;
    }
    // A close error is reported only when every write succeeded, so the first cause found is the
    // one kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = writeErrorCause(errno);
    }
    return ok;
}

bool writeMetadata(Exiv2::Image &image, const QString &path, QString *error, QString *fileError)
{
    Exiv2::BasicIo &io = image.io();
    // Reads the image's whole I/O. On the BMFF and WebP paths this captures the bytes before any
    // change; on the Exiv2 path it captures them after writeMetadata.
    const auto contents = [&io] {
        io.open();
        const QByteArray bytes = toByteArray(io.read(io.size()));
        io.close();
        return bytes;
    };
    // Exiv2 reads ISO-BMFF (HEIC, AVIF) but cannot write it: the platform layer puts the EXIF and
    // XMP items into the file. IPTC and a profile have no place there.
    if (image.imageType() == Exiv2::ImageType::bmff) {
        const QByteArray original = contents();
        return writeContainerMetadata(
            image, path,
            [&](const QByteArray &exif, const QByteArray &xmp, QString *rewriteError) {
                return platform::withHeifMetadata(original, exif, xmp, rewriteError);
            },
            error, fileError);
    }
    // Asks Exiv2 whether this format can take EXIF; a format it cannot write fails here, before
    // the file is touched.
    const Exiv2::AccessMode mode = image.checkMode(Exiv2::mdExif);
    if (mode != Exiv2::amWrite && mode != Exiv2::amReadWrite) {
        if (error)
            *error = QStringLiteral("metadata cannot be written into this format");
        return false;
    }
    // Exiv2's own WebP writer corrupts simple WebP files when it adds a profile: the chunks go
    // into the container through libwebpmux.
    if (image.imageType() == Exiv2::ImageType::webp) {
        const QByteArray original = contents();
        // The profile is read from the image, so one set through setIccProfile reaches the WebP
        // chunks together with EXIF and XMP.
        const QByteArray icc = iccProfile(image);
        return writeContainerMetadata(
            image, path,
            [&](const QByteArray &exif, const QByteArray &xmp, QString *rewriteError) {
                return WebpContainer::withMetadataChunks(original, exif, xmp, icc, rewriteError);
            },
            error, fileError);
    }
    // Into the image's memory first; the file is rewritten only from the complete result.
    image.writeMetadata();
    const QByteArray rewritten = contents();
    QString writeError;
    // Both outputs get the same text here, since a failure at this point always concerns the file
    // itself.
    if (!replaceContents(path, rewritten, &writeError)) {
        if (error)
            *error = writeError;
        if (fileError)
            *fileError = writeError;
        return false;
    }
    return true;
}

} // namespace MetadataIo

// Each group is encoded on its own. EXIF is always little-endian whatever the source order. XMP is
// compact and without a packet wrapper, and an XMP encode failure leaves only that blob empty.
// guarded swallows exceptions thrown inside the lambda, so the outer handler covers only the code
// around it.
MetadataBlobs ImageCodecs::serializeMetadata(const QString &path)
try {
    MetadataBlobs blobs;
    // An exception ends the reading; the blobs filled before it are kept.
    MetadataIo::guarded([&] {
        const Exiv2Compat::ImagePtr image = MetadataIo::readSource(path);
        MetadataIo::dropDamagedExif(*image);

        if (image->exifData().count() > 0) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, image->exifData());
            blobs.exif = QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
        }
        if (!image->iptcData().empty())
            blobs.iptc = toByteArray(Exiv2::IptcParser::encode(image->iptcData()));
        if (!image->xmpData().empty()) {
            std::string packet;
            const uint16_t flags = Exiv2::XmpParser::useCompactFormat | Exiv2::XmpParser::omitPacketWrapper;
            if (Exiv2::XmpParser::encode(packet, image->xmpData(), flags, 0) == 0)
                blobs.xmp = QByteArray::fromStdString(packet);
        }
        blobs.icc = MetadataIo::iccProfile(*image);
    });
    return blobs;
} catch (const std::exception &) {
    return {};
}

bool ImageCodecs::restoreMetadata(const QString &path, const MetadataBlobs &blobs, QString *writeError)
try {
    // An empty set of blobs returns false before the file is opened.
    if (blobs.isEmpty())
        return false;
    bool written = false;
    MetadataIo::guarded([&] {
        Exiv2Compat::FileImage target = MetadataIo::openForRewrite(path);
        Exiv2::Image *image = target.image.get();

        // A blob that does not decode fails the whole restore before anything is written:
        // the file keeps its own metadata rather than losing a group.
        if (!blobs.exif.isEmpty()) {
            Exiv2::ExifData exif;
            if (Exiv2::ExifParser::decode(exif, exivBytes(blobs.exif), blobs.exif.size()) == Exiv2::invalidByteOrder
                || MetadataIo::isDamaged(exif))
                return;
            image->setExifData(exif);
        }
        if (!blobs.iptc.isEmpty()) {
            Exiv2::IptcData iptc;
            if (Exiv2::IptcParser::decode(iptc, exivBytes(blobs.iptc), blobs.iptc.size()) != 0)
                return;
            image->setIptcData(iptc);
        }
        if (!blobs.xmp.isEmpty()) {
            Exiv2::XmpData xmp;
            if (Exiv2::XmpParser::decode(xmp, blobs.xmp.toStdString()) != 0)
                return;
            image->setXmpData(xmp);
        }
        // A profile is not set for PNG targets, so such a file keeps whatever profile it already
        // has.
        if (!blobs.icc.isEmpty() && !MetadataIo::isPngTarget(path))
            MetadataIo::setIccProfile(*image, blobs.icc);

        // With a null `error`, a format Exiv2 cannot write returns false without text; only a
        // failed file rewrite fills *writeError.
        written = MetadataIo::writeMetadata(*image, path, nullptr, writeError);
    });
    return written;
} catch (const std::exception &) {
    if (writeError)
        *writeError = tr("Not enough memory to compress this image");
    return false;
}

QByteArray ImageCodecs::readMetadata(const QString &path)
try {
    QByteArray bytes;
    // The bytes Exiv2 checked are the ones handed out.
    MetadataIo::guarded([&] {
        // The file must open and its metadata read through Exiv2, or the lambda throws and an
        // empty array is returned. The image is released before the bytes it was read from are
        // moved out.
        Exiv2Compat::FileImage file = MetadataIo::openForRewrite(path);
        file.image.reset();
        bytes = std::move(file.bytes);
    });
    return bytes;
} catch (const std::exception &) {
    return {};
}

// `imageData` is a whole encoded image in memory. After HEIF completion and the damaged-EXIF
// check, its EXIF and IPTC replace those of the file at `path`; its XMP and profile are not
// copied.
bool ImageCodecs::writeMetadataToFile(const QString &path, const QByteArray &imageData)
try {
    if (imageData.isEmpty())
        return false;
    bool written = false;
    MetadataIo::guarded([&] {
        Exiv2Compat::ImagePtr from = Exiv2Compat::open(imageData);
        from->readMetadata();
        MetadataIo::completeHeifMetadata(*from, imageData);
        MetadataIo::dropDamagedExif(*from);
        written = copyExifAndIptc(*from, path);
    });
    return written;
} catch (const std::exception &) {
    return false;
}

void ImageCodecs::copyMetadata(const QString &sourcePath, const QString &destinationPath)
try {
    MetadataIo::guarded([&] {
        const Exiv2Compat::ImagePtr from = MetadataIo::readSource(sourcePath);
        MetadataIo::dropDamagedExif(*from);
        // The result is discarded, so a failed copy leaves the destination as it was, with nothing
        // reported.
        copyExifAndIptc(*from, destinationPath);
    });
} catch (const std::exception &) {
}
