/*
 * Sends named usage events as JSON posts to a collection endpoint. Each post carries the client
 * id, device details and shared parameters such as the session and app version. Until a public
 * address is settled, events queue while at most two echo services are asked for it. The queue is
 * flushed once a valid address arrives, the lookup runs out, or resolveIp or setIpOverride
 * supplies an address; later events go straight out. A generation counter lets discardPending
 * orphan a running lookup so that its timer and reply no longer act.
 */
#include "update/AppTracker.h"

#include "platform/SystemVersion.h"
#include "update/ServiceConfig.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

AppTracker::AppTracker(QObject *parent)
    : QObject(parent), collectionUrl(ServiceConfig::analyticsUrl()), ipServices(ServiceConfig::ipEchoServices())
{
    os = detectOS();
    detectPlatform(operatingSystem, operatingSystemVersion, platform);
    // The construction time in whole seconds since the epoch, so one session lasts as long as this
    // object.
    sessionId = QString::number(QDateTime::currentMSecsSinceEpoch() / 1000);
}

// The total limit is read when a lookup starts and the per-service limit at each request, so a
// change affects only what starts afterwards.
void AppTracker::setIpLookupTimeouts(int perServiceMs, int totalMs)
{
    ipRequestTimeoutMs = perServiceMs;
    ipLookupLimitMs = totalMs;
}

QString AppTracker::eventName(TrackEvent event)
{
    // An enum value outside these cases yields an empty name, which the callers treat as nothing
    // to send.
    switch (event) {
    case AppStart: return QStringLiteral("app_start");
    case AppQuit: return QStringLiteral("app_quit");
    case AppUpdated: return QStringLiteral("app_updated");
    case AppFacebook: return QStringLiteral("app_facebook");
    case AppTwitter: return QStringLiteral("app_twitter");
    case AppDonate: return QStringLiteral("app_donate");
    case AppQuorviaCode: return QStringLiteral("app_quorvia_code");
    case AppReddit: return QStringLiteral("app_reddit");
    case AppFirstRun: return QStringLiteral("app_first_run");
    }
    return {};
}

QVariantMap AppTracker::labelParams(const QString &label)
{
    if (label.isEmpty())
        return {};
    return {{QStringLiteral("label"), label}};
}

void AppTracker::track(TrackEvent event, const QString &label)
{
    // Only AppUpdated passes its label on; for every other event the label is dropped.
    track(event, event == AppUpdated ? labelParams(label) : QVariantMap());
}

void AppTracker::track(TrackEvent event, const QVariantMap &params)
{
    const QString name = eventName(event);
    if (!name.isEmpty())
        postTrackEvent(name, params);
}

void AppTracker::track(const QString &name, const QString &label)
{
    track(name, labelParams(label));
}

void AppTracker::track(const QString &name, const QVariantMap &params)
{
    if (!name.isEmpty())
        postTrackEvent(name, params);
}

void AppTracker::postTrackEvent(const QString &name, const QVariantMap &params)
{
    // Without an application version, measurement id, API secret and client id, the event is
    // dropped silently instead of queued.
    if (QCoreApplication::applicationVersion().isEmpty() || measurementId.isEmpty() || apiSecret.isEmpty()
        || clientId.isEmpty())
        return;
    if (ipResolved) {
        sendEvent(name, params, true);
        return;
    }
    // Events queue in order, and requestPublicIp starts a lookup only if none is running.
    pendingEvents.append({name, params});
    requestPublicIp();
}

void AppTracker::trackWithoutIp(const QString &name, const QVariantMap &params)
{
    // Sends at once, skipping both the queue and the configuration check done in postTrackEvent.
    sendEvent(name, params, false);
}

QString AppTracker::generateUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool AppTracker::isProperUuid(const QString &text)
{
    // Requires the version digit 4 at the start of the third group; the variant digit of the
    // fourth group is not checked.
    static const QRegularExpression uuid(
        QStringLiteral("^[\\dabcdef]{8}-[\\dabcdef]{4}-4[\\dabcdef]{3}-[\\dabcdef]{4}-[\\dabcdef]{12}$"),
        QRegularExpression::CaseInsensitiveOption);
    return uuid.match(text).hasMatch();
}

