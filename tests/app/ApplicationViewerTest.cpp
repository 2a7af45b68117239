/*
 * Tests ApplicationViewer, the object that owns the settings, images model, sort model,
 * compression engine and folder watcher and publishes them to QML. The fixture gives each test a
 * temporary home, empty settings and a US English default locale, and writes small PNG images into
 * a temporary folder. Several tests depend on the event loop: opened files are gathered by a timer
 * and added in one batch, and damaged state files are reported in a message box after start-up.
 * Those tests wait on signals or conditions instead of checking at once. Viewers that write
 * settings live in inner scopes, so their destructors run before the stored values are read.
 */
#include "app/ApplicationViewer.h"
#include "app/PreviewProvider.h"
#include "app/QuickDirImageProvider.h"
#include "app/ThumbImageProvider.h"
#include "codecs/ImageCodecs.h"
#include "engine/CompressionSettings.h"
#include "engine/FolderWatcher.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesSortFilterModel.h"
#include "engine/ResizeSettings.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileOpenEvent>
#include <QLocale>
#include <QMessageBox>
#include <QMetaMethod>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

using namespace fixtures;

// Each test starts from a temporary home, cleared settings and a fixed locale, so stored values
// and formatted text from earlier tests or from the machine cannot leak in.
class ApplicationViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This runs before the clear below, so the settings that get cleared are the ones seen
        // under the temporary home.
        useTemporaryHome();
        QSettings().clear();
        // formatDataSize reads the default locale. SmallInvokables switches it to German, and this
        // line sets it back for every test.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // An ASSERT in SetUp ends the test before any image is written to an unusable folder.
        ASSERT_TRUE(dir.isValid());
    }

    // Creates the parent folders first, so nested names such as "folder/deeper/two.png" work. This
    // uses EXPECT because ASSERT cannot be used in a function that returns a value.
    QString makeImage(const QString &name)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(makeTestImage(16, 12).save(path, "PNG"));
        return path;
    }

    // Holds every image a test makes and is removed together with the fixture.
    QTemporaryDir dir;
};

TEST_F(ApplicationViewerTest, OwnsAndWiresItsObjects)
{
    ApplicationViewer viewer;
    // Each owned object has the viewer as its QObject parent, so it is deleted along with the
    // viewer.
    for (QObject *child : std::initializer_list<QObject *>{viewer.settings(), viewer.imagesModel(), viewer.engine(),
                                                           viewer.sortModel(), viewer.folderWatcher()})
        EXPECT_EQ(child->parent(), &viewer);
    EXPECT_EQ(viewer.sortModel()->sourceModel(), viewer.imagesModel());
    EXPECT_EQ(viewer.imagesModel()->metadataStore(), viewer.metadataStore());

    // The engine reads the controller's settings groups.
    viewer.settings()->compression()->setQuality(42);
    // The engine reads the same settings objects the viewer exposes, so a change made through
    // settings() shows up in its captured settings at once.
    EXPECT_EQ(viewer.engine()->captureSettings().quality, 42);

    // The event filter sits on the application object.
    QFileOpenEvent event(QUrl(QStringLiteral("https://example.org/a.jpg")));
    // A true result means the event was accepted on the application object, even for a URL that is
    // not a local file.
    EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &event));
}

