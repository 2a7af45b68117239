// Batches through CompressionEngine beside the peer tools on the same generated files: the queue
// holds every source, the engine encodes them one after another on its coordinator thread and
// writes them on its writer threads, as the program does; the peers run one file at a time
// (djpeg | cjpeg, cwebp, pngquant, zopflipng, optipng). Each row prints the batch's wall time, each
// peer's and the ratio, per item the engine's stage times and the coordinator thread's page
// faults, and each output's sha256 beside the peer's. A peer that is not installed is skipped
// with a message.
//
// The peak-memory rows run batches of 24-megapixel JPEG photos to JPEG, WebP, HEIC and AVIF and
// print the growth of the resident set against the raw RGBA size of the largest image.
//
// Sources: photo-like and screenshot-like pictures, as baseline quality-92 JPEGs for the JPEG and
// WebP rows and as PNGs written by Qt for the PNG rows. The PNG photo and set rows read real files
// where TINDREL_BENCH_PNG_PHOTO names one PNG and TINDREL_BENCH_PNG_SET a folder of them;
// TINDREL_BENCH_PEAK=1 prints each batch's peak resident size.

#include "EngineBatch.h"
#include "engine/CompressionSettings.h"
#include "Fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace fixtures;

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

struct SourceSpec
{
    QString name;
    bool photo;
    int width;
    int height;
    quint32 seed;
};

QStringList writeSources(const QList<SourceSpec> &specs)
{
    // The engine keeps a cache and lifetime savings: not in the user's own folders.
    static const bool home = (useTemporaryHome(), true);
    Q_UNUSED(home);
    const QString dir = workDir().filePath("sources");
    QDir().mkpath(dir);
    return QtConcurrent::blockingMapped<QStringList>(specs, [dir](const SourceSpec &s) {
        const QString path = QDir(dir).filePath(s.name);
        const QImage image = s.photo ? makePhotoLikeImage(s.width, s.height, s.seed)
                                     : makeScreenshotLikeImage(s.width, s.height, s.seed);
        QImageWriter writer(path);
        if (path.endsWith(".jpg"))
            writer.setQuality(92);
        writer.write(image.convertToFormat(path.endsWith(".jpg") ? QImage::Format_RGB32 : image.format()));
        return path;
    });
}

// Ten photos of 12 and 24 megapixels.
const QStringList &jpegSources()
{
    static const QStringList paths = [] {
        QList<SourceSpec> specs;
        for (int i = 0; i < 10; ++i) {
            const bool large = i % 2 == 1;
            specs.append({QString("photo%1.jpg").arg(i), true, large ? 6000 : 4000, large ? 4000 : 3000, quint32(11 + i)});
        }
        return writeSources(specs);
    }();
    return paths;
}

const QStringList &pngSources()
{
    static const QStringList paths = writeSources({{"photo1.png", true, 1200, 800, 31},
                                                   {"photo2.png", true, 1200, 800, 32},
                                                   {"screen1.png", false, 1440, 900, 41},
                                                   {"screen2.png", false, 1440, 900, 42}});
    return paths;
}

// Pictures a palette of 256 colours can hold at quality 50 to 80; photos need more.
const QStringList &paletteSources()
{
    static const QStringList paths = writeSources({{"screen1.png", false, 1440, 900, 41},
                                                   {"screen2.png", false, 1440, 900, 42},
                                                   {"screen3.png", false, 1920, 1080, 43},
                                                   {"screen4.png", false, 1280, 800, 44}});
    return paths;
}

// PNGs of a folder named by TINDREL_BENCH_PNG_SET (real photographs and screens), else the
// generated photos and screens above.
const QStringList &pngSetSources()
{
    static const QStringList paths = [] {
        const QString dir = qEnvironmentVariable("TINDREL_BENCH_PNG_SET");
        if (dir.isEmpty())
            return pngSources() + paletteSources().mid(2);
        QStringList found;
        for (const QString &name : QDir(dir).entryList({"*.png"}, QDir::Files, QDir::Name))
            found.append(QDir(dir).filePath(name));
        return found;
    }();
    return paths;
}

// One photo PNG named by TINDREL_BENCH_PNG_PHOTO, else a generated 3840 x 2160 one.
const QStringList &photoPngSource()
{
    static const QStringList paths = [] {
        const QString file = qEnvironmentVariable("TINDREL_BENCH_PNG_PHOTO");
        return file.isEmpty() ? writeSources({{"photo-3840.png", true, 3840, 2160, 61}}) : QStringList{file};
    }();
    return paths;
}

