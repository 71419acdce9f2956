import QtQuick
import Brevantix

// Three dots that pulse in a wave while shown: each rises from 0.25 to full opacity and falls back over 1.2 s, the
// dots starting 0.4 s apart.
Row {
    id: dots
    property real dotSize: 8
    property color color: Colors.brushAccent
    spacing: 6

    // The delegate reads the row's settings by id.
    // qmllint disable unqualified
    Repeater {
        model: 3
        Rectangle {
            id: dot
            required property int index
            objectName: "dot" + (index + 1)
            width: dots.dotSize
            height: dots.dotSize
            radius: width / 2
            color: dots.color
            opacity: StudioTheme.pulseLow

            Timer {
                interval: Math.max(1, dot.index * StudioTheme.pulseStagger)
                running: dots.visible
                onTriggered: pulse.start()
            }
            SequentialAnimation {
                id: pulse
                loops: Animation.Infinite
                NumberAnimation {
                    target: dot; property: "opacity"; from: StudioTheme.pulseLow; to: 1
                    duration: StudioTheme.pulseDuration / 4
                }
                NumberAnimation {
                    target: dot; property: "opacity"; from: 1; to: StudioTheme.pulseLow
                    duration: StudioTheme.pulseDuration * 3 / 4
                }
            }
            Connections {
                target: dots
                function onVisibleChanged() {
                    if (!dots.visible) {
                        pulse.stop()
                        dot.opacity = StudioTheme.pulseLow
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