TEST_F(ApplicationViewerTest, SetupPublishesContextPropertiesTypesAndProviders)
{
    ApplicationViewer viewer;
    QQmlApplicationEngine engine;
    viewer.setup(&engine);
    QQmlContext *root = engine.rootContext();
    // setup publishes the viewer and its five owned objects as root context properties under fixed
    // names that QML code refers to.
    EXPECT_EQ(root->contextProperty(QStringLiteral("backend")).value<QObject *>(), &viewer);
    EXPECT_EQ(root->contextProperty(QStringLiteral("settings")).value<QObject *>(), viewer.settings());
    EXPECT_EQ(root->contextProperty(QStringLiteral("imagesModel")).value<QObject *>(), viewer.imagesModel());
    EXPECT_EQ(root->contextProperty(QStringLiteral("sortModel")).value<QObject *>(), viewer.sortModel());
    EXPECT_EQ(root->contextProperty(QStringLiteral("compressionEngine")).value<QObject *>(), viewer.engine());
    EXPECT_EQ(root->contextProperty(QStringLiteral("folderWatcher")).value<QObject *>(), viewer.folderWatcher());

    auto *thumb = dynamic_cast<ThumbImageProvider *>(engine.imageProvider(QStringLiteral("thumb")));
    ASSERT_NE(thumb, nullptr);
    // With ForceAsynchronousImageLoading, thumbnail requests run off the GUI thread even when the
    // QML Image is not marked asynchronous.
    EXPECT_TRUE(thumb->flags() & QQmlImageProviderBase::ForceAsynchronousImageLoading);
    // The preview provider registered is the viewer's own instance, not a new one.
    EXPECT_EQ(engine.imageProvider(QStringLiteral("preview")), viewer.previewProvider());
    auto *icons = dynamic_cast<QuickDirImageProvider *>(engine.imageProvider(QStringLiteral("fileIcons")));
    ASSERT_NE(icons, nullptr);
    // A Pixmap provider is asked for images on the GUI thread.
    EXPECT_EQ(icons->imageType(), QQmlImageProviderBase::Pixmap);

    // The module gives the status enumerators; the type itself cannot be created.
    QQmlComponent enums(&engine);
    // Reads two enumerators of ImageSettings through the module import. The expected numbers below
    // pin the values QML code sees.
    enums.setData("import QtQml\nimport com.quorvia.imagecompressor 1.0\n"
                  "QtObject { property int done: ImageSettings.Done; property int error: ImageSettings.Error }",
                  QUrl());
    // The unique_ptr deletes the created object. If creation fails it is null, and the component's
    // error text is printed.
    std::unique_ptr<QObject> object(enums.create());
    ASSERT_TRUE(object) << qPrintable(enums.errorString());
    EXPECT_EQ(object->property("done").toInt(), 3);
    EXPECT_EQ(object->property("error").toInt(), 4);
    QQmlComponent create(&engine);
    // Creating ImageSettings from QML must fail with the uncreatable-type message, while its
    // enumerators stay usable as shown above.
    create.setData("import QtQml\nimport com.quorvia.imagecompressor 1.0\nImageSettings {}", QUrl());
    std::unique_ptr<QObject> created(create.create());
    EXPECT_FALSE(created);
    EXPECT_TRUE(create.errorString().contains(QStringLiteral("Cannot create ImageSettings from QML")))
        << qPrintable(create.errorString());
}

TEST_F(ApplicationViewerTest, MetaObjectOffersTheInterfaceItsMethodsAndProperties)
{
    const QMetaObject &meta = ApplicationViewer::staticMetaObject;
    // Overloads that differ only in trailing parameters are separate meta-methods. For example,
    // the five updatePreview signatures mean the last four of its seven parameters have defaults.
    const char *const invokables[] = {
        "addFiles(QList<QUrl>)", "selectFolder(QString)", "locateFile(QString)", "imageInfo(QUrl)",
        "updatePreview(QUrl,int,QString,int,qlonglong,int,int)", "updatePreview(QUrl,int,QString,int,qlonglong,int)",
        "updatePreview(QUrl,int,QString,int,qlonglong)", "updatePreview(QUrl,int,QString,int)",
        "updatePreview(QUrl,int,QString)", "cancelPreview()", "thumbUrl(QVariant,QString)", "thumbUrl(QVariant)",
        "loadPresets()", "openUrl(QString)", "formatDataSize(qlonglong)", "languageDisplayName(QString)",
        "computeEstimateRatio(QString,int,int,qlonglong,int,int)", "computeEstimateRatio(QString,int,int,qlonglong,int)",
        "isFormatWriteSupported(QString)", "keepsSourceWhenBigger(QString,bool)", "checkForUpdates()", "quitApp()"};
    // Starting at -1 lets the first index pass. After that, each signature must come later in the
    // meta-object than the one before it.
    int previous = -1;
    for (const char *signature : invokables) {
        const int index = meta.indexOfMethod(signature);
        ASSERT_GE(index, 0) << signature;
        EXPECT_GT(index, previous) << signature << " out of order";
        previous = index;
    }
    // These members are callable from C++ but must not appear in the meta-object, so QML cannot
    // call them.
    for (const char *hidden : {"setup(QQmlApplicationEngine*)", "activateMainWindow()", "initTranslations()",
                               "trackStart()", "shutdownPreview()", "setLanguage(QString)", "quitForce()"})
        EXPECT_LT(meta.indexOfMethod(hidden), 0) << hidden;
    for (const char *signal : {"previewReady(qlonglong)", "previewFailed()", "previewSizeRefined(qlonglong)",
                               "estimateRatioReady(double)", "languageChanged()", "addingFilesChanged()"})
        EXPECT_GE(meta.indexOfSignal(signal), 0) << signal;

    // propertyOffset skips inherited properties. Only language may be written, and every property
    // except language and addingFiles must be CONSTANT, since those two are the ones that change.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        const QByteArray name = property.name();
        EXPECT_EQ(property.isWritable(), name == "language") << name.constData();
        EXPECT_EQ(property.isConstant(), name != "language" && name != "addingFiles") << name.constData();
    }
    // The viewer declares exactly 18 properties of its own.
    EXPECT_EQ(meta.propertyCount() - meta.propertyOffset(), 18);
}

