/*
 * Exercises platform::replaceBundle, which copies an incoming bundle folder over an installed one,
 * along with the other update calls on the Linux build. The tests build small bundles that hold an
 * executable, a relative link and nested folders. A successful replace must leave only the
 * installed copy, with the new content, modes and link texts. A failed copy must leave the old
 * bundle and nothing beside it. One test forks a child that gives up root, so that read-only
 * folders are checked as an ordinary user.
 */
#include "platform/UpdateInstall.h"

#include "Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The smallest bundle used here is an owner-executable binary plus Contents/current, a relative
// link to it. Building it this way exercises both mode copying and link copying. QFile::link
// writes the text as given, so the link resolves relative to Contents.
void makeBundle(const QString &path, const QByteArray &binary)
{
    QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
    fixtures::writeFile(path + QStringLiteral("/Contents/MacOS/Tindrel"), binary);
    QFile::setPermissions(path + QStringLiteral("/Contents/MacOS/Tindrel"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::link(QStringLiteral("MacOS/Tindrel"), path + QStringLiteral("/Contents/current"));
}

TEST(UpdateInstall, ReplacesTheBundleOnlyAfterACompleteCopy)
{
    QTemporaryDir dir;
    const QString installed = dir.filePath(QStringLiteral("Tindrel.app"));
    const QString incoming = dir.filePath(QStringLiteral("volume/Tindrel.app"));
    makeBundle(installed, "old");
    makeBundle(incoming, "new");

    QString error;
    // replaceBundle fills error on failure, and streaming it makes a failed assert show the
    // reason.
    ASSERT_EQ(platform::replaceBundle(incoming, installed, &error), platform::ReplaceResult::Replaced)
        << error.toStdString();
    EXPECT_EQ(fixtures::readFile(installed + QStringLiteral("/Contents/MacOS/Tindrel")), QByteArray("new"));
    EXPECT_TRUE(QFileInfo(installed + QStringLiteral("/Contents/MacOS/Tindrel")).isExecutable());
    EXPECT_TRUE(QFileInfo(installed + QStringLiteral("/Contents/current")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(incoming)); // the source stays where it is
    // No copies or old bundles are left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("Tindrel.app"), QStringLiteral("volume")}));
}

TEST(UpdateInstall, AFailedCopyLeavesTheInstalledBundle)
{
    QTemporaryDir dir;
    const QString installed = dir.filePath(QStringLiteral("Tindrel.app"));
    makeBundle(installed, "old");
    // A source that vanished, and one holding an entry that cannot be copied.
    QString error;
    // A source that does not exist must fail and fill the error text.
    EXPECT_EQ(platform::replaceBundle(dir.filePath(QStringLiteral("missing.app")), installed, &error),
              platform::ReplaceResult::Failed);
    EXPECT_FALSE(error.isEmpty());

    const QString broken = dir.filePath(QStringLiteral("broken.app"));
    QDir().mkpath(broken + QStringLiteral("/Contents"));
    fixtures::writeFile(broken + QStringLiteral("/Contents/Info.plist"), "x");
    // A named pipe is not a regular file or folder, so the copy fails partway through. The checks
    // below show that the installed binary still reads "old" and that no partial copy or
    // moved-aside bundle remains.
    ASSERT_EQ(fixtures::runTool(QStringLiteral("mkfifo"), {broken + QStringLiteral("/Contents/pipe")}), 0);
    EXPECT_EQ(platform::replaceBundle(broken, installed, &error), platform::ReplaceResult::Failed);
    EXPECT_EQ(fixtures::readFile(installed + QStringLiteral("/Contents/MacOS/Tindrel")), QByteArray("old"));
    // broken.app is listed only because the test made it; anything left behind by the replace
    // would add an entry.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("Tindrel.app"), QStringLiteral("broken.app")}));
}

TEST(UpdateInstall, LinuxReportsThatNothingIsInstalledHere)
{
    QString error;
    QString mountPoint = QStringLiteral("x");
    // On Linux there is no running bundle, and no path counts as a disk image.
    EXPECT_TRUE(platform::runningBundlePath().isEmpty());
    EXPECT_FALSE(platform::isOnDiskImage(QStringLiteral("/Applications/Tindrel.app")));
    // mountPoint starts non-empty to show that a failed attach clears it.
    EXPECT_FALSE(platform::attachDiskImage(QStringLiteral("/tmp/T.dmg"), &mountPoint, &error));
    EXPECT_TRUE(mountPoint.isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("not installed on Linux"))) << error.toStdString();
    error.clear();
    EXPECT_FALSE(platform::verifyCodeSignature(QStringLiteral("/tmp/T.app"), &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(platform::openWithSystem(QStringLiteral("/tmp/T.dmg"), &error));
    EXPECT_FALSE(error.isEmpty());
    // The authorization variant also reports Failed here.
    EXPECT_EQ(platform::replaceBundleWithAuthorization(QStringLiteral("/a.app"), QStringLiteral("/b.app"), &error),
              platform::ReplaceResult::Failed);
}

// The text of a symbolic link as it is written.
QByteArray linkText(const QString &path)
{
    // readlink does not add a terminator and returns the byte count, so the array is built from
    // exactly n bytes. An error (-1) gives an empty array.
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
}

bool makeLink(const QByteArray &text, const QString &path)
{
    return ::symlink(text.constData(), QFile::encodeName(path).constData()) == 0;
}

int modeOf(const QString &path)
{
    struct stat st {};
    // lstat gives the link's own mode rather than its target's. The mask keeps the permission bits
    // plus setuid, setgid and sticky, and -1 means lstat failed.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST(UpdateInstall, LinksAreCopiedAsWritten)
{
    QTemporaryDir dir;
    const QString installed = dir.filePath(QStringLiteral("Tindrel.app"));
    const QString incoming = dir.filePath(QStringLiteral("volume/Tindrel.app"));
    makeBundle(installed, "old");
    makeBundle(incoming, "new");
    // These cover a link to a sibling, a dangling link, an absolute link and a link to a folder.
    // Each must be recreated with the same text, not resolved or rewritten.
    ASSERT_TRUE(makeLink("Tindrel", incoming + QStringLiteral("/Contents/MacOS/alias")));
    ASSERT_TRUE(makeLink("../../Frameworks/missing.dylib", incoming + QStringLiteral("/Contents/MacOS/dangling")));
    ASSERT_TRUE(makeLink("/usr/share/absolute", incoming + QStringLiteral("/Contents/absolute")));
    ASSERT_TRUE(makeLink("MacOS", incoming + QStringLiteral("/Contents/folder")));

    QString error;
    ASSERT_EQ(platform::replaceBundle(incoming, installed, &error), platform::ReplaceResult::Replaced)
        << error.toStdString();
    EXPECT_EQ(linkText(installed + QStringLiteral("/Contents/current")), QByteArray("MacOS/Tindrel"));
    EXPECT_EQ(linkText(installed + QStringLiteral("/Contents/MacOS/alias")), QByteArray("Tindrel"));
    EXPECT_EQ(linkText(installed + QStringLiteral("/Contents/MacOS/dangling")), QByteArray("../../Frameworks/missing.dylib"));
    EXPECT_EQ(linkText(installed + QStringLiteral("/Contents/absolute")), QByteArray("/usr/share/absolute"));
    EXPECT_EQ(linkText(installed + QStringLiteral("/Contents/folder")), QByteArray("MacOS"));
    // The links lead into the installed bundle, not back into the source.
    EXPECT_EQ(fixtures::readFile(installed + QStringLiteral("/Contents/current")), QByteArray("new"));
    // Deleting the source shows that the folder link resolves inside the installed bundle.
    QDir(dir.filePath(QStringLiteral("volume"))).removeRecursively();
    EXPECT_EQ(fixtures::readFile(installed + QStringLiteral("/Contents/folder/Tindrel")), QByteArray("new"));
}

// Copies a bundle whose folders are read-only (0555), twice over the installed one. Runs as the
// user who owns root; an error text, empty on success.
std::string copyReadOnlyBundle(const QString &root)
{
    const QString installed = root + QStringLiteral("/Tindrel.app");
    const QString incoming = root + QStringLiteral("/volume/Tindrel.app");
    makeBundle(installed, "old");
    makeBundle(incoming, "new");
    QDir().mkpath(incoming + QStringLiteral("/Contents/Resources/en.lproj"));
    fixtures::writeFile(incoming + QStringLiteral("/Contents/Resources/en.lproj/Strings.txt"), "text");
    // The folders become 0555 only after they are filled, so the copy must create their contents
    // and still end with the read-only modes.
    for (const char *folder : {"/Contents/Resources/en.lproj", "/Contents/Resources", "/Contents/MacOS"}) {
        if (::chmod(QFile::encodeName(incoming + QLatin1String(folder)).constData(), 0555) != 0)
            return "chmod failed";
    }
    // The second round replaces a bundle whose folders are already read-only, so removing the
    // replaced bundle must cope with folders the owner cannot write.
    for (int round = 0; round < 2; ++round) {
        QString error;
        if (platform::replaceBundle(incoming, installed, &error) != platform::ReplaceResult::Replaced)
            return "round " + std::to_string(round) + ": " + error.toStdString();
        if (fixtures::readFile(installed + QStringLiteral("/Contents/Resources/en.lproj/Strings.txt")) != "text"
            || fixtures::readFile(installed + QStringLiteral("/Contents/MacOS/Tindrel")) != "new")
            return "round " + std::to_string(round) + ": contents differ";
        for (const char *folder : {"/Contents/Resources/en.lproj", "/Contents/Resources", "/Contents/MacOS"}) {
            // Each copied folder must keep mode 0555 exactly.
            if (modeOf(installed + QLatin1String(folder)) != 0555)
                return "round " + std::to_string(round) + ": mode of " + folder + " is " + std::to_string(modeOf(installed + QLatin1String(folder)));
        }
        // Neither the copy nor the replaced bundle is left beside it.
        const QStringList entries = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        // QDir::Hidden is included so that dot-named temporary folders would also show up.
        if (entries != QStringList{QStringLiteral("Tindrel.app"), QStringLiteral("volume")})
            return "round " + std::to_string(round) + ": left beside it: " + entries.join(QLatin1Char(' ')).toStdString();
    }
    return {};
}

TEST(UpdateInstall, ReadOnlyFoldersAreCopiedByAnOrdinaryUser)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A non-root user already has permissions enforced, so the copy runs in this process.
    if (::geteuid() != 0) {
        const std::string failure = copyReadOnlyBundle(dir.path());
        EXPECT_TRUE(failure.empty()) << failure;
        return;
    }
    // As root every mode is writable: the copy runs in a child that has become "nobody".
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "running as root and there is no user \"nobody\" to become";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The child, running as nobody, must own the temporary folder to create and remove entries in
    // it.
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), uid, gid), 0);
    // Stdio is flushed before the fork so that buffered output is not written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgroups must run while still root, and setgid must come before setuid because the gid
        // cannot be changed once the uid is dropped. The geteuid check confirms that root is gone.
        // Exit code 3 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() == 0)
            ::_exit(3);
        const std::string failure = copyReadOnlyBundle(dir.path());
        if (!failure.empty())
            std::fprintf(stderr, "as nobody: %s\n", failure.c_str());
        ::_exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    // waitpid with WNOHANG is polled under qWaitFor so the event loop keeps running, for up to 60
    // s. ended holds the child's pid, or -1 on error.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; }, 60000));
    // A result other than pid means waitpid failed.
    ASSERT_EQ(ended, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy failed (see above), 3: the privileges could not be dropped";
}

} // namespace
