// EXIF and XMP put into HEIC and AVIF files without touching their coded images: libheif's tools
// and exiftool find the new items, the pixels decode as before, and what cannot be rewritten safely
// is refused.

#include "platform/HeifImageIO.h"
#include "Fixtures.h"
#include "HeifFixtures.h"
#include "PictureFixtures.h"

#include <QBuffer>
#include <QtEndian>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// One kind of HEIF file to build: a label for traces, the options for makeHeif, and whether the
// test image has alpha.
struct Layout
{
    const char *name;
    HeifFixtureOptions options;
    bool alpha;
};

QList<Layout> layouts()
{
    HeifFixtureOptions heic, avif, grid, thumbnail, tagged;
    avif.avif = true;
    grid.grid = true;
    thumbnail.thumbnailSize = 16;
    tagged.exifOrientation = 6;
    // Only this layout starts with XMP; its "old" value must vanish from every rewrite, which the
    // check against "old" below relies on.
    tagged.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                 "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>old</dc:format>"
                 "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // Both AVIF cases share the same options and differ only in the image's alpha.
    return {{"HEIC", heic, false},
            {"AVIF", avif, false},
            {"AVIF with alpha", avif, true},
            {"grid in item data", grid, false},
            {"with a thumbnail", thumbnail, false},
            {"with EXIF and XMP", tagged, false}};
}

// A little-endian EXIF block holding Make "Canon" and Artist "Ann".
QByteArray exifBlock()
{
    // The pieces are 10, 12, 12 and 4 bytes long, so the Make string starts at 38, the offset its
    // entry gives, and the whole block is 44 bytes.
    QByteArray b("II*\0\x08\0\0\0\x02\0", 10);
    b.append("\x0f\x01\x02\0\x06\0\0\0\x26\0\0\0", 12); // Make, ASCII, 6 bytes at 38
    b.append("\x3b\x01\x02\0\x04\0\0\0" "Ann\0", 12);  // Artist, ASCII, 4 bytes in the entry
    b.append("\0\0\0\0", 4);
    b.append("Canon\0", 6);
    return b;
}

const QByteArray kXmp = "<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>"
                        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                        "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Tree</rdf:li></rdf:Alt></dc:title>"
                        "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// Skips every test here unless heif-info and exiftool are installed and libheif can encode both
// HEIC and AVIF.
class HeifMetadataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *tool : {"heif-info", "exiftool"})
            if (!haveTool(tool))
                GTEST_SKIP() << tool << " is missing";
        if (!platform::heifCapabilities().heicWrite || !platform::heifCapabilities().avifWrite)
            GTEST_SKIP() << "libheif cannot encode HEIC and AVIF here";
    }

    // Writes data under the temporary folder and returns the path. A failed write is recorded
    // without stopping the test.
    QString save(const QByteArray &data, const QString &name)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(HeifMetadataTest, ItemsReplacedAndPixelsUntouched)
{
    const struct
    {
        const char *name;
        QByteArray exif;
        QByteArray xmp;
    } contents[] = {{"EXIF and XMP", exifBlock(), kXmp}, {"EXIF", exifBlock(), {}}, {"XMP", {}, kXmp}, {"nothing", {}, {}}};

    // Counts rewrites across all layouts so each saved file gets its own name; the original takes
    // the number before any of its rewrites.
    int n = 0;
    for (const Layout &layout : layouts()) {
        const QImage picture = makeTestImage(37, 29, layout.alpha);
        QString error;
        const QByteArray original = makeHeif(picture, layout.options, &error);
        ASSERT_FALSE(original.isEmpty()) << layout.name << ": " << error.toStdString();
        const QString suffix = layout.options.avif ? ".avif" : ".heic";
        // Decoded once per layout, then compared with every rewrite's pixels.
        const QImage before = platform::decodeHeif(save(original, QString("original%1%2").arg(n).arg(suffix)));
        ASSERT_FALSE(before.isNull()) << layout.name;

        for (const auto &c : contents) {
            SCOPED_TRACE(std::string(layout.name) + ", " + c.name);
            // Each rewrite starts from the original, and that includes the case with no EXIF and
            // no XMP, which must strip what the tagged layout carried.
            const QByteArray rewritten = platform::withHeifMetadata(original, c.exif, c.xmp, &error);
            ASSERT_FALSE(rewritten.isEmpty()) << error.toStdString();
            const QString path = save(rewritten, QString("rewritten%1%2").arg(n++).arg(suffix));

            const platform::HeifMetadata back = platform::readHeifMetadata(rewritten);
            EXPECT_EQ(back.exif, c.exif);
            EXPECT_EQ(back.xmp, c.xmp);
            EXPECT_EQ(platform::decodeHeif(path), before);

            QString info;
            EXPECT_EQ(runTool("heif-info", {path}, &info), 0) << info.toStdString();
            // heif-info counts four bytes ahead of the block in the Exif item, so the 44-byte
            // block shows as 48 bytes.
            EXPECT_EQ(info.contains(QString("Exif: %1 bytes").arg(c.exif.size() + 4)), !c.exif.isEmpty()) << info.toStdString();
            EXPECT_EQ(info.contains(QString("XMP: %1 bytes").arg(c.xmp.size())), !c.xmp.isEmpty()) << info.toStdString();
            // The total number of items listed must equal the number of non-empty inputs, so an
            // item left over from the original fails here.
            EXPECT_EQ(info.count("Exif:") + info.count("XMP:"), int(!c.exif.isEmpty()) + int(!c.xmp.isEmpty()))
                << info.toStdString();

            QString tags;
            // -warning makes exiftool print any warning about the file's structure, which the last
            // check rejects.
            runTool("exiftool", {"-q", "-q", "-s", "-warning", "-Make", "-Artist", "-Title", "-Format", path}, &tags);
            EXPECT_EQ(tags.contains("Make") && tags.contains("Canon") && tags.contains("Ann"), !c.exif.isEmpty())
                << tags.toStdString();
            EXPECT_EQ(tags.contains("Tree"), !c.xmp.isEmpty()) << tags.toStdString();
            EXPECT_FALSE(tags.contains("old")) << "the old XMP item stayed: " << tags.toStdString();
            EXPECT_FALSE(tags.contains("Warning")) << tags.toStdString();
        }
    }
}

