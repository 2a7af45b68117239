#include "Fixtures.h"
#include "HeifFixtures.h"

#include "UntrustedFiles.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MemoryReservoir.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <jpeglib.h>

using namespace fixtures;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

QByteArray encodeWithQt(const QImage &image, const char *format, int quality = 95)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    return writer.write(image) ? data : QByteArray();
}

QByteArray encodeFixture(const QString &format, const QImage &image)
{
    if (format == QLatin1String("heic") || format == QLatin1String("avif")) {
        HeifFixtureOptions options;
        options.avif = format == QLatin1String("avif");
        return makeHeif(image, options);
    }
    if (format == QLatin1String("jpg"))
        return encodeWithQt(image.convertToFormat(QImage::Format_RGB32), "jpeg");
    if (format == QLatin1String("webp"))
        return encodeWithQt(image, "webp", 100);
    return encodeWithQt(image, format.toLatin1().constData());
}

// Patches the first ispe box of a HEIF file to claim another size.
QByteArray withIspe(QByteArray heif, quint32 width, quint32 height)
{
    const qsizetype at = heif.indexOf("ispe");
    if (at < 0)
        return {};
    for (int i = 0; i < 4; ++i) {
        heif[at + 8 + i] = char(width >> (24 - 8 * i));
        heif[at + 12 + i] = char(height >> (24 - 8 * i));
    }
    return heif;
}

// Patches the SOF0 marker of a baseline JPEG to claim another size.
QByteArray withSofSize(QByteArray jpeg, quint16 width, quint16 height)
{
    const qsizetype at = jpeg.indexOf("\xFF\xC0");
    if (at < 0)
        return {};
    jpeg[at + 5] = char(height >> 8);
    jpeg[at + 6] = char(height);
    jpeg[at + 7] = char(width >> 8);
    jpeg[at + 8] = char(width);
    return jpeg;
}


// A JPEG written with an explicit scan script, so that files with several scans per image
// (progressive, or one scan per component) can be cut between their scans. Grey images give
// one component, others three.
QByteArray encodeWithScans(const QImage &image, const std::vector<jpeg_scan_info> &scans, bool progressive,
                           int restartRows = 0)
{
    const bool grey = image.format() == QImage::Format_Grayscale8;
    const QImage in = grey ? image : image.convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(in.width());
    cinfo.image_height = JDIMENSION(in.height());
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.restart_in_rows = restartRows;
    if (progressive)
        jpeg_simple_progression(&cinfo);
    else if (!scans.empty()) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uchar *>(in.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const QByteArray out(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return out;
}

// The offsets of the start-of-scan markers of a JPEG.
QList<qsizetype> scanOffsets(const QByteArray &jpeg)
{
    QList<qsizetype> offsets;
    for (qsizetype at = jpeg.indexOf("\xFF\xDA"); at >= 0; at = jpeg.indexOf("\xFF\xDA", at + 2))
        offsets.append(at);
    return offsets;
}

// One JPEG of each layout the decoder treats apart: baseline and progressive, colour and grey,
// with restart markers, one scan per component.
struct JpegLayout
{
    const char *name;
    QByteArray complete;
};

QList<JpegLayout> jpegLayouts(const QImage &photo, const QImage &greyPhoto)
{
    const QImage grey = greyPhoto.convertToFormat(QImage::Format_Grayscale8);
    // One scan per component, in sequence: the rare non-interleaved sequential layout.
    const std::vector<jpeg_scan_info> perComponent = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0},
                                                      {1, {2}, 0, 63, 0, 0}};
    return {
        {"baseline (Qt)", encodeFixture("jpg", photo)},
        {"progressive (mozjpeg path)", ImageCodecs::encodeJpegMozjpeg(photo, 85)},
        {"progressive grey", encodeWithScans(grey, {}, true)},
        {"baseline grey", encodeWithScans(grey, {}, false)},
        {"baseline with restart markers", encodeWithScans(photo, {}, false, 1)},
        {"progressive with restart markers", encodeWithScans(photo, {}, true, 1)},
        {"one scan per component", encodeWithScans(photo, perComponent, false)},
    };
}

