/*
 * Tests the sorted and filtered view over the image queue. Each test writes real files of chosen
 * sizes into a temporary folder, loads them into an ImagesModel, and reads rows back through an
 * ImagesSortFilterModel set over it. A parameterised table checks name, size and status order,
 * descending order and the text filter; some cases then change statuses after sorting and wait for
 * the view's timed re-sort. The remaining tests cover ties, rows added later, going back to no
 * sort, row accessors and byte totals, range selection, the count signal, a plain source model,
 * and Qt's model tester under a run of edits.
 */
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Status = ImageSettings::Status;

// One file to create: a path under the temporary folder, which may include subfolders, and its
// exact size in bytes.
struct File
{
    QString relativePath;
    qint64 size;
};

// A queue of real files (their sizes matter), viewed through the sorted view.
class SortedQueue
{
public:
    // The view is attached before anything is inserted, so the files reach it as row insertions.
    // Each file holds size bytes of 'x', which gives the size sort exactly the chosen sizes.
    // Parent folders are made first so relative paths such as "x/a.png" can be written. All urls
    // go in with one insert at the end of the queue.
    explicit SortedQueue(const QList<File> &files)
    {
        view.setSourceModel(&model);
        QList<QUrl> urls;
        for (const File &file : files) {
            const QString path = dir.filePath(file.relativePath);
            QDir().mkpath(QFileInfo(path).path());
            fixtures::writeFile(path, QByteArray(file.size, 'x'));
            urls.append(QUrl::fromLocalFile(path));
        }
        model.insertImages(model.count(), urls, {});
    }

    // Reads file names in view order, so the result reflects both filter and sort, not queue
    // order.
    QStringList shown() const
    {
        QStringList names;
        for (int row = 0; row < view.count(); ++row)
            names.append(view.get(row)->fileName());
        return names;
    }

    // Goes through the source model and changes every row whose file name matches; the view is
    // never told directly.
    void setStatus(const QString &name, Status status)
    {
        for (int row = 0; row < model.count(); ++row) {
            if (model.get(row)->fileName() == name)
                model.get(row)->setStatus(status);
        }
    }

    // Declared before the models, so it is destroyed last. The view, declared after the model it
    // points at, is destroyed before it.
    QTemporaryDir dir;
    ImagesModel model;
    ImagesSortFilterModel view;
};

// One row of the parameterised table. When changes is empty, the test ends after the first check.
struct SortCase
{
    const char *name;
    QList<File> files;
    QList<QPair<QString, Status>> statuses; // applied before sorting
    int column;
    Qt::SortOrder order;
    QString filter;
    QStringList expected;
    QList<QPair<QString, Status>> changes = {}; // applied after sorting; the view re-sorts on its timer
    QStringList expectedAfterChanges = {};
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const SortCase &c, std::ostream *os)
{
    *os << c.name;
}

// Queue order is b, A, a with sizes out of name order. A.jpg and a.tif differ in case only in
// their first letter.
const QList<File> kNames = {{"b.png", 3}, {"A.jpg", 1}, {"a.tif", 2}};
// one.png and two.png tie at 100 bytes, so size cases show how ties are ordered.
const QList<File> kSizes = {{"big.png", 300}, {"one.png", 100}, {"two.png", 100}, {"mid.png", 200}};
// All files are the same size, so only their status decides the status sort.
const QList<File> kStatus = {{"r.png", 1}, {"p.png", 1}, {"c.png", 1}, {"d.png", 1}, {"e.png", 1}};
// Gives each file its own status. The descending case shows the enum order is Ready, Pending,
// Compressing, Done, Error.
const QList<QPair<QString, Status>> kMixed = {{"r.png", ImageSettings::Ready},
                                               {"p.png", ImageSettings::Pending},
                                               {"c.png", ImageSettings::Compressing},
                                               {"d.png", ImageSettings::Done},
                                               {"e.png", ImageSettings::Error}};

class SortAndFilter : public testing::TestWithParam<SortCase>
{
};

// Statuses are applied first, then the filter and sort column. sort() is called only to flip to
// descending; the sort key comes from setSortColumn.
TEST_P(SortAndFilter, ShowsRowsInOrder)
{
    const SortCase &c = GetParam();
    SortedQueue queue(c.files);
    for (const auto &[name, status] : c.statuses)
        queue.setStatus(name, status);
    queue.view.setFilterText(c.filter);
    queue.view.setSortColumn(c.column);
    if (c.order == Qt::DescendingOrder)
        queue.view.sort(0, Qt::DescendingOrder);
    EXPECT_EQ(queue.shown(), c.expected);

    if (c.changes.isEmpty())
        return;
    // The spy starts only after the first check, so it counts just the re-sorts caused by the
    // changes.
    QSignalSpy resorts(&queue.view, &QAbstractItemModel::layoutChanged);
    for (const auto &[name, status] : c.changes)
        queue.setStatus(name, status);
    // QTRY keeps the event loop running, which lets the view's re-sort timer fire.
    QTRY_COMPARE_WITH_TIMEOUT(queue.shown(), c.expectedAfterChanges, waits::kCeilingMs);
    EXPECT_EQ(resorts.count(), 1) << "a burst of changes costs one re-sort";
}

// In StatusInEnumOrder, p and e keep their initial status and sort first, then c (Pending), d
// (Done) and r (Error). In StatusResortsAfterChanges, c and d stay Ready in queue order, followed
// by p (Compressing), r (Done) and e (Error). Descending is the exact reverse of ascending, ties
// included: two.png comes before one.png, and d comes before r when both are Done. The filter
// matches a folder or a file name, ignoring case, and drops report.png.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortAndFilter,
    testing::Values(
        SortCase{"NameIgnoresCase", kNames, {}, ImagesSortFilterModel::ByName, Qt::AscendingOrder, {},
                 {"A.jpg", "a.tif", "b.png"}},
        SortCase{"NameDescending", kNames, {}, ImagesSortFilterModel::ByName, Qt::DescendingOrder, {},
                 {"b.png", "a.tif", "A.jpg"}},
        SortCase{"SizeKeepsQueueOrderOfTies", kSizes, {}, ImagesSortFilterModel::BySize, Qt::AscendingOrder, {},
                 {"one.png", "two.png", "mid.png", "big.png"}},
        SortCase{"SizeDescending", kSizes, {}, ImagesSortFilterModel::BySize, Qt::DescendingOrder, {},
                 {"big.png", "mid.png", "two.png", "one.png"}},
        SortCase{"NoSortIsQueueOrder", kSizes, {}, ImagesSortFilterModel::NoSort, Qt::AscendingOrder, {},
                 {"big.png", "one.png", "two.png", "mid.png"}},
        SortCase{"StatusInEnumOrder", kStatus,
                 {{"r.png", ImageSettings::Error}, {"c.png", ImageSettings::Pending}, {"d.png", ImageSettings::Done}},
                 ImagesSortFilterModel::ByStatus, Qt::AscendingOrder, {},
                 {"p.png", "e.png", "c.png", "d.png", "r.png"}},
        SortCase{"StatusDescending", kStatus, kMixed, ImagesSortFilterModel::ByStatus, Qt::DescendingOrder, {},
                 {"e.png", "d.png", "c.png", "p.png", "r.png"}},
        // Items finish one after another during a batch: the view follows, and ties stay in
        // queue order however often the view re-sorted before.
        SortCase{"StatusResortsAfterChanges", kStatus, {}, ImagesSortFilterModel::ByStatus, Qt::AscendingOrder, {},
                 {"r.png", "p.png", "c.png", "d.png", "e.png"},
                 {{"r.png", ImageSettings::Done}, {"p.png", ImageSettings::Compressing},
                  {"e.png", ImageSettings::Error}},
                 {"c.png", "d.png", "p.png", "r.png", "e.png"}},
        SortCase{"StatusResortKeepsDescending", kStatus, kMixed, ImagesSortFilterModel::ByStatus,
                 Qt::DescendingOrder, {}, {"e.png", "d.png", "c.png", "p.png", "r.png"},
                 {{"e.png", ImageSettings::Ready}, {"r.png", ImageSettings::Done}},
                 {"d.png", "r.png", "c.png", "p.png", "e.png"}},
        SortCase{"FilterMatchesFolderAndFileName",
                 {{"Holiday 2024/beach.jpg", 5}, {"work/my_HOLIDAY.png", 1}, {"work/report.png", 2}},
                 {}, ImagesSortFilterModel::BySize, Qt::AscendingOrder, QStringLiteral("holiday"),
                 {"my_HOLIDAY.png", "beach.jpg"}},
        SortCase{"FilterWithoutMatch", kNames, {}, ImagesSortFilterModel::NoSort, Qt::AscendingOrder,
                 QStringLiteral("zzz"), {}}),
    [](const testing::TestParamInfo<SortCase> &info) { return std::string(info.param.name); });

// After a goes to Done, it moves last. When b is also Done, a and b tie and come back in queue
// order (a, b), not in the order the view last showed.
TEST(SortedView, ReSortsTiesIntoQueueOrder)
{
    SortedQueue queue({{"a.png", 1}, {"b.png", 1}, {"c.png", 1}});
    queue.view.setSortColumn(ImagesSortFilterModel::ByStatus);
    queue.setStatus(QStringLiteral("a.png"), ImageSettings::Done);
    QTRY_COMPARE_WITH_TIMEOUT(queue.shown(), QStringList({"b.png", "c.png", "a.png"}), waits::kCeilingMs);
    queue.setStatus(QStringLiteral("b.png"), ImageSettings::Done);
    QTRY_COMPARE_WITH_TIMEOUT(queue.shown(), QStringList({"c.png", "a.png", "b.png"}), waits::kCeilingMs);
}

// Rows of 30 and 10 bytes, inserted after the view is already sorted, must land between the
// existing 20 and 40 rows.
TEST(SortedView, AddedRowsAreSortedIn)
{
    SortedQueue queue({{"b.png", 20}, {"d.png", 40}});
    queue.view.setSortColumn(ImagesSortFilterModel::BySize);
    QList<QUrl> urls;
    for (const auto &[name, size] : {std::pair{"c.png", 30}, std::pair{"a.png", 10}}) {
        const QString path = queue.dir.filePath(QLatin1String(name));
        fixtures::writeFile(path, QByteArray(size, 'x'));
        urls.append(QUrl::fromLocalFile(path));
    }
    queue.model.insertImages(queue.model.count(), urls, {});
    QTRY_COMPARE_WITH_TIMEOUT(queue.shown(), QStringList({"a.png", "b.png", "c.png", "d.png"}), waits::kCeilingMs);
}

// The spy starts after BySize is set. Setting NoSort twice must emit only once, and the rows then
// return to queue order.
TEST(SortedView, BackToNoSortShowsQueueOrder)
{
    SortedQueue queue(kSizes);
    queue.view.setSortColumn(ImagesSortFilterModel::BySize);
    QSignalSpy changed(&queue.view, &ImagesSortFilterModel::sortColumnChanged);
    queue.view.setSortColumn(ImagesSortFilterModel::NoSort);
    queue.view.setSortColumn(ImagesSortFilterModel::NoSort);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(queue.shown(), QStringList({"big.png", "one.png", "two.png", "mid.png"}));
}

// The filter "/y/" keeps b.png (20 bytes) and c.png (40 bytes). Sorted by descending size, view
// row 0 is c.png, which is source row 2, and view row 1 is source row 1.
TEST(SortedView, RowAccessors)
{
    SortedQueue queue({{"x/a.png", 10}, {"y/b.png", 20}, {"y/c.png", 40}});
    queue.view.setFilterText(QStringLiteral("/y/"));
    queue.view.setSortColumn(ImagesSortFilterModel::BySize);
    queue.view.sort(0, Qt::DescendingOrder);
    ASSERT_EQ(queue.view.count(), 2);

    EXPECT_EQ(queue.view.get(0), queue.model.get(2));
    EXPECT_EQ(queue.view.sourceRow(0), 2);
    EXPECT_EQ(queue.view.sourceRow(1), 1);
    // Out-of-range rows on either side give nullptr from get and -1 from sourceRow.
    EXPECT_EQ(queue.view.get(-1), nullptr);
    EXPECT_EQ(queue.view.get(queue.view.count()), nullptr);
    EXPECT_EQ(queue.view.sourceRow(-1), -1);
    EXPECT_EQ(queue.view.sourceRow(queue.view.count()), -1);

    // bytesForRows sums the sizes of visible rows: 40 + 20 = 60. Row 7 is outside the view and
    // adds nothing, so {1, 7} gives 20; an empty list gives 0.
    EXPECT_EQ(queue.view.bytesForRows({0, 1}), 60);
    EXPECT_EQ(queue.view.bytesForRows({1, 7}), 20);
    EXPECT_EQ(queue.view.bytesForRows({}), 0);
}

