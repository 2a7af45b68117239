// Everything that decodes at once, as in the program with a queue listed: the batch through
// CompressionEngine, the preview stepping from row to row, the queue's estimates and the list's
// thumbnails (one loader thread, as Qt Quick's). Each row prints the process's resident set at
// rest before (the base: the controller with its queue listed), its peak during the work, the
// memory budget and what the reservoir held at most, and what every row came to: the batch's
// result or its message, what the preview showed, whether its thumbnail came.
//
// Queues: five 24-megapixel photos (three JPEG, two PNG) to AVIF, with the budget as the process
// sizes it and with 1 GiB; fifty small files that claim 22000 x 22000 (progressive JPEG 4:4:4
// and 4:2:0, PNG, WebP, SVG), with the settings of a first start.

#include "EngineBatch.h"
#include "app/ApplicationViewer.h"
#include "app/PreviewEncoding.h"
#include "app/QueueEstimator.h"
#include "app/ThumbImageProvider.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "Fixtures.h"

#if __has_include("codecs/MemoryReservoir.h")
#include "codecs/MemoryReservoir.h"
#include "platform/SystemMemory.h"
// HAVE_RESERVOIR is defined only when the reservoir header can be included. Every use of the
// reservoir below sits under this macro; without it, the budget and the held figure print as -1.
#define HAVE_RESERVOIR 1
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// One temporary folder for the whole process, made on the first call. The photos, the claims and
// every run's output folder are made under it.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

double statusMiB(const char *name)
{
    // Turns a KiB figure from the named status field into MiB; for example, 524288 KiB gives
    // 512.0.
    return double(enginebatch::statusKiB(name)) / 1024.0;
}

const QStringList &photos()
{
    // Built only once, on the first call. The five 6000 x 4000 photos are made in parallel, and
    // blockingMapped returns their paths in the order of the seeds.
    static const QStringList paths = [] {
        fixtures::useTemporaryHome();
        const QString dir = workDir().filePath("photos");
        QDir().mkpath(dir);
        const QList<int> seeds = {41, 42, 43, 44, 45};
        return QtConcurrent::blockingMapped<QStringList>(seeds, [dir](int seed) {
            const QImage photo = fixtures::makePhotoLikeImage(6000, 4000, quint32(seed));
            // Seeds 44 and 45 become PNGs and 41 to 43 become JPEGs at quality 90, which gives the
            // three JPEGs and two PNGs of the photo queue.
            const bool png = seed >= 44;
            const QString path = QDir(dir).filePath(QString("photo%1.%2").arg(seed).arg(png ? "png" : "jpg"));
            fixtures::writeFile(path, png ? ImageCodecs::optimizePngWithDeflate(ImageCodecs::writePngLossless(photo), 6)
                                          : ImageCodecs::encodeJpegMozjpeg(photo, 90));
            return path;
        });
    }();
    return paths;
}

const QStringList &claims()
{
    // Ten rounds of five kinds make fifty files, each claiming 22000 x 22000. Every name holds its
    // kind before the dash, which the report below uses to group rows.
    static const QStringList paths = [] {
        fixtures::useTemporaryHome();
        const QString dir = workDir().filePath("claims");
        QDir().mkpath(dir);
        const QSize claim(22000, 22000);
        QStringList list;
        for (int i = 0; i < 10; ++i) {
            const std::pair<QString, QByteArray> files[] = {
                {QString("p444-%1.jpg").arg(i), fixtures::progressiveJpegClaiming(claim, false)},
                {QString("p420-%1.jpg").arg(i), fixtures::progressiveJpegClaiming(claim, true)},
                {QString("claim-%1.png").arg(i), fixtures::pngClaiming(claim)},
                {QString("claim-%1.webp").arg(i), fixtures::webpClaiming(claim)},
                {QString("claim-%1.svg").arg(i), fixtures::svgClaiming(claim)}};
            for (const auto &[name, bytes] : files) {
                const QString path = QDir(dir).filePath(name);
                fixtures::writeFile(path, bytes);
                list.append(path);
            }
        }
        return list;
    }();
    return paths;
}

struct Outcome
{
    // Starts as "not previewed", so a path the preview loop never answered for still shows up in
    // the report.
    QString preview = QStringLiteral("not previewed");
    bool thumbnail = false;
};

