#pragma once
// Whether a start shows the main window or leaves the application in the tray.
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/shell/app_state.hpp"

namespace brevantix {

class DesktopStartupPolicy {
public:
    // Only a login start in the desktop presentation, in the lobby or the hub page, with the window not shown
    // and a usable tray starts hidden.
    static bool ShouldStartHidden(bool startedAutomatically, WindowPresentationProfile profile, AppState state,
                                  bool windowVisible, bool trayAvailable) {
        return startedAutomatically && profile == WindowPresentationProfile::Desktop &&
               (state == AppState::Lobby || state == AppState::Hub) && !windowVisible && trayAvailable;
    }
};

}  // namespace brevantix
