/*
 * Benchmarks decoding of one generated 6000 x 4000 image per format: full decodes through
 * ImageCodecs::loadImage, reduced decodes through loadImageScaled, and the reference command-line
 * decoders run on the same files. fixturePath encodes each format's file once, on first use, and
 * every benchmark reads that path. registerAll registers all rows at run time, with names built
 * per format, and is called from a namespace-scope initialiser. Every row reports an MP/s rate
 * counted in source megapixels.
 */
#include "Fixtures.h"
#include "HeifFixtures.h"

#include "codecs/ImageCodecs.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <map>

// Full and reduced (towards 400 x 400) decodes of one 24-megapixel photo-like image per format,
// beside the reference command-line decoders on the same files.

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
// 6000 * 4000 / 1e6 = 24 megapixels per decode, the unit of the MP/s counter.
constexpr double kMegapixels = kWidth * kHeight / 1e6;

const char *const kFormats[] = {"jpg", "png", "webp", "heic"};

QTemporaryDir &benchDir()
{
    static QTemporaryDir dir;
    return dir;
}

QByteArray encode(const QString &format, const QImage &image)
{
    // HEIC is made by the fixture helper, not by QImageWriter, at the same quality 85 as WebP and
    // JPEG.
    if (format == QLatin1String("heic")) {
        fixtures::HeifFixtureOptions options;
        options.quality = 85;
        return fixtures::makeHeif(image, options);
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format == QLatin1String("jpg") ? "jpeg" : format.toLatin1());
    writer.setQuality(format == QLatin1String("png") ? 50 : 85);
    // JPEG gets the image as opaque 32-bit RGB; the other writers take it as generated.
    writer.write(format == QLatin1String("jpg") ? image.convertToFormat(QImage::Format_RGB32) : image);
    return data;
}

// Encoded once per run, on first use.
QString fixturePath(const QString &format)
{
    // Cache by format, so later calls return the same path without encoding again.
    static std::map<QString, QString> paths;
    auto it = paths.find(format);
    if (it != paths.end())
        return it->second;
    // Generated once and shared by all formats, so each format encodes the same pixels.
    static const QImage source = fixtures::makeTestImage(kWidth, kHeight);
    const QString path = benchDir().filePath("photo." + format);
    fixtures::writeFile(path, encode(format, source));
    return paths.emplace(format, path).first->second;
}

void setRate(benchmark::State &state)
{
    // kIsRate divides by the elapsed time, here wall time: 10 iterations in 2 s give 24 * 10 / 2 =
    // 120 MP/s; reduced decodes also count the full 24 MP.
    state.counters["MP/s"] = benchmark::Counter(kMegapixels * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FullDecode(benchmark::State &state, const char *format)
{
    const QString path = fixturePath(QLatin1String(format));
    for (auto _ : state) {
        const QImage image = ImageCodecs::loadImage(path);
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

void BM_ReducedDecode(benchmark::State &state, const char *format)
{
    const QString path = fixturePath(QLatin1String(format));
    for (auto _ : state) {
        QSize sourceSize;
        const QImage image = ImageCodecs::loadImageScaled(path, QSize(400, 400), &sourceSize, nullptr);
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

// The reference decoders, process start-up included.
void BM_ReferenceTool(benchmark::State &state, const char *format, const char *tool, QStringList args)
{
    if (!fixtures::haveTool(QLatin1String(tool))) {
        state.SkipWithError("tool missing");
        return;
    }
    // Placeholders in the arguments: for heif-convert, "%out.png" becomes the work folder's
    // "reference.out.png".
    args.replaceInStrings("%in", fixturePath(QLatin1String(format)));
    args.replaceInStrings("%out", benchDir().filePath("reference.out"));
    for (auto _ : state) {
        if (fixtures::runTool(QLatin1String(tool), args) != 0)
            state.SkipWithError("tool failed");
    }
    setRate(state);
}

void registerAll()
{
    for (const char *format : kFormats) {
        benchmark::RegisterBenchmark((std::string("FullDecode/") + format).c_str(), BM_FullDecode, format)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ReducedDecode400/") + format).c_str(), BM_ReducedDecode, format)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    const struct
    {
        const char *name, *format, *tool;
        QStringList args;
    } references[] = {
        {"Reference/djpeg", "jpg", "djpeg", {"-outfile", "%out", "%in"}},
        {"Reference/djpeg-scale-1-8", "jpg", "djpeg", {"-scale", "1/8", "-outfile", "%out", "%in"}},
        {"Reference/dwebp", "webp", "dwebp", {"-quiet", "-ppm", "%in", "-o", "%out"}},
        {"Reference/heif-convert", "heic", "heif-convert", {"%in", "%out.png"}},
    };
    for (const auto &r : references)
        benchmark::RegisterBenchmark(r.name, BM_ReferenceTool, r.format, r.tool, r.args)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Runs registerAll when this file's globals are initialised; the bool itself is not read.
const bool registered = (registerAll(), true);

} // namespace
