#include "app/ApplicationViewer.h"
#include "app/PreviewEncoding.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <memory>

// The time from a settings change (a new quality, the row already selected) to previewReady for
// a 24-megapixel photo in every output format, from a JPEG and from a PNG, and the time and
// accuracy of one queue estimate over 200 files.

namespace {

const char *const kFormats[] = {"", "jpg", "png", "webp", "heic", "avif"};

struct Workspace
{
    QTemporaryDir dir;
    QString jpeg;
    QString png;

    Workspace()
    {
        fixtures::useTemporaryHome();
        const QImage photo = fixtures::makePhotoLikeImage(6000, 4000, 17);
        jpeg = dir.filePath(QStringLiteral("photo24.jpg"));
        png = dir.filePath(QStringLiteral("photo24.png"));
        fixtures::writeFile(jpeg, ImageCodecs::encodeJpegMozjpeg(photo, 90));
        fixtures::writeFile(png, ImageCodecs::optimizePngWithDeflate(ImageCodecs::writePngLossless(photo), 6));
    }
};

Workspace &workspace()
{
    static Workspace w;
    return w;
}

void configure(ApplicationViewer &viewer, int format, int mode, const QString &outputDir)
{
    CompressionSettings *c = viewer.settings()->compression();
    c->setOutputFormat(CompressionSettings::OutputFormat(format));
    c->setCompressionMode(CompressionSettings::CompressionMode(mode));
    c->setQuality(75);
    c->setKeepMetadata(false);
    c->setOptimizationLevel(1);
    viewer.settings()->resize()->setEnabled(false);
    viewer.settings()->output()->setConvertToSourceFolder(false);
    viewer.settings()->output()->setDirPath(outputDir);
}

// Arguments: source (0 JPEG, 1 PNG), output format 1..5.
void BM_SettingsChangeToPreviewReady(benchmark::State &state)
{
    Workspace &w = workspace();
    const QString path = state.range(0) == 0 ? w.jpeg : w.png;
    const int format = int(state.range(1));
    if ((format == CompressionSettings::HEIC && !ImageCodecs::heicWriteSupported())
        || (format == CompressionSettings::AVIF && !ImageCodecs::avifWriteSupported())) {
        state.SkipWithError("no encoder");
        return;
    }
    ApplicationViewer viewer;
    configure(viewer, format, CompressionSettings::Auto, w.dir.filePath(QStringLiteral("out")));
    int quality = 70;
    qint64 reported = 0;
    {
        // Selecting the row: the first preview of the file, untimed.
        QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
        viewer.updatePreview(QUrl::fromLocalFile(path), 72, kFormats[format], CompressionSettings::Auto);
        while (ready.isEmpty())
            ready.wait(5);
    }
    for (auto _ : state) {
        QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
        // Each iteration is a new quality, as a slider drag makes it.
        quality = quality == 70 ? 71 : 70;
        viewer.updatePreview(QUrl::fromLocalFile(path), quality, kFormats[format], CompressionSettings::Auto);
        while (ready.isEmpty())
            ready.wait(5);
        reported = ready.at(0).at(0).toLongLong();
    }
    viewer.shutdownPreview();
    state.counters["reported_bytes"] = double(reported);
    state.SetLabel(std::string(state.range(0) == 0 ? "jpeg" : "png") + " -> " + kFormats[format]);
}
BENCHMARK(BM_SettingsChangeToPreviewReady)
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One estimate over a queue of 200 photos of 1 to 3 megapixels, and its error against the batch
// that follows (Auto, quality 75, same format).
void BM_QueueEstimateOver200Files(benchmark::State &state)
{
    Workspace &w = workspace();
    const QString folder = w.dir.filePath(QStringLiteral("queue"));
    QDir().mkpath(folder);
    QList<QUrl> urls;
    QList<QString> roots;
    for (int i = 0; i < 200; ++i) {
        const int width = 1200 + (i % 5) * 200;
        const QString path = QDir(folder).filePath(QStringLiteral("p%1.jpg").arg(i));
        if (!QFileInfo::exists(path))
            fixtures::writeFile(path, ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(width, width * 3 / 4, i), 90));
        urls.push_back(QUrl::fromLocalFile(path));
        roots.push_back(folder);
    }

    ApplicationViewer viewer;
    configure(viewer, CompressionSettings::SameAsSource, CompressionSettings::Auto,
              w.dir.filePath(QStringLiteral("queue-out")));
    viewer.imagesModel()->insertImages(0, urls, roots);

    double ratio = 0;
    for (auto _ : state) {
        QSignalSpy ready(&viewer, &ApplicationViewer::estimateRatioReady);
        viewer.computeEstimateRatio(QString(), CompressionSettings::Auto, 75, 0, 50, 1);
        while (ready.isEmpty())
            ready.wait(5);
        ratio = ready.at(0).at(0).toDouble();
    }

    const qint64 original = viewer.imagesModel()->totalSize();
    QSignalSpy finished(viewer.engine(), &CompressionEngine::finished);
    QElapsedTimer batchClock;
    batchClock.start();
    viewer.engine()->compressAll();
    while (finished.isEmpty())
        finished.wait(50);
    const qint64 written = viewer.engine()->totalCompressedSize();
    const double estimated = ratio * double(original);
    state.counters["ratio"] = ratio;
    state.counters["error_pct"] = written > 0 ? (estimated - double(written)) / double(written) * 100.0 : 0.0;
    state.counters["batch_s"] = double(batchClock.elapsed()) / 1000.0;
    viewer.shutdownPreview();
}
BENCHMARK(BM_QueueEstimateOver200Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
