// What the allocator costs a batch: three 24-megapixel photos (6000 x 4000, quality-92 JPEG
// sources) through CompressionEngine to AVIF, HEIC and PNG, as the program runs them. Each row
// prints the allocator in use, each item's time, the process's fresh pages (minor faults) per
// further image of the batch, the batch's peak resident set and the resident set at rest after
// it, as the batch leaves it and after the allocator was asked to hand its free memory back.
//
// The allocator is the process's: the program's own setting (main() keeps freed buffers for
// reuse), TINDREL_BENCH_DEFAULT_ALLOCATOR=1 for the C library's defaults, or another allocator
// put in place of malloc for the whole process (LD_PRELOAD) with the C library's defaults.

#include "EngineBatch.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "Fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtConcurrent/QtConcurrentMap>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <vector>

using namespace fixtures;

namespace {

constexpr int kPhotos = 3;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

const QStringList &sources()
{
    static const QStringList paths = [] {
        useTemporaryHome();
        // Kept between runs: each allocator runs in a process of its own.
        const QString dir = QDir::temp().filePath("tindrel-allocator-bench-sources");
        QDir().mkpath(dir);
        QList<int> seeds;
        for (int i = 0; i < kPhotos; ++i)
            seeds.append(300 + i);
        return QtConcurrent::blockingMapped<QStringList>(seeds, [dir](int seed) {
            const QString path = QDir(dir).filePath(QString("photo%1.jpg").arg(seed));
            if (!QFileInfo::exists(path))
                writeFile(path, ImageCodecs::encodeJpegMozjpeg(makePhotoLikeImage(6000, 4000, quint32(seed)), 92));
            return path;
        });
    }();
    return paths;
}

long processMinorFaults()
{
    rusage usage{};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
}


// The allocator behind malloc, told by the entry points only it has.
const char *allocatorName()
{
    if (dlsym(RTLD_DEFAULT, "mallctl"))
        return "jemalloc";
    if (dlsym(RTLD_DEFAULT, "mi_version"))
        return "mimalloc";
    return std::getenv("TINDREL_BENCH_DEFAULT_ALLOCATOR") ? "glibc defaults" : "glibc, the program's setting";
}

// Asks the allocator in use to hand its free memory back to the system.
void releaseFreeMemory()
{
    using Mallctl = int (*)(const char *, void *, size_t *, void *, size_t);
    using Collect = void (*)(bool);
    if (auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"))) {
        // MALLCTL_ARENAS_ALL is 4096.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    if (auto collect = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "mi_collect"))) {
        collect(true);
        return;
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void runBatch(benchmark::State &state, int format)
{
    const QStringList &paths = sources();
    for (auto _ : state) {
        CompressionSettings compression;
        ResizeSettings resize;
        OutputSettings output;
        compression.setCompressionMode(CompressionSettings::Auto);
        compression.setOutputFormat(CompressionSettings::OutputFormat(format));
        compression.setQuality(80);
        compression.setOptimizationLevel(1);
        compression.setKeepMetadata(false);
        const QString outputDir = workDir().filePath(QString("out-%1-%2").arg(format).arg(qint64(QDateTime::currentMSecsSinceEpoch())));
        QDir().mkpath(outputDir);
        output.setDirPath(outputDir);

        ImagesModel model;
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls.append(QUrl::fromLocalFile(path));
        model.insertImages(0, urls, {});
        CompressionEngine engine;
        engine.setModel(&model);
        engine.setSettings(&compression, &resize, &output);

        // Each item's end, seen on this thread as its row turns Done or Error.
        QElapsedTimer clock;
        std::vector<double> ends;
        std::vector<long> faults;
        std::vector<bool> seen(size_t(model.rowCount()), false);
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] {
            for (int row = 0; row < model.rowCount(); ++row) {
                const int status = model.get(row)->status();
                if (!seen[size_t(row)] && (status == ImageSettings::Done || status == ImageSettings::Error)) {
                    seen[size_t(row)] = true;
                    ends.push_back(double(clock.nsecsElapsed()) / 1e9);
                    faults.push_back(processMinorFaults());
                }
            }
        });
        QEventLoop loop;
        QObject::connect(&engine, &CompressionEngine::finished, &loop, &QEventLoop::quit);
        QList<int> rows;
        for (int row = 0; row < model.rowCount(); ++row)
            rows.append(row);

        releaseFreeMemory();
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        const qint64 before = enginebatch::statusKiB("VmRSS:");
        const long faultsBefore = processMinorFaults();
        clock.start();
        engine.compressIndices(rows);
        loop.exec();
        const double wall = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(wall);
        const qint64 peak = enginebatch::statusKiB("VmHWM:");
        // At rest: a second after the batch, as the batch leaves it, then after a release.
        QThread::msleep(1000);
        const qint64 rest = enginebatch::statusKiB("VmRSS:");
        releaseFreeMemory();
        const qint64 released = enginebatch::statusKiB("VmRSS:");

        std::printf("%s, %s: %d of %d done in %.2f s; items end at", allocatorName(),
                    format == CompressionSettings::AVIF   ? "AVIF"
                    : format == CompressionSettings::HEIC ? "HEIC"
                                                          : "PNG",
                    engine.succeededCount(), int(paths.size()), wall);
        double previous = 0;
        for (double end : ends) {
            std::printf(" %.2f (+%.2f)", end, end - previous);
            previous = end;
        }
        std::printf(" s\n");
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.get(row)->status() == ImageSettings::Error)
                std::printf("  %s: %s\n", qPrintable(model.get(row)->fileName()), qPrintable(model.get(row)->errorMessage()));
        }
        if (faults.size() == size_t(kPhotos)) {
            std::printf("  minor faults: first image %ld, per further image %ld\n", faults[0] - faultsBefore,
                        (faults.back() - faults[0]) / (kPhotos - 1));
        }
        std::printf("  resident set: before %.0f MiB, peak %.0f MiB%s, at rest %.0f MiB, after release %.0f MiB\n",
                    double(before) / 1024.0, double(peak) / 1024.0, peakReset ? "" : " (peak not reset)",
                    double(rest) / 1024.0, double(released) / 1024.0);
        std::fflush(stdout);
        state.counters["peak_MiB"] = double(peak) / 1024.0;
        state.counters["rest_MiB"] = double(rest) / 1024.0;
    }
}

void BM_Allocator24MpAvif(benchmark::State &state)
{
    runBatch(state, CompressionSettings::AVIF);
}

void BM_Allocator24MpHeic(benchmark::State &state)
{
    runBatch(state, CompressionSettings::HEIC);
}

void BM_Allocator24MpPng(benchmark::State &state)
{
    runBatch(state, CompressionSettings::PNG);
}

} // namespace

BENCHMARK(BM_Allocator24MpAvif)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Allocator24MpHeic)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Allocator24MpPng)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