class DecodingTest : public ::testing::Test
{
protected:
    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeFile(path, data)) << name.toStdString();
        return path;
    }

    QTemporaryDir dir;
};

} // namespace

TEST(ScaledDecodeTarget, CoversTheTargetWithoutEnlarging)
{
    struct Case
    {
        QSize source, target, expected;
    };
    const Case cases[] = {
        {{4000, 3000}, {200, 200}, {267, 200}},
        {{4000, 3000}, {300, 0}, {300, 225}},
        {{10, 10000}, {1, 1}, {1, 1000}},
        {{4000, 3000}, {4000, 3000}, {4000, 3000}},
        {{4000, 3000}, {5000, -1}, {4000, 3000}},
        {{4000, 3000}, {-1, -1}, {4000, 3000}},
        {{0, 3000}, {10, 10}, {0, 3000}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ImageCodecs::scaledDecodeTarget(c.source, c.target), c.expected)
            << c.source.width() << "x" << c.source.height() << " -> " << c.target.width() << "x" << c.target.height();
}

TEST(SupportedFormats, ListAndSuffixTest)
{
    const QStringList expected = {"jpg", "jpeg", "jfif", "png", "bmp", "gif", "webp", "ico", "tiff",
                                  "tif", "svg", "heic", "heif", "hif", "avif"};
    ASSERT_TRUE(ImageCodecs::heicReadSupported() && ImageCodecs::avifReadSupported());
    EXPECT_EQ(ImageCodecs::supportedReadFormats(), expected);
    for (const QString &suffix : expected)
        EXPECT_TRUE(ImageCodecs::isSupportedImageFile("/x/photo." + suffix.toUpper())) << suffix.toStdString();
    EXPECT_FALSE(ImageCodecs::isSupportedImageFile("/x/notes.txt"));
    EXPECT_FALSE(ImageCodecs::isSupportedImageFile("/x/jpg"));
}

// Every readable format at full size and reduced towards 100 pixels wide, with the pixel
// format each decoder promises and pixels close to the source.
TEST_F(DecodingTest, EveryFormatDecodesFullAndReduced)
{
    struct Case
    {
        const char *format;
        QImage::Format decoded; // Format_Invalid: whatever Qt's reader gives
        int tolerance;
        bool reduces; // Qt's TIFF and BMP readers cannot scale while decoding
    };
    const Case cases[] = {
        {"jpg", QImage::Format_RGBA8888, 40, true},
        {"png", QImage::Format_Invalid, 0, true},
        {"webp", QImage::Format_RGBA8888, 40, true},
        {"heic", QImage::Format_RGBA8888_Premultiplied, 48, true},
        {"avif", QImage::Format_RGBA8888_Premultiplied, 48, true},
        {"tiff", QImage::Format_Invalid, 0, false},
        {"bmp", QImage::Format_Invalid, 0, false},
    };
    const QImage source = makeTestImage(320, 240);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const QString path = write(QStringLiteral("image.%1").arg(QLatin1String(c.format)),
                                   encodeFixture(QLatin1String(c.format), source));

        QString error;
        const QImage full = ImageCodecs::loadImage(path, &error);
        ASSERT_FALSE(full.isNull()) << error.toStdString();
        EXPECT_EQ(full.size(), source.size());
        if (c.decoded != QImage::Format_Invalid)
            EXPECT_EQ(full.format(), c.decoded);
        EXPECT_LE(maxChannelDifference(full, source), c.tolerance);

        QSize sourceSize;
        const QImage reduced = ImageCodecs::loadImageScaled(path, QSize(100, 0), &sourceSize, &error);
        ASSERT_FALSE(reduced.isNull()) << error.toStdString();
        EXPECT_EQ(sourceSize, source.size());
        EXPECT_GE(reduced.width(), 100);
        if (c.reduces)
            EXPECT_LT(reduced.width(), source.width());
        else
            EXPECT_EQ(reduced.size(), source.size());
        EXPECT_NEAR(double(reduced.width()) / reduced.height(), 4.0 / 3.0, 0.03);
        if (c.decoded != QImage::Format_Invalid)
            EXPECT_EQ(reduced.format(), c.decoded);
    }
}

