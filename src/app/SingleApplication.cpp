#include "app/SingleApplication.h"
#include "app/SingleApplication_p.h"

#include "platform/PeerCredentials.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QRandomGenerator>
#include <QSharedMemory>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

using namespace InstanceChannel;

namespace {

int timeLeft(int timeout, const QElapsedTimer &timer)
{
    return int(qMax<qint64>(0, timeout - timer.elapsed()));
}

// How many folders of the temporary location are tried for the socket when $XDG_RUNTIME_DIR is
// no private folder: "SingleApplication-<uid>", then the same with "-1" to "-15" appended.
constexpr int kTemporaryFolders = 16;

// Why the socket may not live in path: empty for a real directory (no link) of this user that
// nobody else can enter, so that no other user can plant a socket in its place or connect to ours.
// *missing is set when nothing is there.
QString folderProblem(const QByteArray &path, bool *missing = nullptr)
{
    struct stat info {};
    if (missing)
        *missing = false;
    if (lstat(path.constData(), &info) != 0) {
        if (missing)
            *missing = errno == ENOENT;
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != geteuid())
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("others may enter it");
    return QString();
}

// The folders the socket may live in, in the order every instance of this user tries them.
QList<QByteArray> socketFolderCandidates()
{
    QList<QByteArray> folders;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && folderProblem(runtime).isEmpty())
        folders << runtime;
    const QString base = QDir::tempPath() + QStringLiteral("/SingleApplication-") + QString::number(geteuid());
    folders << QFile::encodeName(base);
    for (int i = 1; i < kTemporaryFolders; ++i)
        folders << QFile::encodeName(base + QLatin1Char('-') + QString::number(i));
    return folders;
}

QString privateSocketDirectory(const QString &serverName, QStringList *passedOver)
{
    const QList<QByteArray> folders = socketFolderCandidates();
    // A folder that holds the socket already is where a primary listens, or listened.
    const QByteArray name = QFile::encodeName(serverName);
    QStringList before;
    for (const QByteArray &folder : folders) {
        bool missing = false;
        const QString problem = folderProblem(folder, &missing);
        struct stat info {};
        if (problem.isEmpty() && lstat((folder + '/' + name).constData(), &info) == 0) {
            if (passedOver)
                *passedOver << before;
            return QFile::decodeName(folder);
        }
        if (!problem.isEmpty() && !missing)
            before.append(QFile::decodeName(folder) + QStringLiteral(" (") + problem + QLatin1Char(')'));
    }
    for (const QByteArray &folder : folders) {
        bool missing = false;
        QString problem = folderProblem(folder, &missing);
        if (missing && mkdir(folder.constData(), 0700) == 0)
            problem = folderProblem(folder);
        if (problem.isEmpty())
            return QFile::decodeName(folder);
        if (passedOver)
            passedOver->append(QFile::decodeName(folder) + QStringLiteral(" (") + problem + QLatin1Char(')'));
    }
    return QString();
}

// The files Qt keys the block's System V objects by: the block's own (its native key) and its
// semaphore's, named alike with another prefix.
QList<QByteArray> blockKeyFiles(const QSharedMemory &memory)
{
    const QByteArray block = QFile::encodeName(memory.nativeKey());
    const qsizetype name = block.lastIndexOf('/') + 1;
    constexpr QByteArrayView prefix("qipc_sharedmemory_");
    QList<QByteArray> files{block};
    if (block.sliced(name).startsWith(prefix))
        files << block.first(name) + "qipc_systemsem_" + block.sliced(name + prefix.size());
    return files;
}

union SemaphoreArgument {
    int value;
    semid_ds *state;
    unsigned short *values;
};

