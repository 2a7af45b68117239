// Qt Quick Tests of the settings panel and the settings dialog. Each test document's engine gets
// what start-up publishes: a real controller with its settings groups, queue, engine and watch
// folder, the palette and the "svgimage" provider; "backend" is the controller behind a
// SettingsTestBackend, whose folder chooser answers without a dialog.

#include "SettingsTestBackend.h"

#include "Fixtures.h"
#include "Waits.h"
#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/SvgImageProvider.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QList>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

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

class Setup : public QObject
{
    Q_OBJECT

public:
    ~Setup() override { cleanupTestCase(); }

public slots:
    void applicationAvailable()
    {
        fixtures::useTemporaryHome();
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvia"));
        QCoreApplication::setApplicationName(QStringLiteral("TindrelSettingsTests"));
        QSettings().clear();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The controller looks for files named after the executable: the built ones are copied
        // under this runner's name.
        const QDir built(QStringLiteral(TINDREL_TEST_QM_DIR));
        const QString base = QFileInfo(QCoreApplication::applicationFilePath()).baseName();
        m_qmDir = std::make_unique<QTemporaryDir>();
        for (const QString &file : built.entryList({QStringLiteral("Tindrel.*.qm")}, QDir::Files)) {
            QFile::copy(built.filePath(file),
                        QDir(m_qmDir->path()).filePath(base + file.mid(int(qstrlen("Tindrel")))));
        }
        // The English plural forms, in their own folder.
        const QDir plurals(built.filePath(QStringLiteral("plurals")));
        QDir(m_qmDir->path()).mkpath(QStringLiteral("plurals"));
        for (const QString &file : plurals.entryList({QStringLiteral("Tindrel.*.qm")}, QDir::Files)) {
            QFile::copy(plurals.filePath(file), QDir(m_qmDir->path() + QStringLiteral("/plurals"))
                                                    .filePath(base + file.mid(int(qstrlen("Tindrel")))));
        }
        ApplicationViewer::setQmDirOverride(m_qmDir->path());
        m_palette = std::make_unique<AppPalette>();
        m_palette->setPalette(QGuiApplication::palette());
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        auto *viewer = new ApplicationViewer;
        m_viewers.append(viewer);
        viewer->initTranslations();
        engine->addImageProvider(QStringLiteral("svgimage"), new SvgImageProvider);
        QQmlContext *context = engine->rootContext();
        context->setContextProperty(QStringLiteral("appPalette"), m_palette.get());
        viewer->publish(engine);
        context->setContextProperty(QStringLiteral("backend"), new SettingsTestBackend(viewer, engine, viewer));
        context->setContextProperty(QStringLiteral("testTools"), new TestTools(viewer));
        // The ceiling of the documents' waits for a condition (tryCompare, tryVerify).
        context->setContextProperty(QStringLiteral("waitCeiling"), waits::kCeilingMs);
    }

    void cleanupTestCase()
    {
        qDeleteAll(m_viewers);
        m_viewers.clear();
    }

private:
    std::unique_ptr<QTemporaryDir> m_qmDir;
    std::unique_ptr<AppPalette> m_palette;
    QList<ApplicationViewer *> m_viewers;
};

QUICK_TEST_MAIN_WITH_SETUP(settings, Setup)

#include "SettingsQuickTest.moc"
