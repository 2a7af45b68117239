import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E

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
            queueEstimates.estimateStale = false
            backend.clearCalls()
        }

        function fill(n) {
            harness.addImages(harness.makeImages(n, 1600, 1200, "jpg"))
            tryVerify(() => list.listView.rows === n, waitCeiling)
            tryVerify(() => imagesModel.get(n - 1).cachedImageInfo.width === 1600, waitCeiling)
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
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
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
            tryVerify(() => view.imgW > 0, waitCeiling)
        }

        // After a change of format the pair stays while the new one is made: its badge shows no
        // figure of the old format, and the loading sign stands in a corner, clear of the seam's
        // handle, on the inline pane and in the detached window alike.
        function test_loadingSignClearOfTheHandle() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(50000)
            tryVerify(() => view.imgW > 0, waitCeiling)
            detached.toggle()
            tryVerify(() => detached.visible, waitCeiling)
            settings.compression.outputFormat = settings.compression.outputFormat === 2 ? 1 : 2
            compare(view.afterLabel, "Preview")
            verify(view.loading)
            // The busy indicators drawn: visible items that spin.
            function spinners(item, found) {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    if (c.visible && c.running !== undefined && c.width > 0)
                        found.push(c)
                    if (c.visible)
                        spinners(c, found)
                }
                return found
            }
            const views = [{ root: pane, view: view }, { root: detached.contentItem, view: detached.beforeAfterView }]
            for (const v of views) {
                tryVerify(() => spinners(v.root, []).length > 0, waitCeiling, "a loading sign is shown")
                const handle = findChild(v.view, "handle")
                const b = handle.mapToItem(null, 0, 0, handle.width, handle.height)
                for (const sign of spinners(v.root, [])) {
                    const a = sign.mapToItem(null, 0, 0, sign.width, sign.height)
                    const overlaps = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
                    verify(!overlaps, "sign " + a + " over the handle " + b)
                }
            }
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
            backend.answerPreview(60000)
            verify(!view.loading)
            compare(spinners(pane, []).length, 0)
            detached.close()
            settings.compression.outputFormat = 0
        }

        function test_urlsNeverRepeatAcrossRows() {
            fill(2)
            const seen = {}
            for (const row of [0, 1, 0]) {
                select(row)
                tryVerify(() => backend.callCount("updatePreview") > 0, waitCeiling)
                backend.clearCalls()
                backend.answerPreview(1000)
                verify(!(view.afterSource in seen), view.afterSource)
                seen[view.afterSource] = true
            }
        }

        function test_previewLeavesTheQueueRatio() {
            fill(2)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            pane.previewTimer.stop()
            queueEstimates.estimateTimer.stop()
            queueEstimates.estimateRatio = 0.42
            const revision = queueEstimates.estimateRevision
            // The previewed file's figure is shown in the pane; the queue's promise stays.
            backend.answerPreview(20000)
            compare(queueEstimates.estimateRatio, 0.42)
            compare(queueEstimates.estimateRevision, revision)
            // Another row selected: still the queue's ratio, and a sampled one is taken.
            select(1)
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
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
            tryVerify(() => backend.callCount("updatePreview") >= 1, waitCeiling)
            queueEstimates.estimateRatio = 0.42
            backend.answerPreview(12345)
            compare(queueEstimates.estimateRatio, 0.42)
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
            // No preview is computed, and no decoded source is kept; the spinner stops when the
            // timer fires.
            verify(backend.callCount("releasePreviewSource") >= 1)
            tryVerify(() => !view.loading, waitCeiling)
            compare(backend.callCount("updatePreview"), 0)
        }

        function test_twoRowsHideInlinePane() {
            fill(2)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(1000)
            verify(pane.shown)
            list.navigateTo(1, true)
            tryCompare(list.listView, "selectedCount", 2, waitCeiling)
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
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(1000)
            backend.clearCalls()
            // Every step cancels; one preview 300 ms after the last, one estimate 200 ms after.
            for (let q = 50; q < 55; ++q) {
                settings.compression.quality = q
                compare(backend.callCount("cancelPreview"), q - 49)
            }
            compare(backend.callCount("cancelPreview"), 5)
            verify(queueEstimates.estimateStale)
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, waitCeiling)
            compare(backend.lastArgs("computeEstimateRatio")[0], "")
            compare(backend.lastArgs("computeEstimateRatio")[2], 54)
            // The stale figure is hidden until the new one comes.
            compare(queueEstimates.estimateRatio, -1)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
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
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.clearCalls()
            for (let level = 0; level < 4; ++level)
                settings.compression.optimizationLevel = (settings.compression.optimizationLevel + 1) % 4
            verify(queueEstimates.optimizationSettleTimer.running)
            // Nothing is asked for while the settings settle, though the preview's own, shorter
            // delay passes meanwhile.
            while (queueEstimates.optimizationSettleTimer.running) {
                compare(backend.callCount("updatePreview"), 0)
                wait(10)
            }
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, waitCeiling)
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
            tryCompare(root, "clamped", clamped + 1, waitCeiling)
            // Not ready: the window asks for a pair.
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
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
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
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

        function test_showingAgainRecomputes() {
            fill(2)
            settings.compression.quality = 80
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(50000)
            verify(pane.previewReady)
            // Hidden, quality changed, shown again: a new preview for quality 10, not the old pair.
            pane.showInlinePreview = false
            settings.compression.quality = 10
            wait(pane.previewTimer.interval * 2)
            compare(backend.callCount("updatePreview"), 1)
            pane.showInlinePreview = true
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
            compare(backend.lastArgs("updatePreview")[1], 10)
            // The old pair stays under the loading state until the new one arrives.
            verify(view.loading)
            backend.answerPreview(20000)
            verify(!view.loading)
            verify(view.afterLabel.indexOf(backend.formatDataSize(20000)) > 0, view.afterLabel)
        }

        function test_doneRowChosenWhileHiddenIsNotLoading() {
            fill(2)
            harness.setResult(0, E.Done, 1000, "/tmp/done.jpg", "")
            pane.showInlinePreview = false
            select(0)
            verify(!view.loading)
            // A later batch turns the row Pending: no badges and spinner for the run.
            harness.setResult(0, E.Pending, 0, "", "")
            pane.showInlinePreview = true
            wait(pane.previewTimer.interval * 2)
            verify(!findChild(pane, "previewLoading").visible || backend.callCount("updatePreview") > 0)
        }

        function test_loadingShownOverTheStalePair() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(50000)
            verify(!findChild(pane, "previewLoading").visible)
            settings.compression.quality = settings.compression.quality === 30 ? 31 : 30
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
            // The previous pair stays, with the sign of work over it.
            verify(pane.previewReady)
            verify(view.loading)
            verify(findChild(pane, "previewLoading").visible)
            backend.answerPreview(40000)
            verify(!findChild(pane, "previewLoading").visible)
        }

        // A first size with a refinement to come keeps the ring until the refinement, and the
        // badge shows only a final figure of the settings shown: none while the refinement of a
        // new row is on its way, and none from a settings change on until the new final one.
        function test_ringStaysUntilTheRefinedSize() {
            fill(1)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            const loading = findChild(pane, "previewLoading")
            const shown = []
            const record = () => shown.push(view.estimatedSizeBytes)
            view.estimatedSizeBytesChanged.connect(record)
            backend.previewSizePending()
            backend.answerPreview(7900000)
            verify(pane.previewReady)
            verify(view.loading)
            verify(loading.visible)
            compare(view.estimatedSizeBytes, 0)
            compare(view.afterLabel, "Preview")
            backend.previewSizeRefined(7800000)
            verify(!view.loading)
            verify(!loading.visible)
            compare(view.estimatedSizeBytes, 7800000)

            settings.compression.quality = settings.compression.quality === 60 ? 61 : 60
            // The figure of the old settings goes at once.
            compare(view.estimatedSizeBytes, 0)
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
            verify(view.loading)
            backend.previewSizePending()
            backend.answerPreview(7950000)
            verify(view.loading)
            verify(loading.visible)
            compare(view.estimatedSizeBytes, 0)
            backend.previewSizeRefined(7750000)
            verify(!view.loading)
            compare(view.estimatedSizeBytes, 7750000)
            view.estimatedSizeBytesChanged.disconnect(record)
            compare(shown, [7800000, 0, 7750000])

            // Without a refinement announced the first size is the last.
            settings.compression.quality = settings.compression.quality === 60 ? 61 : 60
            tryVerify(() => backend.callCount("updatePreview") === 3, waitCeiling)
            backend.answerPreview(7700000)
            verify(!view.loading)
            compare(view.estimatedSizeBytes, 7700000)
        }

        // A refinement announced for a request that a newer one replaced holds no ring: the newer
        // request's own answer decides.
        function test_newRequestForgetsAnAnnouncedRefinement() {
            fill(2)
            select(0)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.previewSizePending()
            select(1)
            tryVerify(() => backend.callCount("updatePreview") === 2, waitCeiling)
            backend.answerPreview(1000)
            verify(!view.loading)
            compare(view.estimatedSizeBytes, 1000)
        }

        function test_currentRowStaysInView() {
            pane.showInlinePreview = true
            fill(30)
            const lv = list.listView
            const last = Math.floor(lv.height / lv.rowHeight) - 1
            list.clickRow(last, Qt.NoModifier)
            tryVerify(() => pane.shown, waitCeiling)
            tryVerify(() => lv.height < root.height - 100, waitCeiling)
            waitForRendering(lv)
            const top = last * lv.rowHeight - lv.contentY
            verify(top >= 0 && top + lv.rowHeight <= lv.height + 1,
                   "row " + last + " at " + top + " in " + lv.height)
        }

        function test_removingTheCurrentRowLeavesNoPreview() {
            fill(3)
            select(1)
            tryVerify(() => backend.callCount("updatePreview") === 1, waitCeiling)
            backend.answerPreview(50000)
            list.removeSelected()
            compare(imagesModel.count, 2)
            // No other, unselected image takes its place, and the controller lets its source go.
            compare(pane.currentRow, -1)
            verify(backend.callCount("releasePreviewSource") >= 1)
            compare(view.currentItem, null)
            verify(!pane.previewReady)
        }

        function test_detachTooltipNamesNoWrongKey() {
            const button = findChild(pane, "detachButton")
            verify(button.ToolTip.text.indexOf("Space") < 0, button.ToolTip.text)
            compare(button.ToolTip.text, "Open in separate window")
        }
    }
}
