#include "PreviewTestSupport.h"

#include "app/PreviewEncoding.h"
#include "app/QueueEstimator.h"
#include "codecs/MemoryReservoir.h"
#include "platform/SystemMemory.h"
#include "engine/ImageSettings.h"

#include <QFile>
#include <QHash>
#include <QThread>

#include <atomic>
#include <cstdio>

using namespace previewtest;

namespace {

const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// exiftool on one file, in place.
bool exiftool(const QStringList &args)
{
    return fixtures::runTool("exiftool", QStringList{"-q", "-m", "-overwrite_original"} + args) == 0;
}

// A camera-like JPEG with EXIF (a thumbnail of thumbSide pixels among it) and XMP.
QString writeTaggedPhoto(const QString &dir, const QString &name, int width, int height, int thumbSide, quint32 seed)
{
    const QString path = writePhotoJpeg(dir, name, width, height, seed);
    const QString thumb = QDir(dir).filePath(name + ".thumb.jpg");
    const QImage small = fixtures::makeTestImage(thumbSide, thumbSide * 3 / 4, false, seed);
    if (path.isEmpty() || !fixtures::writeFile(thumb, ImageCodecs::encodeJpegMozjpeg(small, 95)))
        return QString();
    const bool tagged = exiftool({"-ThumbnailImage<=" + thumb, "-EXIF:Make=Camera", "-EXIF:Model=Model 7",
                                  "-EXIF:DateTimeOriginal=2023:04:05 06:07:08", "-EXIF:Artist=Ann",
                                  "-GPS:GPSLatitude=48.1", "-GPS:GPSLatitudeRef=N", "-XMP-dc:Title=Harbour",
                                  "-XMP-dc:Description=" + QString("A long caption. ").repeated(40),
                                  "-XMP-dc:Creator=Ann", path});
    QFile::remove(thumb);
    return tagged ? path : QString();
}

// A mixed queue as users drop it: large and small photos (some with EXIF and XMP, one small
// photo whose metadata outweighs its pixels), flat graphics, screenshots, noise.
QStringList writeMixedQueue(const QString &dir)
{
    QStringList files;
    files << writePhotoJpeg(dir, "large.jpg", 2400, 1600, 31);
    files << writeTaggedPhoto(dir, "camera.jpg", 1600, 1200, 160, 32);
    files << writeTaggedPhoto(dir, "tiny.jpg", 320, 240, 200, 33);
    files << writePhotoJpeg(dir, "medium.jpg", 1000, 750, 34);
    const auto png = [&dir](const QString &name, const QImage &image) {
        const QString path = QDir(dir).filePath(name);
        return fixtures::writeFile(path, ImageCodecs::writePngLossless(image)) ? path : QString();
    };
    files << png("flat.png", fixtures::makeFlatImage(1600, 1000));
    files << writeScreenshotPng(dir, "screen.png", 1280, 800);
    files << writeScreenshotPng(dir, "dialog.png", 400, 300);
    files << png("noise.png", fixtures::makeTestImage(500, 500, false, 35));
    const QString webp = QDir(dir).filePath("web.webp");
    if (fixtures::writeFile(webp, ImageCodecs::writeWebP(fixtures::makePhotoLikeImage(900, 600, 36), 85)))
        files << webp;
    // In the order a folder scan adds them.
    std::sort(files.begin(), files.end());
    return files;
}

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

    // The ratio once every row of the queue is measured: the last of the request's answers.
    double settledAnswer(QSignalSpy &spy)
    {
        EXPECT_TRUE(waitFor(spy, 1));
        EXPECT_TRUE(waits::until([this] { return viewer->queueEstimator()->settled(); }, waits::ceiling(400000)));
        return spy.isEmpty() ? -100.0 : spy.last().at(0).toDouble();
    }

