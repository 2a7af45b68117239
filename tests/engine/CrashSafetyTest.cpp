#include "WriterTestSupport.h"

#include "engine/SafeWriter.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

using fixtures::readFile;
using safewriter::Step;
using writertest::encodeResult;
using writertest::HomeTest;
using writertest::jpegBytes;

// Where the write goes: over a previous output in the output folder, or over the source itself.
enum class Layout { OutputFolder, SourceReplaced };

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

int g_killAt = -1;

// The child: runs one write and kills itself with SIGKILL at the step named in its environment.
TEST(CrashChild, DISABLED_WriteUntilKilled)
{
    g_killAt = qEnvironmentVariableIntValue("TINDREL_CRASH_STEP");
    const Layout layout = Layout(qEnvironmentVariableIntValue("TINDREL_CRASH_LAYOUT"));
    safewriter::setStepHook([](Step step) {
        if (int(step) == g_killAt)
            ::kill(::getpid(), SIGKILL);
        return false;
    });
    const auto w = writeIn(layout, qEnvironmentVariable("TINDREL_CRASH_DIR"));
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
    for (const Layout layout : {Layout::OutputFolder, Layout::SourceReplaced}) {
        const QString name = layout == Layout::OutputFolder ? "output folder" : "source replaced";
        SCOPED_TRACE(name.toStdString());
        const QByteArray old = layout == Layout::OutputFolder ? previousBytes() : sourceBytes();

        // An uninterrupted write gives the new file's bytes (the metadata policy rewrites them).
        const QString reference = at(name + "/reference");
        prepare(layout, reference);
        const auto w = writeIn(layout, reference);
        ASSERT_TRUE(w.ok) << qPrintable(w.error);
        const QByteArray fresh = readFile(w.outputPath);
        ASSERT_NE(fresh, old);
        const QStringList finalEntries = entriesBelow(reference);

        for (int step = 0; step < safewriter::kStepCount; ++step) {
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
            EXPECT_EQ(readFile(outputIn(layout, folder)), replaced ? fresh : old);
            if (layout == Layout::OutputFolder)
                EXPECT_EQ(readFile(sourceIn(folder)), sourceBytes());
            // Between the temporary file's creation and the backup's removal something is left over.
            const bool leavesOrphans = step > int(Step::CreateTemp) && step < int(Step::Finished);
            EXPECT_EQ(entriesBelow(folder) != finalEntries, leavesOrphans) << qPrintable(entriesBelow(folder).join(' '));

            const auto next = writeIn(layout, folder);
            ASSERT_TRUE(next.ok) << qPrintable(next.error);
            EXPECT_EQ(next.outputPath, outputIn(layout, folder));
            EXPECT_EQ(readFile(outputIn(layout, folder)), fresh);
            if (layout == Layout::OutputFolder)
                EXPECT_EQ(readFile(sourceIn(folder)), sourceBytes());
            EXPECT_EQ(entriesBelow(folder), finalEntries);
        }
    }
}

} // namespace
