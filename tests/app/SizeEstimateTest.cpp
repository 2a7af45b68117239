#include "PreviewTestSupport.h"

#include "app/PreviewEncoding.h"
#include "engine/ImageSettings.h"

#include <QFile>

#include <cstdio>

using namespace previewtest;

namespace {

const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class SizeEstimateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        viewer = std::make_unique<ApplicationViewer>();
        configure(*viewer, CompressionSettings::SameAsSource, CompressionSettings::Auto, 80, dir.filePath("out"));
    }

    void queue(const QStringList &paths)
    {
        QList<QUrl> urls;
        QList<QString> roots;
        for (const QString &path : paths) {
            urls.push_back(QUrl::fromLocalFile(path));
            roots.push_back(QString());
        }
        ASSERT_EQ(viewer->imagesModel()->insertImages(viewer->imagesModel()->count(), urls, roots), paths.size());
    }

    // The one answer of a request; fails when none or more than one arrives.
    double answer(QSignalSpy &spy)
    {
        EXPECT_TRUE(waitFor(spy, 1));
        PreviewEncoding::estimatePool()->waitForDone();
        settle(50);
        EXPECT_EQ(spy.count(), 1);
        return spy.isEmpty() ? -100.0 : spy.last().at(0).toDouble();
    }

    QTemporaryDir dir;
    std::unique_ptr<ApplicationViewer> viewer;
};

// Modes and queues that decide the ratio by themselves answer at once, inside the call.
TEST_F(SizeEstimateTest, ImmediateAnswers)
{
    struct Case
    {
        const char *name;
        int mode;
        int percent;
        double ratio;
    };
    const Case emptyQueue[] = {{"target size", CompressionSettings::TargetSize, 50, -2.0},
                               {"target percent", CompressionSettings::TargetPercent, 35, 0.35},
                               {"nothing to sample", CompressionSettings::Auto, 50, 1.0},
                               {"nothing to sample, lossless", CompressionSettings::Lossless, 50, 1.0}};
    for (const Case &c : emptyQueue) {
        SCOPED_TRACE(c.name);
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio("jpeg", c.mode, 80, 100000, c.percent, 0);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), c.ratio);
    }

    // Rows that are done or failed are no sample; the first Ready row of size 0 answers 1.0 even
    // when a later row has a size.
    const QString done = writePhotoJpeg(dir.path(), "done.jpg", 300, 200);
    const QString empty = dir.filePath("empty.jpg");
    ASSERT_TRUE(fixtures::writeFile(empty, QByteArray()));
    const QString later = writePhotoJpeg(dir.path(), "later.jpg", 300, 200);
    queue({done, empty, later});
    viewer->imagesModel()->get(0)->setStatus(ImageSettings::Done);
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio(QString(), CompressionSettings::Auto, 80, 0, 50, 0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), 1.0);
}

