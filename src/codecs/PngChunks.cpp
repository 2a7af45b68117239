/*
 * Reads a PNG's IHDR fields, sizes and runs the zlib inflate of image data, and writes big-endian
 * words. inflateGuess turns IHDR data into a starting capacity, which inflateImageData takes and
 * grows as needed. Every failure shows as an empty or zeroed result.
 */
#include "codecs/PngChunks.h"

#include <libdeflate.h>

#include <memory>

namespace PngChunks {

namespace {

// Each attempt doubles the buffer, so the eighth is 128 times the first.
constexpr int kMaxInflateAttempts = 8;

} // namespace

Header readHeader(const QByteArray &png)
{
    // 33 bytes is the signature plus one whole IHDR chunk (8 + 4 + 4 + 13 + 4); neither the IHDR
    // length field nor its CRC is checked.
    if (png.size() < 33 || !hasPngSignature(png) || QByteArrayView(png.constData() + 12, 4) != "IHDR")
        return {};
    constexpr qint64 kMaxSide = 16777216;
    Header h;
    h.width = readBigEndian32(png, 16);
    h.height = readBigEndian32(png, 20);
    h.bitDepth = uchar(png[24]);
    h.colourType = uchar(png[25]);
    if (h.width == 0 || h.height == 0 || h.bitDepth == 0 || h.bitDepth > 16 || h.width > kMaxSide || h.height > kMaxSide)
        return {};
    return h;
}

qint64 inflateGuess(const char *ihdr)
{
    const qint64 width = qFromBigEndian<quint32>(ihdr);
    const qint64 height = qFromBigEndian<quint32>(ihdr + 4);
    const int bitDepth = uchar(ihdr[8]);
    const int channels = channelsOfColourType(uchar(ihdr[9]));
    // Samples below 8 bits are rounded up to a whole byte: 100 pixels wide, colour type 6, 8 bits
    // gives 100 × 4 × 1 + 1 = 401 bytes a row.
    const qint64 rowBytes = width * channels * ((bitDepth + 7) / 8) + 1;
    // Dividing rather than multiplying keeps the test from overflowing; rowBytes is at least 1
    // because of the filter byte, and a height of 0 returns 0.
    if (height > kMaxInflateBuffer / rowBytes)
        return 0;
    return height * rowBytes;
}

QByteArray inflateImageData(const QByteArray &compressed, qint64 capacity)
{
    if (capacity < 1 || capacity > kMaxInflateBuffer)
        return {};
    const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!decompressor)
        return {};
    for (int attempt = 1; attempt <= kMaxInflateAttempts; ++attempt) {
        QByteArray buffer(qsizetype(capacity), Qt::Uninitialized);
        size_t inflated = 0;
        const libdeflate_result result
            = libdeflate_zlib_decompress(decompressor.get(), compressed.constData(), size_t(compressed.size()),
                                         buffer.data(), size_t(buffer.size()), &inflated);
        if (result == LIBDEFLATE_SUCCESS) {
            // Success may fill less than the buffer, so the result keeps only the inflated bytes.
            buffer.truncate(qsizetype(inflated));
            return buffer;
        }
        // Only a buffer that ran out of room is retried; corrupt data fails at once, and doubling
        // stops before capacity could pass kMaxInflateBuffer.
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity > kMaxInflateBuffer / 2)
            return {};
        capacity *= 2;
    }
    return {};
}

void appendBigEndian32(QByteArray *out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

} // namespace PngChunks
