.pragma library

// Pure computations of the image list, the preview and the status bar: size estimates, resize
// scales and the texts built from them. Nothing here reads a model or a setting; callers pass
// the values in, so every rule can be checked with a table.

// ImageSettings::Status
var Ready = 0
var Pending = 1
var Compressing = 2
var Done = 3
var Error = 4

// CompressionSettings::CompressionMode
var ModeAuto = 0
var ModeLossless = 1
var ModeTargetSize = 2
var ModeTargetPercent = 3
var ModeSmartLossy = 4

// Ratio sentinels of the queue estimate.
var RatioNotComputed = -1
var RatioTargetSize = -2

// ResizeSettings::Mode
var ResizeOriginal = 0
var ResizeWidth = 1
var ResizeHeight = 2
var ResizeShortSide = 3
var ResizeLongSide = 4
var ResizePercent = 5

// The lower-case text after the last "." of a file name; empty without a dot.
function fileSuffix(fileName) {
    var name = fileName ? String(fileName) : ""
    var dot = name.lastIndexOf(".")
    return dot < 0 ? "" : name.substring(dot + 1).toLowerCase()
}

// A suffix or format name in its canonical form: "jpeg" and "jfif" are "jpg", "heif" and "hif"
// are "heic".
function normalizeFormat(name) {
    var f = String(name).toLowerCase()
    if (f === "jpeg" || f === "jfif")
        return "jpg"
    if (f === "heif" || f === "hif")
        return "heic"
    return f
}

// The format the controller's ratio estimate takes for an output format setting; empty for
// SameAsSource, so that the controller reads the container from the sampled file.
function estimateFormatName(outputFormat) {
    var names = ["", "jpeg", "png", "webp", "heic", "avif"]
    return outputFormat >= 1 && outputFormat <= 5 ? names[outputFormat] : ""
}

// The format a preview of fileName is encoded in; SameAsSource (and anything unknown) takes the
// file's own suffix.
function previewFormatName(outputFormat, fileName) {
    var names = ["", "jpg", "png", "webp", "heic", "avif"]
    if (outputFormat >= 1 && outputFormat <= 5)
        return names[outputFormat]
    return normalizeFormat(fileSuffix(fileName))
}

// Width and height of an image information map as the image is displayed: orientations 5 to 8
// swap the sides, and the engine resizes the upright picture. Missing values are 0.
function displayedSize(info) {
    var w = info && info.width > 0 ? Number(info.width) : 0
    var h = info && info.height > 0 ? Number(info.height) : 0
    var orientation = info && info.orientation ? Number(info.orientation) : 1
    return orientation >= 5 ? { width: h, height: w } : { width: w, height: h }
}

// The ratio of pixel counts that the engine's resizing gives an image of this displayed size;
// never above 1, since the engine never enlarges. target is the size stored for the mode.
function resizeScaleFor(w, h, enabled, mode, target) {
    // Like the engine, a mode without a positive size resizes nothing.
    if (!enabled || !(w > 0) || !(h > 0) || !(target > 0))
        return 1.0
    var nw = w
    var nh = h
    switch (mode) {
    case ResizeWidth:
        if (target < w) {
            nw = target
            nh = h * target / w
        }
        break
    case ResizeHeight:
        if (target < h) {
            nh = target
            nw = w * target / h
        }
        break
    case ResizeShortSide:
        var shortSide = Math.min(w, h)
        if (target < shortSide) {
            nw = w * target / shortSide
            nh = h * target / shortSide
        }
        break
    case ResizeLongSide:
        var longSide = Math.max(w, h)
        if (target < longSide) {
            nw = w * target / longSide
            nh = h * target / longSide
        }
        break
    case ResizePercent:
        if (target < 100) {
            nw = w * target / 100
            nh = h * target / 100
        }
        break
    default:
        return 1.0
    }
    return Math.min(1.0, (nw * nh) / (w * h))
}

// Whether a ratio gives an estimate at all: above 0, or the target-size sentinel.
function ratioUsable(ratio) {
    return ratio > 0 || ratio === RatioTargetSize
}

// One row's expected output size in bytes, 0 for none: its own figure (measured on the file
// under the current settings) when it has one, else the ratio's. keepsSource(resized) answers
// whether the engine would swap a bigger result for the source bytes; it is asked only when needed.
function estimateSize(originalSize, ratio, targetFileSize, compressionMode, scale, keepsSource, own) {
    if (own > 0)
        return Number(own)
    if (!(originalSize > 0) || !ratioUsable(ratio))
        return 0
    // A byte target does not change with resizing; nothing encoded yet, the source is the bound.
    if (ratio === RatioTargetSize)
        return Math.min(targetFileSize, originalSize)
    // A percentage of the source file aims at that size whatever the resizing.
    var estimated = Math.round(originalSize * ratio * (compressionMode === ModeTargetPercent ? 1.0 : scale))
    if (estimated > originalSize && keepsSource(scale < 1.0))
        return originalSize
    return estimated
}

