#include "platform/AppBundle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

// On Linux the program is an executable in a folder, never a bundle: the services that exist only
// on macOS answer "none" or fail with a message; the file services work.

namespace platform {

namespace {

QString macOsOnly(const char *what)
{
    return QStringLiteral("%1 exists only on macOS").arg(QLatin1String(what));
}

} // namespace

QString mainBundlePath()
{
    return {};
}

QString untranslocatedBundlePath(const QString &bundlePath)
{
    return bundlePath;
}

QStringList applicationsFolders()
{
    return {};
}

QString localApplicationsFolder()
{
    return {};
}

QString userApplicationsFolder()
{
    return {};
}

QStringList downloadsFolders()
{
    return QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
}

QString mountedFromDevice(const QString &)
{
    // Disk images attached by hdiutil are a macOS affair.
    return {};
}

bool readDiskImageInfo(QByteArray *, QString *error)
{
    if (error)
        *error = macOsOnly("hdiutil");
    return false;
}

bool isApplicationRunningAt(const QString &)
{
    return false;
}

bool openApplication(const QString &)
{
    return false;
}

void activateApplication()
{
}

AdminShellResult runShellAsAdministrator(const QString &, QString *error)
{
    if (error)
        *error = macOsOnly("The authorization service");
    return AdminShellResult::Failed;
}

bool startDetachedShell(const QString &command)
{
    return QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
}

bool copyBundle(const QString &fromPath, const QString &toPath, QString *error)
{
    const QFileInfo from(fromPath);
    if (!from.exists() && !from.isSymLink()) {
        if (error)
            *error = QStringLiteral("'%1' does not exist").arg(fromPath);
        return false;
    }
    if (QFileInfo(toPath).exists() || QFileInfo(toPath).isSymLink()) {
        if (error)
            *error = QStringLiteral("'%1' already exists").arg(toPath);
        return false;
    }
    // cp -pR keeps modes, times and symbolic links, as the file manager's copy does on macOS.
    QProcess cp;
    cp.setProcessChannelMode(QProcess::MergedChannels);
    cp.start(QStringLiteral("cp"), {QStringLiteral("-pR"), QStringLiteral("--"), fromPath, toPath});
    const bool finished = cp.waitForFinished(-1);
    if (finished && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0)
        return true;
    if (error) {
        const QString output = QString::fromLocal8Bit(cp.readAll().left(4096)).trimmed();
        *error = output.isEmpty() ? cp.errorString() : output;
    }
    return false;
}

bool removeBundle(const QString &path, QString *error)
{
    const QFileInfo info(path);
    bool removed = false;
    if (info.isDir() && !info.isSymLink())
        removed = QDir(path).removeRecursively();
    else
        removed = QFile::remove(path);
    if (!removed && error)
        *error = QStringLiteral("Could not remove '%1'").arg(path);
    return removed;
}

bool moveToTrash(const QString &path, QString *error)
{
    // Qt 6.4: when the home trash cannot be set up, QFile::moveToTrash moves the file into
    // "files" under the working directory and reports success. Set the trash up first, and undo
    // and fail when the file still ends up elsewhere.
    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    QDir().mkpath(trash + QStringLiteral("/files"));
    QDir().mkpath(trash + QStringLiteral("/info"));
    QFile file(path);
    if (!file.moveToTrash()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString trashed = file.fileName();
    if (QFileInfo(trashed).isAbsolute())
        return true;
    const QString stray = QDir::current().absoluteFilePath(trashed);
    QDir().rename(stray, path);
    QFile::remove(QDir::current().absoluteFilePath(QStringLiteral("info/%1.trashinfo").arg(QFileInfo(stray).fileName())));
    QDir().rmdir(QFileInfo(stray).path());
    QDir().rmdir(QDir::current().absoluteFilePath(QStringLiteral("info")));
    if (error)
        *error = QStringLiteral("Could not set up the Trash in '%1'").arg(trash);
    return false;
}

bool runAppleScript(const QString &, QString *error)
{
    if (error)
        *error = macOsOnly("AppleScript");
    return false;
}

void showAlert(const QString &message)
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QMessageBox::warning(nullptr, QCoreApplication::applicationName(), message);
    else
        qWarning("%s", qUtf8Printable(message));
}

} // namespace platform