    // The queue's total as the status bar forms it: each row's own figure, the ratio times the
    // row's size for a row without one.
    qint64 windowTotal(double ratio) const
    {
        qint64 total = 0;
        for (int row = 0; row < viewer->imagesModel()->count(); ++row) {
            const ImageSettings *item = viewer->imagesModel()->get(row);
            total += item->estimatedSize() > 0 ? item->estimatedSize() : qint64(double(item->originalSize()) * ratio);
        }
        return total;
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

    // Rows that are done or failed, and rows of size 0, are nothing to measure: 1.0 at once.
    const QString done = writePhotoJpeg(dir.path(), "done.jpg", 300, 200);
    const QString empty = dir.filePath("empty.jpg");
    ASSERT_TRUE(fixtures::writeFile(empty, QByteArray()));
    queue({done, empty});
    viewer->imagesModel()->get(0)->setStatus(ImageSettings::Done);
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio(QString(), CompressionSettings::Auto, 80, 0, 50, 0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(spy.at(0).at(0).toDouble(), 1.0);

    // A later row with a size is measured, and the empty row stands for nothing.
    const QString later = writePhotoJpeg(dir.path(), "later.jpg", 300, 200);
    queue({later});
    spy.clear();
    viewer->computeEstimateRatio(QString(), CompressionSettings::Auto, 80, 0, 50, 0);
    EXPECT_EQ(spy.count(), 0);
    const double ratio = answer(spy);
    EXPECT_GT(ratio, 0.0);
    EXPECT_LT(ratio, 1.0);
    EXPECT_DOUBLE_EQ(ratio, double(viewer->imagesModel()->get(2)->estimatedSize()) / double(QFileInfo(later).size()));
    EXPECT_EQ(viewer->imagesModel()->get(1)->estimatedSize(), 0);
}

// The sample is measured at its own scale, through tiles of the full picture, and their
// encoding scaled by the pixel ratio, what the format spends once counted once; the ratio is what
// the engine's encoder gives, capped at 1 where the engine keeps the source.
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
    const auto extrapolated = [&](const QByteArray &encoding, const QString &format, int quality) {
        return double(PreviewEncoding::extrapolatedSize(
            encoding.size(), PreviewEncoding::fixedCost(sample, format, quality, encoding), pixelRatio));
    };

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
        const double expected = extrapolated(encoding, c.engineFormat, c.quality) / fileSize;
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
    EXPECT_DOUBLE_EQ(ratio, extrapolated(low, "jpg", 20) / fileSize);
}

// A file the batch would refuse is foretold as failing, with the message the batch then gives, and
// is not decoded for a figure: one whose pipeline passes the engine's memory budget, one above the
// decoders' pixel limit, one that is no image, and in a target mode one whose metadata leaves no
// room in the target. Within the budget the same file is measured.
TEST_F(SizeEstimateTest, AFileTheBatchRefusesIsForetoldAsFailing)
{
    ASSERT_TRUE(fixtures::haveTool("exiftool")) << "exiftool (package libimage-exiftool-perl) tags the photos";
    const QString photo = writePhotoJpeg(dir.path(), "photo.jpg", 1600, 1200, 41);
    const QString huge = dir.filePath("huge.jpg");
    ASSERT_TRUE(fixtures::writeFile(huge, fixtures::jpegClaiming(QSize(30000, 20000))));
    const QString broken = dir.filePath("broken.jpg");
    ASSERT_TRUE(fixtures::writeFile(broken, QByteArray("not an image at all, only text")));
    const QString tagged = writeTaggedPhoto(dir.path(), "tagged.jpg", 320, 240, 200, 42);
    ASSERT_FALSE(photo.isEmpty());
    ASSERT_FALSE(tagged.isEmpty());
    CompressionSettings *c = viewer->settings()->compression();
    c->setKeepMetadata(true);
    c->setTargetFileSize(2000);

    const qint64 whole = MemoryReservoir::defaultCapacity(platform::usableMemoryBytes());
    struct Case
    {
        const char *name;
        QString path;
        int mode;
        qint64 memoryBudget;
        bool refused;
    };
    // 1600 x 1200 RGBA is 7.3 MiB, and the pipeline holds more than the decode.
    const Case cases[] = {{"over the memory budget", photo, CompressionSettings::Auto, qint64(8) << 20, true},
                          {"within the memory budget", photo, CompressionSettings::Auto, whole, false},
                          {"above the pixel limit", huge, CompressionSettings::Auto, whole, true},
                          {"above the pixel limit, target size", huge, CompressionSettings::TargetSize,
                           whole, true},
                          {"no image", broken, CompressionSettings::Auto, whole, true},
                          {"metadata above the target", tagged, CompressionSettings::TargetSize,
                           whole, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        viewer->imagesModel()->removeAll();
        queue({k.path});
        MemoryReservoir::process().setCapacity(k.memoryBudget);
        c->setCompressionMode(CompressionSettings::CompressionMode(k.mode));
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio("jpeg", k.mode, 70, 2000, 50, 0);
        settledAnswer(spy);
        const ImageSettings *item = viewer->imagesModel()->get(0);
        const CompressionEngine::EncodeResult batch = viewer->engine()->encodeOne(k.path, viewer->engine()->captureSettings());
        std::printf("[ refused ] %-36s figure %7lld  foretold \"%s\"  batch \"%s\"\n", k.name,
                    (long long)item->estimatedSize(), qPrintable(item->expectedError()), qPrintable(batch.error));
        EXPECT_EQ(batch.ok, !k.refused);
        EXPECT_EQ(item->expectedError(), batch.error);
        if (k.refused) {
            EXPECT_EQ(item->estimatedSize(), 0);
        } else {
            EXPECT_GT(item->estimatedSize(), 0);
            EXPECT_LT(item->estimatedSize(), item->originalSize());
        }
    }
    MemoryReservoir::process().setCapacity(whole);
}

// A row's measurement takes its share of the process's memory before it decodes: while others
// hold the memory it waits, and is measured once the memory is free.
TEST_F(SizeEstimateTest, ARowWaitsForMemoryHeldElsewhere)
{
    const QString photo = writePhotoJpeg(dir.path(), "photo.jpg", 1600, 1200, 42);
    ASSERT_FALSE(photo.isEmpty());
    queue({photo});
    const qint64 size = QFileInfo(photo).size();
    MemoryReservoir &reservoir = MemoryReservoir::process();
    reservoir.setCapacity(qint64(256) << 20);
    MemoryReservoir::Share elsewhere = reservoir.acquire(reservoir.capacity());
    ASSERT_TRUE(elsewhere.isValid());
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::Auto, 70, 0, 50, 0);
    EXPECT_TRUE(waits::until([&reservoir] { return reservoir.waiting() >= 1; }));
    EXPECT_FALSE(viewer->queueEstimator()->settled());
    EXPECT_EQ(viewer->imagesModel()->get(0)->estimatedSize(), 0);
    elsewhere.release();
    settledAnswer(spy);
    const qint64 figure = viewer->imagesModel()->get(0)->estimatedSize();
    EXPECT_GT(figure, 0);
    EXPECT_LT(figure, size);
    reservoir.setCapacity(MemoryReservoir::defaultCapacity(platform::usableMemoryBytes()));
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

// A file of several pictures is promised at its own size, as the batch treats it: refused by a
// mode that would keep only its first picture, kept as it is by Lossless to the same format.
TEST_F(SizeEstimateTest, FileOfSeveralPicturesIsPromisedAtItsSizeOrForetoldAsFailing)
{
    const QStringList files = writeAnimations(dir.path(), 300, 200);
    ASSERT_EQ(files.size(), 2);
    const QString &webp = files.at(0);
    const QString &png = files.at(1);
    struct Case
    {
        QString path;
        CompressionSettings::OutputFormat format;
        int mode;
        bool kept;
    };
    using CS = CompressionSettings;
    const Case cases[] = {
        {webp, CS::SameAsSource, CS::Auto, false}, {webp, CS::SameAsSource, CS::Lossless, true},
        {webp, CS::JPEG, CS::Auto, false},         {png, CS::SameAsSource, CS::Auto, false},
        {png, CS::SameAsSource, CS::Lossless, true}, {png, CS::WebP, CS::Lossless, false},
    };
    CompressionSettings *settings = viewer->settings()->compression();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + std::to_string(c.format) + " " + std::to_string(c.mode));
        viewer->imagesModel()->removeAll();
        queue({c.path});
        settings->setOutputFormat(c.format);
        settings->setCompressionMode(CS::CompressionMode(c.mode));
        const QString format = c.format == CS::JPEG ? QStringLiteral("jpeg") : c.format == CS::WebP ? QStringLiteral("webp") : QString();
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(format, c.mode, 80, 0, 50, 1);
        settledAnswer(spy);
        const ImageSettings *item = viewer->imagesModel()->get(0);
        const CompressionEngine::EncodeResult batch = viewer->engine()->encodeOne(c.path, viewer->engine()->captureSettings());
        EXPECT_EQ(batch.ok, c.kept) << qPrintable(batch.error);
        // What the row foretells is what the batch says.
        EXPECT_EQ(item->expectedError(), batch.error);
        EXPECT_EQ(item->estimatedSize(), c.kept ? QFileInfo(c.path).size() : 0);
    }
    settings->setOutputFormat(CS::SameAsSource);
    settings->setCompressionMode(CS::Auto);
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

// New settings while a batch runs: the rows the queue's ratio needs are measured meanwhile, so
// that the waiting rows show an estimate, and no more than those; once the batch is over (here
// cancelled, its rows Ready again) every row gets its own figure.
TEST_F(SizeEstimateTest, RatioDuringABatchAndRowFiguresAfterIt)
{
    QStringList files;
    for (int i = 0; i < 18; ++i)
        files << writePhotoJpeg(dir.path(), QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0')), 320 + 30 * i,
                                240 + 20 * i, quint32(60 + i));
    ASSERT_FALSE(files.contains(QString()));
    queue(files);
    const auto measuredRows = [this] {
        int measured = 0;
        for (int row = 0; row < viewer->imagesModel()->count(); ++row)
            measured += viewer->imagesModel()->get(row)->estimatedSize() > 0 ? 1 : 0;
        return measured;
    };

    // The batch holds at its first item until released.
    std::atomic_bool release = false;
    CompressionEngine::ItemProbe probe;
    probe.started = [&release](const QString &) {
        while (!release.load())
            QThread::msleep(5);
    };
    viewer->engine()->setItemProbe(probe);
    QSignalSpy finished(viewer->engine(), &CompressionEngine::finished);
    viewer->engine()->compressAll();
    ASSERT_TRUE(viewer->engine()->isRunning());

    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::Auto, 70, 0, 50, 0);
    const bool answered = waits::until([&spy] { return !spy.isEmpty(); });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(viewer->engine()->isRunning());
    if (answered) {
        EXPECT_GT(spy.first().at(0).toDouble(), 0.0);
        EXPECT_LT(spy.first().at(0).toDouble(), 1.0);
    }
    PreviewEncoding::estimatePool()->waitForDone();
    settle(100);
    // About one row of each group; a few more where rows leaving for the batch reshape them.
    EXPECT_GT(measuredRows(), 0);
    EXPECT_LE(measuredRows(), 2 * QueueEstimator::kSizeGroups);