// Twice in a row, as the writer's steps do (copy, then reset the orientation): one item of each.
TEST_F(HeifMetadataTest, RewritingAgainReplacesTheItems)
{
    // The two rewrites chain: the second starts from the first's output and swaps in an
    // orientation block with the same XMP.
    const QByteArray original = makeHeif(makeTestImage(32, 24), {});
    ASSERT_FALSE(original.isEmpty());
    const QByteArray once = platform::withHeifMetadata(original, exifBlock(), kXmp);
    const QByteArray twice = platform::withHeifMetadata(once, makeExifOrientationBlock(3), kXmp);
    ASSERT_FALSE(twice.isEmpty());
    EXPECT_EQ(platform::readHeifMetadata(twice).exif, makeExifOrientationBlock(3));
    QString info;
    EXPECT_EQ(runTool("heif-info", {save(twice, "twice.heic")}, &info), 0) << info.toStdString();
    EXPECT_EQ(info.count("Exif:"), 1) << info.toStdString();
    EXPECT_EQ(info.count("XMP:"), 1) << info.toStdString();

    // The data of the items replaced goes with them: no dead copy of the metadata stays behind.
    const QByteArray again = platform::withHeifMetadata(once, exifBlock(), kXmp);
    // Writing the same EXIF and XMP again keeps the size, which shows the replaced items' data was
    // removed and not left behind.
    EXPECT_EQ(again.size(), once.size());
    // The only size change is the EXIF block's length difference, since the XMP stays the same.
    EXPECT_EQ(twice.size(), once.size() - exifBlock().size() + makeExifOrientationBlock(3).size());
    const QByteArray stripped = platform::withHeifMetadata(once, {}, {});
    ASSERT_FALSE(stripped.isEmpty());
    // Stripping both items frees at least their data's size, and the pixels still match the
    // original's.
    EXPECT_LE(stripped.size(), once.size() - exifBlock().size() - kXmp.size());
    EXPECT_EQ(platform::decodeHeif(save(stripped, "stripped.heic")), platform::decodeHeif(save(original, "original.heic")));
}

TEST_F(HeifMetadataTest, WhatIsNoHeifFileIsRefused)
{
    const QByteArray heic = makeHeif(makeTestImage(32, 24), {});
    ASSERT_FALSE(heic.isEmpty());
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        makeTestImage(32, 24).save(&buffer, "JPEG");
    }
    // A corrupted copy of a valid file: only its first box header changes.
    QByteArray oversized = heic;
    oversized[3] = char(0x7f); // the ftyp box claims more than the file holds
    const struct
    {
        const char *name;
        QByteArray bytes;
    } cases[] = {{"empty", {}},
                 {"a JPEG", jpeg},
                 {"cut inside the meta box", heic.left(200)},
                 {"a box longer than the file", oversized},
                 {"garbage", QByteArray(4096, '\x5a')}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Each refusal returns empty bytes and a non-empty message.
        EXPECT_TRUE(platform::withHeifMetadata(c.bytes, exifBlock(), kXmp, &error).isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}

namespace {

// The top-level boxes of a file, each whole.
QList<QByteArray> topBoxes(const QByteArray &file)
{
    QList<QByteArray> boxes;
    for (qsizetype at = 0; at + 8 <= file.size();) {
        const qsizetype size = qsizetype(qFromBigEndian<quint32>(file.constData() + at));
        if (size < 8 || at + size > file.size())
            return {};
        boxes << file.mid(at, size);
        at += size;
    }
    return boxes;
}

QByteArray typeOf(const QByteArray &box)
{
    return box.mid(4, 4);
}

// Prefixes a big-endian size that includes the 8 header bytes; for example, 4 bytes of content
// give a size of 12.
QByteArray box(const char *type, const QByteArray &content)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(8 + content.size()), out.data());
    return out + type + content;
}

} // namespace

