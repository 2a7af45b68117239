// Start-up's command line: the "-log" scan, a second start's paths, and the hand-over of the real
// Tindrel executable to a running primary.

#include "app/ApplicationViewer.h"
#include "app/PreviewEncoding.h"
#include "app/SingleApplication_p.h"
#include "app/StartupArguments.h"
#include "codecs/MetadataStore.h"
#include "Fixtures.h"
#include "Waits.h"
#include "InstanceTestSupport.h"
#include "../update/LoopbackServer.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>

using namespace instancetest;

namespace {

struct PathsCase
{
    QStringList arguments;
    QStringList paths;
};

// The paths a start takes from each case's arguments, with folder as the working folder.
void expectStartPaths(const QString &folder, const QList<PathsCase> &cases)
{
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder));
    for (const PathsCase &c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(' ')));
        EXPECT_EQ(startup::secondaryStartPaths(c.arguments), c.paths);
    }
    QDir::setCurrent(previous);
}

} // namespace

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

    expectStartPaths(dir.path(), {
        // The log path is not a file to add; a missing path is dropped.
        {{"-log", "run.log", "missing.jpg"}, {}},
        {{"photos", "a b.jpg"}, {folder, file.fileName()}},
        {{"-psn_0_1234", "-log", "-x", "./photos/../a b.jpg"}, {file.fileName()}},
        {{"-log"}, {}},
    });

    EXPECT_EQ(startup::handOverMessage({"/a", "/b c"}), QByteArray("/a\n/b c"));
    EXPECT_EQ(startup::handOverMessage({QStringLiteral("/ü")}), QStringLiteral("/ü").toUtf8());
    EXPECT_TRUE(startup::handOverMessage({}).isEmpty());
}

// A file whose name starts with "-" is a file, not an option; "-log" stays the option.
TEST(Startup, ArgumentsNamingFilesThatStartWithAMinusAreFiles)
{
    QTemporaryDir dir;
    const QString leading = dir.path() + QStringLiteral("/-leading.jpg");
    ASSERT_TRUE(fixtures::writeFile(leading, "x"));
    ASSERT_TRUE(fixtures::writeFile(dir.path() + QStringLiteral("/-log"), "x"));
    QDir().mkpath(dir.path() + QStringLiteral("/-folder"));
    expectStartPaths(dir.path(), {
        {{"-leading.jpg", "-x", "-missing.jpg"}, {leading}},
        {{"-log", "-leading.jpg"}, {leading}},
        {{"-log", "run.log", "-folder"}, {dir.path() + QStringLiteral("/-folder")}},
        {{"-log"}, {}},
    });
}

