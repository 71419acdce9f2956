/*
 * Works out, from environment variables, how the process presents itself and where received files
 * go by default. Current builds one instance on first use through FromEnvironment, which parses
 * the profile first because the profile decides whether the desktop folder is searched for at all.
 * That search reads the XDG user-dirs file, then falls back to the home and temporary folders.
 * ResolvePickerFolder later applies the chosen profile to folders that callers pass in.
 */
#include "app/utils/app_runtime.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <spdlog/spdlog.h>

#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Unset and blank become the same empty string, so callers test for one case; a usable value keeps
// its surrounding spaces.
std::string NonBlank(const std::optional<std::string>& value) {
    return value && !IsBlank(*value) ? *value : std::string();
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs file: a double-quoted "$HOME/..." or absolute path, with
// backslash escapes. Empty when the file has no usable line.
std::string ReadUserDirsDesktop(const std::filesystem::path& file, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        const std::string_view text = TrimWhiteSpace(line);
        constexpr std::string_view key = "XDG_DESKTOP_DIR=";
        if (!text.starts_with(key)) {
            continue;
        }
        std::string_view value = text.substr(key.size());
        // The size test comes first because front and back need a character, and because a lone
        // quote would otherwise count as both ends.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
            continue;
        }
        value = value.substr(1, value.size() - 2);
        std::string path;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the next character taken as it stands; one at the very
            // end has nothing to escape and is kept.
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            path += value[i];
        }
        if (path == "$HOME" || path.starts_with("$HOME/")) {
            // Skipping the line keeps what an earlier line gave.
            if (home.empty()) {
                continue;
            }
            // Five is the length of "$HOME": with home "/home/u", "$HOME/Pictures" becomes
            // "/home/u/Pictures".
            path = home + path.substr(5);
        } else if (!path.starts_with('/')) {
            continue;
        }
        found = path;  // the last line wins, as with a shell reading the file
    }
    return found;
}

}  // namespace

const AppRuntime& AppRuntime::Current() {
    // A function-local static is initialized once even when several threads arrive together; the
    // others wait.
    static const AppRuntime current = FromEnvironment(ProcessEnvironment());
    return current;
}

AppRuntime AppRuntime::FromEnvironment(const EnvironmentLookup& environment) {
    const auto profile = ParseProfile(environment(PresentationVariable));
    std::string container = NonBlank(environment(DefaultFolderVariable));
    if (container.empty()) {
        container = StandardContainerFolder;
    }
    // The desktop folder is only looked up where it is used.
    std::string desktop = profile == WindowPresentationProfile::Desktop ? DesktopFolder(environment) : std::string();
    return AppRuntime(profile, std::move(container), std::move(desktop));
}

WindowPresentationProfile AppRuntime::ParseProfile(const std::optional<std::string>& value) {
    const std::string_view trimmed = value ? TrimWhiteSpace(*value) : std::string_view();
    if (EqualsAsciiIgnoreCase(trimmed, "container")) {
        return WindowPresentationProfile::Container;
    }
    if (trimmed.empty() || EqualsAsciiIgnoreCase(trimmed, "desktop")) {
        return WindowPresentationProfile::Desktop;
    }
    // The value holds text here, since a missing one gives an empty trimmed view and has returned
    // above.
    spdlog::warn("Unknown {} value {}; using desktop presentation.", PresentationVariable, *value);
    return WindowPresentationProfile::Desktop;
}

std::string AppRuntime::DesktopFolder(const EnvironmentLookup& environment) {
    const std::string home = NonBlank(environment("HOME"));
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is passed over like an unset one, which leads to .config in the
    // home folder.
    if (const std::string xdg = NonBlank(environment("XDG_CONFIG_HOME")); !xdg.empty() && xdg.starts_with('/')) {
        config = xdg;
    } else if (!home.empty()) {
        config = std::filesystem::path(home) / ".config";
    }
    if (!config.empty()) {
        if (std::string desktop = ReadUserDirsDesktop(config / "user-dirs.dirs", home); !IsBlank(desktop)) {
            return desktop;
        }
    }
    if (!home.empty()) {
        return (std::filesystem::path(home) / "Desktop").string();
    }
    std::error_code ec;
    // With the error_code argument a failure lands in ec and selects "/tmp", where the plain
    // overload would throw.
    const auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : temp.string();
}

AppRuntime::AppRuntime(WindowPresentationProfile profile, std::string containerFolder, std::string desktopFolder)
    : m_profile(profile), m_containerFolder(std::move(containerFolder)), m_desktopFolder(std::move(desktopFolder)) {}

const std::string& AppRuntime::DefaultFolder() const {
    return m_profile == WindowPresentationProfile::Container ? m_containerFolder : m_desktopFolder;
}

std::string AppRuntime::ResolvePickerFolder(const std::string& folder) const {
    if (m_profile == WindowPresentationProfile::Desktop) {
        return folder;
    }
    if (IsBlank(folder)) {
        return DefaultFolder();
    }
    std::string_view root = folder;
    // Only the view used for comparison loses its slashes: "/files//" matches "/files", while
    // "/files/in" matches none and comes back as given. A path of slashes alone becomes empty and
    // matches none either.
    while (root.ends_with('/')) {
        root.remove_suffix(1);
    }
    constexpr std::array<std::string_view, 3> legacyRoots{"/data/Desktop", "/files", "/folder"};
    for (const auto legacy : legacyRoots) {
        if (root == legacy) {
            return DefaultFolder();
        }
    }
    return folder;
}

}  // namespace brevantix
