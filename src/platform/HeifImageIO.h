#pragma once

// HEIC and AVIF reading and writing: the platform image I/O service.
// On macOS this is ImageIO/CoreGraphics; the Linux layer is backed by libheif.
// Like ImageIO, nothing here applies the container's rotation or mirroring (irot/imir):
// callers turn images upright from the EXIF orientation.
// All functions are re-entrant and may run on any thread.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace platform {

enum class HeifFormat { HEIC, AVIF };

struct HeifCapabilities
{
    bool heicRead = false;
    bool avifRead = false;
    bool heicWrite = false;
    bool avifWrite = false;
};

// What the linked decoders and encoders can really do; computed once.
const HeifCapabilities &heifCapabilities();

struct HeifProperties
{
    QSize size{-1, -1}; // pixel size of the primary image, (-1, -1) when unknown
    bool hasAlpha = false;
};

// Properties of the primary image without decoding pixels; false when the file is no readable HEIF.
bool readHeifProperties(const QString &path, HeifProperties *properties);

// The pictures of a HEIF file beside the primary image, which alone is decoded: its other top-level
// images (a collection, such as a burst) and the frames of an image sequence track (a moov box).
struct HeifPictures
{
    int images = 1;          // top-level images, the primary one included
    int sequenceFrames = 0;  // frames of the sequence track; 0 without one
};
// False when the file is no readable HEIF.
bool readHeifPictures(const QString &path, HeifPictures *pictures);

// Full decode of the primary image into Format_RGBA8888_Premultiplied, converted to sRGB
// from the file's ICC profile or nclx colour description. Null on failure.
QImage decodeHeif(const QString &path);

// A reduced image whose longer side is at most maxPixelSize. When fromImageAlways is false an
// embedded thumbnail may be returned as it is (the caller checks it); otherwise the primary image
// is decoded and scaled. Same pixel format and colour handling as decodeHeif. Null on failure.
QImage heifThumbnail(const QString &path, int maxPixelSize, bool fromImageAlways);

// The metadata items of the primary image: its EXIF block as stand-alone TIFF data (from the
// byte-order mark on) and its XMP packet; each empty when there is none. Exiv2 0.27 misses both in
// files whose item locations use version 1 (grid images, as iPhones write them).
struct HeifMetadata
{
    QByteArray exif;
    QByteArray xmp;
};
HeifMetadata readHeifMetadata(const QByteArray &data);

// The file with the EXIF and XMP items of its primary image replaced and its coded images as they
// were: exif is a stand-alone TIFF block, xmp a packet, either empty for none. Empty with *error
// when the bytes are no HEIF image whose items this can rewrite.
QByteArray withHeifMetadata(const QByteArray &file, const QByteArray &exif, const QByteArray &xmp,
                            QString *error = nullptr);

// Encodes premultiplied RGBA pixels, declared sRGB, at quality 0..1. Opaque images carry no
// alpha plane; the container never gets a rotation. Empty on failure; *error says why when given.
QByteArray encodeHeif(const QImage &image, HeifFormat format, double quality, QString *error = nullptr);

} // namespace platform
