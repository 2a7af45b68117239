#include "app/ApplicationViewer.h"
#include "engine/ImageSettings.h"

#include "Fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

using namespace fixtures;

namespace {

QByteArray tinyPng()
{
    static const QByteArray bytes = [] {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        makeTestImage(8, 6).save(&buffer, "PNG");
        return data;
    }();
    return bytes;
}

void put(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(writeFile(path, data)) << qPrintable(path);
}

// Every insertion into the model: its URLs and roots, in order.
struct Insertions
{
    explicit Insertions(ImagesModel *model)
        : model(model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [this](const QModelIndex &, int first, int last) {
            sizes.append(last - first + 1);
            for (int row = first; row <= last; ++row) {
                urls.append(this->model->get(row)->source());
                roots.append(this->model->get(row)->sourceRoot());
            }
        });
    }
    ImagesModel *model;
    QList<int> sizes;
    QList<QUrl> urls;
    QStringList roots;
};

// A tree of `images` images among `others` files that are not, nested, with hidden entries and
// a symbolic link back to its top. Returns the paths of the images that must be queued.
QSet<QString> makeTree(const QString &root, int images, int others)
{
    QSet<QString> expected;
    const QStringList suffixes = {"png", "PNG", "jpg", "webp", "jpeg", "gif", "heic", "avif", "tif", "bmp"};
    for (int i = 0; i < images; ++i) {
        const QString folder = QStringLiteral("%1/level%2/sub%3/deep%4").arg(root).arg(i % 7).arg(i % 13).arg(i % 3);
        const QString path = QStringLiteral("%1/image%2.%3").arg(folder).arg(i).arg(suffixes.at(i % suffixes.size()));
        put(path, tinyPng());
        expected.insert(path);
    }
    const QStringList otherSuffixes = {"txt", "json", "xmp", "", "psd", "mov"};
    for (int i = 0; i < others; ++i) {
        const QString folder = QStringLiteral("%1/level%2/misc%3").arg(root).arg(i % 5).arg(i % 11);
        const QString suffix = otherSuffixes.at(i % otherSuffixes.size());
        put(QStringLiteral("%1/file%2%3").arg(folder).arg(i).arg(suffix.isEmpty() ? QString() : "." + suffix), "x");
    }
    put(root + QStringLiteral("/.hidden.jpg"), tinyPng());
    put(root + QStringLiteral("/.cache/inside-hidden-folder.jpg"), tinyPng());
    EXPECT_TRUE(QFile::link(root, root + QStringLiteral("/level1/loop")));
    return expected;
}

bool waitIdle(ApplicationViewer &viewer, int timeoutMs = 60000)
{
    return QTest::qWaitFor([&] { return !viewer.addingFiles(); }, timeoutMs);
}

} // namespace

class AddFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTemporaryHome();
        QSettings().clear();
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(); }

    QString path(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(AddFilesTest, FolderOf450ImagesArrivesInBatchesOf200)
{
    for (int i = 0; i < 450; ++i)
        put(path(QStringLiteral("photos/p%1.png").arg(i, 3, 10, QLatin1Char('0'))), tinyPng());
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    QList<bool> addingAtInsert;
    QObject::connect(viewer.imagesModel(), &QAbstractItemModel::rowsInserted, &viewer,
                     [&] { addingAtInsert.append(viewer.addingFiles()); });
    // A trailing separator is not part of the root.
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("photos/")))});
    EXPECT_TRUE(viewer.addingFiles());
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_EQ(insertions.sizes, (QList<int>{200, 200, 50}));
    EXPECT_EQ(addingAtInsert, (QList<bool>{true, true, true}));
    EXPECT_EQ(QSet<QString>(insertions.roots.begin(), insertions.roots.end()), QSet<QString>{path("photos")});
}

TEST_F(AddFilesTest, DirectFilesByTheirSuffixWithAnEmptyRoot)
{
    const QString jpeg = path(QStringLiteral("SHOUT.JPG"));
    put(jpeg, tinyPng());
    put(path(QStringLiteral("notes.txt")), "text");
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    const QUrl given = QUrl::fromLocalFile(jpeg);
    viewer.addFiles({given, QUrl::fromLocalFile(path(QStringLiteral("notes.txt"))),
                     QUrl(QStringLiteral("https://example.org/remote.jpg"))});
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_EQ(insertions.urls, (QList<QUrl>{given}));
    EXPECT_EQ(insertions.roots, (QStringList{QString()}));
}

