pragma Singleton
import QtQuick

// The control themes' constants: sizes, radii, paddings, durations and the fixed tints that do not follow the
// palette. Colours that follow the palette come from Colors.
QtObject {
    // Codes and paths: the first of these fixed-width families that is installed, else the desktop's fixed font.
    readonly property string codeFontFamily: {
        const installed = Qt.fontFamilies()
        for (const family of ["Cascadia Code", "Consolas", "Menlo"]) {
            if (installed.indexOf(family) >= 0)
                return family
        }
        return "monospace"
    }

    // Text buttons (PrimaryButton, OutlineButton, GhostButton, DangerButton).
    readonly property int buttonPaddingH: 14
    readonly property int buttonPaddingV: 7
    readonly property int buttonRadius: 8
    readonly property int buttonFontSize: 13
    readonly property int buttonFontWeight: Font.DemiBold
    readonly property real disabledOpacity: 0.4
    readonly property real pressedOpacity: 0.82
    // Segment buttons.
    readonly property int segmentPaddingH: 16
    readonly property int segmentPaddingV: 6
    // Group badge.
    readonly property int badgeRadius: 12
    readonly property int badgePaddingH: 10
    readonly property int badgePaddingV: 4
    readonly property int badgeFontSize: 12
    // Compact buttons.
    readonly property int iconButtonSize: 28
    readonly property int iconButtonPadding: 4
    readonly property int compactRadius: 6

    // Brush transitions, in milliseconds: text buttons, compact buttons, glass cards.
    readonly property int textButtonTransition: 150
    readonly property int compactButtonTransition: 120
    readonly property int cardTransition: 180

    // Cards, badges, chips, inputs and bars.
    readonly property int cardRadius: 12
    readonly property int cardPadding: 16
    readonly property int statusBadgeRadius: 6
    readonly property int statusBadgePaddingH: 8
    readonly property int statusBadgePaddingV: 4
    readonly property int chipRadius: 6
    readonly property int inputRadius: 8
    readonly property int inputPaddingH: 10
    readonly property int inputPaddingV: 7
    readonly property int comboRadius: 8
    readonly property int folderPickerRadius: 12
    readonly property int comboMinHeight: 34
    readonly property int progressHeight: 22
    readonly property int progressRadius: 6
    readonly property int indeterminateHeight: 6

    // Pulse of the loading dots.
    readonly property int pulseDuration: 1200
    readonly property int pulseStagger: 400
    readonly property real pulseLow: 0.25

    // Fixed tints.
    readonly property color transparent: "#00FFFFFF"
    readonly property color outlineHover: "#1A3B82F6"
    readonly property color ghostBorder: "#38FFFFFF"
    readonly property color ghostHover: "#1AFFFFFF"
    readonly property color ghostHoverBorder: "#30FFFFFF"
    readonly property color ghostPressed: "#25FFFFFF"
    readonly property color dangerFill: "#1AEF4444"
    readonly property color dangerBorder: "#50EF4444"
    readonly property color dangerHover: "#33EF4444"
    readonly property color dangerHoverBorder: "#66EF4444"
    readonly property color iconHover: "#20FFFFFF"
    readonly property color iconPressed: "#35FFFFFF"
    readonly property color closeHover: "#CCEF4444"
    readonly property color closePressed: "#AAEF4444"
    readonly property color warningHover: "#20F2C94C"
    readonly property color warningPressed: "#35F2C94C"
    readonly property color hyperlink: "#FF3B82F6"
    readonly property color hyperlinkHover: "#FF60A5FA"
    readonly property color hyperlinkPressed: "#FF2563EB"
    readonly property color inputBorder: "#40FFFFFF"
    readonly property color fileChipFill: "#20FFFFFF"
    readonly property color successFill: "#1A22C55E"
    readonly property color warningFill: "#1AF2C94C"
    readonly property color infoFill: "#1A3B82F6"
    readonly property color dangerBadgeFill: "#1AEF4444"
    readonly property color neutralFill: "#14FFFFFF"
    readonly property color neutralBorder: "#40FFFFFF"
    readonly property color cardShadow: "#50000000"
    readonly property color toastShadow: "#80000000"
}
