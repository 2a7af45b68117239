import QtQuick

// A clickable tinted icon. It has no implicit size: its user sets width and height.
MouseArea {
    id: button

    property alias imageName: buttonImage.imageName
    property alias baseColor: buttonImage.baseColor

    hoverEnabled: true
    acceptedButtons: Qt.LeftButton
    cursorShape: containsMouse ? Qt.PointingHandCursor : Qt.ArrowCursor
    opacity: pressed ? 1.0 : (containsMouse ? 0.8 : 0.6)

    SvgImage {
        id: buttonImage
        anchors.centerIn: parent
        // Rendered at exactly the button's size, on whole pixels.
        sourceSize.width: Math.round(button.width)
        sourceSize.height: Math.round(button.height)
        smooth: true
    }
}