TEST_F(ApplicationViewerTest, ConstantProperties)
{
    ApplicationViewer viewer;
    EXPECT_EQ(viewer.property("applicationName").toString(), QCoreApplication::applicationName());
    EXPECT_EQ(viewer.property("organizationName").toString(), QStringLiteral("Quorvia"));
    EXPECT_EQ(viewer.property("aboutYears").toString(), QStringLiteral("2026"));
    // Every web link is built from organizationDomain, so the test requires only that it is
    // non-empty and then checks the fixed path and query that follow it.
    const QString domain = viewer.organizationDomain();
    EXPECT_FALSE(domain.isEmpty());
    EXPECT_EQ(viewer.homeUrl(), QStringLiteral("https://") + domain
                                    + QStringLiteral("/?qv_product=tindrel&qv_version=1.0&qv_source=app-statusbar"));
    EXPECT_EQ(viewer.redditUrl(),
              QStringLiteral("https://") + domain + QStringLiteral("/reddit/?qv_product=tindrel&qv_version=1.0&qv_source=app"));
    EXPECT_TRUE(viewer.facebookUrl().contains(QStringLiteral("/facebook/?qv_product=tindrel")));
    EXPECT_TRUE(viewer.twitterUrl().contains(QStringLiteral("/twitter/?qv_product=tindrel")));
    // The screen size must be at least 1 × 1, which needs a primary screen even on an offscreen
    // platform.
    EXPECT_GE(viewer.primaryScreenWidth(), 1);
    EXPECT_GE(viewer.primaryScreenHeight(), 1);

    // The filter has one "*.suffix" pattern per readable format, in the codec list's order, joined
    // by single spaces.
    QStringList expected;
    for (const QString &suffix : ImageCodecs::supportedReadFormats())
        expected << QStringLiteral("*.") + suffix;
    EXPECT_EQ(viewer.imageNameFilter(), expected.join(QLatin1Char(' ')));
    EXPECT_TRUE(viewer.imageNameFilter().startsWith(QStringLiteral("*.jpg *.jpeg")));
}

TEST_F(ApplicationViewerTest, ThumbUrlEncodesThePathAsUtf8AndKeepsSlashes)
{
    ApplicationViewer viewer;
    const QUrl url = QUrl::fromLocalFile(QStringLiteral("/tmp/my pics/a#b?c.jpg"));
    EXPECT_EQ(viewer.thumbUrl(url), QStringLiteral("image://thumb//tmp/my%20pics/a%23b%3Fc.jpg"));
    EXPECT_EQ(viewer.thumbUrl(url, QString()), viewer.thumbUrl(url));
    // An empty version adds nothing, and "7" appends "?v=7" after the encoded path, giving a
    // different URL for the same file.
    EXPECT_EQ(viewer.thumbUrl(url, QStringLiteral("7")), viewer.thumbUrl(url) + QStringLiteral("?v=7"));
    // Non-ASCII characters are encoded as UTF-8 bytes: ö is C3 B6 and ß is C3 9F.
    EXPECT_EQ(viewer.thumbUrl(QVariant(QStringLiteral("/x/Größe.jpg"))), QStringLiteral("image://thumb//x/Gr%C3%B6%C3%9Fe.jpg"));
    EXPECT_EQ(viewer.thumbUrl(QVariant(QStringLiteral("/x/Фото.png"))),
              QStringLiteral("image://thumb//x/%D0%A4%D0%BE%D1%82%D0%BE.png"));
    // An empty string or an empty URL gives an empty string instead of a provider URL.
    EXPECT_EQ(viewer.thumbUrl(QVariant(QString())), QString());
    EXPECT_EQ(viewer.thumbUrl(QVariant(QUrl())), QString());
    // A URL that is not a local file: its full text.
    EXPECT_EQ(viewer.thumbUrl(QVariant(QUrl(QStringLiteral("qrc:/a.png")))), QStringLiteral("image://thumb/qrc%3A/a.png"));
}

