/*
 * Exercises AppMover, the code that offers to move a running application bundle into an
 * Applications folder, through gtest cases grouped by concern: pure path rules, shell quoting and
 * the generated command lines, parsing of hdiutil plist output, the decline and detach records
 * kept in QSettings, choice of destination and the unprivileged copy, behaviour when the
 * executable is not inside a bundle, and the dialog. Generated shell commands are proven by
 * running them under /bin/sh and /bin/bash, sometimes with the macOS tools swapped for scripts
 * that log their arguments. Settings cases use throwaway INI files, and the plain-copy fixture
 * moves the home, and so the Trash, into a temporary folder. A custom main builds a QApplication
 * on an offscreen platform so the dialog widgets can be created.
 */
#include "app/AppMover.h"
#include "platform/AppBundle.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Outcome of one shell run; exitCode keeps -1 when the shell timed out or ended abnormally, so any
// case expecting 0 fails instead of reading partial output.
struct ShellRun {
    int exitCode = -1;
    QByteArray out;
};

// Runs the command through "shell -c", waiting at most waits::kCeilingMs; on timeout the default
// ShellRun comes back with empty output.
ShellRun runShell(const QString &command, const QString &shell = QStringLiteral("/bin/sh"))
{
    QProcess sh;
    sh.start(shell, {QStringLiteral("-c"), command});
    ShellRun run;
    if (!sh.waitForFinished(waits::kCeilingMs))
        return run;
    // After a crash or signal exitCode() carries no meaning, so that case is folded into -1 as
    // well.
    run.exitCode = sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -1;
    // Only standard output is kept; error output is dropped and never compared.
    run.out = sh.readAllStandardOutput();
    return run;
}

// The -n flag makes the shell parse the command without executing it, so commands aimed at
// /Applications, hdiutil or a process id can be checked for syntax alone; true only for a normal
// exit with status 0.
bool syntaxOk(const QString &command, const QString &shell)
{
    QProcess sh;
    sh.start(shell, {QStringLiteral("-n"), QStringLiteral("-c"), command});
    return sh.waitForFinished(waits::kCeilingMs) && sh.exitStatus() == QProcess::NormalExit && sh.exitCode() == 0;
}

