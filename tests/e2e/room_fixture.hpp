/*
 * Lets a test drive both ends of a transfer from one thread while the coroutines run on a shared
 * worker pool. A test calls JoinRoom first, then ConnectDirect or ConnectRelay, which fill
 * m_client and m_server, and finally SendBatch, which uses them. Run and Wait bridge the two
 * worlds: they block the test thread until a coroutine or task ends or a time limit passes. What
 * the peers report on pool threads lands in a SideLog, guarded by its mutex, where the test waits
 * for it.
 */
#pragma once
// Two engine instances meeting through the stand-in service: the creator (room server, QUIC Server) and the
// joiner (QUIC Client) with their own signaling sockets, port allocators, checkpoint databases and save
// folders. Candidates are restricted to loopback; nothing is sent to any other address.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::RandomBytes;
using testkit::Snapshot;
using testkit::WriteFile;

// The default limit for a single wait, not for a whole test; it keeps a hung step from blocking
// the run forever.
inline constexpr auto kRoomWait = std::chrono::seconds(45);

// Tries the real thing: the socket constructor opens and binds ::1 on a port the system picks, and
// throws where IPv6 loopback is missing. The socket closes again on return.
inline bool LoopbackV6Usable() {
    try {
        asio::io_context io;
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
        return true;
    } catch (...) {
        return false;
    }
}

inline std::vector<asio::ip::address> LoopbackAddresses() {
    std::vector<asio::ip::address> addresses{asio::ip::make_address("127.0.0.1")};
    if (LoopbackV6Usable()) addresses.push_back(asio::ip::make_address("::1"));
    return addresses;
}

// What one side's peer reported.
struct SideLog {
    // Guards the two fields below; the handlers write them on pool threads.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Disconnects;
    // Empty until a batch is offered, then the completion source of that receiving attempt. A
    // later offer replaces it.
    std::optional<TaskCompletionSource<FileTransferStatus>> OfferAttempt;

    template <class Predicate>
    bool WaitFor(Predicate predicate) {
        // The predicate runs with Mutex held, so it reads the fields directly and must not lock
        // again. It is checked before the first wait, so an event that came earlier is not missed;
        // the result is false only if it still fails at the time limit.
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, kRoomWait, predicate);
    }
};

// One instance of the engine: its signaling socket, port allocator, candidate utilities and database.
struct Side {
    std::string Name;
    fs::path Folder;
    std::shared_ptr<UdpPortAllocator> Allocator;
    std::unique_ptr<WebSocketSignaling> Signaling;
    // Null until ConnectDirect or ConnectRelay creates it.
    std::unique_ptr<SignalingUtils> Utils;
    std::shared_ptr<TransferStorageCheckpointStore> Store;
    // Shared with the event handlers, which may still run when the Side itself has been moved or
    // destroyed.
    std::shared_ptr<SideLog> Log = std::make_shared<SideLog>();
};