    viewer->engine()->cancel();
    release = true;
    ASSERT_TRUE(waitFor(finished, 1));
    viewer->engine()->setItemProbe({});
    EXPECT_TRUE(waits::until([this] { return viewer->queueEstimator()->settled(); }, waits::ceiling(400000)));
    for (int row = 0; row < viewer->imagesModel()->count(); ++row) {
        const ImageSettings *item = viewer->imagesModel()->get(row);
        EXPECT_EQ(item->status(), ImageSettings::Ready) << item->fileName().toStdString();
        EXPECT_GT(item->estimatedSize(), 0) << item->fileName().toStdString();
    }
}

// The estimated total of a queue, the ratio times each row's size, against what a real batch
// writes, for queues of one kind of image and a mixed one.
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

    // The allowed error (estimated - written) / written.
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
        // The ratio is sent again as rows come in: the one the queue settles at.
        const double ratio = settledAnswer(spy);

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

// The preview's figure of a small photo whose EXIF thumbnail and XMP outweigh its pixels counts
// the metadata the writer keeps, for each output format, and none of it when metadata is dropped.
TEST_F(SizeEstimateTest, PreviewFigureCountsTheKeptMetadata)
{
    ASSERT_TRUE(fixtures::haveTool("exiftool")) << "exiftool (package libimage-exiftool-perl) tags the photos";
    const QString tiny = writeTaggedPhoto(dir.path(), "tiny.jpg", 320, 240, 200, 33);
    ASSERT_FALSE(tiny.isEmpty());
    struct Case
    {
        int format;
        bool keep;
    };
    const Case cases[] = {{CompressionSettings::JPEG, true}, {CompressionSettings::WebP, true},
                          {CompressionSettings::AVIF, true}, {CompressionSettings::PNG, true},
                          {CompressionSettings::JPEG, false}, {CompressionSettings::WebP, false}};
    CompressionSettings *c = viewer->settings()->compression();
    for (const Case &k : cases) {
        if (k.format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported())
            continue;
        SCOPED_TRACE(std::string(formatName(k.format)) + (k.keep ? " keeping metadata" : " dropping metadata"));
        c->setOutputFormat(CompressionSettings::OutputFormat(k.format));
        c->setQuality(60);
        c->setKeepMetadata(k.keep);
        const qint64 promised = promisedSize(*viewer, tiny, k.format);
        ASSERT_GT(promised, 0);
        const qint64 written = engineWrittenSize(*viewer, tiny);
        ASSERT_GT(written, 0);
        std::printf("[ metadata ] %-4s keep %d: promised %7lld written %7lld\n", formatName(k.format), int(k.keep),
                    (long long)promised, (long long)written);
        EXPECT_LE(std::abs(double(promised - written)) / double(written), 0.10);
    }
}

