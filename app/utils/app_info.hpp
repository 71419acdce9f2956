#pragma once
// The application's version text and the folder of its log files. Stateless; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

class AppInfo {
public:
    struct NumericVersion {
        int Major = 0;
        int Minor = 0;
        int Build = 0;  // negative when the version has none
    };

    // The build's version (the BREVANTIX_INFORMATIONAL_VERSION build setting, and the project's numeric version).
    static std::string GetAppVersion();

    // The informational text without build data ("+...") and pre-release suffix ("-..."), when what remains is
    // only digits and dots; otherwise "major.minor.build" of the numeric version (a negative build as 0), or
    // "0.0.0" without one. "2.4.1-beta+7f3a" gives "2.4.1".
    static std::string VersionFrom(std::string_view informationalVersion, const std::optional<NumericVersion>& numeric);
};

class AppPaths {
public:
    // <home>/Brevantix/logs, where the log file app.log lives.
    static std::string LogsDirectory();
};

}  // namespace brevantix
