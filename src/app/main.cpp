#include "app/AppMover.h"
#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/BuildConfig.h"
#include "app/FileNames.h"
#include "app/Logging.h"
#include "app/MainDocument.h"
#include "app/SingleApplication.h"
#include "app/StartupArguments.h"
#include "app/SvgImageProvider.h"
#include "app/TerminationSignals.h"
#include "platform/Exiv2Compat.h"
#include "platform/MemoryReuse.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// Qt's own controls take the final colours of the palette object.
void installPalette(const AppPalette &appPalette)
{
    QPalette palette = QGuiApplication::palette();
    for (const auto &[key, role] : AppPalette::paletteRoleNames()) {
        if (appPalette.contains(key))
            palette.setBrush(QPalette::All, role, QBrush(appPalette.value(key).value<QColor>(), Qt::SolidPattern));
    }
    QGuiApplication::setPalette(palette);
}

void handOverMessage(ApplicationViewer &viewer, const QByteArray &message)
{
    const QList<QUrl> urls = startup::handedOverUrls(message);
    if (!urls.isEmpty())
        viewer.addHandedOverFiles(urls);
    viewer.activateMainWindow();
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists: the batch's threads reuse the buffers of the image before.
    platform::keepFreedBuffersForReuse();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    int status = 0;
    std::optional<QIcon> icon;
    {
        // Built before the identity is set: the instance name derives from what Qt reports for a
        // fresh application object.
        SingleApplication app(argc, argv, true, SingleApplication::PerUser | SingleApplication::NameWithoutPath, 1000,
                              QStringLiteral("Tindrel"));

        QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        QCoreApplication::setOrganizationDomain(buildconfig::organizationDomain());

        if (app.isSecondary()) {
            filenames::reportUndecodable(startup::undecodableArguments(argc, argv));
            const QStringList paths = startup::withoutLineBreaks(
                startup::secondaryStartPaths(startup::argumentsFromLocal8Bit(argc, argv)));
            return startup::handOverPathsToPrimary(app, paths);
        }

        // From here on SIGTERM and SIGINT wait for the event loop instead of ending the process.
        TerminationSignals termination;

        QImageReader::setAllocationLimit(2048);
        qInstallMessageHandler(releaseMessageOutput);
        const QStringList arguments = startup::argumentsFromUtf8(argc, argv);
        const startup::LogOption log = startup::findLogOption(arguments);
        if (log.requested)
            startLogMode(log.path);

        icon.emplace(QPixmap(QStringLiteral(":/icons/about_logo.png")));
        AppMover::setAppIcon(*icon);
        AppMover::setAppName(QCoreApplication::applicationName());
        if (AppMover::moveToApplicationsIfNecessary()) {
            icon.reset();
            return 0;
        }

        auto palette = std::make_unique<AppPalette>();
        palette->setPalette(QGuiApplication::palette());
        installPalette(*palette);

        // Initialises the XMP parser once for the process (the codecs call the same guard).
        Exiv2Compat::ensureInitialized();
        std::atexit(Exiv2Compat::terminate);

        auto viewer = std::make_unique<ApplicationViewer>();
        viewer->initTranslations();
        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImageProvider(QStringLiteral("svgimage"), new SvgImageProvider);
        engine->rootContext()->setContextProperty(QStringLiteral("appPalette"), palette.get());
        viewer->setup(engine.get());
        if (!startup::loadMainDocument(*engine)) {
            status = 1;
        } else {
            QObject::connect(&app, &SingleApplication::receivedMessage, viewer.get(),
                             [&viewer](uint, const QByteArray &message) { handOverMessage(*viewer, message); });
            // Files the desktop opens with the program arrive on its command line.
            viewer->reportUndecodableNames(startup::undecodableArguments(argc, argv));
            viewer->openStartupFiles(startup::secondaryStartPaths(startup::argumentsFromLocal8Bit(argc, argv)));
            viewer->trackStart();
            // A termination request quits as the window's own quit does: the current write ends,
            // the cache is saved and the instance socket removed on the way out.
            QObject::connect(&termination, &TerminationSignals::received, viewer.get(),
                             [&viewer] { viewer->quitApp(); });
            if (!termination.wasReceived())
                status = SingleApplication::exec();
            viewer->shutdownPreview();
        }
        engine.reset();
        viewer.reset();
        palette.reset();
        icon.reset();
    }

    if (ApplicationViewer::estimatesRunning())
        std::_Exit(status);
    return status;
}
