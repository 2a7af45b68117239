import QtQuick

// The preferences window. Its pages are built into this frame.
Window {
    id: settingsDialog

    title: qsTr("Settings")
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: appPalette.window
    width: 630
    minimumWidth: 570
    minimumHeight: 400

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }
    readonly property real baseUnit: Math.max(Math.round(appFont.font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    // Centred over the main window at every opening.
    function open() {
        if (transientParent) {
            x = transientParent.x + (transientParent.width - width) / 2
            y = transientParent.y + (transientParent.height - height) / 2
        }
        show()
        raise()
        requestActivate()
    }

    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        onActivated: settingsDialog.close()
    }
}
