import QtQuick
import QtQuick.Controls

// Two pictures laid over each other: "before" left of a vertical seam, "after" right of it.
// Only the round handle on the seam moves it.
Item {
    id: root

    property string beforeSource
    property string afterSource
    property string beforeLabel: qsTr("Original")
    property string afterLabel: qsTr("Compressed")
    property string noticeText
    // Seam position as a fraction of the painted width of the before image.
    property real splitPos: 0.5

    // The label inherits the font of the enclosing window, which a plain Item has not.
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

    readonly property real imgW: beforeImage.paintedWidth
    readonly property real imgH: beforeImage.paintedHeight
    readonly property real imgX: Math.round((width - imgW) / 2)
    readonly property real imgY: Math.round((height - imgH) / 2)
    // On a whole pixel: a fractional seam smears the divider and softens the after image's edge.
    readonly property real splitX: Math.round(imgX + imgW * splitPos)

    visible: beforeSource !== "" && afterSource !== ""
    clip: true

    Image {
        id: beforeImage
        objectName: "beforeImage"
        anchors.fill: parent
        source: root.beforeSource
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        autoTransform: true
        // A drag recomposites two textures instead of rescaling both images on every move.
        layer.enabled: handleArea.pressed
    }

    Item {
        id: afterClip
        objectName: "afterClip"
        x: root.splitX
        y: 0
        width: root.width - root.splitX
        height: root.height
        clip: true

        Image {
            id: afterImage
            objectName: "afterImage"
            x: -root.splitX
            y: 0
            width: root.width
            height: root.height
            source: root.afterSource
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            layer.enabled: handleArea.pressed
        }
    }

    Rectangle {
        id: divider
        objectName: "divider"
        x: root.splitX - 1
        y: root.imgY
        width: 2
        height: root.imgH
        color: "white"
    }

    Rectangle {
        id: handle
        objectName: "handle"
        width: root.u(2.5)
        height: width
        radius: width / 2
        x: Math.round(root.splitX - width / 2)
        y: Math.round(root.imgY + root.imgH / 2 - height / 2)
        color: "white"
        border.width: 1
        border.color: Qt.rgba(0, 0, 0, 0.3)

        Label {
            anchors.centerIn: parent
            text: "\u25C0\u25B6"
            font.pointSize: appFont.font.pointSize * 0.6
            color: "#333"
        }

        MouseArea {
            id: handleArea
            objectName: "handleArea"
            // A larger hit area than the circle.
            anchors.fill: parent
            anchors.margins: -root.baseUnit
            cursorShape: Qt.SizeHorCursor
            preventStealing: true

            property real pressX: 0
            property real pressSplit: 0

            // Measured in the view against the press point, so the handle moving with the seam
            // does not disturb the delta.
            onPressed: (mouse) => {
                pressX = mapToItem(root, mouse.x, mouse.y).x
                pressSplit = root.splitPos
            }
            onPositionChanged: (mouse) => {
                if (!pressed || root.imgW <= 0)
                    return
                const delta = mapToItem(root, mouse.x, mouse.y).x - pressX
                root.splitPos = Math.min(1, Math.max(0, pressSplit + delta / root.imgW))
            }
        }
    }

    Label {
        id: beforeBadge
        objectName: "beforeBadge"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.margins: root.u(0.5)
        text: root.beforeLabel
        font.pointSize: appFont.font.pointSize * 0.85
        color: "white"
        padding: root.u(0.3)
        // Dark enough for the white text to read over the brightest picture.
        background: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.62)
            radius: root.u(0.3)
        }
    }

    Label {
        id: afterBadge
        objectName: "afterBadge"
        // Placed by x rather than anchored right, so that a text of fractional width still
        // starts on a whole pixel.
        x: Math.round(root.width - root.u(0.5) - width)
        y: root.u(0.5)
        text: root.afterLabel
        horizontalAlignment: Text.AlignRight
        font.pointSize: appFont.font.pointSize * 0.85
        color: "white"
        padding: root.u(0.3)
        background: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.62)
            radius: root.u(0.3)
        }
    }

    Label {
        id: noticeBanner
        objectName: "noticeBanner"
        visible: root.noticeText !== ""
        x: Math.round((root.width - width) / 2)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.u(0.6)
        text: root.noticeText
        horizontalAlignment: Text.AlignHCenter
        font.pointSize: appFont.font.pointSize * 0.8
        color: "white"
        padding: root.u(0.4)
        background: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.62)
            radius: root.u(0.3)
        }
    }
}
