// Qt Quick Test entry for the image list, the previews and the status bar: the real settings
// groups, queue, sorted view and compression engine, wired as the controller wires them, beside
// a stand-in for the controller's preview and estimate workers; settings in a temporary store.
#include "ListTestHarness.h"

#include "engine/CompressionEngine.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/ImagesSortFilterModel.h"
#include "engine/Settings.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickStyle>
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
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", m_home.filePath(QStringLiteral("cache")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
    }

public slots:
    void applicationAvailable()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationName(QStringLiteral("TindrelListTest"));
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
        auto *compression = new CompressionEngine(engine);
        compression->setModel(model);
        compression->setSettings(settings->compression(), settings->resize(), settings->output());
        QObject::connect(engine, &QObject::destroyed, compression, [compression, model] {
            compression->shutdown();
            model->shutdown();
        });

        auto *thumbs = new ListThumbProvider;
        auto *preview = new ListPreviewProvider;
        engine->addImageProvider(QStringLiteral("thumb"), thumbs);
        engine->addImageProvider(QStringLiteral("preview"), preview);
        engine->addImageProvider(QStringLiteral("svgimage"), new ListSvgProvider(QStringLiteral(TINDREL_QML_DIR)));

        auto *palette = new QQmlPropertyMap(engine);
        const QList<std::pair<const char *, const char *>> colours = {
            {"window", "#ececec"}, {"base", "#ffffff"}, {"alternateBase", "#f5f5f5"}, {"text", "#1d1d1f"},
            {"accent", "#0a64d8"}, {"success", "#1e8e3e"}, {"error", "#d93025"}, {"separator", "#c8c8c8"},
            {"highlight", "#0a64d8"}, {"highlightedText", "#ffffff"}, {"shadow", "#202020"},
            {"listRowSelected", "#cfe0fa"}, {"mid", "#a0a0a0"}};
        for (const auto &[key, value] : colours)
            palette->insert(QString::fromLatin1(key), QColor(QString::fromLatin1(value)));

        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("backend"), new ListTestBackend(compression, preview, engine));
        context->setContextProperty(QStringLiteral("settings"), settings);
        context->setContextProperty(QStringLiteral("imagesModel"), model);
        context->setContextProperty(QStringLiteral("sortModel"), sortModel);
        context->setContextProperty(QStringLiteral("compressionEngine"), compression);
        context->setContextProperty(QStringLiteral("appPalette"), palette);
        context->setContextProperty(QStringLiteral("harness"), new ListTestHarness(model, thumbs, engine));
    }

private:
    QTemporaryDir m_home;
};

QUICK_TEST_MAIN_WITH_SETUP(qmllist, Setup)

#include "ListTestMain.moc"
