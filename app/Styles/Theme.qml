pragma Singleton
import QtQuick

// Fixed tints and sizes of particular views; the palette's colours are the palette's own keys ("Colors").
QtObject {
    readonly property color accentInformation: "#3B82F6"
    readonly property color accentAmber: "#F59E0B"
    readonly property color accentGreen: "#22C55E"
    readonly property color accentRed: "#EF4444"
    readonly property color noticeError: "#CD5C5C"
    readonly property color noticeWarning: "#DAA520"
    // Thin separators of the Markdown viewer.
    readonly property color hairlineBorder: "#33FFFFFF"
    // A bordered card over the window background.
    readonly property color glassCard: "#0DFFFFFF"
    readonly property int dialogMargin: 20

    // The accent of a Markdown dialog: 1 amber, 2 green, any other kind red.
    function markdownAccent(kind) {
        return kind === 1 ? accentAmber : kind === 2 ? accentGreen : accentRed
    }
}
