/*
 * Tests EXIF orientation handling. applyExifOrientation is checked pixel by pixel against a
 * reference mapping for all eight orientations in many pixel formats, and for out-of-range and
 * null input. readExifOrientation is checked against JPEGs with stored values and against a
 * non-JPEG, a malformed file and a missing file. A HEIC with both a container rotation and an EXIF
 * orientation must end upright after decoding and applying the EXIF value once.
 */
#include "Fixtures.h"
#include "HeifFixtures.h"

#include "codecs/ImageCodecs.h"

#include <QTemporaryDir>
#include <QTransform>

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// Where output pixel (x, y) of orientation o comes from, for a source of size w x h.
QPoint sourcePixel(int o, int x, int y, int w, int h)
{
    // Orientations 5 to 8 swap axes, so for them x runs over the source height and y over its
    // width. For 6, output (0,0) maps to source (0, h-1), the bottom-left.
    switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
    }
}

QImage withFormat(QImage::Format format)
{
    // 13x7 is not square, so a wrongly kept or transposed size fails the size assert.
    QImage image = makeTestImage(13, 7, true, 3).convertToFormat(format);
    // Indexed8 starts from makeFlatImage instead; the caller's ASSERT_EQ checks that the
    // conversion kept the format.
    if (format == QImage::Format_Indexed8)
        image = makeFlatImage(13, 7).convertToFormat(format);
    return image;
}

} // namespace

