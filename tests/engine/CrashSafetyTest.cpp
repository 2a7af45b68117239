#include "WriterTestSupport.h"

#include "codecs/ImageCodecs.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/SafeWriter.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <random>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

using fixtures::readFile;
using safewriter::Step;
using writertest::encodeResult;
using writertest::HomeTest;
using writertest::jpegBytes;

// Where the write goes: over a previous output in the output folder, or over the source itself,
// also on a file system that cannot swap two files in one step.
enum class Layout { OutputFolder, SourceReplaced, SourceReplacedWithoutSwap };

SettingsSnapshot snapshotFor(Layout layout, const QString &folder)
{
    SettingsSnapshot s;
    s.keepMetadata = false;
    if (layout == Layout::OutputFolder) {
        s.outputDir = folder + "/out";
        s.overwriteExisting = true;
    } else {
        s.convertToSourceFolder = true;
    }
    return s;
}

QString sourceIn(const QString &folder)
{
    return folder + "/src/photo.jpg";
}

QString outputIn(Layout layout, const QString &folder)
{
    return layout == Layout::OutputFolder ? folder + "/out/photo.jpg" : sourceIn(folder);
}

const QByteArray &sourceBytes()
{
    static const QByteArray bytes = jpegBytes(1);
    return bytes;
}
const QByteArray &previousBytes()
{
    static const QByteArray bytes = jpegBytes(2);
    return bytes;
}
const QByteArray &encodedBytes()
{
    static const QByteArray bytes = jpegBytes(3, 40);
    return bytes;
}

void prepare(Layout layout, const QString &folder)
{
    QDir().mkpath(folder + "/src");
    ASSERT_TRUE(fixtures::writeFile(sourceIn(folder), sourceBytes()));
    if (layout == Layout::OutputFolder) {
        QDir().mkpath(folder + "/out");
        ASSERT_TRUE(fixtures::writeFile(outputIn(layout, folder), previousBytes()));
    }
}

CompressionEngine::WriteResult writeIn(Layout layout, const QString &folder)
{
    CompressionEngine engine;
    engine.resetOutputReservations({sourceIn(folder)});
    return engine.writeOne(encodeResult(sourceIn(folder), encodedBytes()), snapshotFor(layout, folder), {});
}

