/*
 * Checks the fact map that ImageCodecs::readImageInfo builds for a file: size, density, depth,
 * colour model, and the EXIF, IPTC and GPS facts, across JPEG, PNG, WebP, HEIC, AVIF and TIFF. The
 * ImageInfoTest fixture writes pictures into a temporary directory, through Qt or through the
 * heif-enc and avifenc encoders chosen by suffix. It then plants tags with one exiftool run per
 * test, and the files are read only after that run. Further cases cover how camera and exposure
 * lines are composed, trimming of padded EXIF texts, headers whose pixels cannot be decoded, HEIF
 * rotation, and inputs that are not images.
 */
#include "codecs/ImageCodecs.h"

#include "platform/Exiv2Compat.h"

#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <gtest/gtest.h>

using fixtures::haveTool;
using fixtures::runTool;

namespace {

// Joins the two sides in the dimensions value; for example, 40 and 30 give "40 × 30".
const QString kTimes = QStringLiteral(" \u00D7 ");

class ImageInfoTest : public ::testing::Test
{
protected:
    // A skip here ends every test of the fixture, including the ones that never call exiftool.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        if (!haveTool(QStringLiteral("exiftool")))
            GTEST_SKIP() << "exiftool is missing";
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Writes the image in the format of the name's suffix; HEIC and AVIF through the
    // command-line encoders, the others through Qt.
    QString writeImage(const QString &name, const QImage &image)
    {
        const QString out = path(name);
        const QString suffix = QFileInfo(name).suffix();
        if (suffix == QLatin1String("heic") || suffix == QLatin1String("avif")) {
            // The intermediate PNG sits beside the target under the name plus .src.png and is
            // removed once the encoder has run.
            const QString png = path(name + QStringLiteral(".src.png"));
            EXPECT_TRUE(image.save(png));
            const QString tool = suffix == QLatin1String("heic") ? QStringLiteral("heif-enc") : QStringLiteral("avifenc");
            // heif-enc takes the output after -o and the input last; avifenc takes the input, then
            // the output.
            const QStringList args = suffix == QLatin1String("heic") ? QStringList{QStringLiteral("-o"), out, png}
                                                                    : QStringList{png, out};
            QString log;
            // Failures are only EXPECTs, so the path is returned even when nothing was written,
            // and the later reads decide the outcome.
            EXPECT_EQ(runTool(tool, args, &log), 0) << log.toStdString();
            QFile::remove(png);
        } else {
            EXPECT_TRUE(image.save(out)) << name.toStdString();
        }
        return out;
    }

    // Plants tags with exiftool; each group of arguments is run on its own file in one process.
    static void exiftool(const QList<QPair<QString, QStringList>> &jobs)
    {
        // Passing -q twice also silences warnings, and -overwrite_original leaves no _original
        // copies beside the files.
        QStringList args{QStringLiteral("-q"), QStringLiteral("-q"), QStringLiteral("-overwrite_original")};
        for (qsizetype i = 0; i < jobs.size(); ++i) {
            // exiftool resets its options at each -execute, so every later command repeats them.
            // Two jobs give "-q -q -overwrite_original tagsA fileA -execute -q -q
            // -overwrite_original tagsB fileB".
            if (i > 0)
                args << QStringLiteral("-execute") << QStringLiteral("-q") << QStringLiteral("-q")
                     << QStringLiteral("-overwrite_original");
            args << jobs[i].second << jobs[i].first;
        }
        QString log;
        ASSERT_EQ(runTool(QStringLiteral("exiftool"), args, &log), 0) << log.toStdString();
    }

