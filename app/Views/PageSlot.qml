import QtQuick

// One page of the main window's page area, built from `sourceComponent`. The page is built at once when it is first
// shown, or ahead of that in the background once `buildInBackground` is set; a background build still running when
// the page is shown is finished at once, so a shown page is always whole. Once built the page is kept (a hidden page
// keeps its state). Hidden, it is also disabled, so it holds no keyboard focus.
Loader {
    property bool shown: false
    property bool buildInBackground: false

    visible: shown
    enabled: shown
    asynchronous: !shown
    // Set once and never cleared: turning a Loader off destroys its page.
    active: false

    onShownChanged: if (shown) active = true
    onBuildInBackgroundChanged: if (buildInBackground) active = true
    Component.onCompleted: if (shown || buildInBackground) active = true
}
