// PNG on one 12-megapixel photo-like RGBA image: palette and lossless encoding, then the
// optimisation levels 0 to 3 on both results, each with the crop estimate beside the real
// size, and the zopflipng command-line tool on the same files as the reference.
// Above 1 MiB of raw data the levels 1 to 3 all run zopfli's floor of 5 iterations.
//
// The BM_Engine rows run batches through CompressionEngine on its own threads, as the program
// does: the small sources and settings of the output-bytes test, and batches of larger PNGs
// with their time and the process's peak resident size against twice the largest image's raw
// RGBA size plus 100 MiB, taken after the process has handed its free heap back. Each prints the
// engine's stage times of every item and the short SHA-256 of every output.

#include "codecs/ImageCodecs.h"
#include "codecs/MemoryReservoir.h"
#include "codecs/PngOptimizer.h"
#include "codecs/ZopfliPng.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "EngineBatch.h"
#include "Fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace fixtures;

namespace {

const QImage &photo()
{
    static const QImage image = makeTestImage(4000, 3000, true, 42);
    return image;
}

const QByteArray &losslessPng()
{
    static const QByteArray png = ImageCodecs::writePngLossless(photo());
    return png;
}

const QByteArray &palettePng()
{
    static const QByteArray png = ImageCodecs::writePngLossy(photo(), 80);
    return png;
}

const QByteArray &source(int which)
{
    return which == 0 ? losslessPng() : palettePng();
}

const char *sourceName(int which)
{
    return which == 0 ? "lossless" : "palette";
}

void BM_EncodePng(benchmark::State &state)
{
    const bool palette = state.range(0) == 1;
    state.SetLabel(palette ? "writePngLossy(80)" : "writePngLossless");
    QByteArray png;
    for (auto _ : state) {
        png = palette ? ImageCodecs::writePngLossy(photo(), 80) : ImageCodecs::writePngLossless(photo());
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = double(png.size());
}
BENCHMARK(BM_EncodePng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// One optimisation level; the estimate runs outside the timing.
void BM_PostOptimizePng(benchmark::State &state)
{
    const QByteArray &png = source(int(state.range(0)));
    const int level = int(state.range(1));
    state.SetLabel(std::string(sourceName(int(state.range(0)))) + " level " + std::to_string(level)
                   + (level > 0 && !ZopfliPng::shared().isAvailable() ? " (zopfli unavailable)" : ""));
    QByteArray out;
    for (auto _ : state) {
        out = ImageCodecs::postOptimizePng(png, level);
        benchmark::DoNotOptimize(out.data());
    }
    QElapsedTimer timer;
    timer.start();
    const qint64 estimate = ImageCodecs::estimatePostOptimizedPngSize(png, level, 1.0, {});
    state.counters["estimate_ms"] = double(timer.elapsed());
    state.counters["bytes_in"] = double(png.size());
    state.counters["bytes"] = double(out.size());
    state.counters["iterations"] = PngOptimizer::cutIterations(PngOptimizer::zopfliIterations(level),
                                                               PngOptimizer::pngRawSize(png));
    state.counters["estimate"] = double(estimate);
    state.counters["estimate_error_%"] = 100.0 * double(estimate - out.size()) / double(out.size());
}
BENCHMARK(BM_PostOptimizePng)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// zopflipng's whole recompression: the library's one call (serial filter search, then the final
// pass block after block) against the concurrent trials and the final pass's blocks deflated
// concurrently (the same bytes), alternating on the same screenshot-like PNG in one run.
void BM_ZopfliFilterTrials(benchmark::State &state)
{
    const ZopfliPng &zopfli = ZopfliPng::shared();
    if (!zopfli.isAvailable()) {
        state.SkipWithError("zopfli unavailable");
        return;
    }
    static const QByteArray png = ImageCodecs::writePngLossless(makeScreenshotLikeImage(1440, 900, 41));
    const int iterations = PngOptimizer::cutIterations(15, PngOptimizer::pngRawSize(png));
    double serial = 0, concurrent = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray a = zopfli.optimizeInOneCall(png, iterations, PngOptimizer::kKeptChunks,
                                                      PngOptimizer::kKeptChunkCount);
        serial += timer.restart() / 1000.0;
        const QByteArray b = zopfli.optimize(png, iterations, PngOptimizer::kKeptChunks, PngOptimizer::kKeptChunkCount);
        concurrent += timer.elapsed() / 1000.0;
        if (a != b) {
            state.SkipWithError("the concurrent trials gave other bytes");
            return;
        }
    }
    state.counters["serial_s"] = serial / double(state.iterations());
    state.counters["concurrent_s"] = concurrent / double(state.iterations());
    state.counters["concurrent_vs_serial"] = concurrent / serial;
}
BENCHMARK(BM_ZopfliFilterTrials)->Unit(benchmark::kSecond)->Iterations(3);

// The zopflipng tool with the same iteration count and kept chunks, from the start of the
// process to its written file.
void BM_ZopflipngTool(benchmark::State &state)
{
    const QByteArray &png = source(int(state.range(0)));
    if (!haveTool("zopflipng")) {
        state.SkipWithError("zopflipng is not installed");
        return;
    }
    static QTemporaryDir dir;
    const QString in = dir.filePath("in.png");
    const QString out = dir.filePath("out.png");
    writeFile(in, png);
    QFile::remove(out);
    const int iterations = PngOptimizer::cutIterations(PngOptimizer::zopfliIterations(1),
                                                       PngOptimizer::pngRawSize(png));
    QStringList kept;
    for (const char *type : PngOptimizer::kKeptChunks)
        kept.append(QString::fromLatin1(type));
    state.SetLabel(std::string(sourceName(int(state.range(0)))) + " --iterations=" + std::to_string(iterations));
    for (auto _ : state)
        runTool("zopflipng", {"-y", "--iterations=" + QString::number(iterations),
                              "--keepchunks=" + kept.join(','), in, out},
                nullptr, 3600 * 1000);
    // The tool writes nothing when it cannot shrink the file.
    const QByteArray result = readFile(out);
    state.counters["bytes"] = double(result.isEmpty() ? png.size() : result.size());
}
BENCHMARK(BM_ZopflipngTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// What each step of the optimiser holds: with no memory beyond the caller's, one trial,
// measurement and block runs at a time, and the growth of the resident set from a step's start
// (the free heap handed back there) to the next step's start is that step's. Printed beside the
// optimiser's model of it (PngOptimizer::stepMemory).
struct StepPeak
{
    ZopfliPng::Step step;
    double growthMiB;
};

std::mutex g_stepMutex;
std::vector<StepPeak> g_stepPeaks;
qint64 g_stepStartKiB = -1;
std::optional<ZopfliPng::Step> g_currentStep;

void closeStep()
{
    const qint64 hwm = enginebatch::statusKiB("VmHWM:");
    if (g_currentStep && g_stepStartKiB >= 0 && hwm >= 0)
        g_stepPeaks.push_back({*g_currentStep, double(hwm - g_stepStartKiB) / 1024.0});
    g_currentStep.reset();
}

void stepStarted(ZopfliPng::Step step)
{
    const std::lock_guard lock(g_stepMutex);
    closeStep();
    enginebatch::resetPeak();
    g_stepStartKiB = enginebatch::statusKiB("VmRSS:");
    g_currentStep = step;
}


std::string pngLayout(const QByteArray &png)
{
    if (png.size() < 26)
        return "no header";
    return "bit depth " + std::to_string(uchar(png[24])) + ", colour type " + std::to_string(uchar(png[25]));
}

void BM_PngStepMemory(benchmark::State &state)
{
    ZopfliPng zopfli;
    if (!zopfli.isAvailable()) {
        state.SkipWithError("zopfli unavailable");
        return;
    }
    MemoryReservoir none(0);
    zopfli.setReservoir(&none);
    const QImage photo = makePhotoLikeImage(2400, 1600, 61).convertToFormat(QImage::Format_RGB888);
    // 16-bit samples that 8 bits cannot hold, so that the writer keeps 16 bits.
    QImage deep = makeTestImage(1600, 1000, true, 62).convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < deep.height(); ++y) {
        auto *samples = reinterpret_cast<quint16 *>(deep.scanLine(y));
        for (int x = 0; x < deep.width() * 4; ++x)
            samples[x] = quint16(samples[x] ^ ((x * 7 + y * 13) & 0x3f));
    }
    const struct
    {
        const char *name;
        QByteArray png;
    } inputs[] = {
        {"photo RGB8 2400 x 1600", ImageCodecs::writePngLossless(photo)},
        {"palette 3200 x 2000", ImageCodecs::writePngLossy(makeScreenshotLikeImage(3200, 2000, 63), 80)},
        {"RGBA16 1600 x 1000", ImageCodecs::writePngLossless(deep)},
    };
    for (auto _ : state) {
        for (const auto &input : inputs) {
            const PngOptimizer::StepMemory model = PngOptimizer::stepMemory(input.png);
            {
                const std::lock_guard lock(g_stepMutex);
                g_stepPeaks.clear();
                g_currentStep.reset();
            }
            ZopfliPng::setStepHook(&stepStarted);
            const QByteArray out = zopfli.optimize(input.png, 1, PngOptimizer::kKeptChunks, PngOptimizer::kKeptChunkCount);
            ZopfliPng::setStepHook(nullptr);
            {
                const std::lock_guard lock(g_stepMutex);
                closeStep();
            }
            const auto most = [&](ZopfliPng::Step step) {
                double m = -1;
                for (const StepPeak &p : g_stepPeaks)
                    if (p.step == step)
                        m = std::max(m, p.growthMiB);
                return m;
            };
            const double mib = 1048576.0;
            std::printf("%s: %lld B in, %lld B out, raw %.1f MiB, decode %.1f MiB, %s\n", input.name,
                        (long long)input.png.size(), (long long)out.size(), double(model.raw) / mib,
                        double(model.decode) / mib, pngLayout(input.png).c_str());
            const struct
            {
                ZopfliPng::Step step;
                qint64 modelled;
            } rows[] = {{ZopfliPng::Step::Trial, model.trial},
                        {ZopfliPng::Step::Measure, model.measure},
                        {ZopfliPng::Step::FinalPass, model.finalPass},
                        {ZopfliPng::Step::Block, model.block}};
            for (const auto &row : rows) {
                const double measured = most(row.step);
                std::printf("  %-12s measured %7.1f MiB (%.2f x raw), model %7.1f MiB (%.2f x raw)\n",
                            ZopfliPng::stepName(row.step), measured, measured * mib / double(model.raw),
                            double(row.modelled) / mib, double(row.modelled) / double(model.raw));
            }
            std::fflush(stdout);
        }
    }
}
BENCHMARK(BM_PngStepMemory)->Unit(benchmark::kSecond)->Iterations(1);

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

struct Source
{
    const char *name;
    QImage (*make)(int width, int height, quint32 seed);
    int width;
    int height;
    quint32 seed;
    int quality; // JPEG quality; -1 for PNG
};

QImage photoLike(int width, int height, quint32 seed) { return makePhotoLikeImage(width, height, seed); }
QImage screenshotLike(int width, int height, quint32 seed) { return makeScreenshotLikeImage(width, height, seed); }
QImage alphaTest(int width, int height, quint32 seed) { return makeTestImage(width, height, true, seed); }
QImage photoLikeRgb32(int width, int height, quint32 seed)
{
    return makePhotoLikeImage(width, height, seed).convertToFormat(QImage::Format_RGB32);
}
QImage screenshotLikeRgb32(int width, int height, quint32 seed)
{
    return makeScreenshotLikeImage(width, height, seed).convertToFormat(QImage::Format_RGB32);
}

// Written by Qt's writers into one folder per set, once.
QString writeSources(const QString &set, const QList<Source> &sources)
{
    const QString dir = workDir().filePath(set);
    QDir().mkpath(dir);
    QtConcurrent::blockingMap(sources, [&dir](const Source &s) {
        QImageWriter writer(QDir(dir).filePath(QString::fromLatin1(s.name)));
        if (s.quality >= 0)
            writer.setQuality(s.quality);
        writer.write(s.make(s.width, s.height, s.seed));
    });
    return dir;
}

// The sources of the output-bytes test, made the same way.
const QString &smallSourceDir()
{
    static const QString dir = writeSources("small", {{"photo.jpg", photoLikeRgb32, 256, 192, 7, 92},
                                                      {"screen.jpg", screenshotLikeRgb32, 240, 160, 3, 90},
                                                      {"photo.png", photoLike, 200, 150, 11, -1},
                                                      {"screen.png", screenshotLike, 240, 160, 5, -1},
                                                      {"alpha.png", alphaTest, 96, 80, 3, -1}});
    return dir;
}

struct BatchResult
{
    enginebatch::Report report;
    QStringList hashes; // short SHA-256 of the outputs, in the order the engine took them
};

// One batch of `names` from `dir` through the engine into a fresh output folder, its items'
// stage times printed under `label`.
BatchResult runBatch(const char *label, const QString &dir, const QStringList &names,
                     const enginebatch::Settings &settings, bool measurePeak)
{
    static int run = 0;
    fixtures::useTemporaryHome();
    QStringList sources;
    for (const QString &name : names)
        sources.append(QDir(dir).filePath(name));
    BatchResult result;
    result.report = enginebatch::runBatch(sources, settings, workDir().filePath(QString("out-%1").arg(run++)),
                                          measurePeak);
    enginebatch::printItems(label, result.report);
    for (const enginebatch::Item &item : result.report.items)
        result.hashes.append(item.sha256.left(16));
    return result;
}

struct SmallBatch
{
    const char *label;
    QStringList names;
    enginebatch::Settings settings;
};

using CS = CompressionSettings;

// The PNG outputs of the output-bytes test, one batch per setting.
const SmallBatch kSmallBatches[] = {
    {"png palette q80 level 0", {"photo.png"}, {CS::Auto, CS::PNG, 80, 0}},
    {"png palette q80 level 2", {"screen.png"}, {CS::Auto, CS::PNG, 80, 2}},
    {"png palette q80 level 1", {"alpha.png", "photo.jpg"}, {CS::Auto, CS::PNG, 80, 1}},
    {"png smart lossy", {"screen.png"}, {CS::SmartLossy, CS::PNG, 80, 1}},
    {"png lossless level 2", {"photo.png", "screen.png", "alpha.png"}, {CS::Lossless, CS::SameAsSource, 80, 2}},
    {"png lossless level 0", {"photo.png"}, {CS::Lossless, CS::SameAsSource, 80, 0}},
    {"png lossless from jpeg level 1", {"photo.jpg"}, {CS::Lossless, CS::PNG, 80, 1}},
};

// Every small batch once per iteration; the time is their sum.
void BM_EngineSmallPngs(benchmark::State &state)
{
    const QString &dir = smallSourceDir();
    for (auto _ : state) {
        double total = 0;
        for (const SmallBatch &batch : kSmallBatches) {
            const BatchResult r = runBatch(batch.label, dir, batch.names, batch.settings, false);
            if (!r.report.finished) {
                state.SkipWithError(batch.label);
                return;
            }
            total += r.report.wallSeconds;
            std::printf("%s: %.3f s, outputs %s\n", batch.label, r.report.wallSeconds, qPrintable(r.hashes.join(' ')));
        }
        std::printf("small PNGs through the engine: %.3f s\n", total);
        std::fflush(stdout);
        state.SetIterationTime(total);
    }
}
BENCHMARK(BM_EngineSmallPngs)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

const QString &largeSourceDir()
{
    static const QString dir = writeSources("large", {{"screen-1440.png", screenshotLike, 1440, 900, 41, -1},
                                                      {"screen-1920.png", screenshotLike, 1920, 1080, 42, -1},
                                                      {"screen-2560.png", screenshotLike, 2560, 1600, 43, -1},
                                                      {"screen-3840.png", screenshotLike, 3840, 2160, 44, -1},
                                                      {"photo-2000.png", photoLike, 2000, 1500, 45, -1},
                                                      {"photo-4000.png", photoLike, 4000, 3000, 46, -1}});
    return dir;
}

// A batch of larger PNGs at level 2: its time and the peak resident size of the whole process
// during it, against twice the largest image's raw RGBA size plus 100 MiB.
void engineLargeBatch(benchmark::State &state, const char *label, const QStringList &names,
                      const enginebatch::Settings &settings)
{
    const QString &dir = largeSourceDir();
    for (auto _ : state) {
        const BatchResult r = runBatch(label, dir, names, settings, true);
        if (!r.report.finished || r.report.peakMiB < 0) {
            state.SkipWithError("not every image succeeded, or the peak resident size cannot be measured");
            return;
        }
        const double rawMiB = double(r.report.largestRawRgbaBytes) / 1048576.0;
        const double boundMiB = 2.0 * rawMiB + 100.0;
        state.SetIterationTime(r.report.wallSeconds);
        state.counters["peak_MiB"] = r.report.peakMiB;
        state.counters["peak_growth_MiB"] = r.report.peakGrowthMiB;
        state.counters["peak_vs_bound"] = r.report.peakMiB / boundMiB;
        std::printf("%s: %.2f s, peak %.0f MiB, %.0f MiB above the start (bound 2 x %.0f MiB + 100 MiB = %.0f MiB: "
                    "%.2fx), outputs %s\n",
                    label, r.report.wallSeconds, r.report.peakMiB, r.report.peakGrowthMiB, rawMiB, boundMiB,
                    r.report.peakMiB / boundMiB, qPrintable(r.hashes.join(' ')));
        std::fflush(stdout);
    }
}

void BM_EnginePngPaletteLevel2(benchmark::State &state)
{
    engineLargeBatch(state, "PNG palette q80 level 2",
                     {"screen-1440.png", "screen-1920.png", "screen-2560.png", "screen-3840.png"},
                     {CS::Auto, CS::PNG, 80, 2});
}
BENCHMARK(BM_EnginePngPaletteLevel2)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_EnginePngLosslessLevel2(benchmark::State &state)
{
    engineLargeBatch(state, "PNG lossless level 2",
                     {"screen-1440.png", "screen-2560.png", "photo-2000.png", "photo-4000.png"},
                     {CS::Lossless, CS::SameAsSource, 80, 2});
}
BENCHMARK(BM_EnginePngLosslessLevel2)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

} // namespace
