#pragma once
// A private D-Bus session bus for a test program (dbus-run-session), ending with it: closing the child's input ends
// `cat`, and with it the session, which stops its bus daemon.
#include <string>

#include "tests/testkit/child_program.hpp"

namespace brevantix::testing {

class PrivateBus {
public:
    PrivateBus()
        : m_daemon({"/usr/bin/dbus-run-session", "--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"},
                   {}, true) {
        m_address = m_daemon.ReadLine().value_or("");
    }
    ~PrivateBus() {
        m_daemon.Close();
        m_daemon.Wait();
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& Address() const { return m_address; }

private:
    testkit::ChildProgram m_daemon;
    std::string m_address;
};

}  // namespace brevantix::testing
