import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import "Estimates.js" as Estimates

// The queue's toolbar and the one-column table of the queued images over the sorted view. It
// owns the queue's selection.
ColumnLayout {
    id: imageList

    // The queue estimate (QueueEstimates).
    property var estimates: null

    readonly property alias selectionModel: selectionModel
    readonly property alias listView: listView
    readonly property alias searchField: searchField
    readonly property alias sortCombo: sortCombo
    readonly property alias countLabel: countLabel
    readonly property alias compressSelectedTbBtn: compressSelectedTbBtn
    readonly property alias btnCompressAll: btnCompressAll
    readonly property alias btnRemove: btnRemove
    readonly property alias btnClear: btnClear
    readonly property alias selectedCount: listView.selectedCount
    readonly property alias selectedSize: listView.selectedSize

    // The pane's minimum width, from the items that must fit: right in any language, and free of
    // loops, since implicit widths follow content and font only.
    readonly property real toolbarMinWidth: Math.max(u(44), Math.round(
        btnAdd.implicitWidth + btnRemove.implicitWidth + btnClear.implicitWidth
        + toolSep.implicitWidth + btnCompressAll.implicitWidth + 7 * toolbarRow.spacing
        + u(1.2) + u(3) + u(5)))

    // Room beyond toolbarMinWidth each secondary control needs, from the widths of its texts in
    // the current language: the search field at its least, the sort box for its widest entry,
    // the count label for its text; a shown "Compress Selected" label takes its room first.
    readonly property real selectedLabelRoom: compressSelectedTbBtn.visible && compressSelectedTbBtn.showLabel
                                              ? labelProbe.implicitWidth + u(0.3) : 0
    readonly property real searchThreshold: u(6)
    readonly property real sortThreshold: searchThreshold + sortCombo.Layout.preferredWidth + toolbarRow.spacing
                                          + selectedLabelRoom
    readonly property real countThreshold: sortThreshold + countProbe.implicitWidth + toolbarRow.spacing

    signal addFilesRequested()
    // More than one row is selected and removing them needs a confirmation.
    signal removeSelectedRequested()
    signal clearAllRequested()
    // Space on the list: the inline preview is shown or hidden.
    signal previewToggleRequested()
    // A row's preview button: the inline preview is shown for the row just made current.
    signal previewShowRequested()

    readonly property real baseUnit: Math.max(Math.round(fontProbe.font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }
    // Reads the language, so every size text follows a live switch.
    function formatFileSize(bytes) {
        void backend.language
        return backend.formatDataSize(bytes)
    }

    // The result of a Done row: " → size (-p %)", "(+p %)" for an output larger than its source,
    // "(0 %)" for one of the same size, and "target not reached" for a result above the size a
    // target mode aimed at.
    function resultText(item) {
        void backend.language
        if (!item)
            return ""
        let text = " \u2192 " + formatFileSize(item.compressedSize)
        if (item.originalSize > 0 && item.compressedSize > 0) {
            text += " (" + (item.compressedSize === item.originalSize
                            ? Estimates.formatPercent(0, 1)
                            : Estimates.formatChange(Estimates.changePercent(item.compressedSize, item.originalSize), 1)) + ")"
        }
        if (item.targetMissed)
            text += " - " + qsTr("target not reached")
        return text
    }
    function resultWarns(item) {
        return !!item && (item.targetMissed || (item.originalSize > 0 && item.compressedSize > item.originalSize))
    }
    // An output of its source's size saved nothing: neither success nor warning.
    function resultNeutral(item) {
        return !!item && !item.targetMissed && item.originalSize > 0 && item.compressedSize === item.originalSize
    }

    readonly property bool running: compressionEngine.running
    // Raised on every selection change, for bindings that read the selection through a call.
    property int selectionTick: 0
    // Read live: a model reset drops the current index without a change signal.
    function currentRow() {
        const index = selectionModel.currentIndex
        return index.valid ? index.row : -1
    }

    function selectedRows() {
        const indexes = selectionModel.selectedRows(0)
        const rows = []
        for (let i = 0; i < indexes.length; ++i)
            rows.push(indexes[i].row)
        return rows
    }

    function removeSelected() {
        const rows = selectedRows()
        const sourceRows = []
        for (let i = 0; i < rows.length; ++i) {
            const r = sortModel.sourceRow(rows[i])
            if (r >= 0)
                sourceRows.push(r)
        }
        if (sourceRows.length > 0)
            imagesModel.removeIndices(sourceRows)
        // The model moves the current index to a neighbour of the removed rows; no row stays
        // current that the user did not choose.
        selectionModel.clear()
    }

    // Qt 6.4: TableView has no selectionMode; every selection change goes through the model.
    function selectAll() {
        selectionModel.clearSelection()
        // The view's row count follows the model only at its next layout. One change for all
        // rows: every selection change re-reads the selection.
        sortModel.selectRows(selectionModel, 0, sortModel.count - 1)
    }

    function navigateTo(target, extend) {
        if (target < 0 || target >= listView.rows)
            return
        const index = sortModel.index(target, 0)
        if (extend) {
            selectionModel.setCurrentIndex(index, ItemSelectionModel.Select | ItemSelectionModel.Rows)
        } else {
            selectionModel.clearSelection()
            selectionModel.setCurrentIndex(index, ItemSelectionModel.SelectCurrent | ItemSelectionModel.Rows)
        }
        listView.positionViewAtRow(target, TableView.Contain)
    }

    function clickRow(row, modifiers) {
        listView.forceActiveFocus()
        const index = sortModel.index(row, 0)
        if (modifiers & Qt.ShiftModifier) {
            const anchor = currentRow()
            if (anchor < 0 || anchor === row)
                return
            selectionModel.clearSelection()
            const lo = Math.min(anchor, row)
            const hi = Math.max(anchor, row)
            sortModel.selectRows(selectionModel, lo, hi)
            selectionModel.setCurrentIndex(index, ItemSelectionModel.Select | ItemSelectionModel.Rows)
        } else if (modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
            selectionModel.setCurrentIndex(index, ItemSelectionModel.Toggle | ItemSelectionModel.Rows)
        } else {
            selectionModel.clearSelection()
            selectionModel.setCurrentIndex(index, ItemSelectionModel.SelectCurrent | ItemSelectionModel.Rows)
        }
    }

    function keepCurrentInView() {
        const row = currentRow()
        if (row >= 0 && row < listView.rows)
            listView.positionViewAtRow(row, TableView.Contain)
    }

    function compressSelected() {
        const rows = selectedRows()
        const sourceRows = []
        for (let i = 0; i < rows.length; ++i)
            sourceRows.push(sortModel.sourceRow(rows[i]))
        compressionEngine.compressIndices(sourceRows)
    }

    spacing: 0

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }

    // The window's font, which a layout does not carry.
    Label {
        id: fontProbe
        visible: false
    }

    ItemSelectionModel {
        id: selectionModel
        objectName: "selectionModel"
        model: sortModel
        onSelectionChanged: {
            imageList.selectionTick += 1
            selectedCountTimer.restart()
        }
    }

    // After the new height is laid out.
    Timer {
        id: keepInViewTimer
        interval: 0
        onTriggered: imageList.keepCurrentInView()
    }

    // The many signals of one select-all collapse into one count.
    Timer {
        id: selectedCountTimer
        interval: 0
        onTriggered: {
            const rows = imageList.selectedRows()
            listView.selectedCount = rows.length
            listView.selectedSize = rows.length > 0 ? sortModel.bytesForRows(rows) : 0
        }
    }

    Connections {
        target: imagesModel
        function onCountChanged() {
            if (imagesModel.count === 0) {
                selectionModel.clear()
                listView.selectedCount = 0
                listView.selectedSize = 0
            }
            listView.forceLayout()
        }
    }

    component ToolbarButton: ToolButton {
        id: toolButton
        property string iconName
        property bool showLabel: true
        Layout.alignment: Qt.AlignVCenter
        contentItem: Row {
            spacing: imageList.u(0.3)
            opacity: toolButton.enabled ? 1.0 : 0.4
            SvgImage {
                anchors.verticalCenter: parent.verticalCenter
                width: imageList.u(1.8)
                height: imageList.u(1.8)
                sourceSize: Qt.size(imageList.u(1.8), imageList.u(1.8))
                imageName: toolButton.iconName
                baseColor: appPalette.window
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                visible: toolButton.showLabel
                text: toolButton.text
            }
        }
    }

    ToolBar {
        id: toolbar
        Layout.fillWidth: true
        // The row never paints over the settings pane when the window is too narrow.
        clip: true

        RowLayout {
            id: toolbarRow
            anchors.fill: parent
            anchors.leftMargin: imageList.u(0.6)
            anchors.rightMargin: imageList.u(0.6)

            ToolbarButton {
                id: btnAdd
                iconName: "svg/add-file"
                text: qsTr("Add Files")
                onClicked: imageList.addFilesRequested()
            }

            ToolbarButton {
                id: btnRemove
                iconName: "svg/remove"
                text: qsTr("Remove")
                enabled: listView.selectedCount > 0 && !imageList.running
                onClicked: {
                    if (listView.selectedCount > 1)
                        imageList.removeSelectedRequested()
                    else
                        imageList.removeSelected()
                }
            }

            ToolbarButton {
                id: btnClear
                iconName: "svg/clear"
                text: qsTr("Clear All")
                enabled: imagesModel.count > 0 && !imageList.running
                onClicked: imageList.clearAllRequested()
            }

            Item {
                Layout.fillWidth: true
            }

            // Controls that hold an active state stay at any width.
            TextField {
                id: searchField
                visible: imagesModel.count > 1
                         && (text !== "" || imageList.width > imageList.toolbarMinWidth + imageList.searchThreshold)
                placeholderText: qsTr("Search...")
                placeholderTextColor: Estimates.dimmedOn(appPalette.text, 0.5, appPalette.base)
                Layout.fillWidth: true
                Layout.minimumWidth: imageList.u(5)
                Layout.maximumWidth: imageList.u(20)
                onTextChanged: sortModel.filterText = text
            }

            ComboBox {
                id: sortCombo
                visible: imagesModel.count > 1
                         && (currentIndex !== 0 || imageList.width > imageList.toolbarMinWidth + imageList.sortThreshold)
                // Wide enough for its widest entry in the current language.
                implicitContentWidthPolicy: ComboBox.WidestText
                Layout.preferredWidth: Math.max(imageList.u(7), Math.ceil(implicitWidth))
                model: [qsTr("No Sort"), qsTr("Name"), qsTr("Size"), qsTr("Status")]
                onActivated: (index) => sortModel.sortColumn = index
            }

            Label {
                id: countLabel
                visible: imagesModel.count > 0 && imageList.width > imageList.toolbarMinWidth + imageList.countThreshold
                text: qsTr("%n image(s)", "", imagesModel.count)
            }

            // The count's width whether shown or not, so that its rule never depends on itself.
            Label {
                id: countProbe
                visible: false
                text: countLabel.text
            }

            ToolSeparator {
                id: toolSep
            }

            ToolbarButton {
                id: compressSelectedTbBtn
                property int _pendingTrigger: 0
                // At least one selected item still to do; re-read as items finish.
                readonly property bool hasPendingSelected: {
                    void _pendingTrigger
                    void imageList.selectionTick
                    const indexes = selectionModel.selectedRows(0)
                    for (let i = 0; i < indexes.length; ++i) {
                        const item = sortModel.get(indexes[i].row)
                        if (item && (item.status === Estimates.Ready || item.status === Estimates.Pending))
                            return true
                    }
                    return false
                }
                iconName: "svg/startall"
                text: qsTr("Compress Selected (%1)").arg(listView.selectedCount)
                visible: listView.selectedCount > 0 && !imageList.running && hasPendingSelected
                // Icon alone when the label would crowd "Compress All".
                showLabel: imageList.width > imageList.toolbarMinWidth + labelProbe.implicitWidth + imageList.u(2)
                // The icon alone says nothing: its label as a tip. A handler of its own, since a
                // button's hover follows the platform's hover effects, off on many desktops.
                ToolTip.visible: !showLabel && tipHover.hovered
                ToolTip.delay: 500
                ToolTip.text: text
                HoverHandler {
                    id: tipHover
                }
                onClicked: imageList.compressSelected()

                Label {
                    id: labelProbe
                    visible: false
                    text: compressSelectedTbBtn.text
                }
                Connections {
                    target: compressionEngine
                    function onProgressChanged() { compressSelectedTbBtn._pendingTrigger += 1 }
                }
            }

            ToolbarButton {
                id: btnCompressAll
                iconName: "svg/startall"
                text: compressionEngine.cancelling ? qsTr("Cancelling…")
                      : imageList.running ? qsTr("Cancel") : qsTr("Compress All")
                // A second cancel would change nothing.
                enabled: imagesModel.count > 0 && !compressionEngine.cancelling
                onClicked: {
                    if (imageList.running)
                        compressionEngine.cancel()
                    else
                        compressionEngine.compressAll()
                }
            }
        }
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        // The rows on screen get their size estimates first; once scrolling or the list rests.
        Timer {
            id: visibleRowsTimer
            interval: 150
            onTriggered: {
                const first = Math.max(0, Math.floor(listView.contentY / listView.rowHeight))
                backend.setVisibleRows(first, Math.ceil(listView.height / listView.rowHeight) + 1)
            }
        }

        Connections {
            target: sortModel
            function onLayoutChanged() { visibleRowsTimer.restart() }
        }

        TableView {
            id: listView
            objectName: "listView"

            property int selectedCount: 0
            property real selectedSize: 0
            readonly property int rowHeight: imageList.u(5)

            // Qt 6.4: TableView has no index(row, column); the sorted view's index of the row.
            function index(row, column) { return sortModel.index(row, column) }
            function removeSelected() { imageList.removeSelected() }

            anchors.fill: parent
            model: sortModel
            selectionModel: selectionModel
            selectionBehavior: TableView.SelectRows
            // The list handles pointer and keys itself.
            keyNavigationEnabled: false
            pointerNavigationEnabled: false
            clip: true
            focus: true
            boundsBehavior: Flickable.StopAtBounds
            columnWidthProvider: function () { return listView.width }
            rowHeightProvider: function () { return listView.rowHeight }
            onWidthChanged: forceLayout()
            // The inline preview opening below keeps the current row in sight.
            onHeightChanged: {
                keepInViewTimer.restart()
                visibleRowsTimer.restart()
            }
            onContentYChanged: visibleRowsTimer.restart()
            onRowsChanged: visibleRowsTimer.restart()
            onActiveFocusChanged: if (activeFocus) forceLayout()

            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            Keys.onPressed: (event) => {
                const current = imageList.currentRow()
                // The count follows the selection one event later; read the selection itself.
                const selectedNow = selectionModel.selectedRows(0).length
                const shift = (event.modifiers & Qt.ShiftModifier) !== 0
                if ((event.key === Qt.Key_Delete || event.key === Qt.Key_Backspace)
                        && !imageList.running && selectedNow > 0) {
                    if (selectedNow > 1)
                        imageList.removeSelectedRequested()
                    else
                        imageList.removeSelected()
                } else if (event.key === Qt.Key_A && (event.modifiers & (Qt.ControlModifier | Qt.MetaModifier))) {
                    imageList.selectAll()
                } else if (event.key === Qt.Key_Up) {
                    if (current <= 0)
                        imageList.navigateTo(0, false)
                    else
                        imageList.navigateTo(current - 1, shift)
                } else if (event.key === Qt.Key_Down) {
                    if (current < 0)
                        imageList.navigateTo(0, false)
                    else if (current < listView.rows - 1)
                        imageList.navigateTo(current + 1, shift)
                } else if (event.key === Qt.Key_Space && current >= 0) {
                    imageList.previewToggleRequested()
                } else {
                    return
                }
                event.accepted = true
            }

            delegate: Rectangle {
                id: rowItem

                required property var display
                required property int row
                required property bool selected
                required property bool current
                readonly property bool hovered: hover.hovered
                readonly property int status: display ? display.status : Estimates.Ready
                readonly property int locateSize: Estimates.locateSize(height)
                readonly property color background: selected ? appPalette.listRowSelected
                                                             : (row % 2 === 0 ? appPalette.base : appPalette.alternateBase)
                // A Done row's colour.
                readonly property color resultColor: imageList.resultWarns(display) ? appPalette.warning
                                                   : imageList.resultNeutral(display) ? appPalette.text
                                                   : appPalette.success
                // Every text colour of the row as drawn on its background, selected or not.
                function readable(color) { return Estimates.readableOn(color, background) }
                // A secondary text: the row's text colour dimmed, as far as stays readable.
                function dimmed(opacity) { return Estimates.dimmedOn(appPalette.text, opacity, background) }
                // Room the hover buttons take at the right end, kept free for an error's text.
                readonly property real buttonsRoom: 2 * locateSize + imageList.u(0.3) + imageList.u(0.7)
                // Its own figure, the error the batch is foreseen to end it with, or a mark while its
                // figure is to come: a guess from the queue's ratio stands in the status bar's total only.
                readonly property var estimate: {
                    void (imageList.estimates ? imageList.estimates.estimateRevision : 0)
                    if (!display || !imageList.estimates
                            || (status !== Estimates.Ready && status !== Estimates.Pending))
                        return Estimates.rowEstimate(0, 0, false, "")
                    return Estimates.rowEstimate(display.originalSize, display.estimatedSize,
                                                 display.estimateMissesTarget, display.expectedError)
                }

                implicitWidth: listView.width
                implicitHeight: listView.rowHeight
                color: background

                HoverHandler {
                    id: hover
                }

                // Under the content, so the overlay buttons take their own clicks.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onPressed: (mouse) => imageList.clickRow(rowItem.row, mouse.modifiers)
                    onDoubleClicked: (mouse) => {
                        if (mouse.button === Qt.LeftButton && !imageList.running)
                            compressionEngine.compressIndices([sortModel.sourceRow(rowItem.row)])
                    }
                }

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: imageList.u(0.8)
                    anchors.rightMargin: imageList.u(0.8)
                    spacing: imageList.u(0.7)

                    Image {
                        Layout.preferredWidth: imageList.u(3)
                        Layout.preferredHeight: imageList.u(3)
                        Layout.alignment: Qt.AlignVCenter
                        source: rowItem.display ? backend.thumbUrl(rowItem.display.source) : ""
                        sourceSize: Qt.size(imageList.u(3), imageList.u(3))
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        spacing: 1

                        Label {
                            objectName: "nameLabel"
                            Layout.fillWidth: true
                            text: rowItem.display ? rowItem.display.fileName : ""
                            elide: Text.ElideMiddle
                            color: rowItem.readable(rowItem.status === Estimates.Done ? rowItem.resultColor
                                 : rowItem.status === Estimates.Error ? appPalette.error
                                 : (rowItem.status === Estimates.Pending || rowItem.status === Estimates.Compressing)
                                   ? appPalette.accent : appPalette.text)
                        }

                        Label {
                            Layout.fillWidth: true
                            text: rowItem.display ? Estimates.folderText(rowItem.display.source) : ""
                            visible: text !== ""
                            elide: Text.ElideLeft
                            font.pointSize: appFont.font.pointSize - 2
                            color: rowItem.dimmed(0.4)
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: imageList.u(0.5)

                            Label {
                                text: rowItem.display ? imageList.formatFileSize(rowItem.display.originalSize) : ""
                                font.pointSize: appFont.font.pointSize - 1
                                color: rowItem.dimmed(0.6)
                            }
                            Label {
                                id: resultLabel
                                objectName: "resultLabel"
                                visible: rowItem.status === Estimates.Done
                                text: visible ? imageList.resultText(rowItem.display) : ""
                                font.pointSize: appFont.font.pointSize - 1
                                color: rowItem.readable(rowItem.resultColor)
                                HoverHandler {
                                    id: resultHover
                                }
                                ToolTip.visible: resultHover.hovered && rowItem.display !== null && rowItem.display.targetMissed
                                ToolTip.delay: 400
                                ToolTip.text: rowItem.display && rowItem.display.targetMissed
                                    ? qsTr("Even the smallest encoding is %1, above the target of %2: the image holds too much detail for that size.")
                                        .arg(imageList.formatFileSize(rowItem.display.compressedSize))
                                        .arg(imageList.formatFileSize(rowItem.display.targetSize))
                                    : ""
                            }
                            Label {
                                objectName: "infoLabel"
                                Layout.fillWidth: true
                                // Translated by the item: read again after a language switch.
                                text: {
                                    void backend.language
                                    return rowItem.display ? rowItem.display.imageInfoSummary : ""
                                }
                                visible: text !== ""
                                elide: Text.ElideRight
                                font.pointSize: appFont.font.pointSize - 2
                                color: rowItem.dimmed(0.5)
                            }
                            Label {
                                objectName: "metadataLabel"
                                // Translated by the item: read again after a language switch.
                                text: {
                                    void backend.language
                                    return rowItem.display ? rowItem.display.metadataSummary : ""
                                }
                                visible: text !== ""
                                font.pointSize: appFont.font.pointSize - 2
                                color: rowItem.dimmed(0.4)
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                        }
                    }

                    Label {
                        id: estimateLabel
                        objectName: "estimateLabel"
                        readonly property string tone: Estimates.rowEstimateTone(rowItem.estimate,
                                                                                 rowItem.display ? rowItem.display.originalSize : 0)
                        Layout.alignment: Qt.AlignRight | Qt.AlignBottom
                        Layout.bottomMargin: imageList.u(0.5)
                        // An error's text gives way to the name and the summaries; a failure foretold
                        // takes two lines, as a failure's message does, so that what the user can do
                        // about it is read whole.
                        readonly property bool fails: rowItem.estimate.kind === "fails"
                        Layout.maximumWidth: Math.round(listView.width * (fails ? 0.4 : 0.3))
                        wrapMode: fails ? Text.Wrap : Text.NoWrap
                        maximumLineCount: fails ? 2 : 1
                        horizontalAlignment: Text.AlignRight
                        visible: rowItem.estimate.kind !== "none"
                        text: {
                            void backend.language
                            return visible ? Estimates.rowEstimateText(rowItem.estimate,
                                                                       imageList.formatFileSize(rowItem.estimate.bytes),
                                                                       rowItem.display.originalSize) : ""
                        }
                        elide: Text.ElideRight
                        font.pointSize: appFont.font.pointSize - 1
                        // Blue for a saving, as a Done row's green: growth and a missed target warn.
                        color: tone === "error" ? rowItem.readable(appPalette.error)
                             : tone === "warning" ? rowItem.readable(appPalette.warning)
                             : tone === "saving" ? rowItem.readable(appPalette.accent)
                             : rowItem.dimmed(tone === "pending" ? 0.5 : 0.7)
                        HoverHandler {
                            id: estimateHover
                        }
                        ToolTip.visible: estimateHover.hovered && ToolTip.text !== ""
                        ToolTip.delay: 400
                        ToolTip.text: rowItem.estimate.kind === "fails" && estimateLabel.truncated ? rowItem.estimate.error
                            : rowItem.estimate.missesTarget && rowItem.display
                            ? qsTr("Even the smallest encoding comes to about %1, above the target of %2: the image holds too much detail for that size.")
                                .arg(imageList.formatFileSize(rowItem.estimate.bytes))
                                .arg(imageList.formatFileSize(rowItem.display.estimateTargetSize))
                            : ""
                    }

                    Loader {
                        Layout.alignment: Qt.AlignVCenter
                        Layout.maximumWidth: Math.round(listView.width * 0.4)
                        // The hover buttons stand where an error's or a note's text would end.
                        Layout.rightMargin: rowItem.status === Estimates.Error || rowItem.status === Estimates.Done
                                            ? rowItem.buttonsRoom : 0
                        active: rowItem.status === Estimates.Compressing || rowItem.status === Estimates.Error
                                || (rowItem.status === Estimates.Done && !!rowItem.display
                                    && rowItem.display.errorMessage !== "")
                        // An unloaded Loader keeps the implicit width of its last item: a row that
                        // was in work and waits again would keep the busy sign's room.
                        visible: active
                        sourceComponent: Row {
                            spacing: imageList.u(0.4)
                            BusyIndicator {
                                visible: rowItem.status === Estimates.Compressing
                                running: visible
                                width: rowItem.locateSize
                                height: rowItem.locateSize
                            }
                            Label {
                                id: errorLabel
                                objectName: "errorLabel"
                                // A written file's note (metadata it could not carry) warns; a failure is an error.
                                readonly property bool note: rowItem.status === Estimates.Done
                                visible: rowItem.status === Estimates.Error || note
                                text: (note ? "\u26A0 " : "\u2717 ") + (rowItem.display ? rowItem.display.errorMessage : "")
                                color: rowItem.readable(note ? appPalette.warning : appPalette.error)
                                font.pointSize: appFont.font.pointSize * 0.9
                                // Two lines, so that a message saying what to do is read whole.
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                // As wide as a failure foretold, so that the message reads as it did.
                                width: Math.min(implicitWidth, Math.round(listView.width * 0.4))
                                HoverHandler {
                                    id: errorHover
                                }
                                // The full message is readable nowhere else.
                                ToolTip.visible: errorHover.hovered && errorLabel.truncated
                                ToolTip.delay: 400
                                ToolTip.text: rowItem.display ? rowItem.display.errorMessage : ""
                            }
                        }
                    }
                }

                // Over the row, outside its layout: hovering moves no text.
                Row {
                    id: overlayButtons
                    anchors.right: parent.right
                    anchors.rightMargin: imageList.u(0.8)
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: imageList.u(0.3)

                    ImageButton {
                        id: previewButton
                        objectName: "previewButton"
                        width: rowItem.locateSize
                        height: rowItem.locateSize
                        imageName: "svg/preview"
                        baseColor: rowItem.background
                        visible: rowItem.hovered && rowItem.status !== Estimates.Compressing
                        ToolTip.visible: containsMouse
                        ToolTip.delay: 500
                        ToolTip.text: qsTr("Show preview")
                        onClicked: {
                            selectionModel.setCurrentIndex(sortModel.index(rowItem.row, 0),
                                                           ItemSelectionModel.ClearAndSelect | ItemSelectionModel.Rows)
                            imageList.previewShowRequested()
                        }
                    }

                    ImageButton {
                        id: locateButton
                        objectName: "locateButton"
                        width: rowItem.locateSize
                        height: rowItem.locateSize
                        imageName: "svg/locate"
                        baseColor: rowItem.background
                        visible: (rowItem.hovered || rowItem.status === Estimates.Done)
                                 && rowItem.status !== Estimates.Compressing
                        ToolTip.visible: containsMouse
                        ToolTip.delay: 500
                        ToolTip.text: rowItem.status === Estimates.Done ? qsTr("Show compressed file in Finder")
                                                                        : qsTr("Show in Finder")
                        onClicked: {
                            if (rowItem.status === Estimates.Done)
                                backend.locateFile(rowItem.display.outputPath)
                            else
                                backend.locateFile(rowItem.display.source.toString())
                        }
                    }
                }
            }

        }

        Label {
            anchors.centerIn: parent
            visible: imagesModel.count === 0
            text: qsTr("Drop images here\nor click Add Files")
            horizontalAlignment: Text.AlignHCenter
            font.pointSize: appFont.font.pointSize * 1.2
            // Over the list's empty area, which shows the window.
            color: Estimates.dimmedOn(appPalette.text, 0.5, appPalette.window)
        }
    }
}
