import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/qml/Orbisk"

// Pictures of the windows for a person to look at, written only when TINDREL_SHOTS_DIR names a
// folder; run under Xvfb with Mesa's OpenGL, where layers render.
Item {
    id: root
    width: 100
    height: 100

    Component {
        id: compareWindow
        Window {
            width: 900
            height: 560
            visible: true
            color: "black"
            property alias view: view
            BeforeAfterView {
                id: view
                anchors.fill: parent
            }
        }
    }

    TestCase {
        name: "Screenshots"
        when: windowShown

        function initTestCase() {
            if (harness.shotsDir() === "")
                skip("TINDREL_SHOTS_DIR is not set")
            harness.clearSettings()
        }

        function shot(window, name) {
            waitForRendering(window.contentItem)
            wait(300)
            verify(harness.saveWindow(window, harness.shotsDir() + "/" + name + ".png"), name)
        }

        function test_mainWindow() {
            const window = Qt.createComponent("qrc:/qml/Orbisk/main.qml").createObject(null)
            tryCompare(window, "visible", true, waitCeiling)
            shot(window, "main-empty")
            harness.queueImages(6, 320, 240)
            shot(window, "main-queue")
            harness.drag(window, "enter", ["file:///tmp/a.png"], 100, 100)
            shot(window, "main-drop")
            harness.drag(window, "leave", [], 0, 0)
            const about = findChild(window, "aboutDialog")
            about.open()
            tryCompare(about, "visible", true, waitCeiling)
            shot(about, "about")
            about.close()
            window.destroy()
        }

        function test_beforeAfter() {
            const before = "file://" + harness.writeImage("shot_before.png", 1200, 800, "#3a7bd5")
            const after = "file://" + harness.writeImage("shot_after.png", 1200, 800, "#d5a03a")
            const window = createTemporaryObject(compareWindow, null)
            window.view.beforeSource = before
            window.view.afterSource = after
            window.view.beforeLabel = "Original 1.2 MB"
            window.view.afterLabel = "Preview ~312 KB\n-74.2%"
            window.view.noticeText = "Already compressed - showing the actual result"
            tryCompare(findChild(window.view, "afterImage"), "status", Image.Ready, waitCeiling)
            window.view.splitPos = 0.35
            shot(window, "before-after")
            // While the handle is held both images draw through layers.
            const handle = findChild(window.view, "handle")
            mousePress(handle, handle.width / 2, handle.height / 2)
            shot(window, "before-after-pressed")
            mouseRelease(handle, handle.width / 2, handle.height / 2)
        }
    }
}
