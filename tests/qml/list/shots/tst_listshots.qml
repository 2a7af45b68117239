import QtQuick
import QtTest

// Pictures of the real window for a person to look at, not a test:
//   TINDREL_SHOTS_DIR=/tmp/shots xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb \
//       tests/qml/list/qml_ListTest -input <source>/tests/qml/list/shots/tst_listshots.qml
// The main window over the real controller: a running batch with its progress and time left, a
// finished batch with its savings and an error row, the inline preview, the detached preview.
TestCase {
    id: testCase
    name: "ListShots"
    when: windowShown

    property var window: null

    function child(name) {
        const found = findChild(window, name)
        verify(found, "no " + name)
        return found
    }

    function initTestCase() {
        const component = Qt.createComponent("qrc:/qml/Orbisk/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        window.x = 0
        window.y = 0
        window.width = 1400
        window.height = 900
        tryCompare(window, "visible", true, waitCeiling)
        waitForRendering(window.contentItem)
    }

    function test_1_runningBatch() {
        harness.addImages([harness.makeBroken("damaged.jpg")])
        harness.addImages(harness.makeImages(12, 2400, 1600, "jpg", "holiday"))
        harness.addImages(harness.makeImages(3, 1200, 800, "png", "scan"))
        tryVerify(() => imagesModel.get(imagesModel.count - 1).cachedImageInfo.width > 0, waitCeiling)
        settings.compression.quality = 60
        wait(1500)
        compressionEngine.compressAll()
        const bar = child("statusBar")
        tryVerify(() => bar.progressLabel.text.indexOf(" left") > 0, waitCeiling, bar.progressLabel.text)
        wait(300)
        verify(harness.screenshot("1-running-batch"))
    }

    function test_2_finishedBatch() {
        tryVerify(() => !compressionEngine.running, waitCeiling * 3)
        // The damaged file, first in the queue, is the error row.
        compare(imagesModel.get(0).status, 4)
        tryVerify(() => child("statusBar").doneSummary.visible, waitCeiling)
        wait(800)
        verify(harness.screenshot("2-finished-batch"))
    }

    function test_3_inlinePreview() {
        harness.addImages(harness.makeImages(3, 2400, 1600, "jpg", "waiting"))
        tryCompare(imagesModel, "count", 19, waitCeiling)
        tryVerify(() => imagesModel.get(18).cachedImageInfo.width > 0, waitCeiling)
        child("imageList").navigateTo(sortModel.count - 2, false)
        window.showInlinePreview = true
        tryVerify(() => child("previewPane").previewReady, waitCeiling)
        wait(800)
        verify(harness.screenshot("3-inline-preview"))
    }

    function test_4_detachedPreview() {
        const preview = child("previewWindow")
        preview.x = 500
        preview.y = 260
        preview.width = 900
        preview.height = 620
        preview.toggle()
        tryCompare(preview, "visible", true, waitCeiling)
        tryVerify(() => preview.beforeAfterView.visible, waitCeiling)
        wait(1000)
        verify(harness.screenshot("4-detached-preview"))
        preview.close()
    }
}
