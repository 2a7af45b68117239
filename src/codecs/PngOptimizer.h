#pragma once

#include <QByteArray>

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

// optimizePngWithZopfli with the library passed in. Without zopflipng the libdeflate
// re-deflate stands in, so the result is still never larger than png. zopflipng chooses the
// colour type without regard to an ICC profile; where its choice does not suit the profile, the
// re-deflate result is taken as well. Throws std::bad_alloc as ZopfliPng::optimize does.
QByteArray optimizeWithZopfli(const ZopfliPng &zopfli, const QByteArray &png, int iterations);

} // namespace PngOptimizer
