import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import "Estimates.js" as Estimates

// The inline before/after preview of the current row under the current settings, with the drag
// handle above it. For a Done row it compares the source with the written file.
ColumnLayout {
    id: pane

    // The queue estimate (QueueEstimates), the list's selection and the detached window.
    property var estimates: null
    property ItemSelectionModel selectionModel: null
    property int selectedCount: 0
    property bool showInlinePreview: true
    property var previewWindow: null
    // Height of the preview below the handle; the window restores and stores it.
    property real previewHeight: Math.round(0.4 * (Window.height > 0 ? Window.height : 600))

    readonly property alias previewContainer: previewContainer
    readonly property alias beforeAfterView: beforeAfterView
    readonly property alias previewTimer: previewTimer
    readonly property alias previewReady: previewContainer.previewReady
    readonly property bool shown: showInlinePreview
                                  && (previewContainer.previewReady || beforeAfterView.loading)
                                  && selectedCount <= 1

    readonly property real baseUnit: Math.max(Math.round(fontProbe.font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }
    // Reads the language, so every size text follows a live switch.
    function formatFileSize(bytes) {
        void backend.language
        return backend.formatDataSize(bytes)
    }

    // Whether a preview is wanted at all: the pane or the detached window is shown.
    function previewWanted() {
        return showInlinePreview || (previewWindow && previewWindow.visible)
    }

    readonly property var compression: settings.compression
    // Raised when rows move under the current index without a change of it (sorting, removal).
    property int layoutTick: 0
    readonly property int currentRow: {
        void layoutTick
        return selectionModel && selectionModel.currentIndex.valid ? selectionModel.currentIndex.row : -1
    }
    // Never reset: every finished preview gets new image URLs, so a row visited again can
    // never show a picture cached under an old URL for other settings.
    property int previewSerial: 0
    // The pair shown carries a first size, and the controller's refinement of it is on its way.
    property bool sizePending: false

    function requestPreview() {
        // A job still running for the old settings would deliver a late result, and the figure
        // shown belongs to them: the badge shows none until the new one comes.
        backend.cancelPreview()
        sizePending = false
        beforeAfterView.estimatedSizeBytes = 0
        if (previewWanted()) {
            // The sign shows from the change on, through the debounce.
            const item = currentRow >= 0 ? sortModel.get(currentRow) : null
            if (item && item.status !== Estimates.Done)
                beforeAfterView.loading = true
            previewTimer.restart()
        } else {
            beforeAfterView.loading = false
        }
    }

    // The previewed file's figure; the queue's estimates are measured on the queue's own files.
    function showPreviewSize(estimatedSize) {
        beforeAfterView.estimatedSizeBytes = estimatedSize
    }

    function resetForCurrentRow() {
        backend.cancelPreview()
        sizePending = false
        beforeAfterView.previewVersion = 0
        beforeAfterView.estimatedSizeBytes = 0
        // A Done row computes nothing; a hidden pane computes nothing until it is shown.
        const item = currentRow >= 0 ? sortModel.get(currentRow) : null
        // The decoded source is kept for the selected row only.
        if (item === null || item.status === Estimates.Done)
            backend.releasePreviewSource()
        beforeAfterView.loading = item !== null && item.status !== Estimates.Done && previewWanted()
        requestPreview()
    }

    spacing: 0
    visible: shown

    // Shown again: the current row's preview is computed anew, as settings may have changed
    // while it was hidden.
    onShowInlinePreviewChanged: {
        if (!showInlinePreview || currentRow < 0)
            return
        const item = sortModel.get(currentRow)
        if (item && item.status !== Estimates.Done)
            beforeAfterView.loading = true
        previewTimer.restart()
    }

    Label {
        id: fontProbe
        visible: false
    }

    Timer {
        id: previewTimer
        interval: 300
        onTriggered: {
            const row = pane.currentRow
            // Armed while shown, fired after the pane was hidden: nothing is computed.
            if (row < 0 || !(pane.showInlinePreview || (pane.previewWindow && pane.previewWindow.visible)))
                return
            const item = sortModel.get(row)
            if (!item || item.status === Estimates.Done) {
                beforeAfterView.loading = false
                return
            }
            // Shown over the previous pair until the new one arrives.
            beforeAfterView.loading = true
            const c = pane.compression
            backend.updatePreview(item.source, c.quality, Estimates.previewFormatName(c.outputFormat, item.fileName),
                                  c.compressionMode, c.targetFileSize, c.targetPercent, c.optimizationLevel)
        }
    }

    Connections {
        target: pane.selectionModel
        function onCurrentChanged() { pane.resetForCurrentRow() }
    }

    Connections {
        target: sortModel
        function onLayoutChanged() { pane.layoutTick += 1 }
        function onModelReset() { pane.layoutTick += 1 }
        function onRowsRemoved() { pane.layoutTick += 1 }
        function onRowsInserted() { pane.layoutTick += 1 }
    }

    Connections {
        target: pane.compression
        function onQualityChanged() { pane.requestPreview() }
        function onOutputFormatChanged() { pane.requestPreview() }
        function onCompressionModeChanged() { pane.requestPreview() }
        function onTargetPercentChanged() { pane.requestPreview() }
        function onTargetFileSizeChanged() { pane.requestPreview() }
        // The slider passes through levels while dragged: one preview after it stops.
        function onOptimizationLevelChanged() {
            backend.cancelPreview()
            if (pane.estimates)
                pane.estimates.optimizationSettleTimer.restart()
        }
        // Metadata removal decides whether HEIC and AVIF results may fall back to the source.
        function onKeepMetadataChanged() { pane.requestPreview() }
        function onKeepDateTimeChanged() { pane.requestPreview() }
        function onKeepCameraChanged() { pane.requestPreview() }
        function onKeepGPSChanged() { pane.requestPreview() }
        function onKeepCopyrightChanged() { pane.requestPreview() }
        function onStripColorProfilesChanged() { pane.requestPreview() }
    }

    Connections {
        target: settings.resize
        function onDescriptionChanged() { pane.requestPreview() }
    }

    Connections {
        target: pane.estimates
        function onOptimizationSettled() { pane.requestPreview() }
    }

    Connections {
        target: backend
        // The provider still holds the previous file's pictures: nothing is shown for them.
        function onPreviewFailed() {
            pane.sizePending = false
            beforeAfterView.loading = false
        }
        function onPreviewSizePending() { pane.sizePending = true }
        // With a refinement to come the sign stays and the figure waits for it: the badge shows
        // the final size of these settings or none.
        function onPreviewReady(estimatedSize) {
            pane.previewSerial += 1
            beforeAfterView.previewVersion += 1
            beforeAfterView.loading = pane.sizePending
            if (!pane.sizePending)
                pane.showPreviewSize(estimatedSize)
        }
        function onPreviewSizeRefined(estimatedSize) {
            pane.sizePending = false
            beforeAfterView.loading = false
            pane.showPreviewSize(estimatedSize)
        }
    }

    // The drag handle: dragging up enlarges the pane.
    Rectangle {
        id: handle
        objectName: "previewHandle"
        Layout.fillWidth: true
        Layout.preferredHeight: pane.u(0.4)
        color: handleArea.containsMouse || handleArea.pressed ? appPalette.highlight : appPalette.separator

        MouseArea {
            id: handleArea
            anchors.fill: parent
            anchors.topMargin: -pane.u(0.3)
            anchors.bottomMargin: -pane.u(0.3)
            hoverEnabled: true
            cursorShape: Qt.SizeVerCursor
            preventStealing: true

            property real startY: 0
            property real startHeight: 0

            onPressed: (mouse) => {
                startY = mapToItem(null, mouse.x, mouse.y).y
                startHeight = pane.previewHeight
            }
            onPositionChanged: (mouse) => {
                if (!pressed)
                    return
                const y = mapToItem(null, mouse.x, mouse.y).y
                const h = Math.max(pane.u(6), Math.min(0.7 * pane.Window.height, startHeight + (startY - y)))
                pane.previewHeight = Math.round(h)
            }
        }
    }

    Rectangle {
        id: previewContainer
        objectName: "previewContainer"

        readonly property bool previewReady: beforeAfterView.beforeSource !== ""
                                             && beforeAfterView.afterSource !== ""
                                             && pane.selectedCount <= 1

        Layout.fillWidth: true
        Layout.preferredHeight: pane.previewHeight
        color: appPalette.shadow
        clip: true

        BeforeAfterView {
            id: beforeAfterView

            property int previewVersion: 0
            property real estimatedSizeBytes: 0
            // Formed where it is shown, so that it follows a change of language.
            readonly property string estimatedSizeText: estimatedSizeBytes > 0 ? pane.formatFileSize(estimatedSizeBytes) : ""
            property bool loading: false
            readonly property var currentItem: pane.currentRow >= 0 ? sortModel.get(pane.currentRow) : null
            readonly property bool itemDone: currentItem !== null && currentItem.status === Estimates.Done
            readonly property string previewQuery: currentItem
                ? "?v=" + pane.previewSerial + "&" + currentItem.source.toString() : ""

            anchors.fill: parent
            visible: previewContainer.previewReady

            beforeSource: !currentItem ? ""
                : itemDone ? backend.thumbUrl(currentItem.source)
                : previewVersion > 0 ? "image://preview/before" + previewQuery : ""
            afterSource: !currentItem ? ""
                : itemDone ? backend.thumbUrl(currentItem.outputPath, String(currentItem.compressedSize))
                : previewVersion > 0 ? "image://preview/after" + previewQuery : ""
            beforeLabel: !currentItem ? qsTr("Original")
                : qsTr("Original") + " " + pane.formatFileSize(currentItem.originalSize)
            afterLabel: {
                if (!currentItem)
                    return qsTr("Preview")
                if (itemDone)
                    return qsTr("Compressed") + " " + pane.formatFileSize(currentItem.compressedSize)
                        + Estimates.changeLine(currentItem.compressedSize, currentItem.originalSize)
                if (estimatedSizeText === "")
                    return qsTr("Preview")
                return qsTr("Preview") + " ~" + estimatedSizeText
                    + Estimates.changeLine(estimatedSizeBytes, currentItem.originalSize)
            }
            noticeText: itemDone ? qsTr("Already compressed - showing the actual result") : ""
        }

        ImageButton {
            id: detachButton
            objectName: "detachButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: pane.u(0.5)
            z: 1
            width: pane.u(1.4)
            height: pane.u(1.4)
            imageName: "svg/detach"
            baseColor: appPalette.shadow
            onClicked: if (pane.previewWindow) pane.previewWindow.toggle()
            ToolTip.visible: containsMouse
            ToolTip.delay: 500
            ToolTip.text: qsTr("Open in separate window")
        }

        PreviewLoading {
            objectName: "previewLoading"
            anchors.fill: parent
            visible: beforeAfterView.loading
            // Over a pair still shown, the view's own labels stay; only the indicator is added.
            badges: !previewContainer.previewReady
        }
    }
}
