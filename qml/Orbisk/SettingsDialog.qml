import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import "Estimates.js" as Estimates

// The preferences window: two pages, "General" and "Advanced", chosen by icon tabs. Every
// control edits a live value at once; the owners of the values store them. The main window
// creates it hidden, with itself as transient parent, and calls open().
Window {
    id: settingsDialog

    title: qsTr("Settings")
    // The tab bar's background, a shade darker than the pages.
    readonly property color tabBarColor: Qt.darker(appPalette.window, 1.15)
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: appPalette.window
    visible: false

    width: 630
    minimumWidth: 570
    minimumHeight: 400

    // Window has no font of its own: a hidden label carries the application font.
    Label { id: fontProbe; visible: false }
    readonly property real logicalDpi: Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96
    readonly property real fontPixelSize: fontProbe.font.pixelSize > 0 ? fontProbe.font.pixelSize
                                                                       : fontProbe.font.pointSize * logicalDpi / 72
    readonly property real appPointSize: fontProbe.font.pointSize > 0 ? fontProbe.font.pointSize
                                                                      : fontProbe.font.pixelSize * 72 / logicalDpi
    readonly property int baseUnit: Math.max(Math.round(fontPixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    readonly property int toolbarHeight: Math.round(toolbarRow.implicitHeight + u(1.2))
    readonly property int contentHeight: Math.round(tabBar.currentIndex === 0 ? generalColumn.implicitHeight
                                                                              : advancedColumn.implicitHeight)
    // Follows the active page, so the window always fits it.
    height: toolbarHeight + contentHeight + 1

    readonly property var compression: settings.compression
    readonly property var output: settings.output

    function open() {
        if (transientParent) {
            x = Math.round(transientParent.x + (transientParent.width - width) / 2)
            y = Math.round(transientParent.y + (transientParent.height - height) / 2)
        }
        show()
        raise()
        requestActivate()
    }

    // The current page; not stored, kept between openings.
    Item {
        id: tabBar
        visible: false
        property int currentIndex: 0
    }

    Shortcut {
        sequence: "Escape"
        onActivated: settingsDialog.close()
    }

    component SettingsTab: Item {
        id: tab
        property int index
        property string iconName
        property string label
        readonly property bool selected: tabBar.currentIndex === index
        readonly property color activeColor: appPalette.link
        readonly property color activeBaseColor: Qt.rgba(1 - activeColor.r, 1 - activeColor.g, 1 - activeColor.b, 1)

        implicitWidth: Math.max(tabColumn.implicitWidth, settingsDialog.u(4.5))
        implicitHeight: tabColumn.implicitHeight

        Column {
            id: tabColumn
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 1

            Item {
                width: 36
                height: 36
                anchors.horizontalCenter: parent.horizontalCenter
                Rectangle {
                    anchors.centerIn: parent
                    width: 34
                    height: 34
                    radius: 7
                    color: tab.activeColor
                    opacity: 0.15
                    visible: tab.selected
                }
                SvgImage {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    sourceSize.width: 22
                    sourceSize.height: 22
                    imageName: tab.iconName
                    // The provider inverts the base colour: the selected icon comes out in the
                    // link colour.
                    baseColor: tab.selected ? tab.activeBaseColor : appPalette.window
                }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: tab.label
                font.pointSize: settingsDialog.appPointSize * 0.8
                // Its small glyphs paint lighter than their colour: a higher goal than other texts.
                color: Estimates.readableOn(tab.selected ? tab.activeColor : appPalette.secondaryLabel,
                                            settingsDialog.tabBarColor, 7)
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: tabBar.currentIndex = tab.index
        }
    }

    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pointSize: settingsDialog.appPointSize * 0.85
        opacity: 0.6
    }

    component PageGroup: GroupBox {
        Layout.fillWidth: true
        Layout.leftMargin: settingsDialog.baseUnit
        Layout.rightMargin: settingsDialog.baseUnit
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: toolbarRow.implicitHeight + settingsDialog.u(1.2)
            color: settingsDialog.tabBarColor

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: appPalette.mid
            }

            Row {
                id: toolbarRow
                anchors.centerIn: parent
                spacing: settingsDialog.u(3)

                SettingsTab {
                    id: generalTab
                    objectName: "generalTab"
                    index: 0
                    iconName: "svg/settings_general"
                    label: qsTr("General")
                }
                SettingsTab {
                    id: advancedTab
                    objectName: "advancedTab"
                    index: 1
                    iconName: "svg/settings_advanced"
                    label: qsTr("Advanced")
                }
            }
        }

        StackLayout {
            id: pages
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabBar.currentIndex

            Flickable {
                objectName: "generalPage"
                clip: true
                contentWidth: width
                contentHeight: generalColumn.implicitHeight

                ColumnLayout {
                    id: generalColumn
                    width: parent.width
                    spacing: settingsDialog.baseUnit

                    Item { Layout.preferredHeight: settingsDialog.u(0.5) }

                    PageGroup {
                        title: qsTr("Language")
                        TextComboBox {
                            id: languageCombo
                            objectName: "languageCombo"
                            width: parent.width
                            // Depends on the language as well, so that "Automatic" follows a switch.
                            texts: {
                                backend.language
                                let names = []
                                names.push(backend.languageDisplayName(""))
                                const codes = backend.languageList
                                for (let i = 0; i < codes.length; ++i)
                                    names.push(backend.languageDisplayName(codes[i]))
                                return names
                            }
                            currentIndex: backend.language === "" ? 0 : backend.languageList.indexOf(backend.language) + 1
                            onActivated: index => backend.language = index === 0 ? "" : backend.languageList[index - 1]
                        }
                    }

                    PageGroup {
                        title: qsTr("Output Folder")
                        ColumnLayout {
                            width: parent.width
                            AppCheckBox {
                                id: sourceFolderCheck
                                objectName: "sourceFolderCheck"
                                text: qsTr("Save to source folder")
                                checked: settingsDialog.output.convertToSourceFolder
                                onToggled: settingsDialog.output.convertToSourceFolder = checked
                            }
                            RowLayout {
                                objectName: "outputFolderRow"
                                Layout.fillWidth: true
                                visible: !sourceFolderCheck.checked
                                function choose() {
                                    const folder = backend.selectFolder(settingsDialog.output.dirPath)
                                    if (folder !== "")
                                        settingsDialog.output.dirPath = folder
                                }
                                FolderField {
                                    objectName: "outputFolderField"
                                    Layout.fillWidth: true
                                    baseUnit: settingsDialog.baseUnit
                                    radius: 3
                                    text: settingsDialog.output.nativeDirPath
                                    horizontalAlignment: Text.AlignLeft
                                    clickable: false
                                }
                                Button {
                                    objectName: "outputFolderButton"
                                    Layout.preferredWidth: settingsDialog.u(2.5)
                                    text: "..."
                                    onClicked: parent.choose()
                                }
                            }
                            AppCheckBox {
                                objectName: "overwriteCheck"
                                visible: !sourceFolderCheck.checked
                                text: qsTr("Overwrite existing files")
                                checked: settingsDialog.output.overwriteExisting
                                onToggled: settingsDialog.output.overwriteExisting = checked
                            }
                        }
                    }

                    AppCheckBox {
                        objectName: "previewCheck"
                        Layout.leftMargin: settingsDialog.baseUnit
                        text: qsTr("Show live preview")
                        checked: window.showInlinePreview
                        onToggled: window.showInlinePreview = checked
                    }

                    PageGroup {
                        title: qsTr("Metadata")
                        ColumnLayout {
                            width: parent.width
                            AppCheckBox {
                                id: keepMetadataCheck
                                objectName: "keepMetadataCheck"
                                text: qsTr("Keep metadata")
                                checked: settingsDialog.compression.keepMetadata
                                onToggled: settingsDialog.compression.keepMetadata = checked
                            }
                            AppCheckBox {
                                objectName: "keepDateTimeCheck"
                                Layout.leftMargin: settingsDialog.u(2)
                                visible: keepMetadataCheck.checked
                                text: qsTr("Date / Time")
                                checked: settingsDialog.compression.keepDateTime
                                onToggled: settingsDialog.compression.keepDateTime = checked
                            }
                            AppCheckBox {
                                objectName: "keepCameraCheck"
                                Layout.leftMargin: settingsDialog.u(2)
                                visible: keepMetadataCheck.checked
                                text: qsTr("Camera / Lens")
                                checked: settingsDialog.compression.keepCamera
                                onToggled: settingsDialog.compression.keepCamera = checked
                            }
                            AppCheckBox {
                                objectName: "keepGPSCheck"
                                Layout.leftMargin: settingsDialog.u(2)
                                visible: keepMetadataCheck.checked
                                text: qsTr("GPS location")
                                checked: settingsDialog.compression.keepGPS
                                onToggled: settingsDialog.compression.keepGPS = checked
                            }
                            AppCheckBox {
                                objectName: "keepCopyrightCheck"
                                Layout.leftMargin: settingsDialog.u(2)
                                visible: keepMetadataCheck.checked
                                text: qsTr("Copyright")
                                checked: settingsDialog.compression.keepCopyright
                                onToggled: settingsDialog.compression.keepCopyright = checked
                            }
                        }
                    }

                    Item { Layout.preferredHeight: settingsDialog.u(0.5) }
                }
            }

            Flickable {
                objectName: "advancedPage"
                clip: true
                contentWidth: width
                contentHeight: advancedColumn.implicitHeight

                ColumnLayout {
                    id: advancedColumn
                    width: parent.width
                    spacing: settingsDialog.baseUnit

                    Item { Layout.preferredHeight: settingsDialog.u(0.5) }

                    PageGroup {
                        title: qsTr("Optimisation level")
                        ColumnLayout {
                            width: parent.width
                            Note {
                                text: qsTr("Controls PNG post-optimization (Zopfli iterations). Higher levels produce smaller files but take longer.")
                            }
                            Slider {
                                id: optLevelSlider
                                objectName: "optLevelSlider"
                                Layout.fillWidth: true
                                from: 0
                                to: 3
                                stepSize: 1
                                snapMode: Slider.SnapAlways
                                value: settingsDialog.compression.optimizationLevel
                                onMoved: settingsDialog.compression.optimizationLevel = Math.round(value)
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Note { text: qsTr("Fast"); Layout.fillWidth: false }
                                Item { Layout.fillWidth: true }
                                Note { text: qsTr("Normal"); Layout.fillWidth: false }
                                Item { Layout.fillWidth: true }
                                Note { text: qsTr("Extra"); Layout.fillWidth: false }
                                Item { Layout.fillWidth: true }
                                Note { text: qsTr("Insane"); Layout.fillWidth: false }
                            }
                        }
                    }

                    PageGroup {
                        title: qsTr("Color profiles")
                        ColumnLayout {
                            width: parent.width
                            AppCheckBox {
                                objectName: "stripProfilesCheck"
                                text: qsTr("Strip color profiles (ICC)")
                                checked: settingsDialog.compression.stripColorProfiles
                                onToggled: settingsDialog.compression.stripColorProfiles = checked
                            }
                            Note {
                                text: qsTr("Removes embedded ICC color profiles from all output files. Reduces file size. Recommended for web use.")
                            }
                        }
                    }

                    PageGroup {
                        title: qsTr("Output")
                        ColumnLayout {
                            width: parent.width
                            AppCheckBox {
                                id: keepStructureCheck
                                objectName: "keepStructureCheck"
                                text: qsTr("Keep folder structure")
                                checked: settingsDialog.output.keepFolderStructure
                                onToggled: settingsDialog.output.keepFolderStructure = checked
                            }
                            RowLayout {
                                objectName: "rootFolderRow"
                                Layout.fillWidth: true
                                Layout.leftMargin: settingsDialog.u(2)
                                visible: keepStructureCheck.checked
                                Label {
                                    text: qsTr("Root folder:")
                                    opacity: 0.7
                                }
                                FolderField {
                                    objectName: "rootFolderField"
                                    Layout.fillWidth: true
                                    baseUnit: settingsDialog.baseUnit
                                    radius: 3
                                    text: settingsDialog.output.rootFolder
                                    horizontalAlignment: Text.AlignHCenter
                                    clickable: false
                                }
                                Button {
                                    id: rootFolderButton
                                    objectName: "rootFolderButton"
                                    Layout.preferredWidth: settingsDialog.u(2.5)
                                    text: "..."
                                    onClicked: {
                                        const folder = backend.selectFolder(settingsDialog.output.rootFolder)
                                        if (folder !== "")
                                            settingsDialog.output.rootFolder = folder
                                    }
                                }
                                Button {
                                    objectName: "rootFolderClear"
                                    Layout.preferredWidth: settingsDialog.u(2.5)
                                    text: "✕"
                                    visible: settingsDialog.output.rootFolder !== ""
                                    onClicked: settingsDialog.output.rootFolder = ""
                                }
                            }
                        }
                    }

                    PageGroup {
                        title: qsTr("Watch Folder")
                        ColumnLayout {
                            width: parent.width
                            AppCheckBox {
                                id: watchCheck
                                objectName: "watchCheck"
                                text: qsTr("Auto-compress new files")
                                checked: folderWatcher.enabled
                                onToggled: folderWatcher.enabled = checked
                            }
                            RowLayout {
                                objectName: "watchFolderRow"
                                Layout.fillWidth: true
                                visible: watchCheck.checked
                                FolderField {
                                    objectName: "watchFolderField"
                                    Layout.fillWidth: true
                                    baseUnit: settingsDialog.baseUnit
                                    radius: 3
                                    readonly property bool unset: folderWatcher.watchPath === ""
                                    text: unset ? qsTr("Not set") : folderWatcher.watchPath
                                    textOpacity: unset ? 0.5 : 1.0
                                    horizontalAlignment: Text.AlignHCenter
                                    clickable: false
                                }
                                Button {
                                    id: watchFolderButton
                                    objectName: "watchFolderButton"
                                    Layout.preferredWidth: settingsDialog.u(2.5)
                                    text: "..."
                                    onClicked: {
                                        const folder = backend.selectFolder(folderWatcher.watchPath)
                                        if (folder !== "")
                                            folderWatcher.watchPath = folder
                                    }
                                }
                            }
                            Label {
                                objectName: "watchCounter"
                                visible: folderWatcher.processedCount > 0
                                text: qsTr("Auto-compressed: %1 files").arg(folderWatcher.processedCount)
                                font.pointSize: settingsDialog.appPointSize * 0.85
                                opacity: 0.6
                            }
                        }
                    }

                    Item { Layout.preferredHeight: settingsDialog.u(0.5) }
                }
            }
        }
    }
}
