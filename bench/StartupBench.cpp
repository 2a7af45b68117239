// Start of the Tindrel executable to its loaded window: from the process start until its log
// holds the line of the loaded main document, then quit by SIGTERM (not timed). Cases: the
// program as built, with its QML cache folder kept from one start to the next (case 0) or emptied
// before each (case 1), and with QML_DISABLE_DISK_CACHE=1 (case 2), under which Qt 6.4 compiles every
// document from its source at each start, Qt Quick's own as well. TINDREL_BENCH_EXECUTABLE names
// another build of the program to compare, such as one whose documents are compiled at run time.

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

enum Case { KeptCache, FreshCache, DiskCacheDisabled };

QString executable()
{
    const QString other = qEnvironmentVariable("TINDREL_BENCH_EXECUTABLE");
    return other.isEmpty() ? QStringLiteral(TINDREL_EXECUTABLE) : other;
}

bool logHoldsLoadedLine(const QString &path)
{
    QFile log(path);
    return log.open(QIODevice::ReadOnly) && log.readAll().contains("Loaded QUrl(\"qrc:/qml/Orbisk/main.qml\")");
}

void BM_StartToWindow(benchmark::State &state)
{
    const Case which = Case(state.range(0));
    QTemporaryDir dir;
    const QString home = dir.path() + QStringLiteral("/home");
    const QString cache = home + QStringLiteral("/.cache");
    const QString qmlCache = cache + QStringLiteral("/Quorvia/Tindrel/qmlcache");
    const QString runtime = dir.path() + QStringLiteral("/run");
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A name of its own: the start elects its own instance, apart from any running Tindrel.
    const QString program = dir.path() + QStringLiteral("/TndrStartBench");
    QFile::link(executable(), program);
    const QString logPath = dir.path() + QStringLiteral("/run.log");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.path() + QStringLiteral("/no-bus"));
    for (const char *name : {"QML_DISABLE_DISK_CACHE", "QML_FORCE_DISK_CACHE", "QML_DISK_CACHE_PATH"})
        env.remove(QString::fromLatin1(name));
    if (which == DiskCacheDisabled)
        env.insert(QStringLiteral("QML_DISABLE_DISK_CACHE"), QStringLiteral("1"));

    // One start, until its window loaded; the quit that follows is not timed.
    const auto start = [&](benchmark::State *timed) {
        QFile::remove(logPath);
        if (which == FreshCache)
            QDir(qmlCache).removeRecursively();
        QProcess tindrel;
        tindrel.setProcessEnvironment(env);
        tindrel.setStandardOutputFile(QProcess::nullDevice());
        tindrel.setStandardErrorFile(QProcess::nullDevice());
        if (timed)
            timed->ResumeTiming();
        tindrel.start(program, {QStringLiteral("-log"), logPath});
        const QDeadlineTimer ceiling(60000);
        bool loaded = false;
        while (!(loaded = logHoldsLoadedLine(logPath)) && tindrel.state() != QProcess::NotRunning && !ceiling.hasExpired())
            QThread::usleep(500);
        if (timed)
            timed->PauseTiming();
        if (tindrel.state() != QProcess::NotRunning)
            ::kill(pid_t(tindrel.processId()), SIGTERM);
        if (!tindrel.waitForFinished(60000))
            tindrel.kill();
        tindrel.waitForFinished();
        return loaded;
    };

    // The kept cache is filled by a start before the timed ones.
    if (which == KeptCache && !start(nullptr)) {
        state.SkipWithError("the window did not load");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool loaded = start(&state);
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the window did not load");
            return;
        }
    }
    qint64 cached = 0;
    for (const QFileInfo &file : QDir(qmlCache).entryInfoList(QDir::Files))
        cached += file.size();
    state.counters["qmlcache_bytes"] = double(cached);
}
BENCHMARK(BM_StartToWindow)
    ->ArgName("case")
    ->Arg(KeptCache)
    ->Arg(FreshCache)
    ->Arg(DiskCacheDisabled)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

} // namespace
