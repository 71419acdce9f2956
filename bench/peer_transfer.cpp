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

#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "bench/ssh_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <class T>
T Run(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

class BenchPeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;
    asio::awaitable<void> StopAsync() override {
        if (auto lifetime = LifetimeSource()) lifetime->Cancel();
        if (auto connection = Connection()) co_await connection->CloseAsync(0);
    }
};

quic::QuicConnectionSettings Settings() {
    quic::QuicConnectionSettings settings;
    settings.MaxUdpPayload = 1452;
    settings.SendFullPayloadAtOnce = true;
    return settings;
}

struct Pair {
    std::shared_ptr<quic::QuicListener> Listener;
    std::shared_ptr<quic::QuicConnection> Client, Server;
};

Pair ConnectPair(const asio::any_io_executor& executor) {
    auto serverCert = quic::SessionCertificate::CreateSelfSigned();
    auto clientCert = quic::SessionCertificate::CreateSelfSigned();
    quic::QuicListenerOptions lo;
    lo.ServerCertificate = serverCert;
    lo.ValidateClientCertificate = quic::MakeThumbprintPin(clientCert->Thumbprint());
    lo.Settings = Settings();
    Pair pair;
    pair.Listener = quic::QuicListener::Bind(executor, lo);
    pair.Listener->Start();
    auto accepted = asio::co_spawn(executor, pair.Listener->AcceptConnectionAsync(), asio::use_future);
    quic::QuicClientOptions co;
    co.RemoteEndPoint = IpEndpoint{asio::ip::make_address("127.0.0.1"), pair.Listener->LocalEndPoint().Port};
    co.ClientCertificate = clientCert;
    co.ValidateServerCertificate = quic::MakeThumbprintPin(serverCert->Thumbprint());
    co.Settings = Settings();
    pair.Client = Run(executor, quic::QuicConnection::ConnectAsync(executor, co));
    pair.Server = accepted.get();
    return pair;
}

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

std::shared_ptr<BenchPeer> StartPeer(const asio::any_io_executor& executor, std::shared_ptr<quic::QuicConnection> c,
                                     const std::vector<std::shared_ptr<quic::QuicStream>>& streams,
                                     std::shared_ptr<ITransferStorageCheckpointStore> store) {
    auto peer = std::make_shared<BenchPeer>(nullptr, executor, nullptr, std::move(store));
    peer->SetOwnsCertificate(false);
    peer->SetLifetimeSource(CancellationSource());
    peer->SetConnection(std::move(c));
    peer->SetControlStream(streams[0]);
    peer->SetFileStream(streams[1]);
    peer->SetTimeoutStream(streams[2]);
    peer->SetControlReady();
    peer->SetFileReady();
    peer->CompleteIfBothStreamsReady();
    peer->Fire(PeerTrigger::Connect);
    peer->StartControlLoop();
    peer->StartLivenessLoop();
    peer->StartStreamAcceptLoop();
    return peer;
}

// The receiver's checkpoint store, noting when the last checkpoint before publication was saved: the bytes it
// covers are on disk.
class TimedCheckpointStore final : public ITransferStorageCheckpointStore {
public:
    explicit TimedCheckpointStore(std::shared_ptr<ITransferStorageCheckpointStore> inner) : m_inner(std::move(inner)) {}

    std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& stagingPath) override {
        return m_inner->Load(batchId, stagingPath);
    }
    void Save(const std::string& batchId, const std::string& stagingPath,
              const TransferStorageCheckpoint& checkpoint) override {
        m_inner->Save(batchId, stagingPath, checkpoint);
        std::lock_guard lock(m_mutex);
        if (!m_publishing) m_lastSave = SteadyClock::now();
    }
    void Delete(const std::string& batchId, const std::string& stagingPath) override {
        m_inner->Delete(batchId, stagingPath);
    }
    ITransferPublicationStore& Publications() override { return m_inner->Publications(); }

    void PublicationStarted() {
        std::lock_guard lock(m_mutex);
        m_publishing = true;
    }
    std::optional<SteadyClock::time_point> LastSave() const {
        std::lock_guard lock(m_mutex);
        return m_lastSave;
    }

private:
    std::shared_ptr<ITransferStorageCheckpointStore> m_inner;
    mutable std::mutex m_mutex;
    std::optional<SteadyClock::time_point> m_lastSave;
    bool m_publishing = false;
};

// The peak resident memory of this process in bytes since the last ResetPeakRss, from /proc.
std::uint64_t PeakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double Seconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Result {
    double Seconds = 0;       // acceptance to completion
    double ScanOffer = 0;     // start of the scan to the offer arriving
    double Transfer = 0;      // acceptance to the last checkpoint
    double Validation = 0;    // last checkpoint to the start of publication
    double Publication = 0;   // publication
    double Sync = 0;          // the `sync` after completion
    std::uint64_t PeakRss = 0;
    std::int64_t Bytes = 0;
    bool Ok = false;
};

