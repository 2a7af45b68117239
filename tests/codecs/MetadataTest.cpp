/*
 * Tests the metadata functions of ImageCodecs against external tools. SetUpTestSuite writes one
 * JPEG carrying EXIF, IPTC, XMP and an ICC profile into a temporary directory shared by the whole
 * suite. Each test serialises, restores, copies or filters that metadata into bare, HEIF or
 * corrupt targets. It then compares the tags exiftool reports, the embedded profile, the container
 * checks and sometimes the raw file bytes. Every test skips when the tools are missing and fails
 * when the fixture could not be written.
 */
#include "MetadataFixtures.h"

#include "codecs/ImageCodecs.h"

#include <QTemporaryDir>
#include <QtConcurrent>

#include <functional>

using namespace metafix;

namespace {

// Keeps the fixture in static members so it is written once per suite rather than once per test.
class MetadataTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Heap-allocated so TearDownTestSuite can delete it, and with it every file the tests
        // wrote. s_rich is only a path inside it.
        s_dir = new QTemporaryDir;
        s_rich = s_dir->filePath("rich.jpg");
        // The && means writeRichJpeg never runs without the tools, so s_ready is false in two
        // cases; SetUp tells them apart by checking the tools again.
        s_ready = haveMetadataTools() && writeRichJpeg(s_rich);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        // Nulled so a later call to path() fails at once instead of using a freed directory.
        s_dir = nullptr;
    }
    void SetUp() override
    {
        // The skip comes before the assert, so a machine without the tools reports a skip, not a
        // failure.
        if (!haveMetadataTools())
            GTEST_SKIP() << "exiftool, cwebp or webpinfo missing";
        ASSERT_TRUE(s_ready) << "could not make the metadata fixture";
    }
    // Only valid between SetUpTestSuite and TearDownTestSuite, while s_dir exists.
    QString path(const QString &name) const { return s_dir->filePath(name); }

    static inline QTemporaryDir *s_dir = nullptr;
    static inline QString s_rich;
    static inline bool s_ready = false;
};

// One target of the round trip, plus what its container is expected to keep.
struct RoundTripCase
{
    // Some names carry a trailing .qvtmp or .QVTMP after the real suffix, so a restore must still
    // work when the last suffix is not the format's.
    const char *fileName;
    // Passed to writeBareImage and decodes. Names starting with webp, and those isHeif accepts,
    // also trigger the container checks in the loop.
    const char *format;
    bool holdsIptc;
    // False for PNG, HEIC and AVIF, whose targets must come back with no profile at all.
    bool getsProfile;
};

// Blobs of the rich JPEG restored into bare outputs of every writable format.
TEST_F(MetadataTest, BlobsRestoredIntoAnotherFileGiveTheSameTags)
{
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(s_rich);
    ASSERT_FALSE(blobs.exif.isEmpty());
    ASSERT_FALSE(blobs.iptc.isEmpty());
    ASSERT_FALSE(blobs.xmp.isEmpty());
    EXPECT_EQ(blobs.icc, testProfile());
    // EXIF must be a bare little-endian TIFF block, and XMP must come without its packet wrapper.
    EXPECT_TRUE(blobs.exif.startsWith(QByteArray("II*\0", 4)));
    EXPECT_FALSE(blobs.xmp.contains("xpacket"));

    const QMap<QString, QString> expected = metadataTags(s_rich);
    // Makes sure a maker-note group tag is present, so the comparison covers more than the
    // standard EXIF groups.
    ASSERT_TRUE(expected.contains("Canon:OwnerName"));

    const RoundTripCase cases[] = {
        {"out.jpg", "jpg", true, true},
        {"out.png", "png", true, false},
        {"out.PNG.QVTMP", "png", true, false},
        {"out.webp", "webp", false, true},
        {"out.webp.qvtmp", "webp", false, true},
        {"lossless.webp", "webp-lossless", false, true},
        {"alpha.webp", "webp-alpha", false, true},
        {"out.heic", "heic", false, false},
        {"out.avif.qvtmp", "avif", false, false},
    };
    for (const RoundTripCase &c : cases) {
        SCOPED_TRACE(c.fileName);
        const QString target = path(c.fileName);
        // Each target starts without metadata, so any tag found afterwards came from
        // restoreMetadata.
        ASSERT_TRUE(writeBareImage(target, c.format));
        ASSERT_TRUE(ImageCodecs::restoreMetadata(target, blobs));

        const QMap<QString, QString> tags = metadataTags(target);
        // A missing key reads as an empty string, so for formats that hold IPTC every tag must be
        // present with its exact value.
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            // WebP, HEIC and AVIF containers have no place for IPTC.
            if (!c.holdsIptc && it.key().startsWith("IPTC:"))
                EXPECT_FALSE(tags.contains(it.key())) << it.key().toStdString();
            else
                EXPECT_EQ(tags.value(it.key()), it.value()) << it.key().toStdString();
        }
        // For out.png, for example, getsProfile is false, so the embedded profile must be empty.
        EXPECT_TRUE(embeddedProfile(target) == (c.getsProfile ? blobs.icc : QByteArray())) << "profile differs";
        if (QByteArray(c.format).startsWith("webp"))
            EXPECT_EQ(webpProblems(target), "");
        if (isHeif(c.format)) {
            QStringList items;
            EXPECT_EQ(heifProblems(target, &items), "");
            // The comparison is ordered: exactly one Exif and one XMP item, in that order.
            EXPECT_EQ(items, (QStringList{"Exif", "XMP"}));
        }
        EXPECT_TRUE(decodes(target, c.format));

        // Reading back must reproduce the profile rule, and IPTC must be non-empty exactly when
        // the format holds it.
        const MetadataBlobs again = ImageCodecs::serializeMetadata(target);
        EXPECT_TRUE(again.icc == (c.getsProfile ? blobs.icc : QByteArray())) << "profile differs";
        EXPECT_EQ(again.iptc.isEmpty(), !c.holdsIptc);
    }
}

