#pragma once
// The QML types of the shared controls' C++ bases: the connection status indicator, the activity feed's anchor and
// the hub sidebar's split panel.

namespace brevantix {

// Registers them in the module Brevantix; once per process (DesktopQmlTypes calls it).
void RegisterControlsQmlTypes();

}  // namespace brevantix
