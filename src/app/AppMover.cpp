/*
 * Offers to move the running application bundle into an Applications folder and performs the move.
 * The static rule functions take paths, settings and hdiutil output as arguments, so each decision
 * can be tested apart from the platform layer. The move functions read the real bundle path and
 * QSettings and call into platform. moveToApplicationsIfNecessary detaches the disk image left by
 * a recent move, then moveToApplications picks a destination, asks through a dialog, and copies
 * either via a hidden staging folder or through an administrator shell. It then removes the old
 * copy, records the move, and starts a shell that relaunches the new copy once this process has
 * exited.
 */
#include "app/AppMover.h"

#include "platform/AppBundle.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <QVariant>
#include <QXmlStreamReader>

#include <memory>

// Set through setAppIcon and setAppName before a dialog is built; when left empty, the dialog
// keeps its default title and has no icon row.
QIcon AppMover::m_appIcon;
QString AppMover::m_appName;

namespace {

// ignoreVersion and ignorePath together hold a declined move; movedTo, imageDevice and timestamp
// hold the last move, which deviceToDetach reads on the next launch.
const QString kIgnoreVersion = QStringLiteral("AppMover/ignoreVersion");
const QString kIgnorePath = QStringLiteral("AppMover/ignorePath");
const QString kMovedTo = QStringLiteral("AppMover/movedTo");
const QString kImageDevice = QStringLiteral("AppMover/imageDevice");
const QString kTimestamp = QStringLiteral("AppMover/timestamp");

// A relaunched copy detaches the disk image it came from only this soon after the move.
constexpr int kDetachWindowSeconds = 20;

// hdiutil lists a handful of images; anything near this size is not its output.
constexpr qsizetype kMaxPlistBytes = 16 * 1024 * 1024;
// readValue recurses once per nesting level, so past 32 levels it raises an error instead of going
// deeper.
constexpr int kMaxPlistDepth = 32;

// QFileInfo::exists follows links, so a dangling symlink would otherwise count as absent and be
// left in the way of a copy or rename.
bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// canonicalFilePath is empty for a path that does not exist, so a missing folder is returned as
// given.
QString resolvedFolder(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? folder : canonical;
}

// True when the folder holds any entry, hidden ones included, named with at least one character
// before ".app"; a user folder only becomes a candidate once it already holds applications.
bool holdsApplications(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir())
        return false;
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.size() > 4 && entry.endsWith(QLatin1String(".app")))
            return true;
    }
    return false;
}

// A property list in Apple's XML form as nested QVariantMap / QVariantList / scalars; a null
// QVariant when it is malformed. Only what hdiutil writes is needed, but every value type is read
// so that the walk can tell a wrong type from a missing one.
class PlistReader
{
public:
    explicit PlistReader(const QByteArray &xml) : m_xml(xml) {}

    // Skips to the first start element, which must be plist; the root value is the first element
    // inside it, and an XML error raised anywhere in the walk turns the result into a null
    // QVariant.
    QVariant read()
    {
        while (!m_xml.atEnd()) {
            if (m_xml.readNext() == QXmlStreamReader::StartElement) {
                if (m_xml.name() != QLatin1String("plist"))
                    return {};
                const QVariant root = readValueIn(0);
                return m_xml.hasError() ? QVariant() : root;
            }
        }
        return {};
    }

private:
    // Reads the first value element inside the current element.
    QVariant readValueIn(int depth)
    {
        // Null when the current element has no child element, as in an empty <plist/>.
        return m_xml.readNextStartElement() ? readValue(depth) : QVariant();
    }