// What a waiting row shows of its estimate, from its own figure (own, 0 while it has none) and the
// error the batch is foreseen to end it with. kind: "fails" (the error), "measured" (bytes, and
// whether they miss the target), "pending" (its figure is still to come), "none" (no size known).
function rowEstimate(originalSize, own, missesTarget, expectedError) {
    if (expectedError)
        return { kind: "fails", bytes: 0, missesTarget: false, error: String(expectedError) }
    if (own > 0)
        return { kind: "measured", bytes: Number(own), missesTarget: !!missesTarget, error: "" }
    return { kind: originalSize > 0 ? "pending" : "none", bytes: 0, missesTarget: false, error: "" }
}

// The text of a row's estimate: "~size (-n%)" for its figure, followed by "target not reached"
// above the target; a mark while its figure is to come; the error foreseen. sizeText is the
// figure as the window writes sizes.
function rowEstimateText(estimate, sizeText, originalSize) {
    switch (estimate.kind) {
    case "fails":
        return qsTranslate("ImageList", "Will fail: %1").arg(estimate.error)
    case "pending":
        return qsTranslate("ImageList", "estimating...")
    case "measured":
        var text = estimateText(sizeText, estimate.bytes, originalSize)
        return estimate.missesTarget ? text + " - " + qsTranslate("ImageList", "target not reached") : text
    }
    return ""
}

// How a row's estimate reads: "error" (it will fail), "warning" (it grows or misses the target),
// "saving", "same" (within half a percent of the source), "pending" or "none".
function rowEstimateTone(estimate, originalSize) {
    if (estimate.kind === "fails")
        return "error"
    if (estimate.kind !== "measured")
        return estimate.kind
    if (estimate.missesTarget)
        return "warning"
    var change = changePercent(estimate.bytes, originalSize)
    return change > 0.5 ? "warning" : change < -0.5 ? "saving" : "same"
}

// The status bar's counts and sums over every item, in one pass. options: ratio,
// targetFileSize, compressionMode, resizeEnabled, scaleFor(item) (the item's resize scale) and
// keepsSource(fileName, resized), asked once per suffix and resize state. An item's own figure
// (estimatedSize) stands for it where it has one, the ratio for the others, which guessedCount
// counts; the sums stay 0 while an item has neither. An item the batch is foreseen to fail
// (expectedError) counts in failingCount and stands for nothing.
function pendingSums(items, options) {
    var result = { readyCount: 0, pendingCount: 0, original: 0, estimated: 0, guessedCount: 0, failingCount: 0 }
    var ratio = options.ratio
    var targetSize = ratio === RatioTargetSize
    var resizeOn = options.resizeEnabled && options.compressionMode !== ModeTargetPercent
    var answers = {}
    var complete = true
    for (var i = 0; i < items.length; ++i) {
        var item = items[i]
        if (!item)
            continue
        if (item.status === Pending) {
            ++result.pendingCount
            continue
        }
        if (item.status !== Ready)
            continue
        ++result.readyCount
        if (item.expectedError) {
            ++result.failingCount
            continue
        }
        var orig = Number(item.originalSize)
        var own = Number(item.estimatedSize)
        if (own > 0) {
            result.original += orig
            result.estimated += own
            continue
        }
        if (!ratioUsable(ratio)) {
            complete = false
            continue
        }
        result.original += orig
        ++result.guessedCount
        if (targetSize) {
            result.estimated += Math.min(options.targetFileSize, orig)
            continue
        }
        var scale = resizeOn ? options.scaleFor(item) : 1.0
        var key = fileSuffix(item.fileName) + (scale < 1.0 ? "|r" : "")
        if (!(key in answers))
            answers[key] = options.keepsSource(item.fileName || "", scale < 1.0)
        var est = Math.round(orig * ratio * scale)
        result.estimated += answers[key] ? Math.min(est, orig) : est
    }
    if (!complete) {
        result.original = 0
        result.estimated = 0
        result.guessedCount = 0
    }
    return result
}

// 100 × (1 − part / whole), 0 when whole is not positive.
function savingsPercent(part, whole) {
    return whole > 0 ? 100 * (1 - part / whole) : 0
}

// The compact time left of a batch: empty without an estimate. Whole minutes are rounded first,
// so an hour boundary never reads "~60 min" or "~1 h 60 min".
function formatEta(seconds) {
    if (seconds < 0)
        return ""
    if (seconds < 60)
        return qsTranslate("StatusBar", "~%1 s").arg(Math.max(Math.round(seconds), 1))
    var m = Math.floor(seconds / 60 + 0.5)
    if (m < 60)
        return qsTranslate("StatusBar", "~%1 min").arg(m)
    if (m % 60 === 0)
        return qsTranslate("StatusBar", "~%1 h").arg(m / 60)
    return qsTranslate("StatusBar", "~%1 h %2 min").arg(Math.floor(m / 60)).arg(m % 60)
}

