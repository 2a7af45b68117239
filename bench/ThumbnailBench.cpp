// Thumbnails of 24-megapixel photos through the "thumb" provider (reduced decode where the
// format allows, EXIF orientation, scaling), per format, at the image list's size (64) and at
// 256; vipsthumbnail makes the same thumbnail from the same file for comparison (its time
// includes starting the process).

#include "app/ThumbImageProvider.h"
#include "Fixtures.h"
#include "HeifFixtures.h"

#include <QImageWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

using namespace fixtures;

namespace {

// One temporary folder for the whole process, shared by both benchmarks and removed when the
// static is destroyed at exit.
QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

const QImage &photo()
{
    // Built once on first use and shared by every source kind, so each format encodes the same
    // pixels.
    static const QImage image = makeTexturedImage(6000, 4000, 24).convertToFormat(QImage::Format_RGB32);
    return image;
}

// Each kind's file is written on its first request and its path cached, so later benchmark cases
// reuse the file instead of encoding 24 megapixels again.
QString source(const QString &kind)
{
    static QHash<QString, QString> paths;
    if (paths.contains(kind))
        return paths.value(kind);
    QString path;
    if (kind == QLatin1String("jpg") || kind == QLatin1String("png")) {
        path = workDir().filePath(QStringLiteral("photo.") + kind);
        QImageWriter writer(path, kind.toLatin1());
        writer.setQuality(90);
        writer.write(photo());
    } else {
        // "heic": no embedded thumbnail; "heic-thumb": one of 320 pixels, as cameras write.
        HeifFixtureOptions options;
        options.quality = 80;
        options.thumbnailSize = kind == QLatin1String("heic-thumb") ? 320 : 0;
        path = workDir().filePath(kind + QStringLiteral(".heic"));
        writeFile(path, makeHeif(photo(), options));
    }
    paths.insert(kind, path);
    return path;
}

// Indexed by the first benchmark argument, whose values 0 to 3 in ArgsProduct match these four
// entries in order.
const char *const kKinds[] = {"jpg", "png", "heic", "heic-thumb"};

void BM_Thumbnail(benchmark::State &state)
{
    const QString kind = QString::fromLatin1(kKinds[state.range(0)]);
    const int side = int(state.range(1));
    const QString path = source(kind);
    // The provider id is the file path percent-encoded with '/' left as is.
    const QString id = QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
    ThumbImageProvider provider;
    QSize size;
    for (auto _ : state) {
        // The requested size is a square of the second argument, 64 or 256 pixels.
        const QImage thumb = provider.requestImage(id, &size, QSize(side, side));
        if (thumb.isNull())
            state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(thumb.constBits());
    }
    state.SetLabel(kind.toStdString());
    state.counters["thumbs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Thumbnail)
    ->ArgsProduct({{0, 1, 2, 3}, {64, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_VipsThumbnail(benchmark::State &state)
{
    // Skips the whole case when the tool cannot be found, so the comparison is optional.
    if (!haveTool(QStringLiteral("vipsthumbnail"))) {
        state.SkipWithError("vipsthumbnail missing");
        return;
    }
    const QString kind = QString::fromLatin1(kKinds[state.range(0)]);
    const QString side = QString::number(state.range(1));
    const QString path = source(kind);
    // One output file per kind, overwritten by every iteration.
    const QString out = workDir().filePath(QStringLiteral("vips-%1.png").arg(kind));
    for (auto _ : state) {
        // A nonzero result from runTool marks the case as failed.
        if (runTool(QStringLiteral("vipsthumbnail"), {path, QStringLiteral("-s"), side,
                                                      QStringLiteral("-o"), out})
            != 0)
            state.SkipWithError("vipsthumbnail failed");
    }
    state.SetLabel(kind.toStdString());
    state.counters["thumbs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VipsThumbnail)
    ->ArgsProduct({{0, 1, 2, 3}, {64, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
