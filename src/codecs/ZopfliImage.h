#pragma once

#include <QByteArray>

// The image data of the PNGs the zopflipng binding reads and writes: the library's trials and
// its final pass, taken apart and put together again.
namespace ZopfliImage {

// Below this much image data the library also tries the picture without its palette and
// keeps the smaller.
inline constexpr qsizetype kPaletteRetrySize = 4096;

// A PNG's image data: where its chunks start and end, and their zlib stream inflated.
struct ImageData
{
    qsizetype first = -1;
    qsizetype end = -1;
    int chunks = 0;
    qsizetype streamSize = 0;
    QByteArray filtered;
};

// Empty (first < 0) where the IDAT chunks do not follow one another or do not inflate to what
// the header promises at most.
ImageData readImageData(const QByteArray &png);

// `png` with its image data `data` replaced by one IDAT chunk around `deflated`, zopfli's raw
// stream of data.filtered; empty where the library would also try the picture without its
// palette.
QByteArray withImageData(const QByteArray &png, const ImageData &data, const QByteArray &deflated);

// What the header and the chunk walk tell without inflating anything.
struct Outline
{
    qint64 decoded = -1;   // the library's RGBA decode
    qint64 raw = -1;       // the filtered rows in the input's colour mode
    qint64 imageData = 0;  // bytes of the IDAT chunks
    bool palette = false;

    // One trial: the decode, then the rows in the output's mode, filtered and deflated, and the
    // PNG around them (for RGB rows the measured 4.1 times the decode).
    qint64 trial() const { return decoded + 4 * raw; }
    // A trial measured: its filtered rows inflated and deflated again.
    qint64 measure() const { return 2 * raw; }
};
Outline outline(const QByteArray &png);

} // namespace ZopfliImage
