// The single-instance election across real processes: the probe builds the guard exactly as
// start-up does, under a fresh application name per test.

#include "InstanceTestSupport.h"
#include "Waits.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace instancetest;

TEST(SingleApplication, FirstStartIsPrimaryAndRecordsItselfInTheBlock)
{
    Rig rig;
    QByteArray first;
    auto primary = rig.startInstance(&first);
    ASSERT_EQ(first, "primary " + QByteArray::number(primary->pid()));
    const auto details = primary->waitLine("block-pid");
    ASSERT_TRUE(details);
    EXPECT_EQ(*details, "block-pid " + QByteArray::number(primary->pid()) + " block-user " + userName().toUtf8()
                            + " current-user " + userName().toUtf8());

    EXPECT_EQ(rig.blockState(), "running 1 count 0 pid " + QByteArray::number(primary->pid()) + " user "
                                    + userName().toUtf8() + " consistent 1");
    // The socket carries the instance name computed from the identity of a fresh application
    // object and the user, in the private runtime folder, reachable by its user only.
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(rig.socketPath()).constData(), &info), 0) << qPrintable(rig.socketPath());
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(primary->finish(), 0);
}

TEST(SingleApplication, SecondariesAreNumberedAndOutliveTheirPrimary)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();
    auto second = rig.startInstance(&line);
    EXPECT_EQ(line, "secondary 1");
    auto third = rig.startInstance(&line);
    EXPECT_EQ(line, "secondary 2");
    const auto details = third->waitLine("block-pid");
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->startsWith("block-pid " + QByteArray::number(primary->pid()) + " "));
    EXPECT_EQ(rig.blockState(), "running 1 count 2 pid " + QByteArray::number(primary->pid()) + " user "
                                    + userName().toUtf8() + " consistent 1");

    // A normal end of the primary clears its entry while the secondaries still hold the block.
    EXPECT_EQ(primary->finish(), 0);
    EXPECT_EQ(rig.blockState(), "running 0 count 2 pid -1 user  consistent 1");
    // The next start becomes primary again.
    auto next = rig.startInstance(&line);
    EXPECT_EQ(line, "primary " + QByteArray::number(next->pid()));
    EXPECT_EQ(next->finish(), 0);
    EXPECT_EQ(second->finish(), 0);
    EXPECT_EQ(third->finish(), 0);
    EXPECT_EQ(rig.blockState(), "absent");
}

TEST(SingleApplication, KilledPrimaryIsReplacedByTheNextStart)
{
    // Alone: the stale block is released by the next start, which becomes primary at once.
    {
        Rig rig;
        QByteArray line;
        auto primary = rig.startInstance(&line);
        ASSERT_TRUE(line.startsWith("primary"));
        ::kill(pid_t(primary->pid()), SIGKILL);
        primary->process().waitForFinished(waits::kCeilingMs);
        auto next = rig.startInstance(&line);
        EXPECT_EQ(line, "primary " + QByteArray::number(next->pid()));
        next->waitLine("block-pid");
        EXPECT_EQ(next->finish(), 0);
        EXPECT_EQ(rig.blockState(), "absent");
    }
    // With a secondary still holding the block, the dead process id is noticed.
    {
        Rig rig;
        QByteArray line;
        auto primary = rig.startInstance(&line);
        ASSERT_TRUE(line.startsWith("primary"));
        const qint64 deadPid = primary->pid();
        auto secondary = rig.startInstance(&line);
        ASSERT_EQ(line, "secondary 1");
        ::kill(pid_t(deadPid), SIGKILL);
        primary->process().waitForFinished(waits::kCeilingMs);
        auto next = rig.startInstance(&line);
        EXPECT_EQ(line, "primary " + QByteArray::number(next->pid()));
        EXPECT_EQ(next->finish(), 0);
        EXPECT_TRUE(next->standardError().contains("SingleApplication: Primary instance (PID "
                                                   + QByteArray::number(deadPid)
                                                   + " ) is no longer running. Taking over."))
            << next->standardError().constData();
        EXPECT_EQ(secondary->finish(), 0);
    }
}

TEST(SingleApplication, InconsistentBlockIsTakenOverAfterFiveSeconds)
{
    Rig rig;
    Child holder;
    holder.start(rig.probe, {QStringLiteral("hold"), rig.serverName, QStringLiteral("corrupt"), QStringLiteral("1")},
                 rig.env);
    ASSERT_TRUE(holder.waitLine("holding"));
    EXPECT_EQ(rig.blockState().right(12), "consistent 0");

    QElapsedTimer timer;
    timer.start();
    QByteArray line;
    auto next = rig.startInstance(&line);
    EXPECT_EQ(line, "primary " + QByteArray::number(next->pid()));
    EXPECT_GE(timer.elapsed(), 5000);
    EXPECT_EQ(next->finish(), 0);
    EXPECT_TRUE(next->standardError().contains(
        "SingleApplication: Shared memory block has been in an inconsistent state from more than 5s. "
        "Assuming primary instance failure."));
    EXPECT_EQ(holder.finish(), 0);
}

TEST(SingleApplication, RecordedPrimaryThatNeverRanIsTakenOver)
{
    Rig rig;
    Child holder;
    // A pid that no process has: the largest the kernel hands out, plus one.
    holder.start(rig.probe, {QStringLiteral("hold"), rig.serverName, QStringLiteral("stale"), QStringLiteral("4194305")},
                 rig.env);
    ASSERT_TRUE(holder.waitLine("holding"));
    QByteArray line;
    auto next = rig.startInstance(&line);
    EXPECT_EQ(line, "primary " + QByteArray::number(next->pid()));
    EXPECT_EQ(next->finish(), 0);
    EXPECT_TRUE(next->standardError().contains("(PID 4194305 ) is no longer running. Taking over."));
    EXPECT_EQ(holder.finish(), 0);
}

TEST(SingleApplication, InstanceThatMayNotStayAnnouncesItselfAndExits)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary"));
    Child exclusive;
    exclusive.start(rig.probe, {QStringLiteral("instance"), QStringLiteral("--exclusive")}, rig.env);
    ASSERT_TRUE(exclusive.process().waitForFinished(waits::kCeilingMs));
    EXPECT_EQ(exclusive.exitCode(), 0);
    EXPECT_TRUE(primary->waitLine("started"));
    // A secondary announces itself only with NotifySecondaryStart, and then it stays.
    auto quiet = rig.startInstance(&line);
    EXPECT_EQ(line, "secondary 1");
    auto loud = rig.startInstance(&line, {QStringLiteral("--notify")});
    EXPECT_EQ(line, "secondary 2");
    EXPECT_EQ(loud->finish(), 0);
    EXPECT_EQ(quiet->finish(), 0);
    EXPECT_EQ(primary->finish(), 0);
    // The primary itself was started without NotifySecondaryStart: only the exiting instance counted.
    int started = 0;
    for (const QByteArray &seen : primary->linesSeen())
        started += seen == "started";
    EXPECT_EQ(started, 1);
}
