/*
 * Installs an update folder over an application folder: it copies the update next to the
 * destination, swaps the two with renames and then removes the old folder. The copy and removal
 * helpers deal with links and read-only folders by hand. Every operation tied to disk images, code
 * signatures, privileged copies or relaunching is a stub that fails with a translated message
 * ending in the same explanation, or returns an empty or false result. Each error pointer passed
 * in is written on failure and must not be null.
 */
#include "platform/UpdateInstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString notHere()
{
    return QCoreApplication::translate("UpdateInstall", "updates are downloaded but not installed on Linux");
}

QString systemError()
{
    // errno is read at call time, so this must run before anything else can change it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The text of a symbolic link as it is written.
bool readLinkText(const QByteArray &path, QByteArray *text)
{
    std::vector<char> buffer(256);
    for (;;) {
        // readlink writes no terminating zero and truncates silently. A result that fills the
        // whole buffer may have been cut, so the buffer doubles (256, 512, 1024 and so on) until
        // the text fits with room to spare.
        const ssize_t n = ::readlink(path.constData(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (size_t(n) < buffer.size()) {
            *text = QByteArray(buffer.data(), int(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Copies a folder tree; symbolic links are copied as they are written, files keep their
// permissions, and each folder gets its mode once its contents are in (a read-only folder could
// not be filled).
bool copyTree(const QString &from, const QString &to, QString *error)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    struct stat st {};
    // lstat instead of stat, so a link is seen as a link and never followed.
    if (::lstat(source.constData(), &st) != 0) {
        *error = QStringLiteral("cannot read '%1': %2").arg(from, systemError());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        QByteArray text;
        if (!readLinkText(source, &text) || ::symlink(text.constData(), target.constData()) != 0) {
            *error = QStringLiteral("cannot create link '%1': %2").arg(to, systemError());
            return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        QFile file(from);
        if (!file.copy(to)) {
            *error = QStringLiteral("cannot copy '%1': %2").arg(from, file.errorString());
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("cannot copy the special file '%1'").arg(from);
        return false;
    }
    // mkdir fails when the target already exists, which is why replaceBundle picks an unused name
    // first; on any failure the partly built tree is left for the caller to remove.
    if (::mkdir(target.constData(), 0700) != 0) {
        *error = QStringLiteral("cannot create folder '%1': %2").arg(to, systemError());
        return false;
    }
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (!copyTree(entry.filePath(), to + QLatin1Char('/') + entry.fileName(), error))
            return false;
    }
    if (::chmod(target.constData(), st.st_mode & 07777) != 0) {
        *error = QStringLiteral("cannot set the mode of '%1': %2").arg(to, systemError());
        return false;
    }
    return true;
}

// Gives the owner write access to every folder of a tree, so that its entries can be removed.
void makeFoldersWritable(const QString &path)
{
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Adds owner read, write and search only when one of them is missing; a failing chmod is
    // ignored, and removal then does what it can.
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(name.constData(), (st.st_mode & 07777) | S_IRWXU);
    // NoSymLinks and the lstat check keep the walk inside the tree, so a linked folder elsewhere
    // is never changed.
    const QFileInfoList folders =
        QDir(path).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &folder : folders)
        makeFoldersWritable(folder.filePath());
}

// Removes a file, a link (never what it points to) or a folder tree, read-only folders included.
void removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        makeFoldersWritable(path);
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
}

QString freeSibling(const QString &path, const QString &tag)
{
    for (int i = 0;; ++i) {
        // Tries path.tag first, then path.tag1, path.tag2 and so on.
        const QString candidate = QStringLiteral("%1.%2%3").arg(path, tag, i ? QString::number(i) : QString());
        // exists() follows links, so a dangling link would look free; the isSymLink check keeps
        // that name from being taken.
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
    // mountPoint is cleared so the caller is not left with an old path; both pointers must be
    // valid.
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
    // The copy is built under a free sibling name first, so the destination stays untouched until
    // the copy is complete; a partial copy is removed.
    const QString incoming = freeSibling(destPath, QStringLiteral("incoming"));
    if (!copyTree(newBundle, incoming, error)) {
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    // A dangling link at the destination still counts as something to move aside.
    const bool hadOld = QFileInfo::exists(destPath) || QFileInfo(destPath).isSymLink();
    const QString old = freeSibling(destPath, QStringLiteral("previous"));
    if (hadOld && !QFile::rename(destPath, old)) {
        *error = QStringLiteral("cannot move '%1' aside").arg(destPath);
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    // If this rename fails, the old folder is renamed back on a best-effort basis and the copy is
    // removed, leaving the destination as it was.
    if (!QFile::rename(incoming, destPath)) {
        *error = QStringLiteral("cannot move the copy to '%1'").arg(destPath);
        if (hadOld)
            QFile::rename(old, destPath);
        removeTree(incoming);
        return ReplaceResult::Failed;
    }
    // The old folder is removed only once the new one is in place, and a failure to remove it is
    // not reported.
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
