// Round trip of a hand-over between two processes: a primary probe process (the guard as
// start-up builds it) and this process speaking the channel with QLocalSocket as a second start
// does: connect, init message, message, each frame acknowledged. Beside it, a whole second start
// of the Tindrel executable with one path (process start, election, hand-over, exit). A large
// hand-over (16,000 paths, 1.8 MB) goes as several messages under the frame limit on one
// connection, both from this process and as a second start of Tindrel with 16,000 files.

#include "app/SingleApplication_p.h"
#include "app/StartupArguments.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace {

// Starts one probe process as the primary instance in a private temporary tree and holds what the
// rows need to reach it: socket path, server name, environment and a link to the executable. Built
// once by the first row that calls primary(), torn down when the process exits.
struct Primary
{
    QTemporaryDir dir;
    // The process id keeps simultaneous benchmark runs from sharing a name, a socket or links.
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
        // Given owner-only permissions and exported as XDG_RUNTIME_DIR, so the probe and every
        // second start look for the socket here.
        runtime = dir.path() + QStringLiteral("/run");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(dir.path() + QStringLiteral("/probe"));
        QDir().mkpath(dir.path() + QStringLiteral("/app"));
        // Both links take appName as their file name, the same name that is hashed into serverName
        // below.
        const QString probe = dir.path() + QStringLiteral("/probe/") + appName;
        tindrel = dir.path() + QStringLiteral("/app/") + appName;
        QFile::link(QStringLiteral(TINDREL_APP_PROBE), probe);
        QFile::link(QStringLiteral(TINDREL_EXECUTABLE), tindrel);

        // The server name is MD5 over a fixed prefix, appName, a fixed suffix and the login name,
        // in Base64 with / replaced by _ so it can be a file name; socketPath is where the
        // primary's socket is expected.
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
        // Polls every 10 ms at most 500 times: if no socket file appears within about 5 seconds,
        // ready stays false and every row skips.
        for (int i = 0; i < 500 && !QFileInfo::exists(socketPath); ++i)
            QThread::msleep(10);
        ready = QFileInfo::exists(socketPath);
    }
    ~Primary()
    {
        // The probe gets 5 seconds to exit after its input is closed, then it is killed.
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

// Sends one frame and waits up to 2 seconds for a reply, then consumes one byte as the
// acknowledgement without checking its value; false on timeout.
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
    // state.range(0) paths numbered to four digits with leading zeros, joined by newlines into one
    // message.
    for (int i = 0; i < state.range(0); ++i)
        paths << QStringLiteral("/Users/someone/Pictures/Holiday 2026/IMG_%1.HEIC").arg(i, 4, 10, QLatin1Char('0'));
    const QByteArray message = paths.join(QLatin1Char('\n')).toUtf8();
    // Each part, init and message alike, goes as a header frame then its payload, and all four
    // frames are acknowledged.
    const QByteArray init = InstanceChannel::initMessage(p.serverName, InstanceChannel::SendingMessage, 1);
    for (auto _ : state) {
        // A fresh connection per iteration, so connecting is part of every round trip; abort()
        // drops it without waiting.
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
        // Same environment, so the second start finds the probe's socket; its one path is the
        // temporary folder, and it must exit with code 0 within 30 seconds.
        second.start(p.tindrel, {p.dir.path()});
        if (!second.waitForFinished(30000) || second.exitCode() != 0) {
            state.SkipWithError("second start failed");
            return;
        }
    }
}
BENCHMARK(BM_SecondStartOfTindrel)->Unit(benchmark::kMillisecond)->Iterations(20);

// 16,000 names of 112 bytes as absolute paths: 1.8 MB.
QStringList largeSelection(const QString &folder)
{
    QStringList paths;
    // The padding makes every path 112 characters whatever the folder: length f plus /IMG_ (5),
    // five digits, _ (1), 97 - f of padding and .jpg (4) is 112, as long as f is at most 97.
    const QString padding(97 - folder.size(), QLatin1Char('x'));
    for (int i = 0; i < 16000; ++i)
        paths << QStringLiteral("%1/IMG_%2_%3.jpg").arg(folder).arg(i, 5, 10, QLatin1Char('0')).arg(padding);
    return paths;
}

void BM_LargeHandOverRoundTrip(benchmark::State &state)
{
    Primary &p = primary();
    if (!p.ready) {
        state.SkipWithError("primary did not start");
        return;
    }
    const QStringList paths = largeSelection(QStringLiteral("/Users/someone/Pictures/Holiday 2026"));
    // handOverMessages splits the selection into messages within the frame limit, all sent on one
    // connection after a single init.
    const QList<QByteArray> messages = startup::handOverMessages(paths, InstanceChannel::maxFrameLength);
    const QByteArray init = InstanceChannel::initMessage(p.serverName, InstanceChannel::SendingMessage, 1);
    for (auto _ : state) {
        QLocalSocket socket;
        socket.connectToServer(p.socketPath);
        if (!socket.waitForConnected(2000) || !confirmedFrame(socket, InstanceChannel::frameHeader(init.size()))
            || !confirmedFrame(socket, init)) {
            state.SkipWithError("hand-over failed");
            return;
        }
        // Each message goes as header and payload, both acknowledged; one refusal skips the row.
        for (const QByteArray &message : messages) {
            if (!confirmedFrame(socket, InstanceChannel::frameHeader(message.size())) || !confirmedFrame(socket, message)) {
                state.SkipWithError("the primary refused a message");
                return;
            }
        }
        socket.abort();
    }
    // The selection as a single message would be, 16,000 x 112 = 1,792,000 characters of paths,
    // beside how many messages it took.
    state.counters["bytes"] = double(startup::handOverMessage(paths).size());
    state.counters["messages"] = double(messages.size());
}
BENCHMARK(BM_LargeHandOverRoundTrip)->Unit(benchmark::kMillisecond);

void BM_LargeSecondStartOfTindrel(benchmark::State &state)
{
    Primary &p = primary();
    if (!p.ready) {
        state.SkipWithError("primary did not start");
        return;
    }
    // The files must exist: each is created empty by opening it for writing, and only bare names
    // are passed, with the working directory set to the folder.
    const QString folder = p.dir.path() + QStringLiteral("/selection");
    QDir().mkpath(folder);
    const QStringList paths = largeSelection(folder);
    QStringList names;
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot make the files");
            return;
        }
        names << QFileInfo(path).fileName();
    }
    for (auto _ : state) {
        QProcess second;
        second.setProcessEnvironment(p.env);
        second.setWorkingDirectory(folder);
        second.start(p.tindrel, names);
        if (!second.waitForFinished(60000) || second.exitCode() != 0) {
            // The second start's standard error is printed before the row is skipped.
            std::fprintf(stderr, "%s", second.readAllStandardError().constData());
            state.SkipWithError("second start failed");
            return;
        }
    }
    state.counters["bytes"] = double(startup::handOverMessage(paths).size());
}
BENCHMARK(BM_LargeSecondStartOfTindrel)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
