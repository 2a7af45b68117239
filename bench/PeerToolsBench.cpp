// Per-image work beside the peer tools, one image at a time on the same generated files:
// CompressionEngine::encodeOne (and writing its bytes) against djpeg | cjpeg, cwebp, pngquant,
// zopflipng and optipng. Each row prints Tindrel's seconds, each peer's and the ratio; a peer
// that is not installed is skipped with a message. The first row gives the peak memory of one
// 24-megapixel JPEG to JPEG against the raw RGBA size of its pixels.
//
// Sources: photo-like and screenshot-like pictures, as baseline quality-92 JPEGs for the JPEG and
// WebP rows and as PNGs written by Qt for the PNG rows.

#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "Fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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

const QStringList &jpegSources()
{
    static const QStringList paths = writeSources({{"photo1.jpg", true, 4000, 3000, 11},
                                                   {"photo2.jpg", true, 4000, 3000, 12},
                                                   {"photo3.jpg", true, 4000, 3000, 13},
                                                   {"screen1.jpg", false, 2560, 1600, 21},
                                                   {"screen2.jpg", false, 2560, 1600, 22}});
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

QString quoted(const QString &path)
{
    QString q = path;
    q.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

QString outputPath(const QString &row, const QString &who, const QString &source, const QString &suffix)
{
    const QString dir = workDir().filePath(row + "-" + who);
    QDir().mkpath(dir);
    return QDir(dir).filePath(QFileInfo(source).completeBaseName() + "." + suffix);
}

// Seconds for encodeOne plus writing the result, over every source; -1 on a failure.
double tindrelSeconds(const QStringList &inputs, const SettingsSnapshot &snapshot, const QString &row,
                      const QString &suffix, qint64 *bytes)
{
    CompressionEngine engine;
    *bytes = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QString &in : inputs) {
        const CompressionEngine::EncodeResult result = engine.encodeOne(in, snapshot);
        if (!result.ok || !writeFile(outputPath(row, "tindrel", in, suffix), result.data))
            return -1;
        *bytes += result.data.size();
    }
    return clock.elapsed() / 1000.0;
}

struct Peer
{
    const char *label;
    const char *tool; // must be installed
    // Shell command for one file, given the quoted input and output paths.
    QString (*command)(const QString &in, const QString &out);
};

// Seconds for the peer over every source, -1 when a run failed, -2 when a tool is missing.
double peerSeconds(const Peer &peer, const QStringList &inputs, const QString &row, const QString &suffix,
                   qint64 *bytes, QString *log)
{
    for (const QString &tool : QString::fromLatin1(peer.tool).split(' '))
        if (!haveTool(tool))
            return -2;
    *bytes = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QString &in : inputs) {
        const QString out = outputPath(row, QString::fromLatin1(peer.label).section(' ', 0, 0), in, suffix);
        QFile::remove(out);
        if (runTool("/bin/sh", {"-c", peer.command(quoted(in), quoted(out))}, log, 600000) != 0)
            return -1;
        *bytes += QFileInfo(out).size();
    }
    return clock.elapsed() / 1000.0;
}

void runRow(benchmark::State &state, const char *row, const QStringList &inputs, const SettingsSnapshot &snapshot,
            const char *suffix, const std::vector<Peer> &peers)
{
    for (auto _ : state) {
        qint64 ownBytes = 0;
        const double own = tindrelSeconds(inputs, snapshot, row, suffix, &ownBytes);
        if (own < 0) {
            state.SkipWithError("encodeOne failed");
            return;
        }
        state.SetIterationTime(own);
        state.counters["tindrel_s"] = own;
        state.counters["tindrel_bytes"] = double(ownBytes);
        std::printf("%s: Tindrel %.2f s, %lld bytes\n", row, own, static_cast<long long>(ownBytes));
        for (const Peer &peer : peers) {
            qint64 peerBytes = 0;
            QString log;
            const double seconds = peerSeconds(peer, inputs, row, suffix, &peerBytes, &log);
            if (seconds == -2) {
                std::printf("%s: %s skipped, %s not installed\n", row, peer.label, peer.tool);
                continue;
            }
            if (seconds < 0) {
                std::printf("%s: %s failed: %s\n", row, peer.label, qPrintable(log));
                continue;
            }
            std::printf("%s: %s %.2f s, %lld bytes; Tindrel / peer = %.2f\n", row, peer.label, seconds,
                        static_cast<long long>(peerBytes), own / seconds);
            const std::string key = QString::fromLatin1(peer.label).section(' ', 0, 0).toStdString();
            state.counters[key + "_s"] = seconds;
            state.counters["ratio_" + key] = own / seconds;
        }
        std::fflush(stdout);
    }
}

