#pragma once

// Helpers shared by the metadata functions of ImageCodecs (Metadata.cpp, MetadataStrip.cpp).
// Any thread; each call works on its own Exiv2 objects.

#include "platform/Exiv2Compat.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <stdexcept>

namespace MetadataIo {

// A PNG output, or its temporary file: ICC profiles are never written into these,
// since the PNG encoder embeds its own.
bool isPngTarget(const QString &path);

QByteArray iccProfile(Exiv2::Image &image);
void setIccProfile(Exiv2::Image &image, const QByteArray &icc);

// Exiv2 0.27 finds no EXIF or XMP in HEIF files whose item locations use version 1 (grid
// images, as phones write them). After readMetadata, fills what it missed from the platform
// layer's reading of the same bytes. Other formats and groups Exiv2 did read stay as they are.
void completeHeifMetadata(Exiv2::Image &image, const QByteArray &data);

// A file read whole for rewriting its metadata, readMetadata done and HEIF metadata completed.
// Throws as readSource.
Exiv2Compat::FileImage openForRewrite(const QString &path);

// Thrown by readSource for a file Exiv2 knows whose metadata it could not read, such as an EXIF
// block without a TIFF header: nothing of its metadata can be taken.
struct UnreadableMetadata : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A source file's metadata, read through SourceFile (readMetadata done, HEIF metadata completed).
// Throws what Exiv2 throws when the file cannot be opened or read, and UnreadableMetadata.
Exiv2Compat::ImagePtr readSource(const QString &path);

// An EXIF entry of a type TIFF does not define is kept by Exiv2 and written back as it is, which
// leaves its directory unreadable in the output, and one whose value lay outside the block is kept
// empty: a block holding either is damaged and is dropped whole. True when the image's EXIF was
// dropped.
bool isDamaged(const Exiv2::ExifData &exif);
bool dropDamagedExif(Exiv2::Image &image);

// Writes the metadata held by `image` (opened with openForRewrite on `path`) into the file.
// HEIC and AVIF go through the platform layer and WebP through libwebpmux (see WebpContainer.h),
// since Exiv2 cannot write the one and damages the other. Throws what Exiv2 throws. When the
// file itself could not be rewritten (a full disk, an I/O error) the reason goes to *fileError
// as well: the file may then be incomplete.
bool writeMetadata(Exiv2::Image &image, const QString &path, QString *error = nullptr, QString *fileError = nullptr);

// Replaces the content of the file at `path` in place; false with the reason when any write,
// or the close, failed (the file may then be incomplete).
bool replaceContents(const QString &path, const QByteArray &bytes, QString *error);

// Runs `work`, swallowing every exception: no Exiv2 error leaves src/codecs.
// Returns false when one was thrown.
template <typename Work>
bool guarded(Work &&work) noexcept
{
    try {
        work();
        return true;
    } catch (const std::exception &) {
    } catch (...) {
    }
    return false;
}

} // namespace MetadataIo
