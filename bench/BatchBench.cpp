// A batch of 40 generated 12-megapixel JPEG photos through CompressionEngine::compressIndices,
// to JPEG and WebP at quality 80, beside vips and ImageMagick's convert doing the same
// conversion file by file on the same sources. Each row reports wall time, images per second,
// CPU time (all threads, or the tool processes) and peak resident memory; the engine rows add
// their wall-time ratio to each tool.

#include "EngineBatch.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "Fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

using namespace fixtures;

namespace {

constexpr int kPhotos = 40;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// The sources, generated once (in parallel: 40 photos of 12 MP take a while).
const QStringList &sources()
{
    static const QStringList paths = [] {
        // The engine keeps a cache and lifetime savings: not in the user's own folders.
        useTemporaryHome();
        QList<int> seeds;
        for (int i = 0; i < kPhotos; ++i)
            seeds.append(100 + i);
        const QString dir = workDir().filePath("sources");
        QDir().mkpath(dir);
        return QtConcurrent::blockingMapped<QStringList>(seeds, [dir](int seed) {
            const QString path = QDir(dir).filePath(QString("photo%1.jpg").arg(seed));
            writeFile(path, ImageCodecs::encodeJpegMozjpeg(makeTestImage(4000, 3000, false, quint32(seed)), 92));
            return path;
        });
    }();
    return paths;
}

struct Usage
{
    double cpuSeconds = 0;
    double peakMiB = 0;
};

Usage usage(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(ru.ru_utime) + seconds(ru.ru_stime), double(ru.ru_maxrss) / 1024.0};
}

// Wall seconds of the reference rows, by "tool/format", for the engine rows' ratios.
std::map<std::string, double> &referenceSeconds()
{
    static std::map<std::string, double> seconds;
    return seconds;
}

void report(benchmark::State &state, double wallSeconds, const Usage &before, const Usage &after)
{
    state.counters["wall_s"] = wallSeconds;
    state.counters["images/s"] = kPhotos / wallSeconds;
    state.counters["cpu_s"] = after.cpuSeconds - before.cpuSeconds;
    state.counters["peak_MiB"] = after.peakMiB;
}

void runTools(benchmark::State &state, const QString &tool, const QString &format)
{
    if (!haveTool(tool)) {
        state.SkipWithError("tool missing");
        return;
    }
    const QStringList &inputs = sources();
    const QString outDir = workDir().filePath(tool + "-" + format);
    QDir().mkpath(outDir);
    const QString timeTool = QStringLiteral("/usr/bin/time");
    const bool measured = QFileInfo::exists(timeTool);
    const QString peakFile = workDir().filePath("peak.txt");
    for (auto _ : state) {
        double peakKiB = 0; // 0: not measured
        const Usage before = usage(RUSAGE_CHILDREN);
        QElapsedTimer clock;
        clock.start();
        for (const QString &in : inputs) {
            const QString out = QDir(outDir).filePath(QFileInfo(in).completeBaseName() + "." + format);
            const QStringList args = tool == "vips"
                                         ? QStringList{format == "jpg" ? "jpegsave" : "webpsave", in, out, "--Q", "80"}
                                         : QStringList{in, "-quality", "80", out};
            QString log;
            // GNU time gives each run's own peak; the children's rusage would report the
            // memory of this process at the fork.
            const int status = measured ? runTool(timeTool, QStringList{"-f", "%M", "-o", peakFile, tool} + args, &log)
                                        : runTool(tool, args, &log);
            if (status != 0) {
                state.SkipWithError(log.toStdString().c_str());
                return;
            }
            if (measured)
                peakKiB = std::max(peakKiB, readFile(peakFile).trimmed().toDouble());
        }
        const double wall = clock.elapsed() / 1000.0;
        state.SetIterationTime(wall);
        referenceSeconds()[(tool + "/" + format).toStdString()] = wall;
        Usage after = usage(RUSAGE_CHILDREN);
        after.peakMiB = peakKiB / 1024.0;
        report(state, wall, before, after);
    }
}

void runEngine(benchmark::State &state, CompressionSettings::OutputFormat format, const char *name)
{
    const QStringList &inputs = sources();
    int run = 0;
    for (auto _ : state) {
        enginebatch::Settings settings;
        settings.mode = CompressionSettings::Auto;
        settings.outputFormat = format;
        settings.quality = 80;
        const Usage before = usage(RUSAGE_SELF);
        // A new folder each run: another output folder is another settings hash, so no cache hit.
        const enginebatch::Report batch = enginebatch::runBatch(
            inputs, settings, workDir().filePath(QString("engine-%1-%2").arg(name).arg(run++)), true);
        if (!batch.finished) {
            state.SkipWithError("batch did not finish every image");
            return;
        }
        state.SetIterationTime(batch.wallSeconds);
        Usage after = usage(RUSAGE_SELF);
        after.peakMiB = batch.peakMiB;
        report(state, batch.wallSeconds, before, after);
        state.counters["saved_%"] = batch.savedPercent;
        for (const char *tool : {"vips", "convert"}) {
            const auto it = referenceSeconds().find(std::string(tool) + "/" + name);
            if (it != referenceSeconds().end()) {
                state.counters[std::string("wall_vs_") + tool] = batch.wallSeconds / it->second;
                std::printf("engine %s: %.2fx the wall time of %s\n", name, batch.wallSeconds / it->second, tool);
            }
        }
    }
}

void BM_VipsJpegQ80(benchmark::State &state) { runTools(state, "vips", "jpg"); }
void BM_ConvertJpegQ80(benchmark::State &state) { runTools(state, "convert", "jpg"); }
void BM_EngineJpegQ80(benchmark::State &state) { runEngine(state, CompressionSettings::JPEG, "jpg"); }
void BM_VipsWebPQ80(benchmark::State &state) { runTools(state, "vips", "webp"); }
void BM_ConvertWebPQ80(benchmark::State &state) { runTools(state, "convert", "webp"); }
void BM_EngineWebPQ80(benchmark::State &state) { runEngine(state, CompressionSettings::WebP, "webp"); }

} // namespace

// The tool rows run first so that the engine rows can print their ratios.
BENCHMARK(BM_VipsJpegQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ConvertJpegQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineJpegQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_VipsWebPQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ConvertWebPQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineWebPQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
