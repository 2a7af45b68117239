import QtQuick
import QtQuick.Controls

// A framed folder path, shortened in its middle; clickable unless told otherwise. With a tip text, hovering it for
// 500 ms shows that text in a box just above the field.
Rectangle {
    id: field

    property int baseUnit: 1
    function u(k) { return Math.round(baseUnit * k) }

    property alias text: label.text
    property alias horizontalAlignment: label.horizontalAlignment
    property alias textOpacity: label.opacity
    property alias font: label.font
    property bool clickable: true
    property string tipText
    property real tipPointSize: 9
    readonly property bool tipShown: tip.visible

    signal clicked()

    color: "transparent"
    border.width: 1
    border.color: appPalette.midlight
    implicitHeight: label.implicitHeight + u(0.6)

    Label {
        id: label
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: field.u(0.4)
        anchors.rightMargin: field.u(0.4)
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideMiddle
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: field.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (field.clickable) field.clicked()
        onContainsMouseChanged: {
            if (containsMouse && field.tipText !== "") {
                tipTimer.restart()
            } else {
                tipTimer.stop()
                tip.visible = false
            }
        }
    }

    Timer {
        id: tipTimer
        interval: 500
        onTriggered: tip.visible = true
    }

    Rectangle {
        id: tip
        visible: false
        z: 100
        x: 0
        y: -height - field.u(0.3)
        width: tipLabel.implicitWidth + field.u(0.8)
        height: tipLabel.implicitHeight + field.u(0.4)
        color: appPalette.base
        border.width: 1
        border.color: appPalette.mid
        radius: field.u(0.3)

        Text {
            id: tipLabel
            anchors.centerIn: parent
            text: field.tipText
            color: appPalette.text
            font.pointSize: field.tipPointSize
        }
    }
}