// The argument after "-log" is the log's only when the log would take it: an image, a folder or
// any other file the log refuses is a file to add like every other argument.
TEST(Startup, AnArgumentThatTheLogRefusesIsStillAFileToAdd)
{
    QTemporaryDir dir;
    const QString photo = dir.path() + QStringLiteral("/photo.jpg");
    ASSERT_TRUE(fixtures::writeFile(photo, "\xFF\xD8\xFF"));
    const QString folder = dir.path() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    const QString notes = dir.path() + QStringLiteral("/notes.txt");
    ASSERT_TRUE(fixtures::writeFile(notes, "mine"));
    const QString config = dir.path() + QStringLiteral("/empty.cfg");
    ASSERT_TRUE(fixtures::writeFile(config, {}));
    ASSERT_TRUE(fixtures::writeFile(dir.path() + QStringLiteral("/run.log"), "12:00:00.000: Starting...\n"));
    ASSERT_TRUE(fixtures::writeFile(dir.path() + QStringLiteral("/empty.log"), {}));
    expectStartPaths(dir.path(), {
        {{"-log", "photo.jpg"}, {photo}},
        {{"-log", "photos", "-log", "notes.txt"}, {folder, notes}},
        {{"-log", "empty.cfg"}, {config}},
        // Paths the log takes: an earlier log, an empty one, a new one.
        {{"-log", "run.log", "photo.jpg"}, {photo}},
        {{"-log", "empty.log", "photos"}, {folder}},
        {{"-log", "new.log", "photo.jpg"}, {photo}},
    });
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
    if (!tindrel.process().waitForFinished(waits::kCeilingMs)) {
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
    const QString log = work + QStringLiteral("/earlier.log");
    ASSERT_TRUE(fixtures::writeFile(log, "12:00:00.000: Starting...\n"));
    EXPECT_EQ(runTindrel(rig, {"-log", log, "missing.png"}, work, &err), 0) << err.constData();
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

namespace {

// The program under the rig's name, and its settings, prepared before it
// starts: services on a closed loopback port unless a test says otherwise.
class Program
{
public:
    explicit Program(Rig &rig) : m_rig(rig)
    {
        QDir().mkpath(rig.dir.path() + QStringLiteral("/window"));
        path = rig.dir.path() + QStringLiteral("/window/") + rig.appName;
        QFile::link(tindrelPath(), path);
        logPath = rig.dir.path() + QStringLiteral("/run.log");
        settingsPath = rig.dir.path() + QStringLiteral("/home/.config/Quorvia/Tindrel.conf");
        const QString closed = QStringLiteral("http://127.0.0.1:9");
        setSetting(QStringLiteral("services/updateFeedUrl"), closed + QStringLiteral("/files/Tindrel.xml"));
        setSetting(QStringLiteral("services/analyticsUrl"), closed);
        setSetting(QStringLiteral("services/ipEchoServices"), QStringList{closed + QStringLiteral("/a"), closed + QStringLiteral("/b")});
    }

    void setSetting(const QString &key, const QVariant &value)
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(key, value);
    }

    QVariant setting(const QString &key) const { return QSettings(settingsPath, QSettings::IniFormat).value(key); }

    // Starts the first instance in log mode with extra arguments.
    void start(const QStringList &arguments, const QString &workingDirectory, const QProcessEnvironment &env)
    {
        process.start(path, QStringList{QStringLiteral("-log"), logPath} + arguments, env, workingDirectory);
    }

    QStringList logLines() const
    {
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // "hh:mm:ss.zzz: " before every message
            if (line.size() > 14)
                lines << QString::fromUtf8(line.mid(14));
        }
        return lines;
    }

    bool waitForLog(const QString &line, int timeoutMs = waits::kCeilingMs) const
    {
        return QTest::qWaitFor([&] { return logLines().contains(line); }, timeoutMs);
    }

    int logIndex(const QString &line) const { return int(logLines().indexOf(line)); }

    // Whether the document loaded, or the program ended before it did.
    bool waitUntilLoaded()
    {
        return QTest::qWaitFor(
            [&] { return logLines().contains(loadedLine) || process.process().state() == QProcess::NotRunning; },
            waits::kCeilingMs)
            && logLines().contains(loadedLine);
    }

    static inline const QString loadedLine = QStringLiteral("Loaded QUrl(\"qrc:/qml/Orbisk/main.qml\")");

    Rig &m_rig;
    QString path;
    QString logPath;
    QString settingsPath;
    Child process;
};

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

void saveImage(const QString &path, int width, int height, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(fixtures::makeTestImage(width, height, false, seed).save(path)) << qPrintable(path);
}

// A private X server, for closing the program's window as a window manager does.
class VirtualDisplay
{
public:
    VirtualDisplay()
    {
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        if (m_server.waitForStarted(waits::kCeilingMs)
            && QTest::qWaitFor([this] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }, waits::kCeilingMs)
            && m_server.canReadLine())
            display = QStringLiteral(":") + QString::fromLatin1(m_server.readLine().trimmed());
    }
    ~VirtualDisplay()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(waits::kCeilingMs))
            m_server.kill();
        m_server.waitForFinished(waits::kCeilingMs);
    }

    QString display;

private:
    QProcess m_server;
};

// Asks the windows of process pid to close; true when there was one.
bool closeWindowsOf(qint64 pid, const QString &display)
{
    QProcess closer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    closer.setProcessEnvironment(env);
    closer.start(QStringLiteral(TINDREL_WINDOW_CLOSER), {QString::number(pid)});
    return closer.waitForFinished(waits::kCeilingMs) && closer.exitStatus() == QProcess::NormalExit && closer.exitCode() == 0;
}

} // namespace

TEST(Startup, FirstStartLoadsTheWindowAndQueuesItsOwnAndHandedOverFiles)
{
    Rig rig;
    Program program(rig);
    const QString work = rig.dir.path() + QStringLiteral("/work");
    saveImage(work + QStringLiteral("/one.png"), 64, 48, 1);
    saveImage(work + QStringLiteral("/folder/inner/two.jpg"), 64, 48, 2);
    saveImage(work + QStringLiteral("/later one.jpg"), 64, 48, 3);
    saveImage(work + QStringLiteral("/later/three.png"), 64, 48, 4);
    ASSERT_TRUE(fixtures::writeFile(work + QStringLiteral("/notes.txt"), "not an image"));

    // The first instance's own files, filtered as a second start's are: the log path, options,
    // missing paths and a non-image go nowhere.
    program.start({QStringLiteral("one.png"), QStringLiteral("folder"), QStringLiteral("notes.txt"), QStringLiteral("missing.jpg"),
                   QStringLiteral("-x")},
                  work, rig.env);
    ASSERT_TRUE(program.waitUntilLoaded()) << program.process.standardError().constData();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Queued 2 new of 2")))
        << qPrintable(program.logLines().join('\n'));
    EXPECT_GE(program.logIndex(QStringLiteral("Adding ") + work + QStringLiteral("/one.png")), 0);
    EXPECT_GE(program.logIndex(QStringLiteral("Adding ") + work + QStringLiteral("/folder/inner/two.jpg")), 0);
    // One batch: everything the command line named came as one call, after the window loaded.
    EXPECT_LT(program.logIndex(Program::loadedLine), program.logIndex(QStringLiteral("Queued 2 new of 2")));

    // A second start hands its files over and ends at once; they join the same queue.
    QByteArray err;
    EXPECT_EQ(runTindrel(rig, {QStringLiteral("later one.jpg"), QStringLiteral("later"), QStringLiteral("one.png")}, work, &err), 0)
        << err.constData();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Queued 2 new of 3"))) << qPrintable(program.logLines().join('\n'));
    EXPECT_GE(program.logIndex(QStringLiteral("Adding ") + work + QStringLiteral("/later one.jpg")), 0);
    EXPECT_GE(program.logIndex(QStringLiteral("Adding ") + work + QStringLiteral("/later/three.png")), 0);
    EXPECT_EQ(program.process.process().state(), QProcess::Running);
    const QString stderrText = QString::fromLocal8Bit(program.process.standardError());
    EXPECT_FALSE(stderrText.contains(QStringLiteral("qml"), Qt::CaseInsensitive)) << qPrintable(stderrText);
    for (const QString &line : program.logLines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("W ")) && line.contains(QStringLiteral(".qml"))) << qPrintable(line);

    // The offscreen window cannot be closed from outside: end the process, and check that the
    // next start takes its place.
    ::kill(pid_t(program.process.pid()), SIGKILL);
    program.process.process().waitForFinished(waits::kCeilingMs);
    QByteArray line;
    auto next = rig.startInstance(&line);
    EXPECT_TRUE(line.startsWith("primary")) << line.constData();
    EXPECT_EQ(next->finish(), 0);
    EXPECT_EQ(rig.blockState(), "absent");
}

