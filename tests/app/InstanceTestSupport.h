#pragma once

// Processes for the shell's tests: the probe (tests/app/probe) and the real Tindrel executable,
// both started under links named after a fresh application name, so that each test elects its own
// instance and no test meets a Tindrel that the user runs. The socket folder is a private
// XDG_RUNTIME_DIR of the test. Run as root, a test may start them as other users (setpriv).

#include "Waits.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

namespace instancetest {

inline QString probePath()
{
    return QStringLiteral(TINDREL_APP_PROBE);
}

inline QString tindrelPath()
{
    return QStringLiteral(TINDREL_EXECUTABLE);
}

inline QString userName(uid_t uid = geteuid())
{
    const passwd *entry = getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : qEnvironmentVariable("USER");
}

// The arguments of setpriv that run a program as uid, in a group of the same number alone.
inline QStringList asUser(uid_t uid)
{
    const QString id = QString::number(uid);
    return {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups")};
}

// Why this process cannot start children as other users; empty when it can.
inline QString whyNoOtherUsers()
{
    if (geteuid() != 0)
        return QStringLiteral("starting processes as other users needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), asUser(65534) + QStringList{probePath()});
    // Without arguments the probe prints its usage and ends with 2; 126 or 127 when it cannot run.
    if (!probe.waitForFinished(waits::kCeilingMs) || probe.exitCode() != 2)
        return QStringLiteral("another user cannot run the probe in the build folder");
    return QString();
}

// The instance name, computed here on its own: MD5 over "SingleApplication", the application
// name, the empty organization name and domain of a fresh application object, the user data
// "Tindrel" and the user name; Base64 with "/" made "_".
inline QString expectedServerName(const QString &applicationName, const QString &user = userName())
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(QByteArray("SingleApplication"));
    hash.addData(applicationName.toUtf8());
    hash.addData(QByteArray("Tindrel"));
    hash.addData(user.toUtf8());
    return QString::fromLatin1(hash.result().toBase64().replace('/', '_'));
}

// One running helper process with line-wise access to its standard output.
class Child
{
public:
    Child() = default;
    Child(const Child &) = delete;
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(waits::kCeilingMs)) {
                m_process.kill();
                m_process.waitForFinished(waits::kCeilingMs);
            }
        }
    }

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
               const QString &workingDirectory = QString())
    {
        m_process.setProcessEnvironment(env);
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        m_process.start(program, arguments);
        ASSERT_TRUE(m_process.waitForStarted(waits::kCeilingMs)) << qPrintable(m_process.errorString());
    }

    // The next line of standard output that starts with prefix, within timeoutMs.
    std::optional<QByteArray> waitLine(const QByteArray &prefix, int timeoutMs = waits::kCeilingMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                m_lines << line;
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                if (!m_process.canReadLine())
                    return std::nullopt;
                continue;
            }
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    // Closes standard input (the probe then quits) and waits for the end.
    int finish(int timeoutMs = waits::kCeilingMs)
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(waits::kCeilingMs);
            return -1;
        }
        while (m_process.canReadLine())
            m_lines << m_process.readLine().trimmed();
        return exitCode();
    }

    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    QByteArray standardError() { return m_stderr += m_process.readAllStandardError(); }
    const QList<QByteArray> &linesSeen() const { return m_lines; }

private:
    QProcess m_process;
    QByteArray m_stderr;
    QList<QByteArray> m_lines;
};