// Why the object that exists under the key of file is not this user's own: empty when it is, or
// when there is none (or no file) yet.
QString foreignObject(const QByteArray &file, bool semaphore)
{
    const key_t key = ::ftok(file.constData(), 'Q');
    if (key == -1)
        return QString();
    const int id = semaphore ? ::semget(key, 0, 0) : ::shmget(key, 0, 0);
    if (id == -1)
        return QString();
    ipc_perm owner {};
    bool known = false;
    if (semaphore) {
        semid_ds state {};
        SemaphoreArgument argument {};
        argument.state = &state;
        known = ::semctl(id, 0, IPC_STAT, argument) == 0;
        owner = state.sem_perm;
    } else {
        shmid_ds state {};
        known = ::shmctl(id, IPC_STAT, &state) == 0;
        owner = state.shm_perm;
    }
    const QString what = semaphore ? QStringLiteral("semaphore") : QStringLiteral("shared memory block");
    // This user may read its own objects: one it may not is another user's.
    if (!known)
        return QStringLiteral("The %1 keyed by %2 is not this user's (%3).")
            .arg(what, QFile::decodeName(file), QString::fromLocal8Bit(std::strerror(errno)));
    if (owner.uid != geteuid() || owner.cuid != geteuid())
        return QStringLiteral("The %1 keyed by %2 belongs to user %3.").arg(what, QFile::decodeName(file)).arg(owner.uid);
    return QString();
}

// Why the block's objects are not to be used: empty when those that exist are this user's. Their
// key files are made here when missing, as Qt makes them, so that the keys are known (and
// checked) before Qt first uses them.
QString foreignObjects(const QSharedMemory &memory)
{
    const QList<QByteArray> files = blockKeyFiles(memory);
    for (const QByteArray &file : files) {
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0)
            ::close(fd);
    }
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (const QString problem = foreignObject(files[i], i > 0); !problem.isEmpty())
            return problem;
    }
    return QString();
}

QByteArray dataStreamBytes(const std::function<void(QDataStream &)> &write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_6);
    write(stream);
    return bytes;
}

} // namespace

// ---- Wire format ---------------------------------------------------------------------------

QByteArray InstanceChannel::frameHeader(qint64 bodyLength)
{
    return dataStreamBytes([&](QDataStream &stream) { stream << bodyLength; });
}

QByteArray InstanceChannel::initMessage(const QString &serverName, ConnectionType type, quint32 instanceNumber)
{
    QByteArray body = dataStreamBytes([&](QDataStream &stream) {
        stream << serverName.toLatin1() << qint8(type) << quint32(instanceNumber);
    });
    const quint16 checksum = qChecksum(body, Qt::ChecksumIso3309);
    body += dataStreamBytes([&](QDataStream &stream) { stream << checksum; });
    return body;
}

QString InstanceChannel::privateFolder(const QString &serverName)
{
    return privateSocketDirectory(serverName, nullptr);
}

QString InstanceChannel::socketPath(const QString &serverName, QStringList *passedOver)
{
    const QString folder = privateSocketDirectory(serverName, passedOver);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + serverName;
}

// ---- Server-side parsing -------------------------------------------------------------------

ConnectionReader::ConnectionReader(const QString &serverName)
    : m_serverName(serverName)
{
}

qint64 ConnectionReader::bytesWanted() const
{
    if (m_rejected)
        return -1;
    const bool header = m_record.stage == AwaitInitHeader || m_record.stage == AwaitMessageHeader;
    const qint64 needed = header ? headerLength : m_record.frameLength;
    return needed - m_pending.size();
}

ConnectionReader::Step ConnectionReader::consume(QByteArrayView &input)
{
    const qint64 wanted = bytesWanted();
    if (wanted < 0)
        return Step::Rejected;
    const qint64 take = qMin<qint64>(wanted, input.size());
    m_pending.append(input.first(take));
    input = input.sliced(take);
    if (take < wanted)
        return Step::None;

    switch (m_record.stage) {
    case AwaitInitHeader:
        return readMessageHeader(AwaitInitBody);
    case AwaitInitBody:
        return readInitMessageBody();
    case AwaitMessageHeader:
        return readMessageHeader(AwaitMessageBody);
    case AwaitMessageBody:
        return readMessageBody();
    }
    return reject();
}

QByteArray ConnectionReader::takeMessage()
{
    return std::exchange(m_message, QByteArray());
}

ConnectionReader::Step ConnectionReader::readMessageHeader(ConnectionStage nextStage)
{
    QDataStream stream(m_pending);
    stream.setVersion(QDataStream::Qt_5_6);
    qint64 length = 0;
    stream >> length;
    m_pending.clear();
    if (length < 0 || length > maxFrameLength)
        return reject();
    m_record.frameLength = length;
    m_record.stage = nextStage;
    return nextStage == AwaitInitBody ? Step::InitHeader : Step::MessageHeader;
}

