#include "app/ApplicationViewer.h"

#include "app/Logging.h"
#include "update/AppTracker.h"
#include "update/DownloadDialog.h"
#include "update/ServiceConfig.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QSettings>
#include <QTimer>

namespace {

const char kLastCheckKey[] = "lastCheckUpdate";
const char kIdKey[] = "id";
const char kTrackedVersionKey[] = "trackedVersion";

constexpr int kFirstCheckDelayMs = 2000;
constexpr int kQuitFallbackMs = 1000;

} // namespace

void ApplicationViewer::createUpdateServices()
{
    m_updater = new Updater(ServiceConfig::updateFeedUrl(), QPixmap(QStringLiteral(":/icons/about_logo.png")), this);
    // Timed checks show nothing unless there is something to offer.
    m_updater->setSilent(true);
    m_updater->setLastCheckUpdate(QSettings().value(QLatin1String(kLastCheckKey)).toDateTime());
    m_updater->setIgnoreNetworkError(true);
    QTimer::singleShot(kFirstCheckDelayMs, Qt::CoarseTimer, m_updater, &Updater::check);
    connect(m_updater, &Updater::checked, this,
            [this] { QSettings().setValue(QLatin1String(kLastCheckKey), m_updater->lastCheckUpdate()); });

    m_tracker = new AppTracker(this);
    QString clientId = QSettings().value(QLatin1String(kIdKey)).toString();
    m_firstRun = clientId.isEmpty();
    if (m_firstRun) {
        clientId = AppTracker::generateUUID();
        // Written at once: only the very first start of this user counts as the first run.
        QSettings().setValue(QLatin1String(kIdKey), clientId);
    }
    m_tracker->setClientId(clientId);
    m_tracker->setAppName(QCoreApplication::applicationName());
    m_tracker->setAppVersion(QCoreApplication::applicationVersion());
    m_tracker->setMeasurementId(ServiceConfig::measurementId());
    m_tracker->setApiSecret(ServiceConfig::apiSecret());
    m_tracking = !ServiceConfig::measurementId().isEmpty() && !ServiceConfig::apiSecret().isEmpty();
}

void ApplicationViewer::trackStart()
{
    const QString version = QCoreApplication::applicationVersion();
    m_tracker->track(AppTracker::AppStart);
    QSettings settings;
    if (m_firstRun) {
        m_tracker->track(AppTracker::AppFirstRun);
    } else {
        const QString tracked = settings.value(QLatin1String(kTrackedVersionKey)).toString();
        if (!tracked.isEmpty() && tracked != version)
            m_tracker->track(AppTracker::AppUpdated, tracked);
    }
    settings.setValue(QLatin1String(kTrackedVersionKey), version);
}

void ApplicationViewer::checkForUpdates()
{
    // This one check shows its windows; the timed checks after it stay silent.
    m_updater->setSilent(false);
    m_updater->check();
    m_updater->setSilent(true);
}

void ApplicationViewer::openUrl(QString url)
{
    if (url.contains(QLatin1String("reddit")))
        m_tracker->track(AppTracker::AppReddit);
    else if (url.contains(QLatin1String("facebook")))
        m_tracker->track(AppTracker::AppFacebook);
    else if (url.contains(QLatin1String("twitter")))
        m_tracker->track(AppTracker::AppTwitter);
    QDesktopServices::openUrl(QUrl(url));
}

void ApplicationViewer::quitApp()
{
    if (m_quitting)
        return;
    m_quitting = true;
    qCDebug(lcApp) << "Quit requested";
    // Quits as soon as the quit event has been sent, and after 1 s without network at the latest.
    // A build without analytics sends nothing, so there is nothing to wait for.
    connect(m_tracker, &AppTracker::quitTracked, this, &ApplicationViewer::quitForce);
    m_tracker->track(AppTracker::AppQuit);
    if (!m_tracking) {
        quitForce();
        return;
    }
    QTimer::singleShot(kQuitFallbackMs, Qt::PreciseTimer, this, &ApplicationViewer::quitForce);
}

void ApplicationViewer::quitForce()
{
    if (m_quitForced)
        return;
    m_quitForced = true;
    QCoreApplication::quit();
}