// Sends the folder `source` through a fresh pair of sessions into `save`; times accept to completion.
Result SendBatch(const asio::any_io_executor& executor, const fs::path& source, const fs::path& save,
                 const std::shared_ptr<ITransferStorageCheckpointStore>& senderStore,
                 const std::shared_ptr<ITransferStorageCheckpointStore>& receiverStoreInner) {
    ResetPeakRss();
    const auto receiverStore = std::make_shared<TimedCheckpointStore>(receiverStoreInner);
    Pair pair = ConnectPair(executor);
    std::vector<std::shared_ptr<quic::QuicStream>> clientStreams, serverStreams(3);
    for (std::uint8_t marker = 1; marker <= 3; ++marker) {
        auto stream = Run(executor, pair.Client->OpenBidirectionalStreamAsync());
        Run(executor, stream->WriteAsync(std::span(&marker, 1)));
        clientStreams.push_back(stream);
    }
    for (int i = 0; i < 3; ++i) {
        auto stream = Run(executor, pair.Server->AcceptInboundStreamAsync());
        std::uint8_t marker = 0;
        Run(executor, stream->ReadAsync(std::span(&marker, 1)));
        serverStreams[marker - 1] = stream;
    }
    auto sender = StartPeer(executor, pair.Client, clientStreams, senderStore);
    auto receiver = StartPeer(executor, pair.Server, serverStreams, receiverStore);
    std::promise<TaskCompletionSource<FileTransferStatus>> offered;
    std::int64_t bytes = 0;
    BenchPeer* raw = receiver.get();
    SteadyClock::time_point offeredAt{}, finalizingAt{}, finalizedAt{};
    receiver->OnBatchOffered.Add([&](const BatchOfferedEvent& offer) {
        bytes = offer.TotalBytes;
        offeredAt = SteadyClock::now();
        offered.set_value(*raw->FileTransferCompleted());
    });
    std::mutex phaseMutex;
    receiver->OnFinalizing.Add([&] {
        receiverStore->PublicationStarted();
        std::lock_guard lock(phaseMutex);
        finalizingAt = SteadyClock::now();
    });
    receiver->OnReceiveFinalized.Add([&](const TransferFinalizationResult&) {
        std::lock_guard lock(phaseMutex);
        finalizedAt = SteadyClock::now();
    });
    sender->SetIsSending(true);
    sender->SetSendPaths(std::vector<std::string>{source.string()});
    const auto scanStarted = SteadyClock::now();
    Run(executor, sender->StartSending());
    const auto sent = *sender->FileTransferCompleted();
    const auto received = offered.get_future().get();
    const auto started = SteadyClock::now();
    receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, save.string(), std::nullopt, 0});
    const auto receivedStatus = Run(executor, received.GetTask().WaitAsync());
    const auto sentStatus = Run(executor, sent.GetTask().WaitAsync());
    const auto completed = SteadyClock::now();
    ::sync();
    Result result;
    result.Seconds = Seconds(started, completed);
    result.Sync = Seconds(completed, SteadyClock::now());
    result.PeakRss = PeakRss();
    {
        std::lock_guard lock(phaseMutex);
        const SteadyClock::time_point lastCheckpoint = receiverStore->LastSave().value_or(finalizingAt);
        result.ScanOffer = Seconds(scanStarted, offeredAt);
        result.Transfer = Seconds(started, lastCheckpoint);
        result.Validation = Seconds(lastCheckpoint, finalizingAt);
        result.Publication = Seconds(finalizingAt, finalizedAt);
    }
    result.Bytes = bytes;
    result.Ok = receivedStatus == FileTransferStatus::Completed && sentStatus == FileTransferStatus::Completed;
    for (auto& peer : {sender, receiver}) {
        Run(executor, peer->StopAsync());
        peer->Dispose();
    }
    pair.Listener->Close();
    return result;
}

void WriteFile(const fs::path& path, std::uint64_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written));
        for (std::size_t i = 0; i < (static_cast<std::size_t>(n) + 7) / 8; ++i) block[i] = random();
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += static_cast<std::uint64_t>(n);
    }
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
    fmt::print("large-vs-bare: {:.2f} (target >= 0.80)\n", largeMBps / bare);
    fmt::print("peak-rss: {:.0f} MB (large batch, both peers; target <= 300 MB)\n",
               static_cast<double>(large.PeakRss) / 1e6);

    pool.Stop();
    fs::remove_all(root, ignored);
    return large.Ok && small.Ok ? 0 : 1;
}
