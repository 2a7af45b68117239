// encodeOne on one 12-megapixel camera JPEG for every mode and output format: time, bytes,
// encodings tried and, for SmartLossy, the similarity reached. Right after SmartLossy JPEG,
// cjpeg encodes the same pixels at the quality the search chose.
//
// Each row runs once: a perceptual HEIF search at this size takes minutes.

#include "codecs/ImageCodecs.h"
#include "engine/CompressionEngine.h"
#include "Fixtures.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <string>

using namespace fixtures;

namespace {

// One folder per process for the source, decoded outputs, the quality probe file and the cjpeg
// files; each helper overwrites its own file name on every call.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// A camera-like source: a textured 4000 x 3000 photo stored as a quality-92 JPEG.
const QString &sourcePath()
{
    // Written once on the first call; every row compresses these same bytes.
    static const QString path = [] {
        const QString p = workDir().filePath("photo.jpg");
        QImageWriter writer(p, "jpg");
        writer.setQuality(92);
        writer.write(makeTexturedImage(4000, 3000, 42).convertToFormat(QImage::Format_RGB32));
        return p;
    }();
    return path;
}

// The work image of every row: the decoded source, upright already and not resized.
const QImage &sourcePixels()
{
    // Decoded once; it is the SSIM reference and the pixels the cjpeg row encodes. A failed load
    // leaves it null, which runEncodeOne turns into a skipped row.
    static const QImage image = ImageCodecs::loadImage(sourcePath());
    return image;
}

QImage decodeOutput(const QByteArray &bytes, const QString &format)
{
    // The file takes the output format as its extension and is overwritten by the next call; a
    // failed write returns a null image.
    const QString path = workDir().filePath(QStringLiteral("decoded.") + format);
    if (!writeFile(path, bytes))
        return QImage();
    return ImageCodecs::loadImage(path);
}

// The quality ImageMagick reads from the quantization tables; 0 when unknown.
int jpegQuality(const QByteArray &jpeg)
{
    const QString path = workDir().filePath("quality.jpg");
    QString output;
    // Any failure of the write or of identify gives 0, and so does output that is not a number,
    // since toInt returns 0 then.
    if (!writeFile(path, jpeg) || runTool("identify", {"-format", "%Q", path}, &output) != 0)
        return 0;
    return output.trimmed().toInt();
}

// Quality and size of the SmartLossy JPEG output, handed from that row to the cjpeg row after it.
struct Chosen
{
    int quality = 0;
    qint64 bytes = 0;
};
Chosen smartLossyJpeg; // filled by the SmartLossy JPEG row for the cjpeg row after it

void runEncodeOne(benchmark::State &state, int outputFormat, int mode)
{
    if (sourcePixels().isNull()) {
        state.SkipWithError("no source");
        return;
    }
    // Quality 80, a 1,500,000-byte target and a 50 percent target are set in every row, whatever
    // the mode.
    SettingsSnapshot s;
    s.compressionMode = mode;
    s.outputFormat = outputFormat;
    s.quality = 80;
    s.targetFileSize = 1500 * 1000;
    s.targetPercent = 50;

    CompressionEngine engine;
    CompressionEngine::EncodeResult result;
    int encodings = 0;
    for (auto _ : state) {
        // The engine's encode count is a static counter, so the row takes the difference around
        // its single call: 7 before and 13 after means 6 encodings were tried.
        const int before = CompressionEngine::encodeImageCallCount();
        result = engine.encodeOne(sourcePath(), s);
        encodings = CompressionEngine::encodeImageCallCount() - before;
    }
    // Only the last result is checked; a failed encodeOne skips the row with the engine's error
    // text.
    if (!result.ok) {
        state.SkipWithError(result.error.toStdString().c_str());
        return;
    }
    const qint64 sourceBytes = QFileInfo(sourcePath()).size();
    state.counters["bytes"] = double(result.data.size());
    // Output against the source file: 1,200,000 bytes from a 3,000,000-byte source gives 0.4.
    state.counters["vs_source"] = double(result.data.size()) / double(sourceBytes);
    state.counters["encodings"] = encodings;
    // 1 when the output equals the source file byte for byte, so the engine handed back the source
    // itself.
    state.counters["source_kept"] = result.data == readFile(sourcePath()) ? 1 : 0;
    if (mode != CompressionSettings::SmartLossy)
        return;
    // SSIM against the decoded source pixels, so only the loss of this encoding counts.
    state.counters["ssim"] = ImageCodecs::computeSSIM(sourcePixels(), decodeOutput(result.data, result.format));
    if (result.format == QLatin1String("jpg")) {
        // Only JPEG output records a quality, read back with identify; the cjpeg row after this
        // one needs it.
        smartLossyJpeg = {jpegQuality(result.data), result.data.size()};
        state.counters["quality"] = smartLossyJpeg.quality;
    }
}

void runCjpegAtChosenQuality(benchmark::State &state)
{
    // A quality of 0 also covers identify failing, so the row skips rather than run cjpeg at
    // quality 0.
    if (!haveTool("cjpeg") || smartLossyJpeg.quality <= 0) {
        state.SkipWithError("needs cjpeg and the SmartLossy JPEG row");
        return;
    }
    const QString ppm = workDir().filePath("photo.ppm");
    const QString out = workDir().filePath("cjpeg.jpg");
    // The PPM is written before the timed loop, from the same decoded pixels encodeOne worked on.
    if (!sourcePixels().convertToFormat(QImage::Format_RGB888).save(ppm, "PPM")) {
        state.SkipWithError("cannot write PPM");
        return;
    }
    // -optimize and -progressive as in the EncodeBench cjpeg row; only the quality comes from the
    // search.
    const QStringList args = {"-quality", QString::number(smartLossyJpeg.quality), "-optimize", "-progressive",
                              "-outfile", out, ppm};
    for (auto _ : state) {
        QString log;
        if (runTool("cjpeg", args, &log) != 0) {
            state.SkipWithError(log.toStdString().c_str());
            return;
        }
    }
    const QByteArray data = readFile(out);
    state.counters["quality"] = smartLossyJpeg.quality;
    state.counters["bytes"] = double(data.size());
    // Cjpeg's size against SmartLossy's at the same quality: 0.9 means cjpeg's file is 10 percent
    // smaller.
    state.counters["vs_smartlossy"] = double(data.size()) / double(smartLossyJpeg.bytes);
    // SSIM on the same reference as the SmartLossy row, so the two rows' similarities compare
    // directly.
    state.counters["ssim"] = ImageCodecs::computeSSIM(sourcePixels(), decodeOutput(data, "jpg"));
}

// Runs during static initialisation, before the benchmark's main, and registers 25 rows, every
// format with every mode, plus the cjpeg row right after JPEG/SmartLossy, because it reads the
// smartLossyJpeg that row fills.
[[maybe_unused]] const bool registered = [] {
    struct Named
    {
        const char *name;
        int value;
    };
    const Named formats[] = {{"jpg", CompressionSettings::JPEG},
                             {"png", CompressionSettings::PNG},
                             {"webp", CompressionSettings::WebP},
                             {"heic", CompressionSettings::HEIC},
                             {"avif", CompressionSettings::AVIF}};
    const Named modes[] = {{"Auto", CompressionSettings::Auto},
                           {"Lossless", CompressionSettings::Lossless},
                           {"TargetSize", CompressionSettings::TargetSize},
                           {"TargetPercent", CompressionSettings::TargetPercent},
                           {"SmartLossy", CompressionSettings::SmartLossy}};
    for (const Named &format : formats) {
        for (const Named &mode : modes) {
            const std::string name = std::string("EncodeOne/") + format.name + "/" + mode.name;
            // The two extra arguments reach runEncodeOne on each run; names come out as
            // EncodeOne/jpg/Auto and so on.
            benchmark::RegisterBenchmark(name.c_str(), runEncodeOne, format.value, mode.value)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            if (format.value == CompressionSettings::JPEG && mode.value == CompressionSettings::SmartLossy)
                benchmark::RegisterBenchmark("Cjpeg/AtSmartLossyQuality", runCjpegAtChosenQuality)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
