// The controller's side of updates and usage events: what it gives the updater and the tracker,
// the events of a start, the tracked quit, the links and the manual update check. Events go to a
// loopback collection service; their order is taken where the tracker hands them to the network.

#include "../update/LoopbackServer.h"
#include "Fixtures.h"
#include "Waits.h"

#include "app/ApplicationViewer.h"
#include "update/AppTracker.h"
#include "update/DownloadDialog.h"
#include "update/UpdateChecker.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

loopback::Server *g_server = nullptr;

struct Event
{
    QString name;
    QString label;
    QString clientId;
};

// Records every event the tracker posts, in the order it posts them.
class RecordingManager : public QNetworkAccessManager
{
public:
    QList<Event> posted;
    // Every request made through it, posts of events and look-ups of the address alike.
    int requests = 0;

    QStringList names() const
    {
        QStringList list;
        for (const Event &event : posted)
            list << event.name;
        return list;
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        ++requests;
        if (op == PostOperation && data) {
            const QJsonObject body = QJsonDocument::fromJson(data->peek(1 << 20)).object();
            const QJsonObject event = body.value(QStringLiteral("events")).toArray().at(0).toObject();
            posted.append({event.value(QStringLiteral("name")).toString(),
                           event.value(QStringLiteral("params")).toObject().value(QStringLiteral("label")).toString(),
                           body.value(QStringLiteral("client_id")).toString()});
        }
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// Takes the links the controller opens instead of a browser.
class LinkCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// The updater's last check has its outcome: the windows it shows are shown by now.
bool checkEnded(const Updater *updater)
{
    const UpdateChecker::States state = updater->checker()->currentState();
    return state != UpdateChecker::Checking && state != UpdateChecker::Normal;
}

QList<QMessageBox *> visibleMessageBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

class UpdateHooksTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        fixtures::useTemporaryHome();
        g_server = new loopback::Server(false);
        QString error;
        ASSERT_TRUE(g_server->start(&error)) << error.toStdString();
    }

    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }

    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        QSettings settings;
        settings.clear();
        settings.setValue(QStringLiteral("services/analyticsUrl"), g_server->url(QString()).toString());
        settings.setValue(QStringLiteral("services/ipEchoServices"),
                          QStringList{g_server->url(QStringLiteral("/ip")).toString()});
        settings.setValue(QStringLiteral("analytics/measurementId"), QStringLiteral("G-TESTID0001"));
        settings.setValue(QStringLiteral("analytics/apiSecret"), QStringLiteral("abcdefghijklmnopqrstuv"));
        g_server->setRoutes({{QStringLiteral("POST /mp/collect"), QJsonObject{{QStringLiteral("status"), 204}}},
                             {QStringLiteral("GET /ip"), QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7")}}}});
        g_server->clearRequests();
    }

    void TearDown() override
    {
        for (QMessageBox *box : visibleMessageBoxes())
            box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static int collected() { return int(g_server->requests(QStringLiteral("POST"), QStringLiteral("/mp/collect")).size()); }

    // Waits until the service has received count events and every event the recorder saw posted:
    // an extra event posted by then is received too, and shows in the counts.
    static bool waitForCollected(const RecordingManager &recorder, int count)
    {
        return waits::until([&recorder, count] { return collected() >= std::max<int>(count, recorder.posted.size()); });
    }
};

TEST_F(UpdateHooksTest, FirstStartMakesAnIdAndSendsStartThenFirstRun)
{
    ApplicationViewer viewer;
    ASSERT_NE(viewer.tracker(), nullptr);
    ASSERT_NE(viewer.updater(), nullptr);
    EXPECT_EQ(viewer.tracker()->parent(), &viewer);
    EXPECT_EQ(viewer.updater()->parent(), &viewer);
    EXPECT_TRUE(viewer.isFirstRun());
    // Written at construction, before any event: a start that ends early is still not first again.
    const QString id = QSettings().value(QStringLiteral("id")).toString();
    EXPECT_TRUE(AppTracker::isProperUuid(id)) << id.toStdString();
    EXPECT_FALSE(id.contains(QLatin1Char('{')));

    RecordingManager recorder;
    viewer.tracker()->setNetworkAccessManager(&recorder);
    viewer.trackStart();
    EXPECT_EQ(QSettings().value(QStringLiteral("trackedVersion")).toString(), QStringLiteral("1.0"));
    ASSERT_TRUE(waitForCollected(recorder, 2));
    EXPECT_EQ(recorder.names(), (QStringList{"app_start", "app_first_run"}));
    for (const Event &event : recorder.posted) {
        EXPECT_EQ(event.clientId, id);
        EXPECT_TRUE(event.label.isEmpty());
    }
    EXPECT_EQ(collected(), 2);

    ApplicationViewer second;
    EXPECT_FALSE(second.isFirstRun());
    EXPECT_EQ(QSettings().value(QStringLiteral("id")).toString(), id);
}

TEST_F(UpdateHooksTest, StartAfterAnUpdateOrWithTheSameVersion)
{
    struct Case
    {
        QString trackedBefore;
        QStringList events;
        QString label;
    };
    const QList<Case> cases = {
        {QStringLiteral("0.9"), {"app_start", "app_updated"}, QStringLiteral("0.9")},
        {QStringLiteral("1.0"), {"app_start"}, {}},
        // Nothing tracked yet (an id from before version tracking): no update event.
        {QString(), {"app_start"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trackedBefore.toStdString());
        g_server->clearRequests();
        QSettings().setValue(QStringLiteral("id"), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        if (c.trackedBefore.isEmpty())
            QSettings().remove(QStringLiteral("trackedVersion"));
        else
            QSettings().setValue(QStringLiteral("trackedVersion"), c.trackedBefore);

        ApplicationViewer viewer;
        EXPECT_FALSE(viewer.isFirstRun());
        RecordingManager recorder;
        viewer.tracker()->setNetworkAccessManager(&recorder);
        viewer.trackStart();
        ASSERT_TRUE(waitForCollected(recorder, int(c.events.size())));
        EXPECT_EQ(recorder.names(), c.events);
        EXPECT_EQ(recorder.posted.last().label, c.label);
        EXPECT_EQ(collected(), c.events.size());
        EXPECT_EQ(QSettings().value(QStringLiteral("trackedVersion")).toString(), QStringLiteral("1.0"));
    }
}

TEST_F(UpdateHooksTest, QuitTwiceSendsOneQuitEventAndQuitsOnce)
{
    ApplicationViewer viewer;
    RecordingManager recorder;
    viewer.tracker()->setNetworkAccessManager(&recorder);
    QSignalSpy quits(qApp, &QCoreApplication::aboutToQuit);

    // The loop ends once the event has been sent.
    QTimer::singleShot(0, &viewer, [&viewer] {
        viewer.quitApp();
        viewer.quitApp();
    });
    QTimer safety;
    safety.setSingleShot(true);
    safety.setTimerType(Qt::PreciseTimer);
    QObject::connect(&safety, &QTimer::timeout, qApp, &QCoreApplication::quit);
    safety.start(waits::kCeilingMs);
    QCoreApplication::exec();
    EXPECT_TRUE(safety.isActive()) << "the quit never came";
    EXPECT_EQ(quits.count(), 1);
    EXPECT_EQ(recorder.names(), QStringList{"app_quit"});

    // The 1 s fallback that is still pending, and a third call, quit nothing more: this loop runs
    // until its own timer ends it, due after the fallback.
    QTimer::singleShot(0, &viewer, [&viewer] { viewer.quitApp(); });
    safety.start(2500);
    QCoreApplication::exec();
    EXPECT_FALSE(safety.isActive()) << "a second quit ended the loop";
    EXPECT_EQ(recorder.names(), QStringList{"app_quit"});
    ASSERT_TRUE(waitForCollected(recorder, 1));
    EXPECT_EQ(collected(), 1);
}

TEST_F(UpdateHooksTest, QuitWithoutNetworkEndsAfterOneSecond)
{
    // The collection service answers only after the safety timer: the fallback timer quits.
    g_server->setRoute(QStringLiteral("POST /mp/collect"),
                       QJsonObject{{QStringLiteral("status"), 204}, {QStringLiteral("delay"), 2 * waits::kCeilingMs / 1000}});
    ApplicationViewer viewer;
    viewer.tracker()->setIpOverride(QStringLiteral("203.0.113.7"));
    QTimer::singleShot(0, &viewer, [&viewer] { viewer.quitApp(); });
    // Due before the 1 s fallback: the quit waits for the event at first.
    bool waited = false;
    QTimer::singleShot(500, Qt::PreciseTimer, &viewer, [&waited] { waited = true; });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, qApp, &QCoreApplication::quit);
    safety.start(waits::kCeilingMs);
    QCoreApplication::exec();
    EXPECT_TRUE(safety.isActive());
    EXPECT_TRUE(waited);
}

TEST_F(UpdateHooksTest, QuitWithoutAnalyticsDoesNotWait)
{
    QSettings().remove(QStringLiteral("analytics/measurementId"));
    ApplicationViewer viewer;
    RecordingManager recorder;
    viewer.tracker()->setNetworkAccessManager(&recorder);
    // Started just before the quit and due before its 1 s fallback: Qt fires due timers in the
    // order they fall due, so this one fires first if the quit waits for the fallback.
    bool waited = false;
    QTimer::singleShot(0, &viewer, [&viewer, &waited] {
        QTimer::singleShot(500, Qt::PreciseTimer, &viewer, [&waited] { waited = true; });
        viewer.quitApp();
    });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, qApp, &QCoreApplication::quit);
    safety.start(waits::kCeilingMs);
    QCoreApplication::exec();
    EXPECT_TRUE(safety.isActive());
    EXPECT_FALSE(waited) << "the quit waited for its fallback";
    // Nothing was sent or looked up: the tracker makes its requests as it is called.
    EXPECT_EQ(recorder.requests, 0);
    EXPECT_EQ(collected(), 0);
}

TEST_F(UpdateHooksTest, LinksSendAtMostOneEventAndAlwaysOpen)
{
    ApplicationViewer viewer;
    RecordingManager recorder;
    viewer.tracker()->setNetworkAccessManager(&recorder);
    LinkCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");

    struct Case
    {
        QString url;
        QString event; // empty: none
    };
    const QList<Case> cases = {
        {viewer.redditUrl(), QStringLiteral("app_reddit")},
        {viewer.facebookUrl(), QStringLiteral("app_facebook")},
        {viewer.twitterUrl(), QStringLiteral("app_twitter")},
        {QStringLiteral("https://example.org/twitter/reddit"), QStringLiteral("app_reddit")},
        {QStringLiteral("https://example.org/facebook?via=twitter"), QStringLiteral("app_facebook")},
        {viewer.homeUrl(), {}},
        {QStringLiteral("https://example.org/page"), {}},
        // The tests are case-sensitive.
        {QStringLiteral("https://example.org/Reddit"), {}},
    };
    QStringList expectedEvents;
    QList<QUrl> expectedOpened;
    for (const Case &c : cases) {
        viewer.openUrl(c.url);
        if (!c.event.isEmpty())
            expectedEvents << c.event;
        expectedOpened << QUrl(c.url);
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(catcher.opened, expectedOpened);
    ASSERT_TRUE(waitForCollected(recorder, int(expectedEvents.size())));
    EXPECT_EQ(recorder.names(), expectedEvents);
    EXPECT_EQ(collected(), expectedEvents.size());
}

TEST_F(UpdateHooksTest, UpdaterGetsTheStoredCheckTimeAndChecksTwoSecondsAfterStart)
{
    const QDateTime stored = QDateTime::currentDateTime().addDays(-3);
    QSettings().setValue(QStringLiteral("lastCheckUpdate"), stored);
    ApplicationViewer viewer;
    Updater *updater = viewer.updater();
    EXPECT_TRUE(updater->isSilent());
    EXPECT_EQ(updater->lastCheckUpdate(), stored);

    QSignalSpy checks(updater, &Updater::checked);
    // Due after one second, before the check's two: no check yet when it fires.
    int checksAfterOneSecond = -1;
    QTimer::singleShot(1000, Qt::PreciseTimer, updater, [&] { checksAfterOneSecond = int(checks.count()); });
    ASSERT_TRUE(waits::until([&] { return checks.count() > 0; }));
    ASSERT_TRUE(waits::until([&] { return checksAfterOneSecond >= 0; }));
    EXPECT_EQ(checksAfterOneSecond, 0);
    EXPECT_GT(updater->lastCheckUpdate(), stored);
    // Each check's time is stored, for the next start.
    EXPECT_EQ(QSettings().value(QStringLiteral("lastCheckUpdate")).toDateTime(), updater->lastCheckUpdate());
    // The feed is unreachable; the timed check ends and says nothing.
    ASSERT_TRUE(waits::until([updater] { return checkEnded(updater); }));
    EXPECT_TRUE(visibleMessageBoxes().isEmpty());
}

TEST_F(UpdateHooksTest, AManualCheckShowsItsOutcomeAndLeavesTheUpdaterSilent)
{
    ApplicationViewer viewer;
    Updater *updater = viewer.updater();
    viewer.checkForUpdates();
    EXPECT_TRUE(updater->isSilent());
    // The feed is on a closed port: the manual check says so.
    ASSERT_TRUE(waits::until([] { return !visibleMessageBoxes().isEmpty(); }));
    EXPECT_EQ(visibleMessageBoxes().first()->windowTitle(), QStringLiteral("Failed to update"));
    for (QMessageBox *box : visibleMessageBoxes())
        box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The next timed check is silent again.
    QSignalSpy checks(updater, &Updater::checked);
    updater->check();
    EXPECT_EQ(checks.count(), 1);
    EXPECT_EQ(updater->currentInfoDialog(), nullptr);
    ASSERT_TRUE(waits::until([updater] { return checkEnded(updater); }));
    EXPECT_TRUE(visibleMessageBoxes().isEmpty());
}

} // namespace

#include "UpdateHooksTest.moc"
