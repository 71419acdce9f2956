// Owner uploads: a member's upload request checked and its destination resolved, the slot held for the batch
// offer (released when none comes), the offer decided under the workspace webhook and the receive policy,
// received into a staging folder, published and the owner row settled.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <new>

#include "app/services/hub/owner/hub_owner_webhooks.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_storage_probe.hpp"
#include "app/services/receive/receive_offer_acceptance.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/file_utils.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_refusals.hpp"
#include "engine/hub/hub_transfer_rules.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

constexpr const char* kUploadTag = "[HubRuntime]";

constexpr const char* kDefaultDestinationDisplay = "the selected Hub folder";

// Drops the dashes so that the id is one unbroken run inside the "-hub-" suffix handed to
// ReceiveOfferAcceptance::PrepareAsync.
std::string UploadIdHex(const Guid& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
}

// Missing, empty and whitespace-only text all count as blank. Callers dereference the optional
// only after this returned false.
bool IsBlankText(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// 1 gives "1 item"; 0 and 3 give "0 items" and "3 items".
std::string ItemSummary(std::size_t count) {
    return std::to_string(count) + " item" + (count == 1 ? "" : "s");
}

// Blank text and malformed JSON give the same empty result, so callers have one case to handle.
// Exceptions of other kinds pass through.
std::optional<NetworkManifest> ReadManifest(const std::optional<std::string>& text) {
    if (IsBlankText(text)) return std::nullopt;
    try {
        return CoreJsonContext::Default().Deserialize<NetworkManifest>(*text);
    } catch (const JsonException&) {
        return std::nullopt;
    }
}

// The distinct top-level names of a manifest, in manifest order.
std::vector<std::string> TopLevelNames(const NetworkManifest& manifest) {
    std::vector<std::string> names;
    for (const auto& file : manifest.Files) {
        const std::string_view path = file.RelativePath;
        // Without a slash, find returns npos and substr keeps the whole path. So "a/x.txt",
        // "a/y.txt" and "b.txt" give "a" and "b.txt".
        std::string name(path.substr(0, path.find('/')));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// Only answers the member and leaves the transfer slot alone: a caller that has already claimed it
// must also end the monitored transfer. Whether the answer could be sent is not reported back.
boost::asio::awaitable<void> RefuseUploadAsync(std::shared_ptr<QuicPeer> peer, Guid requestId, Guid transferId,
                                               std::string code, std::string text) {
    HubUploadResponse response;
    response.RequestId = requestId;
    response.TransferId = transferId;
    response.Accepted = false;
    response.ReasonCode = std::move(code);
    response.DisplayMessage = std::move(text);
    co_await HubProjectRuntime::SafeSendUploadResponseAsync(std::move(peer), std::move(response));
}

// The finalisation the peer reports for the running receive.
struct FinalizationHolder {
    std::mutex Mutex;
    // Stays empty until the peer's event fires. The mutex is needed because the handler writes it
    // while the upload coroutine may be running elsewhere.
    std::optional<TransferFinalizationResult> Result;
};

// The merge check's project snapshot, reused while the peer stays in one state.
struct MergeCheckCache {
    std::mutex Mutex;
    // Shared and const, so a check that is still using a snapshot is not disturbed when another
    // check replaces the cached one.
    std::shared_ptr<const HubProjectSnapshot> Snapshot;
    std::optional<PeerState> State;
};

}  // namespace

boost::asio::awaitable<bool> HubProjectRuntime::SafeSendUploadResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                            HubUploadResponse response) {
    // Set here rather than by the callers, so acceptances and refusals alike carry the flag.
    response.SupportsStopAcknowledgement = true;
    co_return co_await SafeSendTransferResponseAsync(std::move(peer), FormatHubControlMessage(response), "Upload");
}

// ---- the request

boost::asio::awaitable<void> HubProjectRuntime::RespondToUploadRequestAsync(std::shared_ptr<HubHostSession> session,
                                                                            MemberRequest<HubUploadRequest> read,
                                                                            CancellationToken token) {
    auto [peer, catalog, memberId, request] = std::move(read);
    // A request without an id gets a new one. Both the refusals and the acceptance send it back,
    // so the member learns which id the transfer has.
    const Guid transferId = request.TransferId.IsEmpty() ? Guid::NewGuid() : request.TransferId;
    const Guid requestId = request.RequestId;
    std::optional<std::string> refusalText;
    // Keeps the text as well as sending it: when PrepareOwnerBatchAsync comes back empty, the
    // owner's outcome shows the same reason the member got. The text is stored at the call, but
    // the message goes out only when the returned awaitable is awaited.
    const auto refuse = [&](std::string_view code, std::string text) {
        refusalText = text;
        return RefuseUploadAsync(peer, requestId, transferId, std::string(code), std::move(text));
    };

    // Checked before the slot is claimed, so this refusal has nothing to release.
    HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
    const bool removed = co_await activity.WasRemovedAsync(m_projectId, memberId.ToString(), transferId, token);
    if (removed) {
        co_await refuse(HubTransferRefusals::UploadRemovedByOwner.Code,
                        std::string(HubTransferRefusals::UploadRemovedByOwner.Text));
        co_return;
    }
    bool idle = false;
    {
        std::lock_guard lock(session->SyncRoot());
        idle = session->TransferMachine.State() == HubOwnerTransferState::Idle;
    }
    // The state read above is a first look, and the lock is already released;
    // TryBeginMonitoredTransfer must agree as well. Once it returns true the slot is held, and
    // each early return below ends the monitored transfer itself.
    if (!idle || !TryBeginMonitoredTransfer(session, transferId, HubTransferDirection::Upload)) {
        co_await refuse(HubTransferRefusals::BusyServingAnother.Code,
                        std::string(HubTransferRefusals::BusyServingAnother.Text));
        co_return;
    }

    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the asynchronous clean-up runs after the try block.
    bool cleanUp = false;
    try {
        if (IsBlankText(request.BatchId)) {
            const std::string text(HubTransferRefusals::InvalidBatch.Text);
            // The outcome is recorded while the transfer is still monitored, and the slot is freed
            // before the refusal goes out.
            FinishOwnerOutcome(session, transferId, FileTransferStatus::Etc, text);
            EndMonitoredTransfer(session, transferId);
            co_await refuse(HubTransferRefusals::InvalidBatch.Code, text);
            co_return;
        }
        const std::string batchId = *request.BatchId;
        // Brings the catalog up to date before the factory below checks or resolves a destination
        // against it.
        co_await catalog->RefreshAsync(token);

        const HubUploadRequest& asked = request;
        // PrepareOwnerBatchAsync calls this with the saved row of the batch, if there is one, and
        // gets the row to use. An empty result means the member has already been refused. The
        // reference captures hold because the call is awaited within this coroutine, whose frame
        // also owns the factory.
        OwnerRecordFactory factory = [&](std::optional<HubTransferSessionRecord> saved)
            -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
            if (saved) {
                if (!saved->Payload.DestinationPath) {
                    co_await refuse(HubTransferRefusals::SavedUploadDestinationGone.Code,
                                    std::string(HubTransferRefusals::SavedUploadDestinationGone.Text));
                    co_return std::nullopt;
                }
                const std::string savedPath = *saved->Payload.DestinationPath;
                const auto checked =
                    co_await CheckSavedUploadDestinationAsync(catalog, savedPath, m_deps.DestinationProbeHook, token);
                // Two different negatives: no result at all means the storage did not answer,
                // while a result with Allowed false means the destination may no longer be used.
                if (!checked) {
                    co_await refuse(kHubStorageNotAnswering.Code, std::string(kHubStorageNotAnswering.Text));
                    co_return std::nullopt;
                }
                const auto& visible = checked->Visible;
                if (!checked->Allowed) {
                    co_await refuse(
                        HubTransferRefusals::UploadAccessDenied.Code,
                        checked->Reason.value_or(std::string(HubTransferRefusals::UploadAccessDenied.Text)));
                    co_return std::nullopt;
                }
                // A copy of the saved row, so whatever is not overwritten here carries over, such
                // as the manifest, the staging path and the approval that DecideUploadOfferAsync
                // reads later. Only the id, the state, the old error, the time, the display path
                // and the lease are renewed.
                auto row = *saved;
                row.TransferId = transferId;
                row.State = HubTransferLifecycle::Preparing;
                row.ErrorCode.reset();
                row.ErrorDetail.reset();
                row.UpdatedAtUtc = UtcNow();
                if (visible) row.Payload.DestinationDisplay = visible;
                row.Payload.AuthorizationLease = HubAuthorizationLease::Create();
                co_return row;
            }
            const std::string destinationToken = asked.DestFolderToken.value_or("");
            // Everything is captured by value, so the call needs nothing from this coroutine's
            // frame should the wait for it end before the storage call does.
            std::function<HubUploadDestinationResolution()> resolve = [catalog, destinationToken,
                                                                       hook = m_deps.DestinationProbeHook] {
                if (hook) hook("resolve");
                return catalog->ResolveUploadDestination(destinationToken);
            };
            const auto resolved = co_await ProbeHubStorageAsync(std::move(resolve), token);
            if (!resolved) {
                co_await refuse(kHubStorageNotAnswering.Code, std::string(kHubStorageNotAnswering.Text));
                co_return std::nullopt;
            }
            const HubUploadDestinationResolution& resolution = *resolved;
            if (!resolution.IsSuccess()) {
                co_await refuse(resolution.ErrorCode.value_or(""), resolution.DisplayMessage.value_or(""));
                co_return std::nullopt;
            }
            const std::string path = *resolution.DestinationPath;
            // The write and space check is run only if the request announces bytes. An upload of
            // empty files goes straight on to the new row.
            if (asked.TotalBytes > 0) {
                const std::int64_t needed = asked.TotalBytes;
                std::function<bool()> probe = [path, needed, hook = m_deps.DestinationProbeHook] {
                    if (hook) hook("write");
                    return FileUtils::CanWriteToFolder(path, needed);
                };
                // An optional around a bool: empty means the storage did not answer, false means
                // the folder cannot take the announced bytes. Each case has its own refusal.
                const auto writable = co_await ProbeHubStorageAsync(std::move(probe), token);
                if (!writable) {
                    co_await refuse(kHubStorageNotAnswering.Code, std::string(kHubStorageNotAnswering.Text));
                    co_return std::nullopt;
                }
                if (!*writable) {
                    co_await refuse(HubTransferRefusals::InsufficientSpace.Code,
                                    std::string(HubTransferRefusals::InsufficientSpace.Text));
                    co_return std::nullopt;
                }
            }
            // A new batch starts as AwaitingApproval, without manifest or staging path. Their
            // absence is how DecideUploadOfferAsync later tells a first offer from a resumed one.
            auto row = HubTransferSessionRecord::Create(*m_deps.Clock);
            row.TransferId = transferId;
            row.Side = HubTransferSide::Owner;
            row.ProjectRef = ProjectRef();
            row.MemberRef = memberId.ToString();
            row.Direction = HubTransferDirection::Upload;
            row.State = HubTransferLifecycle::AwaitingApproval;
            row.BatchId = batchId;
            row.TotalBytes = asked.TotalBytes;
            row.FileCount = asked.FileCount;
            row.Payload.DestinationPath = path;
            row.Payload.DestinationDisplay = resolution.VisiblePath;
            row.Payload.DestinationNode = resolution.Node;
            // The count comes from the member and is clamped before the cast: -1 would turn into a
            // huge unsigned number, whereas now it gives "0 items".
            row.Payload.Summary = ItemSummary(static_cast<std::size_t>(std::max(0, asked.FileCount)));
            row.Payload.AuthorizationLease = HubAuthorizationLease::Create();
            row.CreatedAtUtc = row.UpdatedAtUtc = UtcNow();
            co_return row;
        };
        // Goes through refuse, so a rejection made inside PrepareOwnerBatchAsync also ends up in
        // refusalText. The fallback text below is used only if neither the factory nor this
        // callback gave a reason.
        OwnerReject reject = [&](std::string code, std::string text) -> boost::asio::awaitable<void> {
            return refuse(code, std::move(text));
        };
        const auto prepared = co_await PrepareOwnerBatchAsync(session, transferId, HubTransferDirection::Upload,
                                                              batchId, factory, reject, token, nullptr, true);
        if (!prepared) {
            FinishOwnerOutcome(session, transferId, FileTransferStatus::Etc,
                               refusalText.value_or("The upload destination could not be prepared."));
            EndMonitoredTransfer(session, transferId);
            co_return;
        }
        // A defer can be asked for while the batch is still being prepared. The row is saved and
        // the member refused before the monitored transfer ends, so the slot stays taken until
        // both are done.
        if (session->RequestedAction() == HubTransferActionKind::Defer) {
            co_await SaveUnfinishedOwnerAsync(session, transferId);
            co_await refuse(HubTransferRefusals::Deferred.Code, std::string(HubTransferRefusals::Deferred.Text));
            EndMonitoredTransfer(session, transferId);
            co_return;
        }
        {
            // The pending upload must be in place before the acceptance is sent. The member may
            // offer its batch as soon as it reads the answer, and AcceptPendingUploadAsync
            // declines an offer that finds nothing pending.
            std::lock_guard lock(session->SyncRoot());
            PendingHubUpload pending;
            pending.TransferId = transferId;
            pending.BatchId = batchId;
            // Both totals come from the prepared row, not from the request. DecideUploadOfferAsync
            // compares a first offer with exactly these numbers.
            pending.FileCount = prepared->FileCount;
            pending.TotalBytes = prepared->TotalBytes;
            pending.DestinationPath = prepared->Payload.DestinationPath.value_or("");
            pending.DestinationDisplay = prepared->Payload.DestinationDisplay.value_or(kDefaultDestinationDisplay);
            session->PendingUpload = std::move(pending);
        }
        // Started before the acceptance is sent, so the time spent sending counts towards the
        // wait. It gets the session's token, because it has to go on after this request has been
        // served.
        Spawn(m_deps.Executor, WatchForStalledUploadOfferAsync(session, transferId, session->Token()),
              "Hub upload offer watch");
        HubUploadResponse response;
        response.RequestId = requestId;
        response.TransferId = transferId;
        response.Accepted = true;
        response.AuthorizationLease = prepared->Payload.AuthorizationLease;
        const bool sent = co_await SafeSendUploadResponseAsync(peer, std::move(response));
        // An acceptance that did not go out will bring no offer, so it gets the same clean-up as a
        // failed preparation.
        if (!sent) {
            cleanUp = true;
        }
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so it needs its own handler first, or the
        // next one would log it and carry on. The same pair of handlers recurs below.
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not prepare Hub upload {} for project {}.\n{}", kUploadTag, transferId.ToString(),
                     m_projectId.ToString(), DescribeException(e));
        cleanUp = true;
    }
    if (cleanUp) {
        co_await SaveUnfinishedOwnerAsync(session, transferId);
        EndMonitoredTransfer(session, transferId);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::WatchForStalledUploadOfferAsync(std::shared_ptr<HubHostSession> session,
                                                                                Guid transferId,
                                                                                CancellationToken token) {
    // A member coroutine holds only a raw "this"; the copy keeps the runtime alive through the
    // wait.
    auto self = shared_from_this();
    // Taken before the wait, to be compared by pointer afterwards. An equal id is not enough: a
    // later attempt may run under the same transfer id and must not lose its slot to this older
    // watch.
    const auto remembered = FindOwnerTransfer(session, transferId);
    try {
        co_await m_deps.Clock->DelayAsync(kUploadOfferWait, token);
    } catch (const OperationCanceledException&) {
        // The session's token ended the wait, so this watch leaves the slot alone.
        co_return;
    }
    // The order matters, because TryDrainPendingUpload changes the session. It runs last, so it
    // takes the pending upload only when the remembered transfer is still the current one. If it
    // returns false, there is nothing left here to release.
    const bool stalled =
        remembered && FindOwnerTransfer(session, transferId) == remembered && session->TryDrainPendingUpload();
    if (!stalled) {
        co_return;
    }
    spdlog::warn("{} Upload {} never offered a batch; releasing the slot.", kUploadTag, transferId.ToString());
    co_await SaveUnfinishedOwnerAsync(session, transferId);
    EndMonitoredTransfer(session, transferId);
}

// Frees the slot at once when an offer is refused before it reaches AcceptPendingUploadAsync's
// handling, instead of leaving it to the stalled-offer watch. With no upload pending it does
// nothing.
boost::asio::awaitable<void> HubProjectRuntime::ReleaseRefusedUploadOfferAsync(std::shared_ptr<HubHostSession> session) {
    auto self = shared_from_this();
    std::optional<Guid> transferId;
    {
        std::lock_guard lock(session->SyncRoot());
        if (session->PendingUpload) transferId = session->PendingUpload->TransferId;
    }
    // The id was copied under the lock, but the lock is released by now, so the drain decides. If
    // it returns false, the pending upload was taken in between and its slot is not this method's
    // to end.
    if (!transferId || !session->TryDrainPendingUpload()) {
        co_return;
    }
    spdlog::warn("{} Upload {} offered a batch that was refused; releasing the slot.", kUploadTag,
                 transferId->ToString());
    co_await SaveUnfinishedOwnerAsync(session, *transferId);
    EndMonitoredTransfer(session, *transferId);
}

// ---- the batch offer

boost::asio::awaitable<void> HubProjectRuntime::AcceptPendingUploadAsync(
    std::shared_ptr<HubHostSession> session, std::string batchId, std::int32_t fileCount, std::int64_t totalBytes,
    std::string manifestJson, TaskCompletionSource<FileOfferDecision> decision, CancellationToken token) {
    auto self = shared_from_this();
    const auto peer = session->Peer();
    if (!peer) {
        co_return;
    }
    // Takes over the pending upload. With none, the offer is declined with a default
    // FileOfferDecision, which is how a plain decline is expressed throughout; the accepting path
    // sets Accepted explicitly.
    const auto pending = session->TryBeginUploadOffer();
    if (!pending) {
        decision.TrySetResult(FileOfferDecision{});
        co_return;
    }
    const Guid transferId = pending->TransferId;
    // Owned here and passed by reference, so that DecideUploadOfferAsync and the failure path
    // below share one record of the installed handler and of whether clean-up has already run.
    UploadOfferCleanup cleanup;
    std::exception_ptr failure;
    try {
        co_await DecideUploadOfferAsync(session, peer, *pending, std::move(batchId), fileCount, totalBytes,
                                        std::move(manifestJson), decision, std::move(token), cleanup);
    } catch (...) {
        // Kept for later, since the clean-up below has to be awaited and a catch handler cannot do
        // that.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // Whatever failed (a store call, a cancelled read), the offer is answered and the slot cleaned up.
    if (detail::IsCancellation(failure)) {
        spdlog::debug("{} Hub upload {} stopped while its offer was decided.", kUploadTag, transferId.ToString());
    } else {
        spdlog::warn("{} Could not receive Hub upload {}.\n{}", kUploadTag, transferId.ToString(),
                     DescribeException(failure));
    }
    // The failure may come after the offer was already accepted, hence the Try form: it answers
    // only an offer that is still open.
    decision.TrySetResult(FileOfferDecision{});
    co_await CleanUpUploadOfferAsync(session, peer, transferId, cleanup);
    try {
        // Thrown again only to sort it by type: std::bad_alloc goes on to the caller, everything
        // else ends here.
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // logged above
    }
}

boost::asio::awaitable<void> HubProjectRuntime::CleanUpUploadOfferAsync(std::shared_ptr<HubHostSession> session,
                                                                        std::shared_ptr<QuicPeer> peer, Guid transferId,
                                                                        UploadOfferCleanup& cleanup) {
    if (cleanup.Done) {
        co_return;
    }
    // Set before the first co_await, so the clean-up is not started twice. It can be asked for by
    // failAsync, at the end of DecideUploadOfferAsync, and by AcceptPendingUploadAsync after an
    // exception.
    cleanup.Done = true;
    // Still unset when the failure came before the handler was added. Otherwise it has to go, as
    // the peer may outlive this upload and would keep calling it for later ones.
    if (cleanup.FinalizedHandler) {
        peer->OnReceiveFinalized.Remove(cleanup.FinalizedHandler);
    }
    // Replaces this upload's path check with an empty one, so that its destination is not applied
    // to a later receive on the same peer.
    peer->SetValidateReceivePathsAsync({});
    co_await SaveUnfinishedOwnerAsync(session, transferId);
    EndMonitoredTransfer(session, transferId);
}

boost::asio::awaitable<void> HubProjectRuntime::SettlePublishedUploadAsync(
    std::shared_ptr<HubHostSession> session, std::shared_ptr<QuicPeer> peer, Guid transferId,
    HubTransferSessionRecord row, std::optional<WebhookTransferContext> context,
    std::optional<TransferFinalizationResult> finalization, CancellationToken runToken) {
    auto self = shared_from_this();
    // The row is Completed before anything else may run: a close meanwhile neither saves it for a resume nor
    // records it as interrupted. Row writes take no cancellation.
    row.State = HubTransferLifecycle::Completed;
    row.Payload.FinalizationResult = finalization;
    row.UpdatedAtUtc = UtcNow();
    try {
        // A failed save is only logged. The files are already published, so the webhook, the
        // outcome and the catalog refresh still have to follow.
        co_await UpsertOwnerRecordAsync(row);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not save the result of Hub upload {}.\n{}", kUploadTag, transferId.ToString(),
                     DescribeException(e));
    }
    // A context alone is not enough: DecideUploadOfferAsync also builds one for a resumed approval
    // while the webhook is switched off, and then Enabled is false.
    if (context && context->Enabled) {
        std::optional<WebhookTransferContext> post = std::move(context);
        // Moved only now, after the row above has taken its own copy.
        post->FinalizationResult = std::move(finalization);
        HubOwnerWebhookObserver observer(self, session, transferId);
        HubPeerWebhookChannel channel(peer);
        std::optional<std::string> failure;
        try {
            co_await m_deps.Webhooks->RunPostAsync(post, observer, channel, runToken);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A failing post-transfer webhook is recorded for the owner but does not change the
        // outcome: the upload is still finished as Completed below.
        if (failure) {
            spdlog::warn("{} Webhook post-processing failed for a Hub upload.", kUploadTag);
            RecordOwnerWebhook(session, transferId, "post-execution", HubActivitySeverity::Error,
                               "Post-transfer webhook execution failed", *failure, std::nullopt, std::nullopt);
        }
    }
    FinishOwnerOutcome(session, transferId, FileTransferStatus::Completed, std::nullopt);
    try {
        // The Completed row covers the time of the webhook run, when a reader of the store must
        // not take the upload for unfinished. Once the outcome is recorded it has served its
        // purpose.
        co_await DeleteOwnerRecordAsync(transferId, HubTransferSide::Owner);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not close completed Hub upload {}.\n{}", kUploadTag, transferId.ToString(),
                     DescribeException(e));
    }
    // Read from the session only now, because the webhook may have taken long enough for the
    // member to leave.
    std::shared_ptr<HubFileCatalogService> catalog;
    {
        std::lock_guard lock(session->SyncRoot());
        catalog = session->Catalog;
    }
    if (!catalog) {
        co_return;  // the member has left: its next catalog reads the folder afresh
    }
    try {
        const auto [refreshed, revision] = co_await catalog->RefreshAsync(runToken);
        // Sent only when the refresh reports a change, with the revision that the refresh
        // returned.
        if (refreshed) co_await SendInvalidatedAsync(revision);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("{} Could not refresh the catalog after Hub upload {}.\n{}", kUploadTag, transferId.ToString(),
                      DescribeException(e));
    }
}

boost::asio::awaitable<void> HubProjectRuntime::DecideUploadOfferAsync(
    std::shared_ptr<HubHostSession> session, std::shared_ptr<QuicPeer> peer, PendingHubUpload pendingUpload,
    std::string batchId, std::int32_t fileCount, std::int64_t totalBytes, std::string manifestJson,
    TaskCompletionSource<FileOfferDecision>& decision, CancellationToken token, UploadOfferCleanup& cleanup) {
    auto self = shared_from_this();
    // What ends a published upload's post-processing: the run, not the session (its member may leave meanwhile).
    CancellationToken runToken = RunToken();
    if (!runToken.CanBeCanceled()) runToken = token;  // the run is stopping already
    // Answers the offer without accepting it. It neither saves a failure nor frees the slot; the
    // paths that use it do that separately.
    const auto decline = [&] { decision.TrySetResult(FileOfferDecision{}); };
    const PendingHubUpload* const pending = &pendingUpload;
    const Guid transferId = pending->TransferId;
    // May be empty. The checks below return in each such case, so after them the row can be
    // dereferenced without another test.
    auto row = co_await m_store->GetAsync(transferId, HubTransferSide::Owner, token);
    const bool savedManifest = row && !IsBlankText(row->Payload.ManifestJson);
    const bool preApproved = row && row->Payload.PreWebhookApproved;
    bool mismatch = batchId != pending->BatchId;
    // The batch id has to match in every case. Counts are compared only for a first offer: with 3
    // files and 1000 bytes pending, an offer of 3 files and 900 bytes is a mismatch. With a saved
    // manifest or an approved row, the saved approval decides instead, so the offered counts are
    // not compared.
    if (!mismatch && (!row || !preApproved)) {
        if (savedManifest || (fileCount == pending->FileCount && totalBytes == pending->TotalBytes)) {
            if (!row) {
                decline();
                EndMonitoredTransfer(session, transferId);
                co_return;
            }
        } else {
            mismatch = true;
        }
    }
    if (mismatch) {
        decline();
        co_await SaveOwnerFailureAsync(transferId, "batch_mismatch",
                                       "The upload contents do not match transfer " + transferId.ToString() +
                                           ". Restart the upload.",
                                       {}, FileTransferStatus::Etc);
        // Ending the monitored transfer is enough here and in the return above, since no handler
        // or path check has been put on the peer yet.
        EndMonitoredTransfer(session, transferId);
        co_return;
    }
    const bool resumedApproval = preApproved || savedManifest;

    const auto project = co_await GetLiveProjectAsync();
    const HubTransferPolicy policy = project ? TransferPolicyFor(*project) : HubTransferPolicy{};
    // A webhook that is switched on without a URL counts as off. If the project is gone, the
    // default policy applies.
    const bool webhooksOn = policy.WebhookEnabled && !IsBlankText(policy.WebhookUrl);
    ReceiveStoragePolicy receivePolicy = ReceiveStoragePolicy::Rename;
    // A resumed upload keeps the mode saved with it, because the files already staged and the
    // overwrites already approved belong to that mode; Legacy stands in if none was saved. A first
    // upload takes the project's own mode, and without one the global setting.
    if (resumedApproval) {
        receivePolicy = row->Payload.ReceiveStoragePolicy.value_or(ReceiveStoragePolicy::Legacy);
    } else if (project && project->ReceiveStoragePolicy) {
        receivePolicy = *project->ReceiveStoragePolicy;
    } else {
        const auto where = m_deps.SettingsConnectionString;
        // Named: GCC 12 destroys the captures of a lambda temporary in a co_await twice.
        auto load = [where] { return DataStore::Load(where).HubServerReceivePolicy; };
        const ReceiveStoragePolicy global = co_await RunBlocking(std::move(load));
        // From the global setting only values numbered below Legacy are taken over; Legacy itself
        // and anything above it become Rename.
        receivePolicy = static_cast<std::int32_t>(global) < static_cast<std::int32_t>(ReceiveStoragePolicy::Legacy)
                            ? global
                            : ReceiveStoragePolicy::Rename;
    }

    // The owner's approvals and checks of this receive.
    std::optional<std::vector<ApprovedReceiveOverwrite>> overwrites;
    if (row->Payload.ApprovedOverwrites) overwrites = *row->Payload.ApprovedOverwrites;
    peer->RestoreApprovedOverwrites(overwrites);
    auto cache = std::make_shared<MergeCheckCache>();
    const auto destinationNode = row->Payload.DestinationNode;
    const std::string destinationPath = pending->DestinationPath;
    const std::string destinationDisplay = pending->DestinationDisplay;
    // The path check is stored on the peer. A strong pointer to the peer would make it own itself,
    // and strong pointers to the runtime and session would keep both alive until the check is
    // replaced.
    std::weak_ptr<HubProjectRuntime> weakSelf = self;
    std::weak_ptr<HubHostSession> weakSession = session;
    std::weak_ptr<QuicPeer> weakPeer = peer;
    peer->SetValidateReceivePathsAsync([weakSelf, weakSession, weakPeer, cache, destinationNode, destinationPath](
                                           const NetworkManifest& manifest,
                                           CancellationToken cancel) -> boost::asio::awaitable<void> {
        auto runtime = weakSelf.lock();
        auto current = weakSession.lock();
        auto currentPeer = weakPeer.lock();
        // If one of the three is gone, there is no receive left to check, so this counts as a
        // cancellation and not as a refused path.
        if (!runtime || !current || !currentPeer) throw OperationCanceledException();
        std::shared_ptr<HubFileCatalogService> catalog;
        {
            // Fetched again for every check, so once the session has no catalog, further paths are
            // refused.
            std::lock_guard lock(current->SyncRoot());
            catalog = current->Catalog;
        }
        if (!catalog) throw UnauthorizedAccessException("This project is no longer available.");
        // Read before the snapshot is loaded. If the peer changes state during the load, the
        // snapshot is stored under the older state and the next check loads a fresh one.
        const PeerState state = currentPeer->State();
        std::shared_ptr<const HubProjectSnapshot> snapshot;
        {
            std::lock_guard lock(cache->Mutex);
            if (cache->Snapshot && cache->State == state) snapshot = cache->Snapshot;
        }
        if (!snapshot) {
            auto loaded = co_await runtime->m_deps.Projects->LoadSnapshotAsync(runtime->m_projectId, cancel);
            if (!loaded) throw UnauthorizedAccessException("This project is no longer available.");
            snapshot = std::make_shared<const HubProjectSnapshot>(std::move(*loaded));
            // Two checks may load at the same time. Each goes on with its own snapshot and the
            // later one stays in the cache; no lock is held during the load.
            std::lock_guard lock(cache->Mutex);
            cache->Snapshot = snapshot;
            cache->State = state;
        }
        const ReceiveStoragePolicy mode = currentPeer->ReceiveSaveMode();
        // Copies of all inputs, the manifest included, as the check runs on the blocking pool and
        // not in this coroutine. It is a named variable for the reason given above for the
        // settings load.
        auto validate = [catalog, destinationNode, destinationPath, manifest, mode, snapshot] {
            catalog->ValidateUploadMerge(destinationNode, destinationPath, manifest, mode, snapshot);
        };
        co_await RunBlocking(std::move(validate));
    });
    peer->SetLocalPostWebhookRequired(webhooksOn);

    const auto finalization = std::make_shared<FinalizationHolder>();
    // The handler shares ownership of the holder, so a late event still has somewhere to write.
    // The result is read only after the upload has been published.
    cleanup.FinalizedHandler = peer->OnReceiveFinalized.Add([finalization](const TransferFinalizationResult& result) {
        std::lock_guard lock(finalization->Mutex);
        finalization->Result = result;
    });
    const auto cleanUpAsync = [&]() { return CleanUpUploadOfferAsync(session, peer, transferId, cleanup); };
    // The failure is saved first, while the transfer is still monitored, because the clean-up ends
    // that. Like cleanUpAsync it captures by reference, so it may only be awaited inside this
    // coroutine and not spawned.
    const auto failAsync = [&](std::string code, std::string detail) -> boost::asio::awaitable<void> {
        co_await SaveOwnerFailureAsync(transferId, std::move(code), std::move(detail), {}, FileTransferStatus::Etc);
        co_await cleanUpAsync();
    };

    // These three always change together and are narrowed step by step: the offer, then a saved
    // approval, the webhook's result and finally the receiver map. An offer of 5 files of which 3
    // were approved before goes on as 3.
    std::string currentJson = manifestJson;
    std::int32_t currentCount = fileCount;
    std::int64_t currentBytes = totalBytes;

    // A saved approval decides what may come again.
    std::optional<NetworkManifest> restored;
    if (resumedApproval) {
        bool restoreFailed = false;
        try {
            restored = ReadManifest(row->Payload.ManifestJson);
            // Also reached by a row that is marked as approved but has no readable manifest.
            // Throwing leads both unreadable manifests to the one failure path below.
            if (!restored) throw InvalidDataException("The saved approval was empty.");
            const auto offered = ReadManifest(manifestJson);
            if (!offered) throw InvalidDataException("The offered manifest could not be read.");
            const auto rejected = TopLevelTransferSelection::RejectedItemsForResume(*offered, *restored);
            // The member may offer more than was approved, so the items that do not belong to the
            // saved approval are rejected on the peer. Manifest and totals then come from the
            // approval, not from the offer.
            if (!rejected.empty()) peer->RejectReceiverTopLevelItems(rejected);
            currentJson = *row->Payload.ManifestJson;
            currentBytes = restored->TotalVirtualBytes;
            currentCount = CountHubTransferFiles(*restored);
        } catch (const InvalidDataException&) {
            restoreFailed = true;
        } catch (const ArgumentException&) {
            restoreFailed = true;
        } catch (const InvalidOperationException&) {
            restoreFailed = true;
        }
        if (restoreFailed) {
            spdlog::warn("{} Could not restore upload approval for {}.", kUploadTag, transferId.ToString());
            // The member is told about the failed approval before the offer itself is declined.
            auto notice = peer->SendWebhookStateAsync(PeerWebhookState::PreApprovalFailed,
                                                      std::string(WebhookPhaseRunner::kPeerApprovalFailureMarkdown));
            co_await SafeSendAsync(std::move(notice));
            decline();
            co_await failAsync("webhook_error", WebhookPhaseRunner::kApprovalFailureMessage);
            co_return;
        }
    }

    // The workspace's pre-transfer webhook.
    std::optional<WebhookTransferContext> context;
    std::vector<std::string> rejectedItems;
    std::optional<std::string> preMarkdown = row->Payload.PreWebhookMarkdown;
    // Also entered for a resumed approval with webhooks off, so that RunPreAsync sees the saved
    // manifest. A first offer without webhooks skips the block, and an unreadable manifest is then
    // not refused here.
    if (webhooksOn || restored) {
        const auto manifest = ReadManifest(currentJson);
        if (!manifest) {
            decline();
            co_await failAsync("invalid_batch", "The upload did not include a valid manifest.");
            co_return;
        }
        WebhookTransferContext webhook;
        webhook.Enabled = policy.WebhookEnabled;
        webhook.WebhookUrl = policy.WebhookUrl;
        webhook.Manifest = *manifest;
        webhook.FileCount = currentCount;
        webhook.TotalBytes = currentBytes;
        webhook.SaveFolder = destinationPath;
        webhook.SenderEmail = session->Client().remote_email;
        webhook.ReceiverEmail = policy.OwnerEmail;
        webhook.TransferType = "hub";
        if (project) webhook.ProjectId = m_projectId.ToString();
        webhook.StoragePolicy = receivePolicy;
        WebhookPreCheckResult result;
        std::optional<std::string> failure;
        {
            HubOwnerWebhookObserver observer(self, session, transferId);
            HubPeerWebhookChannel channel(peer);
            try {
                result = co_await m_deps.Webhooks->RunPreAsync(webhook, observer, channel, restored, preMarkdown, token);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                // Only the text is kept, because the notice and the saved failure below need
                // co_await.
                failure = e.what();
            }
        }
        if (failure) {
            spdlog::warn("{} Webhook pre-check failed for a Hub upload.", kUploadTag);
            RecordOwnerWebhook(session, transferId, "pre-execution", HubActivitySeverity::Error, "Upload approval failed",
                               *failure, std::nullopt, std::nullopt);
            auto notice = peer->SendWebhookStateAsync(PeerWebhookState::PreApprovalFailed,
                                                      std::string(WebhookPhaseRunner::kPeerApprovalFailureMarkdown));
            co_await SafeSendAsync(std::move(notice));
            decline();
            co_await failAsync("webhook_error", WebhookPhaseRunner::kApprovalFailureMessage);
            co_return;
        }
        if (!result.Accepted) {
            // Two cases: with a FailureMessage the check itself went wrong, and the offer is
            // plainly declined as "webhook_error". Without one the webhook said no, and the peer
            // is given the RejectedWebhook status; the row then gets "webhook_rejected".
            if (result.FailureMessage) {
                decline();
            } else {
                peer->RejectIncomingOffer(FileTransferStatus::RejectedWebhook,
                                          "The pre-transfer webhook did not approve the upload.");
            }
            if (result.FailureMessage) {
                co_await failAsync("webhook_error", *result.FailureMessage);
            } else {
                co_await failAsync("webhook_rejected", "The transfer was not approved.");
            }
            co_return;
        }
        if (!result.RejectedItems.empty()) peer->RejectReceiverTopLevelItems(result.RejectedItems);
        rejectedItems = result.RejectedItems;
        // The webhook may have approved only some of the items. Text, totals and the context for
        // the later webhook are all rebuilt from its manifest, so that they describe the same set
        // of files.
        currentJson = CoreJsonContext::Default().Serialize(result.Manifest);
        currentBytes = result.Manifest.TotalVirtualBytes;
        currentCount = CountHubTransferFiles(result.Manifest);
        webhook.Manifest = result.Manifest;
        webhook.FileCount = currentCount;
        webhook.TotalBytes = currentBytes;
        preMarkdown = result.Markdown;
        context = std::move(webhook);
    }

    // Ends the preparation when either the session's token or the peer's storage operation is
    // cancelled.
    CancellationSource linked = CancellationSource::CreateLinked(token, peer->StorageOperationToken());
    // Collects the changes to be stored, while "row" keeps the values as loaded; the earlier
    // staging path is read from it below.
    auto current = *row;
    TransferStorageRecovery& recovery = peer->StorageRecovery();
    // The handlers below cannot await, so they leave their result in these variables, and the
    // database work follows after the try block.
    bool stopped = false;
    bool published = false;
    std::optional<FileTransferStatus> conflictStatus;
    std::string conflictText;
    std::optional<std::string> writeFailure;
    try {
        const auto skipped = co_await peer->PrepareReceivePolicyAsync(destinationPath, receivePolicy, linked.Token());
        // An item can be turned down by both the webhook and the receive policy; the search keeps
        // its name from being listed twice.
        for (const auto& name : skipped) {
            if (std::find(rejectedItems.begin(), rejectedItems.end(), name) == rejectedItems.end()) {
                rejectedItems.push_back(name);
            }
        }
        NetworkManifest accepted;
        // If the peer has a receiver map, that is the final word on what will arrive, after all
        // rejections. The context is brought into line so that the post-transfer webhook reports
        // the same files.
        if (const auto map = peer->GetReceiverMap()) {
            accepted = map->GetNetworkManifest();
            currentJson = CoreJsonContext::Default().Serialize(accepted);
            currentBytes = accepted.TotalVirtualBytes;
            currentCount = CountHubTransferFiles(accepted);
            if (context) {
                context->Manifest = accepted;
                context->FileCount = currentCount;
                context->TotalBytes = currentBytes;
            }
        } else if (auto read = ReadManifest(currentJson)) {
            accepted = std::move(*read);
        }
        // Nothing to store from inside the acceptance: the owner row written below is this
        // upload's record.
        ReceiveOfferAcceptance::PersistFunction noRecord = [](PendingReceiveTransfer) -> boost::asio::awaitable<void> {
            co_return;
        };
        // The saved staging path lets a resumed upload continue in the folder it already filled.
        // For a new one, the suffix with the transfer id keeps the names of separate uploads
        // apart.
        const ReceiveOfferAcceptanceResult prepared = co_await ReceiveOfferAcceptance::PrepareAsync(
            batchId, currentCount, currentBytes, currentJson, destinationPath, std::move(noRecord),
            "-hub-" + UploadIdHex(transferId), std::nullopt, std::nullopt, !rejectedItems.empty(),
            row->Payload.StagingPath, &recovery, linked.Token(), &peer->Checkpoints());
        const std::int64_t resumeOffset = prepared.ResumeOffset();
        if (currentBytes > 0) {
            // Only what is still to come needs room: 1000 bytes with 400 already staged ask for
            // 600. An offset beyond the total gives 0 and not a negative number.
            const std::int64_t remaining = std::max<std::int64_t>(0, currentBytes - resumeOffset);
            const bool roomy =
                co_await FileUtils::HasFreeSpaceForTransferAsync(destinationPath, remaining, recovery, linked.Token());
            if (!roomy) {
                throw IOException("The upload destination does not have enough free space for the remaining files.");
            }
        }

        session->MarkTransferStreaming();
        const auto names = TopLevelNames(accepted);
        current.State = HubTransferLifecycle::Transferring;
        current.FileCount = currentCount;
        current.TotalBytes = currentBytes;
        current.Payload.ManifestJson = currentJson;
        current.Payload.StagingPath = prepared.StagingFolderPath;
        // Set even when no webhook was involved. On a later attempt it marks the row as a resumed
        // approval, which skips the count comparison and uses the saved manifest and mode.
        current.Payload.PreWebhookApproved = true;
        current.Payload.ReceiveStoragePolicy = receivePolicy;
        current.Payload.ApprovedOverwrites =
            std::make_shared<const std::vector<ApprovedReceiveOverwrite>>(peer->ApprovedOverwrites());
        current.Payload.ItemNames = std::make_shared<const std::vector<std::string>>(names);
        current.Payload.Summary = ItemSummary(names.size());
        current.Payload.PreWebhookMarkdown = preMarkdown;
        current.UpdatedAtUtc = UtcNow();
        // Stored before the offer is accepted, so that no data arrives for a staging folder that
        // the row does not yet name. If this fails, the offer is still open and can be declined.
        co_await UpsertOwnerRecordAsync(current);

        // The id and the staging folder have to be on the peer before the decision is set, since
        // the transfer may start right after it.
        peer->SetHubTransferId(transferId);
        peer->SetReceiverStagingFolderPathOverride(prepared.StagingFolderPath);
        FileOfferDecision accept;
        accept.Accepted = true;
        accept.SaveFolder = prepared.SaveFolder;
        accept.ResumeOffset = resumeOffset;
        accept.StagingFolderPath = prepared.StagingFolderPath;
        decision.TrySetResult(std::move(accept));

        const auto completion = peer->FileTransferCompleted();
        // Looked up after the accept. Without a completion there is nothing to wait for, and the
        // handler below reports the upload as a write failure.
        if (!completion) throw InvalidOperationException("Upload transfer was not initialized.");
        // Waits under the session's token, not the linked one. A cancellation throws and is
        // handled below as a stop that can be resumed.
        const FileTransferStatus status = co_await completion->GetTask().WaitAsync(token);
        spdlog::info("{} Hub upload {} finished with status {} for project {}.", kUploadTag, transferId.ToString(),
                     EnumName(status), m_projectId.ToString());

        // Completed wins over any requested action. A Cancelled status without a Cancel request is
        // treated as a deferral and keeps the row and the staged files. A Cancel request removes
        // both, even if the status is a failure; a Defer request keeps them.
        const auto action = session->RequestedAction();
        if (status == FileTransferStatus::Completed) {
            // The files are published: from here on the upload is settled as completed, never as stopped.
            MarkOwnerTransferPublished(session, transferId);
            published = true;
        } else if (status == FileTransferStatus::Deferred ||
                   (status == FileTransferStatus::Cancelled && action != HubTransferActionKind::Cancel) ||
                   action == HubTransferActionKind::Defer) {
            FinishOwnerOutcome(session, transferId, FileTransferStatus::Deferred, std::nullopt);
            current.State = HubTransferLifecycle::ReadyToResume;
            current.ErrorDetail = OwnerStopDetail(*session);
            current.UpdatedAtUtc = UtcNow();
            // Without its monitored transfer the row was saved where that ended (a closed session, an owner's
            // Defer): writing this older copy back would lose the bytes counted since.
            if (const auto live = FindOwnerTransfer(session, transferId)) {
                current.BytesTransferred = live->Info().BytesTransferred;
                co_await UpsertOwnerRecordAsync(current);
            }
        } else if (action == HubTransferActionKind::Cancel || status == FileTransferStatus::Cancelled) {
            FinishOwnerOutcome(session, transferId, FileTransferStatus::Cancelled, std::nullopt);
            const auto staging = current.Payload.StagingPath;
            const auto folder = current.Payload.DestinationPath;
            auto removeStaging = [staging, folder] { DeleteStagingFolder(staging, folder); };
            // The folder goes before the row, so as long as staged files may remain there is still
            // a row that names them. The deletion runs on the blocking pool because it touches the
            // disk.
            co_await RunBlocking(std::move(removeStaging));
            co_await DeleteOwnerRecordAsync(transferId, HubTransferSide::Owner);
        } else {
            // The receiving side's own reason is preferred; the sender's is used only if there is
            // none.
            std::optional<std::string> detail = peer->LastTransferFailureDetail();
            if (!detail) detail = peer->LastSenderFailureDetail();
            co_await SaveOwnerFailureAsync(transferId, std::string(EnumName(status)),
                                           TransferStatusMessages::ForFailure(status, detail), {},
                                           FileTransferStatus::Etc);
        }
    } catch (const OperationCanceledException&) {
        // Has an effect when the stop came during the preparation; after an accept the offer is
        // already answered.
        decline();
        current.State = HubTransferLifecycle::ReadyToResume;
        current.ErrorDetail = OwnerStopDetail(*session);
        if (const auto live = FindOwnerTransfer(session, transferId)) {
            current.BytesTransferred = live->Info().BytesTransferred;
        }
        current.UpdatedAtUtc = UtcNow();
        FinishOwnerOutcome(session, transferId, FileTransferStatus::Deferred, std::nullopt);
        stopped = true;
    } catch (const ReceiveConflictException& conflict) {
        // Switched off because a refused offer has no post-transfer step. The conflict itself goes
        // to the peer, so the member gets the specific reason and not a plain decline.
        peer->SetLocalPostWebhookRequired(false);
        peer->RejectIncomingOffer(conflict);
        conflictStatus = static_cast<FileTransferStatus>(conflict.Status());
        // Copied, since the exception object is gone once the handler has ended.
        conflictText = conflict.what();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not receive Hub upload {}.\n{}", kUploadTag, transferId.ToString(),
                     DescribeException(e));
        decline();
        // Names the destination by its display text; the path on the owner's disk is not added
        // here.
        writeFailure = "Could not write upload to '" + destinationDisplay + "': " + e.what();
    }
    // At most one of the four applies. Deferred, cancelled and failed transfers were already
    // settled inside the try block and set none of them. Publishing is settled out here so that a
    // later error is not mistaken for a failed write.
    if (published) {
        std::optional<TransferFinalizationResult> kept;
        {
            // Copied under the lock, as the handler stays registered until the clean-up below.
            std::lock_guard lock(finalization->Mutex);
            kept = finalization->Result;
        }
        co_await SettlePublishedUploadAsync(session, peer, transferId, std::move(current), std::move(context),
                                            std::move(kept), runToken);
    } else if (stopped) {
        if (FindOwnerTransfer(session, transferId)) {
            co_await UpsertOwnerRecordAsync(current);  // else saved already where its monitoring ended
        }
    } else if (conflictStatus) {
        co_await SaveOwnerFailureAsync(transferId, std::string(EnumName(*conflictStatus)), conflictText, {},
                                       *conflictStatus);
    } else if (writeFailure) {
        co_await SaveOwnerFailureAsync(transferId, "destination_unavailable", *writeFailure, {},
                                       FileTransferStatus::Etc);
    }
    // Reached by every path that did not return or throw earlier, a published upload included.
    // After an exception AcceptPendingUploadAsync runs the same clean-up.
    co_await cleanUpAsync();
}

}  // namespace brevantix
