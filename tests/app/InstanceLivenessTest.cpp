// The instance channel stays usable: idle connections of the same user (before or after their
// init), a removed socket file and a lost or damaged shared block never leave a second start
// without its primary.

#include "app/SingleApplication_p.h"
#include "InstanceTestSupport.h"
#include "Waits.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSharedMemory>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>

#include <algorithm>

using namespace instancetest;

namespace {

// A second start of the real Tindrel under the rig's name, handing over path; its exit code.
int handOver(Rig &rig, const QString &path, QByteArray *standardError)
{
    Child tindrel;
    rig.launch(tindrel, rig.tindrel, {path}, rig.dir.path());
    if (!tindrel.process().waitForFinished(60000)) {
        tindrel.process().kill();
        tindrel.process().waitForFinished();
        return -1;
    }
    *standardError = tindrel.standardError();
    return tindrel.exitCode();
}

// Whether the primary reports a message holding exactly path.
bool received(Child &primary, const QString &path)
{
    const QByteArray hex = path.toUtf8().toHex();
    for (;;) {
        const auto line = primary.waitLine("message ", 30000);
        if (!line)
            return false;
        if (line->endsWith(" " + hex))
            return true;
    }
}

// Two second starts of the real Tindrel, each handing folder over to primary.
void expectTwoHandOvers(Rig &rig, Child &primary, const QString &folder)
{
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        QByteArray err;
        EXPECT_EQ(handOver(rig, folder, &err), 0) << err.constData();
        EXPECT_TRUE(received(primary, folder));
    }
}

// The files that Qt keys the System V objects of the block named name and of its semaphore by,
// were it to make them in folder: the names depend on the temporary path when the block is made.
QList<QByteArray> qtKeyFiles(const QString &folder, const QString &name)
{
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(folder));
    const QByteArray memory = QFile::encodeName(QSharedMemory(name).nativeKey());
    qputenv("TMPDIR", saved);
    QByteArray semaphore = memory;
    semaphore.replace("/qipc_sharedmemory_", "/qipc_systemsem_");
    return {memory, semaphore};
}

// Objects of user other under the keys of files, made afresh and owned by owner, of octal mode;
// null when they cannot be made. A key is in part a file's inode: files whose keys some process
// of the machine uses already are made again, the old ones kept aside so that their inodes are
// not handed out again at once.
std::unique_ptr<Child> holdForeignObjects(const Rig &rig, const QList<QByteArray> &files, uid_t owner, uid_t other,
                                          const char *mode)
{
    const QString aside = rig.dir.path() + QStringLiteral("/aside");
    QDir().mkpath(aside);
    for (int attempt = 0; attempt < 20; ++attempt) {
        QStringList keys;
        for (const QByteArray &file : files) {
            QFile::rename(QFile::decodeName(file), aside + QStringLiteral("/%1-%2").arg(attempt).arg(keys.size()));
            QFile made(QFile::decodeName(file));
            if (!made.open(QIODevice::WriteOnly) || ::chown(file.constData(), owner, owner) != 0)
                return nullptr;
            keys << QString::number(::ftok(file.constData(), 'Q'));
        }
        auto child = std::make_unique<Child>();
        child->start(QStringLiteral("setpriv"),
                     asUser(other) + QStringList{probePath(), QStringLiteral("foreign"), keys[0], keys[1], QString::fromLatin1(mode)},
                     rig.env);
        if (child->waitLine("holding"))
            return child;
    }
    return nullptr;
}

// The descriptor limit of this process, set for the children started meanwhile.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = std::min(soft, m_saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    rlim_t hard() const { return m_saved.rlim_max; }

private:
    rlimit m_saved {};
};

// A primary probe running with the usual limit of 1024 descriptors.
std::unique_ptr<Child> startPrimaryWithUsualLimit(Rig &rig)
{
    DescriptorLimit usual(1024);
    QByteArray line;
    auto primary = rig.startInstance(&line);
    EXPECT_TRUE(line.startsWith("primary")) << line.constData();
    return line.startsWith("primary") ? std::move(primary) : nullptr;
}

