// Round trip of a hand-over between two processes: a primary probe process (the guard as
// start-up builds it) and this process speaking the channel with QLocalSocket as a second start
// does: connect, init message, message, each frame acknowledged. Beside it, a whole second start
// of the Tindrel executable with one path (process start, election, hand-over, exit).

#include "app/SingleApplication_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

namespace {

struct Primary
{
    QTemporaryDir dir;
    QString appName = QStringLiteral("TndrBench%1").arg(QCoreApplication::applicationPid());
    QString runtime;
    QString socketPath;
    QString serverName;
    QString tindrel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess process;
    bool ready = false;

    Primary()
    {
        runtime = dir.path() + QStringLiteral("/run");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.path() + QStringLiteral("/probe"));
        QDir().mkpath(dir.path() + QStringLiteral("/app"));
        const QString probe = dir.path() + QStringLiteral("/probe/") + appName;
        tindrel = dir.path() + QStringLiteral("/app/") + appName;
        QFile::link(QStringLiteral(TINDREL_APP_PROBE), probe);
        QFile::link(QStringLiteral(TINDREL_EXECUTABLE), tindrel);

        const passwd *entry = getpwuid(geteuid());
        QCryptographicHash hash(QCryptographicHash::Md5);
        hash.addData(QByteArray("SingleApplication") + appName.toUtf8() + "Tindrel" + QByteArray(entry->pw_name));
        serverName = QString::fromLatin1(hash.result().toBase64().replace('/', '_'));
        socketPath = runtime + QLatin1Char('/') + serverName;

        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(probe, {QStringLiteral("instance")});
        for (int i = 0; i < 500 && !QFileInfo::exists(socketPath); ++i)
            QThread::msleep(10);
        ready = QFileInfo::exists(socketPath);
    }
    ~Primary()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
};

Primary &primary()
{
    static Primary instance;
    return instance;
}

bool confirmedFrame(QLocalSocket &socket, const QByteArray &frame)
{
    socket.write(frame);
    socket.flush();
    if (!socket.waitForReadyRead(2000))
        return false;
    socket.read(1);
    return true;
}

void BM_HandOverRoundTrip(benchmark::State &state)
{
    Primary &p = primary();
    if (!p.ready) {
        state.SkipWithError("primary did not start");
        return;
    }
    QStringList paths;
    for (int i = 0; i < state.range(0); ++i)
        paths << QStringLiteral("/Users/someone/Pictures/Holiday 2026/IMG_%1.HEIC").arg(i, 4, 10, QLatin1Char('0'));
    const QByteArray message = paths.join(QLatin1Char('\n')).toUtf8();
    const QByteArray init = InstanceChannel::initMessage(p.serverName, InstanceChannel::SendingMessage, 1);
    for (auto _ : state) {
        QLocalSocket socket;
        socket.connectToServer(p.socketPath);
        if (!socket.waitForConnected(2000)
            || !confirmedFrame(socket, InstanceChannel::frameHeader(init.size())) || !confirmedFrame(socket, init)
            || !confirmedFrame(socket, InstanceChannel::frameHeader(message.size()))
            || !confirmedFrame(socket, message)) {
            state.SkipWithError("hand-over failed");
            return;
        }
        socket.abort();
    }
    state.counters["message_bytes"] = double(message.size());
}
BENCHMARK(BM_HandOverRoundTrip)->Arg(1)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_SecondStartOfTindrel(benchmark::State &state)
{
    Primary &p = primary();
    if (!p.ready) {
        state.SkipWithError("primary did not start");
        return;
    }
    for (auto _ : state) {
        QProcess second;
        second.setProcessEnvironment(p.env);
        second.start(p.tindrel, {p.dir.path()});
        if (!second.waitForFinished(30000) || second.exitCode() != 0) {
            state.SkipWithError("second start failed");
            return;
        }
    }
}
BENCHMARK(BM_SecondStartOfTindrel)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
