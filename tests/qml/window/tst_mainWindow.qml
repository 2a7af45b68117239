import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest

Item {
    id: root
    width: 100
    height: 100

    TestCase {
        name: "MainWindow"
        when: windowShown

        property var window: null

        function init() {
            // Any warning from the documents (a failed binding, an unknown name) fails the test.
            failOnWarning(/qrc:\/qml\/Orbisk\//)
            harness.clearSettings()
            imagesModel.removeAll()
            sortModel.filterText = ""
            sortModel.sortColumn = 0
            compressionEngine.running = false
            compressionEngine.clearCalls()
            backend.clearCalls()
        }

        function cleanup() {
            if (window) {
                window.destroy()
                window = null
            }
            wait(0)
        }

        function openWindow() {
            const component = Qt.createComponent("qrc:/qml/Orbisk/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            window = component.createObject(null)
            verify(window)
            tryCompare(window, "visible", true, waitCeiling)
            waitForRendering(window.contentItem)
            return window
        }

        function child(name) {
            const found = findChild(window, name)
            verify(found, "no " + name)
            return found
        }

        function calls(name) {
            return backend.calls.filter(c => c.name === name)
        }

        function selectRows(rows) {
            const selection = child("selectionModel")
            selection.clear()
            for (const row of rows)
                selection.select(sortModel.index(row, 0), 0x0002 | 0x0020) // Select | Rows
            tryCompare(child("listView"), "selectedCount", rows.length, waitCeiling)
        }

        function activate() {
            window.requestActivate()
            tryCompare(window, "active", true, waitCeiling)
        }

        // u(k) and the metrics built from it.

        function test_metric_data() {
            return [
                { tag: "13 × 0.4", base: 13, k: 0.4, u: 5 },
                { tag: "13 × 1.5", base: 13, k: 1.5, u: 20 },
                { tag: "13 × 22", base: 13, k: 22, u: 286 },
                { tag: "13 × 0.3", base: 13, k: 0.3, u: 4 },
                { tag: "13 × 2.5", base: 13, k: 2.5, u: 33 },
                { tag: "16 × 0.3", base: 16, k: 0.3, u: 5 },
                { tag: "16 × 1.35", base: 16, k: 1.35, u: 22 },
                { tag: "12 × 0.5", base: 12, k: 0.5, u: 6 },
            ]
        }
        function test_metric(data) {
            openWindow()
            window.font.pixelSize = data.base
            compare(window.baseUnit, data.base)
            compare(window.u(data.k), data.u)
            compare(window.u(data.k) % 1, 0)
        }

        function test_metricBindingsFollowTheFont() {
            openWindow()
            window.font.pixelSize = 13
            compare(window.minimumHeight, 260)
            compare(window.minimumWidth, Math.max(window.u(60),
                    Math.round(child("leftPanel").toolbarMinWidth + window.u(14) + window.u(1.5))))
            window.font.pixelSize = 16
            compare(window.baseUnit, 16)
            compare(window.minimumHeight, 320)
            compare(child("settingsPanel").SplitView.minimumWidth, 16 * 14)
            // A tiny font never gives a metric of zero.
            window.font.pixelSize = 1
            compare(window.baseUnit, 1)
        }

        // Start geometry, restored geometry and the split layout.

        function test_titleAndStartSize() {
            openWindow()
            compare(window.title, "Quorvia Tindrel")
            // 1600 × 0.66 = 1056 and 1000 × 0.55 = 550 on a desktop 800 pixels wide.
            const maxW = window.screen.desktopAvailableWidth
            const maxH = window.screen.desktopAvailableHeight
            compare(window.width, Math.min(1056, maxW))
            compare(window.height, Math.min(550, maxH))
        }

        function test_restoredGeometry_data() {
            return [
                { tag: "larger than the desktop", x: 30, y: 40, w: 3000, h: 2000, clamp: true },
                { tag: "smaller", x: 25, y: 35, w: 600, h: 420, clamp: false },
            ]
        }
        function test_restoredGeometry(data) {
            harness.setSettingValue("Window/x", data.x)
            harness.setSettingValue("Window/y", data.y)
            harness.setSettingValue("Window/width", data.w)
            harness.setSettingValue("Window/height", data.h)
            openWindow()
            const maxW = window.screen.desktopAvailableWidth
            const maxH = window.screen.desktopAvailableHeight
            compare(window.width, data.clamp ? maxW : data.w)
            compare(window.height, data.clamp ? maxH : data.h)
            compare(window.x, data.x)
            compare(window.y, data.y)
        }

        function test_clampToScreenIsOneShot() {
            openWindow()
            const maxW = window.screen.desktopAvailableWidth
            window.width = maxW + 300
            compare(window.width, maxW + 300)
            window.clampToScreen(window)
            compare(window.width, maxW)
            const x = window.x
            window.clampToScreen(window)
            compare(window.x, x)
        }

        function test_storedSplitIsRounded() {
            harness.setSettingValue("Layout/sidebarWidth", 281.5)
            harness.setSettingValue("Layout/previewHeight", 200.4)
            openWindow()
            compare(child("settingsPanel").SplitView.preferredWidth, 282)
            compare(child("previewContainer").Layout.preferredHeight, 200)
        }

        function test_defaultSplit() {
            openWindow()
            compare(child("settingsPanel").SplitView.preferredWidth, window.u(22))
            compare(child("settingsPanel").SplitView.minimumWidth, window.u(14))
            compare(child("previewContainer").Layout.preferredHeight, Math.round(window.height * 0.4))
        }

        function test_showPreviewPersists() {
            harness.setSettingValue("Layout/showPreview", false)
            openWindow()
            compare(window.showInlinePreview, false)
            window.showInlinePreview = true
            tryVerify(() => String(harness.settingValue("Layout/showPreview")) === "true", waitCeiling)
        }

        // Menus and shortcuts.

        function test_menuEnabledStates_data() {
            return [
                { tag: "empty", queued: 0, selected: [], running: false,
                  compressSelected: false, compressAll: false, selectAll: false, remove: false, clear: false },
                { tag: "queued", queued: 3, selected: [], running: false,
                  compressSelected: false, compressAll: true, selectAll: true, remove: false, clear: true },
                { tag: "one selected", queued: 3, selected: [1], running: false,
                  compressSelected: true, compressAll: true, selectAll: true, remove: true, clear: true },
                { tag: "running", queued: 3, selected: [0, 2], running: true,
                  compressSelected: false, compressAll: false, selectAll: true, remove: false, clear: false },
            ]
        }
        function test_menuEnabledStates(data) {
            if (data.queued > 0)
                harness.queueImages(data.queued)
            openWindow()
            if (data.selected.length > 0)
                selectRows(data.selected)
            compressionEngine.running = data.running
            compare(child("compressSelectedAction").enabled, data.compressSelected)
            compare(child("compressAllAction").enabled, data.compressAll)
            compare(child("selectAllAction").enabled, data.selectAll)
            compare(child("removeSelectedAction").enabled, data.remove)
            compare(child("clearAllAction").enabled, data.clear)
            for (const always of ["addFilesAction", "quitAction", "settingsAction", "checkUpdatesAction", "aboutAction"])
                verify(child(always).enabled, always)
        }

        function test_menuTexts() {
            openWindow()
            compare(child("addFilesAction").text, "&Add Files...")
            compare(child("compressSelectedAction").text, "Compress &Selected")
            compare(child("compressAllAction").text, "&Compress All")
            compare(child("quitAction").text, "&Quit")
            compare(child("selectAllAction").text, "Select &All")
            compare(child("removeSelectedAction").text, "&Remove Selected")
            compare(child("clearAllAction").text, "C&lear All")
            compare(child("settingsAction").text, "&Settings...")
            compare(child("checkUpdatesAction").text, "Check for &Updates...")
            compare(child("aboutAction").text, "&About Tindrel")
        }

        function test_shortcuts() {
            // Largest first, so that sorting by size shows the queue in another order.
            for (const side of [200, 120, 60, 20])
                harness.queueImages(1, side, side)
            openWindow()
            activate()
            keySequence("Ctrl+R")
            compare(compressionEngine.calls.length, 1)
            compare(compressionEngine.calls[0].name, "compressAll")
            // The selection's rows, in the selection's order, mapped to rows of the queue.
            sortModel.sortColumn = 2
            verify(sortModel.sourceRow(0) !== 0)
            selectRows([2, 0])
            const expected = [sortModel.sourceRow(2), sortModel.sourceRow(0)]
            compare(expected.length, 2)
            keySequence("Ctrl+Shift+R")
            compare(compressionEngine.calls.length, 2)
            compare(compressionEngine.calls[1].name, "compressIndices")
            compare(compressionEngine.calls[1].args[0], expected)
            // Disabled while a batch runs.
            compressionEngine.running = true
            keySequence("Ctrl+R")
            keySequence("Ctrl+Shift+R")
            compare(compressionEngine.calls.length, 2)
            compressionEngine.running = false
            keySequence(StandardKey.SelectAll)
            tryCompare(child("listView"), "selectedCount", 4, waitCeiling)
            selectRows([1])
            const removed = imagesModel.get(sortModel.sourceRow(1)).fileName
            keySequence(StandardKey.Delete)
            compare(imagesModel.count, 3)
            for (let row = 0; row < imagesModel.count; ++row)
                verify(imagesModel.get(row).fileName !== removed)
            keySequence("Ctrl+,")
            tryCompare(child("settingsDialog"), "visible", true, waitCeiling)
            child("settingsDialog").close()
        }

        function test_boxesOpenAfterSettingsClosedWithEscape_data() {
            return [
                { tag: "at once", advanced: false, languageList: false },
                { tag: "from the Advanced page", advanced: true, languageList: false },
                { tag: "after the language list", advanced: false, languageList: true },
            ]
        }

        // Closing the settings dialog with Escape leaves nothing behind in the main window: its
        // drop-down boxes open on the next click.
        function test_boxesOpenAfterSettingsClosedWithEscape(data) {
            harness.queueImages(2)
            openWindow()
            activate()
            const dialog = child("settingsDialog")
            keySequence("Ctrl+,")
            tryCompare(dialog, "visible", true, waitCeiling)
            tryCompare(dialog, "active", true, waitCeiling)
            if (data.advanced) {
                const tab = findChild(dialog.contentItem, "advancedTab")
                verify(tab)
                mouseClick(tab)
                tryVerify(() => findChild(dialog.contentItem, "advancedPage").visible, waitCeiling)
            }
            if (data.languageList) {
                const language = findChild(dialog.contentItem, "languageCombo")
                verify(language)
                mouseClick(language)
                tryCompare(language.popup, "opened", true, waitCeiling)
                // The first Escape closes the list only.
                keyClick(Qt.Key_Escape)
                tryCompare(language.popup, "visible", false, waitCeiling)
                compare(dialog.visible, true)
            }
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false, waitCeiling)
            // Which window takes the keyboard back is the window manager's choice (none here):
            // the boxes are opened and closed with the mouse.
            for (const name of ["presetCombo", "formatCombo"]) {
                const box = child(name)
                mouseClick(box)
                tryCompare(box.popup, "opened", true, waitCeiling, name + " did not open")
                mouseClick(window.contentItem, 5, window.contentItem.height - 5)
                tryCompare(box.popup, "visible", false, waitCeiling, name + " did not close")
            }
        }

        function test_helpMenu() {
            openWindow()
            child("checkUpdatesAction").trigger()
            compare(calls("checkForUpdates").length, 1)
            child("aboutAction").trigger()
            tryCompare(child("aboutDialog"), "visible", true, waitCeiling)
            compare(child("aboutDialog").transientParent, window)
            child("aboutDialog").close()
        }

        function test_selectAllHonoursFilter() {
            harness.queueImages(5)
            openWindow()
            // The names end in a serial; only one of the five ends in the last digit of the first.
            const name = imagesModel.get(0).fileName
            sortModel.filterText = name
            compare(sortModel.count, 1)
            child("selectAllAction").trigger()
            tryCompare(child("listView"), "selectedCount", 1, waitCeiling)
            compare(window.selectedSourceRows(), [0])
            sortModel.filterText = ""
            child("selectAllAction").trigger()
            tryCompare(child("listView"), "selectedCount", 5, waitCeiling)
        }

        function test_removeOneWithoutQuestion() {
            harness.queueImages(3)
            openWindow()
            const kept = [imagesModel.get(0).fileName, imagesModel.get(2).fileName]
            selectRows([1])
            child("removeSelectedAction").trigger()
            verify(!child("removeSelectedDialog").visible)
            compare(imagesModel.count, 2)
            compare([imagesModel.get(0).fileName, imagesModel.get(1).fileName], kept)
            tryCompare(child("listView"), "selectedCount", 0, waitCeiling)
        }

        function test_removeSeveralAsksFirst() {
            harness.queueImages(4)
            openWindow()
            selectRows([0, 3])
            const dialog = child("removeSelectedDialog")
            child("removeSelectedAction").trigger()
            tryCompare(dialog, "opened", true, waitCeiling)
            compare(dialog.title, "Remove Selected")
            compare(dialog.width, 300)
            verify(dialog.modal)
            compare(child("removeSelectedText").text, "Remove 2 selected image(s)?")
            dialog.reject()
            tryCompare(dialog, "visible", false, waitCeiling)
            compare(imagesModel.count, 4)
            child("removeSelectedAction").trigger()
            tryCompare(dialog, "opened", true, waitCeiling)
            dialog.accept()
            tryCompare(dialog, "visible", false, waitCeiling)
            compare(imagesModel.count, 2)
        }

        function test_clearAllAsksFirst() {
            harness.queueImages(3)
            openWindow()
            selectRows([0, 1])
            const dialog = child("clearAllDialog")
            child("clearAllAction").trigger()
            tryCompare(dialog, "opened", true, waitCeiling)
            compare(dialog.title, "Clear All")
            compare(child("clearAllText").text, "Remove all 3 image(s)?")
            dialog.reject()
            tryCompare(dialog, "visible", false, waitCeiling)
            compare(imagesModel.count, 3)
            child("clearAllAction").trigger()
            tryCompare(dialog, "opened", true, waitCeiling)
            dialog.accept()
            tryCompare(dialog, "visible", false, waitCeiling)
            compare(imagesModel.count, 0)
            // At once, not after the next selection change.
            compare(child("listView").selectedCount, 0)
            verify(!child("selectionModel").hasSelection)
        }

        function test_fileDialog() {
            openWindow()
            const dialog = child("fileDialog")
            compare(dialog.title, "Select Images")
            compare(dialog.nameFilters, ["Images (*.jpg *.jpeg *.png *.webp *.heic *.avif)"])
            child("addFilesAction").trigger()
            tryCompare(dialog, "visible", true, waitCeiling)
            dialog.reject()
            tryCompare(dialog, "visible", false, waitCeiling)
            compare(calls("addFiles").length, 0)
        }

        // The close and quit funnel.

        function test_quitStoresLayoutAndRunsTrackedQuit_data() {
            return [ { tag: "quit entry", how: "quit" }, { tag: "close button", how: "close" } ]
        }
        function test_quitStoresLayoutAndRunsTrackedQuit(data) {
            openWindow()
            const panel = child("settingsPanel")
            if (data.how === "quit")
                child("quitAction").trigger()
            else
                window.close()
            compare(window.visible, false)
            compare(calls("quitApp").length, 1)
            // Written at once, not after the settings object's write delay.
            compare(Number(harness.settingValue("Layout/sidebarWidth")), panel.width)
            compare(Number(harness.settingValue("Layout/previewHeight")),
                    child("previewContainer").Layout.preferredHeight)
            compare(Number(harness.settingValue("Window/width")), window.width)
            // The window object stays alive; closing again asks the controller once more.
            window.close()
            compare(calls("quitApp").length, 2)
        }

        function test_quitShortcut() {
            // The offscreen platform uses a keyboard scheme without a Quit key; X11 has Ctrl+Q,
            // where this test runs again (qml_mainWindow_quitKey).
            if (harness.keyBindings(StandardKey.Quit).length === 0)
                skip("the platform binds no key to Quit")
            openWindow()
            activate()
            keySequence(StandardKey.Quit)
            tryCompare(window, "visible", false, waitCeiling)
            compare(calls("quitApp").length, 1)
        }

        function test_hiddenPreviewStoresItsChosenHeight() {
            harness.setSettingValue("Layout/previewHeight", 240)
            openWindow()
            verify(!child("previewContainer").visible)
            window.close()
            compare(Number(harness.settingValue("Layout/previewHeight")), 240)
        }

        // The drop target.

        function test_dropOverlay() {
            openWindow()
            const overlay = child("dropOverlay")
            verify(!overlay.visible)
            verify(harness.drag(window, "enter", ["file:///tmp/a.png"], 50, 50))
            verify(overlay.visible)
            compare(overlay.z, 100)
            // Over the whole window, menu bar and footer included.
            const topLeft = overlay.mapToItem(null, 0, 0)
            compare(topLeft.x, 0)
            compare(topLeft.y, 0)
            compare(overlay.width, window.width)
            compare(overlay.height, window.height)
            const box = child("dropBox")
            compare(box.width, Math.round(0.4 * window.width))
            compare(box.height, Math.round(0.3 * window.height))
            compare(box.radius, window.baseUnit)
            compare(box.color, appPalette.base)
            compare(box.border.color, appPalette.highlight)
            compare(box.border.width, 2)
            harness.drag(window, "leave", [], 0, 0)
            verify(!overlay.visible)
            compare(calls("addFiles").length, 0)
        }

        function test_dropPassesEveryUrl_data() {
            return [
                { tag: "files", urls: ["file:///tmp/x/a.jpg", "file:///tmp/x/b.png"] },
                { tag: "folder unchanged", urls: ["file:///tmp/x/photos"] },
                { tag: "unsupported file", urls: ["file:///tmp/x/notes.txt"] },
                { tag: "mixed", urls: ["file:///tmp/x/photos", "file:///tmp/x/notes.txt", "file:///tmp/x/c.webp"] },
            ]
        }
        function test_dropPassesEveryUrl(data) {
            openWindow()
            // Real entries on disk, as a file manager would drop them.
            harness.writeFile("x/a.jpg", "")
            verify(harness.drag(window, "enter", data.urls, 60, 60))
            harness.drag(window, "move", data.urls, 80, 70)
            verify(harness.drag(window, "drop", data.urls, 80, 70))
            verify(!child("dropOverlay").visible)
            const added = calls("addFiles")
            compare(added.length, 1)
            compare(added[0].args[0], data.urls)
        }

        function test_dropWithoutUrls() {
            openWindow()
            harness.drag(window, "enter", [], 60, 60)
            verify(child("dropOverlay").visible)
            harness.drag(window, "drop", [], 60, 60)
            verify(!child("dropOverlay").visible)
            const added = calls("addFiles")
            compare(added.length, 1)
            compare(added[0].args[0], [])
        }

        // The skeleton the other parts of the window fit into.

        // The image list, the previews and the status bar in the window.

        function test_listSignalsReachTheWindow() {
            harness.queueImages(3)
            openWindow()
            const list = child("imageList")
            compare(child("leftPanel").toolbarMinWidth, list.toolbarMinWidth)
            compare(window.footer, child("statusBar"))
            compare(child("statusBar").selectedCount, 0)
            compare(child("previewWindow").pane, child("previewPane"))
            compare(child("previewPane").selectionModel, child("selectionModel"))

            list.clearAllRequested()
            const clearAll = child("clearAllDialog")
            tryCompare(clearAll, "opened", true, waitCeiling)
            clearAll.reject()
            tryCompare(clearAll, "visible", false, waitCeiling)

            selectRows([0, 2])
            compare(child("statusBar").selectedCount, 2)
            compare(child("previewPane").selectedCount, 2)
            list.removeSelectedRequested()
            const remove = child("removeSelectedDialog")
            tryCompare(remove, "opened", true, waitCeiling)
            compare(child("removeSelectedText").text, "Remove 2 selected image(s)?")
            remove.accept()
            tryCompare(remove, "visible", false, waitCeiling)
            compare(imagesModel.count, 1)

            // Space on the list toggles the inline preview; a row's preview button shows it.
            compare(window.showInlinePreview, true)
            list.previewToggleRequested()
            compare(window.showInlinePreview, false)
            compare(child("previewPane").showInlinePreview, false)
            list.previewShowRequested()
            compare(window.showInlinePreview, true)
            list.previewToggleRequested()
            list.previewToggleRequested()
            compare(window.showInlinePreview, true)

            list.addFilesRequested()
            const files = child("fileDialog")
            tryCompare(files, "visible", true, waitCeiling)
            files.reject()
            tryCompare(files, "visible", false, waitCeiling)
        }

        function test_spaceKeyTogglesInlinePreview() {
            harness.queueImages(2)
            openWindow()
            activate()
            const list = child("listView")
            mouseClick(list, 40, window.u(2.5))
            tryCompare(child("selectionModel").currentIndex, "row", 0, waitCeiling)
            compare(window.showInlinePreview, true)
            keyClick(Qt.Key_Space)
            compare(window.showInlinePreview, false)
            keyClick(Qt.Key_Space)
            compare(window.showInlinePreview, true)
        }

        function test_onePreviewWindowSettingsObject() {
            harness.setSettingValue("PreviewWindow/width", 640)
            harness.setSettingValue("PreviewWindow/height", 410)
            openWindow()
            const preview = child("previewWindow")
            compare(preview.width, 640)
            compare(preview.height, 410)
            // Every object of both windows, through their item trees and resources.
            const found = []
            const seen = []
            const walk = (o) => {
                if (!o || seen.indexOf(o) >= 0)
                    return
                seen.push(o)
                if (o.category === "PreviewWindow")
                    found.push(o)
                for (const list of [o.children, o.data, o.resources, o.contentData]) {
                    if (!list)
                        continue
                    for (let i = 0; i < list.length; ++i)
                        walk(list[i])
                }
            }
            walk(window)
            walk(preview)
            compare(found.length, 1)
            preview.width = 700
            preview.close()
            tryVerify(() => Number(harness.settingValue("PreviewWindow/width")) === 700, waitCeiling)
        }

        function test_skeleton() {
            openWindow()
            compare(child("statusBar").visible, true)
            compare(window.footer, child("statusBar"))
            const preview = child("previewWindow")
            compare(preview.visible, false)
            compare(preview.title, "Preview")
            compare(preview.transientParent, window)
            compare(child("settingsDialog").visible, false)
            compare(child("settingsDialog").transientParent, window)
            compare(child("aboutDialog").visible, false)
            compare(window.formatFileSize(2048), backend.formatDataSize(2048))
            // The list's empty-queue hint.
            compare(child("listView").rows, 0)
            harness.queueImages(2)
            compare(child("listView").rows, 2)
        }
    }
}
