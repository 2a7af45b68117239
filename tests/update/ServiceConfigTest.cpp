/*
 * Checks that ServiceConfig returns built-in HTTPS services while QSettings holds nothing, and
 * that values written under services/ and analytics/ are returned in their place.
 */
#include "Fixtures.h"

#include "update/ServiceConfig.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace {

TEST(ServiceConfig, BuildDefaultsUntilASettingSaysOtherwise)
{
    fixtures::useTemporaryHome();
    QSettings settings;
    // Cleared first, so the values read next cannot come from settings an earlier test left
    // behind.
    settings.clear();
    const QUrl feed = ServiceConfig::updateFeedUrl();
    EXPECT_EQ(feed.scheme(), QStringLiteral("https"));
    EXPECT_EQ(feed.path(), QStringLiteral("/files/Tindrel.xml"));
    EXPECT_FALSE(feed.host().isEmpty());
    EXPECT_EQ(ServiceConfig::analyticsUrl().scheme(), QStringLiteral("https"));
    ASSERT_EQ(ServiceConfig::ipEchoServices().size(), 2);
    for (const QUrl &service : ServiceConfig::ipEchoServices())
        EXPECT_EQ(service.scheme(), QStringLiteral("https"));

    // Each of these keys is read again on every call, so the values take effect without a restart.
    settings.setValue(QStringLiteral("services/updateFeedUrl"), QStringLiteral("https://127.0.0.1:8443/files/Tindrel.xml"));
    settings.setValue(QStringLiteral("services/ipEchoServices"),
                      QStringList{QStringLiteral("http://127.0.0.1:1/a"), QStringLiteral("http://127.0.0.1:1/b")});
    settings.setValue(QStringLiteral("analytics/measurementId"), QStringLiteral("G-0123456789"));
    settings.setValue(QStringLiteral("analytics/apiSecret"), QString());
    EXPECT_EQ(ServiceConfig::updateFeedUrl(), QUrl(QStringLiteral("https://127.0.0.1:8443/files/Tindrel.xml")));
    EXPECT_EQ(ServiceConfig::ipEchoServices().at(1), QUrl(QStringLiteral("http://127.0.0.1:1/b")));
    EXPECT_EQ(ServiceConfig::measurementId(), QStringLiteral("G-0123456789"));
    EXPECT_TRUE(ServiceConfig::apiSecret().isEmpty()); // an empty setting: no events are sent
    // Cleared again so later tests read the built-in values.
    settings.clear();
}

} // namespace
