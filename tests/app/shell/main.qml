// A stand-in main window for the start-up tests while the real one is not part of the build:
// it uses what start-up publishes and closes the way the main window does.
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    visible: true
    width: 480
    height: 320
    title: backend.organizationName + " " + backend.applicationName
    color: appPalette.window

    Label {
        anchors.centerIn: parent
        text: imagesModel.count + " images"
        color: appPalette.text
    }

    onClosing: (close) => {
        close.accepted = false
        window.hide()
        backend.quitApp()
    }
}
