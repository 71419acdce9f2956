import QtQuick
import Brevantix

// The active segment: looks like a primary button but takes no pointer input and no keyboard focus, and is not
// dimmed for it.
PrimaryButton {
    enabled: false
    dimsWhenDisabled: false
    focusPolicy: Qt.NoFocus
    activeFocusOnTab: false
    hoverEnabled: false
    leftPadding: StudioTheme.segmentPaddingH
    rightPadding: StudioTheme.segmentPaddingH
    topPadding: StudioTheme.segmentPaddingV
    bottomPadding: StudioTheme.segmentPaddingV
}
