#include "app/ApplicationViewer.h"
#include "engine/ImageSettings.h"

#include "Fixtures.h"
#include "UntrustedFiles.h"
#include "Waits.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMessageBox>
#include <QMutex>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool waitIdle(ApplicationViewer &viewer, int timeoutMs = waits::kCeilingMs)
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
    // Whatever the first scan posted runs now, if it was not dropped.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(waits::kCeilingMs));
    QCoreApplication::sendPostedEvents();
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !insertions.sizes.isEmpty(); }, waits::kCeilingMs));
    viewer.imagesModel()->removeAll();
    const qsizetype atClear = insertions.urls.size();
    EXPECT_LT(atClear, 4000);
    EXPECT_FALSE(viewer.addingFiles());
    // Let the scan end and every batch it posted run.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(waits::kCeilingMs));
    QCoreApplication::sendPostedEvents();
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

    viewer.addFiles({QUrl::fromLocalFile(root + QStringLiteral("/level3/.."))});
    // addFiles returns before the scan ends: nothing is queued yet.
    EXPECT_TRUE(viewer.addingFiles());
    EXPECT_TRUE(insertions.sizes.isEmpty());
    // The walk runs on a worker thread; its batches reach the queue through this thread's event
    // loop, one batch in flight at a time. (How long the main thread stalls meanwhile is
    // measured by bench_FolderScan.)
    ASSERT_TRUE(waitIdle(viewer));

    QSet<QString> queued;
    for (const QUrl &url : insertions.urls)
        queued.insert(url.toLocalFile());
    EXPECT_EQ(insertions.urls.size(), expected.size()); // nothing twice, the loop not followed
    EXPECT_EQ(queued, expected);
    for (const QString &r : insertions.roots)
        ASSERT_EQ(r, root);
    // Rows arrive in batches of 200, one insertion each.
    EXPECT_EQ(insertions.sizes.size(), (expected.size() + 199) / 200);
    for (int size : insertions.sizes)
        EXPECT_LE(size, 200);
    for (qsizetype i = 0; i + 1 < insertions.sizes.size(); ++i)
        EXPECT_EQ(insertions.sizes.at(i), 200) << "insertion " << i;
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
        QCoreApplication::sendPostedEvents();
    }
    SUCCEED();
}

// Links to /dev/zero, named pipes, sockets and folders named like images, in a dropped folder
// and given one by one: each one queued is a refused row that says why, real images beside them
// are queued as usual, and adding, loading information, backing up and quitting all end (in a
// child process, so that work that blocks or reads a device for ever fails the test instead of
// hanging it).
TEST_F(AddFilesTest, WhatIsNoRegularFileIsQueuedAsARefusedRowAndNothingBlocks)
{
    const QString dropped = path(QStringLiteral("dropped"));
    const QString given = path(QStringLiteral("given"));
    ASSERT_TRUE(QDir().mkpath(dropped) && QDir().mkpath(given));
    const QList<untrusted::Entry> inFolder = untrusted::makeEntries(dropped);
    const QList<untrusted::Entry> direct = untrusted::makeEntries(given);
    ASSERT_FALSE(inFolder.isEmpty() || direct.isEmpty());
    put(dropped + QStringLiteral("/real.png"), tinyPng());
    put(given + QStringLiteral("/real.png"), tinyPng());

    QList<QUrl> urls{QUrl::fromLocalFile(dropped)};
    for (const untrusted::Entry &entry : direct)
        urls.append(QUrl::fromLocalFile(entry.path));
    urls.append(QUrl::fromLocalFile(given + QStringLiteral("/real.png")));

    const QList<untrusted::Outcome> outcomes = untrusted::runBounded({[urls] {
        QByteArray report;
        {
            ApplicationViewer viewer;
            viewer.addFiles(urls);
            if (!waitIdle(viewer))
                return QByteArrayLiteral("adding did not end\n");
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::sendPostedEvents();
            ImagesModel *model = viewer.imagesModel();
            for (int row = 0; row < model->count(); ++row) {
                const ImageSettings *item = model->get(row);
                report += item->source().toLocalFile().toUtf8() + '\t' + QByteArray::number(item->status()) + '\t'
                    + item->errorMessage().toUtf8() + '\n';
            }
        }
        return report + "ended\n";
    }});
    ASSERT_TRUE(outcomes.at(0).finished) << "still working after the ceiling";
    ASSERT_FALSE(outcomes.at(0).crashed) << "crashed (out of memory?)";
    QList<QByteArray> lines = outcomes.at(0).output.split('\n');
    ASSERT_GE(lines.size(), 2);
    lines.removeLast();
    EXPECT_EQ(lines.takeLast(), "ended");

    QMap<QString, QPair<int, QString>> rows;
    for (const QByteArray &line : std::as_const(lines)) {
        const QList<QByteArray> parts = line.split('\t');
        ASSERT_EQ(parts.size(), 3) << line.constData();
        rows.insert(QString::fromUtf8(parts.at(0)), {parts.at(1).toInt(), QString::fromUtf8(parts.at(2))});
    }
    EXPECT_EQ(rows.value(dropped + QStringLiteral("/real.png")).first, int(ImageSettings::Ready));
    EXPECT_EQ(rows.value(given + QStringLiteral("/real.png")).first, int(ImageSettings::Ready));
    for (const untrusted::Entry &entry : direct) {
        if (QFileInfo(entry.path).isDir())
            continue; // a folder given directly is walked like any folder
        SCOPED_TRACE(qPrintable(entry.path + QStringLiteral(" is ") + QLatin1String(entry.what)));
        ASSERT_TRUE(rows.contains(entry.path));
    }
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (it.key().endsWith(QLatin1String("/real.png")))
            continue;
        SCOPED_TRACE(qPrintable(it.key()));
        EXPECT_EQ(it.value().first, int(ImageSettings::Error));
        EXPECT_TRUE(it.value().second.startsWith(QLatin1String("Not a regular file"))) << qPrintable(it.value().second);
    }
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

