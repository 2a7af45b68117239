// Linked into the test programs that build a controller: its update check and usage tracker must
// never reach the outside network. The update feed, the analytics service and the IP echo
// services all point at a closed loopback port through the system-wide fallback of the settings
// store, which stays in place when a test clears its own settings. A test that wants a service
// sets it in its own settings, which take precedence.

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

namespace {

void keepServicesOnLoopback()
{
    static QTemporaryDir systemScope;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, systemScope.path());
    // Organization-wide, so that it holds whatever application name a test sets.
    QSettings fallback(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Quorvia"));
    const QString closed = QStringLiteral("http://127.0.0.1:9");
    fallback.setValue(QStringLiteral("services/updateFeedUrl"), closed + QStringLiteral("/files/Tindrel.xml"));
    fallback.setValue(QStringLiteral("services/analyticsUrl"), closed);
    fallback.setValue(QStringLiteral("services/ipEchoServices"),
                      QStringList{closed + QStringLiteral("/ip1"), closed + QStringLiteral("/ip2")});
    fallback.sync();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(keepServicesOnLoopback)
