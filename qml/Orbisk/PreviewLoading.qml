import QtQuick
import QtQuick.Controls

// What a preview shows while its pair is on the way: the two badges and a busy indicator.
Item {
    id: loading

    // Side of the busy indicator.
    property int busySize: u(3)
    // Whether a preview is on its way: the indicator runs only then, and only where it is seen.
    property bool busy: true
    // The "Original" and "Preview" badges; off over a pair that is still shown.
    property bool badges: true

    Label {
        id: fontProbe
        visible: false
    }
    readonly property real baseUnit: Math.max(Math.round(fontProbe.font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }

    component Badge: Label {
        anchors.top: parent.top
        anchors.margins: loading.u(0.5)
        font.pointSize: appFont.font.pointSize * 0.85
        color: "white"
        padding: loading.u(0.3)
        // As the comparison's own badges.
        background: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.62)
            radius: loading.u(0.3)
        }
    }

    Badge {
        visible: loading.badges
        anchors.left: parent.left
        text: qsTr("Original")
    }

    Badge {
        visible: loading.badges
        anchors.right: parent.right
        text: qsTr("Preview")
    }

    BusyIndicator {
        anchors.centerIn: parent
        width: loading.busySize
        height: loading.busySize
        running: loading.busy && loading.visible
        // Fusion's indicator keeps rotating while it is shown, even stopped, and every turn is a
        // frame drawn.
        visible: running
    }
}
