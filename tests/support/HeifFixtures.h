#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

namespace fixtures {

struct HeifFixtureOptions
{
    bool avif = false;
    int quality = 90;
    bool lossless = false;
    int containerOrientation = 1; // 1..8, written as irot/imir boxes
    int exifOrientation = 0;      // 0: no EXIF block
    QByteArray icc;               // written as a colr/prof box when not empty
    int nclxPrimaries = 0;        // with nclxTransfer: written as a colr/nclx box when not 0
    int nclxTransfer = 13;
    bool grid = false;            // odd sizes: a one-tile grid (as iPhones write) instead of a clap box
    int thumbnailSize = 0;        // bounding box of an embedded thumbnail made from the image; 0: none
    QImage thumbnail;             // or this image, encoded and assigned as the thumbnail
    QByteArray exif;              // a whole TIFF-structured EXIF block, instead of exifOrientation
    QByteArray xmp;               // an XMP packet, stored as an XMP item
    QList<QImage> moreImages;     // further top-level images after the primary one (a collection)
};

// Encodes the pixels with libheif; an alpha plane is written when any pixel is not opaque.
// Empty on failure; *error says why.
QByteArray makeHeif(const QImage &image, const HeifFixtureOptions &options, QString *error = nullptr);

// A stand-alone little-endian EXIF block holding only Exif.Image.Orientation.
QByteArray makeExifOrientationBlock(int orientation);

// A baseline JPEG of the image with an APP1 EXIF segment carrying the orientation.
QByteArray makeJpegWithOrientation(const QImage &image, int orientation);

// A PNG whose IHDR (valid CRC) claims the given size, followed by an empty IDAT and IEND.
QByteArray makePngHeader(quint32 width, quint32 height);

// The CRC-32 of a PNG chunk (type and data).
quint32 pngCrc(const QByteArray &data);

} // namespace fixtures
