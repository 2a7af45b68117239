// encodeOne and memory: sources passed through losslessly are proved to decode without decoding
// their pixels, and every image is held to a memory budget counted before it is decoded.

#include "engine/CompressionEngine.h"

#include "codecs/MemoryBudget.h"
#include "engine/ResizeSettings.h"

#include "EncodeTestSupport.h"
#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace encodetest;
using namespace fixtures;

namespace {

SettingsSnapshot snapshotFor(int mode, int outputFormat = CompressionSettings::SameAsSource, int level = 0)
{
    SettingsSnapshot s;
    s.compressionMode = mode;
    s.outputFormat = outputFormat;
    s.quality = 80;
    s.optimizationLevel = level;
    s.keepMetadata = false;
    return s;
}

QByteArray written(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QString loadImageError(const QString &path)
{
    QString error;
    ImageCodecs::loadImage(path, &error);
    return error;
}

const QRegularExpression kBudgetMessage(
    QStringLiteral("^Image too large: compressing it would take (\\d+) MB of memory \\(maximum (\\d+) MB\\)$"));

class EncodeMemoryTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString source(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }

    QTemporaryDir dir;
    CompressionEngine engine;
    const QImage photo = makePhotoLikeImage(200, 150, 9).convertToFormat(QImage::Format_RGB32);
};

} // namespace

// ---- Sources passed through losslessly

TEST_F(EncodeMemoryTest, ALosslessPassThroughProvesTheSourceDecodesWithoutDecodingItsPixels)
{
    const QByteArray png = written(photo, "png");
    const QByteArray jpeg = written(photo, "jpeg", 92);
    SettingsSnapshot resizing = snapshotFor(CompressionSettings::Lossless);
    resizing.resizeEnabled = true;
    resizing.resizeMode = ResizeSettings::LongSide;
    resizing.resizeSize = 4000; // larger than the image: nothing is resized, but only the pixels can tell
    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        SettingsSnapshot snapshot;
        int fullDecodes;
        QByteArray expected; // empty: not a pass-through
    };
    const Case cases[] = {
        {"PNG, level 0", "a.png", png, snapshotFor(CompressionSettings::Lossless), 0, ImageCodecs::postOptimizePng(png, 0)},
        {"PNG, level 1", "b.png", png, snapshotFor(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 1),
         0, ImageCodecs::postOptimizePng(png, 1)},
        {"PNG to PNG", "c.png", png, snapshotFor(CompressionSettings::Lossless, CompressionSettings::PNG), 0,
         ImageCodecs::postOptimizePng(png, 0)},
        {"JPEG", "d.jpg", jpeg, snapshotFor(CompressionSettings::Lossless), 0, ImageCodecs::optimizeJpegLossless(jpeg, true)},
        {"PNG re-encoded at a quality", "e.png", png, snapshotFor(CompressionSettings::Auto), 1, {}},
        {"PNG with a resize set", "f.png", png, resizing, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(c.file, c.bytes);
        const int before = ImageCodecs::fullDecodeCount();
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(ImageCodecs::fullDecodeCount() - before, c.fullDecodes);
        if (!c.expected.isEmpty())
            EXPECT_TRUE(r.data == c.expected) << "the pass-through wrote other bytes";
    }
}

TEST_F(EncodeMemoryTest, ABrokenPngPassedThroughFailsWithTheDecodersMessage)
{
    const QByteArray png = written(photo, "png");
    const qsizetype data = png.indexOf("IDAT") + 4;
    QByteArray badCrc = png;
    badCrc[data + 40] = char(badCrc[data + 40] ^ 0x10);
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"image data changed under its CRC", badCrc},
        {"cut in the image data", png.left(data + 200)},
        {"end chunk missing", png.chopped(12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(QStringLiteral("broken.png"), c.bytes);
        const QString expected = loadImageError(path);
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, snapshotFor(CompressionSettings::Lossless));
        EXPECT_EQ(r.ok, expected.isEmpty()) << "the pass-through and the decoder disagree";
        EXPECT_EQ(r.error, expected);
    }
}

// ---- The memory budget

