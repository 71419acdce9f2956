// Two peer sessions in one process over loopback QUIC: a batch of one large file and a batch of many small files
// go from one session to the other through the whole batch path (scan, offer, READY, chunk reader, file stream,
// chunk writer with checkpoints, validation, publication). Prints MB/s for each, the bare transport figure (one
// QUIC stream, same settings, same worker pool) measured in the same run, and the ratios.
//
// Usage: bench_peer_transfer [large-bytes (default 4 GiB)] [small-files (default 100000)] [small-file-bytes (1024)]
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

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;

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

struct Result {
    double Seconds = 0;
    std::int64_t Bytes = 0;
    bool Ok = false;
};

// Sends the folder `source` through a fresh pair of sessions into `save`; times accept to completion.
Result SendBatch(const asio::any_io_executor& executor, const fs::path& source, const fs::path& save,
                 const std::shared_ptr<ITransferStorageCheckpointStore>& senderStore,
                 const std::shared_ptr<ITransferStorageCheckpointStore>& receiverStore) {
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
    receiver->OnBatchOffered.Add([&](const BatchOfferedEvent& offer) {
        bytes = offer.TotalBytes;
        offered.set_value(*raw->FileTransferCompleted());
    });
    sender->SetIsSending(true);
    sender->SetSendPaths(std::vector<std::string>{source.string()});
    const auto scanStarted = std::chrono::steady_clock::now();
    Run(executor, sender->StartSending());
    const auto sent = *sender->FileTransferCompleted();
    const auto received = offered.get_future().get();
    const auto started = std::chrono::steady_clock::now();
    fmt::print("  scan and offer: {:.2f} s\n", std::chrono::duration<double>(started - scanStarted).count());
    receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, save.string(), std::nullopt, 0});
    const auto receivedStatus = Run(executor, received.GetTask().WaitAsync());
    const auto sentStatus = Run(executor, sent.GetTask().WaitAsync());
    Result result;
    result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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

    fmt::print("small-file batch:\n");
    const Result small = SendBatch(executor, root / "small", root / "save-small", senderStore, receiverStore);
    const double smallMBps = static_cast<double>(small.Bytes) / 1e6 / small.Seconds;
    fmt::print("  {} files, {} bytes in {:.2f} s: {:.1f} MB/s, {:.0f} files/s{}\n", smallFiles, small.Bytes,
               small.Seconds, smallMBps, smallFiles / small.Seconds, small.Ok ? "" : " (FAILED)");

    fmt::print("bare-transport-throughput: {:.1f} MB/s\n", bare);
    fmt::print("large-batch-throughput: {:.1f} MB/s\n", largeMBps);
    fmt::print("small-batch-throughput: {:.1f} MB/s\n", smallMBps);
    fmt::print("small-batch-files: {:.0f} files/s\n", smallFiles / small.Seconds);
    fmt::print("large-vs-bare: {:.2f} (target >= 0.80)\n", largeMBps / bare);
    fmt::print("small-vs-large: {:.2f} (target >= 0.40)\n", smallMBps / largeMBps);

    pool.Stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return large.Ok && small.Ok ? 0 : 1;
}
