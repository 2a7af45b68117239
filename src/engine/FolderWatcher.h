#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

class CompressionEngine;
class ImagesModel;

// Compresses image files that newly arrive in one folder. Files present when watching starts
// and files the engine wrote are never picked up; a new file is queued once its size and
// modification time have held still across two looks and it is at least 1.5 s old.
// Main thread only: the file-system watcher, the timer and the engine's fileWritten all
// arrive there.
class FolderWatcher : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString watchPath READ watchPath WRITE setWatchPath NOTIFY watchPathChanged)
    Q_PROPERTY(int processedCount READ processedCount NOTIFY processedCountChanged)

public:
    explicit FolderWatcher(QObject *parent = nullptr);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    QString watchPath() const { return m_watchPath; }
    // Stored as given.
    void setWatchPath(const QString &path);

    // Files handed to the engine since construction.
    int processedCount() const { return m_processedCount; }

    void setEngine(CompressionEngine *engine);
    void setModel(ImagesModel *model) { m_model = model; }

signals:
    void enabledChanged();
    void watchPathChanged();
    void processedCountChanged();
    void fileAutoCompressed(const QString &fileName);

private slots:
    void onDirectoryChanged(const QString &path);
    void processQueue();
    void onFileWritten(const QString &path);

private:
    void startWatching();
    void stopWatching();
    void scanForNewFiles(const QString &dir);
    bool isKnown(const QString &path) const;
    void forget(const QString &path);

    QFileSystemWatcher m_watcher;
    QTimer m_queueTimer{this};
    QString m_watchPath;
    bool m_enabled = false;
    int m_processedCount = 0;
    // Canonical paths (or, for files gone, cleaned absolute paths) never to be picked up: the
    // engine names its outputs by its own spelling of the folder, which need not be ours.
    QSet<QString> m_knownFiles;
    QSet<QString> m_pendingFiles;
    QHash<QString, qint64> m_lastSizes;
    QHash<QString, qint64> m_lastModified;
    QPointer<CompressionEngine> m_engine;
    QPointer<ImagesModel> m_model;
};
