import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk"

// A long queue scrolls and sorts without blocking the interface; thumbnails load lazily.
// Run in a real window (Xvfb), where frames are swapped.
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

        property int frames: 0
        function onFrame() { ++frames }

        // Changes the view and waits for the next frame: an interface that is not blocked keeps
        // drawing while the queue is long. (How long the frames take: bench_ListFrames.)
        function step(change) {
            const before = frames
            change()
            root.Window.window.update()
            tryVerify(() => frames > before, waitCeiling)
        }

        function test_longQueue() {
            harness.addImages(harness.makeImages(2000, 48, 36, "jpg"))
            compare(imagesModel.count, 2000)
            tryCompare(list.listView, "rows", 2000, waitCeiling)
            queueEstimates.estimateRatio = 0.5
            queueEstimates.estimateRevision += 1
            waitForRendering(list.listView)
            // Only the rows on screen asked for thumbnails.
            tryVerify(() => harness.thumbRequests() > 0, waitCeiling)
            const requested = harness.thumbRequests()
            verify(requested > 0 && requested < 100, "thumbnails requested: " + requested)

            const win = root.Window.window
            win.frameSwapped.connect(onFrame)
            frames = 0
            const view = list.listView
            for (let s = 0; s < 120; ++s)
                step(() => { view.contentY = Math.min(view.contentHeight - view.height, s * 1100) })
            const scrollFrames = frames
            for (let column = 1; column <= 3; ++column)
                step(() => { sortModel.sortColumn = column })
            step(() => { sortModel.sortColumn = 0 })
            win.frameSwapped.disconnect(onFrame)
            verify(scrollFrames >= 120, "frames while scrolling: " + scrollFrames)
            verify(harness.thumbRequests() < 2000)

            // Select all of 2000 rows in one go: the count follows once.
            list.selectAll()
            tryCompare(list.listView, "selectedCount", 2000, waitCeiling)
        }
    }
}
