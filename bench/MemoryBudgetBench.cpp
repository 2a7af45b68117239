// Small files claiming huge sizes, in a batch through CompressionEngine with the settings of a
// first start (the similarity search, the source's format, optimisation level 1): a JPEG of under
// 1 KB and an SVG of about 100 bytes claiming 22000 x 22000, and a PNG of under 200 bytes claiming
// 20000 x 20000. Each must be refused before anything is decoded: the row prints each file's size,
// each item's time and message and the batch's peak growth of the resident set.

#include "EngineBatch.h"
#include "engine/CompressionSettings.h"
#include "Fixtures.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace fixtures;

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

QStringList claims()
{
    useTemporaryHome();
    const QString dir = workDir().filePath("claims");
    QDir().mkpath(dir);
    QStringList paths;
    for (const auto &[name, bytes] : {std::pair<const char *, QByteArray>{"claim.jpg", jpegClaiming(QSize(22000, 22000))},
                                      {"claim.svg", svgClaiming(QSize(22000, 22000))},
                                      {"claim.png", pngClaiming(QSize(20000, 20000))}}) {
        const QString path = QDir(dir).filePath(QString::fromLatin1(name));
        writeFile(path, bytes);
        paths.append(path);
        std::printf("%s: %lld bytes\n", name, static_cast<long long>(bytes.size()));
    }
    return paths;
}

void BM_HugeClaimsRefused(benchmark::State &state)
{
    static const QStringList paths = claims();
    enginebatch::Settings firstStart;
    firstStart.mode = CompressionSettings::SmartLossy;
    firstStart.outputFormat = CompressionSettings::SameAsSource;
    int run = 0;
    for (auto _ : state) {
        const enginebatch::Report report
            = enginebatch::runBatch(paths, firstStart, workDir().filePath(QString("out%1").arg(run++)), true);
        enginebatch::printItems("huge claims", report);
        state.SetIterationTime(report.wallSeconds);
        state.counters["peak_growth_MiB"] = report.peakGrowthMiB;
        std::printf("huge claims: batch of %lld through the engine %.3f s, peak growth %.1f MiB\n",
                    static_cast<long long>(paths.size()), report.wallSeconds, report.peakGrowthMiB);
        std::fflush(stdout);
    }
}

} // namespace

BENCHMARK(BM_HugeClaimsRefused)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
