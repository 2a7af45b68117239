// Telling that Qt's reader decodes a PNG without decoding it: whatever the check passes, the reader
// and pngcheck accept with the same pixels; what it cannot vouch for it leaves to the reader.

#include "codecs/PngCheck.h"

#include "Fixtures.h"
#include "PngTestSupport.h"

#include <QImage>
#include <QtEndian>

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <functional>

using namespace fixtures;
using namespace pngtest;

namespace {

QByteArray qtPng(const QImage &image)
{
    return qtEncoded(image, "png");
}

// Writes the value as four big-endian bytes, the byte order of every PNG integer; 37 gives 00 00
// 00 25.
QByteArray be32(quint32 value)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(value, out.data());
    return out;
}

// Builds the 13-byte IHDR payload: width, height, bit depth, colour type, two zero bytes for the
// compression and filter methods, then the interlace flag; ihdr(37, 23, 8, 2, 0) is a plain 8-bit
// RGB header.
QByteArray ihdr(quint32 width, quint32 height, int depth, int colourType, int interlace)
{
    return be32(width) + be32(height) + QByteArray(1, char(depth)) + QByteArray(1, char(colourType))
           + QByteArray(2, '\0') + QByteArray(1, char(interlace));
}

// The image data of a PNG, concatenated and inflated.
QByteArray filteredRows(const QByteArray &png, qsizetype expected)
{
    // A zlib stream may be split over several IDAT chunks, so their payloads are joined in file
    // order before inflating.
    QByteArray stream;
    for (const Chunk &c : chunks(png))
        if (c.type == "IDAT")
            stream += c.data;
    // The 1024 spare bytes let a stream slightly longer than expected still inflate and report its
    // real size, so the caller's size comparison catches it rather than libdeflate failing for
    // lack of space.
    QByteArray out(expected + 1024, Qt::Uninitialized);
    size_t size = 0;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const libdeflate_result r = libdeflate_zlib_decompress(d, stream.constData(), size_t(stream.size()), out.data(),
                                                           size_t(out.size()), &size);
    libdeflate_free_decompressor(d);
    // Any inflate failure gives an empty array, which can never equal a nonzero expected size.
    return r == LIBDEFLATE_SUCCESS ? out.left(qsizetype(size)) : QByteArray();
}

// The PNG with its image data replaced by one IDAT chunk holding `stream`.
QByteArray withImageData(const QByteArray &png, const QByteArray &stream)
{
    // Every chunk other than IDAT keeps its place; the first IDAT becomes the new stream, and each
    // later IDAT is dropped. A PNG without IDAT gets no image data at all.
    QList<Chunk> out;
    bool placed = false;
    for (const Chunk &c : chunks(png)) {
        if (c.type != "IDAT") {
            out.append(c);
        } else if (!placed) {
            out.append({"IDAT", stream});
            placed = true;
        }
    }
    return assemble(out);
}

// An 8-bit RGB image written with Adam7 interlacing, every row unfiltered.
QByteArray interlacedRgb(const QImage &image)
{
    // RGB888 stores three bytes per pixel with no padding between pixels, so a pixel's bytes can
    // be copied straight from the scanline.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    struct Pass
    {
        int x0, y0, dx, dy;
    };
    // The seven Adam7 passes, each as first column, first row, column step and row step.
    const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    QByteArray raw;
    for (const Pass &p : passes) {
        // A pass whose first column lies beyond the width has no pixels, and so no rows and no
        // filter bytes. A pass whose first row lies below the height gets none through the row
        // loop. For 3 x 2 only passes 1, 4, 6 and 7 write rows: pixel 0; pixel 2; pixel 1; then
        // row 1 with pixels 0 to 2.
        if (p.x0 >= rgb.width())
            continue;
        for (int y = p.y0; y < rgb.height(); y += p.dy) {
            // Filter type 0 (None) opens each row of the pass.
            raw.append('\0');
            for (int x = p.x0; x < rgb.width(); x += p.dx)
                raw.append(reinterpret_cast<const char *>(rgb.constScanLine(y)) + 3 * x, 3);
        }
    }
    // Bit depth 8, colour type 2 (RGB), interlace method 1 (Adam7).
    return assemble({{"IHDR", ihdr(quint32(rgb.width()), quint32(rgb.height()), 8, 2, 1)},
                     {"IDAT", zlibCompress(raw, 6)},
                     {"IEND", {}}});
}

