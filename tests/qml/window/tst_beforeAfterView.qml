import QtQuick
import QtTest
import "qrc:/qml/Orbisk"
import "../Readability.js" as Readability

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: viewComponent
        BeforeAfterView {}
    }

    TestCase {
        name: "BeforeAfterView"
        when: windowShown

        function imageUrl(name, w, h, tint) {
            return "file://" + harness.writeImage(name, w, h, tint || "#3a7bd5")
        }

        // A view whose before and after images are both w × h pixels.
        function makeView(viewW, viewH, imgW, imgH) {
            const view = createTemporaryObject(viewComponent, root, {
                width: viewW, height: viewH,
                beforeSource: imageUrl("before_" + imgW + "x" + imgH + ".png", imgW, imgH),
                afterSource: imageUrl("after_" + imgW + "x" + imgH + ".png", imgW, imgH, "#d53a7b")
            })
            tryCompare(findChild(view, "beforeImage"), "status", Image.Ready, waitCeiling)
            tryCompare(findChild(view, "afterImage"), "status", Image.Ready, waitCeiling)
            return view
        }

        function handleCentre(view) {
            const handle = findChild(view, "handle")
            return { item: handle, x: handle.width / 2, y: handle.height / 2 }
        }

        function test_defaults() {
            const view = createTemporaryObject(viewComponent, root)
            compare(view.splitPos, 0.5)
            compare(view.beforeLabel, "Original")
            compare(view.afterLabel, "Compressed")
            compare(view.clip, true)
            compare(view.baseUnit, Math.max(Math.round(Qt.application.font.pixelSize), 1))
        }

        function test_hiddenWithoutBothSources_data() {
            return [
                { tag: "both empty", before: "", after: "", visible: false },
                { tag: "no after", before: "image://x/a", after: "", visible: false },
                { tag: "no before", before: "", after: "image://x/b", visible: false },
                { tag: "both", before: "image://x/a", after: "image://x/b", visible: true },
            ]
        }
        function test_hiddenWithoutBothSources(data) {
            const view = createTemporaryObject(viewComponent, root,
                                               { beforeSource: data.before, afterSource: data.after })
            compare(view.visible, data.visible)
        }

        function test_seamOnWholePixels() {
            // 301 pixels painted, starting at x = 10: the seam at round(160.5) = 161.
            const view = makeView(321, 200, 301, 200)
            compare(view.imgW, 301)
            compare(view.imgX, 10)
            compare(view.splitX, 161)
            const divider = findChild(view, "divider")
            compare(divider.x, 160)
            compare(divider.width, 2)
            const handle = findChild(view, "handle")
            compare(handle.x, Math.round(161 - handle.width / 2))
            compare(handle.width, view.u(2.5))
            compare(handle.x % 1, 0)
            compare(handle.y % 1, 0)
            const clip = findChild(view, "afterClip")
            compare(clip.x, 161)
            compare(clip.width, 321 - 161)
            compare(findChild(view, "afterImage").x, -161)
        }

        function test_dragMovesSeamOneToOne() {
            const view = makeView(300, 200, 300, 200)
            compare(view.imgW, 300)
            // In the view's coordinates: the handle moves with the seam.
            const h = handleCentre(view)
            const p = h.item.mapToItem(view, h.x, h.y)
            const startSplitX = view.splitX
            mousePress(view, p.x, p.y)
            mouseMove(view, p.x + 10, p.y)
            mouseMove(view, p.x + 30, p.y)
            mouseRelease(view, p.x + 30, p.y)
            fuzzyCompare(view.splitPos, 0.6, 1e-9)
            compare(view.splitX, startSplitX + 30)
            // Released: the value stays.
            mouseMove(view, 10, 10)
            fuzzyCompare(view.splitPos, 0.6, 1e-9)
        }

        function test_dragStopsAtPictureEdges_data() {
            return [
                { tag: "past the right edge", dx: 400, expected: 1 },
                { tag: "past the left edge", dx: -400, expected: 0 },
            ]
        }
        function test_dragStopsAtPictureEdges(data) {
            const view = makeView(300, 200, 300, 200)
            const h = handleCentre(view)
            const p = h.item.mapToItem(view, h.x, h.y)
            mousePress(view, p.x, p.y)
            mouseMove(view, p.x + data.dx / 2, p.y)
            mouseMove(view, p.x + data.dx, p.y)
            compare(view.splitPos, data.expected)
            mouseRelease(view, p.x + data.dx, p.y)
            compare(view.splitPos, data.expected)
        }

        function test_pressJustOutsideCircleGrabs() {
            const view = makeView(300, 200, 300, 200)
            const handle = findChild(view, "handle")
            const area = findChild(view, "handleArea")
            // Half a base unit right of the circle's edge, on its centre line.
            const x = handle.width + view.baseUnit / 2
            const y = handle.height / 2
            const p = handle.mapToItem(view, x, y)
            mousePress(view, p.x, p.y)
            verify(area.pressed)
            mouseMove(view, p.x - 30, p.y)
            mouseRelease(view, p.x - 30, p.y)
            fuzzyCompare(view.splitPos, 0.4, 1e-9)
            // Beyond the base unit margin nothing grabs.
            mousePress(handle, handle.width + view.baseUnit + 3, y)
            verify(!area.pressed)
            mouseRelease(handle, handle.width + view.baseUnit + 3, y)
        }

        function test_clicksElsewhereDoNotMoveSeam() {
            const view = makeView(300, 200, 300, 200)
            mouseClick(view, 40, 100)
            mousePress(view, 40, 100)
            mouseMove(view, 80, 100)
            mouseRelease(view, 80, 100)
            compare(view.splitPos, 0.5)
        }

        function test_beforeImageNotLoadedYet() {
            const view = createTemporaryObject(viewComponent, root, {
                width: 300, height: 200, beforeSource: "file:///nonexistent/none.png",
                afterSource: "file:///nonexistent/none2.png" })
            compare(view.imgW, 0)
            compare(view.splitX, 150)
            compare(findChild(view, "divider").height, 0)
            const h = handleCentre(view)
            mousePress(h.item, h.x, h.y)
            mouseMove(h.item, h.x + 50, h.y)
            mouseRelease(h.item, h.x + 50, h.y)
            compare(view.splitPos, 0.5)
        }

        function test_letterboxedPicture() {
            // A portrait picture in a wide view: painted 150 × 300 at x = 225.
            const view = makeView(600, 300, 100, 200)
            compare(view.imgW, 150)
            compare(view.imgH, 300)
            compare(view.imgX, 225)
            compare(view.imgY, 0)
            compare(view.splitX, 300)
            const divider = findChild(view, "divider")
            compare(divider.y, 0)
            compare(divider.height, 300)
            // A landscape picture in a tall view: the divider spans only the painted height.
            const tall = makeView(200, 400, 200, 100)
            compare(tall.imgY, 150)
            compare(findChild(tall, "divider").y, 150)
            compare(findChild(tall, "divider").height, 100)
            const handle = findChild(tall, "handle")
            compare(handle.y, Math.round(150 + 50 - handle.height / 2))
            // Badges stay in the view's corners, not the picture's.
            const before = findChild(tall, "beforeBadge")
            const after = findChild(tall, "afterBadge")
            compare(before.x, tall.u(0.5))
            compare(before.y, tall.u(0.5))
            compare(after.x, Math.round(tall.width - tall.u(0.5) - after.width))
            compare(after.y, tall.u(0.5))
            compare(after.x % 1, 0)
        }

        function test_twoLineAfterLabelRightAligned() {
            const view = makeView(400, 300, 400, 300)
            view.afterLabel = "Compressed 1.2 MB\n-42.0%"
            const badge = findChild(view, "afterBadge")
            compare(badge.horizontalAlignment, Text.AlignRight)
            compare(badge.lineCount, 2)
            compare(badge.x, Math.round(view.width - view.u(0.5) - badge.width))
            verify(Math.abs(badge.x + badge.width - (view.width - view.u(0.5))) <= 0.5)
            compare(badge.color, Qt.color("white"))
            compare(badge.padding, view.u(0.3))
        }

        // The labels stay readable over the brightest picture.
        function test_labelsReadableOverAWhitePicture() {
            const white = "file://" + harness.writeFile("white.svg", '<svg xmlns="http://www.w3.org/2000/svg" '
                + 'width="600" height="400"><rect width="600" height="400" fill="#ffffff"/></svg>')
            const view = createTemporaryObject(viewComponent, root, {
                width: 600, height: 400, beforeSource: white, afterSource: white,
                beforeLabel: "Original 642.7 kB", afterLabel: "Preview ~312.8 kB\n-51.3%",
                noticeText: "Already compressed - showing the actual result"
            })
            tryCompare(findChild(view, "afterImage"), "status", Image.Ready, waitCeiling)
            waitForRendering(view)
            // The three labels and the arrows on the seam.
            compare(Readability.textsUnder(view).length, 4)
            compare(Readability.unreadable(grabImage(root), root, view, 4.5), [])
        }

        function test_noticeBanner() {
            const view = makeView(400, 300, 400, 300)
            const banner = findChild(view, "noticeBanner")
            verify(!banner.visible)
            view.noticeText = "Already compressed - showing the actual result"
            verify(banner.visible)
            compare(banner.x, Math.round((view.width - banner.width) / 2))
            compare(banner.x % 1, 0)
            fuzzyCompare(banner.x + banner.width / 2, view.width / 2, 0.5)
            compare(banner.y + banner.height, view.height - view.u(0.6))
            view.noticeText = ""
            verify(!banner.visible)
        }

        function test_splitKeptWhenSourcesChange() {
            const view = makeView(300, 200, 300, 200)
            view.splitPos = 0.25
            view.afterSource = imageUrl("after_other.png", 300, 200, "#7bd53a")
            compare(view.splitPos, 0.25)
        }
    }
}
