// A source file swapped for a named pipe after a reader has looked at it: every metadata reader
// reads what it checked and opened, or refuses, and none blocks in open() on the pipe.

#include "codecs/ImageCodecs.h"
#include "Fixtures.h"
#include "HeifFixtures.h"
#include "UntrustedFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <stdio.h>
#include <sys/stat.h>

namespace {

// Armed in a child process only: after the given number of looks at the target path (stat, open,
// fopen), the pipe is renamed over the target, so the next look meets the pipe.
struct Swap
{
    char target[4096] = {};
    char pipe[4096] = {};
    int looksLeft = 0;
} g_swap;

void looked(const char *path)
{
    if (g_swap.looksLeft > 0 && std::strcmp(path, g_swap.target) == 0 && --g_swap.looksLeft == 0)
        ::rename(g_swap.pipe, g_swap.target);
}

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int openNext(const char *name, const char *path, int flags, va_list args)
{
    using Open = int (*)(const char *, int, ...);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    const int fd = next<Open>(name)(path, flags, mode);
    looked(path);
    return fd;
}

} // namespace

// Every look of the code under test at a path comes through these: the executable's definitions
// bind the static library's calls and the shared libraries'; the C library's own come next.
extern "C" int stat(const char *__restrict path, struct stat *__restrict buf) noexcept
{
    using Stat = int (*)(const char *__restrict, struct stat *__restrict);
    static const Stat real = next<Stat>("stat");
    const int rc = real(path, buf);
    looked(path);
    return rc;
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openNext("open", path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openNext("open64", path, flags, args);
    va_end(args);
    return fd;
}

namespace {

FILE *fopenNext(const char *name, const char *path, const char *mode)
{
    using Fopen = FILE *(*)(const char *, const char *);
    FILE *file = next<Fopen>(name)(path, mode);
    looked(path);
    return file;
}

} // namespace

extern "C" FILE *fopen(const char *__restrict path, const char *__restrict mode)
{
    return fopenNext("fopen", path, mode);
}

extern "C" FILE *fopen64(const char *__restrict path, const char *__restrict mode)
{
    return fopenNext("fopen64", path, mode);
}

namespace {

struct Reader
{
    const char *name;
    std::function<QByteArray(const QString &source, const QString &other)> read;
};

const QList<Reader> &readers()
{
    static const QList<Reader> list = {
        {"orientation", [](const QString &source, const QString &) {
             return QByteArray::number(ImageCodecs::readExifOrientation(source));
         }},
        {"blobs", [](const QString &source, const QString &) {
             return QByteArray::number(ImageCodecs::serializeMetadata(source).exif.size());
         }},
        {"carrier", [](const QString &source, const QString &) {
             return QByteArray::number(ImageCodecs::readMetadata(source).size());
         }},
        {"information", [](const QString &source, const QString &) {
             return QByteArray::number(ImageCodecs::readImageInfo(source).size());
         }},
        {"copy", [](const QString &source, const QString &other) {
             ImageCodecs::copyMetadata(source, other);
             return QByteArrayLiteral("copied");
         }},
        {"selective copy", [](const QString &source, const QString &other) {
             ImageCodecs::copyMetadataSelective(source, other, true, false, true, true);
             return QByteArrayLiteral("copied");
         }},
    };
    return list;
}

bool makePipe(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

} // namespace

// The swap comes after the first, second, third or fourth look at the path: whatever a reader
// checked and opened, it never opens the path again.
TEST(MetadataSwap, ReadersNeverOpenWhatWasSwappedInAfterTheirCheck)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray jpeg = fixtures::makeJpegWithOrientation(fixtures::makeTestImage(64, 48), 6);

    struct Case
    {
        QString label;
        QString source;
        QString pipe;
        QString other;
        int afterLooks;
        const Reader *reader;
    };
    QList<Case> cases;
    for (const Reader &reader : readers()) {
        for (int afterLooks = 1; afterLooks <= 4; ++afterLooks) {
            const QString stem = dir.filePath(QStringLiteral("c%1").arg(cases.size()));
            Case c{QStringLiteral("%1 after %2 looks").arg(QLatin1String(reader.name)).arg(afterLooks),
                   stem + QStringLiteral(".jpg"), stem + QStringLiteral(".pipe"), stem + QStringLiteral("-out.jpg"),
                   afterLooks, &reader};
            ASSERT_TRUE(fixtures::writeFile(c.source, jpeg));
            ASSERT_TRUE(fixtures::writeFile(c.other, jpeg));
            ASSERT_TRUE(makePipe(c.pipe));
            cases.append(c);
        }
    }

    QList<std::function<QByteArray()>> bodies;
    for (const Case &c : cases) {
        bodies.append([c] {
            std::strncpy(g_swap.target, QFile::encodeName(c.source).constData(), sizeof(g_swap.target) - 1);
            std::strncpy(g_swap.pipe, QFile::encodeName(c.pipe).constData(), sizeof(g_swap.pipe) - 1);
            g_swap.looksLeft = c.afterLooks;
            const QByteArray result = c.reader->read(c.source, c.other);
            return (g_swap.looksLeft == 0 ? QByteArrayLiteral("swapped ") : QByteArrayLiteral("kept ")) + result;
        });
    }
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded(bodies);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases.at(i).label.toStdString());
        EXPECT_TRUE(outcomes.at(i).finished) << "blocked on the named pipe";
        EXPECT_FALSE(outcomes.at(i).crashed);
        // Every reader looks at its source at least once, so the first look always swaps.
        if (cases.at(i).afterLooks == 1 && outcomes.at(i).finished)
            EXPECT_TRUE(outcomes.at(i).output.startsWith("swapped")) << outcomes.at(i).output.constData();
    }
}
