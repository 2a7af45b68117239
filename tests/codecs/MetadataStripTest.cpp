/*
 * Checks how ImageCodecs keeps, drops and strips EXIF, IPTC, XMP, makernote, colour-profile and
 * PNG text data, reading results back with exiftool and other command-line tools. A rich JPEG
 * built once in a shared temporary directory is the source for a parameterised suite that runs
 * every output policy over JPEG, PNG, WebP, HEIC and AVIF outputs and compares the tags read back
 * with the source's. Further suites cover orientation stripping and reset, duplicate keys, profile
 * copying, a PNG text-chunk remover fed hand-built chunks, and the leaving-out of damaged EXIF
 * blocks. Suites that need the external tools skip when the tools are missing.
 */
#include "MetadataFixtures.h"

#include "codecs/ImageCodecs.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace metafix;

namespace {

// Shared by every fixture-based test; created on first use by makeRichSource and never deleted
// here, so its files stay for the whole run.
QTemporaryDir *g_dir = nullptr;
QString g_rich;
bool g_ready = false;

void makeRichSource()
{
    // Runs at most once: once g_dir is set, a failed build is not retried and g_ready keeps its
    // first result.
    if (g_dir)
        return;
    g_dir = new QTemporaryDir;
    g_rich = g_dir->filePath("rich.jpg");
    // The tool check comes first, so writeRichJpeg is not called when the tools are absent.
    g_ready = haveMetadataTools() && writeRichJpeg(g_rich);
}

// Missing tools skip the test, but tools that are present and still fail to build the fixture fail
// it. The do-while wrapper lets the macro stand as one statement.
#define REQUIRE_FIXTURE()                                                                                  \
    do {                                                                                                   \
        if (!haveMetadataTools())                                                                          \
            GTEST_SKIP() << "exiftool, cwebp or webpinfo missing";                                         \
        makeRichSource();                                                                                  \
        ASSERT_TRUE(g_ready) << "could not make the metadata fixture";                                     \
    } while (0)

// One output setting of the user, applied to an output as the engine applies it.
struct Policy
{
    const char *name;
    bool keepMetadata;
    bool keepDateTime;
    bool keepCamera;
    bool keepGPS;
    bool keepCopyright;
    bool stripProfiles;

    // Maps each planted fact to the flag that governs it; a GPS timestamp survives only when both
    // dates and GPS are kept. The return after the switch covers values outside the listed cases.
    bool keeps(Fact fact) const
    {
        switch (fact) {
        case Fact::Date: return keepDateTime;
        case Fact::Camera: return keepCamera;
        case Fact::Gps: return keepGPS;
        case Fact::Copyright: return keepCopyright;
        case Fact::GpsDate: return keepDateTime && keepGPS;
        case Fact::Other: return true;
        }
        return true;
    }