// A small bundle: a folder tree with an executable, a symbolic link and a marker file.
void makeBundle(const QString &path, const QByteArray &marker)
{
    // Builds the bundle tree with the executable, a marker file and a relative symbolic link, the
    // three things a copy must carry over intact.
    QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
    QDir().mkpath(path + QStringLiteral("/Contents/Resources"));
    fixtures::writeFile(path + QStringLiteral("/Contents/MacOS/Tindrel"), "#!/bin/sh\n");
    // Owner and group execute bits are set so later checks can see whether a copy kept the mode of
    // the executable.
    QFile::setPermissions(path + QStringLiteral("/Contents/MacOS/Tindrel"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    fixtures::writeFile(path + QStringLiteral("/Contents/Resources/marker"), marker);
    // The link is relative, so a copy that follows links instead of copying them shows up as a
    // plain file at Contents/current.
    QFile::link(QStringLiteral("MacOS/Tindrel"), path + QStringLiteral("/Contents/current"));
}

// Reads the marker text, which tells which of several bundles ("new", "old", "stale") ended up at
// a path; empty when the file is missing.
QByteArray marker(const QString &bundle)
{
    return fixtures::readFile(bundle + QStringLiteral("/Contents/Resources/marker"));
}

// Lists names containing ".app.", which catches the staging and retired siblings such as
// ".Tindrel.app.moving"; QDir::Hidden is needed because those names start with a dot, and an empty
// list means a move cleaned up after itself.
QStringList hiddenLeftovers(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter(QStringLiteral(".app."));
}

// Paths a shell command must carry through unchanged.
const QStringList kAwkwardNames = {
    QStringLiteral("Tindrel.app"),
    QStringLiteral("It's Tindrel.app"),
    QStringLiteral("two  blanks and 'quotes'.app"),
    QStringLiteral("$(touch pwned) `touch pwned2`.app"),
    QStringLiteral("back\\slash \"double\" ;&|<>*?.app"),
    QStringLiteral("Caf\u00e9 \u2713 '.app"),
    QStringLiteral("''"),
};

} // namespace

// --- Path rules ---

TEST(AppMoverRules, ApplicationsFolderAndNestedBundles)
{
    // Folders as the system would report them; the cases also cover paths outside these that only
    // the component rule can classify.
    const QStringList folders = {QStringLiteral("/Applications"), QStringLiteral("/Users/me/Applications"),
                                 QStringLiteral("/Network/Applications")};
    // Expected answers per path: a component named exactly "Applications" counts wherever it is,
    // while "MyApplications" does not, and a bare ".app" folder is not treated as an enclosing
    // bundle.
    struct Case {
        const char *path;
        bool inApplications;
        bool nested;
    } const cases[] = {
        {"/Applications/Tindrel.app", true, false},
        {"/Users/me/Applications/Tindrel.app", true, false},
        {"/Volumes/External/Applications/Tindrel.app", true, false}, // a component named Applications
        {"/Applications/Utilities/Tindrel.app", true, false},
        {"/Applications/Suite.app/Contents/Helpers/Tindrel.app", true, true},
        {"/Users/me/Downloads/Tindrel.app", false, false},
        {"/Volumes/Tindrel 1.0/Tindrel.app", false, false},
        {"/private/var/folders/xy/T/AppTranslocation/ABC/d/Tindrel.app", false, false},
        {"/Users/me/MyApplications/Tindrel.app", false, false},
        {"/Users/me/Downloads/Bundle.app/Tindrel.app", false, true},
        {"/Users/me/.app/Tindrel.app", false, false},
    };
    // Each path is checked against both rules separately and then against their combination, which
    // is what decides whether the move is offered.
    for (const Case &c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(AppMover::isInApplicationsFolder(path, folders), c.inApplications) << c.path;
        EXPECT_EQ(AppMover::isInsideOtherBundle(path), c.nested) << c.path;
        // The move is offered outside the Applications folders, and to nested bundles everywhere.
        const bool offered = !c.inApplications || c.nested;
        // A nested bundle inside /Applications is still offered the move, because the nested test
        // overrides the folder test.
        EXPECT_EQ(!AppMover::isInApplicationsFolder(path, folders) || AppMover::isInsideOtherBundle(path), offered)
            << c.path;
    }
    // Without any folder from the system, only the component rule remains.
    EXPECT_TRUE(AppMover::isInApplicationsFolder(QStringLiteral("/Applications/Tindrel.app"), {}));
    // An empty entry in the folder list must not act as a prefix of every path; "/opt/Tindrel.app"
    // starts with an empty string yet stays outside.
    EXPECT_FALSE(AppMover::isInApplicationsFolder(QStringLiteral("/opt/Tindrel.app"), {QString()}));
}

TEST(AppMoverRules, DownloadsPrefixAndFolderName)
{
    // A plain prefix rule: the Downloads folder and everything below it match, and an empty list
    // matches nothing.
    const QStringList downloads = {QStringLiteral("/Users/me/Downloads")};
    EXPECT_TRUE(AppMover::startsWithAny(QStringLiteral("/Users/me/Downloads/Tindrel.app"), downloads));
    EXPECT_TRUE(AppMover::startsWithAny(QStringLiteral("/Users/me/Downloads/sub/Tindrel.app"), downloads));
    EXPECT_FALSE(AppMover::startsWithAny(QStringLiteral("/Users/me/Desktop/Tindrel.app"), downloads));
    EXPECT_FALSE(AppMover::startsWithAny(QStringLiteral("/Users/me/Desktop/Tindrel.app"), {}));

    // The bundle name is taken from the executable path, here the component ending in ".app" above
    // Contents/MacOS.
    EXPECT_EQ(AppMover::appFolderName(QStringLiteral("/Applications/Tindrel.app/Contents/MacOS/Tindrel")),
              QStringLiteral("Tindrel.app"));
    // Spaces and an apostrophe in the volume and bundle names must not split or cut the result.
    EXPECT_EQ(AppMover::appFolderName(QStringLiteral("/Volumes/It's here/Tindrel 2.app/Contents/MacOS/Tindrel")),
              QStringLiteral("Tindrel 2.app"));
}

// --- Quoting and commands ---

TEST(AppMoverShell, QuotingSurvivesTheShell)
{
    // Each path is paired with its exact quoted form; shellQuote wraps in single quotes and turns
    // each quote into '\'' (close, escaped quote, reopen).
    struct Case {
        QString path;
        QString quoted;
    } const cases[] = {
        {QStringLiteral("/Applications/Tindrel.app"), QStringLiteral("'/Applications/Tindrel.app'")},
        {QStringLiteral("/Volumes/It's/Tindrel.app"), QStringLiteral("'/Volumes/It'\\''s/Tindrel.app'")},
        {QStringLiteral("'"), QStringLiteral("''\\'''")},
        {QString(), QStringLiteral("''")},
    };
    // For the lone "'" that gives an empty quoted part, the escaped quote, and another empty part;
    // an empty path becomes '' so the shell still receives one empty argument.
    for (const Case &c : cases)
        EXPECT_EQ(AppMover::shellQuote(c.path), c.quoted) << qPrintable(c.path);

    // Beyond the exact text, every quoted path must come back from a real shell byte for byte.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList paths;
    for (const QString &name : kAwkwardNames)
        paths << dir.filePath(name);
    // Adds a newline, a leading dash and tab, tilde, hash and bang, which a quoting mistake would
    // turn into a line break, an option or expansion and comments.
    paths << QStringLiteral("line\nbreak") << QStringLiteral("-n") << QStringLiteral("tab\there ~ # !");
    // Both shells are tried because /bin/sh may be a different shell from bash and quote handling
    // has to hold in either.
    for (const QString &path : std::as_const(paths)) {
        for (const QString &shell : {QStringLiteral("/bin/sh"), QStringLiteral("/bin/bash")}) {
            // printf '%s' prints the argument verbatim, unlike echo, which may read "-n" as an
            // option or interpret backslashes; the cd makes the temporary folder the working
            // directory.
            const ShellRun run = runShell(QStringLiteral("cd ") + AppMover::shellQuote(dir.path())
                                              + QStringLiteral(" && printf '%s' ") + AppMover::shellQuote(path),
                                          shell);
            EXPECT_EQ(run.exitCode, 0) << qPrintable(path);
            EXPECT_EQ(QString::fromUtf8(run.out), path) << qPrintable(shell);
        }
    }
    // Had command substitution or backticks been expanded, touch would have created these files in
    // the working directory set by the cd.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("pwned2"))));
}

TEST(AppMoverShell, CommandLines)
{
    // The relaunch command polls "kill -0" every 0.1 s until the old process id is gone, then
    // removes the quarantine attribute recursively and opens the new path; the trailing & puts the
    // subshell in the background.
    EXPECT_EQ(AppMover::relaunchCommand(4242, QStringLiteral("/Applications/It's Tindrel.app")),
              QStringLiteral("(while /bin/kill -0 4242 >/dev/null 2>&1; do /bin/sleep 0.1; done; "
                             "/usr/bin/xattr -d -r com.apple.quarantine '/Applications/It'\\''s Tindrel.app'; "
                             "/usr/bin/open '/Applications/It'\\''s Tindrel.app') &"));
    // The detach runs in the background after a five second sleep; the quoted device keeps a quote
    // in its name from breaking the command.
    EXPECT_EQ(AppMover::detachCommand(QStringLiteral("/dev/disk4s1")),
              QStringLiteral("(/bin/sleep 5 && /usr/bin/hdiutil detach '/dev/disk4s1' ) &"));
    EXPECT_EQ(AppMover::detachCommand(QStringLiteral("/dev/o'dd")),
              QStringLiteral("(/bin/sleep 5 && /usr/bin/hdiutil detach '/dev/o'\\''dd' ) &"));
    // AppleScript strings escape backslash and double quote with a backslash inside double quotes,
    // so the input "\c" becomes "\\c".
    EXPECT_EQ(AppMover::appleScriptString(QStringLiteral("/a \"b\" \\c")), QStringLiteral("\"/a \\\"b\\\" \\\\c\""));
    // The trash script hands the POSIX path to Finder, using the same string escaping as
    // appleScriptString.
    EXPECT_EQ(AppMover::trashAppleScript(QStringLiteral("/Applications/T\"x.app")),
              QStringLiteral("set theFile to POSIX file \"/Applications/T\\\"x.app\"\n"
                             "tell application \"Finder\" to move theFile to trash"));
    // Staging and retired copies are hidden siblings in the destination folder, named from the
    // bundle with a leading dot and a suffix.
    EXPECT_EQ(AppMover::stagingPath(QStringLiteral("/Applications/Tindrel.app")),
              QStringLiteral("/Applications/.Tindrel.app.moving"));
    EXPECT_EQ(AppMover::retiredPath(QStringLiteral("/Applications/Tindrel.app")),
              QStringLiteral("/Applications/.Tindrel.app.replaced"));

    // Every command is valid for a POSIX shell (dash) and for bash, whatever the paths hold.
    for (const QString &name : kAwkwardNames) {
        // Every generated command is parsed, not run, with each awkward name placed into its
        // source, destination or device path.
        const QString dest = QStringLiteral("/Applications/") + name;
        const QString commands[] = {
            AppMover::privilegedCopyCommand(QStringLiteral("/Volumes/Disk/") + name, dest),
            AppMover::relaunchCommand(1, dest),
            AppMover::detachCommand(QStringLiteral("/dev/") + name),
        };
        for (const QString &command : commands) {
            EXPECT_TRUE(syntaxOk(command, QStringLiteral("/bin/sh"))) << qPrintable(command);
            EXPECT_TRUE(syntaxOk(command, QStringLiteral("/bin/bash"))) << qPrintable(command);
        }
    }
}

// The relaunch and detach commands run with recording stand-ins for the macOS tools: the relaunch
// waits for the old process, then clears the quarantine of the exact path and opens it.
TEST(AppMoverShell, RelaunchAndDetachRunTheToolsOnTheExactPaths)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("calls.log"));
    // Writes an executable script under the tool's name that appends its own name and then each
    // argument on its own line to calls.log, so the log shows the exact call order and argument
    // split.
    auto tool = [&](const QString &name) {
        const QString path = dir.filePath(name);
        fixtures::writeFile(path, QStringLiteral("#!/bin/sh\necho \"%1\" >> '%2'\nfor a in \"$@\"; do echo \"$a\" >> '%2'; done\n")
                                      .arg(name, log)
                                      .toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    const QString xattr = tool(QStringLiteral("xattr"));
    const QString open = tool(QStringLiteral("open"));
    const QString hdiutil = tool(QStringLiteral("hdiutil"));
    // The destination holds a quote, double quotes and $HOME; any expansion or wrong split would
    // show up as a different line in the log.
    const QString dest = dir.filePath(QStringLiteral("It's a \"new\" $HOME.app"));

    // The old process: runs until the test closes its input.
    QProcess waitedFor;
    // cat blocks reading its input until the write channel closes, which gives a process whose end
    // the test controls.
    waitedFor.start(QStringLiteral("/bin/cat"), {});
    ASSERT_TRUE(waitedFor.waitForStarted(waits::kCeilingMs));
    QString relaunch = AppMover::relaunchCommand(waitedFor.processId(), dest);
    // The absolute tool paths in the command are replaced as text with the logging scripts; the
    // relaunch loop itself stays unchanged.
    relaunch.replace(QStringLiteral("/usr/bin/xattr"), xattr).replace(QStringLiteral("/usr/bin/open"), open);
    ASSERT_TRUE(platform::startDetachedShell(relaunch));
    // While cat is still alive the loop must keep polling, so after 300 ms neither tool may have
    // written to the log.
    QThread::msleep(300);
    EXPECT_FALSE(QFileInfo::exists(log)) << "the relaunch must wait for the old process";
    // Closing the input ends cat, which lets "kill -0" fail and the loop move on to the tools.
    waitedFor.closeWriteChannel();
    ASSERT_TRUE(waitedFor.waitForFinished(waits::kCeilingMs));

    QString detach = AppMover::detachCommand(QStringLiteral("/dev/disk 'x'"));
    // The five second sleep is cut to zero and hdiutil replaced, so the detach can be observed
    // within the wait ceiling.
    detach.replace(QStringLiteral("/bin/sleep 5"), QStringLiteral("/bin/sleep 0")).replace(QStringLiteral("/usr/bin/hdiutil"), hdiutil);
    // Polls every 20 ms until the log is at least as long as expected or the ceiling expires, then
    // returns it for an exact comparison.
    auto waitForLog = [&](const QByteArray &expected) {
        const QDeadlineTimer deadline(waits::kCeilingMs);
        while (fixtures::readFile(log).size() < expected.size() && !deadline.hasExpired())
            QThread::msleep(20);
        return fixtures::readFile(log);
    };
    // xattr must run before open and both must receive the destination as one unchanged argument.
    const QByteArray expectedRelaunch = "xattr\n-d\n-r\ncom.apple.quarantine\n" + dest.toUtf8() + "\nopen\n" + dest.toUtf8() + "\n";
    EXPECT_EQ(waitForLog(expectedRelaunch), expectedRelaunch);

    // The relaunch entries are cleared so the detach log starts empty and can be compared whole.
    QFile::remove(log);
    ASSERT_TRUE(platform::startDetachedShell(detach));
    const QByteArray expectedDetach = "hdiutil\ndetach\n/dev/disk 'x'\n";
    EXPECT_EQ(waitForLog(expectedDetach), expectedDetach);
}

// The privileged copy runs here without privileges: the same script, the same file operations.
TEST(AppMoverShell, PrivilegedCopyReplacesOnlyAfterACompleteCopy)
{
    // Only names ending in ".app" are used; the bare "''" name is skipped because the bundle tests
    // need a real bundle name.
    for (const QString &name : kAwkwardNames) {
        if (!name.endsWith(QStringLiteral(".app")))
            continue;
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString from = dir.filePath(QStringLiteral("Volume/") + name);
        const QString apps = dir.filePath(QStringLiteral("Applications"));
        const QString dest = apps + QLatin1Char('/') + name;
        makeBundle(from, "new");
        QDir().mkpath(apps);

        // Fresh install; the first output line is the shell's process id.
        ShellRun run = runShell(AppMover::privilegedCopyCommand(from, dest));
        EXPECT_EQ(run.exitCode, 0) << qPrintable(name);
        // The script's first output line is a process id, which shellProcessId must read as a
        // positive number.
        EXPECT_GT(platform::shellProcessId(run.out.left(run.out.indexOf('\n'))), 0) << run.out.constData();
        EXPECT_EQ(marker(dest), QByteArray("new"));
        // The copy must keep the relative link as a link and the executable bit on the program.
        EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Contents/current")).isSymLink());
        EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Contents/MacOS/Tindrel")).isExecutable());
        EXPECT_TRUE(hiddenLeftovers(apps).isEmpty()) << qPrintable(hiddenLeftovers(apps).join(','));
        // The privileged copy does not remove its source; that is left to the caller.
        EXPECT_EQ(marker(from), QByteArray("new")) << "the source stays for the caller to remove";

        // Replacing an installed copy, over leftovers of an interrupted earlier move.
        QDir(dest).removeRecursively();
        // An installed copy plus stale staging and retired siblings from an earlier interrupted
        // move; the script must clear both before or while replacing.
        makeBundle(dest, "old");
        makeBundle(AppMover::stagingPath(dest), "stale");
        makeBundle(AppMover::retiredPath(dest), "stale");
        run = runShell(AppMover::privilegedCopyCommand(from, dest));
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(marker(dest), QByteArray("new"));
        // Copying into an existing destination would nest the bundle inside it under its own name;
        // the script must replace it instead.
        EXPECT_FALSE(QFileInfo::exists(dest + QLatin1Char('/') + name)) << "copied into, not over";
        EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());

        // A copy that fails leaves the installed application as it was.
        QDir(dest).removeRecursively();
        makeBundle(dest, "old");
        // A missing source makes the copy fail: the script exits non-zero, the old install keeps
        // its marker and no staging sibling is left behind.
        run = runShell(AppMover::privilegedCopyCommand(dir.filePath(QStringLiteral("missing.app")), dest));
        EXPECT_NE(run.exitCode, 0);
        EXPECT_EQ(marker(dest), QByteArray("old"));
        EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());
    }
}