int AppTracker::versionCode(const QString &version, int parts)
{
    const QStringList items = version.split(QLatin1Char('.'));
    quint32 code = 0; // wraps like the 32-bit arithmetic it stands for
    // Each part takes two decimal digits: "1.2.3" with three parts gives (1 × 100 + 2) × 100 + 3 =
    // 10203. Missing or non-numeric parts count as 0, a parts value below 1 counts as 1, and a
    // part of 100 or more spills into the next place.
    for (int i = 0; i < qMax(parts, 1); ++i) {
        bool ok = false;
        const int n = i < items.size() ? items.at(i).toInt(&ok, 10) : 0;
        code = code * 100u + quint32(ok ? n : 0);
    }
    return int(code);
}

QString AppTracker::detectOS()
{
    const platform::SystemVersion version = platform::systemVersion();
    // The version is rebuilt as major.minor, so 22.04 is passed as 22.4; the Linux
    // userAgentPlatform ignores it.
    return platform::userAgentPlatform(QStringLiteral("%1.%2").arg(version.majorVersion).arg(version.minorVersion));
}

void AppTracker::detectPlatform(QString &operatingSystem, QString &version, QString &platformText)
{
    const platform::SystemVersion system = platform::systemVersion();
    operatingSystem = platform::systemName();
    version = system.productVersion.trimmed();
    if (version.isEmpty())
        version = QStringLiteral("%1.%2").arg(system.majorVersion).arg(system.minorVersion);
    platformText = platform::userAgentPlatform(version);
}

QNetworkAccessManager *AppTracker::networkManager()
{
    // A manager supplied from outside takes precedence; otherwise one is created on first need,
    // with this object as its parent.
    if (externalManager)
        return externalManager;
    if (!ownManager)
        ownManager = new QNetworkAccessManager(this);
    return ownManager;
}

void AppTracker::requestPublicIp()
{
    if (ipLookupRunning)
        return;
    ipLookupRunning = true;
    ipServiceIndex = 0;
    const int generation = ipGeneration;
    // This is the overall deadline: if no address has arrived by then, the queued events go out
    // without one. The captured generation makes a timer from a discarded lookup do nothing.
    QTimer::singleShot(ipLookupLimitMs, Qt::CoarseTimer, this, [this, generation] {
        if (generation != ipGeneration || ipResolved)
            return;
        ipOverride.clear();
        ipResolved = true;
        flushPending();
    });
    fetchNextIpService();
}

void AppTracker::fetchNextIpService()
{
    if (ipResolved)
        return;
    // Only the first two services are ever tried, even when more are configured; once none are
    // left, the lookup ends without an address.
    if (ipServiceIndex < 2 && ipServiceIndex < ipServices.size()) {
        QNetworkRequest request(ipServices.at(ipServiceIndex++));
        request.setTransferTimeout(ipRequestTimeoutMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = networkManager()->get(request);
        ipReply = reply;
        const int generation = ipGeneration;
        // An address is a few dozen bytes: a longer reply is no answer.
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
            if (received > MaxIpReplyBytes || total > MaxIpReplyBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, generation] { ipReplyFinished(reply, generation); });
        return;
    }
    ipOverride.clear();
    ipResolved = true;
    flushPending();
}

void AppTracker::ipReplyFinished(QNetworkReply *reply, int generation)
{
    reply->deleteLater();
    if (ipResolved || generation != ipGeneration)
        return;
    // The whole reply counts: one that arrived longer than the limit is no answer, whatever its first bytes say.
    const QByteArray data = reply->read(MaxIpReplyBytes + 1);
    const QString text = QString::fromLatin1(data).trimmed();
    QHostAddress address;
    // An error (including the abort for size), a body containing a space, or text that does not
    // parse as an IPv4 or IPv6 address moves on to the next service.
    if (reply->error() != QNetworkReply::NoError || data.size() > MaxIpReplyBytes || text.contains(QLatin1Char(' '))
        || !address.setAddress(text)) {
        fetchNextIpService();
        return;
    }
    ipOverride = text;
    ipResolved = true;
    flushPending();
}