// A 24-megapixel photo as a PNG.
const QStringList &photo24MpPngSource()
{
    static const QStringList paths = writeSources({{"photo-6000.png", true, 6000, 4000, 62}});
    return paths;
}

// Three 24-megapixel photos, so that the second and third show what the first left behind.
const QStringList &largeSources()
{
    static const QStringList paths = writeSources({{"large1.jpg", true, 6000, 4000, 51},
                                                   {"large2.jpg", true, 6000, 4000, 52},
                                                   {"large3.jpg", true, 6000, 4000, 53}});
    return paths;
}

QString quoted(const QString &path)
{
    QString q = path;
    q.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

QString runFolder(const QString &row, const QString &who)
{
    static int run = 0;
    QString name = row + "-" + who + "-" + QString::number(run++);
    name.replace(' ', '_');
    return workDir().filePath(name);
}

struct Peer
{
    const char *label;
    const char *tool; // must be installed
    // Shell command for one file, given the quoted input and output paths.
    QString (*command)(const QString &in, const QString &out);
};

struct PeerRun
{
    double seconds = -1; // -1: a run failed, -2: a tool is missing
    qint64 bytes = 0;
    QStringList outputs; // beside the inputs, in their order
    QString log;
};

PeerRun runPeer(const Peer &peer, const QStringList &inputs, const QString &row, const QString &suffix)
{
    PeerRun run;
    for (const QString &tool : QString::fromLatin1(peer.tool).split(' '))
        if (!haveTool(tool)) {
            run.seconds = -2;
            return run;
        }
    const QString dir = runFolder(row, QString::fromLatin1(peer.label).section(' ', 0, 0));
    QDir().mkpath(dir);
    QElapsedTimer clock;
    clock.start();
    for (const QString &in : inputs) {
        const QString out = QDir(dir).filePath(QFileInfo(in).completeBaseName() + "." + suffix);
        if (runTool("/bin/sh", {"-c", peer.command(quoted(in), quoted(out))}, &run.log, 600000) != 0)
            return run;
        run.bytes += QFileInfo(out).size();
        run.outputs.append(out);
    }
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    return run;
}

// TINDREL_BENCH_NO_PEERS=1 runs the engine alone; with TINDREL_BENCH_ANY_FAILURE=1 a batch whose
// items do not all succeed (a photo no palette of 256 colours holds at quality 50) is still
// timed.
void runRow(benchmark::State &state, const char *row, const QStringList &inputs, const enginebatch::Settings &settings,
            const char *suffix, const std::vector<Peer> &peers)
{
    for (auto _ : state) {
        const enginebatch::Report report
            = enginebatch::runBatch(inputs, settings, runFolder(row, "tindrel"), qEnvironmentVariableIsSet("TINDREL_BENCH_PEAK"));
        if (!report.finished && !qEnvironmentVariableIsSet("TINDREL_BENCH_ANY_FAILURE")) {
            enginebatch::printItems(row, report);
            state.SkipWithError("the batch did not finish every image");
            return;
        }
        if (report.peakMiB > 0)
            std::printf("%s: peak resident %.0f MiB, %.0f MiB above the start\n", row, report.peakMiB,
                        report.peakGrowthMiB);
        qint64 ownBytes = 0;
        QHash<QString, QString> ownHashes;
        for (const enginebatch::Item &item : report.items) {
            ownBytes += item.output.isEmpty() ? 0 : QFileInfo(item.output).size();
            ownHashes.insert(item.source, item.sha256);
        }
        state.SetIterationTime(report.wallSeconds);
        state.counters["tindrel_s"] = report.wallSeconds;
        state.counters["tindrel_bytes"] = double(ownBytes);
        std::printf("%s: Tindrel batch of %lld through the engine %.2f s, %lld bytes\n", row,
                    static_cast<long long>(inputs.size()), report.wallSeconds, static_cast<long long>(ownBytes));
        enginebatch::printItems(row, report);
        for (const Peer &peer : peers) {
            if (qEnvironmentVariableIsSet("TINDREL_BENCH_NO_PEERS"))
                break;
            const PeerRun run = runPeer(peer, inputs, row, suffix);
            if (run.seconds == -2) {
                std::printf("%s: %s skipped, %s not installed\n", row, peer.label, peer.tool);
                continue;
            }
            if (run.seconds < 0) {
                std::printf("%s: %s failed: %s\n", row, peer.label, qPrintable(run.log));
                continue;
            }
            std::printf("%s: %s one at a time %.2f s, %lld bytes; Tindrel / peer = %.2f\n", row, peer.label,
                        run.seconds, static_cast<long long>(run.bytes), report.wallSeconds / run.seconds);
            int same = 0;
            for (qsizetype i = 0; i < inputs.size(); ++i) {
                const QString own = ownHashes.value(inputs.at(i));
                const QString theirs = enginebatch::sha256OfFile(run.outputs.value(i));
                same += own == theirs ? 1 : 0;
                std::printf("%s:   %s sha256 Tindrel %s, %s %s%s\n", row, qPrintable(QFileInfo(inputs.at(i)).fileName()),
                            qPrintable(own), qPrintable(QString::fromLatin1(peer.label).section(' ', 0, 0)),
                            qPrintable(theirs), own == theirs ? " (same bytes)" : "");
            }
            std::printf("%s: %s: %d of %lld outputs byte for byte the same\n", row, peer.label, same,
                        static_cast<long long>(inputs.size()));
            const std::string key = QString::fromLatin1(peer.label).section(' ', 0, 0).toStdString();
            state.counters[key + "_s"] = run.seconds;
            state.counters["ratio_" + key] = report.wallSeconds / run.seconds;
        }
        std::fflush(stdout);
    }
}

enginebatch::Settings settings(int mode, int format, int level = 1)
{
    enginebatch::Settings s;
    s.mode = mode;
    s.outputFormat = format;
    s.quality = 80;
    s.optimizationLevel = level;
    return s;
}

void BM_JpegQ80(benchmark::State &state)
{
    runRow(state, "JPEG q80", jpegSources(), settings(CompressionSettings::Auto, CompressionSettings::JPEG), "jpg",
           {{"cjpeg (djpeg | cjpeg -quality 80)", "djpeg cjpeg",
             [](const QString &in, const QString &out) { return "djpeg " + in + " | cjpeg -quality 80 > " + out; }},
            {"cjpeg-progressive (djpeg | cjpeg -quality 80 -progressive -optimize)", "djpeg cjpeg",
             [](const QString &in, const QString &out) {
                 return "djpeg " + in + " | cjpeg -quality 80 -progressive -optimize > " + out;
             }}});
}

void BM_WebpQ80(benchmark::State &state)
{
    runRow(state, "WebP q80", jpegSources().mid(0, 4), settings(CompressionSettings::Auto, CompressionSettings::WebP),
           "webp",
           {{"cwebp (cwebp -q 80)", "cwebp",
             [](const QString &in, const QString &out) { return "cwebp -quiet -q 80 " + in + " -o " + out; }}});
}

void BM_PngPaletteQ80(benchmark::State &state)
{
    runRow(state, "PNG palette q80", paletteSources(), settings(CompressionSettings::Auto, CompressionSettings::PNG),
           "png",
           {{"pngquant (pngquant --quality 50-80)", "pngquant",
             [](const QString &in, const QString &out) {
                 return "pngquant --force --quality 50-80 --output " + out + " " + in;
             }},
            {"pngquant+zopflipng (pngquant, then zopflipng)", "pngquant zopflipng",
             [](const QString &in, const QString &out) {
                 return "pngquant --force --quality 50-80 --output " + out + " " + in + " && zopflipng -y " + out + " "
                        + out + " > /dev/null";
             }}});
}

const Peer kZopflipng{"zopflipng (zopflipng defaults)", "zopflipng", [](const QString &in, const QString &out) {
                          return "zopflipng -y " + in + " " + out + " > /dev/null";
                      }};
const Peer kPngquantZopflipng{"pngquant+zopflipng (pngquant, then zopflipng)", "pngquant zopflipng",
                              [](const QString &in, const QString &out) {
                                  return "pngquant --force --quality 50-80 --output " + out + " " + in
                                         + " && zopflipng -y " + out + " " + out + " > /dev/null";
                              }};

void BM_PngLosslessLevel2Photo(benchmark::State &state)
{
    runRow(state, "PNG lossless level 2, photo PNG", photoPngSource(),
           settings(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2), "png", {kZopflipng});
}

void BM_PngPaletteQ80Photo(benchmark::State &state)
{
    runRow(state, "PNG palette q80, photo PNG", photoPngSource(),
           settings(CompressionSettings::Auto, CompressionSettings::PNG, 2), "png", {kPngquantZopflipng});
}

void BM_PngLosslessLevel2Photo24Mp(benchmark::State &state)
{
    runRow(state, "PNG lossless level 2, 24 MP photo", photo24MpPngSource(),
           settings(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2), "png", {kZopflipng});
}

void BM_PngPaletteQ80Photo24Mp(benchmark::State &state)
{
    runRow(state, "PNG palette q80, 24 MP photo", photo24MpPngSource(),
           settings(CompressionSettings::Auto, CompressionSettings::PNG, 2), "png", {kPngquantZopflipng});
}

// A 13-megapixel JPEG photo made a lossless PNG, as one item of a batch of camera photos.
void BM_PngLosslessFromJpeg13Mp(benchmark::State &state)
{
    static const QStringList paths = writeSources({{"photo-13mp.jpg", true, 4208, 3120, 63}});
    runRow(state, "PNG lossless level 2 from a 13 MP JPEG", paths,
           settings(CompressionSettings::Lossless, CompressionSettings::PNG, 2), "png", {});
}

void BM_PngLosslessLevel2Set(benchmark::State &state)
{
    runRow(state, "PNG lossless level 2, PNG set", pngSetSources(),
           settings(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2), "png", {kZopflipng});
}

void BM_PngPaletteQ80Set(benchmark::State &state)
{
    runRow(state, "PNG palette q80, PNG set", pngSetSources(),
           settings(CompressionSettings::Auto, CompressionSettings::PNG, 2), "png", {kPngquantZopflipng});
}

void BM_PngLosslessLevel2(benchmark::State &state)
{
    runRow(state, "PNG lossless level 2", pngSources(),
           settings(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2), "png",
           {{"zopflipng (zopflipng defaults)", "zopflipng",
             [](const QString &in, const QString &out) { return "zopflipng -y " + in + " " + out + " > /dev/null"; }},
            {"optipng (optipng -o2)", "optipng",
             [](const QString &in, const QString &out) { return "optipng -quiet -o2 -out " + out + " " + in; }}});
}

// The growth of the resident set while a batch of three 24-megapixel JPEG photos becomes
// quality-80 files of the format, against the 91.6 MiB of one image's RGBA pixels.
void runPeakMemory(benchmark::State &state, const char *row, int format)
{
    const QStringList &inputs = largeSources();
    for (auto _ : state) {
        const enginebatch::Report report
            = enginebatch::runBatch(inputs, settings(CompressionSettings::Auto, format), runFolder(row, "tindrel"), true);
        enginebatch::printItems(row, report);
        if (!report.finished || report.peakGrowthMiB < 0) {
            state.SkipWithError("the batch did not finish, or the peak resident size cannot be measured");
            return;
        }
        const double raw = double(report.largestRawRgbaBytes) / 1048576.0;
        SettingsSnapshot counted;
        counted.compressionMode = CompressionSettings::Auto;
        counted.outputFormat = format;
        counted.quality = 80;
        const double budgeted = double(CompressionEngine::pipelineMemory(inputs.first(), counted, QSize(6000, 4000),
                                                                         QImage::Format_RGBA8888, 1, false))
                                / 1048576.0;
        std::printf("%s: the memory budget counts %.0f MiB for one image\n", row, budgeted);
        state.counters["budgeted_MiB"] = budgeted;
        state.SetIterationTime(report.wallSeconds);
        state.counters["peak_growth_MiB"] = report.peakGrowthMiB;
        state.counters["peak_vs_raw_rgba"] = report.peakGrowthMiB / raw;
        std::printf("%s: batch of %lld through the engine %.2f s; peak growth %.0f MiB = %.2f x the largest raw RGBA "
                    "size (%.1f MiB)\n",
                    row, static_cast<long long>(inputs.size()), report.wallSeconds, report.peakGrowthMiB,
                    report.peakGrowthMiB / raw, raw);
        std::fflush(stdout);
    }
}

void BM_PeakMemory24MpJpeg(benchmark::State &state)
{
    runPeakMemory(state, "24 MP JPEG -> JPEG", CompressionSettings::JPEG);
}
void BM_PeakMemory24MpWebp(benchmark::State &state)
{
    runPeakMemory(state, "24 MP JPEG -> WebP", CompressionSettings::WebP);
}
void BM_PeakMemory24MpHeic(benchmark::State &state)
{
    runPeakMemory(state, "24 MP JPEG -> HEIC", CompressionSettings::HEIC);
}
void BM_PeakMemory24MpAvif(benchmark::State &state)
{
    runPeakMemory(state, "24 MP JPEG -> AVIF", CompressionSettings::AVIF);
}

} // namespace

BENCHMARK(BM_PeakMemory24MpJpeg)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PeakMemory24MpWebp)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PeakMemory24MpHeic)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PeakMemory24MpAvif)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_JpegQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WebpQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngPaletteQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessLevel2)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessLevel2Photo)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngPaletteQ80Photo)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessLevel2Photo24Mp)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngPaletteQ80Photo24Mp)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessFromJpeg13Mp)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessLevel2Set)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngPaletteQ80Set)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
