/*
 * Checks the HEIC and AVIF writers against the libheif command-line tools. Each format row
 * supplies its writer, support probe, codec box name and MIME type, and the fixture skips when
 * writing or a tool is unavailable. Encoded bytes are scanned for expected boxes and nclx colour
 * values, saved into the fixture's temporary folder, then described by heif-info and decoded by
 * heif-convert to compare size, alpha and pixels.
 */
#include "codecs/ImageCodecs.h"
#include "Fixtures.h"

#include <QColorSpace>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

struct Format
{
    const char *name;
    const char *suffix;
    // Takes an image and a quality; the tests expect a negative quality to act as 80 and a null
    // image to give an empty array.
    QByteArray (*write)(const QImage &, int);
    bool (*supported)();
    const char *codecConfigBox; // the item property that names the compression
    const char *mimeType;
};

const Format kFormats[] = {
    {"HEIC", "heic", ImageCodecs::writeHEIC, ImageCodecs::heicWriteSupported, "hvcC", "image/heic"},
    {"AVIF", "avif", ImageCodecs::writeAVIF, ImageCodecs::avifWriteSupported, "av1C", "image/avif"},
};

void PrintTo(const Format &format, std::ostream *os)
{
    *os << format.name;
}

class HeifEncode : public ::testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        // The support probe runs before the tool checks, and a skip raised in SetUp stops the test
        // body from running.
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << " writing is not supported here";
        for (const char *tool : {"heif-info", "heif-convert"})
            if (!haveTool(tool))
                GTEST_SKIP() << tool << " is missing";
    }

    QString save(const QByteArray &data, const QString &name)
    {
        // The format suffix is added to the file name so the tools can tell which format they are
        // reading.
        const QString path = m_dir.filePath(name + "." + GetParam().suffix);
        // A failed write is recorded, but the path is still returned and the caller carries on.
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QString info(const QString &path)
    {
        QString out;
        EXPECT_EQ(runTool("heif-info", {path}, &out), 0) << out.toStdString();
        return out;
    }

    QImage convert(const QString &path)
    {
        // The PNG is written next to its input; if heif-convert fails, QImage loads nothing, so
        // the caller's size assertion fails.
        const QString png = path + ".png";
        QString out;
        EXPECT_EQ(runTool("heif-convert", {path, png}, &out), 0) << out.toStdString();
        return QImage(png);
    }

    // A fresh temporary directory exists for each test and is removed along with the fixture.
    QTemporaryDir m_dir;
};

// The 'colr' box of type 'nclx': primaries, transfer, matrix (16 bits each), then the range flag.
struct Nclx
{
    int primaries = -1, transfer = -1, matrix = -1, fullRange = -1;
};

Nclx readNclx(const QByteArray &file)
{
    Nclx n;
    // The first "colr" box type followed by "nclx" is used; skipping those 8 bytes reaches the
    // payload.
    const qsizetype at = file.indexOf("colrnclx");
    // Seven payload bytes are needed, so the file must hold at least at + 15 bytes; otherwise
    // every field stays -1.
    if (at < 0 || at + 15 > file.size())
        return n;
    const auto *p = reinterpret_cast<const uchar *>(file.constData() + at + 8);
    n.primaries = (p[0] << 8) | p[1];
    n.transfer = (p[2] << 8) | p[3];
    n.matrix = (p[4] << 8) | p[5];
    // For example, payload bytes 00 01 00 0D 00 06 80 give primaries 1, transfer 13, matrix 6 and
    // fullRange 1, the values the test expects.
    n.fullRange = p[6] >> 7;
    return n;
}

} // namespace

TEST_P(HeifEncode, LibheifToolsReadTheResult)
{
    struct Case
    {
        const char *name;
        QImage image;
        bool alpha;
    };
    QImage wideGamut = makeTestImage(64, 48, false, 6);
    wideGamut.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const Case cases[] = {
        {"opaque", makeTestImage(64, 48, false, 6, QImage::Format_RGB32), false},
        {"odd size", makeTestImage(33, 17, false, 8), false},
        {"opaque with alpha channel", makeTestImage(40, 24, false, 3, QImage::Format_ARGB32_Premultiplied), false},
        {"transparent", makeTestImage(40, 24, true, 3, QImage::Format_ARGB32_Premultiplied), true},
        // Pixel values are written as they are and declared sRGB.
        {"wide gamut", wideGamut, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray data = GetParam().write(c.image, 90);
        ASSERT_FALSE(data.isEmpty());
        EXPECT_TRUE(data.contains(GetParam().codecConfigBox));
        // These searches match the property names anywhere in the file, not just in the property
        // container.
        EXPECT_FALSE(data.contains("irot"));
        EXPECT_FALSE(data.contains("imir"));
        const Nclx nclx = readNclx(data);
        EXPECT_EQ(nclx.primaries, 1);
        EXPECT_EQ(nclx.transfer, 13);
        EXPECT_EQ(nclx.matrix, 6);
        EXPECT_EQ(nclx.fullRange, 1);

        // Spaces become underscores so each case is saved under its own file name.
        const QString path = save(data, QString::fromLatin1(c.name).replace(' ', '_'));
        const QString text = info(path);
        EXPECT_TRUE(text.contains(GetParam().mimeType)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("image: %1x%2").arg(c.image.width()).arg(c.image.height())))
            << text.toStdString();
        const QRegularExpression alphaLine(QStringLiteral("alpha channel: (yes|no)"));
        EXPECT_EQ(alphaLine.match(text).captured(1), c.alpha ? "yes" : "no") << text.toStdString();

        const QImage decoded = convert(path);
        ASSERT_EQ(decoded.size(), c.image.size());
        EXPECT_EQ(decoded.hasAlphaChannel(), c.alpha);
        QImage expected = c.image.convertToFormat(QImage::Format_RGBA8888);
        // Clearing the colour space compares raw pixel values, which suits the wide gamut case
        // whose values are written unchanged.
        expected.setColorSpace(QColorSpace());
        // A tolerance of 40 per channel allows for lossy coding at quality 90.
        EXPECT_LE(maxChannelDifference(decoded, expected), 40);

        // avifdec is an extra decoder, used only for AVIF and only when it is installed.
        if (QByteArray(GetParam().suffix) == "avif" && haveTool("avifdec")) {
            QString out;
            ASSERT_EQ(runTool("avifdec", {path, path + ".avifdec.png"}, &out), 0) << out.toStdString();
            EXPECT_EQ(QImage(path + ".avifdec.png").size(), c.image.size());
        }
    }
}

TEST_P(HeifEncode, QualityOrdersSizesAndNegativeMeansEighty)
{
    const QImage image = makeTestImage(64, 64, false, 12);
    const qsizetype low = GetParam().write(image, 10).size();
    const qsizetype mid = GetParam().write(image, 50).size();
    const qsizetype high = GetParam().write(image, 95).size();
    EXPECT_GT(low, 0);
    EXPECT_LT(low, mid);
    EXPECT_LT(mid, high);
    // Equality is byte for byte, so the writer must give identical output for the same input.
    EXPECT_EQ(GetParam().write(image, -1), GetParam().write(image, 80));
}

TEST_P(HeifEncode, NullImageGivesEmptyArray)
{
    EXPECT_TRUE(GetParam().write(QImage(), 80).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, HeifEncode, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });
