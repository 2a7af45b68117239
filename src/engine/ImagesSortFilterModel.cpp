/*
 * Presents the queue as a sorted and filtered proxy. Sorting is static and reapplied by a
 * single-shot timer, which dataChanged and row insertions restart. The filter and the sort both
 * read ImageSettings items through the source ImagesModel. Proxy rows are mapped back to queue
 * rows for get, sourceRow and the size sum.
 */
#include "engine/ImagesSortFilterModel.h"

#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"

#include <QItemSelectionModel>

#include <algorithm>

ImagesSortFilterModel::ImagesSortFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    m_resortTimer.setSingleShot(true);
    // Each change restarts the timer, so a steady stream of changes postpones the re-sort until
    // 100 ms of quiet.
    m_resortTimer.setInterval(100);

    // count follows every change in the number of rows, including the filter's.
    connect(this, &QAbstractItemModel::rowsInserted, this, &ImagesSortFilterModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &ImagesSortFilterModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ImagesSortFilterModel::countChanged);

    // Rows move only on the re-sort timer: a burst of item changes during a batch, or of files
    // added by a folder scan, costs one re-sort 100 ms after the last of them. Left dynamic, the
    // proxy would move every changed row at once.
    setDynamicSortFilter(false);
    const auto scheduleResort = [this]() {
        // Without a sort column no re-sort is scheduled, so rows keep the source order.
        if (m_sortColumn != NoSort)
            m_resortTimer.start();
    };
    connect(this, &QAbstractItemModel::dataChanged, this, scheduleResort);
    connect(this, &QAbstractItemModel::rowsInserted, this, scheduleResort);
    connect(&m_resortTimer, &QTimer::timeout, this, [this]() {
        // The column is checked again because sorting may have been switched off while the timer
        // ran.
        if (m_sortColumn != NoSort)
            sort(0, sortOrder());
    });
}

ImagesModel *ImagesSortFilterModel::images() const
{
    return qobject_cast<ImagesModel *>(sourceModel());
}

void ImagesSortFilterModel::setSortColumn(int column)
{
    if (column == m_sortColumn)
        return;
    m_sortColumn = column;
    if (column == NoSort)
        sort(-1, Qt::AscendingOrder);
    else
        sort(0, Qt::AscendingOrder);
    emit sortColumnChanged();
}

void ImagesSortFilterModel::setFilterText(const QString &text)
{
    if (text == m_filterText)
        return;
    m_filterText = text;
    // Every source row is tested again against the new text.
    invalidateFilter();
    emit filterTextChanged();
}

int ImagesSortFilterModel::count() const
{
    return rowCount(QModelIndex());
}

ImageSettings *ImagesSortFilterModel::get(int proxyRow) const
{
    ImagesModel *model = images();
    const int row = sourceRow(proxyRow);
    // A proxy row that is filtered out or out of range gives nullptr.
    return model && row >= 0 ? model->get(row) : nullptr;
}

int ImagesSortFilterModel::sourceRow(int proxyRow) const
{
    // Out-of-range proxy rows give -1 instead of an invalid index.
    if (proxyRow < 0 || proxyRow >= count())
        return -1;
    return mapToSource(index(proxyRow, 0)).row();
}

qlonglong ImagesSortFilterModel::bytesForRows(QList<int> proxyRows) const
{
    qlonglong bytes = 0;
    for (int row : std::as_const(proxyRows)) {
        // Rows out of range add nothing to the sum.
        if (const ImageSettings *item = get(row))
            bytes += item->originalSize();
    }
    return bytes;
}

void ImagesSortFilterModel::selectRows(QItemSelectionModel *selection, int first, int last) const
{
    first = std::max(first, 0);
    // The range is clamped first. For example, -3..500 on 20 rows becomes 0..19, and an empty view
    // gives first > last and returns.
    last = std::min(last, rowCount() - 1);
    // A selection model over another model is refused, since these indexes belong to this proxy.
    if (!selection || selection->model() != this || first > last)
        return;
    selection->select(QItemSelection(index(first, 0), index(last, 0)),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

bool ImagesSortFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const
{
    ImagesModel *model = images();
    // An empty filter, or no source model, accepts every row.
    if (m_filterText.isEmpty() || !model)
        return true;
    const ImageSettings *item = model->get(sourceRow);
    // The whole local path is matched, ignoring case, so folder names match as well as file names.
    return item && item->source().toLocalFile().contains(m_filterText, Qt::CaseInsensitive);
}

bool ImagesSortFilterModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    ImagesModel *model = images();
    const ImageSettings *a = model ? model->get(left.row()) : nullptr;
    const ImageSettings *b = model ? model->get(right.row()) : nullptr;
    if (!a || !b)
        return false;

    int order = 0;
    switch (m_sortColumn) {
    case ByName:
        order = a->fileName().compare(b->fileName(), Qt::CaseInsensitive);
        break;
    case BySize:
        // This is a three-way comparison of the sizes, because their difference does not fit an
        // int.
        order = a->originalSize() < b->originalSize() ? -1 : (a->originalSize() > b->originalSize() ? 1 : 0);
        break;
    case ByStatus:
        // Statuses order as their enum values: Ready, Pending, Compressing, Done, Error.
        order = int(a->status()) - int(b->status());
        break;
    default:
        // NoSort treats all rows as equal.
        return false;
    }
    // The proxy's stable sort keeps ties in their current view order, which after a few
    // re-sorts is no longer the queue order; the queue row settles them instead.
    return order != 0 ? order < 0 : left.row() < right.row();
}