SettingsSnapshot snapshot(int mode, int format, int level = 1)
{
    SettingsSnapshot s;
    s.compressionMode = mode;
    s.outputFormat = format;
    s.quality = 80;
    s.optimizationLevel = level;
    s.keepMetadata = false;
    return s;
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

void BM_JpegQ80(benchmark::State &state)
{
    runRow(state, "JPEG q80", jpegSources(), snapshot(CompressionSettings::Auto, CompressionSettings::JPEG), "jpg",
           {{"cjpeg (djpeg | cjpeg -quality 80)", "djpeg cjpeg",
             [](const QString &in, const QString &out) { return "djpeg " + in + " | cjpeg -quality 80 > " + out; }},
            {"cjpeg-progressive (djpeg | cjpeg -quality 80 -progressive -optimize)", "djpeg cjpeg",
             [](const QString &in, const QString &out) {
                 return "djpeg " + in + " | cjpeg -quality 80 -progressive -optimize > " + out;
             }}});
}

void BM_WebpQ80(benchmark::State &state)
{
    runRow(state, "WebP q80", jpegSources(), snapshot(CompressionSettings::Auto, CompressionSettings::WebP), "webp",
           {{"cwebp (cwebp -q 80)", "cwebp",
             [](const QString &in, const QString &out) { return "cwebp -quiet -q 80 " + in + " -o " + out; }}});
}

void BM_PngPaletteQ80(benchmark::State &state)
{
    runRow(state, "PNG palette q80", paletteSources(), snapshot(CompressionSettings::Auto, CompressionSettings::PNG), "png",
           {{"pngquant (pngquant --quality 50-80)", "pngquant",
             [](const QString &in, const QString &out) {
                 return "pngquant --force --quality 50-80 --output " + out + " " + in;
             }},
            {"pngquant+zopflipng (pngquant, then zopflipng)", "pngquant zopflipng", [](const QString &in, const QString &out) {
                 return "pngquant --force --quality 50-80 --output " + out + " " + in + " && zopflipng -y " + out + " "
                        + out + " > /dev/null";
             }}});
}

void BM_PngLosslessLevel2(benchmark::State &state)
{
    runRow(state, "PNG lossless level 2", pngSources(),
           snapshot(CompressionSettings::Lossless, CompressionSettings::SameAsSource, 2), "png",
           {{"zopflipng (zopflipng defaults)", "zopflipng",
             [](const QString &in, const QString &out) { return "zopflipng -y " + in + " " + out + " > /dev/null"; }},
            {"optipng (optipng -o2)", "optipng",
             [](const QString &in, const QString &out) { return "optipng -quiet -o2 -out " + out + " " + in; }}});
}

// Resident and peak resident kilobytes of this process from /proc/self/status.
bool memoryKiB(qint64 *resident, qint64 *peak)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return false;
    *resident = *peak = -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            *resident = line.mid(6).trimmed().split(' ').first().toLongLong();
        else if (line.startsWith("VmHWM:"))
            *peak = line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return *resident > 0 && *peak > 0;
}

// The growth of the resident set while one 6000 x 4000 JPEG becomes a quality-80 JPEG, against
// the 96 MB of its RGBA pixels. The kernel's peak is reset first (clear_refs 5).
void BM_PeakMemory24MpJpeg(benchmark::State &state)
{
    static const QString path = writeSources({{"big.jpg", true, 6000, 4000, 51}}).first();
    const double raw = 6000.0 * 4000.0 * 4.0 / 1024.0;
    for (auto _ : state) {
        QFile clear("/proc/self/clear_refs");
        qint64 before = 0, peak = 0;
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1 || (clear.close(), !memoryKiB(&before, &peak))) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        CompressionEngine engine;
        QElapsedTimer clock;
        clock.start();
        const CompressionEngine::EncodeResult result
            = engine.encodeOne(path, snapshot(CompressionSettings::Auto, CompressionSettings::JPEG));
        state.SetIterationTime(clock.elapsed() / 1000.0);
        qint64 after = 0;
        if (!result.ok || !memoryKiB(&after, &peak)) {
            state.SkipWithError("encodeOne failed");
            return;
        }
        const double growth = double(peak - before);
        state.counters["peak_growth_MiB"] = growth / 1024.0;
        state.counters["peak_vs_raw_rgba"] = growth / raw;
        std::printf("24 MP JPEG -> JPEG: peak growth %.0f MiB = %.2f x the raw RGBA size (%.0f MiB)\n", growth / 1024.0,
                    growth / raw, raw / 1024.0);
        std::fflush(stdout);
    }
}

} // namespace

BENCHMARK(BM_PeakMemory24MpJpeg)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_JpegQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WebpQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngPaletteQ80)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PngLosslessLevel2)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
