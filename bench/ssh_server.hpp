/*
 * Starts external programs without a shell and waits for them, and on top of that runs a private
 * sshd for the life of one object. The constructor creates the keys and configuration, launches
 * the daemon and polls its port until it answers; failures of these steps are kept as a text
 * instead of being thrown. Callers check Problem() before the timed copies, which all use the
 * generated client key and port. The destructor ends the daemon but leaves its folder to the
 * caller.
 */
#pragma once
// A throwaway ssh server on 127.0.0.1 with throwaway keys, for comparing transfers with scp and rsync over ssh.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brevantix::bench {

namespace ssh_detail {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Looks the program up in PATH and returns its exit code, or -1 if it could not be started or was
// ended by a signal. Arguments reach the program as they are, so spaces in paths need no quoting.
inline int RunCommand(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers borrow from `arguments`, which outlives the spawn call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline uint16_t FreeTcpPort() {
    asio::io_context io;
    // Port 0 lets the kernel pick an unused port. The acceptor closes on return, which leaves the
    // number for sshd to bind.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

inline bool CanConnect(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

class SshServer {
public:
    explicit SshServer(const fs::path& folder) : m_folder(folder) {
        const char* sshd = "/usr/sbin/sshd";
        if (!fs::exists(sshd) || ::access("/usr/bin/scp", X_OK) != 0) {
            m_problem = "openssh-server or the ssh client is not installed";
            return;
        }
        fs::create_directories(folder);
        std::error_code ignored;
        // An error is ignored here, for instance when the user may not write to /run; whether sshd
        // came up is decided by the connection check at the end.
        fs::create_directories("/run/sshd", ignored);  // privilege separation directory
        if (RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "host_key").string()}) != 0 ||
            RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "client_key").string()}) != 0) {
            m_problem = "ssh-keygen failed";
            return;
        }
        // Makes the generated client key the one key this server accepts.
        fs::copy_file(folder / "client_key.pub", folder / "authorized_keys");
        m_port = FreeTcpPort();
        std::ofstream config(folder / "sshd_config");
        config << "Port " << m_port << "\nListenAddress 127.0.0.1\nHostKey " << (folder / "host_key").string()
               << "\nAuthorizedKeysFile " << (folder / "authorized_keys").string() << "\nPidFile "
               << (folder / "sshd.pid").string()
               << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
        config.close();
        const std::string configPath = (folder / "sshd_config").string();
        // With -D sshd does not detach, so m_pid remains the daemon's own process and the
        // destructor can signal and reap it. With -e it logs to stderr, which is redirected below.
        std::vector<std::string> arguments{sshd, "-D", "-e", "-f", configPath};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // sshd's own log goes to a file in the throwaway folder.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string logPath = (folder / "sshd.log").string();
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&m_pid, sshd, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            m_problem = "sshd could not be started";
            // Back to 0 so that the destructor does not signal a process that was never started.
            m_pid = 0;
            return;
        }
        // Up to 100 tries with 50 ms pauses, so about 5 s of waiting before giving up.
        for (int i = 0; i < 100 && !CanConnect(m_port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!CanConnect(m_port)) m_problem = "sshd did not start listening";
    }

    ~SshServer() {
        // Also true when sshd started but did not listen, so that process is ended as well.
        // Waiting for it avoids leaving a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    const std::optional<std::string>& Problem() const { return m_problem; }

    // The host key is new for each server, so it is neither checked against nor added to the
    // user's known hosts. BatchMode makes ssh fail instead of stopping at a prompt.
    std::vector<std::string> SshOptions() const {
        return {"-i", (m_folder / "client_key").string(),
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes",
                "-o", "LogLevel=ERROR"};
    }

    // Seconds, or none on failure.
    std::optional<double> Scp(const fs::path& source, const fs::path& destination) const {
        fs::create_directories(destination);
        // scp takes the port as -P, while ssh, used for rsync below, takes -p.
        std::vector<std::string> arguments{"scp", "-q", "-r", "-P", std::to_string(m_port)};
        for (auto& option : SshOptions()) arguments.push_back(option);
        arguments.push_back(source.string());
        arguments.push_back("127.0.0.1:" + destination.string() + "/");
        return Timed(arguments);
    }

    std::optional<double> Rsync(const fs::path& source, const fs::path& destination) const {
        fs::create_directories(destination);
        // rsync takes its remote shell as one argument and splits it at spaces itself, so the
        // options are joined into one string.
        std::string ssh = "ssh -p " + std::to_string(m_port);
        for (auto& option : SshOptions()) ssh += " " + option;
        // Without a trailing slash on the source, rsync copies the directory itself and not just
        // its contents: `batch` ends up as destination/batch, as with scp -r.
        return Timed({"rsync", "-a", "-e", ssh, source.string(), "127.0.0.1:" + destination.string() + "/"});
    }

private:
    static std::optional<double> Timed(const std::vector<std::string>& arguments) {
        const auto started = std::chrono::steady_clock::now();
        // The time covers the whole command, including process start and the ssh handshake.
        if (RunCommand(arguments) != 0) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    fs::path m_folder;
    uint16_t m_port = 0;
    pid_t m_pid = 0;
    std::optional<std::string> m_problem;
};

}  // namespace ssh_detail

using ssh_detail::RunCommand;
using ssh_detail::SshServer;

}  // namespace brevantix::bench
