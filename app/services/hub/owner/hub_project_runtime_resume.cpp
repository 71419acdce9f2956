// Owner transfer resume: a member's saved download or upload checked against the owner's row (the lease it was
// issued, else a fresh access check), then the download re-gathered and streamed again from its saved batch, or the
// upload slot re-armed for the member's batch offer.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <new>
#include <set>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_storage_probe.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/stop_bridge.hpp"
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
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

constexpr const char* kTag = "[HubRuntime]";

}  // namespace

// The answer takes the response type of the request's direction, because an upload and a download
// are answered by different messages. RequestId and TransferId are echoed from the request. All
// arguments are taken by value, so the coroutine frame owns them and the caller's locals may go
// before the send ends. Whether the send worked is not reported back.
boost::asio::awaitable<void> HubProjectRuntime::SendResumeRejectionAsync(std::shared_ptr<QuicPeer> peer,
                                                                         HubTransferResumeRequest request,
                                                                         std::string code, std::string text) {
    if (request.Direction == HubTransferDirection::Upload) {
        HubUploadResponse response;
        response.RequestId = request.RequestId;
        response.TransferId = request.TransferId;
        response.Accepted = false;
        response.ReasonCode = std::move(code);
        response.DisplayMessage = std::move(text);
        co_await SafeSendUploadResponseAsync(std::move(peer), std::move(response));
    } else {
        HubDownloadResponse response;
        response.RequestId = request.RequestId;
        response.TransferId = request.TransferId;
        response.Accepted = false;
        response.ReasonCode = std::move(code);
        response.DisplayMessage = std::move(text);
        co_await SafeSendDownloadResponseAsync(std::move(peer), std::move(response));
    }
}

