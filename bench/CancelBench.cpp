// Cancelling a batch while its one item is in work, through CompressionEngine on its own threads
// as the program runs it: the milliseconds from cancel() to finished() for each format and stage,
// with cancel() raised in the middle of the stage named, as an uncancelled run of the same item
// timed it (or, for the PNG optimiser of minutes, 5 s into the item). Each row also prints
// how long the engine, destroyed right after finished(), still held a thread (work it could not
// stop, let run to its end), the item's status and whether anything was written.
//
// Each row runs once: an uncancelled item here takes from seconds to minutes.

#include "EngineBatch.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "Fixtures.h"

#include <QDir>
#include <QImageReader>
#include <QImageWriter>
#include <QMetaEnum>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace fixtures;

namespace {

using CS = CompressionSettings;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

enum class Kind { Photo, Screenshot };

// A photo-like or screenshot-like source of this size in this format, written once.
QString source(Kind kind, int width, int height, const char *format)
{
    const QString path = workDir().filePath(QString("%1-%2x%3.%4")
                                                .arg(kind == Kind::Photo ? "photo" : "screen")
                                                .arg(width)
                                                .arg(height)
                                                .arg(format));
    if (!QFileInfo::exists(path)) {
        QImageWriter writer(path, format);
        if (QByteArray(format) == "jpg")
            writer.setQuality(92);
        const QImage image
            = kind == Kind::Photo ? makePhotoLikeImage(width, height, 42) : makeScreenshotLikeImage(width, height, 42);
        writer.write(image.convertToFormat(QImage::Format_RGB32));
    }
    return path;
}

// Where in the item cancel() comes: a fixed time after the item was taken, or the middle of one
// of its stages as an uncancelled run of the same item timed them.
enum class Stage { Fixed, Decode, Encode, Optimize };

struct Case
{
    const char *label;
    Kind kind;
    int width;
    int height;
    const char *sourceFormat;
    enginebatch::Settings settings;
    Stage stage;
    int cancelAfterMs = 0; // Stage::Fixed
};

// The palette rows take a screenshot, the palette encoders' own kind of image.
const Case kCases[] = {
    {"png lossless level 2", Kind::Photo, 4000, 2667, "png", {CS::Lossless, CS::SameAsSource, 80, 2}, Stage::Fixed, 5000},
    {"png palette q80 level 1: quantising", Kind::Screenshot, 8000, 5334, "png", {CS::Auto, CS::PNG, 80, 1}, Stage::Encode},
    {"png palette q80 level 1: zopfli", Kind::Screenshot, 8000, 5334, "png", {CS::Auto, CS::PNG, 80, 1}, Stage::Optimize},
    {"png smart (palette)", Kind::Screenshot, 8000, 5334, "png", {CS::SmartLossy, CS::PNG, 80, 0}, Stage::Encode},
    {"jpeg q80: decoding a png", Kind::Photo, 12000, 8000, "png", {CS::Auto, CS::JPEG, 80, 1}, Stage::Decode},
    {"jpeg q80", Kind::Photo, 12000, 8000, "png", {CS::Auto, CS::JPEG, 80, 1}, Stage::Encode},
    {"jpeg target size 400 kB", Kind::Photo, 4000, 2667, "jpg", {CS::TargetSize, CS::JPEG, 80, 1, 400000}, Stage::Encode},
    {"jpeg smart", Kind::Photo, 4000, 2667, "jpg", {CS::SmartLossy, CS::JPEG, 80, 1}, Stage::Encode},
    {"webp q80", Kind::Photo, 8000, 5334, "png", {CS::Auto, CS::WebP, 80, 1}, Stage::Encode},
    {"webp lossless", Kind::Photo, 4000, 2667, "jpg", {CS::Lossless, CS::WebP, 80, 1}, Stage::Encode},
    {"heic q80", Kind::Photo, 4000, 2667, "jpg", {CS::Auto, CS::HEIC, 80, 1}, Stage::Encode},
    {"avif q80", Kind::Photo, 4000, 2667, "jpg", {CS::Auto, CS::AVIF, 80, 1}, Stage::Encode},
};

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Milliseconds from the item being taken to the middle of the stage, from an uncancelled run;
// -1 when that run failed.
int cancelPoint(const Case &c, const QString &path, const QString &outputDir)
{
    if (c.stage == Stage::Fixed)
        return c.cancelAfterMs;
    const enginebatch::Report run = enginebatch::runBatch({path}, c.settings, outputDir, false);
    if (!run.finished || run.items.size() != 1)
        return -1;
    const enginebatch::Item &item = run.items.first();
    const CompressionEngine::StageTimes &t = item.stages;
    const double decodeStart = ms(item.hashNs);
    const double encodeStart = decodeStart + ms(t.decodeNs + t.prepareNs);
    const double optimizeStart = encodeStart + ms(t.encodeNs);
    std::printf("%s uncancelled: hash %.0f, decode %.0f, prepare %.0f, encode %.0f, optimise %.0f, write %.0f ms\n",
                c.label, ms(item.hashNs), ms(t.decodeNs), ms(t.prepareNs), ms(t.encodeNs), ms(t.optimizeNs),
                ms(item.writeNs));
    switch (c.stage) {
    case Stage::Decode:
        return int(decodeStart + ms(t.decodeNs) / 2);
    case Stage::Encode:
        return int(encodeStart + ms(t.encodeNs) / 2);
    case Stage::Optimize:
        return int(optimizeStart + ms(t.optimizeNs) / 2);
    case Stage::Fixed:
        break;
    }
    return c.cancelAfterMs;
}

const char *statusName(int status)
{
    const char *name = QMetaEnum::fromType<ImageSettings::Status>().valueToKey(status);
    return name ? name : "?";
}

void BM_CancelDuringItem(benchmark::State &state)
{
    const Case &c = kCases[state.range(0)];
    state.SetLabel(c.label);
    if ((c.settings.outputFormat == CS::HEIC && !ImageCodecs::heicWriteSupported())
        || (c.settings.outputFormat == CS::AVIF && !ImageCodecs::avifWriteSupported())) {
        state.SkipWithError("no encoder");
        return;
    }
    // As the program's start does.
    QImageReader::setAllocationLimit(2048);
    useTemporaryHome();
    const QString path = source(c.kind, c.width, c.height, c.sourceFormat);
    static int run = 0;
    const int cancelAfterMs = cancelPoint(c, path, workDir().filePath(QString("out-%1").arg(run++)));
    if (cancelAfterMs < 0) {
        state.SkipWithError("the uncancelled run failed");
        return;
    }
    for (auto _ : state) {
        // A run faster than the timed one may end before the cancel: then again, earlier.
        enginebatch::CancelReport r;
        int at = cancelAfterMs;
        for (int attempt = 0; attempt < 3 && !r.cancelled; ++attempt, at = at * 3 / 4) {
            const QString out = workDir().filePath(QString("out-%1").arg(run++));
            r = enginebatch::runCancelledBatch(path, c.settings, out, at);
        }
        if (!r.cancelled) {
            state.SkipWithError("the item ended before the cancel");
            return;
        }
        std::printf("%s: cancel %.0f ms into the item; finished %.1f ms after cancel; engine idle %.0f ms after "
                    "finished; item %s, %s\n",
                    c.label, r.itemMsAtCancel, r.cancelToFinishedMs, r.finishedToIdleMs, statusName(r.status),
                    r.outputWritten ? "output written" : "nothing written");
        std::fflush(stdout);
        state.SetIterationTime(r.cancelToFinishedMs / 1000.0);
        state.counters["cancel_to_finished_ms"] = r.cancelToFinishedMs;
        state.counters["idle_after_ms"] = r.finishedToIdleMs;
    }
}
BENCHMARK(BM_CancelDuringItem)
    ->DenseRange(0, int(std::size(kCases)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
