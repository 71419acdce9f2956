// The room connection ladder: the peer identity, then direct, one role swap and the relay; its client race,
// relay wait and peer replacement, and the connection details window.
// Before any Qt header: Qt's "emit" macro breaks the cancellation bridge.
#include "engine/core/async/cancellable.hpp"

#include <spdlog/spdlog.h>

#include <QPointer>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/utils/app_config.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix {

namespace asio = boost::asio;

// The working state of one ladder run.
struct LadderRun {
    // The role this side has in the room, fixed for the whole run: Client for the side that
    // joined, Server for the side that waits for its offer. Choices that depend on who joined must
    // use this one, not CurrentRole.
    Role RoomRole = Role::Server;
    // The role of the current QUIC peer. It starts equal to RoomRole and is flipped at most once,
    // just before the role swap; the relay rung keeps the flipped value.
    Role CurrentRole = Role::Server;
    // Given by the caller or, when empty, generated by the joining side and read from its direct
    // offer by the other side, so that both end up with the same code.
    std::optional<std::string> ReconnectCode;
    // The configured ports for a listening peer. Attempts in the client role get an empty pool
    // instead.
    UdpPortPool ListenerPool = UdpPortPool::Empty();
    std::string Stun;
    // The exchange of the direct attempt. It is kept after its ports are released, because its
    // thumbprints still identify the peer in the swap and relay rungs. RunConnectionLadderAsync
    // disposes it and Swap.
    std::shared_ptr<SignalingUtils> Direct;
    std::shared_ptr<SignalingUtils> Swap;

    // Reads the role and code at the moment of the call, so a failure after the swap reports the
    // swapped role.
    LadderResult Failed() const { return LadderResult{false, CurrentRole, ReconnectCode, std::nullopt}; }
};