// How many of the clients the primary has closed.
qsizetype closedByPrimary(const std::vector<std::unique_ptr<RawClient>> &clients)
{
    return std::count_if(clients.begin(), clients.end(), [](const auto &client) { return client->closedByPeer(); });
}

} // namespace

TEST(InstanceLiveness, ManyIdleConnectionsLeaveTheChannelWorking)
{
    Rig rig;
    const std::unique_ptr<Child> primary = startPrimaryWithUsualLimit(rig);
    ASSERT_TRUE(primary);
    DescriptorLimit room(4096);
    if (room.hard() < 1300)
        GTEST_SKIP() << "this process may not open enough descriptors";

    // More idle connections than the primary has descriptors: none sends its init message.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1100; ++i)
        idle.push_back(std::make_unique<RawClient>(rig.socketPath()));
    // The primary works through them first, keeping only the newest few waiting for their init,
    // so that the hand-over below does not race a loaded machine against its own 3 s.
    EXPECT_TRUE(waits::until([&] { return closedByPrimary(idle) >= qsizetype(idle.size()) - 2 * 32; }))
        << closedByPrimary(idle) << " of " << idle.size() << " closed";

    const QString folder = rig.dir.path() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    QByteArray err;
    EXPECT_EQ(handOver(rig, folder, &err), 0) << err.constData();
    EXPECT_TRUE(received(*primary, folder));

    idle.clear();
    EXPECT_EQ(handOver(rig, folder, &err), 0) << err.constData();
    EXPECT_TRUE(received(*primary, folder));
    EXPECT_TRUE(QFileInfo::exists(rig.socketPath()));
    EXPECT_EQ(primary->finish(), 0);
    const QByteArray log = primary->standardError();
    EXPECT_TRUE(log.contains("SingleApplication: Closed the oldest connection waiting for its init message"))
        << log.constData();
}

// Connections that complete their init, take its acknowledgement and then say nothing: more of
// them than the primary has descriptors are capped, the rest closed once they stay idle, and a
// second start still hands over.
TEST(InstanceLiveness, IdleConnectionsPastTheirInitAreCappedAndClosed)
{
    Rig rig;
    const std::unique_ptr<Child> primary = startPrimaryWithUsualLimit(rig);
    ASSERT_TRUE(primary);
    DescriptorLimit room(4096);
    if (room.hard() < 2200)
        GTEST_SKIP() << "this process may not open enough descriptors";

    const QByteArray init = initBody(rig.serverName, 3, 1);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2000; ++i) {
        auto client = std::make_unique<RawClient>(rig.socketPath());
        ASSERT_TRUE(client->connected()) << i;
        ASSERT_TRUE(client->send(be64(init.size())));
        // A connection the primary closed to stay under its cap answers -1; one it never
        // serves (its descriptors are used up) answers nothing.
        int answer = client->readByte(waits::kCeilingMs);
        ASSERT_NE(answer, -2) << "connection " << i << " got no acknowledgement";
        if (answer == '\n') {
            ASSERT_TRUE(client->send(init));
            answer = client->readByte(waits::kCeilingMs);
            ASSERT_NE(answer, -2) << "connection " << i << " got no acknowledgement of its init";
        }
        idle.push_back(std::move(client));
    }
    EXPECT_TRUE(waits::until([&] { return closedByPrimary(idle) >= qsizetype(idle.size()) - InstanceChannel::maxConnections; }))
        << closedByPrimary(idle) << " of " << idle.size() << " closed";

    const QString folder = rig.dir.path() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    QByteArray err;
    EXPECT_EQ(handOver(rig, folder, &err), 0) << err.constData();
    EXPECT_TRUE(received(*primary, folder));

    // The ones still open are closed once they have been idle long enough.
    EXPECT_TRUE(waits::until([&] { return closedByPrimary(idle) == qsizetype(idle.size()); }))
        << closedByPrimary(idle) << " of " << idle.size() << " closed";
    idle.clear();
    EXPECT_EQ(primary->finish(), 0);
    const QByteArray log = primary->standardError();
    EXPECT_TRUE(log.contains("SingleApplication: Closed the connection idle longest: too many connections."))
        << log.constData();
    EXPECT_TRUE(log.contains("SingleApplication: Closed a connection that completed no step in time.")) << log.constData();
}

