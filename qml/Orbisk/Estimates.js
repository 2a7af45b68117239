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

// One row's expected output size in bytes, 0 for none. keepsSource(resized) answers whether the
// engine would swap a bigger result for the source bytes; it is asked only when needed.
function estimateSize(originalSize, ratio, targetFileSize, compressionMode, scale, keepsSource) {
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

// The status bar's counts and sums over every item, in one pass. options: ratio,
// targetFileSize, compressionMode, resizeEnabled, scaleFor(item) (the item's resize scale) and
// keepsSource(fileName, resized), asked once per suffix and resize state.
function pendingSums(items, options) {
    var result = { readyCount: 0, pendingCount: 0, original: 0, estimated: 0 }
    var ratio = options.ratio
    var targetSize = ratio === RatioTargetSize
    var resizeOn = options.resizeEnabled && options.compressionMode !== ModeTargetPercent
    var answers = {}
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
        if (!ratioUsable(ratio))
            continue
        var orig = Number(item.originalSize)
        result.original += orig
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

// The "~size (-n%)" text of a row's estimate; the percentage only above 0.5 %.
function estimateText(estimatedText, estimatedBytes, originalSize) {
    var savings = savingsPercent(estimatedBytes, originalSize)
    return "~" + estimatedText + (savings > 0.5 ? " (-" + formatPercent(savings, 0) + ")" : "")
}

// The folder of a source URL for display: without a leading "file:///", cut before the last "/",
// percent-decoded; empty when no "/" follows the first character.
function folderText(url) {
    var text = String(url)
    if (text.indexOf("file:///") === 0)
        text = text.substring(8)
    var slash = text.lastIndexOf("/")
    if (slash < 1)
        return ""
    var folder = text.substring(0, slash)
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

// The "-p%" line of a label, or empty when there is no positive saving.
function savingsLine(part, whole) {
    if (!(part > 0) || !(whole > 0))
        return ""
    var p = savingsPercent(part, whole)
    return p > 0 ? "\n-" + formatPercent(p, 1) : ""
}
