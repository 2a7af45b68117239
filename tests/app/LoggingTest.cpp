// Logging in normal runs and in log mode, in child processes (log mode lasts for the process).

#include "app/Logging.h"
#include "Fixtures.h"
#include "InstanceTestSupport.h"
#include "Waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace instancetest;

namespace {

struct LogRun
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::NormalExit;
    QByteArray out;
    QByteArray err;
};

// Each test runs the probe in log mode inside a temporary home, so settings and desktop files
// never touch the user's own.
class LoggingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home = dir.path() + QStringLiteral("/home");
        QDir().mkpath(home);
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        // Removed so that the desktop folder is the one under the test's home, which
        // DefaultFileGoesToTheDesktopWhichIsCreated relies on.
        env.remove(QStringLiteral("XDG_DESKTOP_DIR"));
    }

    // Runs the probe with "log" ahead of the given arguments; extra variables override the
    // fixture's environment. A run that outlasts the ceiling is killed, so its result reads as a
    // crash.
    LogRun run(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        QProcess process;
        QProcessEnvironment e = env;
        for (const QString &key : extra.keys())
            e.insert(key, extra.value(key));
        process.setProcessEnvironment(e);
        process.start(probePath(), QStringList{QStringLiteral("log")} + arguments);
        LogRun r;
        if (!process.waitForFinished(waits::kCeilingMs)) {
            process.kill();
            process.waitForFinished();
        }
        r.status = process.exitStatus();
        r.exitCode = process.exitCode();
        r.out = process.readAllStandardOutput();
        r.err = process.readAllStandardError();
        return r;
    }

    // The INI file the probe reads its settings from, under the XDG_CONFIG_HOME set in SetUp.
    QString settingsFile() const { return home + QStringLiteral("/.config/Quorvia/Tindrel.conf"); }

    QTemporaryDir dir;
    QString home;
    QProcessEnvironment env;
};

// Each log line starts with a time stamp such as "14:05:09.123: ", which is 14 characters:
// 2+1+2+1+2+1+3 for the time, then the colon and the space.
const QRegularExpression kStamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: "));

// The lines of a log file with their time stamps checked and cut off.
QStringList logBodies(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives no lines, so the callers' checks on counts and contents
    // then fail.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    QStringList bodies;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(kStamp.match(line).hasMatch()) << qPrintable(line);
        // Cuts the 14 stamp characters counted above.
        bodies << line.mid(14);
    }
    // The last line must be ended by a newline as well.
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    return bodies;
}

} // namespace

TEST_F(LoggingTest, NormalRunSendsAllButDebugToStandardError)
{
    const LogRun r = run({});
    EXPECT_EQ(r.exitCode, 0);
    // Outside log mode, info, warning and critical lines reach standard error without a level
    // letter or time stamp, and both debug lines are left out.
    EXPECT_EQ(QString::fromUtf8(r.err),
              QStringLiteral("info line\nwarning line\ncritical line\nstream \"quoted ü✓\"\n"));
}