TEST_F(DecodingTest, JpegReducesByEighthsAndKeepsTheSourceSize)
{
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(QColor(90, 140, 200));
    const QString path = write("big.jpg", encodeFixture("jpg", big));
    QSize sourceSize;
    const QImage image = ImageCodecs::loadImageScaled(path, QSize(100, 0), &sourceSize, nullptr);
    EXPECT_EQ(image.size(), QSize(500, 375));
    EXPECT_EQ(sourceSize, QSize(4000, 3000));

    // 2/8 is the smallest eighth that covers 900 of 4000.
    EXPECT_EQ(ImageCodecs::loadImageScaled(path, QSize(900, 0), nullptr, nullptr).size(), QSize(1000, 750));
}

TEST_F(DecodingTest, JpegColourSpaces)
{
    const QImage grey = makeTestImage(64, 48).convertToFormat(QImage::Format_Grayscale8);
    const QImage decodedGrey = ImageCodecs::loadImage(write("grey.jpg", encodeWithQt(grey, "jpeg")));
    EXPECT_EQ(decodedGrey.format(), QImage::Format_Grayscale8);
    EXPECT_LE(maxChannelDifference(decodedGrey, grey), 24);

    // libjpeg leaves CMYK to Qt's reader, which still decodes it.
    if (!haveTool("convert"))
        GTEST_SKIP() << "ImageMagick missing";
    const QString rgb = write("rgb.png", encodeWithQt(makeFlatImage(64, 48), "png"));
    const QString cmyk = dir.filePath("cmyk.jpg");
    ASSERT_EQ(runTool("convert", {rgb, "-colorspace", "CMYK", cmyk}), 0);
    QString error;
    const QImage decoded = ImageCodecs::loadImage(cmyk, &error);
    ASSERT_FALSE(decoded.isNull()) << error.toStdString();
    EXPECT_EQ(decoded.size(), QSize(64, 48));
    EXPECT_NE(decoded.format(), QImage::Format_RGBA8888);
}

// Content decides when the suffix is wrong or missing.
TEST_F(DecodingTest, WrongOrMissingSuffixOpensByContent)
{
    const QImage source = makeTestImage(96, 64);
    struct Case
    {
        const char *format;
        const char *name;
        QImage::Format decoded;
    };
    const Case cases[] = {
        {"png", "png-data.jpg", QImage::Format_Invalid},
        {"heic", "heic-data.jpg", QImage::Format_RGBA8888_Premultiplied},
        {"heic", "heic-data", QImage::Format_RGBA8888_Premultiplied},
        {"avif", "avif-data.png", QImage::Format_RGBA8888_Premultiplied},
        {"avif", "avif-data.heic", QImage::Format_RGBA8888_Premultiplied},
        {"webp", "webp-data.jpg", QImage::Format_Invalid},
        {"jpg", "jpeg-data.webp", QImage::Format_Invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(QLatin1String(c.name), encodeFixture(QLatin1String(c.format), source));
        QString error;
        QSize sourceSize;
        const QImage image = ImageCodecs::loadImageScaled(path, QSize(48, 0), &sourceSize, &error);
        ASSERT_FALSE(image.isNull()) << error.toStdString();
        EXPECT_EQ(sourceSize, source.size());
        EXPECT_GE(image.width(), 48);
        if (c.decoded != QImage::Format_Invalid)
            EXPECT_EQ(image.format(), c.decoded);
        EXPECT_FALSE(ImageCodecs::loadImage(path).isNull());
    }
}

// Broken input of every kind yields a null image and a message, and leaves the source size unset.
TEST_F(DecodingTest, TruncatedCorruptAndTinyFilesFail)
{
    const QImage source = makeTestImage(160, 120);
    QList<QPair<QString, QByteArray>> files = {
        {"tiny.png", QByteArray("\x89PNG\r\n", 6)},
        {"empty.jpg", QByteArray()},
        {"text.webp", QByteArray("RIFF1234WEBPnonsense")},
        {"ftyp-only.heic", QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)},
        {"garbage.avif", QByteArray(4096, '\x5a')},
    };
    for (const char *format : {"jpg", "png", "webp", "heic", "avif"}) {
        const QByteArray data = encodeFixture(QLatin1String(format), source);
        files.append({QStringLiteral("head.%1").arg(QLatin1String(format)), data.left(40)});
        files.append({QStringLiteral("half.%1").arg(QLatin1String(format)), data.left(data.size() / 2)});
    }
    for (const auto &[name, data] : files) {
        SCOPED_TRACE(name.toStdString());
        const QString path = write(name, data);
        QString error;
        QSize sourceSize(7, 7);
        const QImage image = ImageCodecs::loadImageScaled(path, QSize(50, 50), &sourceSize, &error);
        EXPECT_TRUE(image.isNull());
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(sourceSize, QSize(-1, -1));
        EXPECT_TRUE(ImageCodecs::loadImage(path).isNull());
        if (name == QLatin1String("half.jpg"))
            EXPECT_EQ(error, "Image file is truncated");
    }

    QString error;
    EXPECT_TRUE(ImageCodecs::loadImage(dir.filePath("missing.png"), &error).isNull());
    EXPECT_FALSE(error.isEmpty());
}