TEST(InstanceLiveness, ConnectionWithoutInitIsClosed)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();

    // A connection past its init, opened first, stays open.
    const QByteArray init = initBody(rig.serverName, 3, 1);
    RawClient client(rig.socketPath());
    ASSERT_TRUE(client.send(be64(init.size())));
    ASSERT_EQ(client.readByte(30000), '\n');
    ASSERT_TRUE(client.send(init));
    ASSERT_EQ(client.readByte(30000), '\n');

    RawClient silent(rig.socketPath());
    ASSERT_TRUE(silent.connected());
    RawClient halfway(rig.socketPath());
    ASSERT_TRUE(halfway.connected());
    ASSERT_TRUE(halfway.send(be64(init.size()) + init.left(10)));
    ASSERT_EQ(halfway.readByte(30000), '\n');
    // Closed by the primary, without an answer.
    EXPECT_EQ(silent.readByte(60000), -1);
    EXPECT_EQ(halfway.readByte(60000), -1);

    const QByteArray later = "/later";
    ASSERT_TRUE(client.send(be64(later.size())));
    ASSERT_EQ(client.readByte(30000), '\n');
    ASSERT_TRUE(client.send(later));
    EXPECT_EQ(client.readByte(30000), '\n');
    EXPECT_TRUE(received(*primary, QStringLiteral("/later")));

    EXPECT_EQ(primary->finish(), 0);
    const QByteArray log = primary->standardError();
    EXPECT_TRUE(log.contains("SingleApplication: Closed a connection that sent no init message in time.")) << log.constData();
}

TEST(InstanceLiveness, RemovedSocketFileIsMadeAgain)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();
    ASSERT_TRUE(QFileInfo::exists(rig.socketPath()));

    ASSERT_TRUE(QFile::remove(rig.socketPath()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(rig.socketPath()); }, 30000));
    QByteArray err;
    EXPECT_EQ(handOver(rig, rig.dir.path(), &err), 0) << err.constData();
    EXPECT_TRUE(received(*primary, rig.dir.path()));

    EXPECT_EQ(primary->finish(), 0);
    const QByteArray log = primary->standardError();
    EXPECT_TRUE(log.contains("was removed; listening again.")) << log.constData();
    // The primary removes its own socket when it ends.
    EXPECT_FALSE(QFileInfo::exists(rig.socketPath()));
}

TEST(InstanceLiveness, StartFindingNoPrimaryInTheBlockHandsOverToTheOneOnTheSocket)
{
    struct Case
    {
        const char *kind;
    };
    // "stale": the block names a process that is gone; "corrupt": its checksum is wrong, so the
    // next start resets it after a few seconds. Either way it records no primary any more.
    for (const Case c : {Case{"stale"}, Case{"corrupt"}}) {
        SCOPED_TRACE(c.kind);
        Rig rig;
        QByteArray line;
        auto primary = rig.startInstance(&line);
        ASSERT_TRUE(line.startsWith("primary")) << line.constData();
        Child hold;
        hold.start(rig.probe, {QStringLiteral("hold"), rig.serverName, QString::fromLatin1(c.kind), QStringLiteral("2147483000")},
                   rig.env);
        ASSERT_TRUE(hold.waitLine("holding"));

        QByteArray err;
        EXPECT_EQ(handOver(rig, rig.dir.path(), &err), 0) << err.constData();
        EXPECT_TRUE(err.contains("one answers on the instance socket")) << err.constData();
        EXPECT_TRUE(received(*primary, rig.dir.path()));
        EXPECT_TRUE(QFileInfo::exists(rig.socketPath()));
        hold.finish();
        EXPECT_EQ(primary->finish(), 0);
    }
}

