// A helper process for the shell's tests and benchmarks. Started under a link whose file name is
// the application name that the instance name derives from.
//
//   instance [--exclusive] [--notify]  the guard as start-up builds it; prints "primary PID" or
//                                      "secondary ID", then one line per event, until stdin ends
//   block NAME                         prints the guard's shared block
//   hold NAME corrupt|stale PID        keeps a damaged block attached until stdin ends
//   foreign SHMKEY SEMKEY MODE         as another user: a block naming this process as the primary
//                                      and a free semaphore under those System V keys, both of
//                                      octal MODE, until stdin ends
//   log ARGS...                        start-up's message handling with ARGS, then sample messages

#include "app/Logging.h"
#include "app/SingleApplication.h"
#include "app/SingleApplication_p.h"
#include "app/StartupArguments.h"

#include <QCoreApplication>
#include <QSharedMemory>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Quits the event loop once the test closes our standard input.
void quitOnEndOfInput(QObject *context)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

int runInstance(int argc, char **argv, bool exclusive, bool notify)
{
    SingleApplication::Options options = SingleApplication::PerUser | SingleApplication::NameWithoutPath;
    if (notify)
        options |= SingleApplication::NotifySecondaryStart;
    SingleApplication app(argc, argv, !exclusive, options, 1000, QStringLiteral("Tindrel"));
    if (app.isPrimary())
        say("primary " + QByteArray::number(QCoreApplication::applicationPid()));
    else
        say("secondary " + QByteArray::number(app.instanceId()));
    say("block-pid " + QByteArray::number(app.primaryPid()) + " block-user " + app.primaryUser().toUtf8()
        + " current-user " + app.currentUser().toUtf8());
    QObject::connect(&app, &SingleApplication::receivedMessage, &app, [](uint id, const QByteArray &message) {
        say("message " + QByteArray::number(id) + " " + message.toHex());
    });
    QObject::connect(&app, &SingleApplication::instanceStarted, &app, [] { say("started"); });
    quitOnEndOfInput(&app);
    const int status = app.exec();
    say("bye");
    return status;
}

int runBlock(const QString &name)
{
    const BlockKeyFolder keys(InstanceChannel::privateFolder(name));
    QSharedMemory memory(name);
    if (!memory.attach()) {
        say("absent");
        return 0;
    }
    memory.lock();
    const auto *block = static_cast<const InstanceBlock *>(memory.constData());
    const quint16 checksum =
        qChecksum(QByteArrayView(static_cast<const char *>(memory.constData()), offsetof(InstanceBlock, checksum)),
                  Qt::ChecksumIso3309);
    say("running " + QByteArray::number(block->primaryRunning) + " count " + QByteArray::number(block->secondaryCount)
        + " pid " + QByteArray::number(block->primaryPid) + " user "
        + QByteArray(block->primaryUser, int(qstrnlen(block->primaryUser, sizeof(block->primaryUser))))
        + " consistent " + QByteArray::number(checksum == block->checksum));
    memory.unlock();
    return 0;
}

int runHold(int argc, char **argv, const QString &name, const QByteArray &kind, qint64 pid)
{
    QCoreApplication app(argc, argv);
    const BlockKeyFolder keys(InstanceChannel::privateFolder(name));
    QSharedMemory memory(name);
    if (!memory.create(sizeof(InstanceBlock)) && !memory.attach()) {
        say("failed " + memory.errorString().toUtf8());
        return 1;
    }
    memory.lock();
    auto *block = static_cast<InstanceBlock *>(memory.data());
    block->primaryRunning = 1;
    block->secondaryCount = 0;
    block->primaryPid = pid;
    qstrncpy(block->primaryUser, "ghost", sizeof(block->primaryUser));
    block->checksum = qChecksum(QByteArrayView(static_cast<const char *>(memory.constData()), offsetof(InstanceBlock, checksum)),
                                Qt::ChecksumIso3309);
    if (kind == "corrupt")
        block->checksum ^= 0x5a5a;
    memory.unlock();
    say("holding");
    quitOnEndOfInput(&app);
    return app.exec();
}

