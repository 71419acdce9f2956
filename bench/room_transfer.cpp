// The room flow end to end in one process through the stand-in service: creator and joiner connect to room
// signaling, exchange offer and answer with loopback candidates, race (or meet through the relay), and the
// creator sends one batch that the joiner accepts at once. Prints, for the direct way and for the relay, the
// time from both sides connected to signaling until the peers are connected and until the first byte arrives,
// and the MB/s from acceptance to completion. When an ssh server can be started (a throwaway one on 127.0.0.1
// with throwaway keys), the same files are copied with scp and rsync over it and the ratios are printed.
//
// Usage: bench_room_transfer [batch-bytes (default 4 GiB)]
#include <fmt/format.h>
#include <spdlog/spdlog.h>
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
#include "bench/ssh_server.hpp"
#include "tests/standin/standin.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using SteadyClock = std::chrono::steady_clock;
using bench::Room;
using bench::RoomResult;
using bench::SshServer;
using bench::TreeBytes;
using bench::WriteFile;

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
