#pragma once
// The QML types of the hub's desktop items: the C++ base of the project editor's file tree.

namespace brevantix {

// Registers them in the module Brevantix; once per process (DesktopQmlTypes calls it).
void RegisterHubQmlTypes();

}  // namespace brevantix
