/*
 * Makes HubFileSystemViewBase creatable in QML by registering it under Brevantix 1.0.
 */
#include "app/desktop/hub/hub_qml_types.hpp"

#include <QQmlEngine>

#include "app/desktop/hub/hub_file_system_view_base.hpp"

namespace brevantix {

void RegisterHubQmlTypes() {
    qmlRegisterType<HubFileSystemViewBase>("Brevantix", 1, 0, "HubFileSystemViewBase");
}

}  // namespace brevantix
