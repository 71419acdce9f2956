#include "engine/core/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/core/errors.hpp"

namespace brevantix {

pid_t SpawnProcess(const std::vector<std::string>& command, const std::string& workingDirectory) {
    if (command.empty() || command[0].empty()) {
        throw ArgumentException("A program to start is required.");
    }
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // The child may outlive us and must not keep sockets or database files open.
    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        ThrowErrno("posix_spawn_file_actions_init", rc);
    }
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && !workingDirectory.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, command[0].c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ThrowErrno("Could not start " + command[0], rc);
    }
    return pid;
}

void SpawnDetachedProcess(const std::vector<std::string>& command, const std::string& workingDirectory) {
    const pid_t pid = SpawnProcess(command, workingDirectory);
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No reaper thread: the child runs on regardless and is reaped once this process ends. Waiting for it here
        // would block the caller for the child's whole life.
    }
}

}  // namespace brevantix
