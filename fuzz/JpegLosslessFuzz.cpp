// The lossless JPEG rewrite on untrusted bytes, baseline and progressive.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray jpeg = fuzz::bytes(data, size);
    ImageCodecs::optimizeJpegLossless(jpeg, false);
    ImageCodecs::optimizeJpegLossless(jpeg, true);
    return 0;
}
