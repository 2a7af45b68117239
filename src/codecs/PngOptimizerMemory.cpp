#include "codecs/PngOptimizer.h"

#include "codecs/PngChunks.h"
#include "codecs/ZopfliBlocks.h"

#include <algorithm>

using namespace PngChunks;

namespace PngOptimizer {

namespace {

// The PNG layout writePngLossless gives an image of this format at most, and the layout Qt's
// reader delivers a PNG of that layout in.
struct Layout
{
    int bitDepth;
    int colourType;
};

Layout layoutOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8:
        return {8, 3};
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
        return {8, 0};
    case QImage::Format_Grayscale16:
        return {16, 0};
    case QImage::Format_RGB32:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGB16:
    case QImage::Format_RGB555:
    case QImage::Format_RGB444:
    case QImage::Format_RGB666:
        return {8, 2};
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_ARGB8565_Premultiplied:
    case QImage::Format_ARGB6666_Premultiplied:
    case QImage::Format_ARGB8555_Premultiplied:
    case QImage::Format_ARGB4444_Premultiplied:
        return {8, 6};
    case QImage::Format_RGBX64:
        return {16, 2};
    default:
        // Deeper formats are written with 16 bits a channel.
        return {16, 6};
    }
}

} // namespace

StepMemory stepMemory(qint64 width, qint64 height, int bitDepth, int colourType, double compressedShare)
{
    StepMemory m;
    if (width <= 0 || height <= 0)
        return m;
    Header header;
    header.width = width;
    header.height = height;
    header.bitDepth = bitDepth;
    header.colourType = colourType;
    m.raw = header.rawSize();
    m.palette = colourType == 3;
    m.decode = width * height * (bitDepth == 16 ? 8 : 4);
    // Measured by bench_Png's BM_PngStepMemory (the growth of the resident set while one step runs
    // alone), rounded up: a trial holds its decode and 6 bytes a pixel of a palette image, 13.5
    // of an RGB photo, 42 of RGBA with 16 bits a channel; a measurement 1.5 to 3.9 times the
    // rows; the final pass's rows, stream and check below 2 times.
    m.trial = m.decode + 4 * width * height + 5 * m.raw;
    m.measure = 4 * m.raw;
    m.block = ZopfliBlocks::blockMemoryAt(compressedShare);
    m.finalPass = 3 * m.raw;
    return m;
}

StepMemory stepMemory(const QByteArray &png)
{
    const Header header = readHeader(png);
    if (header.width == 0)
        return {};
    qint64 imageData = 0;
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IDAT")
            imageData += chunk.length;
    });
    const qint64 raw = header.rawSize();
    return stepMemory(header.width, header.height, header.bitDepth, header.colourType,
                      raw > 0 ? double(imageData) / double(raw) : 1.0);
}

qint64 leastWorkMemory(const QSize &size, QImage::Format format)
{
    const Layout layout = layoutOf(format);
    return stepMemory(size.width(), size.height(), layout.bitDepth, layout.colourType).leastWork();
}

} // namespace PngOptimizer
