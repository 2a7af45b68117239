// The PNG chunk walkers and the optimiser on untrusted bytes: re-deflate, the raw-size and chunk
// counters, the profile checks, the level-0 and level-1 optimisation, the size estimate, and the
// text chunk stripper on a file. ZopfliFuzz holds the concurrent zopfli work to the library's
// bytes.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"
#include "codecs/PngOptimizer.h"

#include <QColorSpace>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray png = fuzz::bytes(data, size);
    ImageCodecs::optimizePngWithDeflate(png, 1);
    PngOptimizer::pngRawSize(png);
    PngOptimizer::pngChunkBytes(png, PngOptimizer::kKeptChunks, PngOptimizer::kKeptChunkCount);
    PngOptimizer::profileFitsColourType(png);
    PngOptimizer::withIccProfile(png, QColorSpace(QColorSpace::SRgb).iccProfile());
    ImageCodecs::postOptimizePng(png, 0);
    ImageCodecs::postOptimizePng(png, 1);
    if (size < 4096)
        ImageCodecs::estimatePostOptimizedPngSize(png, 1, 1.0, {});
    ImageCodecs::stripPngTextChunks(fuzz::writeScratch(QStringLiteral("strip.png"), png));
    return 0;
}
