#pragma once

// Where the outward-facing services live, and the analytics identifiers. Each value is a setting
// of the application's QSettings whose default is a constant of the build (see
// src/update/CMakeLists.txt), so a build or a user can point them elsewhere and tests point them
// at loopback servers. Main thread only.

#include <QList>
#include <QString>
#include <QUrl>

namespace ServiceConfig {

// "services/updateFeedUrl": the update feed, https://<web host>/files/Tindrel.xml by default.
QUrl updateFeedUrl();

// "services/analyticsUrl": the origin of the collection service; events go to its "/mp/collect".
QUrl analyticsUrl();

// "services/ipEchoServices": the two plain-text IP echo services, in the order they are asked.
QList<QUrl> ipEchoServices();

// "analytics/measurementId" and "analytics/apiSecret". Empty means that no events are sent.
// Never log them.
QString measurementId();
QString apiSecret();

} // namespace ServiceConfig