// Cameras, phones and cut-off downloads leave out the final end-of-image marker while every
// scan is whole: such files decode to the same pixels as the complete file. A file that ends
// inside its image data, or before its last scan, stays refused.
TEST_F(DecodingTest, JpegWithoutEndMarkerDecodesWhenAllScansArePresent)
{
    const QList<JpegLayout> cases = jpegLayouts(makeTestImage(96, 72), makeTestImage(64, 40));
    for (const JpegLayout &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.complete.endsWith("\xFF\xD9"));
        const QImage expected = ImageCodecs::loadImage(write("complete.jpg", c.complete));
        ASSERT_FALSE(expected.isNull());

        const QString noEnd = write("no-end.jpg", c.complete.chopped(2));
        QString error;
        const QImage image = ImageCodecs::loadImage(noEnd, &error);
        ASSERT_FALSE(image.isNull()) << error.toStdString();
        EXPECT_EQ(image.format(), expected.format());
        EXPECT_EQ(maxChannelDifference(image, expected), 0);
        QSize sourceSize;
        EXPECT_FALSE(ImageCodecs::loadImageScaled(noEnd, QSize(20, 0), &sourceSize, &error).isNull());
        EXPECT_EQ(sourceSize, expected.size());

        // Cut inside the last scan's data, and just before the last scan begins.
        const QList<qsizetype> scans = scanOffsets(c.complete);
        ASSERT_FALSE(scans.isEmpty());
        QList<QByteArray> cuts = {c.complete.left(scans.last() + (c.complete.size() - scans.last()) / 2)};
        if (scans.size() > 1)
            cuts.append(c.complete.left(scans.last()));
        for (const QByteArray &cut : cuts) {
            SCOPED_TRACE(cut.size());
            error.clear();
            EXPECT_TRUE(ImageCodecs::loadImage(write("cut.jpg", cut), &error).isNull());
            EXPECT_EQ(error, "Image file is truncated");
        }
    }
}

