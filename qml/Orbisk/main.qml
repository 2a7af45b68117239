import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs
import QtQml.Models
// Qt 6.4: QtCore's Settings needs Qt 6.5; Qt.labs.settings keeps the same categories and keys.
import Qt.labs.settings
import com.quorvia.imagecompressor 1.0

ApplicationWindow {
    id: window

    // Every size, spacing, margin and padding is u(k): a whole logical pixel, since fractional
    // metrics put icons and 1-pixel lines on half device pixels and Qt then blurs them.
    readonly property real baseUnit: Math.max(Math.round(font.pixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    property bool showInlinePreview: true

    // Reads the language, so every size text follows a live switch.
    function formatFileSize(bytes) {
        void backend.language
        return backend.formatDataSize(bytes)
    }

    // Standard buttons take their texts when they are made: made again in the new language.
    function retranslateDialogButtons() {
        const dialogs = [removeSelectedDialog, clearAllDialog]
        for (let i = 0; i < dialogs.length; ++i) {
            dialogs[i].standardButtons = Dialog.NoButton
            dialogs[i].standardButtons = Dialog.Yes | Dialog.No
        }
    }

    Connections {
        target: backend
        function onLanguageChanged() { window.retranslateDialogButtons() }
    }

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }

    // The start size comes from constants, never from the current screen: such a binding would
    // resize the window while it is dragged onto another display and the platform drops the move.
    width: Math.round(backend.primaryScreenWidth * 0.66)
    height: Math.round(backend.primaryScreenHeight * 0.55)
    minimumWidth: Math.max(u(60), Math.round(leftPanel.toolbarMinWidth + u(14) + u(1.5)))
    minimumHeight: u(20)
    visible: true
    title: backend.organizationName + " " + backend.applicationName

    // One-shot and imperative for the same reason as the start size.
    function clampToScreen(win) {
        if (!win.screen)
            return
        const maxW = win.screen.desktopAvailableWidth
        const maxH = win.screen.desktopAvailableHeight
        if (maxW > 0 && win.width > maxW)
            win.width = maxW
        if (maxH > 0 && win.height > maxH)
            win.height = maxH
    }

    // The list and its selection, owned by the image list.
    readonly property alias listView: imageList.listView
    readonly property alias selectionModel: imageList.selectionModel
    readonly property alias previewContainer: previewPane.previewContainer

    // The selected rows of sortModel, in the order of the selection's index list.
    function selectedProxyRows() {
        return imageList.selectedRows()
    }

    function selectedSourceRows() {
        return selectedProxyRows().map(row => sortModel.sourceRow(row))
    }

    function selectAllRows() {
        imageList.selectAll()
    }

    function removeSelectedWithConfirmation() {
        if (imageList.selectedCount > 1)
            removeSelectedDialog.open()
        else
            imageList.removeSelected()
    }

    // Rounded: a restored fractional split puts everything in the pane on half device pixels.
    Component.onCompleted: {
        clampToScreen(window)
        settingsPanel.SplitView.preferredWidth = Math.round(layoutSettings.sidebarWidth)
        previewPane.previewHeight = Math.round(layoutSettings.previewHeight)
    }

    // Every way of closing ends here: the split layout is stored, then the tracked quit runs.
    onClosing: (close) => {
        const previewHeight = previewPane.visible && previewPane.previewContainer.height > 0
                ? previewPane.previewContainer.height : previewPane.previewHeight
        layoutSettings.sidebarWidth = settingsPanel.width
        layoutSettings.previewHeight = previewHeight
        // The settings objects write lazily, and the process may end right after the event loop.
        layoutSettings.setValue("sidebarWidth", settingsPanel.width)
        layoutSettings.setValue("previewHeight", previewHeight)
        layoutSettings.sync()
        windowSettings.setValue("x", window.x)
        windowSettings.setValue("y", window.y)
        windowSettings.setValue("width", window.width)
        windowSettings.setValue("height", window.height)
        windowSettings.sync()
        close.accepted = false
        window.hide()
        backend.quitApp()
    }

    Settings {
        id: windowSettings
        objectName: "windowSettings"
        category: "Window"
        property alias x: window.x
        property alias y: window.y
        property alias width: window.width
        property alias height: window.height
    }

    Settings {
        id: layoutSettings
        objectName: "layoutSettings"
        category: "Layout"
        property real sidebarWidth: window.u(22)
        property real previewHeight: window.height * 0.4
        property alias showPreview: window.showInlinePreview
    }

    Settings {
        id: presetSettings
        category: "Preset"
        property int presetIndex: 0
    }

    // The queue's size estimates, shared by the list, the preview and the status bar.
    QueueEstimates {
        id: queueEstimates
        objectName: "queueEstimates"
    }

    menuBar: MenuBar {
        id: menuBar

        Menu {
            id: fileMenu
            title: qsTr("&File")

            Action {
                id: addFilesAction
                objectName: "addFilesAction"
                text: qsTr("&Add Files...")
                shortcut: StandardKey.Open
                onTriggered: fileDialog.open()
            }
            MenuSeparator {}
            Action {
                id: compressSelectedAction
                objectName: "compressSelectedAction"
                text: qsTr("Compress &Selected")
                shortcut: "Ctrl+Shift+R"
                enabled: imageList.selectedCount > 0 && !compressionEngine.running
                onTriggered: compressionEngine.compressIndices(window.selectedSourceRows())
            }
            Action {
                id: compressAllAction
                objectName: "compressAllAction"
                text: qsTr("&Compress All")
                shortcut: "Ctrl+R"
                enabled: imagesModel.count > 0 && !compressionEngine.running
                onTriggered: compressionEngine.compressAll()
            }
            MenuSeparator {}
            Action {
                id: quitAction
                objectName: "quitAction"
                text: qsTr("&Quit")
                shortcut: StandardKey.Quit
                // Through the closing handler, so that every path stores the layout.
                onTriggered: window.close()
            }
        }

        Menu {
            id: editMenu
            title: qsTr("&Edit")

            Action {
                id: selectAllAction
                objectName: "selectAllAction"
                text: qsTr("Select &All")
                shortcut: StandardKey.SelectAll
                enabled: imagesModel.count > 0
                onTriggered: window.selectAllRows()
            }
            Action {
                id: removeSelectedAction
                objectName: "removeSelectedAction"
                text: qsTr("&Remove Selected")
                shortcut: StandardKey.Delete
                enabled: imageList.selectedCount > 0 && !compressionEngine.running
                onTriggered: window.removeSelectedWithConfirmation()
            }
            Action {
                id: clearAllAction
                objectName: "clearAllAction"
                text: qsTr("C&lear All")
                enabled: imagesModel.count > 0 && !compressionEngine.running
                onTriggered: clearAllDialog.open()
            }
            MenuSeparator {}
            Action {
                id: settingsAction
                objectName: "settingsAction"
                text: qsTr("&Settings...")
                shortcut: "Ctrl+,"
                onTriggered: settingsDialog.open()
            }
        }

        Menu {
            id: helpMenu
            title: qsTr("&Help")

            Action {
                id: checkUpdatesAction
                objectName: "checkUpdatesAction"
                text: qsTr("Check for &Updates...")
                onTriggered: backend.checkForUpdates()
            }
            MenuSeparator {}
            Action {
                id: aboutAction
                objectName: "aboutAction"
                text: qsTr("&About %1").arg(backend.applicationName)
                onTriggered: aboutDialog.open()
            }
        }
    }

    AboutDialog {
        id: aboutDialog
        objectName: "aboutDialog"
        transientParent: window
    }

    SettingsDialog {
        id: settingsDialog
        objectName: "settingsDialog"
        transientParent: window
    }

    // The detached before-and-after preview; its geometry is stored in its own settings category.
    PreviewWindow {
        id: previewWindow
        objectName: "previewWindow"
        transientParent: window
        pane: previewPane
        mainWindow: window
    }

    // Over the whole window, menu bar and footer included.
    DropArea {
        id: dropArea
        objectName: "dropArea"
        parent: window.contentItem.parent
        anchors.fill: parent
        onEntered: (drag) => {
            drag.accept()
            dropOverlay.visible = true
        }
        onExited: dropOverlay.visible = false
        // The controller decides which of the dropped files and folders are images.
        onDropped: (drop) => {
            dropOverlay.visible = false
            backend.addFiles(drop.urls)
            drop.accept()
        }
    }

    Rectangle {
        id: dropOverlay
        objectName: "dropOverlay"
        parent: window.contentItem.parent
        anchors.fill: parent
        z: 100
        visible: false
        color: Qt.rgba(0, 0, 0, 0.3)

        Rectangle {
            id: dropBox
            objectName: "dropBox"
            anchors.centerIn: parent
            width: Math.round(0.4 * window.width)
            height: Math.round(0.3 * window.height)
            radius: window.baseUnit
            color: appPalette.base
            border.width: 2
            border.color: appPalette.highlight

            Label {
                anchors.centerIn: parent
                text: qsTr("Drop images here")
                font.pointSize: appFont.font.pointSize * 1.4
            }
        }
    }

    SplitView {
        id: splitView
        objectName: "splitView"
        anchors.fill: parent
        orientation: Qt.Horizontal

        ColumnLayout {
            id: leftPanel
            objectName: "leftPanel"
            SplitView.fillWidth: true
            SplitView.minimumWidth: toolbarMinWidth
            spacing: 0

            // The narrowest width at which the toolbar's essential buttons still fit.
            readonly property real toolbarMinWidth: imageList.toolbarMinWidth

            function requestPreview() { previewPane.requestPreview() }
            function showPreviewSize(bytes) { previewPane.showPreviewSize(bytes) }

            // The toolbar and the image list over the sorted and filtered queue; it owns the selection.
            ImageList {
                id: imageList
                objectName: "imageList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                estimates: queueEstimates
                onAddFilesRequested: fileDialog.open()
                onRemoveSelectedRequested: removeSelectedDialog.open()
                onClearAllRequested: clearAllDialog.open()
                onPreviewToggleRequested: window.showInlinePreview = !window.showInlinePreview
                onPreviewShowRequested: {
                    window.showInlinePreview = true
                    previewPane.previewTimer.restart()
                }
            }

            // The drag handle and the inline before-and-after preview of the current row.
            PreviewPane {
                id: previewPane
                objectName: "previewPane"
                Layout.fillWidth: true
                estimates: queueEstimates
                selectionModel: imageList.selectionModel
                selectedCount: imageList.selectedCount
                showInlinePreview: window.showInlinePreview
                previewWindow: previewWindow
            }
        }

        SettingsPanel {
            id: settingsPanel
            objectName: "settingsPanel"
            SplitView.preferredWidth: window.u(22)
            SplitView.minimumWidth: window.u(14)
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        title: qsTr("Select Images")
        fileMode: FileDialog.OpenFiles
        // The extensions come from the codecs, so a new format changes no translated text.
        nameFilters: [qsTr("Images") + " (" + backend.imageNameFilter + ")"]
        onAccepted: backend.addFiles(selectedFiles)
    }

    Dialog {
        id: removeSelectedDialog
        objectName: "removeSelectedDialog"
        title: qsTr("Remove Selected")
        anchors.centerIn: Overlay.overlay
        modal: true
        width: 300
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: imageList.removeSelected()

        Label {
            objectName: "removeSelectedText"
            width: removeSelectedDialog.availableWidth
            wrapMode: Text.WordWrap
            text: qsTr("Remove %n selected image(s)?", "", imageList.selectedCount)
        }
    }

    Dialog {
        id: clearAllDialog
        objectName: "clearAllDialog"
        title: qsTr("Clear All")
        anchors.centerIn: Overlay.overlay
        modal: true
        width: 300
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: {
            imageList.selectionModel.clear()
            imagesModel.removeAll()
        }

        Label {
            objectName: "clearAllText"
            width: clearAllDialog.availableWidth
            wrapMode: Text.WordWrap
            text: qsTr("Remove all %n image(s)?", "", imagesModel.count)
        }
    }

    footer: StatusBar {
        id: statusBar
        objectName: "statusBar"
        visible: true
        estimates: queueEstimates
        selectedCount: imageList.selectedCount
        selectedSize: imageList.selectedSize
    }
}