TEST(Startup, ClosingTheWindowQuitsPromptlyWhileABatchRunsAndLosesNothing)
{
    struct Case
    {
        const char *name;
        bool analytics; // the quit event goes to a loopback collection service first
    };
    // Six photos of 6 megapixels: a perceptual search over them takes many seconds.
    QTemporaryDir photos;
    QStringList names;
    for (int i = 0; i < 6; ++i) {
        names << QStringLiteral("photo%1.jpg").arg(i);
        saveImage(photos.filePath(names.last()), 3000, 2000, quint32(10 + i));
    }
    for (const Case c : {Case{"without analytics", false}, Case{"with a tracked quit", true}}) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        ASSERT_FALSE(x.display.isEmpty()) << "Xvfb did not start";
        Rig rig;
        Program program(rig);
        std::unique_ptr<loopback::Server> collector;
        if (c.analytics) {
            collector = std::make_unique<loopback::Server>(false);
            QString error;
            ASSERT_TRUE(collector->start(&error)) << qPrintable(error);
            collector->setRoutes({{QStringLiteral("POST /mp/collect"), QJsonObject{{QStringLiteral("status"), 204}}},
                                  {QStringLiteral("GET /ip"), QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7")}}}});
            program.setSetting(QStringLiteral("services/analyticsUrl"), collector->url(QString()).toString());
            program.setSetting(QStringLiteral("services/ipEchoServices"),
                               QStringList{collector->url(QStringLiteral("/ip")).toString()});
            program.setSetting(QStringLiteral("analytics/measurementId"), QStringLiteral("G-TESTID0001"));
            program.setSetting(QStringLiteral("analytics/apiSecret"), QStringLiteral("abcdefghijklmnopqrstuv"));
        }
        // A watched folder and a slow mode: files that arrive start a real batch without a click.
        const QString watched = rig.dir.path() + QStringLiteral("/watched");
        QDir().mkpath(watched);
        program.setSetting(QStringLiteral("watchFolder/path"), watched);
        program.setSetting(QStringLiteral("watchFolder/enabled"), true);
        program.setSetting(QStringLiteral("UserSettings/compressionMode"), 4);
        program.setSetting(QStringLiteral("UserSettings/outputFormat"), 1);

        QProcessEnvironment env = rig.env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), x.display);
        // As in the termination test below: Qt Quick's caches that live past exit are no leak of
        // ours, and would turn a sanitized program's status into 1. Memory errors stay fatal.
        // Without the leak check, allocations need no full stacks: unwound through libgcc, they
        // hang the real window's render thread on its lock.
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS"))
                                                       + QStringLiteral(":detect_leaks=0:fast_unwind_on_malloc=1"));
        program.start({}, rig.dir.path(), env);
        ASSERT_TRUE(program.waitUntilLoaded()) << program.process.standardError().constData();

        // Written beside the folder and moved in whole, as a camera import would.
        const QString staging = rig.dir.path() + QStringLiteral("/staging");
        QMap<QString, QByteArray> sources;
        QDir().mkpath(staging);
        for (const QString &name : std::as_const(names))
            ASSERT_TRUE(QFile::copy(photos.filePath(name), staging + QLatin1Char('/') + name));
        for (const QString &name : std::as_const(names)) {
            ASSERT_TRUE(QFile::rename(staging + QLatin1Char('/') + name, watched + QLatin1Char('/') + name));
            sources.insert(watched + QLatin1Char('/') + name, sha256Of(watched + QLatin1Char('/') + name));
        }
        ASSERT_TRUE(program.waitForLog(QStringLiteral("Compression started"), waits::kCeilingMs))
            << qPrintable(program.logLines().join('\n'));
        ASSERT_LT(program.logIndex(QStringLiteral("Compression finished")), 0) << "the batch ended too soon: "
                                                                          << qPrintable(program.logLines().join(QLatin1Char('\n')));

        ASSERT_TRUE(closeWindowsOf(program.process.pid(), x.display));
        ASSERT_TRUE(program.process.process().waitForFinished(waits::kCeilingMs));
        EXPECT_EQ(program.process.exitCode(), 0) << program.process.standardError().constData();
        EXPECT_GE(program.logIndex(QStringLiteral("Quit requested")), 0);
        // The window's closing stored its split layout before the quick end.
        EXPECT_TRUE(program.setting(QStringLiteral("Layout/sidebarWidth")).toDouble() > 0);
        EXPECT_TRUE(program.setting(QStringLiteral("Layout/previewHeight")).toDouble() > 0);
        const int finished = program.logIndex(QStringLiteral("Compression finished"));
        EXPECT_TRUE(finished < 0 || finished > program.logIndex(QStringLiteral("Quit requested")));

        for (auto it = sources.cbegin(); it != sources.cend(); ++it)
            EXPECT_EQ(sha256Of(it.key()), it.value()) << qPrintable(it.key());
        for (const QString &file : filesBelow(rig.dir.path()))
            EXPECT_FALSE(file.contains(QStringLiteral(".qvtmp"))) << qPrintable(file);
        if (c.analytics) {
            QStringList names;
            for (const QJsonObject &request : collector->requests(QStringLiteral("POST"), QStringLiteral("/mp/collect")))
                names << QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8())
                             .object()
                             .value(QStringLiteral("events"))
                             .toArray()
                             .at(0)
                             .toObject()
                             .value(QStringLiteral("name"))
                             .toString();
            names.sort();
            EXPECT_EQ(names, (QStringList{"app_first_run", "app_quit", "app_start"}));
        }
        EXPECT_EQ(rig.blockState(), "absent");
    }
}

