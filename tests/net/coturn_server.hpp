#pragma once
// A coturn STUN server on loopback for the tests of this folder: started once per test program on
// free ports, stopped and reaped at exit. It listens on 127.0.0.1 and 127.0.0.2 (two addresses
// enable its RFC 5780 answers) and on ::1 when the machine has IPv6 loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/net/stun_client.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

inline bool CanBindUdp(const std::string& address, uint16_t port) {
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address);
    socket.open(ip.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({ip, port}, ec);
    return !ec;
}

inline uint16_t FreeUdpPort(const std::string& address) {
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context, {boost::asio::ip::make_address(address), 0});
    return socket.local_endpoint().port();
}

class CoturnServer {
public:
    // The port is chosen free but released before the server binds it, so another program may take it in between:
    // a server that does not answer is stopped and started again on another port.
    CoturnServer() {
        m_hasIpv6 = CanBindUdp("::1", 0);
        for (int attempt = 0;; ++attempt) {
            Launch();
            if (WaitUntilAnswering(std::chrono::seconds(20))) return;
            Stop();
            if (attempt == 2) throw std::runtime_error("turnserver did not start and answer in three attempts");
        }
    }

    ~CoturnServer() { Stop(); }

    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    uint16_t Port() const { return m_port; }
    bool HasIpv6() const { return m_hasIpv6; }
    StunAddress Endpoint(const std::string& address = "127.0.0.1") const {
        return {boost::asio::ip::make_address(address), m_port};
    }

    // The one server of the test program, started on first use.
    static CoturnServer& Shared() {
        static CoturnServer server;
        return server;
    }

private:
    void Launch() {
        m_port = 0;
        for (int tries = 0; tries < 20 && m_port == 0; ++tries) {
            const uint16_t port = FreeUdpPort("127.0.0.1");
            if (port < 65535 && CanBindUdp("127.0.0.1", port + 1) && CanBindUdp("127.0.0.2", port) &&
                CanBindUdp("127.0.0.2", port + 1)) {
                m_port = port;
            }
        }
        if (m_port == 0) throw std::runtime_error("no free port pair for coturn");
        const auto config = m_dir / "turnserver.conf";
        std::ofstream out(config);
        out << "listening-ip=127.0.0.1\nlistening-ip=127.0.0.2\n";
        if (m_hasIpv6) out << "listening-ip=::1\n";
        out << "listening-port=" << m_port << "\n"
            << "no-tls\nno-dtls\nno-cli\nsimple-log\nno-stdout-log\n"
            << "log-file=" << (m_dir / "turn.log").string() << "\n"
            << "pidfile=" << (m_dir / "turn.pid").string() << "\n"
            << "relay-threads=1\n";
        out.close();

        const std::string configPath = config.string();
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execlp("turnserver", "turnserver", "-c", configPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    // Polls with short STUN queries (each waits on the answer) until the server answers; false after `limit`.
    bool WaitUntilAnswering(std::chrono::seconds limit) {
        WorkerPool pool(1);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;  // it exits when it cannot bind its port
                return false;
            }
            try {
                StunClient client(pool.GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
                StunBindingOptions options;
                options.Timeout = std::chrono::milliseconds(300);
                testkit::RunAwaitable(pool.GetExecutor(), client.BindingAsync(Endpoint(), options));
                return true;
            } catch (const TimeoutException&) {
            }
        }
        return false;
    }

    testkit::TempDir m_dir;
    uint16_t m_port = 0;
    bool m_hasIpv6 = false;
    pid_t m_pid = -1;
};

}  // namespace brevantix::testing
