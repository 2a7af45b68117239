// The exact bytes of outputs over generated sources: encodeOne by mode and format, and the
// encoders on their own over the pixel formats callers hand them. The hashes were recorded from
// the encoders as they stood before any speed work; a faster path must write the same files.

#include "engine/CompressionEngine.h"

#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"

#include <QCryptographicHash>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using namespace fixtures;

namespace {

// Keeps the first 16 hex digits of the SHA-256, which is enough to tell the recorded outputs
// apart.
QString shortHash(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// Sources on disk, written once per test program by Qt's writers from the generated pictures.
class Sources
{
public:
    // A function-local static, built on first use and shared by every test in the program. Its
    // folder lives until the program exits.
    static const Sources &get()
    {
        static const Sources sources;
        return sources;
    }
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private:
    // The JPEG sources are converted to RGB32 before writing, so they carry no alpha. The PNGs
    // pass -1, which leaves the writer's default quality.
    Sources()
    {
        write("photo.jpg", makePhotoLikeImage(256, 192, 7).convertToFormat(QImage::Format_RGB32), 92);
        write("screen.jpg", makeScreenshotLikeImage(240, 160, 3).convertToFormat(QImage::Format_RGB32), 90);
        write("photo.png", makePhotoLikeImage(200, 150, 11), -1);
        write("screen.png", makeScreenshotLikeImage(240, 160, 5), -1);
        write("alpha.png", makeTestImage(96, 80, true, 3), -1);
    }
    // A negative quality leaves the writer's default in place.
    void write(const char *name, const QImage &image, int quality)
    {
        QImageWriter writer(path(name));
        if (quality >= 0)
            writer.setQuality(quality);
        writer.write(image);
    }
    QTemporaryDir m_dir;
};

// expected is shortHash of the encoded bytes for the given source, mode, format, quality and
// optimisation level.
struct EncodeOneCase
{
    const char *label;
    const char *source;
    int mode;
    int outputFormat;
    int quality;
    int optimizationLevel;
    const char *expected;
};

using CS = CompressionSettings;

const EncodeOneCase kEncodeOneCases[] = {
    {"jpeg q80 from jpeg", "photo.jpg", CS::Auto, CS::JPEG, 80, 1, "02eda4f7e7e66d5c"},
    {"jpeg q80 from screenshot jpeg", "screen.jpg", CS::Auto, CS::JPEG, 80, 1, "e260ed70bf300647"},
    {"jpeg q80 from png", "photo.png", CS::Auto, CS::JPEG, 80, 1, "816ce39ef46db9cd"},
    {"jpeg q80 from screenshot png", "screen.png", CS::Auto, CS::JPEG, 80, 1, "11c1b00c8caa5e2a"},
    {"jpeg q80 from alpha png", "alpha.png", CS::Auto, CS::JPEG, 80, 1, "bb341c29ee5c9944"},
    {"jpeg q30 from jpeg", "photo.jpg", CS::Auto, CS::JPEG, 30, 1, "974cdbda776e1dee"},
    {"jpeg lossless from jpeg", "photo.jpg", CS::Lossless, CS::SameAsSource, 80, 1, "c38ef763728b13d1"},
    {"jpeg lossless from png", "photo.png", CS::Lossless, CS::JPEG, 80, 1, "2bf1a1c8e953d21a"},
    {"jpeg target size", "photo.jpg", CS::TargetSize, CS::JPEG, 80, 1, "2d75f7464a28d646"},
    {"jpeg smart lossy", "photo.jpg", CS::SmartLossy, CS::JPEG, 80, 1, "73c529314c052d3b"},
    {"webp q80 from jpeg", "photo.jpg", CS::Auto, CS::WebP, 80, 1, "802505e6f9f11b7e"},
    {"webp q80 from screenshot png", "screen.png", CS::Auto, CS::WebP, 80, 1, "8c22e1a0063f660a"},
    {"webp q80 from alpha png", "alpha.png", CS::Auto, CS::WebP, 80, 1, "9a61f514e36f0d59"},
    {"webp lossless from png", "screen.png", CS::Lossless, CS::WebP, 80, 1, "b55a28d30aa88294"},
    {"webp lossless from alpha png", "alpha.png", CS::Lossless, CS::WebP, 80, 1, "c145862244109a98"},
    {"webp smart lossy", "photo.jpg", CS::SmartLossy, CS::WebP, 80, 1, "c153444e6fb978f5"},
    {"png palette q80 level 0", "photo.png", CS::Auto, CS::PNG, 80, 0, "64001289593db11b"},
    {"png palette q80 level 2", "screen.png", CS::Auto, CS::PNG, 80, 2, "8bbf6840868e733a"},
    {"png palette q80 from alpha", "alpha.png", CS::Auto, CS::PNG, 80, 1, "cf77d55042e4c62f"},
    {"png palette q80 from jpeg", "photo.jpg", CS::Auto, CS::PNG, 80, 1, "9a6a81dba4e6908f"},
    {"png smart lossy", "screen.png", CS::SmartLossy, CS::PNG, 80, 1, "381ea106478df5ec"},
    {"png lossless level 2 photo", "photo.png", CS::Lossless, CS::SameAsSource, 80, 2, "70c9708f70e72799"},
    {"png lossless level 2 screenshot", "screen.png", CS::Lossless, CS::SameAsSource, 80, 2, "0c2095ec59a9402f"},
    {"png lossless level 2 alpha", "alpha.png", CS::Lossless, CS::SameAsSource, 80, 2, "18fb5147f9ff198f"},
    {"png lossless level 0", "photo.png", CS::Lossless, CS::SameAsSource, 80, 0, "f021720a0cc7ae30"},
    {"png lossless from jpeg level 1", "photo.jpg", CS::Lossless, CS::PNG, 80, 1, "96623283bcbe38bb"},
};

// The recorded PNG bytes of levels 1 to 3 are zopflipng's, which every build loads.
testing::AssertionResult comparable(bool pngOutput, int optimizationLevel)
{
    // Only PNG output at level 1 or above needs zopflipng. Every other case passes without that
    // check; those cases get zopfliLoaded()'s result.
    if (!pngOutput || optimizationLevel < 1)
        return testing::AssertionSuccess();
    return zopfliLoaded();
}

TEST(OutputBytesTest, EncodeOneWritesTheRecordedBytes)
{
    const Sources &sources = Sources::get();
    for (const EncodeOneCase &c : kEncodeOneCases) {
        SCOPED_TRACE(c.label);
        // SameAsSource counts as PNG when the source name ends in .png. For example, "png lossless
        // level 0" reads photo.png.
        const bool pngOutput = c.outputFormat == CS::PNG
            || (c.outputFormat == CS::SameAsSource && QByteArray(c.source).endsWith(".png"));
        ASSERT_TRUE(comparable(pngOutput, c.optimizationLevel));
        // Every case shares a target size of 6000 bytes, used by the TargetSize case, and metadata
        // turned off; only the four table fields change between cases.
        SettingsSnapshot s;
        s.compressionMode = c.mode;
        s.outputFormat = c.outputFormat;
        s.quality = c.quality;
        s.optimizationLevel = c.optimizationLevel;
        s.targetFileSize = 6000;
        s.keepMetadata = false;
        // A fresh engine for each case, so no state carries over from an earlier case.
        CompressionEngine engine;
        const CompressionEngine::EncodeResult result = engine.encodeOne(sources.path(c.source), s);
        // ASSERT stops the loop at the first failed encode; its error text is printed.
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(shortHash(result.data).toStdString(), c.expected);
    }
}

TEST(OutputBytesTest, ResizedEncodeOneWritesTheRecordedBytes)
{
    const Sources &sources = Sources::get();
    // One snapshot is reused for all formats; only outputFormat changes, and optimizationLevel
    // keeps the snapshot's default. The 256 by 192 photo is resized to a width of 100.
    SettingsSnapshot s;
    s.compressionMode = CS::Auto;
    s.quality = 80;
    s.resizeEnabled = true;
    s.resizeMode = ResizeSettings::Width;
    s.resizeSize = 100;
    s.keepMetadata = false;
    const struct
    {
        int outputFormat;
        const char *expected;
    } cases[] = {{CS::JPEG, "59cb793fe0fb3af0"}, {CS::WebP, "895ece7092872fda"}, {CS::PNG, "7ad96d74fc831150"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outputFormat);
        s.outputFormat = c.outputFormat;
        // Same zopflipng precondition as above, checked with the snapshot's default level.
        ASSERT_TRUE(comparable(c.outputFormat == CS::PNG, s.optimizationLevel));
        CompressionEngine engine;
        const CompressionEngine::EncodeResult result = engine.encodeOne(sources.path("photo.jpg"), s);
        ASSERT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(shortHash(result.data).toStdString(), c.expected);
    }
}

// The encoders themselves, fed every pixel format their callers hand them.
struct PixelFormatCase
{
    const char *label;
    QImage::Format format;
    bool alpha;
    const char *jpeg;
    const char *webp;
    const char *webpLossless;
};

// Formats that hold the same pixels must give the same bytes. The opaque layouts share one hash
// set, straight alpha shares another and premultiplied alpha a third. Grayscale8 and Indexed8
// differ because the conversion itself changes the pixels.
const PixelFormatCase kPixelFormatCases[] = {
    {"RGBA8888 opaque", QImage::Format_RGBA8888, false, "4091a88240dea2a1", "266521b52af0ac09", "da5a0182f08dee58"},
    {"RGBA8888 alpha", QImage::Format_RGBA8888, true, "ea1f5c395f55fa64", "2b1479bf78c0974f", "70d5d98839f1b192"},
    {"RGBX8888", QImage::Format_RGBX8888, false, "4091a88240dea2a1", "266521b52af0ac09", "da5a0182f08dee58"},
    {"RGB32", QImage::Format_RGB32, false, "4091a88240dea2a1", "266521b52af0ac09", "da5a0182f08dee58"},
    {"ARGB32 alpha", QImage::Format_ARGB32, true, "ea1f5c395f55fa64", "2b1479bf78c0974f", "70d5d98839f1b192"},
    {"ARGB32 premultiplied alpha", QImage::Format_ARGB32_Premultiplied, true, "8e0fc6d598df5029", "c84afa511332f395", "c86d7948b53cd1af"},
    {"RGBA8888 premultiplied alpha", QImage::Format_RGBA8888_Premultiplied, true, "8e0fc6d598df5029", "c84afa511332f395", "c86d7948b53cd1af"},
    {"RGB888", QImage::Format_RGB888, false, "4091a88240dea2a1", "266521b52af0ac09", "da5a0182f08dee58"},
    {"BGR888", QImage::Format_BGR888, false, "4091a88240dea2a1", "266521b52af0ac09", "da5a0182f08dee58"},
    {"Grayscale8", QImage::Format_Grayscale8, false, "0555fa1e262f8887", "9c9a692f96ebcc51", "5bc212750b1becc8"},
    {"Indexed8", QImage::Format_Indexed8, false, "c659165b23263dc2", "5be72b7092028c34", "9061377fd02b6bc6"},
    {"RGBA64 alpha", QImage::Format_RGBA64, true, "ea1f5c395f55fa64", "2b1479bf78c0974f", "70d5d98839f1b192"},
};

TEST(OutputBytesTest, EncodersWriteTheRecordedBytesForEveryPixelFormat)
{
    // Odd sizes, so that rows carry padding and blocks are partial.
    const QImage photo = makePhotoLikeImage(123, 77, 5);
    // Only the alpha cases use this image; the others convert the opaque photo.
    const QImage alphaPhoto = makeTestImage(123, 77, true, 9);
    for (const PixelFormatCase &c : kPixelFormatCases) {
        SCOPED_TRACE(c.label);
        // Each case converts the same source to the format under test, so only the pixel layout
        // differs between cases.
        const QImage image = (c.alpha ? alphaPhoto : photo).convertToFormat(c.format);
        // A failed conversion would give a null image, and then the hashes would test nothing.
        ASSERT_FALSE(image.isNull());
        // Both lossy encoders use quality 80; the lossless WebP call takes no quality.
        EXPECT_EQ(shortHash(ImageCodecs::encodeJpegMozjpeg(image, 80)).toStdString(), c.jpeg);
        EXPECT_EQ(shortHash(ImageCodecs::writeWebP(image, 80)).toStdString(), c.webp);
        EXPECT_EQ(shortHash(ImageCodecs::writeWebPLossless(image)).toStdString(), c.webpLossless);
    }
}

} // namespace