ConnectionReader::Step ConnectionReader::readInitMessageBody()
{
    const QByteArray body = std::exchange(m_pending, QByteArray());
    if (body.size() < 2)
        return reject();
    QDataStream stream(body);
    stream.setVersion(QDataStream::Qt_5_6);
    QByteArray name;
    qint8 type = 0;
    quint32 instanceId = 0;
    quint16 checksum = 0;
    stream >> name >> type >> instanceId >> checksum;
    const quint16 expected = qChecksum(QByteArrayView(body).first(body.size() - 2), Qt::ChecksumIso3309);
    if (stream.status() != QDataStream::Ok || QLatin1String(name) != m_serverName || checksum != expected)
        return reject();
    m_record.instanceId = instanceId;
    m_record.stage = AwaitMessageHeader;
    m_type = ConnectionType(quint8(type));
    return Step::InitAccepted;
}

ConnectionReader::Step ConnectionReader::readMessageBody()
{
    m_message = std::exchange(m_pending, QByteArray());
    m_record.stage = AwaitMessageHeader;
    return Step::Message;
}

ConnectionReader::Step ConnectionReader::reject()
{
    m_rejected = true;
    m_pending.clear();
    return Step::Rejected;
}

// ---- Listening ----------------------------------------------------------------------------

void ThrottledWarning::note()
{
    ++m_count;
    if (m_last.isValid() && m_last.elapsed() < 5000)
        return;
    if (m_count > 1)
        qWarning("SingleApplication: %s (%d times)", m_text, m_count);
    else
        qWarning("SingleApplication: %s", m_text);
    m_count = 0;
    m_last.start();
}

ChannelListener::ChannelListener(const QString &serverName, bool userOnly, QObject *parent)
    : QObject(parent)
    , m_serverName(serverName)
    , m_userOnly(userOnly)
{
    // A shortage of descriptors lasts a while: pause accepting instead of spinning on it.
    m_backoff.setSingleShot(true);
    m_backoff.setInterval(100);
    connect(&m_backoff, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
    m_socketCheck.setInterval(socketCheckIntervalMs);
    connect(&m_socketCheck, &QTimer::timeout, this, &ChannelListener::checkSocketFile);
}

ChannelListener::~ChannelListener()
{
    closeSocket();
}

bool ChannelListener::listen()
{
    closeSocket();
    m_socketCheck.start();
    QStringList passedOver;
    m_path = socketPath(m_serverName, &passedOver);
    if (!passedOver.isEmpty() && !m_reportedPassedOver && !m_path.isEmpty()) {
        m_reportedPassedOver = true;
        qWarning().noquote() << "SingleApplication: The instance socket lives in" << QFileInfo(m_path).path()
                             << "since these folders are not private to this user:" << passedOver.join(QStringLiteral(", "));
    }
    if (m_path.isEmpty())
        return failed(QStringLiteral("No private folder for the instance socket (%1); other instances cannot reach this one.")
                          .arg(passedOver.join(QStringLiteral(", "))));
    const QByteArray file = QFile::encodeName(m_path);
    sockaddr_un address {};
    if (size_t(file.size()) >= sizeof(address.sun_path))
        return failed(QStringLiteral("Unable to listen on %1: the path is too long.").arg(m_path));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, file.constData(), size_t(file.size()));

    const auto fail = [&](int fd) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return failed(QStringLiteral("Unable to listen on %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
    };
    // The folder is private to this user: what lies at the path is an earlier primary's socket.
    ::unlink(file.constData());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return fail(fd);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return fail(fd);
    ::chmod(file.constData(), m_userOnly ? 0700 : 0777);
    struct stat info {};
    if (::listen(fd, SOMAXCONN) != 0 || ::lstat(file.constData(), &info) != 0)
        return fail(fd);
    m_fd = fd;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ChannelListener::acceptPending);
    if (!m_failure.isEmpty())
        qWarning().noquote() << "SingleApplication: Listening on the instance socket" << m_path << "again.";
    m_failure.clear();
    return true;
}

bool ChannelListener::failed(const QString &why)
{
    // The retries every few seconds repeat the same failure: it is logged when it first happens.
    if (why != m_failure)
        qWarning().noquote() << "SingleApplication:" << why;
    m_failure = why;
    emit listenFailed();
    return false;
}

