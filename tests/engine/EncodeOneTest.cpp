// encodeOne: one source file to the bytes of its output, by every mode and output format.

#include "engine/CompressionEngine.h"

#include "EncodeTestSupport.h"
#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <tuple>

using namespace encodetest;
using namespace fixtures;

namespace {

// Sources are stored 64 x 48; under EXIF orientation 6 the upright image is 48 x 64, which the
// tests write as QSize(kHeight, kWidth).
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Every test starts from quality 70 at optimization level 0 for the given mode and output format,
// then overrides only the fields its case needs, such as a target size or resizing.
SettingsSnapshot snapshotFor(int mode, int outputFormat = CompressionSettings::SameAsSource)
{
    SettingsSnapshot s;
    s.compressionMode = mode;
    s.outputFormat = outputFormat;
    s.quality = 70;
    s.optimizationLevel = 0; // zopfli at the higher levels takes seconds even on small PNGs
    return s;
}

// What encodeOne must report for a source that does not decode.
QString expectedDecodeError(const QString &path)
{
    // The image is loaded only for its error text; when the loader gives no message, the engine's
    // generic "Cannot read image" is what a failed encodeOne must carry.
    QString error;
    ImageCodecs::loadImage(path, &error);
    return error.isEmpty() ? QStringLiteral("Cannot read image") : error;
}

// A grey print profile of the kind image editors embed in grey PNGs ("Dot Gain 20%"): an output
// device class, a grey space, a 256-entry tone curve and the paper as media white point, which
// Qt 6.4 refuses ("gray white-point not normalized").
QByteArray greyPrintProfile()
{
    // Tag bodies accumulate in tags, while table keeps each signature with its offset inside tags
    // and its unpadded size, so the tag table can be built once the count is known.
    QByteArray tags;
    QList<std::tuple<QByteArray, quint32, quint32>> table;
    auto be32 = [](quint32 v) {
        QByteArray b(4, Qt::Uninitialized);
        qToBigEndian(v, b.data());
        return b;
    };
    auto be16 = [](quint16 v) {
        QByteArray b(2, Qt::Uninitialized);
        qToBigEndian(v, b.data());
        return b;
    };
    // Padding before each body keeps every tag on a four-byte boundary; the recorded offset is
    // relative to the start of tags and the recorded size leaves the padding out.
    auto addTag = [&](const char *signature, const QByteArray &body) {
        while (tags.size() % 4)
            tags.append('\0');
        table.append({QByteArray(signature), quint32(tags.size()), quint32(body.size())});
        tags.append(body);
    };
    const QByteArray name("Dot Gain 20%");
    // The description's character count includes the terminating NUL, so the twelve-character name
    // is recorded as 13.
    addTag("desc", "desc" + be32(0) + be32(quint32(name.size() + 1)) + name + QByteArray(1, '\0') + be32(0) + be32(0)
                       + be16(0) + QByteArray(68, '\0'));
    addTag("wtpt", "XYZ " + be32(0) + be32(0xEE14) + be32(0xF70A) + be32(0xCA3D)); // paper: 0.93, 0.965, 0.79
    // The curve holds a type signature, a reserved zero, an entry count of 256 and then 256
    // big-endian 16-bit entries.
    QByteArray curve = "curv" + be32(0) + be32(256);
    for (int i = 0; i < 256; ++i) {
        const double x = i / 255.0;
        // The curve is x + 0.8·x·(1 − x), capped at 1: mid-tone x = 0.5 becomes 0.7, while 0 and 1
        // stay fixed, so entry 255 is 65535.
        const double darker = std::min(1.0, x + 0.2 * 4.0 * x * (1.0 - x)); // dot gain of 20 % at mid-tone
        curve += be16(quint16(std::lround(darker * 65535.0)));
    }
    addTag("kTRC", curve);
    addTag("cprt", "text" + be32(0) + QByteArray("Tindrel test profile") + QByteArray(1, '\0'));

    // The tag table is a four-byte count plus twelve bytes per entry; with the four tags here that
    // is 4 + 48 = 52 bytes.
    const quint32 tableSize = 4 + 12 * quint32(table.size());
    QByteArray tagTable = be32(quint32(table.size()));
    for (const auto &[signature, offset, size] : table)
        tagTable += signature + be32(128 + tableSize + offset) + be32(size);
    // The size field starts as zero and is filled in once the whole profile exists; the device
    // class is "prtr" and the colour space "GRAY", which make this a grey output profile.
    QByteArray header = be32(0) + "none" + be32(0x02100000) + "prtr" + "GRAY" + "XYZ ";
    header += be16(2024) + be16(1) + be16(2) + be16(3) + be16(4) + be16(5);
    header += "acsp" + QByteArray("APPL") + be32(0) + QByteArray(4, '\0') + QByteArray(4, '\0') + QByteArray(8, '\0')
              + be32(0) + be32(0xF6D6) + be32(0x10000) + be32(0xD32D) + QByteArray("none");
    // The header is padded to exactly 128 bytes, the length the table offsets above assume.
    header.append(QByteArray(128 - header.size(), '\0'));
    QByteArray profile = header + tagTable + tags;
    // Only now is the total length known, so it overwrites the four leading zero bytes.
    qToBigEndian(quint32(profile.size()), profile.data());
    return profile;
}

// The PNG with an iCCP chunk holding the profile inserted after IHDR.
QByteArray withIccp(const QByteArray &png, const QByteArray &profile)
{
    // qCompress puts a four-byte big-endian length in front of its zlib stream; dropping it leaves
    // the bare stream that a PNG iCCP chunk holds.
    const QByteArray compressed = qCompress(profile).mid(4); // a zlib stream after Qt's length prefix
    // The body starts with the chunk type because the PNG CRC covers type and data; after the
    // profile name come its NUL terminator and a zero compression-method byte.
    const QByteArray body = QByteArray("iCCP") + QByteArray("Dot Gain 20%") + QByteArray(2, '\0') + compressed;
    QByteArray chunk(4, Qt::Uninitialized);
    // The PNG length field counts only the data, so the four type bytes are subtracted.
    qToBigEndian(quint32(body.size() - 4), chunk.data());
    chunk += body;
    QByteArray crc(4, Qt::Uninitialized);
    qToBigEndian(quint32(pngCrc(body)), crc.data());
    chunk += crc;
    // The 8-byte signature plus IHDR (4 length, 4 type, 13 data, 4 CRC bytes) make 33 bytes, so
    // the new chunk goes right after IHDR and ahead of the image data.
    return png.left(33) + chunk + png.mid(33);
}

// The profile bytes of the first iCCP chunk; empty without one.
QByteArray iccpOf(const QByteArray &png)
{
    // Chunks are walked from just past the signature; each one takes its data length plus 12 bytes
    // for length, type and CRC, and the walk stops once fewer than 12 bytes remain.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == "iCCP") {
            const QByteArray data = png.mid(at + 8, length);
            const qsizetype nul = data.indexOf('\0');
            QByteArray stream = data.mid(nul + 2);
            QByteArray prefixed(4, Qt::Uninitialized);
            // qUncompress wants Qt's own length prefix in front of the stream, so one is added
            // with a size hint of 1 << 20 bytes, far above this profile's size.
            qToBigEndian(quint32(1 << 20), prefixed.data());
            return qUncompress(prefixed + stream);
        }
        at += length + 12;
    }
    return {};
}

