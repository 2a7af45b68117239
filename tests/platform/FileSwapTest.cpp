/*
 * Exercises the platform's entry swap, rename without replacing, and extended-attribute calls on
 * real files in a temporary directory. The FileSwap fixture fails the test at setup when that
 * directory could not be made. writeText and readText go through QFile. readText's marker lets a
 * missing file fail any comparison against expected contents. Failures are checked both through
 * the Failed result and through the errno value the call leaves, so errno is cleared before each
 * such call.
 */
#include "platform/FileAttribute.h"
#include "platform/FileSwap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// An ASSERT here ends only this helper, not the calling test, which then goes on with a file that
// may be short or missing.
void writeText(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray readText(const QString &path)
{
    QFile f(path);
    // Returns "<missing>" when the file cannot be opened, so a vanished entry never equals an
    // expected content such as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class FileSwap : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(FileSwap, EntriesChangePlaces)
{
    // After the first swap a holds "second" and b "first". Then link points at b. Swapping a with
    // link moves the link itself to a, still pointing at b, and moves a's regular file, holding
    // "second", to link.
    const QString a = dir.filePath("a"), b = dir.filePath("b"), link = dir.filePath("link");
    writeText(a, "first");
    writeText(b, "second");
    ASSERT_EQ(platform::swapEntries(a, b), platform::SwapResult::Done);
    EXPECT_EQ(readText(a), "second");
    EXPECT_EQ(readText(b), "first");

    // A link changes place as itself, not the file it names.
    ASSERT_TRUE(QFile::link(b, link));
    ASSERT_EQ(platform::swapEntries(a, link), platform::SwapResult::Done);
    EXPECT_EQ(QFile::symLinkTarget(a), b);
    EXPECT_EQ(readText(link), "second");

    // Cleared first, so the ENOENT seen below can only come from this swap with a path that does
    // not exist.
    errno = 0;
    EXPECT_EQ(platform::swapEntries(a, dir.filePath("missing")), platform::SwapResult::Failed);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSwap, RenameKeepsWhatStandsAtTheTarget)
{
    const QString from = dir.filePath("from"), taken = dir.filePath("taken"), dangling = dir.filePath("dangling");
    writeText(from, "new");
    writeText(taken, "theirs");
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dangling));
    // Both a regular file and a dangling link must count as taken. The link's target is absent, so
    // only the link entry itself occupies that name.
    for (const QString &target : {taken, dangling}) {
        SCOPED_TRACE(target.toStdString());
        errno = 0;
        EXPECT_EQ(platform::renameWithoutReplacing(from, target), platform::SwapResult::Failed);
        EXPECT_EQ(errno, EEXIST);
        // A refused rename leaves the source in place with its content.
        EXPECT_EQ(readText(from), "new");
    }
    EXPECT_EQ(readText(taken), "theirs");
    EXPECT_EQ(QFile::symLinkTarget(dangling), dir.filePath("nowhere"));

    // A name that is free is taken, and the source name no longer exists.
    ASSERT_EQ(platform::renameWithoutReplacing(from, dir.filePath("free")), platform::SwapResult::Done);
    EXPECT_EQ(readText(dir.filePath("free")), "new");
    EXPECT_FALSE(QFile::exists(from));
}

TEST(FileAttribute, WrittenReadAndRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("file");
    writeText(path, "content");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QByteArray value;
    // A fresh file has no such attribute, so the first read reports Missing. If the file system
    // refuses user attributes, the test is skipped instead.
    const platform::AttributeResult first = platform::readFileAttribute(fd, "com.example.test", 64, &value);
    if (first == platform::AttributeResult::Unsupported) {
        ::close(fd);
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    EXPECT_EQ(first, platform::AttributeResult::Missing);

    ASSERT_EQ(platform::writeFileAttribute(fd, "com.example.test", "one"), platform::AttributeResult::Done);
    // The second write replaces the first, even though its value is longer.
    ASSERT_EQ(platform::writeFileAttribute(fd, "com.example.test", "a longer value"), platform::AttributeResult::Done);
    EXPECT_EQ(platform::readFileAttribute(fd, "com.example.test", 64, &value), platform::AttributeResult::Done);
    EXPECT_EQ(value, "a longer value");

    // Longer than asked for: refused whole, never cut.
    errno = 0;
    // The stored value is 14 bytes and the limit is 4. The read fails with ERANGE and leaves value
    // empty rather than holding a cut prefix.
    EXPECT_EQ(platform::readFileAttribute(fd, "com.example.test", 4, &value), platform::AttributeResult::Failed);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(value.isEmpty());
    ::close(fd);

    // A file system without user attributes.
    const int proc = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    EXPECT_EQ(platform::readFileAttribute(proc, "com.example.test", 64, &value), platform::AttributeResult::Unsupported);
    EXPECT_EQ(platform::writeFileAttribute(proc, "com.example.test", "x"), platform::AttributeResult::Unsupported);
    ::close(proc);
}
