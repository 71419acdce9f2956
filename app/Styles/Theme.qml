pragma Singleton
import QtQuick
import Brevantix

// Colours and sizes shared by the views. The palette's colours are the palette's own keys (they follow it); the
// rest are fixed tints of particular views.
QtObject {
    readonly property color surface1: Colors.brushSurface1
    readonly property color textPrimary: Colors.brushTextPrimary
    readonly property color textSecondary: Colors.brushTextSecondary
    readonly property color accentInformation: "#3B82F6"
    readonly property color accentAmber: "#F59E0B"
    readonly property color accentGreen: "#22C55E"
    readonly property color accentRed: "#EF4444"
    readonly property color noticeError: "#CD5C5C"
    readonly property color noticeWarning: "#DAA520"
    // The Markdown viewer: inset background of code, thin separators and the accent of links and quotes.
    readonly property color surface2: Colors.brushSurface2
    readonly property color hairlineBorder: "#33FFFFFF"
    readonly property color accent: Colors.brushAccent
    // A bordered card over the window background.
    readonly property color glassCard: "#0DFFFFFF"
    readonly property int dialogMargin: 20

    // The accent of a Markdown dialog: 1 amber, 2 green, any other kind red.
    function markdownAccent(kind) {
        return kind === 1 ? accentAmber : kind === 2 ? accentGreen : accentRed
    }
}
