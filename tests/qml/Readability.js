.pragma library
.import "qrc:/qml/Orbisk/Estimates.js" as E

// Every text a user can read, as painted: each visible, enabled text item under a scene item,
// measured on a grab of the scene against the colour it stands on. Disabled controls are left
// out, as the contrast rule exempts them.

// Whether the item paints text of its own: a Text (Label) or a text input (a field, a combo box's
// or a spin box's editor), not a control that only carries a text for its content item.
function paintsText(item) {
    return item.textFormat !== undefined && item.lineCount !== undefined
        || item.cursorPosition !== undefined && item.selectByMouse !== undefined
}

// The text items under `item` (itself included) that are painted: visible, not transparent, enabled
// and with some text.
function textsUnder(item, found) {
    found = found || []
    if (!item || !item.visible || item.opacity <= 0)
        return found
    if (paintsText(item) && item.enabled && String(item.text).trim() !== "" && item.width > 0 && item.height > 0)
        found.push(item)
    const children = item.children || []
    for (let i = 0; i < children.length; ++i)
        textsUnder(children[i], found)
    return found
}

// The item's rectangle in `root`'s coordinates, cut to every clipping item above it and to the
// grabbed image; null when nothing of it is shown.
function shownRect(root, item, image) {
    const a = item.mapToItem(root, 0, 0)
    let r = { x0: a.x, y0: a.y, x1: a.x + item.width, y1: a.y + item.height }
    for (let p = item.parent; p && p !== root; p = p.parent) {
        if (!p.clip)
            continue
        const c = p.mapToItem(root, 0, 0)
        r = { x0: Math.max(r.x0, c.x), y0: Math.max(r.y0, c.y),
              x1: Math.min(r.x1, c.x + p.width), y1: Math.min(r.y1, c.y + p.height) }
    }
    r = { x0: Math.max(0, Math.ceil(r.x0)), y0: Math.max(0, Math.ceil(r.y0)),
          x1: Math.min(image.width, Math.floor(r.x1)), y1: Math.min(image.height, Math.floor(r.y1)) }
    return r.x1 - r.x0 >= 2 && r.y1 - r.y0 >= 2 ? r : null
}

// The painted contrast of a text: its most contrasting pixel against the colour most of its
// rectangle shows, which is what it stands on. 0 when nothing of it is shown.
function paintedContrast(image, root, item) {
    const r = shownRect(root, item, image)
    if (!r)
        return 0
    const counts = {}
    const colours = {}
    let background = null
    let most = 0
    for (let y = r.y0; y < r.y1; ++y) {
        for (let x = r.x0; x < r.x1; ++x) {
            const c = image.pixel(x, y)
            const key = String(c)
            const n = (counts[key] || 0) + 1
            counts[key] = n
            colours[key] = c
            if (n > most) {
                most = n
                background = c
            }
        }
    }
    let best = 1
    for (const key in colours)
        best = Math.max(best, E.contrast(colours[key], background))
    return best
}

// The texts under `item` whose painted contrast stays below `minimum`, as "text: ratio" lines.
// `root` is the item grabbed (the whole scene: a grab of an item inside a list is cut at the wrong
// place in Qt 6.4).
function unreadable(image, root, item, minimum) {
    const faults = []
    const texts = textsUnder(item)
    for (let i = 0; i < texts.length; ++i) {
        const c = paintedContrast(image, root, texts[i])
        if (c > 0 && c < minimum)
            faults.push(String(texts[i].text).replace(/\n/g, " ") + ": " + c.toFixed(2))
    }
    return faults
}
