// Image files that are no regular files (links to devices, named pipes, sockets, folders named
// like images) and files that grow or are huge: every reader of source files refuses the first
// with a message and never reads past the size it saw at opening.

#include "codecs/ImageCodecs.h"
#include "platform/SourceFile.h"
#include "Fixtures.h"
#include "UntrustedFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace fixtures;

namespace {

// One way to read a source file, reduced to a short text so every reader's result compares against
// "refused".
struct Reader
{
    const char *name;
    // What the reader gave for a path: "refused" when it gave nothing, else what it gave.
    std::function<QByteArray(const QString &)> read;
};

QByteArray refusedOr(bool refused, const QByteArray &otherwise)
{
    return refused ? QByteArrayLiteral("refused") : otherwise;
}

// Counts as refused only when no image came back and the message starts with "Not a regular file";
// any other message is returned in full so the failing expectation shows it.
QByteArray decodeOutcome(const QImage &image, const QString &error)
{
    if (!image.isNull())
        return "decoded " + QByteArray::number(image.width());
    if (!error.startsWith(QLatin1String("Not a regular file")))
        return "refused without saying why: " + error.toUtf8();
    return QByteArrayLiteral("refused");
}

const QList<Reader> &readers()
{
    // Built once and reused; the first test indexes outcomes by this list's order.
    static const QList<Reader> list = {
        {"decoding",
         [](const QString &path) {
             QString error;
             const QImage image = ImageCodecs::loadImage(path, &error);
             return decodeOutcome(image, error);
         }},
        {"reduced decoding",
         [](const QString &path) {
             QString error;
             QSize sourceSize;
             const QImage image = ImageCodecs::loadImageScaled(path, QSize(64, 64), &sourceSize, &error);
             // A source size other than (-1, -1) means the reader got far enough to learn the
             // file's dimensions, so that counts as not refused even without an image.
             return sourceSize == QSize(-1, -1) ? decodeOutcome(image, error) : QByteArrayLiteral("source size set");
         }},
        {"image information",
         [](const QString &path) {
             const ImageInfo info = ImageCodecs::readImageInfo(path);
             return refusedOr(info.isEmpty(), QByteArrayLiteral("information"));
         }},
        {"metadata",
         [](const QString &path) {
             return refusedOr(ImageCodecs::serializeMetadata(path).isEmpty(), QByteArrayLiteral("blobs"));
         }},
        {"metadata carrier",
         [](const QString &path) {
             return refusedOr(ImageCodecs::readMetadata(path).isEmpty(), QByteArrayLiteral("bytes"));
         }},
        {"orientation",
         [](const QString &path) {
             const int orientation = ImageCodecs::readExifOrientation(path);
             // An orientation of 0 is taken as the reader giving nothing.
             return refusedOr(orientation == 0, QByteArray::number(orientation));
         }},
        {"WebP",
         [](const QString &path) { return refusedOr(ImageCodecs::readWebP(path).isNull(), QByteArrayLiteral("image")); }},
        {"HEIF",
         [](const QString &path) {
             QSize sourceSize(-1, -1);
             const bool none = ImageCodecs::readHEIC(path).isNull()
                 && ImageCodecs::readHeicScaled(path, QSize(64, 64), &sourceSize).isNull();
             // Both HEIF readers must give nothing, and the scaled one must also leave the size it
             // was handed at (-1, -1).
             return refusedOr(none && sourceSize == QSize(-1, -1), QByteArrayLiteral("image"));
         }},
    };
    return list;
}

} // namespace

// Each reader runs in a child process over all entries, so a reader that blocks in open() on
// a named pipe or reads a device until memory runs out fails the test instead of hanging it.
TEST(SourceFile, EveryReaderRefusesWhatIsNoRegularFile)
{
    QTemporaryDir dir;
    const QList<untrusted::Entry> entries = untrusted::makeEntries(dir.path());
    ASSERT_FALSE(entries.isEmpty());

    QList<std::function<QByteArray()>> bodies;
    for (const Reader &reader : readers()) {
        // Each body captures the reader and the entries by value and returns one line per entry,
        // in the entries' order.
        bodies.append([reader, entries] {
            QByteArray report;
            for (const untrusted::Entry &entry : entries)
                report += reader.read(entry.path) + '\n';
            return report;
        });
    }
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded(bodies);
    // Outcomes come back in the order of the bodies, which is the order of the readers.
    for (qsizetype i = 0; i < readers().size(); ++i) {
        SCOPED_TRACE(readers().at(i).name);
        const untrusted::Outcome &outcome = outcomes.at(i);
        // A child that did not finish or that crashed fails only its reader, and the loop goes on
        // to the next.
        if (!outcome.finished || outcome.crashed) {
            ADD_FAILURE() << (outcome.finished ? "crashed (out of memory?)" : "still reading after the ceiling");
            continue;
        }
        // The trailing newline yields one extra empty element, hence at least as many lines as
        // entries, not exactly as many.
        const QList<QByteArray> lines = outcome.output.split('\n');
        ASSERT_GE(lines.size(), entries.size());
        for (qsizetype j = 0; j < entries.size(); ++j)
            EXPECT_EQ(lines.at(j), "refused") << qPrintable(entries.at(j).path) << " is " << entries.at(j).what;
    }
}

