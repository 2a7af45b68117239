#include "PreviewTestSupport.h"

#include "app/PreviewEncoding.h"
#include "app/PreviewProvider.h"
#include "codecs/MemoryBudget.h"

#include <QFile>
#include <QSet>

using namespace previewtest;

namespace {

const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class PreviewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        viewer = std::make_unique<ApplicationViewer>();
        configure(*viewer, CompressionSettings::SameAsSource, CompressionSettings::Auto, 80, dir.filePath("out"));
    }

    QImage afterPicture() { return viewer->previewProvider()->requestImage("after", nullptr, QSize()); }
    QImage beforePicture() { return viewer->previewProvider()->requestImage("before", nullptr, QSize()); }

    QTemporaryDir dir;
    std::unique_ptr<ApplicationViewer> viewer;
};

// The reported size is the encoding of the output's own pixels (the whole picture, or its tiles
// when it is large) scaled by their pixel ratio, capped at the source size where the engine
// would keep the source; the pictures shown fit the preview square, and one that fits is not
// reduced.
TEST_F(PreviewTest, SizeIsTheOutputScaleEncodingTimesThePixelRatio)
{
    struct Case
    {
        int width, height;
        double pixelRatio;
        QSize preview;
    };
    const Case cases[] = {{4000, 3000, 4000.0 * 3000.0 / (768.0 * 768.0), {800, 600}}, {800, 800, 1.0, {800, 800}}, {640, 480, 1.0, {640, 480}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const QImage source = fixtures::makeTexturedImage(c.width, c.height, 3);
        const QString path = dir.filePath(QStringLiteral("photo%1.png").arg(c.width));
        ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::writePngLossless(source)));
        viewer->settings()->compression()->setOutputFormat(CompressionSettings::JPEG);

        QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
        viewer->updatePreview(QUrl::fromLocalFile(path), 80, "jpeg", CompressionSettings::Auto);
        ASSERT_TRUE(waitFor(ready, 1));

        const QImage sample = PreviewEncoding::sizeSample(ImageCodecs::loadImage(path));
        ASSERT_EQ(double(c.width) * c.height / (double(sample.width()) * sample.height()), c.pixelRatio);
        // The file's fixed bytes (headers, tables) are counted once; the rest scales.
        const QByteArray encoding = CompressionEngine::encodeImage(sample, "jpg", 80);
        const qint64 fixed = c.pixelRatio > 1.0 ? PreviewEncoding::fixedCost(sample, "jpg", 80, encoding) : 0;
        EXPECT_GT(fixed, c.pixelRatio > 1.0 ? 100 : -1);
        const qint64 expected = fixed + qint64(double(encoding.size() - fixed) * c.pixelRatio);
        EXPECT_EQ(ready.at(0).at(0).toLongLong(), expected);
        EXPECT_EQ(beforePicture().size(), c.preview);
        EXPECT_EQ(afterPicture().size(), c.preview);
    }

    // Auto quality 100 on a small JPEG: the encoding is bigger than the source, which the engine
    // would then keep, so the size is capped at the file's size.
    const QString small = writePhotoJpeg(dir.path(), "small.jpg", 600, 400);
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->settings()->compression()->setOutputFormat(CompressionSettings::SameAsSource);
    viewer->updatePreview(QUrl::fromLocalFile(small), 100, "jpg", CompressionSettings::Auto);
    ASSERT_TRUE(waitFor(ready, 1));
    EXPECT_EQ(ready.at(0).at(0).toLongLong(), QFileInfo(small).size());
}

// The before picture is upright and the after picture decodes the very bytes the size is
// measured on.
TEST_F(PreviewTest, PicturesAreUprightAndTheAfterPictureIsTheEncoding)
{
    const QImage source = fixtures::makeTestImage(300, 200, false, 5);
    const QString path = dir.filePath("turned.jpg");
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::makeJpegWithOrientation(source, 6)));
    viewer->settings()->compression()->setOutputFormat(CompressionSettings::WebP);

    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(path), 60, "webp", CompressionSettings::Auto);
    ASSERT_TRUE(waitFor(ready, 1));

    EXPECT_EQ(beforePicture().size(), QSize(200, 300));
    const QImage upright = ImageCodecs::applyExifOrientation(ImageCodecs::loadImage(path), 6);
    const QByteArray webp = CompressionEngine::encodeImage(upright, "webp", 60);
    EXPECT_EQ(ready.at(0).at(0).toLongLong(), webp.size());
    EXPECT_EQ(fixtures::maxChannelDifference(afterPicture(), ImageCodecs::readWebP(webp)), 0);
}

