// Qt Quick Test entry for the image list, the previews and the status bar. By default "backend"
// is the real controller with its queue, sorted view, engine, settings and image providers. With
// TINDREL_LIST_CONTROLLER=standin it is a stand-in that records the preview and estimate requests
// and lets the test answer them (the real queue and engine stay). Settings live in a temporary
// store; the desktop's URL opening is answered by the harness and the session bus is unreachable,
// so no test starts a browser or a file manager.
#include "ListTestHarness.h"
#include "Waits.h"

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "engine/CompressionEngine.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "engine/Settings.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>

#include <memory>

class Setup : public QObject
{
    Q_OBJECT

public:
    ~Setup() override
    {
        qDeleteAll(m_viewers);
    }

public slots:
    void applicationAvailable()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationName(QStringLiteral("TindrelListTest"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        qmlRegisterUncreatableType<ImageSettings>("com.quorvia.imagecompressor", 1, 0, "ImageSettings",
                                                  QStringLiteral("Cannot create ImageSettings from QML"));
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        const bool real = qgetenv("TINDREL_LIST_CONTROLLER") != "standin";
        ImagesModel *model = nullptr;
        CompressionEngine *batchEngine = nullptr;
        ListThumbProvider *thumbs = nullptr;
        if (real) {
            // The controller outlives its engine, as in the program.
            auto *viewer = new ApplicationViewer;
            m_viewers.append(viewer);
            // The built translations, English to begin with; tests switch live.
            useBuiltTranslations();
            QSettings().setValue(QStringLiteral("language"), QStringLiteral("en"));
            viewer->initTranslations();
            viewer->publish(engine);
            // The program's engine is a QQmlApplicationEngine the controller retranslates itself;
            // this one is the test's.
            QObject::connect(viewer, &ApplicationViewer::languageChanged, engine, &QQmlEngine::retranslate);
            model = viewer->imagesModel();
            batchEngine = viewer->engine();
        } else {
            auto *settings = new Settings(engine);
            settings->restore();
            model = new ImagesModel(engine);
            auto *sortModel = new ImagesSortFilterModel(engine);
            sortModel->setSourceModel(model);
            auto *compression = new CompressionEngine(engine);
            batchEngine = compression;
            compression->setModel(model);
            compression->setSettings(settings->compression(), settings->resize(), settings->output());
            QObject::connect(engine, &QObject::destroyed, compression, [compression, model] {
                compression->shutdown();
                model->shutdown();
            });
            thumbs = new ListThumbProvider;
            auto *preview = new ListPreviewProvider;
            engine->addImageProvider(QStringLiteral("thumb"), thumbs);
            engine->addImageProvider(QStringLiteral("preview"), preview);
            QQmlContext *context = engine->rootContext();
            context->setContextProperty(QStringLiteral("backend"), new ListTestBackend(compression, preview, engine));
            context->setContextProperty(QStringLiteral("settings"), settings);
            context->setContextProperty(QStringLiteral("imagesModel"), model);
            context->setContextProperty(QStringLiteral("sortModel"), sortModel);
            context->setContextProperty(QStringLiteral("compressionEngine"), compression);
        }
        engine->addImageProvider(QStringLiteral("svgimage"), new ListSvgProvider(QStringLiteral(TINDREL_QML_DIR)));

        // TINDREL_LIST_PALETTE=program: the program's own palette, for pictures of the real colours.
        QQmlPropertyMap *palette = nullptr;
        if (qgetenv("TINDREL_LIST_PALETTE") == "program") {
            auto *own = new AppPalette(engine);
            own->setPalette(QGuiApplication::palette());
            palette = own;
        } else {
            palette = new QQmlPropertyMap(engine);
        }
        const QList<std::pair<const char *, const char *>> colours = {
            {"window", "#ececec"}, {"base", "#ffffff"}, {"alternateBase", "#f5f5f5"}, {"text", "#1d1d1f"},
            {"accent", "#0a64d8"}, {"success", "#1e8e3e"}, {"error", "#d93025"}, {"separator", "#c8c8c8"},
            {"highlight", "#0a64d8"}, {"highlightedText", "#ffffff"}, {"shadow", "#202020"},
            {"listRowSelected", "#cfe0fa"}, {"mid", "#a0a0a0"}, {"warning", "#f5a623"}};
        for (const auto &[key, value] : colours) {
            if (qgetenv("TINDREL_LIST_PALETTE") == "program")
                break;
            palette->insert(QString::fromLatin1(key), QColor(QString::fromLatin1(value)));
        }

        auto *harness = new ListTestHarness(model, thumbs, engine);
        harness->setRealController(real);
        harness->setEngine(batchEngine);
        harness->answerUrlOpening();
        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("appPalette"), palette);
        context->setContextProperty(QStringLiteral("harness"), harness);
        // The ceiling of the documents' waits for a condition (tryCompare, tryVerify).
        context->setContextProperty(QStringLiteral("waitCeiling"), waits::kCeilingMs);
    }

private:
    // The controller looks for files named after the executable: the built ones are copied under
    // this runner's name, the English plural forms in their own folder.
    void useBuiltTranslations()
    {
        if (m_qmDir)
            return;
        m_qmDir = std::make_unique<QTemporaryDir>();
        const QString base = QFileInfo(QCoreApplication::applicationFilePath()).baseName();
        const QString target = m_qmDir->path();
        for (const QString &sub : {QString(), QStringLiteral("plurals")}) {
            const QDir built(QStringLiteral(TINDREL_TEST_QM_DIR) + QLatin1Char('/') + sub);
            QDir(target).mkpath(sub.isEmpty() ? QStringLiteral(".") : sub);
            for (const QString &file : built.entryList({QStringLiteral("Tindrel.*.qm")}, QDir::Files))
                QFile::copy(built.filePath(file), QDir(target + QLatin1Char('/') + sub)
                                                      .filePath(base + file.mid(int(qstrlen("Tindrel")))));
        }
        ApplicationViewer::setQmDirOverride(target);
    }

    std::unique_ptr<QTemporaryDir> m_qmDir;
    QList<ApplicationViewer *> m_viewers;
};

// QUICK_TEST_MAIN_WITH_SETUP would make a QGuiApplication; the controller's file icons need the
// widgets layer, as in the program.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // No file manager on the bus: locating a file falls back to opening its folder, which the
    // harness records.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tindrel-list-test-bus");
    // Before the application exists: start-up functions open settings, and QSettings and the
    // standard paths read these once, so they never see the real user's folders.
    QTemporaryDir home;
    // The default output folder lies below HOME: outputs stay in the test's own folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "qmllist", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "ListTestMain.moc"
