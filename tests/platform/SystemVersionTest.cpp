/*
 * Checks how platform::systemVersion reads VERSION_ID from an os-release file whose path the test
 * redirects, and how an override takes the place of that file. Each case rewrites one file and
 * compares the major, minor and product fields. The path and the override are reset at the end so
 * that later tests see the defaults.
 */
#include "platform/SystemVersion.h"

#include "Fixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SystemVersion, ReadsVersionIdFromOsRelease)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("os-release"));
    struct Case
    {
        const char *content;
        int major;
        int minor;
        const char *product;
    };
    // "22.04" gives 22 and 4, and a lone "12" gives minor 0. Either kind of quote and any
    // surrounding spaces are stripped. A missing or empty VERSION_ID gives -1 and an empty
    // product, while a non-numeric value keeps its text with -1 numbers.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", 12, 0, "12"},
        {"VERSION_ID=22.04\n", 22, 4, "22.04"},
        {"  VERSION_ID='14.5.1'  \n", 14, 5, "14.5.1"},
        {"NAME=Arch\nBUILD_ID=rolling\n", -1, -1, ""},
        {"VERSION_ID=\"\"\n", -1, -1, ""},
        {"VERSION_ID=\"bookworm\"\n", -1, -1, "bookworm"},
    };
    for (const Case &c : cases) {
        // The loop reuses one path, so failures are tagged with the file text.
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(fixtures::writeFile(path, QByteArray(c.content)));
        platform::setOsReleasePath(path);
        const platform::SystemVersion version = platform::systemVersion();
        EXPECT_EQ(version.majorVersion, c.major);
        EXPECT_EQ(version.minorVersion, c.minor);
        EXPECT_EQ(version.productVersion, QString::fromLatin1(c.product));
    }
    // A path that does not exist must also give -1 rather than the last case's result.
    platform::setOsReleasePath(dir.filePath(QStringLiteral("missing")));
    EXPECT_EQ(platform::systemVersion().majorVersion, -1);
    // An empty path restores the default location.
    platform::setOsReleasePath(QString());
}

TEST(SystemVersion, OverrideWinsAndNamesTheLinuxPlatform)
{
    platform::setSystemVersionOverride(platform::SystemVersion{14, 5, QStringLiteral("14.5")});
    EXPECT_EQ(platform::systemVersion().majorVersion, 14);
    EXPECT_EQ(platform::systemVersion().productVersion, QStringLiteral("14.5"));
    // Clearing the override makes later calls read the file again.
    platform::setSystemVersionOverride(std::nullopt);
    EXPECT_EQ(platform::systemName(), QStringLiteral("Linux"));
    // The platform text does not change with the version argument.
    EXPECT_EQ(platform::userAgentPlatform(QStringLiteral("12")), QStringLiteral("X11; Linux x86_64"));
}

} // namespace
