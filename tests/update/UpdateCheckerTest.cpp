/*
 * Exercises UpdateChecker against an HTTPS loopback server whose self-made certificate is added to
 * this process's CA certificates. The tests cover fetching and parsing the feed, choosing a
 * compatible installer, and downloading it into a folder named after its version through a ".part"
 * file that must not outlive a failed, refused or cancelled transfer. The suite shares one server
 * in g_server. SetUp resets the running version to 1.0 and the system version to 14.5, deletes the
 * update folder and empties the routes and request log, so each test starts with nothing on disk
 * and every unrouted path answering 404. Tests start a check or download, poll the checker's state
 * and read the server's log of requests. Tests that change settings for the whole process, such as
 * a file size limit or the leak check at exit, run themselves again in a child process through
 * runInChild.
 */
#include "Fixtures.h"
#include "Waits.h"
#include "UpdateTestSupport.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>

#include <csignal>
#include <sys/resource.h>

using namespace updatetest;

namespace {

// HTTPS, so installer URLs built from it pass the checker's scheme rule, while plain http is
// refused.
loopback::Server *g_server = nullptr;

// The absolute URL as text, as a feed's <mac> element carries it; any %-escapes in the name are
// passed in by the caller, as with "Tindrel%201.1.dmg".
QString installerUrl(const QString &name)
{
    return g_server->url(QStringLiteral("/files/") + name).toString();
}

// Every ".part" file left anywhere below the update folder.
QStringList partFiles()
{
    // Hidden and system entries are included, so a part file starting with a dot is found too;
    // when the update folder is missing the list is empty.
    QStringList found;
    QDirIterator it(UpdateChecker::updateDir(false).path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".part")))
            found << path;
    }
    return found;
}

// Runs one test of this executable again in a child process with the variable set, so that the
// child may change what applies to its whole process (such as resource limits). Without
// `leakCheck` a sanitized child skips the leak check at its exit; memory errors stay fatal.
void runInChild(const char *testName, const char *variable, bool leakCheck = true)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child sees this variable and runs the test body instead of starting another child.
    env.insert(QString::fromLatin1(variable), QStringLiteral("1"));
    // ASAN_OPTIONS holds colon-separated settings, so the leak check is turned off while the
    // options already set are kept.
    if (!leakCheck)
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter names a single test, which then runs alone in a fresh process.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(testName)});
    // Up to five minutes for the child; merged channels put its stderr into the failure text too.
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // gtest exits with 0 when its filter matches nothing, so the summary line proves that the one
    // test ran and passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

class UpdateCheckerTest : public ::testing::Test
{
protected:
    // Makes a certificate with openssl, adds it to the default SSL configuration and starts
    // python3; every test of the suite fails at setup when either tool is missing.
    static void SetUpTestSuite()
    {
        fixtures::useTemporaryHome();
        g_server = new loopback::Server(true);
        QString error;
        ASSERT_TRUE(g_server->start(&error)) << error.toStdString();
    }

    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }

    // With no route set, every path answers 404, so each test declares the feed and installers it
    // serves.
    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        setMacOs(14, 5);
        // An installer or part left on disk by an earlier test would be reused or demoted by the
        // next test's checks.
        UpdateChecker::updateDir(false).removeRecursively();
        g_server->setRoutes({});
        g_server->clearRequests();
    }

    // The override applies to the whole process; left set, it would change the system version
    // later suites see.
    void TearDown() override { platform::setSystemVersionOverride(std::nullopt); }

    // Serves body as the feed and runs one check to its end.
    void runCheck(UpdateChecker &checker, const QString &body, bool forced = false)
    {
        // The feed is served as text at the path feedUrl names.
        g_server->setRoute(QStringLiteral("/files/Tindrel.xml"), textReply(body));
        checker.check(forced);
        ASSERT_TRUE(waitForCheck(checker));
    }

    QUrl feedUrl() const { return g_server->url(QStringLiteral("/files/Tindrel.xml")); }
};

// A key has five bytes: four version parts, then 255 for a release or the beta number for a beta.
// Comparing keys as byte strings therefore orders versions.
TEST(VersionKey, MatchesTheDocumentedExamples)
{
    struct Case
    {
        const char *version;
        std::array<int, 5> key;
    };
    // A part above 255 ends the parse, so "1.300.2" keeps only the 1. A beta number above 254 is
    // clamped to 254, below a release's 255. A bare "beta" gets 255 like a release. "BETA" matches
    // in any case and without a blank. Blanks around parts are skipped. A negative part ends the
    // parse. A fifth part is dropped.
    const Case cases[] = {
        {"1.2.3", {1, 2, 3, 0, 255}},      {"2.0 beta 3", {2, 0, 0, 0, 3}}, {"2.0 beta", {2, 0, 0, 0, 255}},
        {"1.300.2", {1, 0, 0, 0, 255}},    {"beta 500", {0, 0, 0, 0, 254}}, {"3.1.4.1.5", {3, 1, 4, 1, 255}},
        {"2.1BETA2", {2, 1, 0, 0, 2}},     {"", {0, 0, 0, 0, 255}},         {" 4 . 5 ", {4, 5, 0, 0, 255}},
        {"1.-2", {1, 0, 0, 0, 255}},       {"255.255", {255, 255, 0, 0, 255}},
    };
    for (const Case &c : cases) {
        const QByteArray key = versionToByteArray(QString::fromLatin1(c.version));
        ASSERT_EQ(key.size(), 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(quint8(key[i]), c.key[i]) << c.version << " byte " << i;
    }
    // A release sorts after its betas, betas by their number.
    EXPECT_LT(versionToByteArray(QStringLiteral("2.0 beta 3")), versionToByteArray(QStringLiteral("2.0")));
    // As bytes 2 is below 10, where comparing the text would put "10" first.
    EXPECT_LT(versionToByteArray(QStringLiteral("2.0 beta 2")), versionToByteArray(QStringLiteral("2.0 beta 10")));
}

// Binary units: 1536 = 1.5 × 1024, 5242880 = 5 × 1024², 1610612736 = 1.5 × 1024³. Below 1024 the
// bare number is shown, and a negative size gives an empty string.
TEST(SizeString, UsesBinaryUnitsWithOneDecimal)
{
    EXPECT_EQ(sizeString(-1), QString());
    EXPECT_EQ(sizeString(0), QStringLiteral("0"));
    EXPECT_EQ(sizeString(512), QStringLiteral("512"));
    EXPECT_EQ(sizeString(1536), QStringLiteral("1.5 kB"));
    EXPECT_EQ(sizeString(5242880), QStringLiteral("5.0 MB"));
    EXPECT_EQ(sizeString(1610612736), QStringLiteral("1.5 GB"));
}

// An accepted string becomes a folder name below the update folder, so anything that could name
// another folder is refused.
TEST(AcceptableVersion, OnlyVersionPatternsMayNameAFolder)
{
    for (const char *good : {"1", "1.0", "2.1 beta 2", "2.1beta2", "2.0 Beta", "10.15.7.1"})
        EXPECT_TRUE(UpdateChecker::isAcceptableVersion(QString::fromLatin1(good))) << good;
    // Refused: empty text, empty parts and "..", separators of either kind and their %-encoded
    // form, a trailing blank or newline, six parts, a six-digit part, and any qualifier other than
    // beta.
    for (const char *bad : {"", "..", "../1.2", "1.2/../..", "1.0\n", "1.0 ", "1..2", "/etc", "1.2.3.4.5.6",
                            "1.0 gamma", "123456.1", "1.0%2F..", "C:\\1.0"})
        EXPECT_FALSE(UpdateChecker::isAcceptableVersion(QString::fromLatin1(bad))) << bad;
    EXPECT_FALSE(UpdateChecker::isAcceptableVersion(QString(41, QLatin1Char('1'))));
}

// Bounds are compared as version keys, so "14.5" as both minimum and maximum admits exactly 14.5.
TEST(Compatibility, BoundsAreInclusiveKeysOfTheSystemVersion)
{
    setMacOs(14, 5);
    EXPECT_EQ(UpdateChecker::osVersion(), QStringLiteral("14.5"));
    EXPECT_TRUE(UpdateChecker::isCompatible({}, {}));
    EXPECT_TRUE(UpdateChecker::isCompatible(QStringLiteral("13"), {}));
    EXPECT_TRUE(UpdateChecker::isCompatible(QStringLiteral("14.5"), QStringLiteral("14.5")));
    EXPECT_FALSE(UpdateChecker::isCompatible(QStringLiteral("14.6"), {}));
    EXPECT_FALSE(UpdateChecker::isCompatible({}, QStringLiteral("14"))); // 14.5 is above 14.0
    EXPECT_TRUE(UpdateChecker::isCompatible({}, QStringLiteral("15")));
    // A plain TEST has no TearDown, so the override is cleared here.
    platform::setSystemVersionOverride(std::nullopt);
}

// The feed lists only the running version 1.0, so one GET leads to UpToDate and sets lastCheck.
TEST_F(UpdateCheckerTest, FeedRequestCarriesPathAgentAndRedirectHeader)
{
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.0"), installerUrl(QStringLiteral("T.dmg")))}));
    const auto gets = g_server->requests(QStringLiteral("GET"));
    ASSERT_EQ(gets.size(), 1);
    const QJsonObject headers = gets[0].value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(gets[0].value(QStringLiteral("path")).toString(), QStringLiteral("/files/Tindrel.xml"));
    // The agent text is compared whole, blanks included.
    EXPECT_EQ(headers.value(QStringLiteral("user-agent")).toString(), QStringLiteral("UpdateChecker (TindrelTests v1.0 / Mac /  )"));
    EXPECT_EQ(headers.value(QStringLiteral("allow-redirect")).toString(), QStringLiteral("true"));
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpToDate);
    EXPECT_EQ(checker.stateName(), QStringLiteral("upToDate"));
    EXPECT_TRUE(checker.lastCheck().isValid());

    // A forced check says so in its agent.
    g_server->clearRequests();
    // The log was cleared first, so forcedGets[0] is this check's request.
    runCheck(checker, feed({release(QStringLiteral("1.0"), installerUrl(QStringLiteral("T.dmg")))}), true);
    const auto forcedGets = g_server->requests(QStringLiteral("GET"), QStringLiteral("/files/Tindrel.xml"));
    ASSERT_FALSE(forcedGets.isEmpty());
    EXPECT_EQ(forcedGets[0].value(QStringLiteral("headers")).toObject().value(QStringLiteral("user-agent")).toString(),
              QStringLiteral("UpdateChecker [forced] (TindrelTests v1.0 / Mac /  )"));
}

