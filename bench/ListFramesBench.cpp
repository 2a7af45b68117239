// Frames of the image list over a queue of 2,000 images, published as the program publishes its
// controller: while the list scrolls in 120 steps to the end and back, and while it sorts by each
// column. Figures: the longest and the mean time between swapped frames, in ms, and the time a
// select-all of every row takes until its count is shown. For frame times
// as on a desktop run it under Xvfb with a real window:
//   xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb bench/bench_ListFrames

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/SvgImageProvider.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "Fixtures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <memory>

using namespace fixtures;

namespace {

// Gives file names image0000.jpg to image1999.jpg.
constexpr int kImages = 2000;

// The list alias lets the C++ side reach the ImageList through property("list").
const char kDocument[] = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 1000
    height: 700
    visible: true
    property alias list: list
    QueueEstimates { id: estimates }
    ImageList { id: list; anchors.fill: parent; estimates: estimates }
}
)";

// Times between frames, stamped on whichever thread swaps them.
class FrameClock
{
public:
    // m_last of -1 makes the first frame after a reset only stamp a time, with no gap counted.
    // m_frames is not cleared, so step() can still compare counts across a reset.
    void reset()
    {
        QMutexLocker lock(&m_mutex);
        m_last = -1;
        m_longest = 0;
        m_total = 0;
        m_gaps = 0;
        m_clock.start();
    }
    // Runs on whichever thread emits frameSwapped, hence the mutex.
    void frame()
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = m_clock.elapsed();
        if (m_last >= 0) {
            m_longest = std::max(m_longest, now - m_last);
            m_total += now - m_last;
            ++m_gaps;
        }
        m_last = now;
        ++m_frames;
    }
    int frames()
    {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }
    qint64 longest()
    {
        QMutexLocker lock(&m_mutex);
        return m_longest;
    }
    double mean()
    {
        QMutexLocker lock(&m_mutex);
        // Zero when fewer than two frames were stamped since the reset.
        return m_gaps > 0 ? double(m_total) / double(m_gaps) : 0.0;
    }

private:
    QMutex m_mutex;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0;
    qint64 m_total = 0;
    int m_gaps = 0;
    int m_frames = 0;
};

// Applies a change and processes events until the next frame is on screen.
template<typename Change>
bool step(QQuickWindow *window, FrameClock &clock, Change change)
{
    // Counts the frames before the change. It returns true once at least one more has been
    // swapped, or false after two minutes without one.
    const int before = clock.frames();
    change();
    window->update();
    const QDeadlineTimer deadline(120000);
    while (clock.frames() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return clock.frames() > before;
}

QList<QUrl> writeImages(const QString &dir)
{
    QList<QUrl> urls;
    for (int i = 0; i < kImages; ++i) {
        // Pads the index to four digits, for example 7 becomes image0007.jpg.
        const QString path = QStringLiteral("%1/image%2.jpg").arg(dir).arg(i, 4, 10, QLatin1Char('0'));
        // Each image gets its own seed (i + 1) and a JPEG quality cycling from 40 to 89, so the
        // files differ.
        makeTestImage(48, 36, false, quint32(i + 1)).save(path, "JPEG", 40 + i % 50);
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

void BM_ListFrames2000(benchmark::State &state)
{
    useTemporaryHome();
    QSettings().clear();
    QTemporaryDir dir;
    const QList<QUrl> urls = writeImages(dir.path());

    ApplicationViewer viewer;
    AppPalette palette;
    palette.setPalette(QGuiApplication::palette());
    QQmlEngine engine;
    engine.addImageProvider(QStringLiteral("svgimage"), new SvgImageProvider);
    engine.rootContext()->setContextProperty(QStringLiteral("appPalette"), &palette);
    viewer.publish(&engine);
    QQmlComponent component(&engine);
    // The qrc URL places the document in that folder, so QML resolves QueueEstimates and ImageList
    // from there.
    component.setData(kDocument, QUrl(QStringLiteral("qrc:/qml/Orbisk/ListFramesBench.qml")));
    // The window is owned here and destroyed before the rows are removed.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    if (!window) {
        state.SkipWithError(qPrintable(component.errorString()));
        return;
    }
    FrameClock clock;
    // A direct connection stamps the time on the swapping thread, not when the main thread gets to
    // it.
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&clock] { clock.frame(); },
                     Qt::DirectConnection);

    ImagesModel *model = viewer.imagesModel();
    model->insertImages(0, urls, QList<QString>(urls.size()));
    // Image information loads on pool threads, which is why the end waits for the global pool.
    model->loadImageInfoAsync(0, int(urls.size()));
    QObject *list = window->property("list").value<QObject *>();
    QObject *view = list->property("listView").value<QObject *>();
    ImagesSortFilterModel *sortModel = viewer.sortModel();

    qint64 scrollLongest = 0;
    qint64 sortLongest = 0;
    double scrollMean = 0;
    double sortMean = 0;
    qint64 selectAllLongest = 0;
    for (auto _ : state) {
        // The first step draws whatever is pending. Only the reset after it starts the scroll
        // figures.
        bool drawn = step(window.get(), clock, [] {});
        clock.reset();
        // The largest contentY, where the last row reaches the bottom of the view.
        const double end = view->property("contentHeight").toDouble() - view->property("height").toDouble();
        for (int s = 0; s <= 120 && drawn; ++s) {
            // Steps 0 to 60 scroll down and 61 to 120 scroll back. For example, s = 30 and s = 90
            // both give end / 2, and s = 120 returns to 0.
            const double y = s <= 60 ? end * s / 60 : end * (120 - s) / 60;
            drawn = step(window.get(), clock, [&] { view->setProperty("contentY", y); });
        }
        scrollLongest = std::max(scrollLongest, clock.longest());
        scrollMean += clock.mean();
        clock.reset();
        for (int column = 1; column <= 4 && drawn; ++column)
            drawn = step(window.get(), clock, [&] { sortModel->setSortColumn(column % 4); });
        sortLongest = std::max(sortLongest, clock.longest());
        sortMean += clock.mean();
        // Select all (the list's Ctrl+A) until the count has followed and a frame shows it.
        QElapsedTimer selecting;
        selecting.start();
        QMetaObject::invokeMethod(list, "selectAll");
        const QDeadlineTimer selected(120000);
        // Polls until the list's count matches the model's rows, then waits for one frame that
        // shows it.
        while (list->property("selectedCount").toInt() != model->rowCount() && !selected.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        drawn = drawn && step(window.get(), clock, [] {});
        // The select-all time includes that frame. Across iterations only the longest is kept.
        selectAllLongest = std::max(selectAllLongest, selecting.elapsed());
        // Clears the selection so the next iteration selects all from none.
        if (auto *selection = list->property("selectionModel").value<QItemSelectionModel *>())
            selection->clear();
        if (!drawn) {
            state.SkipWithError("no frame within two minutes");
            break;
        }
    }
    // At least 1 avoids a division by zero. The means are averaged over iterations, while the
    // worst figures are maxima.
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["scroll_worst_ms"] = double(scrollLongest);
    state.counters["scroll_mean_ms"] = scrollMean / iterations;
    state.counters["sort_worst_ms"] = double(sortLongest);
    state.counters["sort_mean_ms"] = sortMean / iterations;
    state.counters["select_all_ms"] = double(selectAllLongest);
    state.counters["rows"] = model->rowCount();

    window.reset();
    model->removeAll();
    // Waits for any image information loads still running before the model and viewer go out of
    // scope.
    QThreadPool::globalInstance()->waitForDone();
}
BENCHMARK(BM_ListFrames2000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
