/*
 * Derives the version text from build settings, preferring the informational text and falling back
 * to the numeric version, and finds the log folder from HOME.
 */
#include "app/utils/app_info.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

std::string AppInfo::GetAppVersion() {
    return VersionFrom(BREVANTIX_INFORMATIONAL_VERSION,
                       NumericVersion{BREVANTIX_VERSION_MAJOR, BREVANTIX_VERSION_MINOR, BREVANTIX_VERSION_PATCH});
}

std::string AppInfo::VersionFrom(std::string_view informationalVersion, const std::optional<NumericVersion>& numeric) {
    if (!IsBlank(informationalVersion)) {
        std::string_view text = informationalVersion.substr(0, informationalVersion.find('+'));
        text = TrimWhiteSpace(text.substr(0, text.find('-')));
        // Only the characters are checked, not the shape: "2.4" is returned with two parts, while
        // "v2.4.1" falls through to the numeric version.
        const bool numericText =
            !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
        if (numericText) {
            return std::string(text);
        }
    }
    if (!numeric) {
        return "0.0.0";
    }
    return fmt::format("{}.{}.{}", numeric->Major, numeric->Minor, std::max(numeric->Build, 0));
}

std::string AppPaths::LogsDirectory() {
    // getenv returns null when HOME is unset, and a null pointer must not be turned into a string,
    // hence the empty text.
    const char* home = std::getenv("HOME");
    return LogFilePath(home != nullptr ? home : "").parent_path().string();
}

}  // namespace brevantix
