#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// Internal to the codecs: telling that Qt's reader would decode a PNG without decoding it. The
// image data is inflated through a small window and its rows counted; no pixel is kept.
namespace PngCheck {

enum class Verdict {
    Decodes,   // a complete, well-formed PNG: every chunk's CRC holds, the image data inflates to
               // exactly its rows with valid filter types, and the image fits the reader's limits
    Undecided, // anything else; only the reader itself can tell
};

struct Header
{
    QSize size;
    int bitDepth = 0;
    int colourType = -1;
};

// Re-entrant; any thread. The header is written whenever the IHDR chunk reads.
Verdict check(const QByteArray &png, Header *header);

// The format Qt's reader decodes a PNG of this layout into.
QImage::Format decodedFormat(const Header &header);

} // namespace PngCheck
