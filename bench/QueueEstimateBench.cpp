// The size estimates of a queue of 1,200 files through the controller, without and with the main
// window's document over it (as the program runs it: the list tells the controller which rows are
// on screen, the rows and the status bar bind to the figures). Files are added as a drop adds
// them (the fast PNG optimisation); then a new quality. Figures for each: the time to the queue's first ratio, to the first
// row's own figure and to the last one; the longest stall of the main thread (gap between ticks
// of a 1 ms timer), the main thread's own CPU time within the busiest gap, and how many gaps
// exceeded 50 ms; the peak resident size above the resident size before the files were added.
// And 20,000 rows while their figures are measured: how busy the main thread stays.

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/QueueEstimator.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "EngineBatch.h"
#include "Fixtures.h"
#include "MainWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include <unistd.h>

namespace {

constexpr int kFiles = 1200;
constexpr int kLargeRows = 20000;
constexpr int kLargeWatchMs = 60000;
// Distinct pictures of each kind; the queue names each of them many times.
constexpr int kVariants = 8;
constexpr int kCeilingMs = 30 * 60 * 1000;

// A folder of kFiles images as users drop them: photos large and small, screenshots, flat
// graphics, small dialogs.
struct Folder
{
    QTemporaryDir dir;
    QList<QUrl> urls;

    Folder()
    {
        fixtures::useTemporaryHome();
        struct Kind
        {
            const char *suffix;
            std::function<QByteArray(int)> make;
        };
        const Kind kinds[] = {
            {"jpg",
             [](int v) {
                 return ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(1500, 1000, quint32(v)), 90);
             }},
            {"jpg",
             [](int v) {
                 return ImageCodecs::encodeJpegMozjpeg(fixtures::makePhotoLikeImage(640, 480, quint32(20 + v)), 90);
             }},
            {"png",
             [](int v) {
                 return ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(1280, 800, quint32(v)));
             }},
            {"png", [](int v) { return ImageCodecs::writePngLossless(fixtures::makeFlatImage(900 + 10 * v, 600)); }},
            {"png",
             [](int v) {
                 return ImageCodecs::writePngLossless(fixtures::makeScreenshotLikeImage(400, 300, quint32(40 + v)));
             }},
        };
        const int kindCount = int(std::size(kinds));
        QList<QByteArray> bytes;
        for (int v = 0; v < kVariants; ++v)
            for (const Kind &kind : kinds)
                bytes << kind.make(v);
        for (int i = 0; i < kFiles; ++i) {
            const int picture = i % int(bytes.size());
            const QString path = dir.filePath(
                QStringLiteral("img%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(kinds[picture % kindCount].suffix));
            fixtures::writeFile(path, bytes.at(picture));
            urls << QUrl::fromLocalFile(path);
        }
    }
};

Folder &folder()
{
    static Folder f;
    return f;
}

// kLargeRows names for the folder's files, hard links in a folder of their own.
QList<QUrl> largeQueue()
{
    static QTemporaryDir dir;
    static QList<QUrl> urls;
    if (!urls.isEmpty())
        return urls;
    const QList<QUrl> &files = folder().urls;
    for (int i = 0; i < kLargeRows; ++i) {
        const QString source = files.at(i % files.size()).toLocalFile();
        const QString path = dir.filePath(QStringLiteral("l%1.%2").arg(i, 5, 10, QLatin1Char('0')).arg(QFileInfo(source).suffix()));
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData()) != 0)
            return {};
        urls << QUrl::fromLocalFile(path);
    }
    return urls;
}

// Main thread: the longest gap between ticks of a 1 ms timer, the gaps above 50 ms, and the most
// CPU time the main thread itself used within one gap (a gap far longer than that is the
// machine's load, not the program's work).
class StallClock
{
public:
    StallClock()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            const qint64 cpu = threadCpuUs();
            const qint64 gap = now - m_last;
            m_longest = std::max(m_longest, gap);
            m_busiest = std::max(m_busiest, cpu - m_lastCpu);
            m_long += gap > 50 ? 1 : 0;
            m_last = now;
            m_lastCpu = cpu;
        });
    }
    void start()
    {
        m_longest = 0;
        m_busiest = 0;
        m_long = 0;
        m_clock.start();
        m_last = 0;
        m_lastCpu = threadCpuUs();
        m_ticker.start(1);
    }
    qint64 elapsed() const { return m_clock.elapsed(); }
    qint64 longest() const { return m_longest; }
    double busiestMs() const { return double(m_busiest) / 1000.0; }
    int longGaps() const { return m_long; }

    static qint64 threadCpuUs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }

private:
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longest = 0;
    qint64 m_busiest = 0;
    int m_long = 0;
};

