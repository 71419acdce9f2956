#pragma once
// A real Secret Service for the tests: a private D-Bus session (dbus-run-session) with gnome-keyring-daemon
// unlocked with a fixed test password, under a temporary HOME. It is started once per test program, and this process
// is pointed at its bus before anything connects to D-Bus (the D-Bus library keeps its first session bus for
// the life of the process). The session ends with the test program: the child waits on a pipe that closes then.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testkit/temp_dir.hpp"

extern char** environ;

namespace brevantix::testing {

class SecretServiceSession {
public:
    // The running session; the test calling it fails (and the rest of its body is skipped) when it could not start.
    static const SecretServiceSession& Get() {
        static SecretServiceSession session;
        return session;
    }

    bool Started() const { return !m_address.empty(); }
    const std::string& Address() const { return m_address; }
    const std::string& Error() const { return m_error; }
    // The temporary home of the keyring.
    const std::filesystem::path& Home() const { return m_home.Path(); }

private:
    SecretServiceSession() {
        const auto runtime = m_home / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            return;
        }
        // The child keeps stdin open until this process ends (its write end is never closed here), so that `cat`
        // and with it the bus and the keyring live exactly as long as the test program.
        const std::string script =
            "printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
            "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_")) continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + m_home.Path().string());
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        env.push_back("XDG_DATA_HOME=" + (m_home / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (m_home / "config").string());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {"dbus-run-session", "--", "sh", "-c", script};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // Nothing of the session writes to this process's error output: a keyring daemon that outlives the bus
        // for a moment would otherwise hold the test runner's pipe open.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (spawned != 0) {
            m_error = "dbus-run-session could not be started";
            ::close(fromChild[0]);
            return;
        }
        // The first line is the bus address, written once the keyring is up; end of file means it failed.
        std::string line;
        char c = 0;
        pollfd ready{fromChild[0], POLLIN, 0};
        while (::poll(&ready, 1, 30000) == 1 && ::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fromChild[0]);
        if (line.empty()) {
            m_error = "the keyring session did not start";
            return;
        }
        m_address = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }

    testkit::TempDir m_home;
    std::string m_address;
    std::string m_error;
};

// Fails the current test (and returns from it) when the keyring session is not there.
#define BREVANTIX_REQUIRE_SECRET_SERVICE()                                                           \
    do {                                                                                             \
        const auto& secretSession = ::brevantix::testing::SecretServiceSession::Get();               \
        ASSERT_TRUE(secretSession.Started()) << "Secret Service: " << secretSession.Error();         \
    } while (false)

}  // namespace brevantix::testing
