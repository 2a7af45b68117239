#include "app/ApplicationViewer.h"
#include "app/PreviewEncoding.h"
#include "app/PreviewProvider.h"
#include "app/ThumbImageProvider.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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

// Makes a preview request and waits for its final figure: previewReady, and the refinement when
// previewSizePending announced one (or, where the controller has no such signal, for a non-zero
// PNG figure). The number of figures shown; `last` is the final one.
template <typename Request>
int waitForFinalFigure(ApplicationViewer &viewer, Request request, bool png, qint64 *last = nullptr)
{
    QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
    QSignalSpy pending(&viewer, SIGNAL(previewSizePending()));
    QSignalSpy refined(&viewer, &ApplicationViewer::previewSizeRefined);
    request();
    while (ready.isEmpty())
        ready.wait(2);
    const bool refines = pending.isValid() ? !pending.isEmpty() : png && ready.at(0).at(0).toLongLong() > 0;
    while (refines && refined.isEmpty())
        refined.wait(2);
    if (last)
        *last = (refined.isEmpty() ? ready.last() : refined.last()).at(0).toLongLong();
    return int(ready.size() + refined.size());
}

// From a settings change to the figure the pane ends up showing for a 24-megapixel JPEG as
// PNG: previewReady, then the refinement where one follows. Argument: 0 a new quality, 1 a new
// format (from JPEG to PNG). The counter "figures" counts the figures shown for one change.
void BM_SettingsChangeToFinalFigure(benchmark::State &state)
{
    Workspace &w = workspace();
    const bool formatChange = state.range(0) == 1;
    ApplicationViewer viewer;
    configure(viewer, CompressionSettings::PNG, CompressionSettings::Auto, w.dir.filePath(QStringLiteral("out")));
    const QUrl source = QUrl::fromLocalFile(w.jpeg);
    qint64 last = 0;
    const auto finalFigure = [&viewer, &last](auto request, bool png) {
        return waitForFinalFigure(viewer, request, png, &last);
    };
    // A quality the palette reaches on this photo.
    int quality = 40;
    finalFigure([&] { viewer.updatePreview(source, quality, "png", CompressionSettings::Auto, 0, 50, 1); }, true);
    int figures = 0;
    for (auto _ : state) {
        if (formatChange) {
            state.PauseTiming();
            viewer.settings()->compression()->setOutputFormat(CompressionSettings::JPEG);
            finalFigure([&] { viewer.updatePreview(source, quality, "jpg", CompressionSettings::Auto, 0, 50, 1); }, false);
            viewer.settings()->compression()->setOutputFormat(CompressionSettings::PNG);
            state.ResumeTiming();
        } else {
            quality = quality == 40 ? 41 : 40;
        }
        figures = finalFigure([&] { viewer.updatePreview(source, quality, "png", CompressionSettings::Auto, 0, 50, 1); },
                              true);
    }
    viewer.shutdownPreview();
    state.counters["figures"] = figures;
    // The figure of quality 40 or 41, the last one shown.
    state.counters["final_bytes"] = double(last);
    state.SetLabel(formatChange ? "jpeg, jpg -> png" : "jpeg -> png, new quality");
}
BENCHMARK(BM_SettingsChangeToFinalFigure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The resident set's current size and its peak, in MiB (Linux: /proc/self/status).
double residentMiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// Memory over a long session with 24-megapixel photos: eight rows selected one after another,
// each previewed under a new quality and two other formats, the list's thumbnails and the
// preview pair requested through the real providers, a queue estimate after each change.
// Argument: rounds over the rows. Counters: the peak and the final resident set (MiB), the
// final one after the selection went to no row.
void BM_LongSessionMemory(benchmark::State &state)
{
    Workspace &w = workspace();
    QList<QUrl> urls;
    QList<QString> roots;
    for (int i = 0; i < 7; ++i) {
        const QString copy = w.dir.filePath(QStringLiteral("session%1.jpg").arg(i));
        if (!QFileInfo::exists(copy))
            QFile::copy(w.jpeg, copy);
        urls.push_back(QUrl::fromLocalFile(copy));
    }
    urls.push_back(QUrl::fromLocalFile(w.png));
    for (int i = 0; i < urls.size(); ++i)
        roots.push_back(w.dir.path());

    ApplicationViewer viewer;
    configure(viewer, CompressionSettings::SameAsSource, CompressionSettings::Auto,
              w.dir.filePath(QStringLiteral("session-out")));
    viewer.imagesModel()->insertImages(0, urls, roots);
    ThumbImageProvider thumbs;
    const auto settle = [&viewer](const QUrl &url, int quality, const char *format) {
        QSignalSpy estimate(&viewer, &ApplicationViewer::estimateRatioReady);
        waitForFinalFigure(
            viewer,
            [&] {
                viewer.updatePreview(url, quality, format, CompressionSettings::Auto, 0, 50, 1);
                viewer.computeEstimateRatio(format, CompressionSettings::Auto, quality, 0, 50, 1);
            },
            QLatin1String(format) == QLatin1String("png"));
        while (estimate.isEmpty())
            estimate.wait(5);
    };
    for (auto _ : state) {
        for (int round = 0; round < state.range(0); ++round) {
            for (const QUrl &url : urls) {
                QSize size;
                for (const QUrl &row : urls)
                    thumbs.requestImage(QString::fromUtf8(QUrl::toPercentEncoding(row.toLocalFile(), "/")), &size,
                                        QSize(48, 48));
                settle(url, 72, "jpg");
                viewer.previewProvider()->requestImage(QStringLiteral("before"), &size, QSize(800, 800));
                viewer.previewProvider()->requestImage(QStringLiteral("after"), &size, QSize(800, 800));
                settle(url, 60, "jpg");
                settle(url, 60, "webp");
                settle(url, 40, "png");
            }
        }
        // No row selected any more.
        viewer.cancelPreview();
        QMetaObject::invokeMethod(&viewer, "releasePreviewSource");
        PreviewEncoding::estimatePool()->waitForDone();
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    state.counters["peak_MiB"] = residentMiB("VmHWM:");
    state.counters["final_MiB"] = residentMiB("VmRSS:");
    viewer.shutdownPreview();
}
BENCHMARK(BM_LongSessionMemory)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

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