    // The order matches the engine: either a selective copy from the source or a strip of the
    // output (plus PNG text chunks), and only then profile removal, so profiles go under either
    // branch.
    void applyTo(const QString &output, const QString &source, bool png) const
    {
        if (keepMetadata) {
            ImageCodecs::copyMetadataSelective(source, output, keepDateTime, keepCamera, keepGPS, keepCopyright);
        } else {
            ImageCodecs::stripMetadata(output);
            if (png)
                ImageCodecs::stripPngTextChunks(output);
        }
        if (stripProfiles)
            ImageCodecs::stripColorProfiles(output);
    }
};

// Fields follow the struct order. StripMetadata and StripEverything leave the group flags true,
// which the checks ignore because they combine every flag with keepMetadata.
const Policy kPolicies[] = {
    {"KeepAll", true, true, true, true, true, false},
    {"DropDates", true, false, true, true, true, false},
    {"DropCamera", true, true, false, true, true, false},
    {"DropGps", true, true, true, false, true, false},
    {"DropCopyright", true, true, true, true, false, false},
    {"DropAllGroups", true, false, false, false, false, false},
    {"StripMetadata", false, true, true, true, true, false},
    {"KeepAllStripProfiles", true, true, true, true, true, true},
    {"StripEverything", false, true, true, true, true, true},
};

// Each case pairs one policy with one output format name.
class MetadataPolicyTest : public ::testing::TestWithParam<std::tuple<Policy, const char *>>
{
};

// exiftool sees exactly the groups the policy keeps, in every family that holds a fact
// (EXIF, makernote, IPTC, XMP), and the profile unless it was stripped.
TEST_P(MetadataPolicyTest, OutputHoldsExactlyTheKeptGroups)
{
    REQUIRE_FIXTURE();
    const auto &[policy, format] = GetParam();
    const bool png = QLatin1String(format) == "png", webp = QLatin1String(format) == "webp", heif = isHeif(format);
    // One file per case, such as DropGps.webp.qvtmp, so cases never overwrite each other.
    const QString output = g_dir->filePath(QString("%1.%2.qvtmp").arg(policy.name, format));
    ASSERT_TRUE(writeBareImage(output, format, testProfile()));
    // Stripping keeps a profile the output already has; JPEG and WebP get theirs here. HEIC and
    // AVIF outputs are declared sRGB and never get one.
    if (!png && !heif && !policy.keepMetadata)
        ASSERT_EQ(exiftool({"-ICC_Profile<=" + g_dir->filePath("profile.icc"), output}), 0);

    // The rich JPEG is always the source; only the output varies by format.
    policy.applyTo(output, g_rich, png);

    const QMap<QString, QString> source = metadataTags(g_rich);
    const QMap<QString, QString> tags = metadataTags(output);
    for (const PlantedTag &t : plantedTags()) {
        // Planted tags without a read key are not checked by name.
        if (!t.readKey)
            continue;
        const QString key = QString::fromUtf8(t.readKey);
        ASSERT_TRUE(source.contains(key)) << "fixture lacks " << t.readKey;
        // WebP, HEIC and AVIF containers have no place for IPTC.
        const bool expected = policy.keepMetadata && policy.keeps(t.fact) && !((webp || heif) && key.startsWith("IPTC:"));
        EXPECT_EQ(tags.contains(key), expected) << t.readKey;
        // Values are compared only where the tag should exist, so a missing tag is reported once
        // rather than twice.
        if (expected)
            EXPECT_EQ(tags.value(key).toStdString(), source.value(key).toStdString()) << t.readKey;
    }
    // Every output tag must also be in the source, and with camera data dropped no makernote group
    // may remain under any name.
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        EXPECT_TRUE(source.contains(it.key())) << "invented " << it.key().toStdString();
        if (!policy.keepCamera)
            EXPECT_FALSE(it.key().startsWith("Canon:") || it.key().startsWith("Maker")) << it.key().toStdString();
    }
    // A raw byte search catches a planted makernote string even where exiftool would not list it
    // as a tag.
    if (!policy.keepCamera || !policy.keepMetadata)
        EXPECT_FALSE(fixtures::readFile(output).contains("Jo Owner")) << "makernote left behind";
    // Stripping must leave exiftool nothing to report; firstKey names the first leftover when this
    // fails.
    if (!policy.keepMetadata)
        EXPECT_TRUE(tags.isEmpty()) << tags.firstKey().toStdString();
    // PNG text and EXIF chunks must be gone as chunks, not just unreadable as tags.
    if (png && !policy.keepMetadata) {
        const QStringList chunks = pngChunks(fixtures::readFile(output));
        for (const char *type : {"tEXt", "zTXt", "iTXt", "eXIf"})
            EXPECT_FALSE(chunks.contains(type)) << type;
    }