TEST_F(AddFilesTest, ParentComponentsAreCleanedFromRootAndFilePaths)
{
    put(path(QStringLiteral("tree/a.png")), tinyPng());
    put(path(QStringLiteral("tree/sub/b.png")), tinyPng());
    put(path(QStringLiteral("tree/sub/deeper/c.png")), tinyPng());
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    // The same tree under two spellings, one with a parent component.
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("tree/sub/..")))});
    ASSERT_TRUE(waitIdle(viewer));
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("tree")))});
    ASSERT_TRUE(waitIdle(viewer));

    ASSERT_EQ(insertions.urls.size(), 3);
    QStringList files;
    for (const QUrl &url : insertions.urls) {
        files << url.toLocalFile();
        EXPECT_FALSE(url.toLocalFile().contains(QStringLiteral(".."))) << qPrintable(url.toLocalFile());
    }
    files.sort();
    EXPECT_EQ(files, (QStringList{path("tree/a.png"), path("tree/sub/b.png"), path("tree/sub/deeper/c.png")}));
    for (const QString &root : insertions.roots)
        EXPECT_EQ(root, path(QStringLiteral("tree")));
    // The engine mirrors the structure below the root: every file lies inside it.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(insertions.urls.at(i).toLocalFile().startsWith(insertions.roots.at(i) + QLatin1Char('/')));
}

TEST_F(AddFilesTest, HiddenFilesAreNotQueuedAndAnEmptyListStillReports)
{
    put(path(QStringLiteral("f/.secret.png")), tinyPng());
    put(path(QStringLiteral("f/visible.png")), tinyPng());
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    QSignalSpy adding(&viewer, &ApplicationViewer::addingFilesChanged);
    viewer.addFiles({});
    EXPECT_TRUE(viewer.addingFiles());
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_EQ(adding.count(), 2);
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("f")))});
    ASSERT_TRUE(waitIdle(viewer));
    ASSERT_EQ(insertions.urls.size(), 1);
    EXPECT_EQ(insertions.urls.first().toLocalFile(), path(QStringLiteral("f/visible.png")));
}

TEST_F(AddFilesTest, ANewerCallDropsTheRunningScan)
{
    makeTree(path(QStringLiteral("first")), 1500, 500);
    put(path(QStringLiteral("second/x.png")), tinyPng());
    put(path(QStringLiteral("second/y.png")), tinyPng());
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("first")))});
    // No event is processed in between: whatever the first scan found or posted is stale.
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("second")))});
    ASSERT_TRUE(waitIdle(viewer));
    QTest::qWait(50);
    ASSERT_EQ(insertions.urls.size(), 2);
    for (const QUrl &url : insertions.urls)
        EXPECT_TRUE(url.toLocalFile().startsWith(path(QStringLiteral("second/"))));
}

TEST_F(AddFilesTest, ClearingTheQueueDiscardsTheRestOfTheScan)
{
    makeTree(path(QStringLiteral("big")), 4000, 1000);
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("big")))});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !insertions.sizes.isEmpty(); }, 30000));
    viewer.imagesModel()->removeAll();
    const qsizetype atClear = insertions.urls.size();
    EXPECT_LT(atClear, 4000);
    EXPECT_FALSE(viewer.addingFiles());
    // Let the scan end and every batch it posted run.
    QThreadPool::globalInstance()->waitForDone(30000);
    QTest::qWait(100);
    EXPECT_EQ(insertions.urls.size(), atClear);
    EXPECT_EQ(viewer.imagesModel()->rowCount(), 0);

    // The queue still takes new files afterwards.
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("big/level0")))});
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_GT(viewer.imagesModel()->rowCount(), 0);
}

