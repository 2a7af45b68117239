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

    function formatFileSize(bytes) { return backend.formatDataSize(bytes) }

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

    // The selected rows of sortModel, in the order of the selection's index list.
    function selectedProxyRows() {
        // Qt 6.4: qmllint has no type description of QModelIndexList.
        // qmllint disable type
        const indexes = selectionModel.selectedIndexes
        // qmllint enable type
        const rows = []
        for (let i = 0; i < indexes.length; ++i)
            rows.push(indexes[i].row)
        return rows
    }

    function selectedSourceRows() {
        return selectedProxyRows().map(row => sortModel.sourceRow(row))
    }

    function selectAllRows() {
        selectionModel.clear()
        for (let row = 0; row < listView.rows; ++row)
            selectionModel.select(listView.index(row, 0), ItemSelectionModel.Select | ItemSelectionModel.Rows)
    }

    function removeSelectedWithConfirmation() {
        if (listView.selectedCount > 1)
            removeSelectedDialog.open()
        else
            listView.removeSelected()
    }

    // Rounded: a restored fractional split puts everything in the pane on half device pixels.
    Component.onCompleted: {
        clampToScreen(window)
        settingsPanel.SplitView.preferredWidth = Math.round(layoutSettings.sidebarWidth)
        previewContainer.Layout.preferredHeight = Math.round(layoutSettings.previewHeight)
    }

    // Every way of closing ends here: the split layout is stored, then the tracked quit runs.
    onClosing: (close) => {
        const previewHeight = previewContainer.visible && previewContainer.height > 0
                ? previewContainer.height : previewContainer.Layout.preferredHeight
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

    Settings {
        id: previewWindowSettings
        category: "PreviewWindow"
        property alias x: previewWindow.x
        property alias y: previewWindow.y
        property alias width: previewWindow.width
        property alias height: previewWindow.height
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
                enabled: listView.selectedCount > 0 && !compressionEngine.running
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
                enabled: listView.selectedCount > 0 && !compressionEngine.running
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

    // The detached before-and-after preview.
    Window {
        id: previewWindow
        objectName: "previewWindow"
        title: qsTr("Preview")
        transientParent: window
        color: "black"
        visible: false
        width: Math.round(backend.primaryScreenWidth * 0.5)
        height: Math.round(backend.primaryScreenHeight * 0.5)
        minimumWidth: window.u(20)
        minimumHeight: window.u(15)

        // Its screen is known only once it is shown.
        onVisibleChanged: {
            if (visible)
                window.clampToScreen(previewWindow)
        }

        function toggle() {
            if (visible) {
                close()
            } else {
                show()
                raise()
            }
        }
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
            readonly property real toolbarMinWidth: window.u(44)

            ToolBar {
                id: toolbar
                Layout.fillWidth: true
                clip: true
            }

            // The image list over the sorted and filtered queue; it owns the selection.
            Item {
                id: listView
                objectName: "listView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true

                property int selectedCount: 0
                property real selectedSize: 0
                readonly property int rows: sortModel.count

                function index(row, column) { return sortModel.index(row, column) }

                function removeSelected() {
                    const rows = window.selectedSourceRows()
                    if (rows.length > 0) {
                        imagesModel.removeIndices(rows)
                        selectionModel.clear()
                    }
                }

                ItemSelectionModel {
                    id: selectionModel
                    objectName: "selectionModel"
                    model: sortModel
                    // The many signals of one select-all collapse into one count.
                    onSelectionChanged: selectedCountTimer.restart()
                }

                Timer {
                    id: selectedCountTimer
                    interval: 0
                    onTriggered: {
                        const rows = window.selectedProxyRows()
                        listView.selectedCount = rows.length
                        listView.selectedSize = rows.length > 0 ? sortModel.bytesForRows(rows) : 0
                    }
                }

                Connections {
                    target: imagesModel
                    function onCountChanged() {
                        if (imagesModel.count === 0) {
                            selectionModel.clear()
                            listView.selectedCount = 0
                        }
                    }
                }

                Label {
                    anchors.centerIn: parent
                    visible: imagesModel.count === 0
                    text: qsTr("Drop images here\nor click Add Files")
                    horizontalAlignment: Text.AlignHCenter
                    font.pointSize: appFont.font.pointSize * 1.2
                    opacity: 0.5
                }
            }

            // The handle between the list and the inline preview.
            Rectangle {
                id: previewHandle
                Layout.fillWidth: true
                Layout.preferredHeight: window.u(0.4)
                visible: previewContainer.visible
                color: appPalette.separator
            }

            // The inline before-and-after preview of the current row.
            Item {
                id: previewContainer
                objectName: "previewContainer"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.round(window.height * 0.4)

                property bool previewReady: false
                property bool loading: false

                visible: window.showInlinePreview && (previewReady || loading) && listView.selectedCount <= 1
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
        onAccepted: listView.removeSelected()

        Label {
            objectName: "removeSelectedText"
            width: removeSelectedDialog.availableWidth
            wrapMode: Text.WordWrap
            text: qsTr("Remove %n selected image(s)?", "", listView.selectedCount)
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
            selectionModel.clear()
            imagesModel.removeAll()
        }

        Label {
            objectName: "clearAllText"
            width: clearAllDialog.availableWidth
            wrapMode: Text.WordWrap
            text: qsTr("Remove all %n image(s)?", "", imagesModel.count)
        }
    }

    footer: ToolBar {
        id: statusBar
        objectName: "statusBar"
        visible: true
    }
}