    // Expected profile: none when profiles are stripped or the output is HEIF; otherwise the test
    // profile, whether it came with the bare image, from the exiftool write above, or from the
    // copy.
    EXPECT_TRUE(embeddedProfile(output) == (policy.stripProfiles || heif ? QByteArray() : testProfile())) << "profile";
    if (webp)
        EXPECT_EQ(webpProblems(output), "");
    if (heif)
        EXPECT_EQ(heifProblems(output), "");
    // Whatever was removed, the output must still decode as its format.
    EXPECT_TRUE(decodes(output, format));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, MetadataPolicyTest,
                         ::testing::Combine(::testing::ValuesIn(kPolicies),
                                            ::testing::Values("jpg", "png", "webp", "heic", "avif")),
                         [](const auto &info) {
                             // Gives names such as KeepAll_jpg; 9 policies by 5 formats make 45
                             // cases.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class MetadataStripTest : public ::testing::TestWithParam<const char *>
{
protected:
    // Applies the skip-or-fail fixture rule before each test, so plantedOutput can rely on g_dir.
    void SetUp() override { REQUIRE_FIXTURE(); }

    // An output of the parameter's format with planted EXIF and XMP, and the orientation given.
    QString plantedOutput(const QString &name, int orientation)
    {
        // Names such as strip-6.jpg keep each orientation and test in its own file.
        const QString path = g_dir->filePath(QString("%1-%2.%3").arg(name).arg(orientation).arg(GetParam()));
        EXPECT_TRUE(writeBareImage(path, GetParam()));
        QStringList args{"-EXIF:Artist=Ann", "-XMP-dc:Title=Tree"};
        // Orientation 0 plants none. The # suffix makes exiftool write the number as given instead
        // of a text form.
        if (orientation)
            args << QString("-EXIF:Orientation#=%1").arg(orientation) << QString("-XMP-tiff:Orientation#=%1").arg(orientation);
        EXPECT_EQ(exiftool(args << path), 0);
        return path;
    }
};

TEST_P(MetadataStripTest, StripKeepsOnlyATurningOrientation)
{
    // 6 is a turning orientation and must survive a strip; 1 means no turn and goes with
    // everything else.
    for (int orientation : {6, 1}) {
        SCOPED_TRACE(orientation);
        const QString path = plantedOutput("strip", orientation);
        ImageCodecs::stripMetadata(path);
        const QMap<QString, QString> tags = metadataTags(path, true);
        if (orientation == 6)
            EXPECT_EQ(tags, (QMap<QString, QString>{{"IFD0:Orientation", "[6]"}}));
        else
            EXPECT_TRUE(tags.isEmpty()) << tags.firstKey().toStdString();
        if (QLatin1String(GetParam()) == "webp")
            EXPECT_EQ(webpProblems(path), "");
        if (isHeif(GetParam()))
            EXPECT_EQ(heifProblems(path), "");
    }
}

TEST_P(MetadataStripTest, ResetOrientationResetsExifAndXmp)
{
    const QString turned = plantedOutput("reset", 6);
    // Resetting sets both the EXIF and XMP orientation to 1 and leaves unrelated tags such as
    // Artist in place.
    ImageCodecs::resetOrientation(turned);
    QMap<QString, QString> tags = metadataTags(turned, true);
    EXPECT_EQ(tags.value("IFD0:Orientation").toStdString(), "[1]");
    EXPECT_EQ(tags.value("XMP-tiff:Orientation").toStdString(), "[1]");
    EXPECT_EQ(tags.value("IFD0:Artist").toStdString(), "[\"Ann\"]");

    const QString plain = plantedOutput("reset", 0);
    // On a file without orientation, reset adds none and keeps the existing XMP.
    ImageCodecs::resetOrientation(plain);
    tags = metadataTags(plain, true);
    EXPECT_FALSE(tags.contains("IFD0:Orientation"));
    EXPECT_FALSE(tags.contains("XMP-tiff:Orientation"));
    EXPECT_TRUE(tags.contains("XMP-dc:Title"));
}

// A source without XMP clears the output's XMP once any group is dropped.
TEST_P(MetadataStripTest, SourceWithoutXmp)
{
    // A JPEG source with EXIF Artist and date but no XMP at all.
    const QString source = g_dir->filePath(QString("noxmp.jpg"));
    ASSERT_TRUE(writeBareImage(source, "jpg"));
    ASSERT_EQ(exiftool({"-EXIF:Artist=Ann", "-EXIF:DateTimeOriginal=2020:01:02 03:04:05", source}), 0);
    for (bool keepDateTime : {true, false}) {
        SCOPED_TRACE(keepDateTime);
        const QString output = plantedOutput(keepDateTime ? "xmpkept" : "xmpcleared", 0);
        // All groups kept except possibly dates. With dates kept the output's own XMP title
        // survives; with dates dropped it is cleared, while Artist stays in both runs.
        ImageCodecs::copyMetadataSelective(source, output, keepDateTime, true, true, true);
        const QMap<QString, QString> tags = metadataTags(output);
        EXPECT_EQ(tags.contains("XMP-dc:Title"), keepDateTime);
        EXPECT_EQ(tags.contains("ExifIFD:DateTimeOriginal"), keepDateTime);
        EXPECT_TRUE(tags.contains("IFD0:Artist"));
    }
}

// Every datum with a dropped key goes, not only the first one of a key.
TEST_P(MetadataStripTest, DuplicateKeysAllDropped)
{
    // Two entries under the same Artist tag, as the inline notes show, so the drop path meets a
    // repeated key.
    const QByteArray twoArtists = QByteArray::fromHex("49492a0008000000"
                                                      "0200"
                                                      "3b01020004000000416e6e00"  // Artist "Ann"
                                                      "3b01020004000000426f6200"  // Artist "Bob"
                                                      "00000000");
    auto artists = [](const QString &path) {
        QString out;
        // -a lists duplicate tags and the triple -s prints bare values, one per line.
        fixtures::runTool("exiftool", {"-a", "-s", "-s", "-s", "-EXIF:Artist", path}, &out);
        return out.split('\n', Qt::SkipEmptyParts);
    };
    const QString output = g_dir->filePath(QString("duplicates.%1").arg(GetParam()));
    ASSERT_TRUE(writeBareImage(output, GetParam()));
    // The block goes into the output as the first field of the restore data, the others left
    // empty.
    ASSERT_TRUE(ImageCodecs::restoreMetadata(output, {twoArtists, {}, {}, {}}));
    ASSERT_EQ(artists(output), (QStringList{"Ann", "Bob"}));

    ImageCodecs::copyMetadataSelective(output, output, true, true, true, false);
    EXPECT_EQ(artists(output), QStringList());
}

// The source's profile goes into every output but a PNG one, whose encoder embeds its own, and
// HEIC and AVIF ones, whose pixels are declared sRGB.
TEST_P(MetadataStripTest, ProfileCopiedExceptIntoPngAndHeif)
{
    // PNG and HEIF outputs must end up without the source's profile; the others get the test
    // profile.
    const bool none = QLatin1String(GetParam()) == "png" || isHeif(GetParam());
    // The same check with a temporary suffix in either case, so handling does not depend on it.
    for (const char *suffix : {"", ".qvtmp", ".QVTMP"}) {
        const QString output = g_dir->filePath(QString("profile.%1%2").arg(GetParam(), suffix));
        ASSERT_TRUE(writeBareImage(output, GetParam()));
        ImageCodecs::copyMetadataSelective(g_rich, output, true, true, true, true);
        EXPECT_TRUE(embeddedProfile(output) == (none ? QByteArray() : testProfile())) << output.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, MetadataStripTest, ::testing::Values("jpg", "png", "webp", "heic", "avif"));

// ---- PNG text chunks -------------------------------------------------------------------

quint32 crc32(const QByteArray &data)
{
    // Bitwise reflected CRC-32 with polynomial 0xEDB88320, as PNG uses; 0u - (crc & 1u) is all
    // ones when the low bit is set and zero otherwise, choosing whether to XOR.
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray chunk(const QByteArray &type, const QByteArray &payload)
{
    // Chunk layout: big-endian payload length, type, payload, then the CRC over type and payload
    // only.
    QByteArray out(4, '\0');
    qToBigEndian(quint32(payload.size()), out.data());
    out += type + payload;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(type + payload), crc.data());
    return out + crc;
}

// A PNG whose chunks are IHDR, the given extra chunks (before the image data) and the rest.
QByteArray pngWith(const QList<QByteArray> &extra, const QList<QByteArray> &afterData = {})
{
    QByteArray bare;
    {
        QBuffer buffer(&bare);
        buffer.open(QIODevice::WriteOnly);
        picture().save(&buffer, "PNG");
    }
    // Signature (8) plus IHDR: 12 bytes of length, type and CRC around a 13-byte payload, so extra
    // chunks go right after IHDR.
    const qsizetype ihdrEnd = 8 + 12 + 13;
    // IEND has an empty payload, so it is the last 12 bytes.
    const qsizetype iend = bare.size() - 12;
    QByteArray png = bare.left(ihdrEnd);
    for (const QByteArray &c : extra)
        png += c;
    // Everything between IHDR and IEND, the image data included, keeps its place.
    png += bare.mid(ihdrEnd, iend - ihdrEnd);
    for (const QByteArray &c : afterData)
        png += c;
    return png + bare.mid(iend);
}

class PngTextChunkTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // A fresh temporary directory per test, so the file list check below sees only this test's
    // files.
    QString path = dir.filePath("out.png");
};

TEST_F(PngTextChunkTest, RemovesEveryTextChunkAndKeepsTheRestInOrder)
{
    // Text chunks sit on both sides of a gAMA chunk and one iTXt follows the image data, so
    // removal must work anywhere and keep the order of what remains.
    const QByteArray original = pngWith({chunk("tEXt", QByteArray("Comment\0one", 11)), chunk("gAMA", QByteArray("\0\0\xb1\x8f", 4)),
                                         chunk("tEXt", QByteArray("Author\0two", 10))},
                                        {chunk("iTXt", QByteArray("Title\0\0\0\0\0three", 16))});
    ASSERT_TRUE(fixtures::writeFile(path, original));
    // Unusual permissions that must survive the rewrite.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QFile::Permissions permissions = QFileInfo(path).permissions();

    ImageCodecs::stripPngTextChunks(path);

    const QByteArray result = fixtures::readFile(path);
    QStringList expected = pngChunks(original);
    // Of the chunk list, only the text chunks may go.
    expected.removeAll("tEXt");
    expected.removeAll("iTXt");
    EXPECT_EQ(pngChunks(result), expected);
    EXPECT_EQ(QFileInfo(path).permissions(), permissions);
    EXPECT_FALSE(QImage::fromData(result).isNull());
    // No temporary or backup file may be left beside the output.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.png"});
    // pngcheck is optional and, when present, validates the rewritten file on its own.
    if (fixtures::haveTool("pngcheck")) {
        QString report;
        EXPECT_EQ(fixtures::runTool("pngcheck", {path}, &report), 0) << report.toStdString();
    }
}

// Files it has nothing to do with, or cannot read safely, stay exactly as they are.
TEST_F(PngTextChunkTest, LeavesOtherFilesUntouched)
{
    const QByteArray withText = pngWith({chunk("tEXt", QByteArray("Comment\0one", 11))});
    // Cutting 30 bytes removes the 12-byte IEND and 18 more, so a chunk's stated length runs past
    // the data; cutting 12 removes IEND alone; the last two cases have a foreign header or a bare
    // signature.
    const struct
    {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"no text chunks", pngWith({chunk("gAMA", QByteArray("\0\0\xb1\x8f", 4))})},
        {"chunk longer than the file", withText.left(withText.size() - 30)},
        {"no IEND", withText.left(withText.size() - 12)},
        {"not a PNG", QByteArray("GIF89a") + QByteArray(40, 'x')},
        {"too short", QByteArray("\x89PNG\r\n\x1a\n", 8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fixtures::writeFile(path, c.bytes));
        // Dating the file an hour back shows any rewrite, even one writing identical bytes.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.setFileTime(old, QFileDevice::FileModificationTime));
        f.close();

        ImageCodecs::stripPngTextChunks(path);

        EXPECT_EQ(fixtures::readFile(path), c.bytes);
        EXPECT_EQ(QFileInfo(path).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    }
    // A missing path must not be created.
    ImageCodecs::stripPngTextChunks(dir.filePath("missing.png"));
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.png")));
}

// ---- Damaged EXIF ----------------------------------------------------------------------

// A little-endian EXIF block: IFD0 with Make, Model and the Exif IFD pointer, the Exif IFD with
// DateTimeOriginal. The entry with tag `broken` gets a type TIFF does not define; Make's value
// lies at `makeOffset`.
QByteArray exifBlock(quint16 broken, quint32 makeOffset = 50)
{
    // Offsets: header and the first-directory pointer fill 8 bytes; IFD0 takes 2 + 3 × 12 + 4 =
    // 42, ending at 50 where Make's text sits; Model follows at 56, the Exif IFD at 64, ending at
    // 82 where the date lies.
    QByteArray b("II*\0", 4);
    auto u16 = [&b](quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); };
    auto u32 = [&b](quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); };
    auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) {
        u16(tag); u16(tag == broken ? 0x7704 : type); u32(count); u32(value);
    };
    u32(8);
    // Make's value offset is the parameter, so a large value points outside the block.
    u16(3); entry(0x010F, 2, 6, makeOffset); entry(0x0110, 2, 7, 56); entry(0x8769, 4, 1, 64); u32(0);
    b.append("Canon\0", 6);
    b.append("EOS 5D\0\0", 8);
    u16(1); entry(0x9003, 2, 20, 82); u32(0);
    b.append("2020:01:02 03:04:05\0", 20);
    return b;
}

