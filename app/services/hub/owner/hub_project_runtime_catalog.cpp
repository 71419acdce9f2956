// The member side of a connected session: its peer's events, its catalog, listings and invalidations.
#include <spdlog/spdlog.h>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

// Connects a member's peer to the runtime and keeps the member's view of the project files
// current. AttachPeerEvents sets up the peer and watches for its loss, and AttachCatalogAsync then
// adds the file catalog with the message and offer handlers. Handlers hold weak pointers and hand
// longer work to spawned coroutines, while their subscription ids sit on the session under
// SyncRoot until DetachPeerEvents removes them. Sends to the member go through TrySendAsync, so an
// unreachable member costs a log line and not an error.
constexpr const char* kCatalogTag = "[HubRuntime]";

// Peer sends fail as I/O, invalid-operation (a closed channel) or cancellation failures; a member that cannot be
// reached never fails the sender.
boost::asio::awaitable<bool> TrySendAsync(const std::shared_ptr<QuicPeer>& peer, std::string text) {
    try {
        // Only the three listed failures become false; any other exception still reaches the
        // caller.
        co_await peer->SendHubControlMessageAsync(std::move(text)).WaitAsync();
        co_return true;
    } catch (const IOException&) {
    } catch (const InvalidOperationException&) {
    } catch (const OperationCanceledException&) {
    }
    co_return false;
}

}  // namespace

// Configures the peer before subscribing to its disconnection, then stores the subscription ids so
// that DetachPeerEvents can undo them. A session without a peer is left untouched.
void HubProjectRuntime::AttachPeerEvents(const std::shared_ptr<HubHostSession>& session) {
    const auto peer = session->Peer();
    if (!peer) {
        return;
    }
    peer->SetProbeSettings(DataStore::Load(m_deps.SettingsConnectionString).GetDiagnosticsProbeSettings());
    // The peer keeps these callbacks, so strong pointers in them could keep session, peer and
    // runtime alive in a cycle. Each callback locks its weak pointers and gives up if an owner has
    // gone.
    std::weak_ptr<HubHostSession> weakSession = session;
    std::weak_ptr<QuicPeer> weakPeer = peer;
    // Diagnostics may run only while the session has no transfer in progress or the peer is
    // paused; once either object is gone the answer is no.
    peer->SetDiagnosticsEligibilityTest([weakSession, weakPeer] {
        auto current = weakSession.lock();
        auto currentPeer = weakPeer.lock();
        if (!current || !currentPeer) return false;
        // Asked from within peer transitions, which the runtime may cause while holding SyncRoot: reads the slot's
        // mirror, never the lock.
        return current->IsTransferIdle() || currentPeer->State() == PeerState::Paused;
    });
    std::weak_ptr<HubProjectRuntime> weakSelf = weak_from_this();
    const auto diagnosticsHandler = peer->Diagnostics()->Changed.Add([weakSelf] {
        if (auto self = weakSelf.lock()) self->m_monitoringChanged.Raise();
    });
    peer->SetHubCapabilities(7);
    peer->SetControlQueueLimits(m_deps.ControlQueue);
    peer->SetHubOwnerReceiveLimits([weakSession] {
        const auto current = weakSession.lock();
        // The allowance is asked for on each call, so it follows the session's current state. A
        // session that has gone admits zero bytes.
        return current ? current->OfferAdmissionBytes() : std::size_t{0};
    });
    peer->ApplyAuditIdentity(session->Client(), m_deps.SigningKey, std::nullopt, std::nullopt);
    peer->ApplyHubAuditContext(m_projectId, session->Client().local_user_id);
    // Shared by the disconnect event and the check at the end of this method. Handlers are
    // detached at once, while closing the session is asynchronous and is spawned, because an event
    // callback cannot await it.
    const auto lost = [weakSelf, weakSession] {
        auto self = weakSelf.lock();
        auto current = weakSession.lock();
        if (!self || !current) return;
        DetachPeerEvents(*current);
        Spawn(self->m_deps.Executor, self->StopSessionAsync(current, "connection_lost"), "Hub session close");
    };
    const auto disconnectedHandler = peer->OnDisconnected.Add([lost](const PeerDisconnectedEvent&) { lost(); });
    {
        // The ids are stored before the final state check, so if that check finds the peer already
        // gone, the detach has real ids to remove.
        std::lock_guard lock(session->SyncRoot());
        session->DiagnosticsHandler = diagnosticsHandler;
        session->DisconnectedHandler = disconnectedHandler;
    }
    // A member that left between the ladder's end and the subscription raised no event here.
    if (peer->IsDisposed() || peer->State() == PeerState::Disconnected) {
        lost();
    }
}

