#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <algorithm>
#include <functional>
#include <iterator>

class ZopfliPng;

// Helpers behind ImageCodecs' PNG optimisation, open to its tests. All are pure functions of
// their arguments; any thread.
namespace PngOptimizer {

// The ancillary chunk types zopflipng keeps; it drops all others.
inline constexpr const char *kKeptChunks[] = {"eXIf", "tEXt", "zTXt", "iTXt", "iCCP", "pHYs", "gAMA",
                                              "cHRM", "sRGB", "bKGD", "sBIT", "hIST", "sPLT", "tIME"};
inline constexpr int kKeptChunkCount = int(std::size(kKeptChunks));

// Raw image data above this size runs fewer zopfli iterations.
inline constexpr qint64 kIterationCutRawSize = 1048576;

// Zopfli iterations of an optimisation level: 0 (re-deflate only) at level 0 or below,
// then 15, 30 and 50 from level 3 up.
int zopfliIterations(int level);

// Lowers `iterations` in inverse proportion to a raw size above 1 MiB, never below 5 (or
// below `iterations` itself when that is lower).
int cutIterations(int iterations, qint64 rawSize);

// The size of the filtered image data the IHDR describes, or png.size() when it cannot tell.
qint64 pngRawSize(const QByteArray &png);

// The total size, each chunk counted whole (length + 12), of the chunks of the given types up
// to and including IEND; -1 when png is not a complete chunk sequence ending in IEND.
qint64 pngChunkBytes(const QByteArray &png, const char *const *types, int typeCount);

// Whether the ICC profile of png (if any) suits its colour type: a grey profile the grey types,
// an RGB profile the RGB, palette and RGBA types. True without iCCP; false for a profile that
// cannot be read.
bool profileFitsColourType(const QByteArray &png);

// png with `profile` embedded byte for byte as an iCCP chunk after IHDR, when png has no colour
// chunk of that kind yet (iCCP, sRGB) and the profile suits its colour type; otherwise png as
// it is. For profiles that Qt cannot parse and so never reach a QImage.
QByteArray withIccProfile(const QByteArray &png, const QByteArray &profile);

// What the zopflipng optimiser's steps hold at their peak, for one PNG: the one model by which
// the engine admits the work and the optimiser runs its steps side by side.
struct StepMemory
{
    qint64 decode = 0;    // the library's RGBA decode, 8 or 16 bits a channel
    qint64 raw = 0;       // the filtered rows in the PNG's colour mode
    qint64 trial = 0;     // one filter trial: its own decode, the rows converted, filtered, deflated
    qint64 measure = 0;   // one trial's size as the library measures it
    qint64 block = 0;     // one block of the final pass
    qint64 finalPass = 0; // the final pass besides its blocks
    bool palette = false;

    // The least the optimiser runs at once: one trial, or the final pass with one block.
    qint64 leastWork() const { return std::max(trial, finalPass + block); }
};

// Of a PNG of that header; `compressedShare` (the image data against the rows) tells how much a
// block holds, 1 for the most.
StepMemory stepMemory(qint64 width, qint64 height, int bitDepth, int colourType, double compressedShare = 1.0);
// Of `png`, from its header and image data; all 0 when it has no sane header.
StepMemory stepMemory(const QByteArray &png);
// The least the optimiser runs at once on the PNG of an image of this size and format: the
// layout Qt's reader gives a PNG of, or the most writePngLossless writes an image of in.
qint64 leastWorkMemory(const QSize &size, QImage::Format format);

// optimizePngWithZopfli with the library passed in. Without zopflipng the libdeflate
// re-deflate stands in, so the result is still never larger than png. zopflipng chooses the
// colour type without regard to an ICC profile; where its choice does not suit the profile, the
// re-deflate result is taken as well. Empty once `cancelled` answers true. Throws
// std::bad_alloc as ZopfliPng::optimize does.
QByteArray optimizeWithZopfli(const ZopfliPng &zopfli, const QByteArray &png, int iterations,
                              const std::function<bool()> &cancelled = {});

} // namespace PngOptimizer