// One feed case: the running version to set and the feed text, then the state, history versions
// (newest first) and error text expected after one check.
struct FeedCase
{
    const char *name;
    const char *running;
    QString body;
    UpdateChecker::States state;
    QStringList versions;
    QString error;
};

TEST_F(UpdateCheckerTest, ParsesFeedsByTheRules)
{
    const QString u = installerUrl(QStringLiteral("T.dmg"));
    const QString failed = QStringLiteral("Failed to parse version information data.");
    // Running 1.0 with 1.0, 1.1 and 0.9 listed keeps 1.1 then 1.0 and drops the older 0.9. A
    // running beta is superseded by its release, and a running release is never offered a beta,
    // even of a later version. An XML declaration may only open a document, so wrapping a feed
    // that starts with one makes it malformed.
    const QList<FeedCase> cases = {
        {"bare releases are wrapped", "1.0", release(QStringLiteral("1.1"), u) + release(QStringLiteral("1.0"), u),
         UpdateChecker::UpdateAvailable, {QStringLiteral("1.1"), QStringLiteral("1.0")}, {}},
        {"a declaration without UpdateInfo is unreadable once wrapped", "1.0",
         QStringLiteral("<?xml version=\"1.0\"?>") + release(QStringLiteral("1.1"), u), UpdateChecker::Error, {}, failed},
        {"other root names are accepted", "1.0",
         QStringLiteral("<Releases><UpdateInfo></UpdateInfo>") + release(QStringLiteral("1.1"), u) + QStringLiteral("</Releases>"),
         UpdateChecker::UpdateAvailable, {QStringLiteral("1.1")}, {}},
        {"older releases are dropped, the running one stays", "1.0",
         feed({release(QStringLiteral("1.0"), u), release(QStringLiteral("1.1"), u), release(QStringLiteral("0.9"), u)}),
         UpdateChecker::UpdateAvailable, {QStringLiteral("1.1"), QStringLiteral("1.0")}, {}},
        {"nothing newer", "1.0", feed({release(QStringLiteral("1.0"), u), release(QStringLiteral("0.9"), u)}),
         UpdateChecker::UpToDate, {QStringLiteral("1.0")}, {}},
        {"a release supersedes its betas", "2.0 beta 3", feed({release(QStringLiteral("2.0"), u)}),
         UpdateChecker::UpdateAvailable, {QStringLiteral("2.0")}, {}},
        {"a release never offers betas", "2.0", feed({release(QStringLiteral("2.1 beta 1"), u)}),
         UpdateChecker::UpToDate, {}, {}},
        {"a beta offers newer betas", "2.1 beta 1", feed({release(QStringLiteral("2.1 beta 2"), u)}),
         UpdateChecker::UpdateAvailable, {QStringLiteral("2.1 beta 2")}, {}},
        {"an empty feed", "1.0", QString(), UpdateChecker::Error, {}, failed},
        {"releases without versions", "1.0", feed({release(QString(), u)}), UpdateChecker::Error, {}, failed},
        {"malformed XML", "1.0", QStringLiteral("<UpdateInfo><VersionInfo><cur"), UpdateChecker::Error, {}, failed},
        {"hostile versions count as none", "1.0",
         feed({release(QStringLiteral("../../../etc"), u), release(QStringLiteral("1.1/.."), u)}), UpdateChecker::Error, {},
         failed},
        {"unknown elements are skipped", "1.0",
         feed({QStringLiteral("<Noise><VersionInfo><current>9.0</current></VersionInfo></Noise>"),
               release(QStringLiteral("1.2"), u, QStringLiteral("<extra><current>7.0</current></extra>"))}),
         UpdateChecker::UpdateAvailable, {QStringLiteral("1.2")}, {}},
    };
    for (const FeedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Which releases are kept depends on the running version, and SetUp only resets it at the
        // next test, so each case sets its own.
        QCoreApplication::setApplicationVersion(QString::fromLatin1(c.running));
        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, c.body);
        EXPECT_EQ(checker.currentState(), c.state);
        EXPECT_EQ(versionsOf(checker), c.versions);
        EXPECT_EQ(checker.error(), c.error);
    }
}

// At system 14.0, release 1.5's only installer needs at most 11, so the whole release is dropped
// and 1.4 alone is offered.
TEST_F(UpdateCheckerTest, CompatibilityBoundsChooseTheInstaller)
{
    setMacOs(14, 0);
    UpdateChecker checker(feedUrl(), nullptr);
    const QString old = installerUrl(QStringLiteral("Old.dmg"));
    const QString first = installerUrl(QStringLiteral("First.dmg"));
    const QString second = installerUrl(QStringLiteral("Second.dmg"));
    // In 1.4 the <win> element is skipped and the min 15 element does not fit 14.0. First (min
    // 10.15) and Second (min 13) both fit and Second is expected, so the first fitting element is
    // not the one chosen.
    runCheck(checker, feed({QStringLiteral("<VersionInfo><current>1.5</current><url><mac max=\"11\">%1</mac></url></VersionInfo>").arg(old),
                            QStringLiteral("<VersionInfo><current>1.4</current><url><mac min=\"10.15\">%1</mac>"
                                           "<win>https://x/y.exe</win><mac min=\"13\">%2</mac><mac min=\"15\">%1</mac></url></VersionInfo>")
                                .arg(first, second)}));
    ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    EXPECT_EQ(versionsOf(checker), QStringList{QStringLiteral("1.4")});
    EXPECT_EQ(checker.setupUrl().toString(), second);
}

