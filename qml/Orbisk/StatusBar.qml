import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Estimates.js" as Estimates

// The footer line: queue and selection, the last run's result, progress and time left, the
// images still to do with their estimated size, and the link tiles.
ToolBar {
    id: statusBar

    // The queue estimate (QueueEstimates) and the list's selection figures.
    property var estimates: null
    property int selectedCount: 0
    property real selectedSize: 0

    readonly property real baseUnit: Math.max(Math.round(font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }
    // Reads the language, so every size text follows a live switch.
    function formatFileSize(bytes) {
        void backend.language
        return backend.formatDataSize(bytes)
    }

    readonly property int totalCount: imagesModel.count
    // The last run's results, until the queue they belonged to is emptied.
    property bool resultsCleared: false
    // Successful outputs only: failures are never labelled "Done".
    readonly property int doneCount: resultsCleared ? 0 : compressionEngine.succeededCount
    readonly property int failedCount: resultsCleared ? 0 : compressionEngine.failedCount
    property bool recomputed: false
    property int readyCountValue: 0
    readonly property int readyCount: recomputed ? readyCountValue : totalCount
    property int pendingCount: 0
    // A whole multiple of the tiles' 16-pixel pictures, so "@2x" lands pixel for pixel.
    readonly property int socialTileSize: Math.max(1, Math.round(u(1.35) / 16)) * 16
    // A batch whose outputs grew never shows a negative saving.
    readonly property real savedDelta: Math.max(0, compressionEngine.totalOriginalSize - compressionEngine.totalCompressedSize)
    readonly property real savedPercent: compressionEngine.totalSavingsPercent
    // How much the outputs together outgrew their sources, as the saving's counterpart.
    readonly property real grownDelta: Math.max(0, compressionEngine.totalCompressedSize - compressionEngine.totalOriginalSize)
    readonly property real grownPercent: grownDelta > 0 ? Estimates.changePercent(compressionEngine.totalCompressedSize,
                                                                                   compressionEngine.totalOriginalSize) : 0
    property real pendingOriginal: 0
    property real pendingEstimated: 0
    // Ready rows in the total by the queue's ratio, their own figures still to come, and Ready
    // rows left out of it because the batch is foreseen to fail them.
    property int guessedCount: 0
    property int failingCount: 0
    readonly property real pendingPercent: Estimates.savingsPercent(pendingEstimated, pendingOriginal)
    readonly property bool running: compressionEngine.running
    // Asked to stop: the batch takes no further item, so there is no item in work to count and
    // no time left to tell until it has ended.
    readonly property bool cancelling: compressionEngine.cancelling
    readonly property real textPointSize: appFont.font.pointSize * 0.9

    property alias summaryTimer: summaryTimer
    property alias doneSummary: doneSummary
    property alias progressLabel: progressLabel
    property alias readyLabel: readyLabel
    property alias failedLabel: failedLabel
    property alias queueLabel: queueLabel
    property alias selectionLabel: selectionLabel
    property alias leftoverLabel: leftoverLabel

    function savedSummary(precision) {
        return qsTr("saved %1 (-%2%)").arg(formatFileSize(savedDelta)).arg(Estimates.formatShare(savedPercent, precision))
    }

    function grownSummary(precision) {
        return qsTr("grew by %1 (+%2%)").arg(formatFileSize(grownDelta)).arg(Estimates.formatShare(grownPercent, precision))
    }

    // What the run did to the sizes: a saving, growth, or nothing when both are equal.
    function changeSummary(precision) {
        if (savedDelta > 0)
            return savedSummary(precision)
        if (grownDelta > 0)
            return grownSummary(precision)
        return ""
    }

    function formatEta(seconds) { return Estimates.formatEta(seconds) }

    // A text colour as drawn on the bar, whose background is the window colour.
    function readable(color) { return Estimates.readableOn(color, appPalette.window) }

    function doneSummaryText() {
        let text = qsTr("Done: %1").arg(doneCount)
        const change = changeSummary(1)
        if (change !== "")
            text += "  " + change
        // "Up to" qualifies a saving; beside growth it would read as one.
        if (grownDelta <= 0 && compressionEngine.bestSavedPercent > savedPercent + 0.5)
            text += "  " + qsTr("up to -%1%").arg(Estimates.formatShare(compressionEngine.bestSavedPercent, 0))
        return text
    }

    function progressText() {
        if (cancelling)
            return qsTr("Cancelling…")
        let text = qsTr("Compressing %1 of %2")
            .arg(Math.min(compressionEngine.processedCount + 1, compressionEngine.batchTotal))
            .arg(compressionEngine.batchTotal)
        const eta = formatEta(compressionEngine.etaSeconds)
        if (eta !== "")
            text += " - " + qsTr("%1 left").arg(eta)
        const change = changeSummary(0)
        if (change !== "")
            text += " - " + change
        return text
    }

    function readyText() {
        let text = qsTr("Ready: %1").arg(readyCount)
        if (pendingEstimated > 0) {
            text += "  ~" + formatFileSize(pendingEstimated)
            if (Math.abs(pendingPercent) > 0.5)
                text += " (" + Estimates.formatChange(-pendingPercent, 0) + ")"
            if (guessedCount > 0)
                text += ", " + qsTr("%n not yet measured", "", guessedCount)
        }
        if (failingCount > 0)
            text += ", " + qsTr("%n will fail", "", failingCount)
        return text
    }

    // The counts and sums over every row of the queue, in model order, in one pass.
    function recomputePending() {
        const items = []
        for (let row = 0; row < imagesModel.count; ++row)
            items.push(imagesModel.get(row))
        const sums = Estimates.pendingSums(items, {
            ratio: estimates ? estimates.estimateRatio : Estimates.RatioNotComputed,
            targetFileSize: settings.compression.targetFileSize,
            compressionMode: settings.compression.compressionMode,
            resizeEnabled: settings.resize.enabled,
            scaleFor: function (item) {
                const s = Estimates.displayedSize(item.cachedImageInfo)
                return estimates.resizeScaleFor(s.width, s.height)
            },
            keepsSource: function (fileName, resized) { return backend.keepsSourceWhenBigger(fileName, resized) }
        })
        readyCountValue = sums.readyCount
        recomputed = true
        pendingCount = sums.pendingCount
        pendingOriginal = sums.original
        pendingEstimated = sums.estimated
        guessedCount = sums.guessedCount
        failingCount = sums.failingCount
    }

    padding: u(0.4)

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }

    // At most one scan of the queue per 500 ms during a run.
    Timer {
        id: summaryTimer
        interval: 500
        onTriggered: statusBar.recomputePending()
    }

    Connections {
        target: compressionEngine
        // Started, never restarted: items finishing faster than the interval still refresh
        // the sums every 500 ms.
        function onProgressChanged() { summaryTimer.start() }
        function onRunningChanged() {
            if (compressionEngine.running)
                statusBar.resultsCleared = false
        }
    }

    Connections {
        target: imagesModel
        function onImageInfoBatchLoaded() { summaryTimer.start() }
        function onCleared() { statusBar.resultsCleared = true }
        // A large addition arrives in many batches, and a scan of the whole queue after each
        // of them made adding rows quadratic: a small queue is scanned at once, a large one at
        // most once per interval of the timer.
        function onCountChanged() {
            // Every row the results belonged to was removed.
            if (imagesModel.count === 0 && !compressionEngine.running)
                statusBar.resultsCleared = true
            if (imagesModel.count < 2000)
                statusBar.recomputePending()
            else if (!summaryTimer.running)
                summaryTimer.start()
        }
    }

    Connections {
        target: statusBar.estimates
        function onEstimateRevisionChanged() { statusBar.recomputePending() }
    }

    component StatusText: Label {
        font.pointSize: statusBar.textPointSize
        elide: Text.ElideRight
    }

    component Separator: Rectangle {
        Layout.preferredWidth: 1
        Layout.fillHeight: true
        Layout.topMargin: statusBar.u(0.3)
        Layout.bottomMargin: statusBar.u(0.3)
        color: appPalette.separator
        opacity: 0.4
    }

    RowLayout {
        id: statusRow
        anchors.fill: parent
        anchors.leftMargin: statusBar.u(0.6)
        anchors.rightMargin: statusBar.u(0.6)
        spacing: statusBar.u(0.6)

        StatusText {
            id: queueLabel
            visible: statusBar.totalCount > 0
            text: qsTr("%n image(s)", "", statusBar.totalCount) + " - " + statusBar.formatFileSize(imagesModel.totalSize)
            opacity: 0.7
        }

        StatusText {
            id: selectionLabel
            visible: statusBar.selectedCount > 0
            text: qsTr("%1 selected - %2").arg(statusBar.selectedCount).arg(statusBar.formatFileSize(statusBar.selectedSize))
            opacity: 0.7
        }

        Separator {
            visible: doneSummary.visible
        }

        StatusText {
            id: doneSummary
            visible: !statusBar.running && statusBar.doneCount > 0
            // Built only while shown: no rebuilds during the stream of completions of a run.
            text: visible ? statusBar.doneSummaryText() : ""
            // Green for a saving only: growth warns, an unchanged total is plain.
            color: statusBar.readable(statusBar.savedDelta > 0 ? appPalette.success
                                      : statusBar.grownDelta > 0 ? appPalette.warning : appPalette.text)

            HoverHandler {
                id: doneHover
            }
            ToolTip.visible: doneHover.hovered && compressionEngine.lifetimeSavedBytes > 0
            ToolTip.delay: 300
            ToolTip.text: qsTr("Total saved since install: %1").arg(statusBar.formatFileSize(compressionEngine.lifetimeSavedBytes))
        }

        StatusText {
            id: failedLabel
            visible: !statusBar.running && statusBar.failedCount > 0
            text: qsTr("Failed: %1").arg(statusBar.failedCount)
            color: statusBar.readable(appPalette.error)
        }

        Item {
            Layout.fillWidth: true
        }

        StatusText {
            id: progressLabel
            visible: statusBar.running
            text: visible ? statusBar.progressText() : ""
            color: statusBar.readable(appPalette.accent)
        }

        StatusText {
            id: readyLabel
            visible: statusBar.readyCount > 0
            text: statusBar.readyText()
            opacity: 0.7
        }

        StatusText {
            id: leftoverLabel
            visible: !statusBar.running && statusBar.pendingCount > 0
            text: qsTr("Pending: %1").arg(statusBar.pendingCount)
            color: statusBar.readable(appPalette.accent)
        }

        Separator {
            visible: statusBar.totalCount > 0
        }

        Repeater {
            model: [
                { picture: "qrc:/svg/social-website.png", url: backend.homeUrl },
                { picture: "qrc:/svg/social-reddit.png", url: backend.redditUrl },
                { picture: "qrc:/svg/social-facebook.png", url: backend.facebookUrl },
                { picture: "qrc:/svg/social-twitter.png", url: backend.twitterUrl }
            ]

            delegate: MouseArea {
                id: tile
                required property var modelData
                Layout.preferredWidth: statusBar.socialTileSize
                Layout.preferredHeight: statusBar.socialTileSize
                Layout.alignment: Qt.AlignVCenter
                cursorShape: Qt.PointingHandCursor
                onClicked: backend.openUrl(modelData.url)

                // Fixed-colour art, loaded without a requested size: Qt Quick picks "@2x" itself.
                Image {
                    anchors.fill: parent
                    source: tile.modelData.picture
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    opacity: tile.pressed ? 0.85 : 1.0
                }
            }
        }
    }
}
