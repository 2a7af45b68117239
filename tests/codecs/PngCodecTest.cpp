/*
 * Checks what the lossless, lossy and perceptual PNG writers produce: that empty input gives no
 * bytes, and which colour type and bit depth each writer picks. It also checks the colour chunks
 * or ICC profile written for a colour space, and that Qt, ImageMagick and pngcheck read back the
 * intended pixels. The helpers in the anonymous namespace build source images with known sample
 * values and pick the chunks of the output apart. Each test writes with ImageCodecs, then compares
 * the result with the source or with an independent decode.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/PngOptimizer.h"
#include "PngTestSupport.h"
#include "codecs/ZopfliPng.h"

#include <QColorSpace>
#include <QColorTransform>

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <random>

using namespace pngtest;

namespace {

QImage deepImage(int width, int height, QImage::Format format)
{
    // Samples are set in RGBA64 and only then converted, so every format starts from the same
    // 16-bit values.
    QImage image(width, height, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            // Values no 8-bit sample can hold, so a writer that drops to 8 bits is caught.
            line[x] = QRgba64::fromRgba64(quint16(x * 1031 + 7), quint16(y * 977 + 3), quint16((x * y * 13) + 1),
                                          quint16(65535 - x * 211));
    }
    return image.convertToFormat(format);
}

QImage grey16Image(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale16);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = quint16(x * 1283 + y * 61 + 1);
    }
    return image;
}

QImage grey8Image(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((x * 7 + y * 3) % 256);
    return image;
}

QImage monoImage(int width, int height)
{
    QImage image(width, height, QImage::Format_Mono);
    // An explicit table fixes index 0 as black and 1 as white; the pattern below gives stripes
    // three pixels wide and two tall.
    image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, ((x / 3) + (y / 2)) % 2);
    return image;
}

QImage noiseImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    // The fixed seed gives the same noise on every run. Every fourth byte, the alpha, is 255, so
    // only the colour is random.
    std::mt19937 rng(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x)
            image.scanLine(y)[x] = x % 4 == 3 ? 255 : uchar(rng());
    return image;
}

QImage withColorSpace(QImage image, const QColorSpace &colorSpace)
{
    // The image is taken by value, so the caller's image keeps its colour space.
    image.setColorSpace(colorSpace);
    return image;
}

// A PNG of `image` with `extra` inserted right after IHDR, decoded again by Qt's PNG reader.
QImage readBackWithChunk(const QImage &image, const Chunk &extra)
{
    QList<Chunk> list = chunks(ImageCodecs::writePngLossless(image));
    // Index 1 puts the chunk right after IHDR, where colour chunks must come before PLTE and IDAT.
    list.insert(1, extra);
    return QImage::fromData(assemble(list), "PNG");
}

QByteArray imageData(const QByteArray &png)
{
    QByteArray data;
    for (const Chunk &c : chunks(png))
        if (c.type == "IDAT")
            data += c.data;
    return data;
}

QByteArray inflate(const QByteArray &zlib, qsizetype capacity)
{
    // The output must fit in `capacity`, or libdeflate reports a failure and the result is empty.
    QByteArray out(capacity, Qt::Uninitialized);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t size = 0;
    const auto result = libdeflate_zlib_decompress(d, zlib.constData(), size_t(zlib.size()), out.data(),
                                                   size_t(out.size()), &size);
    libdeflate_free_decompressor(d);
    return result == LIBDEFLATE_SUCCESS ? out.left(qsizetype(size)) : QByteArray();
}

// The profile bytes of an iCCP chunk, and its name.
QByteArray iccpProfile(const QByteArray &png, QByteArray *name)
{
    for (const Chunk &c : chunks(png)) {
        if (c.type != "iCCP")
            continue;
        // iCCP holds the profile name, a NUL, one compression-method byte, then the zlib stream,
        // which therefore starts at nul + 2.
        const qsizetype nul = c.data.indexOf('\0');
        *name = c.data.left(nul);
        // Profiles up to 1 MiB are read back; a larger one fails to inflate and gives an empty
        // result.
        return inflate(c.data.mid(nul + 2), 1 << 20);
    }
    // With no iCCP chunk the result is empty and `name` is left unchanged.
    return {};
}

} // namespace

TEST(PngCodec, NullOrEmptyImageGivesEmptyBytes)
{
    // A null image, a 0 x 0 image and an image of zero width with nonzero height.
    for (const QImage &image : {QImage(), QImage(0, 0, QImage::Format_RGBA8888), QImage(0, 5, QImage::Format_RGB32)}) {
        EXPECT_TRUE(ImageCodecs::writePngLossless(image).isEmpty());
        EXPECT_TRUE(ImageCodecs::writePngLossy(image, 80).isEmpty());
        EXPECT_TRUE(ImageCodecs::writePngPerceptual(image).isEmpty());
    }
}

TEST(PngCodec, LosslessDecodesToTheSamePixelsInTheSmallestType)
{
    struct Case
    {
        const char *name;
        QImage image;
        int colourType; // as LodePNG's automatic choice should pick it
        int bitDepth;   // -1: any
    };
    const Case cases[] = {
        {"rgba8 photo", fixtures::makeTestImage(48, 32, true), 6, 8},
        {"rgb32 photo", fixtures::makeTestImage(48, 32, false, 2, QImage::Format_RGB32), 2, 8},
        {"argb32 photo", fixtures::makeTestImage(40, 30, true, 3, QImage::Format_ARGB32), 6, 8},
        {"grey8", grey8Image(40, 24), 0, 8},
        {"mono", monoImage(37, 11), 0, 1},
        {"indexed flat", fixtures::makeFlatImage(40, 40).convertToFormat(QImage::Format_Indexed8), 3, -1},
        {"grey16 genuine", grey16Image(50, 20), 0, 16},
        {"rgba64 genuine", deepImage(40, 30, QImage::Format_RGBA64), 6, 16},
        {"rgb30 genuine", deepImage(40, 30, QImage::Format_RGB30), 2, 16},
        {"rgba16fp", deepImage(20, 10, QImage::Format_RGBA16FPx4), 6, 16},
        {"rgba64 of 8-bit data", fixtures::makeTestImage(40, 30, true).convertToFormat(QImage::Format_RGBA64), 6, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray png = ImageCodecs::writePngLossless(c.image);
        EXPECT_EQ(colourType(png), c.colourType);
        // A negative depth skips the check, as for the indexed case, where the depth follows the
        // number of colours.
        if (c.bitDepth > 0)
            EXPECT_EQ(bitDepth(png), c.bitDepth);
        EXPECT_FALSE(chunkTypes(png).contains("iCCP"));
        expectValidPngOf(png, c.image);
        const QImage qtDecoded = QImage::fromData(png, "PNG");
        // Both sides are compared as 16-bit RGBA, so a deep source must survive at full precision.
        EXPECT_TRUE(rgba16(qtDecoded) == rgba16(c.image)) << "Qt decodes other pixels";
    }
}

TEST(PngCodec, LossyPhotoBecomesPaletteOfAtMost256Colours)
{
    const QImage photo = fixtures::makeTestImage(96, 64, true);
    // The same photo as 8-bit RGBA and widened to RGBA64, so the lossy path accepts deep input
    // too.
    for (const QImage &source : {photo, photo.convertToFormat(QImage::Format_RGBA64)}) {
        const QByteArray png = ImageCodecs::writePngLossy(source, 80);
        ASSERT_FALSE(png.isEmpty());
        EXPECT_EQ(colourType(png), 3);
        for (const Chunk &c : chunks(png))
            if (c.type == "PLTE")
                EXPECT_LE(c.data.size() / 3, 256);
        EXPECT_EQ(pngcheckFault(png), QString());
        const QImage decoded = QImage::fromData(png, "PNG");
        ASSERT_EQ(decoded.size(), photo.size());
        EXPECT_LT(fixtures::maxChannelDifference(decoded, photo), 64);
        EXPECT_EQ(imageMagickRgba16(png), rgba16(decoded));
        // The palette file must also beat the lossless file of the same photo in size.
        EXPECT_LT(png.size(), ImageCodecs::writePngLossless(photo).size());
    }
}

TEST(PngCodec, LossyQualityIsLimitedToItsRange)
{
    const QImage photo = fixtures::makeTestImage(40, 30);
    const struct
    {
        int given;
        int same;
    } cases[] = {{0, 1}, {-5, 1}, {150, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(ImageCodecs::writePngLossy(photo, c.given), ImageCodecs::writePngLossy(photo, c.same));
    }
    EXPECT_GT(ImageCodecs::writePngLossy(photo, 100).size(), ImageCodecs::writePngLossy(photo, 1).size());
}

TEST(PngCodec, UnreachableMinimumQualityGivesEmpty)
{
    // Independent random colours: no 256-colour palette comes near them.
    const QImage noise = noiseImage(64, 64);
    EXPECT_TRUE(ImageCodecs::writePngPerceptual(noise).isEmpty());
    EXPECT_TRUE(ImageCodecs::writePngLossy(noise, 100).isEmpty());
    // A low enough quality is reached even on noise, so lossy still gives a palette file.
    EXPECT_EQ(colourType(ImageCodecs::writePngLossy(noise, 20)), 3);

    // A few flat colours reach any quality, exactly.
    const QImage flat = fixtures::makeFlatImage(64, 48, true);
    const QByteArray perceptual = ImageCodecs::writePngPerceptual(flat);
    EXPECT_EQ(colourType(perceptual), 3);
    expectValidPngOf(perceptual, flat);
}

TEST(PngCodec, PerceptualRefusesDeepImages)
{
    for (QImage::Format format : {QImage::Format_RGBA64, QImage::Format_RGB30, QImage::Format_RGBA16FPx4}) {
        SCOPED_TRACE(format);
        // Each 16-bit or float format gives empty output rather than being reduced to 8 bits.
        EXPECT_TRUE(ImageCodecs::writePngPerceptual(deepImage(16, 16, format)).isEmpty());
    }
    EXPECT_TRUE(ImageCodecs::writePngPerceptual(grey16Image(16, 16)).isEmpty());
}

TEST(PngCodec, RealProfileIsEmbeddedAsIccProfile)
{
    const QColorSpace p3(QColorSpace::DisplayP3);
    const QImage photo = withColorSpace(fixtures::makeTestImage(48, 32), p3);
    const QImage grey = withColorSpace(grey8Image(32, 16), QColorSpace(QColorSpace::AdobeRgb));
    // Lossless, lossy and grey with an RGB profile must all carry the profile under the same name.
    for (const QByteArray &png : {ImageCodecs::writePngLossless(photo), ImageCodecs::writePngLossy(photo, 70),
                                  ImageCodecs::writePngLossless(grey)}) {
        QByteArray name;
        EXPECT_FALSE(iccpProfile(png, &name).isEmpty());
        EXPECT_EQ(name, "ICC Profile");
        EXPECT_EQ(pngcheckFault(png), QString());
        EXPECT_TRUE(QImage::fromData(png, "PNG").colorSpace().isValid());
    }
    QByteArray name;
    const QByteArray png = ImageCodecs::writePngLossless(photo);
    // The lossless file carries the profile bytes exactly, and Qt reads the same colour space
    // back.
    EXPECT_EQ(iccpProfile(png, &name), p3.iccProfile());
    EXPECT_EQ(QImage::fromData(png, "PNG").colorSpace(), p3);
    // An RGB profile rules out the grey colour types.
    EXPECT_NE(colourType(ImageCodecs::writePngLossless(grey)), 0);
}

TEST(PngCodec, PlainSrgbIsWrittenWithoutProfileAndGreyStaysGrey)
{
    const QImage grey = grey8Image(32, 32);
    // One byte, rendering intent 0.
    const QByteArray srgbChunk("\0", 1);
    // The value 45455 is 100000 / 2.2 rounded, as gAMA stores gamma.
    const QByteArray gamma45455("\x00\x00\xb1\x8f", 4);
    struct Case
    {
        const char *name;
        QImage image;
        int colourType;
        int bitDepth;
    };
    const Case cases[] = {
        {"grey8 tagged sRGB", withColorSpace(grey, QColorSpace::SRgb), 0, 8},
        {"grey16 tagged sRGB", withColorSpace(grey16Image(32, 8), QColorSpace::SRgb), 0, 16},
        {"grey read from an sRGB chunk", readBackWithChunk(grey, {"sRGB", srgbChunk}), 0, 8},
        {"grey read from a gAMA chunk", readBackWithChunk(grey, {"gAMA", gamma45455}), 0, 8},
        {"photo tagged sRGB", withColorSpace(fixtures::makeTestImage(32, 16), QColorSpace::SRgb), 2, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The image must carry a colour space, including one the reader built from the inserted
        // chunk, or the case tests nothing.
        ASSERT_TRUE(c.image.colorSpace().isValid());
        const QByteArray png = ImageCodecs::writePngLossless(c.image);
        EXPECT_FALSE(chunkTypes(png).contains("iCCP"));
        EXPECT_EQ(colourType(png), c.colourType);
        EXPECT_EQ(bitDepth(png), c.bitDepth);
        expectValidPngOf(png, c.image);
    }
}

// A colour space of sRGB primaries with another plain gamma is written as the gAMA and cHRM
// chunks that describe it, not as a generated RGB profile, which would turn grey into RGB.
TEST(PngCodec, SrgbPrimariesWithAnotherGammaAreWrittenAsGamaAndChrm)
{
    const QColorSpace gamma18(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, 1.8f);
    const QColorSpace linear(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Linear);
    struct Case
    {
        const char *name;
        QImage image;
        float gamma;
        int colourType;
        int bitDepth;
    };
    const Case cases[] = {
        {"grey8 gamma 1.8", withColorSpace(grey8Image(32, 32), gamma18), 1.8f, 0, 8},
        {"grey16 gamma 1.8", withColorSpace(grey16Image(32, 8), gamma18), 1.8f, 0, 16},
        {"grey8 linear", withColorSpace(grey8Image(32, 32), linear), 1.0f, 0, 8},
        {"photo gamma 1.8", withColorSpace(fixtures::makeTestImage(32, 16), gamma18), 1.8f, 2, 8},
        {"grey read from gAMA 1/1.8", readBackWithChunk(grey8Image(16, 16), {"gAMA", QByteArray("\0\0\xd9\x04", 4)}),
         1.8f, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.image.colorSpace().isValid());
        const QByteArray png = ImageCodecs::writePngLossless(c.image);
        const QByteArrayList types = chunkTypes(png);
        EXPECT_FALSE(types.contains("iCCP"));
        EXPECT_EQ(colourType(png), c.colourType);
        EXPECT_EQ(bitDepth(png), c.bitDepth);
        ASSERT_TRUE(types.contains("gAMA"));
        EXPECT_TRUE(types.contains("cHRM"));
        for (const Chunk &chunk : chunks(png)) {
            if (chunk.type == "gAMA")
                EXPECT_NEAR(qFromBigEndian<quint32>(chunk.data.constData()), 100000.0 / c.gamma, 2.0);
        }
        // ImageMagick turns linear samples into sRGB on export, so that case is checked by Qt alone.
        if (c.gamma != 1.0f)
            expectValidPngOf(png, c.image);
        EXPECT_EQ(pngcheckFault(png), QString());
        const QImage read = QImage::fromData(png, "PNG");
        EXPECT_EQ(fixtures::maxChannelDifference(read, c.image), 0);
        // Qt reads the chunks back as a colour space that maps colours as the original does.
        ASSERT_TRUE(read.colorSpace().isValid());
        const QColorTransform original = c.image.colorSpace().transformationToColorSpace(QColorSpace::SRgb);
        const QColorTransform roundTrip = read.colorSpace().transformationToColorSpace(QColorSpace::SRgb);
        // Black, a dark grey, mid grey, a saturated colour and white must map within 3 in summed
        // channel difference.
        for (const QRgb colour : {qRgb(0, 0, 0), qRgb(40, 40, 40), qRgb(128, 128, 128), qRgb(200, 60, 30), qRgb(255, 255, 255)}) {
            const QRgb a = original.map(colour);
            const QRgb b = roundTrip.map(colour);
            EXPECT_LE(std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)), 3)
                << std::hex << colour;
        }
    }
}

TEST(PngCodec, LodePngZlibStepIsLibdeflateWhileZopfliIsLoaded)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    ASSERT_TRUE(fixtures::zopfliLoaded(zopfli));

    const QImage photo = fixtures::makeTestImage(64, 40, true);
    // Written before zopfli runs, so it is the reference for the write after it.
    const QByteArray before = ImageCodecs::writePngLossless(photo);
    // zopflipng decodes and encodes with its own LodePNG copy in this process.
    const QByteArray optimized = zopfli.optimize(before, 2, PngOptimizer::kKeptChunks, PngOptimizer::kKeptChunkCount);
    expectValidPngOf(optimized, photo);

    const QByteArray png = ImageCodecs::writePngLossless(photo);
    // Identical bytes after the zopflipng run show that the run left this writer's compression
    // unchanged.
    EXPECT_EQ(png, before);
    const QByteArray stream = imageData(png);
    // 0x78 0xDA: the zlib header of libdeflate's strongest levels; LodePNG's own deflate writes 0x78 0x01.
    ASSERT_GE(stream.size(), 2);
    EXPECT_EQ(stream.left(2), QByteArray("\x78\xda", 2));
    // 64 x 40 RGBA inflates to 40 rows of 1 + 64 × 4 bytes, 10280 in all.
    const QByteArray filtered = inflate(stream, qsizetype(photo.height()) * (photo.width() * 4 + 1));
    ASSERT_EQ(filtered.size(), qsizetype(photo.height()) * (photo.width() * 4 + 1));
    // Compressing the same rows with zlibCompress at level 12 must give exactly the stream the
    // writer produced.
    EXPECT_EQ(stream, zlibCompress(filtered, 12));
}