TEST(AppMoverShell, PrivilegedCopyKeepsTheOldCopyWhenTheNewOneCannotTakeItsPlace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString from = dir.filePath(QStringLiteral("Tindrel.app"));
    const QString apps = dir.filePath(QStringLiteral("Applications"));
    const QString dest = apps + QStringLiteral("/Tindrel.app");
    makeBundle(from, "new");
    makeBundle(dest, "old");
    // A stand-in mv on the PATH that refuses to move the staged copy into place.
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    // This mv fails whenever its first argument ends in ".moving", that is when the staged copy is
    // being moved into place, and passes every other call to /bin/mv.
    fixtures::writeFile(bin + QStringLiteral("/mv"),
                        "#!/bin/sh\ncase \"$1\" in *.moving) exit 1 ;; esac\nexec /bin/mv \"$@\"\n");
    QFile::setPermissions(bin + QStringLiteral("/mv"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Prepending the folder to PATH makes any plain "mv" in the script resolve to the refusing
    // script.
    const ShellRun run = runShell(QStringLiteral("PATH=") + AppMover::shellQuote(bin) + QStringLiteral(":$PATH; ")
                                  + AppMover::privilegedCopyCommand(from, dest));
    // Whatever order the script uses, a refused final step must leave the old copy at the
    // destination and remove both hidden siblings.
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(marker(dest), QByteArray("old"));
    EXPECT_TRUE(hiddenLeftovers(apps).isEmpty()) << qPrintable(hiddenLeftovers(apps).join(','));
}

TEST(AppMoverShell, ShellProcessIdFromTheFirstLine)
{
    // shellProcessId skips leading whitespace and ignores text after the digits; empty,
    // non-numeric, negative and zero input give 0.
    struct Case {
        QByteArray line;
        int pid;
    } const cases[] = {
        {"12345", 12345},    {"  4242 \n", 4242}, {"\t77", 77},  {"12 trailing", 12},
        {"", 0},             {"pid", 0},          {"-5", 0},     {"0", 0},
        {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999999999999", 0},
    };
    // 2147483647 is the largest accepted value; 2147483648 and longer numbers give 0 instead of
    // wrapping around.
    for (const Case &c : cases)
        EXPECT_EQ(platform::shellProcessId(c.line), c.pid) << c.line.constData();
}

// --- hdiutil ---

namespace {

// Wraps an images value into a whole plist with the other top-level keys around it, so the parser
// must find "images" among them.
QByteArray hdiutilInfo(const QByteArray &images)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>framework</key>\n\t<string>671.140.2</string>\n"
           "\t<key>images</key>\n"
           + images
           + "\n\t<key>revision</key>\n\t<string>14.1</string>\n"
             "\t<key>vendor</key>\n\t<string>Apple</string>\n"
             "</dict>\n</plist>\n";
}

// One image dictionary with the usual keys; the given entities become its system-entities value.
QByteArray image(const QByteArray &entities, const QByteArray &path = "/Users/me/Downloads/Tindrel.dmg")
{
    return "<dict><key>autodiskmount</key><true/><key>blockcount</key><integer>81920</integer>"
           "<key>image-alias</key><data>AAAAAAGOAAIAAAxNYWNpbnRvc2ggSEQ=</data>"
           "<key>image-path</key><string>"
           + path
           + "</string><key>removable</key><false/><key>writeable</key><false/>"
             "<key>system-entities</key>"
           + entities + "</dict>";
}

// One entity dictionary; a mount point is added only when one is given, as for slices that are
// mounted.
QByteArray entity(const QByteArray &dev, const QByteArray &mount = {})
{
    QByteArray e = "<dict><key>content-hint</key><string>Apple_HFS</string><key>dev-entry</key><string>" + dev
                   + "</string><key>potentially-mountable</key><true/>";
    if (!mount.isEmpty())
        e += "<key>mount-point</key><string>" + mount + "</string>";
    return e + "</dict>";
}

} // namespace

TEST(AppMoverHdiutil, FindsTheDeviceAmongTheAttachedImages)
{
    // Two attached images, each with a whole-disk entry and a mounted slice; the "&amp;" in one
    // mount point must pass through the XML parser.
    const QByteArray two = "<array>" + image("<array>" + entity("/dev/disk4") + entity("/dev/disk4s1", "/Volumes/Other") + "</array>")
                           + image("<array>" + entity("/dev/disk5") + entity("/dev/disk5s1", "/Volumes/Tindrel &amp; Co") + "</array>")
                           + "</array>";
    const QByteArray wellFormed = hdiutilInfo(two);
    // Matches are exact, so "/dev/disk5s" finds nothing; a malformed element before a match ends
    // the search with nothing found, while a match already found before a malformed image is kept.
    struct Case {
        const char *name;
        QByteArray plist;
        QString device;
        QString found;
    } const cases[] = {
        {"second image", wellFormed, QStringLiteral("/dev/disk5s1"), QStringLiteral("/dev/disk5s1")},
        {"first image", wellFormed, QStringLiteral("/dev/disk4s1"), QStringLiteral("/dev/disk4s1")},
        {"whole disk entry", wellFormed, QStringLiteral("/dev/disk5"), QStringLiteral("/dev/disk5")},
        {"not attached", wellFormed, QStringLiteral("/dev/disk6s1"), QString()},
        {"prefix only", wellFormed, QStringLiteral("/dev/disk5s"), QString()},
        {"empty device", wellFormed, QString(), QString()},
        {"no images", hdiutilInfo("<array/>"), QStringLiteral("/dev/disk5s1"), QString()},
        {"images not an array", hdiutilInfo("<dict/>"), QStringLiteral("/dev/disk5s1"), QString()},
        {"image not a dict", hdiutilInfo("<array><string>x</string>" + image("<array>" + entity("/dev/disk5s1") + "</array>") + "</array>"),
         QStringLiteral("/dev/disk5s1"), QString()},
        {"entities missing", hdiutilInfo("<array><dict/>" + image("<array>" + entity("/dev/disk5s1") + "</array>") + "</array>"),
         QStringLiteral("/dev/disk5s1"), QString()},
        {"entity without dev-entry before the match",
         hdiutilInfo("<array>" + image("<array><dict><key>x</key><string>y</string></dict>" + entity("/dev/disk5s1") + "</array>") + "</array>"),
         QStringLiteral("/dev/disk5s1"), QString()},
        {"dev-entry not a string", hdiutilInfo("<array>" + image("<array><dict><key>dev-entry</key><integer>5</integer></dict></array>") + "</array>"),
         QStringLiteral("5"), QString()},
        {"match before a malformed image",
         hdiutilInfo("<array>" + image("<array>" + entity("/dev/disk5s1") + "</array>") + "<string>x</string></array>"),
         QStringLiteral("/dev/disk5s1"), QStringLiteral("/dev/disk5s1")},
        {"root not a dict", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", QStringLiteral("/dev/disk5s1"), QString()},
        {"not a plist", "<html><body>/dev/disk5s1</body></html>", QStringLiteral("/dev/disk5s1"), QString()},
        {"truncated", wellFormed.left(wellFormed.size() / 2), QStringLiteral("/dev/disk4s1"), QString()},
        {"garbage", QByteArray("\x00\xff\xfe<<<", 6), QStringLiteral("/dev/disk4s1"), QString()},
        {"empty output", QByteArray(), QStringLiteral("/dev/disk4s1"), QString()},
    };
    // Truncated, non-plist, garbage and empty output all give an empty device rather than a
    // partial match.
    for (const Case &c : cases)
        EXPECT_EQ(AppMover::findDiskImageDevice(c.plist, c.device), c.found) << c.name;
}

TEST(AppMoverHdiutil, HostileOutputIsRejectedWithoutHarm)
{
    // Deep nesting ends the parse instead of the stack.
    QByteArray deep;
    // A hundred thousand nested arrays must end in an empty result, not deep recursion.
    for (int i = 0; i < 100000; ++i)
        deep += "<array>";
    EXPECT_TRUE(AppMover::findDiskImageDevice(hdiutilInfo(deep), QStringLiteral("/dev/disk4s1")).isEmpty());

    // Entity expansion stays bounded.
    QByteArray bomb = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"/dev/disk4s1\">"
                      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
                      "<plist><dict><key>images</key><array><dict><key>system-entities</key><array><dict>"
                      "<key>dev-entry</key><string>&g;</string></dict></array></dict></array></dict></plist>";
    // Each entity level repeats the previous one ten times, so &g; would expand to a million
    // copies of the device string; the lookup must still come back empty.
    EXPECT_TRUE(AppMover::findDiskImageDevice(bomb, QStringLiteral("/dev/disk4s1")).isEmpty());

    // Oversized output is not parsed at all.
    QByteArray huge = hdiutilInfo("<array>" + image("<array>" + entity("/dev/disk4s1") + "</array>") + "</array>");
    // About 17 MiB of padding follows a valid plist that does hold the device, so the empty result
    // shows that size alone causes the rejection.
    huge.append(QByteArray(17 * 1024 * 1024, ' '));
    EXPECT_TRUE(AppMover::findDiskImageDevice(huge, QStringLiteral("/dev/disk4s1")).isEmpty());
}

// --- Decisions on the stored settings ---

TEST(AppMoverSettings, DeclineHoldsForOneVersionAtOnePlace)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    const QString path = QStringLiteral("/Users/me/Downloads/Tindrel.app");
    EXPECT_FALSE(AppMover::isMoveDeclined(settings, QStringLiteral("1.0"), path));
    // With nothing stored, even an empty version and empty path do not count as a decline.
    EXPECT_FALSE(AppMover::isMoveDeclined(settings, QString(), QString())) << "nothing stored is no decline";

    // Storing a decline writes version and path under the AppMover group, as the two lookups that
    // follow check.
    AppMover::setIgnoreMove(settings, QStringLiteral("1.0"), path);
    EXPECT_EQ(settings.value(QStringLiteral("AppMover/ignoreVersion")).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(settings.value(QStringLiteral("AppMover/ignorePath")).toString(), path);
    struct Case {
        const char *version;
        const char *path;
        bool declined;
    } const cases[] = {
        {"1.0", "/Users/me/Downloads/Tindrel.app", true},
        {"1.1", "/Users/me/Downloads/Tindrel.app", false},
        {"1.0", "/Users/me/Desktop/Tindrel.app", false},
        {"1.0", "/Users/me/Downloads/Tindrel.app/", false},
    };
    // A decline holds only when version and path both match exactly; a trailing slash counts as
    // another place.
    for (const Case &c : cases)
        EXPECT_EQ(AppMover::isMoveDeclined(settings, QString::fromUtf8(c.version), QString::fromUtf8(c.path)), c.declined)
            << c.version << " " << c.path;
}

TEST(AppMoverSettings, DetachOnlyOnTheRelaunchSoonAfterAMoveFromAnImage)
{
    QTemporaryDir dir;
    const QString dest = QStringLiteral("/Applications/Tindrel.app");
    // A fixed moment keeps the time offsets in the cases exact.
    const QDateTime moved(QDate(2024, 5, 1), QTime(12, 0, 0));
    // A device comes back only for the same bundle, a recorded device and at most 20 seconds after
    // the move; 21 seconds gives nothing, while a clock set earlier still detaches, so only the
    // upper bound is checked.
    struct Case {
        const char *name;
        QString movedTo;
        QString device;
        bool recorded;
        int secondsLater;
        QString bundle;
        QString detach;
    } const cases[] = {
        {"relaunch at once", dest, QStringLiteral("/dev/disk4s1"), true, 1, dest, QStringLiteral("/dev/disk4s1")},
        {"at 20 seconds", dest, QStringLiteral("/dev/disk4s1"), true, 20, dest, QStringLiteral("/dev/disk4s1")},
        {"after 21 seconds", dest, QStringLiteral("/dev/disk4s1"), true, 21, dest, QString()},
        {"clock earlier", dest, QStringLiteral("/dev/disk4s1"), true, -60, dest, QStringLiteral("/dev/disk4s1")},
        {"not from an image", dest, QString(), true, 1, dest, QString()},
        {"another copy starts", dest, QStringLiteral("/dev/disk4s1"), true, 1, QStringLiteral("/Users/me/Applications/Tindrel.app"), QString()},
        {"nothing recorded", QString(), QString(), false, 1, dest, QString()},
    };
    for (const Case &c : cases) {
        // Each case gets its own file so no record carries over between cases.
        QSettings settings(dir.filePath(QString::fromUtf8(c.name) + QStringLiteral(".ini")), QSettings::IniFormat);
        if (c.recorded)
            AppMover::movedTo(settings, c.movedTo, c.device, moved);
        EXPECT_EQ(AppMover::deviceToDetach(settings, c.bundle, moved.addSecs(c.secondsLater)), c.detach) << c.name;
    }

    // The record survives a new settings object on the same store, as the relaunched copy reads it.
    const QString file = dir.filePath(QStringLiteral("roundtrip.ini"));
    {
        // The scope ends this QSettings object so its record is written before a second object
        // reads the same file, as a relaunched copy would.
        QSettings settings(file, QSettings::IniFormat);
        AppMover::movedTo(settings, QStringLiteral("/Applications/It's Tindrel.app"), QStringLiteral("/dev/disk9s1"), moved);
    }
    QSettings reread(file, QSettings::IniFormat);
    EXPECT_EQ(AppMover::deviceToDetach(reread, QStringLiteral("/Applications/It's Tindrel.app"), moved.addSecs(5)),
              QStringLiteral("/dev/disk9s1"));
}

// --- Destination and the plain copy ---

TEST(AppMoverCopy, DestinationPrefersAnExistingCopy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Local and user folders; AppsLink is a symbolic link to the local one.
    const QString local = dir.filePath(QStringLiteral("Applications"));
    const QString user = dir.filePath(QStringLiteral("home/Applications"));
    const QString linkToLocal = dir.filePath(QStringLiteral("AppsLink"));
    QDir().mkpath(local);
    QFile::link(local, linkToLocal);
    const QString bundle = QStringLiteral("Tindrel.app");

    // No user folder: the local one.
    auto d = AppMover::chooseDestination(false, linkToLocal, user, bundle);
    // The returned folder is the resolved local folder, not the link that was passed in.
    EXPECT_EQ(d.folder, local) << "symbolic links resolved";
    EXPECT_FALSE(d.userOwn);
    // Asked for the user's folder: it, even before it exists.
    d = AppMover::chooseDestination(true, local, user, bundle);
    EXPECT_EQ(d.folder, user);
    EXPECT_TRUE(d.userOwn);
    // A user folder without applications is no candidate, even when it holds the copy's name.
    QDir().mkpath(user + QStringLiteral("/Tindrel"));
    d = AppMover::chooseDestination(false, local, user, QStringLiteral("Tindrel"));
    EXPECT_EQ(d.folder, local);
    // A user folder with applications and the copy, while the local one has none: the user's.
    QDir().mkpath(user + QStringLiteral("/Other.app"));
    QDir().mkpath(user + QStringLiteral("/Tindrel.app"));
    // The user folder now holds Other.app and Tindrel.app while the local one is empty, so the
    // existing copy wins.
    d = AppMover::chooseDestination(false, local, user, bundle);
    EXPECT_EQ(d.folder, user);
    EXPECT_TRUE(d.userOwn);
    // Both hold a copy: the local folder comes first.
    QDir().mkpath(local + QStringLiteral("/Tindrel.app"));
    // With a copy in both, the local folder is preferred; with a copy in neither, it is chosen
    // too.
    d = AppMover::chooseDestination(false, local, user, bundle);
    EXPECT_EQ(d.folder, local);
    EXPECT_FALSE(d.userOwn);
    // Neither holds it: the local folder.
    d = AppMover::chooseDestination(false, local, user, QStringLiteral("Nothing.app"));
    EXPECT_EQ(d.folder, local);
    EXPECT_FALSE(d.userOwn);
}

class AppMoverPlainCopy : public ::testing::Test
{
protected:
    // Runs once before the suite's tests so every test here trashes into the temporary home.
    static void SetUpTestSuite() { fixtures::useTemporaryHome(); }

    // The trash that QFile::moveToTrash uses for files under the temporary home.
    static QString trashFiles()
    {
        // The files folder of the Trash under the generic data location, where trashed bundles
        // land under their own names.
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files");
    }
};

TEST_F(AppMoverPlainCopy, InstallsAndReplacesThroughASibling)
{
    // Created under the temporary home so the bundles and the Trash share the same home.
    QTemporaryDir dir(QDir::homePath() + QStringLiteral("/copy-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString from = dir.filePath(QStringLiteral("Downloads/It's Tindrel.app"));
    const QString apps = dir.filePath(QStringLiteral("Applications"));
    const QString dest = apps + QStringLiteral("/It's Tindrel.app");
    makeBundle(from, "new");
    QDir().mkpath(apps);

    QString error;
    bool copyFailed = false;
    // installCopy reports success, an error text and whether the copy step itself failed.
    ASSERT_TRUE(AppMover::installCopy(from, dest, &error, &copyFailed)) << qPrintable(error);
    EXPECT_EQ(marker(dest), QByteArray("new"));
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Contents/current")).isSymLink());
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Contents/MacOS/Tindrel")).isExecutable());
    EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());

    // An installed copy goes to the Trash only once the new one is complete.
    QDir(dest).removeRecursively();
    makeBundle(dest, "old");
    // A stale staging sibling without a retired one; the install must still succeed and leave
    // nothing hidden.
    makeBundle(AppMover::stagingPath(dest), "stale");
    ASSERT_TRUE(AppMover::installCopy(from, dest, &error, &copyFailed)) << qPrintable(error);
    EXPECT_EQ(marker(dest), QByteArray("new"));
    EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());
    // The old install ends in the Trash under its own name, which proves it was moved there, not
    // deleted.
    EXPECT_EQ(marker(trashFiles() + QStringLiteral("/It's Tindrel.app")), QByteArray("old"));
}

TEST_F(AppMoverPlainCopy, AFailedCopyOrTrashLeavesTheInstalledApplication)
{
    QTemporaryDir dir(QDir::homePath() + QStringLiteral("/fail-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString apps = dir.filePath(QStringLiteral("Applications"));
    const QString dest = apps + QStringLiteral("/Tindrel.app");
    makeBundle(dest, "old");

    // The copy fails: nothing installed is touched, the caller may retry elsewhere.
    QString error;
    bool copyFailed = false;
    // A missing source fails at the copy step, so copyFailed is set and the error names the
    // destination.
    EXPECT_FALSE(AppMover::installCopy(dir.filePath(QStringLiteral("gone/Tindrel.app")), dest, &error, &copyFailed));
    EXPECT_TRUE(copyFailed);
    EXPECT_EQ(error, QStringLiteral("Could not copy myself to '%1'").arg(dest));
    EXPECT_EQ(marker(dest), QByteArray("old"));
    EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());

    // The old copy cannot be trashed (the Trash is blocked by a file): the staged copy is dropped.
    const QString from = dir.filePath(QStringLiteral("Volume/Tindrel.app"));
    makeBundle(from, "new");
    // The Trash folder is parked under another name and a plain file takes its place, so nothing
    // can be trashed there.
    const QString trash = QFileInfo(trashFiles()).path();
    const QString parked = trash + QStringLiteral(".parked");
    QDir().mkpath(QFileInfo(trash).path());
    QDir().rename(trash, parked);
    ASSERT_TRUE(fixtures::writeFile(trash, "not a folder"));
    // The copy itself succeeds, so this failure comes from trashing the old install, and the
    // staged copy must be dropped.
    EXPECT_FALSE(AppMover::installCopy(from, dest, &error, &copyFailed));
    // The real Trash is restored right after the call so later tests see a working one whatever
    // the checks below report.
    QFile::remove(trash);
    QDir().rename(parked, trash);
    // copyFailed stays false to tell a trash failure apart from a copy failure, and the error
    // names the bundle.
    EXPECT_FALSE(copyFailed);
    EXPECT_EQ(error, QStringLiteral("Failed to trash 'Tindrel.app'"));
    EXPECT_EQ(marker(dest), QByteArray("old"));
    // A relative "files" folder in the working directory would show that trashing fell back to a
    // relative path.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("files/Tindrel.app"))))
        << "nothing trashed into the working directory";
    EXPECT_TRUE(hiddenLeftovers(apps).isEmpty());
}

// --- This platform ---

TEST_F(AppMoverPlainCopy, NotABundleHereSoNothingHappens)
{
    // The test binary is not inside a bundle, so there is no bundle path and every move entry
    // point returns false.
    EXPECT_TRUE(AppMover::originalBundlePath().isEmpty());
    EXPECT_FALSE(AppMover::isMoveRequired());
    EXPECT_FALSE(AppMover::isRunningFromDiskImage());
    EXPECT_FALSE(AppMover::moveToApplications(false));
    EXPECT_FALSE(AppMover::moveToApplications(true));
    EXPECT_FALSE(AppMover::moveToApplicationsIfNecessary());
    // None of those calls may open a window or leave a top-level widget behind.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "no dialog, no alert";
    QSettings settings;
    // The entry points above must not have written any AppMover record to the default store.
    EXPECT_TRUE(settings.childGroups().filter(QStringLiteral("AppMover")).isEmpty());

    // The default store holds the records under the group "AppMover", with the time of the move.
    const QDateTime beforeMove = QDateTime::currentDateTime();
    // These overloads write to the default store and take the current time themselves, so the
    // stored time must lie between the two readings.
    AppMover::movedTo(QStringLiteral("/Applications/Tindrel.app"), QStringLiteral("/dev/disk4s1"));
    const QDateTime afterMove = QDateTime::currentDateTime();
    AppMover::setIgnoreMove();
    settings.sync();
    settings.beginGroup(QStringLiteral("AppMover"));
    EXPECT_EQ(settings.value(QStringLiteral("movedTo")).toString(), QStringLiteral("/Applications/Tindrel.app"));
    EXPECT_EQ(settings.value(QStringLiteral("imageDevice")).toString(), QStringLiteral("/dev/disk4s1"));
    const QDateTime movedAt = settings.value(QStringLiteral("timestamp")).toDateTime();
    EXPECT_TRUE(beforeMove <= movedAt && movedAt <= afterMove)
        << qPrintable(movedAt.toString(Qt::ISODateWithMs)) << " is not between " << qPrintable(beforeMove.toString(Qt::ISODateWithMs))
        << " and " << qPrintable(afterMove.toString(Qt::ISODateWithMs));
    // The stored version is the application version set in main.
    EXPECT_EQ(settings.value(QStringLiteral("ignoreVersion")).toString(), QCoreApplication::applicationVersion());
    EXPECT_TRUE(settings.contains(QStringLiteral("ignorePath")));
    settings.endGroup();
    // The group is removed so a repeated run starts from an empty store.
    settings.remove(QStringLiteral("AppMover"));
}

// --- The dialog ---

TEST(AppMoverDialog, TextsFollowTheDestination)
{
    // Name and icon are set first because createDialog uses them; the null icon keeps the icon
    // label out.
    AppMover::setAppName(QStringLiteral("Tindrel"));
    AppMover::setAppIcon(QIcon());
    // The first option switches to the home-folder title; the third adds the Downloads line, and
    // the second replaces it with the administrator note.
    struct Case {
        AppMover::DialogOptions options;
        QString title;
        QString text;
    } const cases[] = {
        {{false, false, false}, QStringLiteral("Move to Applications folder?"),
         QStringLiteral("I can move myself to the Applications folder if you'd like.")},
        {{false, false, true}, QStringLiteral("Move to Applications folder?"),
         QStringLiteral("I can move myself to the Applications folder if you'd like.\nThis will keep your Downloads folder uncluttered.")},
        {{false, true, true}, QStringLiteral("Move to Applications folder?"),
         QStringLiteral("I can move myself to the Applications folder if you'd like.\nNote that this will require an administrator password.")},
        {{true, false, false}, QStringLiteral("Move to Applications folder in your Home folder?"),
         QStringLiteral("I can move myself to the Applications folder if you'd like.")},
    };
    for (const Case &c : cases) {
        // createDialog hands over a new dialog that the unique_ptr deletes at the end of each
        // case.
        std::unique_ptr<QDialog> dialog(AppMover::createDialog(c.options));
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(), c.title);
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("textLabel"))->text(), c.text);
        // The window title is the application name set above, whatever the options.
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tindrel"));
    }
}

TEST(AppMoverDialog, LayoutButtonsAndAnswers)
{
    // A 128 by 128 icon that the dialog must show in a 64 by 64 label.
    QImage logo(128, 128, QImage::Format_ARGB32);
    logo.fill(QColor(40, 120, 200));
    AppMover::setAppIcon(QIcon(QPixmap::fromImage(logo)));
    AppMover::setAppName(QStringLiteral("Tindrel"));

    for (const bool accept : {true, false}) {
        std::unique_ptr<QDialog> dialog(AppMover::createDialog({false, false, true}));
        const Qt::WindowFlags flags = dialog->windowFlags();
        // Title bar only: no close, minimise or maximise button, so the dialog is answered through
        // its buttons.
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

        auto *title = dialog->findChild<QLabel *>(QStringLiteral("titleLabel"));
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("textLabel"));
        auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("dontAskCheckBox"));
        auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        auto *icon = dialog->findChild<QLabel *>(QStringLiteral("iconLabel"));
        ASSERT_TRUE(title && text && box && buttons && icon);
        EXPECT_EQ(title->font().weight(), QFont::Bold);
        // The check box text is two points smaller than the dialog font.
        EXPECT_DOUBLE_EQ(box->font().pointSizeF(), dialog->font().pointSizeF() - 2);
        EXPECT_EQ(box->text(), QStringLiteral("Do not show this message again"));
        // Tab focus only, so the check box and button box take focus from the keyboard, not from a
        // click.
        EXPECT_EQ(box->focusPolicy(), Qt::TabFocus);
        EXPECT_EQ(buttons->focusPolicy(), Qt::TabFocus);
        EXPECT_EQ(icon->size(), QSize(64, 64));
        EXPECT_FALSE(icon->pixmap().isNull());
        QPushButton *yes = buttons->button(QDialogButtonBox::Yes);
        QPushButton *no = buttons->button(QDialogButtonBox::No);
        EXPECT_EQ(yes->text(), QStringLiteral("Move to Applications Folder"));
        EXPECT_EQ(no->text(), QStringLiteral("Do Not Move"));

        // Showing and processing events lets the layout place the widgets before their positions
        // are read.
        dialog->show();
        dialog->activateWindow();
        QCoreApplication::processEvents();
        // The icon stands left of the texts, the buttons below them.
        const QPoint iconPos = icon->mapTo(dialog.get(), QPoint());
        const QPoint titlePos = title->mapTo(dialog.get(), QPoint());
        // The icon's right edge must not pass the title's left edge; the +1 turns the strict
        // comparison into "at most".
        EXPECT_LT(iconPos.x() + 64, titlePos.x() + 1);
        EXPECT_GT(buttons->mapTo(dialog.get(), QPoint()).y(), box->mapTo(dialog.get(), QPoint()).y());
        // Focus starts on the button box or one of its buttons.
        EXPECT_TRUE(dialog->focusWidget() == buttons || buttons->isAncestorOf(dialog->focusWidget()));

        // When the environment names a folder, the accepted pass saves a picture of the dialog
        // there.
        if (const QByteArray shots = qgetenv("TINDREL_SCREENSHOT_DIR"); !shots.isEmpty() && accept)
            dialog->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/appmover-dialog.png"));

        // The check box keeps its state after either button, so the caller can read it once the
        // dialog has closed.
        box->setChecked(true);
        (accept ? yes : no)->click();
        EXPECT_EQ(dialog->result(), accept ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_TRUE(box->isChecked());
    }

    // Without an icon the texts stand alone.
    AppMover::setAppIcon(QIcon());
    // Default options and a null icon give a dialog with no icon label at all.
    std::unique_ptr<QDialog> plain(AppMover::createDialog({}));
    EXPECT_EQ(plain->findChild<QLabel *>(QStringLiteral("iconLabel")), nullptr);
}

// The dialog needs QApplication; the shared test main builds a QGuiApplication.
int main(int argc, char **argv)
{
    // The offscreen platform is used unless one is already chosen, so widgets can be created
    // without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Test mode moves the standard locations, and so the default settings and Trash paths, away
    // from the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // QApplication is built before gtest reads the arguments; organisation, name and version feed
    // the default QSettings and the stored ignore version.
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationName(QStringLiteral("TindrelTests"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