// Order matters here: the removal check, then the claim on the session's transfer slot, then the
// saved row, then the lease or a fresh access check. Once the slot is claimed, every path has to
// reach the closing block at the end, which saves the unfinished state and frees the slot unless
// an upload is still waiting for its offer. A plain co_return between the claim and that block
// would leave the session busy.
boost::asio::awaitable<void> HubProjectRuntime::RespondToTransferResumeAsync(
    std::shared_ptr<HubHostSession> session, MemberRequest<HubTransferResumeRequest> read, CancellationToken token) {
    auto [peer, catalog, memberId, request] = std::move(read);
    const Guid transferId = request.TransferId;
    const bool upload = request.Direction == HubTransferDirection::Upload;

    HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
    // Asked before the slot is claimed, so a removed transfer gets its answer without occupying
    // the session or needing any clean-up.
    const bool removed = co_await activity.WasRemovedAsync(m_projectId, memberId.ToString(), transferId, token);
    if (removed) {
        co_await SendResumeRejectionAsync(peer, request, std::string(HubTransferRefusals::TransferRemovedByOwner.Code),
                                          std::string(HubTransferRefusals::TransferRemovedByOwner.Text));
        co_return;
    }
    // On failure the rejection is sent directly and not through refuse, which would finish an
    // outcome for a transfer this call never claimed.
    if (!TryBeginMonitoredTransfer(session, transferId, request.Direction)) {
        co_await SendResumeRejectionAsync(peer, request, std::string(HubTransferRefusals::BusyServingAnother.Code),
                                          std::string(HubTransferRefusals::BusyServingAnother.Text));
        co_return;
    }
    // Not a coroutine itself: what it is given is copied before the caller's temporaries go.
    const auto refuse = [&](std::string_view code, std::string text) {
        // The outcome is finished before the message is built, and text is read here before the
        // next line moves it away. The returned awaitable is lazy: nothing goes out until the
        // caller awaits it.
        FinishOwnerOutcome(session, transferId, FileTransferStatus::Etc, text);
        return SendResumeRejectionAsync(peer, request, std::string(code), std::move(text));
    };

    // An exception is parked here because the clean-up below has to co_await, which C++ does not
    // allow inside a catch handler.
    std::exception_ptr failure;
    try {
        // Decides which row the preparation works on. It captures this frame by reference, so it
        // may only run while PrepareOwnerBatchAsync is being awaited here.
        OwnerRecordFactory factory = [&](std::optional<HubTransferSessionRecord> saved)
            -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
            // A missing row and a row not authorized for this session give the same answer, so the
            // member cannot tell the two apart. The refusal has already been sent when nullopt
            // goes back.
            if (!saved || !IsAuthorizedRecord(saved, *session)) {
                co_await refuse(HubTransferRefusals::ResumeNotFound.Code,
                                std::string(HubTransferRefusals::ResumeNotFound.Text));
                co_return std::nullopt;
            }
            // Work goes on with a copy that is set back to Preparing and stripped of its old
            // error, so a failure from the earlier attempt does not stay on a row that is running
            // again.
            auto row = *saved;
            row.TransferId = transferId;
            row.State = HubTransferLifecycle::Preparing;
            row.ErrorCode.reset();
            row.ErrorDetail.reset();
            row.UpdatedAtUtc = UtcNow();
            co_return row;
        };
        OwnerReject reject = [&](std::string code, std::string text) -> boost::asio::awaitable<void> {
            return refuse(code, std::move(text));
        };
        const auto prepared = co_await PrepareOwnerBatchAsync(session, transferId, request.Direction,
                                                              request.ExpectedBatchId.value_or(""), factory, reject,
                                                              token, nullptr);
        // An empty result leaves nothing to resume, and control falls through to the closing
        // block.
        if (prepared) {
            auto row = *prepared;
            // Computed once for both directions. A valid lease lets the saved sources or
            // destination stand without asking the catalog again; otherwise the catalog is
            // refreshed and access is checked anew.
            const bool leaseValid = IsAuthorizationLeaseValid(request.AuthorizationLease, row.Payload.AuthorizationLease);
            if (!upload) {
                std::vector<VirtualSelectionSource> sources;
                std::optional<std::string> lease = row.Payload.AuthorizationLease;
                bool refused = false;
                // The lease alone is not enough for a download: a row without saved sources takes
                // the catalog path even when its lease is valid, and then resolves an empty list.
                if (leaseValid && row.Payload.OwnerSources) {
                    for (const auto& saved : *row.Payload.OwnerSources) sources.push_back(saved.ToSelectionSource());
                } else {
                    co_await catalog->RefreshAsync(token);
                    const auto saved = row.Payload.OwnerSources
                                           ? row.Payload.OwnerSources
                                           : std::make_shared<const std::vector<HubTransferSourceDescriptor>>();
                    // Captures by value, since the work is handed to hub storage and must not lean
                    // on this frame's locals.
                    std::function<HubSelectionResolution()> resolve = [catalog, saved, token] {
                        return catalog->ResolveSavedSelection(*saved, token);
                    };
                    const HubSelectionResolution resolution = co_await RunOnHubStorageAsync(std::move(resolve), token);
                    if (!resolution.IsSuccess()) {
                        co_await refuse(resolution.ErrorCode.value_or(""), resolution.DisplayMessage.value_or(""));
                        refused = true;
                    } else {
                        sources = *resolution.Sources;
                        auto descriptors = std::make_shared<std::vector<HubTransferSourceDescriptor>>();
                        for (const auto& source : sources) descriptors->push_back(HubTransferSourceDescriptor::From(source));
                        // Access has just been checked again, so a new lease replaces the old one.
                        // Sources, catalog revision and lease are stored together, and before the
                        // member is answered; otherwise the member could hold a lease that the row
                        // does not know.
                        lease = HubAuthorizationLease::Create();
                        row.Payload.OwnerSources = std::move(descriptors);
                        row.Payload.CatalogRevision = catalog->Revision();
                        row.Payload.AuthorizationLease = lease;
                        row.UpdatedAtUtc = UtcNow();
                        co_await UpsertOwnerRecordAsync(row, token);
                    }
                }
                if (!refused) {
                    co_await ResumeOwnerDownloadAsync(session, request, row, std::move(sources), lease, reject, token);
                }
            } else {
                const auto destination = row.Payload.DestinationPath;
                std::optional<std::string> visible;
                bool refused = false;
                // Tested ahead of the lease, because without a saved folder there is nothing a
                // valid lease could vouch for.
                if (!destination || destination->empty()) {
                    co_await refuse(HubTransferRefusals::ResumeDestinationNotSaved.Code,
                                    std::string(HubTransferRefusals::ResumeDestinationNotSaved.Text));
                    refused = true;
                } else if (leaseValid) {
                    const std::string path = *destination;
                    std::function<bool()> exists = [path, hook = m_deps.DestinationProbeHook] {
                        if (hook) hook("exists");
                        std::error_code error;
                        // The error_code overload returns false where the other would throw, so a
                        // folder that cannot be examined counts as absent, just like one that was
                        // deleted.
                        return std::filesystem::is_directory(path, error);
                    };
                    // Three results are possible: no value means the storage gave no answer, false
                    // means the folder is gone, true lets the resume go on. The first two are
                    // refused with different codes, so a slow disk is not reported as a lost
                    // folder.
                    const auto present = co_await ProbeHubStorageAsync(std::move(exists), token);
                    if (!present) {
                        co_await refuse(kHubStorageNotAnswering.Code, std::string(kHubStorageNotAnswering.Text));
                        refused = true;
                    } else if (!*present) {
                        co_await refuse(HubTransferCodes::UploadDestinationUnavailable,
                                        HubTransferRefusals::ResumeDestinationGoneText(
                                            row.Payload.DestinationDisplay.value_or("")));
                        refused = true;
                    }
                } else {
                    co_await catalog->RefreshAsync(token);
                    const auto checked = co_await CheckSavedUploadDestinationAsync(catalog, *destination,
                                                                                   m_deps.DestinationProbeHook, token);
                    if (!checked) {
                        co_await refuse(kHubStorageNotAnswering.Code, std::string(kHubStorageNotAnswering.Text));
                        refused = true;
                    } else if (!checked->Allowed) {
                        co_await refuse(
                            HubTransferRefusals::UploadAccessDenied.Code,
                            checked->Reason.value_or(std::string(HubTransferRefusals::UploadAccessDenied.Text)));
                        refused = true;
                    } else {
                        // Keeps the folder name from the fresh check, which then takes precedence
                        // over the saved one when the upload is armed.
                        visible = checked->Visible;
                        row.Payload.AuthorizationLease = HubAuthorizationLease::Create();
                        row.UpdatedAtUtc = UtcNow();
                        co_await UpsertOwnerRecordAsync(row, token);
                    }
                }
                if (!refused) {
                    bool armed = false;
                    try {
                        {
                            // The awaits since the claim may have let the slot change hands, so
                            // ownership is tested again, and PendingUpload is set under the same
                            // lock to keep the two in step. The scope closes before the next
                            // co_await, since a mutex must not be held across a suspension that
                            // may resume on another thread.
                            std::lock_guard lock(session->SyncRoot());
                            if (session->ActiveTransferId == row.TransferId) {
                                PendingHubUpload pending;
                                pending.TransferId = row.TransferId;
                                pending.BatchId = row.BatchId.value_or("");
                                pending.FileCount = row.FileCount;
                                pending.TotalBytes = row.TotalBytes;
                                pending.DestinationPath = *destination;
                                // After a fresh check the name comes from the catalog. On the
                                // lease path visible is empty, so the saved name is used, or the
                                // general wording if none was saved.
                                pending.DestinationDisplay =
                                    visible ? *visible
                                            : row.Payload.DestinationDisplay.value_or("the selected Hub folder");
                                session->PendingUpload = std::move(pending);
                                armed = true;
                            }
                        }
                        if (!armed) {
                            co_await refuse(HubTransferRefusals::BusyServingAnother.Code,
                                            std::string(HubTransferRefusals::BusyServingAnother.Text));
                        } else {
                            // The watch starts before the acceptance is sent and runs on the
                            // session's token, not this request's, because the wait for the offer
                            // goes on after this coroutine has returned.
                            Spawn(m_deps.Executor, WatchForStalledUploadOfferAsync(session, row.TransferId, session->Token()),
                                  "Hub upload offer watch");
                            HubUploadResponse response;
                            response.RequestId = request.RequestId;
                            response.TransferId = transferId;
                            response.Accepted = true;
                            response.AuthorizationLease = row.Payload.AuthorizationLease;
                            const bool sent = co_await SafeSendUploadResponseAsync(peer, std::move(response));
                            // A member who never got the acceptance will not make an offer in
                            // reply to it, so the transfer is ended now and not left to the watch.
                            if (!sent) {
                                EndMonitoredTransfer(session, transferId);
                            }
                        }
                    } catch (const std::bad_alloc&) {
                        // Running out of memory is passed to the outer handler and rethrown after
                        // clean-up. Other standard exceptions end here: they are logged and the
                        // transfer is ended, and the caller sees no failure.
                        throw;
                    } catch (const std::exception& e) {
                        spdlog::warn("{} Could not resume Hub upload {} for project {}.\n{}", kTag,
                                     transferId.ToString(), m_projectId.ToString(), DescribeException(e));
                        EndMonitoredTransfer(session, transferId);
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool waitingForOffer = false;
    {
        std::lock_guard lock(session->SyncRoot());
        // An armed upload is the one result that must keep the slot after this method returns. A
        // download has already been streamed or given up by now, since its coroutine was awaited.
        // Both fields are read under one lock so they belong to the same moment.
        waitingForOffer = session->PendingUpload && session->ActiveTransferId == transferId;
    }
    if (!waitingForOffer) {
        // The unfinished state is saved before the slot is released, so another transfer cannot
        // take over the session in between.
        co_await SaveUnfinishedOwnerAsync(session, transferId);
        EndMonitoredTransfer(session, transferId);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Scans the sources again, matches them to the saved manifest and streams under the saved batch
// id. It must be awaited and not spawned, because reject refers to locals in the caller's frame.
// The early returns release nothing themselves; the caller's closing block does that.
boost::asio::awaitable<void> HubProjectRuntime::ResumeOwnerDownloadAsync(
    std::shared_ptr<HubHostSession> session, HubTransferResumeRequest request, HubTransferSessionRecord row,
    std::vector<VirtualSelectionSource> sources, std::optional<std::string> lease, OwnerReject reject,
    CancellationToken token) {
    // Keeps the runtime alive across the awaits below.
    auto self = shared_from_this();
    const auto peer = session->Peer();
    if (!peer) {
        co_return;
    }
    const Guid transferId = request.TransferId;
    std::optional<Guid> active;
    {
        std::lock_guard lock(session->SyncRoot());
        active = session->ActiveTransferId;
    }
    // The caller may have awaited a catalog refresh and a save since the claim. An empty active id
    // also compares unequal, so a session whose transfer has ended is refused too.
    if (active != transferId) {
        co_await reject(std::string(HubTransferRefusals::BusyServingAnother.Code),
                        std::string(HubTransferRefusals::BusyServingAnother.Text));
        co_return;
    }
    std::optional<NetworkManifest> saved;
    if (row.Payload.ManifestJson) {
        try {
            saved = CoreJsonContext::Default().Deserialize<NetworkManifest>(*row.Payload.ManifestJson);
        } catch (const JsonException&) {
            // A manifest that cannot be parsed is treated like one that was never saved, and both
            // get the same refusal.
            saved.reset();
        }
    }
    if (!saved) {
        co_await reject(std::string(HubTransferRefusals::SavedFileListMissing.Code),
                        std::string(HubTransferRefusals::SavedFileListMissing.Text));
        co_return;
    }

    // From here to EndGather nothing may return or throw past this frame. Failures are therefore
    // kept in changed or unexpected and acted on after the gather has ended.
    auto gather = BeginGather(session, transferId, token);
    const CancellationToken gatherToken = gather.Token();
    std::shared_ptr<const VirtualBatchMap> map;
    std::vector<std::string> paths;
    std::optional<std::string> changed;
    std::exception_ptr unexpected;
    try {
        // The list is shared and constant, so each run of scan reads the same sources and the
        // storage work keeps them alive for as long as it needs them.
        auto shared = std::make_shared<const std::vector<VirtualSelectionSource>>(std::move(sources));
        std::vector<std::string> roots;
        for (const auto& source : *shared) roots.push_back(source.AbsolutePath);
        auto scan = [shared](CancellationToken cancel) -> boost::asio::awaitable<std::vector<TransferItem>> {
            std::function<std::vector<TransferItem>()> work = [shared, cancel] {
                const StopBridge bridge(cancel);
                // Catches a cancellation that came before the work got its turn, so no disk access
                // is started for it. A later one reaches the running scanner through the bridge's
                // token.
                if (cancel.IsCancellationRequested()) throw OperationCanceledException();
                return VirtualBatchScanner::ScanVirtualSelection(*shared, bridge.Token());
            };
            co_return co_await RunOnHubStorageAsync(std::move(work), cancel);
        };
        const auto files = co_await peer->StorageRecovery().RunAsync(scan, roots, gatherToken);
        const auto restored = SnapshotResume::Restore(files, *saved);
        if (!restored.Success()) {
            changed = restored.FailureReason.value_or("'" + *restored.FailedRelativePath + "' changed.");
        } else {
            // The map is built from the restored items under the manifest's own batch id, not a
            // new one, so it can be compared with the batch the member expects.
            map = std::make_shared<const VirtualBatchMap>(
                VirtualMapper::CreateMap(saved->BatchId, restored.Items));
            std::set<std::string> seen;
            for (const auto& file : map->Files) {
                // Each path is listed once, in map order: files at A, B, A give the paths A, B,
                // because the second insert of A reports false.
                if (seen.insert(file.AbsolutePath).second) paths.push_back(file.AbsolutePath);
            }
        }
    } catch (const IOException&) {
        // These exception types count as a changed source. The text goes through the sanitizer
        // together with the saved sources first, because it is both stored in the row and shown to
        // the member.
        changed = SanitizeOwnerSourceFailure(std::current_exception(), row.Payload.OwnerSources);
    } catch (const UnauthorizedAccessException&) {
        changed = SanitizeOwnerSourceFailure(std::current_exception(), row.Payload.OwnerSources);
    } catch (const InvalidOperationException&) {
        changed = SanitizeOwnerSourceFailure(std::current_exception(), row.Payload.OwnerSources);
    } catch (...) {
        unexpected = std::current_exception();
    }
    EndGather(session, transferId, gather);
    if (unexpected) {
        std::rethrow_exception(unexpected);
    }
    if (changed) {
        // The row is failed before the member hears of it.
        co_await SaveOwnerFailureAsync(transferId, std::string(HubTransferCodes::SourceChanged), *changed, {},
                                       FileTransferStatus::Etc);
        co_await reject(std::string(HubTransferCodes::SourceChanged), *changed);
        co_return;
    }
    // The map is set whenever this line is reached, since every path that leaves it empty has
    // filled changed or unexpected. A batch other than the one the member named is refused before
    // anything is accepted.
    if (map->BatchId != request.ExpectedBatchId.value_or("")) {
        co_await reject(std::string(HubTransferRefusals::SavedFileListInconsistent.Code),
                        std::string(HubTransferRefusals::SavedFileListInconsistent.Text));
        co_return;
    }
    HubDownloadResponse response;
    response.RequestId = request.RequestId;
    response.TransferId = transferId;
    response.Accepted = true;
    response.BatchId = map->BatchId;
    response.FileCount = CountHubTransferFiles(map->GetNetworkManifest());
    response.TotalBytes = map->TotalVirtualBytes;
    // Either the lease already stored in the row or the one the caller has just created and saved.
    response.AuthorizationLease = lease;
    const bool sent = co_await SafeSendDownloadResponseAsync(peer, std::move(response));
    // Data follows only after the acceptance went out. If that send failed, the method simply
    // returns and the caller saves the unfinished state. The stream is awaited, so the slot stays
    // taken until it ends.
    if (sent) {
        co_await RunOwnerDownloadAsync(session, row, map, std::move(paths), request.ExpectedBatchId, token);
    }
}

}  // namespace brevantix
