// The instance channel's parser fed bytes directly, the init message byte for byte, the folder
// the channel's socket lives in, and its listener running out of descriptors.

#include "app/SingleApplication_p.h"
#include "Fixtures.h"
#include "InstanceTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace instancetest;
using Step = ConnectionReader::Step;

namespace {

const QString kName = QStringLiteral("AbCdEfGhIjKlMnOpQrStUw==");

QByteArray validExchange(const QByteArray &message, quint32 instance = 7)
{
    const QByteArray init = initBody(kName, InstanceChannel::SendingMessage, instance);
    return be64(init.size()) + init + be64(message.size()) + message;
}

// Feeds bytes in pieces of chunk bytes and collects every completed step.
QList<Step> feed(ConnectionReader &reader, const QByteArray &bytes, qsizetype chunk, QList<QByteArray> *messages)
{
    QList<Step> steps;
    for (qsizetype at = 0; at < bytes.size() || reader.bytesWanted() == 0;) {
        QByteArrayView input = QByteArrayView(bytes).sliced(at, qMin(chunk, bytes.size() - at));
        const qsizetype before = input.size();
        do {
            const Step step = reader.consume(input);
            if (step == Step::Message)
                messages->append(reader.takeMessage());
            if (step != Step::None)
                steps << step;
            if (step == Step::Rejected)
                return steps;
        } while (!input.isEmpty() || reader.bytesWanted() == 0);
        at += before;
    }
    return steps;
}

class EnvGuard
{
public:
    explicit EnvGuard(const char *name)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name))
    {
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_value;
};

} // namespace

TEST(InstanceChannel, InitMessageMatchesTheWireFormatByteForByte)
{
    // qChecksum's ISO 3309 CRC is CRC-16/X-25, whose check value is 0x906E.
    EXPECT_EQ(crc16x25("123456789"), 0x906E);
    EXPECT_EQ(qChecksum(QByteArrayView("123456789"), Qt::ChecksumIso3309), 0x906E);

    const QByteArray init = InstanceChannel::initMessage(kName, InstanceChannel::SendingMessage, 0x01020304);
    EXPECT_EQ(init.size(), 35);
    EXPECT_EQ(init.toHex(), initBody(kName, 3, 0x01020304).toHex());
    EXPECT_EQ(InstanceChannel::frameHeader(35).toHex(), be64(35).toHex());
    EXPECT_EQ(InstanceChannel::frameHeader(-1).toHex(), QByteArray("ffffffffffffffff"));
}

TEST(InstanceChannel, ExchangeGivesTheSameStepsWhateverThePieces)
{
    const QByteArray bytes = validExchange("first") + be64(6) + "second" + be64(0);
    for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(8), qsizetype(35), bytes.size()}) {
        SCOPED_TRACE(chunk);
        ConnectionReader reader(kName);
        QList<QByteArray> messages;
        const QList<Step> steps = feed(reader, bytes, chunk, &messages);
        const QList<Step> expected = {Step::InitHeader,    Step::InitAccepted, Step::MessageHeader, Step::Message,
                                      Step::MessageHeader, Step::Message,      Step::MessageHeader, Step::Message};
        EXPECT_EQ(steps, expected);
        // The empty message after the header of length 0 is delivered too.
        EXPECT_EQ(messages, (QList<QByteArray>{"first", "second", QByteArray()}));
        EXPECT_EQ(reader.record().instanceId, 7u);
        EXPECT_EQ(reader.connectionType(), InstanceChannel::SendingMessage);
        EXPECT_EQ(reader.record().stage, InstanceChannel::AwaitMessageHeader);
    }
}

TEST(InstanceChannel, ReaderTakesOnlyTheBytesOfTheCurrentFrame)
{
    ConnectionReader reader(kName);
    const QByteArray bytes = validExchange("abc") + "NEXT";
    QByteArrayView input(bytes);
    EXPECT_EQ(reader.consume(input), Step::InitHeader);
    EXPECT_EQ(input.size(), bytes.size() - 8);
    EXPECT_EQ(reader.consume(input), Step::InitAccepted);
    EXPECT_EQ(reader.consume(input), Step::MessageHeader);
    EXPECT_EQ(reader.bytesWanted(), 3);
    EXPECT_EQ(reader.consume(input), Step::Message);
    EXPECT_EQ(reader.takeMessage(), QByteArray("abc"));
    EXPECT_EQ(input.toByteArray(), QByteArray("NEXT"));
}

