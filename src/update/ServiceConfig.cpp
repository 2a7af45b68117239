/*
 * Reads each service address and analytics identifier from the application's default QSettings and
 * falls back to a build macro when the key is unset.
 */
#include "update/ServiceConfig.h"

#include <QSettings>

namespace ServiceConfig {

namespace {

// Returns the stored string for key, or buildDefault decoded as UTF-8 when nothing is stored.
QString setting(const char *key, const char *buildDefault)
{
    return QSettings().value(QLatin1String(key), QString::fromUtf8(buildDefault)).toString();
}

} // namespace

QUrl updateFeedUrl()
{
    const QString fallback = QStringLiteral("https://%1/files/Tindrel.xml").arg(QStringLiteral(TINDREL_WEB_HOST));
    // StrictMode turns a malformed stored value into an invalid QUrl instead of a repaired one.
    return QUrl(QSettings().value(QStringLiteral("services/updateFeedUrl"), fallback).toString(), QUrl::StrictMode);
}

QUrl analyticsUrl()
{
    return QUrl(setting("services/analyticsUrl", TINDREL_ANALYTICS_URL), QUrl::StrictMode);
}

QList<QUrl> ipEchoServices()
{
    // The build constant is one space-separated string; empty pieces from doubled spaces are
    // dropped.
    const QStringList fallback = QString::fromUtf8(TINDREL_IP_ECHO_SERVICES).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList texts = QSettings().value(QStringLiteral("services/ipEchoServices"), fallback).toStringList();
    QList<QUrl> urls;
    for (const QString &text : texts)
        urls.append(QUrl(text, QUrl::StrictMode));
    return urls;
}

QString measurementId()
{
    return setting("analytics/measurementId", TINDREL_ANALYTICS_MEASUREMENT_ID);
}

QString apiSecret()
{
    return setting("analytics/apiSecret", TINDREL_ANALYTICS_API_SECRET);
}

} // namespace ServiceConfig
