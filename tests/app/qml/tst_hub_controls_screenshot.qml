import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The hub file listing (header over rows at depths 0 to 6, after a thumb drag) and a gallery of transfer cards,
// each in its own window; under Xvfb their pictures are kept as artifacts.
TestCase {
    id: testCase
    name: "HubControlsScreenshot"
    when: true

    Component {
        id: alignmentComponent
        HubAlignmentWindow {}
    }

    Component {
        id: galleryComponent
        Window {
            id: gallery
            width: 820
            height: 560
            color: Colors.brushSurface1
            title: "Hub transfer cards"

            property CommandBase pause: HubHarness.command(true)
            property CommandBase blocked: HubHarness.command(false)

            Grid {
                x: 16
                y: 16
                columns: 2
                columnSpacing: 16
                rowSpacing: 8
                HubTransferCard {
                    width: 386
                    directionLabel: "Upload"
                    itemPreview: "conference-keynote-master.mov"
                    contextText: "From Ann's workstation into /Projects/Keynote/masters/final-cut"
                    destinationText: "/Projects/Keynote/masters"
                    stateText: "Uploading"
                    showProgress: true
                    progressPercent: 42
                    progressText: "42%"
                    bytesText: "1.2 GB of 2.9 GB"
                    speedText: "38 MB/s"
                    etaText: "45 s left"
                    primaryLabel: "Pause"
                    primaryAction: gallery.pause
                    showPrimary: true
                    secondaryAction: gallery.pause
                    showSecondary: true
                    secondaryTooltip: "Cancel"
                }
                HubTransferCard {
                    width: 386
                    itemPreview: "3 items (Design review)"
                    stateText: "Waiting for the member to come online"
                    showWait: true
                    noteText: "Resumes on its own when the member reconnects."
                    primaryAction: gallery.blocked
                    showPrimary: true
                }
                HubTransferCard {
                    width: 386
                    itemPreview: "<b>not bold</b> site-photos.zip"
                    stateText: "Completed"
                    finalStatsText: "2.1 GB in 1 min 4 s, 33 MB/s average"
                }
                HubTransferCard {
                    width: 386
                    directionLabel: "Upload"
                    itemPreview: "budget-2027.xlsx"
                    stateText: "Failed"
                    errorText: "The hub closed the connection: the project no longer accepts uploads."
                    secondaryAction: gallery.pause
                    showSecondary: true
                }
                HubTransferCard {
                    width: 386
                    itemPreview: "A card with nothing else set"
                }
            }
        }
    }

    function test_screenshots() {
        var listing = createTemporaryObject(alignmentComponent, testCase, { rowCount: 7, listPadding: 4 })
        listing.show()
        tryCompare(listing, "visible", true)
        var thumb = findChild(listing.header, "NameResizeThumb")
        mousePress(thumb, 3, 10)
        mouseMove(thumb, 3 - 60, 10, -1, Qt.LeftButton)
        mouseRelease(thumb, 3 - 60, 10)
        waitForRendering(listing.contentItem)
        Harness.saveScreenshot(listing, "hub-file-listing")
        listing.close()

        var gallery = createTemporaryObject(galleryComponent, testCase)
        gallery.show()
        tryCompare(gallery, "visible", true)
        waitForRendering(gallery.contentItem)
        Harness.saveScreenshot(gallery, "hub-transfer-cards")
        gallery.close()
    }
}
