import QtQuick
import Brevantix

// An inactive segment of a segmented switch: a ghost button without a visible frame.
GhostButton {
    borderColor: StudioTheme.transparent
    borderHover: StudioTheme.transparent
    borderWidth: 0
    leftPadding: StudioTheme.segmentPaddingH
    rightPadding: StudioTheme.segmentPaddingH
    topPadding: StudioTheme.segmentPaddingV
    bottomPadding: StudioTheme.segmentPaddingV
}