// Each test gets a fresh temporary directory, its own engine and the same 64 x 48 textured photo.
class EncodeOneTest : public ::testing::Test
{
protected:
    // A failed temporary directory stops the test before any file is written.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // A failed write is recorded but the path is still returned, so the test's later steps fail on
    // their own.
    QString source(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }

    // Every call writes to source.png, so a second call in the same test replaces the first
    // source.
    QString pngSource(const QImage &image) { return source("source.png", ImageCodecs::writePngLossless(image)); }

    // A JPEG whose pixels are stored sideways under EXIF orientation 6.
    QString orientedJpegSource() { return source("turned.jpg", makeJpegWithOrientation(photo, 6)); }

    QTemporaryDir dir;
    CompressionEngine engine;
    const QImage photo = makeTexturedImage(kWidth, kHeight);
};

// ---- Every mode for every output format

class EncodeOneFormats : public EncodeOneTest, public ::testing::WithParamInterface<OutputFormatCase>
{
};

TEST_P(EncodeOneFormats, EveryModeGivesADecodableOutputThatKeepsItsPromise)
{
    const QString format = QString::fromLatin1(GetParam().name);
    if (!canWrite(format))
        GTEST_SKIP() << "this build cannot write " << GetParam().name;
    // The palette encoder is slow on images of many colours.
    const QImage image = format == QLatin1String("png") ? fewColours(photo) : photo;
    // The source is always a PNG, so originalSize must equal the size of that file whatever output
    // format is asked for.
    const QString path = pngSource(image);
    const qint64 sourceSize = QFileInfo(path).size();
    // The quality-1 size is the least any search can reach; the TargetPercent check below relies
    // on it.
    const qint64 smallest = CompressionEngine::encodeImage(image, format, 1).size();

    for (const int mode : {CompressionSettings::Auto, CompressionSettings::Lossless, CompressionSettings::TargetSize,
                           CompressionSettings::TargetPercent, CompressionSettings::SmartLossy}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        SettingsSnapshot s = snapshotFor(mode, GetParam().outputFormat);
        // Placing the target midway between the quality-1 and quality-100 sizes makes the search
        // end somewhere between the extremes.
        s.targetFileSize = (smallest + CompressionEngine::encodeImage(image, format, 100).size()) / 2;
        s.targetPercent = 40;

        const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_TRUE(r.error.isEmpty());
        EXPECT_EQ(r.format, format);
        EXPECT_EQ(r.originalSize, sourceSize);
        EXPECT_FALSE(r.cancelled);
        const QImage decoded = decodeBytes(r.data, format);
        ASSERT_EQ(decoded.size(), image.size());

        // Auto has no promise beyond the common checks above; every other mode checks its own.
        switch (mode) {
        case CompressionSettings::Lossless:
            // Only PNG and WebP promise bit-exact lossless output; the other formats are checked
            // only for size and decodability.
            if (format == QLatin1String("png") || format == QLatin1String("webp"))
                EXPECT_EQ(maxChannelDifference(decoded, image), 0);
            break;
        case CompressionSettings::TargetSize:
            EXPECT_LE(r.data.size(), s.targetFileSize);
            break;
        case CompressionSettings::TargetPercent: {
            // This is 40 % of the source, rounded to the nearest byte: a 1234-byte source gives
            // (49360 + 50) / 100 = 494.
            const qint64 target = (sourceSize * 40 + 50) / 100;
            // The size bound is checked only when quality 1 already fits under it, since nothing
            // smaller can be produced.
            if (smallest <= target)
                EXPECT_LE(r.data.size(), target);
            break;
        }
        case CompressionSettings::SmartLossy:
            // For HEIF formats the bar is the similarity of the quality-85 encoding less 0.001,
            // capped at 0.995; PNG is not checked, because its perceptual output comes from the
            // palette encoder.
            if (isHeifFamily(format)) {
                const QImage base = decodeBytes(CompressionEngine::encodeImage(image, format, 85), format);
                const double threshold = std::min(0.995, ImageCodecs::computeSSIM(image, base) - 0.001);
                EXPECT_GE(ImageCodecs::computeSSIM(image, decoded), threshold);
            } else if (format != QLatin1String("png")) {
                EXPECT_GE(ImageCodecs::computeSSIM(image, decoded), 0.995);
            }
            break;
        default:
            break;
        }
    }
}

