#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/store/database_manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        std::fprintf(stderr, "HOME is not set\n");
        return 1;
    }
    try {
        // Creates <home>/Brevantix/logs on the way.
        brevantix::InitLogging({.Home = home});
    } catch (const std::exception& e) {
        // The program runs on without a log file; the failure is shown once on the console.
        std::fprintf(stderr, "Logging is unavailable: %s\n", e.what());
    }
    try {
        brevantix::DatabaseManager::InitializeDatabase();
    } catch (const std::exception& e) {
        // A database that cannot be brought up to date ends start-up before any user interface.
        std::fprintf(stderr, "Start-up failed: %s\n", brevantix::DescribeException(e).c_str());
        brevantix::ShutdownLogging();
        return 1;
    }
    brevantix::ShutdownLogging();
    return 0;
}
