/*
 * Makes the C++ bases of the shared controls available to QML.
 */
#include "app/desktop/controls/controls_qml_types.hpp"

#include <QQmlEngine>

#include "app/desktop/controls/connection_status_indicator_base.hpp"
#include "app/desktop/controls/hub_activity_feed_anchor.hpp"
#include "app/desktop/controls/hub_sidebar_split_panel.hpp"

namespace brevantix {

void RegisterControlsQmlTypes() {
    // Version 1.0 and the names given here are what QML documents import and write, so renaming a
    // C++ class need not change its string.
    qmlRegisterType<ConnectionStatusIndicatorBase>("Brevantix", 1, 0, "ConnectionStatusIndicatorBase");
    qmlRegisterType<HubActivityFeedAnchor>("Brevantix", 1, 0, "HubActivityFeedAnchor");
    qmlRegisterType<HubSidebarSplitPanel>("Brevantix", 1, 0, "HubSidebarSplitPanel");
}

}  // namespace brevantix
