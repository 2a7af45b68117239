// Encoders on one 12-megapixel photo-like image: time and bytes per format, beside the
// reference command-line encoders (cjpeg, cwebp) on the same pixels.
// The reference rows include starting the tool and reading a 36 MB PPM.

#include "codecs/ImageCodecs.h"
#include "Fixtures.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

using namespace fixtures;

namespace {

// Built once on first use and shared by every row, so image generation stays out of every timing;
// 4000 x 3000 pixels are the 12 megapixels that reportBytes counts per iteration.
const QImage &photo()
{
    static const QImage image = makeTestImage(4000, 3000, false, 42);
    return image;
}

// One folder for the whole process; it lasts until exit, so each reference iteration overwrites
// the previous one's output.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Written on the first call only: 4000 x 3000 pixels x 3 bytes of RGB888 give the 36 MB file plus
// a short header, and both reference rows read this same file.
QString photoPpm()
{
    static const QString path = [] {
        const QString p = workDir().filePath("photo.ppm");
        photo().convertToFormat(QImage::Format_RGB888).save(p, "PPM");
        return p;
    }();
    return path;
}

// A plain baseline JPEG with standard Huffman tables, as cameras and most software write.
const QByteArray &baselineJpeg()
{
    // Encoded once into memory with Qt's JPEG writer at quality 90; every lossless-rewrite
    // iteration starts from these same bytes.
    static const QByteArray data = [] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpg");
        writer.setQuality(90);
        writer.write(photo());
        return bytes;
    }();
    return data;
}

// Sizes of the reference encoders, filled by their rows, which run first.
std::map<std::string, double> &referenceBytes()
{
    // A reference row stores its output size here under its name. An encoder row finds it only
    // when that reference row ran earlier in the process and did not skip.
    static std::map<std::string, double> sizes;
    return sizes;
}

void reportBytes(benchmark::State &state, qint64 bytes, const char *reference = nullptr)
{
    state.counters["bytes"] = double(bytes);
    // A rate counter is divided by elapsed time: 12 megapixels x 10 iterations in 2 seconds
    // reports 60 MP/s.
    state.counters["MP/s"] = benchmark::Counter(12.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    // Ratio to the reference: 2,000,000 bytes against cjpeg's 2,500,000 gives vs_ref 0.8. With no
    // stored reference, or no bytes encoded, the counter is left out.
    if (reference && referenceBytes().count(reference) && bytes > 0)
        state.counters["vs_ref"] = double(bytes) / referenceBytes()[reference];
}

// Runs a reference encoder; "%in" in its arguments stands for the PPM of the photo.
void runReference(benchmark::State &state, const char *name, const QString &program, QStringList args,
                  const QString &output)
{
    if (!haveTool(program)) {
        state.SkipWithError("tool missing");
        return;
    }
    // Every argument containing %in gets the PPM path; calling photoPpm here, before the loop,
    // keeps writing the PPM out of the timing.
    args.replaceInStrings(QStringLiteral("%in"), photoPpm());
    for (auto _ : state) {
        QString log;
        // A nonzero exit ends the row with the tool's log as the error text.
        if (runTool(program, args, &log) != 0) {
            state.SkipWithError(log.toStdString().c_str());
            return;
        }
    }
    // Each iteration rewrites the same output file, so the size is that of the last run.
    const qint64 bytes = QFileInfo(output).size();
    referenceBytes()[name] = double(bytes);
    reportBytes(state, bytes);
}

void BM_CjpegQ80(benchmark::State &state)
{
    const QString out = workDir().filePath("cjpeg.jpg");
    runReference(state, "cjpeg", "cjpeg", {"-quality", "80", "-progressive", "-optimize", "-outfile", out, "%in"}, out);
}

void BM_CwebpQ80(benchmark::State &state)
{
    const QString out = workDir().filePath("cwebp.webp");
    runReference(state, "cwebp", "cwebp", {"-quiet", "-q", "80", "%in", "-o", out}, out);
}

template <typename Encode>
void runEncoder(benchmark::State &state, Encode encode, const char *reference = nullptr)
{
    // The image is fetched before the loop so its one-time generation is not timed; only the last
    // iteration's size is reported, and an empty result ends the row.
    const QImage &image = photo();
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray data = encode(image);
        if (data.isEmpty()) {
            state.SkipWithError("encoder failed");
            return;
        }
        bytes = data.size();
    }
    reportBytes(state, bytes, reference);
}

void BM_JpegQ80(benchmark::State &state)
{
    // Compared with the cjpeg row, which also uses quality 80 but with -progressive and -optimize.
    runEncoder(state, [](const QImage &i) { return ImageCodecs::encodeJpegMozjpeg(i, 80); }, "cjpeg");
}

void BM_JpegLosslessRewrite(benchmark::State &state)
{
    const QByteArray &source = baselineJpeg();
    // Arg(0) passes false and Arg(1) passes true as the progressive flag.
    const bool progressive = state.range(0) != 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray data = ImageCodecs::optimizeJpegLossless(source, progressive);
        if (data.isEmpty()) {
            state.SkipWithError("rewrite failed");
            return;
        }
        bytes = data.size();
    }
    reportBytes(state, bytes);
    // The size of the quality-90 source, so the rewrite's saving reads as bytes / source_bytes.
    state.counters["source_bytes"] = double(source.size());
}

void BM_WebPQ80(benchmark::State &state)
{
    runEncoder(state, [](const QImage &i) { return ImageCodecs::writeWebP(i, 80); }, "cwebp");
}

void BM_WebPLossless(benchmark::State &state)
{
    runEncoder(state, [](const QImage &i) { return ImageCodecs::writeWebPLossless(i); });
}

void BM_HeicQ80(benchmark::State &state)
{
    // Rows for formats the build cannot write are skipped before any timing.
    if (!ImageCodecs::heicWriteSupported()) {
        state.SkipWithError("HEIC writing not supported");
        return;
    }
    runEncoder(state, [](const QImage &i) { return ImageCodecs::writeHEIC(i, 80); });
}

void BM_AvifQ80(benchmark::State &state)
{
    if (!ImageCodecs::avifWriteSupported()) {
        state.SkipWithError("AVIF writing not supported");
        return;
    }
    runEncoder(state, [](const QImage &i) { return ImageCodecs::writeAVIF(i, 80); });
}

} // namespace

// Registration order is run order: each reference row comes before the encoder row that reads its
// size for vs_ref. The external tools run twice, the slowest encoders once.
BENCHMARK(BM_CjpegQ80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_JpegQ80)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegLosslessRewrite)->Arg(0)->Arg(1)->ArgName("progressive")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CwebpQ80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WebPQ80)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebPLossless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeicQ80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AvifQ80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
