import QtQuick
import QtQuick.Controls
import QtTest
import "../../../../qml/Orbisk"

// A long queue scrolls and sorts without blocking the interface; thumbnails load lazily.
// Run in a real window (Xvfb): frame times are measured between swapped frames.
Item {
    id: root
    width: 1000
    height: 700

    QueueEstimates {
        id: queueEstimates
    }

    ImageList {
        id: list
        anchors.fill: parent
        estimates: queueEstimates
    }

    TestCase {
        name: "ListFrames"
        when: windowShown

        property var stamps: []
        function onFrame() { stamps.push(Date.now()) }

        function worstGap() {
            let worst = 0
            for (let i = 1; i < stamps.length; ++i)
                worst = Math.max(worst, stamps[i] - stamps[i - 1])
            return worst
        }

        function test_longQueue() {
            harness.addImages(harness.makeImages(2000, 48, 36, "jpg"))
            compare(imagesModel.count, 2000)
            tryCompare(list.listView, "rows", 2000)
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            waitForRendering(list.listView)
            wait(500)
            // Only the rows on screen asked for thumbnails.
            const requested = harness.thumbRequests()
            verify(requested > 0 && requested < 100, "thumbnails requested: " + requested)

            const win = root.Window.window
            win.frameSwapped.connect(onFrame)
            stamps = []
            const view = list.listView
            const started = Date.now()
            for (let step = 0; step < 120; ++step) {
                view.contentY = Math.min(view.contentHeight - view.height, step * 1100)
                wait(16)
            }
            const scrollWorst = worstGap()
            const scrollFrames = stamps.length
            stamps = []
            for (let column = 1; column <= 3; ++column) {
                sortModel.sortColumn = column
                wait(100)
            }
            sortModel.sortColumn = 0
            wait(200)
            const sortWorst = worstGap()
            win.frameSwapped.disconnect(onFrame)
            console.log("2000 rows: scroll " + scrollFrames + " frames in " + (Date.now() - started)
                        + " ms, worst frame gap " + scrollWorst + " ms; sorting worst gap " + sortWorst
                        + " ms; thumbnails requested " + harness.thumbRequests())
            verify(scrollFrames > 30, "frames while scrolling: " + scrollFrames)
            // Generous bounds: a blocked interface shows gaps of seconds.
            verify(scrollWorst < 500, "worst frame gap while scrolling: " + scrollWorst)
            verify(sortWorst < 1000, "worst frame gap while sorting: " + sortWorst)
            verify(harness.thumbRequests() < 2000)

            // Select all of 2000 rows in one go: the count follows once.
            list.selectAll()
            tryCompare(list.listView, "selectedCount", 2000, 5000)
        }
    }
}