// SIGTERM and SIGINT end the program as its own quit does, in the middle of a batch: the write
// under way ends, the cache records every output written, and the instance socket goes.
TEST(Startup, TerminationSignalsQuitAsTheProgramDoes)
{
    QTemporaryDir photos;
    QStringList names;
    for (int i = 0; i < 6; ++i) {
        names << QStringLiteral("photo%1.jpg").arg(i);
        saveImage(photos.filePath(names.last()), 2000, 1500, quint32(30 + i));
    }
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        Rig rig;
        Program program(rig);
        const QString watched = rig.dir.path() + QStringLiteral("/watched");
        const QString out = rig.dir.path() + QStringLiteral("/out");
        QDir().mkpath(watched);
        QDir().mkpath(out);
        program.setSetting(QStringLiteral("watchFolder/path"), watched);
        program.setSetting(QStringLiteral("watchFolder/enabled"), true);
        program.setSetting(QStringLiteral("UserSettings/compressionMode"), 4);
        program.setSetting(QStringLiteral("UserSettings/outputFormat"), 1);
        program.setSetting(QStringLiteral("UserSettings/outputDir"), out);
        rig.env.insert(QStringLiteral("XDG_CACHE_HOME"), rig.dir.path() + QStringLiteral("/home/.cache"));
        // The program ends normally here: in a sanitized build, Qt Quick 6.4's caches that live past
        // exit would be reported as leaks and turn its status into 1. Memory errors stay fatal.
        rig.env.insert(QStringLiteral("ASAN_OPTIONS"), rig.env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        program.start({}, rig.dir.path(), rig.env);
        ASSERT_TRUE(program.waitUntilLoaded()) << program.process.standardError().constData();
        ASSERT_TRUE(QFileInfo::exists(rig.socketPath()));

        QMap<QString, QByteArray> sources;
        const QString staging = rig.dir.path() + QStringLiteral("/staging");
        QDir().mkpath(staging);
        for (const QString &name : std::as_const(names)) {
            ASSERT_TRUE(QFile::copy(photos.filePath(name), staging + QLatin1Char('/') + name));
            ASSERT_TRUE(QFile::rename(staging + QLatin1Char('/') + name, watched + QLatin1Char('/') + name));
            sources.insert(watched + QLatin1Char('/') + name, sha256Of(watched + QLatin1Char('/') + name));
        }
        // Once the first output is in place, while the others are still to come.
        const auto outputs = [&] {
            QStringList done;
            for (const QString &file : filesBelow(out)) {
                if (!file.contains(QStringLiteral(".qvtmp")))
                    done << file;
            }
            return done;
        };
        ASSERT_TRUE(waits::until([&] { return !outputs().isEmpty(); })) << qPrintable(program.logLines().join('\n'));
        // Written before the signal, from searches that ran to their end: each has its record.
        // (One cut short by the quit is written, but deliberately not recorded.)
        const QStringList written = outputs();
        ASSERT_EQ(::kill(pid_t(program.process.pid()), signalNumber), 0);
        ASSERT_TRUE(program.process.process().waitForFinished(waits::kCeilingMs));
        EXPECT_EQ(program.process.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.process.exitCode(), 0) << program.process.standardError().constData();
        EXPECT_GE(program.logIndex(QStringLiteral("Quit requested")), 0) << qPrintable(program.logLines().join('\n'));

        for (auto it = sources.cbegin(); it != sources.cend(); ++it)
            EXPECT_EQ(sha256Of(it.key()), it.value()) << qPrintable(it.key());
        for (const QString &file : filesBelow(rig.dir.path()))
            EXPECT_FALSE(file.contains(QStringLiteral(".qvtmp"))) << qPrintable(file);
        QFile cache(rig.dir.path() + QStringLiteral("/home/.cache/Quorvia/Tindrel/compression_cache.json"));
        ASSERT_TRUE(cache.open(QIODevice::ReadOnly)) << qPrintable(cache.fileName());
        const QString recorded = QString::fromUtf8(cache.readAll());
        for (const QString &file : written)
            EXPECT_TRUE(recorded.contains(file)) << qPrintable(file);
        EXPECT_FALSE(QFileInfo::exists(rig.socketPath()));
        EXPECT_EQ(rig.blockState(), "absent");
    }
}