// A target size promised row by row as the engine reaches it: a source below the target in its
// own format stays as it is, one converted fills the target up or stops at the top quality below
// it, and one that even quality 1 cannot bring down to the target is shown above it, before the
// batch. The window's promise (the row's figure, else the target or the source size) against the
// file a batch writes.
TEST_F(SizeEstimateTest, TargetSizePromisesFollowTheEngine)
{
    constexpr qint64 kTarget = 40000;
    const auto save = [this](const QString &name, const QByteArray &bytes) {
        const QString path = dir.filePath(name);
        return !bytes.isEmpty() && fixtures::writeFile(path, bytes) ? path : QString();
    };
    struct Case
    {
        const char *name;
        QString path;
    };
    QList<Case> cases = {
        {"a JPEG below the target, kept as it is",
         save("small.jpg", ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(480, 320, 71), 70))},
        {"a WebP photo below the target, filled up as JPEG",
         save("photo.webp", ImageCodecs::writeWebP(fixtures::makePhotoLikeImage(720, 480, 72), 40))},
        {"a flat WebP screenshot, filled up as JPEG",
         save("screen.webp", ImageCodecs::writeWebPLossless(fixtures::makeScreenshotLikeImage(640, 400)))},
        {"a small PNG crop whose top quality stays below the target",
         save("crop.png", ImageCodecs::writePngLossless(fixtures::makePhotoLikeImage(160, 120, 73)))},
        {"noise that quality 1 cannot bring down to the target",
         save("noise.jpg", ImageCodecs::encodeJpegMozjpeg(fixtures::makeTexturedImage(2400, 1600, 74), 90))}};
    if (ImageCodecs::avifWriteSupported())
        cases.push_back({"an AVIF below the target, filled up as JPEG",
                         save("retina.avif", ImageCodecs::writeAVIF(fixtures::makePhotoLikeImage(720, 480, 75), 50))});
    QStringList paths;
    for (const Case &c : cases) {
        ASSERT_FALSE(c.path.isEmpty()) << c.name;
        paths << c.path;
    }
    queue(paths);
    CompressionSettings *c = viewer->settings()->compression();
    c->setOutputFormat(CompressionSettings::JPEG);
    c->setCompressionMode(CompressionSettings::TargetSize);
    c->setTargetFileSize(kTarget);
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::TargetSize, 80, kTarget, 50, 0);
    settledAnswer(spy);

    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ImageSettings *item = viewer->imagesModel()->get(int(i));
        const qint64 original = item->originalSize();
        const qint64 promised = item->estimatedSize() > 0 ? item->estimatedSize() : std::min(kTarget, original);
        const qint64 written = engineWrittenSize(*viewer, cases[i].path);
        ASSERT_GT(written, 0);
        std::printf("[ target ] %-58s original %7lld promised %7lld%s written %7lld%s\n", cases[i].name,
                    (long long)original, (long long)promised, item->estimateMissesTarget() ? " (above)" : "        ",
                    (long long)written, written > kTarget ? " (above)" : "");
        EXPECT_TRUE(item->expectedError().isEmpty()) << item->expectedError().toStdString();
        EXPECT_LE(std::abs(double(promised - written)) / double(written), 0.15);
        EXPECT_EQ(item->estimateMissesTarget(), written > kTarget);
    }
}