void ChannelListener::acceptPending()
{
    // A bounded number per wake-up, so that a flood of connections leaves the event loop running.
    for (int i = 0; i < 64 && m_fd >= 0; ++i) {
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            emit accepted(fd);
            continue;
        }
        // Read before anything else runs: the warning's handler may change errno.
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // Out of descriptors, or another failure: the socket stays, accepting resumes shortly.
        m_acceptFailed.note();
        m_notifier->setEnabled(false);
        m_backoff.start();
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            emit descriptorsExhausted();
        return;
    }
}

void ChannelListener::checkSocketFile()
{
    struct stat info {};
    if (m_fd >= 0 && ::lstat(QFile::encodeName(m_path).constData(), &info) == 0)
        return; // ours, or a socket another process put there: left alone
    if (m_fd >= 0 && errno != ENOENT)
        return;
    if (m_fd >= 0)
        qWarning().noquote() << "SingleApplication: The instance socket" << m_path << "was removed; listening again.";
    listen();
}

void ChannelListener::closeSocket()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    m_backoff.stop();
    // Only our own socket file goes: another primary may have put its own at the path.
    struct stat info {};
    const QByteArray file = QFile::encodeName(m_path);
    if (::lstat(file.constData(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode)
        ::unlink(file.constData());
    ::close(m_fd);
    m_fd = -1;
}

// ---- The block's keys ---------------------------------------------------------------------

BlockKeyFolder::BlockKeyFolder(const QString &folder)
    : m_saved(qgetenv("TMPDIR"))
    , m_wasSet(qEnvironmentVariableIsSet("TMPDIR"))
{
    qputenv("TMPDIR", QFile::encodeName(folder));
}

BlockKeyFolder::~BlockKeyFolder()
{
    if (m_wasSet)
        qputenv("TMPDIR", m_saved);
    else
        qunsetenv("TMPDIR");
}

// ---- Private part --------------------------------------------------------------------------

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication *q)
    : q(q)
{
}

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    if (socket) {
        socket->close();
        delete socket;
        socket = nullptr;
    }
    if (memory)
        memory->lock();
    if (server) {
        // Accepted sockets die with the server; nothing of theirs is delivered any more.
        for (QLocalSocket *accepted : connectionMap.keys())
            QObject::disconnect(accepted, nullptr, this, nullptr);
        delete server;
        server = nullptr;
        if (memory) {
            InstanceBlock *instance = block();
            instance->primaryRunning = 0;
            instance->primaryPid = -1;
            instance->primaryUser[0] = '\0';
            instance->checksum = blockChecksum();
        }
    }
    if (memory) {
        memory->unlock();
        delete memory;
        memory = nullptr;
    }
}

void SingleApplicationPrivate::randomSleep()
{
    QThread::msleep(8 + QRandomGenerator::global()->bounded(10));
}

QString SingleApplicationPrivate::getUsername()
{
    QString name;
    if (const passwd *entry = getpwuid(geteuid()))
        name = QString::fromLocal8Bit(entry->pw_name);
    if (name.isEmpty())
        name = qEnvironmentVariable("USER");
    return name;
}

void SingleApplicationPrivate::genBlockServerName()
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(QByteArrayView("SingleApplication", 17));
    hash.addData(QCoreApplication::applicationName().toUtf8());
    hash.addData(QCoreApplication::organizationName().toUtf8());
    hash.addData(QCoreApplication::organizationDomain().toUtf8());
    if (!userDataList.isEmpty())
        hash.addData(userDataList.join(QString()).toUtf8());
    if (!options.testFlag(SingleApplication::NameWithoutVersion))
        hash.addData(QCoreApplication::applicationVersion().toUtf8());
    if (!options.testFlag(SingleApplication::NameWithoutPath))
        hash.addData(QCoreApplication::applicationFilePath().toUtf8());
    if (options.testFlag(SingleApplication::PerUser))
        hash.addData(getUsername().toUtf8());
    blockServerName = QString::fromLatin1(hash.result().toBase64().replace('/', '_'));
}

InstanceBlock *SingleApplicationPrivate::block() const
{
    return static_cast<InstanceBlock *>(memory->data());
}

