#pragma once
// Starting programs without a shell: the command is an argument vector, the program is looked up on PATH
// (posix_spawnp), and the child inherits standard input, output and error but none of our other descriptors.
#include <sys/types.h>

#include <string>
#include <vector>

namespace brevantix {

// Starts `command` (command[0] is the program) and returns its pid; the caller must reap it. An empty
// `workingDirectory` keeps ours. When the child cannot be started throws what ThrowErrno throws for the error
// (FileNotFoundException for a program that is not found).
pid_t SpawnProcess(const std::vector<std::string>& command, const std::string& workingDirectory = {});

// SpawnProcess, then reaps the child on a detached thread when it exits, so the caller never waits for it.
void StartDetachedProcess(const std::vector<std::string>& command, const std::string& workingDirectory = {});

}  // namespace brevantix
