import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk"
import "qrc:/qml/Orbisk/Estimates.js" as E

Item {
    id: root
    width: 1400
    height: 200

    QueueEstimates {
        id: queueEstimates
    }

    StatusBar {
        id: bar
        width: root.width
        anchors.bottom: parent.bottom
        estimates: queueEstimates
    }

    TestCase {
        name: "StatusBar"
        when: windowShown

        function init() {
            harness.clearQueue()
            queueEstimates.estimateRatio = -1
            queueEstimates.estimateRevision += 1
            settings.compression.compressionMode = E.ModeAuto
            settings.resize.enabled = false
            bar.selectedCount = 0
            bar.selectedSize = 0
            backend.clearCalls()
        }

        // First, before any run: the results of a run stay until the next one.
        function test_0_emptyStartShowsOnlyTiles() {
            verify(!bar.queueLabel.visible)
            verify(!bar.selectionLabel.visible)
            verify(!bar.doneSummary.visible)
            verify(!bar.failedLabel.visible)
            verify(!bar.progressLabel.visible)
            verify(!bar.readyLabel.visible)
            verify(!bar.leftoverLabel.visible)
            compare(bar.socialTileSize % 16, 0)
            verify(bar.socialTileSize >= 16)
        }

        function test_tileOpensUrl() {
            const tile = findChild(bar, "")
            const tiles = []
            function collect(item) {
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
            compare(backend.lastArgs("openUrl"), [backend.redditUrl])
        }

        function test_queueSelectionAndReadyTexts() {
            harness.addImages(harness.makeImages(3, 64, 48, "jpg"))
            compare(bar.queueLabel.text, "3 image(s) - " + backend.formatDataSize(imagesModel.totalSize))
            bar.selectedCount = 2
            bar.selectedSize = 2048
            compare(bar.selectionLabel.text, "2 selected - " + backend.formatDataSize(2048))
            // With the ratio not computed: the count alone.
            compare(bar.readyCount, 3)
            compare(bar.readyLabel.text, "Ready: 3")
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            compare(bar.pendingOriginal, imagesModel.totalSize)
            let expected = 0
            for (let i = 0; i < 3; ++i)
                expected += Math.round(imagesModel.get(i).originalSize * 0.5)
            compare(bar.pendingEstimated, expected)
            // No row has a figure of its own yet: the total says that it guesses all three.
            compare(bar.readyLabel.text, "Ready: 3  ~" + backend.formatDataSize(expected) + " (-50%), 3 not yet measured")
            // Within half a percent of the original: the size without a percentage.
            queueEstimates.estimateRatio = 0.996
            queueEstimates.estimateRevision += 1
            verify(bar.pendingPercent <= 0.5)
            compare(bar.readyLabel.text, "Ready: 3  ~" + backend.formatDataSize(bar.pendingEstimated) + ", 3 not yet measured")
            // One row guessed.
            harness.setEstimatedSize(0, 100)
            harness.setEstimatedSize(1, 100)
            queueEstimates.estimateRevision += 1
            verify(bar.readyLabel.text.endsWith(", 1 not yet measured"), bar.readyLabel.text)
            harness.setEstimatedSize(0, 0)
            harness.setEstimatedSize(1, 0)
            // Target size: each image at the smaller of target and size.
            settings.compression.targetFileSize = 1000
            queueEstimates.estimateRatio = -2
            queueEstimates.estimateRevision += 1
            expected = 0
            for (let i = 0; i < 3; ++i)
                expected += Math.min(1000, imagesModel.get(i).originalSize)
            compare(bar.pendingEstimated, expected)
        }

        function test_capAskedOncePerSuffix() {
            harness.addImages(harness.makeImages(4, 64, 48, "jpg"))
            harness.addImages(harness.makeImages(2, 64, 48, "png"))
            backend.clearCalls()
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            compare(backend.callCount("keepsSourceWhenBigger"), 2)
        }

        function test_batchProgressAndResult() {
            harness.addImages(harness.makeImages(4, 400, 300, "jpg"))
            harness.addImages([harness.makeBroken("broken.jpg")])
            settings.compression.quality = 40
            compressionEngine.compressAll()
            verify(compressionEngine.running)
            verify(bar.progressLabel.visible)
            verify(bar.progressLabel.text.indexOf("Compressing 1 of 5") === 0, bar.progressLabel.text)
            // Never "6 of 5" while the last item is in work or the run is ending.
            let maxShown = 0
            const check = function () {
                const m = /Compressing (\d+) of (\d+)/.exec(bar.progressLabel.text)
                if (m)
                    maxShown = Math.max(maxShown, Number(m[1]))
            }
            compressionEngine.progressChanged.connect(check)
            tryVerify(() => !compressionEngine.running, waitCeiling)
            compressionEngine.progressChanged.disconnect(check)
            verify(maxShown <= 5)
            verify(!bar.progressLabel.visible)
            compare(bar.doneCount, 4)
            compare(bar.failedCount, 1)
            verify(bar.failedLabel.visible)
            compare(bar.failedLabel.text, "Failed: 1")
            verify(bar.doneSummary.visible)
            verify(bar.doneSummary.text.indexOf("Done: 4") === 0, bar.doneSummary.text)
            if (bar.savedDelta > 0)
                verify(bar.doneSummary.text.indexOf("  saved " + backend.formatDataSize(bar.savedDelta)) > 0)
            else
                verify(bar.doneSummary.text.indexOf("saved") < 0)
            // The summary timer rescans the queue after the run: nothing is Ready any more.
            tryCompare(bar, "readyCount", 0, waitCeiling)
            verify(!bar.readyLabel.visible)
        }

        // Asked to stop while its item is in work (held as an encoder that cannot stop would
        // hold it), the run says so until it has ended: no item count that moves on, no time left.
        function test_cancellingShownUntilTheRunEnds() {
            harness.addImages(harness.makeImages(3, 200, 150, "jpg"))
            const shown = []
            const record = function () {
                if (bar.progressLabel.visible)
                    shown.push(bar.progressLabel.text)
            }
            harness.holdEncoding()
            try {
                compressionEngine.compressAll()
                tryVerify(() => harness.encodingHeld(), waitCeiling)
                verify(bar.progressLabel.text.indexOf("Compressing 1 of 3") === 0, bar.progressLabel.text)
                compressionEngine.cancel()
                verify(compressionEngine.cancelling)
                compare(bar.progressLabel.text, "Cancelling…")
                bar.progressLabel.textChanged.connect(record)
                compressionEngine.etaChanged()
                compressionEngine.progressChanged()
                compare(bar.progressLabel.text, "Cancelling…")
                tryVerify(() => !compressionEngine.running, waitCeiling)
                // It ended without waiting for the held encoding.
                verify(harness.encodingHeld())
            } finally {
                bar.progressLabel.textChanged.disconnect(record)
                harness.releaseEncoding()
            }
            verify(!compressionEngine.cancelling)
            verify(!bar.progressLabel.visible)
            for (let i = 0; i < shown.length; ++i)
                compare(shown[i], "Cancelling…")
            compare(bar.doneCount, 0)
            verify(!bar.doneSummary.visible)
            tryCompare(bar, "readyCount", 3, waitCeiling)
        }

        function test_failuresGoWithClearAll() {
            harness.addImages(harness.makeImages(1, 64, 48, "jpg"))
            harness.addImages([harness.makeBroken("broken.jpg")])
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            verify(bar.failedLabel.visible)
            harness.clearQueue()
            verify(!bar.failedLabel.visible)
            // The next run shows its own failures again.
            harness.addImages([harness.makeBroken("broken2.jpg")])
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            verify(bar.failedLabel.visible)
            compare(bar.failedLabel.text, "Failed: 1")
        }

        // The last run's result goes with the rows it belonged to, whichever way they left.
        function test_resultsGoWhenTheQueueEmpties_data() {
            return [
                { tag: "clear all", empty: () => harness.clearQueue() },
                { tag: "last rows removed", empty: () => imagesModel.removeIndices([0, 1]) },
            ]
        }

        function test_resultsGoWhenTheQueueEmpties(data) {
            harness.addImages(harness.makeImages(1, 64, 48, "jpg"))
            harness.addImages([harness.makeBroken("broken.jpg")])
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            verify(bar.doneSummary.visible)
            verify(bar.failedLabel.visible)
            data.empty()
            compare(imagesModel.count, 0)
            verify(!bar.doneSummary.visible)
            verify(!bar.failedLabel.visible)
            // New rows do not bring the old result back; the next run shows its own.
            harness.addImages(harness.makeImages(2, 64, 48, "jpg", "next"))
            verify(!bar.doneSummary.visible)
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            verify(bar.doneSummary.visible)
            verify(bar.doneSummary.text.indexOf("Done: 2") === 0, bar.doneSummary.text)
            verify(!bar.failedLabel.visible)
        }

        // A run whose outputs grew says so in the warning colour, and no "up to" saving beside it.
        function test_doneSummaryShowsGrowth_data() {
            return [
                { tag: "saving", format: 1, mode: E.ModeAuto, words: "saved", colour: "success" },
                { tag: "growth", format: 2, mode: E.ModeLossless, words: "grew by", colour: "warning" },
            ]
        }

        function test_doneSummaryShowsGrowth(data) {
            harness.addImages(harness.makeImages(3, 200, 150, "jpg"))
            settings.compression.outputFormat = data.format
            settings.compression.compressionMode = data.mode
            settings.compression.quality = 40
            try {
                compressionEngine.compressAll()
                tryVerify(() => !compressionEngine.running, waitCeiling)
            } finally {
                settings.compression.outputFormat = 0
                settings.compression.compressionMode = E.ModeAuto
            }
            const text = bar.doneSummary.text
            verify(text.indexOf("Done: 3  " + data.words + " ") === 0, text)
            verify(/\((-|\+)\d+\.\d%\)/.test(text), text)
            if (data.words === "grew by") {
                verify(text.indexOf("(+") > 0, text)
                verify(text.indexOf("up to") < 0, text)
                verify(text.indexOf("-") < 0, text)
            }
            // Texts keep 8 bits a channel: compared by name.
            compare(String(bar.doneSummary.color), String(E.readableOn(appPalette[data.colour], appPalette.window)))
        }

        Timer {
            id: fastProgress
            interval: 50
            repeat: true
            onTriggered: compressionEngine.progressChanged()
        }
        SignalSpy { id: summarySpy; target: bar.summaryTimer; signalName: "triggered" }

        function test_summaryRefreshesDuringAFastRun() {
            harness.addImages(harness.makeImages(2, 64, 48, "jpg"))
            summarySpy.clear()
            // Items finishing every 50 ms: the sums still refresh while they keep coming.
            fastProgress.start()
            tryVerify(() => summarySpy.count >= 2, waitCeiling)
            fastProgress.stop()
        }
    }
}
