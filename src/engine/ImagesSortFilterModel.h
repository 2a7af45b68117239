#pragma once

#include <QList>
#include <QSortFilterProxyModel>
#include <QTimer>

class ImageSettings;
class ImagesModel;
class QItemSelectionModel;

// The queue as the image list shows it: optionally sorted by name, size or status and narrowed
// to the rows whose path contains a search text. Main thread only.
class ImagesSortFilterModel : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_PROPERTY(int sortColumn READ sortColumn WRITE setSortColumn NOTIFY sortColumnChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterTextChanged)

public:
    enum SortColumn { NoSort = 0, ByName = 1, BySize = 2, ByStatus = 3 };
    Q_ENUM(SortColumn)

    explicit ImagesSortFilterModel(QObject *parent = nullptr);

    int sortColumn() const { return m_sortColumn; }
    void setSortColumn(int column);
    QString filterText() const { return m_filterText; }
    void setFilterText(const QString &text);
    int count() const;

    Q_INVOKABLE ImageSettings *get(int proxyRow) const;
    Q_INVOKABLE int sourceRow(int proxyRow) const;
    Q_INVOKABLE qlonglong bytesForRows(QList<int> proxyRows) const;
    // Adds rows first..last of this view to `selection` (a selection model over this view) as one
    // change: a select-all of a long queue notifies once instead of once per row.
    Q_INVOKABLE void selectRows(QItemSelectionModel *selection, int first, int last) const;

signals:
    void sortColumnChanged();
    void countChanged();
    void filterTextChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    ImagesModel *images() const;

    int m_sortColumn = NoSort;
    QString m_filterText;
    QTimer m_resortTimer;
};
