// The lossless JPEG rewrite on untrusted bytes, baseline and progressive.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"

namespace {

// The frame size a JPEG's first SOF marker claims; 0 without one. Frames of many megapixels only
// measure the allocator (the rewrite holds all coefficients at once), so the target skips them.
qint64 claimedPixels(const QByteArray &jpeg)
{
    for (qsizetype at = jpeg.indexOf('\xFF'); at >= 0 && at + 9 < jpeg.size(); at = jpeg.indexOf('\xFF', at + 1)) {
        const uchar marker = uchar(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            const qint64 height = (uchar(jpeg[at + 5]) << 8) | uchar(jpeg[at + 6]);
            const qint64 width = (uchar(jpeg[at + 7]) << 8) | uchar(jpeg[at + 8]);
            return width * height;
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray jpeg = fuzz::bytes(data, size);
    if (claimedPixels(jpeg) > 4000000)
        return 0;
    ImageCodecs::optimizeJpegLossless(jpeg, false);
    ImageCodecs::optimizeJpegLossless(jpeg, true);
    return 0;
}
