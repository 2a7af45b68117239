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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

using fixtures::readFile;
using writertest::encodeResult;
using writertest::HomeTest;
using writertest::jpegBytes;
using safewriter::Step;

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

// The warnings Qt reports while it lives, such as a text filled with an argument it has no place for.
class WarningCapture
{
public:
    WarningCapture() { s_previous = qInstallMessageHandler(collect); }
    ~WarningCapture() { qInstallMessageHandler(s_previous); }
    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;
    QStringList take() { return std::exchange(s_warnings, {}); }

private:
    static void collect(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtWarningMsg)
            s_warnings << message;
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_warnings;
};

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
        {Step::CreateTemp, "Cannot write to %1: the disk reported an error"},
        {Step::WriteData, "Failed to write complete file to %1: the disk reported an error"},
        {Step::RewriteMetadata, "Failed to write complete file to %1: the disk reported an error"},
        {Step::SyncTemp, "Failed to flush %1 to disk: the disk reported an error"},
        {Step::LinkBackup, "Cannot create backup of %1: the disk reported an error"},
        {Step::Rename, "Cannot move temp file to %1: the disk reported an error"},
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
            EXPECT_EQ(w.error, QString(c.message).replace("%1", out));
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
        return expectFolderFault("readonly", "Cannot write to %1: the disk is read-only", m_tree.path());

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
    EXPECT_EQ(w.error, engineText("Cannot write to %1: %2").arg(at("out/photo.jpg"), "permission denied"));
    EXPECT_EQ(readFile(source), sourceBytes);
    EXPECT_EQ(readFile(at("out/photo.jpg")), previous);
    EXPECT_EQ(listTree(), QStringList({"out", "out/photo.jpg", "src", "src/photo.jpg"}));
}

// A full disk names its cause, whether the encoded bytes or the metadata written back fill it.
TEST_F(SafeWriterTest, FullDisk)
{
    expectFolderFault("fulldisk", "Failed to write complete file to %1: %2", m_tree.path());
}

TEST_F(SafeWriterTest, FullDiskWhileTheMetadataIsWritten)
{
    expectFolderFault("fullmeta", "Failed to write complete file to %1: %2", m_tree.path());
}

