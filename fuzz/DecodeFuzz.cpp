// The decode dispatcher on every format it knows, from one file of untrusted bytes: the first
// byte picks the suffix (so each suffix decoder and the content sniffing behind it run), the
// rest is the file. Full and reduced decodes, and the WebP and JPEG decoders from memory.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"
#include "codecs/JpegDecode.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const suffixes[] = {"jpg", "png", "webp", "heic", "avif", "gif", "bmp", "tiff", "ico", "bin"};
    const QString suffix = QLatin1String(suffixes[data[0] % std::size(suffixes)]);
    const QByteArray content = fuzz::bytes(data + 1, size - 1);
    const QString path = fuzz::writeScratch(QStringLiteral("input.") + suffix, content);

    QString error;
    QSize sourceSize;
    ImageCodecs::loadImage(path, &error);
    ImageCodecs::loadImageScaled(path, QSize(31, 0), &sourceSize, &error);
    ImageCodecs::readWebP(content);
    JpegDecode::Outcome outcome;
    JpegDecode::decode(content, QSize(-1, -1), &sourceSize, &outcome);
    return 0;
}