// Takes all five ids out of the session in one locked step, leaving zeros, so repeated or
// concurrent calls remove each subscription at most once. The removals themselves run without the
// lock.
void HubProjectRuntime::DetachPeerEvents(HubHostSession& session) {
    std::shared_ptr<QuicPeer> peer;
    std::uint64_t disconnected = 0, diagnostics = 0, messages = 0, offers = 0, refused = 0;
    {
        std::lock_guard lock(session.SyncRoot());
        // The peer is copied as a shared pointer, which keeps it alive for the removals even if
        // the session drops its transport meanwhile.
        peer = session.Transport ? session.Transport->Peer() : nullptr;
        std::swap(disconnected, session.DisconnectedHandler);
        std::swap(diagnostics, session.DiagnosticsHandler);
        std::swap(messages, session.HubMessageHandler);
        std::swap(offers, session.BatchOfferHandler);
        std::swap(refused, session.OfferRefusedHandler);
    }
    if (!peer) return;
    // Zero means that the handler was never attached or was already taken by another call, as with
    // the catalog handlers when the peer is lost before AttachCatalogAsync has run.
    if (disconnected) peer->OnDisconnected.Remove(disconnected);
    if (diagnostics) peer->Diagnostics()->Changed.Remove(diagnostics);
    if (messages) peer->OnHubControlMessage.Remove(messages);
    if (offers) peer->OnBatchOffered.Remove(offers);
    if (refused) peer->OnBatchOfferRefused.Remove(refused);
}

