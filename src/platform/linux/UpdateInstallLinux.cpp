#include "platform/UpdateInstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform {

namespace {

QString notHere()
{
    return QCoreApplication::translate("UpdateInstall", "updates are downloaded but not installed on Linux");
}

// Copies a folder tree; symbolic links stay links, files keep their permissions.
bool copyTree(const QString &from, const QString &to, QString *error)
{
    const QFileInfo source(from);
    if (source.isSymLink()) {
        if (!QFile::link(source.symLinkTarget(), to)) {
            *error = QStringLiteral("cannot create link '%1'").arg(to);
            return false;
        }
        return true;
    }
    if (source.isFile()) {
        QFile file(from);
        if (!file.copy(to)) {
            *error = QStringLiteral("cannot copy '%1': %2").arg(from, file.errorString());
            return false;
        }
        return true;
    }
    if (!source.isDir()) {
        *error = QStringLiteral("cannot copy the special file '%1'").arg(from);
        return false;
    }
    if (!QDir().mkdir(to)) {
        *error = QStringLiteral("cannot create folder '%1'").arg(to);
        return false;
    }
    QFile::setPermissions(to, source.permissions());
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (!copyTree(entry.filePath(), to + QLatin1Char('/') + entry.fileName(), error))
            return false;
    }
    return true;
}

// Removes a file, a link (never what it points to) or a folder tree.
void removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

QString freeSibling(const QString &path, const QString &tag)
{
    for (int i = 0;; ++i) {
        const QString candidate = QStringLiteral("%1.%2%3").arg(path, tag, i ? QString::number(i) : QString());
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
}

} // namespace

QString runningBundlePath()
{
    return {};
}

bool isOnDiskImage(const QString &bundlePath)
{
    Q_UNUSED(bundlePath);
    return false;
}

bool attachDiskImage(const QString &imagePath, QString *mountPoint, QString *error)
{
    Q_UNUSED(imagePath);
    mountPoint->clear();
    *error = QCoreApplication::translate("UpdateInstall", "Disk images cannot be mounted here: %1").arg(notHere());
    return false;
}

void detachDiskImage(const QString &mountPoint)
{
    Q_UNUSED(mountPoint);
}

bool verifyCodeSignature(const QString &bundlePath, QString *error)
{
    Q_UNUSED(bundlePath);
    *error = QCoreApplication::translate("UpdateInstall", "Code signatures cannot be checked here: %1").arg(notHere());
    return false;
}

ReplaceResult replaceBundle(const QString &newBundle, const QString &destPath, QString *error)
{
    if (!QFileInfo(newBundle).isDir()) {
        *error = QStringLiteral("'%1' is not a folder").arg(newBundle);
        return ReplaceResult::Failed;
    }
    const QString incoming = freeSibling(destPath, QStringLiteral("incoming"));
    if (!copyTree(newBundle, incoming, error)) {
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    const bool hadOld = QFileInfo::exists(destPath) || QFileInfo(destPath).isSymLink();
    const QString old = freeSibling(destPath, QStringLiteral("previous"));
    if (hadOld && !QFile::rename(destPath, old)) {
        *error = QStringLiteral("cannot move '%1' aside").arg(destPath);
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    if (!QFile::rename(incoming, destPath)) {
        *error = QStringLiteral("cannot move the copy to '%1'").arg(destPath);
        if (hadOld)
            QFile::rename(old, destPath);
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    if (hadOld)
        removeTree(old);
    return ReplaceResult::Replaced;
}

ReplaceResult replaceBundleWithAuthorization(const QString &newBundle, const QString &destPath, QString *error)
{
    Q_UNUSED(newBundle);
    Q_UNUSED(destPath);
    *error = QCoreApplication::translate("UpdateInstall", "No privileged copy is available here: %1").arg(notHere());
    return ReplaceResult::Failed;
}

bool scheduleRelaunch(const QString &bundlePath, QString *error)
{
    Q_UNUSED(bundlePath);
    *error = QCoreApplication::translate("UpdateInstall", "No application bundle to relaunch: %1").arg(notHere());
    return false;
}

bool openWithSystem(const QString &path, QString *error)
{
    Q_UNUSED(path);
    // Debian's "open" is openvt; a disk image has no program to open it here.
    *error = QCoreApplication::translate("UpdateInstall", "Disk images cannot be opened here: %1").arg(notHere());
    return false;
}

} // namespace platform
