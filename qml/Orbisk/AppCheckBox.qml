import QtQuick
import QtQuick.Controls

// A check box whose box contrasts with the panel in the light and the dark palette.
CheckBox {
    id: control

    // The line height of the resolved font; reliable for fonts given in points, whose pixelSize is -1.
    TextMetrics {
        id: metrics
        font: control.font
        text: "0"
    }
    property alias fontMetrics: metrics
    readonly property real boxSize: Math.max(12, Math.round(metrics.height * 0.95))
    readonly property bool boxOn: checkState !== Qt.Unchecked
    // Raised on every change of the palette map (a theme change).
    property int paletteRevision: 0

    Connections {
        target: appPalette
        function onValueChanged() { control.paletteRevision++ }
    }

    spacing: Math.round(metrics.height * 0.5)
    // The outline turns to the accent colour under the pointer.
    hoverEnabled: true

    indicator: Rectangle {
        implicitWidth: control.boxSize
        implicitHeight: control.boxSize
        x: control.leftPadding
        y: Math.round(control.topPadding + (control.availableHeight - height) / 2)
        radius: Math.max(2, 0.2 * height)
        color: control.boxOn ? appPalette.accent : "transparent"
        border.width: 1.5
        border.color: control.boxOn || control.hovered ? appPalette.accent : appPalette.text
        opacity: control.enabled ? 1.0 : 0.45

        Canvas {
            anchors.fill: parent
            visible: control.boxOn
            // The canvas does not follow bindings: it repaints when the state or the palette changes.
            property int checkStateKey: control.checkState
            property int paletteKey: control.paletteRevision
            // Followed as well, since a palette refilled from C++ changes its keys without
            // emitting valueChanged.
            property color strokeColor: appPalette.highlightedText
            onCheckStateKeyChanged: requestPaint()
            onPaletteKeyChanged: requestPaint()
            onStrokeColorChanged: requestPaint()

            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const w = width
                const h = height
                ctx.strokeStyle = strokeColor
                ctx.lineWidth = Math.max(1.5, 0.13 * w)
                ctx.lineCap = "round"
                ctx.lineJoin = "round"
                ctx.beginPath()
                if (control.checkState === Qt.PartiallyChecked) {
                    ctx.moveTo(0.28 * w, 0.5 * h)
                    ctx.lineTo(0.72 * w, 0.5 * h)
                } else {
                    ctx.moveTo(0.26 * w, 0.53 * h)
                    ctx.lineTo(0.43 * w, 0.70 * h)
                    ctx.lineTo(0.76 * w, 0.30 * h)
                }
                ctx.stroke()
            }
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: appPalette.text
        opacity: control.enabled ? 1.0 : 0.45
        verticalAlignment: Text.AlignVCenter
        leftPadding: control.indicator.width + control.spacing
    }
}