TEST_F(LoggingTest, LogModeWritesHeaderAndPrefixedLines)
{
    {
        // The settings file is written before the run; the header must list only the two user
        // settings, not the window geometry, empty, identifier or tracker values.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("UserSettings/quality"), 80);
        settings.setValue(QStringLiteral("watchFolder/path"), QStringLiteral("/photos/in"));
        settings.setValue(QStringLiteral("Window/geometry"), QByteArray("\x01\x02", 2));
        settings.setValue(QStringLiteral("NSWindow Frame"), QStringLiteral("1 2 3 4"));
        settings.setValue(QStringLiteral("geometryMain"), QStringLiteral("x"));
        settings.setValue(QStringLiteral("language"), QString());
        settings.setValue(QStringLiteral("id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        settings.setValue(QStringLiteral("tracker/apiSecret"), QStringLiteral("s3cr3t"));
        settings.setValue(QStringLiteral("tracker/measurementId"), QStringLiteral("G-XXXX"));
    }
    const QString path = dir.path() + QStringLiteral("/run.log");
    const LogRun r = run({QStringLiteral("-log"), path});
    EXPECT_EQ(r.exitCode, 0);
    // Nothing goes to standard error any more.
    EXPECT_TRUE(r.err.isEmpty()) << r.err.constData();

    const QStringList bodies = logBodies(path);
    // At least the three header lines and one more must be present before any index is read.
    ASSERT_GE(bodies.size(), 4);
    EXPECT_EQ(bodies.at(0), QStringLiteral("Starting..."));
    EXPECT_EQ(bodies.at(1), QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::currentCpuArchitecture()
                                + QLatin1Char(')'));
    EXPECT_EQ(bodies.at(2), QStringLiteral("Tindrel 1.0 [Qt " QT_VERSION_STR "]"));
    // After the header come the listed settings, then the probe's lines with a level letter (I, W,
    // C), except debug lines, which have none.
    const QStringList expected = {
        QStringLiteral("UserSettings/quality : 80"),
        QStringLiteral("watchFolder/path : /photos/in"),
        QStringLiteral("I Log mode started: \"") + path + QLatin1Char('"'),
        QStringLiteral("debug line"),
        QStringLiteral("I info line"),
        QStringLiteral("W warning line"),
        QStringLiteral("C critical line"),
        QStringLiteral("category debug line"),
        QStringLiteral("I stream \"quoted ü✓\""),
    };
    EXPECT_EQ(bodies.mid(3), expected);

    // A second run with the same path continues the same file.
    EXPECT_EQ(run({QStringLiteral("-log"), path}).exitCode, 0);
    // The second run appended its own header, so "Starting..." appears twice.
    EXPECT_EQ(logBodies(path).count(QStringLiteral("Starting...")), 2);
}

TEST_F(LoggingTest, FatalLineIsOnDiskBeforeTheProcessEnds)
{
    const QString path = dir.path() + QStringLiteral("/fatal.log");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("PROBE_FATAL"), QStringLiteral("1"));
    const LogRun r = run({QStringLiteral("-log"), path}, extra);
    // The probe ends through the fatal message, and its line must already be on disk.
    EXPECT_EQ(r.status, QProcess::CrashExit);
    EXPECT_EQ(logBodies(path).last(), QStringLiteral("F fatal line"));
}

TEST_F(LoggingTest, LinesFromEightThreadsAreWhole)
{
    const QString path = dir.path() + QStringLiteral("/threads.log");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("PROBE_THREADS"), QStringLiteral("8"));
    extra.insert(QStringLiteral("PROBE_LINES"), QStringLiteral("2000"));
    ASSERT_EQ(run({QStringLiteral("-log"), path}, extra).exitCode, 0);
    // A line from two threads cut into each other would break this pattern; one digit covers
    // threads 0 to 7.
    const QRegularExpression whole(QStringLiteral("^I thread (\\d) line (\\d+) abcdefghijklmnopqrstuvwxyz0123456789$"));
    // The next line number expected from each of the eight threads.
    QList<int> next(8, 0);
    int count = 0;
    for (const QString &body : logBodies(path)) {
        if (!body.startsWith(QStringLiteral("I thread")))
            continue;
        const QRegularExpressionMatch m = whole.match(body);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(body);
        // Each thread's lines arrive in its own order.
        const int thread = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[thread]++);
        ++count;
    }
    // 8 threads times 2000 lines is 16000: not one line lost.
    EXPECT_EQ(count, 8 * 2000);
}

