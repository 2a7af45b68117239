#include "WriterTestSupport.h"

#include "codecs/ImageCodecs.h"
#include "codecs/MetadataStore.h"
#include "engine/CompressionCache.h"
#include "engine/CompressionSettings.h"
#include "engine/SafeWriter.h"

#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fixtures::readFile;
using writertest::encodeResult;
using writertest::HomeTest;
using writertest::jpegBytes;

QString engineText(const char *text)
{
    return QCoreApplication::translate("CompressionEngine", text);
}

// Same pixels as the encoded data: metadata work may rewrite the bytes, never the image.
void expectImageOf(const QString &path, const QByteArray &data)
{
    const QImage written(path);
    ASSERT_FALSE(written.isNull()) << qPrintable(path);
    EXPECT_EQ(fixtures::maxChannelDifference(written, QImage::fromData(data)), 0) << qPrintable(path);
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class SafeWriterTest : public HomeTest
{
protected:
    void TearDown() override
    {
        safewriter::setStepHook(nullptr);
        HomeTest::TearDown();
    }

    static SettingsSnapshot replaceSource()
    {
        SettingsSnapshot s;
        s.keepMetadata = false;
        s.convertToSourceFolder = true;
        return s;
    }
    SettingsSnapshot intoOutputFolder() const
    {
        SettingsSnapshot s;
        s.keepMetadata = false;
        s.outputDir = at("out");
        s.overwriteExisting = true;
        return s;
    }
};

TEST_F(SafeWriterTest, ReplacesAndKeepsPermissionBits)
{
    struct Case
    {
        const char *name;
        bool intoOutputFolder;
        int mode;
    };
    const Case cases[] = {{"a replaced source", false, 0600}, {"a replaced previous output", true, 0640}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = make(QStringLiteral("%1/photo.jpg").arg(c.name), jpegBytes(1));
        const QString expectedOut = c.intoOutputFolder ? at("out/photo.jpg") : source;
        if (c.intoOutputFolder)
            make("out/photo.jpg", jpegBytes(2));
        ASSERT_EQ(::chmod(QFile::encodeName(expectedOut).constData(), mode_t(c.mode)), 0);

        CompressionEngine engine;
        engine.resetOutputReservations({source});
        const QByteArray data = jpegBytes(3, 40);
        const auto w = engine.writeOne(encodeResult(source, data), c.intoOutputFolder ? intoOutputFolder() : replaceSource(), {});
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        EXPECT_EQ(w.outputPath, expectedOut);
        EXPECT_EQ(w.compressedSize, QFileInfo(expectedOut).size());
        EXPECT_EQ(w.originalSize, jpegBytes(1).size());
        expectImageOf(expectedOut, data);
        EXPECT_EQ(modeOf(expectedOut), c.mode);
        EXPECT_FALSE(QFileInfo::exists(expectedOut + ".qvtmp"));
        EXPECT_FALSE(QFileInfo::exists(expectedOut + ".qvorig"));
    }
}

// Each failing step ends the item with its message: the temporary file is gone, the previous
// output and the source are as they were.
TEST_F(SafeWriterTest, FailuresAreReportedAndLoseNothing)
{
    using safewriter::Step;
    struct Case
    {
        Step step;
        const char *message;
    };
    const Case cases[] = {
        {Step::CreateTemp, "Cannot write to %1"},
        {Step::WriteData, "Failed to write complete file to %1"}, // e.g. a full disk
        {Step::RewriteMetadata, "Failed to write complete file to %1"},
        {Step::SyncTemp, "Failed to flush %1 to disk"},
        {Step::LinkBackup, "Cannot create backup of %1"},
        {Step::Rename, "Cannot move temp file to %1"},
    };
    static Step failingStep;
    safewriter::setStepHook([](Step s) { return s == failingStep; });

    for (const bool outputFolder : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.message) + (outputFolder ? " (output folder)" : " (source replaced)"));
            failingStep = c.step;
            const QByteArray sourceBytes = jpegBytes(1);
            const QByteArray previousBytes = jpegBytes(2);
            const QString source = make("src/photo.jpg", sourceBytes);
            const QString out = outputFolder ? make("out/photo.jpg", previousBytes) : source;
            const QStringList before = listTree();

            CompressionEngine engine;
            engine.resetOutputReservations({source});
            const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), outputFolder ? intoOutputFolder() : replaceSource(), {});
            EXPECT_FALSE(w.ok);
            EXPECT_EQ(w.error, engineText(c.message).arg(out));
            EXPECT_TRUE(w.outputPath.isEmpty());
            EXPECT_EQ(w.compressedSize, 0);
            EXPECT_EQ(w.originalSize, sourceBytes.size());
            EXPECT_EQ(readFile(source), sourceBytes);
            if (outputFolder)
                EXPECT_EQ(readFile(out), previousBytes);
            EXPECT_EQ(listTree(), before);
        }
    }
}

