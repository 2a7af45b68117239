#include "platform/UpdateInstall.h"

#include "Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(platform::replaceBundle(dir.filePath(QStringLiteral("missing.app")), installed, &error),
              platform::ReplaceResult::Failed);
    EXPECT_FALSE(error.isEmpty());

    const QString broken = dir.filePath(QStringLiteral("broken.app"));
    QDir().mkpath(broken + QStringLiteral("/Contents"));
    fixtures::writeFile(broken + QStringLiteral("/Contents/Info.plist"), "x");
    ASSERT_EQ(fixtures::runTool(QStringLiteral("mkfifo"), {broken + QStringLiteral("/Contents/pipe")}), 0);
    EXPECT_EQ(platform::replaceBundle(broken, installed, &error), platform::ReplaceResult::Failed);
    EXPECT_EQ(fixtures::readFile(installed + QStringLiteral("/Contents/MacOS/Tindrel")), QByteArray("old"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("Tindrel.app"), QStringLiteral("broken.app")}));
}

TEST(UpdateInstall, LinuxReportsThatNothingIsInstalledHere)
{
    QString error;
    QString mountPoint = QStringLiteral("x");
    EXPECT_TRUE(platform::runningBundlePath().isEmpty());
    EXPECT_FALSE(platform::isOnDiskImage(QStringLiteral("/Applications/Tindrel.app")));
    EXPECT_FALSE(platform::attachDiskImage(QStringLiteral("/tmp/T.dmg"), &mountPoint, &error));
    EXPECT_TRUE(mountPoint.isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("not installed on Linux"))) << error.toStdString();
    error.clear();
    EXPECT_FALSE(platform::verifyCodeSignature(QStringLiteral("/tmp/T.app"), &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(platform::openWithSystem(QStringLiteral("/tmp/T.dmg"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(platform::replaceBundleWithAuthorization(QStringLiteral("/a.app"), QStringLiteral("/b.app"), &error),
              platform::ReplaceResult::Failed);
}

} // namespace