// How many rows have a figure of their own, followed through the rows' own change signals.
class FigureCount
{
public:
    explicit FigureCount(ImagesModel *model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model,
                         [this, model](const QModelIndex &, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 follow(model->get(row));
                         });
    }
    int measured() const { return m_measured; }
    // Elapsed ms on the clock when the first row got a figure after reset(); -1 before.
    qint64 first() const { return m_first; }
    void reset(const StallClock *clock)
    {
        m_clock = clock;
        m_first = -1;
    }

private:
    void follow(ImageSettings *item)
    {
        QObject::connect(item, &ImageSettings::estimatedSizeChanged, item, [this, item] {
            const bool has = item->estimatedSize() > 0;
            bool &had = m_has[item];
            m_measured += int(has) - int(had);
            had = has;
            if (has && m_first < 0 && m_clock)
                m_first = m_clock->elapsed();
        });
    }

    QHash<const ImageSettings *, bool> m_has;
    int m_measured = 0;
    qint64 m_first = -1;
    const StallClock *m_clock = nullptr;
};

// Each file in its own format, Auto at quality 80, the fast PNG optimisation: at the higher levels
// each PNG row's estimate runs the optimiser's own estimate, which takes seconds a file and would
// hide the estimator's cost.
CompressionSettings *configure(ApplicationViewer &viewer)
{
    CompressionSettings *compression = viewer.settings()->compression();
    compression->setOutputFormat(CompressionSettings::SameAsSource);
    compression->setCompressionMode(CompressionSettings::Auto);
    compression->setQuality(80);
    compression->setOptimizationLevel(0);
    viewer.settings()->output()->setDirPath(folder().dir.filePath(QStringLiteral("out")));
    return compression;
}

struct Phase
{
    qint64 firstRatioMs = -1;
    qint64 firstRowMs = -1;
    qint64 allRowsMs = -1;
    qint64 stallMs = 0;
    double busiestMs = 0;
    int longGaps = 0;
};