// An XMP packet of about `size` bytes: one long description.
QByteArray largeXmp(int size)
{
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:description><rdf:Alt>"
           "<rdf:li xml:lang=\"x-default\">"
        + QByteArray(size, 'd') + "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// The child of expectFolderFault: mounts a tmpfs on <dir>/out (read-only, or too small for the
// output or for the output with its metadata), writes into it and checks the outcome itself.
// Without the right to mount, a file size limit of the same 64 KiB (RLIMIT_FSIZE) stands for the
// small disk: writes beyond it fail with EFBIG, whose cause the message names instead. "%2" in
// the expected message is the cause.
TEST(SafeWriterChild, DISABLED_FolderFault)
{
    const QString mode = qEnvironmentVariable("TINDREL_FAULT_MODE");
    const QString dir = qEnvironmentVariable("TINDREL_FAULT_DIR");
    ASSERT_FALSE(dir.isEmpty());
    const QString outDir = dir + "/out";
    const QByteArray outNative = QFile::encodeName(outDir);
    QDir().mkpath(outDir);
    QDir().mkpath(dir + "/src");
    QString cause = QStringLiteral("no space left on the disk");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", outNative.constData(), "tmpfs", 0, "size=64k") != 0) {
        if (mode == "readonly") {
            std::printf("CHILD-SKIP no private tmpfs mount here (%s)\n", std::strerror(errno));
            return;
        }
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        limit.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        cause = QStringLiteral("the file is too large for the disk");
    }
    const QString source = dir + "/src/photo.jpg";
    ASSERT_TRUE(fixtures::writeFile(source, jpegBytes(1)));
    if (mode == "fullmeta")
        ASSERT_TRUE(ImageCodecs::restoreMetadata(source, {{}, {}, largeXmp(50000), {}}));
    const QByteArray sourceBytes = readFile(source);
    const QByteArray previous = jpegBytes(2);
    ASSERT_TRUE(fixtures::writeFile(outDir + "/photo.jpg", previous));
    // With its metadata, and only then, more than the disk holds.
    QByteArray data = mode == "fullmeta" ? ImageCodecs::encodeJpegMozjpeg(fixtures::makeTexturedImage(400, 300, 3), 95)
                                         : jpegBytes(3);
    if (mode == "fullmeta")
        ASSERT_TRUE(data.size() > 16000 && data.size() < 45000) << data.size();
    if (mode == "readonly")
        ASSERT_EQ(::mount(nullptr, outNative.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    else if (mode == "fulldisk")
        data.append(QByteArray(256 * 1024, '\0')); // bigger than the file system

    SettingsSnapshot s;
    s.keepMetadata = mode == "fullmeta";
    s.outputDir = outDir;
    s.overwriteExisting = true;
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    const auto w = engine.writeOne(encodeResult(source, data), s, {});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, qEnvironmentVariable("TINDREL_FAULT_MESSAGE").replace("%1", outDir + "/photo.jpg").replace("%2", cause));
    EXPECT_EQ(readFile(source), sourceBytes);
    EXPECT_EQ(readFile(outDir + "/photo.jpg"), previous);
    EXPECT_EQ(QDir(outDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList({"photo.jpg"}));
}

// The output folder removed while its file is written: the row says the folder is gone, at
// whichever step the write noticed, and nothing is recreated.
TEST_F(SafeWriterTest, RemovedOutputFolderIsNamedAsTheCause)
{
    const struct
    {
        Step step;
        const char *message;
    } cases[] = {
        {Step::ApplyMetadata, "Failed to flush %1 to disk: the folder no longer exists"},
        {Step::SyncTemp, "Failed to flush %1 to disk: the folder no longer exists"},
        {Step::Rename, "Cannot move temp file to %1: the folder no longer exists"},
    };
    static Step removeAt;
    static QString folder;
    safewriter::setStepHook([](Step s) {
        if (s == removeAt)
            QDir(folder).removeRecursively();
        return false;
    });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        removeAt = c.step;
        folder = at("out");
        const QByteArray sourceBytes = jpegBytes(1);
        const QString source = make("src/photo.jpg", sourceBytes);
        make("out/photo.jpg", jpegBytes(2));
        CompressionEngine engine;
        engine.resetOutputReservations({source});
        const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), intoOutputFolder(), {});
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error, QString(c.message).replace("%1", at("out/photo.jpg")));
        EXPECT_EQ(readFile(source), sourceBytes);
        EXPECT_FALSE(QFileInfo::exists(folder));
    }
}

// An original with other hard links: replacing it gives this name a file of its own, and the row
// says so, as for a symbolic link; the other names keep the original. Written elsewhere, nothing
// changes for the names and nothing is said.
TEST_F(SafeWriterTest, HardLinkedOriginalIsReplacedAndTheRowSaysSo)
{
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "replacing the original" : "into the output folder");
        const QString folder = inPlace ? "inplace" : "tofolder";
        const QByteArray original = jpegBytes(1);
        const QString source = make(folder + "/src/photo.jpg", original);
        const QString other = at(folder + "/elsewhere/same.jpg");
        QDir().mkpath(QFileInfo(other).path());
        ASSERT_EQ(::link(QFile::encodeName(source).constData(), QFile::encodeName(other).constData()), 0);
        CompressionEngine engine;
        engine.resetOutputReservations({source});
        SettingsSnapshot s = inPlace ? replaceSource() : intoOutputFolder();
        s.outputDir = at(folder + "/out");
        const auto result = encodeResult(source, jpegBytes(3, 40));
        const auto w = engine.writeOne(result, s, {});
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        EXPECT_EQ(readFile(other), original);
        if (!inPlace) {
            EXPECT_TRUE(w.note.isEmpty()) << qPrintable(w.note);
            EXPECT_EQ(readFile(source), original);
            continue;
        }
        EXPECT_EQ(w.note, engineText("Hard link broken: now a separate file"));
        expectImageOf(source, result.data);
        struct stat a, b;
        ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &a), 0);
        ASSERT_EQ(::stat(QFile::encodeName(other).constData(), &b), 0);
        EXPECT_NE(a.st_ino, b.st_ino);
        EXPECT_EQ(b.st_nlink, 1u);
    }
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

// Stands in for an editor or another program working on the source while it is compressed.
struct SourceChange
{
    const char *name;
    Step step; // when the change comes
    void (*apply)(const QString &source, const QByteArray &newer);
};

