import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk/Estimates.js" as E

// A live language switch over the real window and the real translators: every visible text that
// depends on the language or its locale follows at once, Qt's own button texts included.
TestCase {
    id: testCase
    name: "Language"
    when: windowShown

    property var window: null

    function child(name) {
        const found = findChild(window, name)
        verify(found, "no " + name)
        return found
    }

    function initTestCase() {
        backend.language = "en"
        const component = Qt.createComponent("qrc:/qml/Orbisk/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        window.x = 0
        window.y = 0
        window.width = 1100
        window.height = 700
        tryCompare(window, "visible", true, waitCeiling)
        waitForRendering(window.contentItem)
    }

    // A test that failed midway leaves no rows for the next one.
    function init() {
        harness.clearQueue()
    }

    function cleanupTestCase() {
        backend.language = "en"
        window.destroy()
    }

    function rowItem(row) {
        const view = child("listView")
        view.positionViewAtRow(row, TableView.Contain)
        view.forceLayout()
        const item = view.itemAtCell(Qt.point(0, row))
        verify(item !== null, "row " + row + " is loaded")
        return item
    }

    function buttonText(dialog, which) {
        return dialog.standardButton(which).text.replace("&", "")
    }

    // The Clear All dialog's question and buttons, then closed unanswered.
    function clearAllTexts(shot) {
        const dialog = child("clearAllDialog")
        dialog.open()
        tryCompare(dialog, "opened", true, waitCeiling)
        const texts = { question: child("clearAllText").text, yes: buttonText(dialog, Dialog.Yes),
                        no: buttonText(dialog, Dialog.No) }
        waitForRendering(window.contentItem)
        harness.screenshot(shot)
        dialog.reject()
        tryCompare(dialog, "visible", false, waitCeiling)
        return texts
    }

    function test_liveSwitchEachWay() {
        harness.addImages(harness.makeImages(3, 64, 48, "jpg"))
        tryCompare(imagesModel, "count", 3, waitCeiling)
        tryVerify(() => imagesModel.get(2).cachedImageInfo.width > 0, waitCeiling)
        harness.setImageInfo(0, { width: 64, height: 48, dateTime: "2024:01:01 10:00:00", camera: "Camera X" })
        harness.setResult(0, E.Done, Math.round(imagesModel.get(0).originalSize * 0.184), "/tmp/x.jpg", "")
        const bar = child("statusBar")

        compare(rowItem(0).children.length > 0, true)
        let result = findChild(rowItem(0), "resultLabel")
        verify(/\(-\d+\.\d%\)/.test(result.text), result.text)
        compare(bar.queueLabel.text, "3 images - " + backend.formatDataSize(imagesModel.totalSize))

        backend.language = "de"
        // Qt's own buttons, our texts and plurals, the locale's numbers and the rows' tags.
        let texts = clearAllTexts("language-1-clear-all-de")
        compare(texts.question, "Alle 3 Bilder entfernen?")
        compare(texts.yes, "Ja")
        compare(texts.no, "Nein")
        result = findChild(rowItem(0), "resultLabel")
        verify(/\(-\d+,\d %\)/.test(result.text), result.text)
        verify(findChild(rowItem(0), "metadataLabel").text === "Datum, Kamera", findChild(rowItem(0), "metadataLabel").text)
        compare(bar.queueLabel.text, "3 Bilder - " + backend.formatDataSize(imagesModel.totalSize))
        compare(backend.formatDataSize(1536), "1,5 kB")

        backend.language = "en"
        texts = clearAllTexts("language-2-clear-all-en")
        compare(texts.question, "Remove all 3 images?")
        compare(texts.yes, "Yes")
        compare(texts.no, "No")
        result = findChild(rowItem(0), "resultLabel")
        verify(/\(-\d+\.\d%\)/.test(result.text), result.text)
        compare(findChild(rowItem(0), "metadataLabel").text, "Date, Camera")
        compare(bar.queueLabel.text, "3 images - " + backend.formatDataSize(imagesModel.totalSize))

        // One image: the singular.
        imagesModel.removeIndices([1, 2])
        tryCompare(imagesModel, "count", 1, waitCeiling)
        compare(bar.queueLabel.text, "1 image - " + backend.formatDataSize(imagesModel.totalSize))
        backend.language = "de"
        compare(bar.queueLabel.text, "1 Bild - " + backend.formatDataSize(imagesModel.totalSize))
        backend.language = "en"
        harness.clearQueue()
    }

    // Texts made before a switch follow it: the preview's size, the percentage of the "Reduce
    // to" slider, a failed row's error and a row's colour depth.
    function test_textsMadeBeforeASwitchFollowIt_data() {
        return [
            { tag: "to German", from: "en", to: "de", preview: "Vorschau", error: "Die Bilddatei ist unvollständig",
              depth: "8 Bit", percent: "50 % des Originals", decimal: ",", exposure: "6,81mm  f/1,85" },
            { tag: "to English", from: "de", to: "en", preview: "Preview", error: "Image file is truncated",
              depth: "8 bit", percent: "50% of original", decimal: ".", exposure: "6.81mm  f/1.85" },
        ]
    }

    function test_textsMadeBeforeASwitchFollowIt(data) {
        backend.language = data.from
        try {
            settings.compression.targetPercent = 50
            harness.addImages([harness.makeTruncatedJpeg("cut.jpg")])
            harness.addImages(harness.makeImages(1, 800, 600, "jpg"))
            tryCompare(imagesModel, "count", 2, waitCeiling)
            tryVerify(() => imagesModel.get(1).cachedImageInfo.depth > 0, waitCeiling)
            // A camera's exposure, as the information of a photo holds it.
            const info = imagesModel.get(1).cachedImageInfo
            info.focalLength = 6.81
            info.fNumber = 1.85
            info.exposure = "6.81mm  f/1.85"
            harness.setImageInfo(1, info)
            compressionEngine.compressIndices([0])
            tryVerify(() => !compressionEngine.running && imagesModel.get(0).status === E.Error, waitCeiling)
            // The preview of the image that can be read.
            const list = child("imageList")
            list.navigateTo(1, false)
            const view = child("previewPane").beforeAfterView
            tryVerify(() => view.estimatedSizeBytes > 0, waitCeiling)

            backend.language = data.to
            const size = backend.formatDataSize(view.estimatedSizeBytes)
            verify(size.indexOf(data.decimal) > 0, size)
            // Every text that stayed behind.
            const stale = []
            if (view.afterLabel.indexOf(data.preview + " ~" + size) !== 0)
                stale.push("preview: " + view.afterLabel)
            if (child("percentValue").text !== data.percent)
                stale.push("percent: " + child("percentValue").text)
            const error = findChild(rowItem(0), "errorLabel").text
            if (error !== "\u2717 " + data.error)
                stale.push("error: " + error)
            const line = findChild(rowItem(1), "infoLabel").text
            if (line.indexOf(data.depth) < 0)
                stale.push("depth: " + line)
            if (line.indexOf(data.exposure) < 0)
                stale.push("exposure: " + line)
            compare(stale, [])
            waitForRendering(window.contentItem)
            harness.screenshot("language-4-switched-" + data.to)
        } finally {
            backend.language = "en"
            harness.clearQueue()
        }
    }

    // The last run's summary leaves with the queue, in either language.
    function test_doneSummaryLeavesWithClearAll_data() {
        return [
            { tag: "English", language: "en", done: "Done: 2" },
            { tag: "German", language: "de", done: "Fertig: 2" },
        ]
    }

    function test_doneSummaryLeavesWithClearAll(data) {
        backend.language = data.language
        try {
            harness.addImages(harness.makeImages(2, 200, 150, "jpg"))
            tryCompare(imagesModel, "count", 2, waitCeiling)
            compressionEngine.compressAll()
            tryVerify(() => !compressionEngine.running, waitCeiling)
            const bar = child("statusBar")
            verify(bar.doneSummary.visible)
            verify(bar.doneSummary.text.indexOf(data.done) === 0, bar.doneSummary.text)
            const dialog = child("clearAllDialog")
            dialog.open()
            tryCompare(dialog, "opened", true, waitCeiling)
            dialog.accept()
            tryCompare(imagesModel, "count", 0, waitCeiling)
            verify(!bar.doneSummary.visible)
            harness.addImages(harness.makeImages(3, 64, 48, "jpg", "new"))
            tryCompare(imagesModel, "count", 3, waitCeiling)
            verify(!bar.doneSummary.visible, bar.doneSummary.text)
            waitForRendering(window.contentItem)
            harness.screenshot("language-5-after-clear-all-" + data.language)
        } finally {
            backend.language = "en"
            harness.clearQueue()
        }
    }

    // Every shown control of the toolbar at its full width and inside the bar.
    function toolbarWhole(list) {
        const row = list.sortCombo.parent
        for (let i = 0; i < row.children.length; ++i) {
            const c = row.children[i]
            if (!c.visible || c.width === 0 || c === list.searchField)
                continue
            if (c.width + 0.5 < c.implicitWidth)
                return "cut at " + list.width + ": " + (c.text !== undefined ? c.text : c.displayText) + " " + c.width + " < " + c.implicitWidth
            if (c.x + c.width > row.width + 0.5)
                return "outside at " + list.width + ": " + (c.text !== undefined ? c.text : c.displayText)
        }
        return ""
    }

    function test_toolbarKeepsTextsWholeInGerman() {
        harness.addImages(harness.makeImages(3, 64, 48, "jpg"))
        tryCompare(imagesModel, "count", 3, waitCeiling)
        backend.language = "de"
        const list = child("imageList")
        compare(list.sortCombo.displayText, "Unsortiert")
        const savedWidth = window.width
        // The default width on a 1600-pixel screen, then every width of the pane.
        window.width = Math.round(1600 * 0.66)
        waitForRendering(window.contentItem)
        console.log("German toolbar at the default width: pane " + list.width + ", minimum " + list.toolbarMinWidth
                    + ", sort box " + (list.sortCombo.visible ? "shown" : "hidden") + ", search "
                    + (list.searchField.visible ? "shown" : "hidden") + ", count " + (list.countLabel.visible ? "shown" : "hidden"))
        harness.screenshot("language-3-toolbar-de")
        const fault = toolbarWhole(list)
        verify(fault === "", fault)
        window.width = savedWidth
        backend.language = "en"
        harness.clearQueue()
    }

    // The refusals of an image too large and of a file whose pictures an output would lose, in
    // both languages, with three-digit figures, are read whole on the row at the window's default
    // width on a 1600-pixel screen: after the batch, and foretold before it.
    function test_refusalsAreReadWholeAtTheDefaultWidth_data() {
        return [
            { tag: "English", language: "en" },
            { tag: "German", language: "de" },
        ]
    }

    function test_refusalsAreReadWholeAtTheDefaultWidth(data) {
        const sources = [
            ["ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - shrink it elsewhere"],
            ["ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - turn on Resize"],
            ["ImageCodecs", "Image too large: %1 MP (maximum %2 MP) - resize it smaller"],
            ["CompressionEngine", "Animated image (%1 frames): only Lossless to the same format keeps every frame"],
            ["CompressionEngine", "Animated image (%1 frames): its output would keep only the first frame"],
            ["CompressionEngine", "Image of %1 pages: its output would keep only the first page"],
            ["CompressionEngine", "File of %1 images: only Lossless to the same format keeps every image"],
            ["CompressionEngine", "File of %1 images: its output would keep only the first image"],
        ]
        const translated = ([context, source]) => {
            const text = qsTranslate(context, source)
            verify(data.language === "en" || text !== source, "not translated: " + source)
            return text.indexOf("%2") >= 0 ? text.arg(888).arg(488) : text.arg(888)
        }
        // A label whose text or width just changed may read as cut until its layout has settled.
        const cutOnceLaidOut = label => {
            waitForRendering(window.contentItem)
            for (let i = 0; i < 50 && label.truncated; ++i)
                wait(100)
            return label.truncated
        }
        const savedWidth = window.width
        try {
            backend.language = data.language
            const messages = sources.map(translated)
            harness.addImages(harness.makeImages(messages.length, 64, 48, "jpg"))
            tryCompare(imagesModel, "count", messages.length, waitCeiling)
            // The controller's own figures first, so that none replaces a refusal set below.
            tryVerify(() => [...Array(messages.length).keys()].every(i => imagesModel.get(i).estimatedSize > 0),
                      waitCeiling, "every row measured")
            window.width = Math.round(1600 * 0.66)
            const cut = []
            for (let i = 0; i < messages.length; ++i) {
                const text = messages[i]
                harness.setEstimate(i, 0, 0, text)
                const foretold = findChild(rowItem(i), "estimateLabel")
                tryVerify(() => foretold.visible && foretold.text.indexOf(text) > 0, waitCeiling)
                if (cutOnceLaidOut(foretold))
                    cut.push("foretold: " + text)
            }
            harness.screenshot("language-5-foretold-refusals-" + data.language)
            for (let i = 0; i < messages.length; ++i) {
                const text = messages[i]
                harness.setResult(i, E.Error, 0, "", text)
                const label = findChild(rowItem(i), "errorLabel")
                tryVerify(() => label.visible && label.text.indexOf(text) > 0, waitCeiling)
                if (cutOnceLaidOut(label))
                    cut.push(text)
            }
            harness.screenshot("language-5-refusals-" + data.language)
            compare(cut, [])
        } finally {
            window.width = savedWidth
            backend.language = "en"
            harness.clearQueue()
        }
    }
}
