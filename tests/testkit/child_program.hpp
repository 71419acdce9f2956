#pragma once
// A program started by a test with its own environment additions: its standard input stays open until Close (or
// destruction), its standard output is read line by line with a time limit. Destruction kills and reaps it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brevantix::testkit {

class ChildProgram {
public:
    // `environment`: variables to set (an empty value unsets it) on top of this process's environment, without
    // the variables whose names start with one of `dropPrefixes`. With `quiet`, the child's error output goes to
    // /dev/null: a daemon it starts must not hold the test's output open.
    ChildProgram(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
                 bool quiet = false, const std::vector<std::string>& dropPrefixes = {}) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            bool dropped = environment.contains(name);
            for (const auto& prefix : dropPrefixes) dropped = dropped || name.starts_with(prefix);
            if (!dropped) env.push_back(entry);
        }
        for (const auto& [name, value] : environment) {
            if (!value.empty()) env.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = command;
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error(std::string("could not start ") + args[0] + ": " + std::strerror(rc));
        }
    }
    ~ChildProgram() {
        Close();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_output >= 0) close(m_output);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The next line of output without its line feed; none at end of output or after `timeout`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_output, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char chunk[512];
            const ssize_t count = read(m_output, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // Writes `line` and a line feed to the child's standard input; false when that fails. The child must still be
    // reading (a write to a child that is gone raises SIGPIPE).
    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t written = 0;
        while (m_input >= 0 && written < text.size()) {
            const ssize_t count = write(m_input, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            written += static_cast<std::size_t>(count);
        }
        return written == text.size();
    }

    // Closes the child's standard input.
    void Close() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
    }

    void Kill() {
        if (m_pid > 0) kill(m_pid, SIGKILL);
    }

    // Waits for the exit; the exit status (or 128 + signal).
    int Wait() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        while (waitpid(m_pid, &status, 0) == -1 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_status = -1;
    std::string m_buffer;
};

}  // namespace brevantix::testkit
