// PNG on one 12-megapixel photo-like RGBA image: palette and lossless encoding, then the
// optimisation levels 0 to 3 on both results, each with the crop estimate beside the real
// size, and the zopflipng command-line tool on the same files as the reference.
// Above 1 MiB of raw data the levels 1 to 3 all run zopfli's floor of 5 iterations.

#include "codecs/ImageCodecs.h"
#include "codecs/PngOptimizer.h"
#include "codecs/ZopfliPng.h"
#include "Fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

} // namespace
