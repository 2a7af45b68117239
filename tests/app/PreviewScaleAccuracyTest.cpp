#include "PreviewTestSupport.h"

#include "app/PreviewEncoding.h"

#include <cstdio>

// Size figures of large photos against the files the engine writes. A reduced copy of a large
// photo holds far more detail per pixel than the photo itself, so a figure taken from one and
// scaled by the pixel ratio misses lossy outputs by a wide margin; the figures must come from
// pixels at the output's own scale.

using namespace previewtest;

namespace {

const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The allowed error (promised - written) / written of one image's preview, and of a queue's total.
constexpr double kPreviewTolerance = 0.20;
constexpr double kQueueTolerance = 0.25;
constexpr double kHeifSearchFlatTolerance = 0.40;

struct Case
{
    int format;
    int mode;
    int quality;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << formatName(c.format) << "/mode" << c.mode << "/q" << c.quality;
}

const char *modeName(const Case &c)
{
    return c.mode == CompressionSettings::SmartLossy ? "smart" : c.quality == 60 ? "q60" : "q80";
}

class PreviewScaleAccuracyTest : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite() { dir = new QTemporaryDir; }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        large.clear();
        medium.clear();
    }

    static bool heifFamily(int format) { return format == CompressionSettings::HEIC || format == CompressionSettings::AVIF; }

    // 24 megapixels where the encoders are quick, 6 where a full encode takes long. Each is
    // written when a case first needs it: CTest runs every case in a process of its own.
    static QString photoFor(int format)
    {
        if (heifFamily(format)) {
            if (medium.isEmpty())
                medium = writePhotoJpeg(dir->path(), "medium.jpg", 3000, 2000, 18);
            return medium;
        }
        if (large.isEmpty())
            large = writePhotoJpeg(dir->path(), "large.jpg", 6000, 4000, 17);
        return large;
    }

    static QTemporaryDir *dir;
    static QString large;
    static QString medium;
};

QTemporaryDir *PreviewScaleAccuracyTest::dir = nullptr;
QString PreviewScaleAccuracyTest::large;
QString PreviewScaleAccuracyTest::medium;