// Each iteration builds a fresh viewer at quality 75 and optimisation level 1, with no resize. It
// lists the queue and lets events rest to take the base. Then it starts the thumbnails on their
// own thread, the batch, the estimate and the row-by-row preview, and waits for all of them. A
// capacity above zero sets the reservoir's budget for the run and restores the default afterwards;
// zero keeps the process's own budget.
void runTogether(benchmark::State &state, const QStringList &paths, int format, int mode, qint64 capacity)
{
    for (auto _ : state) {
        ApplicationViewer viewer;
        CompressionSettings *c = viewer.settings()->compression();
        c->setOutputFormat(CompressionSettings::OutputFormat(format));
        c->setCompressionMode(CompressionSettings::CompressionMode(mode));
        c->setQuality(75);
        c->setOptimizationLevel(1);
        viewer.settings()->resize()->setEnabled(false);
        viewer.settings()->output()->setConvertToSourceFolder(false);
        // The current milliseconds in the folder name give each run a new output folder instead of
        // the previous batch's.
        viewer.settings()->output()->setDirPath(workDir().filePath(QString("out-%1").arg(qint64(QDateTime::currentMSecsSinceEpoch()))));
        QList<QUrl> urls;
        QList<QString> roots;
        for (const QString &path : paths) {
            urls.append(QUrl::fromLocalFile(path));
            // One empty root per URL keeps the two lists that insertImages receives at the same
            // length.
            roots.append(QString());
        }
        viewer.imagesModel()->insertImages(0, urls, roots);
        ThumbImageProvider thumbs;
#ifdef HAVE_RESERVOIR
        MemoryReservoir &reservoir = MemoryReservoir::process();
        if (capacity > 0)
            reservoir.setCapacity(capacity);
        // The peak is cleared here so that held counts only this run.
        reservoir.resetPeak();
        const double budget = double(reservoir.capacity()) / 1048576.0;
#else
        Q_UNUSED(capacity);
        const double budget = -1;
#endif
        // At rest with the queue listed: the base.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // If the peak could not be reset, the report says so, because VmHWM may then include
        // earlier work.
        const bool peakReset = enginebatch::resetPeak();
        const double base = statusMiB("VmRSS:");

        QMap<QString, Outcome> outcomes;
        QElapsedTimer clock;
        clock.start();
        std::atomic_int thumbnailsMade{0};
        // Runs off the main thread, like Qt Quick's single loader thread. It asks for each path at
        // 48 x 48, percent-encoding it but keeping the slashes, and counts every image that is not
        // null.
        std::thread thumbnailer([&] {
            for (const QString &path : paths) {
                QSize size;
                const QImage thumb = thumbs.requestImage(QString::fromUtf8(QUrl::toPercentEncoding(path, "/")), &size,
                                                         QSize(48, 48));
                if (!thumb.isNull())
                    ++thumbnailsMade;
            }
        });
        QList<int> rows;
        for (int row = 0; row < viewer.imagesModel()->rowCount(); ++row)
            rows.append(row);
        // The spy exists before compressIndices, so a finished signal during or after the call is
        // recorded.
        QSignalSpy finished(viewer.engine(), &CompressionEngine::finished);
        viewer.engine()->compressIndices(rows);
        const QString formatName = format == CompressionSettings::AVIF ? QStringLiteral("avif") : QString();
        viewer.computeEstimateRatio(formatName, mode, 75, 0, 50, 1);

        QSignalSpy ready(&viewer, &ApplicationViewer::previewReady);
        QSignalSpy failed(&viewer, &ApplicationViewer::previewFailed);
        // Connected by its string name. If the viewer has no such signal, the spy is invalid and
        // the checks below treat it as never firing.
        QSignalSpy tooLarge(&viewer, SIGNAL(previewTooLarge()));
        // The preview goes from row to row while the batch runs, each time until its answer.
        for (const QString &path : paths) {
            // Cleared for each row, so the wait below reacts only to this row's answer.
            ready.clear();
            failed.clear();
            if (tooLarge.isValid())
                tooLarge.clear();
            viewer.updatePreview(QUrl::fromLocalFile(path), 75, formatName, mode, 0, 50, 1);
            QElapsedTimer wait;
            wait.start();
            // Each row waits at most 600000 ms, that is 10 minutes.
            while (ready.isEmpty() && failed.isEmpty() && (!tooLarge.isValid() || tooLarge.isEmpty())
                   && wait.elapsed() < 600000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Precedence is shown, then failed, then too large. A row with none of these within
            // the 10 minutes gets "no answer".
            outcomes[path].preview = !ready.isEmpty()                           ? QStringLiteral("shown")
                                     : !failed.isEmpty()                        ? QStringLiteral("failed")
                                     : tooLarge.isValid() && !tooLarge.isEmpty() ? QStringLiteral("too large")
                                                                                 : QStringLiteral("no answer");
        }
        // QSignalSpy::wait runs the event loop for up to 20 ms per turn, so the batch keeps being
        // served. This loop has no time limit.
        while (finished.isEmpty())
            finished.wait(20);
        // Joined before thumbnailsMade is read and before the clock stops.
        thumbnailer.join();
        QElapsedTimer settle;
        settle.start();
        // The estimator gets its own 10 minutes once the batch and the thumbnails are done.
        while (!viewer.queueEstimator()->settled() && settle.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Covers everything from the start of the work through the three waits. The benchmarks use
        // manual time, so this becomes the iteration's time.
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const double peak = statusMiB("VmHWM:");
#ifdef HAVE_RESERVOIR
        const double held = double(reservoir.peakHeld()) / 1048576.0;
#else
        const double held = -1;
#endif

        QMap<QString, int> results;
        for (int row = 0; row < viewer.imagesModel()->rowCount(); ++row) {
            const ImageSettings *item = viewer.imagesModel()->get(row);
            const QString path = item->source().toLocalFile();
            // The batch column is "done", or otherwise the row's own error message.
            const QString batch = item->status() == ImageSettings::Done ? QStringLiteral("done") : item->errorMessage();
            // A claim's kind: its name up to the number, and its suffix.
            const QString kind = QFileInfo(path).fileName().section(QLatin1Char('-'), 0, 0) + QLatin1Char('.')
                                 + QFileInfo(path).suffix();
            // With more than ten paths, rows are grouped by kind and counted. For example,
            // p444-3.jpg becomes "p444.jpg" and claim-3.png becomes "claim.png", so ten alike rows
            // print as one line with a count of 10. Shorter queues use the file name instead.
            ++results[QStringLiteral("%1 | batch: %2 | preview: %3").arg(paths.size() > 10 ? kind : QFileInfo(path).fileName(), batch, outcomes[path].preview)];
        }
        std::printf("%lld rows, all together %.1f s; thumbnails made %d of %lld; estimates settled: %s\n",
                    static_cast<long long>(paths.size()), seconds, thumbnailsMade.load(),
                    static_cast<long long>(paths.size()), viewer.queueEstimator()->settled() ? "yes" : "no");
        for (auto it = results.cbegin(); it != results.cend(); ++it)
            std::printf("  %d x %s\n", it.value(), qPrintable(it.key()));
        std::printf("  resident set: base %.0f MiB, peak %.0f MiB%s (%.0f above the base); budget %.0f MiB, "
                    "reservoir held at most %.0f MiB\n",
                    base, peak, peakReset ? "" : " (peak not reset)", peak - base, budget, held);
        std::fflush(stdout);
        state.SetIterationTime(seconds);
        state.counters["base_MiB"] = base;
        state.counters["peak_MiB"] = peak;
        viewer.shutdownPreview();
#ifdef HAVE_RESERVOIR
        // Puts back the default capacity computed from usable memory, so a 1 GiB budget does not
        // carry over into later runs.
        if (capacity > 0)
            reservoir.setCapacity(MemoryReservoir::defaultCapacity(platform::usableMemoryBytes()));
#endif
    }
}

// Argument: 0 the budget as the process sizes it, 1 a budget of 1 GiB.
void BM_Together24MpPhotosToAvif(benchmark::State &state)
{
    // Argument 1 gives 1 << 30 bytes, that is 1 GiB. Argument 0 passes zero, which leaves the
    // reservoir as it is.
    runTogether(state, photos(), CompressionSettings::AVIF, CompressionSettings::Auto,
                state.range(0) == 1 ? qint64(1) << 30 : 0);
}

void BM_TogetherFiftyHugeClaims(benchmark::State &state)
{
    // Each claim keeps its own format under SmartLossy.
    runTogether(state, claims(), CompressionSettings::SameAsSource, CompressionSettings::SmartLossy, 0);
}

} // namespace

// One iteration each. The reported time comes from SetIterationTime, in seconds.
BENCHMARK(BM_Together24MpPhotosToAvif)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TogetherFiftyHugeClaims)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
