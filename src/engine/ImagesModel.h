#pragma once

#include <QAbstractListModel>
#include <QFuture>
#include <QList>
#include <QSet>
#include <QUrl>

#include <atomic>
#include <memory>

class ImageSettings;
class MetadataStore;

// The queue of images in the order they were added. For every new file it backs up the
// metadata into the attached MetadataStore and loads the image information, both on Qt's
// global thread pool; the interface thread never reads a file beyond its size.
// Main thread only, like every signal it emits.
class ImagesModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(qlonglong totalSize READ totalSize NOTIFY totalSizeChanged)

public:
    enum Roles { DisplayRole = Qt::DisplayRole, ImageDataRole = Qt::UserRole + 1 };

    explicit ImagesModel(QObject *parent = nullptr);
    ~ImagesModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_items.size()); }
    qlonglong totalSize() const { return m_totalSize; }

    Q_INVOKABLE ImageSettings *get(int row) const;
    Q_INVOKABLE void removeImage(int index);
    Q_INVOKABLE void removeIndices(QList<int> indices);
    Q_INVOKABLE void removeAll();

    // Appends the URLs not yet queued (roots[i] is the dropped folder of urls[i], if any)
    // and returns how many rows were inserted.
    int insertImages(int row, const QList<QUrl> &urls, const QList<QString> &roots);
    void loadImageInfoAsync(int first, int count);

    // Without a store no backups are made. The store must outlive every backup task:
    // call shutdown() before it goes.
    void setMetadataStore(MetadataStore *store) { m_metadataStore = store; }
    MetadataStore *metadataStore() const { return m_metadataStore; }

    // Invalidates all background work and blocks until the backup chain has finished.
    void shutdown();

signals:
    void countChanged();
    void totalSizeChanged();
    void imageInfoBatchLoaded();
    void cleared();

private:
    using Counter = std::shared_ptr<std::atomic_int>;

    void startMetadataBackup(const QStringList &paths);
    void takeRow(int row);
    void watchItem(ImageSettings *item);

    QList<ImageSettings *> m_items;
    QSet<QUrl> m_sources;
    qint64 m_totalSize = 0;
    MetadataStore *m_metadataStore = nullptr;
    Counter m_infoGeneration = std::make_shared<std::atomic_int>(0);
    Counter m_backupGeneration = std::make_shared<std::atomic_int>(0);
    QFuture<void> m_backupFuture;
};