struct Case
{
    const char *name;
    std::function<QByteArray()> make;
    bool decodes;        // the check vouches for the file
    // Left null by every case the check must not vouch for; a null image skips the pixel
    // comparison.
    QImage pixels = {};  // what the reader must then deliver, when given
};

} // namespace

TEST(PngCheckTest, WhatTheCheckPassesTheReaderDecodesAndNothingElseIsVouchedFor)
{
    // Odd sizes make the rows of every pass and the bit-packed formats end mid-byte or mid-step;
    // RGB32 has Qt write 8-bit RGB.
    const QImage photo = makeTestImage(37, 23, false, 5).convertToFormat(QImage::Format_RGB32);
    const QImage alpha = makeTestImage(37, 23, true, 6).convertToFormat(QImage::Format_ARGB32);
    const QByteArray rgb = qtPng(photo);
    // 23 rows of one filter byte plus 37 × 3 samples: 23 × 112 = 2576 bytes.
    const qsizetype rgbRows = qsizetype(23) * (1 + 37 * 3);
    const QByteArray rows = filteredRows(rgb, rgbRows);
    ASSERT_EQ(rows.size(), rgbRows) << "Qt wrote no 8-bit RGB PNG";
    const QList<Chunk> parts = chunks(rgb);

    // The chunks of rgb with `change` applied to the chunk list.
    const auto edited = [&](const std::function<void(QList<Chunk> &)> &change) {
        // Each case edits its own copy, so no edit leaks into another case.
        QList<Chunk> list = parts;
        change(list);
        return assemble(list);
    };
    // Gives the position of the first chunk of that type, or -1 when there is none.
    const auto indexOf = [](const QList<Chunk> &list, const char *type) {
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list[i].type == type)
                return i;
        return qsizetype(-1);
    };
    // rgb (with a text chunk for "tEXt") with the first data byte of the chunk flipped, its CRC as it was.
    const auto corruptChunk = [&](const char *type) {
        QByteArray png = edited([&](QList<Chunk> &list) {
            // Qt's file holds no text chunk, so one is placed after IHDR to have a chunk to
            // corrupt.
            if (QByteArray(type) == "tEXt")
                list.insert(1, {"tEXt", QByteArray("Comment\0a comment", 17)});
        });
        // The first match of the type in the file gives where the type starts; the chunk data
        // begins four bytes later, so the flipped byte lies under the CRC, which no longer
        // matches.
        const qsizetype at = png.indexOf(type);
        png[at + 4] = char(png[at + 4] ^ 0x01);
        return png;
    };

    const Case cases[] = {
        // Files the reader decodes.
        {"8-bit RGB", [&] { return rgb; }, true, photo},
        {"8-bit RGBA", [&] { return qtPng(alpha); }, true, alpha},
        {"8-bit grey", [&] { return qtPng(photo.convertToFormat(QImage::Format_Grayscale8)); }, true,
         photo.convertToFormat(QImage::Format_Grayscale8)},
        {"16-bit grey", [&] { return qtPng(photo.convertToFormat(QImage::Format_Grayscale16)); }, true,
         photo.convertToFormat(QImage::Format_Grayscale16)},
        {"16-bit RGBA", [&] { return qtPng(alpha.convertToFormat(QImage::Format_RGBA64)); }, true,
         alpha.convertToFormat(QImage::Format_RGBA64)},
        {"8-bit palette", [&] { return qtPng(photo.convertToFormat(QImage::Format_Indexed8)); }, true,
         photo.convertToFormat(QImage::Format_Indexed8)},
        {"1-bit palette", [&] { return qtPng(photo.convertToFormat(QImage::Format_Mono)); }, true,
         photo.convertToFormat(QImage::Format_Mono)},
        {"Adam7 interlaced", [&] { return interlacedRgb(photo); }, true, photo},
        {"Adam7 interlaced, 1 x 1", [&] { return interlacedRgb(photo.copy(0, 0, 1, 1)); }, true, photo.copy(0, 0, 1, 1)},
        {"Adam7 interlaced, 3 x 2", [&] { return interlacedRgb(photo.copy(0, 0, 3, 2)); }, true, photo.copy(0, 0, 3, 2)},
        {"image data in one-byte chunks",
         [&] {
             const QByteArray stream = zlibCompress(rows, 6);
             return edited([&](QList<Chunk> &list) {
                 const qsizetype at = indexOf(list, "IDAT");
                 list.removeAt(at);
                 // Inserting from the last byte backwards at one fixed index leaves the one-byte
                 // chunks in stream order.
                 for (qsizetype i = stream.size() - 1; i >= 0; --i)
                     list.insert(at, {"IDAT", stream.mid(i, 1)});
             });
         },
         true, photo},
        {"empty image-data chunks around the data",
         [&] {
             return edited([&](QList<Chunk> &list) {
                 const qsizetype at = indexOf(list, "IDAT");
                 // The chunk after the data is inserted first, so `at` still points at the
                 // original IDAT when the chunk before it goes in.
                 list.insert(at + 1, {"IDAT", {}});
                 list.insert(at, {"IDAT", {}});
             });
         },
         true, photo},
        {"text and an unknown ancillary chunk",
         [&] {
             return edited([&](QList<Chunk> &list) {
                 list.insert(1, {"tEXt", QByteArray("Comment\0a comment", 17)});
                 // Both go in at index 1, so the unknown chunk comes first, then the text, both
                 // ahead of the image data; its lowercase first letter marks it ancillary.
                 list.insert(1, {"vpAg", QByteArray(9, '\0')});
             });
         },
         true, photo},

        // Files only the reader can judge.
        {"image-data CRC wrong", [&] { return corruptChunk("IDAT"); }, false},
        {"ancillary CRC wrong", [&] { return corruptChunk("tEXt"); }, false},
        {"stream cut short", [&] { return withImageData(rgb, zlibCompress(rows, 6).chopped(9)); }, false},
        {"end chunk missing", [&] { return rgb.chopped(12); }, false},
        {"unknown filter type",
         [&] {
             QByteArray bad = rows;
             // Offset 5 × 112 = 560 is the filter byte of row 5; filter types run from 0 to 4, so
             // 5 is undefined.
             bad[(1 + 37 * 3) * 5] = char(5);
             return withImageData(rgb, zlibCompress(bad, 6));
         },
         false},
        {"data after the stream", [&] { return withImageData(rgb, zlibCompress(rows, 6) + QByteArray(3, 'x')); }, false},
        {"one row too many",
         [&] { return withImageData(rgb, zlibCompress(rows + rows.left(1 + 37 * 3), 6)); }, false},
        {"one row too few", [&] { return withImageData(rgb, zlibCompress(rows.chopped(1 + 37 * 3), 6)); }, false},
        {"one byte too few", [&] { return withImageData(rgb, zlibCompress(rows.chopped(1), 6)); }, false},
        {"stream checksum wrong",
         [&] {
             QByteArray stream = zlibCompress(rows, 6);
             // The last byte of a zlib stream belongs to its Adler-32, so the inflated data stays
             // intact and only the checksum disagrees.
             stream[stream.size() - 1] = char(stream[stream.size() - 1] ^ 0x5a);
             return withImageData(rgb, stream);
         },
         false},
        {"unknown critical chunk",
         [&] { return edited([&](QList<Chunk> &list) { list.insert(1, {"CRIT", QByteArray(4, '\0')}); }); }, false},
        {"palette image without its palette",
         [&] {
             const QByteArray palette = qtPng(photo.convertToFormat(QImage::Format_Indexed8));
             QList<Chunk> list = chunks(palette);
             // A palette image without PLTE has indices that point at no colours.
             list.removeAt(indexOf(list, "PLTE"));
             return assemble(list);
         },
         false},
        {"no image data",
         [&] { return edited([&](QList<Chunk> &list) { list.removeAt(indexOf(list, "IDAT")); }); }, false},
        {"image data split by another chunk",
         [&] {
             const QByteArray stream = zlibCompress(rows, 6);
             return edited([&](QList<Chunk> &list) {
                 const qsizetype at = indexOf(list, "IDAT");
                 // The data is split into its first ten bytes and the rest, with a text chunk in
                 // between, so the IDAT chunks are not consecutive.
                 list[at].data = stream.left(10);
                 list.insert(at + 1, {"tEXt", QByteArray("Comment\0x", 9)});
                 list.insert(at + 2, {"IDAT", stream.mid(10)});
             });
         },
         false},
        {"invalid bit depth",
         [&] { return edited([&](QList<Chunk> &list) { list[0].data = ihdr(37, 23, 3, 2, 0); }); }, false},
        {"above the pixel limit",
         [&] { return edited([&](QList<Chunk> &list) { list[0].data = ihdr(30000, 20000, 8, 2, 0); }); }, false},
        {"no signature", [&] { return rgb.mid(8); }, false},
    };

    const bool havePngcheck = haveTool(QStringLiteral("pngcheck"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray png = c.make();
        PngCheck::Header header;
        const PngCheck::Verdict verdict = PngCheck::check(png, &header);
        // Any verdict other than Decodes counts as not vouching for the file.
        EXPECT_EQ(verdict == PngCheck::Verdict::Decodes, c.decodes);
        // Files the check does not vouch for are left to the reader, so nothing is asserted about
        // them.
        if (verdict != PngCheck::Verdict::Decodes)
            continue;
        const QImage decoded = QImage::fromData(png, "PNG");
        ASSERT_FALSE(decoded.isNull()) << "the reader refuses a file the check vouched for";
        // The size the check reads from the header must match what the reader delivers.
        EXPECT_EQ(header.size, decoded.size());
        if (!c.pixels.isNull())
            EXPECT_EQ(maxChannelDifference(decoded, c.pixels), 0);
        if (havePngcheck)
            EXPECT_EQ(pngcheckFault(png), QString());
    }
}

