// The WebP container code on untrusted bytes: metadata chunks replaced, added and removed, and
// the result read back by the decoder.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"
#include "codecs/WebpContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray webp = fuzz::bytes(data, size);
    WebpContainer::isWebp(webp);
    QString error;
    const QByteArray with = WebpContainer::withMetadataChunks(webp, QByteArray("II*\0\x08\0\0\0\0\0", 10),
                                                              QByteArray("<x:xmpmeta/>"), QByteArray(132, 'p'), &error);
    if (!with.isEmpty()) {
        ImageCodecs::readWebP(with);
        WebpContainer::withMetadataChunks(with, {}, {}, {}, &error);
    }
    return 0;
}
