import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E

// Each row's own size figure in its row and in the status bar's total, the ratio standing in for
// rows without one.
Item {
    id: root
    width: 1000
    height: 600

    QueueEstimates {
        id: queueEstimates
    }

    ImageList {
        id: list
        width: root.width
        height: root.height - bar.height
        estimates: queueEstimates
    }

    StatusBar {
        id: bar
        width: root.width
        anchors.bottom: parent.bottom
        estimates: queueEstimates
    }

    TestCase {
        name: "RowEstimates"
        when: windowShown

        function init() {
            harness.clearQueue()
            queueEstimates.estimateRatio = -1
            queueEstimates.estimateRevision += 1
            settings.compression.compressionMode = E.ModeAuto
            settings.resize.enabled = false
            backend.clearCalls()
        }

        function fill(n) {
            harness.addImages(harness.makeImages(n, 64, 48, "jpg"))
            queueEstimates.estimateTimer.stop()
            tryVerify(() => list.listView.rows === n, waitCeiling)
            waitForRendering(list.listView)
        }

        function rowItem(row) {
            list.listView.positionViewAtRow(row, TableView.Contain)
            list.listView.forceLayout()
            const item = list.listView.itemAtCell(Qt.point(0, row))
            verify(item !== null, "row " + row + " is loaded")
            return item
        }

        function labelOf(row) {
            const label = findChild(rowItem(row), "estimateLabel")
            return label.visible ? label.text : ""
        }

        function rowText(bytes, original) {
            return E.estimateText(backend.formatDataSize(bytes), bytes, original)
        }

        function test_rowsShowTheirOwnFiguresAndTheBarSumsThem() {
            fill(4)
            const sizes = [0, 1, 2, 3].map(i => imagesModel.get(i).originalSize)
            // The list tells the controller which rows are on screen, to be measured first.
            tryVerify(() => backend.callCount("setVisibleRows") > 0, waitCeiling)
            compare(backend.lastArgs("setVisibleRows")[0], 0)
            verify(backend.lastArgs("setVisibleRows")[1] >= 4)

            // Two rows measured, no ratio yet: those two show their figures, the others nothing,
            // and the bar has no total while a row has no estimate at all.
            harness.setEstimatedSize(0, 1200)
            harness.setEstimatedSize(2, 3400)
            compare(labelOf(0), rowText(1200, sizes[0]))
            compare(labelOf(1), "")
            compare(labelOf(2), rowText(3400, sizes[2]))
            backend.estimateRatioReady(-1)
            compare(bar.readyLabel.text, "Ready: 4")

            // The ratio stands for the rows without a figure of their own.
            backend.estimateRatioReady(0.25)
            compare(labelOf(1), rowText(Math.round(sizes[1] * 0.25), sizes[1]))
            compare(labelOf(0), rowText(1200, sizes[0]))
            const expected = 1200 + 3400 + Math.round(sizes[1] * 0.25) + Math.round(sizes[3] * 0.25)
            compare(bar.pendingOriginal, sizes[0] + sizes[1] + sizes[2] + sizes[3])
            compare(bar.pendingEstimated, expected)
            verify(bar.readyLabel.text.indexOf("Ready: 4  ~" + backend.formatDataSize(expected)) === 0,
                   bar.readyLabel.text)

            // Every row measured: the total is theirs alone, whatever the ratio.
            harness.setEstimatedSize(1, 500)
            harness.setEstimatedSize(3, 700)
            backend.estimateRatioReady(-1)
            compare(bar.pendingEstimated, 1200 + 500 + 3400 + 700)
            compare(labelOf(3), rowText(700, sizes[3]))

            // Figures dropped for new settings: the ratio's again.
            for (let i = 0; i < 4; ++i)
                harness.setEstimatedSize(i, 0)
            backend.estimateRatioReady(0.5)
            compare(labelOf(2), rowText(Math.round(sizes[2] * 0.5), sizes[2]))
            compare(bar.pendingEstimated, [0, 1, 2, 3].reduce((sum, i) => sum + Math.round(sizes[i] * 0.5), 0))
        }

        // New settings: the figures shown belong to the old ones, so the rows and the bar's total
        // show none from the request on until the new figures come.
        function test_settingsChangeHidesTheTotal() {
            fill(3)
            const sizes = [0, 1, 2].map(i => imagesModel.get(i).originalSize)
            harness.setEstimatedSize(0, 1200)
            backend.estimateRatioReady(0.25)
            verify(bar.readyLabel.text.indexOf("Ready: 3  ~") === 0, bar.readyLabel.text)
            compare(labelOf(1), rowText(Math.round(sizes[1] * 0.25), sizes[1]))
            backend.clearCalls()
            settings.compression.quality = settings.compression.quality === 60 ? 61 : 60
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, waitCeiling)
            compare(labelOf(1), "")
            compare(bar.pendingEstimated, 0)
            compare(bar.readyLabel.text, "Ready: 3")
        }

        // A row's own figure is the output's size: no resize scale and no cap applies to it again.
        function test_ownFigureIsFinal() {
            fill(1)
            settings.resize.mode = E.ResizePercent
            settings.resize.setSizeForMode(E.ResizePercent, 50)
            settings.resize.enabled = true
            harness.setImageInfo(0, { width: 64, height: 48 })
            const size = imagesModel.get(0).originalSize
            harness.setEstimatedSize(0, size * 3)
            backend.estimateRatioReady(0.5)
            compare(labelOf(0), rowText(size * 3, size))
            compare(bar.pendingEstimated, size * 3)
            settings.resize.enabled = false
        }
    }
}