// A palette PNG of a large photo: the after picture is the reduced picture drawn in a palette
// of at most 256 colours, and the figure is the sample's palette PNG scaled to the output.
TEST_F(PreviewTest, PalettePngOfALargePhotoShowsThePictureInAPalette)
{
    const QString path = writePhotoJpeg(dir.path(), "large.jpg", 2400, 1600);
    viewer->settings()->compression()->setOutputFormat(CompressionSettings::PNG);
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(path), 60, "png", CompressionSettings::Auto, 0, 50, 0);
    ASSERT_TRUE(waitFor(ready, 1));

    const QImage after = afterPicture().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(after.size(), QSize(800, 533));
    QSet<QRgb> colours;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            colours.insert(after.pixel(x, y));
    EXPECT_LE(colours.size(), 256);
    EXPECT_GT(colours.size(), 16);
    EXPECT_GT(fixtures::maxChannelDifference(after, beforePicture()), 0);
    EXPECT_LT(fixtures::maxChannelDifference(after, beforePicture()), 96);

    const QImage sample = PreviewEncoding::sizeSample(ImageCodecs::loadImage(path));
    const QByteArray figure = ImageCodecs::writePngLossy(sample, 60);
    ASSERT_FALSE(figure.isEmpty());
    const double ratio = 2400.0 * 1600.0 / (double(sample.width()) * sample.height());
    // Level 0: the figure re-deflated, without zopfli's share.
    const qint64 fixed = PreviewEncoding::fixedCost(sample, "png", 60, figure);
    EXPECT_EQ(ready.at(0).at(0).toLongLong(),
              PreviewEncoding::extrapolatedSize(ImageCodecs::estimatePostOptimizedPngSize(figure, 0, ratio, {}), fixed,
                                                ratio));
}

// A file that does not decode: previewFailed, and the pictures of the previous preview stay.
TEST_F(PreviewTest, UndecodableSourceFailsAndKeepsThePreviousPictures)
{
    const QString good = writePhotoJpeg(dir.path(), "good.jpg", 400, 300);
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(good), 80, "jpg");
    ASSERT_TRUE(waitFor(ready, 1));

    const QString bad = dir.filePath("bad.jpg");
    ASSERT_TRUE(fixtures::writeFile(bad, QByteArray("not an image at all")));
    QSignalSpy failed(viewer.get(), &ApplicationViewer::previewFailed);
    viewer->updatePreview(QUrl::fromLocalFile(bad), 80, "jpg");
    ASSERT_TRUE(waitFor(failed, 1));
    EXPECT_EQ(beforePicture().size(), QSize(400, 300));
    EXPECT_EQ(ready.count(), 1);

    // A URL without a local path changes nothing and does not cancel the running request.
    QSignalSpy again(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(good), 70, "jpg");
    viewer->updatePreview(QUrl(QStringLiteral("https://example.invalid/x.jpg")), 80, "jpg");
    ASSERT_TRUE(waitFor(again, 1));
}

// A file whose pipeline would pass the engine's memory budget is never decoded at full size for
// its preview: a PNG, which decodes only in full, fails as the batch would; a JPEG is previewed
// from its reduced decode alone. Within the budget the PNG previews.
TEST_F(PreviewTest, AFileOverTheMemoryBudgetIsNotDecodedInFull)
{
    const QString png = writeScreenshotPng(dir.path(), "screen.png", 1600, 1200);
    const QString jpeg = writePhotoJpeg(dir.path(), "photo.jpg", 1600, 1200);
    // 1600 x 1200 RGBA is 7.3 MiB, and the pipeline holds more than the decode.
    viewer->engine()->setImageMemoryBudget(qint64(8) << 20);
    QSignalSpy failed(viewer.get(), &ApplicationViewer::previewFailed);
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(png), 80, "webp");
    ASSERT_TRUE(waitFor(failed, 1));
    EXPECT_EQ(ready.count(), 0);

    viewer->updatePreview(QUrl::fromLocalFile(jpeg), 80, "webp");
    ASSERT_TRUE(waitFor(ready, 1));
    EXPECT_GT(ready.at(0).at(0).toLongLong(), 0);
    EXPECT_EQ(failed.count(), 1);

    viewer->engine()->setImageMemoryBudget(MemoryBudget::kDefaultBytes);
    QSignalSpy again(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(png), 80, "webp");
    ASSERT_TRUE(waitFor(again, 1));
    EXPECT_GT(again.at(0).at(0).toLongLong(), 0);
}