TEST_F(SafeWriterTest, VanishedSourceIsReported)
{
    const QString source = make("src/photo.jpg", jpegBytes(1));
    const QByteArray previous = jpegBytes(2);
    make("out/photo.jpg", previous);
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    const auto result = encodeResult(source, jpegBytes(3));
    ASSERT_TRUE(QFile::remove(source));
    const auto w = engine.writeOne(result, intoOutputFolder(), {});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, engineText("Cannot read source file"));
    EXPECT_EQ(readFile(at("out/photo.jpg")), previous);
    EXPECT_EQ(listTree(), QStringList({"out", "out/photo.jpg", "src"}));
}

// Root bypasses permission bits, so there the read-only folder and the full disk are real
// mounts in a child's private mount namespace.
void expectFolderFault(const QString &mode, const char *message, const QString &dir)
{
    QProcessEnvironment env;
    env.insert("TINDREL_FAULT_MODE", mode);
    env.insert("TINDREL_FAULT_DIR", dir);
    env.insert("TINDREL_FAULT_MESSAGE", QString::fromLatin1(message));
    const writertest::ChildRun run = writertest::runChild("SafeWriterChild.DISABLED_FolderFault", env);
    if (run.skipped())
        GTEST_SKIP() << qPrintable(run.output.section("CHILD-SKIP", 1).section('\n', 0, 0));
    EXPECT_TRUE(run.passed()) << qPrintable(run.output);
}

