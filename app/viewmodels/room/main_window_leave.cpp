// Leaving rooms: the ordered clean-up, leave, cancel, the room-expiry countdown, the backoff and the reconnect
// callbacks, the reconnect-history filter and the invite contacts.
// Before any Qt header: Qt's "emit" macro breaks the cancellation bridge.
#include "engine/core/async/cancellable.hpp"

#include <spdlog/spdlog.h>

#include <QPointer>
#include <QVariantMap>

#include "app/services/account/auth_manager.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// The QUIC application error that aborts the data stream both ways when a room is torn down.
constexpr std::uint64_t kCleanupErrorCode = 17;

asio::awaitable<void> StopAndDrainAsync(std::shared_ptr<QuicPeer> peer) {
    co_await peer->StopAsync();
    peer->InterruptTransferOperations(kCleanupErrorCode);
    co_await peer->DrainTransferAsync();
}

// A peer that connected and then dropped (connection lost, stopped, or left) keeps its completed connect
// signal, yet it is no connection that makes a signaling close harmless.
bool IsLiveSessionPeer(const std::shared_ptr<QuicPeer>& peer) {
    return MainWindowViewModel::IsConnectedToPeer(peer) && !peer->ConnectionLost() &&
           !peer->LifetimeToken().IsCancellationRequested() && peer->State() != PeerState::Disconnected;
}

}  // namespace

bool MainWindowViewModel::IsConnectedToPeer(const std::shared_ptr<QuicPeer>& peer) {
    return peer && peer->GotConnectedToPeer.GetTask().TryGetResult() == true;
}

asio::awaitable<void> MainWindowViewModel::CleanupNetworkResourcesAsync() {
    QPointer<MainWindowViewModel> self(this);
    ++m_roomGeneration;
    ++m_reconnectGeneration;
    m_room->SetIsRelayModeActive(false);
    std::optional<CancellationSource> session = std::exchange(m_sessionCancellation, std::nullopt);
    std::shared_ptr<WebSocketSignaling> signaling = std::exchange(m_activeSignaling, nullptr);
    std::shared_ptr<QuicPeer> peer = std::exchange(m_peer, nullptr);
    if (session && !session->IsCancellationRequested()) {
        session->Cancel();
    }
    std::exception_ptr closeFailure;
    if (signaling) {
        try {
            auto closing = OnWorker(m_worker, signaling->CloseAsync(), "close the room signaling");
            co_await std::move(closing);
        } catch (...) {
            closeFailure = std::current_exception();
        }
    }
    if (peer) {
        std::exception_ptr stopFailure;
        try {
            auto stopping = OnWorker(m_worker, StopAndDrainAsync(peer), "stop the room peer");
            co_await std::move(stopping);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) {
            LogException(spdlog::level::debug, "[UI] Ignoring peer stop error during cleanup.", stopFailure);
        }
        peer->Dispose();
    }
    if (self && closeFailure) {
        std::rethrow_exception(closeFailure);
    }
}

asio::awaitable<void> MainWindowViewModel::LeaveQuickTransferAsync() {
    if (IsInRoomState(m_state) || m_peer || m_activeSignaling) {
        co_await LeaveQuickTransferCoreAsync(false);
    }
}

