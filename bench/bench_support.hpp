/*
 * Measures one folder transfer with both peers in the same process. SendBatch connects a client
 * and a server over loopback, opens three marked streams, starts a peer on each end and accepts
 * the offer in place of a user. Event handlers and a wrapping checkpoint store take time stamps on
 * the way, from which the phases of the Result are computed at the end. The calling thread drives
 * each step by blocking on futures, so the executor needs threads of its own to make progress.
 */
#pragma once
// Helpers shared by the benchmark programs: running a store's awaitable to its end, timing rounds, and the plain
// transfer of a folder between two peer sessions over loopback QUIC, which the transfer benchmarks compare with.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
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
#include "engine/transfer/quic_peer.hpp"

namespace brevantix::bench {

// Blocks the calling thread until the coroutine ends and rethrows its exception. Call it from
// outside the pool: on a pool thread it would hold up a thread that the coroutine may need.
template <class T>
T Run(WorkerPool& pool, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(pool.GetExecutor(), std::move(operation), boost::asio::use_future).get();
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. `values` must not be empty. An even count gives the
// upper of the two middle values: {4, 1, 3, 2} gives 3.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- two peer sessions over loopback QUIC

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The same blocking wait for callers that hold only an executor; it must not be called from that
// executor's own threads.
template <class T>
T Run(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

class BenchPeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;
    asio::awaitable<void> StopAsync() override {
        // The lifetime is cancelled before the connection closes, and either step is skipped when
        // the peer does not have that part.
        if (auto lifetime = LifetimeSource()) lifetime->Cancel();
        if (auto connection = Connection()) co_await connection->CloseAsync(0);
    }
};

inline quic::QuicConnectionSettings Settings() {
    quic::QuicConnectionSettings settings;
    settings.MaxUdpPayload = 1452;
    settings.SendFullPayloadAtOnce = true;
    return settings;
}

// Both ends of one connection, with the listener that accepted it; SendBatch closes the listener
// only after both peers have stopped.
struct Pair {
    std::shared_ptr<quic::QuicListener> Listener;
    std::shared_ptr<quic::QuicConnection> Client, Server;
};

// Each side accepts just the thumbprint of the other's certificate, so both certificates must
// exist before either set of options is filled in.
inline Pair ConnectPair(const asio::any_io_executor& executor) {
    auto serverCert = quic::SessionCertificate::CreateSelfSigned();
    auto clientCert = quic::SessionCertificate::CreateSelfSigned();
    quic::QuicListenerOptions lo;
    lo.ServerCertificate = serverCert;
    lo.ValidateClientCertificate = quic::MakeThumbprintPin(clientCert->Thumbprint());
    lo.Settings = Settings();
    Pair pair;
    pair.Listener = quic::QuicListener::Bind(executor, lo);
    pair.Listener->Start();
    // Accepting is started without waiting for it, since the connect below blocks this thread
    // until the client is through; the server end is collected afterwards.
    auto accepted = asio::co_spawn(executor, pair.Listener->AcceptConnectionAsync(), asio::use_future);
    quic::QuicClientOptions co;
    // The port is read back from the bound listener, so this must come after Bind.
    co.RemoteEndPoint = IpEndpoint{asio::ip::make_address("127.0.0.1"), pair.Listener->LocalEndPoint().Port};
    co.ClientCertificate = clientCert;
    co.ValidateServerCertificate = quic::MakeThumbprintPin(serverCert->Thumbprint());
    co.Settings = Settings();
    pair.Client = Run(executor, quic::QuicConnection::ConnectAsync(executor, co));
    pair.Server = accepted.get();
    return pair;
}

// `streams` needs at least three entries in the order control, file, timeout, and both ends must
// use that order. The connection, the streams and the ready marks are set before the Connect
// trigger and the loops, which therefore start on a fully equipped peer.
inline std::shared_ptr<BenchPeer> StartPeer(const asio::any_io_executor& executor,
                                            std::shared_ptr<quic::QuicConnection> c,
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
        // The time is taken after the inner store returns, so it marks a finished save, and the
        // mutex is not held during the write. Saves that finish once publication has started leave
        // the time as it was.
        m_inner->Save(batchId, stagingPath, checkpoint);
        std::lock_guard lock(m_mutex);
        if (!m_publishing) m_lastSave = SteadyClock::now();
    }
    void Delete(const std::string& batchId, const std::string& stagingPath) override {
        m_inner->Delete(batchId, stagingPath);
    }
    ITransferPublicationStore& Publications() override { return m_inner->Publications(); }

    // There is no way back from this state, so each measured transfer needs a store of its own.
    void PublicationStarted() {
        std::lock_guard lock(m_mutex);
        m_publishing = true;
    }
    // Empty when no save finished before publication.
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
inline std::uint64_t PeakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel reports this value in kB: for "VmHWM: 2048 kB" the parse starts after the six
        // characters of the label, skips the blanks, stops at the unit and returns 2097152.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    // Zero means that the value could not be read, not that no memory was used.
    return 0;
}

// Writing 5 to clear_refs makes Linux reset the peak to the current resident size. The text
// reaches the kernel when the stream is closed on return.
inline void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

inline double Seconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Times are in seconds. Transfer, Validation and Publication follow one another without a gap,
// while ScanOffer lies before acceptance and Sync after completion, both outside Seconds.
struct Result {
    double Seconds = 0;      // acceptance to completion
    double ScanOffer = 0;    // start of the scan to the offer arriving
    double Transfer = 0;     // acceptance to the last checkpoint
    double Validation = 0;   // last checkpoint to the start of publication
    double Publication = 0;  // publication
    double Sync = 0;         // the `sync` after completion
    // Covers sender and receiver together, as both run in this process.
    std::uint64_t PeakRss = 0;
    std::int64_t Bytes = 0;
    bool Ok = false;
};

// Sends the folder `source` through a fresh pair of sessions into `save`; times accept to completion.
inline Result SendBatch(const asio::any_io_executor& executor, const fs::path& source, const fs::path& save,
                        const std::shared_ptr<ITransferStorageCheckpointStore>& senderStore,
                        const std::shared_ptr<ITransferStorageCheckpointStore>& receiverStoreInner) {
    // Comes first, so that the peak also includes connecting and scanning.
    ResetPeakRss();
    const auto receiverStore = std::make_shared<TimedCheckpointStore>(receiverStoreInner);
    Pair pair = ConnectPair(executor);
    std::vector<std::shared_ptr<quic::QuicStream>> clientStreams, serverStreams(3);
    // Each stream starts with one byte that names its role, from 1 to 3. Writing it also makes the
    // stream known to the server, which learns of a QUIC stream only when something arrives on it.
    for (std::uint8_t marker = 1; marker <= 3; ++marker) {
        auto stream = Run(executor, pair.Client->OpenBidirectionalStreamAsync());
        Run(executor, stream->WriteAsync(std::span(&marker, 1)));
        clientStreams.push_back(stream);
    }
    for (int i = 0; i < 3; ++i) {
        auto stream = Run(executor, pair.Server->AcceptInboundStreamAsync());
        std::uint8_t marker = 0;
        Run(executor, stream->ReadAsync(std::span(&marker, 1)));
        // The marker decides the place, not the order of acceptance: marker 2 goes to index 1,
        // which StartPeer uses as the file stream.
        serverStreams[marker - 1] = stream;
    }
    auto sender = StartPeer(executor, pair.Client, clientStreams, senderStore);
    auto receiver = StartPeer(executor, pair.Server, serverStreams, receiverStore);
    std::promise<TaskCompletionSource<FileTransferStatus>> offered;
    std::int64_t bytes = 0;
    BenchPeer* raw = receiver.get();
    SteadyClock::time_point offeredAt{}, finalizingAt{}, finalizedAt{};
    // The handlers are added before sending starts, so no event is missed. They refer to locals of
    // this function, which is why both peers are stopped before it returns.
    receiver->OnBatchOffered.Add([&](const BatchOfferedEvent& offer) {
        bytes = offer.TotalBytes;
        offeredAt = SteadyClock::now();
        // Set last: the future hands `bytes` and `offeredAt` over to the waiting thread, so they
        // need no lock.
        offered.set_value(*raw->FileTransferCompleted());
    });
    std::mutex phaseMutex;
    receiver->OnFinalizing.Add([&] {
        // The store stops recording before the time is taken, so the last checkpoint is never
        // later than `finalizingAt` and Validation cannot be negative.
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
    // The clock starts just before the acceptance, which leaves the scan and the offer out of
    // Seconds.
    const auto started = SteadyClock::now();
    receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, save.string(), std::nullopt, 0});
    // Both ends are awaited, so Seconds runs until the later of the two is done.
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
        // Without any checkpoint, Transfer reaches up to the start of publication and Validation
        // is 0.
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

// The same seed and size give the same content in every run. A size of 0 leaves an empty file.
inline void WriteFile(const fs::path& path, std::uint64_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    // 131072 words of 8 bytes, so the file is written in blocks of 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written));
        // Rounds up to whole words so that a short last block is fresh too: 10 remaining bytes
        // refill (10 + 7) / 8 = 2 words, of which 10 bytes are written.
        for (std::size_t i = 0; i < (static_cast<std::size_t>(n) + 7) / 8; ++i) block[i] = random();
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += static_cast<std::uint64_t>(n);
    }
}

}  // namespace brevantix::bench