// What another user can make under keys the guard may use: the objects exist before the guard
// starts, and are removed when the test ends our input.
int runForeign(int argc, char **argv, key_t shmKey, key_t semKey, int mode)
{
    QCoreApplication app(argc, argv);
    const int shm = ::shmget(shmKey, sizeof(InstanceBlock), IPC_CREAT | IPC_EXCL | mode);
    const int sem = ::semget(semKey, 1, IPC_CREAT | IPC_EXCL | mode);
    if (shm < 0 || sem < 0) {
        say("failed " + QByteArray(std::strerror(errno)));
        return 1;
    }
    ::semctl(sem, 0, SETVAL, 1);
    if (void *data = ::shmat(shm, nullptr, 0); data != reinterpret_cast<void *>(-1)) {
        auto *block = static_cast<InstanceBlock *>(data);
        block->primaryRunning = 1;
        block->secondaryCount = 0;
        block->primaryPid = QCoreApplication::applicationPid();
        qstrncpy(block->primaryUser, "ghost", sizeof(block->primaryUser));
        block->checksum = qChecksum(QByteArrayView(static_cast<const char *>(data), offsetof(InstanceBlock, checksum)),
                                    Qt::ChecksumIso3309);
        ::shmdt(data);
    }
    say("holding");
    quitOnEndOfInput(&app);
    const int status = app.exec();
    ::shmctl(shm, IPC_RMID, nullptr);
    ::semctl(sem, 0, IPC_RMID);
    return status;
}

// Start-up's handling of messages and "-log", then one message of each level; PROBE_THREADS
// threads with PROBE_LINES lines each; PROBE_FATAL ends with a fatal message.
int runLog(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    qInstallMessageHandler(releaseMessageOutput);
    const startup::LogOption log = startup::findLogOption(QCoreApplication::arguments().mid(2));
    if (log.requested)
        startLogMode(log.path);

    qDebug("debug line");
    qInfo("info line");
    qWarning("warning line");
    qCritical("critical line");
    qCDebug(lcApp, "category debug line");
    qInfo() << "stream" << QStringLiteral("quoted ü✓");

    const int threads = qEnvironmentVariableIntValue("PROBE_THREADS");
    const int lines = qEnvironmentVariableIntValue("PROBE_LINES");
    std::vector<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([t, lines] {
            for (int i = 0; i < lines; ++i)
                qInfo("thread %d line %d %s", t, i, "abcdefghijklmnopqrstuvwxyz0123456789");
        }));
        workers.back()->start();
    }
    for (QThread *worker : workers) {
        worker->wait();
        delete worker;
    }
    if (qEnvironmentVariableIsSet("PROBE_FATAL"))
        qFatal("fatal line");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "instance") {
        bool exclusive = false;
        bool notify = false;
        for (int i = 2; i < argc; ++i) {
            exclusive = exclusive || std::strcmp(argv[i], "--exclusive") == 0;
            notify = notify || std::strcmp(argv[i], "--notify") == 0;
        }
        return runInstance(argc, argv, exclusive, notify);
    }
    if (mode == "block" && argc > 2)
        return runBlock(QString::fromUtf8(argv[2]));
    if (mode == "hold" && argc > 4)
        return runHold(argc, argv, QString::fromUtf8(argv[2]), argv[3], QByteArray(argv[4]).toLongLong());
    if (mode == "foreign" && argc > 4)
        return runForeign(argc, argv, key_t(QByteArray(argv[2]).toInt()), key_t(QByteArray(argv[3]).toInt()),
                          QByteArray(argv[4]).toInt(nullptr, 8));
    if (mode == "log")
        return runLog(argc, argv);
    std::fputs("usage: probe instance|block|hold|foreign|log ...\n", stderr);
    return 2;
}
