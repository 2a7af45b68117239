/*
 * Tests of the WebP encoders in ImageCodecs: each output is split into its RIFF chunk codes to see
 * whether it is lossy or lossless and whether it has an alpha chunk, checked with webpinfo where
 * that tool is installed, and decoded with libwebp's own decoder to compare pixels with the input.
 * The helpers at the top do the chunk listing, the decoding and the tool check for all the tests.
 * Further tests pin down how quality values are handled, that the bytes match libwebp's simple
 * interface, and that failures give empty arrays.
 */
#include "codecs/ImageCodecs.h"
#include "Fixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <webp/decode.h>
#include <webp/encode.h>

using namespace fixtures;

namespace {

// Four-character codes of the chunks inside the RIFF container.
QList<QByteArray> riffChunks(const QByteArray &webp)
{
    QList<QByteArray> chunks;
    // A WebP file opens with a 12-byte header: "RIFF", a 4-byte size, then "WEBP". Anything
    // shorter or different yields an empty list, so every later chunk check fails.
    if (webp.size() < 12 || !webp.startsWith("RIFF") || webp.mid(8, 4) != "WEBP")
        return chunks;
    qsizetype pos = 12;
    while (pos + 8 <= webp.size()) {
        const auto *p = reinterpret_cast<const uchar *>(webp.constData() + pos + 4);
        // Each chunk size is a little-endian 32-bit value after the four-character code. For
        // example, bytes 0a 00 00 00 give 10.
        const quint32 size = p[0] | (p[1] << 8) | (p[2] << 16) | (quint32(p[3]) << 24);
        chunks.append(webp.mid(pos, 4));
        // Payloads are padded to an even length, so a 9-byte chunk advances 8 + 9 + 1 = 18 bytes.
        // The loop stops once fewer than 8 bytes remain for a chunk header.
        pos += 8 + size + (size & 1);
    }
    return chunks;
}

// libwebp's own decoder, straight RGBA.
QImage decodeRgba(const QByteArray &webp)
{
    int w = 0, h = 0;
    // libwebp allocates the pixel buffer and returns null when decoding fails; the caller then
    // gets a null QImage.
    uint8_t *pixels = WebPDecodeRGBA(reinterpret_cast<const uint8_t *>(webp.constData()), size_t(webp.size()), &w, &h);
    if (!pixels)
        return {};
    // This QImage only wraps libwebp's buffer, and that buffer is freed on the next line. The copy
    // is what keeps the pixels alive after that.
    const QImage image = QImage(pixels, w, h, w * 4, QImage::Format_RGBA8888).copy();
    WebPFree(pixels);
    return image;
}

bool webpinfoAccepts(const QByteArray &webp)
{
    // Where webpinfo is not installed, the check passes, so the test still runs on machines
    // without the tool.
    if (!haveTool("webpinfo"))
        return true;
    QTemporaryDir dir;
    const QString path = dir.filePath("out.webp");
    // A failed write also counts as a rejection; otherwise, webpinfo's exit status 0 means the
    // file was accepted.
    return writeFile(path, webp) && runTool("webpinfo", {"-quiet", path}) == 0;
}

// Transparency from fully clear to opaque, stored premultiplied.
QImage premultipliedWithClearPixels()
{
    QImage image = makeTestImage(48, 32, true, 11);
    // Clearing the top row makes premultiplied storage hold zeroed colour there. The lossless test
    // must then bring those pixels back exactly.
    for (int x = 0; x < image.width(); ++x)
        image.setPixelColor(x, 0, QColor(0, 0, 0, 0));
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

TEST(WebpEncode, LossyChunksFollowTransparency)
{
    struct Case
    {
        const char *name;
        QImage image;
        bool alphaChunk;
    };
    const QImage rgba = makeTestImage(64, 40, true, 2);
    // An ALPH chunk is expected only where pixels are actually transparent; an opaque image in a
    // format with an alpha channel must not get one.
    const Case cases[] = {
        {"opaque RGB32", makeTestImage(64, 40, false, 2, QImage::Format_RGB32), false},
        {"opaque RGBA8888", makeTestImage(64, 40, false, 2), false},
        {"transparent RGBA8888", rgba, true},
        {"transparent premultiplied", rgba.convertToFormat(QImage::Format_ARGB32_Premultiplied), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray webp = ImageCodecs::writeWebP(c.image, 80);
        const QList<QByteArray> chunks = riffChunks(webp);
        EXPECT_TRUE(chunks.contains("VP8 "));
        EXPECT_FALSE(chunks.contains("VP8L"));
        EXPECT_EQ(chunks.contains("ALPH"), c.alphaChunk);
        EXPECT_TRUE(webpinfoAccepts(webp));

        const QImage decoded = decodeRgba(webp);
        ASSERT_EQ(decoded.size(), c.image.size());
        // Lossy output at quality 80 may differ from the input by up to 64 in any channel.
        EXPECT_LE(maxChannelDifference(decoded, c.image), 64);
    }
}

TEST(WebpEncode, QualityOutOfRange)
{
    const QImage image = makeTestImage(48, 48, false, 9);
    // Quality -1 must give the same bytes as 75, while 101 gives an empty array.
    EXPECT_EQ(ImageCodecs::writeWebP(image, -1), ImageCodecs::writeWebP(image, 75));
    EXPECT_TRUE(ImageCodecs::writeWebP(image, 101).isEmpty());

    // On this image, output size must rise strictly from quality 10 to 50 to 95.
    const qsizetype low = ImageCodecs::writeWebP(image, 10).size();
    const qsizetype mid = ImageCodecs::writeWebP(image, 50).size();
    const qsizetype high = ImageCodecs::writeWebP(image, 95).size();
    EXPECT_GT(low, 0);
    EXPECT_LT(low, mid);
    EXPECT_LT(mid, high);
}

TEST(WebpEncode, LosslessRoundTripsExactly)
{
    struct Case
    {
        const char *name;
        QImage image;
    };
    const Case cases[] = {
        {"premultiplied with clear pixels", premultipliedWithClearPixels()},
        {"straight RGBA8888", makeTestImage(37, 23, true, 4)},
        {"opaque RGB32", makeTestImage(37, 23, false, 4, QImage::Format_RGB32)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray webp = ImageCodecs::writeWebPLossless(c.image);
        const QList<QByteArray> chunks = riffChunks(webp);
        EXPECT_TRUE(chunks.contains("VP8L"));
        EXPECT_FALSE(chunks.contains("VP8 "));
        EXPECT_TRUE(webpinfoAccepts(webp));
        // The decoder returns straight RGBA, so the expected image is the input converted to
        // RGBA8888; premultiplied input must come back with exact straight values.
        EXPECT_EQ(decodeRgba(webp), c.image.convertToFormat(QImage::Format_RGBA8888));
    }
}

// The encoders run the library with a second thread; the bytes must be those of its
// single-threaded simple interface on the same pixels.
TEST(WebpEncode, BytesEqualTheSimpleInterfaceOnLargeImages)
{
    const struct
    {
        const char *label;
        QImage image; // RGBA8888 or RGB888, as the encoders hand them to the library
    } cases[] = {
        {"photo-like", makePhotoLikeImage(1024, 768, 5).convertToFormat(QImage::Format_RGB888)},
        {"screenshot-like", makeScreenshotLikeImage(1280, 720, 6).convertToFormat(QImage::Format_RGB888)},
        {"alpha", makeTestImage(900, 700, true, 7)},
    };
    // Copies the encoder output into a QByteArray and releases libwebp's buffer, so each
    // comparison leaves nothing allocated.
    const auto take = [](uint8_t *output, size_t size) {
        QByteArray bytes(reinterpret_cast<const char *>(output), qsizetype(size));
        WebPFree(output);
        return bytes;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QImage &in = c.image;
        const bool rgba = in.format() == QImage::Format_RGBA8888;
        // The stride comes from bytesPerLine, so padded Qt rows are passed to the library as they
        // are stored.
        const int stride = int(in.bytesPerLine());
        for (const int quality : {10, 80, 99}) {
            uint8_t *output = nullptr;
            const size_t size = rgba ? WebPEncodeRGBA(in.constBits(), in.width(), in.height(), stride, float(quality), &output)
                                     : WebPEncodeRGB(in.constBits(), in.width(), in.height(), stride, float(quality), &output);
            EXPECT_TRUE(ImageCodecs::writeWebP(in, quality) == take(output, size)) << "quality " << quality;
        }
        uint8_t *output = nullptr;
        const size_t size = rgba ? WebPEncodeLosslessRGBA(in.constBits(), in.width(), in.height(), stride, &output)
                                 : WebPEncodeLosslessRGB(in.constBits(), in.width(), in.height(), stride, &output);
        EXPECT_TRUE(ImageCodecs::writeWebPLossless(in) == take(output, size)) << "lossless";
    }
}

TEST(WebpEncode, FailuresGiveEmptyArrays)
{
    EXPECT_TRUE(ImageCodecs::writeWebP(QImage(), 80).isEmpty());
    EXPECT_TRUE(ImageCodecs::writeWebPLossless(QImage()).isEmpty());
    // WebP sides stop at 16383 pixels.
    QImage tooWide(16384, 1, QImage::Format_RGB888);
    tooWide.fill(Qt::white);
    EXPECT_TRUE(ImageCodecs::writeWebP(tooWide, 80).isEmpty());
    EXPECT_TRUE(ImageCodecs::writeWebPLossless(tooWide).isEmpty());
}