asio::awaitable<void> MainWindowViewModel::LeaveQuickTransferCoreAsync(bool showToast) {
    QPointer<MainWindowViewModel> self(this);
    m_isLeavingLocally.store(true);
    std::exception_ptr failure;
    try {
        if (IsInRoomState(m_state) && m_peer) {
            std::shared_ptr<QuicPeer> peer = m_peer;
            std::exception_ptr leaveFailure;
            try {
                auto leaving = OnWorker(m_worker, peer->LeaveRoomAsync(), "tell the peer about the leave");
                co_await std::move(leaving);
            } catch (...) {
                leaveFailure = std::current_exception();
            }
            if (leaveFailure) {
                LogException(spdlog::level::debug, "[UI] Ignoring LeaveRoomAsync exception during local exit.",
                             leaveFailure);
            }
        }
        if (self && m_activeSignaling && m_activeSignaling->IsConnected()) {
            std::shared_ptr<WebSocketSignaling> signaling = m_activeSignaling;
            // A connection lost after the check must not keep the clean-up from running.
            try {
                auto destroying = OnWorker(m_worker, signaling->DestroyRoomAsync(), "destroy the room");
                co_await std::move(destroying);
            } catch (const std::exception& e) {
                LogException(spdlog::level::debug, "[UI] Could not destroy the room while leaving.", e);
            }
        }
        if (self) {
            co_await CleanupNetworkResourcesAsync();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_isLeavingLocally.store(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    m_room->SetIsConnecting(false);
    m_room->SetConnectionPhase({});
    TryFire(AppTrigger::Disconnect);
    SetReceivedOutputPath({});
    m_room->SetRoomCode({});
    m_reconnectInfo.reset();
    m_room->SetIsManualReconnect(false);
    m_room->SetManualReconnectPeer({});
    m_settings->ResetWaitingRoomDefaults();
    m_ownOfferPending = false;
    m_autoResumeReceiverArmed = false;
    m_room->SetIsRelayModeActive(false);
    SetStagedItems({});
    m_pendingBatchId.reset();
    m_scannedBatchId.reset();
    m_scannedPaths.clear();
    m_acceptedSendBatchId.reset();
    m_acceptedTotalBytes = 0;
    m_acceptedSourcePaths.clear();
    emit canSendChanged();
    if (showToast) {
        ShowToast(QStringLiteral("Transfer Left"), QStringLiteral("You left the transfer."), 0, 5);
    }
    co_await LoadPendingTransfersAsync();
}

asio::awaitable<void> MainWindowViewModel::BackToLobby() {
    if (m_state == AppState::InRoom_Transferring || m_state == AppState::InRoom_Paused) {
        ShowToast(QStringLiteral("Action Denied"),
                  QStringLiteral("Cannot exit while a transfer is active. Cancel the transfer first."), 2, 5);
        co_return;
    }
    co_await LeaveQuickTransferCoreAsync(true);
}

asio::awaitable<void> MainWindowViewModel::CancelWaitingForPeer() {
    QPointer<MainWindowViewModel> self(this);
    if (m_state != AppState::WaitingForConnection) {
        co_return;
    }
    if (m_gatherCancellation) {
        m_gatherCancellation->Cancel();
        m_gatherCancellation.reset();
    }
    if (m_activeSignaling && m_activeSignaling->IsConnected()) {
        std::shared_ptr<WebSocketSignaling> signaling = m_activeSignaling;
        try {
            auto destroying = OnWorker(m_worker, signaling->DestroyRoomAsync(), "destroy the room");
            co_await std::move(destroying);
        } catch (const std::exception& e) {
            LogException(spdlog::level::debug, "[UI] Could not destroy the room while cancelling.", e);
        }
        if (!self) {
            co_return;
        }
    }
    co_await CleanupNetworkResourcesAsync();
    if (!self) {
        co_return;
    }
    SetReceivedOutputPath({});
    m_room->SetRoomCode({});
    m_reconnectInfo.reset();
    m_ownOfferPending = false;
    m_autoResumeReceiverArmed = false;
    m_settings->ResetWaitingRoomDefaults();
    m_room->SetIsRelayModeActive(false);
    ShowToast(QStringLiteral("Cancelled"), QStringLiteral("Waiting cancelled."), 0, 5);
    TryFire(AppTrigger::Disconnect);
}

void MainWindowViewModel::CancelConnecting() {
    if (!m_room->isConnecting()) {
        return;
    }
    m_sessionCancelledLocally.store(true);
    if (m_sessionCancellation && !m_sessionCancellation->IsCancellationRequested()) {
        m_sessionCancellation->Cancel();
    }
    if (m_gatherCancellation && !m_gatherCancellation->IsCancellationRequested()) {
        m_gatherCancellation->Cancel();
    }
}

// ---- Backoff and the reconnect callbacks ----

asio::awaitable<int> MainWindowViewModel::BackoffAsync(int delayMs, int maximumMs, IRandom& random,
                                                       CancellationToken token) {
    const int jitter = random.Next(500);
    auto waiting = DelayOnWorkerAsync(std::chrono::milliseconds(delayMs + jitter), token);
    co_await std::move(waiting);
    co_return std::min(delayMs * 2, maximumMs);
}

asio::awaitable<void> MainWindowViewModel::RetryWithBackoffAsync(int& delayMs, int maximumMs, IRandom& random,
                                                                CancellationToken token,
                                                                std::function<asio::awaitable<RetryStep>()> attempt) {
    QPointer<MainWindowViewModel> self(this);
    while (true) {
        auto attempting = attempt();
        const RetryStep step = co_await std::move(attempting);
        if (!self || step == RetryStep::Stop) {
            co_return;
        }
        auto backingOff = BackoffAsync(delayMs, maximumMs, random, token);
        delayMs = co_await std::move(backingOff);
        if (!self) {
            co_return;
        }
    }
}

void MainWindowViewModel::WireReconnectSignaling(const std::shared_ptr<WebSocketSignaling>& signaling,
                                                 CancellationSource attempt, CancellationSource session,
                                                 int generation) {
    // The attempt's client is the room's active one; late events of any other client are ignored.
    m_activeSignaling = signaling;
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    signaling->OnPresenceReceived().Add([self, dispatcher, attempt, awaitingPeer = m_awaitingDirectPeer](
                                            const std::string& presence) mutable {
        if (presence != "offline" || awaitingPeer->load()) {
            return;
        }
        dispatcher->Post([self, attempt]() mutable {
            // The joiner closes its signaling once connected: a peer this attempt has connected stays.
            if (self && IsLiveSessionPeer(self->m_peer)) {
                spdlog::debug("[UI] Reconnect presence: offline after the peer connected; ignored.");
                return;
            }
            spdlog::debug("[UI] Reconnect presence: offline. Retrying.");
            attempt.Cancel();
        });
    });
    std::weak_ptr<WebSocketSignaling> weak = signaling;
    signaling->OnDisconnected().Add([self, dispatcher, weak, attempt, session, generation](
                                        const std::optional<int>& status, const std::optional<std::string>&) {
        dispatcher->Post([self, weak, attempt, session, generation, status] {
            if (self) {
                Spawn(self->m_executor,
                      StartIfAlive(self, self->OnReconnectSignalingDisconnectedAsync(weak, generation, attempt,
                                                                                     session, status)),
                      "handle a reconnect signaling disconnect");
            }
        });
    });
}

asio::awaitable<void> MainWindowViewModel::OnReconnectSignalingDisconnectedAsync(
    std::weak_ptr<WebSocketSignaling> signaling, int generation, CancellationSource attempt,
    CancellationSource session, std::optional<int> status) {
    try {
        auto raised = signaling.lock();
        // Until the attempt replaces it, the session peer is the dropped one.
        if (IsLiveSessionPeer(m_peer) || m_signalingRoleSwapInProgress.load() ||
            m_reconnectGeneration.load() != generation || session.IsCancellationRequested() || !raised ||
            m_activeSignaling != raised) {
            co_return;
        }
        auto handling = TryHandleWorkspacePolicyRejectionAsync(status, session);
        const bool handled = co_await std::move(handling);
        if (!handled && RoomSignaling::IsTransientForReconnect(status)) {
            attempt.Cancel();
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Error in reconnect signaling disconnect handler.", e);
    }
}

asio::awaitable<std::pair<bool, std::optional<std::string>>> MainWindowViewModel::ConnectReconnectSignalingAsync(
    std::shared_ptr<WebSocketSignaling> signaling, std::optional<std::string> token) {
    if (!m_reconnectInfo) {
        throw InvalidOperationException("There is no reconnect information.");
    }
    const Role role = m_reconnectInfo->OriginalRole;
    std::optional<std::string> hardware;
    if (role == Role::Server) {
        std::function<std::string()> machineId = m_options.MachineId;
        if (!machineId) {
            std::shared_ptr<AuthManager> auth = m_auth;
            machineId = [auth] { return auth ? auth->GetOrCreateMachineId() : std::string(); };
        }
        QPointer<MainWindowViewModel> self(this);
        auto reading = RunBlocking(machineId);
        std::string hash = co_await std::move(reading);
        if (!self || !m_reconnectInfo) {
            throw OperationCanceledException();
        }
        if (!hash.empty()) {
            hardware = std::move(hash);
        }
    }
    std::optional<std::string> publicKey = GetSessionPublicKey();
    auto connecting = OnWorker(m_worker,
                               signaling->ConnectAsync(role, m_reconnectInfo->ReconnectCode, hardware, token, publicKey),
                               "connect the reconnect signaling");
    co_return co_await std::move(connecting);
}

// ---- Commands ----

CommandBase* MainWindowViewModel::backToLobbyCommand() {
    return LazyCommand(m_backToLobbyCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return BackToLobby(); }, {}, "leave the room", this);
    });
}

CommandBase* MainWindowViewModel::cancelWaitingForPeerCommand() {
    return LazyCommand(m_cancelWaitingForPeerCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CancelWaitingForPeer(); }, {}, "cancel the waiting room", this);
    });
}

CommandBase* MainWindowViewModel::cancelConnectingCommand() {
    return LazyCommand(m_cancelConnectingCommand, [this] {
        return new RelayCommand([this](const QVariant&) { CancelConnecting(); }, {}, this);
    });
}

}  // namespace brevantix