TEST_F(LoggingTest, DefaultFileGoesToTheDesktopWhichIsCreated)
{
    // Both with "-log" alone and with "-verbose" after it, the log goes to a new file on the
    // Desktop.
    for (const QStringList &arguments : {QStringList{"-log"}, QStringList{"-log", "-verbose"}}) {
        SCOPED_TRACE(qPrintable(arguments.join(' ')));
        // The Desktop folder is removed first, so the run must create it itself.
        QDir(home + QStringLiteral("/Desktop")).removeRecursively();
        EXPECT_EQ(run(arguments).exitCode, 0);
        const QStringList logs = QDir(home + QStringLiteral("/Desktop")).entryList({"*.log"}, QDir::Files);
        ASSERT_EQ(logs.size(), 1);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tindrel_\\d{4}-\\d\\d-\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d\\.log$"))
                        .match(logs.first())
                        .hasMatch())
            << qPrintable(logs.first());
        EXPECT_EQ(logBodies(home + QStringLiteral("/Desktop/") + logs.first()).first(), QStringLiteral("Starting..."));
    }

    // No desktop folder can be made (a file is in its place): the home folder takes the log.
    QDir(home + QStringLiteral("/Desktop")).removeRecursively();
    // A plain file where the Desktop folder would be keeps the folder from being made.
    QFile blocker(home + QStringLiteral("/Desktop"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(run({QStringLiteral("-log")}).exitCode, 0);
    EXPECT_EQ(QDir(home).entryList({"Tindrel_*.log"}, QDir::Files).size(), 1);
}

TEST_F(LoggingTest, UnopenableFileLeavesNormalOutput)
{
    // The log's folder does not exist, so the file cannot be opened.
    const QString path = dir.path() + QStringLiteral("/no/such/folder/x.log");
    const LogRun r = run({QStringLiteral("-log"), path});
    EXPECT_EQ(r.exitCode, 0);
    const QString err = QString::fromUtf8(r.err);
    EXPECT_TRUE(err.startsWith(QStringLiteral("Failed to open log file: \""))) << qPrintable(err);
    EXPECT_TRUE(err.contains(QStringLiteral("\ninfo line\nwarning line\ncritical line\n"))) << qPrintable(err);
    // The failure leaves normal output, so debug lines still stay off standard error.
    EXPECT_FALSE(err.contains(QStringLiteral("debug line")));
}

// The log is written only into a new file, an empty one named as a log or an earlier log: an
// image (existing or not), any other file of the user's (an empty one too), a link (to whatever),
// a folder, a named pipe or a device named after "-log" is refused with a line on standard error
// and left as it was, and the run goes on without a log.
TEST_F(LoggingTest, LogNeverWritesIntoAFileThatIsNoLogOfItsOwn)
{
    const QString victim = dir.path() + QStringLiteral("/a_victim.jpg");
    const QByteArray photo = "\xFF\xD8\xFF\xE0 not really a photo";
    ASSERT_TRUE(fixtures::writeFile(victim, photo));
    const QString notes = dir.path() + QStringLiteral("/notes.log");
    ASSERT_TRUE(fixtures::writeFile(notes, "my own notes\n"));
    const QString emptyImage = dir.path() + QStringLiteral("/empty.png");
    ASSERT_TRUE(fixtures::writeFile(emptyImage, {}));
    const QString target = dir.path() + QStringLiteral("/target.log");
    ASSERT_TRUE(fixtures::writeFile(target, {}));
    // A link that points to an existing empty log, whose target must stay empty.
    const QString link = dir.path() + QStringLiteral("/link.log");
    ASSERT_TRUE(QFile::link(target, link));
    // A link whose target does not exist; following it would create that target, which must not
    // happen.
    const QString dangling = dir.path() + QStringLiteral("/dangling.log");
    const QString danglingTarget = dir.path() + QStringLiteral("/made-through-a-link.log");
    ASSERT_TRUE(QFile::link(danglingTarget, dangling));
    const QString folder = dir.path() + QStringLiteral("/folder.log");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString pipe = dir.path() + QStringLiteral("/pipe.log");
    // A named pipe with a log name.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // An empty file of the user's that is not named as a log, and a new name of an image.
    const QString emptyConfig = dir.path() + QStringLiteral("/empty.cfg");
    ASSERT_TRUE(fixtures::writeFile(emptyConfig, {}));
    const QString newImage = dir.path() + QStringLiteral("/new.jpg");

    struct Case
    {
        QString path;
        QString reason;
    };
    const QList<Case> cases = {
        {victim, "it is not a log file"},      {notes, "it is not a log file"},
        {emptyImage, "it is not a log file"},  {link, "it is a symbolic link"},
        {dangling, "it is a symbolic link"},   {folder, "it is a folder"},
        {pipe, "it is a named pipe"},          {QStringLiteral("/dev/null"), "it is a device"},
        {emptyConfig, "it is not a log file"}, {newImage, "it is named like an image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        const LogRun r = run({QStringLiteral("-log"), c.path});
        EXPECT_EQ(r.exitCode, 0);
        const QString err = QString::fromUtf8(r.err);
        // Each refusal is the first line on standard error and names the path and the reason.
        EXPECT_TRUE(err.startsWith(QStringLiteral("Not writing the log into \"%1\": %2; running without a log\n")
                                       .arg(c.path, c.reason)))
            << qPrintable(err);
        // Normal output, as without "-log".
        EXPECT_TRUE(err.endsWith(QStringLiteral("\ninfo line\nwarning line\ncritical line\nstream \"quoted ü✓\"\n")))
            << qPrintable(err);
    }
    EXPECT_EQ(fixtures::readFile(victim), photo);
    EXPECT_EQ(fixtures::readFile(notes), QByteArray("my own notes\n"));
    EXPECT_TRUE(fixtures::readFile(emptyImage).isEmpty());
    EXPECT_TRUE(fixtures::readFile(target).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(danglingTarget));
    EXPECT_TRUE(fixtures::readFile(emptyConfig).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(newImage));
    // The pipe is removed by hand once the refusal cases are done.
    QFile::remove(pipe);

    // An empty file named as a log is taken, and so is the log it then holds.
    const QString empty = dir.path() + QStringLiteral("/empty.log");
    ASSERT_TRUE(fixtures::writeFile(empty, {}));
    // The first run takes the empty file, and the second finds the log the first one wrote in it
    // and appends to it.
    for (int i = 0; i < 2; ++i) {
        const LogRun r = run({QStringLiteral("-log"), empty});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_FALSE(r.err.contains("Not writing")) << r.err.constData();
    }
    EXPECT_EQ(logBodies(empty).count(QStringLiteral("Starting...")), 2);
}

TEST(LoggingNames, DefaultFileNameHoldsApplicationNameAndStartTime)
{
    // The desktop folder is made when missing: keep it in a home folder of the test.
    QTemporaryDir home;
    // The process's own HOME and XDG_CONFIG_HOME are saved and set back after the call, so later
    // tests in this process see them unchanged.
    const QByteArray previousHome = qgetenv("HOME");
    const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    // The default path is built from the given start time, with its date and time fields
    // zero-padded and the hours, minutes and seconds joined by dots.
    const QString path = defaultLogFilePath(QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9)));
    qputenv("HOME", previousHome);
    // A variable that was empty or unset before is removed rather than set to an empty value.
    if (previousConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", previousConfig);
    EXPECT_EQ(path, home.path() + QStringLiteral("/Desktop/") + QCoreApplication::applicationName()
                        + QStringLiteral("_2026-03-01_14.05.09.log"));
}

TEST(LoggingNames, CategoriesHaveTheirNamesAndAllLevels)
{
    const QList<std::pair<const QLoggingCategory *, const char *>> categories = {
        {&lcApp(), "tndr.app"},         {&lcCompression(), "tndr.compression"}, {&lcCodecs(), "tndr.codecs"},
        {&lcModel(), "tndr.model"},     {&lcPreview(), "tndr.preview"},
    };
    for (const auto &[category, name] : categories) {
        EXPECT_STREQ(category->categoryName(), name);
        // Every category has debug and info enabled, so filtering is left to the message handler.
        EXPECT_TRUE(category->isDebugEnabled());
        EXPECT_TRUE(category->isInfoEnabled());
    }
    // Each accessor hands back the same category object on every call.
    EXPECT_EQ(&lcApp(), &lcApp());
}
