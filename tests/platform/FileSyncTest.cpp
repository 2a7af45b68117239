/*
 * Checks that file contents and directory entries can be flushed to storage, and that a bad
 * descriptor or a missing folder yields false. It also checks that creating a no-idle-sleep
 * assertion and releasing it never fails, even when released twice or with the id 0.
 */
#include "platform/FileSync.h"
#include "platform/PowerAssertion.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(FileSync, FlushesFilesAndDirectories)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile f(dir.filePath(QStringLiteral("a.bin")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write("data", 4), 4);
    ASSERT_TRUE(f.flush());
    EXPECT_TRUE(platform::syncFileToStorage(f.handle()));
    f.close();
    EXPECT_TRUE(platform::syncDirectory(dir.path()));
}

TEST(FileSync, ReportsFailure)
{
    EXPECT_FALSE(platform::syncFileToStorage(-1));
    EXPECT_FALSE(platform::syncDirectory(QStringLiteral("/nonexistent/folder/for/sure")));
}

// Without logind (as in CI) the assertion is simply not held; with it, it is held and released.
TEST(PowerAssertion, CreateAndReleaseNeverFail)
{
    const platform::PowerAssertionId id = platform::createNoIdleSleepAssertion(QStringLiteral("Image compression in progress"));
    platform::releasePowerAssertion(id);
    // A second release of the same id and a release of 0 must both be harmless.
    platform::releasePowerAssertion(id);
    platform::releasePowerAssertion(0);
    SUCCEED();
}
