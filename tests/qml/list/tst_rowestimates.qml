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

        readonly property string pending: "estimating..."

        function test_rowsShowTheirOwnFiguresAndTheBarSumsThem() {
            fill(4)
            const sizes = [0, 1, 2, 3].map(i => imagesModel.get(i).originalSize)
            // The list tells the controller which rows are on screen, to be measured first.
            tryVerify(() => backend.callCount("setVisibleRows") > 0, waitCeiling)
            compare(backend.lastArgs("setVisibleRows")[0], 0)
            verify(backend.lastArgs("setVisibleRows")[1] >= 4)

            // Two rows measured, no ratio yet: those two show their figures, the others that
            // theirs is to come, and the bar has no total while a row has no estimate at all.
            harness.setEstimatedSize(0, 1200)
            harness.setEstimatedSize(2, 3400)
            compare(labelOf(0), rowText(1200, sizes[0]))
            compare(labelOf(1), pending)
            compare(labelOf(2), rowText(3400, sizes[2]))
            backend.estimateRatioReady(-1)
            compare(bar.readyLabel.text, "Ready: 4")

            // The ratio stands for the rows without a figure of their own in the total, which
            // says how many it guesses; the rows themselves still wait for theirs.
            backend.estimateRatioReady(0.25)
            compare(labelOf(1), pending)
            compare(labelOf(0), rowText(1200, sizes[0]))
            const expected = 1200 + 3400 + Math.round(sizes[1] * 0.25) + Math.round(sizes[3] * 0.25)
            compare(bar.pendingOriginal, sizes[0] + sizes[1] + sizes[2] + sizes[3])
            compare(bar.pendingEstimated, expected)
            compare(bar.guessedCount, 2)
            verify(bar.readyLabel.text.indexOf("Ready: 4  ~" + backend.formatDataSize(expected)) === 0,
                   bar.readyLabel.text)
            verify(bar.readyLabel.text.endsWith(", 2 not yet measured"), bar.readyLabel.text)

            // Every row measured: the total is theirs alone, whatever the ratio.
            harness.setEstimatedSize(1, 500)
            harness.setEstimatedSize(3, 700)
            backend.estimateRatioReady(-1)
            compare(bar.pendingEstimated, 1200 + 500 + 3400 + 700)
            compare(bar.guessedCount, 0)
            verify(bar.readyLabel.text.indexOf("measured") < 0, bar.readyLabel.text)
            compare(labelOf(3), rowText(700, sizes[3]))

            // Figures dropped for new settings: every row waits, the total is the ratio's guess.
            for (let i = 0; i < 4; ++i)
                harness.setEstimatedSize(i, 0)
            backend.estimateRatioReady(0.5)
            compare(labelOf(2), pending)
            compare(bar.pendingEstimated, [0, 1, 2, 3].reduce((sum, i) => sum + Math.round(sizes[i] * 0.5), 0))
            verify(bar.readyLabel.text.endsWith(", 4 not yet measured"), bar.readyLabel.text)
        }

        // New settings: the figures shown belong to the old ones, so the rows and the bar's total
        // show none from the request on until the new figures come.
        function test_settingsChangeHidesTheTotal() {
            fill(3)
            harness.setEstimatedSize(0, 1200)
            backend.estimateRatioReady(0.25)
            verify(bar.readyLabel.text.indexOf("Ready: 3  ~") === 0, bar.readyLabel.text)
            backend.clearCalls()
            settings.compression.quality = settings.compression.quality === 60 ? 61 : 60
            tryVerify(() => backend.callCount("computeEstimateRatio") === 1, waitCeiling)
            compare(labelOf(1), pending)
            compare(bar.pendingEstimated, 0)
            compare(bar.readyLabel.text, "Ready: 3")
        }

        // What a row's estimate says and how it is drawn: a saving in the accent colour, growth and
        // a missed target warning, a size within half a percent plain, the error the batch is
        // foreseen to end it with in the error colour, and a mark while its figure is to come.
        function test_rowEstimateTextsAndColours_data() {
            return [
                { tag: "saving", share: 0.4, target: 0, error: "", tone: "saving", text: "~%1 (-60%)" },
                { tag: "growth", share: 2.5, target: 0, error: "", tone: "warning", text: "~%1 (+150%)" },
                { tag: "same size", share: 1, target: 0, error: "", tone: "same", text: "~%1" },
                { tag: "target missed", share: 0.5, target: 0.25, error: "", tone: "warning",
                  text: "~%1 (-50%) - target not reached" },
                { tag: "target reached", share: 0.5, target: 0.5, error: "", tone: "saving", text: "~%1 (-50%)" },
                { tag: "will fail", share: 0, target: 0, error: "Image too large: 600 MP (maximum 512 MP)",
                  tone: "error", text: "Will fail: Image too large: 600 MP (maximum 512 MP)" },
                { tag: "pending", share: 0, target: 0, error: "", tone: "pending", text: "estimating..." },
            ]
        }

        function test_rowEstimateTextsAndColours(data) {
            fill(1)
            const size = imagesModel.get(0).originalSize
            const bytes = Math.round(size * data.share)
            harness.setEstimate(0, bytes, Math.round(size * data.target), data.error)
            const row = rowItem(0)
            const label = findChild(row, "estimateLabel")
            verify(label.visible)
            compare(label.text, data.text.indexOf("%1") >= 0 ? data.text.arg(backend.formatDataSize(bytes)) : data.text)
            compare(label.tone, data.tone)
            const colours = { saving: row.readable(appPalette.accent), warning: row.readable(appPalette.warning),
                              error: row.readable(appPalette.error), same: row.dimmed(0.7), pending: row.dimmed(0.5) }
            // As drawn: colours in 8 bits per channel.
            compare(String(label.color), String(colours[data.tone]), data.tone)
            // The accent colour stands for savings alone.
            compare(String(label.color) === String(row.readable(appPalette.accent)), data.tone === "saving")
        }

        // A row the batch is foreseen to fail is left out of the total and counted apart.
        function test_failingRowsLeftOutOfTheTotal() {
            fill(3)
            const sizes = [0, 1, 2].map(i => imagesModel.get(i).originalSize)
            harness.setEstimate(0, 1000, 0, "")
            harness.setEstimate(1, 0, 0, "Image too large: 600 MP (maximum 512 MP)")
            harness.setEstimate(2, 3000, 0, "")
            backend.estimateRatioReady(0.5)
            compare(bar.readyCount, 3)
            compare(bar.failingCount, 1)
            compare(bar.pendingOriginal, sizes[0] + sizes[2])
            compare(bar.pendingEstimated, 4000)
            compare(bar.readyLabel.text, "Ready: 3  ~" + backend.formatDataSize(4000) + " ("
                    + E.formatChange(E.changePercent(4000, sizes[0] + sizes[2]), 0) + "), 1 will fail")
            // Also while no row has a figure and there is no total.
            for (let i of [0, 2])
                harness.setEstimate(i, 0, 0, "")
            backend.estimateRatioReady(-1)
            compare(bar.readyLabel.text, "Ready: 3, 1 will fail")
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
