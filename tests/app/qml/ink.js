// What a grabbed image shows: the horizontal extent of the pixels that differ from its background (the colour of
// its top right pixel), so a test can tell a text shown literally ("<b>x</b>", eight glyphs) from its rich rendering
// (one bold glyph) on screen.
.pragma library

function inkedWidth(image, skipBottom) {
    const background = image.pixel(image.width - 1, 0)
    const rows = image.height - (skipBottom || 0)
    let first = -1
    let last = -1
    for (let x = 0; x < image.width; ++x) {
        for (let y = 0; y < rows; ++y) {
            const c = image.pixel(x, y)
            if (Math.abs(c.r - background.r) + Math.abs(c.g - background.g) + Math.abs(c.b - background.b) > 0.25) {
                if (first < 0)
                    first = x
                last = x
                break
            }
        }
    }
    return first < 0 ? 0 : last - first + 1
}

// The ink width of `element` as shown now (its bottom two rows left out, where a hairline may run).
// (A grab renders the window as it is now.)
function shown(testCase, element) {
    return inkedWidth(testCase.grabImage(element), 2)
}

// The ink widths of `text` in the element's font rendered plain and rich, on a dark box made under `parent` by
// `testCase`.
function references(testCase, element, text, parent) {
    const render = format => {
        const box = testCase.createTemporaryQmlObject(
            "import QtQuick; Rectangle { color: '#000000'; Text { x: 10; y: 2; color: '#ffffff' } }", parent)
        const line = box.children[0]
        line.font = element.font
        line.textFormat = format
        line.text = text
        box.width = line.implicitWidth + 20
        box.height = line.implicitHeight + 4
        const width = inkedWidth(testCase.grabImage(box), 0)
        box.destroy()
        return width
    }
    return { plain: render(0), rich: render(1) }  // Text.PlainText, Text.RichText
}

// Whether `element` shows its text literally: its ink is nearer the plain rendering's width than the rich one's.
function literal(testCase, element, reference) {
    const width = shown(testCase, element)
    return Math.abs(width - reference.plain) < Math.abs(width - reference.rich)
}
