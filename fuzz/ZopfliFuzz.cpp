// The concurrent zopfli work against the library's one call, which it must equal byte for byte:
// ZopfliPng::optimize on the input as a PNG and on a PNG made from its bytes, and
// ZopfliPng::deflate on a byte run made from them. The first byte chooses which. The input is
// stretched to the sizes where the concurrent paths run (filtered rows and runs of more than one
// million-byte block), mixing its own bytes, repeats of them and noise, which zopfli stores.

#include "FuzzSupport.h"

#include "codecs/ImageCodecs.h"
#include "codecs/PngOptimizer.h"
#include "codecs/ZopfliPng.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// `seed`'s bytes, repeats of them, runs of one byte and noise, to `target` bytes.
QByteArray stretched(const QByteArray &seed, qint64 target)
{
    QByteArray out;
    out.reserve(qsizetype(target));
    quint32 noise = 2166136261u;
    for (const char c : seed)
        noise = (noise ^ uchar(c)) * 16777619u;
    qsizetype at = 0;
    while (out.size() < target) {
        const uchar b = uchar(seed[at++ % seed.size()]);
        const qsizetype length = qsizetype(b >> 2) * 1024 + 1;
        switch (b & 3) {
        case 0:
            out.append(seed);
            break;
        case 1:
            for (qsizetype i = 0; i < length; ++i) {
                noise = noise * 1664525u + 1013904223u;
                out.append(char(noise >> 24));
            }
            break;
        case 2:
            out.append(length, char(b));
            break;
        default:
            for (qsizetype i = 0; i < seed.size(); ++i)
                out.append(char(uchar(seed[i]) ^ uchar(out.size() >> 8)));
            break;
        }
    }
    out.truncate(qsizetype(target));
    return out;
}

// A picture of rows from `bytes`, in one of the layouts the writers take, PNG written by LodePNG
// or by Qt with its own row filters.
QByteArray pngFrom(const QByteArray &bytes, uchar choice)
{
    static const QImage::Format formats[] = {QImage::Format_RGB888, QImage::Format_RGBA8888, QImage::Format_Indexed8,
                                             QImage::Format_Grayscale8, QImage::Format_RGBA64};
    const QImage::Format format = formats[choice % 5];
    const int width = 300 + (choice >> 3) * 20;
    QImage image(width, 4, format);
    const qint64 rowBytes = image.bytesPerLine();
    // Rows of more than one block in the PNG's own layout, at most about three.
    const int height = int(std::min<qint64>(3000000 / rowBytes, std::max<qint64>(1100000 / rowBytes + 1, bytes.size() / rowBytes)));
    image = QImage(width, height, format);
    if (image.isNull())
        return {};
    if (format == QImage::Format_Indexed8) {
        QList<QRgb> table;
        for (int i = 0; i < 256; ++i)
            table.append(qRgba(uchar(bytes[(3 * i) % bytes.size()]), uchar(bytes[(3 * i + 1) % bytes.size()]),
                               uchar(bytes[(3 * i + 2) % bytes.size()]), 255));
        image.setColorTable(table);
    }
    const QByteArray rows = stretched(bytes, rowBytes * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rows.constData() + y * rowBytes, size_t(rowBytes));
    if (choice & 4)
        return ImageCodecs::writePngLossless(image);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return png;
}

void requireSame(const QByteArray &concurrent, const QByteArray &oneCall)
{
    if (concurrent != oneCall)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    if (!zopfli.isAvailable())
        std::abort();
    if (size < 3)
        return 0;
    const uchar mode = data[0];
    const uchar choice = data[1];
    const QByteArray bytes = fuzz::bytes(data + 2, size - 2);
    using namespace PngOptimizer;
    switch (mode % 3) {
    case 0:
        requireSame(zopfli.optimize(bytes, 1, kKeptChunks, kKeptChunkCount),
                    zopfli.optimizeInOneCall(bytes, 1, kKeptChunks, kKeptChunkCount));
        break;
    case 1: {
        const QByteArray run = stretched(bytes, ZopfliPng::kBlockSize * (1 + choice % 2) + (choice >> 1) * 997);
        requireSame(zopfli.deflate(run, 1), zopfli.deflateInOneCall(run, 1));
        break;
    }
    default: {
        const QByteArray png = pngFrom(bytes, choice);
        requireSame(zopfli.optimize(png, 1, kKeptChunks, kKeptChunkCount),
                    zopfli.optimizeInOneCall(png, 1, kKeptChunks, kKeptChunkCount));
        break;
    }
    }
    return 0;
}
