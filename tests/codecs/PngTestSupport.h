#pragma once

// PNG chunk reading and building, and checks of PNG bytes with independent tools, shared by the
// PNG encoder and optimiser tests.

#include "Fixtures.h"

#include <QList>
#include <QTemporaryDir>
#include <QtEndian>

#include <libdeflate.h>

#include <gtest/gtest.h>

namespace pngtest {

struct Chunk
{
    QByteArray type;
    QByteArray data;
};

inline const QByteArray kSignature("\x89PNG\r\n\x1a\n", 8);

// The chunks up to and including IEND; *trailing receives the bytes after it.
inline QList<Chunk> chunks(const QByteArray &png, QByteArray *trailing = nullptr)
{
    QList<Chunk> out;
    qsizetype offset = 8;
    while (png.startsWith(kSignature) && png.size() - offset >= 12) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + offset);
        if (length > png.size() - offset - 12)
            break;
        out.append({png.mid(offset + 4, 4), png.mid(offset + 8, length)});
        offset += length + 12;
        if (out.last().type == "IEND")
            break;
    }
    if (trailing)
        *trailing = png.mid(offset);
    return out;
}

inline QByteArrayList chunkTypes(const QByteArray &png)
{
    QByteArrayList types;
    for (const Chunk &c : chunks(png))
        types.append(c.type);
    return types;
}

inline int colourType(const QByteArray &png) { return png.size() > 25 ? uchar(png[25]) : -1; }
inline int bitDepth(const QByteArray &png) { return png.size() > 24 ? uchar(png[24]) : -1; }

// A zlib stream of data from libdeflate at `level`.
inline QByteArray zlibCompress(const QByteArray &data, int level)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    QByteArray out(qsizetype(libdeflate_zlib_compress_bound(c, size_t(data.size()))), Qt::Uninitialized);
    out.truncate(qsizetype(libdeflate_zlib_compress(c, data.constData(), size_t(data.size()), out.data(),
                                                    size_t(out.size()))));
    libdeflate_free_compressor(c);
    return out;
}

inline QByteArray chunkBytes(const QByteArray &type, const QByteArray &data)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(quint32(data.size()), out.data());
    out += type + data;
    const QByteArray body = type + data;
    char crc[4];
    qToBigEndian(quint32(libdeflate_crc32(0, body.constData(), size_t(body.size()))), crc);
    return out + QByteArray(crc, 4);
}

inline QByteArray assemble(const QList<Chunk> &list)
{
    QByteArray out = kSignature;
    for (const Chunk &c : list)
        out += chunkBytes(c.type, c.data);
    return out;
}

// Runs pngcheck on the bytes; an empty string means it found no fault.
inline QString pngcheckFault(const QByteArray &png)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("check.png"));
    if (!fixtures::writeFile(path, png))
        return QStringLiteral("could not write %1").arg(path);
    QString output;
    const int status = fixtures::runTool(QStringLiteral("pngcheck"), {QStringLiteral("-v"), path}, &output);
    return status == 0 ? QString() : output;
}

// The pixels as ImageMagick decodes them, as 16-bit big-endian RGBA samples.
inline QByteArray imageMagickRgba16(const QByteArray &png)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.png"));
    const QString out = dir.filePath(QStringLiteral("out.rgba"));
    if (!fixtures::writeFile(in, png)
        || fixtures::runTool(QStringLiteral("convert"),
                             {in, QStringLiteral("-depth"), QStringLiteral("16"), QStringLiteral("-endian"),
                              QStringLiteral("MSB"), QStringLiteral("rgba:") + out})
            != 0)
        return {};
    return fixtures::readFile(out);
}

// The image as 16-bit big-endian RGBA samples, straight alpha, for comparison with the above.
inline QByteArray rgba16(const QImage &image)
{
    const QImage deep = image.convertToFormat(QImage::Format_RGBA64);
    QByteArray out;
    out.reserve(qsizetype(deep.width()) * deep.height() * 8);
    for (int y = 0; y < deep.height(); ++y) {
        const auto *samples = reinterpret_cast<const quint16 *>(deep.constScanLine(y));
        for (int i = 0; i < deep.width() * 4; ++i) {
            char be[2];
            qToBigEndian(samples[i], be);
            out.append(be, 2);
        }
    }
    return out;
}

// A valid PNG that pngcheck accepts and ImageMagick decodes to exactly `expected`.
inline void expectValidPngOf(const QByteArray &png, const QImage &expected)
{
    ASSERT_FALSE(png.isEmpty());
    EXPECT_EQ(pngcheckFault(png), QString());
    const QByteArray decoded = imageMagickRgba16(png);
    EXPECT_EQ(decoded.size(), qsizetype(expected.width()) * expected.height() * 8);
    EXPECT_TRUE(decoded == rgba16(expected)) << "ImageMagick decodes other pixels";
}

} // namespace pngtest