// "1.1" and "1.1.0" share the key {1,1,0,0,255}, so the sort must keep them in feed order, first
// before second, below the newer 1.2.
TEST_F(UpdateCheckerTest, DatesBuildsAndEqualKeysKeepTheirPlace)
{
    UpdateChecker checker(feedUrl(), nullptr);
    const QString u = installerUrl(QStringLiteral("T.dmg"));
    // "7/3/2025" is read day first as 7 March 2025. The ISO form "2025-03-07" and the impossible
    // 31 February both leave the date invalid, and their releases stay in the history all the
    // same.
    runCheck(checker, feed({release(QStringLiteral("1.1"), u, QStringLiteral("<build>first</build><date>7/3/2025</date><changes>a\nb</changes>")),
                            release(QStringLiteral("1.1.0"), u, QStringLiteral("<build>second</build><date>2025-03-07</date>")),
                            release(QStringLiteral("1.2"), u, QStringLiteral("<date>31/2/2025</date>"))}));
    const QVariantList history = checker.history();
    ASSERT_EQ(history.size(), 3);
    EXPECT_EQ(history[0].toMap().value(QStringLiteral("version")).toString(), QStringLiteral("1.2"));
    EXPECT_FALSE(history[0].toMap().value(QStringLiteral("date")).toDate().isValid());
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("build")).toString(), QStringLiteral("first"));
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("date")).toDate(), QDate(2025, 3, 7));
    // Line breaks inside <changes> are kept.
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("changes")).toString(), QStringLiteral("a\nb"));
    EXPECT_EQ(history[2].toMap().value(QStringLiteral("build")).toString(), QStringLiteral("second"));
    EXPECT_FALSE(history[2].toMap().value(QStringLiteral("date")).toDate().isValid());
    EXPECT_EQ(checker.latestVersion(), QStringLiteral("1.2"));
}

// Each case serves one release 1.1 whose only installer is the case's URL. A refused URL drops the
// release, so the check ends UpToDate with an empty history.
TEST_F(UpdateCheckerTest, HostileInstallerUrlsAreRefused)
{
    const QString good = installerUrl(QStringLiteral("Good.dmg"));
    struct Case
    {
        const char *name;
        QString mac;
        QString expected; // the installer URL taken, empty when the release is dropped
    };
    const QString base = g_server->url(QString()).toString();
    const QList<Case> cases = {
        {"plain http", QStringLiteral("http://127.0.0.1/files/T.dmg"), {}},
        {"a local file", QStringLiteral("file:///etc/passwd.dmg"), {}},
        {"not a disk image", installerUrl(QStringLiteral("T.exe")), {}},
        {"a bare .dmg", installerUrl(QStringLiteral(".dmg")), {}},
        {"no host", QStringLiteral("https:///T.dmg"), {}},
        {"guessed scheme", QStringLiteral("127.0.0.1/files/T.dmg"), base + QStringLiteral("/files/127.0.0.1/files/T.dmg")},
        {"relative to the feed", QStringLiteral("installers/T.dmg"), base + QStringLiteral("/files/installers/T.dmg")},
        {"markup around it", QStringLiteral("<![CDATA[javascript:alert(1)//.dmg]]>"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateChecker checker(feedUrl(), nullptr);
        // toHtmlEscaped turns <, > and & into entities, so the CDATA case reaches the checker as
        // literal text, markup included, and is refused.
        runCheck(checker, feed({release(QStringLiteral("1.1"), c.mac.toHtmlEscaped())}));
        if (c.expected.isEmpty()) {
            EXPECT_EQ(checker.currentState(), UpdateChecker::UpToDate);
            EXPECT_TRUE(checker.history().isEmpty());
        } else {
            ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
            EXPECT_EQ(checker.setupUrl().toString(), c.expected);
        }
    }
    // A refused element does not hide an acceptable one before it.
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({QStringLiteral("<VersionInfo><current>1.1</current><url><mac>%1</mac><mac>http://x/T.dmg</mac></url></VersionInfo>").arg(good)}));
    EXPECT_EQ(checker.setupUrl().toString(), good);
}

// StrictMode keeps the %2F escapes. Once decoded, only the part after the last slash is kept, so
// "..%2F..%2F..%2Fevil.dmg" becomes evil.dmg inside the 1.1 folder.
TEST_F(UpdateCheckerTest, EncodedTraversalStaysInsideTheVersionFolder)
{
    const QUrl url(installerUrl(QStringLiteral("..%2F..%2F..%2Fevil.dmg")), QUrl::StrictMode);
    const QString path = UpdateChecker::installerPath(QStringLiteral("1.1"), url, false);
    EXPECT_EQ(path, UpdateChecker::updateDir(false).absolutePath() + QStringLiteral("/1.1/evil.dmg"));
    // A version that is not acceptable, a last segment of "..", or an encoded NUL each give an
    // empty path.
    EXPECT_TRUE(UpdateChecker::installerPath(QStringLiteral("../1.1"), url, false).isEmpty());
    EXPECT_TRUE(UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(QStringLiteral("https://h/x/..")), false).isEmpty());
    EXPECT_TRUE(UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(QStringLiteral("https://h/a%00b.dmg")), false).isEmpty());
    // Called with false, installerPath created nothing: the update folder SetUp deleted is still
    // missing.
    EXPECT_FALSE(QFileInfo::exists(UpdateChecker::updateDir(false).path()));
}

// Port 9 on loopback refuses at once. With network errors ignored, the failed check reads as
// UpToDate with no error text.
TEST_F(UpdateCheckerTest, NetworkFailuresAreIgnoredOnlyWhenAsked)
{
    UpdateChecker checker(loopback::closedPortUrl(QStringLiteral("/files/Tindrel.xml")), nullptr);
    checker.setIgnoreNetworkError(true);
    checker.check();
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpToDate);
    EXPECT_TRUE(checker.error().isEmpty());

    checker.setIgnoreNetworkError(false);
    checker.check();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error}));
    EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't check for update: "))) << checker.error().toStdString();

    // A missing feed is a failure of the request as well.
    UpdateChecker missing(g_server->url(QStringLiteral("/nothing.xml")), nullptr);
    // With no route the server answers 404, and that status fails the request as a refused
    // connection does.
    missing.check();
    ASSERT_TRUE(waitForState(missing, {UpdateChecker::Error}));
    EXPECT_TRUE(missing.error().startsWith(QStringLiteral("Can't check for update: ")));
}