// Builds the member's catalog, publishes it on the session, subscribes the handlers and only then
// sends the first notices. It does nothing without a peer or a member id.
boost::asio::awaitable<void> HubProjectRuntime::AttachCatalogAsync(std::shared_ptr<HubHostSession> session,
                                                                   HubProject project, CancellationToken token) {
    (void)project;
    auto self = shared_from_this();
    const auto peer = session->Peer();
    if (!peer) {
        co_return;
    }
    Guid memberId;
    {
        std::lock_guard lock(session->SyncRoot());
        memberId = session->MemberId;
    }
    if (memberId.IsEmpty()) {
        co_return;  // a catalog is only ever for one member
    }
    auto catalog =
        HubFileCatalogService::Create(*m_deps.Projects, m_projectId, memberId, m_deps.Executor, m_deps.StorageReader);
    std::weak_ptr<HubProjectRuntime> weakSelf = weak_from_this();
    std::weak_ptr<HubHostSession> weakSession = session;
    // When storage becomes ready, only the folder named by the event's parent token is announced
    // as stale. The work is spawned because the event callback cannot await a send.
    catalog->StorageReady.Add([weakSelf, weakSession](const HubStorageReadyEvent& ready) {
        auto current = weakSession.lock();
        if (auto runtime = weakSelf.lock(); runtime && current) {
            Spawn(runtime->m_deps.Executor, runtime->InvalidateSessionCatalogAsync(current, ready.ParentToken),
                  "Hub storage-ready invalidation");
        }
    });
    {
        std::lock_guard lock(session->SyncRoot());
        // The catalog must be in place before the message handler is added, since
        // RespondToCatalogRequestAsync drops a request without an answer when it finds none.
        session->Catalog = catalog;
    }
    const auto messageHandler = peer->OnHubControlMessage.Add([weakSelf, weakSession](const std::string& message) {
        auto current = weakSession.lock();
        if (auto runtime = weakSelf.lock(); runtime && current) runtime->OnHubMessage(current, message);
    });
    // A member's batch offer is an upload: decided with the offer's own decision source, taken now.
    std::weak_ptr<QuicPeer> weakPeer = peer;
    const auto offerHandler = peer->OnBatchOffered.Add([weakSelf, weakSession, weakPeer](const BatchOfferedEvent& offer) {
        auto runtime = weakSelf.lock();
        auto current = weakSession.lock();
        auto currentPeer = weakPeer.lock();
        if (!runtime || !current || !currentPeer) return;
        // The offer's fields and the session's token are handed over with the decision source at
        // the moment of the event, so the accepting coroutine does not depend on the peer's later
        // state to know which offer it decides.
        runtime->SpawnTransferHandler(runtime->AcceptPendingUploadAsync(
                                          current, offer.BatchId, offer.FileCount, offer.TotalBytes, offer.ManifestJson,
                                          currentPeer->FileOfferDecisionTcs(), current->Token()),
                                      "Hub upload offer");
    });
    // An offer the peer refused as it arrived never reaches the handler above: its pending upload is let go here.
    const auto refusedHandler = peer->OnBatchOfferRefused.Add([weakSelf, weakSession] {
        auto runtime = weakSelf.lock();
        auto current = weakSession.lock();
        if (!runtime || !current) return;
        runtime->SpawnTransferHandler(runtime->ReleaseRefusedUploadOfferAsync(current), "Hub refused upload offer");
    });
    {
        // Stored together so that DetachPeerEvents can later remove them along with the two ids
        // from AttachPeerEvents.
        std::lock_guard lock(session->SyncRoot());
        session->HubMessageHandler = messageHandler;
        session->BatchOfferHandler = offerHandler;
        session->OfferRefusedHandler = refusedHandler;
    }
    co_await catalog->RefreshAsync(token);  // its result is not consulted: the member lists the root either way
    // Sent after the refresh, so the revision announced is the one the refresh left behind. No
    // parent token is given, as no single folder is meant.
    co_await InvalidateSessionCatalogAsync(session, std::nullopt);
    co_await NotifyRemovedTransfersAsync(session, token);
}

// Tells the member about pending transfers the owner removed, as recorded in the activity store.
// It runs when the catalog is attached and again on each root listing, so a notice that failed to
// send gets further chances.
boost::asio::awaitable<void> HubProjectRuntime::NotifyRemovedTransfersAsync(std::shared_ptr<HubHostSession> session,
                                                                            CancellationToken token) {
    Guid memberId;
    {
        std::lock_guard lock(session->SyncRoot());
        memberId = session->MemberId;
    }
    HubActivityStore store(m_deps.Projects->ConnectionString());
    const auto removed = co_await store.RemovedTransfersAsync(m_projectId, memberId.ToString(), token);
    for (const auto& entry : removed) {
        co_await NotifyRemovedTransferAsync(session, entry.first, entry.second);
    }
}

// Reports one removed transfer to the member as cancelled by the owner. It serves both the
// immediate notice after a removal and the later catch-up from the store; a failed send is only
// logged.
boost::asio::awaitable<void> HubProjectRuntime::NotifyRemovedTransferAsync(std::shared_ptr<HubHostSession> session,
                                                                           Guid transferId,
                                                                           HubTransferDirection direction) {
    const auto peer = session->Peer();
    if (!peer) {
        co_return;
    }
    HubTransferState state;
    state.TransferId = transferId;
    state.Direction = direction;
    state.State = HubTransferLifecycle::CancelledByOwner;
    state.ErrorCode = "removed_by_owner";
    state.DisplayMessage = "The project owner removed this pending transfer.";
    const bool sent = co_await TrySendAsync(peer, FormatHubControlMessage(state));
    if (!sent) {
        spdlog::debug("[HubActivity] Removed-transfer notification will be reconciled on reconnect.");
    }
}