// A number with a fixed count of decimals in the interface language's format ("81.6", "81,6").
function formatNumber(value, decimals) {
    return Number(value).toLocaleString(Qt.locale(), 'f', decimals)
}

// A percentage in the interface language's format ("81.6%", "81,6 %").
function formatPercent(value, decimals) {
    return qsTranslate("Estimates", "%1%").arg(formatNumber(value, decimals))
}

// A share rounded to `decimals` places that never reads as an end it does not reach: 99.96 %
// stays below 100 % and 0.04 % above 0 %.
function boundedShare(value, decimals) {
    var step = Math.pow(10, -decimals)
    var rounded = Math.round(value / step) * step
    if (value > 0 && value < 100)
        return Math.min(Math.max(rounded, step), 100 - step)
    return rounded
}

// boundedShare as text in the interface language's number format ("99.9", "99,9").
function formatShare(value, decimals) {
    return formatNumber(boundedShare(value, decimals), decimals)
}

// How much part differs from whole, in percent of whole: negative for a saving, positive for
// growth, 0 when whole is not positive.
function changePercent(part, whole) {
    return whole > 0 ? 100 * (part / whole - 1) : 0
}

// A signed change as text: "-12%" for a saving, "+5%" for growth.
function formatChange(percent, decimals) {
    return (percent < 0 ? "-" : "+") + formatPercent(boundedShare(Math.abs(percent), decimals), decimals)
}

// The "~size (-n%)" text of a row's estimate, "(+n%)" when the output will grow; the
// percentage only beyond 0.5 %.
function estimateText(estimatedText, estimatedBytes, originalSize) {
    var change = changePercent(estimatedBytes, originalSize)
    return "~" + estimatedText + (Math.abs(change) > 0.5 ? " (" + formatChange(change, 0) + ")" : "")
}

// The folder of a source URL for display: without a leading "file://", cut before the last "/",
// percent-decoded; a file in the root is in "/"; empty when no "/" is in the text.
function folderText(url) {
    var text = String(url)
    if (text.indexOf("file:///") === 0)
        text = text.substring(7)
    var slash = text.lastIndexOf("/")
    if (slash < 0)
        return ""
    var folder = slash === 0 ? "/" : text.substring(0, slash)
    try {
        return decodeURIComponent(folder)
    } catch (e) {
        return folder
    }
}

// A third of the row height rounded down to a multiple of 4.
function locateSize(rowHeight) {
    var third = Math.floor(rowHeight / 3)
    return third - third % 4
}

// The "-p%" line of a label, "+p%" when part is larger, or empty when the two are equal.
function changeLine(part, whole) {
    if (!(part > 0) || !(whole > 0) || part === whole)
        return ""
    return "\n" + formatChange(changePercent(part, whole), 1)
}

// WCAG relative luminance of a colour.
function luminance(c) {
    function lin(v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
}

// WCAG contrast ratio of two colours, 1 to 21.
function contrast(a, b) {
    var la = luminance(a)
    var lb = luminance(b)
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
}

// The contrast a text colour is given on its background: 4.5:1 as painted, which the antialiased
// glyphs of a small font reach only from about 5.5:1 of their colour.
var readableContrast = 5.5

// The colour, moved toward black or white (whichever the background contrasts with more) just far
// enough to reach `goal` (readableContrast when not given) on the background; unchanged when it
// already does. Opaque.
function readableOn(color, background, goal) {
    var wanted = goal > 0 ? goal : readableContrast
    var c = Qt.rgba(color.r, color.g, color.b, 1)
    var bg = Qt.rgba(background.r, background.g, background.b, 1)
    if (contrast(c, bg) >= wanted)
        return c
    var toward = contrast(Qt.rgba(0, 0, 0, 1), bg) >= contrast(Qt.rgba(1, 1, 1, 1), bg) ? 0 : 1
    function mixed(t) {
        return Qt.rgba(c.r + (toward - c.r) * t, c.g + (toward - c.g) * t, c.b + (toward - c.b) * t, 1)
    }
    // Contrast grows steadily along the mix: the least mix that reaches the goal.
    var lo = 0
    var hi = 1
    for (var i = 0; i < 16; ++i) {
        var mid = (lo + hi) / 2
        if (contrast(mixed(mid), bg) >= wanted)
            hi = mid
        else
            lo = mid
    }
    return mixed(hi)
}

// A secondary text's colour: `color` as it looks at `opacity` over the background, moved just far
// enough to stay readable there (readableOn). The dimmed look stays where the background leaves
// room for it. Opaque.
function dimmedOn(color, opacity, background) {
    var t = Math.max(0, Math.min(1, opacity))
    var faded = Qt.rgba(color.r * t + background.r * (1 - t), color.g * t + background.g * (1 - t),
                        color.b * t + background.b * (1 - t), 1)
    return readableOn(faded, background)
}