TEST(InstanceChannel, BadFramesAreRejected)
{
    const QByteArray goodInit = initBody(kName, InstanceChannel::SendingMessage, 1);
    struct Case
    {
        const char *what;
        QByteArray bytes;
    };
    const QByteArray afterInit = be64(goodInit.size()) + goodInit;
    const QList<Case> cases = {
        {"negative init length", be64(-1)},
        {"oversized init length", be64(InstanceChannel::maxFrameLength + 1)},
        {"huge init length", be64(std::numeric_limits<qint64>::max())},
        {"wrong name", be64(35) + initBody(QStringLiteral("ZZCdEfGhIjKlMnOpQrStUw=="), 3, 1)},
        {"wrong checksum", be64(35) + initBody(kName, 3, 1, 1)},
        {"name longer than the body", be64(10) + be32(1000) + QByteArray(6, 'x')},
        {"empty init body", be64(0)},
        {"one-byte init body", be64(1) + "x"},
        {"init with trailing bytes", be64(37) + goodInit + "xx"},
        {"negative message length", afterInit + be64(-5)},
        {"oversized message length", afterInit + be64(InstanceChannel::maxFrameLength + 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionReader reader(kName);
        QList<QByteArray> messages;
        const QList<Step> steps = feed(reader, c.bytes, c.bytes.size(), &messages);
        ASSERT_FALSE(steps.isEmpty());
        EXPECT_EQ(steps.last(), Step::Rejected);
        EXPECT_TRUE(messages.isEmpty());
        EXPECT_TRUE(reader.rejected());
        // A rejected connection takes nothing more.
        const QByteArray more = be64(3) + "abc";
        QByteArrayView rest(more);
        EXPECT_EQ(reader.consume(rest), Step::Rejected);
        EXPECT_EQ(rest.size(), more.size());
    }
}

TEST(InstanceChannel, LargestFrameIsAccepted)
{
    ConnectionReader reader(kName);
    const QByteArray message(InstanceChannel::maxFrameLength, 'm');
    QList<QByteArray> messages;
    feed(reader, validExchange(message), 64 * 1024, &messages);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages.first().size(), InstanceChannel::maxFrameLength);
}

TEST(InstanceChannel, SocketLivesInAPrivateRuntimeFolder)
{
    EnvGuard runtime("XDG_RUNTIME_DIR");
    EnvGuard tmp("TMPDIR");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    // A private XDG_RUNTIME_DIR is used as it is.
    const QString privateRun = dir.path() + QStringLiteral("/run");
    ASSERT_EQ(::mkdir(QFile::encodeName(privateRun).constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(privateRun));
    EXPECT_EQ(InstanceChannel::socketPath(kName), privateRun + QLatin1Char('/') + kName);

    // One that others can enter, or that is unset, gives way to a private folder of the
    // temporary location, made 0700.
    const QString openRun = dir.path() + QStringLiteral("/open");
    ASSERT_EQ(::mkdir(QFile::encodeName(openRun).constData(), 0755), 0);
    ::chmod(QFile::encodeName(openRun).constData(), 0755);
    const QString tmpRoot = dir.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmpRoot);
    qputenv("TMPDIR", QFile::encodeName(tmpRoot));
    const QString fallback = tmpRoot + QStringLiteral("/SingleApplication-") + QString::number(geteuid());
    for (const char *value : {"open", ""}) {
        SCOPED_TRACE(value);
        if (*value)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(openRun));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(InstanceChannel::socketPath(kName), fallback + QLatin1Char('/') + kName);
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // A planted folder that others may enter, a link, a file or a folder of another user is passed
    // over for the next name, which every instance of the user arrives at the same way.
    qunsetenv("XDG_RUNTIME_DIR");
    const QString next = fallback + QStringLiteral("-1");
    struct Plant
    {
        const char *what;
        std::function<bool()> make;
        const char *reason;
    };
    const QByteArray fallbackName = QFile::encodeName(fallback);
    const QList<Plant> plants = {
        {"open folder", [&] { return ::mkdir(fallbackName.constData(), 0777) == 0 && ::chmod(fallbackName.constData(), 0777) == 0; },
         "others may enter it"},
        {"link", [&] { return QFile::link(openRun, fallback); }, "it is a symbolic link"},
        {"file", [&] { return fixtures::writeFile(fallback, "x"); }, "it is not a folder"},
        {"another user's folder",
         [&] { return geteuid() == 0 && ::mkdir(fallbackName.constData(), 0700) == 0 && ::chown(fallbackName.constData(), 65534, 65534) == 0; },
         "it belongs to user 65534"},
    };
    for (const Plant &plant : plants) {
        SCOPED_TRACE(plant.what);
        ASSERT_TRUE(QDir(fallback).removeRecursively() || !QFileInfo::exists(fallback));
        QFile::remove(fallback);
        QDir(next).removeRecursively();
        if (!plant.make()) {
            ASSERT_NE(geteuid(), 0u) << "could not plant";
            continue; // only root can give a folder away
        }
        QStringList passedOver;
        EXPECT_EQ(InstanceChannel::socketPath(kName, &passedOver), next + QLatin1Char('/') + kName);
        EXPECT_EQ(passedOver, QStringList{fallback + QStringLiteral(" (") + QLatin1String(plant.reason) + QLatin1Char(')')});
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(next).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A socket already in a later folder is where the primary listens: it is found first,
        // and the folders before it are named the same way; with the plant gone, still found.
        ASSERT_TRUE(fixtures::writeFile(next + QLatin1Char('/') + kName, QByteArray()));
        QStringList again;
        EXPECT_EQ(InstanceChannel::socketPath(kName, &again), next + QLatin1Char('/') + kName);
        EXPECT_EQ(again.join(QStringLiteral(", ")).toStdString(), passedOver.join(QStringLiteral(", ")).toStdString());
        ::rmdir(fallbackName.constData());
        QFile::remove(fallback);
        QStringList none;
        EXPECT_EQ(InstanceChannel::socketPath(kName, &none), next + QLatin1Char('/') + kName);
        EXPECT_TRUE(none.isEmpty()) << qPrintable(none.join(','));
        QFile::remove(next + QLatin1Char('/') + kName);
    }

    // With every name taken there is none.
    QDir(next).removeRecursively();
    for (int i = 0; i < 16; ++i) {
        const QByteArray name = QFile::encodeName(i == 0 ? fallback : fallback + QLatin1Char('-') + QString::number(i));
        ASSERT_TRUE(::mkdir(name.constData(), 0755) == 0 || errno == EEXIST);
        ::chmod(name.constData(), 0755);
    }
    EXPECT_TRUE(InstanceChannel::socketPath(kName).isEmpty());
}

namespace {

int g_warnings = 0;

// A message handler that, like one writing to a log, changes errno on its way.
void clobberingHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++g_warnings;
    errno = EBADF;
}

} // namespace

