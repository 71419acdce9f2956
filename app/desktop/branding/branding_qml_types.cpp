/*
 * Makes the C++ view base creatable from QML, so that a QML view can derive from it.
 */
#include "app/desktop/branding/branding_qml_types.hpp"

#include <QQmlEngine>

#include "app/desktop/branding/workspace_branding_view_base.hpp"

namespace brevantix {

void RegisterBrandingQmlTypes() {
    qmlRegisterType<WorkspaceBrandingViewBase>("Brevantix", 1, 0, "WorkspaceBrandingViewBase");
}

}  // namespace brevantix
