/*
 * Drives both ends of a room from one blocking caller: each coroutine is started on an executor
 * and the calling thread waits for its result, so the executor needs threads of its own. The
 * creator holds the server session and the joiner the client session. Connect must have succeeded
 * before Send, because it installs the handler that tells Send about an offer. Those handlers
 * share the pending offer promise and the first-byte time with the caller, the former under a
 * mutex and the latter as an atomic. Transfer does one connect and one send and turns the time
 * points into the reported figures.
 */
#pragma once
// Two bare peer sessions that meet in a room of the in-process stand-in service (room signaling, then the direct
// race over loopback candidates or the relay) and send batches from the creator to the joiner. Shared by the
// benchmarks that time the room path.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/standin/standin.hpp"

namespace brevantix::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Blocks until the coroutine has finished; get() hands back its result or rethrows its exception.
// Calling this from the executor's only thread would deadlock, since nothing would be left to run
// the coroutine.
template <class T>
T Run(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

template <class T>
T Wait(const asio::any_io_executor& executor, const Task<T>& task) {
    return Run(executor, task.WaitAsync());
}

inline double Ms(SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Fills the file with seeded pseudo-random data, so the same seed and size give the same bytes on
// each run. The block is 2^17 values of 8 bytes, 1 MiB, and the last write is cut to fit: 2.5 MiB
// goes out as 1 MiB, 1 MiB and 512 KiB. Size 0 leaves an empty file.
inline void WriteFile(const fs::path& path, std::uint64_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& value : block) value = random();
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += static_cast<std::uint64_t>(n);
    }
}

// Counts regular files only, at any depth. The iterator throws when `root` is missing or is not a
// directory.
inline std::uint64_t TreeBytes(const fs::path& root) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

inline std::vector<asio::ip::address> Loopback() {
    return {asio::ip::make_address("127.0.0.1")};
}

// One send between the peers of a room: when it started (before the scan), was accepted and ended on both sides.
struct RoomSend {
    bool Ok = false;
    SteadyClock::time_point Started, Accepted, Done;
    // Measured on disk under the save folder after completion, not taken from progress reports.
    std::uint64_t Bytes = 0;
};

// When the connection fails, Transfer returns this with its defaults, so the zeros then mean "not
// measured".
struct RoomResult {
    bool Ok = false;
    double ConnectMs = 0;    // both on signaling -> both peers connected
    double FirstByteMs = 0;  // both on signaling -> first byte at the receiver
    double MBps = 0;         // acceptance -> completion
    std::uint64_t Bytes = 0;
};

class Room {
public:
    Room(const asio::any_io_executor& executor, standin::StandIn& standIn, const fs::path& folder)
        : m_executor(executor), m_folder(folder) {
        fs::create_directories(folder);
        m_creator = std::make_unique<WebSocketSignaling>(executor, standIn.WsBase());
        m_joiner = std::make_unique<WebSocketSignaling>(executor, standIn.WsBase());
        // Each side leases ports through its own allocator and folder, as two separate machines
        // would.
        m_creatorAllocator = std::make_shared<UdpPortAllocator>(folder / "creator-leases", std::nullopt);
        m_joinerAllocator = std::make_shared<UdpPortAllocator>(folder / "joiner-leases", std::nullopt);
        m_creatorUtils = std::make_unique<SignalingUtils>("", UdpPortPool::Empty(), m_creatorAllocator);
        m_joinerUtils = std::make_unique<SignalingUtils>("", UdpPortPool::Empty(), m_joinerAllocator);
        m_creatorUtils->SetLocalAddressProvider(Loopback);
        m_joinerUtils->SetLocalAddressProvider(Loopback);
        m_server = Server::CreateSession(executor, nullptr, Store("creator"));
        // The session and m_creatorUtils share this one allocator, so the creator's ports are
        // leased in one place.
        Server::Of(m_server)->SetPortAllocator(m_creatorAllocator);
        m_client = Client::CreateSession(executor, nullptr, Store("joiner"));
    }

    // Stops and disposes of the peers first, the joiner before the creator, and closes signaling
    // last. Each step is waited for, so no coroutine started here is still running on a member
    // when the members are destroyed.
    ~Room() {
        for (std::shared_ptr<QuicPeer> peer :
             {std::shared_ptr<QuicPeer>(m_client), std::shared_ptr<QuicPeer>(m_server)}) {
            Run(peer->StopAsync());
            peer->Dispose();
        }
        Run(m_creator->DisposeAsync());
        Run(m_joiner->DisposeAsync());
    }

