#pragma once
// A real Secret Service for the tests: a private D-Bus session (dbus-run-session) with gnome-keyring-daemon
// unlocked with a fixed test password, under a temporary HOME. It is started once per test program, and this process
// is pointed at its bus before anything connects to D-Bus (the D-Bus library keeps its first session bus for
// the life of the process). The session ends with the test program: the child waits on a pipe that closes then.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/child_program.hpp"
#include "tests/testkit/temp_dir.hpp"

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
        // The child keeps stdin open until this process ends, so that `cat` and with it the bus and the keyring live
        // exactly as long as the test program. Nothing of the session writes to this process's error output: a
        // keyring daemon that outlives the bus for a moment would otherwise hold the test runner's pipe open.
        const std::string script =
            "printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
            "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
        try {
            m_session = std::make_unique<testkit::ChildProgram>(
                std::vector<std::string>{"/usr/bin/dbus-run-session", "--", "sh", "-c", script},
                std::map<std::string, std::string>{{"HOME", m_home.Path().string()},
                                                   {"XDG_RUNTIME_DIR", runtime.string()},
                                                   {"XDG_DATA_HOME", (m_home / "data").string()},
                                                   {"XDG_CONFIG_HOME", (m_home / "config").string()}},
                true, std::vector<std::string>{"XDG_", "DBUS_"});
        } catch (const std::exception&) {
            m_error = "dbus-run-session could not be started";
            return;
        }
        // The first line is the bus address, written once the keyring is up; end of output means it failed.
        m_address = m_session->ReadLine().value_or("");
        if (m_address.empty()) {
            m_error = "the keyring session did not start";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~SecretServiceSession() {
        if (m_session) {
            m_session->Close();
            m_session->Wait();
        }
    }

    testkit::TempDir m_home;
    std::unique_ptr<testkit::ChildProgram> m_session;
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