// `Tindrel *` in a folder holding a file named "-log" beside an image: the image after "-log" is
// refused as the log with a line on standard error and stays byte for byte as it was.
TEST(Startup, StarInAFolderWithAFileNamedMinusLogLeavesTheImageAlone)
{
    Rig rig;
    Program program(rig);
    const QString work = rig.dir.path() + QStringLiteral("/work");
    const QString victim = work + QStringLiteral("/a_victim.jpg");
    saveImage(victim, 64, 48, 5);
    saveImage(work + QStringLiteral("/-leading.jpg"), 64, 48, 6);
    ASSERT_TRUE(fixtures::writeFile(work + QStringLiteral("/-log"), {}));
    const QByteArray before = sha256Of(victim);

    // What the shell makes of `Tindrel *` there, in byte order.
    const QStringList star = {QStringLiteral("-leading.jpg"), QStringLiteral("-log"), QStringLiteral("a_victim.jpg")};
    Child tindrel;
    tindrel.start(program.path, star, rig.env, work);
    const QByteArray refusal = "Not writing the log into \"a_victim.jpg\": it is not a log file; running without a log";
    const bool decided = QTest::qWaitFor(
        [&] {
            return tindrel.standardError().contains(refusal) || sha256Of(victim) != before
                || tindrel.process().state() == QProcess::NotRunning;
        },
        30000);
    ::kill(pid_t(tindrel.pid()), SIGKILL);
    tindrel.process().waitForFinished(10000);
    EXPECT_TRUE(decided) << "neither refused nor written within the ceiling";
    EXPECT_TRUE(tindrel.standardError().contains(refusal)) << tindrel.standardError().constData();
    EXPECT_EQ(sha256Of(victim), before);
}

namespace {

// Where the QML engine of Qt 6.4 keeps its disk cache of a compiled-in document: the SHA-1 of
// its resource path, with "c" after the suffix (.qmlc, .jsc).
QStringList qmlCacheNamesOfTheDocuments()
{
    QStringList names;
    const QDir documents(QStringLiteral(":/qml/Orbisk"));
    for (const QString &name : documents.entryList({QStringLiteral("*.qml"), QStringLiteral("*.js")}, QDir::Files)) {
        const QByteArray path = (QStringLiteral(":/qml/Orbisk/") + name).toUtf8();
        names << QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha1).toHex()) + QLatin1Char('.')
                + QFileInfo(name).suffix() + QLatin1Char('c');
    }
    return names;
}

} // namespace

