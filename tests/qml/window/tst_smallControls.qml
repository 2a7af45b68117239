import QtQuick
import QtQuick.Controls
import QtTest
import "qrc:/qml/Orbisk"

Item {
    id: root
    width: 400
    height: 300

    Component {
        id: svgImageComponent
        SvgImage {}
    }
    Component {
        id: imageButtonComponent
        ImageButton {
            width: 24
            height: 24
        }
    }
    Component {
        id: checkBoxComponent
        AppCheckBox {
            text: "Keep metadata"
        }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }
    // Like the preset box: a first entry that cannot be chosen.
    Component {
        id: comboComponent
        TextComboBox {
            x: 20
            y: 20
            width: 200
            texts: ["Custom", "Web", "Email", "Social", "Lossless", "Archive"]
            disabledEntries: [0]
            currentIndex: 2
        }
    }

    TestCase {
        name: "SvgImage"
        when: windowShown

        function init() { harness.clearSvgRequests() }

        function test_emptyNameHasNoSourceAndAsksNothing() {
            const image = createTemporaryObject(svgImageComponent, root, { baseColor: "#ececec" })
            compare(image.source.toString(), "")
            wait(50)
            compare(harness.svgRequests.length, 0)
        }

        function test_urlCarriesColourText_data() {
            return [
                { tag: "opaque", color: Qt.rgba(236 / 255, 236 / 255, 236 / 255, 1), text: "#ececec" },
                { tag: "black", color: "black", text: "#000000" },
                { tag: "half transparent", color: Qt.rgba(1, 0, 0, 128 / 255), text: "#80ff0000" },
                { tag: "transparent", color: "transparent", text: "#00000000" },
            ]
        }
        function test_urlCarriesColourText(data) {
            const image = createTemporaryObject(svgImageComponent, root,
                                                { imageName: "svg/remove", baseColor: data.color })
            compare(image.source.toString(), "image://svgimage/svg/remove/" + data.text)
        }

        function test_providerSeesNameAndColour() {
            const image = createTemporaryObject(svgImageComponent, root,
                                                { imageName: "svg/add-file", baseColor: "#ffffff",
                                                  sourceSize: Qt.size(22, 22) })
            tryCompare(image, "status", Image.Ready, waitCeiling)
            compare(harness.svgRequests, ["svg/add-file/#ffffff"])
            compare(image.implicitWidth, 22)
        }
    }

    TestCase {
        name: "ImageButton"
        when: windowShown

        function test_opacityFollowsHoverAndPress() {
            const button = createTemporaryObject(imageButtonComponent, root,
                                                 { x: 100, y: 100, imageName: "svg/remove", baseColor: "#ececec" })
            mouseMove(root, 10, 10)
            compare(button.opacity, 0.6)
            mouseMove(button, 12, 12)
            tryCompare(button, "containsMouse", true, waitCeiling)
            compare(button.opacity, 0.8)
            compare(button.cursorShape, Qt.PointingHandCursor)
            mousePress(button, 12, 12)
            compare(button.opacity, 1.0)
            mouseRelease(button, 12, 12)
            compare(button.opacity, 0.8)
            mouseMove(root, 10, 10)
            tryCompare(button, "containsMouse", false, waitCeiling)
            compare(button.opacity, 0.6)
        }

        function test_leftButtonOnly() {
            const button = createTemporaryObject(imageButtonComponent, root,
                                                 { x: 100, y: 100, imageName: "svg/remove", baseColor: "#ececec" })
            const clicks = createTemporaryObject(spyComponent, root, { target: button, signalName: "clicked" })
            mouseMove(button, 12, 12)
            mousePress(button, 12, 12, Qt.RightButton)
            compare(button.pressed, false)
            compare(button.opacity, 0.8)
            mouseRelease(button, 12, 12, Qt.RightButton)
            compare(clicks.count, 0)
            mouseClick(button, 12, 12, Qt.LeftButton)
            compare(clicks.count, 1)
        }

        function test_iconRenderedAtButtonSize() {
            harness.clearSvgRequests()
            const button = createTemporaryObject(imageButtonComponent, root,
                                                 { width: 20.4, height: 20.4, imageName: "svg/locate", baseColor: "#1e1e1e" })
            const icon = button.children[0]
            compare(icon.sourceSize, Qt.size(20, 20))
            compare(icon.smooth, true)
            tryCompare(icon, "status", Image.Ready, waitCeiling)
            compare(harness.svgRequests, ["svg/locate/#1e1e1e"])
        }
    }

    TestCase {
        name: "TextComboBox"
        when: windowShown

        // keys: pressed in turn on the closed box; index: where it stands then; activated: the
        // entries it announced as chosen.
        function test_noKeyChoosesADisabledEntry_data() {
            return [
                { tag: "digit of its index", keys: ["0"], index: 2, activated: [] },
                { tag: "every digit", keys: ["0", "1", "2", "3", "4", "5", "9"], index: 2, activated: [] },
                { tag: "its initial", keys: ["c"], index: 2, activated: [] },
                { tag: "its initial in upper case", keys: [Qt.Key_C, "C"], index: 2, activated: [] },
                { tag: "initial of a choosable entry", keys: ["w"], index: 1, activated: [1] },
                { tag: "same initial cycles", keys: ["a", "l"], index: 4, activated: [5, 4] },
                { tag: "up, home and page up", keys: [Qt.Key_Up, Qt.Key_Up, Qt.Key_Home, Qt.Key_PageUp], index: 1, activated: [1] },
                { tag: "end then down", keys: [Qt.Key_End, Qt.Key_Down, Qt.Key_PageDown], index: 5, activated: [5] },
            ]
        }

        function test_noKeyChoosesADisabledEntry(data) {
            const box = createTemporaryObject(comboComponent, root)
            const spy = createTemporaryObject(spyComponent, root, { target: box, signalName: "activated" })
            box.forceActiveFocus()
            for (const key of data.keys) {
                keyClick(key)
                verify(box.currentIndex !== 0, "after " + key)
                verify(!box.popup.visible, "after " + key)
            }
            compare(box.currentIndex, data.index)
            compare(box.displayText, box.texts[data.index])
            const announced = []
            for (let i = 0; i < spy.count; ++i)
                announced.push(spy.signalArguments[i][0])
            compare(announced, data.activated)
        }

        // Typed into the open list: the highlight goes only to entries that can be chosen, and
        // Return takes it.
        function test_searchInTheOpenList_data() {
            return [
                { tag: "digit", key: "0", highlighted: 2, chosen: 2 },
                { tag: "disabled initial", key: "c", highlighted: 2, chosen: 2 },
                { tag: "choosable initial", key: "s", highlighted: 3, chosen: 3 },
                { tag: "backwards", key: "w", highlighted: 1, chosen: 1 },
            ]
        }

        function test_searchInTheOpenList(data) {
            const box = createTemporaryObject(comboComponent, root)
            mouseClick(box)
            tryCompare(box.popup, "opened", true, waitCeiling)
            keyClick(data.key)
            compare(box.highlightedIndex, data.highlighted)
            keyClick(Qt.Key_Return)
            tryCompare(box.popup, "visible", false, waitCeiling)
            compare(box.currentIndex, data.chosen)
        }

        // Stepped through the open list from "Web": the highlight never rests on an entry that
        // cannot be chosen, so Return always takes the entry shown highlighted.
        function test_arrowsInTheOpenList_data() {
            return [
                { tag: "up past the first choosable", keys: [Qt.Key_Up, Qt.Key_Up], highlighted: 1 },
                { tag: "home", keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Home], highlighted: 1 },
                { tag: "page up", keys: [Qt.Key_Down, Qt.Key_PageUp], highlighted: 1 },
                { tag: "down then up", keys: [Qt.Key_Down, Qt.Key_Up, Qt.Key_Up], highlighted: 1 },
                { tag: "end", keys: [Qt.Key_End], highlighted: 5 },
                { tag: "down past the last", keys: [Qt.Key_End, Qt.Key_Down], highlighted: 5 },
            ]
        }

        function test_arrowsInTheOpenList(data) {
            const box = createTemporaryObject(comboComponent, root, { currentIndex: 1 })
            mouseClick(box)
            tryCompare(box.popup, "opened", true, waitCeiling)
            for (const key of data.keys) {
                keyClick(key)
                verify(box.entryEnabled(box.highlightedIndex), "after " + key + ": " + box.highlightedIndex)
            }
            compare(box.highlightedIndex, data.highlighted)
            keyClick(Qt.Key_Return)
            tryCompare(box.popup, "visible", false, waitCeiling)
            compare(box.currentIndex, data.highlighted)
        }

        function test_wheelChoosesNothing() {
            const box = createTemporaryObject(comboComponent, root, { currentIndex: 1 })
            const spy = createTemporaryObject(spyComponent, root, { target: box, signalName: "activated" })
            for (const delta of [120, 120, -120, 120])
                mouseWheel(box, 20, 10, 0, delta)
            compare(box.currentIndex, 1)
            compare(spy.count, 0)
        }
    }

    TestCase {
        name: "AppCheckBox"
        when: windowShown

        function cleanup() { harness.setDarkPalette(false) }

        function test_boxFollowsLineHeight() {
            // Searches font sizes for the line heights the rule is stated with.
            const box = createTemporaryObject(checkBoxComponent, root)
            let seen = 0
            for (let px = 6; px <= 40; ++px) {
                box.font.pixelSize = px
                const h = box.fontMetrics.height
                compare(box.boxSize, Math.max(12, Math.round(h * 0.95)), "pixel size " + px)
                compare(box.indicator.width, box.boxSize)
                compare(box.spacing, Math.round(h * 0.5))
                compare(box.contentItem.leftPadding, box.indicator.width + box.spacing)
                compare(box.indicator.x, box.leftPadding)
                compare(box.indicator.y, Math.round(box.topPadding + (box.availableHeight - box.indicator.height) / 2))
                if (Math.round(h) === 10) {
                    compare(box.boxSize, 12)
                    ++seen
                }
                if (Math.round(h) === 16) {
                    compare(box.boxSize, 15)
                    compare(box.contentItem.leftPadding, 15 + 8)
                    ++seen
                }
            }
            compare(seen, 2, "font sizes with line heights of about 10 and 16")
        }

        function test_pointSizedFontKeepsTheBox() {
            const box = createTemporaryObject(checkBoxComponent, root)
            box.font.pointSize = 13
            verify(box.fontMetrics.height > 10)
            compare(box.boxSize, Math.max(12, Math.round(box.fontMetrics.height * 0.95)))
        }

        function test_colours() {
            const box = createTemporaryObject(checkBoxComponent, root, { x: 20, y: 20 })
            compare(box.indicator.color, Qt.color("transparent"))
            compare(box.indicator.border.color, appPalette.text)
            compare(box.indicator.border.width, 1.5)
            compare(box.contentItem.color, appPalette.text)
            mouseMove(box, box.indicator.x + 3, box.height / 2)
            tryCompare(box, "hovered", true, waitCeiling)
            compare(box.indicator.border.color, appPalette.accent)
            mouseMove(root, 390, 290)
            tryCompare(box, "hovered", false, waitCeiling)
            compare(box.indicator.border.color, appPalette.text)
            box.checked = true
            compare(box.indicator.color, appPalette.accent)
            compare(box.indicator.border.color, appPalette.accent)
            compare(box.indicator.radius, Math.max(2, 0.2 * box.indicator.height))
        }

        function test_partiallyCheckedCountsAsOn() {
            const box = createTemporaryObject(checkBoxComponent, root, { tristate: true })
            box.checkState = Qt.PartiallyChecked
            compare(box.indicator.color, appPalette.accent)
            verify(box.indicator.children[0].visible)
        }

        function test_disabledIsDimmedAndFixed() {
            const box = createTemporaryObject(checkBoxComponent, root, { x: 20, y: 20, enabled: false })
            compare(box.indicator.opacity, 0.45)
            compare(box.contentItem.opacity, 0.45)
            mouseClick(box)
            compare(box.checked, false)
            box.enabled = true
            compare(box.indicator.opacity, 1.0)
            mouseClick(box)
            compare(box.checked, true)
        }

        function test_toggledWritesBack() {
            let value = false
            const box = createTemporaryObject(checkBoxComponent, root, { x: 20, y: 20 })
            box.toggled.connect(() => { value = box.checked })
            mouseClick(box)
            compare(value, true)
        }

        // A pixel on the tick's stroke near (0.43 w, 0.70 h), read from the whole scene.
        function tickColour(box) {
            const image = grabImage(root)
            const p = box.indicator.mapToItem(root, 0.43 * box.indicator.width, 0.68 * box.indicator.height)
            return image.pixel(Math.round(p.x), Math.round(p.y))
        }

        function test_themeSwitchRecolours() {
            const box = createTemporaryObject(checkBoxComponent, root, { x: 20, y: 20, checked: true })
            box.font.pixelSize = 30
            waitForRendering(box)
            const light = tickColour(box)
            verify(Qt.colorEqual(light, appPalette.highlightedText), "light tick " + light)
            harness.setDarkPalette(true)
            compare(box.indicator.color, appPalette.accent)
            compare(box.contentItem.color, appPalette.text)
            box.checked = false
            compare(box.indicator.border.color, appPalette.text)
            box.checked = true
            waitForRendering(box)
            tryVerify(() => Qt.colorEqual(tickColour(box), appPalette.highlightedText), waitCeiling,
                      "the tick is repainted in the dark palette's highlighted text colour")
        }
    }
}