TEST_F(EncodeMemoryTest, SmallFilesClaimingHugeSizesAreRefusedBeforeDecoding)
{
    // A baseline JPEG of the photo with the frame header claiming 22000 x 22000.
    QByteArray jpeg = written(photo.copy(0, 0, 64, 48), "jpeg", 50);
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    ASSERT_GT(frame, 0);
    qToBigEndian(quint16(22000), jpeg.data() + frame + 5);
    qToBigEndian(quint16(22000), jpeg.data() + frame + 7);
    ASSERT_LT(jpeg.size(), 4096);

    const QByteArray svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22000\" height=\"22000\">"
                         "<rect width=\"9\" height=\"9\"/></svg>");

    // A PNG whose header claims 20000 x 20000 and whose image data holds one row.
    const auto chunk = [](const QByteArray &type, const QByteArray &body) {
        QByteArray out(4, Qt::Uninitialized);
        qToBigEndian(quint32(body.size()), out.data());
        QByteArray crc(4, Qt::Uninitialized);
        qToBigEndian(quint32(pngCrc(type + body)), crc.data());
        return out + type + body + crc;
    };
    QByteArray ihdr(13, '\0');
    qToBigEndian(quint32(20000), ihdr.data());
    qToBigEndian(quint32(20000), ihdr.data() + 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr)
                           + chunk("IDAT", qCompress(QByteArray(1 + 3 * 20000, '\0')).mid(4)) + chunk("IEND", {});

    // A lossy WebP with its frame header claiming 16383 x 16383, the largest WebP there is.
    QByteArray webp = ImageCodecs::writeWebP(photo.copy(0, 0, 16, 16), 80);
    ASSERT_EQ(webp.mid(12, 4), QByteArray("VP8 "));
    qToLittleEndian(quint16(16383), webp.data() + 26);
    qToLittleEndian(quint16(16383), webp.data() + 28);

    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        // Passed through losslessly, a JPEG (its coefficients) or a WebP (its pixels) of that size
        // fits the budget; a PNG the optimiser reworks, and an SVG becomes a JPEG.
        bool losslessRefused;
    };
    const Case cases[] = {
        {"2 KB JPEG, 22000 x 22000", "claim.jpg", jpeg, false},
        {"SVG, 22000 x 22000", "claim.svg", svg, true},
        {"PNG, 20000 x 20000", "claim.png", png, true},
        {"WebP, 16383 x 16383", "claim.webp", webp, false},
    };
    // The settings of a first start: the similarity search, the source's format, optimisation level 1.
    const SettingsSnapshot defaults = snapshotFor(CompressionSettings::SmartLossy, CompressionSettings::SameAsSource, 1);
    for (const Case &c : cases) {
        const QString path = source(c.file, c.bytes);
        QImageReader reader(path);
        if (QFileInfo(path).suffix() == QLatin1String("svg") && !reader.canRead())
            continue; // no SVG plug-in in this Qt
        QList<SettingsSnapshot> settings{defaults, snapshotFor(CompressionSettings::Auto)};
        if (c.losslessRefused)
            settings.append(snapshotFor(CompressionSettings::Lossless));
        for (const SettingsSnapshot &s : settings) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(s.compressionMode));
            const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.data.isEmpty());
            const QRegularExpressionMatch m = kBudgetMessage.match(r.error);
            ASSERT_TRUE(m.hasMatch()) << r.error.toStdString();
            EXPECT_GT(m.captured(1).toLongLong(), 2048);
            EXPECT_EQ(m.captured(2).toLongLong(), MemoryBudget::kDefaultBytes >> 20);
        }
    }
}

TEST_F(EncodeMemoryTest, AnImageJustInsideItsBudgetIsCompressedAndOneJustOutsideIsRefused)
{
    const QImage picture = makePhotoLikeImage(640, 480, 4).convertToFormat(QImage::Format_RGB32);
    // A palette holds this one.
    const QImage screen = makeScreenshotLikeImage(640, 480, 4);
    struct Case
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        SettingsSnapshot snapshot;
    };
    const Case cases[] = {
        {"JPEG, similarity search", "a.jpg", written(picture, "jpeg", 92), snapshotFor(CompressionSettings::SmartLossy)},
        {"JPEG to WebP", "b.jpg", written(picture, "jpeg", 92), snapshotFor(CompressionSettings::Auto, CompressionSettings::WebP)},
        {"PNG to palette PNG", "c.png", written(screen, "png"), snapshotFor(CompressionSettings::Auto)},
        {"JPEG passed through", "d.jpg", written(picture, "jpeg", 92), snapshotFor(CompressionSettings::Lossless)},
        {"PNG passed through", "e.png", written(picture, "png"), snapshotFor(CompressionSettings::Lossless)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = source(c.file, c.bytes);
        const CompressionEngine::EncodeResult unlimited = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(unlimited.ok) << unlimited.error.toStdString();

        // The refusal names what the image needs, rounded up to whole megabytes.
        engine.setImageMemoryBudget(1);
        const QRegularExpressionMatch m = kBudgetMessage.match(engine.encodeOne(path, c.snapshot).error);
        ASSERT_TRUE(m.hasMatch());
        const qint64 needed = m.captured(1).toLongLong();
        ASSERT_GT(needed, 0);

        engine.setImageMemoryBudget(needed << 20);
        const CompressionEngine::EncodeResult inside = engine.encodeOne(path, c.snapshot);
        ASSERT_TRUE(inside.ok) << inside.error.toStdString();
        EXPECT_TRUE(inside.data == unlimited.data);

        engine.setImageMemoryBudget((needed - 1) << 20);
        const CompressionEngine::EncodeResult outside = engine.encodeOne(path, c.snapshot);
        EXPECT_FALSE(outside.ok);
        EXPECT_TRUE(kBudgetMessage.match(outside.error).hasMatch()) << outside.error.toStdString();
        engine.setImageMemoryBudget(MemoryBudget::kDefaultBytes);
    }
}