// A fresh application name with links to the probe and to Tindrel under that name, and the
// environment the children run in.
class Rig
{
public:
    Rig()
    {
        appName = QStringLiteral("TndrTest%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        serverName = expectedServerName(appName);
        const QString root = dir.path();
        QDir().mkpath(root + QStringLiteral("/probe"));
        QDir().mkpath(root + QStringLiteral("/app"));
        QDir().mkpath(root + QStringLiteral("/home"));
        runtimeDir = root + QStringLiteral("/run");
        QDir().mkpath(runtimeDir);
        QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        probe = root + QStringLiteral("/probe/") + appName;
        tindrel = root + QStringLiteral("/app/") + appName;
        QFile::link(probePath(), probe);
        QFile::link(tindrelPath(), tindrel);

        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
        // No session bus: a failing second start would notify the user's own desktop.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root + QStringLiteral("/no-bus"));
    }

    QString socketPath() const { return runtimeDir + QLatin1Char('/') + serverName; }

    // From here on the children run as uid (needs root), which owns the rig's folders.
    void runAs(uid_t uid)
    {
        const QByteArray root = QFile::encodeName(dir.path());
        ASSERT_EQ(::lchown(root.constData(), uid, uid), 0);
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ASSERT_EQ(::lchown(QFile::encodeName(it.next()).constData(), uid, uid), 0);
        m_user = asUser(uid);
        serverName = expectedServerName(appName, userName(uid));
    }

    // Starts program in the rig's environment, as the rig's user.
    void launch(Child &child, const QString &program, const QStringList &arguments, const QString &workingDirectory = QString())
    {
        if (m_user.isEmpty())
            child.start(program, arguments, env, workingDirectory);
        else
            child.start(QStringLiteral("setpriv"), m_user + QStringList{program} + arguments, env, workingDirectory);
    }

    // A probe instance; returns its first line ("primary PID" / "secondary ID").
    std::unique_ptr<Child> startInstance(QByteArray *firstLine, const QStringList &extra = {})
    {
        auto child = std::make_unique<Child>();
        launch(*child, probe, QStringList{QStringLiteral("instance")} + extra);
        *firstLine = child->waitLine("").value_or(QByteArray());
        return child;
    }

    QByteArray blockState()
    {
        Child child;
        launch(child, probe, {QStringLiteral("block"), serverName});
        const auto line = child.waitLine("");
        child.finish();
        return line.value_or(QByteArray());
    }

    QTemporaryDir dir;
    QString appName;
    QString serverName;
    QString runtimeDir;
    QString probe;
    QString tindrel;
    QProcessEnvironment env;

private:
    QStringList m_user;
};

// A client that speaks the channel's wire format through plain POSIX sockets.
class RawClient
{
public:
    explicit RawClient(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(qMin<qsizetype>(bytes.size(), sizeof(address.sun_path) - 1)));
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connected() const { return m_connected; }

    bool send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // One byte from the primary: the byte, or -1 when the connection was closed, -2 on time-out.
    int readByte(int timeoutMs = 5000)
    {
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return -2;
        unsigned char byte = 0;
        const ssize_t n = ::recv(m_fd, &byte, 1, 0);
        return n == 1 ? int(byte) : -1;
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Whether the primary has closed this connection; never waits.
    bool closedByPeer()
    {
        if (!m_closedByPeer && m_connected) {
            char byte = 0;
            m_closedByPeer = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        return m_closedByPeer;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closedByPeer = false;
};

// Big-endian helpers written by hand, so that the tests do not lean on QDataStream.
inline QByteArray be64(qint64 value)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[7 - i] = char(quint64(value) >> (8 * i));
    return bytes;
}

inline QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[3 - i] = char(value >> (8 * i));
    return bytes;
}

// CRC-16/X-25 (ISO 3309 HDLC): reflected polynomial 0x8408, initial 0xFFFF, final complement.
inline quint16 crc16x25(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

// The init body byte for byte: name as a 32-bit length and Latin-1 bytes, the 8-bit type, the
// 32-bit instance number and the 16-bit CRC over all of that.
inline QByteArray initBody(const QString &name, quint8 type, quint32 instance, int checksumDelta = 0)
{
    QByteArray body = be32(quint32(name.size())) + name.toLatin1();
    body += char(type);
    body += be32(instance);
    const quint16 crc = quint16(crc16x25(body) + checksumDelta);
    body += char(crc >> 8);
    body += char(crc & 0xFF);
    return body;
}

} // namespace instancetest
