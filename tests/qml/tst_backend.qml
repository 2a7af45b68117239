import QtQuick
import QtTest
import com.quorvia.imagecompressor 1.0

// The controller as the documents see it: context properties, read-only properties, invokables
// and the image providers behind its URLs.
TestCase {
    id: testCase
    name: "Backend"

    SignalSpy {
        id: addingSpy
        target: backend
        signalName: "addingFilesChanged"
    }

    Component {
        id: imageComponent
        Image {
            asynchronous: true
        }
    }

    function test_contextProperties() {
        verify(backend !== null)
        verify(backend.imagesModel === imagesModel)
        verify(backend.settings === settings)
        verify(backend.engine === compressionEngine)
        verify(sortModel !== null)
        verify(folderWatcher !== null)
        verify(appPalette !== null)
        compare(ImageSettings.Ready, 0)
        compare(ImageSettings.Error, 4)
    }

    function test_properties() {
        compare(backend.applicationName, Qt.application.name)
        compare(backend.organizationName, "Quorvia")
        compare(backend.aboutYears, "2026")
        verify(backend.organizationDomain.length > 0)
        verify(backend.primaryScreenWidth >= 1)
        verify(backend.primaryScreenHeight >= 1)
        verify(backend.imageNameFilter.indexOf("*.jpg") === 0)
        verify(backend.imageNameFilter.indexOf("*.png") > 0)
        compare(backend.homeUrl, "https://" + backend.organizationDomain
                + "/?qv_product=tindrel&qv_version=1.0&qv_source=app-statusbar")
        verify(backend.redditUrl.indexOf("/reddit/?") > 0)
        verify(backend.facebookUrl.indexOf("/facebook/?") > 0)
        verify(backend.twitterUrl.indexOf("/twitter/?") > 0)
        verify(backend.languageList.indexOf("en") >= 0)
        compare(backend.addingFiles, false)
    }

    function test_thumbUrl_data() {
        return [
            { tag: "blank, hash and question mark", src: "/tmp/a b#c?.jpg", bust: "",
              expected: "image://thumb//tmp/a%20b%23c%3F.jpg" },
            { tag: "cache buster", src: "/tmp/x.png", bust: "12", expected: "image://thumb//tmp/x.png?v=12" },
            { tag: "beyond Latin-1", src: "/tmp/Фото.png", bust: "", expected: "image://thumb//tmp/%D0%A4%D0%BE%D1%82%D0%BE.png" },
            { tag: "empty", src: "", bust: "", expected: "" },
        ]
    }

    function test_thumbUrl(data) {
        compare(backend.thumbUrl(data.src, data.bust), data.expected)
        if (data.bust === "")
            compare(backend.thumbUrl(data.src), data.expected)
    }

    function test_smallInvokables() {
        compare(backend.formatDataSize(1536), "1.5 kB")
        verify(backend.isFormatWriteSupported("png"))
        compare(backend.isFormatWriteSupported("HEIC"), backend.isFormatWriteSupported("heic"))
        verify(backend.keepsSourceWhenBigger("photo.png", false))
        verify(!backend.keepsSourceWhenBigger("photo.png", true))
        compare(backend.languageDisplayName("de"), "Deutsch")
        compare(backend.languageDisplayName(""), "Automatic")
        var info = backend.imageInfo(testData.jpegUrl)
        compare(info.width, 64)
        compare(info.height, 48)
        // Preview and estimate requests are accepted from QML.
        backend.cancelPreview()
        backend.computeEstimateRatio("", 2, 80, 100000, 50)
    }

    function test_presets() {
        var presets = backend.loadPresets()
        compare(presets.length, 5)
        var names = presets.map(function (p) { return p.name })
        compare(names, ["Web", "Email", "Social", "Lossless", "Archive"])
        compare(presets[0].resizeValue, 1920)
        compare(presets[0].optimizationLevel, undefined)
        compare(presets[4].optimizationLevel, 3)
    }

    function test_language() {
        backend.language = "en"
        compare(backend.language, "en")
        backend.language = ""
        compare(backend.language, "")
    }

    function test_addFiles() {
        addingSpy.clear()
        backend.addFiles([testData.folderUrl, testData.pngUrl])
        compare(backend.addingFiles, true)
        tryCompare(backend, "addingFiles", false, waitCeiling)
        compare(addingSpy.count, 2)
        compare(imagesModel.count, testData.folderImageCount + 1)
        imagesModel.removeAll()
        compare(imagesModel.count, 0)
    }

    function test_thumbnailProvider() {
        var image = createTemporaryObject(imageComponent, testCase,
                                          { source: backend.thumbUrl(testData.jpegUrl, "1"), sourceSize: Qt.size(32, 32) })
        tryCompare(image, "status", Image.Ready, waitCeiling)
        verify(image.implicitWidth <= 32)
        verify(image.implicitWidth > image.implicitHeight)
    }

    function test_svgProvider() {
        var image = createTemporaryObject(imageComponent, testCase,
                                          { source: "image://svgimage/svg/test-glyph/" + Qt.rgba(1, 1, 1, 1) })
        tryCompare(image, "status", Image.Ready, waitCeiling)
        compare(image.implicitWidth, 24)
        compare(image.implicitHeight, 16)
    }

    function test_previewProvider() {
        testData.fillPreview()
        var after = createTemporaryObject(imageComponent, testCase,
                                          { source: "image://preview/after?v=1&" + testData.jpegUrl })
        tryCompare(after, "status", Image.Ready, waitCeiling)
        compare(after.implicitWidth, 200)
        compare(after.implicitHeight, 100)
    }

    function test_palette() {
        verify(Qt.colorEqual(appPalette.toolTipBase, appPalette.window))
        verify(Qt.colorEqual(appPalette.error, "#ff6b6b"))
        verify(Qt.colorEqual(appPalette.accent, appPalette.highlight))
        compare(appPalette.theme, "system")
    }
}
