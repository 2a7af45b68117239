/*
 * Reads a PNG's IDAT chunks into one inflated stream of filtered rows and records where those
 * chunks lie. It also writes the PNG back with a single IDAT chunk around a given raw deflate
 * stream, and sizes an image from its header and chunk walk alone. withImageData relies on the
 * offsets that readImageData found. It keeps everything before `first` and after `end`, so a gap
 * between IDAT chunks makes readImageData give up rather than lose the chunks in between.
 */
#include "codecs/ZopfliImage.h"

#include "codecs/PngChunks.h"

#include <libdeflate.h>

using namespace PngChunks;

namespace ZopfliImage {

namespace {

// zlib's header as LodePNG writes it: deflate with a 32 KiB window, no dictionary, level 0.
constexpr char kZlibHeader[2] = {0x78, 0x01};

} // namespace

ImageData readImageData(const QByteArray &png)
{
    if (!hasPngSignature(png))
        return {};
    ImageData data;
    QByteArray stream;
    qint64 guess = -1;
    bool apart = false;
    walkChunks(png, [&](const Chunk &chunk) {
        // The inflate bound comes from IHDR; without an IHDR of at least 13 bytes, guess stays -1
        // and the result is empty.
        if (chunk.type == "IHDR" && chunk.length >= 13)
            guess = inflateGuess(chunk.data);
        if (chunk.type != "IDAT")
            return;
        // LodePNG writes them one after another.
        if (data.first < 0)
            data.first = chunk.offset;
        else if (data.end != chunk.offset)
            apart = true;
        stream.append(chunk.data, qsizetype(chunk.length));
        data.end = chunk.offset + chunk.wholeSize();
        ++data.chunks;
    });
    if (data.first < 0 || apart || guess < 0)
        return {};
    data.streamSize = stream.size();
    data.filtered = inflateImageData(stream, guess);
    if (data.filtered.isEmpty())
        return {};
    return data;
}

QByteArray withImageData(const QByteArray &png, const ImageData &data, const QByteArray &deflated)
{
    // The zlib stream is the deflate data plus 2 header and 4 Adler-32 bytes. For example, 4089
    // deflated bytes make 4095, which is under kPaletteRetrySize, so nothing is written.
    if (deflated.isEmpty() || deflated.size() + 6 < kPaletteRetrySize)
        return {};
    QByteArray chunk;
    // 18 bytes are the length, type, zlib header, Adler-32 and CRC, 4+4+2+4+4.
    chunk.reserve(deflated.size() + 18);
    appendBigEndian32(&chunk, quint32(deflated.size() + 6));
    chunk.append("IDAT", 4);
    chunk.append(kZlibHeader, 2);
    chunk.append(deflated);
    // Adler-32 over the uncompressed filtered rows, seeded with 1.
    appendBigEndian32(&chunk, quint32(libdeflate_adler32(1, data.filtered.constData(), size_t(data.filtered.size()))));
    // The CRC covers type and data but not the 4 length bytes, so it is taken only after
    // everything else is appended.
    appendBigEndian32(&chunk, quint32(libdeflate_crc32(0, chunk.constData() + 4, size_t(chunk.size() - 4))));
    return png.left(data.first) + chunk + png.mid(data.end);
}

Outline outline(const QByteArray &png)
{
    Outline o;
    const Header header = readHeader(png);
    if (header.width == 0)
        return o;
    // Four bytes a pixel, eight at 16 bits: a 100×50 8-bit image gives 20000.
    o.decoded = header.width * header.height * (header.bitDepth == 16 ? 8 : 4);
    o.raw = header.rawSize();
    o.palette = header.colourType == 3;
    walkChunks(png, [&](const Chunk &chunk) {
        if (chunk.type == "IDAT")
            o.imageData += chunk.length;
    });
    return o;
}

} // namespace ZopfliImage