    // Removed with all its files when the fixture is destroyed after each test.
    QTemporaryDir m_dir;
};

// Planted into every format by the first test. Orientation#=6 sets the number rather than its
// text, and ExposureTime 0.008 is expected back as 1/125s.
const QStringList kCommonTags = {
    QStringLiteral("-Make=Canon"), QStringLiteral("-Model=Canon EOS R5"),
    QStringLiteral("-DateTimeOriginal=2024:05:06 07:08:09"), QStringLiteral("-FocalLength=4.25"),
    QStringLiteral("-FNumber=1.8"), QStringLiteral("-ExposureTime=0.008"), QStringLiteral("-ISO=100"),
    QStringLiteral("-EXIF:Copyright=Jane Roe"), QStringLiteral("-GPSLatitude=48.5"),
    QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-Orientation#=6"), QStringLiteral("-EXIF:XResolution=300"),
    QStringLiteral("-EXIF:YResolution=300"), QStringLiteral("-EXIF:ResolutionUnit=inches")};

struct FormatCase
{
    const char *name;
    int dpi; // the JFIF or pHYs density (Qt writes 96 dpi) wins over XResolution
};

TEST_F(ImageInfoTest, ReadsTheFactsOfEveryFormat)
{
    // JPEG and PNG report Qt's density from their own headers. The other formats have no such
    // header and fall back to the planted XResolution of 300.
    const FormatCase cases[] = {{"a.jpg", 96}, {"a.png", 96}, {"a.webp", 300}, {"a.heic", 300}, {"a.avif", 300}, {"a.tif", 300}};
    const QImage image = fixtures::makeTestImage(40, 30);
    QList<QPair<QString, QStringList>> jobs;
    // All six files are written first, so that one exiftool process tags them together.
    for (const FormatCase &c : cases)
        jobs.append({writeImage(QString::fromLatin1(c.name), image), kCommonTags});
    exiftool(jobs);

    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageInfo info = ImageCodecs::readImageInfo(path(QString::fromLatin1(c.name)));
        EXPECT_EQ(info.value("dimensions").toString(), QStringLiteral("40") + kTimes + QStringLiteral("30"));
        EXPECT_EQ(info.value("width").toInt(), 40);
        EXPECT_EQ(info.value("height").toInt(), 30);
        EXPECT_EQ(info.value("dpi").toInt(), c.dpi);
        EXPECT_EQ(info.value("depth").toInt(), 8);
        EXPECT_EQ(info.value("colorModel").toString(), QStringLiteral("RGB"));
        EXPECT_EQ(info.value("dateTime").toString(), QStringLiteral("2024:05:06 07:08:09"));
        // The planted 4.25, 1.8, 0.008 and 100 become one line with two blanks between the parts.
        EXPECT_EQ(info.value("exposure").toString(), QStringLiteral("4.25mm  f/1.8  1/125s  ISO 100"));
        EXPECT_EQ(info.value("camera").toString(), QStringLiteral("Canon EOS R5"));
        EXPECT_EQ(info.value("copyright").toString(), QStringLiteral("Jane Roe"));
        // hasGPS is true although only the latitude was planted.
        EXPECT_EQ(info.value("hasGPS"), QVariant(true));
        EXPECT_EQ(info.value("orientation"), QVariant(6));
    }

    // The queue reads many files at once on the global pool.
    QStringList paths;
    // 12 rounds over 6 files give 72 reads. blockingMapped keeps the input order, so each result
    // lines up with the same path read again on this thread.
    for (int round = 0; round < 12; ++round)
        for (const FormatCase &c : cases)
            paths << path(QString::fromLatin1(c.name));
    const QList<ImageInfo> parallel = QtConcurrent::blockingMapped(paths, &ImageCodecs::readImageInfo);
    for (qsizetype i = 0; i < paths.size(); ++i)
        EXPECT_EQ(parallel[i], ImageCodecs::readImageInfo(paths[i])) << paths[i].toStdString();
}

TEST_F(ImageInfoTest, PlainFileHasOnlyHeaderFacts)
{
    // A JPEG written by Qt with no planted tags.
    const QString file = writeImage(QStringLiteral("plain.jpg"), fixtures::makeTestImage(64, 48));
    const ImageInfo info = ImageCodecs::readImageInfo(file);
    // The list is alphabetical and compared as a whole, so no EXIF key may appear and the order of
    // keys() is fixed as well.
    const QStringList expected{QStringLiteral("colorModel"), QStringLiteral("depth"), QStringLiteral("dimensions"),
                               QStringLiteral("dpi"), QStringLiteral("height"), QStringLiteral("width")};
    EXPECT_EQ(info.keys(), expected);
}