TEST_F(AddFilesTest, FiveThousandFilesEachImageOnceMainThreadResponsive)
{
    const QString root = path(QStringLiteral("library"));
    const QSet<QString> expected = makeTree(root, 3000, 2000);
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());

    // The longest gap between ticks of a 1 ms timer is the longest stall of the main thread.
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
    QElapsedTimer addCall;
    addCall.start();
    viewer.addFiles({QUrl::fromLocalFile(root + QStringLiteral("/level3/.."))});
    const qint64 callMs = addCall.elapsed();
    ASSERT_TRUE(waitIdle(viewer));
    ticker.stop();
    const qint64 totalMs = clock.elapsed();

    QSet<QString> queued;
    for (const QUrl &url : insertions.urls)
        queued.insert(url.toLocalFile());
    EXPECT_EQ(insertions.urls.size(), expected.size()); // nothing twice, the loop not followed
    EXPECT_EQ(queued, expected);
    for (const QString &r : insertions.roots)
        ASSERT_EQ(r, root);
    for (int size : insertions.sizes)
        EXPECT_LE(size, 200);
    std::printf("[ stall    ] 5000 files, %lld images in %lld ms; addFiles returned in %lld ms; "
                "longest main-thread stall %lld ms over %d insertions\n",
                static_cast<long long>(expected.size()), static_cast<long long>(totalMs),
                static_cast<long long>(callMs), static_cast<long long>(longest), int(insertions.sizes.size()));
    // Generous: a slow machine must still never freeze the interface for a whole second.
    EXPECT_LT(longest, 1000);
    EXPECT_LT(callMs, 1000);
}

TEST_F(AddFilesTest, DestroyingTheControllerDuringAScanIsClean)
{
    makeTree(path(QStringLiteral("tree")), 1500, 0);
    for (int round = 0; round < 3; ++round) {
        auto viewer = std::make_unique<ApplicationViewer>();
        viewer->addFiles({QUrl::fromLocalFile(path(QStringLiteral("tree")))});
        if (round > 0)
            QTest::qWait(round * 5);
        viewer.reset(); // waits for the scan; posted batches find no controller
        QTest::qWait(20);
    }
    SUCCEED();
}

namespace {

// Paths of files given directly, as a large hand-over names them: accepted by their suffix.
QList<QUrl> manyFiles(int count, const QString &folder)
{
    QList<QUrl> urls;
    urls.reserve(count);
    for (int i = 0; i < count; ++i)
        urls << QUrl::fromLocalFile(QStringLiteral("%1/IMG_%2.jpg").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
    return urls;
}

} // namespace

TEST_F(AddFilesTest, ManyFilesArriveInBatchesWithTheEventLoopRunningBetweenThem)
{
    const QList<QUrl> urls = manyFiles(20000, path(QStringLiteral("selection")));
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    // A timer of interval 0 ticks once per pass of the event loop.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(0);
    QList<int> ticksAtInsert;
    QObject::connect(viewer.imagesModel(), &QAbstractItemModel::rowsInserted, &viewer,
                     [&] { ticksAtInsert.append(ticks); });

    viewer.addFiles(urls);
    // The main thread busy for a moment, as with other work: the scan runs ahead meanwhile.
    QThread::msleep(300);
    ASSERT_TRUE(waitIdle(viewer));

    EXPECT_EQ(viewer.imagesModel()->rowCount(), urls.size());
    EXPECT_EQ(insertions.urls, urls);
    EXPECT_EQ(insertions.sizes, QList<int>(100, 200));
    for (qsizetype i = 1; i < ticksAtInsert.size(); ++i)
        ASSERT_GT(ticksAtInsert.at(i), ticksAtInsert.at(i - 1)) << "no pass of the event loop before batch " << i;
}

TEST_F(AddFilesTest, HandOversFollowingEachOtherLoseNoFile)
{
    const QList<QUrl> all = manyFiles(6000, path(QStringLiteral("selection")));
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    // The messages of one large hand-over, the second before the first one's scan ended.
    viewer.addHandedOverFiles(all.mid(0, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !insertions.sizes.isEmpty(); }, 30000));
    viewer.addHandedOverFiles(all.mid(3000));
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_EQ(viewer.imagesModel()->rowCount(), all.size());
    EXPECT_EQ(insertions.urls, all);

    // A later hand-over after the scan ended adds only its own files.
    const QList<QUrl> more = manyFiles(10, path(QStringLiteral("more")));
    viewer.addHandedOverFiles(more);
    ASSERT_TRUE(waitIdle(viewer));
    EXPECT_EQ(insertions.urls.mid(all.size()), more);
}
