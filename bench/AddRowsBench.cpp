// Adding 100,000 files given directly, as a large hand-over names them, through the controller
// (without and with the main window's document over the queue): rows per second overall and over
// the first and the last tenth of the rows, and the longest stall of the main thread (gap between
// ticks of a 1 ms timer). The queue's own background work for new items runs as in the program.

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "engine/ImagesModel.h"
#include "Fixtures.h"
#include "MainWindow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kRows = 100000;

void BM_AddRows100k(benchmark::State &state)
{
    const bool withDocument = state.range(0) != 0;
    fixtures::useTemporaryHome();
    // The program writes no debug lines outside log mode; neither does this.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.qml.*=false\ndefault.warning=false"));
    QList<QUrl> urls;
    urls.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
        urls << QUrl::fromLocalFile(QStringLiteral("/Users/someone/Pictures/Import 2026/Card %1/IMG_%2.JPG")
                                        .arg(i / 1000)
                                        .arg(i, 6, 10, QLatin1Char('0')));

    for (auto _ : state) {
        AppPalette palette;
        palette.setPalette(QGuiApplication::palette());
        ApplicationViewer viewer;
        std::unique_ptr<QQmlApplicationEngine> engine;
        if (withDocument) {
            // As start-up builds the window.
            engine = benchwindow::loadMainWindow(viewer, palette);
            if (!engine) {
                state.SkipWithError("the main document did not load");
                return;
            }
        }
        QElapsedTimer clock;
        QList<qint64> rowTimes; // elapsed ms when each tenth of the rows was in
        QObject::connect(viewer.imagesModel(), &QAbstractItemModel::rowsInserted, &viewer, [&] {
            while (rowTimes.size() < 10 && viewer.imagesModel()->rowCount() >= (rowTimes.size() + 1) * kRows / 10)
                rowTimes << clock.elapsed();
        });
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
        viewer.addFiles(urls);
        while (viewer.addingFiles())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const qint64 totalMs = clock.elapsed();
        ticker.stop();
        if (viewer.imagesModel()->rowCount() != kRows || rowTimes.size() != 10) {
            state.SkipWithError("wrong number of queued rows");
            return;
        }
        const double firstTenth = kRows / 10 * 1000.0 / double(std::max<qint64>(rowTimes.first(), 1));
        const double lastTenth = kRows / 10 * 1000.0 / double(std::max<qint64>(rowTimes.at(9) - rowTimes.at(8), 1));
        state.counters["rows/s"] = kRows * 1000.0 / double(std::max<qint64>(totalMs, 1));
        state.counters["first_tenth_rows/s"] = firstTenth;
        state.counters["last_tenth_rows/s"] = lastTenth;
        state.counters["stall_ms"] = double(longest);
        std::printf("[ add rows ] %s: %d rows in %lld ms; first tenth %.0f rows/s, last tenth %.0f rows/s; "
                    "longest main-thread stall %lld ms\n",
                    withDocument ? "with the main document" : "controller only", kRows,
                    static_cast<long long>(totalMs), firstTenth, lastTenth, static_cast<long long>(longest));
        viewer.imagesModel()->removeAll();
        engine.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}
BENCHMARK(BM_AddRows100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
