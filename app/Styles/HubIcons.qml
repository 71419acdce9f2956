pragma Singleton
import QtQuick

// The SVG path data of the hub page's glyphs (24 × 24 units).
QtObject {
    readonly property string trash: "M19,4H15.5L14.5,3H9.5L8.5,4H5V6H19M6,19A2,2 0 0,0 8,21H16A2,2 0 0,0 18,19V7H6V19Z"
    readonly property string copy: "M16,1H4C2.9,1 2,1.9 2,3V17H4V3H16V1M19,5H8C6.9,5 6,5.9 6,7V21C6,22.1 6.9,23 8,23H19C20.1,23 21,22.1 21,21V7C21,5.9 20.1,5 19,5M19,21H8V7H19V21Z"
    readonly property string cross: "M19,6.41L17.59,5L12,10.59L6.41,5L5,6.41L10.59,12L5,17.59L6.41,19L12,13.41L17.59,19L19,17.59L13.41,12L19,6.41Z"
    readonly property string history: "M3,12 A9,9 0 1 0 12,3 C9.4,3 6.9,4 5.3,5.3 L3,8 M3,3 L3,8 L8,8 M12,7 L12,12 L16,14"
}