// The sample is measured at its own scale, through tiles of the full picture, and their
// encoding scaled by the pixel ratio; the ratio is what the engine's encoder gives, capped at 1
// where the engine keeps the source.
TEST_F(SizeEstimateTest, MeasuredRatioOfTheSample)
{
    const QImage big = fixtures::makeTestImage(3000, 2000, false, 11);
    const QString path = dir.filePath("big.jpg");
    ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::encodeJpegMozjpeg(big, 95)));
    queue({path});
    const double fileSize = double(QFileInfo(path).size());

    const QImage sample = PreviewEncoding::sizeSample(ImageCodecs::loadImage(path));
    ASSERT_EQ(sample.size(), QSize(768, 768));
    const double pixelRatio = 6000000.0 / (768.0 * 768.0);

    struct Case
    {
        QString format;
        int quality;
        QString engineFormat;
    };
    // WebP at 100 is lossless in the engine, and so in the estimate.
    const Case cases[] = {{"jpeg", 60, "jpg"}, {"webp", 100, "webp"}, {QString(), 80, "jpg"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.engineFormat.toStdString() + std::to_string(c.quality));
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(c.format, CompressionSettings::Auto, c.quality, 0, 50, 0);
        const double ratio = answer(spy);
        const QByteArray encoding = CompressionEngine::encodeImage(sample, c.engineFormat, c.quality);
        const double expected = double(PreviewEncoding::scaledSize(encoding.size(), pixelRatio)) / fileSize;
        const bool keepsSource = viewer->keepsSourceWhenBigger(path, false) && c.engineFormat == QLatin1String("jpg");
        EXPECT_DOUBLE_EQ(ratio, keepsSource ? std::min(expected, 1.0) : expected);
    }
    EXPECT_EQ(ImageCodecs::writeWebPLossless(sample), CompressionEngine::encodeImage(sample, "webp", 100));

    // Two requests in quick succession: only the second one's answer arrives.
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::Auto, 90, 0, 50, 0);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::Auto, 20, 0, 50, 0);
    const double ratio = answer(spy);
    const QByteArray low = CompressionEngine::encodeImage(sample, "jpg", 20);
    EXPECT_DOUBLE_EQ(ratio, double(PreviewEncoding::scaledSize(low.size(), pixelRatio)) / fileSize);
}

// Lossless on an unchanged sample measures the engine's byte-level pass; formats without one
// answer 1.0 without encoding.
TEST_F(SizeEstimateTest, LosslessOnAnUnchangedSample)
{
    const QImage image = fixtures::makeFlatImage(600, 400);
    const QString png = dir.filePath("flat.png");
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::optimizePngWithDeflate(ImageCodecs::writePngLossless(image), 1)));
    const QString jpg = dir.filePath("base.jpg");
    ASSERT_TRUE(fixtures::makeTestImage(900, 600, false, 2).save(jpg, "JPEG", 90));
    const QString webp = dir.filePath("photo.webp");
    ASSERT_TRUE(fixtures::writeFile(webp, ImageCodecs::writeWebP(fixtures::makeTestImage(300, 200), 80)));
    const QString heic = dir.filePath("photo.heic");
    const QByteArray heifBytes = fixtures::makeHeif(fixtures::makeTestImage(300, 200), {});
    const bool haveHeic = !heifBytes.isEmpty() && fixtures::writeFile(heic, heifBytes);

    struct Case
    {
        QString path;
        double expected;
    };
    QList<Case> cases = {
        {png, double(ImageCodecs::estimatePostOptimizedPngSize(fixtures::readFile(png), 1, 1.0, {}))
                  / double(QFileInfo(png).size())},
        {jpg, double(ImageCodecs::optimizeJpegLossless(fixtures::readFile(jpg), true).size())
                  / double(QFileInfo(jpg).size())},
        {webp, 1.0}};
    if (haveHeic)
        cases.push_back({heic, 1.0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        viewer->imagesModel()->removeAll();
        queue({c.path});
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(QString(), CompressionSettings::Lossless, 100, 0, 50, 1);
        EXPECT_DOUBLE_EQ(answer(spy), c.expected);
    }
}

// Shutting down while estimates run: the tasks stop at their next check, nothing is delivered,
// and the shared pool is normally idle by the time shut-down returns.
TEST_F(SizeEstimateTest, ShutdownWhileEstimatesRun)
{
    const QString png = dir.filePath("texture.png");
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::writePngLossless(fixtures::makeTexturedImage(2400, 1600, 5))));
    queue({png});
    QSignalSpy estimates(viewer.get(), &ApplicationViewer::estimateRatioReady);
    QSignalSpy refined(viewer.get(), &ApplicationViewer::previewSizeRefined);
    viewer->computeEstimateRatio(QString(), CompressionSettings::Lossless, 100, 0, 50, 3);
    viewer->updatePreview(QUrl::fromLocalFile(png), 100, "png", CompressionSettings::Lossless, 0, 50, 3);
    settle(100);
    viewer->shutdownPreview();
    // Shut-down gives the tasks a while to reach their next check; a busy machine may need longer.
    EXPECT_TRUE(waits::until([] { return !ApplicationViewer::estimatesRunning(); }));
    settle(300);
    viewer.reset();
    settle(100);
    EXPECT_EQ(estimates.count(), 0);
    EXPECT_EQ(refined.count(), 0);
}

