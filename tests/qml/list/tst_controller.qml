import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E

// The list, the previews, the estimates and the status bar over a temporary queue of real images,
// answered by the real controller: its preview worker, its estimate measurement and its engine.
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

        StatusBar {
            id: bar
            Layout.fillWidth: true
            estimates: queueEstimates
            selectedCount: list.selectedCount
            selectedSize: list.selectedSize
        }
    }

    PreviewWindow {
        id: detached
        pane: pane
        mainWindow: root
    }

    SignalSpy { id: readySpy; target: backend; signalName: "previewReady" }
    SignalSpy { id: ratioSpy; target: backend; signalName: "estimateRatioReady" }

    Component {
        id: probeComponent
        Image {
            asynchronous: true
            cache: false
        }
    }

    TestCase {
        name: "Controller"
        when: windowShown

        readonly property var view: pane.beforeAfterView

        function init() {
            detached.close()
            list.selectionModel.clear()
            harness.clearQueue()
            harness.clearOpenedUrls()
            pane.showInlinePreview = true
            settings.compression.compressionMode = E.ModeAuto
            settings.compression.outputFormat = 0
            settings.compression.quality = 70
            settings.resize.enabled = false
            tryVerify(() => !compressionEngine.running, waitCeiling)
            readySpy.clear()
            ratioSpy.clear()
        }

        function fill(n, w, h) {
            harness.addImages(harness.makeImages(n, w === undefined ? 640 : w, h === undefined ? 480 : h, "jpg"))
            compare(imagesModel.count, n)
            tryVerify(() => list.listView.rows === n, waitCeiling)
            tryVerify(() => imagesModel.get(n - 1).cachedImageInfo.width > 0, waitCeiling)
            waitForRendering(list.listView)
        }

        function select(row) {
            list.clickRow(row, Qt.NoModifier)
            compare(pane.currentRow, row)
        }

        // The picture an image URL gives, as a view would load it.
        function loadedSize(url) {
            const probe = createTemporaryObject(probeComponent, root, { source: url })
            tryCompare(probe, "status", Image.Ready, waitCeiling)
            return Qt.size(probe.implicitWidth, probe.implicitHeight)
        }

        function test_0_realController() {
            verify(harness.realController())
            verify(backend.imagesModel === imagesModel)
            verify(backend.engine === compressionEngine)
        }

        function test_previewRoundTrip() {
            fill(2, 1200, 900)
            select(0)
            verify(view.loading)
            tryVerify(() => readySpy.count >= 1, waitCeiling)
            tryVerify(() => pane.previewReady, waitCeiling)
            verify(!view.loading)
            verify(pane.shown)
            // The worker's pair: reduced to at most 800 pixels, drawn from the "preview" provider.
            verify(view.beforeSource.indexOf("image://preview/before?v=") === 0, view.beforeSource)
            verify(view.afterSource.indexOf("image://preview/after?v=") === 0, view.afterSource)
            compare(loadedSize(view.beforeSource), Qt.size(800, 600))
            compare(loadedSize(view.afterSource), Qt.size(800, 600))
            const estimated = readySpy.signalArguments[readySpy.count - 1][0]
            verify(estimated > 0)
            verify(view.afterLabel.indexOf("Preview ~") === 0, view.afterLabel)
            compare(view.beforeLabel, "Original " + backend.formatDataSize(sortModel.get(0).originalSize))

            // Another row and back: every pair has URLs never used before.
            const first = view.afterSource
            select(1)
            tryVerify(() => readySpy.count >= 2 && pane.previewReady, waitCeiling)
            const second = view.afterSource
            verify(second !== first)
            select(0)
            tryVerify(() => readySpy.count >= 3 && pane.previewReady, waitCeiling)
            verify(view.afterSource !== first)
            verify(view.afterSource !== second)
        }

        function test_settingsChangesDebounced() {
            fill(1)
            select(0)
            tryVerify(() => readySpy.count === 1 && pane.previewReady, waitCeiling)
            const url = view.afterSource
            // A slider dragged through several values: one new pair, for the last value.
            settings.compression.quality = 60
            settings.compression.quality = 50
            settings.compression.quality = 40
            // The old pair stays on screen meanwhile.
            verify(pane.previewReady)
            tryVerify(() => readySpy.count === 2, waitCeiling)
            verify(view.afterSource !== url)
            wait(pane.previewTimer.interval * 3)
            compare(readySpy.count, 2)
        }

        function test_doneRowShowsTheWrittenFile() {
            fill(1)
            compressionEngine.compressIndices([0])
            tryVerify(() => imagesModel.get(0).status === E.Done, waitCeiling)
            const item = imagesModel.get(0)
            verify(item.outputPath !== "")
            select(0)
            tryVerify(() => pane.previewReady, waitCeiling)
            compare(view.beforeSource, backend.thumbUrl(item.source))
            compare(view.afterSource, backend.thumbUrl(item.outputPath, String(item.compressedSize)))
            compare(loadedSize(view.afterSource), Qt.size(640, 480))
            verify(view.afterLabel.indexOf("Compressed " + backend.formatDataSize(item.compressedSize)) === 0,
                   view.afterLabel)
            compare(view.noticeText, "Already compressed - showing the actual result")
        }

        function test_sampledEstimateRatio() {
            fill(3)
            // Without a preview the ratio is measured on a sample of the queue.
            tryVerify(() => ratioSpy.count >= 1, waitCeiling)
            const ratio = ratioSpy.signalArguments[ratioSpy.count - 1][0]
            verify(ratio > 0 && ratio < 1, "ratio " + ratio)
            compare(queueEstimates.estimateRatio, ratio)
            const item = imagesModel.get(0)
            compare(queueEstimates.estimateSize(item.originalSize, 640, 480, item.fileName),
                    Math.round(item.originalSize * ratio))
            tryVerify(() => bar.readyLabel.text.indexOf("Ready: 3  ~") === 0, waitCeiling, bar.readyLabel.text)
            // Each row was measured on its own file, and the bar sums the rows' figures.
            let sum = 0
            for (let i = 0; i < 3; ++i) {
                const own = imagesModel.get(i).estimatedSize
                verify(own > 0, "row " + i)
                compare(queueEstimates.estimateSize(imagesModel.get(i).originalSize, 640, 480,
                                                    imagesModel.get(i).fileName, own), own)
                sum += own
            }
            tryCompare(bar, "pendingEstimated", sum, waitCeiling)

            // Target percent: the ratio is the target itself, answered at once.
            ratioSpy.clear()
            settings.compression.targetPercent = 40
            settings.compression.compressionMode = E.ModeTargetPercent
            tryVerify(() => ratioSpy.count >= 1, waitCeiling)
            tryCompare(queueEstimates, "estimateRatio", 0.4, waitCeiling)
        }

        function test_detachedWindowMirrorsThePane() {
            compare(detached.width, Math.round(backend.primaryScreenWidth * 0.5))
            compare(detached.height, Math.round(backend.primaryScreenHeight * 0.5))
            compare(detached.title, "Preview")
            fill(1)
            pane.showInlinePreview = false
            select(0)
            // Hidden pane and closed window: nothing is computed.
            wait(pane.previewTimer.interval * 3)
            compare(readySpy.count, 0)
            const clamped = root.clamped
            detached.toggle()
            verify(detached.visible)
            tryCompare(root, "clamped", clamped + 1, waitCeiling)
            tryVerify(() => readySpy.count === 1 && pane.previewReady, waitCeiling)
            compare(detached.beforeAfterView.beforeSource, view.beforeSource)
            compare(detached.beforeAfterView.afterSource, view.afterSource)
            compare(detached.beforeAfterView.afterLabel, view.afterLabel)
            verify(detached.beforeAfterView.visible)
            verify(detached.handleKey(Qt.Key_Escape))
            verify(!detached.visible)
        }

        function test_showingThePaneStartsThePreview() {
            fill(2)
            pane.showInlinePreview = false
            select(1)
            wait(pane.previewTimer.interval * 3)
            compare(readySpy.count, 0)
            // Space or the row's preview button: the pane asks for the row chosen meanwhile.
            pane.showInlinePreview = true
            verify(pane.shown)
            tryVerify(() => readySpy.count === 1 && pane.previewReady, waitCeiling)
            verify(view.afterSource.indexOf(encodeURIComponent(sortModel.get(1).source.toString())) > 0
                   || view.afterSource.indexOf(sortModel.get(1).source.toString()) > 0, view.afterSource)
        }

        function test_statusBarOverARealBatch() {
            fill(3, 800, 600)
            harness.addImages([harness.makeBroken("broken.jpg")])
            tryCompare(imagesModel, "count", 4, waitCeiling)
            compare(bar.queueLabel.text, "4 images - " + backend.formatDataSize(imagesModel.totalSize))
            compressionEngine.compressAll()
            verify(compressionEngine.running)
            verify(bar.progressLabel.text.indexOf("Compressing 1 of 4") === 0, bar.progressLabel.text)
            tryVerify(() => !compressionEngine.running, waitCeiling)
            tryVerify(() => bar.doneSummary.visible, waitCeiling)
            verify(bar.doneSummary.text.indexOf("Done: 3") === 0, bar.doneSummary.text)
            verify(bar.doneSummary.text.indexOf("saved " + backend.formatDataSize(bar.savedDelta)) > 0,
                   bar.doneSummary.text)
            verify(bar.failedLabel.visible)
            verify(!bar.progressLabel.visible)

            // A link tile goes to the controller, which asks the desktop to open the page.
            const tiles = []
            const collect = (item) => {
                for (let i = 0; i < item.children.length; ++i) {
                    const c = item.children[i]
                    if (c.modelData !== undefined)
                        tiles.push(c)
                    collect(c)
                }
            }
            collect(bar)
            compare(tiles.length, 4)
            mouseClick(tiles[1])
            compare(harness.openedUrls(), [backend.redditUrl])
        }
    }
}
