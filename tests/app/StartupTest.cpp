// Start-up's command line: the "-log" scan, a second start's paths, and the hand-over of the real
// Tindrel executable to a running primary.

#include "app/StartupArguments.h"
#include "InstanceTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace instancetest;

TEST(Startup, LogOptionIsTheFirstMinusLogAndAPathThatIsNoOption)
{
    struct Case
    {
        QStringList arguments;
        bool requested;
        QString path;
    };
    const QList<Case> cases = {
        {{}, false, {}},
        {{"a.jpg"}, false, {}},
        {{"-LOG", "x.log"}, false, {}},
        {{"-log"}, true, {}},
        {{"-log", "-v"}, true, {}},
        {{"-log", "/tmp/x.log"}, true, "/tmp/x.log"},
        {{"a.jpg", "-log", "rel.log", "b.jpg"}, true, "rel.log"},
        {{"-log", "first.log", "-log", "second.log"}, true, "first.log"},
        {{"-log", "-log", "second.log"}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(' ')));
        const startup::LogOption option = startup::findLogOption(c.arguments);
        EXPECT_EQ(option.requested, c.requested);
        EXPECT_EQ(option.path, c.path);
    }
}

TEST(Startup, SecondStartSendsAbsolutePathsOfExistingFilesAndFolders)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    QFile file(dir.path() + QStringLiteral("/a b.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QFile log(dir.path() + QStringLiteral("/run.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.close();

    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    struct Case
    {
        QStringList arguments;
        QStringList paths;
    };
    const QList<Case> cases = {
        // The log path is not a file to add; a missing path is dropped.
        {{"-log", "run.log", "missing.jpg"}, {}},
        {{"photos", "a b.jpg"}, {folder, file.fileName()}},
        {{"-psn_0_1234", "-log", "-x", "./photos/../a b.jpg"}, {file.fileName()}},
        {{"-log"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(' ')));
        EXPECT_EQ(startup::secondaryStartPaths(c.arguments), c.paths);
    }
    QDir::setCurrent(previous);

    EXPECT_EQ(startup::handOverMessage({"/a", "/b c"}), QByteArray("/a\n/b c"));
    EXPECT_EQ(startup::handOverMessage({QStringLiteral("/ü")}), QStringLiteral("/ü").toUtf8());
    EXPECT_TRUE(startup::handOverMessage({}).isEmpty());
}

namespace {

// Runs the real Tindrel under the rig's name and returns its exit code.
int runTindrel(Rig &rig, const QStringList &arguments, const QString &workingDirectory, QByteArray *standardError,
               qint64 *elapsedMs = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    Child tindrel;
    tindrel.start(rig.tindrel, arguments, rig.env, workingDirectory);
    if (!tindrel.process().waitForFinished(30000)) {
        tindrel.process().kill();
        tindrel.process().waitForFinished();
        return -1;
    }
    if (elapsedMs)
        *elapsedMs = timer.elapsed();
    *standardError = tindrel.standardError();
    return tindrel.exitCode();
}

} // namespace

TEST(Startup, SecondStartOfTindrelHandsItsPathsToThePrimary)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();

    const QString work = rig.dir.path() + QStringLiteral("/work");
    QDir().mkpath(work + QStringLiteral("/folder"));
    QFile image(work + QStringLiteral("/image one.jpg"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.close();

    QByteArray err;
    EXPECT_EQ(runTindrel(rig, {"folder", "image one.jpg", "missing.png", "-x"}, work, &err), 0) << err.constData();
    const QByteArray expected = (work + QStringLiteral("/folder\n") + work + QStringLiteral("/image one.jpg")).toUtf8();
    EXPECT_TRUE(primary->waitLine("message 1 " + expected.toHex()));

    // With nothing to add the primary still hears of the start (it raises its window).
    EXPECT_EQ(runTindrel(rig, {"-log", image.fileName(), "missing.png"}, work, &err), 0) << err.constData();
    const auto empty = primary->waitLine("message 2");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "message 2");
    EXPECT_EQ(primary->finish(), 0);
}

TEST(Startup, SecondStartFailsLoudlyWhenThePrimaryDoesNotAnswer)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary"));
    ASSERT_TRUE(primary->waitLine("block-pid"));
    // A stopped primary is alive and its socket accepts connections, but it answers nothing.
    ::kill(pid_t(primary->pid()), SIGSTOP);
    QByteArray err;
    qint64 elapsed = 0;
    const int status = runTindrel(rig, {rig.dir.path()}, rig.dir.path(), &err, &elapsed);
    ::kill(pid_t(primary->pid()), SIGCONT);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.startsWith("Tindrel: ")) << err.constData();
    EXPECT_TRUE(err.contains("nothing was handed over")) << err.constData();
    EXPECT_GE(elapsed, startup::handOverTimeoutMs - 100);
    // The failed start sent no message that could arrive later; the next one gets through.
    EXPECT_EQ(runTindrel(rig, {rig.dir.path()}, rig.dir.path(), &err), 0) << err.constData();
    EXPECT_TRUE(primary->waitLine("message 2 " + rig.dir.path().toUtf8().toHex()));
    EXPECT_EQ(primary->finish(), 0);
    for (const QByteArray &seen : primary->linesSeen())
        EXPECT_FALSE(seen.startsWith("message 1")) << seen.constData();
}

TEST(Startup, FirstStartOfTindrelSaysWhatIsMissingAndLeavesNoPrimaryBehind)
{
    Rig rig;
    QByteArray err;
    EXPECT_NE(runTindrel(rig, {}, rig.dir.path(), &err), 0);
    EXPECT_TRUE(err.contains("the user interface is not built yet")) << err.constData();
    EXPECT_EQ(rig.blockState(), "absent");
    QByteArray line;
    auto next = rig.startInstance(&line);
    EXPECT_TRUE(line.startsWith("primary"));
    EXPECT_EQ(next->finish(), 0);
}