TEST_F(ApplicationViewerTest, SmallInvokables)
{
    ApplicationViewer viewer;
    // Format names are compared case-insensitively. HEIC and AVIF depend on the codecs found at
    // run time, and every other name, even an unknown one, counts as writable.
    EXPECT_EQ(viewer.isFormatWriteSupported(QStringLiteral("HEIC")), viewer.isFormatWriteSupported(QStringLiteral("heic")));
    EXPECT_EQ(viewer.isFormatWriteSupported(QStringLiteral("heic")), ImageCodecs::heicWriteSupported());
    EXPECT_EQ(viewer.isFormatWriteSupported(QStringLiteral("Avif")), ImageCodecs::avifWriteSupported());
    EXPECT_TRUE(viewer.isFormatWriteSupported(QStringLiteral("png")));
    EXPECT_TRUE(viewer.isFormatWriteSupported(QStringLiteral("anything")));

    // One decimal, 1024-based, traditional unit names, in the default locale.
    EXPECT_EQ(viewer.formatDataSize(1536), QStringLiteral("1.5 kB"));
    EXPECT_EQ(viewer.formatDataSize(3 * 1024 * 1024), QStringLiteral("3.0 MB"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(viewer.formatDataSize(1536), QStringLiteral("1,5 kB"));
    // A figure of 1,000 or more of a unit is 1.0 of the next one.
    struct Case
    {
        qlonglong bytes;
        const char *english;
        const char *german;
    };
    // The value is rounded to one decimal, and a result of 1000 or more moves up a unit. 1023948 /
    // 1024 ≈ 999.949 gives 999.9 kB, while 1023949 / 1024 ≈ 999.950 rounds to 1000.0 and becomes
    // 1.0 MB. Below 1 kB the unit is still kB, so 1000 bytes prints as 1.0 kB.
    const Case cases[] = {
        {1000, "1.0 kB", "1,0 kB"},
        {1023, "1.0 kB", "1,0 kB"},
        {1024, "1.0 kB", "1,0 kB"},
        {1022975, "999.0 kB", "999,0 kB"},
        {1023948, "999.9 kB", "999,9 kB"},
        {1023949, "1.0 MB", "1,0 MB"},
        {1044684, "1.0 MB", "1,0 MB"},
        {1048575, "1.0 MB", "1,0 MB"},
        {1048576, "1.0 MB", "1,0 MB"},
        {1048471142LL, "999.9 MB", "999,9 MB"},
        {1072693248LL, "1.0 GB", "1,0 GB"},
        {1073741823LL, "1.0 GB", "1,0 GB"},
        {1100000000000LL, "1.0 TB", "1,0 TB"},
    };
    for (const Case &c : cases) {
        // The locale is reset on each pass, because the previous pass ended on German.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_EQ(viewer.formatDataSize(c.bytes), QString::fromUtf8(c.english)) << c.bytes;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(viewer.formatDataSize(c.bytes), QString::fromUtf8(c.german)) << c.bytes;
    }

    const QString photo = makeImage(QStringLiteral("photo.png"));
    // imageInfo reports the decoded size of the 16 × 12 image written by makeImage.
    const QVariantMap info = viewer.imageInfo(QUrl::fromLocalFile(photo));
    EXPECT_EQ(info.value(QStringLiteral("width")).toInt(), 16);
    EXPECT_EQ(info.value(QStringLiteral("height")).toInt(), 12);

    // The source may stand in for a bigger output unless the format changes or the image is resized.
    EXPECT_TRUE(viewer.keepsSourceWhenBigger(QStringLiteral("a.png"), false));
    EXPECT_FALSE(viewer.keepsSourceWhenBigger(QStringLiteral("a.png"), true));
    // With WebP output, only a WebP source still keeps its format, so only that one may stand in.
    viewer.settings()->compression()->setOutputFormat(CompressionSettings::WebP);
    EXPECT_FALSE(viewer.keepsSourceWhenBigger(QStringLiteral("a.png"), false));
    EXPECT_TRUE(viewer.keepsSourceWhenBigger(QStringLiteral("a.webp"), false));
}

TEST_F(ApplicationViewerTest, PresetsFromTheResource)
{
    ApplicationViewer viewer;
    // The presets come from a bundled resource. The test pins their count, their order and some of
    // their values.
    const QVariantList presets = viewer.loadPresets();
    ASSERT_EQ(presets.size(), 5);
    QStringList names;
    for (const QVariant &preset : presets) {
        const QVariantMap map = preset.toMap();
        names << map.value(QStringLiteral("name")).toString();
        // Only the Archive preset carries optimizationLevel.
        EXPECT_EQ(map.contains(QStringLiteral("optimizationLevel")), names.last() == QLatin1String("Archive"));
    }
    EXPECT_EQ(names, (QStringList{"Web", "Email", "Social", "Lossless", "Archive"}));
    const QVariantMap web = presets.first().toMap();
    EXPECT_EQ(web.value(QStringLiteral("format")).toInt(), 1);
    EXPECT_EQ(web.value(QStringLiteral("quality")).toInt(), 80);
    EXPECT_TRUE(web.value(QStringLiteral("resize")).toBool());
    EXPECT_EQ(web.value(QStringLiteral("resizeValue")).toInt(), 1920);
    EXPECT_EQ(presets.last().toMap().value(QStringLiteral("optimizationLevel")).toInt(), 3);
}

TEST_F(ApplicationViewerTest, OpenedFilesWithinATenthOfASecondFormOneCall)
{
    ApplicationViewer viewer;
    // rowsInserted counts batches, and addingFilesChanged counts the rising and falling of the
    // busy flag.
    QSignalSpy inserted(viewer.imagesModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy adding(&viewer, &ApplicationViewer::addingFilesChanged);
    for (const char *name : {"a.png", "b.png", "c.png"}) {
        QFileOpenEvent event(QUrl::fromLocalFile(makeImage(QString::fromLatin1(name))));
        EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &event));
    }
    // Swallowed without effect.
    for (const QUrl &url : {QUrl(), QUrl(QStringLiteral("https://example.org/x.png"))}) {
        QFileOpenEvent event(url);
        EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &event));
    }
    // No rows yet: the opened files wait for the batching timer, which fires only once the event
    // loop runs.
    EXPECT_EQ(inserted.count(), 0);
    ASSERT_TRUE(inserted.wait(waits::kCeilingMs));
    ASSERT_EQ(inserted.count(), 1);
    // rowsInserted carries (parent, first, last), so last − first + 1 is the batch size. Rows 0 to
    // 2 give 3.
    EXPECT_EQ(inserted.at(0).at(2).toInt() - inserted.at(0).at(1).toInt() + 1, 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !viewer.addingFiles(); }, waits::kCeilingMs));
    EXPECT_EQ(adding.count(), 2); // one call: true, then false

    // A file opened after the timer fired starts a batch of its own.
    QFileOpenEvent late(QUrl::fromLocalFile(makeImage(QStringLiteral("d.png"))));
    QCoreApplication::sendEvent(QCoreApplication::instance(), &late);
    ASSERT_TRUE(inserted.wait(waits::kCeilingMs));
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(viewer.imagesModel()->rowCount(), 4);
}

