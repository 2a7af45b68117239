import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
// Qt 6.4: QtCore's Settings needs Qt 6.5.
import Qt.labs.settings
import "qrc:/qml/Orbisk"
import "../Readability.js" as Readability

Item {
    id: root
    width: 300
    height: 200

    // What the dialog reaches of the main window by its id.
    Window {
        id: window
        x: 100
        y: 60
        width: 1200
        height: 800
        property bool showInlinePreview: true
    }
    // As the main window keeps the switch: an alias in the "Layout" category.
    Settings {
        id: layoutSettings
        category: "Layout"
        property alias showPreview: window.showInlinePreview
    }

    Settings {
        id: presetSettings
        category: "Preset"
        property int presetIndex: 0
    }
    Component {
        id: panelComponent
        SettingsPanel {
            width: 300
            height: 200
        }
    }

    Component {
        id: dialogComponent
        SettingsDialog {
            transientParent: window
        }
    }

    TestCase {
        name: "SettingsDialog"
        when: windowShown

        readonly property var c: settings.compression
        readonly property var o: settings.output
        property var dialog: null

        function init() {
            c.keepMetadata = true
            c.keepDateTime = true
            c.keepCamera = true
            c.keepGPS = false
            c.keepCopyright = true
            c.optimizationLevel = 1
            c.stripColorProfiles = false
            o.convertToSourceFolder = false
            o.dirPath = "/tmp/tindrel-out"
            o.overwriteExisting = false
            o.keepFolderStructure = false
            o.rootFolder = ""
            folderWatcher.enabled = false
            folderWatcher.watchPath = ""
            window.showInlinePreview = true
            backend.nextFolder = ""
            backend.folderRequests = 0
            dialog = createTemporaryObject(dialogComponent, root)
            verify(dialog)
            dialog.open()
            tryVerify(() => dialog.visible, waitCeiling)
        }

        function cleanup() {
            backend.language = ""
        }

        function child(name) {
            const item = findChild(dialog.contentItem, name)
            verify(item, "no item " + name)
            return item
        }

        function click(item) {
            waitForRendering(item)
            mouseClick(item)
        }

        function choose(combo, index) {
            click(combo)
            tryCompare(combo.popup, "opened", true, waitCeiling)
            const entry = combo.popup.contentItem.itemAtIndex(index)
            verify(entry, "no entry " + index)
            click(entry)
            tryCompare(combo.popup, "visible", false, waitCeiling)
        }

        function showPage(index) {
            click(child(index === 0 ? "generalTab" : "advancedTab"))
            compare(child(index === 0 ? "generalPage" : "advancedPage").visible, true)
        }

        // ---- Frame and pages ------------------------------------------------------------------

        function test_frame() {
            compare(dialog.title, "Settings")
            compare(dialog.width, 630)
            compare(dialog.minimumWidth, 570)
            compare(dialog.minimumHeight, 400)
            compare(dialog.modality, Qt.ApplicationModal)
            verify(dialog.flags & Qt.Dialog)
            // Centred over the main window.
            compare(dialog.x, 100 + (1200 - 630) / 2)
            compare(dialog.y, Math.round(60 + (800 - dialog.height) / 2))
        }

        function test_tabsSwitchPages_andTheHeightFollows() {
            const general = child("generalPage")
            const advanced = child("advancedPage")
            verify(general.visible && !advanced.visible)
            compare(dialog.height, dialog.toolbarHeight + Math.round(general.contentHeight) + 1)
            verify(child("generalTab").selected)
            showPage(1)
            verify(advanced.visible && !general.visible)
            verify(child("advancedTab").selected && !child("generalTab").selected)
            compare(dialog.height, Math.max(400, dialog.toolbarHeight + Math.round(advanced.contentHeight) + 1))
            // A dependent row that appears makes the page and the window taller.
            const before = dialog.height
            click(child("keepStructureCheck"))
            verify(o.keepFolderStructure)
            tryVerify(() => dialog.height > before, waitCeiling)
            showPage(0)
            verify(general.visible)
        }

        // Every text of each page and of the tab bar, the rows that appear on demand shown.
        function test_everyTextReadable_data() {
            return [
                { tag: "general", page: 0 },
                { tag: "advanced", page: 1 },
            ]
        }

        function test_everyTextReadable(data) {
            o.keepFolderStructure = true
            showPage(data.page)
            const content = dialog.contentItem
            waitForRendering(content)
            verify(Readability.textsUnder(content).length >= 8)
            compare(Readability.unreadable(grabImage(content), content, content, 4.5), [])
        }

        function test_reopeningKeepsTheTab_andCentresAgain() {
            showPage(1)
            dialog.close()
            tryVerify(() => !dialog.visible, waitCeiling)
            window.x = 300
            dialog.open()
            tryVerify(() => dialog.visible, waitCeiling)
            verify(child("advancedPage").visible)
            compare(dialog.x, 300 + (1200 - dialog.width) / 2)
        }

        function test_escapeHidesTheDialog() {
            dialog.requestActivate()
            tryVerify(() => dialog.active, waitCeiling)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible, waitCeiling)
        }

        // ---- General page ---------------------------------------------------------------------

        function test_outputFolder_bothWays() {
            const sourceCheck = child("sourceFolderCheck")
            const row = child("outputFolderRow")
            const overwrite = child("overwriteCheck")
            verify(row.visible && overwrite.visible)
            compare(child("outputFolderField").text, "/tmp/tindrel-out")
            click(sourceCheck)
            verify(o.convertToSourceFolder)
            verify(!row.visible && !overwrite.visible)
            o.convertToSourceFolder = false
            verify(!sourceCheck.checked && row.visible)
            o.overwriteExisting = true
            verify(overwrite.checked)
            click(overwrite)
            verify(!o.overwriteExisting)
        }

        function test_outputFolder_chooser_andCancel() {
            backend.nextFolder = "/tmp/tindrel-elsewhere"
            click(child("outputFolderButton"))
            compare(backend.lastFolderStart, "/tmp/tindrel-out")
            compare(o.dirPath, "/tmp/tindrel-elsewhere")
            backend.nextFolder = ""
            click(child("outputFolderButton"))
            compare(backend.folderRequests, 2)
            compare(o.dirPath, "/tmp/tindrel-elsewhere")
        }

        function test_longFolderIsShortenedInTheMiddle() {
            o.dirPath = "/tmp/begin" + "/folder".repeat(40) + "/end"
            const field = child("outputFolderField")
            const label = field.children[0]
            tryVerify(() => label.truncated, waitCeiling)
            compare(label.elide, Text.ElideMiddle)
        }

        function test_previewSwitch_isSharedWithTheWindow_andStored() {
            const check = child("previewCheck")
            verify(check.checked)
            click(check)
            verify(!window.showInlinePreview)
            compare(layoutSettings.showPreview, false)
            // The category writes the store a moment later.
            tryVerify(() => String(layoutSettings.value("showPreview")) === "false", waitCeiling)
            window.showInlinePreview = true
            verify(check.checked)
        }

        function test_metadataOptions_bothWays_data() {
            return [
                { tag: "date", name: "keepDateTimeCheck", key: "keepDateTime" },
                { tag: "camera", name: "keepCameraCheck", key: "keepCamera" },
                { tag: "gps", name: "keepGPSCheck", key: "keepGPS" },
                { tag: "copyright", name: "keepCopyrightCheck", key: "keepCopyright" },
            ]
        }
        function test_metadataOptions_bothWays(data) {
            const check = child(data.name)
            compare(check.checked, c[data.key])
            const before = c[data.key]
            click(check)
            compare(c[data.key], !before)
            c[data.key] = before
            compare(check.checked, before)
        }

        function test_keepMetadataOff_hidesTheDetailsAndKeepsThem() {
            const names = ["keepDateTimeCheck", "keepCameraCheck", "keepGPSCheck", "keepCopyrightCheck"]
            click(child("keepMetadataCheck"))
            verify(!c.keepMetadata)
            for (const name of names)
                verify(!child(name).visible, name)
            compare([c.keepDateTime, c.keepCamera, c.keepGPS, c.keepCopyright], [true, true, false, true])
            c.keepMetadata = true
            verify(child("keepMetadataCheck").checked)
            for (const name of names)
                verify(child(name).visible, name)
            compare(child("keepGPSCheck").checked, false)
        }

        // ---- Language -------------------------------------------------------------------------

        function test_languageList() {
            const box = child("languageCombo")
            compare(box.count, 1 + backend.languageList.length)
            compare(box.texts[0], "Automatic")
            compare(box.texts[1], backend.languageDisplayName("en"))
            compare(box.currentIndex, 0)
            backend.language = "en"
            compare(box.currentIndex, 1)
            // A stored code that is not offered shows "Automatic" and stays stored.
            backend.language = "xx"
            compare(box.currentIndex, 0)
            compare(backend.language, "xx")
        }

        function test_germanAfterASwitch_live() {
            const codes = backend.languageList
            if (codes.indexOf("de") < 0)
                skip("no German translation built")
            const panel = createTemporaryObject(panelComponent, root)
            const box = child("languageCombo")
            const german = 1 + codes.indexOf("de")
            compare(box.texts[german], "Deutsch")
            choose(box, german)
            compare(backend.language, "de")
            compare(box.currentIndex, german)
            // Already built documents change their texts at once.
            compare(dialog.title, "Einstellungen")
            compare(child("generalTab").label, "Allgemein")
            compare(child("advancedTab").label, "Erweitert")
            compare(child("previewCheck").text, "Live-Vorschau anzeigen")
            compare(box.texts[0], "Automatisch")
            compare(box.displayText, "Deutsch")
            compare(findChild(panel, "presetCombo").displayText, "Benutzerdefiniert")
            compare(findChild(panel, "formatCombo").displayText, "Wie Quelle")
            compare(findChild(panel, "modeCombo").texts[0], "Automatisch (Qualität)")
            // The boxes keep their entries: switching rebuilt no model.
            compare(findChild(panel, "modeCombo").currentIndex, c.compressionMode)
            choose(box, 0)
            compare(backend.language, "")
            compare(dialog.title, "Settings")
            compare(findChild(panel, "presetCombo").displayText, "Custom")
        }

        // ---- Advanced page --------------------------------------------------------------------

        function test_optimisationLevel_bothWays() {
            showPage(1)
            const slider = child("optLevelSlider")
            compare(slider.value, 1)
            c.optimizationLevel = 3
            compare(slider.value, 3)
            slider.forceActiveFocus()
            dialog.requestActivate()
            tryVerify(() => dialog.active, waitCeiling)
            keyClick(Qt.Key_Left)
            compare(c.optimizationLevel, 2)
        }

        function test_stripColorProfiles_bothWays() {
            showPage(1)
            const check = child("stripProfilesCheck")
            verify(!check.checked)
            click(check)
            verify(c.stripColorProfiles)
            c.stripColorProfiles = false
            verify(!check.checked)
        }

        function test_rootFolder_rowChooserAndClear() {
            showPage(1)
            const row = child("rootFolderRow")
            const clear = child("rootFolderClear")
            verify(!row.visible)
            o.rootFolder = "/tmp/photos"
            o.keepFolderStructure = true
            verify(child("keepStructureCheck").checked)
            verify(row.visible && clear.visible)
            compare(child("rootFolderField").text, "/tmp/photos")
            backend.nextFolder = "/tmp/other//photos/../roots"
            click(child("rootFolderButton"))
            compare(backend.lastFolderStart, "/tmp/photos")
            compare(o.rootFolder, "/tmp/other/roots")
            backend.nextFolder = ""
            click(child("rootFolderButton"))
            compare(o.rootFolder, "/tmp/other/roots")
            click(clear)
            compare(o.rootFolder, "")
            verify(!clear.visible)
            // Switched off, the row hides and the folder stays.
            o.rootFolder = "/tmp/kept"
            click(child("keepStructureCheck"))
            verify(!o.keepFolderStructure)
            verify(!row.visible)
            compare(o.rootFolder, "/tmp/kept")
        }

        function test_watchFolder_notSet_chooser() {
            showPage(1)
            const check = child("watchCheck")
            const row = child("watchFolderRow")
            const field = child("watchFolderField")
            verify(!row.visible)
            click(check)
            // Switched on without a folder: only the row shows.
            verify(folderWatcher.enabled)
            verify(row.visible)
            compare(field.text, "Not set")
            compare(field.textOpacity, 0.5)
            const dir = testTools.makeDir("watched")
            backend.nextFolder = dir
            click(child("watchFolderButton"))
            compare(backend.lastFolderStart, "")
            compare(folderWatcher.watchPath, dir)
            compare(field.text, dir)
            compare(field.textOpacity, 1)
            backend.nextFolder = ""
            click(child("watchFolderButton"))
            compare(folderWatcher.watchPath, dir)
            folderWatcher.enabled = true
            verify(check.checked)
            folderWatcher.enabled = false
            verify(!check.checked)
        }

        function test_watchFolder_counterFromTheFirstFile() {
            showPage(1)
            const counter = child("watchCounter")
            verify(!counter.visible)
            o.convertToSourceFolder = false
            o.dirPath = testTools.makeDir("auto-out")
            folderWatcher.watchPath = testTools.makeDir("auto-in")
            click(child("watchCheck"))
            verify(folderWatcher.enabled)
            testTools.writeJpeg(folderWatcher.watchPath + "/arrived.jpg")
            tryVerify(() => folderWatcher.processedCount > 0, waitCeiling)
            verify(counter.visible)
            compare(counter.text, "Auto-compressed: 1 files")
        }
    }
}
