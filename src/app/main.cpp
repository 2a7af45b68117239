#include "app/BuildConfig.h"
#include "app/Logging.h"
#include "app/SingleApplication.h"
#include "app/StartupArguments.h"

#include <QImageReader>
#include <QQuickStyle>

#include <cstdio>

int main(int argc, char **argv)
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    // Built before the identity is set: the instance name derives from what Qt reports for a
    // fresh application object.
    SingleApplication app(argc, argv, true, SingleApplication::PerUser | SingleApplication::NameWithoutPath, 1000,
                          QStringLiteral("Tindrel"));

    QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    QCoreApplication::setOrganizationDomain(buildconfig::organizationDomain());

    if (app.isSecondary()) {
        const QStringList paths = startup::secondaryStartPaths(startup::argumentsFromLocal8Bit(argc, argv));
        return startup::handOverToPrimary(app, startup::handOverMessage(paths));
    }

    QImageReader::setAllocationLimit(2048);
    qInstallMessageHandler(releaseMessageOutput);
    const startup::LogOption log = startup::findLogOption(startup::argumentsFromUtf8(argc, argv));
    if (log.requested)
        startLogMode(log.path);

    std::fputs("Tindrel: the user interface is not built yet; nothing to show.\n", stderr);
    return 1;
}
