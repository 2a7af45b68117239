// A change made in the settings panel reaches the next batch: the test chooses a format, a mode
// and a quality in the panel as a user does (mouse and keys), compresses a real image with the
// controller's engine and checks the written file with ImageMagick and webpinfo.

#include "SettingsTestBackend.h"

#include "Fixtures.h"
#include "Waits.h"
#include "app/AppPalette.h"
#include "app/ApplicationViewer.h"
#include "engine/CompressionEngine.h"
#include "engine/CompressionSettings.h"
#include "engine/ImageSettings.h"
#include "engine/ImagesModel.h"
#include "engine/OutputSettings.h"
#include "engine/ResizeSettings.h"
#include "engine/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A Google Test fixture drives the settings panel with real mouse and key events and runs batches
// with the controller's engine. A global environment points the home folder at a temporary one
// before the first test, so the settings written here stay apart from the user's. SetUp builds a
// controller and pins the settings the panel does not show. It then publishes the controller into
// a fresh QML engine and loads the panel in a window of its own, waiting until that window is
// exposed and active. The helpers click at an item's scene centre, pick combo-box entries through
// the popup's list, queue files into the model and block on the engine's finished signal.
constexpr int kBatchTimeoutMs = waits::kCeilingMs;

class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override { fixtures::useTemporaryHome(); }
};
// The constant only forces the registration during static initialisation; Google Test owns the
// environment and runs its SetUp once before any test.
const auto *const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// The panel in a window of its own, with the main window's "Preset" category beside it.
const char kPanelWindow[] = R"(
import QtQuick
import Qt.labs.settings

Window {
    width: 420
    height: 1000
    visible: true
    Settings {
        id: presetSettings
        category: "Preset"
        property int presetIndex: 0
    }
    SettingsPanel {
        objectName: "panel"
        anchors.fill: parent
    }
}
)";

class SettingsBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_viewer = std::make_unique<ApplicationViewer>();
        // The settings, model and engine pointers are borrowed from the controller; the fixture
        // deletes none of them.
        m_settings = m_viewer->settings();
        m_model = m_viewer->imagesModel();
        m_engine = m_viewer->engine();
        // What the panel does not show: start from a known mode and output folder.
        m_settings->compression()->setOutputFormat(CompressionSettings::SameAsSource);
        m_settings->compression()->setCompressionMode(CompressionSettings::SmartLossy);
        m_settings->compression()->setQuality(80);
        m_settings->resize()->setEnabled(false);
        m_settings->output()->setConvertToSourceFolder(false);
        m_settings->output()->setOverwriteExisting(true);
        // Outputs land in outputDir(), which the first check of the test compares against the
        // JPEG's folder.
        m_settings->output()->setDirPath(outputDir());

        m_palette.setPalette(QGuiApplication::palette());
        m_qml = std::make_unique<QQmlEngine>();
        m_qml->rootContext()->setContextProperty(QStringLiteral("appPalette"), &m_palette);
        m_viewer->publish(m_qml.get());
        m_qml->rootContext()->setContextProperty(QStringLiteral("backend"),
                                                 new SettingsTestBackend(m_viewer.get(), m_qml.get(), m_qml.get()));

        QQmlComponent component(m_qml.get());
        // The panel's folder, so that it and the controls beside it resolve by name.
        component.setData(kPanelWindow, QUrl(QStringLiteral("qrc:/qml/Orbisk/PanelTestWindow.qml")));
        // The fixture owns the created root; qobject_cast gives null if it is not a window, and
        // the assertion then shows the component's errors.
        m_window.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_TRUE(m_window) << component.errorString().toStdString();
        // Key clicks are sent to the window, so it must be exposed and active before any test
        // presses keys.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get(), waits::kCeilingMs));
        m_window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get(), waits::kCeilingMs));
    }

    void TearDown() override
    {
        // The window goes first, then the QML engine, then the controller, so nothing in QML still
        // refers to a destroyed object.
        m_window.reset();
        m_qml.reset();
        m_viewer.reset();
    }

    QString outputDir() const { return m_dir.filePath(QStringLiteral("out")); }

    QQuickItem *item(const char *name) const
    {
        auto *found = m_window->findChild<QQuickItem *>(QLatin1String(name));
        // EXPECT rather than ASSERT, since ASSERT cannot return a value; callers assert on the
        // null result themselves.
        EXPECT_TRUE(found) << name;
        return found;
    }

    static QPoint centreOf(QQuickItem *item)
    {
        // mouseClick takes window coordinates, so the centre is mapped to the scene: a 200 × 40
        // item at scene position (10, 100) is clicked at (110, 120).
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    void click(QQuickItem *item)
    {
        // Let the layouts place a control that has just been shown.
        QTest::qWait(20);
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, centreOf(item));
    }

    // Opens the box and clicks its entry `index`, as a user does.
    void choose(const char *comboName, int index)
    {
        QQuickItem *combo = item(comboName);
        ASSERT_TRUE(combo);
        click(combo);
        QObject *popup = combo->property("popup").value<QObject *>();
        ASSERT_TRUE(popup);
        // The entries are clicked only once the popup reports it is open.
        QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), waits::kCeilingMs);
        auto *list = popup->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(list);
        QQuickItem *entry = nullptr;
        // ListView's itemAtIndex gives null for a delegate that has not been created.
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, entry), Q_ARG(int, index));
        ASSERT_TRUE(entry) << comboName << " entry " << index;
        click(entry);
        // Waiting for the popup to close keeps the next choose() or pressKeys() from hitting it.
        QTRY_VERIFY_WITH_TIMEOUT(!popup->property("visible").toBool(), waits::kCeilingMs);
    }

    void pressKeys(const char *itemName, Qt::Key key, int times)
    {
        QQuickItem *target = item(itemName);
        ASSERT_TRUE(target);
        // Key clicks go to the window and reach whichever item has active focus.
        target->forceActiveFocus();
        ASSERT_TRUE(target->hasActiveFocus());
        for (int i = 0; i < times; ++i)
            QTest::keyClick(m_window.get(), key);
    }

    ImageSettings *queue(const QString &path)
    {
        // Appending at row count() puts the file last; insertImages reports how many files it
        // took, one expected here.
        const int row = m_model->count();
        EXPECT_EQ(m_model->insertImages(row, {QUrl::fromLocalFile(path)}, {QString()}), 1);
        return m_model->get(row);
    }

    void compressAll()
    {
        // The spy is attached before the batch starts, so its finished signal is caught.
        QSignalSpy finished(m_engine, &CompressionEngine::finished);
        m_engine->compressAll();
        ASSERT_TRUE(finished.wait(kBatchTimeoutMs));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<ApplicationViewer> m_viewer;
    Settings *m_settings = nullptr;
    ImagesModel *m_model = nullptr;
    CompressionEngine *m_engine = nullptr;
    AppPalette m_palette;
    std::unique_ptr<QQmlEngine> m_qml;
    std::unique_ptr<QQuickWindow> m_window;
};