TEST_F(SafeWriterTest, ReadOnlyOutputFolder)
{
    if (::geteuid() == 0)
        return expectFolderFault("readonly", "Cannot write to %1", m_tree.path());

    const QByteArray sourceBytes = jpegBytes(1);
    const QByteArray previous = jpegBytes(2);
    const QString source = make("src/photo.jpg", sourceBytes);
    make("out/photo.jpg", previous);
    ASSERT_TRUE(QFile::setPermissions(at("out"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), intoOutputFolder(), {});
    QFile::setPermissions(at("out"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, engineText("Cannot write to %1").arg(at("out/photo.jpg")));
    EXPECT_EQ(readFile(source), sourceBytes);
    EXPECT_EQ(readFile(at("out/photo.jpg")), previous);
    EXPECT_EQ(listTree(), QStringList({"out", "out/photo.jpg", "src", "src/photo.jpg"}));
}

TEST_F(SafeWriterTest, FullDisk)
{
    expectFolderFault("fulldisk", "Failed to write complete file to %1", m_tree.path());
}

// The child of expectFolderFault: mounts a tmpfs on <dir>/out (read-only, or too small for the
// output), writes into it and checks the outcome itself.
TEST(SafeWriterChild, DISABLED_FolderFault)
{
    const QString mode = qEnvironmentVariable("TINDREL_FAULT_MODE");
    const QString dir = qEnvironmentVariable("TINDREL_FAULT_DIR");
    ASSERT_FALSE(dir.isEmpty());
    const QString outDir = dir + "/out";
    const QByteArray outNative = QFile::encodeName(outDir);
    QDir().mkpath(outDir);
    QDir().mkpath(dir + "/src");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", outNative.constData(), "tmpfs", 0, "size=64k") != 0) {
        std::printf("CHILD-SKIP no private tmpfs mount here (%s)\n", std::strerror(errno));
        return;
    }
    const QByteArray sourceBytes = jpegBytes(1);
    const QByteArray previous = jpegBytes(2);
    const QString source = dir + "/src/photo.jpg";
    ASSERT_TRUE(fixtures::writeFile(source, sourceBytes));
    ASSERT_TRUE(fixtures::writeFile(outDir + "/photo.jpg", previous));
    QByteArray data = jpegBytes(3);
    if (mode == "readonly") {
        ASSERT_EQ(::mount(nullptr, outNative.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
        data.append(QByteArray(256 * 1024, '\0')); // bigger than the file system
    }

    SettingsSnapshot s;
    s.keepMetadata = false;
    s.outputDir = outDir;
    s.overwriteExisting = true;
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    const auto w = engine.writeOne(encodeResult(source, data), s, {});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, engineText(qPrintable(qEnvironmentVariable("TINDREL_FAULT_MESSAGE"))).arg(outDir + "/photo.jpg"));
    EXPECT_EQ(readFile(source), sourceBytes);
    EXPECT_EQ(readFile(outDir + "/photo.jpg"), previous);
    EXPECT_EQ(QDir(outDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList({"photo.jpg"}));
}

// Two writer threads and one name everywhere: every item gets its own output, no batch source
// is touched, and the output folder's own batch source stays as it was.
TEST_F(SafeWriterTest, BatchWritesNeverLandOnSourcesOrEachOther)
{
    QStringList sources;
    QList<CompressionEngine::EncodeResult> results;
    for (int i = 0; i < 6; ++i) {
        sources << make(QStringLiteral("x%1/a.png").arg(i), jpegBytes(10 + i));
        results << encodeResult(sources.last(), jpegBytes(20 + i));
    }
    sources << make("out/a.jpg", jpegBytes(30));
    results << encodeResult(sources.last(), jpegBytes(31));
    QHash<QString, QByteArray> sourceBytes;
    for (const QString &s : sources)
        sourceBytes[s] = readFile(s);

    CompressionEngine engine;
    engine.resetOutputReservations(sources);
    const SettingsSnapshot snap = intoOutputFolder();
    QThreadPool writers;
    writers.setMaxThreadCount(2);
    const QList<CompressionEngine::WriteResult> written = QtConcurrent::blockingMapped(
        &writers, results, [&](const CompressionEngine::EncodeResult &r) { return engine.writeOne(r, snap, {}); });

    QSet<QString> outputs;
    for (int i = 0; i < written.size(); ++i) {
        ASSERT_TRUE(written[i].ok) << qPrintable(written[i].error);
        outputs.insert(written[i].outputPath);
        EXPECT_FALSE(sourceBytes.contains(written[i].outputPath)) << qPrintable(written[i].outputPath);
        expectImageOf(written[i].outputPath, results[i].data);
    }
    EXPECT_EQ(outputs.size(), written.size());
    EXPECT_TRUE(outputs.contains(at("out/a_compressed.jpg")));
    for (const QString &s : sources)
        EXPECT_EQ(readFile(s), sourceBytes[s]) << qPrintable(s);
    for (const QString &entry : listTree())
        EXPECT_FALSE(entry.endsWith(".qvtmp") || entry.endsWith(".qvorig")) << qPrintable(entry);
}

// A planted link at the temporary name is replaced, never written through.
TEST_F(SafeWriterTest, TemporaryFileIsCreatedExclusively)
{
    const QString source = make("src/photo.jpg", jpegBytes(1));
    const QByteArray victimBytes("not yours");
    const QString victim = make("victim.txt", victimBytes);
    QDir().mkpath(at("out"));
    ASSERT_TRUE(QFile::link(victim, at("out/photo.jpg.qvtmp")));
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    SettingsSnapshot s = intoOutputFolder();
    s.overwriteExisting = false;
    const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), s, {});
    ASSERT_TRUE(w.ok) << qPrintable(w.error);
    EXPECT_EQ(w.outputPath, at("out/photo.jpg"));
    EXPECT_EQ(readFile(victim), victimBytes);
}

// The source about to be replaced gets its metadata backup first, when the queue's backup
// task has not stored one yet.
TEST_F(SafeWriterTest, SourceIsBackedUpBeforeItIsReplaced)
{
    const QString source = make("src/photo.jpg", jpegBytes(1));
    if (fixtures::haveTool("exiftool"))
        ASSERT_EQ(fixtures::runTool("exiftool", {"-q", "-overwrite_original", "-Artist=Ada", source}), 0);
    const std::atomic_bool never{false};
    const QString hash = CompressionCache::computeFileHash(source, never);
    const qint64 size = QFileInfo(source).size();

    MetadataStore store(m_home.filePath("metadata_backup.db"));
    CompressionEngine engine;
    engine.setMetadataStore(&store);
    engine.resetOutputReservations({source});
    const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), replaceSource(), {});
    ASSERT_TRUE(w.ok) << qPrintable(w.error);
    EXPECT_NE(CompressionCache::computeFileHash(source, never), hash);

    const MetadataRecord record = store.retrieve(hash);
    EXPECT_EQ(record.fileHash, hash);
    EXPECT_EQ(record.path, source);
    EXPECT_EQ(record.fileSize, size);
    EXPECT_EQ(record.width, 48);
    if (fixtures::haveTool("exiftool"))
        EXPECT_FALSE(record.exif.isEmpty());
}

} // namespace

