#pragma once

// A minimal reader of the HEIF item properties that libheif 1.15 does not expose: the clean
// aperture (clap) and the rotation (irot) of each image item.

#include <QHash>
#include <QRect>
#include <QSize>
#include <QString>

namespace platform::heifboxes {

struct ItemGeometry
{
    int rotation = 0; // irot, degrees anticlockwise: 0, 90, 180 or 270
    bool hasClap = false;
    // clap as fractions: width, height, horizontal offset, vertical offset
    qint64 widthN = 0, widthD = 1, heightN = 0, heightD = 1;
    qint64 horizOffN = 0, horizOffD = 1, vertOffN = 0, vertOffD = 1;

    // The clean aperture within a coded image of the given size; the whole image without clap.
    QRect cropRect(const QSize &coded) const;
};

// Geometry of every image item that has irot or clap in a file's bytes, keyed by item ID. Empty
// when the bytes hold neither. Looks only at the top-level meta box.
QHash<quint32, ItemGeometry> readItemGeometry(const QByteArray &data);

// The samples of the longest image or video track of a top-level moov box (an image sequence, as
// AVIF and HEIF sequences carry beside their still image); 2 when no track's sample table can be
// read, -1 when the file has no moov box.
int sequenceSampleCount(const QByteArray &data);

} // namespace platform::heifboxes
