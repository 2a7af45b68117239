// The image information reader and the orientation reader on a file of untrusted bytes; the
// first byte picks the suffix.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const suffixes[] = {"jpg", "png", "webp", "heic", "avif", "tiff"};
    const QString path = fuzz::writeScratch(QStringLiteral("info.") + QLatin1String(suffixes[data[0] % std::size(suffixes)]),
                                            fuzz::bytes(data + 1, size - 1));
    ImageCodecs::readImageInfo(path);
    ImageCodecs::readExifOrientation(path);
    return 0;
}
