#include "PreviewTestSupport.h"

#include <cstdio>

// What the preview promises against what the engine then writes, on the same file with the same
// settings, for every output format and compression mode.

using namespace previewtest;

namespace {

const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The allowed error (promised - written) / written, as fractions.
struct Tolerance
{
    double below;
    double above;
};

struct Case
{
    const char *source; // "photo" or "screenshot"
    int format;
    int mode;
    Tolerance tolerance;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.source << "/" << formatName(c.format) << "/mode" << c.mode;
}

// Target modes search the budget and an unchanged source keeps its bytes: there the promise is
// close. A fresh encoding is promised from a picture of at most 800 x 800 scaled by the pixel
// ratio, and a reduced picture holds more detail per pixel than the full one: the promise is
// then high, far more so for screenshots, whose sharp text the reduction smears, but it is
// never much below what is written.
Tolerance toleranceFor(const char *source, int format, int mode)
{
    const bool screenshot = QLatin1String(source) == QLatin1String("screenshot");
    const bool sourceFormat = format == CompressionSettings::SameAsSource
                              || format == (screenshot ? CompressionSettings::PNG : CompressionSettings::JPEG);
    // x265 and aom change a flat picture's size in large steps between neighbouring qualities,
    // so the engine's search on the whole screenshot may stop further below the budget than
    // the same search on the preview's tiles.
    const bool heif = format == CompressionSettings::HEIC || format == CompressionSettings::AVIF;
    if (mode == CompressionSettings::TargetSize || mode == CompressionSettings::TargetPercent)
        return screenshot && sourceFormat ? Tolerance{0.15, 2.0}
               : screenshot && heif       ? Tolerance{0.15, 0.20}
                                          : Tolerance{0.15, 0.15};
    if (mode == CompressionSettings::Lossless && sourceFormat)
        return {0.02, 0.02};
    return screenshot ? Tolerance{0.15, 8.0} : Tolerance{0.15, 1.5};
}

class PreviewAccuracyTest : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite() { dir = new QTemporaryDir; }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        photo.clear();
        screenshot.clear();
    }

    // Written when a case first needs it: CTest runs every case in a process of its own.
    static QString sourceOf(const char *kind)
    {
        if (QLatin1String(kind) == QLatin1String("photo")) {
            if (photo.isEmpty())
                photo = writePhotoJpeg(dir->path(), "photo.jpg", 1600, 1200);
            return photo;
        }
        if (screenshot.isEmpty())
            screenshot = writeScreenshotPng(dir->path(), "screenshot.png", 1280, 960);
        return screenshot;
    }

    static QTemporaryDir *dir;
    static QString photo;
    static QString screenshot;
};

QTemporaryDir *PreviewAccuracyTest::dir = nullptr;
QString PreviewAccuracyTest::photo;
QString PreviewAccuracyTest::screenshot;

TEST_P(PreviewAccuracyTest, ExpectedSizeMatchesTheWrittenFile)
{
    const Case c = GetParam();
    if ((c.format == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
        || (c.format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported()))
        GTEST_SKIP() << "no encoder";
    const QString path = sourceOf(c.source);
    ASSERT_FALSE(path.isEmpty());
    const qint64 sourceSize = QFileInfo(path).size();

    ApplicationViewer viewer;
    configure(viewer, c.format, c.mode, 75, dir->filePath("out"));
    CompressionSettings *settings = viewer.settings()->compression();
    settings->setTargetFileSize(sourceSize / 3);
    settings->setTargetPercent(40);

    // The figure the interface ends up showing.
    const qint64 promised = promisedSize(viewer, path, c.format);
    ASSERT_GE(promised, 0);

    const qint64 written = engineWrittenSize(viewer, path);
    if (written < 0) {
        // The engine refuses this encoding (a palette that cannot reach the quality): the
        // preview must not promise a file either.
        std::printf("[ accuracy ] %-10s %-4s mode %d: promised %9lld, the engine writes nothing\n", c.source,
                    formatName(c.format), c.mode, (long long)promised);
        EXPECT_EQ(promised, 0);
        return;
    }
    const double error = double(promised - written) / double(written);
    std::printf("[ accuracy ] %-10s %-4s mode %d: promised %9lld written %9lld source %9lld  error %+6.1f%% "
                "(tolerance -%.0f%% .. +%.0f%%)\n",
                c.source, c.format ? formatName(c.format) : "same", c.mode, (long long)promised, (long long)written,
                (long long)sourceSize, error * 100.0, c.tolerance.below * 100.0, c.tolerance.above * 100.0);
    EXPECT_GE(error, -c.tolerance.below);
    EXPECT_LE(error, c.tolerance.above);
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const char *source : {"photo", "screenshot"})
        for (int format = CompressionSettings::SameAsSource; format <= CompressionSettings::AVIF; ++format)
            for (int mode = CompressionSettings::Auto; mode <= CompressionSettings::SmartLossy; ++mode)
                all.push_back({source, format, mode, toleranceFor(source, format, mode)});
    return all;
}

INSTANTIATE_TEST_SUITE_P(FormatsAndModes, PreviewAccuracyTest, ::testing::ValuesIn(cases()));

} // namespace