// A picture whose smallest encoding just reaches the target: its sample's encoding at quality 1
// extrapolates a little above it (the fixture is chosen so), and the row promises the target
// rather than a target not reached.
TEST_F(SizeEstimateTest, ATargetTheSmallestEncodingJustReachesIsPromised)
{
    const QImage picture = fixtures::makeTexturedImage(1600, 1200, 73);
    const QString path = dir.filePath("textured.png");
    ASSERT_TRUE(fixtures::writeFile(path, ImageCodecs::writePngLossless(picture)));
    const qint64 smallest = CompressionEngine::encodeImage(picture, "jpeg", 1).size();
    const QImage sample = PreviewEncoding::sizeSample(picture);
    const double ratio
        = double(qint64(picture.width()) * picture.height()) / double(qint64(sample.width()) * sample.height());
    const qint64 sampled = PreviewEncoding::measureOutput(sample, ratio, "jpeg", CompressionSettings::Auto, 1, 0, 1, {},
                                                          [] { return false; });
    ASSERT_GT(sampled, smallest) << "the fixture's sample no longer comes out above the whole";
    const qint64 target = (smallest + sampled) / 2;
    queue({path});
    CompressionSettings *c = viewer->settings()->compression();
    c->setOutputFormat(CompressionSettings::JPEG);
    c->setCompressionMode(CompressionSettings::TargetSize);
    c->setTargetFileSize(target);
    QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
    viewer->computeEstimateRatio("jpeg", CompressionSettings::TargetSize, 80, target, 50, 0);
    settledAnswer(spy);
    const ImageSettings *item = viewer->imagesModel()->get(0);
    const qint64 written = engineWrittenSize(*viewer, path);
    ASSERT_GT(written, 0);
    std::printf("[ target ] smallest %lld sample's %lld target %lld promised %lld%s written %lld\n", (long long)smallest,
                (long long)sampled, (long long)target, (long long)item->estimatedSize(),
                item->estimateMissesTarget() ? " (above)" : "", (long long)written);
    EXPECT_LE(written, target);
    EXPECT_FALSE(item->estimateMissesTarget());
    EXPECT_LE(std::abs(double(item->estimatedSize() - written)) / double(written), 0.05);
}

