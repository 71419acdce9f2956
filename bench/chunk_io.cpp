// Reads a generated batch through the chunk reader and writes it through the chunk writer with
// checkpoints into staging; prints MB/s next to `cp -r` of the same files.
// Usage: bench_chunk_io [total_mib=4096] [files=8]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <unistd.h>

#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/recoverable_chunk_writer.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/batch/virtual_chunk_reader.hpp"

using namespace brevantix;
namespace fs = std::filesystem;

namespace {

// Keeps a single checkpoint in memory, whatever strings it is called with, so a later Save
// replaces the earlier one. That is enough for one writer, and saving a checkpoint adds no disk
// work to the timing.
class MemoryStore : public ITransferStorageCheckpointStore {
public:
    std::optional<TransferStorageCheckpoint> Load(const std::string&, const std::string&) override { return m_cp; }
    void Save(const std::string&, const std::string&, const TransferStorageCheckpoint& c) override { m_cp = c; }
    void Delete(const std::string&, const std::string&) override { m_cp.reset(); }

private:
    std::optional<TransferStorageCheckpoint> m_cp;
};

// Recovery that never waits or retries: the operation runs once and its exception passes straight
// to the caller.
class DirectRecovery : public ITransferStorageRecovery {
public:
    // Parameters of a coroutine are named: GCC 12 frees an unnamed by-value one twice.
    boost::asio::awaitable<void> RunAsync(Operation op, std::vector<std::string> paths, std::stop_token cancel,
                                          std::function<void()> onLost) override {
        (void)paths;
        (void)onLost;
        co_await op(cancel);
    }
    std::optional<TransferStorageIdentity> GetIdentity(const std::string&) override { return std::nullopt; }
    void RememberIdentity(const std::string&, const TransferStorageIdentity&) override {}
    bool IsLocalWaiting() const override { return false; }
};

// The coroutine holds references across its suspensions, so map, reader and writer must outlive
// it; main keeps them until the future is ready.
boost::asio::awaitable<void> CopyAll(const VirtualBatchMap& map, VirtualChunkReadSession& reader,
                                     RecoverableChunkWriter& writer) {
    // One 1 MiB buffer serves every chunk, because each write is awaited before the next read
    // overwrites it.
    std::vector<uint8_t> buffer(1 << 20);
    for (int64_t off = 0; off < map.TotalVirtualBytes;) {
        int32_t n = reader.ReadChunk(off, buffer);
        co_await writer.WriteChunkAsync(off, std::span(buffer.data(), static_cast<size_t>(n)), {});
        // Advances by what was read, not by the buffer size, so a short read leaves no gap.
        off += n;
    }
    co_await writer.CompleteAsync({});
}

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 4096;
    const int files = argc > 2 ? std::atoi(argv[2]) : 8;
    const fs::path root = fs::temp_directory_path() / ("brevantix-bench-chunk-" + std::to_string(::getpid()));
    fs::create_directories(root / "src/batch");
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    for (int f = 0; f < files; ++f) {
        FILE* out = std::fopen((root / "src/batch" / ("file" + std::to_string(f) + ".bin")).c_str(), "wb");
        for (int64_t m = 0; m < totalMiB / files; ++m) {
            // Makes neighbouring blocks of a file differ; the value repeats after 256 blocks.
            block[0] = static_cast<char>(m);
            std::fwrite(block.data(), 1, block.size(), out);
        }
        std::fclose(out);
    }
    // Flushes the generated files first, so their writeback doesn't fall into the cp timing.
    std::system("sync");
    // Repeats the truncating division of the write loop: 100 MiB in 8 files gives 12 MiB each, so
    // 96 MiB are counted.
    const double bytes = static_cast<double>(totalMiB / files * files) * (1 << 20);

    auto t0 = std::chrono::steady_clock::now();
    // The sync is part of the timed command, matching the one that ends the chunk measurement.
    int rc = std::system(("cp -r '" + (root / "src/batch").string() + "' '" + (root / "cp").string() + "' && sync").c_str());
    const double cp = Seconds(t0);
    fs::remove_all(root / "cp");
    std::system("sync");

    // Scanning and building the map count towards the time, as cp also has to walk the folder.
    t0 = std::chrono::steady_clock::now();
    auto items = VirtualBatchScanner::ScanSelection({(root / "src/batch").string()});
    auto map = VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items);
    MemoryStore store;
    DirectRecovery recovery;
    const std::string staging = (root / "stage").string();
    RecoverableChunkWriter writer(map, staging, 0, recovery, store);
    VirtualChunkReadSession reader(map);
    boost::asio::io_context ctx;
    // Only queues the coroutine; ctx.run() executes it on this thread. Calling done.get() first
    // would block forever, while afterwards it just rethrows a failure.
    auto done = boost::asio::co_spawn(ctx, CopyAll(map, reader, writer), boost::asio::use_future);
    ctx.run();
    done.get();
    writer.Dispose();
    std::system("sync");
    const double ours = Seconds(t0);

    std::printf("%.0f bytes in %d files%s\n", bytes, files, rc == 0 ? "" : " (cp failed)");
    std::printf("chunk-io: %.1f MB/s\n", bytes / ours / 1e6);
    std::printf("cp: %.1f MB/s\n", bytes / cp / 1e6);
    // Above 1 the chunk path is faster: 4 s for cp against 5 s here gives 0.80.
    std::printf("ratio-vs-cp: %.2f\n", cp / ours);
    fs::remove_all(root);
    return 0;
}
