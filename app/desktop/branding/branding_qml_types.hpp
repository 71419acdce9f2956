#pragma once
// The QML types of the workspace branding: the C++ base of WorkspaceBrandingView.

namespace brevantix {

// Registers them in the module Brevantix; once per process (DesktopQmlTypes calls it).
void RegisterBrandingQmlTypes();

}  // namespace brevantix
