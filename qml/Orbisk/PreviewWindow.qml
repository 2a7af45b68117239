import QtQuick
import QtQuick.Controls
import Qt.labs.settings

// The detached preview: the same pair as the inline preview, in a window of its own.
Window {
    id: previewWindow

    // The inline preview pane this window mirrors.
    property var pane: null
    // The main window: its clampToScreen(win) runs each time this window becomes visible, since
    // this window's screen is known only once it exists.
    property var mainWindow: null

    readonly property alias beforeAfterView: detachedView

    function toggle() {
        if (visible) {
            close()
            return
        }
        if (pane && !pane.previewReady)
            pane.previewTimer.restart()
        show()
        raise()
    }

    // Space or Escape closes the window.
    function handleKey(key) {
        if (key !== Qt.Key_Space && key !== Qt.Key_Escape)
            return false
        close()
        return true
    }

    readonly property real baseUnit: Math.max(Math.round(fontProbe.font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    title: qsTr("Preview")
    color: "black"
    visible: false
    // Constants, not bindings to the current screen: a binding would resize the window while it
    // is dragged to another display.
    width: Math.round(backend.primaryScreenWidth * 0.5)
    height: Math.round(backend.primaryScreenHeight * 0.5)
    minimumWidth: u(20)
    minimumHeight: u(15)

    onVisibleChanged: if (visible && mainWindow) mainWindow.clampToScreen(previewWindow)

    // Qt 6.4 has no QtCore Settings; Qt.labs.settings keeps the same category in the same store.
    Settings {
        id: previewWindowSettings
        objectName: "previewWindowSettings"
        category: "PreviewWindow"
        property alias x: previewWindow.x
        property alias y: previewWindow.y
        property alias width: previewWindow.width
        property alias height: previewWindow.height
    }

    Label {
        id: fontProbe
        visible: false
    }

    Item {
        id: content
        anchors.fill: parent
        focus: true

        Keys.onPressed: (event) => { event.accepted = previewWindow.handleKey(event.key) }

        BeforeAfterView {
            id: detachedView
            anchors.fill: parent
            visible: previewWindow.pane ? previewWindow.pane.previewReady : false
            beforeSource: previewWindow.pane ? previewWindow.pane.beforeAfterView.beforeSource : ""
            afterSource: previewWindow.pane ? previewWindow.pane.beforeAfterView.afterSource : ""
            beforeLabel: previewWindow.pane ? previewWindow.pane.beforeAfterView.beforeLabel : ""
            afterLabel: previewWindow.pane ? previewWindow.pane.beforeAfterView.afterLabel : ""
            noticeText: previewWindow.pane ? previewWindow.pane.beforeAfterView.noticeText : ""
        }

        PreviewLoading {
            anchors.fill: parent
            visible: previewWindow.pane ? !previewWindow.pane.previewReady || previewWindow.pane.beforeAfterView.loading : true
            badges: previewWindow.pane ? !previewWindow.pane.previewReady : true
            // Without a pair the badges stand, but the indicators turn only while a preview is on
            // its way to the open window: two selected rows or none have none coming. Items of a
            // hidden window count as visible.
            busy: previewWindow.visible && !!previewWindow.pane && previewWindow.pane.beforeAfterView.loading
            busySize: previewWindow.u(4)
        }
    }
}
