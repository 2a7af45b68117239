import QtQuick
import QtQuick.Controls
import QtTest

// Pictures of the real window at its default size for a person to look at, not a test:
//   TINDREL_SHOTS_DIR=/tmp/shots xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb \
//       tests/qml/list/qml_ListTest -input <source>/tests/qml/list/shots/tst_reviewshots.qml
// In English and German: a Ready row hovered, a finished batch with a missed target and a grown
// output, a selected Done row, the settings panel with the WebP warning, the toolbar, and the
// Clear All dialog after a live switch each way.
TestCase {
    id: testCase
    name: "ReviewShots"
    when: windowShown

    property var window: null

    function child(name) {
        const found = findChild(window, name)
        verify(found, "no " + name)
        return found
    }

    function shot(name) {
        waitForRendering(window.contentItem)
        wait(600)
        verify(harness.screenshot(name))
    }

    function rowItem(row) {
        const view = child("listView")
        view.positionViewAtRow(row, TableView.Contain)
        view.forceLayout()
        return view.itemAtCell(Qt.point(0, row))
    }

    function initTestCase() {
        backend.language = "en"
        const component = Qt.createComponent("qrc:/qml/Orbisk/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        window.x = 0
        window.y = 0
        tryCompare(window, "visible", true)
        waitForRendering(window.contentItem)
        window.showInlinePreview = false
    }

    function test_1_batch() {
        harness.addImages(harness.makeImages(1, 900, 600, "jpg", "grows-as-webp"))
        harness.addImages(harness.makeImages(3, 1600, 1200, "jpg", "photo"))
        harness.addImages(harness.makeImages(2, 300, 200, "jpg", "small"))
        tryVerify(() => imagesModel.get(imagesModel.count - 1).cachedImageInfo.width > 0, 30000)
        // The first file as lossless WebP: larger than its JPEG source.
        settings.compression.outputFormat = 3
        settings.compression.compressionMode = 1
        compressionEngine.compressIndices([0])
        tryVerify(() => !compressionEngine.running, 300000)
        // The photos at a target they cannot reach; the small ones reach it.
        settings.compression.outputFormat = 0
        settings.compression.compressionMode = 2
        settings.compression.targetFileSize = 6000
        compressionEngine.compressIndices([1, 2, 3, 4])
        tryVerify(() => !compressionEngine.running, 300000)
        tryVerify(() => child("statusBar").doneSummary.visible, 5000)
        settings.compression.compressionMode = 0
        harness.addImages(harness.makeImages(2, 1200, 800, "jpg", "waiting"))
        tryVerify(() => imagesModel.count === 8 && imagesModel.get(7).cachedImageInfo.width > 0, 30000)
        console.log("grown: " + imagesModel.get(0).compressedSize + " > " + imagesModel.get(0).originalSize
                    + "; missed: " + imagesModel.get(1).targetMissed + " " + imagesModel.get(1).compressedSize)
    }

    function shotsIn(lang) {
        backend.language = lang
        // A Ready row hovered.
        const ready = rowItem(6)
        mouseMove(ready, ready.width / 2, ready.height / 2)
        shot(lang + "-1-ready-row-hovered-and-finished-batch")
        // A selected Done row, hovered away.
        child("imageList").clickRow(4, Qt.NoModifier)
        mouseMove(window.contentItem, 5, window.height - 5)
        shot(lang + "-2-selected-done-row")
        // The missed target's reason.
        const missed = findChild(rowItem(1), "resultLabel")
        mouseMove(missed, 5, 5)
        wait(900)
        shot(lang + "-3-missed-target-tooltip")
        mouseMove(window.contentItem, 5, window.height - 5)
        child("imageList").selectionModel.clear()
        // The settings panel with the WebP warning.
        settings.compression.outputFormat = 3
        shot(lang + "-4-settings-webp-warning")
        settings.compression.outputFormat = 0
    }

    function test_2_english() { shotsIn("en") }
    function test_3_german() { shotsIn("de") }

    function clearAllShot(name) {
        const dialog = child("clearAllDialog")
        dialog.open()
        tryCompare(dialog, "opened", true)
        shot(name)
        dialog.reject()
        tryCompare(dialog, "visible", false)
    }

    function test_4_liveSwitches() {
        backend.language = "de"
        backend.language = "en"
        clearAllShot("5-clear-all-after-de-to-en")
        backend.language = "de"
        clearAllShot("6-clear-all-after-en-to-de")
        backend.language = "en"
    }
}