TEST_F(ImageInfoTest, CameraJoinsMakeUnlessTheModelHasIt)
{
    struct Case
    {
        const char *make;
        const char *model;
        const char *camera; // nullptr: no key
    };
    // A make that the model already begins with, in any letter case, is not repeated; otherwise
    // make and model are joined with one blank. A model alone is the camera, and a make alone
    // gives no key.
    const Case cases[] = {
        {"Canon", "Canon EOS R5", "Canon EOS R5"},
        {"canon", "Canon EOS R5", "Canon EOS R5"},
        {"SONY", "ILCE-7M3", "SONY ILCE-7M3"},
        {"NIKON CORPORATION", "NIKON Z 6", "NIKON CORPORATION NIKON Z 6"},
        {nullptr, "X100V", "X100V"},
        {"FUJIFILM", nullptr, nullptr},
    };
    const QImage image = fixtures::makeTestImage(16, 16);
    QList<QPair<QString, QStringList>> jobs;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        QStringList tags;
        // Only the fields that are present get planted, so absent ones are missing from the file
        // rather than empty.
        if (cases[i].make)
            tags << QStringLiteral("-Make=%1").arg(QLatin1String(cases[i].make));
        if (cases[i].model)
            tags << QStringLiteral("-Model=%1").arg(QLatin1String(cases[i].model));
        // Files are numbered by index, so each read below finds its own case.
        jobs.append({writeImage(QStringLiteral("camera%1.jpg").arg(i), image), tags});
    }
    exiftool(jobs);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        const ImageInfo info = ImageCodecs::readImageInfo(path(QStringLiteral("camera%1.jpg").arg(i)));
        if (cases[i].camera)
            EXPECT_EQ(info.value("camera").toString(), QString::fromLatin1(cases[i].camera));
        else
            EXPECT_FALSE(info.contains("camera"));
    }
}

// The exposure as one line, its numbers as the language writes them: the information keeps them
// beside the text, for a summary in the interface's language.
TEST_F(ImageInfoTest, ExposureParts)
{
    struct Case
    {
        QStringList tags;
        const char *exposure; // nullptr: no key
        const char *german;
    };
    // Times of one second or more keep their decimals (2.5s, 1s), and shorter ones become a
    // fraction (0.3 gives 1/3s). Focal length and f-number are rounded to two decimals (23.456
    // gives 23.46), parts are joined by two blanks, and absent parts are left out.
    const Case cases[] = {
        {{QStringLiteral("-ExposureTime=2.5")}, "2.5s", "2,5s"},
        {{QStringLiteral("-ExposureTime=1")}, "1s", "1s"},
        {{QStringLiteral("-ExposureTime=0.3")}, "1/3s", "1/3s"},
        {{QStringLiteral("-FocalLength=23.456"), QStringLiteral("-FNumber=2.83")}, "23.46mm  f/2.83", "23,46mm  f/2,83"},
        {{QStringLiteral("-FocalLength=6.81"), QStringLiteral("-FNumber=1.85")}, "6.81mm  f/1.85", "6,81mm  f/1,85"},
        {{QStringLiteral("-FocalLength=1200"), QStringLiteral("-ISO=12800")}, "1200mm  ISO 12800", "1200mm  ISO 12800"},
        {{QStringLiteral("-ISO=3200")}, "ISO 3200", "ISO 3200"},
        // A zero or infinite (x/0) time is no exposure; it must not be divided by.
        {{QStringLiteral("-ExposureTime=0")}, nullptr, nullptr},
        {{QStringLiteral("-ExposureTime=inf"), QStringLiteral("-FNumber=4")}, "f/4", "f/4"},
        {{QStringLiteral("-FNumber=inf")}, nullptr, nullptr},
    };
    const QImage image = fixtures::makeTestImage(16, 16);
    QList<QPair<QString, QStringList>> jobs;
    for (int i = 0; i < int(std::size(cases)); ++i)
        jobs.append({writeImage(QStringLiteral("exposure%1.jpg").arg(i), image), cases[i].tags});
    exiftool(jobs);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        const ImageInfo info = ImageCodecs::readImageInfo(path(QStringLiteral("exposure%1.jpg").arg(i)));
        if (cases[i].exposure)
            EXPECT_EQ(info.value("exposure").toString(), QString::fromLatin1(cases[i].exposure));
        else
            EXPECT_FALSE(info.contains("exposure")) << info.value("exposure").toString().toStdString();
        // exposureText renders the stored parts in the given locale, so German writes decimal
        // commas. With no exposure key, the expected text is empty.
        EXPECT_EQ(ImageCodecs::exposureText(info, QLocale(QLocale::German, QLocale::Germany)),
                  QString::fromLatin1(cases[i].german ? cases[i].german : ""));
        // In US English the text must equal the stored exposure line exactly.
        EXPECT_EQ(ImageCodecs::exposureText(info, QLocale(QLocale::English, QLocale::UnitedStates)),
                  QString::fromLatin1(cases[i].exposure ? cases[i].exposure : ""));
    }
}