    // Both sides join the room's signaling, then their peers connect (the direct race, or the relay). Whether they
    // connected; ConnectMs() is the time from both on signaling to both connected.
    bool Connect(bool relay) {
        // The creator connects without a room id; the room info it then receives supplies the id
        // that the joiner must present.
        if (!Run(m_creator->ConnectAsync(Role::Server, std::nullopt, "hw-creator", "tok-creator")).first) return false;
        const RoomInfo room = Wait(m_executor, m_creator->RoomInfoTcs().GetTask());
        if (!Run(m_joiner->ConnectAsync(Role::Client, room.id, std::nullopt, "tok-joiner")).first) return false;
        // Zero point for both the connect time and the first-byte time, so signaling setup counts
        // in neither.
        m_signaled = SteadyClock::now();
        m_client->SetProgressReporter([this](const ProgressInfo& info) {
            if (info.BytesTransferred > 0) {
                std::int64_t expected = 0;
                const auto now = SteadyClock::now().time_since_epoch().count();
                // Stores only while the value is still 0, so the first report with bytes wins and
                // later ones change nothing. It is not reset between sends: after several sends in
                // one room it still holds the time of the first.
                m_firstByteNs.compare_exchange_strong(expected, now);
            }
        });
        m_client->OnBatchOffered.Add([this](const BatchOfferedEvent&) {
            // Runs when an offer arrives and passes the joiner's completion source for that
            // attempt to the waiting Send. Clearing the promise afterwards keeps a further offer
            // from setting it twice, which would throw.
            std::lock_guard lock(m_offerMutex);
            if (m_offered) m_offered->set_value(*m_client->FileTransferCompleted());
            m_offered.reset();
        });
        if (relay) {
            ConnectRelay();
        } else {
            ConnectDirect();
        }
        // The server's result is waited for only if the client connected; a failed client ends the
        // wait at once.
        const bool connected = Wait(m_executor, m_client->GotConnectedToPeer.GetTask()) &&
                               Wait(m_executor, m_server->GotConnectedToPeer.GetTask());
        m_connectMs = Ms(SteadyClock::now() - m_signaled);
        if (!connected) {
            fmt::print("  connection failed: {}\n", m_server->RelayFailureReason().value_or("direct race lost"));
        }
        return connected;
    }
    double ConnectMs() const { return m_connectMs; }

    // The creator sends `source`; the joiner accepts it into `save` as soon as it is offered.
    RoomSend Send(const fs::path& source, const fs::path& save) {
        RoomSend result;
        std::promise<TaskCompletionSource<FileTransferStatus>> offered;
        auto received = offered.get_future();
        {
            // Armed before the send starts. If it were set later, an offer that came in first
            // would find no promise, and received.get() would wait with nobody to fulfil it.
            std::lock_guard lock(m_offerMutex);
            m_offered = std::move(offered);
        }
        result.Started = SteadyClock::now();
        m_server->SetIsSending(true);
        m_server->SetSendPaths(std::vector<std::string>{source.string()});
        Run(m_server->StartSending());
        const auto sent = *m_server->FileTransferCompleted();
        const auto attempt = received.get();
        // Taken just before the decision is given, so the throughput covers the work after
        // acceptance but not the scan and the offer.
        result.Accepted = SteadyClock::now();
        m_client->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, save.string(), std::nullopt, 0});
        const auto receivedStatus = Wait(m_executor, attempt.GetTask());
        const auto sentStatus = Wait(m_executor, sent.GetTask());
        result.Done = SteadyClock::now();
        result.Bytes = TreeBytes(save);
        // Success needs both sides to report completion and the byte totals to match. `save` must
        // therefore hold nothing from an earlier send, as old files would be counted too.
        result.Ok = receivedStatus == FileTransferStatus::Completed && sentStatus == FileTransferStatus::Completed &&
                    result.Bytes == TreeBytes(source);
        return result;
    }

    // Connect and one send, timed as the room benchmark reports it.
    RoomResult Transfer(const fs::path& source, const fs::path& save, bool relay) {
        RoomResult result;
        if (!Connect(relay)) return result;
        const RoomSend sent = Send(source, save);
        result.Ok = sent.Ok;
        result.Bytes = sent.Bytes;
        result.ConnectMs = m_connectMs;
        // The atomic holds raw steady_clock ticks, so they are turned back into a time point of
        // the same clock before subtracting.
        result.FirstByteMs = Ms(SteadyClock::time_point(SteadyClock::duration(m_firstByteNs.load())) - m_signaled);
        // Decimal megabytes: 4 GiB is 4294.97 MB, so 2 s between acceptance and completion gives
        // about 2147.5 MB/s.
        result.MBps = static_cast<double>(sent.Bytes) / 1e6 / std::chrono::duration<double>(sent.Done - sent.Accepted).count();
        return result;
    }