TEST(SourceFile, MessagesNameWhatTheFileIs)
{
    QTemporaryDir dir;
    const QList<untrusted::Entry> entries = untrusted::makeEntries(dir.path());
    ASSERT_FALSE(entries.isEmpty());
    // Seven messages in the order makeEntries returns its entries: two devices, three named pipes,
    // a socket and a folder.
    const QStringList expected = {"Not a regular file: a device", "Not a regular file: a device",
                                  "Not a regular file: a named pipe", "Not a regular file: a named pipe",
                                  "Not a regular file: a named pipe", "Not a regular file: a socket",
                                  "Not a regular file: a folder"};
    for (qsizetype i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(qPrintable(entries.at(i).path));
        // Pre-filled so the check below shows that a refused read empties the output and does not
        // leave old bytes in it.
        QByteArray bytes = "left over";
        QString error;
        EXPECT_FALSE(SourceFile::readFile(entries.at(i).path, &bytes, &error));
        EXPECT_TRUE(bytes.isEmpty());
        EXPECT_EQ(error, expected.at(i));
    }

    // A link to a regular image is read like the image.
    const QString photo = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(makeTestImage(20, 10).save(photo));
    const QString link = dir.filePath(QStringLiteral("link.png"));
    ASSERT_TRUE(QFile::link(photo, link));
    // The link is followed to the PNG, so both the decoder and the information reader see the 20
    // by 10 image.
    EXPECT_EQ(ImageCodecs::loadImage(link).size(), QSize(20, 10));
    EXPECT_EQ(ImageCodecs::readImageInfo(link).value(QStringLiteral("width")).toInt(), 20);
}

// A file that grows after it was opened is read to the size it had then.
TEST(SourceFile, GrowingFileIsReadToItsSizeAtOpening)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing.bin"));
    ASSERT_TRUE(writeFile(path, QByteArray(100000, 'a')));
    SourceFile file;
    // The size is fixed here: the 300000 bytes appended below are not read, and readAll stops at
    // 100000.
    ASSERT_TRUE(file.open(path));
    EXPECT_EQ(file.size(), 100000);
    {
        QFile grow(path);
        ASSERT_TRUE(grow.open(QIODevice::Append));
        ASSERT_EQ(grow.write(QByteArray(300000, 'b')), 300000);
    }
    QByteArray bytes;
    ASSERT_TRUE(file.readAll(&bytes));
    EXPECT_EQ(bytes, QByteArray(100000, 'a'));

    QByteArray piece;
    // Opened after the first growth, so this file's size at opening is 100000 plus 300000. The
    // 100000 bytes of 'c' appended after the first 65536-byte piece are never read, which keeps
    // the total at 400000.
    SourceFile pieces(path);
    ASSERT_TRUE(pieces.isOpen());
    qint64 total = 0;
    while (!pieces.atEnd()) {
        ASSERT_TRUE(pieces.read(65536, &piece));
        ASSERT_FALSE(piece.isEmpty());
        total += piece.size();
        // Growth happens once, right after the first full piece.
        if (total == 65536) {
            QFile grow(path);
            ASSERT_TRUE(grow.open(QIODevice::Append));
            grow.write(QByteArray(100000, 'c'));
        }
    }
    EXPECT_EQ(total, 400000);
}

// A huge sparse file is refused before anything is allocated for it.
TEST(SourceFile, HugeFileIsRefusedBeforeItIsRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.jpg"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.write("\xFF\xD8\xFF\xE0", 4) == 4);
        // Resizing past kMaxBytes makes a sparse file of that length without writing its bytes, so
        // it is refused by size alone.
        ASSERT_TRUE(file.resize(SourceFile::kMaxBytes + 1));
    }
    QByteArray bytes;
    QString error;
    EXPECT_FALSE(SourceFile::readFile(path, &bytes, &error));
    EXPECT_TRUE(error.startsWith(QLatin1String("File too large to read"))) << qPrintable(error);

    // Run in a bounded child process, so a decoder that tried to allocate the whole file would
    // show up as a crash or a timeout rather than bring down the test program.
    const QList<untrusted::Outcome> outcomes = untrusted::runBounded({[path] {
        QString decodeError;
        const bool none = ImageCodecs::loadImage(path, &decodeError).isNull();
        return QByteArray(none ? "refused " : "decoded ") + decodeError.toUtf8();
    }});
    ASSERT_TRUE(outcomes.at(0).finished);
    ASSERT_FALSE(outcomes.at(0).crashed);
    EXPECT_TRUE(outcomes.at(0).output.startsWith("refused ")) << outcomes.at(0).output.constData();
}
