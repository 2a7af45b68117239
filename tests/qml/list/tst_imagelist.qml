import QtQuick
import QtQuick.Controls
import QtQml.Models
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E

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
        height: root.height
        estimates: queueEstimates
    }

    SignalSpy { id: toggleSpy; target: list; signalName: "previewToggleRequested" }
    SignalSpy { id: showSpy; target: list; signalName: "previewShowRequested" }
    SignalSpy { id: removeSpy; target: list; signalName: "removeSelectedRequested" }
    SignalSpy { id: infoSpy; target: imagesModel; signalName: "imageInfoBatchLoaded" }

    TestCase {
        name: "ImageList"
        when: windowShown

        function init() {
            harness.clearQueue()
            sortModel.filterText = ""
            sortModel.sortColumn = 0
            list.searchField.text = ""
            list.sortCombo.currentIndex = 0
            list.width = root.width
            queueEstimates.estimateRatio = -1
            harness.clearOpenedUrls()
            toggleSpy.clear()
            showSpy.clear()
            removeSpy.clear()
            infoSpy.clear()
        }

        function fill(n) {
            harness.addImages(harness.makeImages(n, 64, 48, "jpg"))
            // The tests set the queue's ratio themselves: no sampled estimate may land meanwhile.
            queueEstimates.estimateTimer.stop()
            compare(imagesModel.count, n)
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

        function clickRow(row, modifiers) {
            mouseClick(rowItem(row), 30, 10, Qt.LeftButton, modifiers === undefined ? Qt.NoModifier : modifiers)
        }

        function selected() {
            let rows = list.selectedRows()
            rows.sort((a, b) => a - b)
            return rows
        }

        function current() {
            const index = list.selectionModel.currentIndex
            return index.valid ? index.row : -1
        }

        function test_clickShiftCtrl() {
            fill(8)
            clickRow(2)
            compare(selected(), [2])
            compare(current(), 2)
            clickRow(5, Qt.ShiftModifier)
            compare(selected(), [2, 3, 4, 5])
            compare(current(), 5)
            // The clicked row is the anchor of the next Shift-click.
            clickRow(3, Qt.ShiftModifier)
            compare(selected(), [3, 4, 5])
            // Control toggles the one row and makes it current.
            clickRow(4, Qt.ControlModifier)
            compare(selected(), [3, 5])
            compare(current(), 4)
            clickRow(7, Qt.ControlModifier)
            compare(selected(), [3, 5, 7])
            clickRow(3, Qt.MetaModifier)
            compare(selected(), [5, 7])
            // A plain click leaves the one row.
            clickRow(1)
            compare(selected(), [1])
            tryCompare(list.listView, "selectedCount", 1, waitCeiling)
        }

        function test_shiftWithoutAnchorOrOnCurrent() {
            fill(5)
            clickRow(3, Qt.ShiftModifier)
            compare(selected(), [])
            compare(current(), -1)
            clickRow(3)
            clickRow(3, Qt.ShiftModifier)
            compare(selected(), [3])
        }

        function test_keys() {
            fill(6)
            list.listView.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(selected(), [0])
            keyClick(Qt.Key_Down, Qt.ShiftModifier)
            keyClick(Qt.Key_Down, Qt.ShiftModifier)
            compare(selected(), [0, 1, 2])
            compare(current(), 2)
            keyClick(Qt.Key_Up)
            compare(selected(), [1])
            keyClick(Qt.Key_Up, Qt.ShiftModifier)
            compare(selected(), [0, 1])
            // Up on the first row with Shift leaves only the first row.
            keyClick(Qt.Key_Up, Qt.ShiftModifier)
            compare(selected(), [0])
            for (let i = 0; i < 8; ++i)
                keyClick(Qt.Key_Down)
            compare(selected(), [5])
            compare(current(), 5)
            keyClick(Qt.Key_A, Qt.ControlModifier)
            compare(selected(), [0, 1, 2, 3, 4, 5])
            tryCompare(list.listView, "selectedCount", 6, waitCeiling)
            verify(list.listView.selectedSize > 0)
            compare(list.listView.selectedSize, sortModel.bytesForRows([0, 1, 2, 3, 4, 5]))
        }

        function test_spaceTogglesPreview() {
            fill(3)
            list.listView.forceActiveFocus()
            // Without a current row Space passes on.
            keyClick(Qt.Key_Space)
            compare(toggleSpy.count, 0)
            clickRow(1)
            keyClick(Qt.Key_Space)
            compare(toggleSpy.count, 1)
        }

        function test_deleteKeys() {
            fill(4)
            clickRow(1)
            keyClick(Qt.Key_Delete)
            compare(imagesModel.count, 3)
            tryCompare(list.listView, "selectedCount", 0, waitCeiling)
            clickRow(0)
            clickRow(2, Qt.ShiftModifier)
            keyClick(Qt.Key_Backspace)
            // More than one row asks first.
            compare(removeSpy.count, 1)
            compare(imagesModel.count, 3)
            list.removeSelected()
            compare(imagesModel.count, 0)
            compare(list.listView.selectedCount, 0)
        }

        function test_deleteWhileRunningNotHandled() {
            fill(3)
            clickRow(0)
            compressionEngine.compressAll()
            verify(compressionEngine.running)
            keyClick(Qt.Key_Delete)
            compare(imagesModel.count, 3)
            verify(!list.btnRemove.enabled)
            verify(!list.btnClear.enabled)
            compare(list.btnCompressAll.text, "Cancel")
            compressionEngine.cancel()
            tryVerify(() => !compressionEngine.running, waitCeiling)
        }

        // The button says that a cancel is under way, and takes no second click, until the run ends.
        function test_cancelButtonSaysCancellingUntilTheEnd() {
            fill(3)
            harness.holdEncoding()
            try {
                mouseClick(list.btnCompressAll)
                verify(compressionEngine.running)
                tryVerify(() => harness.encodingHeld(), waitCeiling)
                compare(list.btnCompressAll.text, "Cancel")
                mouseClick(list.btnCompressAll)
                verify(compressionEngine.cancelling)
                compare(list.btnCompressAll.text, "Cancelling…")
                verify(!list.btnCompressAll.enabled)
                tryVerify(() => !compressionEngine.running, waitCeiling)
            } finally {
                harness.releaseEncoding()
            }
            compare(list.btnCompressAll.text, "Compress All")
            verify(list.btnCompressAll.enabled)
            // The row that was in work waits again like the others: its estimate stands where theirs do.
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            const rightEdges = []
            for (let r = 0; r < 3; ++r) {
                const row = rowItem(r)
                compare(row.status, E.Ready)
                const label = findChild(row, "estimateLabel")
                verify(label.visible)
                waitForItemPolished(label.parent)
                rightEdges.push(Math.round(label.mapToItem(row, label.width, 0).x))
            }
            compare(rightEdges[1], rightEdges[0])
            compare(rightEdges[2], rightEdges[0])
        }

        function test_clearingQueueZeroesCountAtOnce() {
            fill(3)
            clickRow(0)
            tryCompare(list.listView, "selectedCount", 1, waitCeiling)
            harness.clearQueue()
            compare(list.listView.selectedCount, 0)
            compare(list.listView.selectedSize, 0)
        }

        function test_toolbarThresholds() {
            fill(3)
            const min = list.toolbarMinWidth
            verify(min >= list.u(44))
            // Count label first, then the sort box, then the search field.
            verify(list.countThreshold > list.sortThreshold && list.sortThreshold > list.searchThreshold)
            compare(list.searchThreshold, list.u(6))
            list.width = min + list.countThreshold + 10
            verify(list.countLabel.visible)
            verify(list.sortCombo.visible)
            verify(list.searchField.visible)
            list.width = min + list.countThreshold - 1
            verify(!list.countLabel.visible)
            verify(list.sortCombo.visible)
            list.width = min + list.sortThreshold - 1
            verify(!list.sortCombo.visible)
            verify(list.searchField.visible)
            list.width = min + list.u(6) - 1
            verify(!list.searchField.visible)
            // Active states keep their controls at any width.
            list.searchField.text = "img"
            verify(list.searchField.visible)
            compare(sortModel.filterText, "img")
            list.sortCombo.currentIndex = 2
            verify(list.sortCombo.visible)
            list.width = min
            verify(list.searchField.visible)
            verify(list.sortCombo.visible)
        }

        function test_singleImageHidesSearchAndSort() {
            fill(1)
            list.width = 3000
            verify(!list.searchField.visible)
            verify(!list.sortCombo.visible)
            verify(list.countLabel.visible)
            compare(list.countLabel.text, "1 image")
        }

        function test_compressSelectedLabelAndPending() {
            fill(3)
            clickRow(0)
            clickRow(1, Qt.ShiftModifier)
            tryCompare(list.listView, "selectedCount", 2, waitCeiling)
            verify(list.compressSelectedTbBtn.visible)
            compare(list.compressSelectedTbBtn.text, "Compress Selected (2)")
            list.width = list.toolbarMinWidth + 1
            verify(!list.compressSelectedTbBtn.showLabel)
            list.width = 3000
            verify(list.compressSelectedTbBtn.showLabel)
            // Hidden once every selected row is Done, Error or Compressing.
            harness.setResult(sortModel.sourceRow(0), E.Done, 100, "/tmp/x.jpg", "")
            harness.setResult(sortModel.sourceRow(1), E.Error, 0, "", "Broken")
            list.compressSelectedTbBtn._pendingTrigger += 1
            verify(!list.compressSelectedTbBtn.hasPendingSelected)
            verify(!list.compressSelectedTbBtn.visible)
        }

        function test_rowTextsAndEstimate() {
            fill(2)
            tryVerify(() => imagesModel.get(0).cachedImageInfo.width === 64, waitCeiling)
            const item0 = imagesModel.get(0)
            let row = rowItem(0)
            let label = findChild(row, "estimateLabel")
            // Its figure is to come; the queue's ratio does not stand in for it on the row.
            compare(label.text, "estimating...")
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            compare(findChild(rowItem(0), "estimateLabel").text, "estimating...")
            const expected = Math.round(item0.originalSize * 0.5)
            harness.setEstimatedSize(0, expected)
            row = rowItem(0)
            label = findChild(row, "estimateLabel")
            verify(label.visible)
            compare(row.estimate.bytes, expected)
            compare(label.text, "~" + backend.formatDataSize(expected) + " (-50%)")
            // Done shows the real size instead.
            harness.setResult(0, E.Done, 1234, "/tmp/out.jpg", "")
            row = rowItem(0)
            verify(!findChild(row, "estimateLabel").visible)
            verify(findChild(row, "locateButton").visible)
            waitForItemPolished(findChild(row, "locateButton").parent)
            mouseClick(findChild(row, "locateButton"))
            // No file manager on the test's bus: the folder that holds the file is opened.
            compare(harness.openedUrls(), ["file:///tmp"])
        }

        function test_previewButton() {
            fill(3)
            clickRow(0)
            clickRow(2, Qt.ShiftModifier)
            const row = rowItem(1)
            mouseMove(row, 40, 10)
            const button = findChild(row, "previewButton")
            tryVerify(() => button.visible, waitCeiling)
            waitForItemPolished(button.parent)
            mouseClick(button)
            compare(selected(), [1])
            compare(current(), 1)
            compare(showSpy.count, 1)
        }

        function test_doubleClickCompressesOne() {
            fill(3)
            sortModel.sortColumn = 1
            mouseDoubleClickSequence(rowItem(2), 30, 10)
            tryVerify(() => compressionEngine.running || compressionEngine.succeededCount === 1, waitCeiling)
            tryVerify(() => !compressionEngine.running, waitCeiling)
            compare(compressionEngine.batchTotal, 1)
            compare(sortModel.get(2).status, E.Done)
        }

        function test_locateReadyRow() {
            fill(2)
            const row = rowItem(1)
            compare(row.status, E.Ready)
            mouseMove(row, 40, 10)
            const button = findChild(row, "locateButton")
            tryVerify(() => button.visible, waitCeiling)
            waitForItemPolished(button.parent)
            mouseClick(button)
            // The source URL reaches the file manager layer as the file it names.
            const source = String(sortModel.get(1).source)
            compare(harness.openedUrls(), [source.substring(0, source.lastIndexOf("/"))])
        }

        function test_hoverMovesNoText() {
            fill(2)
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            mouseMove(list, list.width / 2, list.height - 2)
            const row = rowItem(0)
            const label = findChild(row, "estimateLabel")
            verify(label.visible)
            waitForRendering(list.listView)
            const before = label.mapToItem(row, 0, 0).x
            mouseMove(row, 40, 10)
            tryVerify(() => findChild(row, "previewButton").visible, waitCeiling)
            waitForItemPolished(label.parent)
            waitForRendering(list.listView)
            compare(label.mapToItem(row, 0, 0).x, before)
        }

        function test_missedTargetAndGrownOutputRows() {
            fill(3)
            const original = imagesModel.get(0).originalSize
            // Above the size the target aimed at: marked, not in the success colour.
            harness.setResult(0, E.Done, original - 10, "/tmp/a.jpg", "")
            harness.setTargetSize(0, Math.round(original / 4))
            let row = rowItem(0)
            let result = findChild(row, "resultLabel")
            verify(imagesModel.get(0).targetMissed)
            verify(result.text.indexOf("target not reached") > 0, result.text)
            verify(result.text.indexOf(backend.formatDataSize(original - 10)) > 0, result.text)
            const warning = String(E.readableOn(appPalette.warning, row.background))
            verify(String(result.color) !== String(E.readableOn(appPalette.success, row.background)))
            verify(String(findChild(row, "nameLabel").color) !== String(E.readableOn(appPalette.success, row.background)))
            compare(String(result.color), warning)
            // The reason is in the tooltip.
            verify(result.ToolTip.text.indexOf(backend.formatDataSize(Math.round(original / 4))) >= 0,
                   result.ToolTip.text)

            // Within its target: a plain saving.
            harness.setTargetSize(1, imagesModel.get(1).originalSize)
            harness.setResult(1, E.Done, Math.round(imagesModel.get(1).originalSize / 2), "/tmp/b.jpg", "")
            row = rowItem(1)
            result = findChild(row, "resultLabel")
            verify(!imagesModel.get(1).targetMissed)
            verify(result.text.indexOf("target not reached") < 0, result.text)
            compare(String(result.color), String(E.readableOn(appPalette.success, row.background)))

            // Larger than its source: "+N%" in the warning colour, never "-0.0%".
            const grown = imagesModel.get(2).originalSize * 2
            harness.setResult(2, E.Done, grown, "/tmp/c.webp", "")
            row = rowItem(2)
            result = findChild(row, "resultLabel")
            verify(result.text.indexOf("(+100.0%)") > 0, result.text)
            verify(result.text.indexOf("-0.0") < 0, result.text)
            compare(String(result.color), String(E.readableOn(appPalette.warning, row.background)))
        }

        // A Done row's result as the sizes compare: a saving in the success colour, growth as
        // growth in the warning colour, the same size plain; never "-0.0%".
        function test_doneRowResult_data() {
            return [
                { tag: "saved", factor: 0.5, text: "(-50.0%)", colour: "success" },
                { tag: "saved a byte", factor: -1, text: "(-0.1%)", colour: "success" },
                { tag: "grown", factor: 1.25, text: "(+25.0%)", colour: "warning" },
                { tag: "grown a byte", factor: 1, text: "(+0.1%)", colour: "warning", extra: 1 },
                { tag: "same size", factor: 1, text: "(0.0%)", colour: "text" },
            ]
        }

        function test_doneRowResult(data) {
            fill(2)
            const original = imagesModel.get(1).originalSize
            const compressed = data.factor < 0 ? original - 1 : Math.round(original * data.factor) + (data.extra || 0)
            harness.setResult(1, E.Done, compressed, "/tmp/r.jpg", "")
            const row = rowItem(1)
            const result = findChild(row, "resultLabel")
            verify(result.text.endsWith(data.text), result.text)
            verify(result.text.indexOf("-0.0") < 0, result.text)
            // Texts keep 8 bits a channel: compared by name.
            const expected = String(E.readableOn(appPalette[data.colour], row.background))
            compare(String(result.color), expected, data.colour)
            compare(String(findChild(row, "nameLabel").color), expected)
        }

        // The hover buttons stand beside a failed row's error text, never over it, at any width and
        // with any length of message.
        function test_hoverButtonsBesideTheError_data() {
            return [
                { tag: "short, narrow", width: 640, message: "Image file is truncated" },
                { tag: "short, wide", width: 1600, message: "Image file is truncated" },
                { tag: "long, narrow", width: 640, message: "Not a regular file: a named pipe that was swapped in after the check" },
                { tag: "long, wide", width: 1600, message: "Not a regular file: a named pipe that was swapped in after the check" },
            ]
        }

        function test_hoverButtonsBesideTheError(data) {
            fill(2)
            list.width = data.width
            harness.setResult(0, E.Error, 0, "", data.message)
            const row = rowItem(0)
            mouseMove(row, 40, 10)
            const preview = findChild(row, "previewButton")
            const locate = findChild(row, "locateButton")
            tryVerify(() => preview.visible && locate.visible, waitCeiling)
            waitForItemPolished(preview.parent)
            waitForRendering(list.listView)
            let error = null
            const find = (item) => {
                for (let i = 0; i < item.children.length && !error; ++i) {
                    const c = item.children[i]
                    if (c.text !== undefined && String(c.text).indexOf(data.message.substring(0, 10)) >= 0)
                        error = c
                    else
                        find(c)
                }
            }
            find(row)
            verify(error && error.visible, "no error text")
            const errorRight = error.mapToItem(row, Math.min(error.width, error.implicitWidth), 0).x
            const buttonsLeft = preview.mapToItem(row, 0, 0).x
            verify(errorRight <= buttonsLeft, "error ends at " + errorRight + ", buttons start at " + buttonsLeft)
        }

        // Each row button says what it does; so does "Compress Selected" when it shows its icon alone.
        function test_buttonTips_data() {
            return [
                { tag: "preview", status: E.Ready, button: "previewButton", tip: "Show preview" },
                { tag: "locate source", status: E.Ready, button: "locateButton", tip: "Show in Finder" },
                { tag: "locate output", status: E.Done, button: "locateButton", tip: "Show compressed file in Finder" },
            ]
        }

        function test_buttonTips(data) {
            fill(2)
            if (data.status === E.Done)
                harness.setResult(1, E.Done, 100, "/tmp/x.jpg", "")
            const row = rowItem(1)
            mouseMove(row, 40, 10)
            const button = findChild(row, data.button)
            tryVerify(() => button.visible, waitCeiling)
            waitForItemPolished(button.parent)
            mouseMove(button, button.width / 2, button.height / 2)
            tryVerify(() => button.ToolTip.toolTip.visible, waitCeiling)
            compare(button.ToolTip.toolTip.text, data.tip)
            mouseMove(list, list.width / 2, list.height - 2)
        }

        function test_iconOnlyCompressSelectedHasATip() {
            fill(3)
            clickRow(0)
            clickRow(1, Qt.ShiftModifier)
            tryCompare(list.listView, "selectedCount", 2, waitCeiling)
            const button = list.compressSelectedTbBtn
            list.width = list.toolbarMinWidth + 1
            verify(!button.showLabel)
            waitForItemPolished(button.parent)
            waitForRendering(list)
            mouseMove(button, button.width / 2, button.height / 2)
            tryVerify(() => button.ToolTip.toolTip.visible, waitCeiling)
            compare(button.ToolTip.toolTip.text, "Compress Selected (2)")
            // With its label shown the tip would repeat it.
            list.width = 3000
            verify(button.showLabel)
            verify(!button.ToolTip.visible)
            mouseMove(list, list.width / 2, list.height - 2)
        }

        // Contrast ratio of the darkest or lightest pixel of the label against the row's colour, as
        // painted.
        function paintedContrast(row, label) {
            // The whole scene: a grab of a row inside the list is cut at the wrong place in Qt 6.4.
            const image = grabImage(root)
            const origin = label.mapToItem(root, 0, 0)
            const b = row.mapToItem(root, Math.round(row.width / 2), 1)
            const bg = image.pixel(Math.round(b.x), Math.round(b.y))
            let best = 1
            for (let y = Math.max(0, Math.floor(origin.y)); y < Math.min(image.height, origin.y + label.height); ++y) {
                for (let x = Math.max(0, Math.floor(origin.x)); x < Math.min(image.width, origin.x + label.contentWidth); ++x)
                    best = Math.max(best, E.contrast(image.pixel(x, y), bg))
            }
            return best
        }

        function test_selectedDoneRowReadable() {
            fill(3)
            harness.setResult(1, E.Done, Math.round(imagesModel.get(1).originalSize / 2), "/tmp/b.jpg", "")
            clickRow(1)
            mouseMove(list, list.width / 2, list.height - 2)
            const row = rowItem(1)
            verify(row.selected)
            waitForRendering(list.listView)
            const name = findChild(row, "nameLabel")
            const result = findChild(row, "resultLabel")
            const nameContrast = paintedContrast(row, name)
            const resultContrast = paintedContrast(row, result)
            console.log("selected Done row: name " + nameContrast.toFixed(2) + ":1, result "
                        + resultContrast.toFixed(2) + ":1 on " + appPalette.listRowSelected)
            verify(nameContrast >= 4.5, "name " + nameContrast)
            verify(resultContrast >= 4.5, "result " + resultContrast)
        }

        // Every shown control of the toolbar at its full width and inside the bar.
        function toolbarFault() {
            const bar = list.sortCombo.parent
            for (let i = 0; i < bar.children.length; ++i) {
                const c = bar.children[i]
                if (!c.visible || c.width === 0 || c === list.searchField)
                    continue
                const name = c.displayText !== undefined ? c.displayText : c.text
                if (c.width + 0.5 < c.implicitWidth)
                    return "at " + list.width + " \"" + name + "\" cut: " + c.width + " < " + c.implicitWidth
                if (c.x + c.width > bar.width + 0.5) {
                    let d = ""
                    for (let j = 0; j < bar.children.length; ++j) {
                        const e = bar.children[j]
                        if (e.visible)
                            d += " [" + (e.displayText !== undefined ? e.displayText : e.text) + " x" + e.x + " w" + e.width + " iw" + e.implicitWidth + "]"
                    }
                    return "at " + list.width + " \"" + name + "\" outside the bar " + bar.width + d + " min " + list.toolbarMinWidth
                }
            }
            return ""
        }

        function test_toolbarTextsWholeAtEveryWidth_data() {
            return [{ tag: "English", language: "en" }, { tag: "German", language: "de" }]
        }

        function test_toolbarTextsWholeAtEveryWidth(data) {
            if (backend.languageList.indexOf(data.language) < 0 && data.language !== "en")
                skip("no translation built")
            fill(3)
            clickRow(0)
            clickRow(1, Qt.ShiftModifier)
            backend.language = data.language
            // The buttons' rows take their new widths at their next polish.
            waitForRendering(list)
            try {
                for (let w = Math.ceil(list.toolbarMinWidth); w <= 1800; w += 9) {
                    list.width = w
                    waitForItemPolished(list.sortCombo.parent)
                    const fault = toolbarFault()
                    verify(fault === "", fault)
                }
            } finally {
                backend.language = "en"
            }
        }
    }
}
