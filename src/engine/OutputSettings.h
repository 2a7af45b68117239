/*
 * Holds a compression run's output choices as Qt properties for the interface: the target folder,
 * whether outputs go beside their sources, overwriting, and mirroring of folders below a root. The
 * native-separator and name properties are derived views of dirPath and rootFolder and share their
 * change signals, so one change notifies every view of it.
 */
#pragma once

#include <QObject>
#include <QString>

// Where the results of a compression run go. Main thread only.
class OutputSettings : public QObject
{
    Q_OBJECT

public:
    // The default folder is "Compressed by <organization>" in the user's pictures folder;
    // nothing creates it here.
    explicit OutputSettings(QObject *parent = nullptr);

    Q_PROPERTY(QString dirPath READ dirPath WRITE setDirPath NOTIFY dirPathChanged)
    QString dirPath() const { return m_dirPath; }

    // Reads and writes the same m_dirPath in the platform's separator form, which is why it has no
    // signal of its own.
    Q_PROPERTY(QString nativeDirPath READ nativeDirPath WRITE setNativeDirPath NOTIFY dirPathChanged)
    QString nativeDirPath() const;

    // Read-only, and recomputed from dirPath on each read.
    Q_PROPERTY(QString dirName READ dirName NOTIFY dirPathChanged)
    QString dirName() const;

    Q_PROPERTY(bool convertToSourceFolder READ convertToSourceFolder WRITE setConvertToSourceFolder NOTIFY convertToSourceFolderChanged)
    bool convertToSourceFolder() const { return m_convertToSourceFolder; }

    Q_PROPERTY(bool overwriteExisting READ overwriteExisting WRITE setOverwriteExisting NOTIFY overwriteExistingChanged)
    bool overwriteExisting() const { return m_overwriteExisting; }

    Q_PROPERTY(bool keepFolderStructure READ keepFolderStructure WRITE setKeepFolderStructure NOTIFY keepFolderStructureChanged)
    bool keepFolderStructure() const { return m_keepFolderStructure; }

    Q_PROPERTY(QString rootFolder READ rootFolder WRITE setRootFolder NOTIFY rootFolderChanged)
    QString rootFolder() const { return m_rootFolder; }

    // Read-only view of rootFolder with native separators.
    Q_PROPERTY(QString nativeRootFolder READ nativeRootFolder NOTIFY rootFolderChanged)
    QString nativeRootFolder() const;

public slots:
    void setDirPath(const QString &path);
    void setNativeDirPath(const QString &path);
    void setConvertToSourceFolder(bool convert);
    void setOverwriteExisting(bool overwrite);
    void setKeepFolderStructure(bool keep);
    // Stores the cleaned path (QDir::cleanPath).
    void setRootFolder(const QString &path);

signals:
    void dirPathChanged();
    void convertToSourceFolderChanged();
    void overwriteExistingChanged();
    void keepFolderStructureChanged();
    void rootFolderChanged();

private:
    QString m_dirPath;
    // False by default: outputs go to dirPath, not beside their sources.
    bool m_convertToSourceFolder = false;
    bool m_overwriteExisting = false;
    bool m_keepFolderStructure = false;
    // Empty by default; the engine then falls back to the item's own source root, if it has one.
    QString m_rootFolder;
};