TEST_F(ImageInfoTest, CopyrightOrientationAndGps)
{
    struct Case
    {
        QStringList tags;
        QVariant copyright, orientation, hasGps; // invalid: no key
    };
    const Case cases[] = {
        {{QStringLiteral("-EXIF:Copyright=Tiff Text"), QStringLiteral("-IPTC:CopyrightNotice=Iptc Text")},
         QStringLiteral("Tiff Text"), {}, {}},
        {{QStringLiteral("-IPTC:CopyrightNotice=Iptc Text")}, QStringLiteral("Iptc Text"), {}, {}},
        {{QStringLiteral("-Orientation#=1"), QStringLiteral("-Make=Canon")}, {}, {}, {}},
        {{QStringLiteral("-Orientation#=8"), QStringLiteral("-GPSAltitude=12")}, {}, 8, true},
    };
    const QImage image = fixtures::makeTestImage(16, 16);
    QList<QPair<QString, QStringList>> jobs;
    for (int i = 0; i < int(std::size(cases)); ++i)
        jobs.append({writeImage(QStringLiteral("tags%1.jpg").arg(i), image), cases[i].tags});
    exiftool(jobs);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        const ImageInfo info = ImageCodecs::readImageInfo(path(QStringLiteral("tags%1.jpg").arg(i)));
        EXPECT_EQ(info.value("copyright"), cases[i].copyright);
        EXPECT_EQ(info.value("orientation"), cases[i].orientation);
        EXPECT_EQ(info.value("hasGPS"), cases[i].hasGps);
    }
}

// EXIF pads texts with NULs and blanks; exiftool trims them, so plant them with Exiv2.
TEST_F(ImageInfoTest, TrimsPaddedExifTexts)
{
    const QString file = writeImage(QStringLiteral("padded.jpg"), fixtures::makeTestImage(16, 16));
    // Exiv2 must be set up before ImageFactory::open is called.
    Exiv2Compat::ensureInitialized();
    Exiv2Compat::ImagePtr image = Exiv2::ImageFactory::open(file.toStdString());
    // The fresh ExifData below replaces whatever EXIF the file held, and writeMetadata stores it
    // back into the file.
    image->readMetadata();
    Exiv2::ExifData exif;
    // Trailing blanks on the make, and a blank, a tab and a blank after the model.
    exif["Exif.Image.Make"] = std::string("SONY  ");
    exif["Exif.Image.Model"] = std::string("ILCE-7M3 \t ");
    Exiv2::AsciiValue copyright;
    // The explicit length of 13 keeps the two blanks and three NULs after the eight-character
    // name, which a C string would cut off at the first NUL.
    copyright.read(std::string("Jane Roe  \0\0\0", 13));
    exif.add(Exiv2::ExifKey("Exif.Image.Copyright"), &copyright);
    exif["Exif.Photo.DateTimeOriginal"] = std::string("2024:05:06 07:08:09 ");
    image->setExifData(exif);
    image->writeMetadata();

    const ImageInfo info = ImageCodecs::readImageInfo(file);
    // Each side is trimmed before joining, so exactly one blank separates make and model.
    EXPECT_EQ(info.value("camera").toString(), QStringLiteral("SONY ILCE-7M3"));
    EXPECT_EQ(info.value("copyright").toString(), QStringLiteral("Jane Roe"));
    EXPECT_EQ(info.value("dateTime").toString(), QStringLiteral("2024:05:06 07:08:09"));
}