quint16 SingleApplicationPrivate::blockChecksum() const
{
    return qChecksum(QByteArrayView(static_cast<const char *>(memory->constData()), offsetof(InstanceBlock, checksum)),
                     Qt::ChecksumIso3309);
}

void SingleApplicationPrivate::initializeMemoryBlock()
{
    InstanceBlock *instance = block();
    instance->primaryRunning = 0;
    instance->secondaryCount = 0;
    instance->primaryPid = -1;
    instance->primaryUser[0] = '\0';
    instance->checksum = blockChecksum();
}

QString SingleApplicationPrivate::openBlock()
{
    const QString folder = privateFolder(blockServerName);
    if (folder.isEmpty())
        return QStringLiteral("No private folder for the keys of the shared memory block.");
    std::unique_ptr<QSharedMemory> opened;
    bool created = false;
    QString problem;
    {
        const BlockKeyFolder keys(folder);
        opened = std::make_unique<QSharedMemory>(blockServerName);
        // Another user's object under a key of ours (a key is only part of a file's inode) is
        // neither trusted nor waited for.
        problem = foreignObjects(*opened);
        if (problem.isEmpty()) {
            // Attaching and detaching once releases a block that a crashed process left behind,
            // as long as nobody else holds it.
            QSharedMemory stale(blockServerName);
            stale.attach();
        }
        if (problem.isEmpty()) {
            created = opened->create(sizeof(InstanceBlock));
            if (!created && opened->error() != QSharedMemory::AlreadyExists)
                problem = QStringLiteral("Unable to create the shared memory block: ") + opened->errorString();
            else if (!created && !opened->attach())
                problem = QStringLiteral("Unable to attach to the shared memory block: ") + opened->errorString();
        }
    }
    if (problem.isEmpty())
        problem = foreignObjects(*opened);
    if (problem.isEmpty() && !opened->lock())
        problem = QStringLiteral("Unable to lock the shared memory block: ") + opened->errorString();
    if (!problem.isEmpty())
        return problem;
    memory = opened.release();
    if (created)
        initializeMemoryBlock();
    problem = waitForConsistentBlock();
    if (!problem.isEmpty()) {
        delete memory;
        memory = nullptr;
    }
    return problem;
}

QString SingleApplicationPrivate::waitForConsistentBlock()
{
    QElapsedTimer timer;
    timer.start();
    while (blockChecksum() != block()->checksum) {
        if (timer.elapsed() > 5000) {
            qWarning("SingleApplication: Shared memory block has been in an inconsistent state from more than 5s. "
                     "Assuming primary instance failure.");
            initializeMemoryBlock();
        }
        if (!memory->unlock()) {
            qDebug("SingleApplication: Unable to unlock memory for random wait.");
            qDebug() << memory->errorString();
        }
        randomSleep();
        if (!memory->lock())
            return QStringLiteral("Unable to lock the shared memory block after a wait: ") + memory->errorString();
    }
    return QString();
}

void SingleApplicationPrivate::unlockBlock(const char *when)
{
    if (memory && !memory->unlock()) {
        qDebug("SingleApplication: Unable to unlock memory %s.", when);
        qDebug() << memory->errorString();
    }
}

void SingleApplicationPrivate::startPrimary()
{
    if (memory) {
        InstanceBlock *instance = block();
        instance->primaryRunning = 1;
        instance->primaryPid = QCoreApplication::applicationPid();
        qstrncpy(instance->primaryUser, getUsername().toUtf8().constData(), sizeof(instance->primaryUser));
        instance->checksum = blockChecksum();
    }
    instanceNumber = 0;

    server = new ChannelListener(blockServerName, options.testFlag(SingleApplication::PerUser));
    connect(server, &ChannelListener::accepted, this, &SingleApplicationPrivate::slotConnectionEstablished);
    connect(server, &ChannelListener::descriptorsExhausted, this, &SingleApplicationPrivate::closeLeastRecentlyActive);
    server->listen();
}

bool SingleApplicationPrivate::primaryAnswersOnSocket() const
{
    const QString path = socketPath(blockServerName);
    if (path.isEmpty())
        return false;
    // A socket file that a dead primary left refuses the connection at once.
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    const bool answered = probe.state() == QLocalSocket::ConnectedState || probe.waitForConnected(1000);
    probe.abort();
    return answered;
}