private:
    template <class T>
    T Run(asio::awaitable<T> operation) {
        // Qualified because this member hides the free function of the same name.
        return bench::Run(m_executor, std::move(operation));
    }

    // Gives each side its own database file. The migrations run before the store is created, so
    // the store finds its tables in place.
    std::shared_ptr<TransferStorageCheckpointStore> Store(const std::string& name) {
        const std::string connection = FormatConnectionString((m_folder / (name + ".db")).string());
        MigrationRunner::Run(connection, EmbeddedMigrationScripts());
        return std::make_shared<TransferStorageCheckpointStore>(connection);
    }

    // The joiner makes the offer although it is the client; the creator answers and starts its
    // listener while building the answer. Each side learns the other's certificate thumbprint and
    // candidates from these two messages, so the steps cannot be reordered.
    void ConnectDirect() {
        const std::string offer =
            Run(m_joinerUtils->ConstructOfferAsync(m_client->Certificate()->Thumbprint(), std::nullopt, 3));
        Run(m_joiner->SendAsync(offer, "offer"));
        const std::string received = Wait(m_executor, m_creator->OfferTcs().GetTask());
        SignalingUtils& utils = *m_creatorUtils;
        std::shared_ptr<QuicPeer> server = m_server;
        // Passed to the answer step, which supplies the port. The lambda holds the session by
        // shared pointer and `utils` by reference; the latter is valid because the Room owns it
        // and this method waits for the answer to be finished.
        SignalingUtils::StartListener start = [&utils, server](int32_t port) -> asio::awaitable<void> {
            utils.AttachPortLeases(server->PortLeases());
            const std::shared_ptr<Server> starting = Server::Of(server);
            co_await starting->StartAsync(port, utils.ClientThumbprint().value_or(""), utils.PeerIps(),
                                          utils.PeerPorts());
        };
        SignalingUtils::StopListener stop = [server]() -> asio::awaitable<void> { co_await server->StopAsync(); };
        const std::string answer =
            Run(utils.ConstructAnswerAndStartServerAsync(received, m_server->Certificate()->Thumbprint(), start, stop));
        Run(m_creator->SendAsync(answer, "answer"));
        m_joinerUtils->ProcessAnswer(Wait(m_executor, m_joiner->AnswerTcs().GetTask()));
        m_joinerUtils->AttachPortLeases(m_client->PortLeases());
        // The client is about to start on the reserved ports, so the sockets holding them are let
        // go first, after the leases have been attached to the session.
        m_joinerUtils->ReleaseHoldSockets();
        Run(Client::Of(m_client)->StartAsync(m_joinerUtils->PeerCandidates(),
                                             m_joinerUtils->ServerThumbprint().value_or(""),
                                             m_joinerUtils->ReservedPorts()));
    }

    // Both sides request the relay before either waits for its details. Thumbprints are read
    // directly from the other session, which is possible because both live in this process, so no
    // offer or answer is sent through signaling.
    void ConnectRelay() {
        Run(m_creator->RequestRelayAsync());
        Run(m_joiner->RequestRelayAsync());
        const RelayInfo serverInfo = Wait(m_executor, m_creator->RelayInfoTcs().GetTask());
        const RelayInfo clientInfo = Wait(m_executor, m_joiner->RelayInfoTcs().GetTask());
        // The returned offer text is dropped; only the call's effect on m_joinerUtils is kept for
        // the port preparation that follows.
        Run(m_joinerUtils->ConstructOfferAsync(m_client->Certificate()->Thumbprint(), std::nullopt, 1));
        const int32_t clientPort = Run(m_joinerUtils->PrepareClientRelayPortAsync());
        m_joinerUtils->AttachPortLeases(m_client->PortLeases());
        const int32_t serverPort = Run(m_creatorUtils->PrepareServerRelayPortAsync());
        m_creatorUtils->AttachPortLeases(m_server->PortLeases());
        // Both starts are spawned before either is waited for, so the two ends come up side by
        // side. Waiting here for the server first would delay the client's start until the
        // server's had ended.
        Task<void> serverStart =
            SpawnTask(m_executor,
                      Server::Of(m_server)->StartRelayAsync(
                          serverInfo.relay_host.value_or(""), serverInfo.port.value_or(0),
                          serverInfo.relay_url_base.value_or(""), serverInfo.session_id.value_or(""),
                          serverInfo.token.value_or(""), serverPort, m_client->Certificate()->Thumbprint()),
                      "relay server start");
        Task<void> clientStart =
            SpawnTask(m_executor,
                      Client::Of(m_client)->StartRelayAsync(
                          clientInfo.relay_host.value_or(""), clientInfo.port.value_or(0),
                          clientInfo.relay_url_base.value_or(""), clientInfo.session_id.value_or(""),
                          clientInfo.token.value_or(""), m_server->Certificate()->Thumbprint(), clientPort),
                      "relay client start");
        Wait(m_executor, serverStart);
        Wait(m_executor, clientStart);
    }

    asio::any_io_executor m_executor;
    fs::path m_folder;
    std::unique_ptr<WebSocketSignaling> m_creator, m_joiner;
    std::shared_ptr<UdpPortAllocator> m_creatorAllocator, m_joinerAllocator;
    std::unique_ptr<SignalingUtils> m_creatorUtils, m_joinerUtils;
    std::shared_ptr<QuicPeer> m_server;
    std::shared_ptr<QuicPeer> m_client;
    SteadyClock::time_point m_signaled{};
    double m_connectMs = 0;
    // Steady clock ticks of the first progress report with bytes; 0 means none yet. Written by the
    // progress callback and read by Transfer.
    std::atomic<std::int64_t> m_firstByteNs{0};
    std::mutex m_offerMutex;
    // Holds a promise only from the start of a Send until its offer arrives.
    std::optional<std::promise<TaskCompletionSource<FileTransferStatus>>> m_offered;  // guarded by m_offerMutex
};

}  // namespace brevantix::bench
