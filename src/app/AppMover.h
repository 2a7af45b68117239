#pragma once

#include <QDateTime>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

class QDialog;
class QSettings;

// Offers, at start-up, to move the application bundle into an Applications folder, copies it there
// (with an administrator's authorization when needed), relaunches the copy and ends; a copy that
// came from a disk image detaches the image when it starts soon after the move. Never
// instantiated: the class holds static functions and the translation context "AppMover".
// Everything runs on the main thread, before the program's event loop. Where the program is not
// an application bundle (Linux) moveToApplicationsIfNecessary does nothing.
//
// The rules (path tests, shell quoting, the command lines, the hdiutil parser, the decisions on
// the stored settings) are public and take their inputs, so that they can be checked anywhere.
class AppMover : public QObject
{
    Q_OBJECT

public:
    AppMover() = delete;

    // True when a relaunch of the moved copy (or a switch to a running copy) has started and the
    // program must end now.
    static bool moveToApplicationsIfNecessary();

    static void setAppIcon(const QIcon &icon);
    static void setAppName(const QString &name);

    // The bundle's path, untranslocated; empty when the program is not a bundle.
    static QString originalBundlePath();
    static bool isMoveRequired();
    static QString diskImageDevice();
    static bool isRunningFromDiskImage();
    // True when a relaunch or a switch to a running copy was started.
    static bool moveToApplications(bool useUserFolder);
    static void setIgnoreMove();
    static void movedTo(const QString &path, const QString &device);
    // The name of the running bundle's folder: the executable's folder, two levels up.
    static QString appFolderName();
    // Detaches the disk image 5 seconds from now, in a shell that outlives the program.
    static void detachDmg(const QString &device);

    // --- Rules ---

    static bool isInApplicationsFolder(const QString &path, const QStringList &applicationsFolders);
    static bool isInsideOtherBundle(const QString &path);
    static bool startsWithAny(const QString &path, const QStringList &folders);
    static QString appFolderName(const QString &executablePath);

    // path in single quotes for /bin/sh, each single quote inside written as '\''.
    static QString shellQuote(const QString &path);
    // text as an AppleScript string literal: in double quotes, backslashes and double quotes escaped.
    static QString appleScriptString(const QString &text);

    // The sibling names a copy is staged under before it replaces destPath, and the old copy is
    // kept under until the new one is in place: hidden, and not bundles to the system.
    static QString stagingPath(const QString &destPath);
    static QString retiredPath(const QString &destPath);

    // The privileged copy: prints the shell's process id, copies bundlePath to a sibling of
    // destPath, then replaces destPath with it. A failed copy leaves destPath as it was; the
    // status is 0 only when the new copy is in place.
    static QString privilegedCopyCommand(const QString &bundlePath, const QString &destPath);
    // Waits until process pid has ended, removes the quarantine attribute from destPath, opens it.
    static QString relaunchCommand(qint64 pid, const QString &destPath);
    static QString detachCommand(const QString &device);
    static QString trashAppleScript(const QString &path);

    // The device when one of the disk images in hdiutil's "info -plist" output has it as a
    // "dev-entry" of its "system-entities"; empty when none does or the output is malformed.
    static QString findDiskImageDevice(const QByteArray &hdiutilPlist, const QString &device);

    // The decline and the move record, in the group "AppMover" of settings.
    static bool isMoveDeclined(const QSettings &settings, const QString &version, const QString &bundlePath);
    static void setIgnoreMove(QSettings &settings, const QString &version, const QString &bundlePath);
    static void movedTo(QSettings &settings, const QString &path, const QString &device, const QDateTime &now);
    // The disk image device to detach when this start is the relaunch of a move from a disk image
    // within 20 seconds of it; empty otherwise.
    static QString deviceToDetach(const QSettings &settings, const QString &bundlePath, const QDateTime &now);

    struct Destination {
        QString folder;
        bool userOwn = false;
    };
    // Where a bundle named bundleFolderName goes: with useUserFolder the user's folder; otherwise
    // the local folder, or the user's folder (when it holds applications) if only that one
    // already holds a copy.
    static Destination chooseDestination(bool useUserFolder, const QString &localFolder,
                                         const QString &userFolder, const QString &bundleFolderName);

    // Puts a plain copy of bundlePath at destPath: copies to the staging sibling first, and only
    // then trashes the old destPath and renames the copy into place, so that a failed copy leaves
    // the installed application alone. *error is the alert to show on failure; *copyFailed tells
    // a failed copy (worth a retry elsewhere) from a failed replacement.
    static bool installCopy(const QString &bundlePath, const QString &destPath, QString *error, bool *copyFailed);

    struct DialogOptions {
        bool userFolder = false;
        bool needsAuthorization = false;
        bool fromDownloads = false;
    };
    // The question, with the icon and title set by setAppIcon and setAppName. Its parts are named
    // "titleLabel", "textLabel", "dontAskCheckBox" and "buttonBox". The caller owns it.
    static QDialog *createDialog(const DialogOptions &options);

private:
    static bool copyWithAuthorization(const QString &bundlePath, const QString &destPath);
    static bool trashPath(const QString &path);

    static QIcon m_appIcon;
    static QString m_appName;
};

// Shows an alert whose text is message, modally.
void PFMoveToApplicationsFolderFailed(const QString &message);