void saveAnew(const QString &source, const QByteArray &newer)
{
    ASSERT_TRUE(fixtures::writeFile(source + ".new", newer));
    ASSERT_EQ(::rename(QFile::encodeName(source + ".new").constData(), QFile::encodeName(source).constData()), 0);
}

void rewriteInPlace(const QString &source, const QByteArray &newer)
{
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(newer), newer.size());
    file.resize(newer.size());
}

void removeSource(const QString &source, const QByteArray &)
{
    ASSERT_TRUE(QFile::remove(source));
}

// A rewrite the file system's clock cannot tell from the original: same size, and the
// modification time put back as it was (a tick too coarse to change it looks the same).
void rewriteKeepingTime(const QString &source, const QByteArray &newer)
{
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &before), 0);
    rewriteInPlace(source, newer);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
}

// A source that an editor saves anew, rewrites or removes between the encoding and the swap is
// never written over: the row fails, the user's newer version stays, nothing is left behind.
// An untouched source is replaced.
TEST_F(SafeWriterTest, SourceChangedWhileCompressedIsKept)
{
    const QByteArray original = jpegBytes(1);
    const QByteArray sameSize = [&] {
        QByteArray b = original;
        b[b.size() / 2] = char(b[b.size() / 2] ^ 0x20);
        return b;
    }();
    const SourceChange changes[] = {
        {"saved anew before the flush", Step::SyncTemp, saveAnew},
        {"saved anew before the backup", Step::LinkBackup, saveAnew},
        {"saved anew just before the swap", Step::Rename, saveAnew},
        {"saved anew just after the swap", Step::Swapped, saveAnew},
        {"rewritten in place with the same size", Step::SyncTemp, rewriteInPlace},
        {"rewritten with the same size and time", Step::SyncTemp, rewriteKeepingTime},
        {"rewritten with the same size and time just before the swap", Step::Rename, rewriteKeepingTime},
        {"removed before the backup", Step::LinkBackup, removeSource},
        {"removed just before the swap", Step::Rename, removeSource},
        {"untouched", Step::Begin, nullptr},
    };
    // Without the swap the source has stepped aside just before the new file takes its name, and
    // a change after that comes after the check; the rest are seen as with the swap.
    const auto swapOnly = [](const SourceChange &c) {
        return c.step == Step::Swapped || (c.step == Step::Rename && c.apply != saveAnew);
    };
    static const SourceChange *current;
    static QString changedSource;
    static QByteArray newer;
    static bool swap;
    safewriter::setStepHook([](Step s) {
        if (current->apply && s == current->step)
            current->apply(changedSource, newer);
        return !swap && s == Step::Exchange;
    });
    int n = 0;
    for (const bool swapping : {true, false}) {
        swap = swapping;
        for (const SourceChange &c : changes) {
            if (!swapping && swapOnly(c))
                continue;
            SCOPED_TRACE(std::string(c.name) + (swapping ? "" : ", without the swap"));
            current = &c;
            newer = c.apply == rewriteInPlace || c.apply == rewriteKeepingTime ? sameSize : jpegBytes(50 + n);
            changedSource = make(QStringLiteral("case%1/photo.jpg").arg(n++), original);
            // An original from long ago, as they are: a rewrite now gives it another time.
            const struct timespec past[2] = {{1577836800, 0}, {1577836800, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(changedSource).constData(), past, 0), 0);
            CompressionEngine engine;
            engine.resetOutputReservations({changedSource});
            auto result = encodeResult(changedSource, jpegBytes(3, 40));
            WarningCapture warnings;
            const auto w = engine.writeOne(result, replaceSource(), {});
            const QStringList warned = warnings.take();
            EXPECT_TRUE(warned.isEmpty()) << qPrintable(warned.join('\n'));
            const QString folder = QFileInfo(changedSource).path();
            const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            if (!c.apply) {
                ASSERT_TRUE(w.ok) << qPrintable(w.error);
                expectImageOf(changedSource, result.data);
                EXPECT_EQ(left, QStringList{"photo.jpg"});
                continue;
            }
            EXPECT_FALSE(w.ok);
            EXPECT_EQ(w.error, engineText("The file changed while it was compressed"));
            EXPECT_TRUE(w.outputPath.isEmpty());
            if (c.apply == removeSource) {
                EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(' '));
            } else {
                EXPECT_EQ(readFile(changedSource), newer);
                EXPECT_EQ(left, QStringList{"photo.jpg"});
            }
        }
    }
}