namespace {

QMutex g_warningsMutex;
QStringList g_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtWarningMsg)
        return;
    QMutexLocker lock(&g_warningsMutex);
    g_warnings << message;
}

} // namespace

// Names that are not valid UTF-8 cannot be opened through Qt's file names: the scan names each
// one that it would have queued with the reason, and queues the rest as before.
TEST_F(AddFilesTest, NamesThatAreNotValidUtf8AreReportedAndTheRestQueued)
{
    const QByteArray mixed = QFile::encodeName(path(QStringLiteral("mixed")));
    put(path(QStringLiteral("mixed/ok.png")), tinyPng());
    put(path(QStringLiteral("mixed/sub/fine.jpg")), tinyPng());
    ASSERT_EQ(::mkdir((mixed + "/dir\xFF").constData(), 0755), 0);
    for (const char *name : {"/bad\xFF\xFE.jpg", "/caf\xE9.jpg", "/notes\xFF.txt", "/dir\xFF/inner.png", "/sub/deep\xE9.png"}) {
        const int fd = ::open((mixed + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    // The same file given directly, as a file manager's URL names it.
    const QUrl direct = QUrl::fromEncoded("file://" + mixed.toPercentEncoding("/") + "/caf%E9.jpg");
    ASSERT_TRUE(direct.isLocalFile());

    {
        QMutexLocker lock(&g_warningsMutex);
        g_warnings.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    ApplicationViewer viewer;
    Insertions insertions(viewer.imagesModel());
    viewer.addFiles({QUrl::fromLocalFile(path(QStringLiteral("mixed"))), direct});
    const bool idle = waitIdle(viewer);
    qInstallMessageHandler(previous);
    ASSERT_TRUE(idle);

    QStringList queued;
    for (const QUrl &url : std::as_const(insertions.urls))
        queued << url.toLocalFile();
    queued.sort();
    EXPECT_EQ(queued, (QStringList{path(QStringLiteral("mixed/ok.png")), path(QStringLiteral("mixed/sub/fine.jpg"))}));

    QMutexLocker lock(&g_warningsMutex);
    const QString root = path(QStringLiteral("mixed"));
    const auto reported = [&](const QString &shown) {
        return g_warnings.count(QStringLiteral("Not added: \"%1\": its name is not valid UTF-8, so it cannot be opened; "
                                               "rename it to add it.")
                                    .arg(root + shown));
    };
    EXPECT_EQ(reported(QStringLiteral("/bad\\xFF\\xFE.jpg")), 1) << qPrintable(g_warnings.join('\n'));
    EXPECT_EQ(reported(QStringLiteral("/caf\\xE9.jpg")), 2) << qPrintable(g_warnings.join('\n'));
    EXPECT_EQ(reported(QStringLiteral("/dir\\xFF")), 1) << qPrintable(g_warnings.join('\n'));
    EXPECT_EQ(reported(QStringLiteral("/sub/deep\\xE9.png")), 1) << qPrintable(g_warnings.join('\n'));
    // Not an image: it would not have been queued anyway.
    EXPECT_FALSE(g_warnings.join('\n').contains(QStringLiteral("notes"))) << qPrintable(g_warnings.join('\n'));

    // The window says it once for the call, each file counted once, in the program's words.
    QList<QMessageBox *> boxes;
    ASSERT_TRUE(waits::until([&] {
        boxes.clear();
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                boxes << box;
        return !boxes.isEmpty();
    }));
    ASSERT_EQ(boxes.size(), 1);
    const QString text = boxes.first()->text();
    const QString among = text.section(QLatin1Char('"'), 1, 1);
    EXPECT_TRUE(QStringList({root + QStringLiteral("/bad\\xFF\\xFE.jpg"), root + QStringLiteral("/caf\\xE9.jpg"),
                             root + QStringLiteral("/dir\\xFF"), root + QStringLiteral("/sub/deep\\xE9.png")})
                    .contains(among))
        << qPrintable(text);
    EXPECT_EQ(text.toStdString(), QCoreApplication::translate("FileNames",
                                                              "%1 files were not added, among them \"%2\": their names "
                                                              "are not valid UTF-8, so they cannot be opened. Rename "
                                                              "them to add them.")
                                      .arg(4)
                                      .arg(among)
                                      .toStdString());
    boxes.first()->close();
}
