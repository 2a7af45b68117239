import QtQuick

// A resource icon tinted by the "svgimage" provider: the provider paints the placeholder colour
// of the SVG in the inverse of baseColor, the colour of the surface the icon stands on.
Image {
    id: svgImage

    // Resource path without ".svg", relative to the resource root, e.g. "svg/settings_general".
    property string imageName
    property color baseColor

    // "#rrggbb", or "#aarrggbb" when the colour is not opaque.
    function colorText(c) {
        function hex(v) {
            const s = Math.round(v * 255).toString(16)
            return s.length < 2 ? "0" + s : s
        }
        const rgb = hex(c.r) + hex(c.g) + hex(c.b)
        return "#" + (c.a < 1 ? hex(c.a) + rgb : rgb)
    }

    source: imageName === "" ? "" : "image://svgimage/" + imageName + "/" + colorText(baseColor)
}