// Each instance is named after its format.
INSTANTIATE_TEST_SUITE_P(Formats, EncodeOneFormats, ::testing::ValuesIn(kOutputFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Upright first, then resized

TEST_F(EncodeOneTest, SmartLossyMeasuresAgainstTheUprightResizedImage)
{
    const QString path = orientedJpegSource();
    SettingsSnapshot s = snapshotFor(CompressionSettings::SmartLossy);
    s.resizeEnabled = true;
    s.resizeMode = ResizeSettings::LongSide;
    s.resizeSize = 32;

    const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    // The reference is rebuilt the way the engine must work: the stored pixels are turned upright
    // first, and only then resized to a long side of 32.
    const QImage work = CompressionEngine::applyResize(
        ImageCodecs::applyExifOrientation(ImageCodecs::loadImage(path), 6), s);
    ASSERT_EQ(work.size(), QSize(24, 32));
    const QImage decoded = decodeBytes(r.data, "jpg");
    ASSERT_EQ(decoded.size(), work.size());
    EXPECT_GE(ImageCodecs::computeSSIM(work, decoded), 0.995);
    // The output pixels are upright, so the orientation has been applied to them rather than left
    // in a tag.
    EXPECT_TRUE(r.orientationBaked);
    EXPECT_FALSE(r.keepOriginalIfBigger);
}

TEST_F(EncodeOneTest, ResizesTheUprightImageByEveryMode)
{
    // Stored 64 x 48 under orientation 6: upright it is 48 x 64.
    const QString path = orientedJpegSource();
    // Each case gives the resize switch, mode and size, and the upright size the output must
    // decode to.
    struct Case
    {
        bool enabled;
        int mode;
        int size;
        QSize expected;
    };
    // Resizing switched off, the Original mode, a width equal to the upright width, 100 % and a
    // negative size all leave 48 x 64; the others halve it to 24 x 32.
    const Case cases[] = {
        {false, ResizeSettings::Width, 24, {48, 64}},    {true, ResizeSettings::Original, 24, {48, 64}},
        {true, ResizeSettings::Width, 24, {24, 32}},     {true, ResizeSettings::Width, 48, {48, 64}},
        {true, ResizeSettings::Height, 32, {24, 32}},    {true, ResizeSettings::ShortSide, 24, {24, 32}},
        {true, ResizeSettings::LongSide, 32, {24, 32}},  {true, ResizeSettings::Percent, 50, {24, 32}},
        {true, ResizeSettings::Percent, 100, {48, 64}},  {true, ResizeSettings::Width, -1, {48, 64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size << " enabled " << c.enabled);
        SettingsSnapshot s = snapshotFor(CompressionSettings::Auto);
        s.resizeEnabled = c.enabled;
        s.resizeMode = c.mode;
        s.resizeSize = c.size;
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(decodeBytes(r.data, "jpg").size(), c.expected);
        // The fallback to the source bytes is expected exactly when the output keeps the upright
        // source size.
        const bool resized = c.expected != QSize(48, 64);
        EXPECT_EQ(r.keepOriginalIfBigger, !resized);
    }
}

// ---- Lossless

TEST_F(EncodeOneTest, LosslessKeepsTheUprightPixelsExactly)
{
    const QString path = orientedJpegSource();
    // The lossless outputs must match the upright pixels, not the sideways stored ones.
    const QImage upright = ImageCodecs::applyExifOrientation(ImageCodecs::loadImage(path), 6);
    ASSERT_EQ(upright.size(), QSize(kHeight, kWidth));
    for (const OutputFormatCase &f : {OutputFormatCase{"png", CompressionSettings::PNG},
                                      OutputFormatCase{"webp", CompressionSettings::WebP}}) {
        SCOPED_TRACE(f.name);
        const CompressionEngine::EncodeResult r =
            engine.encodeOne(path, snapshotFor(CompressionSettings::Lossless, f.outputFormat));
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(maxChannelDifference(decodeBytes(r.data, f.name), upright), 0);
        EXPECT_TRUE(r.orientationBaked);
        EXPECT_FALSE(r.keepOriginalIfBigger); // a conversion
    }
}

TEST_F(EncodeOneTest, LosslessWithoutChangesRewritesTheSourceWithoutTouchingPixels)
{
    // Lossless with the same format as the source and no resizing should rewrite each source
    // without decoding it to new pixels.
    const SettingsSnapshot s = snapshotFor(CompressionSettings::Lossless);

    const CompressionEngine::EncodeResult png = engine.encodeOne(pngSource(photo), s);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(maxChannelDifference(decodeBytes(png.data, "png"), photo), 0);

    // A lossy WebP source must come back byte for byte.
    const QByteArray webpBytes = ImageCodecs::writeWebP(photo, 80);
    const CompressionEngine::EncodeResult webp = engine.encodeOne(source("photo.webp", webpBytes), s);
    ASSERT_TRUE(webp.ok);
    EXPECT_EQ(webp.data, webpBytes);

    // A JPEG keeps its orientation tag and its coefficients.
    const QString jpegPath = orientedJpegSource();
    const CompressionEngine::EncodeResult jpeg = engine.encodeOne(jpegPath, s);
    ASSERT_TRUE(jpeg.ok);
    EXPECT_FALSE(jpeg.orientationBaked);
    EXPECT_LE(jpeg.data.size(), QFileInfo(jpegPath).size());
    QImage stored;
    ASSERT_TRUE(stored.loadFromData(jpeg.data));
    EXPECT_EQ(maxChannelDifference(stored, ImageCodecs::loadImage(jpegPath)), 0);
}

TEST_F(EncodeOneTest, LosslessFromAFormatThatCannotBeWrittenEncodesJpegAtQualityHundred)
{
    // BMP is the source here because, as the test name says, the engine cannot write it, so
    // lossless output falls back to JPEG.
    const QString path = dir.filePath("scan.bmp");
    ASSERT_TRUE(photo.convertToFormat(QImage::Format_RGB32).save(path, "BMP"));
    const CompressionEngine::EncodeResult r = engine.encodeOne(path, snapshotFor(CompressionSettings::Lossless));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.format, QStringLiteral("jpg"));
    EXPECT_FALSE(r.keepOriginalIfBigger);
    // Quality 100 keeps every channel within a few levels.
    EXPECT_LE(maxChannelDifference(decodeBytes(r.data, "jpg"), photo), 16);
}

// A grey profile Qt cannot parse never reaches the decoded image; it is carried into PNG outputs
// byte for byte wherever the colour type is grey, and left out where it is not.
TEST_F(EncodeOneTest, GreyProfileQtCannotParseIsCarriedIntoPngOutputs)
{
    const QByteArray profile = greyPrintProfile();
    // If Qt can parse this profile, the case it is meant to show does not arise, so the test
    // stops.
    ASSERT_FALSE(QColorSpace::fromIccProfile(profile).isValid()) << "Qt parses the profile: no fault to show";
    QImage grey(kWidth, kHeight, QImage::Format_Grayscale8);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            grey.scanLine(y)[x] = uchar((x * 4 + y * 5 + (x * y) % 7) % 256);
    const QString path = source("grey.png", withIccp(ImageCodecs::writePngLossless(grey), profile));
    // The fixture must round-trip the exact profile before the engine ever sees it.
    ASSERT_EQ(iccpOf(readFile(path)), profile);
    // The decoder drops the profile, so the decoded image has no valid colour space to carry it.
    ASSERT_FALSE(ImageCodecs::loadImage(path).colorSpace().isValid());

    struct Case
    {
        const char *name;
        int mode;
        bool resize;
        int level;
    };
    // All cases write PNG: lossless unchanged, lossless resized at optimization levels 0 and 1, a
    // quality encode and a perceptual encode.
    const Case cases[] = {
        {"lossless, unchanged", CompressionSettings::Lossless, false, 0},
        {"lossless, resized", CompressionSettings::Lossless, true, 0},
        {"lossless, resized, zopfli", CompressionSettings::Lossless, true, 1},
        {"quality", CompressionSettings::Auto, false, 0},
        {"perceptual", CompressionSettings::SmartLossy, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSnapshot s = snapshotFor(c.mode, CompressionSettings::PNG);
        s.optimizationLevel = c.level;
        if (c.resize) {
            s.resizeEnabled = true;
            s.resizeMode = ResizeSettings::Width;
            s.resizeSize = kWidth / 2;
        }
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        // Byte 25 is the IHDR colour type: 8 signature bytes, 8 chunk header bytes, then width
        // (4), height (4) and bit depth (1); types 0 and 4 are grey and grey with alpha.
        const int colourType = uchar(r.data.at(25));
        if (colourType == 0 || colourType == 4)
            EXPECT_TRUE(iccpOf(r.data) == profile) << "profile lost or changed in colour type " << colourType;
        else
            EXPECT_TRUE(iccpOf(r.data).isEmpty()) << "a grey profile in colour type " << colourType;
        // A resized grey source must come out as plain grey, colour type 0.
        if (c.resize)
            EXPECT_EQ(colourType, 0);
        EXPECT_FALSE(decodeBytes(r.data, "png").isNull());
    }

    // The writer's metadata step keeps it, byte for byte.
    SettingsSnapshot keep = snapshotFor(CompressionSettings::Lossless, CompressionSettings::PNG);
    keep.resizeEnabled = true;
    keep.resizeMode = ResizeSettings::Width;
    keep.resizeSize = kWidth / 2;
    keep.keepMetadata = true;
    keep.keepGPS = false;
    keep.outputDir = dir.filePath("out");
    // Output reservations are reset for this one source before writeOne writes into the out
    // subdirectory.
    engine.resetOutputReservations({path});
    const CompressionEngine::WriteResult written = engine.writeOne(engine.encodeOne(path, keep), keep, {});
    ASSERT_TRUE(written.ok) << written.error.toStdString();
    EXPECT_TRUE(iccpOf(readFile(written.outputPath)) == profile);
    QString check;
    // pngcheck must pass the written file, with its report shown on failure.
    EXPECT_EQ(runTool("pngcheck", {written.outputPath}, &check), 0) << check.toStdString();

    // Stripping colour profiles still strips it.
    SettingsSnapshot strip = snapshotFor(CompressionSettings::Lossless, CompressionSettings::PNG);
    strip.resizeEnabled = true;
    strip.resizeMode = ResizeSettings::Width;
    strip.resizeSize = kWidth / 2;
    // Stripping colour profiles wins over carrying the unparsed one.
    strip.stripColorProfiles = true;
    const CompressionEngine::EncodeResult r = engine.encodeOne(path, strip);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(iccpOf(r.data).isEmpty());
}

// ---- Falling back to the source bytes

TEST_F(EncodeOneTest, AnEncodingThatIsNotSmallerGivesWayToTheSourceWhenAllowed)
{
    const QString path = orientedJpegSource(); // quality 95
    const QByteArray sourceBytes = readFile(path);

    SettingsSnapshot s = snapshotFor(CompressionSettings::Auto);
    // Re-encoding a quality-95 source at quality 100 comes out bigger, so the source bytes are
    // returned untouched.
    s.quality = 100;
    const CompressionEngine::EncodeResult bigger = engine.encodeOne(path, s);
    ASSERT_TRUE(bigger.ok);
    EXPECT_TRUE(bigger.keepOriginalIfBigger);
    EXPECT_EQ(bigger.data, sourceBytes);
    EXPECT_FALSE(bigger.orientationBaked) << "the source bytes keep their orientation tag";

    // At quality 10 the re-encode is smaller, so it is kept, with its pixels turned upright.
    s.quality = 10;
    const CompressionEngine::EncodeResult smaller = engine.encodeOne(path, s);
    ASSERT_TRUE(smaller.ok);
    EXPECT_LT(smaller.data.size(), sourceBytes.size());
    EXPECT_TRUE(smaller.orientationBaked);
    EXPECT_EQ(decodeBytes(smaller.data, "jpg").size(), QSize(kHeight, kWidth));

    // A conversion never falls back, however large it comes out.
    s.quality = 100;
    s.outputFormat = CompressionSettings::PNG;
    const CompressionEngine::EncodeResult converted = engine.encodeOne(path, s);
    ASSERT_TRUE(converted.ok);
    EXPECT_FALSE(converted.keepOriginalIfBigger);
    EXPECT_GT(converted.data.size(), sourceBytes.size());
    EXPECT_TRUE(converted.data.startsWith("\x89PNG"));
}

TEST_F(EncodeOneTest, HeicFallsBackOnlyWhenEveryMetadataOptionKeepsEverything)
{
    if (!ImageCodecs::heicWriteSupported())
        GTEST_SKIP() << "this build cannot write HEIC";
    HeifFixtureOptions options;
    // A low-quality source makes the quality-100 re-encode larger than the source.
    options.quality = 30;
    const QByteArray heic = makeHeif(photo, options);
    ASSERT_FALSE(heic.isEmpty());
    const QString path = source("photo.heic", heic);

    SettingsSnapshot s = snapshotFor(CompressionSettings::Auto);
    s.quality = 100;
    // With GPS left out, the source bytes would hold more than the settings keep, so the engine
    // re-encodes even though the result is bigger.
    s.keepGPS = false; // the default
    const CompressionEngine::EncodeResult partial = engine.encodeOne(path, s);
    ASSERT_TRUE(partial.ok);
    EXPECT_FALSE(partial.keepOriginalIfBigger);
    EXPECT_NE(partial.data, heic);
    EXPECT_GT(partial.data.size(), heic.size());

    // Once every metadata option keeps everything, the source bytes may stand in for the bigger
    // encoding.
    s.keepGPS = true;
    const CompressionEngine::EncodeResult everything = engine.encodeOne(path, s);
    ASSERT_TRUE(everything.ok);
    EXPECT_TRUE(everything.keepOriginalIfBigger);
    EXPECT_EQ(everything.data, heic);
}

// ---- Failures

TEST_F(EncodeOneTest, SourcesThatDoNotDecodeEndWithTheDecodersMessage)
{
    // A baseline JPEG and a larger progressive one give sources to cut short at different points.
    const QByteArray jpeg = makeJpegWithOrientation(photo, 1);
    const QByteArray progressive = ImageCodecs::encodeJpegMozjpeg(makePhotoLikeImage(300, 200, 3), 90);
    struct Case
    {
        const char *name;
        QByteArray bytes;
        bool create;
    };
    // The cases are a missing file, an empty file, a repeated byte, truncated baseline and
    // progressive JPEGs, and a PNG signature followed by junk.
    const Case cases[] = {
        {"missing.jpg", {}, false},
        {"empty.png", {}, true},
        {"garbage.jpg", QByteArray(3000, '\x5a'), true},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2), true},
        {"truncated-progressive.jpg", progressive.left(progressive.size() * 3 / 5), true},
        {"truncated-before-the-last-scan.jpg", progressive.left(progressive.size() - 40), true},
        {"not-a-png.png", QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(100, '\x01'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.create ? source(c.name, c.bytes) : dir.filePath(c.name);
        for (const int mode : {CompressionSettings::Auto, CompressionSettings::Lossless}) {
            const CompressionEngine::EncodeResult r = engine.encodeOne(path, snapshotFor(mode));
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.data.isEmpty());
            EXPECT_TRUE(r.format.isEmpty());
            EXPECT_EQ(r.sourcePath, path);
            // originalSize is the number of bytes written, which is 0 for both the missing file
            // and the empty one.
            EXPECT_EQ(r.originalSize, c.bytes.size());
            EXPECT_FALSE(r.error.isEmpty());
            // The message must be the loader's own, or the generic text when the loader gives
            // none.
            EXPECT_EQ(r.error, expectedDecodeError(path));
        }
    }
}

TEST_F(EncodeOneTest, TargetSizeMustLeaveRoomForTheKeptMetadata)
{
    const QString path = orientedJpegSource();
    // The serialized metadata is what keepMetadata adds to the output, so its total size comes out
    // of the target.
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(path);
    const qint64 overhead = blobs.totalSize();
    ASSERT_GT(overhead, 0);

    SettingsSnapshot s = snapshotFor(CompressionSettings::TargetSize);
    s.keepMetadata = true;
    // A target equal to the metadata leaves no byte for the image, so the call is refused before
    // any search, though the format is still reported.
    s.targetFileSize = overhead;
    const CompressionEngine::EncodeResult refused = engine.encodeOne(path, s);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, QStringLiteral("Target size is too small to fit the image's metadata - increase the "
                                            "target or disable Keep Metadata"));
    EXPECT_EQ(refused.format, QStringLiteral("jpg"));

    // One byte more starts the search; nothing fits, so the quality-1 encoding comes back.
    s.targetFileSize = overhead + 1;
    const CompressionEngine::EncodeResult tight = engine.encodeOne(path, s);
    ASSERT_TRUE(tight.ok) << tight.error.toStdString();
    // The result is still ok even though it exceeds the target.
    EXPECT_GT(tight.data.size(), s.targetFileSize);
    EXPECT_EQ(decodeBytes(tight.data, "jpg").size(), QSize(kHeight, kWidth));

    // Without kept metadata the whole target is the budget.
    s.keepMetadata = false;
    s.targetFileSize = overhead;
    EXPECT_TRUE(engine.encodeOne(path, s).ok);
}

// ---- Cancellation

// Once the cancel flag is set, no mode gives a result: a cut-short encoding or search is not
// what the settings ask for. The same call with a clear flag of its own gives one.
TEST_F(EncodeOneTest, ACancelledEncodingGivesNothingAndSaysSo)
{
    const QString path = pngSource(photo);
    // The engine's own flag is raised once and stays raised for every case.
    engine.cancel();
    // A separate clear flag, passed as the third argument, is used in place of the engine's raised
    // one.
    const std::atomic_bool clear{false};
    struct Case
    {
        int mode;
        int outputFormat;
    };
    // The cases cover the target-size, percentage and perceptual searches, the PNG palette path, a
    // plain quality encode and the lossless rewrite.
    const Case cases[] = {
        {CompressionSettings::TargetSize, CompressionSettings::JPEG},
        {CompressionSettings::TargetPercent, CompressionSettings::WebP},
        {CompressionSettings::SmartLossy, CompressionSettings::JPEG},
        {CompressionSettings::SmartLossy, CompressionSettings::PNG},
        {CompressionSettings::Auto, CompressionSettings::JPEG},
        {CompressionSettings::Lossless, CompressionSettings::SameAsSource},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " format " << c.outputFormat);
        SettingsSnapshot s = snapshotFor(c.mode, c.outputFormat);
        // The target size is set for every case but only the TargetSize case uses it.
        s.targetFileSize = 100000;
        const CompressionEngine::EncodeResult r = engine.encodeOne(path, s);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.cancelled);
        EXPECT_TRUE(r.data.isEmpty());
        // A cancelled call reports the generic encoding failure, with cancelled set.
        EXPECT_EQ(r.error, QStringLiteral("Failed to encode image"));
        // The same call with the clear flag must succeed, so the failure above came from the flag
        // alone.
        const CompressionEngine::EncodeResult uncancelled = engine.encodeOne(path, s, clear);
        EXPECT_TRUE(uncancelled.ok) << uncancelled.error.toStdString();
        EXPECT_FALSE(uncancelled.cancelled);
    }
}

} // namespace