// Cache files cut short or emptied, as a full disk leaves them, made Qt 6.4 crash while it mapped
// them at every start. The documents are compiled into the program: it keeps no QML cache on
// disk, and what lies there, also from an earlier build, is never read.
TEST(Startup, ADamagedQmlDiskCacheCannotStopTheStart)
{
    Rig rig;
    Program program(rig);
    const QString qmlCache = rig.dir.path() + QStringLiteral("/home/.cache/Quorvia/Tindrel/qmlcache");
    rig.env.insert(QStringLiteral("XDG_CACHE_HOME"), rig.dir.path() + QStringLiteral("/home/.cache"));
    for (const char *name : {"QML_DISABLE_DISK_CACHE", "QML_FORCE_DISK_CACHE", "QML_DISK_CACHE_PATH"})
        rig.env.remove(QString::fromLatin1(name));
    // As in the termination test: Qt Quick 6.4's caches that live past exit are no leak of ours.
    rig.env.insert(QStringLiteral("ASAN_OPTIONS"), rig.env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    const QStringList documentCaches = qmlCacheNamesOfTheDocuments();
    ASSERT_GE(documentCaches.size(), 10);

    // Starts the program, waits for its window and quits it as the desktop's session end does.
    const auto startAndQuit = [&](const char *run) {
        SCOPED_TRACE(run);
        QFile::remove(program.logPath);
        program.start({}, rig.dir.path(), rig.env);
        const bool loaded = program.waitUntilLoaded();
        EXPECT_TRUE(loaded) << "exit status " << program.process.process().exitStatus() << ", code "
                            << program.process.process().exitCode() << "\n"
                            << program.process.standardError().constData();
        if (program.process.process().state() != QProcess::NotRunning) {
            ::kill(pid_t(program.process.pid()), SIGTERM);
            EXPECT_TRUE(program.process.process().waitForFinished(waits::kCeilingMs));
        }
        EXPECT_EQ(program.process.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.process.exitCode(), 0) << program.process.standardError().constData();
        return loaded;
    };

    ASSERT_TRUE(startAndQuit("first start"));
    const QStringList written = filesBelow(qmlCache);
    EXPECT_TRUE(written.isEmpty()) << qPrintable(written.join('\n'));

    // Everything found cut short or emptied, and damaged units planted where the engine would
    // look for each document: the header's tag and no body.
    for (qsizetype i = 0; i < written.size(); ++i) {
        QFile file(written.at(i));
        ASSERT_TRUE(file.resize(i % 2 ? 0 : file.size() / 2)) << qPrintable(written.at(i));
    }
    QDir().mkpath(qmlCache);
    for (const QString &name : documentCaches) {
        const QString path = qmlCache + QLatin1Char('/') + name;
        if (!QFileInfo::exists(path))
            ASSERT_TRUE(fixtures::writeFile(path, QByteArray("qv4cdata") + QByteArray(8184, '\xA5')));
    }
    const QStringList damaged = filesBelow(qmlCache);

    EXPECT_TRUE(startAndQuit("start after the damage"));
    EXPECT_EQ(filesBelow(qmlCache), damaged);
    EXPECT_EQ(rig.blockState(), "absent");
}

namespace {

// Every path of the messages the probe primary received from instance id, until count arrived.
QStringList receivedPaths(Child &primary, const QByteArray &id, qsizetype count, int *messages)
{
    QStringList paths;
    *messages = 0;
    while (paths.size() < count) {
        const auto line = primary.waitLine("message " + id + " ", 60000);
        if (!line)
            break;
        ++*messages;
        paths += QString::fromUtf8(QByteArray::fromHex(line->mid(9 + id.size()))).split('\n', Qt::SkipEmptyParts);
    }
    return paths;
}

} // namespace

TEST(Startup, SecondStartSkipsNamesWithLineBreaksAndThePrimaryOnlyTakesAbsolutePaths)
{
    Rig rig;
    Program program(rig);
    const QString work = rig.dir.path() + QStringLiteral("/work");
    saveImage(work + QStringLiteral("/private.jpg"), 16, 16, 1);
    saveImage(work + QStringLiteral("/evil\nprivate.jpg"), 16, 16, 2);
    saveImage(work + QStringLiteral("/good.jpg"), 16, 16, 3);
    saveImage(work + QStringLiteral("/later.jpg"), 16, 16, 4);
    program.start({}, work, rig.env);
    ASSERT_TRUE(program.waitUntilLoaded()) << program.process.standardError().constData();

    // The name with a line break would arrive as "<work>/evil" and "private.jpg".
    QByteArray err;
    EXPECT_EQ(runTindrel(rig, {QStringLiteral("evil\nprivate.jpg"), QStringLiteral("good.jpg")}, work, &err), 0)
        << err.constData();
    EXPECT_TRUE(err.contains("skipped a name holding a line break")) << err.constData();
    EXPECT_TRUE(err.contains("evil\\nprivate.jpg")) << err.constData();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Adding ") + work + QStringLiteral("/good.jpg")))
        << qPrintable(program.logLines().join('\n'));

    // A peer that sends relative lines itself: only the absolute one is queued.
    RawClient client(rig.socketPath());
    ASSERT_TRUE(client.connected());
    const QByteArray init = initBody(rig.serverName, 3, 42);
    const QByteArray message = "private.jpg\n../work/private.jpg\n\n" + (work + QStringLiteral("/later.jpg")).toUtf8();
    ASSERT_TRUE(client.send(be64(init.size())));
    ASSERT_EQ(client.readByte(30000), '\n');
    ASSERT_TRUE(client.send(init));
    ASSERT_EQ(client.readByte(30000), '\n');
    ASSERT_TRUE(client.send(be64(message.size())));
    ASSERT_EQ(client.readByte(30000), '\n');
    ASSERT_TRUE(client.send(message));
    ASSERT_EQ(client.readByte(30000), '\n');
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Adding ") + work + QStringLiteral("/later.jpg")))
        << qPrintable(program.logLines().join('\n'));

    for (const QString &line : program.logLines()) {
        if (line.startsWith(QStringLiteral("Adding ")))
            EXPECT_TRUE(line.startsWith(QStringLiteral("Adding /"))) << qPrintable(line);
        EXPECT_FALSE(line.contains(QStringLiteral("evil"))) << qPrintable(line);
    }
    ::kill(pid_t(program.process.pid()), SIGKILL);
    program.process.process().waitForFinished(10000);
}

// Names that are not valid UTF-8 cannot be opened through Qt's file names: a second start and a
// first start name each of them with the reason instead of dropping it without a word, and the
// other files go on as usual.
TEST(Startup, NamesThatAreNotValidUtf8AreReportedNotDropped)
{
    Rig rig;
    Program program(rig);
    const QString work = rig.dir.path() + QStringLiteral("/work");
    saveImage(work + QStringLiteral("/good.jpg"), 16, 16, 1);
    saveImage(work + QStringLiteral("/first.jpg"), 16, 16, 2);
    const QByteArray nativeWork = QFile::encodeName(work);
    // Made through their bytes: Qt's names cannot hold them.
    for (const char *name : {"/bad\xFF\xFE.jpg", "/caf\xE9.jpg"}) {
        const int fd = ::open((nativeWork + name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto runShell = [&](const QString &program, const QStringList &names, QByteArray *err) {
        // The arguments pass through printf: a QProcess argument is text, these are bytes.
        Child shell;
        const QStringList arguments = QStringList{QStringLiteral("-c"),
                                                  QStringLiteral("exec \"$0\" \"$(printf 'bad\\377\\376.jpg')\" "
                                                                 "\"$(printf 'caf\\351.jpg')\" \"$@\""),
                                                  program}
            + names;
        shell.start(QStringLiteral("/bin/sh"), arguments, rig.env, work);
        const bool ended = shell.process().waitForFinished(waits::kCeilingMs);
        *err = shell.standardError();
        return ended ? shell.exitCode() : -1;
    };
    const QByteArray badLine = "Not added: \"" + nativeWork + "/bad\\xFF\\xFE.jpg\": its name is not valid UTF-8";
    const QByteArray cafeLine = "Not added: \"" + nativeWork + "/caf\\xE9.jpg\": its name is not valid UTF-8";

    // The first start's own command line.
    program.process.start(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("exec \"$0\" -log \"$1\" \"$(printf 'bad\\377\\376.jpg')\" first.jpg"), program.path,
                           program.logPath},
                          rig.env, work);
    ASSERT_TRUE(program.waitUntilLoaded()) << program.process.standardError().constData();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Adding ") + work + QStringLiteral("/first.jpg")))
        << qPrintable(program.logLines().join('\n'));
    EXPECT_TRUE(program.logLines().join('\n').toUtf8().contains("W " + badLine)) << qPrintable(program.logLines().join('\n'));

    // A second start.
    QByteArray err;
    EXPECT_EQ(runShell(rig.tindrel, {QStringLiteral("good.jpg")}, &err), 0) << err.constData();
    EXPECT_TRUE(err.contains(badLine)) << err.constData();
    EXPECT_TRUE(err.contains(cafeLine)) << err.constData();
    EXPECT_TRUE(program.waitForLog(QStringLiteral("Adding ") + work + QStringLiteral("/good.jpg")))
        << qPrintable(program.logLines().join('\n'));
    for (const QString &line : program.logLines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("Adding ")) && line.contains(QChar::ReplacementCharacter)) << qPrintable(line);
    ::kill(pid_t(program.process.pid()), SIGKILL);
    program.process.process().waitForFinished(10000);
}

TEST(Startup, SecondStartHandsOverASelectionLargerThanOneFrame)
{
    Rig rig;
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary")) << line.constData();

    // 15,000 files with names as long as a camera import's: about 1.7 MB of paths, more than
    // one frame may hold but within the kernel's argument limit.
    const QString work = rig.dir.path() + QStringLiteral("/selection");
    QDir().mkpath(work);
    QStringList arguments;
    QStringList expected;
    const QString padding(60, QLatin1Char('x'));
    for (int i = 0; i < 15000; ++i) {
        const QString name = QStringLiteral("IMG_%1_%2.jpg").arg(i, 5, 10, QLatin1Char('0')).arg(padding);
        QFile file(work + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        arguments << name;
        expected << file.fileName();
    }
    ASSERT_GT(startup::handOverMessage(expected).size(), InstanceChannel::maxFrameLength);

    // The probe's output is read while the second start runs: it reports each message as a line.
    Child second;
    second.start(rig.tindrel, arguments, rig.env, work);
    int messages = 0;
    QStringList received = receivedPaths(*primary, "1", expected.size(), &messages);
    ASSERT_TRUE(second.process().waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0) << second.standardError().constData();
    EXPECT_GE(messages, 2);
    received.sort();
    expected.sort();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(primary->finish(), 0);
}

TEST(Startup, HandOverMessagesAreWholeLinesUnderTheLimit)
{
    EXPECT_EQ(startup::handOverMessages({}, 10), QList<QByteArray>{QByteArray()});
    EXPECT_EQ(startup::handOverMessages({"/a", "/bb", "/ccc"}, 7), (QList<QByteArray>{"/a\n/bb", "/ccc"}));
    EXPECT_EQ(startup::handOverMessages({"/a", "/bb", "/ccc"}, 100), QList<QByteArray>{"/a\n/bb\n/ccc"});

    EXPECT_EQ(startup::handedOverUrls("/a b.jpg\nrel.jpg\n\n./x.png\n/c.png"),
              (QList<QUrl>{QUrl::fromLocalFile("/a b.jpg"), QUrl::fromLocalFile("/c.png")}));
    EXPECT_TRUE(startup::handedOverUrls("").isEmpty());
}

TEST(Startup, QuittingHidesTheWindowsBeforeWaitingForTheEstimatePool)
{
    fixtures::useTemporaryHome();
    auto viewer = std::make_unique<ApplicationViewer>();
    QWindow window;
    window.show();
    ASSERT_TRUE(window.isVisible());
    std::atomic_bool hidden{false};
    std::atomic_bool drainEnded{false};
    std::atomic_bool hiddenDuringDrain{false};
    QObject::connect(&window, &QWindow::visibleChanged, [&](bool visible) { hidden = hidden || !visible; });
    // An estimate task still running at quit, which ends once it sees the window gone.
    PreviewEncoding::estimatePool()->start([&] {
        QDeadlineTimer ceiling(60000);
        while (!hidden && !drainEnded && !ceiling.hasExpired())
            QThread::msleep(2);
        hiddenDuringDrain = hidden && !drainEnded;
    });
    viewer->shutdownPreview();
    drainEnded = true;
    ASSERT_TRUE(PreviewEncoding::estimatePool()->waitForDone(60000));
    EXPECT_TRUE(hiddenDuringDrain);
    EXPECT_FALSE(window.isVisible());
}


// The metadata store's clean-up at start-up can wait long on its database (here another
// connection holds the write lock; a large prune and vacuum take as long). Building the viewer
// must not wait for it: the main thread, which answers other instances, goes on at once, and
// the clean-up still completes once the database is free.
TEST(Startup, BuildingTheViewerDoesNotWaitForTheMetadataStoresCleanUp)
{
    fixtures::useTemporaryHome();
    const QString dbPath = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/metadata_backup.db");
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(dbPath + QLatin1String(suffix));
    {
        MetadataStore store(dbPath);
        for (int i = 0; i < 3; ++i) {
            MetadataRecord record;
            record.path = QStringLiteral("/photos/%1.jpg").arg(i);
            record.fileName = QStringLiteral("%1.jpg").arg(i);
            record.fileHash = QString::number(i).repeated(64);
            record.fileSize = 100;
            store.store(record);
        }
    }
    const QString connection = QStringLiteral("startup-lock");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dbPath);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE file_metadata SET added_at = '2000-01-01 00:00:00'")));
        const auto expiredRows = [&] {
            QSqlQuery count(db);
            return count.exec(QStringLiteral("SELECT COUNT(*) FROM file_metadata WHERE added_at < '2001-01-01'")) && count.next()
                ? count.value(0).toInt() : -1;
        };
        ASSERT_EQ(expiredRows(), 3);

        // Held until the viewer is built: a clean-up run by the constructor could only give up.
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
        auto viewer = std::make_unique<ApplicationViewer>();
        // The event loop, which serves the instance channel, turns while the clean-up still waits.
        bool turned = false;
        QTimer::singleShot(0, [&] { turned = true; });
        EXPECT_TRUE(waits::until([&] { return turned; }));
        EXPECT_EQ(expiredRows(), 3);
        ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
        q.finish();

        EXPECT_TRUE(waits::until([&] { return expiredRows() == 0; })) << "the clean-up never ran after the lock was released";
        viewer.reset();
    }
    QSqlDatabase::removeDatabase(connection);
}


namespace {

// Stands in for the desktop's notification service on a private session bus.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList summaries;
    QStringList bodies;

public slots:
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body, const QStringList &,
                const QVariantMap &, int)
    {
        summaries << summary;
        bodies << body;
        return uint(summaries.size());
    }
};

} // namespace

