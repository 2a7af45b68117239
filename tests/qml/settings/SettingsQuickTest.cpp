// Qt Quick Tests of the settings panel and the settings dialog, against the real settings groups
// and watch folder. Each test document gets its own engine and its own objects.

#include "SettingsTestBackend.h"
#include "TestPalette.h"

#include "Fixtures.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/FolderWatcher.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QTemporaryDir>
#include <QtQuickTest>

namespace {

} // namespace

// Files for the tests, in a temporary folder of the test document: "testTools".
class TestTools : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Creates the folder `name` in the temporary folder; returns its path.
    Q_INVOKABLE QString makeDir(const QString &name)
    {
        const QString path = QDir(m_dir.path()).filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // Writes a small photo-like JPEG; returns whether it was written.
    Q_INVOKABLE bool writeJpeg(const QString &path)
    {
        return fixtures::makeTestImage(64, 48).save(path, "JPG", 95);
    }

    // Where pictures of the windows go; empty unless TINDREL_SHOTS_DIR is set.
    Q_INVOKABLE QString shotsDir() const { return qEnvironmentVariable("TINDREL_SHOTS_DIR"); }
    Q_INVOKABLE bool saveWindow(QQuickWindow *window, const QString &path) const
    {
        return window && window->grabWindow().save(path);
    }

private:
    QTemporaryDir m_dir;
};

namespace {

// The "svgimage" URLs: the resource SVG with its placeholder colour in the inverse of the colour
// that ends the id, so the tab icons show in screenshots.
class TintedSvgProvider : public QQuickImageProvider
{
public:
    TintedSvgProvider() : QQuickImageProvider(QQmlImageProviderBase::Image) {}

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
    {
        const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
        const QColor base = QColor::fromString(id.mid(slash + 1));
        QFile file(QStringLiteral(":/") + id.left(slash) + QStringLiteral(".svg"));
        const QSize target = requestedSize.isEmpty() ? QSize(22, 22) : requestedSize;
        QImage image(target, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        if (slash > 0 && file.open(QIODevice::ReadOnly)) {
            QByteArray svg = file.readAll();
            svg.replace("#010203", QColor(255 - base.red(), 255 - base.green(), 255 - base.blue()).name().toLatin1());
            QSvgRenderer renderer(svg);
            QPainter painter(&image);
            renderer.render(&painter);
        }
        if (size)
            *size = target;
        return image;
    }
};

// Objects of one test document; they live as long as its engine.
class Harness : public QObject
{
public:
    Harness(QQmlEngine *engine, const QString &qmDir)
        : QObject(engine)
        , m_settings(new Settings(this))
        , m_model(new ImagesModel(this))
        , m_engine(new CompressionEngine(this))
        , m_watcher(new FolderWatcher(this))
        , m_backend(new SettingsTestBackend(engine, qmDir, this))
    {
        m_settings->restore();
        m_engine->setModel(m_model);
        m_engine->setSettings(m_settings->compression(), m_settings->resize(), m_settings->output());
        m_watcher->setModel(m_model);
        m_watcher->setEngine(m_engine);

        engine->addImageProvider(QStringLiteral("svgimage"), new TintedSvgProvider);
        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("settings"), m_settings);
        context->setContextProperty(QStringLiteral("backend"), m_backend);
        context->setContextProperty(QStringLiteral("folderWatcher"), m_watcher);
        context->setContextProperty(QStringLiteral("imagesModel"), m_model);
        context->setContextProperty(QStringLiteral("compressionEngine"), m_engine);
        context->setContextProperty(QStringLiteral("appPalette"), makeTestPalette(this));
        context->setContextProperty(QStringLiteral("testTools"), new TestTools(this));
    }

    ~Harness() override
    {
        m_watcher->setEnabled(false);
        m_engine->shutdown();
        m_model->shutdown();
    }

private:
    Settings *m_settings;
    ImagesModel *m_model;
    CompressionEngine *m_engine;
    FolderWatcher *m_watcher;
    SettingsTestBackend *m_backend;
};

} // namespace

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        fixtures::useTemporaryHome();
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationName(QStringLiteral("TindrelSettingsTest"));
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        QString qmDir = qEnvironmentVariable("TINDREL_TEST_QM_DIR");
        if (qmDir.isEmpty())
            qmDir = QStringLiteral(TINDREL_TEST_QM_DIR);
        new Harness(engine, qmDir);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(settings, Setup)

#include "SettingsQuickTest.moc"