namespace {

// Holds a shared flag set for its own lifetime.
class FlagScope {
public:
    // The flag is shared, not referenced, because a coroutine frame holding this scope may be
    // destroyed after the view model. Scopes on one flag must not overlap: the first to end stores
    // false even if another is still open.
    explicit FlagScope(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) { m_flag->store(true); }
    ~FlagScope() { m_flag->store(false); }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

const char* RoleName(Role role) {
    return role == Role::Server ? "Server" : "Client";
}

// Runs one send on the signaling; false when the signaling is not connected, also when it closed while the send
// ran (unless the run was cancelled here: that stays a cancellation).
asio::awaitable<bool> TrySignalAsync(asio::any_io_executor worker, std::shared_ptr<WebSocketSignaling> signaling,
                                     asio::awaitable<void> send, CancellationToken token, const char* what) {
    std::exception_ptr failure;
    try {
        auto sending = OnWorker(worker, std::move(send), what);
        co_await std::move(sending);
        co_return true;
    } catch (const InvalidOperationException&) {
        co_return false;
    } catch (...) {
        failure = std::current_exception();
    }
    // A send that failed while the signaling is still connected is a real error and is rethrown.
    // Returning false for it would make the callers report a departed peer or a lost server. The
    // token takes no part in the send itself; it only keeps a cancel from being mistaken for a
    // closed connection.
    if (signaling->IsConnected() || token.IsCancellationRequested()) {
        std::rethrow_exception(failure);
    }
    co_return false;
}

asio::awaitable<bool> TrySendAsync(asio::any_io_executor worker, std::shared_ptr<WebSocketSignaling> signaling,
                                   std::string text, std::string type, CancellationToken token) {
    // False means the connection is gone. In the direct rung the callers then end the room; after
    // a swap, a failed offer or answer leads on to the relay rung.
    auto send = signaling->SendAsync(std::move(text), std::move(type));
    co_return co_await TrySignalAsync(worker, signaling, std::move(send), token, "send a signaling message");
}

asio::awaitable<bool> TryRequestRelayAsync(asio::any_io_executor worker, std::shared_ptr<WebSocketSignaling> signaling,
                                           CancellationToken token) {
    auto send = signaling->RequestRelayAsync();
    co_return co_await TrySignalAsync(worker, signaling, std::move(send), token, "request the relay");
}

// Holds the peer while its start runs.
asio::awaitable<void> StartClientAsync(std::shared_ptr<Client> client, std::vector<IpEndpoint> candidates,
                                       std::string thumbprint, std::vector<int32_t> ports) {
    co_await client->StartAsync(std::move(candidates), std::move(thumbprint), std::move(ports));
}

// The parameter is copied into the coroutine frame, so the peer stays alive until its stop has
// finished, even if the model drops its own pointer meanwhile.
asio::awaitable<void> StopPeerAsync(std::shared_ptr<QuicPeer> peer) {
    co_await peer->StopAsync();
}

asio::awaitable<void> WaitTaskAsync(Task<void> task) {
    co_await task.WaitAsync();
}

// The index of the first of `tasks` to complete. Losing tasks go on; cancelling `token` ends the wait.
template <class... Ts>
asio::awaitable<size_t> FirstOfAsync(CancellationToken token, Task<Ts>... tasks) {
    const auto executor = co_await asio::this_coro::executor;
    auto scope = CancellationSource::CreateLinked(token);
    // A delay of a year stands for a task that ends only by cancellation. Its scope is linked to
    // the caller's token, so cancelling that token completes this task and wakes the wait.
    Task<void> ended = SpawnTask(executor, Delay(std::chrono::hours(24 * 365), scope.Token()), "ladder wait");
    const size_t first = co_await WhenAny(tasks..., ended);
    scope.Cancel();
    // The extra task sits after the given ones: with two tasks, 0 and 1 name a winner and 2 means
    // that the token was cancelled. The scope is cancelled before this test so that the delay does
    // not linger once a real task has won.
    if (first == sizeof...(Ts)) {
        throw OperationCanceledException();
    }
    co_return first;
}

// Starts the listening, punching server on the answer's port (the utilities pick it) and builds the answer.
asio::awaitable<std::string> AnswerAndStartAsync(std::shared_ptr<Server> server, std::shared_ptr<SignalingUtils> utils,
                                                 std::string offer, CancellationToken token) {
    // A raw pointer is enough for the callbacks, since utils lives in this coroutine's frame until
    // the exchange has finished.
    SignalingUtils* exchange = utils.get();
    // The thumbprint, addresses and ports are read when the callback runs, not here, because the
    // offer is handed over only in the last statement. The lambda is itself a coroutine, so its
    // captures live in the function object, which must outlast the awaitable it returns.
    SignalingUtils::StartListener start = [server, exchange, token](int32_t port) -> asio::awaitable<void> {
        exchange->AttachPortLeases(server->Session()->PortLeases());
        co_await server->StartAsync(port, exchange->ClientThumbprint().value_or(""), exchange->PeerIps(),
                                    exchange->PeerPorts(), token);
    };
    SignalingUtils::StopListener stop = [server] { return StopPeerAsync(server->Session()); };
    std::string thumbprint = server->Session()->Certificate()->Thumbprint();
    co_return co_await exchange->ConstructAnswerAndStartServerAsync(std::move(offer), std::move(thumbprint),
                                                                    std::move(start), std::move(stop), token);
}

std::string RelayHeading(const std::string& heading) {
    // The guidance list after its own heading line.
    const std::string guidance = RoomViewModel::TroubleshootingText();
    // Replaces the first line of the guidance and keeps the rest with its line break: "Title\n1.
    // A\n2. B" under the heading "Failed:" becomes "Failed:\n1. A\n2. B". The guidance must
    // contain a line break; without one, find returns npos and substr throws.
    return heading + guidance.substr(guidance.find('\n'));
}

}  // namespace

// ---- The ladder ----

asio::awaitable<LadderResult> MainWindowViewModel::RunConnectionLadderAsync(
    std::shared_ptr<WebSocketSignaling> signaling, CancellationSource session, CancellationToken token, Role role,
    std::optional<std::string> reconnectCode) {
    // A scripted ladder replaces the whole run: none of the flags, toasts or clean-up below take
    // part.
    if (m_options.ScriptedLadder) {
        auto scripted = m_options.ScriptedLadder(role, token);
        co_return co_await std::move(scripted);
    }
    QPointer<MainWindowViewModel> self(this);
    // The rungs set both swap flags and leave by many paths without resetting them, so they are
    // saved here and put back in one place after the run.
    const bool savedSuppress = m_signalingRoleSwapInProgress.load();
    const bool savedInternalSwap = m_peerRoleSwapInProgress.load();
    // Compared again at the end to learn whether some rung has already told the user what went
    // wrong.
    const std::uint64_t toastsBefore = m_roomToastsShown.load();
    // Cleared at the start because WaitForRelayPeerAsync reads it: a cancel left over from an
    // earlier run would silence a failure of this one.
    m_sessionCancelledLocally.store(false);
    LadderRun run;
    run.RoomRole = role;
    run.CurrentRole = role;
    run.ReconnectCode = std::move(reconnectCode);
    run.ListenerPool = m_config.GetListenerPortPool();
    run.Stun = StunServerForAttempts();

    LadderResult result = run.Failed();
    std::exception_ptr failure;
    try {
        // `run` is passed by reference, which holds because this frame owns it and stays suspended
        // until the rungs end. Whatever they throw is turned into a failed result below and does
        // not leave the ladder.
        auto rungs = RunLadderRungsAsync(signaling, session, token, role, run.ReconnectCode, run);
        result = co_await std::move(rungs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return run.Failed();
    }
    bool cancelled = false;
    if (failure) {
        result = run.Failed();
        // A cancellation stays silent, and a port that could not be reserved gets its own message.
        // Other errors are only logged here and leave the telling to the general toast at the end.
        if (IsFailureOf<OperationCanceledException>(failure)) {
            cancelled = true;
            spdlog::debug("[UI] Connection ladder cancelled.");
        } else if (const std::exception_ptr port = FindException<UdpPortAllocationException>(failure)) {
            ShowToastText("UDP port unavailable", FailureMessage(port), 3, 0);
            spdlog::warn("[UI] No local UDP port could be reserved.");
        } else {
            LogException(spdlog::level::warn, "[UI] Connection ladder failed unexpectedly.", failure);
        }
    }
    // Both exchanges are disposed after a success too. The ports of a started peer were attached
    // to that peer's own leases before its start.
    if (run.Direct) {
        run.Direct->Dispose();
    }
    if (run.Swap) {
        run.Swap->Dispose();
    }
    // The peer is read again here because the swap and relay rungs replace it, and clean-up may
    // have removed it. The fallback port notice is shown only for a peer that is connected.
    if (m_peer) {
        m_peer->SetDiagnosticsListenerPorts(run.ListenerPool);
        const std::optional<std::string> fallback = m_peer->PortFallbackMessage();
        if (fallback && IsConnectedToPeer(m_peer)) {
            ShowToastText("Using automatic UDP port", *fallback, 2, 5);
        }
    }
    // Restored only now, after the losing peers have been stopped, so that their endings fall
    // within the time the flags cover.
    m_signalingRoleSwapInProgress.store(savedSuppress);
    m_peerRoleSwapInProgress.store(savedInternalSwap);
    // The overlay never closes without a word, unless this side cancelled or the reconnect loop retries.
    if (!result.Connected && !cancelled && !token.IsCancellationRequested() && !m_reconnectLoopRunning.load() &&
        m_roomToastsShown.load() == toastsBefore) {
        ShowToastText("Connection Error", "Could not connect to peer. Please try again.", 3, 0);
    }
    co_return result;
}

// Climbs the rungs for both sides. The joiner sends an offer and races the returned candidates;
// the creator answers and waits. A failed race flips the joiner to Server, its swap_roles message
// flips the creator to Client, and both continue in the swap section. From the swapped exchange
// on, an attempt that fails goes to RunRelayRungAsync instead of ending the room. A cancellation
// leaves as an exception, other expected failures as run.Failed().
asio::awaitable<LadderResult> MainWindowViewModel::RunLadderRungsAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                                      CancellationSource session,
                                                                      CancellationToken token, Role role,
                                                                      std::optional<std::string> reconnectCode,
                                                                      LadderRun& run) {
    QPointer<MainWindowViewModel> self(this);
    (void)reconnectCode;  // kept in `run`
    // Ends the room with its own message. Cancelling the session also silences the general toast
    // of RunConnectionLadderAsync, so a caller that did not show a text here would leave the user
    // without one.
    const auto endRoom = [&](const char* title, const std::string& message) {
        session.Cancel();
        TryFire(AppTrigger::Disconnect);
        ShowToastText(title, message, 3, 0);
        m_room->SetRoomCode({});
    };
    // Declared to return a result only so that `co_return gone()` compiles; it throws. The model
    // can be destroyed during any suspension, so self is tested after a co_await before members or
    // endRoom are touched.
    const auto gone = [&]() -> LadderResult {
        throw OperationCanceledException();
    };

    // Peer identity.
    Task<PeerInfo> identity = signaling->PeerInfoTcs().GetTask();
    std::optional<PeerInfo> info;
    // The joiner enters a room where the other side is already expected and gives up after
    // PeerInfoWait. The creator may wait for someone to join for as long as it likes, so only its
    // token ends that wait.
    if (role == Role::Client) {
        bool timedOut = false;
        try {
            auto waiting = OnWorker(m_worker, WaitAsync(identity, m_options.Timeouts.PeerInfoWait, token),
                                    "wait for the peer identity");
            info = co_await std::move(waiting);
        } catch (const TimeoutException&) {
            timedOut = true;
        }
        if (!self) {
            co_return gone();
        }
        if (timedOut) {
            m_signalingRoleSwapInProgress.store(true);
            endRoom("Connection Timeout", "Peer identity was not received. Please try again.");
            co_return run.Failed();
        }
    } else {
        auto waiting = OnWorker(m_worker, identity.WaitAsync(token), "wait for the peer identity");
        info = co_await std::move(waiting);
        if (!self) {
            co_return gone();
        }
    }
    // The same message also reaches WirePeerInfoHandler. An identity that handler has already
    // applied is not applied again, which spares a second history write; a missing or different
    // one is applied here, before any peer starts.
    if (!m_room->CurrentPeerInfo() || !(*m_room->CurrentPeerInfo() == *info)) {
        auto applying = ApplyPeerInfoAsync(std::make_shared<const PeerInfo>(*info));
        co_await std::move(applying);
        if (!self) {
            co_return gone();
        }
    }

    // Direct rung.
    if (role == Role::Client) {
        auto client = Client::Of(m_peer);
        if (!client) {
            throw InvalidOperationException("Client session peer is not established.");
        }
        run.Direct = std::make_shared<SignalingUtils>(run.Stun, UdpPortPool::Empty(), m_options.PortAllocator);
        // A code passed in, as on a reconnect, is kept. A new one travels inside the offer, where
        // the other side reads it with ParseOfferReconnectCode.
        if (!run.ReconnectCode) {
            run.ReconnectCode = SignalingUtils::GenerateReconnectCode();
        }
        spdlog::debug("[UI] Construction offer (gathering candidates)...");
        auto building =
            OnWorkerOrFailure(m_worker,
                              run.Direct->ConstructOfferAsync(client->Session()->Certificate()->Thumbprint(),
                                                              run.ReconnectCode, 0, token),
                              "build the offer");
        // The outcome carries a failure as a value instead of throwing it, so self can be checked
        // before the failure is logged or shown. The value may be read only once the failure is
        // known to be empty.
        const WorkerOutcome<std::string> built = co_await std::move(building);
        const std::exception_ptr offerFailure = built.Failure;
        if (!self) {
            co_return gone();
        }
        // The session is not cancelled here, so a failure without a toast of its own still gets
        // the general one at the end of the ladder.
        if (offerFailure) {
            LogException(spdlog::level::err, "[UI] Failed to construct offer.", offerFailure);
            if (const std::exception_ptr port = FindException<UdpPortAllocationException>(offerFailure)) {
                ShowToastText("UDP port unavailable", FailureMessage(port), 3, 0);
            }
            co_return run.Failed();
        }
        auto sending = TrySendAsync(m_worker, signaling, *built.Value, "offer", token);
        const bool sent = co_await std::move(sending);
        if (!self) {
            co_return gone();
        }
        if (!sent) {
            endRoom("Connection Error", "Your peer has gone away.");
            spdlog::error("[UI] Failed to send offer");
            co_return run.Failed();
        }
        spdlog::debug("[UI] Waiting for answer (timeout: {}ms)...", m_options.Timeouts.AnswerWait.count());
        // Stays empty when the wait times out, which is the only exception caught here; a
        // cancellation passes through to the ladder.
        std::optional<std::string> answer;
        try {
            auto waiting = OnWorker(m_worker,
                                    WaitAsync(signaling->AnswerTcs().GetTask(), m_options.Timeouts.AnswerWait, token),
                                    "wait for the answer");
            answer = co_await std::move(waiting);
        } catch (const TimeoutException&) {
        }
        if (!self) {
            co_return gone();
        }
        if (!answer) {
            endRoom("Connection Timeout", "Peer did not respond in time. Please try again.");
            spdlog::warn("[UI] Waiting for answer timed out after {}ms.", m_options.Timeouts.AnswerWait.count());
            co_return run.Failed();
        }
        try {
            run.Direct->ProcessAnswer(*answer);
        } catch (const std::exception& e) {
            endRoom("Connection Error", std::string("Could not connect to peer: ") + e.what());
            LogException(spdlog::level::err, "[UI] Failed to process answer", e);
            co_return run.Failed();
        }
        spdlog::debug("[UI] Answer processed. Found {} peer candidates.", run.Direct->PeerCandidates().size());
        // An answer can be well formed and still offer no address to connect to. Without
        // candidates there is nothing to race, so the room ends here instead of going on to a
        // swap.
        if (run.Direct->PeerCandidates().empty()) {
            endRoom("Connection Error", "Could not connect to peer: No valid endpoints discovered.");
            spdlog::warn("[UI] No valid peer candidates found.");
            co_return run.Failed();
        }
        m_room->SetConnectionPhase(QStringLiteral("Attempting Direct connection..."));
        auto racing = RunClientConnectionRaceAsync(client, run.Direct, "direct", session);
        const RaceResult race = co_await std::move(racing);
        if (!self) {
            co_return gone();
        }
        if (race.Connected) {
            co_return LadderResult{true, Role::Client, run.ReconnectCode, run.Direct->ServerThumbprint()};
        }
        // A race ended by this side's cancel is no time-out: nothing swaps.
        token.ThrowIfCancellationRequested();
        // A time-out and an early failure differ only in the log line; both lead to the swap.
        if (race.TimedOut) {
            spdlog::debug("[UI] Direct connection timed out; attempting role swap fallback.");
        } else {
            spdlog::warn("[UI] Direct connection failed before timeout; attempting role swap fallback.");
        }
        // Only the QUIC role changes. RoomRole stays Client, which is how the swap section knows
        // that this side has to send the request.
        run.CurrentRole = Role::Server;
    } else {
        auto server = Server::Of(m_peer);
        if (!server) {
            throw InvalidOperationException("Server session is not established.");
        }
        run.Direct = std::make_shared<SignalingUtils>(run.Stun, run.ListenerPool, m_options.PortAllocator);
        spdlog::debug("[UI] Waiting for incoming signaling action (offer or swap_roles)...");
        Task<std::string> offered = signaling->OfferTcs().GetTask();
        Task<std::string> swapRequested = signaling->SwapRolesTcs().GetTask();
        // Waits without a time limit for whichever comes first: index 0 is an offer, index 1 a
        // request to swap roles. The request can win when the joiner gave up before its offer was
        // handled here; the direct answer is then skipped.
        auto waitingAction = OnWorker(m_worker, FirstOfAsync(token, offered, swapRequested), "wait for the offer");
        const size_t action = co_await std::move(waitingAction);
        if (!self) {
            co_return gone();
        }
        if (action == 1) {
            spdlog::debug("[UI] Received swap_roles request while waiting for peer.");
            run.CurrentRole = Role::Client;
        } else {
            const std::string offer = *offered.TryGetResult();
            spdlog::debug("[UI] Received direct offer; constructing answer...");
            // Takes over the joiner's code only if this side was not given one, so that a
            // reconnect keeps its own.
            if (!run.ReconnectCode) {
                run.ReconnectCode = RoomSignaling::ParseOfferReconnectCode(offer);
            }
            auto answering =
                OnWorkerOrFailure(m_worker, AnswerAndStartAsync(server, run.Direct, offer, token), "answer the offer");
            const WorkerOutcome<std::string> answered = co_await std::move(answering);
            const std::exception_ptr answerFailure = answered.Failure;
            if (!self) {
                co_return gone();
            }
            if (answerFailure) {
                endRoom("Connection Error", "Failed to accept connection: " + FailureMessage(answerFailure));
                LogException(spdlog::level::err, "[UI] Failed to construct answer", answerFailure);
                co_return run.Failed();
            }
            spdlog::debug("[UI] Sending answer to signaling...");
            auto sending = TrySendAsync(m_worker, signaling, *answered.Value, "answer", token);
            const bool sent = co_await std::move(sending);
            if (!self) {
                co_return gone();
            }
            if (!sent) {
                TryFire(AppTrigger::Disconnect);
                ShowToastText("Connection Error", "Your peer has gone away.", 3, 0);
                m_room->SetRoomCode({});
                spdlog::error("[UI] Failed to send answer");
                co_return run.Failed();
            }
            Task<bool> ready = server->Session()->GotConnectedToPeer.GetTask();
            // Set only while this side waits for the direct or swapped connection as a server. The
            // block ends before the swap section, so the flag is down again by the time the peer
            // is replaced.
            const FlagScope awaitingPeer(m_awaitingDirectPeer);
            auto waitingReady =
                OnWorker(m_worker, FirstOfAsync(token, ready, swapRequested), "wait for the direct connection");
            const size_t first = co_await std::move(waitingReady);
            if (!self) {
                co_return gone();
            }
            // A finished connection wins over a swap request. If the request came first but the
            // handshake completed before this line, the result of the handshake is used; switching
            // now would tear down a peer that has its answer.
            if (first == 1 && !ready.IsCompleted()) {
                spdlog::debug("[UI] swap_roles arrived during direct handshake wait; switching roles.");
                run.CurrentRole = Role::Client;
            } else {
                // The task is complete on both ways into this branch, so this wait only fetches
                // its result or failure.
                auto result = OnWorker(m_worker, ready.WaitAsync(token), "wait for the direct connection");
                const bool connected = co_await std::move(result);
                if (!self) {
                    co_return gone();
                }
                // False means that the certificate was refused. That ends the room, since changing
                // roles would not change whose certificate is presented.
                if (connected) {
                    co_return LadderResult{true, Role::Server, run.ReconnectCode, run.Direct->ClientThumbprint()};
                }
                spdlog::warn("[UI] Peer certificate validation failed.");
                session.Cancel();
                TryFire(AppTrigger::Disconnect);
                // The cancel above silences the ladder's own fallback toast; this row still tells the user.
                if (!m_reconnectLoopRunning.load()) {
                    ShowToastText("Connection Error", "Could not connect to peer. Please try again.", 3, 0);
                }
                co_return run.Failed();
            }
        }
    }

    // Role swap, once.
    m_signalingRoleSwapInProgress.store(true);
    // Both flags stay set through the rest of the climb, the relay rung included;
    // RunConnectionLadderAsync puts the old values back.
    m_peerRoleSwapInProgress.store(true);
    m_room->SetConnectionPhase(QStringLiteral("Bypassing Strict Firewall..."));
    // Tested on RoomRole, because CurrentRole has already been flipped to Server on the joiner.
    // The creator is here because it received this very request and must not send one back.
    if (run.RoomRole == Role::Client) {
        spdlog::debug("[UI] Direct connection timed out. Requesting one-shot role swap via signaling.");
        const SwapRolesRequest request = SwapRolesRequest::Create("joiner", "direct_connection_timeout");
        auto sending = TrySendAsync(m_worker, signaling, WriteJson(request), "swap_roles", token);
        const bool sent = co_await std::move(sending);
        if (!self) {
            co_return gone();
        }
        // Without signaling neither the swapped exchange nor the relay request could get through,
        // so this failure ends the attempt instead of moving to the next rung.
        if (!sent) {
            FailWithTroubleshooting(session, "Coordination server disconnected before role swap request");
            spdlog::error("[UI] Failed to request role swap because signaling was not connected");
            co_return run.Failed();
        }
    }
    // The old peer was built for the other role, so it is stopped and a new one made; the prepared
    // batch maps and the sending state move over.
    auto replacing = ReplacePeerForRoleAsync(run.CurrentRole);
    co_await std::move(replacing);
    if (!self) {
        co_return gone();
    }
    // Released only after the old peer has stopped, and before the swapped attempt reserves its
    // own ports. The exchange object itself is kept for its thumbprints.
    run.Direct->ReleasePortLeases();
    // The new client takes automatic ports.
    run.Swap = std::make_shared<SignalingUtils>(
        run.Stun, run.CurrentRole == Role::Server ? run.ListenerPool : UdpPortPool::Empty(), m_options.PortAllocator);

    // This is the joiner, now listening. It reads the offer signal for the first time here, as its
    // direct rung used the answer signal; the creator has it the other way round. So neither side
    // can pick up a leftover message of the direct attempt.
    if (run.CurrentRole == Role::Server) {
        auto server = Server::Of(m_peer);
        if (!server) {
            throw InvalidOperationException("Server swap session is not established.");
        }
        std::optional<std::string> offer;
        try {
            auto waiting = OnWorker(
                m_worker, WaitAsync(signaling->OfferTcs().GetTask(), m_options.Timeouts.SwapOfferWait, token),
                "wait for the swapped offer");
            offer = co_await std::move(waiting);
        } catch (const TimeoutException&) {
        }
        if (!self) {
            co_return gone();
        }
        if (!offer) {
            spdlog::warn("[UI] Swapped role wait for offer timed out. Will attempt relay fallback...");
            co_return co_await RunRelayRungAsync(signaling, session, token, run);
        }
        auto answering = OnWorkerOrFailure(m_worker, AnswerAndStartAsync(server, run.Swap, *offer, token),
                                           "answer the swapped offer");
        const WorkerOutcome<std::string> answered = co_await std::move(answering);
        const std::exception_ptr answerFailure = answered.Failure;
        if (!self) {
            co_return gone();
        }
        // An empty answer is treated like a failed one, since sending it would only make the other
        // side wait for nothing.
        if (answerFailure || !answered.Value || answered.Value->empty()) {
            if (answerFailure) {
                LogException(spdlog::level::warn,
                             "[UI] Failed to construct swapped-role answer. Will attempt relay fallback...",
                             answerFailure);
            }
            co_return co_await RunRelayRungAsync(signaling, session, token, run);
        }
        auto sending = TrySendAsync(m_worker, signaling, *answered.Value, "answer", token);
        const bool sent = co_await std::move(sending);
        if (!self) {
            co_return gone();
        }
        if (!sent) {
            spdlog::warn("[UI] Failed to send swapped-role answer (signaling disconnected). Will attempt relay "
                         "fallback...");
            co_return co_await RunRelayRungAsync(signaling, session, token, run);
        }
        spdlog::debug("[UI] Swapped-role answer sent. Waiting for connection acceptance for up to {} ms.",
                      m_options.Timeouts.SwapConnect.count());
        // Three outcomes: empty when the time ran out, false when the certificate was refused,
        // true when connected. The first two both go on to the relay.
        std::optional<bool> connected;
        try {
            // Scoped to the try block, so the flag is cleared before the relay rung starts.
            const FlagScope awaitingPeer(m_awaitingDirectPeer);
            auto waiting = OnWorker(
                m_worker,
                WaitAsync(server->Session()->GotConnectedToPeer.GetTask(), m_options.Timeouts.SwapConnect, token),
                "wait for the swapped connection");
            connected = co_await std::move(waiting);
        } catch (const TimeoutException&) {
        }
        if (!self) {
            co_return gone();
        }
        if (!connected) {
            spdlog::warn("[UI] Swapped role connection timed out. Will attempt relay fallback...");
        } else if (!*connected) {
            spdlog::warn("[UI] Swapped role connection failed certificate validation. Will attempt relay fallback...");
        } else {
            spdlog::debug("[UI] Swapped role connection established successfully");
            // The peer's certificate is the one from the direct answer, which this side processed
            // before its race began.
            co_return LadderResult{true, Role::Server, run.ReconnectCode, run.Direct->ServerThumbprint()};
        }
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }

    auto client = Client::Of(m_peer);
    if (!client) {
        throw InvalidOperationException("Client session is not established.");
    }
    spdlog::debug("[UI] Building swapped-role offer...");
    // No reconnect code goes into this offer: the joiner, who receives it, has had a code since
    // before its own direct offer.
    auto building = OnWorkerOrFailure(
        m_worker, run.Swap->ConstructOfferAsync(client->Session()->Certificate()->Thumbprint(), std::nullopt, 0, token),
        "build the swapped offer");
    const WorkerOutcome<std::string> built = co_await std::move(building);
    const std::exception_ptr offerFailure = built.Failure;
    if (!self) {
        co_return gone();
    }
    // No room is ended from here on. An offer that cannot be built or sent, a missing or unusable
    // answer and a lost race all lead to the relay.
    if (offerFailure || !built.Value || built.Value->empty()) {
        if (offerFailure) {
            LogException(spdlog::level::warn, "[UI] Failed to build swapped-role offer. Will attempt relay fallback...",
                         offerFailure);
        }
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }
    auto sending = TrySendAsync(m_worker, signaling, *built.Value, "offer", token);
    const bool sent = co_await std::move(sending);
    if (!self) {
        co_return gone();
    }
    if (!sent) {
        spdlog::warn("[UI] Failed to send swapped-role offer (signaling disconnected). Will attempt relay fallback...");
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }
    spdlog::debug("[UI] Sent swapped-role offer; waiting for answer up to {} ms.",
                  m_options.Timeouts.SwapAnswerWait.count());
    std::optional<std::string> answer;
    try {
        auto waiting =
            OnWorker(m_worker, WaitAsync(signaling->AnswerTcs().GetTask(), m_options.Timeouts.SwapAnswerWait, token),
                     "wait for the swapped answer");
        answer = co_await std::move(waiting);
    } catch (const TimeoutException&) {
    }
    if (!self) {
        co_return gone();
    }
    if (!answer) {
        spdlog::warn("[UI] Swapped role wait for answer timed out. Will attempt relay fallback...");
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }
    // A flag carries the failure out of the handler because C++ does not allow co_await inside a
    // catch block, and the relay rung has to be awaited.
    bool processed = true;
    try {
        run.Swap->ProcessAnswer(*answer);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Failed to process swapped answer. Will attempt relay fallback...", e);
        processed = false;
    }
    if (!processed) {
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }
    if (run.Swap->PeerCandidates().empty()) {
        spdlog::warn("[UI] Swapped-role answer contained no valid peer candidates. Will attempt relay fallback...");
        co_return co_await RunRelayRungAsync(signaling, session, token, run);
    }
    auto racing = RunClientConnectionRaceAsync(client, run.Swap, "swapped", session);
    const RaceResult race = co_await std::move(racing);
    if (!self) {
        co_return gone();
    }
    if (race.Connected) {
        spdlog::debug("[UI] Swapped role connection established successfully");
        // A creator that never saw a direct offer knows the peer's certificate from the swapped answer only.
        std::optional<std::string> remote = run.Direct->ClientThumbprint();
        if (IsBlank(remote)) {
            remote = run.Swap->ServerThumbprint();
        }
        co_return LadderResult{true, Role::Client, run.ReconnectCode, remote};
    }
    // A cancelled session ends the race looking like a time-out. Without this check a user's
    // cancel would go on to request a relay.
    token.ThrowIfCancellationRequested();
    co_return co_await RunRelayRungAsync(signaling, session, token, run);
}

// The last rung, run by both sides in their swapped roles: ask for relay details, check them,
// build a fresh peer, settle the local port, find the certificate to expect, start and wait. No
// rung follows, so a failure here ends the room with a message, while a cancellation is thrown.
asio::awaitable<LadderResult> MainWindowViewModel::RunRelayRungAsync(std::shared_ptr<WebSocketSignaling> signaling,
                                                                    CancellationSource session,
                                                                    CancellationToken token, LadderRun& run) {
    QPointer<MainWindowViewModel> self(this);
    const auto gone = []() -> LadderResult { throw OperationCanceledException(); };
    m_room->SetConnectionPhase(QStringLiteral("Attempting relay connection..."));
    if (!signaling->IsConnected()) {
        FailWithTroubleshooting(session, "Coordination server disconnected before relay request");
        co_return run.Failed();
    }
    spdlog::debug("[UI] Requesting relay info from server...");
    auto requesting = TryRequestRelayAsync(m_worker, signaling, token);
    const bool requested = co_await std::move(requesting);
    if (!self) {
        co_return gone();
    }
    if (!requested) {
        FailWithTroubleshooting(session, "Coordination server disconnected before relay request");
        spdlog::error("[UI] Failed to request relay because signaling was not connected");
        co_return run.Failed();
    }
    std::optional<RelayInfo> relay;
    try {
        auto waiting =
            OnWorker(m_worker, WaitAsync(signaling->RelayInfoTcs().GetTask(), m_options.Timeouts.RelayInfoWait, token),
                     "wait for the relay details");
        relay = co_await std::move(waiting);
    } catch (const TimeoutException&) {
    }
    if (!self) {
        co_return gone();
    }
    if (!relay) {
        FailWithTroubleshooting(session, "Relay request timed out");
        co_return run.Failed();
    }
    spdlog::debug("[UI] Received relay info from server");
    // Only an explicit false means that there is no relay. When the field is absent, the details
    // are judged by the completeness check below.
    if (relay->relay_available && !*relay->relay_available) {
        m_signalingRoleSwapInProgress.store(true);
        session.Cancel();
        ShowToastText("Connection Error",
                      RelayHeading("Failed to connect to peer due to strict firewalls or symmetric NAT routing, and a "
                                   "relay server was not available to fall back on. Try the following solutions:"),
                      3, 0);
        m_room->SetRoomCode({});
        spdlog::warn("[UI] Relay server is unavailable");
        TryFire(AppTrigger::Disconnect);
        co_return run.Failed();
    }
    // All five values are dereferenced further down, so one that is missing or blank stops the
    // rung here.
    if (IsBlank(relay->relay_host) || IsBlank(relay->token) || IsBlank(relay->relay_url_base) ||
        IsBlank(relay->session_id) || !relay->port) {
        FailWithTroubleshooting(session, "Invalid relay information received");
        co_return run.Failed();
    }
    spdlog::debug("[UI] Relay info received: host={}, port={}, role={}", *relay->relay_host, *relay->port,
                  RoleName(run.CurrentRole));

    // The swapped peer has been used up by its attempt. The new one takes the same role, not the
    // opposite one.
    auto replacing = ReplacePeerForRoleAsync(run.CurrentRole);
    std::shared_ptr<QuicPeer> peer = co_await std::move(replacing);
    if (!self) {
        co_return gone();
    }
    if (!run.Swap) {
        run.Swap = std::make_shared<SignalingUtils>(run.Stun, UdpPortPool::Empty(), m_options.PortAllocator);
    }
    std::int32_t localPort = 0;
    // A relay client keeps one of the ports its swapped offer reserved and cannot continue without
    // any. A relay server has no such condition and reserves its port now.
    if (run.CurrentRole == Role::Client) {
        if (run.Swap->ReservedPorts().empty()) {
            FailWithTroubleshooting(session, "No reserved ports available for relay connection");
            co_return run.Failed();
        }
        auto preparing = OnWorker(m_worker, run.Swap->PrepareClientRelayPortAsync(token), "keep a relay port");
        localPort = co_await std::move(preparing);
    } else {
        auto preparing = OnWorker(m_worker, run.Swap->PrepareServerRelayPortAsync(token), "reserve a relay port");
        localPort = co_await std::move(preparing);
    }
    if (!self) {
        co_return gone();
    }
    // The order matters: the port is chosen, its lease goes to the new peer, and only then are the
    // holding sockets released, just ahead of the start. RunClientConnectionRaceAsync keeps the
    // same order.
    run.Swap->AttachPortLeases(peer->PortLeases());
    run.Swap->ReleaseHoldSockets();

    // The certificate to expect comes from the swapped exchange first and from the direct one
    // otherwise, under the role the peer had at that time. A joiner, now Server, whose wait for
    // the swapped offer timed out has no client thumbprint in Swap and uses the server thumbprint
    // of the direct answer.
    std::optional<std::string> remote;
    if (run.CurrentRole == Role::Client) {
        remote = !IsBlank(run.Swap->ServerThumbprint()) ? run.Swap->ServerThumbprint() : run.Direct->ClientThumbprint();
    } else {
        remote = !IsBlank(run.Swap->ClientThumbprint()) ? run.Swap->ClientThumbprint() : run.Direct->ServerThumbprint();
    }
    // The two ends need different letters. The role named in the relay details decides; without
    // one it follows RoomRole, so the joiner takes "a" and the creator "b" even though their QUIC
    // roles are swapped by now.
    std::string latch;
    if (relay->role == "client") {
        latch = "a";
    } else if (relay->role == "server") {
        latch = "b";
    } else {
        latch = run.RoomRole == Role::Client ? "a" : "b";
    }
    spdlog::debug("[UI] Relay latch role: {} (session role: {}, QUIC role: {})", latch, relay->role.value_or(""),
                  RoleName(run.CurrentRole));
    spdlog::debug("[UI] Starting relay connection as {} on port {}...", RoleName(run.CurrentRole), localPort);
    if (IsBlank(remote)) {
        // Never a relay without the peer's certificate pin.
        peer->SetRelayFailureReason("cert_missing_thumbprint");
        // The relay is not started. With a reason set and no result, the wait returns its failure
        // at once, and the "cert_" prefix selects the message about certificate validation.
        auto failing = WaitForRelayPeerAsync(peer, run.CurrentRole, run.ReconnectCode, std::nullopt, session);
        co_return co_await std::move(failing);
    }
    if (run.CurrentRole == Role::Client) {
        auto client = Client::Of(peer);
        if (!client) {
            throw InvalidOperationException("Client relay session is not established.");
        }
        auto starting = OnWorker(m_worker,
                                 client->StartRelayAsync(*relay->relay_host, *relay->port, *relay->relay_url_base,
                                                         *relay->session_id, *relay->token, *remote, localPort, latch,
                                                         token),
                                 "start the relay client");
        co_await std::move(starting);
        // The start swallows a cancel as a failed connection: a cancel from here is no relay failure.
        token.ThrowIfCancellationRequested();
    } else {
        auto server = Server::Of(peer);
        if (!server) {
            throw InvalidOperationException("Server relay session is not established.");
        }
        // The argument order differs from the client's call: here the local port comes before the
        // expected thumbprint.
        auto starting = OnWorker(m_worker,
                                 server->StartRelayAsync(*relay->relay_host, *relay->port, *relay->relay_url_base,
                                                         *relay->session_id, *relay->token, localPort, *remote, latch,
                                                         token),
                                 "start the relay server");
        co_await std::move(starting);
        token.ThrowIfCancellationRequested();
    }
    if (!self) {
        co_return gone();
    }
    // A start that returns does not prove a connection. The verdict, the user's message and the
    // ending of the room all come from this wait.
    auto waiting = WaitForRelayPeerAsync(peer, run.CurrentRole, run.ReconnectCode, remote, session);
    co_return co_await std::move(waiting);
}

// ---- Client race, relay wait and peer replacement ----

asio::awaitable<MainWindowViewModel::RaceResult> MainWindowViewModel::RunClientConnectionRaceAsync(
    std::shared_ptr<Client> client, std::shared_ptr<SignalingUtils> candidates, std::string phase,
    CancellationSource session) {
    QPointer<MainWindowViewModel> self(this);
    const auto limit = m_options.Timeouts.DirectConnect;
    spdlog::info("[UI] Starting {} client connection race with timeout {} ms.", phase, limit.count());
    candidates->AttachPortLeases(client->Session()->PortLeases());
    candidates->ReleaseHoldSockets();
    // A client that loses reports its end before its start returns: that is no peer leaving. The ladder restores
    // the flag when it ends.
    m_peerRoleSwapInProgress.store(true);
    const CancellationToken token = session.Token();
    // The start runs as a task of its own, so the timer can win without ending it; the time-out
    // branch below has to stop and collect it.
    Task<void> start = SpawnTask(m_worker,
                                 StartClientAsync(client, candidates->PeerCandidates(),
                                                  candidates->ServerThumbprint().value_or(""),
                                                  candidates->ReservedPorts()),
                                 "room client start");
    // Linked to the session, so a cancel completes the timer early and the race can report a
    // time-out that never happened. Callers therefore check their token before acting on a lost
    // race.
    auto limitSource = CancellationSource::CreateLinked(token);
    Task<void> timer = SpawnTask(m_worker, Delay(limit, limitSource.Token()), "room client time limit");
    // The empty token is deliberate: a cancel wakes this wait through the timer, and the code
    // below still runs to stop the client and await its start.
    auto racing = OnWorker(m_worker, FirstOfAsync(CancellationToken{}, start, timer), "race the client");
    const size_t first = co_await std::move(racing);
    // Ends the timer when the start has won; otherwise it would run on for the rest of the limit.
    limitSource.Cancel();
    if (!self) {
        co_return RaceResult{};
    }
    if (first == 1) {
        spdlog::warn("[UI] {} client connection timed out after {} ms.", phase, limit.count());
        m_peerRoleSwapInProgress.store(true);
        // Stopping the client makes the pending start end, and that start is then awaited, so
        // nothing is still using this client when the ladder replaces it. Errors of both steps are
        // expected after a time-out and only logged.
        std::exception_ptr stopFailure;
        try {
            auto stopping = OnWorker(m_worker, StopPeerAsync(client->Session()), "stop the raced client");
            co_await std::move(stopping);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) {
            LogException(spdlog::level::debug, fmt::format("[UI] Ignoring {} client stop error after timeout.", phase),
                         stopFailure);
        }
        std::exception_ptr startFailure;
        try {
            auto finishing = OnWorker(m_worker, WaitTaskAsync(start), "finish the raced start");
            co_await std::move(finishing);
        } catch (...) {
            startFailure = std::current_exception();
        }
        if (startFailure && !IsFailureOf<OperationCanceledException>(startFailure)) {
            LogException(spdlog::level::debug,
                         fmt::format("[UI] Ignoring {} in-flight client race exception after timeout.", phase),
                         startFailure);
        }
        // The first value is whether the client connected, the second whether the time ran out.
        co_return RaceResult{false, true};
    }
    // The start has already finished here; waiting for it brings out its exception. A cancellation
    // is passed on, and other errors count as a lost race without a time-out.
    std::exception_ptr startFailure;
    try {
        auto finishing = OnWorker(m_worker, WaitTaskAsync(start), "finish the client start");
        co_await std::move(finishing);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (startFailure) {
        if (IsFailureOf<OperationCanceledException>(startFailure)) {
            std::rethrow_exception(startFailure);
        }
        LogException(spdlog::level::err, fmt::format("[UI] {} client connection attempt failed.", phase),
                     startFailure);
        co_return RaceResult{false, false};
    }
    // A start without an error is not yet a connection: this result also says whether the peer's
    // certificate was accepted. The session's token ends the wait with a cancellation.
    Task<bool> ready = client->Session()->GotConnectedToPeer.GetTask();
    auto waiting = OnWorker(m_worker, ready.WaitAsync(token), "wait for the client connection");
    const bool connected = co_await std::move(waiting);
    if (!connected) {
        spdlog::warn("[UI] {} client connection finished without a valid peer certificate.", phase);
    }
    co_return RaceResult{connected, false};
}

// Turns the peer's result into the final answer of the ladder. Connected with true is a success,
// with false a refusal or failed start; an empty value goes with either timedOut or cancelled.
// Each failure picks its own message, then all share the ending at the bottom, except a cancel by
// this side, which is thrown.
asio::awaitable<LadderResult> MainWindowViewModel::WaitForRelayPeerAsync(std::shared_ptr<QuicPeer> peer, Role role,
                                                                        std::optional<std::string> reconnectCode,
                                                                        std::optional<std::string> remoteThumbprint,
                                                                        CancellationSource session) {
    QPointer<MainWindowViewModel> self(this);
    // Built before the first suspension, so it can be returned even when the model is gone.
    const LadderResult failed{false, role, reconnectCode, std::nullopt};
    std::optional<bool> connected;
    bool timedOut = false;
    bool cancelled = false;
    // A start refused before it began (no certificate pin) has its answer already.
    if (peer->RelayFailureReason() && !peer->GotConnectedToPeer.GetTask().IsCompleted()) {
        connected = false;
    } else {
        try {
            auto waiting = OnWorker(m_worker,
                                    WaitAsync(peer->GotConnectedToPeer.GetTask(), m_options.Timeouts.RelayConnect,
                                              session.Token()),
                                    "wait for the relay connection");
            connected = co_await std::move(waiting);
        } catch (const TimeoutException&) {
            timedOut = true;
        } catch (const OperationCanceledException&) {
            cancelled = true;
        }
    }
    if (!self) {
        co_return failed;
    }
    // A result of false with the reason "timeout" is moved to the time-out branch, so the user
    // reads the advice for time-outs instead of a general relay failure.
    if (connected && !*connected && peer->RelayFailureReason() == std::optional<std::string>("timeout")) {
        // The relay start has its own, shorter limit: when it gave up, the relay timed out all the same.
        connected.reset();
        timedOut = true;
    }
    if (connected && *connected) {
        spdlog::debug("[UI] Relay connection established successfully");
        m_room->SetIsRelayModeActive(true);
        co_return LadderResult{true, role, reconnectCode, remoteThumbprint};
    }
    if (connected) {
        const std::string reason = peer->RelayFailureReason().value_or("unknown");
        spdlog::warn("[UI] Relay connection ({} role) failed. Reason: {}", RoleName(role), reason);
        m_signalingRoleSwapInProgress.store(true);
        session.Cancel();
        // The prefix alone decides the wording: "cert_missing_thumbprint" gives the certificate
        // text, "unknown" the general one.
        const bool certificate = reason.starts_with("cert_") || reason.starts_with("auth_");
        ShowToastText("Connection Error",
                      certificate ? "Connection failed through relay server. Certificate validation failed."
                                  : "Connection failed through relay server. Could not establish relay connection.",
                      3, 0);
    } else if (timedOut) {
        spdlog::warn("[UI] Relay connection ({} role) timed out.", RoleName(role));
        m_signalingRoleSwapInProgress.store(true);
        session.Cancel();
        ShowToastText("Connection Error",
                      RelayHeading("Connection to relay server timed out. This can be caused by strict network "
                                   "policies or temporary relay issues. Please try again, then try the following "
                                   "solutions:"),
                      3, 0);
    } else if (cancelled) {
        const std::string reason = peer->RelayFailureReason().value_or("cancelled");
        spdlog::warn("[UI] Relay connection ({} role) cancelled. Reason: {}", RoleName(role), reason);
        m_signalingRoleSwapInProgress.store(true);
        // Silent when this side ended the session (cancel, leave, clean-up).
        if (m_isLeavingLocally.load() || m_sessionCancelledLocally.load() || RoomEnded(session)) {
            // Thrown rather than returned as a failure, so that RunConnectionLadderAsync
            // recognises a cancellation and shows no general toast.
            throw OperationCanceledException();
        }
        ShowToastText("Connection Error",
                      "Connection failed through relay server. This may indicate severe network restrictions. Please "
                      "contact your network administrator.",
                      3, 0);
    }
    m_room->SetRoomCode({});
    TryFire(AppTrigger::Disconnect);
    co_return failed;
}

// Swaps the session's peer for one of the given role and returns it. What has to survive is read
// from the old peer before it is stopped and disposed. Throws a cancellation if the model or the
// session's peer went away meanwhile, so callers do not start a peer for a room that is over.
asio::awaitable<std::shared_ptr<QuicPeer>> MainWindowViewModel::ReplacePeerForRoleAsync(Role role) {
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<QuicPeer> old = m_peer;
    std::shared_ptr<const VirtualBatchMap> prepared = old ? old->SenderMap() : nullptr;
    std::shared_ptr<const VirtualBatchMap> receiving = old ? old->GetReceiverMap() : nullptr;
    const bool sending = old && old->IsSending();
    // Marks the stop below as a replacement, not as the peer leaving. The previous value is kept
    // because the ladder calls this with the flag already set, and it must still be set
    // afterwards.
    const bool savedInternalSwap = m_peerRoleSwapInProgress.exchange(true);
    std::exception_ptr failure;
    try {
        if (old) {
            // An error while stopping must not prevent the replacement, so it is logged and the
            // old peer is disposed all the same.
            std::exception_ptr stopFailure;
            try {
                auto stopping = OnWorker(m_worker, StopPeerAsync(old), "stop the replaced peer");
                co_await std::move(stopping);
            } catch (...) {
                stopFailure = std::current_exception();
            }
            if (stopFailure) {
                LogException(spdlog::level::debug, "[UI] Ignoring peer stop error during peer re-creation.",
                             stopFailure);
            }
            old->Dispose();
        }
        // The session ended (clean-up took the peer) or a newer room made its own while the old one stopped.
        if (self && m_peer != old) {
            throw OperationCanceledException("The session ended while its peer was being replaced.");
        }
        // Tested again because the old peer's stop was a suspension; everything inside uses
        // members of the model.
        if (self) {
            if (!m_sessionCertificate) {
                spdlog::warn("[UI] No session certificate established; creating a fresh session peer.");
            }
            // Over the session certificate (made once when there is none), never owning it; handlers subscribed.
            std::shared_ptr<QuicPeer> peer = CreateSessionPeer(role == Role::Client);
            peer->SetSenderMap(prepared);
            peer->SetReceiverMap(receiving);
            peer->SetIsSending(sending);
            // The new peer knows nothing of the other side yet, and the peer_info message is not
            // awaited again, so the copy cached in the room is applied.
            ReapplyPeerIdentityIfCached();
        }
    } catch (...) {
        // Held back so that the flag below is restored on failure as well; the exception continues
        // afterwards.
        failure = std::current_exception();
    }
    if (!self) {
        throw OperationCanceledException();
    }
    m_peerRoleSwapInProgress.store(savedInternalSwap);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return m_peer;
}

// ---- Connection details ----

}  // namespace brevantix