// Without a runtime folder the socket lives in the temporary location, where another user may
// take its folder's name first: the instances meet in the next one, and the primary says so once.
TEST(InstanceLiveness, SocketFolderTakenByAnotherUserLeavesTheHandOverWorking)
{
    Rig rig;
    const QString tmp = rig.dir.path() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    rig.env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    rig.env.insert(QStringLiteral("TMPDIR"), tmp);
    const QString taken = tmp + QStringLiteral("/SingleApplication-") + QString::number(geteuid());
    const QByteArray takenName = QFile::encodeName(taken);
    ASSERT_EQ(::mkdir(takenName.constData(), 0700), 0);
    // Root gives the folder away; anyone else leaves it open to others, which is passed over alike.
    if (geteuid() == 0)
        ASSERT_EQ(::chown(takenName.constData(), 65534, 65534), 0);
    else
        ASSERT_EQ(::chmod(takenName.constData(), 0777), 0);

    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();
    const QString socket = taken + QStringLiteral("-1/") + rig.serverName;
    // The primary listens before it reports itself.
    EXPECT_TRUE(QFileInfo::exists(socket));

    const QString folder = rig.dir.path() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    expectTwoHandOvers(rig, *primary, folder);

    EXPECT_EQ(primary->finish(), 0);
    const QByteArray log = primary->standardError();
    EXPECT_EQ(log.count("since these folders are not private to this user"), 1) << log.constData();
    EXPECT_TRUE(log.contains(QFile::encodeName(taken) + " (")) << log.constData();
    EXPECT_FALSE(log.contains("No private folder")) << log.constData();
    ::rmdir(takenName.constData());
}


// Another user who makes the guard's System V objects first, under the keys of files in the shared
// temporary folder or (as a key that happens to match) of files in the private one, restrictive
// or open and naming a live primary of its own: the user's starts still elect one primary, which
// the next start hands its files to.
TEST(InstanceLiveness, SharedBlockTakenByAnotherUserLeavesTheHandOverWorking)
{
    if (const QString why = whyNoOtherUsers(); !why.isEmpty())
        GTEST_SKIP() << qPrintable(why);
    constexpr uid_t kUser = 65534;
    constexpr uid_t kOther = 64917;
    struct Case
    {
        const char *name;
        bool privateFolder;
        const char *mode;
    };
    for (const Case c : {Case{"shared, restrictive", false, "600"}, Case{"shared, open", false, "666"},
                         Case{"private, restrictive", true, "600"}, Case{"private, open", true, "666"}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const QString tmp = rig.dir.path() + QStringLiteral("/tmp");
        ASSERT_TRUE(QDir().mkpath(tmp));
        rig.env.insert(QStringLiteral("TMPDIR"), tmp);
        const QString photos = rig.dir.path() + QStringLiteral("/photos");
        ASSERT_TRUE(QDir().mkpath(photos));
        rig.runAs(kUser);
        ::chmod(QFile::encodeName(tmp).constData(), 01777);

        // The key files, made by the other user where anyone may, or by the user where only the
        // user may; either way the objects under their keys are the other user's.
        const std::unique_ptr<Child> other =
            holdForeignObjects(rig, qtKeyFiles(c.privateFolder ? rig.runtimeDir : tmp, rig.serverName),
                               c.privateFolder ? kUser : kOther, kOther, c.mode);
        ASSERT_TRUE(other);

        QByteArray line;
        auto primary = rig.startInstance(&line);
        EXPECT_TRUE(line.startsWith("primary")) << line.constData() << primary->standardError().constData();
        if (line.startsWith("primary"))
            expectTwoHandOvers(rig, *primary, photos);
        EXPECT_EQ(primary->finish(), 0);
        // Where the other user holds the very keys the socket decides alone, said once. (Elsewhere
        // a key may match some other user's object of the machine by chance, with the same effect.)
        const QByteArray log = primary->standardError();
        const qsizetype alone = log.count("The instance socket alone tells whether a primary runs.");
        if (c.privateFolder)
            EXPECT_EQ(alone, 1) << log.constData();
        else
            EXPECT_LE(alone, 1) << log.constData();
        other->finish();
        // The semaphores this user's instances leave behind go with the rig's folders.
        QDirIterator it(rig.dir.path(), {QStringLiteral("qipc_systemsem_*")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const int id = ::semget(::ftok(QFile::encodeName(it.next()).constData(), 'Q'), 0, 0);
            semid_ds state {};
            if (id >= 0 && ::semctl(id, 0, IPC_STAT, &state) == 0 && state.sem_perm.uid == kUser)
                ::semctl(id, 0, IPC_RMID);
        }
    }
}