// Runs events until every row has its figure and the estimator is idle; the clock and the counts
// were started by the caller, and ratioAt is set when the first ratio arrives.
bool measureUntilSettled(ApplicationViewer &viewer, const StallClock &clock, const FigureCount &figures,
                         const qint64 &ratioAt, Phase *phase)
{
    while (!(figures.measured() == kFiles && viewer.queueEstimator()->settled())) {
        if (clock.elapsed() > kCeilingMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    phase->firstRatioMs = ratioAt;
    phase->firstRowMs = figures.first();
    phase->allRowsMs = clock.elapsed();
    phase->stallMs = clock.longest();
    phase->busiestMs = clock.busiestMs();
    phase->longGaps = clock.longGaps();
    return true;
}

void print(const char *what, const char *variant, const Phase &p)
{
    std::printf("[ estimates ] %s, %s: first ratio %lld ms, first row %lld ms, all %d rows %lld ms; "
                "longest main-thread stall %lld ms (the main thread's own work in one gap at most %.1f ms), "
                "%d gaps over 50 ms\n",
                variant, what, (long long)p.firstRatioMs, (long long)p.firstRowMs, kFiles, (long long)p.allRowsMs,
                (long long)p.stallMs, p.busiestMs, p.longGaps);
}

void BM_QueueEstimates1200Rows(benchmark::State &state)
{
    const bool withDocument = state.range(0) != 0;
    const char *variant = withDocument ? "with the main document" : "controller only";
    Folder &files = folder();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.qml.*=false\ndefault.warning=false"));

    for (auto _ : state) {
        AppPalette palette;
        palette.setPalette(QGuiApplication::palette());
        ApplicationViewer viewer;
        CompressionSettings *compression = configure(viewer);
        std::unique_ptr<QQmlApplicationEngine> engine;
        if (withDocument) {
            // As start-up builds the window.
            engine = benchwindow::loadMainWindow(viewer, palette);
            if (!engine) {
                state.SkipWithError("the main document did not load");
                return;
            }
        }
        FigureCount figures(viewer.imagesModel());
        StallClock clock;
        qint64 ratioAt = -1;
        QObject::connect(&viewer, &ApplicationViewer::estimateRatioReady, &viewer, [&](double ratio) {
            if (ratio > 0 && ratioAt < 0)
                ratioAt = clock.elapsed();
        });
        const auto request = [&] {
            // The document asks by itself after every change; the bare controller is asked here.
            if (!withDocument)
                viewer.computeEstimateRatio(QString(), CompressionSettings::Auto, compression->quality(), 0, 50,
                                            compression->optimizationLevel());
        };

        enginebatch::resetPeak();
        const qint64 residentBefore = enginebatch::statusKiB("VmRSS:");
        figures.reset(&clock);
        clock.start();
        viewer.addFiles(files.urls);
        while (viewer.addingFiles())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        request();
        Phase added;
        if (!measureUntilSettled(viewer, clock, figures, ratioAt, &added)) {
            state.SkipWithError("the rows were not all measured in time");
            return;
        }

        // A new quality: every figure goes, and is measured anew.
        ratioAt = -1;
        figures.reset(&clock);
        clock.start();
        compression->setQuality(60);
        request();
        // The document asks once the settings rest; the old figures go with its request.
        while (figures.measured() > 0 && clock.elapsed() < kCeilingMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        Phase changed;
        if (!measureUntilSettled(viewer, clock, figures, ratioAt, &changed)) {
            state.SkipWithError("the rows were not all measured again in time");
            return;
        }
        const double peakGrowthMiB = double(enginebatch::statusKiB("VmHWM:") - residentBefore) / 1024.0;

        print("files added", variant, added);
        print("quality changed", variant, changed);
        std::printf("[ estimates ] %s: peak resident size %.0f MiB above the %.0f MiB before the files were added\n",
                    variant, peakGrowthMiB, double(residentBefore) / 1024.0);
        state.counters["first_ratio_ms"] = double(added.firstRatioMs);
        state.counters["first_row_ms"] = double(added.firstRowMs);
        state.counters["all_rows_s"] = double(added.allRowsMs) / 1000.0;
        state.counters["stall_ms"] = double(std::max(added.stallMs, changed.stallMs));
        state.counters["busiest_gap_ms"] = std::max(added.busiestMs, changed.busiestMs);
        state.counters["gaps_over_50ms"] = double(added.longGaps + changed.longGaps);
        state.counters["again_first_ratio_ms"] = double(changed.firstRatioMs);
        state.counters["again_all_rows_s"] = double(changed.allRowsMs) / 1000.0;
        state.counters["peak_growth_MiB"] = peakGrowthMiB;

        viewer.imagesModel()->removeAll();
        viewer.shutdownPreview();
        engine.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}
BENCHMARK(BM_QueueEstimates1200Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 20,000 rows under the main window's document while their figures are measured: over a minute
// after the first ratio, the longest main-thread stall, the main thread's own work within one gap
// and its CPU time in all (the 1 ms timer's own wake-ups included), and how many rows got figures.
void BM_QueueEstimates20kRowsWhileMeasuring(benchmark::State &state)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.qml.*=false\ndefault.warning=false"));
    const QList<QUrl> urls = largeQueue();
    if (urls.isEmpty()) {
        state.SkipWithError("the hard links could not be made");
        return;
    }
    for (auto _ : state) {
        AppPalette palette;
        palette.setPalette(QGuiApplication::palette());
        ApplicationViewer viewer;
        configure(viewer);
        std::unique_ptr<QQmlApplicationEngine> engine = benchwindow::loadMainWindow(viewer, palette);
        if (!engine) {
            state.SkipWithError("the main document did not load");
            return;
        }
        FigureCount figures(viewer.imagesModel());
        bool ratio = false;
        QObject::connect(&viewer, &ApplicationViewer::estimateRatioReady, &viewer, [&](double r) { ratio = ratio || r > 0; });
        QElapsedTimer ceiling;
        ceiling.start();
        viewer.addFiles(urls);
        while ((viewer.addingFiles() || !ratio) && ceiling.elapsed() < kCeilingMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (!ratio) {
            state.SkipWithError("no ratio in time");
            return;
        }
        const int measuredBefore = figures.measured();
        StallClock clock;
        clock.start();
        const qint64 cpuBefore = StallClock::threadCpuUs();
        while (clock.elapsed() < kLargeWatchMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double cpuSeconds = double(StallClock::threadCpuUs() - cpuBefore) / 1e6;
        const int measured = figures.measured() - measuredBefore;
        std::printf("[ estimates ] %d rows with the main document, %d s of measuring: %d rows measured; longest "
                    "main-thread stall %lld ms (the main thread's own work in one gap at most %.1f ms), %d gaps over "
                    "50 ms; main thread CPU %.1f s\n",
                    kLargeRows, kLargeWatchMs / 1000, measured, (long long)clock.longest(), clock.busiestMs(),
                    clock.longGaps(), cpuSeconds);
        state.counters["rows_measured"] = measured;
        state.counters["stall_ms"] = double(clock.longest());
        state.counters["busiest_gap_ms"] = clock.busiestMs();
        state.counters["gaps_over_50ms"] = clock.longGaps();
        state.counters["main_cpu_s"] = cpuSeconds;
        viewer.imagesModel()->removeAll();
        viewer.shutdownPreview();
        engine.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
}
BENCHMARK(BM_QueueEstimates20kRowsWhileMeasuring)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