namespace {

// An encoding without any metadata gets the source's backed-up metadata, filtered by the keep flags.
// Where the fallback to the source is allowed, the finished file is never larger than the
// source, whatever the metadata step does to its segments (Exiv2 writes a comment back one byte
// longer). Lossless on JPEGs that are already optimal, so the encoding falls back to the source.
TEST_F(SafeWriterTest, FallbackToTheSourceNeverEndsLargerThanTheSource)
{
    if (!fixtures::haveTool("exiftool"))
        GTEST_SKIP() << "exiftool is missing";
    struct Source
    {
        const char *name;
        QStringList tags;
    };
    const Source sources[] = {
        {"comment", {"-Comment=Scanned at the library"}},
        {"comment, exif and xmp",
         {"-Comment=Holiday", "-Make=Kodak", "-Artist=Ada", "-GPSLatitude=48.1", "-GPSLatitudeRef=N",
          "-XMP-dc:Title=Lake", "-XMP-dc:Creator=Ada"}},
        {"exif and xmp", {"-Make=Kodak", "-DateTimeOriginal=2020:01:02 03:04:05", "-XMP-dc:Title=Lake"}},
    };
    struct Policy
    {
        const char *name;
        bool keepMetadata, keepGps, stripProfiles;
    };
    const Policy policies[] = {
        {"keep all", true, true, false}, {"drop GPS", true, false, false}, {"strip", false, true, false},
        {"keep all, strip profiles", true, true, true}};
    int n = 0;
    for (const Source &src : sources) {
        const QString tagged = make(QStringLiteral("tag%1.jpg").arg(n), jpegBytes(5 + n, 92));
        ASSERT_EQ(fixtures::runTool("exiftool", QStringList{"-q", "-overwrite_original"} + src.tags + QStringList{tagged}), 0);
        // Already optimal: the lossless rewrite cannot make it smaller.
        const QByteArray optimal = ImageCodecs::optimizeJpegLossless(readFile(tagged), true);
        ASSERT_FALSE(optimal.isEmpty());
        for (const Policy &p : policies) {
            SCOPED_TRACE(testing::Message() << src.name << ", " << p.name);
            const QString source = make(QStringLiteral("src%1/photo.jpg").arg(n++), optimal);
            SettingsSnapshot s = intoOutputFolder();
            s.outputDir = at(QStringLiteral("out%1").arg(n));
            s.compressionMode = CompressionSettings::Lossless;
            s.keepMetadata = p.keepMetadata;
            s.keepGPS = p.keepGps;
            s.stripColorProfiles = p.stripProfiles;
            CompressionEngine engine;
            engine.resetOutputReservations({source});
            const CompressionEngine::EncodeResult encoded = engine.encodeOne(source, s);
            ASSERT_TRUE(encoded.ok) << qPrintable(encoded.error);
            ASSERT_TRUE(encoded.keepOriginalIfBigger);
            const auto w = engine.writeOne(encoded, s, {});
            ASSERT_TRUE(w.ok) << qPrintable(w.error);
            EXPECT_LE(w.compressedSize, optimal.size());
            EXPECT_EQ(QFileInfo(w.outputPath).size(), w.compressedSize);
            expectImageOf(w.outputPath, optimal);
            QString tags;
            fixtures::runTool("exiftool", {"-s", "-Make", "-GPSLatitude", "-Title", w.outputPath}, &tags);
            if (p.keepMetadata && src.tags.join(' ').contains("Kodak"))
                EXPECT_TRUE(tags.contains("Kodak")) << qPrintable(tags);
            if (!p.keepMetadata || !p.keepGps)
                EXPECT_FALSE(tags.contains("GPSLatitude")) << qPrintable(tags);
            if (!p.keepMetadata)
                EXPECT_FALSE(tags.contains("Kodak")) << qPrintable(tags);
        }
    }
}

TEST_F(SafeWriterTest, LostMetadataComesBackFromTheBackup)
{
    if (!fixtures::haveTool("exiftool"))
        GTEST_SKIP() << "exiftool is missing";
    const QString tagged = make("tagged.jpg", jpegBytes(1));
    ASSERT_EQ(fixtures::runTool("exiftool", {"-q", "-overwrite_original", "-Artist=Ada", "-Make=Kodak", tagged}), 0);
    const MetadataBlobs blobs = ImageCodecs::serializeMetadata(tagged);
    ASSERT_FALSE(blobs.exif.isEmpty());

    const QString source = make("src/photo.jpg", jpegBytes(1)); // no metadata of its own
    const std::atomic_bool never{false};
    MetadataRecord record;
    record.path = source;
    record.fileHash = CompressionCache::computeFileHash(source, never);
    record.exif = blobs.exif;
    record.checksum = MetadataStore::computeChecksum(blobs.exif, {}, {}, {});
    MetadataStore store(m_home.filePath("metadata_backup.db"));
    store.store(record);

    CompressionEngine engine;
    engine.setMetadataStore(&store);
    engine.resetOutputReservations({source});
    SettingsSnapshot s = intoOutputFolder();
    s.keepMetadata = true;
    s.keepCamera = false;
    const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), s, {});
    ASSERT_TRUE(w.ok) << qPrintable(w.error);
    QString tags;
    fixtures::runTool("exiftool", {"-s", "-Artist", "-Make", w.outputPath}, &tags);
    EXPECT_TRUE(tags.contains("Ada")) << qPrintable(tags);
    EXPECT_FALSE(tags.contains("Kodak")) << qPrintable(tags);
}

} // namespace
