/*
 * Picks the folder that holds the application's data and keeps that choice for the life of the
 * process. The environment gives a base, which is created if missing and tested for access before
 * the folder name is appended. With no usable base the result is a relative path, so its meaning
 * then depends on the working folder.
 */
#include "engine/store/app_data_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <spdlog/spdlog.h>

namespace brevantix {

namespace {

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Creates every missing folder of an absolute path with mode 0700. Returns 0 or an errno value.
int CreateFolders(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        // EEXIST lets the walk pass folders that are already there: for /home/u/.local/share it
        // tries /, /home, /home/u and so on down.
        if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace

std::string AppDataPaths::ComputeLocalAppData() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const std::string home = HomeFolder(); !home.empty() && home[0] == '/') {
        base = (std::filesystem::path(home) / ".local/share").string();
    }

    if (!base.empty()) {
        struct stat st {};
        if (stat(base.c_str(), &st) != 0 && errno == ENOENT) {
            if (const int err = CreateFolders(base); err != 0)
                spdlog::error("[Database] Could not create the data folder base {}: {}", base, std::strerror(err));
        }
        // A failed creation above is only logged; this test is what then turns it into the
        // fallback.
        if (access(base.c_str(), R_OK | X_OK) != 0) {
            spdlog::error("[Database] The data folder base {} cannot be read ({}); using the working folder.", base,
                          std::strerror(errno));
            base.clear();
        }
    }
    if (base.empty()) return FolderName;
    return (std::filesystem::path(base) / FolderName).string();
}

const std::string& AppDataPaths::LocalAppData() {
    // Later changes to the environment have no effect, because the static is initialized on the
    // first call only.
    static const std::string folder = ComputeLocalAppData();
    return folder;
}

}  // namespace brevantix