bool skipFormat(int format)
{
    return (format == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
           || (format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported());
}

TEST_P(PreviewScaleAccuracyTest, PreviewFigureOfALargePhotoMatchesTheWrittenFile)
{
    const Case c = GetParam();
    if (skipFormat(c.format))
        GTEST_SKIP() << "no encoder";
    const QString path = photoFor(c.format);
    ASSERT_FALSE(path.isEmpty());

    ApplicationViewer viewer;
    configure(viewer, c.format, c.mode, c.quality, dir->filePath("out"));
    QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
    viewer.updatePreview(QUrl::fromLocalFile(path), c.quality, formatName(c.format), c.mode);
    ASSERT_TRUE(waitFor(ready, 1, 300000));
    const qint64 promised = ready.at(0).at(0).toLongLong();
    const qint64 written = engineWrittenSize(viewer, path);
    ASSERT_GT(written, 0);

    const double error = double(promised - written) / double(written);
    const QImage decoded = ImageCodecs::loadImage(path);
    std::printf("[ preview ] %4.0f MP %-4s %-5s promised %9lld written %9lld  error %+6.1f%%\n",
                decoded.width() * double(decoded.height()) / 1e6, formatName(c.format), modeName(c), (long long)promised,
                (long long)written, error * 100.0);
    EXPECT_GE(error, -kPreviewTolerance);
    EXPECT_LE(error, kPreviewTolerance);
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (int format : {CompressionSettings::JPEG, CompressionSettings::WebP, CompressionSettings::HEIC,
                       CompressionSettings::AVIF}) {
        all.push_back({format, CompressionSettings::Auto, 60});
        all.push_back({format, CompressionSettings::Auto, 80});
        all.push_back({format, CompressionSettings::SmartLossy, 80});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Formats, PreviewScaleAccuracyTest, ::testing::ValuesIn(cases()));

// Flat graphics: large single-colour areas, sharp edges, text. Their figures are taken from few
// pixels of much content and wide areas of none, and each encoding's fixed costs weigh more.
struct FlatCase
{
    fixtures::FlatGraphic kind;
    int format;
    int mode;
    int quality;
};

void PrintTo(const FlatCase &c, std::ostream *os)
{
    *os << fixtures::flatGraphicName(c.kind) << "/" << formatName(c.format) << "/mode" << c.mode << "/q" << c.quality;
}

class FlatGraphicAccuracyTest : public ::testing::TestWithParam<FlatCase>
{
protected:
    static void SetUpTestSuite() { dir = new QTemporaryDir; }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        for (QString &path : paths)
            path.clear();
    }

    // Written when a case first needs it: CTest runs every case in a process of its own.
    static QString graphicOf(fixtures::FlatGraphic kind)
    {
        QString &path = paths[int(kind)];
        if (path.isEmpty())
            path = writeFlatGraphicPng(dir->path(), kind, 1920, 1080);
        return path;
    }

    static QTemporaryDir *dir;
    static QString paths[5];
};

QTemporaryDir *FlatGraphicAccuracyTest::dir = nullptr;
QString FlatGraphicAccuracyTest::paths[5];

TEST_P(FlatGraphicAccuracyTest, PreviewFigureMatchesTheWrittenFile)
{
    const FlatCase c = GetParam();
    if (skipFormat(c.format))
        GTEST_SKIP() << "no encoder";
    const QString path = graphicOf(c.kind);
    ASSERT_FALSE(path.isEmpty());

    ApplicationViewer viewer;
    configure(viewer, c.format, c.mode, c.quality, dir->filePath("out"));
    const qint64 promised = promisedSize(viewer, path, c.format);
    const qint64 written = engineWrittenSize(viewer, path);
    ASSERT_GT(written, 0);
    const double error = double(promised - written) / double(written);
    std::printf("[ flat ] %-10s %-4s mode %d q%-3d promised %9lld written %9lld  error %+6.1f%%\n",
                fixtures::flatGraphicName(c.kind), formatName(c.format), c.mode, c.quality, (long long)promised,
                (long long)written, error * 100.0);
    // HEIC and AVIF searches measure tiles (a search is several whole encodings), and their
    // encoders pick their coding tools from the statistics of what they get: there the figure
    // of a flat graphic is looser.
    const bool heifSearch = (c.format == CompressionSettings::HEIC || c.format == CompressionSettings::AVIF)
                            && c.mode != CompressionSettings::Auto && c.mode != CompressionSettings::Lossless;
    const double tolerance = heifSearch ? kHeifSearchFlatTolerance : kPreviewTolerance;
    EXPECT_GE(error, -tolerance);
    EXPECT_LE(error, tolerance);
}

std::vector<FlatCase> flatCases()
{
    struct Setting
    {
        int format;
        int mode;
        int quality;
    };
    const Setting settings[] = {
        {CompressionSettings::JPEG, CompressionSettings::Auto, 60},   {CompressionSettings::JPEG, CompressionSettings::Auto, 80},
        {CompressionSettings::PNG, CompressionSettings::Auto, 60},    {CompressionSettings::PNG, CompressionSettings::Lossless, 100},
        {CompressionSettings::WebP, CompressionSettings::Auto, 60},   {CompressionSettings::WebP, CompressionSettings::Auto, 80},
        {CompressionSettings::WebP, CompressionSettings::Lossless, 100}, {CompressionSettings::HEIC, CompressionSettings::Auto, 60},
        {CompressionSettings::AVIF, CompressionSettings::Auto, 60},   {CompressionSettings::AVIF, CompressionSettings::Auto, 80},
        {CompressionSettings::JPEG, CompressionSettings::SmartLossy, 80}, {CompressionSettings::WebP, CompressionSettings::SmartLossy, 80},
        {CompressionSettings::PNG, CompressionSettings::SmartLossy, 80}, {CompressionSettings::AVIF, CompressionSettings::SmartLossy, 80},
    };
    std::vector<FlatCase> all;
    for (fixtures::FlatGraphic kind : {fixtures::FlatGraphic::Screenshot, fixtures::FlatGraphic::Diagram,
                                       fixtures::FlatGraphic::Logo, fixtures::FlatGraphic::Chart, fixtures::FlatGraphic::Text})
        for (const Setting &s : settings)
            all.push_back({kind, s.format, s.mode, s.quality});
    return all;
}

INSTANTIATE_TEST_SUITE_P(KindsAndSettings, FlatGraphicAccuracyTest, ::testing::ValuesIn(flatCases()));

// The queue's promised total over a folder of similar photos against the batch that follows.
TEST(QueueScaleAccuracyTest, EstimateOfSimilarPhotosMatchesTheBatch)
{
    QTemporaryDir dir;
    QStringList photos;
    for (int i = 0; i < 4; ++i)
        photos << writePhotoJpeg(dir.path(), QStringLiteral("photo%1.jpg").arg(i), 2800 + 200 * i, 2000, 30 + i);

    const Case queueCases[] = {{CompressionSettings::SameAsSource, CompressionSettings::Auto, 60},
                               {CompressionSettings::SameAsSource, CompressionSettings::Auto, 80},
                               {CompressionSettings::SameAsSource, CompressionSettings::SmartLossy, 80},
                               {CompressionSettings::WebP, CompressionSettings::Auto, 60},
                               {CompressionSettings::WebP, CompressionSettings::Auto, 80},
                               {CompressionSettings::WebP, CompressionSettings::SmartLossy, 80}};
    for (const Case &c : queueCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        ApplicationViewer viewer;
        configure(viewer, c.format, c.mode, c.quality, dir.filePath(QStringLiteral("out%1").arg(c.format)));
        QList<QUrl> urls;
        for (const QString &path : photos)
            urls.push_back(QUrl::fromLocalFile(path));
        ASSERT_EQ(viewer.imagesModel()->insertImages(0, urls, QList<QString>(photos.size())), photos.size());

        QSignalSpy spy(&viewer, &ApplicationViewer::estimateRatioReady);
        viewer.computeEstimateRatio(c.format == CompressionSettings::WebP ? "webp" : "", c.mode, c.quality, 0, 50, 0);
        ASSERT_TRUE(waitFor(spy, 1, 300000));
        const double ratio = spy.last().at(0).toDouble();

        // Each row's estimate as the interface makes it.
        qint64 original = 0;
        qint64 estimated = 0;
        for (const QString &path : photos) {
            const qint64 size = QFileInfo(path).size();
            const qint64 row = qint64(double(size) * ratio + 0.5);
            original += size;
            estimated += viewer.keepsSourceWhenBigger(path, false) ? std::min(row, size) : row;
        }
        QSignalSpy finished(viewer.engine(), &CompressionEngine::finished);
        viewer.engine()->compressAll();
        ASSERT_TRUE(waitFor(finished, 1, 600000));
        const qint64 written = viewer.engine()->totalCompressedSize();
        ASSERT_GT(written, 0);
        const double error = double(estimated - written) / double(written);
        std::printf("[ queue ] %-4s %-5s original %9lld promised %9lld written %9lld  error %+6.1f%%\n",
                    c.format ? formatName(c.format) : "same", modeName(c), (long long)original, (long long)estimated,
                    (long long)written, error * 100.0);
        EXPECT_GE(error, -kQueueTolerance);
        EXPECT_LE(error, kQueueTolerance);
        PreviewEncoding::estimatePool()->waitForDone();
    }
}

} // namespace