TEST(Startup, SecondStartThatCannotHandOverTellsTheDesktop)
{
    if (!fixtures::haveTool(QStringLiteral("dbus-daemon")))
        GTEST_SKIP() << "dbus-daemon missing";
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon.canReadLine(); }, 30000));
    const QString address = QString::fromLatin1(daemon.readLine().trimmed());
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
    ASSERT_TRUE(service.isConnected());
    FakeNotifications fake;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    Rig rig;
    rig.env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    QByteArray line;
    auto primary = rig.startInstance(&line);
    ASSERT_TRUE(line.startsWith("primary"));
    ASSERT_TRUE(primary->waitLine("block-pid"));
    ::kill(pid_t(primary->pid()), SIGSTOP);
    Child second;
    second.start(rig.tindrel, {rig.dir.path()}, rig.env, rig.dir.path());
    // Events run meanwhile: the fake answers the call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.process().state() == QProcess::NotRunning; }, 60000));
    ::kill(pid_t(primary->pid()), SIGCONT);
    EXPECT_EQ(second.exitCode(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.bodies.isEmpty(); }, 30000));
    EXPECT_EQ(fake.summaries.first(), QStringLiteral("Tindrel"));
    EXPECT_TRUE(fake.bodies.first().startsWith(QStringLiteral("Another instance is running"))) << qPrintable(fake.bodies.first());
    EXPECT_TRUE(fake.bodies.first().endsWith(QStringLiteral("nothing was handed over."))) << qPrintable(fake.bodies.first());
    EXPECT_EQ(primary->finish(), 0);

    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    daemon.kill();
    daemon.waitForFinished(5000);
}

#include "StartupTest.moc"