    QVariant readValue(int depth)
    {
        if (depth > kMaxPlistDepth) {
            m_xml.raiseError(QStringLiteral("nested too deeply"));
            return {};
        }
        const auto name = m_xml.name();
        if (name == QLatin1String("dict")) {
            QVariantMap map;
            // Every key must be followed directly by a value element; a repeated key keeps the
            // later value, since insert overwrites.
            while (m_xml.readNextStartElement()) {
                if (m_xml.name() != QLatin1String("key")) {
                    m_xml.raiseError(QStringLiteral("dict entry without a key"));
                    return {};
                }
                // readElementText consumes the key's end tag, so the next readNextStartElement
                // lands on its value.
                const QString key = m_xml.readElementText();
                if (!m_xml.readNextStartElement()) {
                    m_xml.raiseError(QStringLiteral("key without a value"));
                    return {};
                }
                const QVariant value = readValue(depth + 1);
                if (m_xml.hasError())
                    return {};
                map.insert(key, value);
            }
            return map;
        }
        if (name == QLatin1String("array")) {
            QVariantList list;
            while (m_xml.readNextStartElement()) {
                // A failed element inside the list aborts the whole list, not just that entry.
                list.append(readValue(depth + 1));
                if (m_xml.hasError())
                    return {};
            }
            return list;
        }
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            const bool value = name == QLatin1String("true");
            // true and false carry no text; skipCurrentElement moves past their end tag so the
            // caller's loop continues at the next sibling.
            m_xml.skipCurrentElement();
            return value;
        }
        // Text is read before the type is known, so an unknown element still has its content
        // consumed before the error is raised.
        const QString text = m_xml.readElementText();
        if (name == QLatin1String("string"))
            return text;
        // Non-numeric text converts to 0 without an error, and an unreadable date gives an invalid
        // QDateTime.
        if (name == QLatin1String("integer"))
            return text.trimmed().toLongLong();
        if (name == QLatin1String("real"))
            return text.trimmed().toDouble();
        if (name == QLatin1String("date"))
            return QDateTime::fromString(text.trimmed(), Qt::ISODate);
        if (name == QLatin1String("data"))
            return QByteArray::fromBase64(text.toLatin1());
        m_xml.raiseError(QStringLiteral("unknown element"));
        return {};
    }

    QXmlStreamReader m_xml;
};

// A folder that does not exist counts as not writable.
bool isExistingWritable(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isWritable();
}

} // namespace

// --- Rules ---

bool AppMover::isInApplicationsFolder(const QString &path, const QStringList &applicationsFolders)
{
    // A plain prefix match with any known folder, or any path component exactly "Applications";
    // for example "/Volumes/Disk/Applications/X.app" counts as inside.
    if (startsWithAny(path, applicationsFolders))
        return true;
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return components.contains(QLatin1String("Applications"));
}

bool AppMover::isInsideOtherBundle(const QString &path)
{
    // Only the parent's components are checked, so the bundle's own ".app" name does not count;
    // "/Applications/Outer.app/Contents/Helpers/X.app" is nested.
    const QString parent = QFileInfo(path).path();
    const QStringList components = parent.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (component.size() > 4 && component.endsWith(QLatin1String(".app")))
            return true;
    }
    return false;
}

bool AppMover::startsWithAny(const QString &path, const QStringList &folders)
{
    for (const QString &folder : folders) {
        // Empty entries are skipped because every path starts with the empty string.
        if (!folder.isEmpty() && path.startsWith(folder))
            return true;
    }
    return false;
}

QString AppMover::appFolderName(const QString &executablePath)
{
    // The executable lives at X.app/Contents/MacOS/name, so two levels above its folder is
    // "X.app", the name returned.
    return QFileInfo(QDir::cleanPath(QFileInfo(executablePath).path() + QLatin1String("/../.."))).fileName();
}

