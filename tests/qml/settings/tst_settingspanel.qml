import QtQuick
import QtQuick.Controls
import QtTest
// Qt 6.4: QtCore's Settings needs Qt 6.5.
import Qt.labs.settings
import "qrc:/qml/Orbisk"
import "../Readability.js" as Readability

Item {
    id: root
    width: 420
    height: 1100

    // The main window's "Preset" category, which the panel reaches by this id.
    Settings {
        id: presetSettings
        category: "Preset"
        property int presetIndex: 0
    }

    Component {
        id: panelComponent
        SettingsPanel {
            width: 420
            height: 1100
        }
    }

    TestCase {
        id: testCase
        name: "SettingsPanel"
        when: windowShown

        readonly property var c: settings.compression
        readonly property var r: settings.resize
        readonly property var o: settings.output
        property var panel: null

        function resetSettings() {
            c.outputFormat = 0
            c.compressionMode = 0
            c.quality = 80
            c.targetFileSize = 204800
            c.targetSizeUnit = 1
            c.targetPercent = 50
            c.keepMetadata = true
            c.optimizationLevel = 1
            r.setMode(1)
            r.enabled = false
            const sizes = [0, 600, 300, 300, 600, 50]
            for (let m = 1; m <= 5; ++m)
                r.setSizeForMode(m, sizes[m])
            o.convertToSourceFolder = false
            o.dirPath = "/tmp/tindrel-out"
            o.overwriteExisting = false
            backend.nextFolder = ""
            backend.folderRequests = 0
            backend.heicWritable = true
            backend.avifWritable = true
        }

        function makePanel() {
            panel = createTemporaryObject(panelComponent, root)
            verify(panel)
            return panel
        }

        function init() {
            resetSettings()
            presetSettings.presetIndex = 0
            makePanel()
        }

        function child(name) {
            const item = findChild(panel, name)
            verify(item, "no item " + name)
            return item
        }

        // Clicks an item once the layouts have placed it: a control that has just been shown
        // moves to its place only when its layout is polished for the next frame.
        function click(item) {
            waitForRendering(item)
            mouseClick(item)
        }

        // Chooses entry `index` the way a user does: opens the list and clicks the entry.
        function choose(combo, index) {
            // An editable box opens from its arrow; its text field takes typing.
            click(combo.editable ? combo.indicator : combo)
            tryCompare(combo.popup, "opened", true, waitCeiling)
            const list = combo.popup.contentItem
            list.positionViewAtIndex(index, ListView.Contain)
            const entry = list.itemAtIndex(index)
            verify(entry, "no entry " + index)
            click(entry)
            tryCompare(combo.popup, "visible", false, waitCeiling)
        }

        function pressKeys(item, key, times) {
            item.forceActiveFocus()
            for (let i = 0; i < times; ++i)
                keyClick(key)
        }

        function typeText(text) {
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        // ---- Readability ----------------------------------------------------------------------

        // Every text of the panel in each mode, with the metadata warning and resizing shown.
        function test_everyTextReadable_data() {
            return [
                { tag: "quality", mode: 0, resizeMode: 1 },
                { tag: "lossless", mode: 1, resizeMode: 5 },
                { tag: "target size", mode: 2, resizeMode: 4 },
                { tag: "reduce to", mode: 3, resizeMode: 3 },
                { tag: "smart", mode: 4, resizeMode: 2 },
            ]
        }

        function test_everyTextReadable(data) {
            c.outputFormat = 3
            c.compressionMode = data.mode
            r.setMode(data.resizeMode)
            r.enabled = true
            waitForRendering(panel)
            verify(Readability.textsUnder(panel).length >= 12)
            compare(Readability.unreadable(grabImage(root), root, panel, 4.5), [])
        }

        // ---- Format ---------------------------------------------------------------------------

        function test_formatBox_followsAndWritesTheFormat() {
            const box = child("formatCombo")
            compare(box.count, 6)
            compare(box.displayText, "Same as source")
            c.outputFormat = 3
            compare(box.displayText, "WebP")
            choose(box, 2)
            compare(c.outputFormat, 2)
            compare(box.displayText, "PNG")
            // The binding survives the user's choice.
            c.outputFormat = 5
            compare(box.displayText, "AVIF")
        }

        function test_formatBox_leavesOutFormatsThatCannotBeWritten() {
            backend.avifWritable = false
            c.outputFormat = 5
            makePanel()
            const box = child("formatCombo")
            compare(box.count, 5)
            compare(box.texts.indexOf("AVIF"), -1)
            compare(box.texts.indexOf("HEIC"), 4)
            // A stored AVIF shows the first entry, and the setting stays.
            compare(box.displayText, "Same as source")
            compare(c.outputFormat, 5)
            choose(box, 4)
            compare(c.outputFormat, 4)
        }

        function test_metadataWarning_forWebPHeicAndAvifWhileKeepingMetadata() {
            const warning = child("metadataWarning")
            verify(!warning.visible)
            c.outputFormat = 3
            verify(warning.visible)
            compare(warning.text, "WebP: some metadata fields may not survive conversion")
            c.outputFormat = 4
            verify(warning.visible)
            compare(warning.text, "HEIC: some metadata fields may not survive conversion")
            c.outputFormat = 5
            compare(warning.text, "AVIF: some metadata fields may not survive conversion")
            c.keepMetadata = false
            verify(!warning.visible)
            c.keepMetadata = true
            c.outputFormat = 1
            verify(!warning.visible)
        }

        // ---- Mode and its controls ------------------------------------------------------------

        function test_modeBox_followsAndWritesTheMode_andShowsTheModesControl() {
            const box = child("modeCombo")
            const controls = ["qualityControls", null, "targetSizeControls", "percentControls", "smartNote"]
            const names = ["Auto (Quality)", "Lossless", "Target Size", "Reduce to %", "Smart (looks identical)"]
            for (let mode = 0; mode < 5; ++mode) {
                c.compressionMode = mode
                compare(box.displayText, names[mode])
                for (let i = 0; i < controls.length; ++i) {
                    if (controls[i])
                        compare(child(controls[i]).visible, i === mode, names[mode] + ": " + controls[i])
                }
            }
            c.compressionMode = 0
            choose(box, 2)
            compare(c.compressionMode, 2)
            verify(child("targetSizeControls").visible)
            choose(box, 4)
            compare(c.compressionMode, 4)
            compare(child("smartNote").text,
                    "Automatically finds the smallest size that still looks identical to the original. Nothing to set.")
        }

        function test_qualitySlider_bothWays() {
            const slider = child("qualitySlider")
            c.quality = 42
            compare(slider.value, 42)
            pressKeys(slider, Qt.Key_Right, 3)
            compare(c.quality, 45)
            pressKeys(slider, Qt.Key_Left, 10)
            compare(c.quality, 35)
            c.quality = 90
            compare(slider.value, 90)
        }

        function test_targetPercentSlider_bothWays() {
            c.compressionMode = 3
            const slider = child("percentSlider")
            compare(slider.value, 50)
            compare(slider.to, 99)
            pressKeys(slider, Qt.Key_Left, 4)
            compare(c.targetPercent, 46)
            c.targetPercent = 70
            compare(slider.value, 70)
        }

        function test_targetSize_isEnteredInTheChosenUnit() {
            c.compressionMode = 2
            c.targetFileSize = 512000
            c.targetSizeUnit = 1
            makePanel()
            const spin = child("targetSizeSpin")
            const unit = child("targetUnitCombo")
            compare(spin.value, 500)
            compare(spin.to, 10000)
            compare(unit.currentIndex, 1)
            // MB shows 1 while the size stays 512,000 bytes until the user changes it.
            choose(unit, 2)
            compare(c.targetSizeUnit, 2)
            compare(spin.value, 1)
            compare(spin.to, 100)
            compare(c.targetFileSize, 512000)
            pressKeys(spin, Qt.Key_Up, 1)
            compare(spin.value, 2)
            compare(c.targetFileSize, 2097152)
            // Bytes: the size itself, up to 1,000,000.
            choose(unit, 0)
            compare(spin.value, 1000000)
            compare(c.targetFileSize, 2097152)
            pressKeys(spin, Qt.Key_Down, 1)
            compare(c.targetFileSize, 999999)
            // KB again: rounded.
            choose(unit, 1)
            compare(spin.value, 977)
            compare(c.targetSizeUnit, 1)
        }

        // Typed into the size field and confirmed: digits in the chosen unit, cut to its range;
        // nothing typed, or letters alone, keep the size.
        function test_targetSize_typed_data() {
            return [
                { tag: "KB", unit: 1, typed: "20", confirm: Qt.Key_Return, value: 20, bytes: 20480 },
                { tag: "KB, focus leaves", unit: 1, typed: "35", confirm: Qt.Key_Tab, value: 35, bytes: 35840 },
                { tag: "MB", unit: 2, typed: "3", confirm: Qt.Key_Enter, value: 3, bytes: 3145728 },
                { tag: "bytes", unit: 0, typed: "123456", confirm: Qt.Key_Return, value: 123456, bytes: 123456 },
                { tag: "above the KB range", unit: 1, typed: "99999", confirm: Qt.Key_Return, value: 10000, bytes: 10240000 },
                { tag: "above the MB range", unit: 2, typed: "250", confirm: Qt.Key_Return, value: 100, bytes: 104857600 },
                { tag: "zero", unit: 1, typed: "0", confirm: Qt.Key_Return, value: 1, bytes: 1024 },
                { tag: "letters refused", unit: 1, typed: "ab", confirm: Qt.Key_Return, value: 200, bytes: 204800 },
                { tag: "nothing typed", unit: 1, typed: "", confirm: Qt.Key_Return, value: 200, bytes: 204800 },
                { tag: "sign refused", unit: 1, typed: "-5", confirm: Qt.Key_Return, value: 5, bytes: 5120 },
            ]
        }

        function test_targetSize_typed(data) {
            c.compressionMode = 2
            c.targetFileSize = 204800
            c.targetSizeUnit = 1
            makePanel()
            const unit = child("targetUnitCombo")
            if (data.unit !== 1)
                choose(unit, data.unit)
            const spin = child("targetSizeSpin")
            verify(spin.editable)
            spin.contentItem.forceActiveFocus()
            spin.contentItem.selectAll()
            keyClick(Qt.Key_Delete)
            typeText(data.typed)
            keyClick(data.confirm)
            compare(spin.value, data.value)
            compare(c.targetFileSize, data.bytes)
            compare(c.targetSizeUnit, data.unit)
            // What is shown is what is stored, in its unit.
            compare(spin.contentItem.text, String(spin.value))
        }

        function test_optimisationSlider_bothWays_withItsScale() {
            const slider = child("optLevelSlider")
            compare(slider.value, 1)
            c.optimizationLevel = 3
            compare(slider.value, 3)
            // A move across levels writes every level it passes.
            const seen = []
            function record() { seen.push(c.optimizationLevel) }
            c.optimizationLevelChanged.connect(record)
            pressKeys(slider, Qt.Key_Left, 3)
            c.optimizationLevelChanged.disconnect(record)
            compare(c.optimizationLevel, 0)
            compare(seen, [2, 1, 0])
        }

        // ---- Resize ---------------------------------------------------------------------------

        function test_resizeCheck_bothWays_andItsControls() {
            const check = child("resizeCheck")
            const modeBox = child("resizeModeCombo")
            const size = child("resizeSizeSpin")
            const description = child("resizeDescription")
            verify(!check.checked)
            verify(!modeBox.visible && !size.visible && !description.visible)
            click(check)
            verify(r.enabled)
            verify(modeBox.visible && size.visible && description.visible)
            compare(description.text, "600px by Width")
            r.enabled = false
            verify(!check.checked)
            verify(!modeBox.visible)
            r.enabled = true
            verify(check.checked)
        }

        function test_resizeMode_andSize_followTheSettings() {
            r.setMode(4)
            r.setSizeForMode(4, 1600)
            const modeBox = child("resizeModeCombo")
            const size = child("resizeSizeSpin")
            compare(modeBox.displayText, "Long Side")
            compare(size.value, 1600)
            compare(size.displayText, "1600 px")
            // A stored size changed elsewhere shows at once.
            r.setSizeForMode(4, 2048)
            compare(size.value, 2048)
            choose(modeBox, 2)
            compare(r.mode, 3)
            compare(size.value, 300)
            compare(child("resizeDescription").text, "300px by Short Side")
            // The arrows change the stored size of the current mode.
            pressKeys(size, Qt.Key_Up, 2)
            compare(r.sizeForMode(3), 302)
            compare(r.sizeForMode(4), 2048)
        }

        function test_resizeSize_typedNumberIsStored() {
            r.setMode(1)
            const size = child("resizeSizeSpin")
            size.contentItem.forceActiveFocus()
            size.contentItem.selectAll()
            typeText("1200")
            keyClick(Qt.Key_Return)
            compare(r.sizeForMode(1), 1200)
            compare(size.displayText, "1200 px")
            // The digits count; numbers are cut to 16..10000, and no digit keeps the value.
            compare(size.valueFromText("1500 px", Qt.locale()), 1500)
            compare(size.valueFromText("7", Qt.locale()), 16)
            compare(size.valueFromText("99999", Qt.locale()), 10000)
            compare(size.valueFromText(" px", Qt.locale()), 1200)
        }

        function test_resizePercent_entriesAndTyping() {
            r.setMode(5)
            const box = child("resizePercentCombo")
            verify(box.visible)
            verify(!child("resizeSizeSpin").visible)
            compare(box.currentIndex, 2)
            compare(box.editText, "50%")
            choose(box, 4)
            compare(r.sizeForMode(5), 75)
            // A size that is no entry selects none.
            r.setSizeForMode(5, 40)
            compare(box.currentIndex, -1)
            r.setSizeForMode(5, 33)
            compare(box.currentIndex, 1)

            box.contentItem.forceActiveFocus()
            box.contentItem.selectAll()
            typeText("120")
            keyClick(Qt.Key_Return)
            compare(r.sizeForMode(5), 33, "120 is ignored")
            compare(box.editText, "33%")

            box.contentItem.selectAll()
            typeText("60")
            keyClick(Qt.Key_Return)
            compare(r.sizeForMode(5), 60)
            compare(box.currentIndex, -1)
            compare(box.editText, "60%")
        }

        // ---- Output ---------------------------------------------------------------------------

        function test_outputGroup_bothWays() {
            const sourceCheck = child("sourceFolderCheck")
            const field = child("outputFolderField")
            const overwrite = child("overwriteCheck")
            verify(field.visible && overwrite.visible)
            compare(field.text, "/tmp/tindrel-out")
            click(sourceCheck)
            verify(o.convertToSourceFolder)
            verify(!field.visible && !overwrite.visible)
            o.convertToSourceFolder = false
            verify(!sourceCheck.checked)
            verify(field.visible)
            click(overwrite)
            verify(o.overwriteExisting)
            o.overwriteExisting = false
            verify(!overwrite.checked)
        }

        function test_outputFolder_chooser_andCancel() {
            const field = child("outputFolderField")
            const button = child("outputFolderButton")
            backend.nextFolder = "/tmp/tindrel-chosen"
            click(button)
            compare(backend.lastFolderStart, "/tmp/tindrel-out")
            compare(o.dirPath, "/tmp/tindrel-chosen")
            compare(field.text, "/tmp/tindrel-chosen")
            // Cancelled: nothing changes.
            backend.nextFolder = ""
            click(field)
            compare(backend.folderRequests, 2)
            compare(o.dirPath, "/tmp/tindrel-chosen")
        }

        function test_outputFolder_tipAfterHover() {
            o.dirPath = "/tmp/a/very/long/path/to/the/folder/of/the/compressed/images/that/does/not/fit"
            const field = child("outputFolderField")
            verify(!field.tipShown)
            mouseMove(field, 5, 5)
            tryVerify(() => field.tipShown, waitCeiling)
            mouseMove(panel, 5, 5)
            verify(!field.tipShown)
        }

        // ---- Presets --------------------------------------------------------------------------

        function test_presets_entries() {
            const box = child("presetCombo")
            compare(box.texts, ["Custom", "Web", "Email", "Social", "Lossless", "Archive"])
            compare(box.currentIndex, 0)
            verify(child("modeCombo").visible)
        }

        function test_presets_storedIndexIsRestoredWithoutApplying() {
            c.quality = 33
            presetSettings.presetIndex = 2
            makePanel()
            const box = child("presetCombo")
            compare(box.displayText, "Email")
            compare(presetSettings.presetIndex, 2)
            compare(c.quality, 33)
            compare(c.outputFormat, 0)
            verify(!r.enabled)
            verify(!child("modeCombo").visible)
        }

        function test_presets_storedIndexBeyondTheListShowsCustom() {
            presetSettings.presetIndex = 9
            makePanel()
            compare(child("presetCombo").currentIndex, 0)
            compare(presetSettings.presetIndex, 0)
        }

        function test_presets_applyWeb() {
            r.setMode(4)
            r.setSizeForMode(4, 1600)
            r.enabled = true
            const box = child("presetCombo")
            choose(box, 1)
            compare(box.displayText, "Web")
            compare(presetSettings.presetIndex, 1)
            compare(c.outputFormat, 1)
            compare(c.compressionMode, 0)
            compare(c.quality, 80)
            verify(r.enabled)
            compare(r.mode, 4)
            compare(r.sizeForMode(4), 1920)
            compare(child("resizeSizeSpin").value, 1920)
            compare(c.optimizationLevel, 1)
            // A preset hides the mode box, not the mode's control.
            verify(!child("modeCombo").visible)
            verify(child("qualityControls").visible)
        }

        function test_presets_levelDoesNotCarryOver() {
            const box = child("presetCombo")
            choose(box, 5)
            compare(c.optimizationLevel, 3)
            compare(c.compressionMode, 1)
            choose(box, 1)
            compare(c.optimizationLevel, 1)
            compare(box.displayText, "Web")
        }

        function test_presets_losslessSwitchesResizingOffAndKeepsTheSizes() {
            r.setMode(3)
            r.setSizeForMode(3, 777)
            r.enabled = true
            choose(child("presetCombo"), 4)
            verify(!r.enabled)
            compare(r.sizeForMode(3), 777)
            compare(r.sizeForMode(4), 600)
            r.enabled = true
            compare(r.mode, 3)
        }

        function test_presets_handChangesTurnToCustom_data() {
            return [
                { tag: "quality slider", change: () => pressKeys(child("qualitySlider"), Qt.Key_Left, 1) },
                { tag: "format", change: () => { c.outputFormat = 2 } },
                { tag: "mode", change: () => { c.compressionMode = 3 } },
                { tag: "target size", change: () => { c.targetFileSize = 1000 } },
                { tag: "target percent", change: () => { c.targetPercent = 20 } },
                { tag: "target unit", change: () => { c.targetSizeUnit = 2 } },
                // The settings dialog writes the level the same way.
                { tag: "optimisation level", change: () => { c.optimizationLevel = 2 } },
                { tag: "resize switch", change: () => click(child("resizeCheck")) },
            ]
        }
        function test_presets_handChangesTurnToCustom(data) {
            const box = child("presetCombo")
            choose(box, 1)
            compare(box.displayText, "Web")
            data.change()
            compare(box.currentIndex, 0)
            compare(box.displayText, "Custom")
            compare(presetSettings.presetIndex, 0)
            verify(child("modeCombo").visible)
        }

        function test_presets_otherChangesKeepThePreset_data() {
            return [
                { tag: "resize size", change: () => pressKeys(child("resizeSizeSpin"), Qt.Key_Up, 1) },
                { tag: "resize mode", change: () => { r.setMode(2) } },
                { tag: "metadata", change: () => { c.keepMetadata = false } },
                { tag: "colour profiles", change: () => { c.stripColorProfiles = !c.stripColorProfiles } },
                { tag: "output", change: () => { o.overwriteExisting = true } },
                { tag: "same preset again", change: () => choose(child("presetCombo"), 1) },
            ]
        }
        function test_presets_otherChangesKeepThePreset(data) {
            const box = child("presetCombo")
            choose(box, 1)
            data.change()
            compare(box.displayText, "Web")
            compare(presetSettings.presetIndex, 1)
        }

        function test_presets_customCannotBeChosen() {
            const box = child("presetCombo")
            choose(box, 2)
            click(box)
            tryCompare(box.popup, "opened", true, waitCeiling)
            const custom = box.popup.contentItem.itemAtIndex(0)
            verify(!custom.enabled)
            compare(custom.opacity, 0.5)
            click(custom)
            compare(box.currentIndex, 2)
            box.popup.close()
        }

        function test_presets_customCannotBeChosenFromTheKeyboard() {
            const box = child("presetCombo")
            choose(box, 2)
            box.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(box.currentIndex, 1)
            keyClick(Qt.Key_Up)
            compare(box.currentIndex, 1)
            keyClick(Qt.Key_Home)
            compare(box.currentIndex, 1)
            keyClick(Qt.Key_PageUp)
            compare(box.currentIndex, 1)
            keyClick(Qt.Key_Down)
            compare(box.currentIndex, 2)
            // Stepping applies the preset, as choosing it does.
            compare(c.quality, backend.loadPresets()[1].quality)
            // In the open list the highlight stops at the first entry that can be chosen, and
            // Return takes that one.
            click(box)
            tryCompare(box.popup, "opened", true, waitCeiling)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Up)
            compare(box.highlightedIndex, 1)
            keyClick(Qt.Key_Return)
            tryCompare(box.popup, "visible", false, waitCeiling)
            compare(box.currentIndex, 1)
        }

        function test_everyControlReachableAtTheDefaultHeight() {
            // The window's default height on a 1000-pixel screen, less the menu bar, the status
            // bar and the window frame; with the warning that makes the panel longer.
            panel.height = Math.round(1000 * 0.55) - 90
            c.outputFormat = 3
            verify(child("metadataWarning").visible)
            waitForRendering(panel)
            verify(panel.contentHeight > panel.availableHeight)
            const bar = panel.ScrollBar.vertical
            // A bar is shown as long as the panel scrolls, used or not.
            verify(bar.visible)
            compare(bar.policy, ScrollBar.AlwaysOn)
            const last = child("overwriteCheck")
            bar.position = 1 - bar.size
            waitForRendering(panel)
            const bottom = last.mapToItem(panel, 0, last.height).y
            verify(bottom <= panel.height + 0.5, "overwrite check ends at " + bottom + " of " + panel.height)
            const top = last.mapToItem(panel, 0, 0).y
            verify(top >= 0, "overwrite check starts at " + top)
            // The bar goes when everything fits.
            panel.height = 1100
            waitForRendering(panel)
            verify(bar.policy !== ScrollBar.AlwaysOn)
        }
    }
}
