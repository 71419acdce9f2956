// Two peer sessions in one process over loopback QUIC: a batch of one large file and a batch of many small files
// go from one session to the other through the whole batch path (scan, offer, READY, chunk reader, file stream,
// chunk writer with checkpoints, validation, publication). Prints MB/s for each, the bare transport figure (one
// QUIC stream, same settings, same worker pool) measured in the same run, and the ratios. The small-file batch is
// timed from the scan to the end of a `sync` and broken into phases (scan and offer, transfer until the last
// checkpoint, validation, publication); when an ssh server can be started, the same tree is copied with `rsync -a`
// over ssh to 127.0.0.1, also followed by `sync`. The peak resident memory of the process (both peers) is measured
// for each batch.
//
// Usage: bench_peer_transfer [large-bytes (default 4 GiB)] [small-files (default 100000)] [small-file-bytes (1024)]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/ssh_server.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using namespace brevantix::bench;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Bare transport: one stream, `total` bytes client to server, 1 MiB writes, the reader discards.
double BareTransportMBps(const asio::any_io_executor& executor, std::uint64_t total) {
    Pair pair = ConnectPair(executor);
    auto stream = Run(executor, pair.Client->OpenBidirectionalStreamAsync());
    auto receive = [](std::shared_ptr<quic::QuicConnection> connection) -> asio::awaitable<std::uint64_t> {
        auto s = co_await connection->AcceptInboundStreamAsync();
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t got = 0;
        for (;;) {
            const std::size_t n = co_await s->ReadAsync(buffer);
            if (n == 0) break;
            got += n;
        }
        co_return got;
    };
    auto send = [](std::shared_ptr<quic::QuicStream> s, std::uint64_t total) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1 << 20, 0x5A);
        for (std::uint64_t sent = 0; sent < total;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
            co_await s->WriteAsync(std::span<const std::uint8_t>(buffer.data(), n));
            sent += n;
        }
        co_await s->WriteAsync(std::span<const std::uint8_t>(), true);
    };
    const auto started = std::chrono::steady_clock::now();
    auto received = asio::co_spawn(executor, receive(pair.Server), asio::use_future);
    Run(executor, send(stream, total));
    const std::uint64_t got = received.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Run(executor, pair.Client->CloseAsync(0));
    pair.Listener->Close();
    return got == total ? static_cast<double>(total) / 1e6 / seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t largeBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (4ull << 30);
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 100'000;
    const std::uint64_t smallBytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
    spdlog::set_level(spdlog::level::warn);

    const fs::path root = fs::temp_directory_path() / fmt::format("brevantix-bench-{}", ::getpid());
    fs::create_directories(root);
    auto makeStore = [&](const std::string& name) {
        const std::string connection = FormatConnectionString((root / (name + ".db")).string());
        MigrationRunner::Run(connection, EmbeddedMigrationScripts());
        return std::make_shared<TransferStorageCheckpointStore>(connection);
    };
    auto senderStore = makeStore("sender");
    auto receiverStore = makeStore("receiver");

    WorkerPool pool(4);
    const auto executor = pool.GetExecutor();

    fmt::print("Preparing {} bytes in one file and {} files of {} bytes...\n", largeBytes, smallFiles, smallBytes);
    WriteFile(root / "large" / "big.bin", largeBytes, 1);
    for (int i = 0; i < smallFiles; ++i) {
        WriteFile(root / "small" / fmt::format("d{:03}", i / 1000) / fmt::format("f{:05}.bin", i), smallBytes,
                  static_cast<unsigned>(i));
    }

    const double bare = BareTransportMBps(executor, largeBytes);
    fmt::print("bare transport (one QUIC stream, {} bytes): {:.1f} MB/s\n", largeBytes, bare);

    fmt::print("large batch:\n");
    const Result large = SendBatch(executor, root / "large", root / "save-large", senderStore, receiverStore);
    const double largeMBps = static_cast<double>(large.Bytes) / 1e6 / large.Seconds;
    fmt::print("  {} bytes in {:.2f} s: {:.1f} MB/s{}\n", large.Bytes, large.Seconds, largeMBps,
               large.Ok ? "" : " (FAILED)");

    fmt::print("  peak resident memory {:.0f} MB\n", static_cast<double>(large.PeakRss) / 1e6);
    std::error_code ignored;
    fs::remove_all(root / "save-large", ignored);

    fmt::print("small-file batch:\n");
    const Result small = SendBatch(executor, root / "small", root / "save-small", senderStore, receiverStore);
    const double smallMBps = static_cast<double>(small.Bytes) / 1e6 / small.Seconds;
    // As rsync is timed: from the start of the scan to the end of the sync.
    const double smallWhole = small.ScanOffer + small.Seconds + small.Sync;
    const double smallFilesPerSecond = smallFiles / smallWhole;
    fmt::print("  {} files, {} bytes in {:.2f} s after acceptance: {:.1f} MB/s{}\n", smallFiles, small.Bytes,
               small.Seconds, smallMBps, small.Ok ? "" : " (FAILED)");
    fmt::print("  phases: scan and offer {:.2f} s, transfer {:.2f} s, validation {:.2f} s, publication {:.2f} s, "
               "reply {:.2f} s, sync {:.2f} s\n",
               small.ScanOffer, small.Transfer, small.Validation, small.Publication,
               small.Seconds - small.Transfer - small.Validation - small.Publication, small.Sync);
    fmt::print("  {:.2f} s from scan to sync: {:.0f} files/s, peak resident memory {:.0f} MB\n", smallWhole,
               smallFilesPerSecond, static_cast<double>(small.PeakRss) / 1e6);

    std::optional<double> rsyncFilesPerSecond;
    {
        bench::SshServer ssh(root / "ssh");
        if (ssh.Problem()) {
            fmt::print("rsync comparison skipped: {}\n", *ssh.Problem());
        } else {
            const auto rsyncStarted = SteadyClock::now();
            if (ssh.Rsync(root / "small", root / "rsync")) {
                ::sync();
                const double seconds = Seconds(rsyncStarted, SteadyClock::now());
                rsyncFilesPerSecond = smallFiles / seconds;
                fmt::print("rsync -a over ssh: {} files in {:.2f} s with sync: {:.0f} files/s\n", smallFiles, seconds,
                           *rsyncFilesPerSecond);
            } else {
                fmt::print("rsync failed\n");
            }
            fs::remove_all(root / "rsync", ignored);
        }
    }

    fmt::print("bare-transport-throughput: {:.1f} MB/s\n", bare);
    fmt::print("large-batch-throughput: {:.1f} MB/s\n", largeMBps);
    fmt::print("small-batch-throughput: {:.1f} MB/s\n", smallMBps);
    fmt::print("small-batch-files: {:.0f} files/s\n", smallFilesPerSecond);
    if (rsyncFilesPerSecond) {
        fmt::print("rsync-ssh-files: {:.0f} files/s\n", *rsyncFilesPerSecond);
        fmt::print("small-vs-rsync: {:.2f} (target >= 1.0)\n", smallFilesPerSecond / *rsyncFilesPerSecond);
    }
    fmt::print("small-batch-scan-offer: {:.2f} s\n", small.ScanOffer);
    fmt::print("small-batch-transfer: {:.2f} s\n", small.Transfer);
    fmt::print("small-batch-validation: {:.2f} s\n", small.Validation);
    fmt::print("small-batch-publication: {:.2f} s\n", small.Publication);
    fmt::print("large-vs-bare: {:.2f} (target >= 0.90)\n", largeMBps / bare);
    fmt::print("peak-rss: {:.0f} MB (large batch, both peers; target <= 300 MB)\n",
               static_cast<double>(large.PeakRss) / 1e6);

    pool.Stop();
    fs::remove_all(root, ignored);
    return large.Ok && small.Ok ? 0 : 1;
}
