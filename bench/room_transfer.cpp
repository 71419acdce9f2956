// The room flow end to end in one process through the stand-in service: creator and joiner connect to room
// signaling, exchange offer and answer with loopback candidates, race (or meet through the relay), and the
// creator sends one batch that the joiner accepts at once. Prints, for the direct way and for the relay, the
// time from both sides connected to signaling until the peers are connected and until the first byte arrives,
// and the MB/s from acceptance to completion. When an ssh server can be started (a throwaway one on 127.0.0.1
// with throwaway keys), the same files are copied with scp and rsync over it and the ratios are printed.
//
// Usage: bench_room_transfer [batch-bytes (default 4 GiB)]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "bench/room_pair.hpp"
#include "tests/standin/standin.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using SteadyClock = std::chrono::steady_clock;
using bench::Room;
using bench::RoomResult;
using bench::TreeBytes;
using bench::WriteFile;

namespace {

// --- scp and rsync over a throwaway ssh server on 127.0.0.1 ---

int RunCommand(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t FreeTcpPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

bool CanConnect(uint16_t port) {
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
        fs::create_directories("/run/sshd", ignored);  // privilege separation directory
        if (RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "host_key").string()}) != 0 ||
            RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "client_key").string()}) != 0) {
            m_problem = "ssh-keygen failed";
            return;
        }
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
            m_pid = 0;
            return;
        }
        for (int i = 0; i < 100 && !CanConnect(m_port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!CanConnect(m_port)) m_problem = "sshd did not start listening";
    }

    ~SshServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }

    const std::optional<std::string>& Problem() const { return m_problem; }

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
        std::vector<std::string> arguments{"scp", "-q", "-r", "-P", std::to_string(m_port)};
        for (auto& option : SshOptions()) arguments.push_back(option);
        arguments.push_back(source.string());
        arguments.push_back("127.0.0.1:" + destination.string() + "/");
        return Timed(arguments);
    }

    std::optional<double> Rsync(const fs::path& source, const fs::path& destination) const {
        fs::create_directories(destination);
        std::string ssh = "ssh -p " + std::to_string(m_port);
        for (auto& option : SshOptions()) ssh += " " + option;
        return Timed({"rsync", "-a", "-e", ssh, source.string(), "127.0.0.1:" + destination.string() + "/"});
    }

private:
    static std::optional<double> Timed(const std::vector<std::string>& arguments) {
        const auto started = SteadyClock::now();
        if (RunCommand(arguments) != 0) return std::nullopt;
        return std::chrono::duration<double>(SteadyClock::now() - started).count();
    }

    fs::path m_folder;
    uint16_t m_port = 0;
    pid_t m_pid = 0;
    std::optional<std::string> m_problem;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t batchBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (4ull << 30);
    spdlog::set_level(spdlog::level::warn);
    const fs::path root = fs::temp_directory_path() / fmt::format("brevantix-room-bench-{}", ::getpid());
    fs::create_directories(root);

    // One large file and 64 files of 1 MiB in nested folders.
    const std::uint64_t smallBytes = std::min<std::uint64_t>(64ull << 20, batchBytes / 2);
    const fs::path source = root / "src" / "batch";
    fmt::print("Preparing a batch of {} bytes...\n", batchBytes);
    WriteFile(source / "big.bin", batchBytes - smallBytes, 1);
    for (int i = 0; i < 64; ++i) {
        WriteFile(source / fmt::format("d{}", i % 4) / fmt::format("e{}", i % 3) / fmt::format("f{:02}.bin", i),
                  smallBytes / 64, static_cast<unsigned>(i + 2));
    }
    const std::uint64_t total = TreeBytes(source);

    standin::Options options;
    options.Tokens["tok-creator"] = standin::Identity{1, "creator@example.test", 5, "Bench", false, ""};
    options.Tokens["tok-joiner"] = standin::Identity{2, "joiner@example.test", 5, "Bench", false, ""};
    standin::StandIn standIn(options);
    WorkerPool pool(4);
    const auto executor = pool.GetExecutor();

    bool ok = true;
    auto runRoom = [&](bool relay) {
        const fs::path folder = root / (relay ? "relay" : "direct");
        RoomResult result;
        {
            Room room(executor, standIn, folder);
            result = room.Transfer(source, folder / "save", relay);
        }
        const char* name = relay ? "relay" : "direct";
        fmt::print("{}: {} bytes, connected after {:.0f} ms, first byte after {:.0f} ms, {:.1f} MB/s{}\n", name,
                   result.Bytes, result.ConnectMs, result.FirstByteMs, result.MBps, result.Ok ? "" : " (FAILED)");
        ok = ok && result.Ok;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return result;
    };
    const RoomResult direct = runRoom(false);
    const RoomResult relay = runRoom(true);

    std::optional<double> scpMBps, rsyncMBps;
    {
        SshServer ssh(root / "ssh");
        if (ssh.Problem()) {
            fmt::print("scp/rsync comparison skipped: {}\n", *ssh.Problem());
        } else {
            if (auto seconds = ssh.Scp(source, root / "scp")) scpMBps = static_cast<double>(total) / 1e6 / *seconds;
            std::error_code ignored;
            fs::remove_all(root / "scp", ignored);
            if (auto seconds = ssh.Rsync(source, root / "rsync"))
                rsyncMBps = static_cast<double>(total) / 1e6 / *seconds;
            fs::remove_all(root / "rsync", ignored);
            if (!scpMBps) fmt::print("scp failed\n");
            if (!rsyncMBps) fmt::print("rsync failed\n");
        }
    }

    fmt::print("room-direct-throughput: {:.1f} MB/s\n", direct.MBps);
    fmt::print("room-relay-throughput: {:.1f} MB/s\n", relay.MBps);
    fmt::print("room-direct-connect: {:.0f} ms (target <= 1000 ms)\n", direct.ConnectMs);
    fmt::print("room-direct-first-byte: {:.0f} ms\n", direct.FirstByteMs);
    fmt::print("room-relay-connect: {:.0f} ms\n", relay.ConnectMs);
    fmt::print("room-relay-first-byte: {:.0f} ms\n", relay.FirstByteMs);
    if (scpMBps) {
        fmt::print("scp-throughput: {:.1f} MB/s\n", *scpMBps);
        fmt::print("direct-vs-scp: {:.2f} x (target >= 1.5 x)\n", direct.MBps / *scpMBps);
        fmt::print("relay-vs-scp: {:.2f} x\n", relay.MBps / *scpMBps);
    }
    if (rsyncMBps) {
        fmt::print("rsync-throughput: {:.1f} MB/s\n", *rsyncMBps);
        fmt::print("direct-vs-rsync: {:.2f} x\n", direct.MBps / *rsyncMBps);
    }

    pool.Stop();
    standIn.Stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return ok ? 0 : 1;
}
