import QtQuick
import Brevantix

// A 28 × 28 close button: red under the pointer, with the glyph in the window's base colour.
IconButton {
    fillHover: StudioTheme.closeHover
    fillPressed: StudioTheme.closePressed
    foregroundHover: Colors.brushBase
}
