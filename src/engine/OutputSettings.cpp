/*
 * Stores where a run's outputs go and how their folders are chosen; each setter hands its field,
 * the new value and the matching change signal to setIfChanged.
 */
#include "engine/OutputSettings.h"

#include "engine/SetIfChanged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

OutputSettings::OutputSettings(QObject *parent)
    : QObject(parent)
{
    const QDir pictures(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    // The name is built once, from the translated text and the organization name at construction;
    // later changes to either do not rename it.
    m_dirPath = pictures.absoluteFilePath(tr("Compressed by %1").arg(QCoreApplication::organizationName()));
}

QString OutputSettings::nativeDirPath() const
{
    return QDir::toNativeSeparators(m_dirPath);
}

QString OutputSettings::dirName() const
{
    // This is the last component of the stored path; a path ending in a slash gives an empty name.
    return QFileInfo(m_dirPath).fileName();
}

QString OutputSettings::nativeRootFolder() const
{
    return QDir::toNativeSeparators(m_rootFolder);
}

void OutputSettings::setDirPath(const QString &path)
{
    setIfChanged(this, m_dirPath, path, &OutputSettings::dirPathChanged);
}

void OutputSettings::setNativeDirPath(const QString &path)
{
    // Converted to forward slashes first, so a native path is stored in the '/' form that dirPath
    // reports.
    setDirPath(QDir::fromNativeSeparators(path));
}

void OutputSettings::setConvertToSourceFolder(bool convert)
{
    setIfChanged(this, m_convertToSourceFolder, convert, &OutputSettings::convertToSourceFolderChanged);
}

void OutputSettings::setOverwriteExisting(bool overwrite)
{
    setIfChanged(this, m_overwriteExisting, overwrite, &OutputSettings::overwriteExistingChanged);
}

void OutputSettings::setKeepFolderStructure(bool keep)
{
    setIfChanged(this, m_keepFolderStructure, keep, &OutputSettings::keepFolderStructureChanged);
}

void OutputSettings::setRootFolder(const QString &path)
{
    // Cleaning comes first, so "a/b/" and "a/b" reach setIfChanged as the same value.
    setIfChanged(this, m_rootFolder, QDir::cleanPath(path), &OutputSettings::rootFolderChanged);
}
