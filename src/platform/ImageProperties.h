#pragma once

// The property reader of the platform image I/O service: the facts of an image file read
// from its header and metadata, never from its pixels. On macOS this is ImageIO's property
// dictionary; the Linux layer reads the container headers itself, with QImageReader for the
// size, Exiv2 for EXIF and IPTC and libheif for HEIC and AVIF.
// Re-entrant; may run on many threads at once.

#include <QList>
#include <QString>

#include <optional>

namespace platform {

// One field per property of ImageIO's dictionary that the codecs read; a field is empty
// (nullopt, empty text) when the file does not have that property. Texts are trimmed of
// trailing NULs and blanks, as EXIF pads them.
struct ImageProperties
{
    // Top level
    std::optional<int> pixelWidth;
    std::optional<int> pixelHeight;
    std::optional<int> dpiWidth;
    std::optional<int> depth;    // bits per sample
    QString colorModel;          // "RGB", "Gray" or "CMYK"
    std::optional<int> orientation;

    // EXIF group
    bool hasExif = false;
    QString exifDateTimeOriginal;
    std::optional<double> exifFocalLength;
    std::optional<double> exifFNumber;
    std::optional<double> exifExposureTime;
    QList<int> exifIsoSpeedRatings;

    // TIFF group
    bool hasTiff = false;
    QString tiffMake;
    QString tiffModel;
    QString tiffCopyright;

    // GPS group: its number of entries, 0 when absent
    int gpsEntryCount = 0;

    // IPTC group
    bool hasIptc = false;
    QString iptcCopyrightNotice;
};

// Reads the properties of the first image of the file. False when the file cannot be opened
// or is no image this layer knows.
bool readImageProperties(const QString &path, ImageProperties *properties);

} // namespace platform