TEST_F(MetadataTest, NoMetadataGivesEmptyBlobsAndNothingToRestore)
{
    const QString bare = path("bare.jpg");
    ASSERT_TRUE(writeBareImage(bare, "jpg"));
    // Kept so the file can be checked byte for byte once both failed restores have run.
    const QByteArray before = fixtures::readFile(bare);

    for (const QString &p : {bare, path("missing.jpg")}) {
        const MetadataBlobs blobs = ImageCodecs::serializeMetadata(p);
        EXPECT_TRUE(blobs.isEmpty()) << p.toStdString();
        EXPECT_EQ(blobs.totalSize(), 0);
        // Restoring empty blobs is reported as failure, both for an existing file and for a
        // missing one.
        EXPECT_FALSE(ImageCodecs::restoreMetadata(p, blobs));
    }
    EXPECT_EQ(fixtures::readFile(bare), before);
    // Even non-empty blobs fail on a missing path, and the check after it shows the target is not
    // created.
    EXPECT_FALSE(ImageCodecs::restoreMetadata(path("missing.jpg"), ImageCodecs::serializeMetadata(s_rich)));
    EXPECT_FALSE(QFile::exists(path("missing.jpg")));
}

// A blob that does not decode fails the restore and leaves the target's own metadata.
TEST_F(MetadataTest, CorruptBlobFailsWithoutTouchingTheTarget)
{
    const MetadataBlobs good = ImageCodecs::serializeMetadata(s_rich);
    struct Case
    {
        const char *name;
        MetadataBlobs blobs;
    };
    // Each case spoils one blob and keeps the others good, so the failure can only come from that
    // blob.
    const Case cases[] = {
        {"xmp", {good.exif, good.iptc, "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF", {}}},
        {"exif", {"not a TIFF block at all", good.iptc, good.xmp, {}}},
        {"iptc", {good.exif, QByteArray("\x1c\x02\x05\xff\xff garbage", 14), good.xmp, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = path(QString("own-%1.jpg").arg(c.name));
        ASSERT_TRUE(writeBareImage(target, "jpg"));
        // The target first gets its own XMP title and EXIF artist, so a partial write would show
        // up as changed bytes.
        ASSERT_EQ(exiftool({"-XMP-dc:Title=Own", "-EXIF:Artist=Own", target}), 0);
        const QByteArray before = fixtures::readFile(target);

        EXPECT_FALSE(ImageCodecs::restoreMetadata(target, c.blobs));
        // Whole-file equality: a failed restore must leave no trace at all, not just the same
        // tags.
        EXPECT_EQ(fixtures::readFile(target), before);
    }
}

// HEIC and AVIF files take the EXIF and XMP of every writer; their images, their own colour
// profile and the rest of their boxes stay as they were.
TEST_F(MetadataTest, HeicAndAvifTakeExifAndXmpAndKeepTheirPictures)
{
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(s_rich);
    const QByteArray carrier = ImageCodecs::readMetadata(s_rich);
    // An empty list means no HEIC or AVIF encoder is available, and the test skips.
    const QStringList targets = writeBmffImages(s_dir->path());
    if (targets.isEmpty())
        GTEST_SKIP() << "libheif cannot encode HEIC or AVIF here";
    const QMap<QString, QString> rich = metadataTags(s_rich);
    const struct
    {
        const char *name;
        // xmp says whether this writer carries XMP. Only restore does, since the carrier and copy
        // paths take EXIF and IPTC.
        std::function<bool(const QString &)> write;
        bool xmp;
    } writers[] = {
        {"restore", [&](const QString &t) { return ImageCodecs::restoreMetadata(t, blobs); }, true},
        {"carrier", [&](const QString &t) { return ImageCodecs::writeMetadataToFile(t, carrier); }, false},
        {"copy", [&](const QString &t) { ImageCodecs::copyMetadata(s_rich, t); return true; }, false},
    };
    for (const QString &original : targets) {
        // Pixels and profile are taken from the untouched original and compared after every
        // writer.
        const QImage picture = ImageCodecs::loadImage(original);
        const QByteArray profile = embeddedProfile(original);
        ASSERT_FALSE(picture.isNull());
        ASSERT_FALSE(profile.isEmpty());
        for (const auto &w : writers) {
            SCOPED_TRACE(original.toStdString() + " " + w.name);
            // Each writer gets its own copy, named like original.copy.heic, so the last suffix
            // still matches the format.
            const QString target = original + "." + w.name + "." + QFileInfo(original).suffix();
            ASSERT_TRUE(QFile::copy(original, target));
            ASSERT_TRUE(w.write(target));

            const QMap<QString, QString> tags = metadataTags(target);
            for (auto it = rich.begin(); it != rich.end(); ++it) {
                // IPTC is never expected in HEIF, and XMP only from restore. For the copy writer,
                // an XMP-dc key must read as empty.
                const bool expected = !it.key().startsWith("IPTC:") && (w.xmp || !it.key().startsWith("XMP-"));
                EXPECT_EQ(tags.value(it.key()), expected ? it.value() : QString()) << it.key().toStdString();
            }
            QStringList items;
            EXPECT_EQ(heifProblems(target, &items), "");
            EXPECT_EQ(items, (w.xmp ? QStringList{"Exif", "XMP"} : QStringList{"Exif"}));
            EXPECT_EQ(ImageCodecs::loadImage(target), picture);
            EXPECT_EQ(embeddedProfile(target), profile);
            // All three writers must leave the same EXIF block that the fixture serialises to.
            EXPECT_EQ(ImageCodecs::serializeMetadata(target).exif, blobs.exif);
        }
    }
}

TEST_F(MetadataTest, ExifAndIptcCopiedWithoutXmpOrProfile)
{
    const QByteArray carrier = ImageCodecs::readMetadata(s_rich);
    // For a JPEG the carrier is the whole file, byte for byte.
    EXPECT_EQ(carrier, fixtures::readFile(s_rich));
    const QString text = path("notes.txt");
    ASSERT_TRUE(fixtures::writeFile(text, "not an image"));
    EXPECT_TRUE(ImageCodecs::readMetadata(text).isEmpty());
    // A non-image yields no carrier and refuses a write.
    EXPECT_FALSE(ImageCodecs::writeMetadataToFile(text, {}));

    const QMap<QString, QString> source = metadataTags(s_rich);
    const QString copied = path("copied.jpg"), written = path("written.webp");
    ASSERT_TRUE(writeBareImage(copied, "jpg"));
    ASSERT_TRUE(writeBareImage(written, "webp"));
    ImageCodecs::copyMetadata(s_rich, copied);
    EXPECT_TRUE(ImageCodecs::writeMetadataToFile(written, carrier));
    EXPECT_EQ(webpProblems(written), "");

    for (const QString &target : {copied, written}) {
        SCOPED_TRACE(target.toStdString());
        const QMap<QString, QString> tags = metadataTags(target);
        const bool webp = target.endsWith(".webp");
        for (auto it = source.begin(); it != source.end(); ++it) {
            const bool xmp = it.key().startsWith("XMP-");
            const bool iptcInWebp = webp && it.key().startsWith("IPTC:");
            // XMP keys must be absent from both targets, and IPTC keys also from the WebP target;
            // all other keys must match.
            EXPECT_EQ(tags.value(it.key()), xmp || iptcInWebp ? QString() : it.value()) << it.key().toStdString();
        }
        // Neither copyMetadata nor the carrier write transfers an ICC profile.
        EXPECT_TRUE(embeddedProfile(target).isEmpty());
    }
}

// The functions run on several pool threads at once; the XMP toolkit is shared.
// Phones write HEIC as grid images, whose EXIF and XMP items Exiv2 0.27 cannot locate. Their
// metadata is still serialised, copied and filtered like that of any other file.
TEST_F(MetadataTest, GridHeicMetadataIsReadThroughThePlatformLayer)
{
    const MetadataBlobs rich = ImageCodecs::serializeMetadata(s_rich);
    ASSERT_FALSE(rich.exif.isEmpty());
    ASSERT_FALSE(rich.xmp.isEmpty());
    fixtures::HeifFixtureOptions options;
    options.grid = true;
    options.exif = rich.exif;
    options.xmp = rich.xmp;
    const QString heic = path("grid.heic");
    // Odd dimensions make the grid tiles need cropping.
    const QImage odd = fixtures::makeTestImage(47, 31).convertToFormat(QImage::Format_RGB32);
    QString error;
    ASSERT_TRUE(fixtures::writeFile(heic, fixtures::makeHeif(odd, options, &error))) << error.toStdString();

    // exiftool reads the items, so the file holds what the phone wrote.
    const QMap<QString, QString> inHeic = metadataTags(heic);
    // Checks the fixture first, so a later failure points at the reader and not at the file.
    for (const char *key : {"ExifIFD:DateTimeOriginal", "IFD0:Model", "GPS:GPSLatitude", "IFD0:Copyright",
                            "XMP-dc:Title", "XMP-exif:GPSLatitude"})
        ASSERT_TRUE(inHeic.contains(key)) << key;

    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(heic);
    // Accepts either TIFF byte order.
    EXPECT_TRUE(blobs.exif.startsWith(QByteArray("II*\0", 4)) || blobs.exif.startsWith(QByteArray("MM\0*", 4)));
    EXPECT_FALSE(blobs.xmp.isEmpty());
    EXPECT_TRUE(blobs.xmp.contains("Tree"));

    // Converted to JPEG, PNG and WebP with GPS dropped: everything else arrives, GPS nowhere.
    for (const QString &format : {QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp")}) {
        SCOPED_TRACE(format.toStdString());
        const QString out = path("from-grid." + format);
        ASSERT_TRUE(writeBareImage(out, format));
        // Only the third flag is false. The loop below expects GPS gone and the listed EXIF and
        // XMP tags present.
        ImageCodecs::copyMetadataSelective(heic, out, true, true, false, true);
        const QMap<QString, QString> tags = metadataTags(out);
        for (const char *key : {"ExifIFD:DateTimeOriginal", "IFD0:Model", "IFD0:Copyright", "XMP-dc:Title",
                                "XMP-xmp:CreateDate"})
            EXPECT_TRUE(tags.contains(key)) << key;
        // GPS can live in EXIF and in XMP, so both prefixes are checked on every tag.
        for (auto it = tags.cbegin(); it != tags.cend(); ++it) {
            EXPECT_FALSE(it.key().startsWith("GPS:")) << it.key().toStdString();
            EXPECT_FALSE(it.key().startsWith("XMP-exif:GPS")) << it.key().toStdString();
        }
    }

    // The plain copy takes EXIF (and IPTC) only.
    const QString plain = path("plain-from-grid.jpg");
    ASSERT_TRUE(writeBareImage(plain, "jpg"));
    // The plain copy keeps GPS, because only the selective copy filters it, and it drops XMP.
    ImageCodecs::copyMetadata(heic, plain);
    const QMap<QString, QString> copied = metadataTags(plain);
    EXPECT_TRUE(copied.contains("ExifIFD:DateTimeOriginal"));
    EXPECT_TRUE(copied.contains("GPS:GPSLatitude"));
    EXPECT_FALSE(copied.contains("XMP-dc:Title"));
}

TEST_F(MetadataTest, ConcurrentSerializeAndRestore)
{
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(s_rich);
    QStringList targets;
    for (int i = 0; i < 12; ++i) {
        // Even indices are WebP and odd ones JPEG: par0.webp, par1.jpg, and so on.
        targets << path(QString("par%1.%2").arg(i).arg(i % 2 ? "jpg" : "webp"));
        ASSERT_TRUE(writeBareImage(targets.last(), i % 2 ? "jpg" : "webp"));
    }
    // blockingMapped keeps input order, so results.at(i) belongs to targets.at(i).
    const QList<bool> results = QtConcurrent::blockingMapped(targets, [&](const QString &t) {
        if (!ImageCodecs::restoreMetadata(t, blobs))
            return false;
        const MetadataBlobs back = ImageCodecs::serializeMetadata(t);
        // Checks the blobs come back intact from each thread. JPEG and WebP both take the profile,
        // as in the round-trip test.
        return !back.exif.isEmpty() && !back.xmp.isEmpty() && back.icc == blobs.icc;
    });
    for (int i = 0; i < results.size(); ++i)
        EXPECT_TRUE(results.at(i)) << targets.at(i).toStdString();
    // Index 0 is WebP and index 1 is JPEG, so the exiftool value check covers both formats after
    // the concurrent writes.
    for (const QString &t : {targets.at(0), targets.at(1)})
        EXPECT_EQ(metadataTags(t).value("Canon:OwnerName").toStdString(), "[\"Jo Owner\"]") << t.toStdString();
}

} // namespace