TEST_F(UpdateCheckerTest, OversizedFeedsAndUnsafeRedirectsAreRefused)
{
    UpdateChecker checker(feedUrl(), nullptr);
    checker.setIgnoreNetworkError(true);
    // Ten bytes over the limit, sent with their true Content-Length.
    const QString path = g_server->writeFile(QStringLiteral("big.xml"), QByteArray(UpdateChecker::MaxFeedBytes + 10, ' '));
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"), QJsonObject{{QStringLiteral("file"), path}});
    checker.check();
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    EXPECT_TRUE(checker.error().contains(QStringLiteral("larger"))) << checker.error().toStdString();

    // A server that claims a huge size is refused before it sends it.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("body"), QStringLiteral("x")}, {QStringLiteral("length"), 500000000},
                                   {QStringLiteral("drop_after"), 1}});
    // Network errors are still ignored here, and an ignored failure reads as UpToDate, so this
    // Error can only come from the claimed length.
    checker.check();
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);

    // HTTPS to plain HTTP, and to other schemes, is never followed.
    checker.setIgnoreNetworkError(false);
    // The file: target runs last, so its message is the one checked after the loop.
    for (const QString &target : {QStringLiteral("http://127.0.0.1:9/feed.xml"), QStringLiteral("file:///etc/hostname")}) {
        g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                           QJsonObject{{QStringLiteral("status"), 302},
                                       {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), target}}}});
        checker.check();
        ASSERT_TRUE(waitForCheck(checker));
        EXPECT_EQ(checker.currentState(), UpdateChecker::Error) << target.toStdString();
        EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't check for update: ")));
    }
    EXPECT_EQ(checker.error(), QStringLiteral("Can't check for update: Unknown protocol specified")); // file: is Qt's own refusal
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("status"), 302},
                                   {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("http://127.0.0.1:9/feed.xml")}}}});
    checker.setIgnoreNetworkError(true); // a refused redirect is reported all the same
    checker.check();
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.error(), QStringLiteral("Can't check for update: redirect to http://127.0.0.1:9/feed.xml refused"));

    // An HTTPS redirect is followed, and relative installer URLs resolve against where the feed came from.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("status"), 301},
                                   {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("/moved/feed.xml")}}}});
    // The moved feed names "T.dmg" with no path, so it must resolve against /moved/feed.xml, where
    // the feed came from, not /files/Tindrel.xml.
    g_server->setRoute(QStringLiteral("/moved/feed.xml"), textReply(feed({release(QStringLiteral("1.1"), QStringLiteral("T.dmg"))})));
    checker.check();
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    EXPECT_EQ(checker.setupUrl(), g_server->url(QStringLiteral("/moved/T.dmg")));
}

TEST_F(UpdateCheckerTest, DelayedCheckWaitsForAValidUrl)
{
    UpdateChecker checker(QUrl(), nullptr);
    // An invalid URL leaves the check pending in Checking; setCheckUrl then starts it.
    checker.check();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Checking);
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       textReply(feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))})));
    checker.setCheckUrl(feedUrl());
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);

    // Aborting a running check returns to Normal and its late reply does nothing: the reply (a
    // child of the checker's access manager) ends at the abort, or else when its answer has
    // come, and the checker's handling of it has run by then.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"), QJsonObject{{QStringLiteral("delay"), 1}, {QStringLiteral("body"), QString()}});
    checker.check();
    QList<QNetworkReply *> replies = checker.findChildren<QNetworkReply *>();
    // Finished replies and replies for other URLs, such as a request for the offered installer,
    // are left out, so exactly the new feed request remains.
    replies.removeIf([this](const QNetworkReply *reply) { return reply->isFinished() || reply->url() != feedUrl(); });
    ASSERT_EQ(replies.size(), 1);
    // QPointer turns null when the reply is deleted, so the wait below ends whether the reply
    // finishes or is destroyed.
    QPointer<QNetworkReply> late = replies.first();
    bool lateEnded = false;
    // The checker is the connection's context, so the lambda is dropped if the checker goes first.
    QObject::connect(late, &QNetworkReply::finished, &checker, [&lateEnded] { lateEnded = true; });
    checker.abortCheck();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Normal);
    ASSERT_TRUE(waits::until([&] { return lateEnded || late.isNull(); }));
    EXPECT_EQ(checker.currentState(), UpdateChecker::Normal);
}

TEST_F(UpdateCheckerTest, DownloadsIntoTheVersionFolder)
{
    const QByteArray image = installerBytes(300000);
    // The route key keeps %20 because the server matches the raw request path; the file is saved
    // with a decoded blank.
    g_server->setRoute(QStringLiteral("/files/Tindrel%201.1.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("i.dmg"), image)}});
    UpdateChecker checker(feedUrl(), nullptr);
    QSignalSpy progress(&checker, &UpdateChecker::progressChanged);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("Tindrel%201.1.dmg")))}));
    ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    // The size comes from a HEAD request after the check: 300000 / 1024 = 292.97, shown as "293.0
    // kB".
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.expectedSize() == image.size(); }, waits::kCeilingMs));
    EXPECT_TRUE(checker.updateActionItem()->isVisible());
    EXPECT_EQ(checker.updateActionItem()->text(), QStringLiteral("Download update (293.0 kB)"));

    checker.download();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Downloading);
    EXPECT_EQ(checker.updateActionItem()->text(), QStringLiteral("Cancel downloading"));
    // Error ends the wait too, so a failed download stops it at once and the next line prints its
    // message.
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    ASSERT_EQ(checker.currentState(), UpdateChecker::InstallAvailable) << checker.error().toStdString();
    EXPECT_EQ(checker.updateActionItem()->text(), QStringLiteral("Exit and install update"));

    const QString expected = UpdateChecker::updateDir(false).absolutePath() + QStringLiteral("/1.1/Tindrel 1.1.dmg");
    EXPECT_EQ(checker.installerFile(), expected);
    EXPECT_EQ(fixtures::readFile(expected), image);
    EXPECT_FALSE(QFileInfo::exists(expected + QStringLiteral(".part")));
    ASSERT_FALSE(progress.isEmpty());
    // The last progress signal carries the received and the total bytes, both the full size.
    EXPECT_EQ(progress.last().at(0).toInt(), image.size());
    EXPECT_EQ(progress.last().at(1).toInt(), image.size());

    const auto heads = g_server->requests(QStringLiteral("HEAD"));
    // Exactly one HEAD is logged: the download itself does not ask for the size again.
    ASSERT_EQ(heads.size(), 1);
    EXPECT_EQ(heads[0].value(QStringLiteral("path")).toString(), QStringLiteral("/files/Tindrel%201.1.dmg"));
    EXPECT_TRUE(heads[0].value(QStringLiteral("headers")).toObject().value(QStringLiteral("user-agent")).toString().startsWith(QStringLiteral("UpdateChecker (")));
}

TEST_F(UpdateCheckerTest, ReusesAVerifiedInstallerAndDemotesAMismatch)
{
    const QByteArray image = installerBytes(50000);
    g_server->setRoute(QStringLiteral("/files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("t.dmg"), image)}});
    const QString body = feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))});
    // The path the checker will use for 1.1; writing there plants an installer before any check
    // runs.
    const QString path = UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(installerUrl(QStringLiteral("T.dmg"))), true);
    ASSERT_FALSE(path.isEmpty());

    // The same size as the server's: installed from disk without a download.
    ASSERT_TRUE(fixtures::writeFile(path, image));
    {
        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, body);
        // The known size matches the file on disk, so download() reaches InstallAvailable before
        // it returns and no GET is sent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return checker.expectedSize() == image.size(); }, waits::kCeilingMs));
        checker.download();
        EXPECT_EQ(checker.currentState(), UpdateChecker::InstallAvailable);
        EXPECT_TRUE(g_server->requests(QStringLiteral("GET"), QStringLiteral("/files/T.dmg")).isEmpty());
    }

    // Another size: demoted to ".part", downloaded again over it.
    ASSERT_TRUE(fixtures::writeFile(path, QByteArray("stale")));
    {
        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, body);
        // Five bytes against 50000: once the size arrives the file is renamed to .part with its
        // bytes kept, freeing the installer path.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(path + QStringLiteral(".part")); }, waits::kCeilingMs));
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(fixtures::readFile(path + QStringLiteral(".part")), QByteArray("stale"));
        checker.download();
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
        EXPECT_EQ(fixtures::readFile(path), image);
        EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part")));
    }

    // Install pressed before the size is known: downloaded again, replacing the file.
    ASSERT_TRUE(fixtures::writeFile(path, QByteArray("older")));
    // HEAD now waits two seconds. The server tries "METHOD path" keys before the bare path, so GET
    // is still served by the /files/T.dmg route.
    g_server->setRoute(QStringLiteral("HEAD /files/T.dmg"), QJsonObject{{QStringLiteral("delay"), 2}});
    {
        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, body);
        // Pressed before the size is known, download() starts a transfer instead of reusing the
        // file on disk.
        checker.download();
        EXPECT_EQ(checker.currentState(), UpdateChecker::Downloading);
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
        EXPECT_EQ(fixtures::readFile(path), image);
    }
}

