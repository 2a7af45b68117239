/*
 * Times ImageCodecs::computeSSIM on two 6000 by 4000 test images in three pixel formats, reporting
 * megapixels compared per second of wall time.
 */
#include "Fixtures.h"

#include "codecs/ImageCodecs.h"

#include <benchmark/benchmark.h>

// computeSSIM on two 24-megapixel images, as the perceptual search calls it.

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
// 6000 × 4000 / 1e6 = 24.0 megapixels per comparison.
constexpr double kMegapixels = kWidth * kHeight / 1e6;

void BM_ComputeSSIM(benchmark::State &state, QImage::Format format)
{
    // Both images are built before the loop, so only the comparison is timed.
    const QImage a = fixtures::makeTestImage(kWidth, kHeight, false, 1, format);
    const QImage b = fixtures::makeTestImage(kWidth, kHeight, false, 2, format);
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodecs::computeSSIM(a, b));
    // kIsRate divides by elapsed time, so 10 iterations in 2 s report 120 MP/s.
    state.counters["MP/s"] = benchmark::Counter(kMegapixels * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ComputeSSIM, RGBA8888, QImage::Format_RGBA8888)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ComputeSSIM, RGB32, QImage::Format_RGB32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ComputeSSIM, Grayscale8, QImage::Format_Grayscale8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
