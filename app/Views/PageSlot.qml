import QtQuick

// One page of the main window's page area: the QML file `page` (or, without one, `sourceComponent`) created with
// `pageProperties`, which stay applied to it afterwards. The page is built at once when it is first shown, or ahead
// of that in the background once `buildInBackground` is set; a background build still running when the page is shown
// is finished at once, so a shown page is always whole. Before it is built nothing of a `page` is loaded, not even
// its type. Once built the page is kept (a hidden page keeps its state). Hidden, it is also disabled, so it holds no
// keyboard focus.
Loader {
    property bool shown: false
    property bool buildInBackground: false
    property url page
    property var pageProperties: ({})

    visible: shown
    enabled: shown
    asynchronous: !shown
    // Set once and never cleared: turning a Loader off destroys its page.
    active: false

    function build() {
        if (active)
            return
        active = true
        if (page.toString() !== "")
            setSource(page, pageProperties)
    }
    function applyProperties() {
        if (!item)
            return
        for (const name in pageProperties)
            item[name] = pageProperties[name]
    }

    onShownChanged: if (shown) build()
    onBuildInBackgroundChanged: if (buildInBackground) build()
    Component.onCompleted: if (shown || buildInBackground) build()
    onPagePropertiesChanged: applyProperties()
    // A background load finished at once starts the page afresh, without the values given at its start.
    onLoaded: applyProperties()
}
