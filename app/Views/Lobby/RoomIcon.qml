import QtQuick
import Brevantix

// The room views' glyphs by name (24 × 24 path data): "check" (a filled circle with a check mark cut out),
// "coffee" (a cup on a saucer), "triangle" (pointing up) and "refresh" (a circular arrow, stroked).
ShapeIcon {
    id: icon
    property string name
    property color color: Colors.brushTextPrimary

    readonly property var glyphs: ({
        check: "M12 2a10 10 0 1 0 0 20a10 10 0 0 0 0-20zM10.5 16.6l-4.6-4.6 1.4-1.4 3.2 3.2 6.2-6.2 1.4 1.4z",
        coffee: "M3 7h13v6a5 5 0 0 1-5 5H8a5 5 0 0 1-5-5zM16 8.5h1.5a3 3 0 0 1 0 6H16v-2h1.5a1 1 0 0 0 0-2H16z"
                + "M2 19.5h16v2H2z",
        triangle: "M12 3L22.5 21H1.5z",
        refresh: "M20 12a8 8 0 1 1-2.34-5.66M20 3.5v5h-5"
    })

    path: glyphs[name] !== undefined ? glyphs[name] : ""
    fillColor: name === "refresh" ? "transparent" : color
    strokeColor: color
    strokeWidth: name === "refresh" ? 2.5 : 0
}
