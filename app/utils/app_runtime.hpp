#pragma once
// The deployment facts of this process: the presentation profile (an ordinary desktop window or a full-screen
// kiosk inside a container) and the default folder for received files. AppRuntime::Current() reads them from
// the environment on first use and keeps them for the life of the process; later changes to the environment
// have no effect. Immutable, so safe to read from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/environment.hpp"

namespace brevantix {

enum class WindowPresentationProfile : std::int32_t {
    Desktop = 0,    // desktop window with tray, automatic start at login and stored window geometry
    Container = 1,  // full-screen kiosk: no tray, no automatic start, no stored geometry, console logging
};

class AppRuntime {
public:
    static constexpr const char* PresentationVariable = "BREVANTIX_PRESENTATION";
    static constexpr const char* DefaultFolderVariable = "BREVANTIX_DEFAULT_FOLDER";
    // The container presentation's folder when BREVANTIX_DEFAULT_FOLDER is unset or blank.
    static constexpr const char* StandardContainerFolder = "/my-stuff";

    // The process's instance, built from the process environment on first use.
    static const AppRuntime& Current();
    // An instance built from any environment (Current uses the process's).
    static AppRuntime FromEnvironment(const EnvironmentLookup& environment);

    // "container" or "desktop" after trimming, ASCII letter case ignored; unset or blank gives Desktop; any
    // other value gives Desktop and logs one Warning naming the value as read.
    static WindowPresentationProfile ParseProfile(const std::optional<std::string>& value);

    // The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs in the XDG configuration folder, else
    // Desktop in the home folder, else the system's temporary folder.
    static std::string DesktopFolder(const EnvironmentLookup& environment);

    AppRuntime(WindowPresentationProfile profile, std::string containerFolder, std::string desktopFolder);

    WindowPresentationProfile Profile() const { return m_profile; }
    const std::string& ContainerFolder() const { return m_containerFolder; }
    // The default save folder: ContainerFolder in the container presentation, the desktop folder otherwise.
    const std::string& DefaultFolder() const;

    // The folder a picker or a stored folder setting should use. Desktop: unchanged. Container: a blank value
    // and the legacy roots "/data/Desktop", "/files" and "/folder" (trailing slashes ignored) give
    // DefaultFolder; anything else is returned unchanged.
    std::string ResolvePickerFolder(const std::string& folder) const;

private:
    WindowPresentationProfile m_profile;
    std::string m_containerFolder;
    std::string m_desktopFolder;
};

}  // namespace brevantix
