import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import "Estimates.js" as Estimates

// The settings pane on the right of the main window. Every control shows a value of the settings
// groups and writes a user's change straight back; the groups store themselves. The preset box
// keeps its index in the main window's "Preset" category (presetSettings).
ScrollView {
    id: settingsPanel

    // A font given in points has no pixel size (-1); it is converted at the screen's logical DPI.
    readonly property real logicalDpi: Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96
    readonly property real fontPixelSize: font.pixelSize > 0 ? font.pixelSize : font.pointSize * logicalDpi / 72
    readonly property real appPointSize: font.pointSize > 0 ? font.pointSize : font.pixelSize * 72 / logicalDpi
    readonly property int baseUnit: Math.max(Math.round(fontPixelSize), 1)
    function u(k) { return Math.round(baseUnit * k) }

    readonly property var compression: settings.compression
    readonly property var resize: settings.resize
    readonly property var output: settings.output

    SplitView.preferredWidth: u(22)
    SplitView.minimumWidth: u(14)
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    // Shown whenever the panel scrolls: the styles fade an as-needed bar out until it is used,
    // which hides that controls lie below the edge.
    ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

    // The resize sizes are read through sizeForMode(), which no binding can follow; this counter
    // moves on every sizeChanged so that the size controls re-read them.
    property int sizeRevision: 0
    Connections {
        target: settingsPanel.resize
        function onSizeChanged() { settingsPanel.sizeRevision++ }
    }

    // Any change of these values while no preset is being applied turns the preset box to "Custom".
    function fallBackToCustom() {
        if (!presetCombo.applying)
            presetCombo.currentIndex = 0
    }
    Connections {
        target: settingsPanel.compression
        function onOutputFormatChanged() { settingsPanel.fallBackToCustom() }
        function onCompressionModeChanged() { settingsPanel.fallBackToCustom() }
        function onQualityChanged() { settingsPanel.fallBackToCustom() }
        function onTargetFileSizeChanged() { settingsPanel.fallBackToCustom() }
        function onTargetPercentChanged() { settingsPanel.fallBackToCustom() }
        function onTargetSizeUnitChanged() { settingsPanel.fallBackToCustom() }
        function onOptimizationLevelChanged() { settingsPanel.fallBackToCustom() }
    }
    // Connections cannot take enabledChanged: that is its own property's signal.
    readonly property bool resizeEnabled: settings.resize.enabled
    onResizeEnabledChanged: fallBackToCustom()

    function applyPreset(i) {
        const presets = presetCombo.presets
        if (i <= 0 || i > presets.length)
            return
        const p = presets[i - 1]
        presetCombo.applying = true
        const c = settingsPanel.compression
        const r = settingsPanel.resize
        c.outputFormat = p.format
        c.compressionMode = p.mode
        c.quality = p.quality
        r.enabled = p.resize
        if (p.resize) {
            r.mode = p.resizeMode
            r.setSizeForMode(p.resizeMode, p.resizeValue)
        }
        // Always set, so that a level never carries over from one preset to the next.
        c.optimizationLevel = p.optimizationLevel !== undefined ? p.optimizationLevel : 1
        presetCombo.applying = false
    }

    // Target size in the unit the user chose; the setting itself is in bytes.
    readonly property var unitFactors: [1, 1024, 1048576]
    function displayValue() {
        const unit = Math.max(0, Math.min(2, settingsPanel.compression.targetSizeUnit))
        const bytes = settingsPanel.compression.targetFileSize
        return unit === 0 ? bytes : Math.round(bytes / settingsPanel.unitFactors[unit])
    }

    component Caption: Label {
        font.pointSize: settingsPanel.appPointSize * 0.85
        opacity: 0.6
    }
    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pointSize: settingsPanel.appPointSize * 0.85
    }

    ColumnLayout {
        width: settingsPanel.availableWidth
        spacing: 0

        GroupBox {
            title: qsTr("Compression")
            Layout.fillWidth: true
            Layout.margins: settingsPanel.u(0.5)

            ColumnLayout {
                width: parent.width
                spacing: settingsPanel.u(0.5)

                Caption { text: qsTr("Preset:") }
                TextComboBox {
                    id: presetCombo
                    objectName: "presetCombo"
                    Layout.fillWidth: true

                    // True while the box itself or a preset changes values, which then must not
                    // turn the box back to "Custom". It starts true: building the box moves its
                    // index from -1 to 0, which must not overwrite the stored index.
                    property bool applying: true
                    readonly property var presets: backend.loadPresets()

                    texts: {
                        let names = []
                        names.push(qsTr("Custom"))
                        for (let i = 0; i < presets.length; ++i)
                            names.push(String(presets[i].name))
                        return names
                    }
                    disabledEntries: [0]

                    // Only the index is restored: applying the preset again would overwrite the
                    // restored settings.
                    Component.onCompleted: {
                        const stored = presetSettings.presetIndex
                        if (stored > 0 && stored < count)
                            currentIndex = stored
                        applying = false
                        presetSettings.presetIndex = currentIndex
                    }
                    onCurrentIndexChanged: {
                        if (!applying)
                            presetSettings.presetIndex = currentIndex
                    }
                    onActivated: index => settingsPanel.applyPreset(index)
                }

                Caption { text: qsTr("Format:") }
                TextComboBox {
                    id: formatCombo
                    objectName: "formatCombo"
                    Layout.fillWidth: true

                    readonly property var formatNames: [qsTr("Same as source"), "JPEG", "PNG", "WebP", "HEIC", "AVIF"]
                    readonly property var formatKeys: ["source", "jpeg", "png", "webp", "heic", "avif"]
                    // Asked once, when the box is built.
                    readonly property bool heicAvailable: backend.isFormatWriteSupported("heic")
                    readonly property bool avifAvailable: backend.isFormatWriteSupported("avif")
                    // The OutputFormat value of each entry.
                    readonly property var formatValues: {
                        let values = []
                        for (let v = 0; v <= 5; ++v) {
                            if ((v !== 4 || heicAvailable) && (v !== 5 || avifAvailable))
                                values.push(v)
                        }
                        return values
                    }

                    texts: formatValues.map(v => formatNames[v])
                    // A format without an entry shows the first one; the setting stays.
                    currentIndex: Math.max(0, formatValues.indexOf(settingsPanel.compression.outputFormat))
                    onActivated: index => settingsPanel.compression.outputFormat = formatValues[index]
                }

                Note {
                    objectName: "metadataWarning"
                    readonly property int format: settingsPanel.compression.outputFormat
                    visible: settingsPanel.compression.keepMetadata && format >= 3 && format <= 5
                    text: format === 5 ? qsTr("AVIF: some metadata fields may not survive conversion")
                        : format === 4 ? qsTr("HEIC: some metadata fields may not survive conversion")
                                       : qsTr("WebP: some metadata fields may not survive conversion")
                    color: Estimates.readableOn(appPalette.warning, appPalette.window)
                }

                Caption {
                    text: qsTr("Mode:")
                    visible: modeCombo.visible
                }
                TextComboBox {
                    id: modeCombo
                    objectName: "modeCombo"
                    Layout.fillWidth: true
                    visible: presetCombo.currentIndex === 0
                    texts: [qsTr("Auto (Quality)"), qsTr("Lossless"), qsTr("Target Size"),
                        qsTr("Reduce to %"), qsTr("Smart (looks identical)")]
                    currentIndex: settingsPanel.compression.compressionMode
                    onActivated: index => settingsPanel.compression.compressionMode = index
                }

                // The mode's own control follows the mode, also while a preset hides the mode box.
                ColumnLayout {
                    objectName: "qualityControls"
                    visible: settingsPanel.compression.compressionMode === 0
                    Layout.fillWidth: true
                    spacing: settingsPanel.u(0.5)
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: qsTr("Quality:") }
                        Item { Layout.fillWidth: true }
                        Label {
                            objectName: "qualityValue"
                            // The language's number format; read again after a switch.
                            text: {
                                void backend.language
                                return Estimates.formatPercent(Math.round(qualitySlider.value), 0)
                            }
                        }
                    }
                    Slider {
                        id: qualitySlider
                        objectName: "qualitySlider"
                        Layout.fillWidth: true
                        from: 1
                        to: 100
                        stepSize: 1
                        snapMode: Slider.SnapAlways
                        value: settingsPanel.compression.quality
                        onMoved: settingsPanel.compression.quality = Math.round(value)
                    }
                }

                RowLayout {
                    objectName: "targetSizeControls"
                    visible: settingsPanel.compression.compressionMode === 2
                    Layout.fillWidth: true
                    spacing: settingsPanel.u(0.5)
                    Label { text: qsTr("Target:") }
                    SpinBox {
                        id: targetSizeSpin
                        objectName: "targetSizeSpin"
                        Layout.fillWidth: true
                        editable: true
                        wheelEnabled: true
                        from: 1
                        to: [1000000, 10000, 100][Math.max(0, Math.min(2, settingsPanel.compression.targetSizeUnit))]
                        // Set on build and after a unit change only: not bound to the size.
                        Component.onCompleted: value = settingsPanel.displayValue()
                        // Whole numbers in the unit beside it, without group separators, so that
                        // what is shown can be typed back.
                        textFromValue: (v, locale) => String(v)
                        // Digits alone; nothing typed keeps the value, a number beyond the range
                        // is cut to it.
                        valueFromText: (text, locale) => {
                            const digits = text.replace(/[^0-9]/g, "")
                            if (digits === "")
                                return targetSizeSpin.value
                            return Math.max(targetSizeSpin.from, Math.min(targetSizeSpin.to, parseInt(digits, 10)))
                        }
                        validator: RegularExpressionValidator { regularExpression: /\s*[0-9]{0,7}\s*/ }
                        onValueModified: {
                            const unit = Math.max(0, Math.min(2, settingsPanel.compression.targetSizeUnit))
                            settingsPanel.compression.targetFileSize = value * settingsPanel.unitFactors[unit]
                        }
                    }
                    ComboBox {
                        id: targetUnitCombo
                        objectName: "targetUnitCombo"
                        Layout.preferredWidth: settingsPanel.u(5)
                        model: ["B", "KB", "MB"]
                        currentIndex: settingsPanel.compression.targetSizeUnit
                        onActivated: index => {
                            settingsPanel.compression.targetSizeUnit = index
                            targetSizeSpin.value = settingsPanel.displayValue()
                        }
                    }
                }

                ColumnLayout {
                    objectName: "percentControls"
                    visible: settingsPanel.compression.compressionMode === 3
                    Layout.fillWidth: true
                    spacing: settingsPanel.u(0.5)
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: qsTr("Reduce to:") }
                        Item { Layout.fillWidth: true }
                        Label {
                            objectName: "percentValue"
                            text: {
                                void backend.language
                                return qsTr("%1% of original").arg(Estimates.formatNumber(Math.round(percentSlider.value), 0))
                            }
                        }
                    }
                    Slider {
                        id: percentSlider
                        objectName: "percentSlider"
                        Layout.fillWidth: true
                        from: 1
                        to: 99
                        stepSize: 1
                        snapMode: Slider.SnapAlways
                        value: settingsPanel.compression.targetPercent
                        onMoved: settingsPanel.compression.targetPercent = Math.round(value)
                    }
                }

                Note {
                    objectName: "smartNote"
                    visible: settingsPanel.compression.compressionMode === 4
                    opacity: 0.6
                    text: qsTr("Automatically finds the smallest size that still looks identical to the original. Nothing to set.")
                }

                Caption { text: qsTr("Optimization:") }
                Slider {
                    id: optLevelSlider
                    objectName: "optLevelSlider"
                    Layout.fillWidth: true
                    from: 0
                    to: 3
                    stepSize: 1
                    snapMode: Slider.SnapAlways
                    value: settingsPanel.compression.optimizationLevel
                    onMoved: settingsPanel.compression.optimizationLevel = Math.round(value)
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Repeater {
                        model: [qsTr("Fast"), qsTr("Normal"), qsTr("Extra"), qsTr("Insane")]
                        Label {
                            required property int index
                            required property string modelData
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            text: modelData
                            horizontalAlignment: index === 0 ? Text.AlignLeft
                                                             : index === 3 ? Text.AlignRight : Text.AlignHCenter
                            font.pointSize: settingsPanel.appPointSize * 0.8
                            color: Math.round(optLevelSlider.value) === index
                                   ? appPalette.text : Estimates.dimmedOn(appPalette.text, 0.4, appPalette.window)
                        }
                    }
                }
            }
        }

        GroupBox {
            title: qsTr("Resize")
            Layout.fillWidth: true
            Layout.margins: settingsPanel.u(0.5)

            ColumnLayout {
                width: parent.width
                spacing: settingsPanel.u(0.5)

                AppCheckBox {
                    id: resizeCheck
                    objectName: "resizeCheck"
                    text: qsTr("Enable resize")
                    checked: settingsPanel.resize.enabled
                    onToggled: settingsPanel.resize.enabled = checked
                }

                TextComboBox {
                    id: resizeModeCombo
                    objectName: "resizeModeCombo"
                    Layout.fillWidth: true
                    visible: resizeCheck.checked
                    readonly property bool isPercent: settingsPanel.resize.mode === 5
                    texts: [qsTr("By Width"), qsTr("By Height"), qsTr("Short Side"), qsTr("Long Side"), qsTr("Percent")]
                    currentIndex: Math.max(0, settingsPanel.resize.mode - 1)
                    onActivated: index => settingsPanel.resize.mode = index + 1
                }

                SpinBox {
                    id: resizeSizeSpin
                    objectName: "resizeSizeSpin"
                    Layout.fillWidth: true
                    visible: resizeCheck.checked && !resizeModeCombo.isPercent
                    editable: true
                    from: 16
                    to: 10000
                    value: {
                        settingsPanel.sizeRevision
                        return settingsPanel.resize.sizeForMode(settingsPanel.resize.mode)
                    }
                    textFromValue: (v, locale) => v + " px"
                    // Only the digits count, so the shown " px" does not matter.
                    valueFromText: (text, locale) => {
                        const digits = text.replace(/[^0-9]/g, "")
                        if (digits === "")
                            return resizeSizeSpin.value
                        return Math.max(16, Math.min(10000, parseInt(digits, 10)))
                    }
                    validator: RegularExpressionValidator { regularExpression: /\s*[0-9]{0,5}\s*(p|px)?\s*/ }
                    onValueModified: settingsPanel.resize.setSizeForMode(settingsPanel.resize.mode, value)
                }

                ComboBox {
                    id: resizePercentCombo
                    objectName: "resizePercentCombo"
                    Layout.fillWidth: true
                    visible: resizeCheck.checked && resizeModeCombo.isPercent
                    editable: true
                    readonly property var percentValues: [25, 33, 50, 67, 75]
                    model: ["25%", "33%", "50%", "67%", "75%"]
                    currentIndex: {
                        settingsPanel.sizeRevision
                        return percentValues.indexOf(settingsPanel.resize.sizeForMode(5))
                    }
                    // Digits with an optional "%"; numbers outside 1..99 are ignored on confirming.
                    validator: RegularExpressionValidator { regularExpression: /\s*[0-9]{0,3}\s*%?\s*/ }
                    onActivated: index => settingsPanel.resize.setSizeForMode(5, percentValues[index])
                    onAccepted: {
                        const digits = editText.replace(/[^0-9]/g, "")
                        const n = digits === "" ? 0 : parseInt(digits, 10)
                        if (n >= 1 && n <= 99)
                            settingsPanel.resize.setSizeForMode(5, n)
                        settingsPanel.sizeRevision++
                        showStoredPercent()
                    }
                    // The editor shows the stored size, also one that is not an entry.
                    function showStoredPercent() {
                        const v = settingsPanel.resize.sizeForMode(5)
                        editText = v >= 1 && v <= 99 ? v + "%" : ""
                    }
                    Component.onCompleted: showStoredPercent()
                    Connections {
                        target: settingsPanel.resize
                        function onSizeChanged(mode) {
                            if (mode === 5)
                                resizePercentCombo.showStoredPercent()
                        }
                    }
                }

                Note {
                    objectName: "resizeDescription"
                    visible: resizeCheck.checked
                    opacity: 0.6
                    text: settingsPanel.resize.description
                }
            }
        }

        GroupBox {
            title: qsTr("Output")
            Layout.fillWidth: true
            Layout.margins: settingsPanel.u(0.5)

            ColumnLayout {
                width: parent.width
                spacing: settingsPanel.u(0.3)

                AppCheckBox {
                    id: sourceFolderCheck
                    objectName: "sourceFolderCheck"
                    text: qsTr("Save to source folder")
                    checked: settingsPanel.output.convertToSourceFolder
                    onToggled: settingsPanel.output.convertToSourceFolder = checked
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: settingsPanel.u(0.3)
                    visible: !sourceFolderCheck.checked

                    function chooseFolder() {
                        const folder = backend.selectFolder(settingsPanel.output.dirPath)
                        if (folder !== "")
                            settingsPanel.output.dirPath = folder
                    }

                    FolderField {
                        objectName: "outputFolderField"
                        Layout.fillWidth: true
                        baseUnit: settingsPanel.baseUnit
                        radius: settingsPanel.u(0.3)
                        text: settingsPanel.output.nativeDirPath
                        horizontalAlignment: Text.AlignLeft
                        textOpacity: 0.7
                        tipText: settingsPanel.output.dirPath
                        tipPointSize: settingsPanel.appPointSize * 0.85
                        onClicked: parent.chooseFolder()
                    }
                    Button {
                        objectName: "outputFolderButton"
                        text: "..."
                        Layout.preferredWidth: settingsPanel.u(2.5)
                        onClicked: parent.chooseFolder()
                    }
                }

                AppCheckBox {
                    objectName: "overwriteCheck"
                    visible: !sourceFolderCheck.checked
                    text: qsTr("Overwrite existing")
                    checked: settingsPanel.output.overwriteExisting
                    onToggled: settingsPanel.output.overwriteExisting = checked
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