// A range of rows, clamped to the view, goes into the selection as one change; a selection
// model over another model is left alone.
TEST(SortedView, SelectRowsIsOneChange)
{
    // The range -3 to 99 is clamped to rows 0 to 3, so all four rows are selected in a single
    // selectionChanged.
    SortedQueue queue({{"a.png", 10}, {"b.png", 20}, {"c.png", 30}, {"d.png", 40}});
    QItemSelectionModel selection(&queue.view);
    QSignalSpy changed(&selection, &QItemSelectionModel::selectionChanged);
    queue.view.selectRows(&selection, -3, 99);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(selection.selectedRows(0).size(), 4);

    selection.clear();
    changed.clear();
    queue.view.selectRows(&selection, 1, 2);
    EXPECT_EQ(changed.count(), 1);
    QList<int> rows;
    for (const QModelIndex &index : selection.selectedRows(0))
        rows.append(index.row());
    // selectedRows gives no promised order, so the rows are sorted before comparing.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (QList<int>{1, 2}));

    changed.clear();
    // A reversed range, a selection model over another model, and a null selection model must all
    // leave both selections unchanged and emit nothing.
    queue.view.selectRows(&selection, 3, 2);
    QStringListModel other({QStringLiteral("x")});
    QItemSelectionModel foreign(&other);
    queue.view.selectRows(&foreign, 0, 0);
    queue.view.selectRows(nullptr, 0, 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(foreign.hasSelection());
}

// The filter "/keep" matches only files whose name starts with keep, because the folder separator
// comes just before the name.
TEST(SortedView, CountFollowsVisibleRows)
{
    SortedQueue queue({{"keep_1.png", 1}});
    queue.view.setFilterText(QStringLiteral("/keep"));
    QSignalSpy count(&queue.view, &ImagesSortFilterModel::countChanged);
    QSignalSpy filterChanged(&queue.view, &ImagesSortFilterModel::filterTextChanged);

    // Writes a one-byte file and returns how many images insertImages reports as added.
    const auto add = [&](const QString &name) {
        const QString path = queue.dir.filePath(name);
        fixtures::writeFile(path, "x");
        return queue.model.insertImages(queue.model.count(), {QUrl::fromLocalFile(path)}, {});
    };
    ASSERT_EQ(add(QStringLiteral("keep_2.png")), 1);
    EXPECT_EQ(queue.view.count(), 2);
    EXPECT_EQ(count.count(), 1);

    ASSERT_EQ(add(QStringLiteral("hidden.png")), 1);
    EXPECT_EQ(queue.view.count(), 2);
    EXPECT_EQ(count.count(), 1) << "a hidden row changes nothing";

    // Clearing the filter shows the hidden row and emits countChanged a second time. The second
    // clear changes nothing, so filterTextChanged stays at the one emit from the first clear.
    queue.view.setFilterText(QString());
    EXPECT_EQ(queue.view.count(), 3);
    EXPECT_EQ(count.count(), 2);
    queue.view.setFilterText(QString());
    EXPECT_EQ(filterChanged.count(), 1);

    // Removing one visible row, and then all rows, each emit countChanged once.
    queue.model.removeImage(0);
    EXPECT_EQ(count.count(), 3);
    queue.model.removeAll();
    EXPECT_EQ(queue.view.count(), 0);
    EXPECT_EQ(count.count(), 4);
}

// Over a source that is not an ImagesModel, the filter and sort column are ignored and source
// order is kept. get returns nullptr and the byte total is 0.
TEST(SortedView, WithoutAQueueModelAcceptsAllAndKeepsOrder)
{
    QStringListModel plain({"b", "a"});
    ImagesSortFilterModel view;
    view.setSourceModel(&plain);
    view.setFilterText(QStringLiteral("zzz"));
    view.setSortColumn(ImagesSortFilterModel::ByName);
    EXPECT_EQ(view.count(), 2);
    EXPECT_EQ(view.index(0, 0).data().toString(), QStringLiteral("b"));
    EXPECT_EQ(view.get(0), nullptr);
    EXPECT_EQ(view.bytesForRows({0, 1}), 0);
}

// Both testers are fatal, so any broken model signal during the edits below fails the test at
// once.
TEST(SortedView, PassesTheModelTester)
{
    SortedQueue queue({{"b.png", 3}, {"a.png", 1}, {"c.png", 2}});
    QAbstractItemModelTester sourceTester(&queue.model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester viewTester(&queue.view, QAbstractItemModelTester::FailureReportingMode::Fatal);

    queue.view.setSortColumn(ImagesSortFilterModel::BySize);
    QList<QUrl> urls;
    for (int i = 0; i < 30; ++i) {
        const QString path = queue.dir.filePath(QStringLiteral("n%1.png").arg(i));
        // Sizes of 1 + (i*7) % 13 span 1 to 13 bytes with repeats, so ties occur. For example, i =
        // 2 gives 15 % 13 = 2, so 3 bytes.
        fixtures::writeFile(path, QByteArray(1 + (i * 7) % 13, 'x'));
        urls.append(QUrl::fromLocalFile(path));
    }
    queue.model.insertImages(queue.model.count(), urls, {});
    // With three files queued first, model rows 17 and 20 hold n14 and n17. Both match "/n1", and
    // Error sorts last, so the wait ends once n17 is the last visible row.
    queue.view.setFilterText(QStringLiteral("/n1"));
    queue.view.setSortColumn(ImagesSortFilterModel::ByStatus);
    queue.model.get(17)->setStatus(ImageSettings::Done);
    queue.model.get(20)->setStatus(ImageSettings::Error);
    QTRY_COMPARE_WITH_TIMEOUT(queue.view.get(queue.view.count() - 1), queue.model.get(20), waits::kCeilingMs);
    queue.view.setFilterText(QString());
    // Removes scattered, non-adjacent rows in one call, while the view is unfiltered and sorted by
    // status.
    queue.model.removeIndices({0, 2, 4});
    queue.model.removeIndices({1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21});
    queue.view.setSortColumn(ImagesSortFilterModel::NoSort);
    queue.model.removeImage(0);
    queue.model.removeAll();
    EXPECT_EQ(queue.view.count(), 0);
}

} // namespace
