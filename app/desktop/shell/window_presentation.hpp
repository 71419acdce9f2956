#pragma once
// WindowPresentation: applies the presentation profile to the main window. Desktop: the stored size and position
// are restored and captured (positions are neither set nor read on Wayland, where a client cannot place its
// windows). Container: an undecorated, non-resizable full-screen kiosk that keeps covering its screen.
// Runs on the UI thread.
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/app_runtime.hpp"

class QWindow;

namespace brevantix {

struct AppConfig;

class WindowPresentation {
public:
    explicit WindowPresentation(WindowPresentationProfile profile) : m_profile(profile) {}

    WindowPresentationProfile Profile() const { return m_profile; }
    static WindowPresentationProfile ParseProfile(const std::optional<std::string>& text) {
        return AppRuntime::ParseProfile(text);
    }

    // Container only: makes the window a kiosk and keeps it so until it closes.
    void Attach(QWindow& window) const;
    // Desktop only: the stored size when both of its values are there, the stored position likewise.
    void RestoreGeometry(QWindow& window, const AppConfig& config) const;
    // Desktop only: the window's size (fractions dropped) and position into the four fields.
    void CaptureGeometry(const QWindow& window, AppConfig& config) const;
    void ShowAndActivate(QWindow& window) const;
    // ShowAndActivate, then raised above the other windows (what a brief always-on-top did elsewhere).
    void BringToFront(QWindow& window) const;
    static void FitToScreen(QWindow& window);

    // A stored or measured size in whole units: the fraction is dropped.
    static std::int32_t ToStoredUnits(double units);
    static bool PositionsSupported();

private:
    WindowPresentationProfile m_profile;
};

}  // namespace brevantix