// The format a PNG's header promises is the one Qt's reader decodes it into, for every layout a
// writer gives: the memory a decode or a pass-through is admitted at follows from it.
TEST(PngCheckTest, TheHeadersFormatIsTheOneTheReaderDecodesInto)
{
    const QImage photo = makeTestImage(40, 24, true, 5);
    QImage grey16(40, 24, QImage::Format_Grayscale16);
    for (int y = 0; y < grey16.height(); ++y)
        for (int x = 0; x < grey16.width(); ++x)
            reinterpret_cast<quint16 *>(grey16.scanLine(y))[x] = quint16(x * 1601 + y * 37);
    const struct
    {
        const char *name;
        QImage image;
    } cases[] = {
        {"RGB", photo.convertToFormat(QImage::Format_RGB32)},
        {"RGBA", photo},
        {"palette", photo.convertToFormat(QImage::Format_Indexed8)},
        {"grey", photo.convertToFormat(QImage::Format_Grayscale8)},
        {"grey 16", grey16},
        {"RGBA 16", photo.convertToFormat(QImage::Format_RGBA64)},
        {"RGB 16", photo.convertToFormat(QImage::Format_RGBX64)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray png = qtPng(c.image);
        PngCheck::Header header;
        ASSERT_EQ(PngCheck::check(png, &header), PngCheck::Verdict::Decodes);
        // The format the check predicts from the header alone must equal the format Qt decodes the
        // same bytes into.
        EXPECT_EQ(PngCheck::decodedFormat(header), QImage::fromData(png, "PNG").format())
            << "bit depth " << header.bitDepth << ", colour type " << header.colourType;
    }
}