// A scan cut short and closed with an end-of-image marker, as a tool that repairs downloads
// leaves it: djpeg warns of a premature end of the data, and the decoder calls the file
// truncated instead of padding the rest with grey. The complete files decode without a word
// from either.
TEST_F(DecodingTest, ScanCutShortBeforeAnEndMarkerIsTruncated)
{
    if (!haveTool("djpeg"))
        GTEST_SKIP() << "djpeg missing";
    const QList<JpegLayout> cases = jpegLayouts(makeTestImage(120, 96, false, 5), makeTestImage(80, 64, false, 6));
    auto djpegWarns = [](const QString &path) {
        QString output;
        fixtures::runTool("djpeg", {"-outfile", "/dev/null", path}, &output);
        return output.contains(QLatin1String("premature end of data segment"), Qt::CaseInsensitive);
    };
    for (const JpegLayout &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.complete.endsWith("\xFF\xD9"));
        const QString complete = write("complete.jpg", c.complete);
        QString error;
        EXPECT_FALSE(ImageCodecs::loadImage(complete, &error).isNull()) << error.toStdString();
        EXPECT_FALSE(djpegWarns(complete));

        // Into the first scan's data, and halfway through the last scan.
        const QList<qsizetype> scans = scanOffsets(c.complete);
        ASSERT_FALSE(scans.isEmpty());
        const qsizetype lastEnd = c.complete.size() - 2;
        const QList<qsizetype> cutAt = {scans.first() + 40, scans.last() + (lastEnd - scans.last()) / 2};
        for (const qsizetype at : cutAt) {
            SCOPED_TRACE(at);
            const QString cut = write("cut.jpg", c.complete.left(at) + "\xFF\xD9");
            ASSERT_TRUE(djpegWarns(cut));
            error.clear();
            EXPECT_TRUE(ImageCodecs::loadImage(cut, &error).isNull());
            EXPECT_EQ(error, "Image file is truncated");
            error.clear();
            EXPECT_TRUE(ImageCodecs::loadImageScaled(cut, QSize(16, 0), nullptr, &error).isNull());
            EXPECT_EQ(error, "Image file is truncated");
        }
    }
}