TEST_F(UpdateCheckerTest, CheckRemovesFoldersUpToTheRunningVersion)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2"));
    const QDir update = UpdateChecker::updateDir(true);
    QTemporaryDir outside;
    fixtures::writeFile(outside.path() + QStringLiteral("/keep.txt"), "precious");
    // Folders 1.0 and 1.2 are at or below the running 1.2 and are removed; 1.3 is newer and stays.
    for (const char *version : {"1.0", "1.2", "1.3"}) {
        update.mkdir(QString::fromLatin1(version));
        fixtures::writeFile(update.filePath(QString::fromLatin1(version) + QStringLiteral("/T.dmg")), "x");
    }
    // A link in the update folder is never followed.
    ASSERT_TRUE(QFile::link(outside.path(), update.filePath(QStringLiteral("0.5"))));
    UpdateChecker::removeOldVersionFiles();
    EXPECT_FALSE(update.exists(QStringLiteral("1.0")));
    EXPECT_FALSE(update.exists(QStringLiteral("1.2")));
    EXPECT_TRUE(QFileInfo::exists(update.filePath(QStringLiteral("1.3/T.dmg"))));
    // 0.5 is an old version by its name, yet the file behind the link survives.
    EXPECT_TRUE(QFileInfo::exists(outside.path() + QStringLiteral("/keep.txt")));

    // Every check starts with it.
    update.mkdir(QStringLiteral("1.1"));
    // 1.1 is below the running 1.2, and even an empty feed removes it before anything else.
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({}));
    EXPECT_FALSE(update.exists(QStringLiteral("1.1")));
}

TEST_F(UpdateCheckerTest, StalledDroppedAndCancelledDownloadsLeaveNoPart)
{
    const QByteArray image = installerBytes(200000);
    const QString file = g_server->writeFile(QStringLiteral("s.dmg"), image);
    const QString body = feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))});
    // Built with false, so nothing is created; the part's name is the installer path plus ".part".
    const QString part = UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(installerUrl(QStringLiteral("T.dmg"))), false)
                         + QStringLiteral(".part");

    struct Case
    {
        const char *name;
        QJsonObject route;
    };
    // The cases are silence after 70000 bytes lasting past the test's ceiling, a connection closed
    // at 70000 of 200000 bytes, a 404, and a redirect to plain http.
    const QList<Case> cases = {
        {"stalls", QJsonObject{{QStringLiteral("file"), file}, {QStringLiteral("stall_after"), 70000},
                               {QStringLiteral("stall_seconds"), 2 * waits::kCeilingMs / 1000}}},
        {"drops", QJsonObject{{QStringLiteral("file"), file}, {QStringLiteral("drop_after"), 70000}}},
        {"answers 404", QJsonObject{{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("gone")}}},
        {"redirects to http", QJsonObject{{QStringLiteral("status"), 302},
                                          {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("http://127.0.0.1:9/T.dmg")}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_server->setRoute(QStringLiteral("GET /files/T.dmg"), c.route);
        UpdateChecker checker(feedUrl(), nullptr);
        // A 1.5-second transfer timeout ends the stalled case long before the server would go on.
        checker.setTransferTimeout(1500);
        runCheck(checker, body);
        checker.download();
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error, UpdateChecker::InstallAvailable}));
        EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
        EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't get update: "))) << checker.error().toStdString();
        EXPECT_FALSE(QFileInfo::exists(part));
        // The installer path is empty or names no file.
        EXPECT_FALSE(QFileInfo::exists(checker.installerFile()) && !checker.installerFile().isEmpty());
    }

    // Cancelled while the server stalls: the offer stands, the part is gone.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"), cases[0].route);
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, body);
    checker.download();
    // 70000 bytes received means the server has reached its stall and the .part file holds them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.receivedSize() >= 70000; }, waits::kCeilingMs));
    EXPECT_TRUE(QFileInfo::exists(part));
    checker.abortDownload();
    // After an abort the offer is kept, so the state returns to UpdateAvailable rather than
    // Normal.
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    EXPECT_FALSE(QFileInfo::exists(part));
}

// The 302's own body must not be written: the file must equal the bytes from /cdn/real.dmg and be
// named T.dmg after the feed's URL, not real.dmg.
TEST_F(UpdateCheckerTest, RedirectedDownloadLandsInTheSameFile)
{
    const QByteArray image = installerBytes(120000, 'k');
    g_server->setRoute(QStringLiteral("/files/T.dmg"),
                       QJsonObject{{QStringLiteral("status"), 302},
                                   {QStringLiteral("body"), QStringLiteral("redirect body that must not be kept")},
                                   {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("/cdn/real.dmg")}}}});
    g_server->setRoute(QStringLiteral("/cdn/real.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("r.dmg"), image)}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    // The HEAD for the size is redirected as well, and the size comes from /cdn/real.dmg.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.expectedSize() == image.size(); }, waits::kCeilingMs));
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    ASSERT_EQ(checker.currentState(), UpdateChecker::InstallAvailable) << checker.error().toStdString();
    EXPECT_TRUE(checker.installerFile().endsWith(QStringLiteral("/1.1/T.dmg")));
    EXPECT_EQ(fixtures::readFile(checker.installerFile()), image);
}

TEST_F(UpdateCheckerTest, UnwritablePartStopsTheDownload)
{
    const QByteArray image = installerBytes(400000);
    // The stall keeps the reply open for three seconds after 100000 bytes, so more bytes would
    // keep arriving if it were not aborted.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("u.dmg"), image)},
                                   {QStringLiteral("stall_after"), 100000}, {QStringLiteral("stall_seconds"), 3}});
    // A file where the version folder belongs: the ".part" cannot be created.
    fixtures::writeFile(UpdateChecker::updateDir(true).filePath(QStringLiteral("1.1")), "in the way");
    UpdateChecker checker(feedUrl(), nullptr);
    // The spy exists before the download, so any received-bytes signal is counted.
    QSignalSpy received(&checker, &UpdateChecker::downloadedChanged);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error}));
    EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't open file: "))) << checker.error().toStdString();
    EXPECT_TRUE(checker.installerFile().isEmpty());
    // The reply was aborted: nothing more is received.
    QTest::qWait(500);
    // No signal and no bytes: the open failure came before anything was taken from the reply.
    EXPECT_EQ(received.count(), 0);
    EXPECT_EQ(checker.receivedSize(), 0);
}

