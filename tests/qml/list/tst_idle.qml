import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk/Estimates.js" as E

// The real window draws nothing at rest: after a batch, with rows done and failed, with the
// detached preview open and closed, and after the settings dialog closed. Each state is reached
// through events (the batch's end, the preview's answer, the window shown or hidden); the frames
// are then counted over a few seconds, and no busy indicator runs or stands anywhere without
// work under way (a Fusion indicator that is shown keeps its rotation going even while stopped).
TestCase {
    id: testCase
    name: "Idle"
    when: windowShown

    property var window: null
    property var detached: null
    property int mainFrames: 0
    property int detachedFrames: 0
    // How long frames are counted once a state has settled. A window that keeps drawing swaps
    // dozens of frames a second.
    readonly property int restMs: 2000
    // The frame of the state's last change may still be on its way when the count starts.
    readonly property int framesInFlight: 1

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
        window.width = 1100
        window.height = 700
        window.frameSwapped.connect(() => testCase.mainFrames += 1)
        detached = child("previewWindow")
        detached.frameSwapped.connect(() => testCase.detachedFrames += 1)
        tryCompare(window, "visible", true, waitCeiling)
        waitForRendering(window.contentItem)
    }

    function cleanupTestCase() {
        detached.close()
        window.destroy()
    }

    // Every item below the item, the item included.
    function itemsBelow(item, out) {
        out.push(item)
        for (let i = 0; i < item.children.length; ++i)
            itemsBelow(item.children[i], out)
        return out
    }

    // The busy indicators of the window's scenes, main window and its own windows, that run or
    // stand visible.
    function activeIndicators() {
        const active = []
        for (const win of [window, detached, child("settingsDialog"), child("aboutDialog")]) {
            for (const item of itemsBelow(win.contentItem, [])) {
                if (item instanceof BusyIndicator && (item.running || item.visible))
                    active.push(String(item.parent) + " in " + (win.objectName || "the main window"))
            }
        }
        return active
    }

    // No picture of either window still on its way.
    function picturesLoaded() {
        for (const win of [window, detached]) {
            for (const item of itemsBelow(win.contentItem, [])) {
                if (item instanceof Image && item.status === Image.Loading)
                    return false
            }
        }
        return true
    }

    // Scroll bars shown or faded out, none on its way between: an inactive one fades some
    // seconds after its view last moved or grew.
    function scrollBarsAtRest() {
        for (const item of itemsBelow(window.contentItem, [])) {
            if (item instanceof ScrollBar && item.contentItem && item.contentItem.opacity !== (item.active ? 1 : 0))
                return false
        }
        return true
    }

    // Nothing left to come: no picture on its way, no scroll bar fading, no timer of the
    // window's own armed.
    function settled() {
        const estimates = child("queueEstimates")
        return picturesLoaded() && scrollBarsAtRest() && !child("statusBar").summaryTimer.running
            && !estimates.estimateTimer.running && !estimates.optimizationSettleTimer.running
            && !child("previewPane").previewTimer.running
    }

    // Once the state has settled: the frames either window swaps over restMs, and the busy
    // indicators left running or shown.
    function expectRest(what) {
        tryVerify(settled, waitCeiling, what + ": not settled")
        const main = mainFrames
        const other = detachedFrames
        wait(restMs)
        verify(mainFrames - main <= framesInFlight, what + ": " + (mainFrames - main) + " frames of the main window at rest")
        verify(detachedFrames - other <= framesInFlight,
               what + ": " + (detachedFrames - other) + " frames of the detached preview at rest")
        compare(activeIndicators(), [], what + ": busy indicators without work")
    }

    // The queue after a batch: three photos written, one file that failed.
    function batchDone() {
        if (imagesModel.count === 4 && child("statusBar").doneCount === 3)
            return
        harness.clearQueue()
        const urls = harness.makeImages(3, 320, 240, "jpg")
        urls.push(harness.makeBroken("broken.jpg"))
        harness.addImages(urls)
        tryCompare(imagesModel, "count", 4, waitCeiling)
        tryVerify(() => imagesModel.get(0).cachedImageInfo.width > 0, waitCeiling)
        compressionEngine.compressAll()
        tryVerify(() => !compressionEngine.running, waitCeiling)
        for (let row = 0; row < imagesModel.count; ++row)
            verify(imagesModel.get(row).status === E.Done || imagesModel.get(row).status === E.Error, "row " + row)
        tryCompare(child("statusBar"), "doneCount", 3, waitCeiling)
    }

    function selectTwoRows() {
        const list = child("imageList")
        list.clickRow(0, Qt.NoModifier)
        list.clickRow(1, Qt.ControlModifier)
        tryCompare(list, "selectedCount", 2, waitCeiling)
    }

    function cleanup() {
        detached.close()
        child("settingsDialog").close()
    }

    function test_1_afterABatch() {
        batchDone()
        expectRest("after the batch")
    }

    // Two rows selected: the inline pane hides and the detached window has no pair to show.
    function test_2_detachedPreviewWithoutAPair() {
        batchDone()
        selectTwoRows()
        detached.toggle()
        tryCompare(detached, "visible", true, waitCeiling)
        tryVerify(() => !child("previewPane").beforeAfterView.loading, waitCeiling)
        expectRest("the detached preview open over two selected rows")
    }

    function test_3_detachedPreviewOfAWrittenFile() {
        batchDone()
        child("imageList").clickRow(2, Qt.NoModifier)
        detached.toggle()
        tryCompare(detached, "visible", true, waitCeiling)
        tryVerify(() => child("previewPane").previewReady, waitCeiling)
        expectRest("the detached preview open over a written file")
    }

    function test_4_detachedPreviewClosed() {
        batchDone()
        selectTwoRows()
        detached.toggle()
        tryCompare(detached, "visible", true, waitCeiling)
        detached.toggle()
        tryCompare(detached, "visible", false, waitCeiling)
        expectRest("the detached preview closed")
    }

    function test_5_settingsDialogClosed() {
        batchDone()
        const dialog = child("settingsDialog")
        dialog.open()
        tryCompare(dialog, "visible", true, waitCeiling)
        dialog.close()
        tryCompare(dialog, "visible", false, waitCeiling)
        expectRest("the settings dialog closed")
    }
}