TEST_F(DecodingTest, PixelLimitOfTheReaderStage)
{
    struct Case
    {
        quint32 width, height;
        QString message; // empty: the size test passes (the tiny file then fails to read)
    };
    const Case cases[] = {
        {30000, 20000, "Image too large: 600 MP (maximum 512 MP)"},
        {22628, 22628, "Image too large: 512 MP (maximum 512 MP)"},
        {32000, 16000, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const QString path = write("huge.png", makePngHeader(c.width, c.height));
        QString error;
        EXPECT_TRUE(ImageCodecs::loadImage(path, &error).isNull());
        if (c.message.isEmpty()) {
            EXPECT_FALSE(error.isEmpty());
            EXPECT_FALSE(error.startsWith("Image too large")) << error.toStdString();
        } else {
            EXPECT_EQ(error, c.message);
        }
    }
}

QByteArray le16(quint32 v)
{
    return QByteArray(1, char(v & 0xff)) + QByteArray(1, char((v >> 8) & 0xff));
}

// A few bytes that claim 30000 x 20000 pixels, in the formats whose headers Qt's reader trusts,
// under their own suffix, a wrong one and none: the limit holds before the reader allocates, full or reduced.
TEST_F(DecodingTest, PixelLimitHoldsForReaderFormats)
{
    const quint32 w = 30000, h = 20000;
    const struct
    {
        const char *format;
        QByteArray bytes;
    } bombs[] = {
        {"png", makePngHeader(w, h)},
        {"gif", "GIF89a" + le16(w) + le16(h) + QByteArray("\0\0\0", 3) + "," + le16(0) + le16(0) + le16(w) + le16(h)
                    + QByteArray("\0\x08\0;", 4)},
    };
    for (const auto &bomb : bombs) {
        for (const QString &suffix : {QString::fromLatin1(bomb.format), QStringLiteral("jpg"), QStringLiteral("webp"), QString()}) {
            const QString name = QStringLiteral("bomb-%1").arg(QLatin1String(bomb.format)) + (suffix.isEmpty() ? "" : "." + suffix);
            SCOPED_TRACE(name.toStdString());
            const QString path = write(name, bomb.bytes);
            QString error;
            EXPECT_TRUE(ImageCodecs::loadImage(path, &error).isNull());
            EXPECT_EQ(error, "Image too large: 600 MP (maximum 512 MP)");
            error.clear();
            QSize sourceSize;
            EXPECT_TRUE(ImageCodecs::loadImageScaled(path, QSize(200, 200), &sourceSize, &error).isNull());
            EXPECT_EQ(error, "Image too large: 600 MP (maximum 512 MP)");
            EXPECT_EQ(sourceSize, QSize(-1, -1));
        }
    }
}

// Headers that claim gigapixels are refused before any pixel buffer exists.
TEST_F(DecodingTest, HostileSizesAreRefused)
{
    const QImage source = makeTestImage(64, 48);
    const QByteArray jpeg = withSofSize(encodeFixture("jpg", source), 65500, 65500);
    const QByteArray heic = withIspe(encodeFixture("heic", source), 64250, 64250);
    const QByteArray avif = withIspe(encodeFixture("avif", source), 64250, 64250);
    ASSERT_FALSE(jpeg.isEmpty() || heic.isEmpty() || avif.isEmpty());

    const QString jpegPath = write("bomb.jpg", jpeg);
    QString error;
    EXPECT_TRUE(ImageCodecs::loadImage(jpegPath, &error).isNull());
    EXPECT_EQ(error, "Image too large: 4290 MP (maximum 512 MP)");

    for (const QString &name : {QStringLiteral("bomb.heic"), QStringLiteral("bomb-heic.jpg")}) {
        const QString path = write(name, heic);
        error.clear();
        EXPECT_TRUE(ImageCodecs::loadImage(path, &error).isNull());
        EXPECT_FALSE(error.isEmpty());
        QSize sourceSize;
        EXPECT_TRUE(ImageCodecs::readHeicScaled(path, QSize(100, 100), &sourceSize).isNull());
        EXPECT_TRUE(ImageCodecs::readHEIC(path).isNull());
    }
    EXPECT_TRUE(ImageCodecs::readAVIF(write("bomb.avif", avif)).isNull());
}

// Small files claiming huge sizes, decoded towards a thumbnail's size and in full under a memory
// reservoir of 256 MiB: a decode is refused from the header when what it holds would pass the
// whole reservoir, at whatever scale. Reduced, a file of several scans still holds the
// coefficients of the whole image, Qt's PNG plug-in decodes the whole image and the platform's
// HEIF decoder too, and a WebP whose reduced decode fails is decoded again in full; a baseline
// JPEG and an SVG are reduced while they decode. In a
// process whose memory is bounded to 512 MiB above what it holds: a decode that allocated first
// would fail otherwise there, or crash.
TEST_F(DecodingTest, DecodesAtAnyScaleAreRefusedWhenTheyWouldPassTheWholeReservoir)
{
    const QSize claim(22000, 22000);
    struct Case
    {
        const char *file;
        QByteArray bytes;
        bool reducedRefused;
    };
    const Case cases[] = {
        {"progressive.jpg", progressiveJpegClaiming(claim, false), true},
        {"progressive-420.jpg", progressiveJpegClaiming(claim, true), true},
        {"baseline.jpg", jpegClaiming(claim), false},
        {"claim.png", pngClaiming(claim), true},
        {"claim.webp", webpClaiming(QSize(16383, 16383)), true},
        {"claim.svg", svgClaiming(claim), false},
        {"claim.heic", withIspe(encodeFixture("heic", makeTestImage(64, 48)), 16000, 16000), true},
    };
    QList<std::function<QByteArray()>> bodies;
    for (const Case &c : cases) {
        ASSERT_FALSE(c.bytes.isEmpty()) << c.file;
        const QString path = write(c.file, c.bytes);
        for (const QSize &target : {QSize(64, 64), QSize(-1, -1)})
            bodies.append([path, target] {
                MemoryReservoir::process().setCapacity(qint64(256) << 20);
                QString error;
                const QImage image = ImageCodecs::loadImageScaled(path, target, nullptr, &error);
                return (image.isNull() ? error : QStringLiteral("decoded")).toUtf8();
            });
    }
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded(bodies);
    ASSERT_EQ(outcomes.size(), bodies.size());
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        const Case &c = cases[i / 2];
        const bool reduced = i % 2 == 0;
        SCOPED_TRACE(std::string(c.file) + (reduced ? ", reduced" : ", full size"));
        ASSERT_TRUE(outcomes[i].finished);
        ASSERT_FALSE(outcomes[i].crashed);
        const QString result = QString::fromUtf8(outcomes[i].output);
        if (!reduced || c.reducedRefused)
            EXPECT_TRUE(result.startsWith("Image too large: ")) << result.toStdString();
        else
            EXPECT_FALSE(result.startsWith("Image too large")) << result.toStdString();
    }
}