// A rewrite that neither the size nor the clock can tell (the stamp the batch took is already
// the rewritten file's, as within one tick of a coarse clock): the content's hash tells, and
// the user's version stays.
TEST_F(SafeWriterTest, RewriteTheStampCannotTellIsToldByTheContent)
{
    for (const bool swapping : {true, false}) {
        SCOPED_TRACE(swapping ? "swap" : "without the swap");
        static bool swap;
        swap = swapping;
        safewriter::setStepHook([](Step s) { return !swap && s == Step::Exchange; });
        const QByteArray original = jpegBytes(1);
        const QString source = make(QStringLiteral("%1/photo.jpg").arg(swapping), original);
        auto result = encodeResult(source, jpegBytes(3, 40));
        QByteArray rewritten = original;
        rewritten[rewritten.size() / 2] = char(rewritten[rewritten.size() / 2] ^ 0x20);
        rewriteInPlace(source, rewritten);
        result.sourceStamp = CompressionEngine::stampOf(source);
        CompressionEngine engine;
        engine.resetOutputReservations({source});
        const auto w = engine.writeOne(result, replaceSource(), {});
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error, engineText("The file changed while it was compressed"));
        EXPECT_EQ(readFile(source), rewritten);
        EXPECT_EQ(QDir(QFileInfo(source).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"photo.jpg"});
    }
}

// A source whose stamp could not be taken (it was not there, or not readable, when the batch
// looked at it) is never replaced: nothing would tell an editor's newer version from it.
TEST_F(SafeWriterTest, SourceWithoutAStampIsNeverReplaced)
{
    const QByteArray original = jpegBytes(1);
    const QString source = make("src/photo.jpg", original);
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    auto result = encodeResult(source, jpegBytes(3, 40));
    result.sourceStamp = {};
    const auto w = engine.writeOne(result, replaceSource(), {});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, engineText("The file changed while it was compressed"));
    EXPECT_EQ(readFile(source), original);
    EXPECT_EQ(listTree(), QStringList({"src", "src/photo.jpg"}));
}

// Replacing an original that is a symbolic link puts the compressed file where the link was and
// leaves the file it pointed to as it was; the row says so. A link whose target an editor saves
// anew meanwhile is another file: it stays, as any changed source does.
TEST_F(SafeWriterTest, SymbolicLinkToAnOriginalIsReplacedAndTheRowSaysSo)
{
    struct Case
    {
        const char *name;
        const char *target; // as the link names it
        bool targetSavedAnew;
    };
    const Case cases[] = {
        {"target in another folder", "../library/photo.jpg", false},
        {"target beside it", "real.jpg", false},
        {"target saved anew just before the swap", "real.jpg", true},
    };
    static QString savedTarget;
    static QByteArray newer;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = at(QStringLiteral("case%1/src").arg(n++));
        QDir().mkpath(folder);
        const QString target = QDir::cleanPath(folder + "/" + c.target);
        const QByteArray original = jpegBytes(7);
        make(QDir(m_tree.path()).relativeFilePath(target), original);
        const QString link = folder + "/photo.jpg";
        ASSERT_EQ(::symlink(c.target, QFile::encodeName(link).constData()), 0);
        savedTarget = target;
        newer = jpegBytes(8);
        safewriter::setStepHook(c.targetSavedAnew ? [](Step s) {
            if (s == Step::Rename)
                saveAnew(savedTarget, newer);
            return false;
        } : safewriter::StepHook(nullptr));

        CompressionEngine engine;
        engine.resetOutputReservations({link});
        auto result = encodeResult(link, jpegBytes(3, 40));
        result.sourceStamp = CompressionEngine::stampOf(link);
        const auto w = engine.writeOne(result, replaceSource(), {});
        safewriter::setStepHook(nullptr);
        const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        if (c.targetSavedAnew) {
            EXPECT_FALSE(w.ok);
            EXPECT_EQ(w.error, engineText("The file changed while it was compressed"));
            EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
            EXPECT_EQ(readFile(target), newer);
            EXPECT_EQ(left, (QStringList{"photo.jpg", "real.jpg"}));
            continue;
        }
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        EXPECT_EQ(w.outputPath, link);
        EXPECT_EQ(w.note, engineText("The symbolic link was replaced by the compressed file; the file it pointed to is unchanged"));
        EXPECT_FALSE(QFileInfo(link).isSymLink());
        expectImageOf(link, result.data);
        EXPECT_EQ(w.compressedSize, QFileInfo(link).size());
        EXPECT_EQ(readFile(target), original);
        const QStringList expectedLeft = QLatin1String(c.target) == "real.jpg" ? QStringList{"photo.jpg", "real.jpg"}
                                                                               : QStringList{"photo.jpg"};
        EXPECT_EQ(left, expectedLeft);
    }
}

