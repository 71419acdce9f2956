// Peer identity: the peer_info of room signaling, the session's audit signing key and the reconnect-history row.
#include <spdlog/spdlog.h>

#include <QPointer>
#include <QVariantMap>
#include <chrono>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/time.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

std::string Prefix(const std::optional<std::string>& text, size_t count) {
    // A missing text is logged as the word null, and substr clamps the count, so a key of 5
    // characters asked for 16 is logged whole.
    if (!text) {
        return "null";
    }
    return text->substr(0, count);
}

std::string Flag(bool value) {
    return value ? "True" : "False";
}

std::string IdText(const std::optional<std::int32_t>& id) {
    return id ? std::to_string(*id) : std::string("null");
}

}  // namespace

// Makes the signing key on first use and keeps it in m_sessionSigningKey, so later calls return
// the same public key while that member stays set. When creation throws, the member stays empty,
// the caller gets nullopt and the next call tries again.
std::optional<std::string> MainWindowViewModel::GetSessionPublicKey() {
    try {
        if (!m_sessionSigningKey) {
            m_sessionSigningKey = AuditSigningKey::CreateP256();
        }
        return m_sessionSigningKey->PublicKeySpkiBase64();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Failed to generate ECDsa key pair.", e);
        return std::nullopt;
    }
}

// Fills in the local public key of the reconnect info through GetSessionPublicKey. A non-empty key
// already there is kept, an empty string counts as missing, and when no key can be made the info
// stays unchanged.
void MainWindowViewModel::EnsureSigningKey() {
    if (!m_reconnectInfo || (m_reconnectInfo->LocalPublicKeyBase64 && !m_reconnectInfo->LocalPublicKeyBase64->empty())) {
        return;
    }
    const std::optional<std::string> key = GetSessionPublicKey();
    if (!key) {
        return;
    }
    m_reconnectInfo->LocalPublicKeyBase64 = key;
    spdlog::info("[UI] Generated ECDsa P-256 signing key pair. Public key prefix: {}", key->substr(0, 8));
}

void MainWindowViewModel::SetupPeerAuditKeys() {
    if (!m_peer) {
        return;
    }
    // Starts from the identity the peer already holds and overwrites five fields, so whatever else
    // it carries survives. Without reconnect info both audit flags become false and the remote key
    // and session id are cleared.
    AuditIdentity identity = m_peer->GetAuditIdentity();
    identity.SigningKey = m_sessionSigningKey;
    identity.RemotePublicKeyBase64 = m_reconnectInfo ? m_reconnectInfo->RemotePublicKeyBase64 : std::nullopt;
    identity.LocalAuditEnabled = m_reconnectInfo && m_reconnectInfo->LocalAuditEnabled;
    identity.RemoteAuditEnabled = m_reconnectInfo && m_reconnectInfo->RemoteAuditEnabled;
    identity.SessionId = m_reconnectInfo ? m_reconnectInfo->SessionId : std::nullopt;
    m_peer->ApplyAuditIdentity(std::move(identity));
}

namespace {

// A received peer identity that could not be applied goes no further.
asio::awaitable<void> LoggedPeerInfoAsync(asio::awaitable<void> applying) {
    try {
        co_await std::move(applying);
    } catch (const OperationCanceledException&) {
        // A cancellation must reach whoever spawned the work as a cancellation; the handler below
        // would log it as an error.
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Failed to apply received peer info.", e);
    }
}

}  // namespace

void MainWindowViewModel::WirePeerInfoHandler(const std::shared_ptr<WebSocketSignaling>& signaling) {
    QPointer<MainWindowViewModel> self(this);
    // The handler copies the dispatcher so that the thread raising the event needs no member of
    // the view model; self is first looked at inside the posted function.
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    // The handler is added to the signaling's own event, so a strong pointer captured here would
    // let the signaling keep itself alive.
    std::weak_ptr<WebSocketSignaling> weak = signaling;
    signaling->OnPeerInfoReceived().Add([self, dispatcher, weak](const PeerInfo& info) {
        // The posted function runs after this handler may have returned, when the referenced
        // message can be gone, so it gets its own shared copy.
        auto shared = std::make_shared<const PeerInfo>(info);
        dispatcher->Post([self, weak, shared] {
            if (!self) {
                return;
            }
            auto raised = weak.lock();
            // A message of a room that is over is dropped.
            if (!raised || self->m_activeSignaling != raised ||
                (self->m_sessionCancellation && self->m_sessionCancellation->IsCancellationRequested())) {
                return;
            }
            Spawn(self->m_executor, StartIfAlive(self, LoggedPeerInfoAsync(self->ApplyPeerInfoAsync(shared))),
                  "apply the peer identity");
        });
    });
}

