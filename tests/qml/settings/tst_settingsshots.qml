import QtQuick
import QtQuick.Window
import QtTest
// Qt 6.4: QtCore's Settings needs Qt 6.5.
import Qt.labs.settings
import "qrc:/qml/Orbisk"

// Pictures of the settings panel and dialog for a person to look at, written only when
// TINDREL_SHOTS_DIR names a folder; run under Xvfb.
Item {
    id: root
    width: 100
    height: 100

    Window {
        id: window
        x: 40
        y: 40
        width: 1200
        height: 800
        property bool showInlinePreview: true
    }
    Settings {
        id: presetSettings
        category: "Preset"
        property int presetIndex: 0
    }

    Component {
        id: panelWindow
        Window {
            width: 320
            height: 860
            visible: true
            color: appPalette.window
            SettingsPanel {
                anchors.fill: parent
            }
        }
    }
    Component {
        id: dialogComponent
        SettingsDialog {
            transientParent: window
        }
    }

    TestCase {
        name: "SettingsShots"
        when: windowShown

        readonly property var c: settings.compression

        // Every test asks: a skip in initTestCase does not stop the test functions.
        function requireShots() {
            if (testTools.shotsDir() === "")
                skip("TINDREL_SHOTS_DIR is not set")
        }

        function shot(win, name) {
            waitForRendering(win.contentItem)
            wait(200)
            verify(testTools.saveWindow(win, testTools.shotsDir() + "/" + name + ".png"), name)
        }

        function test_panelInEveryMode() {
            requireShots()
            c.outputFormat = 3
            c.keepMetadata = true
            settings.resize.setMode(4)
            settings.resize.setSizeForMode(4, 1920)
            const win = createTemporaryObject(panelWindow, root)
            const names = ["auto", "lossless", "target-size", "target-percent", "smart"]
            for (let mode = 0; mode < 5; ++mode) {
                c.compressionMode = mode
                shot(win, "panel-" + names[mode])
            }
            settings.resize.setMode(5)
            settings.output.convertToSourceFolder = false
            shot(win, "panel-resize-percent")
        }

        function test_dialogPages() {
            requireShots()
            settings.output.keepFolderStructure = true
            settings.output.rootFolder = "/home/user/Pictures/Holidays"
            folderWatcher.enabled = true
            const dialog = createTemporaryObject(dialogComponent, root)
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            shot(dialog, "dialog-general")
            mouseClick(findChild(dialog.contentItem, "advancedTab"))
            shot(dialog, "dialog-advanced")
            mouseClick(findChild(dialog.contentItem, "generalTab"))
        }

        function test_german() {
            requireShots()
            if (backend.languageList.indexOf("de") < 0)
                skip("no German translation built")
            backend.language = "de"
            c.compressionMode = 0
            const win = createTemporaryObject(panelWindow, root)
            shot(win, "panel-de")
            const dialog = createTemporaryObject(dialogComponent, root)
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            shot(dialog, "dialog-general-de")
            mouseClick(findChild(dialog.contentItem, "advancedTab"))
            shot(dialog, "dialog-advanced-de")
            backend.language = ""
        }
    }
}
