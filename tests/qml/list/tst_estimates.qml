import QtQuick
import QtTest
import "qrc:/qml/Orbisk/Estimates.js" as E

TestCase {
    name: "Estimates"

    function test_resizeScaleFor_data() {
        return [
            { tag: "off", w: 4000, h: 3000, enabled: false, mode: E.ResizeWidth, target: 1000, scale: 1 },
            { tag: "original mode", w: 4000, h: 3000, enabled: true, mode: E.ResizeOriginal, target: 1000, scale: 1 },
            { tag: "no width", w: 0, h: 3000, enabled: true, mode: E.ResizeWidth, target: 1000, scale: 1 },
            { tag: "no height", w: 4000, h: -1, enabled: true, mode: E.ResizeWidth, target: 1000, scale: 1 },
            // The engine resizes nothing for a size that is not above 0.
            { tag: "zero size", w: 4000, h: 3000, enabled: true, mode: E.ResizeWidth, target: 0, scale: 1 },
            { tag: "no stored size", w: 4000, h: 3000, enabled: true, mode: E.ResizeLongSide, target: -1, scale: 1 },
            { tag: "zero percent", w: 4000, h: 3000, enabled: true, mode: E.ResizePercent, target: 0, scale: 1 },
            { tag: "width half", w: 4000, h: 3000, enabled: true, mode: E.ResizeWidth, target: 2000, scale: 0.25 },
            { tag: "width larger", w: 800, h: 600, enabled: true, mode: E.ResizeWidth, target: 2000, scale: 1 },
            { tag: "width equal", w: 2000, h: 600, enabled: true, mode: E.ResizeWidth, target: 2000, scale: 1 },
            { tag: "height", w: 4000, h: 3000, enabled: true, mode: E.ResizeHeight, target: 1500, scale: 0.25 },
            { tag: "short side", w: 4000, h: 2000, enabled: true, mode: E.ResizeShortSide, target: 1000, scale: 0.25 },
            { tag: "short side smaller", w: 4000, h: 900, enabled: true, mode: E.ResizeShortSide, target: 1000, scale: 1 },
            { tag: "long side 1920 on 4K", w: 3840, h: 2160, enabled: true, mode: E.ResizeLongSide, target: 1920, scale: 0.25 },
            { tag: "long side smaller", w: 1280, h: 720, enabled: true, mode: E.ResizeLongSide, target: 1920, scale: 1 },
            { tag: "long side portrait", w: 2160, h: 3840, enabled: true, mode: E.ResizeLongSide, target: 960, scale: 0.0625 },
            { tag: "percent 50", w: 4000, h: 3000, enabled: true, mode: E.ResizePercent, target: 50, scale: 0.25 },
            { tag: "percent 100", w: 4000, h: 3000, enabled: true, mode: E.ResizePercent, target: 100, scale: 1 },
            { tag: "percent 150", w: 4000, h: 3000, enabled: true, mode: E.ResizePercent, target: 150, scale: 1 },
            // Orientation 6, stored 4000 x 3000: displayed 3000 wide.
            { tag: "rotated width", w: 3000, h: 4000, enabled: true, mode: E.ResizeWidth, target: 1000, scale: 1 / 9 },
        ]
    }

    function test_resizeScaleFor(data) {
        fuzzyCompare(E.resizeScaleFor(data.w, data.h, data.enabled, data.mode, data.target), data.scale, 1e-12)
    }

    function test_displayedSize_data() {
        return [
            { tag: "plain", info: { width: 4000, height: 3000 }, w: 4000, h: 3000 },
            { tag: "orientation 3", info: { width: 4000, height: 3000, orientation: 3 }, w: 4000, h: 3000 },
            { tag: "orientation 5", info: { width: 4000, height: 3000, orientation: 5 }, w: 3000, h: 4000 },
            { tag: "orientation 6", info: { width: 4000, height: 3000, orientation: 6 }, w: 3000, h: 4000 },
            { tag: "orientation 8", info: { width: 4000, height: 3000, orientation: 8 }, w: 3000, h: 4000 },
            { tag: "missing", info: {}, w: 0, h: 0 },
            { tag: "undefined", info: undefined, w: 0, h: 0 },
        ]
    }

    function test_displayedSize(data) {
        const s = E.displayedSize(data.info)
        compare(s.width, data.w)
        compare(s.height, data.h)
    }

    // keeps: the cap answer; asked: whether the cap question may be asked.
    function test_estimateSize_data() {
        return [
            { tag: "no size", orig: 0, ratio: 0.5, target: 0, mode: E.ModeAuto, scale: 1, keeps: true, size: 0 },
            { tag: "not computed", orig: 1000, ratio: -1, target: 0, mode: E.ModeAuto, scale: 1, keeps: true, size: 0 },
            { tag: "zero ratio", orig: 1000, ratio: 0, target: 0, mode: E.ModeAuto, scale: 1, keeps: true, size: 0 },
            { tag: "other negative", orig: 1000, ratio: -3, target: 0, mode: E.ModeAuto, scale: 1, keeps: true, size: 0 },
            // TargetSize 200 KB: a 1 MB image at 200 KB, a 100 KB image at 100 KB, resized or not.
            { tag: "target 1MB", orig: 1000000, ratio: -2, target: 200000, mode: E.ModeTargetSize, scale: 1, keeps: false, size: 200000 },
            { tag: "target 100KB", orig: 100000, ratio: -2, target: 200000, mode: E.ModeTargetSize, scale: 1, keeps: false, size: 100000 },
            { tag: "target resized", orig: 1000000, ratio: -2, target: 200000, mode: E.ModeTargetSize, scale: 0.25, keeps: false, size: 200000 },
            // TargetPercent 50 with half the width: half the size, not an eighth.
            { tag: "percent resized", orig: 1000000, ratio: 0.5, target: 0, mode: E.ModeTargetPercent, scale: 0.25, keeps: false, size: 500000 },
            { tag: "auto resized", orig: 1000000, ratio: 0.5, target: 0, mode: E.ModeAuto, scale: 0.25, keeps: false, size: 125000 },
            { tag: "rounded", orig: 1001, ratio: 0.5, target: 0, mode: E.ModeAuto, scale: 1, keeps: false, size: 501 },
            // Same format, no resize: a ratio above 1 is capped at the source size.
            { tag: "capped", orig: 1000, ratio: 1.3, target: 0, mode: E.ModeAuto, scale: 1, keeps: true, size: 1000 },
            // A conversion the engine cannot keep may exceed the source.
            { tag: "conversion grows", orig: 1000, ratio: 1.3, target: 0, mode: E.ModeAuto, scale: 1, keeps: false, size: 1300 },
            { tag: "smaller uncapped", orig: 1000, ratio: 0.3, target: 0, mode: E.ModeAuto, scale: 1, keeps: false, size: 300 },
        ]
    }

    function test_estimateSize(data) {
        let asked = []
        const size = E.estimateSize(data.orig, data.ratio, data.target, data.mode, data.scale,
                                    function (resized) { asked.push(resized); return data.keeps })
        compare(size, data.size)
        for (let i = 0; i < asked.length; ++i)
            compare(asked[i], data.scale < 1)
    }

    // A row's own figure stands as it is: no ratio, scale, target or cap applies to it.
    function test_estimateSizeOwnFigure_data() {
        return [
            { tag: "no ratio", orig: 1000, ratio: -1, mode: E.ModeAuto, scale: 1, own: 777 },
            { tag: "above the source", orig: 1000, ratio: 0.5, mode: E.ModeAuto, scale: 1, own: 1300 },
            { tag: "resized", orig: 1000, ratio: 0.5, mode: E.ModeAuto, scale: 0.25, own: 400 },
            { tag: "no size known", orig: 0, ratio: 0.5, mode: E.ModeAuto, scale: 1, own: 10 },
        ]
    }

    function test_estimateSizeOwnFigure(data) {
        let asked = 0
        compare(E.estimateSize(data.orig, data.ratio, 0, data.mode, data.scale,
                               function () { ++asked; return true }, data.own), data.own)
        compare(asked, 0)
    }

    function test_estimateSizeAsksWithResizeState() {
        let asked = []
        compare(E.estimateSize(1000, 3.0, 0, E.ModeAuto, 0.5, function (resized) { asked.push(resized); return true }), 1000)
        compare(asked, [true])
        asked = []
        compare(E.estimateSize(1000, 2.0, 0, E.ModeAuto, 1, function (resized) { asked.push(resized); return true }), 1000)
        compare(asked, [false])
    }

    function items() {
        return [
            { status: E.Ready, originalSize: 1000000, fileName: "a.jpg", w: 4000, h: 3000 },
            { status: E.Ready, originalSize: 500000, fileName: "b.JPG", w: 1000, h: 800 },
            { status: E.Ready, originalSize: 200000, fileName: "c.png", w: 4000, h: 3000 },
            { status: E.Pending, originalSize: 999, fileName: "d.jpg", w: 10, h: 10 },
            { status: E.Done, originalSize: 888, fileName: "e.jpg", w: 10, h: 10 },
            { status: E.Error, originalSize: 777, fileName: "f.jpg", w: 10, h: 10 },
            { status: E.Compressing, originalSize: 666, fileName: "g.jpg", w: 10, h: 10 },
            null,
        ]
    }

    function sumsFor(ratio, mode, resizeEnabled, keeps, asked) {
        return E.pendingSums(items(), {
            ratio: ratio,
            targetFileSize: 300000,
            compressionMode: mode,
            resizeEnabled: resizeEnabled,
            scaleFor: function (item) { return E.resizeScaleFor(item.w, item.h, true, E.ResizeWidth, 2000) },
            keepsSource: function (fileName, resized) {
                asked.push(E.fileSuffix(fileName) + (resized ? "|r" : ""))
                return keeps
            }
        })
    }

    function test_pendingSums_data() {
        return [
            // a: 0.5 × 1,000,000; b: 0.5 × 500,000; c: 0.5 × 200,000.
            { tag: "plain", ratio: 0.5, mode: E.ModeAuto, resize: false, keeps: true, orig: 1700000, est: 850000, asked: ["jpg", "png"] },
            // a and c are resized to a quarter; b is not.
            { tag: "resized", ratio: 0.5, mode: E.ModeAuto, resize: true, keeps: true, orig: 1700000, est: 125000 + 250000 + 25000, asked: ["jpg|r", "jpg", "png|r"] },
            // Target percent ignores resizing.
            { tag: "percent", ratio: 0.5, mode: E.ModeTargetPercent, resize: true, keeps: true, orig: 1700000, est: 850000, asked: ["jpg", "png"] },
            { tag: "capped", ratio: 1.5, mode: E.ModeAuto, resize: false, keeps: true, orig: 1700000, est: 1700000, asked: ["jpg", "png"] },
            { tag: "uncapped", ratio: 1.5, mode: E.ModeAuto, resize: false, keeps: false, orig: 1700000, est: 2550000, asked: ["jpg", "png"] },
            { tag: "target size", ratio: -2, mode: E.ModeTargetSize, resize: true, keeps: true, orig: 1700000, est: 300000 + 300000 + 200000, asked: [] },
            { tag: "not computed", ratio: -1, mode: E.ModeAuto, resize: false, keeps: true, orig: 0, est: 0, asked: [] },
            { tag: "zero", ratio: 0, mode: E.ModeAuto, resize: false, keeps: true, orig: 0, est: 0, asked: [] },
        ]
    }

    function test_pendingSums(data) {
        let asked = []
        const s = sumsFor(data.ratio, data.mode, data.resize, data.keeps, asked)
        compare(s.readyCount, 3)
        compare(s.pendingCount, 1)
        compare(s.original, data.orig)
        compare(s.estimated, data.est)
        compare(asked, data.asked)
    }

    // Items with their own figures: those count as they are, the ratio answers for the others,
    // and without a ratio the sums appear only when every Ready item has its own figure.
    function test_pendingSumsWithOwnFigures_data() {
        return [
            { tag: "mixed", ratio: 0.5, own: [100, 0, 300], orig: 1700000, est: 100 + 250000 + 300 },
            { tag: "all own, no ratio", ratio: -1, own: [100, 200, 300], orig: 1700000, est: 600 },
            { tag: "one missing, no ratio", ratio: -1, own: [100, 0, 300], orig: 0, est: 0 },
            { tag: "own above the source", ratio: 0.5, own: [2000000, 0, 0], orig: 1700000, est: 2000000 + 250000 + 100000 },
        ]
    }

    function test_pendingSumsWithOwnFigures(data) {
        const list = items()
        for (let i = 0; i < data.own.length; ++i)
            list[i].estimatedSize = data.own[i]
        let asked = []
        const s = E.pendingSums(list, {
            ratio: data.ratio,
            targetFileSize: 300000,
            compressionMode: E.ModeAuto,
            resizeEnabled: false,
            scaleFor: function (item) { return 1 },
            keepsSource: function (fileName, resized) { asked.push(fileName); return true }
        })
        compare(s.readyCount, 3)
        compare(s.original, data.orig)
        compare(s.estimated, data.est)
    }

    // Items the batch is foreseen to fail stand for nothing in the sums and are counted apart;
    // the items the ratio stands for are counted as guessed, while there is a total.
    function test_pendingSumsFailingAndGuessed_data() {
        return [
            { tag: "one failing", ratio: 0.5, own: [100, 0, 300], errors: ["", "too large", ""],
              orig: 1200000, est: 400, guessed: 0, failing: 1 },
            { tag: "failing and guessed", ratio: 0.5, own: [0, 0, 300], errors: ["", "too large", ""],
              orig: 1200000, est: 500000 + 300, guessed: 1, failing: 1 },
            { tag: "all guessed", ratio: 0.5, own: [0, 0, 0], errors: ["", "", ""],
              orig: 1700000, est: 850000, guessed: 3, failing: 0 },
            // No total without a ratio while an item lacks its figure: nothing is guessed.
            { tag: "no ratio", ratio: -1, own: [100, 0, 0], errors: ["", "", "no image"],
              orig: 0, est: 0, guessed: 0, failing: 1 },
            { tag: "failing with a figure", ratio: -1, own: [100, 200, 300], errors: ["", "", "no image"],
              orig: 1500000, est: 300, guessed: 0, failing: 1 },
            { tag: "target size", ratio: -2, own: [0, 0, 0], errors: ["", "metadata", ""],
              orig: 1200000, est: 300000 + 200000, guessed: 2, failing: 1 },
        ]
    }

    function test_pendingSumsFailingAndGuessed(data) {
        const list = items()
        for (let i = 0; i < data.own.length; ++i) {
            list[i].estimatedSize = data.own[i]
            list[i].expectedError = data.errors[i]
        }
        const s = E.pendingSums(list, {
            ratio: data.ratio,
            targetFileSize: 300000,
            compressionMode: data.ratio === -2 ? E.ModeTargetSize : E.ModeAuto,
            resizeEnabled: false,
            scaleFor: function (item) { return 1 },
            keepsSource: function (fileName, resized) { return true }
        })
        compare(s.readyCount, 3)
        compare(s.pendingCount, 1)
        compare(s.original, data.orig)
        compare(s.estimated, data.est)
        compare(s.guessedCount, data.guessed)
        compare(s.failingCount, data.failing)
    }

    // A waiting row's estimate: the error foreseen before its figure, its figure before the mark
    // of one to come; nothing without a size.
    function test_rowEstimate_data() {
        return [
            { tag: "measured", orig: 1000, own: 400, target: false, error: "", kind: "measured",
              text: "~400 B (-60%)", tone: "saving" },
            { tag: "grows", orig: 1000, own: 1400, target: false, error: "", kind: "measured",
              text: "~1400 B (+40%)", tone: "warning" },
            { tag: "same", orig: 1000, own: 1003, target: false, error: "", kind: "measured",
              text: "~1003 B", tone: "same" },
            { tag: "target missed", orig: 1000, own: 400, target: true, error: "", kind: "measured",
              text: "~400 B (-60%) - target not reached", tone: "warning" },
            { tag: "fails", orig: 1000, own: 0, target: false, error: "Cannot read image", kind: "fails",
              text: "Will fail: Cannot read image", tone: "error" },
            { tag: "fails before a figure", orig: 1000, own: 400, target: true, error: "Cannot read image",
              kind: "fails", text: "Will fail: Cannot read image", tone: "error" },
            { tag: "pending", orig: 1000, own: 0, target: false, error: "", kind: "pending",
              text: "estimating...", tone: "pending" },
            { tag: "no size", orig: 0, own: 0, target: false, error: "", kind: "none", text: "", tone: "none" },
        ]
    }

    function test_rowEstimate(data) {
        const e = E.rowEstimate(data.orig, data.own, data.target, data.error)
        compare(e.kind, data.kind)
        compare(E.rowEstimateText(e, e.bytes + " B", data.orig), data.text)
        compare(E.rowEstimateTone(e, data.orig), data.tone)
    }

    function test_formatEta_data() {
        return [
            { tag: "-1", s: -1, text: "" },
            { tag: "0", s: 0, text: "~1 s" },
            { tag: "45", s: 45, text: "~45 s" },
            { tag: "59", s: 59, text: "~59 s" },
            { tag: "60", s: 60, text: "~1 min" },
            { tag: "89", s: 89, text: "~1 min" },
            { tag: "90", s: 90, text: "~2 min" },
            { tag: "3569", s: 3569, text: "~59 min" },
            { tag: "3570", s: 3570, text: "~1 h" },
            { tag: "3600", s: 3600, text: "~1 h" },
            { tag: "4800", s: 4800, text: "~1 h 20 min" },
            { tag: "7169", s: 7169, text: "~1 h 59 min" },
            { tag: "7170", s: 7170, text: "~2 h" },
            { tag: "360000", s: 360000, text: "~100 h" },
        ]
    }

    function test_formatEta(data) {
        compare(E.formatEta(data.s), data.text)
    }

    function test_folderText_data() {
        return [
            { tag: "users", url: "file:///Users/a/b.jpg", text: "/Users/a" },
            { tag: "root file", url: "file:///b.jpg", text: "/" },
            { tag: "encoded", url: "file:///home/me/My%20Pictures/%23one/x.png", text: "/home/me/My Pictures/#one" },
            { tag: "bad escape", url: "file:///tmp/100%/x.png", text: "/tmp/100%" },
            { tag: "no slash", url: "x.png", text: "" },
            { tag: "leading slash only", url: "/x.png", text: "/" },
        ]
    }

    function test_folderText(data) {
        compare(E.folderText(data.url), data.text)
    }

    function test_formats_data() {
        return [
            { tag: "same jpeg", fmt: 0, file: "a.JPEG", estimate: "", preview: "jpg" },
            { tag: "same jfif", fmt: 0, file: "a.jfif", estimate: "", preview: "jpg" },
            { tag: "same heif", fmt: 0, file: "a.heif", estimate: "", preview: "heic" },
            { tag: "same png", fmt: 0, file: "a.b.PNG", estimate: "", preview: "png" },
            { tag: "jpeg", fmt: 1, file: "a.png", estimate: "jpeg", preview: "jpg" },
            { tag: "png", fmt: 2, file: "a.jpg", estimate: "png", preview: "png" },
            { tag: "webp", fmt: 3, file: "a.jpg", estimate: "webp", preview: "webp" },
            { tag: "heic", fmt: 4, file: "a.jpg", estimate: "heic", preview: "heic" },
            { tag: "avif", fmt: 5, file: "a.jpg", estimate: "avif", preview: "avif" },
            { tag: "unknown", fmt: 9, file: "a.webp", estimate: "", preview: "webp" },
        ]
    }

    function test_formats(data) {
        compare(E.estimateFormatName(data.fmt), data.estimate)
        compare(E.previewFormatName(data.fmt, data.file), data.preview)
    }

    function test_texts_data() {
        return [
            { tag: "saving", text: "1 KB", est: 400, orig: 1000, estimate: "~1 KB (-60%)", line: "\n-60.0%" },
            { tag: "within half a percent", text: "1 KB", est: 996, orig: 1000, estimate: "~1 KB", line: "\n-0.4%" },
            { tag: "grows", text: "1 KB", est: 1200, orig: 1000, estimate: "~1 KB (+20%)", line: "\n+20.0%" },
            { tag: "grows a little", text: "1 KB", est: 1004, orig: 1000, estimate: "~1 KB", line: "\n+0.4%" },
            { tag: "more than doubles", text: "1 KB", est: 3250, orig: 1000, estimate: "~1 KB (+225%)", line: "\n+225.0%" },
            { tag: "same size", text: "1 KB", est: 1000, orig: 1000, estimate: "~1 KB", line: "" },
            { tag: "almost all saved", text: "1 KB", est: 3, orig: 1000, estimate: "~1 KB (-99%)", line: "\n-99.7%" },
            { tag: "all but a byte", text: "1 KB", est: 1, orig: 100000, estimate: "~1 KB (-99%)", line: "\n-99.9%" },
            { tag: "a byte less", text: "1 KB", est: 99999, orig: 100000, estimate: "~1 KB", line: "\n-0.1%" },
            { tag: "no original", text: "1 KB", est: 1200, orig: 0, estimate: "~1 KB", line: "" },
            { tag: "no estimate", text: "", est: 0, orig: 1000, estimate: "~ (-100%)", line: "" },
        ]
    }

    function test_texts(data) {
        compare(E.estimateText(data.text, data.est, data.orig), data.estimate)
        compare(E.changeLine(data.est, data.orig), data.line)
    }

    // A share rounded for display never reaches an end it does not reach.
    function test_boundedShare_data() {
        return [
            { tag: "plain", value: 42.26, decimals: 1, text: "42.3" },
            { tag: "plain whole", value: 42.6, decimals: 0, text: "43" },
            { tag: "just below 100", value: 99.96, decimals: 1, text: "99.9" },
            { tag: "just below 100 whole", value: 99.6, decimals: 0, text: "99" },
            { tag: "just above 0", value: 0.04, decimals: 1, text: "0.1" },
            { tag: "just above 0 whole", value: 0.3, decimals: 0, text: "1" },
            { tag: "exactly 100", value: 100, decimals: 1, text: "100.0" },
            { tag: "exactly 0", value: 0, decimals: 1, text: "0.0" },
            { tag: "growth beyond 100", value: 325.44, decimals: 0, text: "325" },
        ]
    }

    function test_boundedShare(data) {
        compare(E.formatShare(data.value, data.decimals), data.text)
    }

    function test_formatChange_data() {
        return [
            { tag: "saving", percent: -42.26, decimals: 1, text: "-42.3%" },
            { tag: "growth", percent: 12.04, decimals: 1, text: "+12.0%" },
            { tag: "saving below 100", percent: -99.7, decimals: 0, text: "-99%" },
            { tag: "tiny growth", percent: 0.01, decimals: 1, text: "+0.1%" },
            { tag: "tiny saving", percent: -0.01, decimals: 1, text: "-0.1%" },
        ]
    }

    function test_formatChange(data) {
        compare(E.formatChange(data.percent, data.decimals), data.text)
    }

    // The signal colours on the backgrounds they are drawn on, light and dark: rows, alternate
    // rows, selected rows and the window.
    function test_readableOn_data() {
        const light = ["#ffffff", "#f7f7f7", "#efefef", "#cfe0fa", "#82badc"]
        const dark = ["#1c1c1e", "#242428", "#28282c", "#115aa5", "#3a3a3c"]
        const colours = { success: "#51cf66", warning: "#f5a623", error: "#ff6b6b", accent: "#308cc6",
                          darkAccent: "#0a84ff", text: "#000000", darkText: "#f0f0f0" }
        const rows = []
        for (const name in colours) {
            for (const bg of light.concat(dark))
                rows.push({ tag: name + " on " + bg, color: colours[name], background: bg })
        }
        return rows
    }

    function test_readableOn(data) {
        const c = Qt.color(data.color)
        const bg = Qt.color(data.background)
        const r = E.readableOn(c, bg)
        verify(E.contrast(r, bg) >= E.readableContrast, data.tag + ": " + r + " " + E.contrast(r, bg).toFixed(2))
        compare(r.a, 1)
        if (E.contrast(c, bg) >= E.readableContrast) {
            // Readable already: left alone.
            verify(Qt.colorEqual(r, c), r + " for " + c)
        } else {
            // Darker on a light background, lighter on a dark one, and no further than needed.
            const darker = E.luminance(r) < E.luminance(c)
            compare(darker, E.luminance(bg) > 0.18, "direction of " + r)
            verify(E.contrast(r, bg) < E.readableContrast + 0.3, "moved too far: " + E.contrast(r, bg))
        }
    }

    // A goal of its own: reached, and not passed by more than needed.
    function test_readableOnToAGoal() {
        const bg = Qt.color("#d0d0d0")
        const r = E.readableOn(Qt.color("#6b6b6b"), bg, 7)
        verify(E.contrast(r, bg) >= 7 && E.contrast(r, bg) < 7.3, E.contrast(r, bg).toFixed(2))
        verify(Qt.colorEqual(E.readableOn(Qt.color("#000000"), bg, 7), Qt.color("#000000")))
    }

    // A dimmed text keeps the look of its opacity where that reads, and is darkened (on a dark
    // background lightened) just enough where it does not.
    function test_dimmedOn_data() {
        return [
            { tag: "faint on white", color: "#000000", opacity: 0.4, background: "#ffffff", kept: false },
            { tag: "faint on the selection", color: "#000000", opacity: 0.6, background: "#82badc", kept: false },
            { tag: "strong on the window", color: "#000000", opacity: 0.7, background: "#efefef", kept: true },
            { tag: "opaque", color: "#000000", opacity: 1, background: "#f7f7f7", kept: true },
            { tag: "faint on dark", color: "#f0f0f0", opacity: 0.4, background: "#1c1c1e", kept: false },
            { tag: "strong on dark", color: "#f0f0f0", opacity: 0.8, background: "#242428", kept: true },
        ]
    }

    function test_dimmedOn(data) {
        const c = Qt.color(data.color)
        const bg = Qt.color(data.background)
        const t = data.opacity
        const faded = Qt.rgba(c.r * t + bg.r * (1 - t), c.g * t + bg.g * (1 - t), c.b * t + bg.b * (1 - t), 1)
        const r = E.dimmedOn(c, t, bg)
        compare(r.a, 1)
        verify(E.contrast(r, bg) >= E.readableContrast, E.contrast(r, bg).toFixed(2))
        compare(Qt.colorEqual(r, faded), data.kept, r + " for " + faded)
        // Never stronger than the text's own colour.
        verify(E.contrast(r, bg) <= E.contrast(c, bg) + 0.001)
    }

    function test_locateSize_data() {
        return [
            { tag: "65", h: 65, size: 20 },
            { tag: "60", h: 60, size: 20 },
            { tag: "59", h: 59, size: 16 },
            { tag: "11", h: 11, size: 0 },
        ]
    }

    function test_locateSize(data) {
        compare(E.locateSize(data.h), data.size)
    }
}