TEST_F(DecodingTest, WebpDecoders)
{
    const QImage source = makeTestImage(120, 90, true);
    const QByteArray lossless = encodeWithQt(source, "webp", 101);
    const QImage image = ImageCodecs::readWebP(lossless);
    ASSERT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(maxChannelDifference(image, source), 0); // straight alpha, untouched
    EXPECT_TRUE(ImageCodecs::readWebP(lossless.left(lossless.size() - 20)).isNull());
    EXPECT_TRUE(ImageCodecs::readWebP(QByteArray()).isNull());
    EXPECT_TRUE(ImageCodecs::readWebP(dir.filePath("missing.webp")).isNull());

    // A target at the source size needs no reduction: the full decoder delivers it.
    const QString path = write("same.webp", lossless);
    QSize sourceSize;
    const QImage same = ImageCodecs::loadImageScaled(path, QSize(120, 90), &sourceSize, nullptr);
    EXPECT_EQ(same.size(), QSize(120, 90));
    EXPECT_EQ(sourceSize, QSize(120, 90));
    EXPECT_EQ(maxChannelDifference(same, source), 0);

    const QImage reduced = ImageCodecs::loadImageScaled(path, QSize(0, 30), &sourceSize, nullptr);
    EXPECT_EQ(reduced.size(), QSize(40, 30));
    EXPECT_EQ(reduced.format(), QImage::Format_RGBA8888);
}

// The thumbnail embedded in a HEIC file is used only when it covers the target and has the
// source's aspect ratio, and never for images with alpha.
TEST_F(DecodingTest, HeicEmbeddedThumbnailAcceptance)
{
    const QImage primary = makeTestImage(160, 120);
    QImage red43(64, 48, QImage::Format_RGBA8888);
    red43.fill(QColor(255, 0, 0));
    QImage redSquare(64, 64, QImage::Format_RGBA8888);
    redSquare.fill(QColor(255, 0, 0));

    struct Case
    {
        const char *name;
        QImage thumbnail;
        bool alpha;
        QSize target;
        bool thumbnailUsed;
        QSize expected;
    };
    const Case cases[] = {
        {"covers", red43, false, QSize(32, 0), true, QSize(32, 24)},
        {"exact", red43, false, QSize(64, 48), true, QSize(64, 48)},
        {"too small", red43, false, QSize(80, 0), false, QSize(80, 60)},
        {"aspect", redSquare, false, QSize(32, 0), false, QSize(32, 24)},
        {"alpha", red43, true, QSize(32, 0), false, QSize(32, 24)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeifFixtureOptions options;
        options.thumbnail = c.thumbnail;
        QString error;
        const QByteArray heic = makeHeif(c.alpha ? makeTestImage(160, 120, true) : primary, options, &error);
        ASSERT_FALSE(heic.isEmpty()) << error.toStdString();
        const QString path = write("thumb.heic", heic);

        QSize sourceSize;
        const QImage image = ImageCodecs::readHeicScaled(path, c.target, &sourceSize);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(sourceSize, QSize(160, 120));
        EXPECT_EQ(image.size(), c.expected);
        EXPECT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        const bool red = centre.red() > 200 && centre.green() < 60 && centre.blue() < 60;
        EXPECT_EQ(red, c.thumbnailUsed) << centre.name().toStdString();
    }

    // No reduction possible: nothing, so that the caller decodes in full.
    const QString path = write("plain.heic", makeHeif(primary, {}));
    QSize sourceSize;
    EXPECT_TRUE(ImageCodecs::readHeicScaled(path, QSize(160, 120), &sourceSize).isNull());
    EXPECT_EQ(sourceSize, QSize(160, 120));
    sourceSize = QSize(7, 7);
    EXPECT_TRUE(ImageCodecs::readHeicScaled(path, QSize(-1, 0), &sourceSize).isNull());
    EXPECT_EQ(sourceSize, QSize(7, 7));
}

// A Display P3 colour, described by an ICC profile or by nclx, decodes to its sRGB equivalent.
TEST_F(DecodingTest, HeicColoursAreConvertedToSrgb)
{
    const QColor p3(40, 180, 90);
    QImage flat(64, 64, QImage::Format_RGBA8888);
    flat.fill(p3);

    // Linear Display P3 to linear sRGB (both D65).
    const auto toLinear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const auto toSrgb = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return 255.0 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    };
    const double r = toLinear(p3.redF()), g = toLinear(p3.greenF()), b = toLinear(p3.blueF());
    const double expected[3] = {toSrgb(1.2249 * r - 0.2247 * g), toSrgb(-0.0420 * r + 1.0419 * g),
                                toSrgb(-0.0197 * r - 0.0786 * g + 1.0979 * b)};

    HeifFixtureOptions icc;
    icc.icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    ASSERT_FALSE(icc.icc.isEmpty());
    HeifFixtureOptions nclx;
    nclx.nclxPrimaries = 12; // SMPTE EG 432-1, with the sRGB transfer
    for (HeifFixtureOptions options : {icc, nclx}) {
        options.quality = 100;
        for (const bool avif : {false, true}) {
            options.avif = avif;
            SCOPED_TRACE(testing::Message() << (options.icc.isEmpty() ? "nclx" : "icc") << (avif ? " avif" : " heic"));
            QString error;
            const QByteArray data = makeHeif(flat, options, &error);
            ASSERT_FALSE(data.isEmpty()) << error.toStdString();
            const QImage image = ImageCodecs::loadImage(write("p3.heic", data));
            ASSERT_FALSE(image.isNull());
            const QColor c = image.pixelColor(32, 32);
            EXPECT_NEAR(c.red(), expected[0], 4);
            EXPECT_NEAR(c.green(), expected[1], 4);
            EXPECT_NEAR(c.blue(), expected[2], 4);
        }
    }
}