TEST_F(ApplicationViewerTest, StartupFilesTakeTheOpenFilePath)
{
    ApplicationViewer viewer;
    const QString single = makeImage(QStringLiteral("single.png"));
    makeImage(QStringLiteral("folder/one.png"));
    makeImage(QStringLiteral("folder/deeper/two.png"));
    QSignalSpy inserted(viewer.imagesModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy adding(&viewer, &ApplicationViewer::addingFilesChanged);
    // A single file and a folder are passed together. The folder is searched recursively, so the
    // image in "deeper" counts too, for three rows in total.
    viewer.openStartupFiles({single, dir.filePath(QStringLiteral("folder"))});
    // Startup files go through the same deferred batch as open-file events, so nothing is added
    // during this call.
    EXPECT_EQ(viewer.imagesModel()->rowCount(), 0); // batched like open-file events
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.imagesModel()->rowCount() == 3 && !viewer.addingFiles(); }, waits::kCeilingMs));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(adding.count(), 2);
    // A file passed by itself has no source root. Files found under a folder record that folder as
    // their root.
    EXPECT_EQ(viewer.imagesModel()->get(0)->sourceRoot(), QString());
    EXPECT_EQ(viewer.imagesModel()->get(1)->sourceRoot(), dir.filePath(QStringLiteral("folder")));
}

