/*
 * Exercises AppTracker against a plain-HTTP loopback server that records every request. Events
 * tracked before the outside-address look-up ends are held, then posted one per request as compact
 * JSON to /mp/collect, with the address as ip_override when a service gave one. The suite starts
 * the server once in g_server. SetUp replaces all its routes with a single 204 answer for the
 * collection path and clears its request log, so each test sees only its own requests and adds any
 * IP-service routes it needs. Tests wait by polling the log through posts() and waitForPosts, or
 * by spying on quitTracked. RecordingManager records the order in which posts are handed to the
 * network layer, and captureMessage keeps every Qt message logged during a run.
 */
#include "Fixtures.h"
#include "Waits.h"
#include "LoopbackServer.h"

#include "platform/SystemVersion.h"
#include "update/AppTracker.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

// Plain HTTP, so the tracker's posts and IP look-ups use loopback URLs without TLS; created once
// per suite and shared by every test in it.
loopback::Server *g_server = nullptr;

// Holds '&' and '=', which would split the query into other items if they were sent unencoded; it
// is also looked for in every logged message.
const QString Secret = QStringLiteral("s3cr3t&api=x_22chars_!");
const QString Measurement = QStringLiteral("G-TESTID0001");

// Records the order in which the tracker hands its posts to the network layer; the server may
// see them in another order, since they travel on parallel connections.
class RecordingManager : public QNetworkAccessManager
{
public:
    // Event names in the order createRequest received the posts; a body without an event name adds
    // an empty string.
    QStringList posted;

protected:
    // Called by the access manager for every request it sends; only posts with a body are
    // inspected, and every request is passed on unchanged.
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        if (op == PostOperation && data) {
            // peek reads up to 1 MiB (1 << 20 bytes) without consuming it, so the base class still
            // sends the whole body.
            const QJsonObject body = QJsonDocument::fromJson(data->peek(1 << 20)).object();
            posted << body.value(QStringLiteral("events")).toArray().at(0).toObject().value(QStringLiteral("name")).toString();
        }
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

QStringList g_messages;
// Installed with qInstallMessageHandler; type and context are ignored, so messages of every level,
// debug included, are kept.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages.append(message);
}

class AppTrackerTest : public ::testing::Test
{
protected:
    // python3 must be on the path; without it every test of the suite fails at setup with the
    // reason start() gives.
    static void SetUpTestSuite()
    {
        fixtures::useTemporaryHome();
        g_server = new loopback::Server(false);
        QString error;
        ASSERT_TRUE(g_server->start(&error)) << error.toStdString();
    }

    // The server's destructor kills its python process and waits for it to end.
    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }

    void SetUp() override
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        // The tests expect this full version text in device.operating_system_version.
        platform::setSystemVersionOverride(platform::SystemVersion{14, 5, QStringLiteral("14.5.1")});
        // setRoutes replaces every route, so IP-service routes set by an earlier test are gone and
        // only the collection path answers, with 204.
        g_server->setRoutes({{QStringLiteral("POST /mp/collect"), QJsonObject{{QStringLiteral("status"), 204}}}});
        g_server->clearRequests();
    }

    // The override applies to the whole process, so it is cleared for whatever runs next.
    void TearDown() override { platform::setSystemVersionOverride(std::nullopt); }

    // A tracker that posts to the loopback server, asking the given IP services.
    std::unique_ptr<AppTracker> makeTracker(const QList<QUrl> &ipServices)
    {
        auto tracker = std::make_unique<AppTracker>();
        // The server's root: posts arrive at /mp/collect with a query, so the tracker adds that
        // path itself.
        tracker->setCollectionUrl(g_server->url(QString()));
        tracker->setIpServices(ipServices);
        // A version-4 UUID in lower case, the form isProperUuid accepts below.
        tracker->setClientId(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        tracker->setAppName(QStringLiteral("Tindrel"));
        tracker->setAppVersion(QStringLiteral("1.0"));
        tracker->setMeasurementId(Measurement);
        tracker->setApiSecret(Secret);
        return tracker;
    }

    // Matches on a path prefix, so posts are found with their query string attached.
    static QList<QJsonObject> posts() { return g_server->requests(QStringLiteral("POST"), QStringLiteral("/mp/collect")); }

    static bool waitForPosts(int count, int timeoutMs = waits::kCeilingMs)
    {
        // qWaitFor runs the event loop while polling, so the tracker's replies are handled
        // meanwhile; false on time-out.
        return QTest::qWaitFor([count] { return posts().size() >= count; }, timeoutMs);
    }

    static QJsonObject bodyOf(const QJsonObject &request)
    {
        // The server logs each body as text, so the JSON is parsed again here.
        return QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8()).object();
    }

    static QJsonObject eventOf(const QJsonObject &request)
    {
        // Only the first event is read; each post carries exactly one, as the ordering test
        // checks.
        return bodyOf(request).value(QStringLiteral("events")).toArray().at(0).toObject();
    }
};

