import QtQuick
import QtTest
import Brevantix

// The transfer card: defaults, the not-blank rule of its optional lines, the bars and metrics, the error box and
// the two buttons, which run their command without a parameter and stay visible but disabled when it cannot run.
Item {
    id: root
    width: 420
    height: 400

    Component {
        id: cardComponent
        HubTransferCard { width: 380 }
    }

    TestCase {
        name: "HubTransferCard"
        when: windowShown

        function make(properties) {
            var card = createTemporaryObject(cardComponent, root, properties || {})
            verify(card)
            return card
        }
        function part(card, name) {
            var found = card.objectName === name ? card : findChild(card, name)
            verify(found, name)
            return found
        }
        function shown(card, name) {
            return part(card, name).visible
        }

        function test_nothing_set() {
            var card = make()
            var named = ["Card", "CardSurface", "CardDetails", "CardHeader", "DirectionBadge", "TransferContext",
                         "TransferState", "CardMetrics", "CardActions", "PrimaryTransferAction",
                         "SecondaryTransferAction"]
            for (var i = 0; i < named.length; ++i)
                part(card, named[i])
            compare(part(card, "DirectionBadgeText").text, "Download")
            compare(part(card, "TransferPreview").text, "")
            verify(shown(card, "TransferPreview"))
            verify(shown(card, "TransferState"))
            compare(part(card, "TransferState").text, "")
            var hidden = ["TransferProgress", "TransferWait", "CardMetrics", "TransferFinalStats", "TransferErrorBox",
                          "PrimaryTransferAction", "SecondaryTransferAction", "TransferContext",
                          "TransferDestination", "TransferNote"]
            for (var j = 0; j < hidden.length; ++j)
                verify(!shown(card, hidden[j]), hidden[j])
            compare(card.primaryLabel, "Resume")
            compare(card.secondaryLabel, "\u2715")
            compare(card.outcomeBrush, "#cd5c5c")
            verify(card.showStateText)
            compare(card.progressPercent, 0)
        }

        function test_blank_texts_data() {
            return [
                { tag: "context", property: "contextText", element: "TransferContext", hides: true },
                { tag: "destination", property: "destinationText", element: "TransferDestination", hides: true },
                { tag: "note", property: "noteText", element: "TransferNote", hides: true },
                { tag: "speed", property: "speedText", element: "TransferSpeed", hides: true },
                { tag: "eta", property: "etaText", element: "TransferEta", hides: true },
                { tag: "final stats", property: "finalStatsText", element: "TransferFinalStats", hides: true },
                { tag: "error", property: "errorText", element: "TransferErrorBox", hides: true },
                { tag: "preview", property: "itemPreview", element: "TransferPreview", hides: false },
                { tag: "state", property: "stateText", element: "TransferState", hides: false },
                { tag: "progress", property: "progressText", element: "TransferProgressText", hides: false },
                { tag: "bytes", property: "bytesText", element: "TransferBytes", hides: false },
            ]
        }

        function test_blank_texts(data) {
            var card = make({ showProgress: true })
            var values = ["   ", "\t\n", "\u2003", "x"]
            for (var i = 0; i < values.length; ++i) {
                card[data.property] = values[i]
                var blank = values[i] !== "x"
                compare(shown(card, data.element), !(blank && data.hides), JSON.stringify(values[i]))
            }
        }

        function test_metrics_need_progress() {
            var card = make({ progressText: "42%", bytesText: "4 MB of 10 MB", speedText: "1 MB/s", etaText: "6 s" })
            verify(!shown(card, "CardMetrics"))
            verify(!shown(card, "TransferProgress"))
            card.showProgress = true
            verify(shown(card, "CardMetrics"))
            verify(shown(card, "TransferProgress"))
            verify(shown(card, "TransferSpeed"))
            compare(part(card, "TransferProgress").value, 0)
            card.progressPercent = 42
            compare(part(card, "TransferProgress").value, 42)
            card.showStateText = false
            card.stateText = "Uploading"
            verify(!shown(card, "TransferState"))
        }

        function test_both_bars() {
            var card = make({ showProgress: true, showWait: true })
            verify(shown(card, "TransferProgress"))
            verify(shown(card, "TransferWait"))
            card.showProgress = false
            verify(!shown(card, "CardMetrics"))
            verify(shown(card, "TransferWait"))
        }

        function test_error_box() {
            var card = make({ errorText: "The hub closed the connection." })
            verify(shown(card, "TransferErrorBox"))
            compare(part(card, "TransferErrorBox").border.color, "#cd5c5c")
            compare(part(card, "TransferError").color, "#cd5c5c")
            card.outcomeBrush = "#22C55E"
            compare(part(card, "TransferError").color, "#22c55e")
        }

        function test_buttons() {
            var resume = HubHarness.command(false)
            var remove = HubHarness.command(true)
            var card = make({ showPrimary: true, primaryAction: resume, showSecondary: true, secondaryAction: remove,
                              secondaryTooltip: "Remove" })
            var primary = part(card, "PrimaryTransferAction")
            var secondary = part(card, "SecondaryTransferAction")
            verify(primary.visible)
            verify(!primary.enabled)
            compare(primary.text, "Resume")
            compare(secondary.text, "\u2715")
            mouseClick(primary)
            compare(HubHarness.runs(resume), 0)
            HubHarness.setCanRun(resume, true)
            verify(primary.enabled)
            mouseClick(primary)
            compare(HubHarness.runs(resume), 1)
            mouseClick(secondary)
            compare(HubHarness.runs(remove), 1)
            // No parameter is passed.
            verify(HubHarness.lastParameter(remove) === undefined || HubHarness.lastParameter(remove) === null)
            // A button without a command is shown and disabled.
            card.secondaryAction = null
            verify(secondary.visible)
            verify(!secondary.enabled)
            card.showPrimary = false
            verify(!primary.visible)
        }

        function test_data_texts_are_plain() {
            var card = make({ itemPreview: "<b>x</b>", contextText: "<i>y</i>", errorText: "<a href='z'>z</a>",
                              directionLabel: "<u>Upload</u>" })
            var texts = ["TransferPreview", "TransferContext", "TransferError", "DirectionBadgeText"]
            for (var i = 0; i < texts.length; ++i)
                compare(part(card, texts[i]).textFormat, Text.PlainText, texts[i])
            compare(part(card, "TransferPreview").text, "<b>x</b>")
            // Plain text keeps the markup as characters: wider than the one letter it would render.
            verify(part(card, "TransferPreview").contentWidth > 20)
        }

        function test_long_context_stays_on_one_line() {
            var longText = "Uploading into /Projects/Brevantix/releases/2026/december/final/masters/" +
                       "a-very-long-folder-name-that-does-not-fit-on-one-line"
            var card = make({ contextText: longText, destinationText: longText, noteText: longText })
            compare(part(card, "TransferContext").lineCount, 1)
            verify(part(card, "TransferContext").truncated)
            verify(part(card, "TransferDestination").truncated)
            verify(part(card, "TransferNote").lineCount > 1)
        }
    }
}
