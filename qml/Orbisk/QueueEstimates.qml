import QtQuick
import "Estimates.js" as Estimates

// The compressed-to-original size ratio under the current settings, kept fresh without flicker,
// and the per-row estimate: a row's own figure, measured by the controller, where it has one,
// else the ratio's. The ratio stands for the queue and is refined as more rows are measured.
Item {
    id: estimates

    visible: false

    // -1 not computed, -2 TargetSize (each image at its target), 0 no estimate, above 0 the ratio.
    property real estimateRatio: Estimates.RatioNotComputed
    // Raised whenever an input of the estimates changed; rows and sums are evaluated again.
    property int estimateRevision: 0
    property bool estimateStale: false

    property alias estimateTimer: estimateTimer
    property alias optimizationSettleTimer: optimizationSettleTimer

    // The optimisation level came to rest: the preview runs once for it, before the estimate.
    signal optimizationSettled()

    readonly property var compression: settings.compression
    readonly property var resize: settings.resize
    // Connections cannot name a handler onEnabledChanged: that is its own property's signal.
    readonly property bool resizeEnabled: resize.enabled
    onResizeEnabledChanged: estimateRevision += 1

    function resizeScaleFor(w, h) {
        return Estimates.resizeScaleFor(w, h, resize.enabled, resize.mode, resize.sizeForMode(resize.mode))
    }

    // One row's expected output size in bytes, 0 for none; ownSize is the row's own figure (0: none).
    function estimateSize(originalSize, w, h, fileName, ownSize) {
        const scale = resizeScaleFor(w, h)
        return Estimates.estimateSize(originalSize, estimateRatio, compression.targetFileSize,
                                      compression.compressionMode, scale, function (resized) {
            return backend.keepsSourceWhenBigger(fileName ? fileName : "", resized)
        }, ownSize)
    }

    function settingsChangedForEstimate() {
        estimateStale = true
        estimateTimer.restart()
    }

    function requestEstimateRatio() {
        // The shown figure belongs to old settings; the controller drops the rows' own figures
        // within the request, and the status bar's sums are formed again after it.
        const hide = estimateStale
        if (hide)
            estimateRatio = Estimates.RatioNotComputed
        estimateStale = false
        backend.computeEstimateRatio(Estimates.estimateFormatName(compression.outputFormat),
                                     compression.compressionMode, compression.quality,
                                     compression.targetFileSize, compression.targetPercent,
                                     compression.optimizationLevel)
        if (hide)
            estimateRevision += 1
    }

    Timer {
        id: estimateTimer
        interval: 200
        onTriggered: estimates.requestEstimateRatio()
    }

    // One preview and one estimate after the optimisation slider stops, not one per level.
    Timer {
        id: optimizationSettleTimer
        interval: 500
        onTriggered: {
            estimates.optimizationSettled()
            estimates.settingsChangedForEstimate()
        }
    }

    Connections {
        target: backend
        // Also each refinement, as more rows are measured: the status bar sums their figures anew.
        function onEstimateRatioReady(ratio) {
            estimates.estimateRatio = ratio
            estimates.estimateRevision += 1
        }
    }

    Connections {
        target: estimates.compression
        function onCompressionModeChanged() { estimates.settingsChangedForEstimate() }
        function onOutputFormatChanged() { estimates.settingsChangedForEstimate() }
        function onQualityChanged() { estimates.settingsChangedForEstimate() }
        function onTargetFileSizeChanged() { estimates.settingsChangedForEstimate() }
        function onTargetPercentChanged() { estimates.settingsChangedForEstimate() }
        // Metadata removal decides whether HEIC and AVIF may fall back to the source.
        function onKeepMetadataChanged() { estimates.settingsChangedForEstimate() }
        function onKeepDateTimeChanged() { estimates.settingsChangedForEstimate() }
        function onKeepCameraChanged() { estimates.settingsChangedForEstimate() }
        function onKeepGPSChanged() { estimates.settingsChangedForEstimate() }
        function onKeepCopyrightChanged() { estimates.settingsChangedForEstimate() }
        function onStripColorProfilesChanged() { estimates.settingsChangedForEstimate() }
        function onOptimizationLevelChanged() { estimates.optimizationSettleTimer.restart() }
    }

    Connections {
        target: estimates.resize
        // Resizing decides between the byte-level lossless pass and a fresh encode.
        function onDescriptionChanged() { estimates.settingsChangedForEstimate() }
        // The rows apply their new resize scale at once (enabled: below).
        function onModeChanged() { estimates.estimateRevision += 1 }
        function onSizeChanged() { estimates.estimateRevision += 1 }
    }

    Connections {
        target: imagesModel
        function onCountChanged() {
            if (imagesModel.count > 0)
                estimates.estimateTimer.restart()
        }
    }
}
