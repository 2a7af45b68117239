#include "engine/OutputSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

OutputSettings::OutputSettings(QObject *parent)
    : QObject(parent)
{
    const QDir pictures(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    m_dirPath = pictures.absoluteFilePath(tr("Compressed by %1").arg(QCoreApplication::organizationName()));
}

QString OutputSettings::nativeDirPath() const
{
    return QDir::toNativeSeparators(m_dirPath);
}

QString OutputSettings::dirName() const
{
    return QFileInfo(m_dirPath).fileName();
}

QString OutputSettings::nativeRootFolder() const
{
    return QDir::toNativeSeparators(m_rootFolder);
}

void OutputSettings::setDirPath(const QString &path)
{
    if (path == m_dirPath)
        return;
    m_dirPath = path;
    emit dirPathChanged();
}

void OutputSettings::setNativeDirPath(const QString &path)
{
    setDirPath(QDir::fromNativeSeparators(path));
}

void OutputSettings::setConvertToSourceFolder(bool convert)
{
    if (convert == m_convertToSourceFolder)
        return;
    m_convertToSourceFolder = convert;
    emit convertToSourceFolderChanged();
}

void OutputSettings::setOverwriteExisting(bool overwrite)
{
    if (overwrite == m_overwriteExisting)
        return;
    m_overwriteExisting = overwrite;
    emit overwriteExistingChanged();
}

void OutputSettings::setKeepFolderStructure(bool keep)
{
    if (keep == m_keepFolderStructure)
        return;
    m_keepFolderStructure = keep;
    emit keepFolderStructureChanged();
}

void OutputSettings::setRootFolder(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == m_rootFolder)
        return;
    m_rootFolder = cleaned;
    emit rootFolderChanged();
}
