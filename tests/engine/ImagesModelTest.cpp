/*
 * Checks the list model of queued images: inserting URLs with their source roots while refusing
 * duplicates, and removing rows singly, by index lists or all at once, with the signals each step
 * emits. It also checks the work the model starts after insertion: reading image information in
 * batches of 50 and, once a MetadataStore is set, backing up each file's metadata once per content
 * hash. Several tests race removals, clears, deletion of the model and shutdown() against that
 * work and expect no stale result and nothing left running. Background work is awaited through the
 * global thread pool and posted events.
 */
#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"
#include "engine/CompressionCache.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"

#include "Fixtures.h"
#include "UntrustedFiles.h"
#include "Waits.h"

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace {

// Plain files of known sizes; the queue core reads nothing but their size.
QList<QUrl> writeFiles(const QTemporaryDir &dir, int count, const QString &stem = QStringLiteral("f"))
{
    QList<QUrl> urls;
    // Sizes are 10 + i bytes, so totals can be traced: three files sum to 10 + 11 + 12 = 33.
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1%2.png").arg(stem).arg(i));
        fixtures::writeFile(path, QByteArray(10 + i, 'x'));
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

// Real 8 x 6 PNG files whose information the loader can read.
QList<QUrl> writePngs(const QTemporaryDir &dir, int count, const QString &stem = QStringLiteral("p"))
{
    QByteArray png;
    QBuffer buffer(&png);
    // One PNG is encoded into memory and the same bytes go into every file, so all of them share
    // one content.
    buffer.open(QIODevice::WriteOnly);
    fixtures::makeFlatImage(8, 6).save(&buffer, "PNG");
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1%2.png").arg(stem).arg(i));
        fixtures::writeFile(path, png);
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

// Lets every background task finish and delivers what it posted, so that a late result
// would be seen by the checks that follow.
void drainBackgroundWork()
{
    // Waiting for the pool comes first so that every task has posted its result before the posted
    // events are delivered; in the other order, late results would stay undelivered.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
}

bool hasInfo(const ImageSettings *item)
{
    // Width 8 is that of the PNG helpers' images, so a row has its information only once the
    // loader has read it.
    return item->cachedImageInfo().value(QStringLiteral("width")).toInt() == 8;
}

int rowsWithInfo(const ImagesModel &model)
{
    int rows = 0;
    for (int row = 0; row < model.count(); ++row)
        rows += hasInfo(model.get(row)) ? 1 : 0;
    return rows;
}

QStringList fileNames(const ImagesModel &model)
{
    QStringList names;
    for (int row = 0; row < model.count(); ++row)
        names.append(model.get(row)->fileName());
    return names;
}

struct Spies
{
    // The spies record every signal through which the model reports a change. Build them after
    // setup so only the step under test is counted.
    explicit Spies(ImagesModel *model)
        : count(model, &ImagesModel::countChanged)
        , total(model, &ImagesModel::totalSizeChanged)
        , inserted(model, &QAbstractItemModel::rowsInserted)
        , removed(model, &QAbstractItemModel::rowsRemoved)
        , reset(model, &QAbstractItemModel::modelReset)
        , cleared(model, &ImagesModel::cleared)
    {
    }
    QSignalSpy count, total, inserted, removed, reset, cleared;
};

} // namespace

TEST(ImagesModel, RolesAndData)
{
    QTemporaryDir dir;
    ImagesModel model;
    const QList<QUrl> urls = writeFiles(dir, 2);
    // insertImages returns the number of rows it added.
    ASSERT_EQ(model.insertImages(0, urls, {}), 2);

    const QHash<int, QByteArray> roles = model.roleNames();
    // Only two roles exist, and both return the item itself.
    EXPECT_EQ(roles, (QHash<int, QByteArray>{{0, "display"}, {257, "imageData"}}));
    for (int role : {0, 257}) {
        const QVariant value = model.data(model.index(1), role);
        ASSERT_TRUE(value.isValid());
        EXPECT_EQ(value.value<ImageSettings *>(), model.get(1));
    }
    EXPECT_EQ(model.get(1)->source(), urls.at(1));
    // The model parents each item, which is why removing a row deletes its item (see
    // RemoveImageAndRemoveAll).
    EXPECT_EQ(model.get(1)->parent(), &model);
    // Another role, a row past the end and an invalid index all give an invalid value.
    EXPECT_FALSE(model.data(model.index(0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(model.index(2), 0).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), 0).isValid());
    EXPECT_EQ(model.rowCount(), 2);
    // A flat list: no row has children.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
    EXPECT_EQ(model.get(-1), nullptr);
    EXPECT_EQ(model.get(2), nullptr);
    EXPECT_EQ(model.property("count").toInt(), 2);
    // totalSize sums the original sizes: 10 + 11 bytes.
    EXPECT_EQ(model.property("totalSize").toLongLong(), 10 + 11);
}

TEST(ImagesModel, InsertRefusesDuplicates)
{
    QTemporaryDir dir;
    ImagesModel model;
    const QList<QUrl> urls = writeFiles(dir, 3);
    // The roots list runs parallel to the URL list.
    ASSERT_EQ(model.insertImages(0, {urls[1]}, {QStringLiteral("/dropped")}), 1);
    EXPECT_EQ(model.get(0)->sourceRoot(), QStringLiteral("/dropped"));

    Spies spies(&model);
    // One already queued, one named twice: two new rows, appended, each with its own root.
    EXPECT_EQ(model.insertImages(model.count(), {urls[0], urls[1], urls[2], urls[0]},
                                 {QStringLiteral("/r0"), QStringLiteral("/r1")}),
              2);
    // New rows are appended in input order; the repeated f0 and the queued f1 are skipped.
    EXPECT_EQ(fileNames(model), QStringList({"f1.png", "f0.png", "f2.png"}));
    EXPECT_EQ(model.get(1)->sourceRoot(), QStringLiteral("/r0"));
    // Roots are matched by position in the input, not by new-row order: f2 was third, past the two
    // roots, so it has none although it is only the second new row.
    EXPECT_TRUE(model.get(2)->sourceRoot().isEmpty()) << "the roots list was shorter";
    EXPECT_EQ(spies.count.count(), 1);
    EXPECT_EQ(spies.total.count(), 1);
    ASSERT_EQ(spies.inserted.count(), 1);
    // A single rowsInserted covers both new rows, first 1, last 2.
    EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 1);
    EXPECT_EQ(spies.inserted.at(0).at(2).toInt(), 2);
    EXPECT_EQ(model.totalSize(), 10 + 11 + 12);

    // Every URL is already queued, and an empty list adds nothing either.
    EXPECT_EQ(model.insertImages(model.count(), urls, {}), 0);
    EXPECT_EQ(model.insertImages(model.count(), {}, {}), 0);
    EXPECT_EQ(spies.count.count(), 1) << "nothing new, no signal";

    // A removed file can be queued again.
    model.removeImage(0);
    // Removing a row frees its URL, so it is no longer a duplicate.
    EXPECT_EQ(model.insertImages(model.count(), {urls[1]}, {}), 1);
    EXPECT_EQ(model.count(), 3);
}

TEST(ImagesModel, RemoveIndices)
{
    struct Case
    {
        const char *name;
        QList<int> indices;
        QStringList remaining; // of f0..f14
        int rowRemovals;
        int resets;
    };
    QStringList all;
    for (int i = 0; i < 15; ++i)
        all.append(QStringLiteral("f%1.png").arg(i));
    const auto without = [&](const QList<int> &rows) {
        QStringList names = all;
        for (int row : rows)
            names.removeAll(QStringLiteral("f%1.png").arg(row));
        return names;
    };
    // The cases place the switch from per-row removals to one reset between nine valid of ten
    // indices (nine rowsRemoved) and ten valid of eleven (one modelReset). Duplicates collapse,
    // and invalid indices are ignored.
    const Case cases[] = {
        {"duplicates", {3, 3, 1}, without({1, 3}), 2, 0},
        {"invalid only", {-1, 15, 99}, all, 0, 0},
        {"ten with invalid", {0, 1, 2, 3, 4, 5, 6, 7, 8, 20}, without({0, 1, 2, 3, 4, 5, 6, 7, 8}), 9, 0},
        {"eleven", {14, 0, 2, 4, 6, 8, 10, 12, 1, 3, 5}, without({0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14}), 0, 1},
        {"eleven with invalid", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -4}, without({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ImagesModel model;
        model.insertImages(0, writeFiles(dir, 15), {});
        Spies spies(&model);
        model.removeIndices(c.indices);
        EXPECT_EQ(fileNames(model), c.remaining);
        EXPECT_EQ(spies.removed.count(), c.rowRemovals);
        EXPECT_EQ(spies.reset.count(), c.resets);
        // Whichever path is taken, count and total notify exactly once.
        EXPECT_EQ(spies.count.count(), 1);
        EXPECT_EQ(spies.total.count(), 1);
        qint64 total = 0;
        for (const QString &name : c.remaining)
            total += 10 + QStringView(name).mid(1, name.size() - 5).toInt();
        EXPECT_EQ(model.totalSize(), total);
    }

    // Rows go highest first, so an earlier removal never shifts a later one.
    QTemporaryDir dir;
    ImagesModel model;
    model.insertImages(0, writeFiles(dir, 5), {});
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.removeIndices({1, 3});
    ASSERT_EQ(removed.count(), 2);
    // The third argument of rowsRemoved is the first removed row: 3 before 1.
    EXPECT_EQ(removed.at(0).at(1).toInt(), 3);
    EXPECT_EQ(removed.at(1).at(1).toInt(), 1);

    Spies spies(&model);
    // An empty list emits nothing.
    model.removeIndices({});
    EXPECT_EQ(spies.count.count(), 0);
}

TEST(ImagesModel, RemoveImageAndRemoveAll)
{
    QTemporaryDir dir;
    ImagesModel model;
    model.insertImages(0, writeFiles(dir, 3), {});
    // A QPointer turns null when its item is deleted, which shows the item goes with its row.
    QPointer<ImageSettings> middle = model.get(1);
    {
        Spies spies(&model);
        // Rows out of range are ignored without any signal.
        model.removeImage(3);
        model.removeImage(-1);
        EXPECT_EQ(spies.count.count(), 0);
        model.removeImage(1);
        EXPECT_EQ(spies.removed.count(), 1);
        EXPECT_EQ(spies.count.count(), 1);
        EXPECT_EQ(spies.total.count(), 1);
        EXPECT_TRUE(middle.isNull()) << "the item goes with its row";
        EXPECT_EQ(fileNames(model), QStringList({"f0.png", "f2.png"}));
        EXPECT_EQ(model.totalSize(), 10 + 12);
    }
    {
        QPointer<ImageSettings> first = model.get(0);
        Spies spies(&model);
        // Clearing emits cleared together with a reset and the count and total changes.
        model.removeAll();
        EXPECT_EQ(spies.cleared.count(), 1);
        EXPECT_EQ(spies.reset.count(), 1);
        EXPECT_EQ(spies.count.count(), 1);
        EXPECT_EQ(spies.total.count(), 1);
        EXPECT_EQ(model.count(), 0);
        EXPECT_EQ(model.totalSize(), 0);
        EXPECT_TRUE(first.isNull());
    }
    {
        Spies spies(&model);
        model.removeAll();
        EXPECT_EQ(spies.cleared.count(), 1);
        EXPECT_EQ(spies.reset.count() + spies.count.count() + spies.total.count(), 0) << "empty: only cleared";
    }
}

// The sorted view depends on this: the engine updates items directly, and the row must say so.
TEST(ImagesModel, ItemChangesSignalTheirRow)
{
    QTemporaryDir dir;
    ImagesModel model;
    model.insertImages(0, writeFiles(dir, 3), {});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    ImageSettings *item = model.get(2);
    // Three real changes, three dataChanged signals, each for row 2 alone with only ImageDataRole.
    item->setStatus(ImageSettings::Compressing);
    item->setCompressedSize(5);
    item->setOutputPath(QStringLiteral("/out/f2.png"));
    item->setStatus(ImageSettings::Compressing); // unchanged: no signal
    ASSERT_EQ(changed.count(), 3);
    for (const QList<QVariant> &args : std::as_const(changed)) {
        EXPECT_EQ(args.at(0).toModelIndex().row(), 2);
        EXPECT_EQ(args.at(1).toModelIndex().row(), 2);
        EXPECT_EQ(args.at(2).value<QList<int>>(), QList<int>({ImagesModel::ImageDataRole}));
    }

    // After row 0 goes, the same item must report row 1. The row is found when the signal is sent,
    // not remembered from insertion.
    model.removeImage(0);
    changed.clear();
    item->setStatus(ImageSettings::Done);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1) << "the row after the removal above";
}

TEST(ImagesModel, PassesTheModelTester)
{
    QTemporaryDir dir;
    ImagesModel model;
    // With Fatal reporting, any inconsistency in the model's signals or structure aborts the test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QList<QUrl> urls = writeFiles(dir, 40);
    model.insertImages(0, urls.mid(0, 20), {});
    // Half of these URLs are already queued, so only 20 rows are appended.
    model.insertImages(model.count(), urls, {});
    model.get(3)->setStatus(ImageSettings::Done);
    model.removeImage(5);
    model.removeIndices({0, 1, 2});
    // Twelve valid indices, more than the ten that already reset in RemoveIndices, so this takes
    // the reset path.
    model.removeIndices({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22});
    model.removeAll();
    // After clearing, earlier URLs can be queued again.
    model.insertImages(0, urls.mid(0, 3), {});
    EXPECT_EQ(model.count(), 3);
}

TEST(ImagesModel, ManyFilesLoadInformationInBatchesInTheBackground)
{
    QTemporaryDir dir;
    ImagesModel model;
    QSignalSpy batches(&model, &ImagesModel::imageInfoBatchLoaded);
    // 2000 byte-identical PNGs, each 8 x 6.
    const QList<QUrl> urls = writePngs(dir, 2000);

    // Added as a folder scan adds them: 200 at a time.
    for (int first = 0; first < urls.size(); first += 200)
        ASSERT_EQ(model.insertImages(model.count(), urls.mid(first, 200), {}), 200);
    // Nothing was read on this thread: every result waits for the event loop.
    EXPECT_EQ(model.count(), 2000);
    // Right after insertion no row has information yet; loading is deferred.
    EXPECT_EQ(rowsWithInfo(model), 0);
    EXPECT_EQ(batches.count(), 0);

    // QTRY polls while processing events, so posted batches are delivered meanwhile.
    QTRY_COMPARE_WITH_TIMEOUT(rowsWithInfo(model), 2000, waits::kCeilingMs);
    // Draining afterwards lets a late or extra batch signal be counted too.
    drainBackgroundWork();
    EXPECT_EQ(batches.count(), 2000 / 50) << "one signal per batch of 50";
    // The summary begins with the dimensions, written with a multiplication sign.
    EXPECT_EQ(model.get(1999)->imageInfoSummary().left(5), QStringLiteral("8 \u00D7 6"));

    EXPECT_EQ(model.insertImages(model.count(), urls, {}), 0) << "duplicates are refused";
}

TEST(ImagesModel, ClearingWhileLoadingDropsEveryResult)
{
    QTemporaryDir dir;
    ImagesModel model;
    QSignalSpy batches(&model, &ImagesModel::imageInfoBatchLoaded);
    // 500 rows make ten batches of 50 that are pending when the model is cleared.
    model.insertImages(0, writePngs(dir, 500), {});
    QList<QPointer<ImageSettings>> old;
    for (int row = 0; row < model.count(); ++row)
        old.append(model.get(row));

    model.removeAll();
    const QList<QUrl> fresh = writePngs(dir, 3, QStringLiteral("fresh"));
    model.insertImages(0, fresh, {});
    QTRY_COMPARE_WITH_TIMEOUT(rowsWithInfo(model), 3, waits::kCeilingMs);
    drainBackgroundWork();
    // Three files, fewer than 50, form one batch; none of the ten earlier batches may announce
    // itself.
    EXPECT_EQ(batches.count(), 1) << "only the batch of the files added after clearing";
    for (const auto &item : old)
        EXPECT_TRUE(item.isNull());
}

TEST(ImagesModel, RemovingARowWhileLoadingKeepsTheRestOfItsBatch)
{
    QTemporaryDir dir;
    ImagesModel model;
    QSignalSpy batches(&model, &ImagesModel::imageInfoBatchLoaded);
    // Exactly one batch of 50.
    model.insertImages(0, writePngs(dir, 50), {});
    model.removeImage(10);
    // This removes rows 0 and 48 of the 49 left, leaving 47 rows, all of which must still get the
    // batch's information.
    model.removeIndices({0, 48});
    QTRY_COMPARE_WITH_TIMEOUT(batches.count(), 1, waits::kCeilingMs);
    EXPECT_EQ(model.count(), 47);
    EXPECT_EQ(rowsWithInfo(model), 47);
}

TEST(ImagesModel, ModelGoneWhileLoading)
{
    QTemporaryDir dir;
    // 300 rows put six batches in flight before the model is deleted.
    auto *model = new ImagesModel;
    model->insertImages(0, writePngs(dir, 300), {});
    QPointer<ImageSettings> item = model->get(0);
    delete model;
    EXPECT_TRUE(item.isNull());
    drainBackgroundWork(); // the posted batches find the model gone
}

// Rows come and go while information batches are read and delivered; whatever the
// interleaving, the queue ends consistent and every surviving row gets its information.
TEST(ImagesModel, RemovalsRaceBackgroundWork)
{
    QTemporaryDir dir;
    const QList<QUrl> urls = writePngs(dir, 600);
    ImagesModel model;
    // A fixed seed repeats the same interleaving on every run.
    QRandomGenerator rng(8);
    const auto randomRows = [&](int n) {
        QList<int> rows;
        for (int i = 0; i < n; ++i)
            rows.append(int(rng.bounded(model.count() + 2)) - 1); // some out of range
        return rows;
    };

    for (int round = 0; round < 12; ++round) {
        // Windows of 150 that start below 450 stay inside the 600 URLs and overlap across rounds,
        // so many inserts are partly refused.
        const int first = int(rng.bounded(450));
        model.insertImages(model.count(), urls.mid(first, 150), {});
        QCoreApplication::processEvents();
        model.removeImage(int(rng.bounded(model.count())));
        model.removeIndices(randomRows(4));
        QCoreApplication::processEvents();
        model.removeIndices(randomRows(25));
        // Rounds 1, 5 and 9 also clear the whole queue.
        if (round % 4 == 1)
            model.removeAll();
        QCoreApplication::processEvents();
    }
    drainBackgroundWork();

    QSet<QUrl> shown;
    qint64 total = 0;
    for (int row = 0; row < model.count(); ++row) {
        shown.insert(model.get(row)->source());
        total += model.get(row)->originalSize();
        EXPECT_TRUE(hasInfo(model.get(row))) << "row " << row;
    }
    EXPECT_EQ(shown.size(), model.count()) << "no row twice";
    EXPECT_EQ(model.totalSize(), total);

    const int before = model.count();
    // Each URL not shown is accepted again, so the count added is 600 minus the rows left.
    EXPECT_EQ(model.insertImages(model.count(), urls, {}), urls.size() - before) << "removed rows left no trace";
    QTRY_COMPARE_WITH_TIMEOUT(rowsWithInfo(model), int(urls.size()), waits::kCeilingMs);
}

namespace {

// PNG files of distinct content, so that each has its own file hash and its own backup.
QList<QUrl> writeDistinctPngs(const QTemporaryDir &dir, int count, const QString &stem)
{
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1%2.png").arg(stem).arg(i));
        // Seed i + 1 gives each file its own pixels and hence its own hash.
        fixtures::makeTestImage(8, 6, false, quint32(i + 1)).save(path, "PNG");
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

QString fileHash(const QUrl &url)
{
    // The cancel flag is never set, so the hash is always computed in full.
    return CompressionCache::computeFileHash(url.toLocalFile(), std::atomic<bool>(false));
}

} // namespace

TEST(ImagesModel, BacksUpMetadataOncePerContent)
{
    QTemporaryDir dir;
    MetadataStore store(dir.filePath(QStringLiteral("backup.db")));
    ImagesModel model;
    model.setMetadataStore(&store);

    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(fixtures::makeTestImage(8, 6).save(photo, "JPEG"));
    // exiftool is optional; when present it writes an author into EXIF and XMP so the stored blobs
    // are known to be non-empty.
    if (fixtures::haveTool(QStringLiteral("exiftool")))
        fixtures::runTool(QStringLiteral("exiftool"), {"-overwrite_original", "-Artist=Queue Test", "-XMP-dc:Creator=Queue Test", photo});
    const QString copy = dir.filePath(QStringLiteral("copy of photo.jpg"));
    // A byte-identical copy has the same content hash as the photo.
    ASSERT_TRUE(QFile::copy(photo, copy));

    model.insertImages(0, {QUrl::fromLocalFile(photo)}, {});
    drainBackgroundWork();
    const QString hash = fileHash(QUrl::fromLocalFile(photo));
    const MetadataRecord record = store.retrieve(hash);
    ASSERT_EQ(record.fileHash, hash);
    EXPECT_EQ(record.path, photo);
    EXPECT_EQ(record.fileName, QStringLiteral("photo.jpg"));
    EXPECT_EQ(record.fileSize, QFileInfo(photo).size());
    EXPECT_EQ(record.width, 8);
    EXPECT_EQ(record.height, 6);
    EXPECT_EQ(record.modifiedAt.toSecsSinceEpoch(), QFileInfo(photo).lastModified().toSecsSinceEpoch());
    // The stored blobs must equal what serializeMetadata reads from the file.
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(photo);
    EXPECT_EQ(record.exif, blobs.exif);
    EXPECT_EQ(record.xmp, blobs.xmp);
    EXPECT_EQ(record.iptc, blobs.iptc);
    EXPECT_EQ(record.icc, blobs.icc);
    if (fixtures::haveTool(QStringLiteral("exiftool")))
        EXPECT_FALSE(record.exif.isEmpty());

    // The same content under another path is already backed up.
    model.insertImages(model.count(), {QUrl::fromLocalFile(copy)}, {});
    drainBackgroundWork();
    // The record still names the first path, so the copy did not overwrite it.
    EXPECT_EQ(store.retrieve(hash).path, photo);

    // A vanished file or a remote URL gets no backup and breaks nothing.
    const QList<QUrl> later = writeDistinctPngs(dir, 1, QStringLiteral("later"));
    // A vanished file and a remote URL come first; the real file behind them is still backed up,
    // so a failed entry does not stop the rest.
    model.insertImages(model.count(),
                       {QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.png"))),
                        QUrl(QStringLiteral("https://example.com/x.png")), later.at(0)},
                       {});
    drainBackgroundWork();
    EXPECT_TRUE(store.contains(fileHash(later.at(0))));
}

// Named pipes, sockets and folders named like images are queued as refused rows that say why;
// neither the backup task nor the information loader blocks on them, and none is backed up.
TEST(ImagesModel, WhatIsNoRegularFileIsARefusedRowAndNeverBlocksTheBackup)
{
    QTemporaryDir dir;
    const QList<untrusted::Entry> entries = untrusted::makeEntries(dir.path(), false);
    ASSERT_FALSE(entries.isEmpty());
    // fired() reports whether a reader blocked in open() on one of these entries' named pipes.
    const untrusted::PipeWatchdog watchdog(entries);
    MetadataStore store(dir.filePath(QStringLiteral("backup.db")));
    ImagesModel model;
    model.setMetadataStore(&store);
    QList<QUrl> urls;
    for (const untrusted::Entry &entry : entries)
        urls.append(QUrl::fromLocalFile(entry.path));
    const QList<QUrl> photos = writeDistinctPngs(dir, 1, QStringLiteral("after"));
    // Every entry becomes a row, refused or not, plus the photo.
    ASSERT_EQ(model.insertImages(0, urls + photos, {}), urls.size() + 1);
    drainBackgroundWork();
    // shutdown() comes before the checks, so nothing runs in the background while they read.
    model.shutdown();
    EXPECT_FALSE(watchdog.fired()) << "a reader blocked in open() on a named pipe";

    for (qsizetype i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(qPrintable(entries.at(i).path));
        const ImageSettings *item = model.get(int(i));
        EXPECT_EQ(item->status(), ImageSettings::Error);
        EXPECT_TRUE(item->errorMessage().startsWith(QLatin1String("Not a regular file"))) << qPrintable(item->errorMessage());
        EXPECT_TRUE(item->cachedImageInfo().isEmpty());
    }
    // The photo queued after the special entries is processed normally.
    const ImageSettings *photo = model.get(int(entries.size()));
    EXPECT_EQ(photo->status(), ImageSettings::Ready);
    EXPECT_TRUE(photo->errorMessage().isEmpty());
    EXPECT_TRUE(store.contains(fileHash(photos.at(0))));
    // What a pipe gives once released is the empty file; nothing of the kind was stored.
    EXPECT_FALSE(store.contains(QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex())));
}

TEST(ImagesModel, WithoutAStoreNothingIsBackedUp)
{
    QTemporaryDir dir;
    ImagesModel model;
    const QList<QUrl> urls = writeDistinctPngs(dir, 2, QStringLiteral("s"));
    model.insertImages(0, urls, {});
    drainBackgroundWork();
    MetadataStore store(dir.filePath(QStringLiteral("backup.db")));
    // The store is set only after the rows' background work is done, and those rows are not backed
    // up later.
    model.setMetadataStore(&store);
    EXPECT_FALSE(store.contains(fileHash(urls.at(0))));
    model.shutdown();
}

// Removals and clears race the backup chain and the information loaders; afterwards every row
// that survived is backed up and described, and shutdown() leaves nothing running that could
// reach the store once it is gone.
TEST(ImagesModel, RemovalsAndClearsRaceBackups)
{
    QTemporaryDir dir;
    const QList<QUrl> urls = writeDistinctPngs(dir, 240, QStringLiteral("b"));
    // Held by pointer so the store can be destroyed in the middle of the test.
    auto store = std::make_unique<MetadataStore>(dir.filePath(QStringLiteral("backup.db")));
    ImagesModel model;
    model.setMetadataStore(store.get());

    for (int round = 0; round < 6; ++round) {
        // Windows of 60 that start 40 apart overlap by 20, so some URLs are refused as duplicates.
        model.insertImages(model.count(), urls.mid(40 * round, 60), {});
        QCoreApplication::processEvents();
        model.removeImage(0);
        // Odd rows are removed; those beyond the current count are ignored.
        model.removeIndices({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23});
        if (round == 2)
            model.removeAll();
        QCoreApplication::processEvents();
    }
    drainBackgroundWork();
    ASSERT_GT(model.count(), 0);
    for (int row = 0; row < model.count(); ++row) {
        EXPECT_TRUE(hasInfo(model.get(row))) << "row " << row;
        EXPECT_TRUE(store->contains(fileHash(model.get(row)->source()))) << "row " << row;
    }

    model.removeAll();
    // All 240 URLs are inserted, then shutdown() runs at once, before their backups can finish.
    model.insertImages(0, urls, {});
    model.shutdown();
    // Once shutdown() has returned, destroying the store must be harmless to whatever was queued.
    store.reset(); // nothing of the chain may run after this
    drainBackgroundWork();
    // shutdown() stops the background work but keeps the rows.
    EXPECT_EQ(model.count(), urls.size());
}