TEST_F(ImageInfoTest, ColourModelAndDepthFollowTheHeader)
{
    struct Case
    {
        const char *name;
        QImage image;
        const char *colorModel;
        int depth;
    };
    const QImage rgb = fixtures::makeTestImage(24, 20);
    QImage dense = rgb;
    // 11811 dots per metre times 0.0254 is 299.9994, which must be reported as 300.
    dense.setDotsPerMeterX(11811); // 300 dpi
    dense.setDotsPerMeterY(11811);
    const Case cases[] = {
        {"gray.jpg", rgb.convertToFormat(QImage::Format_Grayscale8), "Gray", 8},
        {"gray16.png", rgb.convertToFormat(QImage::Format_Grayscale16), "Gray", 16},
        {"rgb16.png", rgb.convertToFormat(QImage::Format_RGBA64), "RGB", 16},
        {"palette.png", fixtures::makeFlatImage(24, 20).convertToFormat(QImage::Format_Indexed8), "RGB", 8},
        {"dense.png", dense, "RGB", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // writeImage returns the path, so each file is read straight after it is written.
        const ImageInfo info = ImageCodecs::readImageInfo(writeImage(QString::fromLatin1(c.name), c.image));
        EXPECT_EQ(info.value("colorModel").toString(), QString::fromLatin1(c.colorModel));
        EXPECT_EQ(info.value("depth").toInt(), c.depth);
        EXPECT_EQ(info.value("width").toInt(), 24);
    }
    // dense.png was written with its own density, which is read back from its header.
    EXPECT_EQ(ImageCodecs::readImageInfo(path(QStringLiteral("dense.png"))).value("dpi").toInt(), 300);

    // Runs only where the convert tool is installed, and reuses gray.jpg written by the loop
    // above.
    if (haveTool(QStringLiteral("convert"))) {
        const QString cmyk = path(QStringLiteral("cmyk.jpg"));
        ASSERT_EQ(runTool(QStringLiteral("convert"), {path(QStringLiteral("gray.jpg")), QStringLiteral("-colorspace"),
                                                      QStringLiteral("CMYK"), cmyk}),
                  0);
        EXPECT_EQ(ImageCodecs::readImageInfo(cmyk).value("colorModel").toString(), QStringLiteral("CMYK"));
    }
}

// Files whose pixels cannot be decoded still give their facts: only headers are read.
TEST_F(ImageInfoTest, ReadsNoPixels)
{
    // A JPEG that claims 60000 x 40000 pixels and is cut off right after its scan header.
    const QString jpeg = writeImage(QStringLiteral("cut.jpg"), fixtures::makeTestImage(32, 20));
    // The model tag shows that EXIF is still read from the cut file.
    exiftool({{jpeg, {QStringLiteral("-Model=X100V")}}});
    QByteArray bytes = fixtures::readFile(jpeg);
    // Both markers must exist, with the frame header before the scan header.
    const qsizetype sof = bytes.indexOf("\xFF\xC0");
    const qsizetype sos = bytes.indexOf("\xFF\xDA");
    ASSERT_GT(sof, 0);
    ASSERT_GT(sos, sof);
    const auto putBe16 = [](QByteArray &b, qsizetype at, quint16 v) {
        b[at] = char(v >> 8);
        b[at + 1] = char(v & 0xFF);
    };
    // After the two marker bytes, two length bytes and one precision byte come the big-endian
    // height at sof+5 and width at sof+7.
    putBe16(bytes, sof + 5, 40000);
    putBe16(bytes, sof + 7, 60000);
    // sos plus 14 keeps the two marker bytes and the 12-byte scan header of three components, and
    // none of the entropy-coded data.
    ASSERT_TRUE(fixtures::writeFile(jpeg, bytes.left(sos + 14)));

    // A PNG that claims 30000 x 20000 pixels (2.4 GB decoded) over a few bytes of data.
    QByteArray png = fixtures::readFile(writeImage(QStringLiteral("huge.png"), fixtures::makeTestImage(4, 4)));
    const auto putBe32 = [&png](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char(v >> (24 - 8 * i));
    };
    // After the 8-byte signature and the IHDR length, the chunk type sits at 12, with width and
    // height at 16 and 20.
    putBe32(16, 30000);
    putBe32(20, 20000);
    // The CRC covers the 4 type bytes and the 13 data bytes, 17 bytes from offset 12, and is
    // stored at 29, so the changed header stays consistent.
    putBe32(29, fixtures::pngCrc(png.mid(12, 17))); // IHDR type and data
    const QString huge = path(QStringLiteral("huge.png"));
    ASSERT_TRUE(fixtures::writeFile(huge, png));

    ImageInfo info = ImageCodecs::readImageInfo(jpeg);
    // Both sides come from the header alone; the JPEG width is the 60000 written at sof+7.
    EXPECT_EQ(info.value("dimensions").toString(), QStringLiteral("60000") + kTimes + QStringLiteral("40000"));
    EXPECT_EQ(info.value("camera").toString(), QStringLiteral("X100V"));
    info = ImageCodecs::readImageInfo(huge);
    EXPECT_EQ(info.value("dimensions").toString(), QStringLiteral("30000") + kTimes + QStringLiteral("20000"));
}

// HEIC and AVIF report the stored size, as the decoder returns the stored pixels and every
// other format does: a container rotation is not applied, so readers that swap the sides for
// EXIF orientations 5 to 8 get the right shape. Plain, cropped (odd sizes) and grid (phone)
// layouts alike.
TEST_F(ImageInfoTest, HeifReportsTheStoredSizeWhateverItsRotationBox)
{
    // The odd 47 by 29 size is tried both plain and as a grid; the even one is tried plain only.
    const QImage wide = fixtures::makeTestImage(48, 30).convertToFormat(QImage::Format_RGB32);
    const QImage odd = fixtures::makeTestImage(47, 29).convertToFormat(QImage::Format_RGB32);
    for (const bool avif : {false, true}) {
        for (const auto &[source, grid] : {std::pair{wide, false}, std::pair{odd, false}, std::pair{odd, true}}) {
            // Orientations 6, 8 and 5 swap the sides on display, yet the stored size must come
            // back unswapped.
            for (const int rotation : {1, 3, 6, 8, 5}) {
                SCOPED_TRACE(testing::Message() << (avif ? "avif " : "heic ") << source.width() << (grid ? " grid" : "")
                                                << " orientation " << rotation);
                fixtures::HeifFixtureOptions options;
                options.avif = avif;
                options.grid = grid;
                options.containerOrientation = rotation;
                options.exifOrientation = rotation;
                QString error;
                // The same file name is rewritten for each of the 2 × 3 × 5 = 30 combinations.
                const QString file = path(avif ? "r.avif" : "r.heic");
                ASSERT_TRUE(fixtures::writeFile(file, fixtures::makeHeif(source, options, &error)))
                    << error.toStdString();
                // The decoder output is the reference: if it is not the stored size, the case
                // stops before the information is compared.
                const QImage decoded = ImageCodecs::loadImage(file);
                ASSERT_EQ(decoded.size(), source.size());
                const ImageInfo info = ImageCodecs::readImageInfo(file);
                EXPECT_EQ(info.value("width").toInt(), source.width());
                EXPECT_EQ(info.value("height").toInt(), source.height());
                EXPECT_EQ(info.value("dimensions").toString().toStdString(),
                          (QString::number(source.width()) + kTimes + QString::number(source.height())).toStdString());
                // Orientation 1 writes no key, so a missing key reads as 1.
                EXPECT_EQ(info.value("orientation", 1).toInt(), rotation);
            }
        }
    }
}

TEST_F(ImageInfoTest, NonImagesGiveAnEmptyMap)
{
    const QString text = path(QStringLiteral("notes.jpg"));
    // Text under a .jpg name, an empty .png, a 24-byte HEIC header with nothing after it, and a
    // path that was never written.
    ASSERT_TRUE(fixtures::writeFile(text, "just some text, not an image\n"));
    const QString empty = path(QStringLiteral("empty.png"));
    ASSERT_TRUE(fixtures::writeFile(empty, {}));
    const QString fakeHeic = path(QStringLiteral("broken.heic"));
    ASSERT_TRUE(fixtures::writeFile(fakeHeic, QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)));
    for (const QString &p : {text, empty, fakeHeic, path(QStringLiteral("missing.jpg"))})
        EXPECT_TRUE(ImageCodecs::readImageInfo(p).isEmpty()) << p.toStdString();
}

} // namespace