QStringList entriesBelow(const QString &folder)
{
    QStringList entries;
    for (const QString &sub : {QStringLiteral("src"), QStringLiteral("out")})
        for (const QString &name : QDir(folder + "/" + sub).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            entries << sub + "/" + name;
    return entries;
}

const QByteArray &editedBytes()
{
    static const QByteArray bytes = jpegBytes(4);
    return bytes;
}

int g_killAt = -1;
int g_saveAt = -1;
bool g_noSwap = false;
QString g_source;

// The child: runs one write and kills itself with SIGKILL at the step named in its environment;
// an editor saves the source anew at the step named for that, if any.
TEST(CrashChild, DISABLED_WriteUntilKilled)
{
    g_killAt = qEnvironmentVariableIntValue("TINDREL_CRASH_STEP");
    g_saveAt = qEnvironmentVariableIsSet("TINDREL_CRASH_SAVE_AT") ? qEnvironmentVariableIntValue("TINDREL_CRASH_SAVE_AT") : -1;
    const Layout layout = Layout(qEnvironmentVariableIntValue("TINDREL_CRASH_LAYOUT"));
    g_noSwap = layout == Layout::SourceReplacedWithoutSwap;
    g_source = sourceIn(qEnvironmentVariable("TINDREL_CRASH_DIR"));
    safewriter::setStepHook([](Step step) {
        if (int(step) == g_saveAt) {
            fixtures::writeFile(g_source + ".new", editedBytes());
            ::rename(QFile::encodeName(g_source + ".new").constData(), QFile::encodeName(g_source).constData());
        }
        if (int(step) == g_killAt)
            ::kill(::getpid(), SIGKILL);
        return g_noSwap && step == Step::Exchange;
    });
    const auto w = writeIn(layout, qEnvironmentVariable("TINDREL_CRASH_DIR"));
    // An edited source may make the write end before the step to be killed at.
    if (g_saveAt < 0)
        EXPECT_TRUE(w.ok) << qPrintable(w.error);
}

class CrashSafetyTest : public HomeTest
{
};

// The write sequence is killed at every step in turn. Until the rename the output path holds the
// complete previous file, from then on the complete new one; the next write recovers what the
// killed one left and leaves neither ".qvtmp" nor ".qvorig".
TEST_F(CrashSafetyTest, KilledAtEveryStep)
{
    for (const Layout layout : {Layout::OutputFolder, Layout::SourceReplaced, Layout::SourceReplacedWithoutSwap}) {
        const QString name = layout == Layout::OutputFolder ? "output folder"
                             : layout == Layout::SourceReplaced ? "source replaced"
                                                                : "source replaced without a swap";
        SCOPED_TRACE(name.toStdString());
        const QByteArray old = layout == Layout::OutputFolder ? previousBytes() : sourceBytes();
        static bool noSwap;
        noSwap = layout == Layout::SourceReplacedWithoutSwap;
        safewriter::setStepHook([](Step step) { return noSwap && step == Step::Exchange; });

        // An uninterrupted write gives the new file's bytes (the metadata policy rewrites them).
        const QString reference = at(name + "/reference");
        prepare(layout, reference);
        const auto w = writeIn(layout, reference);
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        const QByteArray fresh = readFile(w.outputPath);
        ASSERT_NE(fresh, old);
        const QStringList finalEntries = entriesBelow(reference);

        for (int step = 0; step < safewriter::kStepCount; ++step) {
            // Only a source is swapped.
            if (layout == Layout::OutputFolder && step == int(Step::Exchange))
                continue;
            SCOPED_TRACE("killed at step " + std::to_string(step));
            const QString folder = at(name + "/step" + QString::number(step));
            prepare(layout, folder);
            QProcessEnvironment env;
            env.insert("TINDREL_CRASH_STEP", QString::number(step));
            env.insert("TINDREL_CRASH_LAYOUT", QString::number(int(layout)));
            env.insert("TINDREL_CRASH_DIR", folder);
            const writertest::ChildRun run = writertest::runChild("CrashChild.DISABLED_WriteUntilKilled", env);
            ASSERT_EQ(run.status, QProcess::CrashExit) << qPrintable(run.output);

            const bool replaced = step > int(Step::Rename);
            // Without the swap the previous file steps aside just before the new one takes its
            // place: killed in between, the output is missing and its backup complete.
            if (layout == Layout::SourceReplacedWithoutSwap && step == int(Step::Rename)) {
                EXPECT_FALSE(QFileInfo::exists(outputIn(layout, folder)));
                EXPECT_EQ(readFile(outputIn(layout, folder) + ".qvorig"), old);
            } else {
                EXPECT_EQ(readFile(outputIn(layout, folder)), replaced ? fresh : old);
            }
            if (layout == Layout::OutputFolder)
                EXPECT_EQ(readFile(sourceIn(folder)), sourceBytes());
            // Between the temporary file's creation and the backup's removal something is left over.
            const bool leavesOrphans = step > int(Step::CreateTemp) && step < int(Step::Finished);
            EXPECT_EQ(entriesBelow(folder) != finalEntries, leavesOrphans) << qPrintable(entriesBelow(folder).join(' '));

            // A source that stepped aside is put back before the next batch looks at it, as the
            // batch's start (or its path choice) does.
            if (!QFileInfo::exists(sourceIn(folder))) {
                CompressionEngine recovering;
                recovering.resetOutputReservations({sourceIn(folder)});
                recovering.outputPathForSource(sourceIn(folder), "jpg", snapshotFor(layout, folder), {});
                EXPECT_EQ(readFile(sourceIn(folder)), sourceBytes());
            }
            const auto next = writeIn(layout, folder);
            ASSERT_TRUE(next.ok) << qPrintable(next.error);
            EXPECT_EQ(next.outputPath, outputIn(layout, folder));
            EXPECT_EQ(readFile(outputIn(layout, folder)), fresh);
            if (layout == Layout::OutputFolder)
                EXPECT_EQ(readFile(sourceIn(folder)), sourceBytes());
            EXPECT_EQ(entriesBelow(folder), finalEntries);
        }
    }
    safewriter::setStepHook(nullptr);
}

// An editor saves the original anew just before it is swapped (before its second name is made,
// or between that and the swap), and the write is killed before it could tell: whichever of the
// files stood at the output path at the kill, the recovery keeps the editor's version there and
// leaves nothing else.
TEST_F(CrashSafetyTest, KilledWhileAnEditorSavesKeepsTheEditorsVersion)
{
    for (const Layout layout : {Layout::SourceReplaced, Layout::SourceReplacedWithoutSwap}) {
        for (const Step saveAt : {Step::Exchange, Step::Rename}) {
            for (const Step killAt : {Step::Rename, Step::Swapped}) {
                SCOPED_TRACE(std::string(layout == Layout::SourceReplaced ? "swap" : "no swap") + ", saved at step "
                             + std::to_string(int(saveAt)) + ", killed at step " + std::to_string(int(killAt)));
                const QString folder = at(QStringLiteral("edited%1-%2-%3").arg(int(layout)).arg(int(saveAt)).arg(int(killAt)));
                prepare(layout, folder);
                QProcessEnvironment env;
                env.insert("TINDREL_CRASH_STEP", QString::number(int(killAt)));
                env.insert("TINDREL_CRASH_SAVE_AT", QString::number(int(saveAt)));
                env.insert("TINDREL_CRASH_LAYOUT", QString::number(int(layout)));
                env.insert("TINDREL_CRASH_DIR", folder);
                const writertest::ChildRun run = writertest::runChild("CrashChild.DISABLED_WriteUntilKilled", env);
                // The changed source may be seen before the step of the kill.
                ASSERT_TRUE(run.status == QProcess::CrashExit || run.passed()) << qPrintable(run.output);

                // The next batch's path choice recovers the leftovers first.
                CompressionEngine engine;
                engine.resetOutputReservations({sourceIn(folder)});
                EXPECT_EQ(engine.outputPathForSource(sourceIn(folder), "jpg", snapshotFor(layout, folder), {}),
                          sourceIn(folder));
                EXPECT_EQ(readFile(sourceIn(folder)), editedBytes());
                EXPECT_EQ(entriesBelow(folder), QStringList{"src/photo.jpg"});
            }
        }
    }
}

// The child of KilledBatchLosesNothing: compresses every source below <dir>/src into <dir>/out as
// the program would, announcing its cache file and the batch's start on standard output.
TEST(CrashChild, DISABLED_RunBatch)
{
    const QString dir = qEnvironmentVariable("TINDREL_BATCH_DIR");
    ASSERT_FALSE(dir.isEmpty());
    CompressionSettings compression;
    ResizeSettings resize;
    OutputSettings output;
    compression.setOutputFormat(CompressionSettings::JPEG);
    compression.setCompressionMode(CompressionSettings::TargetSize);
    compression.setTargetFileSize(15000);
    compression.setKeepMetadata(true);
    output.setConvertToSourceFolder(false);
    output.setOverwriteExisting(false);
    output.setDirPath(dir + "/out");
    ImagesModel model;
    QList<QUrl> urls;
    for (const QString &name : QDir(dir + "/src").entryList(QDir::Files, QDir::Name))
        urls.append(QUrl::fromLocalFile(dir + "/src/" + name));
    ASSERT_EQ(model.insertImages(0, urls, {}), urls.size());
    CompressionEngine engine;
    engine.setModel(&model);
    engine.setSettings(&compression, &resize, &output);
    QSignalSpy finished(&engine, &CompressionEngine::finished);
    std::printf("CACHE-FILE %s\n", qPrintable(QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                                                   .filePath("compression_cache.json")));
    engine.compressAll();
    std::printf("BATCH-STARTED\n");
    std::fflush(stdout);
    ASSERT_TRUE(finished.wait(300000));
}

struct BatchChild
{
    QProcess process;
    QString output;
    QString cacheFile;

    // Starts the child batch and returns once it announced the batch's start.
    bool start(const QString &dir, const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TINDREL_BATCH_DIR", dir);
        env.insert("HOME", home);
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(),
                      {"--gtest_filter=CrashChild.DISABLED_RunBatch", "--gtest_also_run_disabled_tests"});
        QDeadlineTimer ceiling(60000);
        while (!output.contains("BATCH-STARTED") && !ceiling.hasExpired()) {
            if (!process.waitForReadyRead(1000) && process.state() == QProcess::NotRunning)
                break;
            output += QString::fromLocal8Bit(process.readAll());
        }
        cacheFile = output.section("CACHE-FILE ", 1).section('\n', 0, 0).trimmed();
        return output.contains("BATCH-STARTED") && !cacheFile.isEmpty();
    }
    bool finish()
    {
        const bool done = process.waitForFinished(300000);
        output += QString::fromLocal8Bit(process.readAll());
        return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    void kill()
    {
        if (process.state() != QProcess::NotRunning)
            ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(60000);
    }
};

// The outputs the cache file records, by output path.
QStringList recordedOutputs(const QString &cacheFile)
{
    QStringList outputs;
    const QJsonArray records = QJsonDocument::fromJson(readFile(cacheFile)).array();
    for (const QJsonValue &record : records)
        outputs.append(record.toObject().value("outputPath").toString());
    return outputs;
}

// The base name of the source an output belongs to: "p3.jpg" and "p3 (2).jpg" are both "p3".
QString sourceBaseOf(const QString &outputName)
{
    static const QRegularExpression numbered(QStringLiteral("^(.*?)(?: \\(\\d+\\))?\\.jpg$"));
    const QRegularExpressionMatch match = numbered.match(outputName);
    return match.hasMatch() ? match.captured(1) : QString();
}

// A whole decode by our decoder (which refuses truncated JPEGs) and by djpeg where present.
void expectDecodesCompletely(const QString &path)
{
    QString error;
    EXPECT_FALSE(ImageCodecs::loadImage(path, &error).isNull()) << qPrintable(path) << ": " << qPrintable(error);
    if (fixtures::haveTool("djpeg")) {
        QString report;
        EXPECT_EQ(fixtures::runTool("djpeg", {"-outfile", "/dev/null", path}, &report), 0)
            << qPrintable(path) << ": " << qPrintable(report);
    }
}

// A real batch is killed with SIGKILL at random moments, several times over one folder, then
// allowed to finish. After every kill each source is as it was and each output decodes whole;
// after the next batch nothing temporary is left, and an item recorded as done was never
// written a second time.
TEST_F(CrashSafetyTest, KilledBatchLosesNothing)
{
    QHash<QString, QByteArray> sources;
    const auto makeSources = [&](const QString &dir) {
        QDir().mkpath(dir + "/src");
        QDir().mkpath(dir + "/out");
        for (int i = 0; i < 24; ++i) {
            const QString name = QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
            const QByteArray bytes = ImageCodecs::encodeJpegMozjpeg(fixtures::makeTestImage(560 + 16 * i, 420, false, 50 + i), 95);
            ASSERT_TRUE(fixtures::writeFile(dir + "/src/" + name, bytes));
            sources.insert(name, bytes);
        }
    };
    const QString home = at("home");
    QDir().mkpath(home);

    // One batch left alone, to know how long a batch runs on this machine.
    makeSources(at("reference"));
    QElapsedTimer clock;
    clock.start();
    BatchChild reference;
    ASSERT_TRUE(reference.start(at("reference"), home)) << qPrintable(reference.output);
    ASSERT_TRUE(reference.finish()) << qPrintable(reference.output);
    const qint64 batchMs = std::max<qint64>(clock.elapsed(), 200);

    const QString dir = at("killed");
    makeSources(dir);
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<qint64> moment(0, batchMs);
    // The outputs of a source when it was first seen recorded as done, by source base name.
    const auto outputsOf = [&](const QString &base) {
        QStringList names;
        for (const QString &name : QDir(dir + "/out").entryList(QDir::Files | QDir::Hidden, QDir::Name))
            if (sourceBaseOf(name) == base)
                names.append(name);
        return names;
    };
    QHash<QString, QStringList> recordedDone;
    QString cacheFile;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("kill " + std::to_string(run));
        BatchChild child;
        ASSERT_TRUE(child.start(dir, home)) << qPrintable(child.output);
        cacheFile = child.cacheFile;
        QThread::msleep(moment(random));
        child.kill();

        for (auto it = sources.cbegin(); it != sources.cend(); ++it)
            EXPECT_EQ(readFile(dir + "/src/" + it.key()), it.value()) << qPrintable(it.key());
        for (const QString &name : QDir(dir + "/out").entryList(QDir::Files | QDir::Hidden)) {
            if (!name.endsWith(".qvtmp") && !name.endsWith(".qvorig"))
                expectDecodesCompletely(dir + "/out/" + name);
        }
        for (const QString &output : recordedOutputs(cacheFile)) {
            if (!output.startsWith(dir + "/out/"))
                continue;
            EXPECT_TRUE(QFileInfo(output).isFile()) << qPrintable(output);
            const QString base = sourceBaseOf(QFileInfo(output).fileName());
            if (!recordedDone.contains(base))
                recordedDone.insert(base, outputsOf(base));
        }
    }

    BatchChild last;
    ASSERT_TRUE(last.start(dir, home)) << qPrintable(last.output);
    ASSERT_TRUE(last.finish()) << qPrintable(last.output);
    for (const QString &name : QDir(dir + "/out").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        EXPECT_FALSE(name.endsWith(".qvtmp") || name.endsWith(".qvorig")) << qPrintable(name);
        expectDecodesCompletely(dir + "/out/" + name);
    }
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        const QString base = QFileInfo(it.key()).completeBaseName();
        EXPECT_EQ(readFile(dir + "/src/" + it.key()), it.value()) << qPrintable(it.key());
        EXPECT_FALSE(outputsOf(base).isEmpty()) << qPrintable(base);
        if (recordedDone.contains(base))
            EXPECT_EQ(outputsOf(base), recordedDone.value(base)) << qPrintable(base) << " was recorded done, then written again";
    }
    std::printf("batch of %d sources, about %lld ms; %d recorded done across the kills\n", int(sources.size()),
                batchMs, int(recordedDone.size()));
}

} // namespace