// The estimated total of a queue against what a real batch writes. One sample stands for the
// whole queue, so a queue of one kind of image is estimated closely, a mixed one coarsely.
TEST_F(SizeEstimateTest, QueueEstimateTracksTheBatch)
{
    QStringList photos, screenshots, webps, heics;
    for (int i = 0; i < 3; ++i)
        photos << writePhotoJpeg(dir.path(), QStringLiteral("photo%1.jpg").arg(i), 1600 + 200 * i, 1200, 20 + i);
    for (int i = 0; i < 2; ++i)
        screenshots << writeScreenshotPng(dir.path(), QStringLiteral("shot%1.png").arg(i), 1280, 800 + 100 * i);
    for (int i = 0; i < 2; ++i) {
        const QString path = dir.filePath(QStringLiteral("web%1.webp").arg(i));
        ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::writeWebP(fixtures::makePhotoLikeImage(1400, 1000, 40 + i), 90)));
        webps << path;
    }
    if (ImageCodecs::heicWriteSupported())
        for (int i = 0; i < 2; ++i) {
            const QString path = dir.filePath(QStringLiteral("phone%1.heic").arg(i));
            ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::writeHEIC(fixtures::makePhotoLikeImage(1200, 900, 50 + i), 90)));
            heics << path;
        }

    // The allowed error (estimated - written) / written. The sample is reduced to 400 pixels and
    // a reduced picture holds more detail per pixel, so the estimate errs high.
    struct Case
    {
        const char *name;
        QStringList files;
        double below;
        double above;
    };
    const Case cases[] = {{"photos", photos, 0.15, 1.0},
                          {"webp", webps, 0.15, 1.0},
                          {"heic", heics, 0.15, 1.0},
                          {"mixed", photos + screenshots + webps + heics, 0.25, 1.5}};
    for (const Case &c : cases) {
        if (c.files.isEmpty())
            continue;
        SCOPED_TRACE(c.name);
        viewer->imagesModel()->removeAll();
        queue(c.files);
        // The batch below encodes at the quality the estimate is asked for.
        viewer->settings()->compression()->setQuality(75);
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(QString(), CompressionSettings::Auto, 75, 0, 50, 0);
        const double ratio = answer(spy);

        // Each row's estimate as the interface makes it: ratio x size, never above the source
        // where the engine would keep the source.
        qint64 original = 0;
        qint64 estimated = 0;
        for (const QString &path : c.files) {
            const qint64 size = QFileInfo(path).size();
            const qint64 row = qint64(double(size) * ratio);
            original += size;
            estimated += viewer->keepsSourceWhenBigger(path, false) ? std::min(row, size) : row;
        }

        QSignalSpy finished(viewer->engine(), &CompressionEngine::finished);
        viewer->engine()->compressAll();
        ASSERT_TRUE(waitFor(finished, 1));
        const qint64 written = viewer->engine()->totalCompressedSize();
        ASSERT_GT(written, 0);
        const double error = double(estimated - written) / double(written);
        std::printf("[ queue ] %-7s ratio %.3f  original %9lld estimated %9lld written %9lld  error %+6.1f%% "
                    "(tolerance -%.0f%% .. +%.0f%%)\n",
                    c.name, ratio, (long long)original, (long long)estimated, (long long)written, error * 100.0,
                    c.below * 100.0, c.above * 100.0);
        EXPECT_GE(error, -c.below);
        EXPECT_LE(error, c.above);
    }
}

} // namespace