// Every orientation is an exact pixel permutation that keeps the pixel format.
TEST(ApplyExifOrientation, ExactPermutationsInEveryFormat)
{
    // Covers 8- and 16-bit grey, packed 16-bit RGB, 64-bit RGBA, indexed and premultiplied
    // formats.
    const QImage::Format formats[] = {
        QImage::Format_RGBA8888, QImage::Format_RGBA8888_Premultiplied, QImage::Format_ARGB32,
        QImage::Format_RGB32,    QImage::Format_ARGB32_Premultiplied,   QImage::Format_RGB888,
        QImage::Format_Grayscale8, QImage::Format_Grayscale16,          QImage::Format_RGB16,
        QImage::Format_RGBA64,   QImage::Format_Indexed8,               QImage::Format_RGBX8888,
    };
    for (const QImage::Format format : formats) {
        const QImage source = withFormat(format);
        ASSERT_EQ(source.format(), format);
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(testing::Message() << "format " << format << " orientation " << o);
            const QImage out = ImageCodecs::applyExifOrientation(source, o);
            EXPECT_EQ(out.format(), format);
            // For orientations 5 to 8, 13x7 must become 7x13.
            ASSERT_EQ(out.size(), o >= 5 ? source.size().transposed() : source.size());
            int wrong = 0;
            for (int y = 0; y < out.height(); ++y)
                for (int x = 0; x < out.width(); ++x)
                    wrong += out.pixel(x, y) != source.pixel(sourcePixel(o, x, y, source.width(), source.height()));
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(ApplyExifOrientation, EdgeCases)
{
    const QImage source = makeTestImage(40, 30);
    const QImage turned = ImageCodecs::applyExifOrientation(source, 6);
    // Orientation 6 turns 40x30 into 30x40, and sourcePixel puts the new top-left at the source's
    // (0, 29).
    EXPECT_EQ(turned.size(), QSize(30, 40));
    EXPECT_EQ(turned.pixel(0, 0), source.pixel(0, 29));

    // Identity and out-of-range values all give an image equal to the input.
    for (const int o : {0, 1, 9, -3}) {
        QImage copy = ImageCodecs::applyExifOrientation(source, o);
        EXPECT_EQ(copy, source);
        copy.setPixel(0, 0, 0);
        EXPECT_NE(copy, source); // a copy, never the caller's image
    }
    // A null image stays null.
    EXPECT_TRUE(ImageCodecs::applyExifOrientation(QImage(), 6).isNull());
}

TEST(ReadExifOrientation, ValuesAndFailures)
{
    QTemporaryDir dir;
    const QImage image = makeTestImage(16, 12);
    struct Case
    {
        int stored;
        int expected;
    };
    // Values 9 and 0 read back as 0, so only 1 to 8 are reported.
    for (const Case &c : {Case{1, 1}, Case{3, 3}, Case{5, 5}, Case{6, 6}, Case{8, 8}, Case{9, 0}, Case{0, 0}}) {
        const QString path = dir.filePath(QStringLiteral("o%1.jpg").arg(c.stored));
        ASSERT_TRUE(writeFile(path, makeJpegWithOrientation(image, c.stored)));
        EXPECT_EQ(ImageCodecs::readExifOrientation(path), c.expected) << c.stored;
    }

    const QString png = dir.filePath("plain.png");
    ASSERT_TRUE(image.save(png));
    // 0 also stands for no EXIF, a malformed segment and a missing file.
    EXPECT_EQ(ImageCodecs::readExifOrientation(png), 0);
    const QString garbage = dir.filePath("garbage.jpg");
    ASSERT_TRUE(writeFile(garbage, QByteArray("\xFF\xD8\xFF\xE1\xFF\xFF" "Exif", 10)));
    EXPECT_EQ(ImageCodecs::readExifOrientation(garbage), 0);
    EXPECT_EQ(ImageCodecs::readExifOrientation(dir.filePath("missing.jpg")), 0);
}

// An iPhone-style HEIC: landscape pixels, an irot box and EXIF orientation 6. The decoder
// ignores the box, so applying the EXIF orientation turns the image exactly once. Odd sizes are
// cropped from padded tiles, by a grid or by a clean aperture.
TEST(ReadExifOrientation, HeicWithContainerRotationTurnsOnce)
{
    QTemporaryDir dir;
    const QImage source = makeTestImage(61, 45);
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "grid" : "clap");
        HeifFixtureOptions options;
        // The container says 6 and so does the EXIF. Turning once means exactly one of the two is
        // applied.
        options.containerOrientation = 6;
        options.exifOrientation = 6;
        options.quality = 95;
        options.grid = grid;
        QString error;
        const QByteArray heic = makeHeif(source, options, &error);
        ASSERT_FALSE(heic.isEmpty()) << error.toStdString();
        const QString path = dir.filePath("iphone.heic");
        ASSERT_TRUE(writeFile(path, heic));

        // Optional: heif-info applies the container rotation, so it reports the transposed size.
        if (haveTool("heif-info")) {
            QString info;
            runTool("heif-info", {path}, &info);
            EXPECT_TRUE(info.contains("45x61")) << info.toStdString(); // viewers that apply irot see it upright
        }

        EXPECT_EQ(ImageCodecs::readExifOrientation(path), 6);
        QSize sourceSize;
        // QSize(-1, -1) asks for full size. A 61x45 result shows the decoder did not apply the
        // container rotation.
        const QImage decoded = ImageCodecs::loadImageScaled(path, QSize(-1, -1), &sourceSize, nullptr);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.size(), QSize(61, 45));
        EXPECT_EQ(sourceSize, QSize(61, 45));
        // A tolerance of 40 allows for lossy encoding at quality 95.
        EXPECT_LE(maxChannelDifference(decoded, source), 40);

        const QImage upright = ImageCodecs::applyExifOrientation(decoded, 6);
        const QImage expected = source.transformed(QTransform().rotate(90));
        EXPECT_LE(maxChannelDifference(upright, expected), 40);

        // A zero height comes from the aspect ratio. 30 wide from 61x45 gives about 22.1 rows, and
        // the test expects 23. sourceSize still reports the full size.
        const QImage reduced = ImageCodecs::loadImageScaled(path, QSize(30, 0), &sourceSize, nullptr);
        EXPECT_EQ(reduced.size(), QSize(30, 23));
        EXPECT_EQ(sourceSize, QSize(61, 45));
    }
}
