import QtQuick
import QtQuick.Controls

// What a preview shows while its pair is on the way: the two badges and a busy indicator; over a
// pair still shown, a sign in a corner, clear of the seam's handle in the middle.
Item {
    id: loading

    // Side of the busy indicator.
    property int busySize: u(3)
    // Whether a preview is on its way: the indicators run only then, and only where they are seen.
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
        // Fusion's indicator keeps rotating while it is shown, even stopped, and every turn is a
        // frame drawn.
        running: loading.busy && loading.visible && loading.badges
        visible: running
    }

    // On a backdrop of its own, as the badges, so that it shows on any picture.
    Rectangle {
        id: updating
        objectName: "previewUpdating"
        visible: !loading.badges && loading.busy
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: loading.u(0.5)
        width: updatingRow.implicitWidth + 2 * loading.u(0.3)
        height: updatingRow.implicitHeight + 2 * loading.u(0.3)
        color: Qt.rgba(0, 0, 0, 0.62)
        radius: loading.u(0.3)

        Row {
            id: updatingRow
            anchors.centerIn: parent
            spacing: loading.u(0.3)

            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                width: loading.u(1.4)
                height: loading.u(1.4)
                padding: 0
                palette.text: "white"
                running: loading.visible && updating.visible
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Updating...")
                color: "white"
                font.pointSize: appFont.font.pointSize * 0.85
            }
        }
    }
}
