#pragma once
// DesktopQmlTypes: every type the views use, made known to QML once per process before the first engine: the
// module's own view models, then each desktop folder's items (theme, branding, controls, hub).

namespace brevantix {

struct DesktopQmlTypes {
    static void Register();
};

}  // namespace brevantix
