#pragma once
// Starting programs without a shell: posix_spawnp with an argument vector, standard input, output and error
// inherited and no other descriptor.
#include <sys/types.h>

#include <string>
#include <vector>

namespace brevantix {

// Starts command[0] (looked up on PATH) with `command` as its arguments, in `workingDirectory` when it is not
// empty. Throws IOException (with the errno) when it cannot be started, ArgumentException for an empty command. The
// caller reaps the child.
pid_t SpawnProcess(const std::vector<std::string>& command, const std::string& workingDirectory = {});

// Starts `command` like SpawnProcess and reaps it on a detached thread when it exits.
// The process must not ignore SIGCHLD.
void SpawnDetachedProcess(const std::vector<std::string>& command, const std::string& workingDirectory = {});

}  // namespace brevantix