// A photo turned by its EXIF orientation, with an EXIF thumbnail: the writer resets the
// orientation of the output after copying the metadata, and both the preview's figure and the
// row's count the metadata the written HEIC or AVIF file holds once.
TEST_F(SizeEstimateTest, TurnedPhotoFiguresCountTheKeptMetadataOnce)
{
    ASSERT_TRUE(fixtures::haveTool("exiftool")) << "exiftool (package libimage-exiftool-perl) tags the photos";
    const QString photo = writeTaggedPhoto(dir.path(), "turned.jpg", 640, 480, 160, 44);
    ASSERT_FALSE(photo.isEmpty());
    ASSERT_TRUE(exiftool({"-n", "-Orientation=6", photo}));
    ASSERT_EQ(ImageCodecs::readExifOrientation(photo), 6);
    queue({photo});
    CompressionSettings *c = viewer->settings()->compression();
    c->setKeepMetadata(true);
    c->setQuality(60);
    for (const int format : {int(CompressionSettings::HEIC), int(CompressionSettings::AVIF)}) {
        if ((format == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
            || (format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported()))
            continue;
        SCOPED_TRACE(formatName(format));
        c->setOutputFormat(CompressionSettings::OutputFormat(format));
        const qint64 promised = promisedSize(*viewer, photo, format);
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(formatName(format), CompressionSettings::Auto, 60, 0, 50, 0);
        settledAnswer(spy);
        const qint64 row = viewer->imagesModel()->get(0)->estimatedSize();
        const qint64 written = engineWrittenSize(*viewer, photo);
        ASSERT_GT(written, 0);
        std::printf("[ turned ] %-4s promised %7lld row %7lld written %7lld\n", formatName(format),
                    (long long)promised, (long long)row, (long long)written);
        // The picture is encoded whole for both figures: only the metadata could tell them apart.
        EXPECT_LE(std::abs(double(promised - written)) / double(written), 0.01);
        EXPECT_LE(std::abs(double(row - written)) / double(written), 0.01);
    }
}

// A mixed queue under the settings users pick, metadata kept: the controller's ratio times the
// queue's size (the first ratio as well as the one over every row) and the window's total land
// within a quarter of what a real batch writes; so does the small photo whose metadata outweighs
// its pixels.
TEST_F(SizeEstimateTest, MixedQueueTotalTracksTheBatch)
{
    ASSERT_TRUE(fixtures::haveTool("exiftool")) << "exiftool (package libimage-exiftool-perl) tags the photos";
    const QStringList files = writeMixedQueue(dir.path());
    ASSERT_FALSE(files.contains(QString()));
    CompressionSettings *c = viewer->settings()->compression();
    c->setKeepMetadata(true);
    c->setKeepDateTime(true);
    c->setKeepCamera(true);
    c->setKeepGPS(true);
    c->setKeepCopyright(true);

    struct Case
    {
        const char *name;
        int format;
        int mode;
        int quality;
    };
    const Case cases[] = {{"jpeg q80", CompressionSettings::JPEG, CompressionSettings::Auto, 80},
                          {"webp q60", CompressionSettings::WebP, CompressionSettings::Auto, 60},
                          {"avif q60", CompressionSettings::AVIF, CompressionSettings::Auto, 60},
                          {"png lossless", CompressionSettings::PNG, CompressionSettings::Lossless, 100}};
    for (const Case &k : cases) {
        if (k.format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported())
            continue;
        SCOPED_TRACE(k.name);
        viewer->imagesModel()->removeAll();
        queue(files);
        c->setOutputFormat(CompressionSettings::OutputFormat(k.format));
        c->setCompressionMode(CompressionSettings::CompressionMode(k.mode));
        c->setQuality(k.quality);
        viewer->settings()->output()->setDirPath(dir.filePath(QString::fromLatin1(k.name).replace(' ', '_')));
        QSignalSpy spy(viewer.get(), &ApplicationViewer::estimateRatioReady);
        viewer->computeEstimateRatio(formatName(k.format), k.mode, k.quality, 0, 50, 0);
        // The first ratio stands for the queue before every row is measured.
        ASSERT_TRUE(waitFor(spy, 1));
        const double first = spy.first().at(0).toDouble();
        const double ratio = settledAnswer(spy);
        qint64 original = 0;
        for (const QString &path : files)
            original += QFileInfo(path).size();
        const qint64 total = windowTotal(ratio);
        QHash<QString, qint64> promised;
        for (int row = 0; row < viewer->imagesModel()->count(); ++row) {
            const ImageSettings *item = viewer->imagesModel()->get(row);
            EXPECT_GT(item->estimatedSize(), 0) << item->fileName().toStdString();
            promised.insert(item->source().toLocalFile(), item->estimatedSize());
        }

        QSignalSpy finished(viewer->engine(), &CompressionEngine::finished);
        viewer->engine()->compressAll();
        ASSERT_TRUE(waitFor(finished, 1));
        const double written = double(viewer->engine()->totalCompressedSize());
        ASSERT_GT(written, 0);
        const auto error = [written](double promise) { return (promise - written) / written; };
        std::printf("[ mixed ] %-12s original %9lld  written %9.0f  first ratio %+6.1f%%  ratio %+6.1f%%  "
                    "window %+6.1f%%\n",
                    k.name, (long long)original, written, error(first * double(original)) * 100.0,
                    error(ratio * double(original)) * 100.0, error(double(total)) * 100.0);
        EXPECT_LE(std::abs(error(first * double(original))), 0.25);
        EXPECT_LE(std::abs(error(ratio * double(original))), 0.25);
        EXPECT_LE(std::abs(error(double(total))), 0.25);

        // The small photo whose metadata outweighs its pixels, against its own output.
        const QString tiny = dir.filePath("tiny.jpg");
        const ImageSettings *tinyItem = viewer->imagesModel()->get(int(files.indexOf(tiny)));
        ASSERT_TRUE(tinyItem);
        const double tinyWritten = double(QFileInfo(tinyItem->outputPath()).size());
        std::printf("[ mixed ] %-12s tiny.jpg promised %lld written %.0f\n", k.name, (long long)promised.value(tiny),
                    tinyWritten);
        EXPECT_LE(std::abs(double(promised.value(tiny)) - tinyWritten) / tinyWritten, 0.25);
    }
}

} // namespace
