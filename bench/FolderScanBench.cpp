// Adding a dropped folder tree of 5,000 files (3,000 images among other files, nested, with a
// symbolic-link loop): files walked per second until the last batch is in the queue, and the
// longest stall of the main thread meanwhile (gap between ticks of a 1 ms timer), and the
// longest return time of the addFiles call. The queue's own background work for new items
// (image information, metadata backup) runs as in the program.

#include "app/ApplicationViewer.h"
#include "Fixtures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

using namespace fixtures;

namespace {

constexpr int kImages = 3000;
constexpr int kOthers = 2000;

const QString &treeRoot()
{
    static QTemporaryDir dir;
    static const QString root = [] {
        const QString r = dir.filePath(QStringLiteral("library"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        makeTestImage(8, 6).save(&buffer, "PNG");
        const QStringList suffixes = {"png", "jpg", "webp", "heic", "PNG"};
        for (int i = 0; i < kImages + kOthers; ++i) {
            const QString folder = QStringLiteral("%1/a%2/b%3/c%4").arg(r).arg(i % 7).arg(i % 13).arg(i % 3);
            QDir().mkpath(folder);
            const bool image = i < kImages;
            const QString name = image ? QStringLiteral("img%1.%2").arg(i).arg(suffixes.at(i % suffixes.size()))
                                       : QStringLiteral("note%1.txt").arg(i);
            writeFile(folder + QLatin1Char('/') + name, image ? png : QByteArray("x"));
        }
        QFile::link(r, r + QStringLiteral("/a1/loop"));
        return r;
    }();
    return root;
}

void BM_FolderScan5000(benchmark::State &state)
{
    useTemporaryHome();
    const QString root = treeRoot();
    ApplicationViewer viewer;
    qint64 longestStall = 0;
    qint64 walkedMs = 0;
    qint64 longestCall = 0;
    for (auto _ : state) {
        viewer.imagesModel()->removeAll();
        QThreadPool::globalInstance()->waitForDone();

        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticker.start(1);
        QElapsedTimer call;
        call.start();
        viewer.addFiles({QUrl::fromLocalFile(root)});
        longestCall = std::max(longestCall, call.elapsed());
        while (viewer.addingFiles())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        ticker.stop();
        walkedMs += clock.elapsed();
        longestStall = std::max(longestStall, longest);
        if (viewer.imagesModel()->rowCount() != kImages)
            state.SkipWithError("wrong number of queued images");
    }
    state.counters["files/s"] = benchmark::Counter(double(kImages + kOthers) * double(state.iterations()) * 1000.0
                                                   / double(std::max<qint64>(walkedMs, 1)));
    state.counters["stall_ms"] = double(longestStall);
    state.counters["addFiles_ms"] = double(longestCall);
    state.counters["queued"] = viewer.imagesModel()->rowCount();
    viewer.imagesModel()->removeAll();
    QThreadPool::globalInstance()->waitForDone();
}
BENCHMARK(BM_FolderScan5000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