// 0.9 is older than the running 1.0, yet a forced check offers it and downloads it without
// download() being called.
TEST_F(UpdateCheckerTest, ForcedChecksOfferAnythingListedAndDownloadAtOnce)
{
    const QByteArray image = installerBytes(10000);
    g_server->setRoute(QStringLiteral("/files/Old.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("o.dmg"), image)}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("0.9"), installerUrl(QStringLiteral("Old.dmg")))}), true);
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    // The install that follows a forced download cannot run here and says why.
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't install update. You can run the downloaded installer manually: ")))
        << checker.error().toStdString();
    EXPECT_TRUE(checker.error().contains(QStringLiteral("not installed on Linux")));
    EXPECT_EQ(fixtures::readFile(checker.installerFile()), image);

    // Nothing compatible is listed: no request for an empty URL, but a clear answer.
    UpdateChecker empty(feedUrl(), nullptr);
    g_server->clearRequests();
    // The only installer is plain http, so nothing compatible remains and no HEAD request is sent.
    runCheck(empty, feed({release(QStringLiteral("2.0"), QStringLiteral("http://insecure/T.dmg"))}), true);
    EXPECT_EQ(empty.currentState(), UpdateChecker::Error);
    EXPECT_EQ(empty.error(), QStringLiteral("No update is available for this system."));
    EXPECT_TRUE(g_server->requests(QStringLiteral("HEAD")).isEmpty());
}

TEST_F(UpdateCheckerTest, InstallationIsRefusedHereWithAReason)
{
    const QByteArray image = installerBytes(2048);
    g_server->setRoute(QStringLiteral("/files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("x.dmg"), image)}});
    UpdateChecker checker(feedUrl(), nullptr);
    QSignalSpy exits(&checker, &UpdateChecker::exitRequest);
    QSignalSpy prepares(&checker, &UpdateChecker::prepareForExit);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    checker.install(); // not in InstallAvailable: nothing happens
    EXPECT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));

    QString reason;
    bool unverified = true;
    // unverified starts true, so the call must set it to false, and reason must come back filled.
    EXPECT_FALSE(UpdateChecker::installDmg(checker.installerFile(), &reason, &unverified));
    EXPECT_FALSE(unverified);
    EXPECT_TRUE(reason.contains(QStringLiteral("cannot be mounted"))) << reason.toStdString();

    checker.install();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    // prepareForExit was emitted before the attempt, and exitRequest is not emitted when the
    // install fails.
    EXPECT_EQ(prepares.count(), 1);
    EXPECT_EQ(exits.count(), 0);
    // The failed install keeps the installer on disk.
    EXPECT_TRUE(QFileInfo::exists(checker.installerFile()));
}

// The installer is deleted after the download and before install(); the message names the path and
// asks for a new download.
TEST_F(UpdateCheckerTest, MissingInstallerIsReported)
{
    const QByteArray image = installerBytes(4096);
    g_server->setRoute(QStringLiteral("/files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("m.dmg"), image)}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}));
    ASSERT_TRUE(QFile::remove(checker.installerFile()));
    checker.install();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Installer file not found at ")));
    EXPECT_TRUE(checker.error().endsWith(QStringLiteral(". Please download the update again.")));
}

TEST_F(UpdateCheckerTest, AMebibyteFeedIsSortedWithOneKeyPerRelease)
{
    // As many releases as the feed limit allows, in a scrambled order.
    QStringList releases;
    // Starts from the size of an empty feed and adds releases while the total stays within
    // MaxFeedBytes.
    qsizetype bytes = feed({}).size();
    quint32 seed = 12345;
    for (;;) {
        // A fixed-seed linear congruential step gives the same scrambled order on every run.
        // Versions have the form 1.x.y with x and y from 0 to 255, so duplicates can occur.
        seed = seed * 1103515245u + 12345u;
        const QString r = release(QStringLiteral("1.%1.%2").arg((seed >> 8) % 256).arg((seed >> 16) % 256),
                                  QStringLiteral("T.dmg"));
        if (bytes + r.size() > UpdateChecker::MaxFeedBytes)
            break;
        bytes += r.size();
        releases << r;
    }
    // With over 12000 releases, computing keys inside each comparison of a sort would need on the
    // order of n·log₂n ≈ 12000 × 14 keys, far over the bound below.
    ASSERT_GT(releases.size(), 12000);
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("huge.xml"), feed(releases).toUtf8())}});
    UpdateChecker checker(feedUrl(), nullptr);
    // The key counter is read on both sides of the check, so only this check's keys are counted.
    const quint64 before = versionKeyCount();
    checker.check();
    ASSERT_TRUE(waitForCheck(checker, 300000));
    const quint64 keys = versionKeyCount() - before;
    ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable) << checker.error().toStdString();
    ASSERT_EQ(checker.history().size(), releases.size());
    // One key per release and a few for the decision: linear in the releases.
    EXPECT_LE(keys, quint64(releases.size()) + 32) << keys << " keys for " << releases.size() << " releases";
    const QStringList versions = versionsOf(checker);
    // Duplicates make the order non-increasing rather than strict, so only a later key that is
    // greater fails.
    for (qsizetype i = 1; i < versions.size(); ++i)
        ASSERT_FALSE(versionToByteArray(versions[i - 1]) < versionToByteArray(versions[i])) << i;
}

TEST_F(UpdateCheckerTest, ChunkedFeedsAreBoundedByTheBytesReceived)
{
    // No Content-Length to go by: far more than the limit is offered, the limit holds on what
    // arrives, and the network layer stops reading once the checker stops taking bytes.
    constexpr qint64 offered = qint64(256) << 20;
    // 256 MiB of blanks, generated in 64 KiB chunks, with no Content-Length.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       QJsonObject{{QStringLiteral("generate"), double(offered)}, {QStringLiteral("chunked"), true},
                                   {QStringLiteral("chunk_size"), 65536}});
    UpdateChecker checker(feedUrl(), nullptr);
    checker.setIgnoreNetworkError(true);
    checker.check();
    // The main thread is busy (as when the window is drawing): the checker takes no bytes while
    // the network layer's thread goes on. Unbounded, that thread takes what the server sends,
    // half of it well within the time; bounded by its read buffer it stops, and the server with
    // it once the socket buffers are full (some tens of MiB on loopback at most).
    ASSERT_TRUE(waits::until([] { return !g_server->requests(QStringLiteral("GET")).isEmpty(); }));
    // msleep blocks this thread without running Qt events, so the checker takes no bytes
    // meanwhile; the loop ends after 10 s (scaled) or once the server reports half the offer sent.
    QDeadlineTimer busy(10000 * waits::kScale);
    while (g_server->chunkedProgress() < offered / 2 && !busy.hasExpired())
        QThread::msleep(20);
    // The event loop runs again, and the check ends at the limit with the reply's own message.
    ASSERT_TRUE(waitForCheck(checker));
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    EXPECT_EQ(checker.error(), QStringLiteral("Can't check for update: the reply is larger than the allowed size"));
    ASSERT_TRUE(waits::until([] { return !g_server->chunkedSends().isEmpty(); }));
    const QJsonObject sent = g_server->chunkedSends().first();
    std::cout << "server wrote " << sent.value(QStringLiteral("sent")).toDouble() << " bytes of " << offered << '\n';
    // The server stopped before the end with less than half sent, so reading stalled on the client
    // side.
    EXPECT_FALSE(sent.value(QStringLiteral("complete")).toBool());
    EXPECT_LT(sent.value(QStringLiteral("sent")).toDouble(), double(offered) / 2);
}

// A server that sends a byte now and then never meets the transfer time-out; the deadline ends
// the request all the same, for the feed as for the installer.
TEST_F(UpdateCheckerTest, TricklingRepliesEndAtTheirDeadline)
{
    // 4000 blanks, one every 0.2 seconds: 800 seconds in all, far beyond the three-second
    // deadline.
    const QJsonObject trickle{{QStringLiteral("body"), QString(4000, QLatin1Char(' '))},
                              {QStringLiteral("trickle_every"), 0.2}};
    const QString body = feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))});
    struct Case
    {
        const char *name;
        bool installer;
        QString error;
    };
    const QList<Case> cases = {
        {"feed", false, QStringLiteral("Can't check for update: the server did not complete the reply within 3 seconds")},
        {"installer", true, QStringLiteral("Can't get update: the server did not complete the reply within 3 seconds")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_server->setRoutes({});
        UpdateChecker checker(feedUrl(), nullptr);
        // The transfer timeout is set far above the deadline, so it cannot be what ends the
        // request.
        checker.setTransferTimeout(waits::ceiling(600000));
        // Both deadlines are three seconds, the figure the expected messages state.
        checker.setDeadlines(3000, 3000);
        if (c.installer) {
            // HEAD gives a size so the check offers the installer, and only the GET trickles.
            g_server->setRoute(QStringLiteral("HEAD /files/T.dmg"), QJsonObject{{QStringLiteral("length"), 4000}});
            g_server->setRoute(QStringLiteral("GET /files/T.dmg"), trickle);
            runCheck(checker, body);
            ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
            checker.download();
        } else {
            g_server->setRoute(QStringLiteral("/files/Tindrel.xml"), trickle);
            checker.check();
        }
        // Every ending state ends the wait, so a wrong outcome fails on the checks below rather
        // than on a time-out.
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error, UpdateChecker::UpToDate, UpdateChecker::InstallAvailable}));
        EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
        EXPECT_EQ(checker.error().toStdString(), c.error.toStdString());
        EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
    }
}

