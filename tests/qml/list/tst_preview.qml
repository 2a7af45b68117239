import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import QtTest
import "../../../qml/Orbisk"
import "../../../qml/Orbisk/Estimates.js" as E

Item {
    id: root
    width: 1000
    height: 800

    function clampToScreen(win) { clamped += 1 }
    property int clamped: 0

    QueueEstimates {
        id: queueEstimates
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ImageList {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            estimates: queueEstimates
        }

        PreviewPane {
            id: pane
            Layout.fillWidth: true
            estimates: queueEstimates
            selectionModel: list.selectionModel
            selectedCount: list.selectedCount
            previewWindow: detached
        }
    }

    PreviewWindow {
        id: detached
        pane: pane
        mainWindow: root
    }

    TestCase {
        name: "Preview"
        when: windowShown

        readonly property var view: pane.beforeAfterView

        function init() {
            detached.close()
            harness.clearQueue()
            pane.showInlinePreview = true
            settings.compression.compressionMode = E.ModeAuto
            settings.compression.outputFormat = 0
            settings.resize.enabled = false
            queueEstimates.estimateTimer.stop()
            queueEstimates.optimizationSettleTimer.stop()
            pane.previewTimer.stop()
            queueEstimates.estimateRatio = -1
            queueEstimates.ratioFromPreview = false
            queueEstimates.estimateStale = false
            backend.clearCalls()
        }

        function fill(n) {
            harness.addImages(harness.makeImages(n, 1600, 1200, "jpg"))
            tryVerify(() => list.listView.rows === n)
            tryVerify(() => imagesModel.get(n - 1).cachedImageInfo.width === 1600, 10000)
        }

        function select(row) {
            list.navigateTo(row, false)
        }

        function test_rowSelectionRequestsOnePreview() {
            fill(3)
            backend.clearCalls()
            select(1)
            verify(view.loading)
            compare(view.previewVersion, 0)
            verify(backend.callCount("cancelPreview") >= 1)
            verify(pane.shown)
            verify(pane.previewTimer.running)
            compare(backend.callCount("updatePreview"), 0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            const args = backend.lastArgs("updatePreview")
            compare(args[0], sortModel.get(1).source)
            compare(args[2], "jpg")
            backend.answerPreview(50000)
            compare(view.previewVersion, 1)
            verify(!view.loading)
            verify(pane.previewReady)
            const item = sortModel.get(1)
            compare(view.beforeSource, "image://preview/before?v=" + pane.previewSerial + "&" + item.source)
            compare(view.afterSource, "image://preview/after?v=" + pane.previewSerial + "&" + item.source)
            compare(view.beforeLabel, "Original " + backend.formatDataSize(item.originalSize))
            verify(view.afterLabel.indexOf("Preview ~" + backend.formatDataSize(50000)) === 0, view.afterLabel)
            // The pair is drawn from the provider.
            tryVerify(() => view.imgW > 0, 5000)
        }

        function test_urlsNeverRepeatAcrossRows() {
            fill(2)
            const seen = {}
            for (const row of [0, 1, 0]) {
                select(row)
                tryVerify(() => backend.callCount("updatePreview") > 0, 2000)
                backend.clearCalls()
                backend.answerPreview(1000)
                verify(!(view.afterSource in seen), view.afterSource)
                seen[view.afterSource] = true
            }
        }

        function test_previewLeavesTheQueueRatio() {
            fill(2)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            pane.previewTimer.stop()
            queueEstimates.estimateTimer.stop()
            queueEstimates.estimateRatio = 0.42
            const revision = queueEstimates.estimateRevision
            // The previewed file's figure is shown in the pane; the queue's promise stays.
            backend.answerPreview(20000)
            compare(queueEstimates.estimateRatio, 0.42)
            compare(queueEstimates.estimateRevision, revision)
            verify(!queueEstimates.ratioFromPreview)
            // Another row selected: still the queue's ratio, and a sampled one is taken.
            select(1)
            tryVerify(() => backend.callCount("updatePreview") === 2, 2000)
            backend.answerPreview(90000)
            compare(queueEstimates.estimateRatio, 0.42)
            backend.estimateRatioReady(0.7)
            compare(queueEstimates.estimateRatio, 0.7)
            // A size of 0 shows "Preview" alone.
            backend.previewSizeRefined(0)
            compare(view.afterLabel, "Preview")
        }

        function test_targetModesLeaveRatio_data() {
            return [{ tag: "target size", mode: E.ModeTargetSize }, { tag: "target percent", mode: E.ModeTargetPercent }]
        }

        function test_targetModesLeaveRatio(data) {
            fill(1)
            settings.compression.compressionMode = data.mode
            select(0)
            tryVerify(() => backend.callCount("updatePreview") >= 1, 2000)
            queueEstimates.estimateRatio = 0.42
            backend.answerPreview(12345)
            compare(queueEstimates.estimateRatio, 0.42)
            verify(!queueEstimates.ratioFromPreview)
        }

        function test_doneRowShowsResult() {
            fill(1)
            harness.setResult(0, E.Done, 1000, "/tmp/out.jpg", "")
            select(0)
            verify(pane.previewReady)
            compare(view.beforeSource, backend.thumbUrl(sortModel.get(0).source))
            compare(view.afterSource, backend.thumbUrl("/tmp/out.jpg", "1000"))
            compare(view.noticeText, "Already compressed - showing the actual result")
            const orig = sortModel.get(0).originalSize
            compare(view.afterLabel, "Compressed " + backend.formatDataSize(1000)
                    + "\n-" + ((1 - 1000 / orig) * 100).toFixed(1) + "%")
            // No preview is computed; the spinner stops when the timer fires.
            tryVerify(() => !view.loading, 2000)
            compare(backend.callCount("updatePreview"), 0)
        }

        function test_twoRowsHideInlinePane() {
            fill(2)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            backend.answerPreview(1000)
            verify(pane.shown)
            list.navigateTo(1, true)
            tryCompare(list.listView, "selectedCount", 2)
            verify(!pane.previewReady)
            verify(!pane.shown)
        }

        function test_failureStopsSpinner() {
            fill(1)
            select(0)
            verify(view.loading)
            backend.previewFailed()
            verify(!view.loading)
            verify(!pane.shown)
        }

        function test_settingsDebounce() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            backend.answerPreview(1000)
            backend.clearCalls()
            // Every step cancels; one preview 300 ms after the last, one estimate 200 ms after.
            for (let q = 50; q < 55; ++q) {
                settings.compression.quality = q
                wait(50)
            }
            compare(backend.callCount("cancelPreview"), 5)
            verify(queueEstimates.estimateStale)
            verify(!queueEstimates.ratioFromPreview)
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, 2000)
            compare(backend.lastArgs("computeEstimateRatio")[0], "")
            compare(backend.lastArgs("computeEstimateRatio")[2], 54)
            // The stale figure is hidden until the new one comes.
            compare(queueEstimates.estimateRatio, -1)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            compare(backend.lastArgs("updatePreview")[1], 54)
            const revision = queueEstimates.estimateRevision
            backend.estimateRatioReady(0.6)
            compare(queueEstimates.estimateRatio, 0.6)
            compare(queueEstimates.estimateRevision, revision + 1)
            // The target-size unit starts nothing.
            backend.clearCalls()
            settings.compression.targetSizeUnit = (settings.compression.targetSizeUnit + 1) % 3
            wait(400)
            compare(backend.calls.length, 0)
        }

        function test_optimizationSettles() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            backend.clearCalls()
            for (let level = 0; level < 4; ++level)
                settings.compression.optimizationLevel = (settings.compression.optimizationLevel + 1) % 4
            verify(queueEstimates.optimizationSettleTimer.running)
            wait(350)
            compare(backend.callCount("updatePreview"), 0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, 2000)
        }

        function test_detachedWindow() {
            fill(1)
            compare(detached.width, 800)
            compare(detached.height, 500)
            compare(detached.minimumWidth, detached.u(20))
            compare(detached.minimumHeight, detached.u(15))
            compare(detached.title, "Preview")
            pane.showInlinePreview = false
            select(0)
            backend.clearCalls()
            const clamped = root.clamped
            detached.toggle()
            verify(detached.visible)
            tryCompare(root, "clamped", clamped + 1)
            // Not ready: the window asks for a pair.
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            backend.answerPreview(1000)
            compare(detached.beforeAfterView.afterSource, view.afterSource)
            compare(detached.beforeAfterView.afterLabel, view.afterLabel)
            verify(detached.beforeAfterView.visible)
            detached.toggle()
            verify(!detached.visible)
            detached.toggle()
            verify(detached.visible)
            // Keys reach the window's own focus item; the test window cannot send them there.
            verify(!detached.handleKey(Qt.Key_A))
            verify(detached.visible)
            verify(detached.handleKey(Qt.Key_Escape))
            verify(!detached.visible)
            detached.toggle()
            verify(detached.handleKey(Qt.Key_Space))
            verify(!detached.visible)
        }

        function test_dragHandleBounds() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, 2000)
            backend.answerPreview(1000)
            const handle = findChild(pane, "previewHandle")
            compare(handle.height, pane.u(0.4))
            pane.previewHeight = 200
            mousePress(handle, 10, 1)
            mouseMove(handle, 10, -2000)
            compare(pane.previewHeight, Math.round(0.7 * root.height))
            mouseMove(handle, 10, 2000)
            compare(pane.previewHeight, pane.u(6))
            mouseRelease(handle, 10, 2000)
        }
    }
}