TEST_F(SettingsBatchTest, FormatModeAndQualityChosenInThePanelShapeTheNextBatch)
{
    if (!fixtures::haveTool(QStringLiteral("identify")) || !fixtures::haveTool(QStringLiteral("webpinfo")))
        GTEST_SKIP() << "needs ImageMagick's identify and webpinfo";

    const QString source = m_dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(fixtures::makeTestImage(320, 240).save(source, "PNG"));
    ImageSettings *photo = queue(source);

    // JPEG at quality 55 in "Auto (Quality)".
    choose("formatCombo", 1);
    choose("modeCombo", 0);
    pressKeys("qualitySlider", Qt::Key_Left, 25);
    ASSERT_EQ(m_settings->compression()->outputFormat(), CompressionSettings::JPEG);
    ASSERT_EQ(m_settings->compression()->compressionMode(), CompressionSettings::Auto);
    ASSERT_EQ(m_settings->compression()->quality(), 55);

    compressAll();
    ASSERT_EQ(photo->status(), ImageSettings::Done) << photo->errorMessage().toStdString();
    const QString jpeg = photo->outputPath();
    EXPECT_EQ(QFileInfo(jpeg).suffix(), QStringLiteral("jpg"));
    EXPECT_EQ(QFileInfo(jpeg).absolutePath(), QFileInfo(outputDir()).absoluteFilePath());
    QString described;
    // The format string prints the image's format, JPEG quality and size, so the expected answer
    // is "JPEG 55 320x240".
    ASSERT_EQ(fixtures::runTool(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%m %Q %wx%h"), jpeg},
                                &described), 0) << described.toStdString();
    EXPECT_EQ(described.trimmed(), QStringLiteral("JPEG 55 320x240"));

    // The next batch takes the next change: lossy WebP.
    choose("formatCombo", 3);
    // Fifteen more Left presses take the quality from 55 to 40.
    pressKeys("qualitySlider", Qt::Key_Left, 15);
    ASSERT_EQ(m_settings->compression()->quality(), 40);
    // The queue is emptied so the second batch holds only the new item.
    m_model->removeAll();
    ImageSettings *again = queue(source);
    compressAll();
    ASSERT_EQ(again->status(), ImageSettings::Done) << again->errorMessage().toStdString();
    const QString webp = again->outputPath();
    EXPECT_EQ(QFileInfo(webp).suffix(), QStringLiteral("webp"));
    QString info;
    ASSERT_EQ(fixtures::runTool(QStringLiteral("webpinfo"), {webp}, &info), 0) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Format: Lossy"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Width: 320"))) << info.toStdString();
    // The WebP output has its own suffix, so the first batch's JPEG is still on disk.
    EXPECT_TRUE(QFileInfo::exists(jpeg));
}

} // namespace