// Redirects that lead back to where they came from end with their own reason, for the feed as
// for the installer, and nothing of the redirect answers is kept.
TEST_F(UpdateCheckerTest, RedirectLoopsEndWithTheirReason)
{
    // Qt 6.4 sometimes loses the network objects of a chain of verified redirects that ends before
    // its last hop: under load a sanitized run then reports them as leaked at exit (an access
    // manager's worth, allocated inside QNetworkAccessManager::get and its HTTP thread, whatever
    // this program does with the reply). The chains run in a child whose exit is not leak-checked.
    if (!qEnvironmentVariableIsSet("TINDREL_REDIRECT_CHILD")) {
        runInChild("UpdateCheckerTest.RedirectLoopsEndWithTheirReason", "TINDREL_REDIRECT_CHILD", false);
        return;
    }
    // The feed redirects to its own path, a loop of one hop.
    const QJsonObject toFeed{{QStringLiteral("status"), 302},
                             {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("/files/Tindrel.xml")}}}};
    // ping and pong send the installer request back and forth between /files/T.dmg and
    // /files/pong.dmg, a loop of two hops.
    const QJsonObject ping{{QStringLiteral("status"), 302},
                           {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("/files/pong.dmg")}}}};
    const QJsonObject pong{{QStringLiteral("status"), 301},
                           {QStringLiteral("headers"), QJsonObject{{QStringLiteral("Location"), QStringLiteral("/files/T.dmg")}}}};
    const QString loop = QStringLiteral("the server redirected the request too many times");
    // The loop's reason is reported whether network errors are ignored or not.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "manual");
        g_server->setRoutes({{QStringLiteral("/files/Tindrel.xml"), toFeed}});
        UpdateChecker checker(feedUrl(), nullptr);
        checker.setIgnoreNetworkError(silent);
        checker.check();
        ASSERT_TRUE(waitForCheck(checker));
        EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
        EXPECT_EQ(checker.error().toStdString(), (QStringLiteral("Can't check for update: ") + loop).toStdString());
    }

    // HEAD has its own route, so sizing succeeds and only the GET loops.
    g_server->setRoutes({{QStringLiteral("GET /files/T.dmg"), ping}, {QStringLiteral("/files/pong.dmg"), pong},
                         {QStringLiteral("HEAD /files/T.dmg"), QJsonObject{{QStringLiteral("length"), 100}}}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    ASSERT_EQ(checker.currentState(), UpdateChecker::UpdateAvailable);
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error, UpdateChecker::InstallAvailable}));
    EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
    EXPECT_EQ(checker.error().toStdString(), (QStringLiteral("Can't get update: ") + loop).toStdString());
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(installerUrl(QStringLiteral("T.dmg"))), false)));
}

// The HEAD claims one of three sizes around the 32-bit boundary, with a 5000-byte installer
// already on disk for each.
TEST_F(UpdateCheckerTest, SizesBeyondThirtyTwoBitsAreRefused)
{
    const QByteArray image = installerBytes(5000);
    const QString url = installerUrl(QStringLiteral("T.dmg"));
    const QString body = feed({release(QStringLiteral("1.1"), url)});
    struct Case
    {
        qint64 claimed;
        int expected;
        QString action;
    };
    // 0x7fffffff = 2147483647 bytes, about 1.99999 GB, is kept and shown as "2.0 GB". 0x80000000
    // no longer fits a signed 32-bit int, reads as 0 and leaves the size out of the action text.
    const QList<Case> cases = {
        {0x7fffffffLL, 0x7fffffff, QStringLiteral("Download update (2.0 GB)")},
        {0x80000000LL, 0, QStringLiteral("Download update")},
        // Cut to 32 bits this would read 5000, the size of the installer on disk.
        {(qint64(1) << 32) + 5000, 0, QStringLiteral("Download update")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.claimed);
        // The installer's 5000 bytes are planted again before each check.
        const QString path = UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(url), true);
        ASSERT_TRUE(fixtures::writeFile(path, image));
        // JSON numbers are doubles, which hold integers exactly up to 2^53.
        g_server->setRoute(QStringLiteral("HEAD /files/T.dmg"), QJsonObject{{QStringLiteral("length"), double(c.claimed)}});
        UpdateChecker checker(feedUrl(), nullptr);
        QSignalSpy sized(&checker, &UpdateChecker::downloadSizeChanged);
        runCheck(checker, body);
        // The signal is awaited instead of expectedSize, since the expected size is 0 in two of
        // the cases.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sized.count() > 0; }, 30000));
        EXPECT_EQ(checker.expectedSize(), c.expected);
        EXPECT_EQ(checker.updateActionItem()->text(), c.action);
        // The installer on disk does not match any of these sizes: it is demoted, never reused.
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(fixtures::readFile(path + QStringLiteral(".part")), image);
        QFile::remove(path + QStringLiteral(".part"));
    }

    // A download claiming such a size is refused, and nothing of it is kept.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("l.dmg"), image)},
                                   {QStringLiteral("length"), double((qint64(1) << 32) + 5000)},
                                   {QStringLiteral("drop_after"), 5000}});
    // The GET claims 2^32 + 5000 bytes and sends the real 5000 before closing, so the claim alone
    // fails the download.
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, body);
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::Error, UpdateChecker::InstallAvailable}, 60000));
    EXPECT_EQ(checker.error(), QStringLiteral("Can't get update: the reply is larger than the allowed size"));
    EXPECT_TRUE(partFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(url), false)));
}

TEST_F(UpdateCheckerTest, ATruncatedInstallerIsNeverReportedComplete)
{
    // The file size limit applies to the whole process, so the body runs only in a child started
    // by the parent.
    if (!qEnvironmentVariableIsSet("TINDREL_FILE_SIZE_LIMIT_CHILD")) {
        runInChild("UpdateCheckerTest.ATruncatedInstallerIsNeverReportedComplete", "TINDREL_FILE_SIZE_LIMIT_CHILD");
        return;
    }
    // In the child: writes beyond the limit fail with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limits before the test, put back after each download.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    struct Case
    {
        int limit;
        int size;
        int pauseAfter; // the last bytes arrive on their own after a pause, so they are written small
    };
    // 102304 bytes with 100000 allowed, the last 2304 after a pause; 65537 bytes with 65536
    // allowed, one byte over; 300000 bytes with 100000 allowed, in one stream.
    for (const Case c : {Case{100000, 102304, 100000}, Case{65536, 65537, 65536}, Case{100000, 300000, 0}}) {
        SCOPED_TRACE(c.size);
        UpdateChecker::updateDir(false).removeRecursively();
        const QByteArray image = installerBytes(c.size);
        QJsonObject route{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("f.dmg"), image)}};
        if (c.pauseAfter > 0)
            route.insert(QStringLiteral("pause_after"), c.pauseAfter);
        g_server->setRoute(QStringLiteral("/files/T.dmg"), route);
        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return checker.expectedSize() == c.size; }, 30000));

        rlimit limited = original;
        // Only the soft limit changes, and a process may raise its soft limit back up to the hard
        // one.
        limited.rlim_cur = rlim_t(c.limit);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        checker.download();
        const bool ended = waitForState(checker, {UpdateChecker::Error, UpdateChecker::InstallAvailable}, 60000);
        // Restored before the ASSERT, so a failed wait does not leave the limit on for the rest of
        // the child.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
        ASSERT_TRUE(ended);

        EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
        const QString target = UpdateChecker::installerPath(QStringLiteral("1.1"), QUrl(installerUrl(QStringLiteral("T.dmg"))), false);
        // The message names the installer path, the file the bytes were meant for.
        EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't save the update to %1: ").arg(target)))
            << checker.error().toStdString();
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_TRUE(partFiles().isEmpty());
    }
}