// A copy of every entry of a folder, as a killed write would leave it, and its return.
struct FolderState
{
    QHash<QString, QByteArray> files;

    static FolderState of(const QString &folder)
    {
        FolderState state;
        for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            state.files.insert(name, readFile(folder + "/" + name));
        return state;
    }
    void restoreInto(const QString &folder) const
    {
        for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(folder + "/" + name);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            ASSERT_TRUE(fixtures::writeFile(folder + "/" + it.key(), it.value()));
    }
};

// A name of `bytes` bytes in the file system's encoding, built of `unit` and ending in suffix.
QString nameOfBytes(const QString &unit, const QString &suffix, int bytes)
{
    QString name;
    while (QFile::encodeName(name + unit + suffix).size() <= bytes)
        name += unit;
    while (QFile::encodeName(name + suffix).size() < bytes)
        name += 'x';
    return name + suffix;
}

// Names up to the 255-byte limit are written, in place and into an output folder: the
// temporary file and the backup get names that fit, a killed write is recovered by the next
// one, and names made longer by a new format, "_compressed" or a number are shortened.
TEST_F(SafeWriterTest, LongNamesAreWrittenAndRecovered)
{
    const QString ascii = nameOfBytes("a", ".jpg", 255);
    const QString accented = nameOfBytes(QString::fromUtf8("\xc3\xa9"), ".jpg", 255); // é: two bytes
    const QString wide = nameOfBytes(QString::fromUtf8("\xf0\x9f\x93\xb7"), ".jpg", 255); // a four-byte camera
    ASSERT_EQ(QFile::encodeName(ascii).size(), 255);
    ASSERT_EQ(QFile::encodeName(accented).size(), 255);
    ASSERT_EQ(QFile::encodeName(wide).size(), 255);

    static QString watched;
    static QStringList namesDuringSwap;
    static FolderState killedAt;
    static Step killStep;
    safewriter::setStepHook([](Step s) {
        if (s == Step::Rename)
            namesDuringSwap = QDir(watched).entryList(QDir::Files | QDir::Hidden);
        if (s == killStep)
            killedAt = FolderState::of(watched);
        return false;
    });

    struct Case
    {
        const char *name;
        QString sourceName;
        bool inPlace;
        Step killStep;
    };
    const Case cases[] = {
        {"ascii, in place, killed before the swap", ascii, true, Step::Rename},
        {"ascii, in place, killed before the backup goes", ascii, true, Step::RemoveBackup},
        {"two-byte characters, in place", accented, true, Step::Rename},
        {"four-byte characters, output folder", wide, false, Step::Rename},
        {"ascii, output folder, killed before the backup goes", ascii, false, Step::RemoveBackup},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QStringLiteral("case%1").arg(n++);
        const QString source = make(dir + "/src/" + c.sourceName, jpegBytes(1));
        const QString out = c.inPlace ? source : make(dir + "/out/" + c.sourceName, jpegBytes(2));
        SettingsSnapshot s = c.inPlace ? replaceSource() : intoOutputFolder();
        s.outputDir = at(dir + "/out");
        watched = QFileInfo(out).path();
        killStep = c.killStep;

        const QByteArray encoded = jpegBytes(3, 40);
        // One write of the item: it ends with the output alone in its folder.
        const auto writeItem = [&] {
            CompressionEngine engine;
            engine.resetOutputReservations({source});
            const auto w = engine.writeOne(encodeResult(source, encoded), s, {});
            ASSERT_TRUE(w.ok) << qPrintable(w.error);
            EXPECT_EQ(w.outputPath, out);
            expectImageOf(out, encoded);
            EXPECT_EQ(QDir(watched).entryList(QDir::Files | QDir::Hidden), QStringList{c.sourceName});
        };
        writeItem();
        // Output, temporary file and backup side by side, each name within the limit.
        EXPECT_EQ(namesDuringSwap.size(), 3) << qPrintable(namesDuringSwap.join('\n'));
        for (const QString &name : std::as_const(namesDuringSwap)) {
            EXPECT_LE(QFile::encodeName(name).size(), 255);
            EXPECT_EQ(QFile::decodeName(QFile::encodeName(name)), name); // whole characters
            EXPECT_TRUE(name.endsWith(".jpg") || name.endsWith(".jpg.qvtmp") || name.endsWith(".jpg.qvorig"));
        }

        // As the killed write left the folder; the next write of the same item cleans it up.
        killedAt.restoreInto(watched);
        ASSERT_GT(QDir(watched).entryList(QDir::Files | QDir::Hidden).size(), 1);
        writeItem();
    }
}

