// Reconnect after a lost connection (the loop over the room of the reconnect code) and the recent connections
// of the lobby.
// Before any Qt header: Qt's "emit" macro breaks the cancellation bridge.
#include "engine/core/async/cancellable.hpp"

#include <spdlog/spdlog.h>

#include <QPointer>
#include <QVariantMap>
#include <exception>

#include "app/services/account/auth_manager.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kReconnectWindowTicks = std::int64_t{24} * 60 * 60 * kTicksPerSecond;

const char* ReconnectRoleName(Role role) {
    return role == Role::Server ? "Server" : "Client";
}

asio::awaitable<void> CloseQuietlyAsync(asio::any_io_executor worker, std::shared_ptr<WebSocketSignaling> signaling) {
    try {
        auto closing = OnWorker(worker, signaling->CloseAsync(), "close the reconnect signaling");
        co_await std::move(closing);
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[UI] Ignoring reconnect signaling close failure.", e);
    }
}

}  // namespace

// ---- The reconnect loop ----

asio::awaitable<void> MainWindowViewModel::ReconnectPeersAsync() {
    QPointer<MainWindowViewModel> self(this);
    if (!m_reconnectInfo) {
        spdlog::warn("[UI] ReconnectPeersAsync called without reconnect info. Disconnecting.");
        TryFire(AppTrigger::Disconnect);
        co_return;
    }
    CancellationSource reconnect;
    m_sessionCancellation = reconnect;
    const int generation = ++m_reconnectGeneration;
    // The loop never outlives its state: leaving Reconnecting (a ladder's Disconnect, a leave) ends it.
    QMetaObject::Connection stateWatch = connect(this, &MainWindowViewModel::stateChanged, this, [this, reconnect] {
        if (m_state != AppState::Reconnecting) {
            CancellationSource source = reconnect;
            source.Cancel();
        }
    });
    // The newest loop owns the loop flags: an older one ending late leaves them alone.
    m_reconnectLoopOwner = generation;
    m_reconnectLoopRunning.store(true);
    m_room->SetIsReconnecting(true);
    const Role role = m_reconnectInfo->OriginalRole;
    const std::string code = m_reconnectInfo->ReconnectCode;
    int delay = static_cast<int>(m_options.Timeouts.ReconnectBackoffInitial.count());
    const int maximum = static_cast<int>(m_options.Timeouts.ReconnectBackoffMaximum.count());
    int attempt = 0;
    const std::shared_ptr<Clock> clock = m_room->UtcClock();
    const std::int64_t deadline = clock->UtcNow().UtcTicks() + kReconnectWindowTicks;
    std::shared_ptr<IRandom> random = m_random;
    std::shared_ptr<WebSocketSignaling> signaling;

    std::exception_ptr failure;
    try {
        std::function<std::string()> machineId = m_options.MachineId;
        if (!machineId) {
            std::shared_ptr<AuthManager> auth = m_auth;
            machineId = [auth] { return auth ? auth->GetOrCreateMachineId() : std::string(); };
        }
        auto reading = RunBlocking(machineId);
        const std::string hardwareHash = co_await std::move(reading);
        if (!self) {
            co_return;
        }
        if (m_state != AppState::Reconnecting) {
            reconnect.Cancel();  // left before the state watch could see it
        }
        spdlog::info("[UI] Reconnection loop started. Manual={} Role={} Deadline={}", m_room->isManualReconnect(),
                     ReconnectRoleName(role), FormatIsoDateTimeOffset(DateTimeOffset{deadline, 0}));
        auto runAttempt = [&]() -> asio::awaitable<RetryStep> {
            const bool cancelled = reconnect.IsCancellationRequested();
            if (cancelled || clock->UtcNow().UtcTicks() >= deadline) {
                if (!cancelled) {
                    ShowToastText("Connection Lost", "Could not reconnect to peer in time", 3, 0);
                }
                TryFire(AppTrigger::Disconnect);
                co_return RetryStep::Stop;
            }
            ++attempt;
            m_room->SetReconnectionStatus(
                m_room->isManualReconnect()
                    ? QStringLiteral("Waiting for %1 to reconnect...").arg(m_room->manualReconnectPeer())
                    : QStringLiteral("Attempting to reconnect..."));
            signaling = MakeSignaling();
            WirePeerInfoHandler(signaling);
            CancellationSource attemptSource;
            WireReconnectSignaling(signaling, attemptSource, reconnect, generation);

            bool retry = false;
            std::optional<std::string> token;
            std::exception_ptr tokenFailure;
            try {
                auto fetching = FetchSignalingTokenAsync();
                const std::optional<TokenResponse> response = co_await std::move(fetching);
                if (response) {
                    if (response->Token && !response->Token->empty()) {
                        token = response->Token;
                    } else {
                        spdlog::warn("[UI] Reconnect JWT failed: {}", response->Error.value_or("unknown"));
                        retry = true;
                    }
                }
            } catch (const OperationCanceledException&) {
                throw;
            } catch (...) {
                tokenFailure = std::current_exception();
            }
            if (!self) {
                co_return RetryStep::Stop;
            }
            if (tokenFailure) {
                LogException(spdlog::level::warn, "[UI] Unexpected JWT error during reconnect.", tokenFailure);
                retry = true;
            }
            if (!retry) {
                std::optional<std::string> hardware;
                if (role == Role::Server && !hardwareHash.empty()) {
                    hardware = hardwareHash;
                }
                std::optional<std::string> publicKey = GetSessionPublicKey();
                auto connecting = OnWorker(m_worker, signaling->ConnectAsync(role, code, hardware, token, publicKey),
                                           "connect the reconnect signaling", reconnect.Token());
                const std::pair<bool, std::optional<std::string>> connected = co_await std::move(connecting);
                if (!self) {
                    co_return RetryStep::Stop;
                }
                if (!connected.first) {
                    spdlog::debug("[UI] Reconnect attempt {}: connect failed. {}", attempt,
                                  connected.second.value_or("unknown"));
                    retry = true;
                } else {
                    spdlog::debug("[UI] Reconnect attempt {}: signaling connected.", attempt);
                    if (!signaling->IsConnected() || attemptSource.IsCancellationRequested()) {
                        spdlog::debug("[UI] Reconnect attempt {}: signaling closed, retrying.", attempt);
                        retry = true;
                    }
                }
            }
            bool done = false;
            if (!retry) {
                auto linked = CancellationSource::CreateLinked(reconnect.Token(), attemptSource.Token());
                std::exception_ptr attemptFailure;
                try {
                    if (role == Role::Server) {
                        spdlog::debug("[UI] Reconnect server: waiting for room assignment...");
                        Task<RoomInfo> assigned = signaling->RoomInfoTcs().GetTask();
                        auto waitingRoom = assigned.WaitAsync(linked.Token());
                        const RoomInfo room = co_await std::move(waitingRoom);
                        if (!self) {
                            co_return RetryStep::Stop;
                        }
                        spdlog::debug("[UI] Reconnect server: room assigned, expiry {}s", room.ex);
                    }
                    auto replacing = ReplacePeerForRoleAsync(role);
                    co_await std::move(replacing);
                    if (!self) {
                        co_return RetryStep::Stop;
                    }
                    auto laddering = RunConnectionLadderAsync(signaling, reconnect, linked.Token(), role, code);
                    const LadderResult result = co_await std::move(laddering);
                    if (!self) {
                        co_return RetryStep::Stop;
                    }
                    if (result.Connected) {
                        // Left while the ladder ran (a leave, a newer room): nothing of this attempt is kept.
                        if (reconnect.IsCancellationRequested() || m_state != AppState::Reconnecting) {
                            reconnect.Cancel();
                            throw OperationCanceledException("The reconnect loop ended.");
                        }
                        if (result.ReconnectCode && !result.ReconnectCode->empty() && result.RemoteThumbprint &&
                            !result.RemoteThumbprint->empty() && m_reconnectInfo) {
                            // The code and peer are those of the stored session: its identity and flags stay.
                            ReconnectInfo refreshed;
                            refreshed.ReconnectCode = *result.ReconnectCode;
                            refreshed.OriginalRole = m_reconnectInfo->OriginalRole;
                            refreshed.PeerThumbprint = *result.RemoteThumbprint;
                            refreshed.SessionId = m_reconnectInfo->SessionId;
                            refreshed.RemotePublicKeyBase64 = m_reconnectInfo->RemotePublicKeyBase64;
                            refreshed.RemoteAuditEnabled = m_reconnectInfo->RemoteAuditEnabled;
                            refreshed.LocalAuditEnabled = m_reconnectInfo->LocalAuditEnabled;
                            refreshed.WasTransferring = m_reconnectInfo->WasTransferring;
                            refreshed.WasSending = m_reconnectInfo->WasSending;
                            m_reconnectInfo = refreshed;
                            spdlog::info("[UI] Refreshed reconnect info after reconnection. Code prefix: {}",
                                         signaling_text::ShortenCode(refreshed.ReconnectCode));
                        }
                        EnsureSigningKey();
                        if (Server::Of(m_peer)) {
                            spdlog::debug("[UI] Destroying room after successful reconnection");
                            std::exception_ptr destroyFailure;
                            try {
                                auto destroying = OnWorker(m_worker, signaling->DestroyRoomAsync(), "destroy the room");
                                co_await std::move(destroying);
                            } catch (...) {
                                destroyFailure = std::current_exception();
                            }
                            if (!self) {
                                co_return RetryStep::Stop;
                            }
                            if (destroyFailure) {
                                LogException(spdlog::level::debug,
                                             "[UI] Ignoring room destruction failure after reconnection.",
                                             destroyFailure);
                            }
                        }
                        done = true;
                    } else {
                        spdlog::debug("[UI] Reconnect attempt {}: handshake failed, retrying.", attempt);
                    }
                } catch (...) {
                    attemptFailure = std::current_exception();
                }
                if (!self) {
                    co_return RetryStep::Stop;
                }
                if (attemptFailure) {
                    if (IsFailureOf<OperationCanceledException>(attemptFailure)) {
                        spdlog::debug("[UI] Reconnect attempt {}: cancelled, retrying.", attempt);
                    } else {
                        LogException(spdlog::level::warn,
                                     fmt::format("[UI] Reconnect attempt {}: ladder failed, retrying.", attempt),
                                     attemptFailure);
                    }
                }
            }
            auto closing = CloseQuietlyAsync(m_worker, signaling);
            co_await std::move(closing);
            if (!self) {
                co_return RetryStep::Stop;
            }
            if (done && (reconnect.IsCancellationRequested() || m_state != AppState::Reconnecting)) {
                // Left while the room was destroyed or the socket closed: never back into a room from elsewhere.
                throw OperationCanceledException("The reconnect loop ended.");
            }
            if (done) {
                m_room->SetIsManualReconnect(false);
                m_room->SetManualReconnectPeer({});
                // Entering the room leaves Reconnecting: that is no reason to end the session.
                disconnect(stateWatch);
                TryFire(AppTrigger::EnterRoom);
                co_return RetryStep::Stop;
            }
            co_return RetryStep::Retry;
        };
        auto retrying = RetryWithBackoffAsync(delay, maximum, *random, reconnect.Token(), runAttempt);
        co_await std::move(retrying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    disconnect(stateWatch);
    if (failure && signaling) {
        // A cancel may have cut the attempt before its own close.
        auto closing = CloseQuietlyAsync(m_worker, signaling);
        co_await std::move(closing);
        if (!self) {
            co_return;
        }
    }
    if (failure) {
        if (IsFailureOf<OperationCanceledException>(failure)) {
            spdlog::debug("[UI] Reconnection cancelled.");
        } else {
            LogException(spdlog::level::err, "[UI] Reconnection failed unexpectedly.", failure);
            TryFire(AppTrigger::Disconnect);
        }
    }
    if (m_reconnectLoopOwner == generation) {
        m_reconnectLoopRunning.store(false);
        m_room->SetIsReconnecting(false);
        m_room->SetReconnectionStatus({});
    }
    if (signaling && m_activeSignaling == signaling) {
        m_activeSignaling.reset();
    }
    if (m_sessionCancellation && m_sessionCancellation->Token() == reconnect.Token()) {
        m_sessionCancellation.reset();
    }
}

// ---- Recent connections ----

asio::awaitable<void> MainWindowViewModel::ReconnectFromHistory(std::optional<ReconnectHistoryDisplay> row) {
    QPointer<MainWindowViewModel> self(this);
    if (!row) {
        spdlog::warn("[UI] History reconnect command received without an entry.");
        co_return;
    }
    if (m_state != AppState::Lobby) {
        spdlog::warn("[UI] Ignoring history reconnect request from state {}.", EnumName(m_state));
        co_return;
    }
    const ReconnectHistoryEntry& entry = row->Entry;
    if (m_room->UtcClock()->UtcNow().UtcTicks() >= entry.ExpiresAtUtc) {
        auto deleting = m_room->DeleteExpiredReconnectHistoryAsync(entry);
        co_await std::move(deleting);
        if (!self) {
            co_return;
        }
        ShowToast(QStringLiteral("Reconnect Expired"), QStringLiteral("This transfer can no longer be reconnected."),
                  ToastKind::Warning, 5);
        co_return;
    }
    m_reconnectInfo = entry.ToReconnectInfo();
    m_settings->RestoreWaitingPrefsFromRecord(entry);
    const QString peer = QString::fromStdString(row->RemoteDisplayName());
    m_room->SetIsManualReconnect(true);
    m_room->SetManualReconnectPeer(peer);
    m_room->SetReconnectionStatus(QStringLiteral("Waiting for %1 to reconnect...").arg(peer));
    spdlog::info("[UI] Starting manual reconnect from history. Peer={} Role={}", peer.toStdString(),
                 ReconnectRoleName(entry.OriginalRole));
    if (!TryFire(AppTrigger::Reconnect)) {
        spdlog::warn("[UI] Could not enter reconnect state from {}.", EnumName(m_state));
        m_reconnectInfo.reset();
        m_room->SetCurrentPeerInfo(nullptr);
        m_room->SetIsManualReconnect(false);
        m_room->SetManualReconnectPeer({});
        m_room->SetReconnectionStatus({});
        ShowToast(QStringLiteral("Reconnect Failed"), QStringLiteral("Could not start reconnecting. Please try again."),
                  3, 5);
    }
}

CommandBase* MainWindowViewModel::reconnectFromHistoryCommand() {
    return LazyCommand(m_reconnectFromHistoryCommand, [this] {
        return new AsyncCommand(
            m_executor,
            [this](QVariant row) {
                return ReconnectFromHistory(RoomViewModel::RowOf(m_room->ReconnectHistoryRows(), row));
            },
            {},
            "reconnect from the history", this);
    });
}

}  // namespace brevantix