// An image sequence's track points into the file by absolute chunk offsets, which move with the
// data when the meta box grows, whether the moov box stands after it (as libavif writes) or before.
TEST_F(HeifMetadataTest, ImageSequenceKeepsItsFramesWhenTheMetaBoxGrows)
{
    if (!haveTool("avifdec"))
        GTEST_SKIP() << "avifdec is missing";
    const QByteArray written = avifSequence(distinctFrames(3, 40, 30));
    ASSERT_FALSE(written.isEmpty());
    QList<QByteArray> boxes = topBoxes(written);
    // The test relies on the sequence writer's layout: four top-level boxes, with meta second and
    // moov third.
    ASSERT_EQ(boxes.size(), 4);
    ASSERT_EQ(typeOf(boxes[1]), "meta");
    ASSERT_EQ(typeOf(boxes[2]), "moov");
    // Swapping the two leaves the media data where it was.
    const QByteArray moovFirst = boxes[0] + boxes[2] + boxes[1] + boxes[3];
    for (const auto &[name, original] : {std::pair{"moov after meta", written}, std::pair{"moov before meta", moovFirst}}) {
        SCOPED_TRACE(name);
        QString error;
        const QByteArray rewritten = platform::withHeifMetadata(original, exifBlock(), kXmp, &error);
        ASSERT_FALSE(rewritten.isEmpty()) << qPrintable(error);
        // The meta box must have grown by more than the EXIF data, so the chunk offsets in moov
        // had to move.
        ASSERT_GT(rewritten.size(), original.size() + exifBlock().size());
        const QString before = save(original, QStringLiteral("before.avif"));
        const QString after = save(rewritten, QStringLiteral("after.avif"));
        QString info;
        EXPECT_EQ(runTool("avifdec", {"--info", after}, &info), 0) << qPrintable(info);
        EXPECT_TRUE(info.contains("3 frames")) << qPrintable(info);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            const QString a = m_dir.filePath(QString("a%1.png").arg(frame)), b = m_dir.filePath(QString("b%1.png").arg(frame));
            ASSERT_EQ(runTool("avifdec", {"--index", QString::number(frame), before, a}, &info), 0) << qPrintable(info);
            ASSERT_EQ(runTool("avifdec", {"--index", QString::number(frame), after, b}, &info), 0) << qPrintable(info);
            // Each frame decoded before and after the rewrite must match pixel for pixel.
            EXPECT_EQ(QImage(a), QImage(b));
        }
        // A sequence without metadata in its track has the file's items as its only metadata.
        QString tags;
        // No -warning flag here; only the two tags from the new items are looked for.
        runTool("exiftool", {"-q", "-q", "-s", "-Make", "-Title", after}, &tags);
        EXPECT_TRUE(tags.contains("Canon") && tags.contains("Tree")) << qPrintable(tags);
        EXPECT_EQ(runTool("heif-info", {after}, &info), 0) << qPrintable(info);
        // The same four extra bytes as in the EXIF size check above.
        EXPECT_TRUE(info.contains(QString("Exif: %1 bytes").arg(exifBlock().size() + 4))) << qPrintable(info);
    }
}

// A box that may point into the file by offsets this does not move keeps the file from being
// rewritten: it stays as it was and the reason is given.
TEST_F(HeifMetadataTest, BoxesWithOtherFileOffsetsKeepTheFileAsItIs)
{
    const QByteArray sequence = avifSequence(distinctFrames(2, 40, 30));
    const QList<QByteArray> boxes = topBoxes(sequence);
    ASSERT_EQ(boxes.size(), 4);
    // Each case keeps the ftyp, meta and media-data boxes and changes only what stands between
    // them.
    const QByteArray &moov = boxes[2];
    // A meta box of its own inside the movie box, after its header.
    const QByteArray moovWithMeta = box("moov", moov.mid(8) + box("meta", QByteArray(4, '\0')));
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *why;
    } cases[] = {
        {"a movie fragment", boxes[0] + boxes[1] + moov + box("moof", QByteArray(8, '\0')) + boxes[3],
         "it holds boxes whose file offsets a rewrite would break"},
        {"an unknown box", boxes[0] + boxes[1] + box("uuid", QByteArray(24, '\x11')) + boxes[3],
         "it holds boxes whose file offsets a rewrite would break"},
        {"a meta box in the movie box", boxes[0] + boxes[1] + moovWithMeta + boxes[3],
         "its image sequence carries metadata of its own"},
        // libavif puts a sequence's EXIF into its colour track as well.
        {"EXIF in the track", avifSequence(distinctFrames(2, 40, 30), makeExifOrientationBlock(1)),
         "its image sequence carries metadata of its own"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Each case is refused with empty output and exactly the given reason.
        EXPECT_TRUE(platform::withHeifMetadata(c.bytes, exifBlock(), kXmp, &error).isEmpty());
        EXPECT_EQ(error, QLatin1String(c.why));
    }
}