TEST_F(UpdateCheckerTest, ACheckDuringADownloadLeavesItAlone)
{
    const QByteArray first = installerBytes(150000, 'a');
    const QByteArray second = installerBytes(90000, 'n');
    g_server->setRoute(QStringLiteral("HEAD /files/T.dmg"), QJsonObject{{QStringLiteral("length"), first.size()}});
    // GET waits three seconds, so the download is still running when the feed changes.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("t1.dmg"), first)},
                                   {QStringLiteral("delay"), 3}});
    g_server->setRoute(QStringLiteral("/files/U.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("u2.dmg"), second)}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    checker.download();
    ASSERT_EQ(checker.currentState(), UpdateChecker::Downloading);

    // The feed moves on while the installer of 1.1 is still on its way.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       textReply(feed({release(QStringLiteral("1.2"), installerUrl(QStringLiteral("U.dmg")))})));
    // A check during Downloading leaves the state alone, and the download finishes with 1.1's
    // installer; 1.2's is not fetched.
    checker.check();
    EXPECT_EQ(checker.currentState(), UpdateChecker::Downloading);
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
    ASSERT_EQ(checker.currentState(), UpdateChecker::InstallAvailable) << checker.error().toStdString();

    const QString expected = UpdateChecker::updateDir(false).absolutePath() + QStringLiteral("/1.1/T.dmg");
    EXPECT_EQ(checker.installerFile(), expected);
    EXPECT_EQ(fixtures::readFile(expected), first);
    EXPECT_FALSE(QFileInfo::exists(UpdateChecker::updateDir(false).filePath(QStringLiteral("1.2"))));
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(g_server->requests(QStringLiteral("GET"), QStringLiteral("/files/U.dmg")).size(), 0);

    // Once it is over, checks run again.
    checker.check();
    // Once the download is over a new check runs and finds 1.2.
    ASSERT_TRUE(waitForCheck(checker, 60000));
    EXPECT_EQ(checker.latestVersion(), QStringLiteral("1.2"));
}

// Links planted below the update folder must make the download fail or be replaced, and must never
// lead it to write, create or remove anything outside.
TEST_F(UpdateCheckerTest, LinksBelowTheUpdateFolderAreNeverFollowed)
{
    const QByteArray image = installerBytes(30000, 'q');
    g_server->setRoute(QStringLiteral("/files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("q.dmg"), image)}});
    const QString body = feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))});
    const QString update = UpdateChecker::updateDir(false).absolutePath();

    struct Case
    {
        const char *name;
        QString link;   // planted below the update folder
        bool toFolder;  // the link points to a folder, else to a file
        bool refused;   // the download is refused, else it completes beside the link
    };
    // Folder links point to an empty outside folder and file links to a file of the installer's
    // size. Links on the update folder, the version folder or the part file make the download
    // fail; a link where the installer goes is replaced by the real file.
    const QList<Case> cases = {
        {"the update folder", update, true, true},
        {"the version folder", update + QStringLiteral("/1.1"), true, true},
        {"the part file", update + QStringLiteral("/1.1/T.dmg.part"), false, true},
        // A link never counts as an installer, even of the right size; the download replaces it.
        {"the installer", update + QStringLiteral("/1.1/T.dmg"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A link left as the update folder by the previous case is removed with QFile::remove,
        // which deletes the link itself; a real folder is emptied.
        QFileInfo info(update);
        if (info.isSymLink())
            QFile::remove(update);
        else
            QDir(update).removeRecursively();
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("precious"));
        // The file pointed to has the installer's size, so a followed link would pass for it.
        ASSERT_TRUE(fixtures::writeFile(victim, QByteArray(image.size(), 'p')));
        // Creates the link's parent, which for the deeper cases lies inside the update folder.
        QDir().mkpath(QFileInfo(c.link).absolutePath());
        ASSERT_TRUE(QFile::link(c.toFolder ? outside.path() : victim, c.link));

        UpdateChecker checker(feedUrl(), nullptr);
        runCheck(checker, body);
        ASSERT_TRUE(QTest::qWaitFor([&] { return checker.expectedSize() == image.size(); }, 30000));
        checker.download();
        ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
        if (c.refused) {
            EXPECT_EQ(checker.currentState(), UpdateChecker::Error);
            EXPECT_TRUE(checker.error().startsWith(QStringLiteral("Can't open file: "))) << checker.error().toStdString();
        } else {
            ASSERT_EQ(checker.currentState(), UpdateChecker::InstallAvailable) << checker.error().toStdString();
            EXPECT_FALSE(QFileInfo(checker.installerFile()).isSymLink());
            EXPECT_EQ(fixtures::readFile(checker.installerFile()), image);
        }
        // Nothing outside was written, created or removed.
        EXPECT_EQ(fixtures::readFile(victim), QByteArray(image.size(), 'p'));
        // The outside folder still holds only the one file placed there.
        EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("precious")});
        // In each refused case the planted link is still in place.
        EXPECT_TRUE(QFileInfo(c.link).isSymLink() || !c.refused);
    }

    // The clean-up at each check does not empty folders behind a linked update folder.
    QDir(update).removeRecursively();
    // The update folder itself now becomes a link to an outside folder holding 0.5/keep.txt.
    QFile::remove(update);
    QTemporaryDir outside;
    QDir(outside.path()).mkdir(QStringLiteral("0.5"));
    ASSERT_TRUE(fixtures::writeFile(outside.filePath(QStringLiteral("0.5/keep.txt")), "precious"));
    QDir().mkpath(QFileInfo(update).absolutePath());
    ASSERT_TRUE(QFile::link(outside.path(), update));
    // 0.5 is below the running 1.0, yet its file survives, since removal does not reach through
    // the linked update folder.
    UpdateChecker::removeOldVersionFiles();
    EXPECT_EQ(fixtures::readFile(outside.filePath(QStringLiteral("0.5/keep.txt"))), QByteArray("precious"));
    // The link is removed, so later tests get a plain update folder.
    QFile::remove(update);
}

TEST_F(UpdateCheckerTest, ADownloadReplacedWhileRunningLeavesNoPart)
{
    const QByteArray first = installerBytes(200000, 'c');
    // 70000 bytes followed by five seconds of silence keep the first download running.
    g_server->setRoute(QStringLiteral("GET /files/T.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("r1.dmg"), first)},
                                   {QStringLiteral("stall_after"), 70000}, {QStringLiteral("stall_seconds"), 5}});
    g_server->setRoute(QStringLiteral("/files/U.dmg"),
                       QJsonObject{{QStringLiteral("file"), g_server->writeFile(QStringLiteral("r2.dmg"), installerBytes(9000, 'u'))}});
    UpdateChecker checker(feedUrl(), nullptr);
    runCheck(checker, feed({release(QStringLiteral("1.1"), installerUrl(QStringLiteral("T.dmg")))}));
    checker.download();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.receivedSize() >= 70000; }, 30000));
    ASSERT_EQ(partFiles().size(), 1);

    // A check and a new download while the first is still running: whatever the first one
    // becomes, its ".part" file does not outlive it.
    g_server->setRoute(QStringLiteral("/files/Tindrel.xml"),
                       textReply(feed({release(QStringLiteral("1.2"), installerUrl(QStringLiteral("U.dmg")))})));
    // The new feed offers 1.2; the wait is only for the check to leave Checking, whatever state it
    // reaches.
    checker.check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.currentState() != UpdateChecker::Checking; }, 30000));
    // download() is called again while the first transfer may still be stalled.
    checker.download();
    ASSERT_TRUE(waitForState(checker, {UpdateChecker::InstallAvailable, UpdateChecker::Error}, 60000));
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(QLatin1Char(' ')).toStdString();
}

} // namespace
