// Qt Quick Test entry: every test file gets the window's context objects, the real queue and
// settings groups, the real palette and icon provider, and stand-ins for the controller and the
// engine, in an isolated settings store. The stand-ins keep the tests from quitting the
// application, opening a browser, sending usage events or starting real batches.
#include "QmlTestHarness.h"
#include "Waits.h"

#include "app/AppPalette.h"
#include "app/PreviewProvider.h"
#include "app/ThumbImageProvider.h"
#include "engine/FolderWatcher.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "engine/Settings.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QFile>
#include <QTemporaryDir>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT

public:
    Setup()
    {
        // Before the application exists, so that QSettings and the standard paths never see
        // the real user's folders.
        // The default output folder lies below HOME: outputs stay in the test's own folder.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", m_home.filePath(QStringLiteral("cache")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
    }

public slots:
    void applicationAvailable()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationName(QStringLiteral("Tindrel"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        qmlRegisterUncreatableType<ImageSettings>("com.quorvia.imagecompressor", 1, 0, "ImageSettings",
                                                  QStringLiteral("Cannot create ImageSettings from QML"));
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        auto *settings = new Settings(engine);
        settings->restore();
        auto *model = new ImagesModel(engine);
        auto *sortModel = new ImagesSortFilterModel(engine);
        sortModel->setSourceModel(model);
        auto *watcher = new FolderWatcher(engine);
        watcher->setModel(model);
        auto *palette = new AppPalette(engine);
        palette->setPalette(testPalette(false));
        auto *svg = new RecordingSvgProvider;
        engine->addImageProvider(QStringLiteral("svgimage"), svg);
        engine->addImageProvider(QStringLiteral("thumb"), new ThumbImageProvider);
        engine->addImageProvider(QStringLiteral("preview"), new PreviewProvider);

        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("backend"), new TestBackend(engine));
        context->setContextProperty(QStringLiteral("settings"), settings);
        context->setContextProperty(QStringLiteral("imagesModel"), model);
        context->setContextProperty(QStringLiteral("sortModel"), sortModel);
        context->setContextProperty(QStringLiteral("compressionEngine"), new TestEngine(engine));
        context->setContextProperty(QStringLiteral("folderWatcher"), watcher);
        context->setContextProperty(QStringLiteral("appPalette"), palette);
        context->setContextProperty(QStringLiteral("harness"),
                                    new QmlTestHarness(model, svg, palette, engine));
        // The ceiling of the documents' waits for a condition (tryCompare, tryVerify).
        context->setContextProperty(QStringLiteral("waitCeiling"), waits::kCeilingMs);
    }

private:
    QTemporaryDir m_home;
};

QUICK_TEST_MAIN_WITH_SETUP(qml, Setup)

#include "QmlTestMain.moc"
