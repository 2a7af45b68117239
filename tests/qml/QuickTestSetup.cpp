/*
 * Provides the Qt Quick Test setup hooks. applicationAvailable prepares a temporary home, cleared
 * settings, a US English locale, a data folder and a palette shared by all engines.
 * qmlEngineAvailable then creates a viewer for each engine, publishes it, and puts a QuickTestData
 * with freshly written files into that engine's context. The viewers stay in a list and are
 * deleted only in cleanupTestCase or the destructor.
 */
#include "QuickTestSetup.h"

#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "app/PreviewProvider.h"
#include "app/SvgImageProvider.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>

QuickTestData::QuickTestData(const QString &dir, ApplicationViewer *viewer, QObject *parent)
    : QObject(parent)
    , m_viewer(viewer)
{
    // The folder is written with two single images at the top and, under folder, three images (one
    // nested one level down) plus a text file that is not an image.
    const QDir base(dir);
    base.mkpath(QStringLiteral("folder/nested"));
    const QImage image = fixtures::makeTestImage(64, 48);
    image.save(base.filePath(QStringLiteral("photo.jpg")), "JPEG");
    image.save(base.filePath(QStringLiteral("shot.png")), "PNG");
    const QStringList inFolder = {QStringLiteral("folder/a.png"), QStringLiteral("folder/b.jpg"),
                                  QStringLiteral("folder/nested/c.png")};
    for (const QString &name : inFolder)
        image.save(base.filePath(name));
    fixtures::writeFile(base.filePath(QStringLiteral("folder/readme.txt")), "not an image");
    // The nested c.png counts, so the count is 3 while readme.txt is excluded.
    m_folderImageCount = int(inFolder.size());
    m_folderUrl = QUrl::fromLocalFile(base.filePath(QStringLiteral("folder")));
    m_jpegUrl = QUrl::fromLocalFile(base.filePath(QStringLiteral("photo.jpg")));
    m_pngUrl = QUrl::fromLocalFile(base.filePath(QStringLiteral("shot.png")));
}

void QuickTestData::fillPreview()
{
    QImage before(200, 100, QImage::Format_RGB32);
    before.fill(Qt::blue);
    QImage after(200, 100, QImage::Format_RGB32);
    after.fill(Qt::green);
    m_viewer->previewProvider()->setBeforeImage(before);
    m_viewer->previewProvider()->setAfterImage(after);
}

QuickTestSetup::QuickTestSetup() = default;

QuickTestSetup::~QuickTestSetup()
{
    // A second call after the slot has already run deletes nothing, because the list was cleared.
    cleanupTestCase();
}

void QuickTestSetup::applicationAvailable()
{
    fixtures::useTemporaryHome();
    // Settings are cleared after the home is redirected, so only the temporary settings are
    // emptied.
    QSettings().clear();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    m_dir = std::make_unique<QTemporaryDir>();
    m_palette = std::make_unique<AppPalette>();
    m_palette->setPalette(QGuiApplication::palette());
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine *engine)
{
    auto *viewer = new ApplicationViewer;
    m_viewers.append(viewer);
    viewer->initTranslations();
    engine->addImageProvider(QStringLiteral("svgimage"), new SvgImageProvider);
    engine->rootContext()->setContextProperty(QStringLiteral("appPalette"), m_palette.get());
    viewer->publish(engine);
    // Each engine gets a subfolder named by the viewer count at that moment, "1" for the first and
    // "2" for the second, so documents never share files.
    const QString dataDir = m_dir->filePath(QString::number(m_viewers.size()));
    // The data object is parented to the viewer and is deleted with it.
    engine->rootContext()->setContextProperty(QStringLiteral("testData"), new QuickTestData(dataDir, viewer, viewer));
    // The ceiling of the documents' waits for a condition (tryCompare, tryVerify).
    engine->rootContext()->setContextProperty(QStringLiteral("waitCeiling"), waits::kCeilingMs);
}

void QuickTestSetup::cleanupTestCase()
{
    qDeleteAll(m_viewers);
    m_viewers.clear();
}