class RoomTest : public ::testing::Test {
protected:
    RoomTest() : m_pool(4) {
        standin::Options options;
        options.Tokens["tok-creator"] = standin::Identity{1, "creator@example.test", 5, "Studio", false, ""};
        options.Tokens["tok-joiner"] = standin::Identity{2, "joiner@example.test", 5, "Studio", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_creator = MakeSide("creator");
        m_joiner = MakeSide("joiner");
    }

    // Tears down from the users to what they use: peers, signaling sockets and utilities while the
    // pool can still run their coroutines, then the pool, then the service. Stopping the pool
    // earlier would leave DisposeAsync with nothing to run on.
    ~RoomTest() override {
        StopPeers();
        // Pointers, because a braced list of Side values would need copies, and the originals are
        // what has to be released.
        for (Side* side : {&m_creator, &m_joiner}) {
            if (side->Signaling) {
                try {
                    Run(side->Signaling->DisposeAsync());
                } catch (...) {
                    // Clean-up: the other side and the peers are still released.
                }
            }
            side->Utils.reset();
        }
        m_pool.Stop();
        m_standIn->Stop();
    }

    asio::any_io_executor Executor() { return m_pool.GetExecutor(); }

    // Call it from the test thread. On a pool thread it would block one of the workers that the
    // operation may need.
    template <class T>
    T Run(asio::awaitable<T> operation, std::chrono::seconds timeout = kRoomWait) {
        return testkit::RunAwaitable(Executor(), std::move(operation), timeout);
    }

    template <class T>
    T Wait(const Task<T>& task, std::chrono::seconds timeout = kRoomWait) {
        return Run(task.WaitAsync(), timeout);
    }

    // Each side gets its own folder for database and port leases, so the two behave like separate
    // installations although they share a process and a pool.
    Side MakeSide(const std::string& name) {
        Side side;
        side.Name = name;
        side.Folder = m_dir / name;
        side.Store = std::make_shared<TransferStorageCheckpointStore>(
            testkit::CopyTemplateDatabase(side.Folder / "db" / "brevantix.db"));
        side.Allocator = std::make_shared<UdpPortAllocator>(side.Folder / "leases", std::nullopt);
        side.Signaling = std::make_unique<WebSocketSignaling>(Executor(), m_standIn->WsBase());
        return side;
    }

    std::unique_ptr<SignalingUtils> MakeUtils(Side& side) {
        auto utils = std::make_unique<SignalingUtils>("", UdpPortPool::Empty(), side.Allocator);
        // Replaces the machine's own addresses, which is what keeps every candidate on loopback.
        utils->SetLocalAddressProvider([] { return LoopbackAddresses(); });
        return utils;
    }

    // Both sides join one room; returns the moment both were connected to signaling.
    std::chrono::steady_clock::time_point JoinRoom() {
        auto created = Run(m_creator.Signaling->ConnectAsync(Role::Server, std::nullopt, "hw-creator", "tok-creator"));
        EXPECT_TRUE(created.first) << created.second.value_or("");
        // The room id exists only once the service has answered the creator, and the joiner needs
        // it to connect, so this wait cannot move below the second ConnectAsync.
        const RoomInfo room = Wait(m_creator.Signaling->RoomInfoTcs().GetTask());
        auto joined = Run(m_joiner.Signaling->ConnectAsync(Role::Client, room.id, std::nullopt, "tok-joiner"));
        EXPECT_TRUE(joined.first) << joined.second.value_or("");
        return std::chrono::steady_clock::now();
    }

    void Track(const std::shared_ptr<QuicPeer>& peer, Side& side) {
        // The handlers hold the log itself, not the Side, so they do not depend on where the Side
        // lives.
        auto log = side.Log;
        peer->OnDisconnected.Add([log](const PeerDisconnectedEvent& ended) {
            std::lock_guard lock(log->Mutex);
            log->Disconnects.push_back(ended.Message);
            log->Changed.notify_all();
        });
        // A shared pointer captured in the peer's own handler would form a cycle and keep the peer
        // alive forever. The raw one is enough, since the peer itself raises the event.
        QuicPeer* raw = peer.get();
        peer->OnBatchOffered.Add([log, raw](const BatchOfferedEvent&) {
            std::lock_guard lock(log->Mutex);
            // Taken at the moment of the offer, so the test gets the completion source of exactly
            // this attempt.
            log->OfferAttempt = raw->FileTransferCompleted();
            log->Changed.notify_all();
        });
    }

    std::shared_ptr<QuicPeer> NewClient() {
        auto client = Client::CreateSession(Executor(), nullptr, m_joiner.Store);
        Track(client, m_joiner);
        return client;
    }

    std::shared_ptr<QuicPeer> NewServer() {
        auto server = Server::CreateSession(Executor(), nullptr, m_creator.Store);
        // Needed when a relay start is given port 0 and the server has to reserve a port itself.
        Server::Of(server)->SetPortAllocator(m_creator.Allocator);
        Track(server, m_creator);
        return server;
    }

    // The direct way: offer, answer with a started listener, race. `rewrite` may change the candidates the
    // client races (a test switch for unreachable candidates). Returns once the client's start has ended.
    void ConnectDirect(std::function<void(std::vector<IpEndpoint>&)> rewrite = {}) {
        m_joiner.Utils = MakeUtils(m_joiner);
        m_creator.Utils = MakeUtils(m_creator);
        // The peers come before the offer and the answer because each message carries the
        // certificate thumbprint of its sender's peer.
        m_client = NewClient();
        m_server = NewServer();
        const std::string offer =
            Run(m_joiner.Utils->ConstructOfferAsync(m_client->Certificate()->Thumbprint(), std::nullopt, 3));
        Run(m_joiner.Signaling->SendAsync(offer, "offer"));
        const std::string received = Wait(m_creator.Signaling->OfferTcs().GetTask());

        SignalingUtils& creatorUtils = *m_creator.Utils;
        std::shared_ptr<QuicPeer> server = m_server;
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
        // closure must outlive the call. Here start and stop are locals that live until Run has
        // returned, as does the referenced creatorUtils.
        SignalingUtils::StartListener start = [&creatorUtils, server](int32_t port) -> asio::awaitable<void> {
            creatorUtils.AttachPortLeases(server->PortLeases());
            const std::shared_ptr<Server> starting = Server::Of(server);
            co_await starting->StartAsync(port, creatorUtils.ClientThumbprint().value_or(""), creatorUtils.PeerIps(),
                                          creatorUtils.PeerPorts());
        };
        SignalingUtils::StopListener stop = [server]() -> asio::awaitable<void> { co_await server->StopAsync(); };
        // The listener is started while the answer is being built, so by the time the joiner reads
        // the answer the server can already be reached.
        const std::string answer = Run(creatorUtils.ConstructAnswerAndStartServerAsync(
            received, m_server->Certificate()->Thumbprint(), start, stop));
        Run(m_creator.Signaling->SendAsync(answer, "answer"));

        const std::string answered = Wait(m_joiner.Signaling->AnswerTcs().GetTask());
        // The order matters: the answer supplies the candidates and the server's thumbprint, the
        // client takes over the port claims, and only then are the holding sockets released so
        // that the race can bind those same ports.
        m_joiner.Utils->ProcessAnswer(answered);
        m_joiner.Utils->AttachPortLeases(m_client->PortLeases());
        m_joiner.Utils->ReleaseHoldSockets();
        std::vector<IpEndpoint> candidates = m_joiner.Utils->PeerCandidates();
        // Changes only what the client dials; the server still has the joiner's real candidates.
        if (rewrite) rewrite(candidates);
        Run(Client::Of(m_client)->StartAsync(candidates, m_joiner.Utils->ServerThumbprint().value_or(""),
                                             m_joiner.Utils->ReservedPorts()));
    }

    // The relay way for fresh peers; returns once both starts have ended.
    void ConnectRelay() {
        // Both sides must already be in a room, as the request travels over their signaling
        // sockets.
        Run(m_creator.Signaling->RequestRelayAsync());
        Run(m_joiner.Signaling->RequestRelayAsync());
        const RelayInfo serverInfo = Wait(m_creator.Signaling->RelayInfoTcs().GetTask());
        const RelayInfo clientInfo = Wait(m_joiner.Signaling->RelayInfoTcs().GetTask());
        if (!m_joiner.Utils) m_joiner.Utils = MakeUtils(m_joiner);
        if (!m_creator.Utils) m_creator.Utils = MakeUtils(m_creator);
        // After ConnectDirect the utilities still hold reserved ports and are reused. Without any,
        // an offer is built and thrown away, just for the port reservation it makes.
        if (m_joiner.Utils->ReservedPorts().empty()) {
            Run(m_joiner.Utils->ConstructOfferAsync("unused", std::nullopt, 1));
        }
        // Assigning new peers does not stop the old ones, so a test that tried the direct way
        // first calls StopPeers before this.
        m_client = NewClient();
        m_server = NewServer();
        const int32_t clientPort = Run(m_joiner.Utils->PrepareClientRelayPortAsync());
        m_joiner.Utils->AttachPortLeases(m_client->PortLeases());
        const int32_t serverPort = Run(m_creator.Utils->PrepareServerRelayPortAsync());
        m_creator.Utils->AttachPortLeases(m_server->PortLeases());

        // Both starts run as tasks at once, since each needs the other side to get through;
        // waiting for one before spawning the other would stall. Each is told the thumbprint of
        // the other's certificate. An absent relay field becomes an empty string or 0 instead of
        // an exception here.
        Task<void> serverStart =
            SpawnTask(Executor(),
                      Server::Of(m_server)->StartRelayAsync(
                          serverInfo.relay_host.value_or(""), serverInfo.port.value_or(0),
                          serverInfo.relay_url_base.value_or(""), serverInfo.session_id.value_or(""),
                          serverInfo.token.value_or(""), serverPort, m_client->Certificate()->Thumbprint()),
                      "relay server start");
        Task<void> clientStart =
            SpawnTask(Executor(),
                      Client::Of(m_client)->StartRelayAsync(
                          clientInfo.relay_host.value_or(""), clientInfo.port.value_or(0),
                          clientInfo.relay_url_base.value_or(""), clientInfo.session_id.value_or(""),
                          clientInfo.token.value_or(""), m_server->Certificate()->Thumbprint(), clientPort),
                      "relay client start");
        Wait(serverStart);
        Wait(clientStart);
    }

    // The creator sends `root`; the joiner accepts into its save folder. Returns both attempts' results.
    std::pair<FileTransferStatus, FileTransferStatus> SendBatch(const fs::path& root) {
        m_server->SetIsSending(true);
        m_server->SetSendPaths(std::vector<std::string>{root.string()});
        Run(m_server->StartSending());
        // Read after StartSending, when the attempt that owns this completion source exists.
        const auto sent = *m_server->FileTransferCompleted();
        auto log = m_joiner.Log;
        EXPECT_TRUE(log->WaitFor([&] { return log->OfferAttempt.has_value(); }));
        TaskCompletionSource<FileTransferStatus> received;
        {
            std::lock_guard lock(log->Mutex);
            received = *log->OfferAttempt;
        }
        // The sender waits for this decision, so it has to be given before either result is
        // awaited.
        m_client->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, SaveFolder().string(), std::nullopt, 0});
        return {Wait(sent.GetTask()), Wait(received.GetTask())};
    }

    fs::path SaveFolder() {
        const fs::path folder = m_joiner.Folder / "save";
        fs::create_directories(folder);
        return folder;
    }

    // A tree with nested and empty folders, a 40 MiB file and small files.
    fs::path MakeBatch(size_t bigBytes = 40u << 20) {
        const fs::path root = m_creator.Folder / "src" / "project";
        fs::create_directories(root / "empty" / "nested" / "deeper");
        fs::create_directories(root / "also-empty");
        WriteFile(root / "media" / "big.bin", RandomBytes(bigBytes, 7));
        for (int i = 0; i < 20; ++i) {
            // File i goes to folder d(i % 3) with i * 101 bytes: f0.txt is empty, which covers the
            // zero-length case, and f19.txt lands in d1 with 1919 bytes.
            WriteFile(root / "docs" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"),
                       RandomBytes(static_cast<size_t>(i * 101), static_cast<unsigned>(i)));
        }
        return root;
    }

    // Also called in the middle of a test, between a failed direct attempt and the relay.
    void StopPeers() { testkit::StopAndDispose(Executor(), kRoomWait, m_client, m_server); }

    // Declared first, destroyed last: the sessions log until the pool has stopped.
    testkit::LogCapture m_log;
    WorkerPool m_pool;
    testkit::TempDir m_dir;
    std::unique_ptr<standin::StandIn> m_standIn;
    Side m_creator;
    Side m_joiner;
    std::shared_ptr<QuicPeer> m_client;
    std::shared_ptr<QuicPeer> m_server;
};

}  // namespace brevantix::e2e