void AppTracker::resolveIp(const QString &ip)
{
    // Ignored once the address is resolved, unlike setIpOverride, which always replaces it.
    if (ipResolved)
        return;
    ipOverride = ip;
    ipResolved = true;
    flushPending();
}

void AppTracker::setIpOverride(const QString &ip)
{
    const bool wasOver = ipResolved;
    ipOverride = ip;
    ipResolved = true;
    // Queued events are flushed only when this call is what resolves the lookup; an override set
    // afterwards changes only later events.
    if (!wasOver)
        flushPending();
}

void AppTracker::flushPending()
{
    // The queue is taken whole first, so the member is already empty while the events are being
    // sent.
    const auto events = std::exchange(pendingEvents, {});
    for (const auto &[name, params] : events)
        sendEvent(name, params, true);
}

void AppTracker::discardPending()
{
    pendingEvents.clear();
    // After resolution there is no lookup left to stop. Otherwise, bumping the generation disarms
    // the pending timer and reply callbacks, and clearing the running flag lets the next event
    // start a fresh lookup.
    if (ipResolved)
        return;
    ++ipGeneration;
    ipLookupRunning = false;
    if (ipReply)
        ipReply->abort();
}

void AppTracker::sendEvent(const QString &name, const QVariantMap &params, bool withIp)
{
    QUrl url = collectionUrl;
    // The configured URL supplies the scheme and host; its path and query are replaced.
    url.setPath(QStringLiteral("/mp/collect"));
    // Percent-encoded by hand: QUrlQuery leaves '&' and '=' inside values alone.
    const QByteArray query = "measurement_id=" + QUrl::toPercentEncoding(measurementId)
                             + "&api_secret=" + QUrl::toPercentEncoding(apiSecret);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("User-Agent",
                         QStringLiteral("Mozilla/5.0 (%1) AppleWebKit/537.36 (KHTML, like Gecko) "
                                        "Chrome/120.0.0.0 Safari/537.36")
                             .arg(platform)
                             .toLatin1());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    QJsonObject device{{QStringLiteral("category"), QStringLiteral("desktop")}};
    if (!operatingSystem.isEmpty())
        device.insert(QStringLiteral("operating_system"), operatingSystem);
    if (!operatingSystemVersion.isEmpty())
        device.insert(QStringLiteral("operating_system_version"), operatingSystemVersion);

    QJsonObject eventParams{{QStringLiteral("session_id"), sessionId}, {QStringLiteral("engagement_time_msec"), 100}};
    if (!appVersion.isEmpty()) {
        eventParams.insert(QStringLiteral("app_version"), appVersion);
        eventParams.insert(QStringLiteral("app_version_code"), versionCode(appVersion, versionCodeParts));
    }
    if (!appBuild.isEmpty())
        eventParams.insert(QStringLiteral("app_build"), appBuild);
    if (!os.isEmpty())
        eventParams.insert(QStringLiteral("os"), os);
    // Caller parameters are inserted last, so a key such as session_id given by the caller
    // replaces the default.
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        eventParams.insert(it.key(), QJsonValue::fromVariant(it.value()));

    QJsonObject root{{QStringLiteral("client_id"), clientId}};
    // ip_override is added only for events sent on the lookup path, and only when an address was
    // found.
    if (withIp && !ipOverride.isEmpty())
        root.insert(QStringLiteral("ip_override"), ipOverride);
    root.insert(QStringLiteral("device"), device);
    root.insert(QStringLiteral("events"),
                QJsonArray{QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("params"), eventParams}}});

    QNetworkReply *reply = networkManager()->post(request, QJsonDocument(root).toJson(QJsonDocument::Compact));
    // The answer is not looked at: drop what arrives instead of buffering it.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->readAll(); });
    // quitTracked is emitted when the app_quit post finishes, whether or not it ended in an error.
    const bool quit = name == QLatin1String("app_quit");
    connect(reply, &QNetworkReply::finished, this, [this, reply, quit] {
        if (quit)
            emit quitTracked();
    });
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}