TEST_F(ApplicationViewerTest, WatchFolderRestoresWithoutWritingBack)
{
    const QString watched = dir.filePath(QStringLiteral("watched"));
    QDir().mkpath(watched);
    {
        QSettings settings;
        settings.setValue(QStringLiteral("watchFolder/path"), watched);
        settings.setValue(QStringLiteral("watchFolder/enabled"), true);
    }
    {
        ApplicationViewer viewer;
        // The watcher's path and switch are read from settings when the viewer is constructed.
        EXPECT_EQ(viewer.folderWatcher()->watchPath(), watched);
        EXPECT_TRUE(viewer.folderWatcher()->isEnabled());
    }
    // Switched off by the destructor, which leaves the stored switch as it was.
    EXPECT_TRUE(QSettings().value(QStringLiteral("watchFolder/enabled")).toBool());

    // A folder that is gone is restored switched off; the stored switch stays on.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    // Only the path is replaced. The stored switch is still on from the first block.
    QSettings().setValue(QStringLiteral("watchFolder/path"), gone);
    {
        ApplicationViewer viewer;
        EXPECT_EQ(viewer.folderWatcher()->watchPath(), gone);
        // A watched folder that does not exist is restored switched off, and the stored value is
        // not touched.
        EXPECT_FALSE(viewer.folderWatcher()->isEnabled());
        EXPECT_TRUE(QSettings().value(QStringLiteral("watchFolder/enabled")).toBool());

        // Changes the user makes are written at once.
        viewer.folderWatcher()->setWatchPath(watched);
        EXPECT_EQ(QSettings().value(QStringLiteral("watchFolder/path")).toString(), watched);
        // The path now exists, so switching on and then off ends with false stored.
        viewer.folderWatcher()->setEnabled(true);
        viewer.folderWatcher()->setEnabled(false);
        EXPECT_FALSE(QSettings().value(QStringLiteral("watchFolder/enabled")).toBool());
    }
}

TEST_F(ApplicationViewerTest, ActivateMainWindowShowsTheFirstRootWindow)
{
    ApplicationViewer viewer;
    // This does nothing before setup, because no engine is known yet.
    viewer.activateMainWindow(); // before setup: nothing
    QQmlApplicationEngine engine;
    viewer.setup(&engine);
    // This does nothing after setup while the engine has no root object.
    viewer.activateMainWindow(); // no root object: nothing
    engine.loadData("import QtQuick\nimport QtQuick.Window\nWindow { width: 100; height: 80; visible: false }");
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QWindow *>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    // The first root object, a hidden Window, is shown.
    viewer.activateMainWindow();
    EXPECT_TRUE(window->isVisible());

    // A second start raises a minimized window restored, not still minimized.
    window->showMinimized();
    // Minimizing can take effect asynchronously, so the test waits for the window to report it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->visibility() == QWindow::Minimized; }, 30000));
    viewer.activateMainWindow();
    EXPECT_FALSE(window->windowStates() & Qt::WindowMinimized);
    EXPECT_NE(window->visibility(), QWindow::Minimized);
    EXPECT_TRUE(window->isVisible());

    // Minimized over a maximized state: restored to the maximized window.
    window->setWindowStates(Qt::WindowMinimized | Qt::WindowMaximized);
    viewer.activateMainWindow();
    EXPECT_EQ(window->windowStates(), Qt::WindowStates(Qt::WindowMaximized));
}