// Of two requests in quick succession only the second reports, and the before picture is the
// second one's; a cancel also silences the refinement of a request already reported.
TEST_F(PreviewTest, StaleRequestsDeliverNothing)
{
    const QString first = writePhotoJpeg(dir.path(), "first.jpg", 2400, 1800, 1);
    const QString second = writePhotoJpeg(dir.path(), "second.jpg", 500, 300, 2);
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    QSignalSpy failed(viewer.get(), &ApplicationViewer::previewFailed);
    viewer->updatePreview(QUrl::fromLocalFile(first), 80, "jpg", CompressionSettings::SmartLossy);
    viewer->updatePreview(QUrl::fromLocalFile(second), 80, "jpg");
    ASSERT_TRUE(waitFor(ready, 1));
    settle(300);
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(beforePicture().size(), QSize(500, 300));

    // Lossless on an unchanged PNG: the file size at once, a refinement later, unless cancelled.
    const QString png = dir.filePath("shot.png");
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::writePngLossless(fixtures::makeTexturedImage(1600, 1200, 4))));
    viewer->settings()->compression()->setOptimizationLevel(2);
    QSignalSpy refined(viewer.get(), &ApplicationViewer::previewSizeRefined);
    QSignalSpy readyPng(viewer.get(), &ApplicationViewer::previewReady);
    viewer->updatePreview(QUrl::fromLocalFile(png), 100, "png", CompressionSettings::Lossless, 0, 50, 2);
    ASSERT_TRUE(waitFor(readyPng, 1));
    EXPECT_EQ(readyPng.at(0).at(0).toLongLong(), QFileInfo(png).size());
    viewer->cancelPreview();
    PreviewEncoding::estimatePool()->waitForDone();
    settle(200);
    EXPECT_EQ(refined.count(), 0);
}

// Lossless on an unchanged PNG: the file size first, then the optimisation estimate, never
// above the file size where the source may be kept; on an unchanged JPEG the lossless pass.
TEST_F(PreviewTest, UnchangedSourceIsReportedThenRefined)
{
    const QString png = dir.filePath("flat.png");
    // Stored without compression effort, so that the optimisation surely gains.
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::optimizePngWithDeflate(
                                             ImageCodecs::writePngLossless(fixtures::makeFlatImage(1200, 900)), 1)));
    const qint64 pngSize = QFileInfo(png).size();
    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    QSignalSpy refined(viewer.get(), &ApplicationViewer::previewSizeRefined);
    viewer->updatePreview(QUrl::fromLocalFile(png), 100, "png", CompressionSettings::Lossless, 0, 50, 1);
    ASSERT_TRUE(waitFor(refined, 1));
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).toLongLong(), pngSize);
    const qint64 refinedSize = refined.at(0).at(0).toLongLong();
    EXPECT_LT(refinedSize, pngSize);
    EXPECT_EQ(refinedSize, ImageCodecs::estimatePostOptimizedPngSize(fixtures::readFile(png), 1, 1.0, {}));
    EXPECT_EQ(fixtures::maxChannelDifference(afterPicture(), beforePicture()), 0);

    // A plain baseline JPEG gains from the progressive lossless pass.
    const QString jpg = dir.filePath("baseline.jpg");
    QImage photo = fixtures::makeTexturedImage(900, 700, 8);
    ASSERT_TRUE(photo.save(jpg, "JPEG", 90));
    QSignalSpy readyJpg(viewer.get(), &ApplicationViewer::previewReady);
    QSignalSpy refinedJpg(viewer.get(), &ApplicationViewer::previewSizeRefined);
    viewer->updatePreview(QUrl::fromLocalFile(jpg), 100, "jpg", CompressionSettings::Lossless);
    ASSERT_TRUE(waitFor(refinedJpg, 1));
    EXPECT_EQ(readyJpg.at(0).at(0).toLongLong(), QFileInfo(jpg).size());
    EXPECT_EQ(refinedJpg.at(0).at(0).toLongLong(),
              ImageCodecs::optimizeJpegLossless(fixtures::readFile(jpg), true).size());
}