// The static helpers need neither the server nor a tracker.
TEST(AppTrackerStatic, NamesCodesAndIds)
{
    EXPECT_EQ(AppTracker::eventName(AppTracker::AppStart), QStringLiteral("app_start"));
    EXPECT_EQ(AppTracker::eventName(AppTracker::AppQuorviaCode), QStringLiteral("app_quorvia_code"));
    EXPECT_EQ(AppTracker::eventName(AppTracker::AppFirstRun), QStringLiteral("app_first_run"));
    // The value 1 has no name and gives an empty string.
    EXPECT_EQ(AppTracker::eventName(AppTracker::TrackEvent(1)), QString());

    EXPECT_EQ(AppTracker::versionCode(QStringLiteral("1.0"), 3), 10000);
    EXPECT_EQ(AppTracker::versionCode(QStringLiteral("1.2.3.4"), 3), 10203);
    EXPECT_EQ(AppTracker::versionCode(QStringLiteral("2.x.7"), 3), 20007);
    EXPECT_EQ(AppTracker::versionCode(QStringLiteral("5"), 0), 5);

    // An empty label gives no params at all, so no empty label key reaches a post.
    EXPECT_TRUE(AppTracker::labelParams(QString()).isEmpty());
    EXPECT_EQ(AppTracker::labelParams(QStringLiteral("0.9")).value(QStringLiteral("label")).toString(), QStringLiteral("0.9"));

    const QString id = AppTracker::generateUUID();
    // 32 hex digits and four hyphens, without braces.
    EXPECT_EQ(id.size(), 36);
    EXPECT_FALSE(id.contains(QLatin1Char('{')));
    EXPECT_TRUE(AppTracker::isProperUuid(id));
    // Upper case is accepted as well.
    EXPECT_TRUE(AppTracker::isProperUuid(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
    EXPECT_FALSE(AppTracker::isProperUuid(QStringLiteral("0f8fad5b-d9cb-169f-a165-70867728950e"))); // version 1
    EXPECT_FALSE(AppTracker::isProperUuid(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}")));
}

// Two IP services are set up, and the first answers 500 with an address in its body, which must
// not be used.
TEST_F(AppTrackerTest, EventsWaitForTheIpAndGoOutInOrderWithTheirFields)
{
    g_server->setRoute(QStringLiteral("/ip-broken"), QJsonObject{{QStringLiteral("status"), 500}, {QStringLiteral("body"), QStringLiteral("1.2.3.4")}});
    g_server->setRoute(QStringLiteral("/ip"), QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7\n")}});
    auto tracker = makeTracker({g_server->url(QStringLiteral("/ip-broken")), g_server->url(QStringLiteral("/ip"))});
    RecordingManager manager;
    // The tracker sends through the recording manager instead of its own.
    tracker->setNetworkAccessManager(&manager);

    // The label passed with AppStart does not reach the post: the params checked below have no
    // label key.
    tracker->track(AppTracker::AppStart, QStringLiteral("ignored label"));
    tracker->track(AppTracker::AppFirstRun);
    // Both events wait for the look-up, so neither has gone out yet.
    EXPECT_EQ(tracker->pendingCount(), 2);
    ASSERT_TRUE(waitForPosts(2));
    // Tracked after the look-up is over, this event goes out without a second look-up, since only
    // two GETs are logged.
    tracker->track(AppTracker::AppUpdated, QStringLiteral("0.9"));
    ASSERT_TRUE(waitForPosts(3));

    // The failing first service was asked before the second.
    const auto gets = g_server->requests(QStringLiteral("GET"));
    // The first service failed, so the second was asked; one look-up served all three events.
    ASSERT_EQ(gets.size(), 2);
    EXPECT_EQ(gets[0].value(QStringLiteral("path")).toString(), QStringLiteral("/ip-broken"));
    EXPECT_EQ(gets[1].value(QStringLiteral("path")).toString(), QStringLiteral("/ip"));

    const QStringList expected{QStringLiteral("app_start"), QStringLiteral("app_first_run"), QStringLiteral("app_updated")};
    // The posts were handed to the network layer in the order they were tracked.
    EXPECT_EQ(manager.posted, expected);
    auto sent = posts();
    ASSERT_EQ(sent.size(), 3);
    // The server may log the posts in another order, so they are sorted by the expected order
    // before indexing.
    std::sort(sent.begin(), sent.end(), [&](const QJsonObject &a, const QJsonObject &b) {
        return expected.indexOf(eventOf(a).value(QStringLiteral("name")).toString())
               < expected.indexOf(eventOf(b).value(QStringLiteral("name")).toString());
    });
    EXPECT_EQ(eventOf(sent[2]).value(QStringLiteral("name")).toString(), QStringLiteral("app_updated"));

    const QJsonObject first = sent[0];
    const QUrlQuery query(QUrl(first.value(QStringLiteral("path")).toString()).query());
    EXPECT_EQ(QUrl(first.value(QStringLiteral("path")).toString()).path(), QStringLiteral("/mp/collect"));
    // Fully decoded, the query equals these two pairs in this order, with Secret's '&' and '='
    // intact.
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded),
              (QList<QPair<QString, QString>>{{QStringLiteral("measurement_id"), Measurement}, {QStringLiteral("api_secret"), Secret}}));
    const QJsonObject headers = first.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(headers.value(QStringLiteral("content-type")).toString(), QStringLiteral("application/json"));
    // A fixed desktop browser agent, compared whole.
    EXPECT_EQ(headers.value(QStringLiteral("user-agent")).toString(),
              QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"));
    EXPECT_FALSE(first.value(QStringLiteral("body")).toString().contains(QLatin1Char('\n'))); // compact

    const QJsonObject body = bodyOf(first);
    EXPECT_EQ(body.value(QStringLiteral("client_id")).toString(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(body.value(QStringLiteral("ip_override")).toString(), QStringLiteral("203.0.113.7"));
    const QJsonObject device = body.value(QStringLiteral("device")).toObject();
    EXPECT_EQ(device.value(QStringLiteral("category")).toString(), QStringLiteral("desktop"));
    EXPECT_EQ(device.value(QStringLiteral("operating_system")).toString(), QStringLiteral("Linux"));
    // The full version text of the override, not only its major and minor numbers.
    EXPECT_EQ(device.value(QStringLiteral("operating_system_version")).toString(), QStringLiteral("14.5.1"));
    EXPECT_EQ(body.value(QStringLiteral("events")).toArray().size(), 1);

    const QJsonObject params = eventOf(first).value(QStringLiteral("params")).toObject();
    EXPECT_EQ(params.value(QStringLiteral("session_id")).toString(), tracker->sessionIdText());
    // A fixed 100 ms of engagement is sent with the event.
    EXPECT_EQ(params.value(QStringLiteral("engagement_time_msec")).toInt(), 100);
    EXPECT_EQ(params.value(QStringLiteral("app_version")).toString(), QStringLiteral("1.0"));
    // 10000 is versionCode("1.0", 3), as worked out in NamesCodesAndIds.
    EXPECT_EQ(params.value(QStringLiteral("app_version_code")).toInt(), 10000);
    EXPECT_EQ(params.value(QStringLiteral("os")).toString(), QStringLiteral("X11; Linux x86_64"));
    EXPECT_FALSE(params.contains(QStringLiteral("label")));
    // No app_build param is sent.
    EXPECT_FALSE(params.contains(QStringLiteral("app_build")));

    EXPECT_EQ(eventOf(sent[2]).value(QStringLiteral("params")).toObject().value(QStringLiteral("label")).toString(),
              QStringLiteral("0.9"));
}

// In each case both services fail, each in its own way; the event then goes out without
// ip_override and the look-up counts as over.
TEST_F(AppTrackerTest, UnreachableOrHostileIpServicesSendWithoutAddress)
{
    struct Case
    {
        const char *name;
        QJsonObject first;
        QJsonObject second;
    };
    // The cases are markup, and an address followed by other text. Then 5000 digits, and a reply
    // that claims 100000 bytes but sends only the 11 of its address before closing. Last come
    // chunked bodies whose leading address is followed by 4000 blanks in 100-byte pieces, or by
    // 300 newlines in a single 1000-byte chunk.
    const QList<Case> cases = {
        {"not addresses", QJsonObject{{QStringLiteral("body"), QStringLiteral("<html>hello</html>")}},
         QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7 extra")}}},
        {"too long", QJsonObject{{QStringLiteral("body"), QString(5000, QLatin1Char('1'))}},
         QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7")}, {QStringLiteral("length"), 100000}, {QStringLiteral("drop_after"), 11}}},
        // Without a Content-Length the limit holds on the bytes received: an address followed by
        // more than the limit of blanks is no answer, although its first bytes would read as one.
        {"too long and chunked",
         QJsonObject{{QStringLiteral("body"), QStringLiteral("203.0.113.7") + QString(4000, QLatin1Char(' '))},
                     {QStringLiteral("chunked"), true}, {QStringLiteral("chunk_size"), 100}},
         QJsonObject{{QStringLiteral("body"), QStringLiteral("198.51.100.9") + QString(300, QLatin1Char('\n'))},
                     {QStringLiteral("chunked"), true}, {QStringLiteral("chunk_size"), 1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty log, so posts()[0] is its own post.
        g_server->clearRequests();
        g_server->setRoute(QStringLiteral("/a"), c.first);
        g_server->setRoute(QStringLiteral("/b"), c.second);
        auto tracker = makeTracker({g_server->url(QStringLiteral("/a")), g_server->url(QStringLiteral("/b"))});
        tracker->track(AppTracker::AppStart);
        ASSERT_TRUE(waitForPosts(1));
        EXPECT_FALSE(bodyOf(posts()[0]).contains(QStringLiteral("ip_override")));
        // The look-up is over even though no address was found.
        EXPECT_TRUE(tracker->ipLookupOver());
    }

    // Nothing listens at all.
    g_server->clearRequests();
    // Port 9 on loopback, so both connections are refused.
    auto tracker = makeTracker({loopback::closedPortUrl(QStringLiteral("/a")), loopback::closedPortUrl(QStringLiteral("/b"))});
    tracker->track(AppTracker::AppStart);
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_FALSE(bodyOf(posts()[0]).contains(QStringLiteral("ip_override")));

    // Once the look-up is over, events go out at once.
    tracker->track(AppTracker::AppReddit);
    // Nothing is held once the look-up is over, so the event leaves at once.
    EXPECT_EQ(tracker->pendingCount(), 0);
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(eventOf(posts()[1]).value(QStringLiteral("name")).toString(), QStringLiteral("app_reddit"));
}

// A look-up whose services never answer in time still ends by its overall limit; the quit event is
// then posted and reported through quitTracked.
TEST_F(AppTrackerTest, HangingServicesEndTheLookupWithinItsLimitAndQuitIsTracked)
{
    // The services answer, and their requests time out, only after the test's own ceiling.
    g_server->setRoute(QStringLiteral("/hang"), QJsonObject{{QStringLiteral("delay"), 2 * waits::kCeilingMs / 1000},
                                                            {QStringLiteral("body"), QStringLiteral("203.0.113.9")}});
    // Both services use the same hanging route; each would answer only after twice the test's
    // ceiling.
    auto tracker = makeTracker({g_server->url(QStringLiteral("/hang")), g_server->url(QStringLiteral("/hang"))});
    tracker->setIpLookupTimeouts(2 * waits::kCeilingMs, 1500); // the whole look-up is cut short
    // The spy exists before track, so no quitTracked emission is missed.
    QSignalSpy quits(tracker.get(), &AppTracker::quitTracked);
    // Due before the look-up's limit: the event waits for the look-up at first.
    bool waited = false;
    // The timer fires only while an event loop runs, here the one quits.wait starts; the tracker
    // is its context object.
    QTimer::singleShot(1000, Qt::PreciseTimer, tracker.get(), [&waited] { waited = true; });
    tracker->track(AppTracker::AppQuit);
    // This wait is shorter than the services' delay, so only the look-up's overall limit can have
    // ended it.
    ASSERT_TRUE(quits.wait(waits::kCeilingMs));
    // quitTracked came after the one-second timer, so the event did not go out at once.
    EXPECT_TRUE(waited);
    ASSERT_EQ(posts().size(), 1);
    EXPECT_EQ(eventOf(posts()[0]).value(QStringLiteral("name")).toString(), QStringLiteral("app_quit"));
    EXPECT_FALSE(bodyOf(posts()[0]).contains(QStringLiteral("ip_override")));

    // A collection service that fails still ends the tracked quit.
    g_server->setRoute(QStringLiteral("POST /mp/collect"), QJsonObject{{QStringLiteral("status"), 500}});
    tracker->track(AppTracker::AppQuit);
    ASSERT_TRUE(quits.wait(waits::kCeilingMs));
    // The spy counts both quits, the earlier one and this one.
    EXPECT_EQ(quits.count(), 2);
}

// For each missing identifier, track holds nothing and starts no look-up.
TEST_F(AppTrackerTest, NothingIsSentWithoutIdentifiersAndSecretsAreNeverLogged)
{
    for (int missing = 0; missing < 3; ++missing) {
        auto tracker = makeTracker({});
        // missing 0, 1 and 2 empty the measurement id, the API secret and the client id in turn.
        if (missing == 0)
            tracker->setMeasurementId(QString());
        if (missing == 1)
            tracker->setApiSecret(QString());
        if (missing == 2)
            tracker->setClientId(QString());
        tracker->track(AppTracker::AppStart);
        EXPECT_EQ(tracker->pendingCount(), 0);
        // The look-up never started, so it is not over either.
        EXPECT_FALSE(tracker->ipLookupOver());
    }
    // With an empty application version nothing goes out either, although makeTracker sets the app
    // version on the tracker; the version is restored right after.
    QCoreApplication::setApplicationVersion(QString());
    makeTracker({})->track(AppTracker::AppStart);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    // 300 ms for anything queued to reach the server.
    QTest::qWait(300);
    EXPECT_TRUE(posts().isEmpty());
    // The log holds no request of any kind, GET included.
    EXPECT_TRUE(g_server->requests().isEmpty());

    // Every message of a full run, debug included, leaves the identifiers out.
    g_messages.clear();
    // The previous handler is kept and put back once the run is over.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    {
        // The look-up fails on a closed port and the first post goes out; then the collection URL
        // is closed too, so the quit's post fails.
        auto tracker = makeTracker({loopback::closedPortUrl(QStringLiteral("/a"))});
        tracker->track(AppTracker::AppStart);
        ASSERT_TRUE(waitForPosts(1));
        tracker->setCollectionUrl(loopback::closedPortUrl(QString()));
        tracker->track(AppTracker::AppQuit);
        // The spy is made after track, so quitTracked must be emitted later from the event loop
        // for this wait to see it.
        QSignalSpy quits(tracker.get(), &AppTracker::quitTracked);
        ASSERT_TRUE(quits.wait(waits::kCeilingMs));
    }
    qInstallMessageHandler(previous);
    for (const QString &message : std::as_const(g_messages)) {
        EXPECT_FALSE(message.contains(Secret)) << message.toStdString();
        EXPECT_FALSE(message.contains(Measurement)) << message.toStdString();
    }
}

// The slow service answers after one second.
TEST_F(AppTrackerTest, OutsideAddressesAndDiscardedLookups)
{
    g_server->setRoute(QStringLiteral("/slow"), QJsonObject{{QStringLiteral("delay"), 1}, {QStringLiteral("body"), QStringLiteral("198.51.100.1")}});
    auto tracker = makeTracker({g_server->url(QStringLiteral("/slow"))});
    tracker->track(AppTracker::AppStart);
    tracker->discardPending(); // the running look-up and its queue are dropped
    EXPECT_EQ(tracker->pendingCount(), 0);
    // 1.5 seconds, past the slow answer: it is ignored, so the look-up is still not over and
    // nothing was posted.
    QTest::qWait(1500);
    EXPECT_FALSE(tracker->ipLookupOver());
    EXPECT_TRUE(posts().isEmpty());

    tracker->track(AppTracker::AppTwitter);
    // resolveIp ends the look-up with an address given by hand, and an IPv6 address is taken as it
    // is.
    tracker->resolveIp(QStringLiteral("2001:db8::1"));
    tracker->resolveIp(QStringLiteral("192.0.2.1")); // too late: the look-up is over
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(bodyOf(posts()[0]).value(QStringLiteral("ip_override")).toString(), QStringLiteral("2001:db8::1"));

    tracker->setIpOverride(QStringLiteral("192.0.2.2"));
    // trackWithoutIp leaves out ip_override even with an override set, and a session_id passed in
    // replaces the tracker's own.
    tracker->trackWithoutIp(QStringLiteral("custom"), {{QStringLiteral("session_id"), QStringLiteral("mine")}});
    ASSERT_TRUE(waitForPosts(2));
    const QJsonObject second = bodyOf(posts()[1]);
    EXPECT_FALSE(second.contains(QStringLiteral("ip_override")));
    EXPECT_EQ(eventOf(posts()[1]).value(QStringLiteral("params")).toObject().value(QStringLiteral("session_id")).toString(),
              QStringLiteral("mine"));
}

} // namespace