void SingleApplicationPrivate::startSecondary()
{
    // Without the block no count of secondaries is kept.
    if (!memory) {
        instanceNumber = 1;
        return;
    }
    InstanceBlock *instance = block();
    instance->secondaryCount += 1;
    instance->checksum = blockChecksum();
    instanceNumber = instance->secondaryCount;
}

// ---- Client side ---------------------------------------------------------------------------

bool SingleApplicationPrivate::connectToPrimary(int timeout, ConnectionType type)
{
    QElapsedTimer timer;
    timer.start();
    if (!socket)
        socket = new QLocalSocket();
    if (socket->state() == QLocalSocket::ConnectedState)
        return true;
    sendFailure = SingleApplication::SendFailure::NotConnected;
    const QString path = socketPath(blockServerName);
    if (path.isEmpty())
        return false;

    for (;;) {
        randomSleep();
        if (socket->state() != QLocalSocket::ConnectingState)
            socket->connectToServer(path, QIODevice::ReadWrite);
        if (socket->state() == QLocalSocket::ConnectingState)
            socket->waitForConnected(timeLeft(timeout, timer));
        if (socket->state() == QLocalSocket::ConnectedState)
            break;
        if (timer.elapsed() >= timeout)
            return false;
    }

    if (writeConfirmedMessage(timeLeft(timeout, timer), initMessage(blockServerName, type, instanceNumber),
                              SingleApplication::ReturnAfterAck))
        return true;
    // Without an acknowledged init the connection is of no use: a later call starts afresh
    // instead of sending a message where the primary expects the init.
    socket->abort();
    return false;
}

bool SingleApplicationPrivate::writeConfirmedMessage(int timeout, const QByteArray &message,
                                                     SingleApplication::SendMode sendMode)
{
    QElapsedTimer timer;
    timer.start();
    if (!writeConfirmedFrame(timeLeft(timeout, timer), frameHeader(message.size())))
        return false;
    if (!writeConfirmedFrame(timeLeft(timeout, timer), message))
        return false;
    if (sendMode == SingleApplication::WaitForPrimaryExit)
        socket->waitForDisconnected(-1);
    return true;
}

bool SingleApplicationPrivate::writeConfirmedFrame(int timeout, const QByteArray &frame)
{
    socket->write(frame);
    socket->flush();
    if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(timeout)) {
        sendFailure = socket->state() == QLocalSocket::ConnectedState ? SingleApplication::SendFailure::TimedOut
                                                                        : SingleApplication::SendFailure::Closed;
        return false;
    }
    socket->read(1);
    sendFailure = SingleApplication::SendFailure::None;
    return true;
}

void SingleApplicationPrivate::writeAck(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    // Written from the event loop, not flushed here: a peer that already closed would make the
    // write fail and the socket drop the bytes still waiting to be read.
    socket->putChar(ackByte);
}

// ---- Server side ---------------------------------------------------------------------------

void SingleApplicationPrivate::slotConnectionEstablished(int descriptor)
{
    // The folder keeps other users out; the kernel's word on the peer is checked as well.
    const std::optional<uint> peer = platform::localPeerUserId(descriptor);
    if (!peer || *peer != platform::currentUserId()) {
        ::close(descriptor);
        return;
    }
    // Children of the listener: accepted sockets die with it.
    auto *accepted = new QLocalSocket(server);
    if (!accepted->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(descriptor);
        delete accepted;
        return;
    }
    auto *deadline = new QTimer(accepted);
    deadline->setSingleShot(true);
    connectionMap.insert(accepted, AcceptedConnection{ConnectionReader(blockServerName), deadline});
    connect(accepted, &QLocalSocket::readyRead, this, [this, accepted] { slotDataAvailable(accepted); });
    connect(accepted, &QLocalSocket::aboutToClose, this, [this, accepted] { slotClientConnectionClosed(accepted); });
    connect(accepted, &QLocalSocket::disconnected, this, [this, accepted] {
        slotClientConnectionClosed(accepted);
        accepted->deleteLater();
    });
    connect(accepted, &QObject::destroyed, this, [this, accepted] { connectionMap.remove(accepted); });
    // Whatever a connection waits for, it is closed when it stalls.
    connect(deadline, &QTimer::timeout, accepted, [this, accepted] {
        const auto it = connectionMap.constFind(accepted);
        if (it == connectionMap.cend())
            return;
        if (it->reader.record().stage < AwaitMessageHeader)
            initTimedOut.note();
        else
            idleTimedOut.note();
        awaitingInit.removeAll(accepted);
        accepted->abort();
    });
    // Counted from the acceptance: the init header alone does not extend it.
    deadline->start(initTimeoutMs);

    awaitingInit.append(accepted);
    while (awaitingInit.size() > maxConnectionsAwaitingInit) {
        tooManyAwaitingInit.note();
        closeOldestAwaitingInit();
    }
    // Closed ones still waiting for their deletion count no more.
    byLastStep.removeIf([](const QPointer<QLocalSocket> &socket) {
        return socket.isNull() || socket->state() != QLocalSocket::ConnectedState;
    });
    byLastStep.append(accepted);
    while (byLastStep.size() > maxConnections) {
        tooManyConnections.note();
        closeLeastRecentlyActive();
    }

    // Bytes that arrived with the connection do not raise another readyRead.
    if (accepted->bytesAvailable() > 0)
        slotDataAvailable(accepted);
}

