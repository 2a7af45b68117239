import QtQuick
import QtTest

// The compiled-in resources resolve at the paths the program and its documents use.
TestCase {
    name: "Resources"

    function test_documents() {
        for (const name of ["main", "SvgImage", "ImageButton", "AppCheckBox", "BeforeAfterView",
                            "AboutDialog", "SettingsDialog"]) {
            const text = harness.readResource(":/qml/Orbisk/" + name + ".qml")
            verify(text.length > 0, name)
        }
        const component = Qt.createComponent("qrc:/qml/Orbisk/SvgImage.qml")
        compare(component.status, Component.Ready, component.errorString())
    }

    function test_presets() {
        const presets = JSON.parse(harness.readResource(":/presets.json"))
        compare(presets.map(p => p.name), ["Web", "Email", "Social", "Lossless", "Archive"])
        const expected = [
            { format: 1, mode: 0, quality: 80, resize: true, resizeMode: 4, resizeValue: 1920 },
            { format: 1, mode: 0, quality: 70, resize: true, resizeMode: 4, resizeValue: 800 },
            { format: 1, mode: 0, quality: 85, resize: true, resizeMode: 4, resizeValue: 1200 },
            { format: 0, mode: 1, quality: 100, resize: false, resizeMode: 4, resizeValue: 1920 },
            { format: 0, mode: 1, quality: 100, resize: false, resizeMode: 4, resizeValue: 1920 },
        ]
        for (let i = 0; i < expected.length; ++i) {
            for (const key in expected[i])
                compare(presets[i][key], expected[i][key], presets[i].name + " " + key)
            compare(presets[i].hasOwnProperty("optimizationLevel"), i === 4, presets[i].name)
        }
        compare(presets[4].optimizationLevel, 3)
    }

    function test_icons_data() {
        return [
            { tag: "add-file", tinted: true }, { tag: "remove", tinted: true },
            { tag: "clear", tinted: true }, { tag: "startall", tinted: true },
            { tag: "preview", tinted: true }, { tag: "locate", tinted: true },
            { tag: "detach", tinted: true }, { tag: "settings_general", tinted: true },
            { tag: "settings_advanced", tinted: true }, { tag: "facebook", tinted: true },
            { tag: "x", tinted: true }, { tag: "reddit", tinted: false },
        ]
    }
    function test_icons(data) {
        const svg = harness.readResource(":/svg/" + data.tag + ".svg")
        verify(svg.indexOf("<svg") >= 0, "missing " + data.tag)
        compare(svg.indexOf("#010203") >= 0, data.tinted)
        compare(harness.imageSize(":/svg/" + data.tag + ".svg"), Qt.size(24, 24))
    }

    function test_linkTiles_data() {
        return ["social-website", "social-reddit", "social-facebook", "social-twitter"].map(t => ({ tag: t }))
    }
    function test_linkTiles(data) {
        compare(harness.imageSize(":/svg/" + data.tag + ".png"), Qt.size(16, 16))
        compare(harness.imageSize(":/svg/" + data.tag + "@2x.png"), Qt.size(32, 32))
    }

    function test_logo() {
        compare(harness.imageSize(":/icons/about_logo.png"), Qt.size(256, 256))
    }
}
