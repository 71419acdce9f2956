import QtQuick
import QtTest

// The Markdown dialog with a sample document as a person sees it; under Xvfb its picture is kept as an artifact.
TestCase {
    name: "MarkdownDialogPicture"
    when: true

    readonly property string sample: [
        "# Transfer approved :white_check_mark:",
        "",
        "The workspace webhook **approved** the batch with *two* notes. See [the policy](https://example.com/policy)",
        "or write to <review@example.com> :-)",
        "",
        "## Checks",
        "",
        "- [x] Virus scan passed :shield: :rocket:",
        "- [ ] Legal review ==pending==",
        "- Files over ~~2 GB~~ 4 GB need H~2~O and x^2^ ++approval++",
        "",
        "3. Third step",
        "4. Fourth step",
        "",
        "| File | Size | Status |",
        "|------|-----:|:------:|",
        "| report.pdf | 2.4 MB | ok |",
        "| video.mov | 3.1 GB |",
        "",
        "> Quoted from the reviewer: `keep originals` until Friday.",
        "",
        "```",
        "policy: strict",
        "retention_days: 30",
        "```",
        "",
        "---",
        "",
        "Thanks :tada:"
    ].join("\n")

    function test_sample_document() {
        Harness.showMarkdown("Transfer approved with notes", sample, 2)
        var dialog = null
        tryVerify(function() { dialog = Harness.findWindow("markdownDialog"); return dialog !== null }, 5000)
        verify(findChild(dialog.contentItem, "MarkdownTable"))
        verify(findChild(dialog.contentItem, "MarkdownQuoteBar"))
        verify(findChild(dialog.contentItem, "MarkdownCode"))
        waitForRendering(dialog.contentItem)
        Harness.saveScreenshot(dialog, "markdown-dialog")
        dialog.close()
    }
}