asio::awaitable<void> MainWindowViewModel::ApplyPeerInfoAsync(std::shared_ptr<const PeerInfo> info) {
    QPointer<MainWindowViewModel> self(this);
    spdlog::info("[UI] Applying peer_info. remote_pub_key prefix: {}, hasReconnectInfo={}, hasPeer={}",
                 Prefix(info->remote_pub_key, 16), Flag(m_reconnectInfo.has_value()), Flag(m_peer != nullptr));
    // Cached before anything else, so that an identity arriving while there is no peer can still
    // be applied later by ReapplyPeerIdentityIfCached.
    m_room->SetCurrentPeerInfo(info);
    if (m_reconnectInfo) {
        // An absent or empty session id or key leaves the value known from before, while the two
        // audit flags are taken over as received. This merge has to come before
        // ApplyPeerInfoToPeer, which reads the id and key back from the reconnect info.
        if (info->session_id && !info->session_id->empty()) {
            m_reconnectInfo->SessionId = info->session_id;
        }
        if (info->remote_pub_key && !info->remote_pub_key->empty()) {
            m_reconnectInfo->RemotePublicKeyBase64 = info->remote_pub_key;
        }
        m_reconnectInfo->RemoteAuditEnabled = info->remote_audit_enabled;
        m_reconnectInfo->LocalAuditEnabled = info->local_audit_enabled;
    }
    ApplyPeerInfoToPeer(*info);
    if (!m_reconnectInfo || !m_storeConnection) {
        co_return;
    }
    try {
        // The reference is used only until the entry is filled, before the first suspension;
        // during the save m_reconnectInfo may change or go away with the model.
        const ReconnectInfo& reconnect = *m_reconnectInfo;
        ReconnectHistoryEntry entry;
        entry.ReconnectCode = reconnect.ReconnectCode;
        entry.OriginalRole = reconnect.OriginalRole;
        entry.PeerThumbprint = reconnect.PeerThumbprint;
        entry.SessionId = reconnect.SessionId;
        entry.RemotePublicKeyBase64 = reconnect.RemotePublicKeyBase64;
        entry.RemoteAuditEnabled = reconnect.RemoteAuditEnabled;
        entry.LocalAuditEnabled = reconnect.LocalAuditEnabled;
        entry.RemoteEmail = info->remote_email;
        entry.AutoAccept = m_settings->waitingAutoAccept();
        if (!m_settings->waitingSaveFolder().isEmpty()) {
            entry.SaveFolder = m_settings->waitingSaveFolder().toStdString();
        }
        const std::int64_t now = UtcNowTicks();
        entry.CreatedAtUtc = now;
        // The lifetime is computed in ticks like the start time: 24 hours are 86,400 seconds,
        // times kTicksPerSecond.
        entry.ExpiresAtUtc = now + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(24)).count() *
                                       kTicksPerSecond;
        // Copied out now because the entry is moved into the save below, and the key is needed
        // again afterwards.
        const std::pair<std::string, Role> key{entry.ReconnectCode, entry.OriginalRole};
        auto manager = m_reconnectHistoryStore ? m_reconnectHistoryStore
                                               : std::make_shared<ReconnectHistoryManager>(*m_storeConnection);
        auto saving = manager->UpsertAsync(std::move(entry));
        co_await std::move(saving);
        // The model can be destroyed while the save runs; the record is then stored, but there is
        // no room list left to update.
        if (!self) {
            co_return;
        }
        m_room->AddOwnReconnectRecord(key);
        spdlog::debug("[UI] Saved reconnectable session metadata. Role={}",
                      key.second == Role::Server ? "Server" : "Client");
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[UI] Failed to save reconnectable session metadata.", e);
    }
}

// Passes the message on together with the session id and remote key of the reconnect info, which
// may hold earlier values where this message left them blank. Without a peer it only logs.
void MainWindowViewModel::ApplyPeerInfoToPeer(const PeerInfo& info) {
    if (!m_peer) {
        spdlog::warn("[UI] Peer is null, cached peer_info for later apply. hasReconnectInfo={}",
                     Flag(m_reconnectInfo.has_value()));
        return;
    }
    const std::optional<std::string> sessionId = m_reconnectInfo ? m_reconnectInfo->SessionId : std::nullopt;
    const std::optional<std::string> remoteKey =
        m_reconnectInfo ? m_reconnectInfo->RemotePublicKeyBase64 : std::nullopt;
    m_peer->ApplyAuditIdentity(info, m_sessionSigningKey, sessionId, remoteKey);
    const bool hasKey = info.remote_pub_key && !info.remote_pub_key->empty();
    // Takes the last 8 characters, or the whole key when it is shorter: 44 characters start at 36,
    // and 5 characters start at 5 - 5 = 0.
    const std::string tail =
        hasKey ? info.remote_pub_key->substr(info.remote_pub_key->size() - std::min<size_t>(8, info.remote_pub_key->size()))
               : std::string("(null)");
    spdlog::info("[UI] Peer fields applied. Existing session: {}, new session: {}, peer has remote key: {}, applied "
                 "remote key tail: {}",
                 sessionId.value_or("null"), info.session_id.value_or("null"), Flag(hasKey), tail);
    spdlog::info("[UI] Peer identity applied. LocalUser: {}, RemoteUser: {}, LocalWs: {}, RemoteWs: {}",
                 IdText(m_peer->LocalUserId()), IdText(m_peer->RemoteUserId()), IdText(m_peer->LocalWorkspaceId()),
                 IdText(m_peer->RemoteWorkspaceId()));
}

// Gives a newly made peer the identity the room received earlier; ReplacePeerForRoleAsync relies
// on it after each replacement. It goes straight to ApplyPeerInfoToPeer, so the history row is not
// written again.
void MainWindowViewModel::ReapplyPeerIdentityIfCached() {
    if (!m_peer || !m_room->CurrentPeerInfo()) {
        return;
    }
    spdlog::info("[UI] Reapplying cached peer_info to fresh peer object. hasPeer={}", Flag(true));
    ApplyPeerInfoToPeer(*m_room->CurrentPeerInfo());
}

}  // namespace brevantix