QString AppMover::shellQuote(const QString &path)
{
    QString quoted = path;
    // Each ' becomes '\'' (close quote, escaped quote, reopen), so "It's" turns into 'It'\''s'.
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString AppMover::appleScriptString(const QString &text)
{
    QString escaped = text;
    // Backslashes are doubled first, so the backslashes added before quotes are not doubled again.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// "/Applications/X.app" gives "/Applications/.X.app.moving", a hidden sibling in the same folder,
// so the final rename stays within one folder.
QString AppMover::stagingPath(const QString &destPath)
{
    const QFileInfo dest(destPath);
    return dest.path() + QLatin1String("/.") + dest.fileName() + QLatin1String(".moving");
}

QString AppMover::retiredPath(const QString &destPath)
{
    const QFileInfo dest(destPath);
    return dest.path() + QLatin1String("/.") + dest.fileName() + QLatin1String(".replaced");
}

// The script removes stale staging and retired folders, copies into staging, moves an existing
// destination aside, moves staging into place, and restores the retired copy if that fails. It
// exits 1 after any failed step and 0 when finished.
QString AppMover::privilegedCopyCommand(const QString &bundlePath, const QString &destPath)
{
    const QString bundle = shellQuote(bundlePath);
    const QString dest = shellQuote(destPath);
    const QString staged = shellQuote(stagingPath(destPath));
    const QString retired = shellQuote(retiredPath(destPath));
    const QString dropStaged = QLatin1String("{ rm -rf ") + staged + QLatin1String(" ; exit 1 ; }");
    // The installed copy moves aside only once the new one is complete, and comes back when the
    // new one cannot take its place.
    const QString script =
        QLatin1String("rm -rf ") + staged + QLatin1Char(' ') + retired + QLatin1String(" || exit 1 ; ")
        + QLatin1String("cp -pR ") + bundle + QLatin1Char(' ') + staged + QLatin1String(" || ") + dropStaged
        + QLatin1String(" ; if [ -e ") + dest + QLatin1String(" ] || [ -L ") + dest + QLatin1String(" ] ; then ")
        + QLatin1String("mv ") + dest + QLatin1Char(' ') + retired + QLatin1String(" || ") + dropStaged
        + QLatin1String(" ; mv ") + staged + QLatin1Char(' ') + dest + QLatin1String(" || { mv ") + retired
        + QLatin1Char(' ') + dest + QLatin1String(" ; rm -rf ") + staged + QLatin1String(" ; exit 1 ; }")
        + QLatin1String(" ; rm -rf ") + retired + QLatin1String(" ; else ")
        + QLatin1String("mv ") + staged + QLatin1Char(' ') + dest + QLatin1String(" || ") + dropStaged
        + QLatin1String(" ; fi ; exit 0");
    // The shell first prints its own process id with ps, then runs the script in a subshell.
    return QLatin1String("ps -p $$ -o pid= ; ( ") + script + QLatin1String(" )");
}

QString AppMover::relaunchCommand(qint64 pid, const QString &destPath)
{
    // The background loop checks every 0.1 s whether the process is still alive with kill -0; once
    // it has gone, it strips the quarantine attribute from the new copy and opens it.
    const QString dest = shellQuote(destPath);
    // ">/dev/null 2>&1" rather than ">&/dev/null", which a POSIX /bin/sh (dash) rejects.
    return QStringLiteral("(while /bin/kill -0 %1 >/dev/null 2>&1; do /bin/sleep 0.1; done; "
                          "/usr/bin/xattr -d -r com.apple.quarantine %2; /usr/bin/open %2) &")
        .arg(pid)
        .arg(dest);
}

QString AppMover::detachCommand(const QString &device)
{
    // Runs in the background and waits 5 seconds before detaching.
    return QStringLiteral("(/bin/sleep 5 && /usr/bin/hdiutil detach %1 ) &").arg(shellQuote(device));
}

QString AppMover::trashAppleScript(const QString &path)
{
    // The path passes through appleScriptString, so quotes and backslashes in it cannot end the
    // literal.
    return QStringLiteral("set theFile to POSIX file %1\ntell application \"Finder\" to move theFile to trash")
        .arg(appleScriptString(path));
}

// Returns the device only when some image's system-entities list holds a dev-entry equal to it. An
// empty device, a plist over 16 MiB, or any entry of the wrong type ends the search with an empty
// result rather than skipping that entry. For example, "/dev/disk4s1" matches only an entry of
// exactly "/dev/disk4s1", not "/dev/disk4".
QString AppMover::findDiskImageDevice(const QByteArray &hdiutilPlist, const QString &device)
{
    if (device.isEmpty() || hdiutilPlist.size() > kMaxPlistBytes)
        return {};
    const QVariant root = PlistReader(hdiutilPlist).read();
    if (root.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant images = root.toMap().value(QStringLiteral("images"));
    if (images.typeId() != QMetaType::QVariantList)
        return {};
    for (const QVariant &image : images.toList()) {
        if (image.typeId() != QMetaType::QVariantMap)
            return {};
        const QVariant entities = image.toMap().value(QStringLiteral("system-entities"));
        if (entities.typeId() != QMetaType::QVariantList)
            return {};
        for (const QVariant &entity : entities.toList()) {
            if (entity.typeId() != QMetaType::QVariantMap)
                return {};
            const QVariant devEntry = entity.toMap().value(QStringLiteral("dev-entry"));
            if (devEntry.typeId() != QMetaType::QString)
                return {};
            if (devEntry.toString() == device)
                return device;
        }
    }
    return {};
}

// Applies only while both the version and the bundle path match the recorded ones, so a new
// version or a new location asks again.
bool AppMover::isMoveDeclined(const QSettings &settings, const QString &version, const QString &bundlePath)
{
    return settings.contains(kIgnoreVersion) && settings.value(kIgnoreVersion).toString() == version
        && settings.value(kIgnorePath).toString() == bundlePath;
}

void AppMover::setIgnoreMove(QSettings &settings, const QString &version, const QString &bundlePath)
{
    settings.setValue(kIgnoreVersion, version);
    settings.setValue(kIgnorePath, bundlePath);
}

void AppMover::movedTo(QSettings &settings, const QString &path, const QString &device, const QDateTime &now)
{
    settings.setValue(kMovedTo, path);
    settings.setValue(kImageDevice, device);
    settings.setValue(kTimestamp, now);
}

// Reads the record without clearing it. With a move recorded at 10:00:00, a launch up to 10:00:20
// gets the device and one at 10:00:21 gets an empty string. It also needs the current path to
// equal the recorded destination and a non-empty device.
QString AppMover::deviceToDetach(const QSettings &settings, const QString &bundlePath, const QDateTime &now)
{
    const QString movedToPath = settings.value(kMovedTo).toString();
    const QString device = settings.value(kImageDevice).toString();
    const QDateTime timestamp = settings.value(kTimestamp).toDateTime();
    if (!timestamp.isValid() || now > timestamp.addSecs(kDetachWindowSeconds))
        return {};
    if (movedToPath.isEmpty() || movedToPath != bundlePath || device.isEmpty())
        return {};
    return device;
}

// An explicit request for the user folder returns it unresolved. Otherwise the local folder and
// then the user folder (only if it already holds applications) become candidates. The first
// candidate that already contains this bundle's name wins, so an update lands where the old copy
// sits; failing that the first candidate wins, and an empty Destination means there is none.
AppMover::Destination AppMover::chooseDestination(bool useUserFolder, const QString &localFolder,
                                                  const QString &userFolder, const QString &bundleFolderName)
{
    if (useUserFolder && !userFolder.isEmpty())
        return {userFolder, true};
    QList<Destination> candidates;
    if (!localFolder.isEmpty())
        candidates.append({resolvedFolder(localFolder), false});
    if (!userFolder.isEmpty() && holdsApplications(userFolder))
        candidates.append({resolvedFolder(userFolder), true});
    if (candidates.isEmpty())
        return {};
    for (const Destination &candidate : std::as_const(candidates)) {
        if (pathExists(candidate.folder + QLatin1Char('/') + bundleFolderName))
            return candidate;
    }
    return candidates.first();
}

// Stale staging is removed, the bundle is copied to staging, an existing destination is trashed,
// then staging is renamed into place. The fail lambda deletes staging on every failure path.
// *copyFailed is true for copy or rename failures and false when trashing failed, and
// moveToApplications uses it to decide on a retry in the user folder.
bool AppMover::installCopy(const QString &bundlePath, const QString &destPath, QString *error, bool *copyFailed)
{
    const QString staged = stagingPath(destPath);
    auto fail = [&](const QString &message, bool failedCopy) {
        if (pathExists(staged))
            platform::removeBundle(staged, nullptr);
        if (error)
            *error = message;
        if (copyFailed)
            *copyFailed = failedCopy;
        return false;
    };

    QString reason;
    if (pathExists(staged) && !platform::removeBundle(staged, &reason)) {
        qWarning("ERROR -- Could not copy '%s' to '%s' (%s)", qUtf8Printable(bundlePath),
                 qUtf8Printable(destPath), qUtf8Printable(reason));
        return fail(tr("Could not copy myself to '%1'").arg(destPath), true);
    }
    if (!platform::copyBundle(bundlePath, staged, &reason)) {
        qWarning("ERROR -- Could not copy '%s' to '%s' (%s)", qUtf8Printable(bundlePath),
                 qUtf8Printable(destPath), qUtf8Printable(reason));
        return fail(tr("Could not copy myself to '%1'").arg(destPath), true);
    }
    // The installed copy is touched only after the new one is complete, so a failed copy leaves it
    // in place.
    if (pathExists(destPath) && !trashPath(destPath))
        return fail(tr("Failed to trash '%1'").arg(QFileInfo(bundlePath).fileName()), false);
    if (!QDir().rename(staged, destPath)) {
        qWarning("ERROR -- Could not copy '%s' to '%s' (rename failed)", qUtf8Printable(bundlePath),
                 qUtf8Printable(destPath));
        return fail(tr("Could not copy myself to '%1'").arg(destPath), true);
    }
    return true;
}

// --- The move ---

void AppMover::setAppIcon(const QIcon &icon)
{
    m_appIcon = icon;
}

void AppMover::setAppName(const QString &name)
{
    m_appName = name;
}

QString AppMover::originalBundlePath()
{
    const QString bundle = platform::mainBundlePath();
    // Empty when the process is not running from a bundle; otherwise the path passes through
    // untranslocatedBundlePath.
    return bundle.isEmpty() ? QString() : platform::untranslocatedBundlePath(bundle);
}

bool AppMover::isMoveRequired()
{
    const QString path = originalBundlePath();
    if (path.isEmpty())
        return false;
    // Inside an Applications folder, a move is needed only when the bundle is nested in another
    // bundle.
    if (isInApplicationsFolder(path, platform::applicationsFolders()))
        return isInsideOtherBundle(path);
    return true;
}

namespace {

// Takes the device of the volume holding the bundle's folder and returns it only when hdiutil's
// image list names it, so a bundle on an ordinary disk gives an empty string.
QString containingDiskImageDevice(const QString &path)
{
    const QString device = platform::mountedFromDevice(QFileInfo(path).path());
    if (device.isEmpty())
        return {};
    QByteArray plist;
    if (!platform::readDiskImageInfo(&plist, nullptr))
        return {};
    return AppMover::findDiskImageDevice(plist, device);
}

} // namespace

QString AppMover::diskImageDevice()
{
    const QString path = originalBundlePath();
    return path.isEmpty() ? QString() : containingDiskImageDevice(path);
}

bool AppMover::isRunningFromDiskImage()
{
    return !diskImageDevice().isEmpty();
}

void AppMover::setIgnoreMove()
{
    QSettings settings;
    setIgnoreMove(settings, QCoreApplication::applicationVersion(), originalBundlePath());
}

void AppMover::movedTo(const QString &path, const QString &device)
{
    QSettings settings;
    movedTo(settings, path, device, QDateTime::currentDateTime());
}

QString AppMover::appFolderName()
{
    return appFolderName(QCoreApplication::applicationFilePath());
}

void AppMover::detachDmg(const QString &device)
{
    if (device.isEmpty())
        return;
    if (!platform::startDetachedShell(detachCommand(device)))
        qWarning("AppMover: could not start the shell that detaches %s", qUtf8Printable(device));
}

// The declined check comes first, so a declined bundle never detaches an image. Detaching comes
// before isMoveRequired, so a freshly relaunched copy, which needs no move, still detaches the
// image it came from.
bool AppMover::moveToApplicationsIfNecessary()
{
    const QString bundlePath = originalBundlePath();
    if (bundlePath.isEmpty())
        return false; // not an application bundle: nothing to move
    QSettings settings;
    if (isMoveDeclined(settings, QCoreApplication::applicationVersion(), bundlePath))
        return false;
    detachDmg(deviceToDetach(settings, bundlePath, QDateTime::currentDateTime()));
    if (isMoveRequired())
        return moveToApplications(false);
    return false;
}

// The caller owns the returned dialog. moveToApplications finds the checkbox by its object name
// "dontAskCheckBox", so renaming it breaks the "do not show again" choice.
QDialog *AppMover::createDialog(const DialogOptions &options)
{
    auto *dialog = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    if (!m_appName.isEmpty())
        dialog->setWindowTitle(m_appName);

    auto *title = new QLabel(options.userFolder ? tr("Move to Applications folder in your Home folder?")
                                                : tr("Move to Applications folder?"),
                             dialog);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);

    QString text = tr("I can move myself to the Applications folder if you'd like.");
    if (options.needsAuthorization)
        text += QLatin1Char('\n') + tr("Note that this will require an administrator password.");
    else if (options.fromDownloads)
        text += QLatin1Char('\n') + tr("This will keep your Downloads folder uncluttered.");
    auto *label = new QLabel(text, dialog);
    label->setObjectName(QStringLiteral("textLabel"));
    label->setTextFormat(Qt::PlainText);

    auto *dontAsk = new QCheckBox(tr("Do not show this message again"), dialog);
    dontAsk->setObjectName(QStringLiteral("dontAskCheckBox"));
    QFont smaller = dontAsk->font();
    // The checkbox text is two points smaller than the dialog's font.
    smaller.setPointSizeF(smaller.pointSizeF() - 2);
    dontAsk->setFont(smaller);
    dontAsk->setFocusPolicy(Qt::TabFocus);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, dialog);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    buttons->button(QDialogButtonBox::Yes)->setText(tr("Move to Applications Folder"));
    buttons->button(QDialogButtonBox::No)->setText(tr("Do Not Move"));
    buttons->setFocusPolicy(Qt::TabFocus);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    auto *outer = new QVBoxLayout(dialog);
    if (!m_appIcon.isNull()) {
        auto *row = new QHBoxLayout;
        auto *iconLabel = new QLabel(dialog);
        iconLabel->setObjectName(QStringLiteral("iconLabel"));
        iconLabel->setPixmap(m_appIcon.pixmap(64, 64));
        iconLabel->setScaledContents(true);
        iconLabel->setFixedSize(64, 64);
        row->addWidget(iconLabel, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->addWidget(title);
        texts->addWidget(label);
        texts->addWidget(dontAsk);
        row->addLayout(texts);
        outer->addLayout(row);
    } else {
        outer->addWidget(title);
        outer->addWidget(label);
        outer->addWidget(dontAsk);
    }
    outer->addWidget(buttons);
    buttons->setFocus();
    return dialog;
}

// Tries the platform trash call first and the Finder script second; the logged error is the
// script's, since it overwrites the first one.
bool AppMover::trashPath(const QString &path)
{
    QString error;
    if (platform::moveToTrash(path, &error))
        return true;
    if (platform::runAppleScript(trashAppleScript(path), &error))
        return true;
    qWarning("Trash AppleScript error: %s", qUtf8Printable(error));
    qWarning("ERROR -- Could not trash '%s'", qUtf8Printable(path));
    return false;
}

// Runs only for a destination ending in ".app" with non-blank paths. A cancelled password prompt
// returns false silently, while a failure or rejected paths show an alert.
bool AppMover::copyWithAuthorization(const QString &bundlePath, const QString &destPath)
{
    if (QFileInfo(destPath).suffix() == QLatin1String("app") && !destPath.trimmed().isEmpty()
        && !bundlePath.trimmed().isEmpty()) {
        QString error;
        switch (platform::runShellAsAdministrator(privilegedCopyCommand(bundlePath, destPath), &error)) {
        case platform::AdminShellResult::Succeeded:
            qInfo("AppMover::authorizeInstall: finished copy");
            return true;
        case platform::AdminShellResult::Cancelled:
            qInfo("INFO -- User canceled authorization");
            return false;
        case platform::AdminShellResult::Failed:
            qWarning("AppMover::authorizeInstall: %s", qUtf8Printable(error));
            break;
        }
    }
    PFMoveToApplicationsFolderFailed(tr("Could not copy myself to '%1' with authorization").arg(destPath));
    return false;
}

// Returns true once a copy is installed and its relaunch started, or when it switches to an
// already running copy; false in every other case.
bool AppMover::moveToApplications(bool useUserFolder)
{
    const QString bundlePath = originalBundlePath();
    if (bundlePath.isEmpty())
        return false;
    const bool nested = isInsideOtherBundle(bundlePath);
    if (!nested && isInApplicationsFolder(bundlePath, platform::applicationsFolders()))
        return false;
    const QString device = containingDiskImageDevice(bundlePath);

    const Destination destination = chooseDestination(useUserFolder, platform::localApplicationsFolder(),
                                                      platform::userApplicationsFolder(), appFolderName());
    if (destination.folder.isEmpty())
        return false;
    const QString destPath = destination.folder + QLatin1Char('/') + QFileInfo(bundlePath).fileName();

    // A missing user folder is created and writability checked again; an unwritable local folder,
    // or an existing destination that cannot be written, needs the administrator shell.
    bool needsAuthorization = !isExistingWritable(destination.folder);
    if (needsAuthorization && destination.userOwn) {
        if (!QFileInfo::exists(destination.folder) && !QDir().mkpath(destination.folder)) {
            PFMoveToApplicationsFolderFailed(tr("Failed to create folder '%1'").arg(destination.folder));
            return false;
        }
        needsAuthorization = !isExistingWritable(destination.folder);
    }
    if (pathExists(destPath) && !QFileInfo(destPath).isWritable())
        needsAuthorization = true;

    platform::activateApplication();

    DialogOptions options;
    options.userFolder = destination.userOwn;
    options.needsAuthorization = needsAuthorization;
    options.fromDownloads = startsWithAny(bundlePath, platform::downloadsFolders());
    const std::unique_ptr<QDialog> dialog(createDialog(options));
    // exec blocks until the user answers; the unique_ptr deletes the dialog on every return below.
    const bool accepted = dialog->exec() == QDialog::Accepted;
    if (!accepted) {
        // The checkbox is honoured only when the move is declined.
        if (dialog->findChild<QCheckBox *>(QStringLiteral("dontAskCheckBox"))->isChecked())
            setIgnoreMove();
        return false;
    }

    qInfo("INFO -- Moving myself to the Applications folder");
    bool copied = false;
    bool retry = true;
    if (needsAuthorization) {
        copied = copyWithAuthorization(bundlePath, destPath);
    } else if (pathExists(destPath) && platform::isApplicationRunningAt(destPath)) {
        qInfo("INFO -- Switching to an already running version");
        platform::openApplication(destPath);
        return true;
    } else {
        QString error;
        copied = installCopy(bundlePath, destPath, &error, &retry);
        if (!copied) {
            PFMoveToApplicationsFolderFailed(error);
            if (retry)
                qWarning("ERROR -- Could not copy myself to %s", qUtf8Printable(destPath));
        }
    }

    if (!copied) {
        // Retries once in the user folder after a copy failure at a destination that was not
        // already the user's; passing true stops further recursion.
        if (retry && !useUserFolder && !destination.userOwn)
            return moveToApplications(true);
        return false;
    }

    // The original is removed only when it is a standalone bundle not on a disk image. Failing
    // removal falls back to the trash, with the first warning left out for translocated paths.
    if (!nested && device.isEmpty()) {
        QString error;
        if (!platform::removeBundle(bundlePath, &error)) {
            if (!bundlePath.contains(QLatin1String("/AppTranslocation/")))
                qWarning("WARNING -- Could not delete '%s': %s", qUtf8Printable(bundlePath), qUtf8Printable(error));
            if (!trashPath(bundlePath))
                qWarning("WARNING -- Could not delete application after moving it to Applications folder");
        }
    }
    // The device is recorded only for a standalone bundle, so the next launch detaches the image
    // only in that case.
    movedTo(destPath, nested ? QString() : device);

    // The relaunch shell waits on this process id, so the new copy opens only after this process
    // exits.
    if (!platform::startDetachedShell(relaunchCommand(QCoreApplication::applicationPid(), destPath)))
        qWarning("AppMover: could not start the shell that relaunches %s", qUtf8Printable(destPath));
    return true;
}

void PFMoveToApplicationsFolderFailed(const QString &message)
{
    platform::showAlert(message);
}