void SingleApplicationPrivate::closeOldestAwaitingInit()
{
    awaitingInit.removeIf([](const QPointer<QLocalSocket> &socket) { return socket.isNull(); });
    if (awaitingInit.isEmpty())
        return;
    const QPointer<QLocalSocket> oldest = awaitingInit.takeFirst();
    oldest->abort();
}

void SingleApplicationPrivate::closeLeastRecentlyActive()
{
    while (!byLastStep.isEmpty()) {
        const QPointer<QLocalSocket> oldest = byLastStep.takeFirst();
        if (oldest && oldest->state() == QLocalSocket::ConnectedState) {
            awaitingInit.removeAll(oldest);
            oldest->abort();
            return;
        }
    }
}

void SingleApplicationPrivate::noteStep(QLocalSocket *socket, qint64 timeoutMs)
{
    const auto it = connectionMap.constFind(socket);
    if (it == connectionMap.cend())
        return;
    it->deadline->start(int(timeoutMs));
    const qsizetype at = byLastStep.indexOf(socket);
    if (at >= 0 && at != byLastStep.size() - 1)
        byLastStep.move(at, byLastStep.size() - 1);
}

void SingleApplicationPrivate::slotDataAvailable(QLocalSocket *socket)
{
    const QPointer<QLocalSocket> alive(socket);
    for (;;) {
        if (!alive)
            return;
        auto it = connectionMap.find(socket);
        if (it == connectionMap.end())
            return;
        ConnectionReader &reader = it->reader;
        const qint64 wanted = reader.bytesWanted();
        if (wanted < 0)
            return;
        QByteArray chunk;
        if (wanted > 0) {
            chunk = socket->read(qMin(wanted, socket->bytesAvailable()));
            if (chunk.isEmpty())
                return;
        }
        QByteArrayView input(chunk);
        switch (reader.consume(input)) {
        case ConnectionReader::Step::None:
            break;
        case ConnectionReader::Step::InitHeader:
            writeAck(socket);
            break;
        case ConnectionReader::Step::MessageHeader:
            noteStep(socket, idleTimeoutMs);
            writeAck(socket);
            break;
        case ConnectionReader::Step::InitAccepted: {
            const ConnectionType type = reader.connectionType();
            awaitingInit.removeAll(socket);
            noteStep(socket, idleTimeoutMs);
            writeAck(socket);
            if (type == ExitingInstance
                || (type == AnnouncingSecondary && options.testFlag(SingleApplication::NotifySecondaryStart)))
                emit q->instanceStarted();
            break;
        }
        case ConnectionReader::Step::Message: {
            const QByteArray message = reader.takeMessage();
            const quint32 instanceId = reader.record().instanceId;
            noteStep(socket, idleTimeoutMs);
            writeAck(socket);
            emit q->receivedMessage(instanceId, message);
            break;
        }
        case ConnectionReader::Step::Rejected:
            // The acknowledgements of the frames before the bad one still go out.
            socket->flush();
            socket->abort();
            return;
        }
    }
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket *socket)
{
    // A body that arrived together with the close is still delivered, but only on a connection
    // whose init message was accepted: the reader never turns bytes into a message before that.
    if (socket->bytesAvailable() > 0)
        slotDataAvailable(socket);
}