// A file of several pictures previews as the batch treats it: a mode that would keep only its
// first picture gets no figure and shows the source's picture after as before; Lossless to the
// same format keeps the file, so the figure is the source's size, not refined.
TEST_F(PreviewTest, FileOfSeveralPicturesShowsWhatTheBatchWouldWrite)
{
    const QStringList files = writeAnimations(dir.path(), 96, 64);
    ASSERT_EQ(files.size(), 2);
    const QString &webp = files.at(0);
    const QString &png = files.at(1);
    for (const QString &path : {webp, png}) {
        SCOPED_TRACE(qPrintable(path));
        const QByteArray format = QFileInfo(path).suffix().toLatin1();
        const qint64 size = QFileInfo(path).size();
        for (const int mode : {int(CompressionSettings::Auto), int(CompressionSettings::Lossless)}) {
            SCOPED_TRACE(mode);
            QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
            QSignalSpy pending(viewer.get(), &ApplicationViewer::previewSizePending);
            QSignalSpy failed(viewer.get(), &ApplicationViewer::previewFailed);
            viewer->updatePreview(QUrl::fromLocalFile(path), 80, format.constData(), mode, 0, 50, 1);
            ASSERT_TRUE(waitFor(ready, 1));
            EXPECT_EQ(ready.at(0).at(0).toLongLong(), mode == CompressionSettings::Lossless ? size : 0);
            EXPECT_TRUE(pending.isEmpty());
            EXPECT_TRUE(failed.isEmpty());
            EXPECT_EQ(beforePicture().size(), QSize(96, 64));
            EXPECT_EQ(fixtures::maxChannelDifference(afterPicture(), beforePicture()), 0);
        }
    }
}

// SmartLossy on a PNG caches the perceptual encoding and its refined sizes by level: the same
// PNG at the same level reports the refined size at once and refines no more; another level
// reuses the bytes and refines for itself.
TEST_F(PreviewTest, PerceptualPngCacheAndRefinedSizes)
{
    const QString png = dir.filePath("ui.png");
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::writePngLossless(fixtures::makeFlatImage(1400, 1000))));
    const QUrl url = QUrl::fromLocalFile(png);
    viewer->settings()->compression()->setOutputFormat(CompressionSettings::PNG);

    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    QSignalSpy refined(viewer.get(), &ApplicationViewer::previewSizeRefined);
    viewer->updatePreview(url, 80, "png", CompressionSettings::SmartLossy, 0, 50, 2);
    ASSERT_TRUE(waitFor(refined, 1));
    const qint64 levelTwo = refined.at(0).at(0).toLongLong();
    const QByteArray perceptual = ImageCodecs::writePngPerceptual(ImageCodecs::loadImage(png));
    ASSERT_FALSE(perceptual.isEmpty());
    EXPECT_EQ(ready.at(0).at(0).toLongLong(), std::min<qint64>(perceptual.size(), QFileInfo(png).size()));

    viewer->updatePreview(url, 80, "png", CompressionSettings::SmartLossy, 0, 50, 2);
    ASSERT_TRUE(waitFor(ready, 2));
    EXPECT_EQ(ready.at(1).at(0).toLongLong(), levelTwo);
    PreviewEncoding::estimatePool()->waitForDone();
    settle(200);
    EXPECT_EQ(refined.count(), 1);

    viewer->updatePreview(url, 80, "png", CompressionSettings::SmartLossy, 0, 50, 3);
    ASSERT_TRUE(waitFor(refined, 2));
    EXPECT_EQ(ready.count(), 3);
    EXPECT_EQ(ready.at(2).at(0).toLongLong(), ready.at(0).at(0).toLongLong());
}

