import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix
import "contrast.js" as Contrast

// The control styles: states of the buttons, the inactive active segment, the group badge rules, the inputs' focus
// frames, the determinate bar, the tooltip and the switch.
Item {
    id: root
    width: 600
    height: 400

    TestCase {
        name: "Styles"
        when: windowShown

        function make(type, extra) {
            var item = createTemporaryQmlObject("import QtQuick; import Brevantix; " + type + " { "
                                                + (extra || "") + " }", root)
            verify(item, type)
            // Clear of the pointer's resting place at the root's corner.
            if (!/\bx:/.test(extra || ""))
                item.x = 50
            if (!/\by:/.test(extra || ""))
                item.y = 50
            waitForRendering(item)
            return item
        }

        function frame(button) {
            return findChild(button, "buttonFrame")
        }

        function sameColour(actual, expected) {
            return Qt.colorEqual(actual, expected)
        }

        // A shared control paints with the palette's keys and follows them.
        function test_plain_label_paints_with_the_palette() {
            var label = make("PlainLabel", "text: 'Plain'")
            verify(sameColour(label.color, Colors.brushTextPrimary), String(label.color))
            var original = String(Colors.colorTextPrimary)  // a copy, not a reference to the property
            Colors.colorTextPrimary = "#FF102030"
            verify(sameColour(label.color, "#FF102030"), "follows a replaced colour")
            Colors.colorTextPrimary = original
        }

        function test_disabled_looks_data() {
            return [
                { tag: "PrimaryButton", type: "PrimaryButton", opacity: 0.4 },
                { tag: "OutlineButton", type: "OutlineButton", opacity: 0.4 },
                { tag: "SecondaryButton", type: "SecondaryButton", opacity: 0.4 },
                { tag: "GhostButton", type: "GhostButton", opacity: 0.4 },
                { tag: "DangerButton", type: "DangerButton", opacity: 0.4 },
                { tag: "SegmentButton", type: "SegmentButton", opacity: 0.4 },
                { tag: "IconButton", type: "IconButton", opacity: 1 },
                { tag: "CloseIconButton", type: "CloseIconButton", opacity: 1 },
                { tag: "WarningTextButton", type: "WarningTextButton", opacity: 1 },
                { tag: "HyperlinkButton", type: "HyperlinkButton", opacity: 1 },
                { tag: "GroupBadgeButton", type: "GroupBadgeButton", opacity: 1 },
            ]
        }

        function test_disabled_looks(data) {
            var button = make(data.type, "text: 'Go'")
            compare(button.opacity, 1)
            button.enabled = false
            compare(button.opacity, data.opacity)
        }

        // Normal, pointer-over and pressed fills (after the transitions), and the opacity while pressed.
        function test_pointer_states_data() {
            return [
                { tag: "PrimaryButton", type: "PrimaryButton", normal: "#3B82F6", hover: "#5B9EFF",
                  pressed: "#5B9EFF", pressedOpacity: 0.82 },
                { tag: "OutlineButton", type: "OutlineButton", normal: "#00FFFFFF", hover: "#1A3B82F6",
                  pressed: "#1A3B82F6", pressedOpacity: 0.82 },
                { tag: "GhostButton", type: "GhostButton", normal: "#00FFFFFF", hover: "#1AFFFFFF",
                  pressed: "#25FFFFFF", pressedOpacity: 1, border: "#38FFFFFF", borderHover: "#30FFFFFF",
                  borderPressed: "#30FFFFFF" },
                { tag: "DangerButton", type: "DangerButton", normal: "#1AEF4444", hover: "#33EF4444",
                  pressed: "#33EF4444", pressedOpacity: 0.82, border: "#50EF4444", borderHover: "#66EF4444",
                  borderPressed: "#66EF4444" },
                { tag: "SegmentButton", type: "SegmentButton", normal: "#00FFFFFF", hover: "#1AFFFFFF",
                  pressed: "#25FFFFFF", pressedOpacity: 1 },
                { tag: "IconButton", type: "IconButton", normal: "#00FFFFFF", hover: "#20FFFFFF",
                  pressed: "#35FFFFFF", pressedOpacity: 1 },
                { tag: "CloseIconButton", type: "CloseIconButton", normal: "#00FFFFFF", hover: "#CCEF4444",
                  pressed: "#AAEF4444", pressedOpacity: 1, textHover: "#09090C" },
                { tag: "WarningTextButton", type: "WarningTextButton", normal: "#00FFFFFF", hover: "#20F2C94C",
                  pressed: "#35F2C94C", pressedOpacity: 1 },
                { tag: "HyperlinkButton", type: "HyperlinkButton", normal: "#00FFFFFF", hover: "#00FFFFFF",
                  pressed: "#00FFFFFF", pressedOpacity: 1, text: "#3B82F6", textHover: "#60A5FA",
                  textPressed: "#2563EB" },
            ]
        }

        function test_pointer_states(data) {
            var button = make(data.type, "text: 'Go'")
            var look = frame(button)
            var label = findChild(button, "buttonText")
            var checkBorder = data.border !== undefined
            verify(sameColour(look.fillColor, data.normal), "normal fill " + look.fillColor)
            if (checkBorder)
                verify(sameColour(look.frameColor, data.border))
            if (data.text !== undefined)
                verify(sameColour(label.color, data.text))
            mouseMove(button, button.width / 2, button.height / 2)
            tryVerify(function() { return button.hovered })
            tryVerify(function() { return sameColour(look.fillColor, data.hover) }, 2000, "hover fill")
            if (checkBorder)
                tryVerify(function() { return sameColour(look.frameColor, data.borderHover) }, 2000, "hover border")
            if (data.textHover !== undefined)
                verify(sameColour(label.color, data.textHover), "hover text " + label.color)
            mousePress(button, button.width / 2, button.height / 2)
            compare(button.opacity, data.pressedOpacity)
            tryVerify(function() { return sameColour(look.fillColor, data.pressed) }, 2000, "pressed fill")
            if (checkBorder)
                tryVerify(function() { return sameColour(look.frameColor, data.borderPressed) }, 2000,
                          "pressed border")
            if (data.textPressed !== undefined)
                verify(sameColour(label.color, data.textPressed))
            mouseRelease(button, button.width / 2, button.height / 2)
            compare(button.opacity, 1)
            mouseMove(root, 1, 1)
        }

        function test_hyperlink_is_underlined_at_weight_500() {
            var label = findChild(make("HyperlinkButton", "text: 'Docs'"), "buttonText")
            verify(label.font.underline)
            compare(label.font.weight, Font.Medium)
        }

        // The active segment takes neither clicks nor keyboard focus and is not dimmed; a plain segment takes both.
        function test_segments_data() {
            return [
                { tag: "SegmentButton", type: "SegmentButton", interactive: true },
                { tag: "SegmentButtonActive", type: "SegmentButtonActive", interactive: false },
            ]
        }

        function test_segments(data) {
            var before = make("GhostButton", "x: 50; text: 'Before'")
            var segment = make(data.type, "x: 200; text: 'Segment'; property int clicks: 0; onClicked: ++clicks")
            before.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(segment.activeFocus, data.interactive)
            mouseClick(segment)
            compare(segment.clicks, data.interactive ? 1 : 0)
            compare(segment.opacity, 1)
            verify(sameColour(frame(segment).fillColor, data.interactive ? "#00FFFFFF" : "#3B82F6"))
        }

        // The group rules outrank the badge's own pointer-over fill; a checked badge shows the accent.
        function test_group_badge_data() {
            return [
                { tag: "plain badge", groupBadge: false, checked: false, normal: "#27272D", hover: "#1D1D21" },
                { tag: "group badge", groupBadge: true, checked: false, normal: "#27272D", hover: "#27272D" },
                { tag: "checked group badge", groupBadge: true, checked: true, normal: "#3B82F6", hover: "#5B9EFF" },
            ]
        }

        function test_group_badge(data) {
            var badge = make("GroupBadgeButton", "text: 'Team'; groupBadge: " + data.groupBadge + "; checked: "
                             + data.checked)
            var look = frame(badge)
            verify(sameColour(look.fillColor, data.normal), "normal " + look.fillColor)
            verify(sameColour(findChild(badge, "buttonText").color, data.checked ? "#F1F5F9" : "#94A3B8"))
            mouseMove(badge, badge.width / 2, badge.height / 2)
            tryVerify(function() { return badge.hovered })
            verify(sameColour(look.fillColor, data.hover), "hover " + look.fillColor)
            mouseMove(root, 1, 1)
        }

        function test_input_frames_follow_focus() {
            var other = make("StudioInput", "x: 300")
            var input = make("StudioInput", "x: 50")
            verify(sameColour(input.frameColor, "#40FFFFFF"))
            input.forceActiveFocus()
            verify(sameColour(input.frameColor, "#3B82F6"))
            other.forceActiveFocus()
            verify(sameColour(input.frameColor, "#40FFFFFF"))

            // The auto-complete box keeps the accent frame while the focus is anywhere inside it.
            var box = make("StudioAutoCompleteBox", "x: 50; y: 150; width: 200; model: ['alpha@x.test', 'alex@x.test']")
            var inner = findChild(box, "autoCompleteInput")
            verify(sameColour(inner.frameColor, "#40FFFFFF"))
            box.forceActiveFocus()
            verify(box.focusWithin)
            verify(sameColour(inner.frameColor, "#3B82F6"))
            var probe = createTemporaryQmlObject("import QtQuick; Item { focus: true }", box)
            probe.forceActiveFocus()
            verify(probe.activeFocus)
            verify(!inner.activeFocus)
            verify(sameColour(inner.frameColor, "#3B82F6"), "focus inside the box, not on its text box")
            other.forceActiveFocus()
            verify(sameColour(inner.frameColor, "#40FFFFFF"))
        }

        function test_status_badges_data() {
            return [
                { tag: "success", kind: "success", fill: "#1A22C55E", frame: "#22C55E" },
                { tag: "warning", kind: "warning", fill: "#1AF2C94C", frame: "#F2C94C" },
                { tag: "info", kind: "info", fill: "#1A3B82F6", frame: "#3B82F6" },
                { tag: "danger", kind: "danger", fill: "#1AEF4444", frame: "#EF4444" },
                { tag: "neutral", kind: "neutral", fill: "#14FFFFFF", frame: "#40FFFFFF" },
                { tag: "no kind", kind: "", fill: "#00FFFFFF", frame: "#00FFFFFF" },
            ]
        }

        function test_status_badges(data) {
            var badge = make("StatusBadge", "text: '<b>Ready</b>'; kind: '" + data.kind + "'")
            verify(sameColour(badge.color, data.fill), "fill " + badge.color)
            verify(sameColour(badge.border.color, data.frame), "frame " + badge.border.color)
            compare(badge.border.width, 1)
            compare(badge.label.textFormat, Text.PlainText)
        }

        function test_determinate_bar_fill_data() {
            return [
                { tag: "empty", from: 0, to: 100, value: 0, fraction: 0 },
                { tag: "quarter", from: 0, to: 100, value: 25, fraction: 0.25 },
                { tag: "full", from: 0, to: 1, value: 1, fraction: 1 },
                { tag: "offset range", from: 50, to: 150, value: 100, fraction: 0.5 },
                { tag: "beyond the end", from: 0, to: 10, value: 20, fraction: 1 },
            ]
        }

        function test_determinate_bar_fill(data) {
            var bar = make("StudioProgressBar", "width: 400; from: " + data.from + "; to: " + data.to + "; value: "
                           + data.value)
            compare(bar.height, 22)
            var indicator = findChild(bar, "progressIndicator")
            compare(indicator.width, bar.contentItem.width * data.fraction)
        }

        // The dots pulse while shown and rest at 0.25 once hidden.
        function test_pulse_dots_run_while_shown() {
            var dots = make("PulseDots")
            var first = findChild(dots, "dot1")
            var third = findChild(dots, "dot3")
            tryVerify(function() { return first.opacity > 0.5 }, 5000)
            tryVerify(function() { return third.opacity > 0.5 }, 5000)
            dots.visible = false
            compare(first.opacity, 0.25)
            compare(third.opacity, 0.25)
        }

        // The one tooltip: plain text that reads against its own background on the window's surface, at least
        // 4.5:1, and a background that follows the palette.
        function test_tooltip_text_reads_against_its_background_data() {
            return [
                { tag: "label", text: "Copy invite code" },
                { tag: "marked-up name", text: "<b>x</b>" },
                { tag: "long path", text: "/home/studio/" + "deliveries/".repeat(12) + "final.mov" },
            ]
        }
        function test_tooltip_text_reads_against_its_background(data) {
            var tip = createTemporaryQmlObject("import QtQuick; import Brevantix; HubToolTip { text: "
                                               + JSON.stringify(data.text) + "; shown: true; delay: 0 }", root)
            verify(tip)
            tryCompare(tip, "opened", true)
            compare(tip.contentItem.text, data.text)
            compare(tip.contentItem.textFormat, Text.PlainText)
            var back = Contrast.over(tip.background.color, Colors.brushSurface1)
            var measured = Contrast.ratio(tip.contentItem.color, back)
            verify(measured >= 4.5, "contrast " + measured.toFixed(2) + ":1 of " + tip.contentItem.color + " on " + back)
            var original = String(Colors.colorSurface2)
            Colors.colorSurface2 = "#FF30303A"
            verify(sameColour(Contrast.over(tip.background.color, Colors.brushSurface1), "#FF30303A"),
                   "follows the palette")
            Colors.colorSurface2 = original
            tip.shown = false
            tryCompare(tip, "visible", false)
        }

        // The one switch: checked is the accent track, unchecked the raised surface, far enough apart to tell at a
        // glance; the knob stands out from the track in both; a ring shows keyboard focus only.
        function test_switch_shows_its_state() {
            var control = make("StudioSwitch", "text: 'Sharing'")
            var track = findChild(control, "switchTrack")
            var knob = findChild(control, "switchKnob")
            var ring = findChild(control, "switchFocusRing")
            verify(track && knob && ring)
            compare(control.contentItem.textFormat, Text.PlainText)
            verify(!control.checked)
            var offTrack = Contrast.over(track.color, Colors.brushSurface1)
            verify(!sameColour(track.color, Colors.brushAccent))
            verify(Contrast.ratio(knob.color, offTrack) >= 3, "knob on the unchecked track")
            control.toggle()
            verify(sameColour(track.color, Colors.brushAccent), "checked track " + track.color)
            verify(Contrast.ratio(Contrast.over(track.color, Colors.brushSurface1), offTrack) >= 3,
                   "checked and unchecked tracks tell apart")
            verify(Contrast.ratio(knob.color, track.color) >= 3, "knob on the checked track")
            tryVerify(() => knob.x > track.width / 2, 2000, "the knob sits at the right while checked")
            // Keyboard focus shows the ring and Space toggles; a click does not show it.
            verify(!ring.visible)
            control.forceActiveFocus(Qt.TabFocusReason)
            verify(ring.visible)
            keyClick(Qt.Key_Space)
            verify(!control.checked)
            control.focus = false
            verify(!ring.visible)
            mouseClick(control)
            verify(control.checked)
            verify(!ring.visible, "no ring after a click")
        }
    }
}