// exiftool's complaints about the EXIF directories of a file.
QString exifWarnings(const QString &path)
{
    QString out;
    // -warning prints exiftool's warnings for the file, grouped by -G1; only directory, format and
    // GPS lines are kept.
    fixtures::runTool("exiftool", {"-a", "-G1", "-warning", path}, &out);
    QStringList found;
    for (const QString &line : out.split('\n'))
        if (line.contains("IFD") || line.contains("Bad format") || line.contains("GPS"))
            found << line.trimmed();
    return found.join("; ");
}

// A block that is damaged is not copied, neither whole nor in part: Exiv2 would write an entry of
// an undefined type back as it is, which leaves its directory unreadable, and an entry whose value
// it could not find as an empty one. A block Exiv2 cannot read at all ends its reading of the file.
TEST(MetadataDamagedExifTest, UnreadableBlockIsLeftOutAndSaysSo)
{
    if (!haveMetadataTools())
        GTEST_SKIP() << "exiftool, cwebp or webpinfo missing";
    QTemporaryDir dir;
    const QString exifLeftOut = "Damaged EXIF data left out";
    const QString allLeftOut = "Damaged metadata left out";
    // An empty note marks the undamaged block; the others expect either only EXIF left out or all
    // metadata left out. The last case overwrites the first-directory pointer.
    const struct
    {
        const char *name;
        QByteArray block;
        QString note;
    } blocks[] = {
        {"sound", exifBlock(0), ""},
        {"Make", exifBlock(0x010F), exifLeftOut},
        {"Exif pointer", exifBlock(0x8769), exifLeftOut},
        {"DateTimeOriginal", exifBlock(0x9003), exifLeftOut},
        {"value past the end", exifBlock(0, 5000), exifLeftOut},
        {"cut short", exifBlock(0).left(30), exifLeftOut},
        {"no TIFF header", QByteArray(80, '\x13'), allLeftOut},
        {"first directory past the end", exifBlock(0).replace(4, 4, QByteArray("\xa0\x0f\0\0", 4)), allLeftOut},
    };
    for (const auto &block : blocks) {
        const QString source = dir.filePath(QString("%1.png").arg(block.name));
        // Each block reaches the copy as the eXIf chunk of a PNG source.
        ASSERT_TRUE(fixtures::writeFile(source, pngWith({chunk("eXIf", block.block)})));
        for (const char *format : {"jpg", "webp"}) {
            SCOPED_TRACE(std::string(block.name) + " into " + format);
            const QString output = dir.filePath(QString("%1.%2").arg(block.name, format));
            ASSERT_TRUE(writeBareImage(output, format));

            QStringList leftOut;
            // The final pointer collects one note for each kind of data left out.
            ImageCodecs::copyMetadataSelective(source, output, true, true, true, true, nullptr, &leftOut);

            // Whatever the source held, the output's EXIF must read without warnings.
            EXPECT_EQ(exifWarnings(output).toStdString(), "");
            const QMap<QString, QString> tags = metadataTags(output);
            if (block.note.isEmpty()) {
                EXPECT_EQ(tags.value("IFD0:Make"), "[\"Canon\"]");
                EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal"), "[\"2020:01:02 03:04:05\"]");
                EXPECT_TRUE(leftOut.isEmpty()) << leftOut.join("; ").toStdString();
            } else {
                EXPECT_FALSE(tags.contains("IFD0:Make"));
                EXPECT_FALSE(tags.contains("IFD0:Model"));
                EXPECT_EQ(leftOut, QStringList{block.note});
            }
            if (QLatin1String(format) == "webp")
                EXPECT_EQ(webpProblems(output), "");
        }
        // Nor does the backup of the source keep it.
        EXPECT_EQ(ImageCodecs::serializeMetadata(source).exif.isEmpty(), !block.note.isEmpty()) << block.name;
    }
}

} // namespace
