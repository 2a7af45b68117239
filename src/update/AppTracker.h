#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class QNetworkAccessManager;
class QNetworkReply;

// Sends anonymous usage events, one JSON post in the measurement-protocol form per event, to
// "/mp/collect" of the collection service. The first event of a run waits until the public IP
// address has been asked of two plain-text echo services (at most 30 s each, 60 s in all); later
// events go out at once. Never blocks and never reports failures. The measurement identifier and
// the API secret are never logged.
// Main thread only.
class AppTracker : public QObject
{
    Q_OBJECT

public:
    enum TrackEvent {
        AppStart = 2,
        AppQuit = 3,
        AppUpdated = 4,
        AppFacebook = 5,
        AppTwitter = 6,
        AppDonate = 7,
        AppQuorviaCode = 8,
        AppReddit = 9,
        AppFirstRun = 10,
    };
    Q_ENUM(TrackEvent)

    // Longest IP echo reply read; an address is far shorter.
    static constexpr qint64 MaxIpReplyBytes = 256;

    explicit AppTracker(QObject *parent = nullptr);

    void track(TrackEvent event, const QString &label = QString());
    void track(TrackEvent event, const QVariantMap &params);
    void track(const QString &name, const QString &label);
    void track(const QString &name, const QVariantMap &params);
    void postTrackEvent(const QString &name, const QVariantMap &params);
    void trackWithoutIp(const QString &name, const QVariantMap &params);

    static QVariantMap labelParams(const QString &label);
    static QString eventName(TrackEvent event);
    static QString generateUUID();
    static bool isProperUuid(const QString &text);
    static int versionCode(const QString &version, int parts);
    static QString detectOS();
    static void detectPlatform(QString &operatingSystem, QString &version, QString &platform);

    QNetworkAccessManager *networkManager();

    void setClientId(const QString &id) { clientId = id; }
    void setAppName(const QString &name) { appName = name; }
    void setAppVersion(const QString &version) { appVersion = version; }
    void setAppBuild(const QString &build) { appBuild = build; }
    void setMeasurementId(const QString &id) { measurementId = id; }
    void setApiSecret(const QString &secret) { apiSecret = secret; }

    // Where events and IP look-ups go (ServiceConfig by default), and the look-up's time limits.
    void setCollectionUrl(const QUrl &origin) { collectionUrl = origin; }
    void setIpServices(const QList<QUrl> &services) { ipServices = services; }
    void setIpLookupTimeouts(int perServiceMs, int totalMs);

    void requestPublicIp();
    void resolveIp(const QString &ip);
    void setIpOverride(const QString &ip);
    void discardPending();

    QString sessionIdText() const { return sessionId; }
    QString ipAddress() const { return ipOverride; }
    bool ipLookupOver() const { return ipResolved; }
    int pendingCount() const { return int(pendingEvents.size()); }

public slots:
    void setNetworkAccessManager(QNetworkAccessManager *manager) { externalManager = manager; }

signals:
    void quitTracked();

private:
    void fetchNextIpService();
    void ipReplyFinished(QNetworkReply *reply, int generation);
    void flushPending();
    void sendEvent(const QString &name, const QVariantMap &params, bool withIp);

    QString clientId;
    QString measurementId;
    QString apiSecret;
    QString appName;
    QString appVersion;
    QString appBuild;
    int versionCodeParts = 3;
    QString os;
    QString operatingSystem;
    QString operatingSystemVersion;
    QString platform;
    QString sessionId;
    QString ipOverride;
    bool ipResolved = false;
    bool ipLookupRunning = false;
    int ipServiceIndex = 0;
    int ipGeneration = 0;
    QPointer<QNetworkReply> ipReply;
    QNetworkAccessManager *externalManager = nullptr;
    QNetworkAccessManager *ownManager = nullptr;
    QList<QPair<QString, QVariantMap>> pendingEvents;
    QUrl collectionUrl;
    QList<QUrl> ipServices;
    int ipRequestTimeoutMs = 30000;
    int ipLookupLimitMs = 60000;
};
