// Small files claiming huge sizes, in a batch through CompressionEngine with the settings of a
// first start (the similarity search, the source's format, optimisation level 1): a JPEG of under
// 1 KB and an SVG of about 100 bytes claiming 22000 x 22000, and a PNG of under 200 bytes claiming
// 20000 x 20000. Each must be refused before anything is decoded: the row prints each file's size,
// each item's time and message and the batch's peak growth of the resident set.

#include "EngineBatch.h"
#include "engine/CompressionSettings.h"
#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace fixtures;

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &body)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), out.data());
    QByteArray crc(4, Qt::Uninitialized);
    qToBigEndian(quint32(pngCrc(type + body)), crc.data());
    return out + type + body + crc;
}

QStringList claims()
{
    useTemporaryHome();
    const QString dir = workDir().filePath("claims");
    QDir().mkpath(dir);

    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(50);
    writer.write(makePhotoLikeImage(64, 48, 3).convertToFormat(QImage::Format_RGB32));
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    qToBigEndian(quint16(22000), jpeg.data() + frame + 5);
    qToBigEndian(quint16(22000), jpeg.data() + frame + 7);

    const QByteArray svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22000\" height=\"22000\">"
                         "<rect width=\"9\" height=\"9\"/></svg>");

    QByteArray ihdr(13, '\0');
    qToBigEndian(quint32(20000), ihdr.data());
    qToBigEndian(quint32(20000), ihdr.data() + 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr)
                           + pngChunk("IDAT", qCompress(QByteArray(1 + 3 * 20000, '\0')).mid(4))
                           + pngChunk("IEND", {});

    QStringList paths;
    for (const auto &[name, bytes] : {std::pair<const char *, QByteArray>{"claim.jpg", jpeg}, {"claim.svg", svg},
                                      {"claim.png", png}}) {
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
