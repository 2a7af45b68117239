#include "codecs/PngCheck.h"

#include "codecs/ImageCodecs.h"
#include "codecs/PngChunks.h"

#include <QImageReader>

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <climits>
#include <vector>

using namespace PngChunks;

namespace PngCheck {

namespace {

constexpr qint64 kMaxSide = 0x7fffffff;
constexpr int kWindow = 64 * 1024;

bool validDepth(int colourType, int bitDepth)
{
    switch (colourType) {
    case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case 2:
    case 4:
    case 6: return bitDepth == 8 || bitDepth == 16;
    default: return false;
    }
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One run of rows of the filtered image data: a filter-type byte, then rowBytes bytes, per row.
struct Rows
{
    qint64 rowBytes;
    qint64 count;
};

// The rows of the whole image, pass by pass for Adam7.
std::vector<Rows> rowsOf(const Header &h, bool interlaced)
{
    const qint64 bits = qint64(channelsOfColourType(h.colourType)) * h.bitDepth;
    const qint64 width = h.size.width();
    const qint64 height = h.size.height();
    if (!interlaced)
        return {{(width * bits + 7) / 8, height}};
    struct Pass
    {
        int x0, y0, dx, dy;
    };
    static constexpr std::array<Pass, 7> passes{
        {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    std::vector<Rows> rows;
    for (const Pass &p : passes) {
        const qint64 w = (width - p.x0 + p.dx - 1) / p.dx;
        const qint64 n = (height - p.y0 + p.dy - 1) / p.dy;
        if (w > 0 && n > 0)
            rows.push_back({(w * bits + 7) / 8, n});
    }
    return rows;
}

// Follows the inflated image data row by row.
class RowCounter
{
public:
    explicit RowCounter(std::vector<Rows> rows)
        : m_rows(std::move(rows))
        , m_left(m_rows.empty() ? 0 : m_rows.front().count)
    {
    }

    // False at a byte past the last row or an unknown filter type.
    bool take(const unsigned char *bytes, qint64 count)
    {
        for (qint64 at = 0; at < count;) {
            if (m_inRow > 0) {
                const qint64 step = std::min(m_inRow, count - at);
                m_inRow -= step;
                at += step;
                continue;
            }
            while (m_left == 0 && m_run + 1 < m_rows.size())
                m_left = m_rows[++m_run].count;
            if (m_left == 0 || bytes[at] > 4)
                return false;
            --m_left;
            m_inRow = m_rows[m_run].rowBytes;
            ++at;
        }
        return true;
    }

    bool complete() const { return m_inRow == 0 && m_left == 0 && m_run + 1 >= m_rows.size(); }

private:
    std::vector<Rows> m_rows;
    size_t m_run = 0;
    qint64 m_left;
    qint64 m_inRow = 0; // bytes of the current row still to come; 0 before a filter-type byte
};

// True when the concatenated image data is one zlib stream that ends exactly after the last row,
// with a valid filter type at the start of every row.
bool imageDataInflates(const std::vector<QByteArrayView> &pieces, std::vector<Rows> rows)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::vector<unsigned char> window(kWindow);
    RowCounter counter(std::move(rows));
    bool ok = true;
    bool ended = false;
    // One inflate step into the window; false on a stream error (a stream that stops short
    // among them, once its input is all in) or a row that does not fit.
    const auto step = [&] {
        z.next_out = window.data();
        z.avail_out = uInt(window.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            return false;
        ended = status == Z_STREAM_END;
        return counter.take(window.data(), qint64(window.size() - z.avail_out));
    };
    for (size_t piece = 0; ok && piece < pieces.size(); ++piece) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(pieces[piece].data()));
        z.avail_in = uInt(pieces[piece].size());
        // Bytes after the end of the stream are refused.
        while (ok && z.avail_in > 0)
            ok = !ended && step();
    }
    // What the stream still holds once its input is all in.
    while (ok && !ended)
        ok = step();
    inflateEnd(&z);
    return ok && ended && counter.complete();
}

} // namespace

Verdict check(const QByteArray &png, Header *header)
{
    if (!hasPngSignature(png))
        return Verdict::Undecided;

    bool sound = true;
    bool seenHeader = false;
    bool interlaced = false;
    bool seenPalette = false;
    bool seenEnd = false;
    int paletteEntries = 0;
    enum { BeforeData, InData, AfterData } data = BeforeData;
    std::vector<QByteArrayView> pieces;
    const WalkEnd end = walkChunks(png, [&](const Chunk &chunk) {
        if (!sound)
            return;
        const QByteArrayView type = chunk.type;
        const quint32 crc = readBigEndian32(png, chunk.offset + 8 + chunk.length);
        const quint32 actual = quint32(libdeflate_crc32(0, png.constData() + chunk.offset + 4, size_t(chunk.length + 4)));
        if (crc != actual || !isLetter(type[0]) || !isLetter(type[1]) || !isLetter(type[2]) || !isLetter(type[3])) {
            sound = false;
            return;
        }
        if (!seenHeader) {
            if (type != "IHDR" || chunk.length != 13) {
                sound = false;
                return;
            }
            seenHeader = true;
            const QByteArray ihdr(chunk.data, 13);
            const qint64 width = readBigEndian32(ihdr, 0);
            const qint64 height = readBigEndian32(ihdr, 4);
            header->size = QSize(int(std::min(width, kMaxSide)), int(std::min(height, kMaxSide)));
            header->bitDepth = uchar(ihdr[8]);
            header->colourType = uchar(ihdr[9]);
            interlaced = uchar(ihdr[12]) == 1;
            sound = width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide
                    && validDepth(header->colourType, header->bitDepth) && ihdr[10] == 0 && ihdr[11] == 0
                    && uchar(ihdr[12]) <= 1;
            return;
        }
        if (type == "IDAT") {
            sound = data != AfterData && (seenPalette || header->colourType != 3);
            data = InData;
            pieces.push_back(QByteArrayView(chunk.data, chunk.length));
            return;
        }
        if (data == InData)
            data = AfterData;
        if (type == "PLTE") {
            paletteEntries = int(chunk.length / 3);
            sound = !seenPalette && data == BeforeData && chunk.length % 3 == 0 && paletteEntries >= 1
                    && paletteEntries <= 256 && header->colourType != 0 && header->colourType != 4
                    && (header->colourType != 3 || paletteEntries <= (1 << header->bitDepth));
            seenPalette = true;
            return;
        }
        if (type == "IEND") {
            seenEnd = chunk.length == 0;
            sound = seenEnd;
            return;
        }
        // Any other critical chunk is one the reader refuses.
        sound = type[0] >= 'a';
    });
    if (!sound || end != WalkEnd::Iend || !seenEnd || data == BeforeData)
        return Verdict::Undecided;

    // The reader's own limits: the pixel limit, its allocation limit and what a QImage can hold,
    // at the most a decoded pixel can take (8 bytes for 16 bits per channel).
    const qint64 width = header->size.width();
    const qint64 height = header->size.height();
    const qint64 bytesPerPixel = header->bitDepth == 16 ? 8 : 4;
    const qint64 limit = qint64(QImageReader::allocationLimit()) << 20;
    if (width * height > ImageCodecs::kMaxPixels || width * bytesPerPixel > INT_MAX / 2
        || (limit > 0 && width * height * bytesPerPixel > limit))
        return Verdict::Undecided;

    return imageDataInflates(pieces, rowsOf(*header, interlaced)) ? Verdict::Decodes : Verdict::Undecided;
}

QImage::Format decodedFormat(const Header &header)
{
    const bool deep = header.bitDepth == 16;
    switch (header.colourType) {
    case 0:
        return deep ? QImage::Format_Grayscale16 : header.bitDepth == 1 ? QImage::Format_Mono : QImage::Format_Grayscale8;
    case 2:
        return deep ? QImage::Format_RGBX64 : QImage::Format_RGB32;
    case 3:
        return header.bitDepth == 1 ? QImage::Format_Mono : QImage::Format_Indexed8;
    case 4:
    case 6:
        return deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32;
    default:
        return QImage::Format_Invalid;
    }
}

} // namespace PngCheck