TEST_F(ApplicationViewerTest, QuitAppQuitsOnce)
{
    ApplicationViewer viewer;
    // quit() ends only the application's own event loop.
    QTimer::singleShot(0, &viewer, [&] { viewer.quitApp(); });
    QTimer fallback;
    fallback.setSingleShot(true);
    // The fallback ends a loop that quitApp failed to stop, with code 7, so the test cannot hang.
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    fallback.start(5000);
    // quitApp stops the loop with code 0 before the five-second fallback fires.
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // Later calls do nothing: the loop runs until the fallback ends it.
    QTimer::singleShot(0, &viewer, [&] { viewer.quitApp(); });
    // The fallback is restarted with a short interval. A second quitApp is expected to do nothing,
    // so exec returns the fallback's 7.
    fallback.start(300);
    EXPECT_EQ(QCoreApplication::exec(), 7);
}

namespace {

QList<QMessageBox *> visibleMessageBoxes()
{
    QList<QMessageBox *> boxes;
    // Only top-level widgets are scanned, and only visible ones count, so a box that has been
    // closed is not counted.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes << box;
    return boxes;
}

// A file of the program's own that cannot be used, written as `bytes` at `path`: the first start
// moves it aside under a dated name matching `asidePattern` and says so once, with `notice` (%1 the
// new name); the file then started is sound, so the next start says nothing.
void expectMovedAsideAndReportedOnce(const QString &path, const QByteArray &bytes, const QString &asidePattern,
                                     const QString &notice)
{
    const QString folder = QFileInfo(path).path();
    QDir().mkpath(folder);
    // An ASSERT failure in this void helper returns from the helper only. The calling test still
    // records the failure.
    ASSERT_TRUE(writeFile(path, bytes));
    {
        ApplicationViewer viewer;
        // The notice appears only after the event loop has run, so the test waits for it instead
        // of checking right after construction.
        ASSERT_TRUE(waits::until([] { return !visibleMessageBoxes().isEmpty(); }));
        const QList<QMessageBox *> boxes = visibleMessageBoxes();
        ASSERT_EQ(boxes.size(), 1);
        // Exactly one moved file must match the pattern, so the notice can name it.
        const QStringList aside = QDir(folder).entryList({asidePattern}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        // The notice shows the moved file's path with native separators. Comparing as std::string
        // makes gtest print both texts on a mismatch.
        EXPECT_EQ(boxes.first()->text().toStdString(),
                  notice.arg(QDir::toNativeSeparators(QDir(folder).filePath(aside.first()))).toStdString());
        // The box is closed before the viewer is destroyed, so the second start begins with no
        // boxes visible.
        boxes.first()->close();
    }
    {
        // This start finds the sound file left by the first one, so it has nothing to report.
        ApplicationViewer viewer;
    }
    // Processing events lets any notice the second start queued become visible before the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(visibleMessageBoxes().isEmpty());
    // Still one moved file: the second start moved nothing aside.
    EXPECT_EQ(QDir(folder).entryList({asidePattern}, QDir::Files).size(), 1);
}

} // namespace

// A compression cache file that cannot be read is moved aside at start-up, and the user hears of
// it once, as of the store.
TEST_F(ApplicationViewerTest, AnUnusableCompressionCacheIsReportedOnce)
{
    // The cache file lives under the cache location and holds JSON cut off in the middle of a key,
    // so it cannot be parsed.
    expectMovedAsideAndReportedOnce(
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/compression_cache.json"),
        QByteArray("[{\"compressedSize\":12,\"ke"), QStringLiteral("compression_cache-unusable-*.json"),
        QStringLiteral("The compression cache could not be used (it is damaged). It was moved to \"%1\", "
                       "and a new one is started."));
}

// A metadata store that cannot be used is moved aside at start-up, and the user hears of it once:
// what was wrong, in the program's words, and where the file went.
TEST_F(ApplicationViewerTest, AnUnusableMetadataStoreIsReportedOnce)
{
    // The metadata store lives under the app-data location and is filled with repeated filler
    // bytes, which the notice calls not a database.
    expectMovedAsideAndReportedOnce(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/metadata_backup.db"),
        QByteArray(8192, '\x5a'), QStringLiteral("metadata_backup-unusable-*.db"),
        QStringLiteral("The metadata backup could not be used (it is not a database). It was moved to \"%1\", "
                       "and backups go to a new one."));
}
