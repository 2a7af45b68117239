import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E
import "../Readability.js" as Readability

// The texts of the rows and the status bar as painted in the program's own palette
// (TINDREL_LIST_PALETTE=program): at least 4.5:1 against the background they stand on, on even,
// odd and selected rows, the coloured ones and the dimmed ones alike.
Item {
    id: root
    width: 1000
    height: 1000

    QueueEstimates {
        id: queueEstimates
    }

    ImageList {
        id: list
        width: root.width
        // Every row of the tests in view at once.
        height: 900
        estimates: queueEstimates
    }

    StatusBar {
        id: bar
        y: 930
        width: root.width
        estimates: queueEstimates
    }

    TestCase {
        name: "Contrast"
        when: windowShown

        function init() {
            harness.clearQueue()
            list.selectionModel.clear()
            queueEstimates.estimateRatio = -1
        }

        function fill(n) {
            harness.addImages(harness.makeImages(n, 64, 48, "jpg"))
            queueEstimates.estimateTimer.stop()
            tryVerify(() => list.listView.rows === n, waitCeiling)
        }

        function rowItem(row) {
            list.listView.positionViewAtRow(row, TableView.Contain)
            list.listView.forceLayout()
            const item = list.listView.itemAtCell(Qt.point(0, row))
            verify(item !== null, "row " + row + " is loaded")
            return item
        }

        // The best contrast of any pixel of the label's text against the colour at `bgPoint` of
        // `area`, as painted. The whole scene is grabbed: a grab of a row inside the list is cut at
        // the wrong place in Qt 6.4.
        function paintedContrast(area, label, bgPoint) {
            const image = grabImage(root)
            const origin = label.mapToItem(root, 0, 0)
            const b = area.mapToItem(root, bgPoint.x, bgPoint.y)
            const bg = image.pixel(Math.round(b.x), Math.round(b.y))
            let best = 1
            for (let y = Math.max(0, Math.floor(origin.y)); y < Math.min(image.height, origin.y + label.height); ++y) {
                for (let x = Math.max(0, Math.floor(origin.x)); x < Math.min(image.width, origin.x + label.contentWidth); ++x)
                    best = Math.max(best, E.contrast(image.pixel(x, y), bg))
            }
            return best
        }

        // Rows 0..5 in the six coloured states; selected: the rows stand selected; hovered: the
        // pointer over the row.
        function test_rowTexts_data() {
            return [
                { tag: "even rows", selected: false, offset: 0 },
                { tag: "odd rows", selected: false, offset: 1 },
                { tag: "selected even rows", selected: true, offset: 0 },
                { tag: "selected odd rows", selected: true, offset: 1 },
            ]
        }

        function test_rowTexts(data) {
            fill(13)
            const o = data.offset
            const size = (r) => imagesModel.get(r).originalSize
            const states = [
                { row: o, what: "saved", label: "resultLabel", set: () => harness.setResult(o, E.Done, Math.round(size(o) / 2), "/tmp/a.jpg", "") },
                { row: o + 2, what: "grown", label: "resultLabel", set: () => harness.setResult(o + 2, E.Done, size(o + 2) * 2, "/tmp/b.jpg", "") },
                { row: o + 4, what: "failed", label: "nameLabel", set: () => harness.setResult(o + 4, E.Error, 0, "", "Image file is truncated") },
                { row: o + 6, what: "pending", label: "nameLabel", set: () => harness.setResult(o + 6, E.Pending, 0, "", "") },
                { row: o + 8, what: "estimate", label: "estimateLabel", set: () => {} },
                { row: o + 10, what: "saved name", label: "nameLabel", set: () => harness.setResult(o + 10, E.Done, Math.round(size(o + 10) / 3), "/tmp/c.jpg", "") },
            ]
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            for (const s of states)
                s.set()
            if (data.selected) {
                for (const s of states)
                    list.selectionModel.select(sortModel.index(s.row, 0), ItemSelectionModel.Select | ItemSelectionModel.Rows)
            }
            mouseMove(list, list.width / 2, list.height - 2)
            waitForRendering(list.listView)
            const faults = []
            for (const s of states) {
                const row = rowItem(s.row)
                compare(row.selected, data.selected, s.what)
                const label = findChild(row, s.label)
                verify(label && label.visible, s.what + ": " + s.label)
                waitForRendering(list.listView)
                const c = paintedContrast(row, label, Qt.point(Math.round(row.width / 2), 1))
                console.log(data.tag + ", " + s.what + ": " + c.toFixed(2) + ":1")
                if (c < 4.5)
                    faults.push(s.what + " " + c.toFixed(2))
            }
            compare(faults, [])
        }

        // Every row state with every text a row can show: sizes, folder, both summaries, result,
        // note, error and estimate.
        function fillEveryState(selected) {
            fill(8)
            // The information read from the files first, so that it does not replace the one set here.
            tryVerify(() => imagesModel.get(7).cachedImageInfo.width > 0, waitCeiling)
            const size = (r) => imagesModel.get(r).originalSize
            for (let r = 0; r < 8; ++r)
                harness.setImageInfo(r, { width: 64, height: 48, depth: 8, dateTime: "2024:01:01 10:00:00", camera: "Camera X" })
            harness.setResult(0, E.Done, Math.round(size(0) / 2), "/tmp/a.jpg", "")
            harness.setResult(1, E.Done, size(1) * 2, "/tmp/b.jpg", "")
            harness.setResult(2, E.Done, size(2), "/tmp/c.jpg", "")
            harness.setResult(3, E.Done, Math.round(size(3) / 3), "/tmp/d.jpg", "IPTC data left out")
            harness.setResult(4, E.Error, 0, "", "Image file is truncated")
            harness.setResult(5, E.Pending, 0, "", "")
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            if (selected) {
                for (let r = 0; r < 8; ++r)
                    list.selectionModel.select(sortModel.index(r, 0), ItemSelectionModel.Select | ItemSelectionModel.Rows)
            }
        }

        function test_everyListText_data() {
            return [
                { tag: "rows", selected: false },
                { tag: "selected rows", selected: true },
            ]
        }

        // The toolbar (the search field's placeholder included) and every row.
        function test_everyListText(data) {
            fillEveryState(data.selected)
            waitForRendering(list.listView)
            const image = grabImage(root)
            for (let r = 0; r < 8; ++r) {
                const row = rowItem(r)
                compare(row.selected, data.selected)
                const texts = Readability.textsUnder(row)
                verify(texts.length >= 5, "row " + r + " shows " + texts.length + " texts")
            }
            compare(Readability.unreadable(image, root, list, 4.5), [])
        }

        // The bar after a run with a saving and a failure, with rows still to do and a selection.
        function test_everyStatusBarText() {
            harness.addImages(harness.makeImages(2, 400, 300, "jpg"))
            harness.addImages([harness.makeBroken("broken.jpg")])
            settings.compression.quality = 40
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            harness.addImages(harness.makeImages(2, 64, 48, "jpg", "more"))
            tryVerify(() => list.listView.rows === 5, waitCeiling)
            list.selectionModel.select(sortModel.index(3, 0), ItemSelectionModel.Select | ItemSelectionModel.Rows)
            bar.selectedCount = 1
            bar.selectedSize = 1000
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            tryVerify(() => bar.readyLabel.visible && bar.doneSummary.visible && bar.failedLabel.visible, waitCeiling)
            waitForRendering(bar)
            verify(Readability.textsUnder(bar).length >= 5)
            compare(Readability.unreadable(grabImage(root), root, bar, 4.5), [])
        }

        // The hint over the empty list.
        function test_emptyListHint() {
            waitForRendering(list)
            const texts = Readability.textsUnder(list).filter(t => String(t.text).indexOf("Drop images") === 0)
            compare(texts.length, 1)
            compare(Readability.unreadable(grabImage(root), root, texts[0], 4.5), [])
        }

        function test_errorTextOnItsRow() {
            fill(2)
            harness.setResult(1, E.Error, 0, "", "Image file is truncated")
            waitForRendering(list.listView)
            const row = rowItem(1)
            let error = null
            const find = (item) => {
                for (let i = 0; i < item.children.length && !error; ++i) {
                    const c = item.children[i]
                    if (c.text !== undefined && String(c.text).indexOf("truncated") >= 0)
                        error = c
                    else
                        find(c)
                }
            }
            find(row)
            verify(error, "no error text")
            const c = paintedContrast(row, error, Qt.point(Math.round(row.width / 2), 1))
            verify(c >= 4.5, "error text " + c.toFixed(2))
        }

        function test_statusBarTexts() {
            harness.addImages(harness.makeImages(2, 400, 300, "jpg"))
            harness.addImages([harness.makeBroken("broken.jpg")])
            settings.compression.quality = 40
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            verify(bar.doneSummary.visible)
            verify(bar.savedDelta > 0)
            verify(bar.failedLabel.visible)
            waitForRendering(bar)
            for (const label of [bar.doneSummary, bar.failedLabel]) {
                // The bar's own colour just right of the text.
                const beside = label.mapToItem(bar, label.width + 3, label.height / 2)
                const c = paintedContrast(bar, label, Qt.point(Math.round(beside.x), Math.round(beside.y)))
                verify(c >= 4.5, label.text + ": " + c.toFixed(2))
            }
        }
    }
}
