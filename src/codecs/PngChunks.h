#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>

#include <algorithm>

// PNG chunk reading and writing shared by the PNG optimiser and the zopflipng binding.
namespace PngChunks {

inline constexpr char kPngSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
inline constexpr qint64 kChunkOverhead = 12; // length, type and CRC
inline constexpr qint64 kMaxInflateBuffer = qint64(1) << 30;   // 1 GiB

inline bool hasPngSignature(const QByteArray &png)
{
    return png.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, png.constData());
}

inline quint32 readBigEndian32(const QByteArray &data, qint64 offset)
{
    return qFromBigEndian<quint32>(data.constData() + offset);
}

// Channels of a PNG colour type: 1 for grey, palette or an unknown type.
inline int channelsOfColourType(int colourType)
{
    switch (colourType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// The IHDR at the start of a PNG stream, where it is sane: sides of 1 to 16,777,216 pixels, a
// bit depth of 1 to 16. Otherwise width is 0.
struct Header
{
    qint64 width = 0;
    qint64 height = 0;
    int bitDepth = 0;
    int colourType = -1;

    // The filtered rows' size, a filter byte before each row.
    qint64 rawSize() const { return height * ((width * channelsOfColourType(colourType) * bitDepth + 7) / 8 + 1); }
};
Header readHeader(const QByteArray &png);

struct Chunk
{
    qint64 offset = 0;   // of its length field
    qint64 length = 0;   // of its data
    QByteArrayView type;
    const char *data = nullptr;

    qint64 wholeSize() const { return length + kChunkOverhead; }
};

enum class WalkEnd { Iend, DataEnd, Overrun };

// Visits the whole chunks from offset 8 until IEND (visited), a chunk that runs past the end
// (not visited), or fewer than 12 bytes left.
template <typename Visit>
WalkEnd walkChunks(const QByteArray &png, Visit &&visit)
{
    const qint64 end = png.size();
    qint64 offset = 8;
    while (end - offset >= kChunkOverhead) {
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = readBigEndian32(png, offset);
        if (chunk.length > end - offset - kChunkOverhead)
            return WalkEnd::Overrun;
        chunk.type = QByteArrayView(png.constData() + offset + 4, 4);
        chunk.data = png.constData() + offset + 8;
        visit(chunk);
        offset += chunk.wholeSize();
        if (chunk.type == "IEND")
            return WalkEnd::Iend;
    }
    return WalkEnd::DataEnd;
}

// The inflate buffer IHDR data promises, in 64-bit; 0 when it exceeds the cap.
qint64 inflateGuess(const char *ihdr);

// Inflates a zlib stream into a buffer of `capacity` bytes, doubling it while too small.
QByteArray inflateImageData(const QByteArray &compressed, qint64 capacity);

void appendBigEndian32(QByteArray *out, quint32 value);

} // namespace PngChunks