// Target modes aim the output's tiles at the target, less the file's fixed bytes, divided by their
// pixel ratio.
TEST_F(PreviewTest, TargetSearchAimsAtTheScaledTarget)
{
    const QImage source = fixtures::makeTexturedImage(4000, 3000, 9);
    const QString path = dir.filePath("big.png");
    ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::writePngLossless(source)));
    viewer->settings()->compression()->setOutputFormat(CompressionSettings::JPEG);
    const QImage sample = PreviewEncoding::sizeSample(ImageCodecs::loadImage(path));
    const double pixelRatio = 4000.0 * 3000.0 / (double(sample.width()) * sample.height());

    struct Case
    {
        int mode;
        qint64 targetBytes;
        int percent;
        qint64 engineTarget;
    };
    const qint64 fileSize = QFileInfo(path).size();
    const Case cases[] = {{CompressionSettings::TargetSize, 100000 * 25, 50, 100000 * 25},
                          {CompressionSettings::TargetPercent, 0, 5, (fileSize * 5 + 50) / 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
        viewer->updatePreview(QUrl::fromLocalFile(path), 80, "jpg", c.mode, c.targetBytes, c.percent);
        ASSERT_TRUE(waitFor(ready, 1));
        const std::atomic_bool never{false};
        // The fixed bytes of the file come once out of the target, the rest is shared by pixels.
        const qint64 fixedBefore = PreviewEncoding::fixedCost(sample, "jpg", 80);
        const QByteArray expected = CompressionEngine::encodeImageForTargetSize(
            sample, "jpg", fixedBefore + qint64(double(c.engineTarget - fixedBefore) / pixelRatio), never);
        const qint64 fixed = PreviewEncoding::fixedCost(sample, "jpg", 80, expected);
        EXPECT_EQ(ready.at(0).at(0).toLongLong(), fixed + qint64(double(expected.size() - fixed) * pixelRatio));
        EXPECT_LE(ready.at(0).at(0).toLongLong(), c.engineTarget);
    }
}

// A HEIC or AVIF result that Qt cannot decode from memory is decoded through a temporary file,
// which is gone afterwards.
TEST_F(PreviewTest, HeifResultsDecodeThroughATemporaryFile)
{
    if (!ImageCodecs::heicWriteSupported() || !ImageCodecs::avifWriteSupported())
        GTEST_SKIP() << "no HEIF encoders";
    QTemporaryDir tmp;
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString path = writePhotoJpeg(dir.path(), "photo.jpg", 640, 480);
    for (int format : {int(CompressionSettings::HEIC), int(CompressionSettings::AVIF)}) {
        SCOPED_TRACE(format);
        viewer->settings()->compression()->setOutputFormat(CompressionSettings::OutputFormat(format));
        QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
        viewer->updatePreview(QUrl::fromLocalFile(path), 60, formatName(format), CompressionSettings::Auto);
        ASSERT_TRUE(waitFor(ready, 1));
        EXPECT_GT(ready.at(0).at(0).toLongLong(), 0);
        const QImage after = afterPicture();
        ASSERT_EQ(after.size(), QSize(640, 480));
        // Decoded from the encoding, not the preview picture put in its place.
        EXPECT_GT(fixtures::maxChannelDifference(after, beforePicture()), 0);
    }
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    qputenv("TMPDIR", savedTmp);
}

// Destroying the controller while a preview and its refinement run neither crashes nor leaves
// work that touches it; a shut-down preview accepts no new request.
TEST_F(PreviewTest, DestroyingTheControllerMidPreviewIsClean)
{
    const QString png = dir.filePath("big.png");
    ASSERT_TRUE(fixtures::writeFile(png, ImageCodecs::writePngLossless(fixtures::makeTexturedImage(2000, 1500, 6))));
    const QString jpg = writePhotoJpeg(dir.path(), "photo.jpg", 2000, 1500);
    for (int round = 0; round < 3; ++round) {
        auto doomed = std::make_unique<ApplicationViewer>();
        configure(*doomed, CompressionSettings::SameAsSource, CompressionSettings::SmartLossy, 80, dir.filePath("o"));
        doomed->updatePreview(QUrl::fromLocalFile(jpg), 80, "jpg", CompressionSettings::SmartLossy);
        doomed->updatePreview(QUrl::fromLocalFile(png), 100, "png", CompressionSettings::Lossless, 0, 50, 3);
        doomed->computeEstimateRatio(QString(), CompressionSettings::Auto, 80, 0, 50, 3);
        settle(round * 150);
        doomed.reset();
        settle(50);
    }

    QSignalSpy ready(viewer.get(), &ApplicationViewer::previewReady);
    viewer->shutdownPreview();
    viewer->updatePreview(QUrl::fromLocalFile(jpg), 80, "jpg");
    settle(300);
    EXPECT_EQ(ready.count(), 0);
    PreviewEncoding::estimatePool()->waitForDone();
}

} // namespace
