#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <climits>

// The services that moving the application bundle into an Applications folder relies on.
//
// On macOS: the main bundle comes from NSBundle and is untranslocated with the Security
// framework's SecTranslocate functions; the folders come from NSSearchPathForDirectoriesInDomains;
// the mounted-from device from statfs; disk images from "/usr/bin/hdiutil info -plist"; running
// copies from NSWorkspace and "/usr/bin/open"; the privileged shell from the authorization
// services (AuthorizationExecuteWithPrivileges); trash and copy from NSFileManager; AppleScript
// from NSAppleScript; alerts from NSAlert; diagnostics go to NSLog.
//
// On Linux the program is not a bundle: mainBundlePath() is empty, there are no Applications
// folders, disk images, authorization services or AppleScript, and those services fail with a
// message. Copying, removing, trashing (the freedesktop.org trash), detached shells and alerts
// really work. Main thread only.

namespace platform {

// Path of the application bundle the process runs from; empty when the program is not a bundle.
QString mainBundlePath();

// The location the system's app translocation moved a quarantined bundle from; bundlePath
// itself when it is not translocated or the system cannot tell.
QString untranslocatedBundlePath(const QString &bundlePath);

// The Applications folders of all domains (user, local, network, system), tilde expanded.
QStringList applicationsFolders();
// The last Applications folder of the local domain ("/Applications"); empty when there is none.
QString localApplicationsFolder();
// The user's own Applications folder ("~/Applications"), whether or not it exists; empty when
// the system has none.
QString userApplicationsFolder();
// The Downloads folders of all domains.
QStringList downloadsFolders();

// The device the file system holding dirPath is mounted from ("/dev/disk4s1"); empty when that is
// the root file system or cannot be told.
QString mountedFromDevice(const QString &dirPath);

// Standard output of "hdiutil info -plist": the attached disk images as a property list.
// False with *error when the tool cannot be run.
bool readDiskImageInfo(QByteArray *plist, QString *error);

// True when a running application has its bundle at bundlePath (standardized paths compared).
bool isApplicationRunningAt(const QString &bundlePath);
// Opens the application bundle at bundlePath ("/usr/bin/open"), waiting for the tool.
bool openApplication(const QString &bundlePath);
// Makes the process a regular foreground application and activates it, so that a dialog shown
// before the event loop comes to the front.
void activateApplication();

enum class AdminShellResult {
    Succeeded, // the shell ran with administrator rights and exited normally with status 0
    Cancelled, // the user cancelled the administrator prompt
    Failed,    // no authorization, or the shell could not be run or did not exit with status 0
};
// Runs "/bin/sh -c command" with an administrator's rights after the system's prompt. The command
// must print its own process id on its first output line (shellProcessId): the shell counts as
// finished when that process has ended. *error says why on Failed.
AdminShellResult runShellAsAdministrator(const QString &command, QString *error);

// Starts "/bin/sh -c command" without waiting for it; the shell outlives the program.
bool startDetachedShell(const QString &command);

// Copies a bundle (a folder tree, keeping permissions, times and symbolic links) to toPath, which
// must not exist.
bool copyBundle(const QString &fromPath, const QString &toPath, QString *error);
// Removes a file or a whole folder tree.
bool removeBundle(const QString &path, QString *error);
// Moves path to the user's Trash.
bool moveToTrash(const QString &path, QString *error);
// Runs an AppleScript source; false with *error where there is none.
bool runAppleScript(const QString &source, QString *error);

// A modal alert with message as its text.
void showAlert(const QString &message);

// The process id a shell printed as its first output line ("ps -p $$ -o pid="): the line without
// its newline, trimmed, when it starts with digits (optionally after blanks) that fit an int;
// otherwise 0.
inline int shellProcessId(const QByteArray &firstLine)
{
    const QByteArray line = firstLine.trimmed();
    qsizetype digits = 0;
    while (digits < line.size() && line.at(digits) >= '0' && line.at(digits) <= '9')
        ++digits;
    if (digits == 0 || digits > 10)
        return 0;
    const qlonglong value = line.left(digits).toLongLong();
    return value <= INT_MAX ? int(value) : 0;
}

} // namespace platform