// Running out of descriptors is recognised by the errno of the failed accept, whatever the
// warning about it does to errno.
TEST(InstanceChannel, ListenerReportsExhaustedDescriptorsWhateverTheWarningDoes)
{
    EnvGuard runtime("XDG_RUNTIME_DIR");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString run = dir.path() + QStringLiteral("/run");
    ASSERT_EQ(::mkdir(QFile::encodeName(run).constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));

    ChannelListener listener(kName, true);
    ASSERT_TRUE(listener.listen());
    int exhausted = 0;
    QObject::connect(&listener, &ChannelListener::descriptorsExhausted, [&] { ++exhausted; });
    QObject::connect(&listener, &ChannelListener::accepted, [](int fd) { ::close(fd); });

    // Every descriptor in use, under a lowered limit, before the pending connection is accepted.
    RawClient client(listener.path());
    ASSERT_TRUE(client.connected());
    // UBSan checks a virtual call by reading memory through a pipe, which cannot be made once no
    // descriptor is left: its cache of checked types learns the notifier's type beforehand.
    {
        QSocketNotifier primer(qintptr(STDIN_FILENO), QSocketNotifier::Read);
        primer.setEnabled(false);
    }
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
        filler.push_back(fd);
    // The warning and the report come from the same failed accept: events are handled one pass
    // at a time, so the retry after the back-off cannot stand in for the first report.
    g_warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(clobberingHandler);
    QDeadlineTimer deadline(waits::kCeilingMs);
    while (g_warnings == 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    qInstallMessageHandler(previous);
    for (const int fd : filler)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GT(g_warnings, 0) << "the accept never failed";
    EXPECT_EQ(exhausted, 1);
}

namespace {

QStringList g_messages;

void collectingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

} // namespace

// Without a usable folder the primary warns once, not on each of its retries, and says so when it
// listens again.
TEST(InstanceChannel, ListenerWarnsOnceWhileNoFolderIsUsable)
{
    EnvGuard runtime("XDG_RUNTIME_DIR");
    EnvGuard tmp("TMPDIR");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString base = dir.path() + QStringLiteral("/SingleApplication-") + QString::number(geteuid());
    QList<QByteArray> folders;
    for (int i = 0; i < 16; ++i) {
        folders << QFile::encodeName(i == 0 ? base : base + QLatin1Char('-') + QString::number(i));
        ASSERT_EQ(::mkdir(folders.last().constData(), 0755), 0);
        ::chmod(folders.last().constData(), 0755);
    }

    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectingHandler);
    ChannelListener listener(kName, true);
    QSignalSpy failures(&listener, &ChannelListener::listenFailed);
    EXPECT_FALSE(listener.listen());
    // The listener's own timer retries.
    const bool retried = waits::until([&] { return failures.size() >= 3; });
    const QStringList whileFailing = g_messages;
    ::chmod(folders.last().constData(), 0700);
    const bool listening = listener.listen();
    qInstallMessageHandler(previous);

    ASSERT_TRUE(retried) << failures.size();
    ASSERT_EQ(whileFailing.size(), 1) << qPrintable(whileFailing.join(QLatin1Char('\n')));
    EXPECT_TRUE(whileFailing.first().startsWith(QStringLiteral("SingleApplication: No private folder for the instance socket")))
        << qPrintable(whileFailing.first());
    ASSERT_TRUE(listening);
    EXPECT_EQ(listener.path(), QFile::decodeName(folders.last()) + QLatin1Char('/') + kName);
    const QStringList after = g_messages.mid(whileFailing.size());
    EXPECT_TRUE(after.contains(QStringLiteral("SingleApplication: Listening on the instance socket %1 again.").arg(listener.path())))
        << qPrintable(after.join(QLatin1Char('\n')));
}
