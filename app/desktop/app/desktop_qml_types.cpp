#include "app/desktop/app/desktop_qml_types.hpp"

#include <mutex>

#include "app/desktop/branding/branding_qml_types.hpp"
#include "app/desktop/controls/controls_qml_types.hpp"
#include "app/desktop/hub/hub_qml_types.hpp"
#include "app/desktop/theme/colors.hpp"

// The module's own registration (its view models), generated with the module.
void qml_register_types_Brevantix();

namespace brevantix {

void DesktopQmlTypes::Register() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The module's own types first (an import would register them only for engines that import it by
        // plugin, and this module has none).
        qml_register_types_Brevantix();
        Colors::RegisterQmlTypes();
        RegisterBrandingQmlTypes();
        RegisterControlsQmlTypes();
        RegisterHubQmlTypes();
    });
}

}  // namespace brevantix