// Seeded byte corruption in every format: each decode returns, with a bounded image or none.
TEST_F(DecodingTest, MutatedFilesNeverCrash)
{
    const QImage source = makeTestImage(48, 32, true);
    std::mt19937 rng(20240601);
    for (const char *format : {"jpg", "png", "webp", "heic", "avif"}) {
        SCOPED_TRACE(format);
        const QByteArray original = encodeFixture(QLatin1String(format), source);
        ASSERT_FALSE(original.isEmpty());
        for (int round = 0; round < 25; ++round) {
            QByteArray data = original;
            std::uniform_int_distribution<qsizetype> at(0, data.size() - 1);
            const int flips = 1 + round % 8;
            for (int i = 0; i < flips; ++i)
                data[at(rng)] = char(rng());
            if (round % 5 == 4)
                data.truncate(at(rng));
            const QString path = write(QStringLiteral("mutated.%1").arg(QLatin1String(format)), data);
            QString error;
            QSize sourceSize;
            const QImage reduced = ImageCodecs::loadImageScaled(path, QSize(16, 16), &sourceSize, &error);
            const QImage full = ImageCodecs::loadImage(path, &error);
            for (const QImage &image : {reduced, full})
                EXPECT_TRUE(image.isNull() || qint64(image.width()) * image.height() <= ImageCodecs::kMaxPixels);
            EXPECT_TRUE(!full.isNull() || !error.isEmpty());
        }
    }
}

// Ten- and twelve-bit AVIF samples are widened to 16 bits before the 8-bit result.
TEST_F(DecodingTest, HighBitDepthAvif)
{
    if (!haveTool("avifenc"))
        GTEST_SKIP() << "avifenc missing";
    const QImage source = makeTestImage(64, 48);
    const QString png = write("deep.png", encodeWithQt(source, "png"));
    for (const char *depth : {"10", "12"}) {
        SCOPED_TRACE(depth);
        const QString avif = dir.filePath(QStringLiteral("deep%1.avif").arg(QLatin1String(depth)));
        QString output;
        ASSERT_EQ(runTool("avifenc", {"--depth", depth, "--yuv", "444", "--min", "0", "--max", "4", "-s", "8", png, avif}, &output), 0)
            << output.toStdString();
        const QImage image = ImageCodecs::loadImage(avif);
        ASSERT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
        EXPECT_LE(maxChannelDifference(image, source), 6);
    }
}