// Names that the naming rules make longer than the limit are cut, at a whole character, and a
// cut name never replaces a file already there. A name that cannot be written says why.
TEST_F(SafeWriterTest, NamesPastTheLimitAreCutAndFailuresSayWhy)
{
    const QString base = nameOfBytes("b", "", 251);
    const QString accentedBase = nameOfBytes(QString::fromUtf8("\xc3\xa9"), "", 251);
    struct Case
    {
        const char *name;
        QString sourceName;
        QStringList existing; // in the output folder
        bool besideSource;    // no output folder
        bool overwrite;
        QString format;
        QString expectedName; // empty: checked by the rules below
    };
    const QString b250 = base.left(250);
    const Case cases[] = {
        {"new format one byte longer", base + ".jpg", {}, false, true, "webp", b250 + ".webp"},
        {"cut name taken, overwrite on: numbered", base + ".jpg", {b250 + ".webp"}, false, true, "webp",
         base.left(246) + " (1).webp"},
        {"numbered", base + ".jpg", {base + ".jpg"}, false, false, "jpg", base.left(247) + " (1).jpg"},
        {"beside the source: _compressed", base + ".jpg", {}, true, false, "jpg", base.left(240) + "_compressed.jpg"},
        {"two-byte characters, numbered", accentedBase + ".jpg", {accentedBase + ".jpg"}, false, false, "jpg", {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QStringLiteral("cut%1").arg(n++);
        const QString source = make(dir + "/src/" + c.sourceName, jpegBytes(1));
        QHash<QString, QByteArray> existing;
        for (const QString &name : c.existing)
            existing.insert(name, readFile(make(dir + "/out/" + name, jpegBytes(9))));
        SettingsSnapshot s = intoOutputFolder();
        s.outputDir = c.besideSource ? QString() : at(dir + "/out");
        s.overwriteExisting = c.overwrite;
        CompressionEngine engine;
        engine.resetOutputReservations({source});
        const auto w = engine.writeOne(encodeResult(source, jpegBytes(3, 40), c.format), s, {});
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        const QString name = QFileInfo(w.outputPath).fileName();
        EXPECT_LE(QFile::encodeName(name).size(), 255);
        if (!c.expectedName.isEmpty()) {
            EXPECT_EQ(name, c.expectedName);
        } else {
            EXPECT_TRUE(name.endsWith(" (1).jpg")) << qPrintable(name);
            EXPECT_TRUE(c.sourceName.startsWith(name.chopped(8))) << qPrintable(name);
            EXPECT_EQ(QFile::decodeName(QFile::encodeName(name)), name);
        }
        for (auto it = existing.cbegin(); it != existing.cend(); ++it)
            EXPECT_EQ(readFile(at(dir + "/out/" + it.key())), it.value()) << qPrintable(it.key());
    }

    // The output folder's place is taken by a file: nothing can be created below it.
    const QString source = make("blocked/src/photo.jpg", jpegBytes(1));
    make("blocked/out", "a file, not a folder");
    SettingsSnapshot s = intoOutputFolder();
    s.outputDir = at("blocked/out");
    CompressionEngine engine;
    engine.resetOutputReservations({source});
    const auto w = engine.writeOne(encodeResult(source, jpegBytes(3)), s, {});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, engineText("Cannot write to %1: %2").arg(at("blocked/out/photo.jpg"), "Not a directory"));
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
