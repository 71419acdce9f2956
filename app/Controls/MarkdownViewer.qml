import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Brevantix
import Brevantix.Markdown

// A Markdown text as native, selectable rich text inside its own scroll area. Every change of `markdown` renders
// the whole text again and scrolls back to the top. Links open through MarkdownRenderer.openUrl.
Item {
    id: control
    objectName: "MarkdownViewer"

    enum ScrollBarVisibility { Disabled, Auto, Hidden, Visible }

    property var markdown: null
    property int verticalScrollBarVisibility: MarkdownViewer.Auto
    // The rendered blocks (see MarkdownRenderer.render).
    property var blocks: []
    readonly property bool scrollDisabled: verticalScrollBarVisibility === MarkdownViewer.Disabled
    readonly property int rightPadding: scrollDisabled ? 0 : 16

    // Disabled: no scrolling, the viewer grows with its content.
    implicitHeight: scrollDisabled ? panel.implicitHeight + 8 : 0
    implicitWidth: 200

    function render() {
        blocks = MarkdownRenderer.render(markdown, { accent: String(Colors.brushAccent),
                                                     codeBackground: String(Colors.brushSurface2) })
        scroll.contentY = 0
    }

    function openUrl(url) {
        MarkdownRenderer.openUrl(url, control)
    }

    // A failure to open a link, for windows without the main view model: the window's own notification area.
    function showNotification(title, message) {
        const window = control.Window.window
        if (!window || !window.contentItem)
            return
        let host = null
        const children = window.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].objectName === "MarkdownNotificationHost")
                host = children[i]
        }
        if (!host)
            host = notificationHost.createObject(window.contentItem)
        host.add(String(title), String(message))
    }

    onMarkdownChanged: render()
    Component.onCompleted: render()

    Flickable {
        id: scroll
        objectName: "MarkdownScroll"
        anchors.fill: parent
        clip: !control.scrollDisabled
        interactive: !control.scrollDisabled
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: panel.implicitHeight + 8
        ScrollBar.vertical: ScrollBar {
            policy: control.verticalScrollBarVisibility === MarkdownViewer.Visible ? ScrollBar.AlwaysOn
                  : control.verticalScrollBarVisibility === MarkdownViewer.Auto ? ScrollBar.AsNeeded
                  : ScrollBar.AlwaysOff
        }

        Column {
            id: panel
            objectName: "MarkdownBlocks"
            y: 4
            width: scroll.width - control.rightPadding
            Repeater {
                model: control.blocks
                delegate: MarkdownBlockView {
                    required property var modelData
                    block: modelData
                    viewer: control
                    width: panel.width
                }
            }
        }
    }

    Component {
        id: notificationHost
        MarkdownNotificationHost {}
    }
}