// ---- The application object ----------------------------------------------------------------

SingleApplication::SingleApplication(int &argc, char **argv, bool secondaryAllowed,
                                     QFlags<SingleApplication::Mode> options, int timeout, const QString &userData)
    : QApplication(argc, argv)
    , d(new SingleApplicationPrivate(this))
{
    d->options = options;
    if (!userData.isEmpty())
        d->userDataList << userData;
    d->genBlockServerName();
    SingleApplicationPrivate::randomSleep();

    // Qt 6.4 has no QNativeIpcKey: the block is keyed by files in the socket's private folder.
    // Where it cannot be used, the socket alone decides; two starts at the same moment may then
    // both become primaries.
    bool primaryExists = false;
    if (const QString problem = d->openBlock(); !problem.isEmpty()) {
        qWarning().noquote() << "SingleApplication:" << problem
                             << "The instance socket alone tells whether a primary runs.";
        primaryExists = d->primaryAnswersOnSocket();
    } else {
        InstanceBlock *instance = d->block();
        if (instance->primaryRunning) {
            const qint64 pid = instance->primaryPid;
            // A process of another user makes kill fail with EPERM: that one counts as alive.
            if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
                qWarning() << "SingleApplication: Primary instance (PID" << pid << ") is no longer running. Taking over.";
                d->initializeMemoryBlock();
            }
        }
        // A block that was lost (a cleaned folder, a recreated key file) or damaged while a
        // primary runs would make this start a second primary beside it: its socket tells.
        primaryExists = instance->primaryRunning;
        if (!primaryExists && d->primaryAnswersOnSocket()) {
            qWarning("SingleApplication: The shared memory block records no primary, but one answers on the instance "
                     "socket; joining it.");
            primaryExists = true;
        }
    }

    if (primaryExists) {
        if (secondaryAllowed) {
            d->startSecondary();
            if (d->options.testFlag(NotifySecondaryStart))
                d->connectToPrimary(timeout, InstanceChannel::AnnouncingSecondary);
            d->unlockBlock("after secondary start");
            return;
        }
        d->unlockBlock("at end of execution");
        d->connectToPrimary(timeout, InstanceChannel::ExitingInstance);
        delete d;
        d = nullptr;
        ::exit(EXIT_SUCCESS);
    }

    d->startPrimary();
    d->unlockBlock("after primary start");
}

SingleApplication::~SingleApplication()
{
    delete d;
}

bool SingleApplication::isPrimary() const
{
    return d->server != nullptr;
}

bool SingleApplication::isSecondary() const
{
    return d->server == nullptr;
}

quint32 SingleApplication::instanceId() const
{
    return d->instanceNumber;
}

qint64 SingleApplication::primaryPid() const
{
    if (!d->memory)
        return isPrimary() ? QCoreApplication::applicationPid() : -1;
    d->memory->lock();
    const qint64 pid = d->block()->primaryPid;
    d->memory->unlock();
    return pid;
}

QString SingleApplication::primaryUser() const
{
    if (!d->memory)
        return isPrimary() ? SingleApplicationPrivate::getUsername() : QString();
    d->memory->lock();
    const char *field = d->block()->primaryUser;
    const QByteArray user(field, int(qstrnlen(field, sizeof(InstanceBlock::primaryUser))));
    d->memory->unlock();
    return QString::fromUtf8(user);
}

QString SingleApplication::currentUser() const
{
    return SingleApplicationPrivate::getUsername();
}

QStringList SingleApplication::userData() const
{
    return d->userDataList;
}

SingleApplication::SendFailure SingleApplication::lastSendFailure() const
{
    return d->sendFailure;
}

bool SingleApplication::sendMessage(const QByteArray &message, int timeout, SingleApplication::SendMode sendMode)
{
    if (isPrimary())
        return false;
    if (!d->connectToPrimary(timeout, InstanceChannel::SendingMessage))
        return false;
    if (d->writeConfirmedMessage(timeout, message, sendMode))
        return true;
    // The primary's framing of this connection is unknown now; the next call connects afresh.
    d->socket->abort();
    return false;
}