// Answers one listing request with either a listing or an error message. A missing peer or catalog
// and an unreadable request end without a reply.
boost::asio::awaitable<void> HubProjectRuntime::RespondToCatalogRequestAsync(std::shared_ptr<HubHostSession> session,
                                                                             std::string message,
                                                                             CancellationToken token) {
    auto self = shared_from_this();
    const auto peer = session->Peer();
    std::shared_ptr<HubFileCatalogService> catalog;
    {
        std::lock_guard lock(session->SyncRoot());
        catalog = session->Catalog;
    }
    if (!peer || !catalog) {
        co_return;
    }
    std::optional<HubFileListRequest> request;
    try {
        request = ReadHubControlMessage<HubFileListRequest>(message);
    } catch (const std::exception&) {
        co_return;  // the member's own time-out handles a request it garbled
    }
    if (!request) {
        co_return;
    }
    // A request without a parent token is for the root. It doubles as the moment to repeat removal
    // notices, which go out before the listing itself.
    if (!request->ParentToken) {
        co_await NotifyRemovedTransfersAsync(session, token);
    }
    HubFileCatalogResult result;
    bool unavailable = false;
    try {
        result = co_await catalog->ListAsync(*request, token);
    } catch (const IOException&) {
        // Storage errors, denied access and cancellation all lead to the same answer, so the
        // member gets a reply instead of waiting for its time-out.
        unavailable = true;
    } catch (const UnauthorizedAccessException&) {
        unavailable = true;
    } catch (const OperationCanceledException&) {
        unavailable = true;
    }
    if (unavailable) {
        result = HubFileCatalogService::Error(*request, "folder_unavailable", true,
                                              "This folder is not available right now.");
    }
    std::optional<std::string> text;
    // A response takes precedence over an error; if the result holds neither, nothing is sent.
    if (result.Response) {
        text = FormatHubControlMessage(*result.Response);
    } else if (result.Error) {
        text = FormatHubControlMessage(*result.Error);
    }
    if (!text) {
        co_return;
    }
    const bool sent = co_await TrySendAsync(peer, std::move(*text));
    if (!sent) {
        spdlog::debug("{} Catalog response could not be sent.", kCatalogTag);
    }
}

// Tells one member that its listing is out of date, giving the catalog's revision and, if known,
// the folder concerned.
boost::asio::awaitable<void> HubProjectRuntime::InvalidateSessionCatalogAsync(std::shared_ptr<HubHostSession> session,
                                                                              std::optional<std::string> parentToken) {
    std::shared_ptr<HubFileCatalogService> catalog;
    std::shared_ptr<QuicPeer> peer;
    {
        std::lock_guard lock(session->SyncRoot());
        // State, catalog and transport are checked and copied under one lock, so they belong to
        // the same moment. Members that are not browsing are skipped.
        if (session->ClientMachine.State() != HubOwnerClientState::Browsing || !session->Catalog ||
            !session->Transport) {
            co_return;
        }
        catalog = session->Catalog;
        peer = session->Transport->Peer();
    }
    if (!peer) {
        co_return;
    }
    HubFileInvalidated invalidated{catalog->Revision(), std::move(parentToken)};
    const bool sent = co_await TrySendAsync(peer, FormatHubControlMessage(invalidated));
    if (!sent) {
        spdlog::debug("{} Storage-ready invalidation could not be sent.", kCatalogTag);
    }
}

// Announces a given revision to every browsing member, without naming a folder.
boost::asio::awaitable<void> HubProjectRuntime::SendInvalidatedAsync(std::int32_t revision) {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<QuicPeer>> peers;
    for (const auto& session : Sessions()) {
        if (session->ClientState() != HubOwnerClientState::Browsing) continue;
        // The peers are gathered before the first await, so sessions that come or go during the
        // sends do not affect the loop, and the shared pointers keep each peer alive until its
        // turn.
        if (auto peer = session->Peer()) peers.push_back(std::move(peer));
    }
    const std::string text = FormatHubControlMessage(HubFileInvalidated{revision, std::nullopt});
    for (const auto& peer : peers) {
        // Members are notified one after another, and a failed send is logged without keeping the
        // rest from being told.
        const bool sent = co_await TrySendAsync(peer, text);
        if (!sent) {
            spdlog::debug("{} Invalidation could not be sent.", kCatalogTag);
        }
    }
}

}  // namespace brevantix
