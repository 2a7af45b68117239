import QtQuick
import QtQuick.Window
import QtTest
import "qrc:/qml/Orbisk"

Item {
    id: root
    width: 200
    height: 100

    Component {
        id: parentWindowComponent
        Window {
            width: 700
            height: 500
            x: 40
            y: 30
            visible: true
        }
    }
    Component {
        id: dialogComponent
        AboutDialog {}
    }

    TestCase {
        name: "AboutDialog"
        when: windowShown

        property var parentWindow
        property var dialog

        function init() {
            // Any warning from the documents (a failed binding, an unknown name) fails the test.
            failOnWarning(/qrc:\/qml\/Orbisk\//)
            backend.clearCalls()
            parentWindow = createTemporaryObject(parentWindowComponent, null)
            dialog = createTemporaryObject(dialogComponent, null, { transientParent: parentWindow })
        }

        function cleanup() {
            dialog.close()
        }

        function callsNamed(name) {
            return backend.calls.filter(c => c.name === name)
        }

        function test_createdHiddenAndDialogFlags() {
            compare(dialog.visible, false)
            compare(dialog.title, "About Tindrel")
            compare(dialog.modality, Qt.ApplicationModal)
            compare(dialog.flags & (Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint),
                    Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint)
            compare(dialog.color, appPalette.window)
        }

        function test_geometry() {
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            const column = findChild(dialog.contentItem, "contentColumn")
            compare(dialog.width, 320)
            compare(dialog.minimumWidth, 320)
            compare(dialog.minimumHeight, 200)
            compare(dialog.height, column.implicitHeight + 60)
            verify(dialog.height >= 200)
            compare(column.x, 16)
            compare(column.y, 16)
            compare(column.spacing, 8)
            // A larger font makes the content and so the window taller.
            const name = findChild(dialog.contentItem, "nameLabel")
            const before = dialog.height
            name.font.pointSize = name.font.pointSize + 20
            tryVerify(() => dialog.height > before, waitCeiling)
            compare(dialog.height, column.implicitHeight + 60)
        }

        function test_content() {
            const logo = findChild(dialog.contentItem, "logo")
            compare(logo.source.toString(), "qrc:/icons/about_logo.png")
            tryCompare(logo, "status", Image.Ready, waitCeiling)
            compare(logo.sourceSize, Qt.size(128, 128))
            compare(logo.width, 128)
            compare(logo.height, 128)
            const name = findChild(dialog.contentItem, "nameLabel")
            compare(name.text, "Tindrel")
            verify(name.font.bold)
            const version = findChild(dialog.contentItem, "versionLabel")
            compare(version.text, "Version 1.0")
            verify(version.font.italic)
            const maker = findChild(dialog.contentItem, "makerLabel")
            verify(maker.text.indexOf("2026") >= 0)
            verify(maker.text.indexOf("<a href=\"https://quorvia.example\">Quorvia</a>") >= 0, maker.text)
            for (const id of ["redditButton", "facebookButton", "xButton"]) {
                const button = findChild(dialog.contentItem, id)
                compare(button.implicitWidth, 20)
                compare(button.implicitHeight, 20)
                compare(button.width, 20)
                compare(button.baseColor, appPalette.window)
            }
            compare(findChild(dialog.contentItem, "redditButton").imageName, "svg/reddit")
            compare(findChild(dialog.contentItem, "facebookButton").imageName, "svg/facebook")
            compare(findChild(dialog.contentItem, "xButton").imageName, "svg/x")
        }

        function test_socialButtonsOpenTheirUrls_data() {
            return [
                { tag: "reddit", id: "redditButton", url: "https://quorvia.example/reddit/?qv_product=tindrel" },
                { tag: "facebook", id: "facebookButton", url: "https://quorvia.example/facebook/?qv_product=tindrel" },
                { tag: "x", id: "xButton", url: "https://quorvia.example/twitter/?qv_product=tindrel" },
            ]
        }
        function test_socialButtonsOpenTheirUrls(data) {
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            waitForRendering(dialog.contentItem)
            mouseClick(findChild(dialog.contentItem, data.id))
            const calls = callsNamed("openUrl")
            compare(calls.length, 1)
            compare(calls[0].args[0], data.url)
        }

        function test_makerLinkAndCursor() {
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            waitForRendering(dialog.contentItem)
            const maker = findChild(dialog.contentItem, "makerLabel")
            const area = findChild(dialog.contentItem, "makerLinkArea")
            // The name is the label's last word; the years stand before it.
            mouseMove(maker, maker.width - 4, maker.height / 2)
            tryCompare(maker, "hoveredLink", "https://quorvia.example", waitCeiling)
            compare(area.cursorShape, Qt.PointingHandCursor)
            mouseMove(maker, 2, maker.height / 2)
            tryCompare(maker, "hoveredLink", "", waitCeiling)
            compare(area.cursorShape, Qt.ArrowCursor)
            mouseClick(maker, maker.width - 4, maker.height / 2)
            compare(callsNamed("openUrl").length, 1)
            compare(callsNamed("openUrl")[0].args[0], "https://quorvia.example")
        }

        function test_openCentresOverParent() {
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            compare(dialog.x, 40 + (700 - dialog.width) / 2)
            compare(dialog.y, 30 + (500 - dialog.height) / 2)
            dialog.close()
            parentWindow.x = 120
            parentWindow.y = 90
            dialog.open()
            compare(dialog.x, 120 + (700 - dialog.width) / 2)
            compare(dialog.y, 90 + (500 - dialog.height) / 2)
        }

        function test_cancelKeyHides() {
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            tryCompare(dialog, "active", true, waitCeiling)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false, waitCeiling)
            // Hidden, not destroyed: it opens again.
            dialog.open()
            tryCompare(dialog, "visible", true, waitCeiling)
            compare(backend.calls.length, 0)
        }
    }
}
