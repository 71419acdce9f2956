#include "engine/core/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

int main() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        std::fprintf(stderr, "HOME is not set\n");
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(home) / "Brevantix", ec);
    try {
        brevantix::InitLogging({.Home = home});
    } catch (const std::exception& e) {
        // The program runs on without a log file; the failure is shown once on the console.
        std::fprintf(stderr, "Logging is unavailable: %s\n", e.what());
    }
    brevantix::ShutdownLogging();
    return 0;
}
