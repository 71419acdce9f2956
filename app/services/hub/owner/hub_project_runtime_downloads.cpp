// Owner downloads: a member's download request checked, resolved and scanned into a batch, the owner row written
// and the batch streamed over the session's peer; and the batch preparation that resumes and uploads share.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <new>
#include <set>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_storage_probe.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/stop_bridge.hpp"
#include "engine/core/errors.hpp"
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

constexpr const char* kDownloadsTag = "[HubRuntime]";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string Slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::shared_ptr<const std::vector<HubTransferSourceDescriptor>> Descriptors(
    const std::vector<VirtualSelectionSource>& sources) {
    auto list = std::make_shared<std::vector<HubTransferSourceDescriptor>>();
    list->reserve(sources.size());
    for (const auto& source : sources) list->push_back(HubTransferSourceDescriptor::From(source));
    return list;
}

// The accepted-batch hook of a running download: the row again with what the member finally accepted.
// Waits for the row's Transferring write first: the write runs beside the batch offer.
boost::asio::awaitable<void> PersistAcceptedBatchAsync(std::weak_ptr<HubProjectRuntime> weakRuntime,
                                                       std::shared_ptr<HubTransferSessionRecord> row,
                                                       Task<void> streamingWritten, VirtualBatchMap accepted,
                                                       CancellationToken token) {
    co_await streamingWritten.WaitAsync(token);
    auto runtime = weakRuntime.lock();
    if (!runtime) co_return;
    const auto manifest = accepted.GetNetworkManifest();
    std::set<std::string, std::less<>> names;
    for (const auto& file : manifest.Files) {
        const std::string_view path = file.RelativePath;
        names.emplace(path.substr(0, path.find('/')));
    }
    auto updated = *row;
    updated.TotalBytes = accepted.TotalVirtualBytes;
    updated.FileCount = CountHubTransferFiles(manifest);
    updated.Payload.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
    if (updated.Payload.OwnerSources) {
        auto kept = std::make_shared<std::vector<HubTransferSourceDescriptor>>();
        for (const auto& source : *updated.Payload.OwnerSources) {
            const std::string relative = Slashed(source.RelativePath.value_or(""));
            const std::string_view path = relative;
            if (names.contains(path.substr(0, path.find('/')))) kept->push_back(source);
        }
        updated.Payload.OwnerSources = std::move(kept);
    }
    // A member that accepted the whole batch leaves the stored row as it is: no write of the same list again.
    const bool unchanged = updated.TotalBytes == row->TotalBytes && updated.FileCount == row->FileCount &&
                           updated.Payload.ManifestJson == row->Payload.ManifestJson &&
                           (updated.Payload.OwnerSources ? updated.Payload.OwnerSources->size() : 0) ==
                               (row->Payload.OwnerSources ? row->Payload.OwnerSources->size() : 0);
    if (unchanged) co_return;
    *row = updated;
    co_await runtime->UpsertOwnerRecordAsync(std::move(updated), token);
}

}  // namespace

std::string SanitizeOwnerSourceFailure(const std::exception_ptr& failure,
                                       const std::shared_ptr<const std::vector<HubTransferSourceDescriptor>>& sources) {
    try {
        std::rethrow_exception(failure);
    } catch (const SenderFileLockedException& locked) {
        std::string path = locked.AbsolutePath();
        if (sources) {
            for (const auto& source : *sources) {
                if (source.AbsolutePath == locked.AbsolutePath() && source.RelativePath) {
                    path = *source.RelativePath;
                    break;
                }
            }
        }
        return "The project could not read '" + Slashed(path) +
               "' because it is locked by another process. Close the app using it and try again.";
    } catch (const TransferSourceUnavailableException& gone) {
        return gone.what();
    } catch (...) {
    }
    return "One or more project files changed or are no longer available. Restart the download from Files.";
}

std::string HubProjectRuntime::DescribeSources(const std::vector<VirtualSelectionSource>& sources) {
    if (sources.empty()) return std::string(hub_monitoring_text::ProjectFiles);
    if (sources.size() == 1) return Slashed(sources[0].RelativePath);
    return std::to_string(sources.size()) + " selected items";
}

bool HubProjectRuntime::IsAuthorizedRecord(const std::optional<HubTransferSessionRecord>& row,
                                           const HubHostSession& session) const {
    if (!row) return false;
    Guid memberId;
    {
        std::lock_guard lock(session.SyncRoot());
        memberId = session.MemberId;
    }
    return EqualsIgnoreCase(row->ProjectRef, ProjectRef()) && row->MemberRef &&
           EqualsIgnoreCase(*row->MemberRef, memberId.ToString());
}

bool HubProjectRuntime::IsTransferActiveElsewhere(const std::shared_ptr<HubHostSession>& session,
                                                  Guid transferId) const {
    std::lock_guard lock(m_sessionMutex);
    for (const auto& [id, other] : m_sessions) {
        if (other == session) continue;
        std::lock_guard otherLock(other->SyncRoot());
        if (other->TransferMachine.State() != HubOwnerTransferState::Idle &&
            (other->ActiveTransferId == transferId || other->RequestedTransferId == transferId)) {
            return true;
        }
    }
    return false;
}

boost::asio::awaitable<bool> HubProjectRuntime::SafeSendTransferResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                              std::string message,
                                                                              std::string_view what) {
    try {
        co_await peer->SendHubControlMessageAsync(std::move(message)).WaitAsync();
        co_return true;
    } catch (const IOException&) {
    } catch (const InvalidOperationException&) {
    } catch (const OperationCanceledException&) {
    }
    spdlog::debug("{} {} response could not be sent.", kDownloadsTag, what);
    co_return false;
}

boost::asio::awaitable<bool> HubProjectRuntime::SafeSendDownloadResponseAsync(std::shared_ptr<QuicPeer> peer,
                                                                              HubDownloadResponse response) {
    response.SupportsStopAcknowledgement = true;
    co_return co_await SafeSendTransferResponseAsync(std::move(peer), FormatHubControlMessage(response), "Download");
}

// ---- the request

boost::asio::awaitable<void> HubProjectRuntime::RespondToDownloadRequestAsync(std::shared_ptr<HubHostSession> session,
                                                                              MemberRequest<HubDownloadRequest> read,
                                                                              CancellationToken token) {
    auto [peer, catalog, memberId, request] = std::move(read);
    const Guid transferId = request.TransferId.IsEmpty() ? Guid::NewGuid() : request.TransferId;

    HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
    const bool removed = co_await activity.WasRemovedAsync(m_projectId, memberId.ToString(), transferId, token);
    if (removed) {
        const auto refusal = HubTransferRefusals::DownloadRemovedByOwner;
        co_await RefuseDownloadAsync(session, peer, request, transferId, nullptr, std::string(refusal.Code),
                                     std::string(refusal.Text));
        co_return;
    }
    bool idle = false;
    {
        std::lock_guard lock(session->SyncRoot());
        idle = session->TransferMachine.State() == HubOwnerTransferState::Idle;
    }
    if (!idle || !TryBeginMonitoredTransfer(session, transferId, HubTransferDirection::Download)) {
        const auto refusal = HubTransferRefusals::BusyServingAnother;
        co_await RefuseDownloadAsync(session, peer, request, transferId, nullptr, std::string(refusal.Code),
                                     std::string(refusal.Text));
        co_return;
    }
    const auto monitored = FindOwnerTransfer(session, transferId);
    std::exception_ptr failure;
    try {
        co_await RespondToDownloadCoreAsync(session, peer, catalog, request, transferId, monitored, token);
    } catch (...) {
        failure = std::current_exception();
    }
    const Guid id = monitored ? monitored->Info().TransferId : transferId;
    co_await SaveUnfinishedOwnerAsync(session, id);
    EndMonitoredTransfer(session, id);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::RefuseDownloadAsync(std::shared_ptr<HubHostSession> session,
                                                                    std::shared_ptr<QuicPeer> peer,
                                                                    const HubDownloadRequest& request,
                                                                    Guid transferId,
                                                                    std::shared_ptr<OwnerTransfer> monitored,
                                                                    std::string code, std::string text) {
    if (monitored && code != HubTransferCodes::Deferred) {
        std::optional<Guid> current;
        {
            std::lock_guard lock(m_monitorMutex);
            if (OwnsTracker(*session, monitored)) current = monitored->Current.TransferId;
        }
        if (current) {
            FinishOwnerOutcome(session, *current, FileTransferStatus::Etc, text);
        }
    }
    if (monitored) {
        // The slot this request held is free before the member hears the refusal, so that asking again at once
        // is not refused as busy.
        const Guid held = monitored->Info().TransferId;
        co_await SaveUnfinishedOwnerAsync(session, held);
        EndMonitoredTransfer(session, held);
    }
    HubDownloadResponse response;
    response.RequestId = request.RequestId;
    response.TransferId = transferId;
    response.Accepted = false;
    response.ReasonCode = std::move(code);
    response.DisplayMessage = std::move(text);
    co_await SafeSendDownloadResponseAsync(std::move(peer), std::move(response));
}

boost::asio::awaitable<void> HubProjectRuntime::RespondToDownloadCoreAsync(
    std::shared_ptr<HubHostSession> session, std::shared_ptr<QuicPeer> peer,
    std::shared_ptr<HubFileCatalogService> catalog, HubDownloadRequest request, Guid transferId,
    std::shared_ptr<OwnerTransfer> monitored, CancellationToken token) {
    const auto refuse = [&](std::string_view code, std::string text) {
        return RefuseDownloadAsync(session, peer, request, transferId, monitored, std::string(code), std::move(text));
    };
    Guid memberId;
    {
        std::lock_guard lock(session->SyncRoot());
        memberId = session->MemberId;
    }
    const auto tokens = request.NodeTokens ? request.NodeTokens : std::make_shared<const std::vector<std::string>>();

    // The row of this id, checked and claimed under the gate.
    std::optional<HubRefusal> claimRefusal;
    {
        auto gate = co_await m_transferGate.WaitAsync(token);
        const auto row = co_await m_store->GetAsync(transferId, HubTransferSide::Owner, token);
        if (IsTransferActiveElsewhere(session, transferId)) {
            claimRefusal = HubTransferRefusals::BusySavedDownloadActive;
        } else if (row && !(IsAuthorizedRecord(row, *session) && row->Direction == HubTransferDirection::Download &&
                            !row->IsTerminal())) {
            claimRefusal = HubTransferRefusals::BusyIdentityInUse;
        } else if (!row) {
            auto provisional = HubTransferSessionRecord::Create(*m_deps.Clock);
            provisional.TransferId = transferId;
            provisional.Side = HubTransferSide::Owner;
            provisional.ProjectRef = ProjectRef();
            provisional.MemberRef = memberId.ToString();
            provisional.Direction = HubTransferDirection::Download;
            provisional.State = HubTransferLifecycle::Gathering;
            provisional.Payload.NodeTokens = tokens;
            provisional.Payload.Summary = std::string(hub_monitoring_text::ProjectFiles);
            co_await UpsertOwnerRecordAsync(std::move(provisional), token);
        }
    }
    if (claimRefusal) {
        co_await refuse(claimRefusal->Code, std::string(claimRefusal->Text));
        co_return;
    }

    // Resolution and scan run under the gather's cancellation: a gather cancel or a Defer ends them.
    auto gather = BeginGather(session, transferId, token);
    const CancellationToken gatherToken = gather.Token();
    HubSelectionResolution resolution;
    std::shared_ptr<const std::vector<HubTransferSourceDescriptor>> ownerSources;
    std::shared_ptr<const VirtualBatchMap> map;
    std::optional<HubRefusal> scanRefusal;
    std::optional<std::string> scanText;
    bool cancelled = false;
    std::exception_ptr unexpected;
    try {
        co_await catalog->RefreshAsync(gatherToken);
        // Named: GCC 12 mishandles lambda temporaries in a co_await's full-expression.
        std::function<HubSelectionResolution()> resolve = [catalog, tokens, gatherToken] {
            return catalog->ResolveSelection(*tokens, gatherToken);
        };
        resolution = co_await RunOnHubStorageAsync(std::move(resolve), gatherToken);
        if (resolution.IsSuccess()) {
            ownerSources = Descriptors(*resolution.Sources);
            // The gathering row takes the sources while the scan runs; the scan's outcome waits for the write.
            std::optional<Task<void>> enrichedWritten;
            const auto row = co_await m_store->GetAsync(transferId, HubTransferSide::Owner, gatherToken);
            if (row && !row->BatchId) {
                auto enriched = *row;
                enriched.UpdatedAtUtc = UtcNow();
                enriched.Payload.OwnerSources = ownerSources;
                enriched.Payload.Summary = DescribeSources(*resolution.Sources);
                enriched.Payload.CatalogRevision = catalog->Revision();
                enrichedWritten = SpawnTask(m_deps.Executor, UpsertOwnerRecordAsync(std::move(enriched), gatherToken),
                                            "Hub download gathering row");
            }
            const auto sources = resolution.Sources;
            auto scan = [sources](CancellationToken cancel) -> boost::asio::awaitable<std::vector<TransferItem>> {
                std::function<std::vector<TransferItem>()> work = [sources, cancel] {
                    const StopBridge bridge(cancel);
                    if (cancel.IsCancellationRequested()) throw OperationCanceledException();
                    auto items = VirtualBatchScanner::ScanVirtualSelection(*sources, bridge.Token());
                    if (cancel.IsCancellationRequested()) throw OperationCanceledException();
                    return items;
                };
                co_return co_await RunOnHubStorageAsync(std::move(work), cancel);
            };
            std::vector<TransferItem> files;
            std::exception_ptr scanFailure;
            try {
                files = co_await peer->StorageRecovery().RunAsync(scan, resolution.Paths(), gatherToken);
            } catch (...) {
                scanFailure = std::current_exception();
            }
            // A failed write of the row is the request's failure, as when it ran before the scan.
            if (enrichedWritten) co_await enrichedWritten->WaitAsync();
            if (scanFailure) std::rethrow_exception(scanFailure);
            if (!files.empty()) {
                map = std::make_shared<const VirtualBatchMap>(
                    VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(files), files));
            }
        }
    } catch (const OperationCanceledException&) {
        cancelled = true;
    } catch (const SenderFileLockedException& locked) {
        scanRefusal = HubRefusal{HubTransferCodes::SourceLocked, {}};
        scanText = HubTransferRefusals::SourceLockedText(locked.AbsolutePath().empty() ? locked.RelativePath()
                                                                                        : locked.AbsolutePath());
    } catch (const DuplicateTransferPathException& duplicate) {
        scanRefusal = HubRefusal{HubTransferCodes::DuplicatePath, {}};
        scanText = HubTransferRefusals::DuplicatePathText(duplicate.Path());
    } catch (const TransferSourceUnavailableException& gone) {
        scanRefusal = HubRefusal{HubTransferCodes::SourceUnavailable, {}};
        scanText = std::string(gone.what());
    } catch (const IOException&) {
        scanRefusal = HubTransferRefusals::SourceUnavailable;
    } catch (const UnauthorizedAccessException&) {
        scanRefusal = HubTransferRefusals::SourceUnavailable;
    } catch (...) {
        unexpected = std::current_exception();
    }
    EndGather(session, transferId, gather);
    if (unexpected) {
        std::rethrow_exception(unexpected);
    }
    const bool deferRequested = session->RequestedAction() == HubTransferActionKind::Defer;
    if (cancelled) {
        if (deferRequested) {
            co_await refuse(HubTransferRefusals::Deferred.Code, std::string(HubTransferRefusals::Deferred.Text));
        }
        co_return;  // the member stopped the gather: it waits for no answer
    }
    if (!resolution.IsSuccess()) {
        co_await refuse(resolution.ErrorCode.value_or(""), resolution.DisplayMessage.value_or(""));
        co_return;
    }
    if (scanRefusal) {
        co_await refuse(scanRefusal->Code, scanText.value_or(std::string(scanRefusal->Text)));
        co_return;
    }
    if (!map) {
        co_await refuse(HubTransferRefusals::NoFiles.Code, std::string(HubTransferRefusals::NoFiles.Text));
        co_return;
    }
    const auto manifest = map->GetNetworkManifest();
    const std::int32_t fileCount = CountHubTransferFiles(manifest);
    if (deferRequested) {
        co_await refuse(HubTransferRefusals::Deferred.Code, std::string(HubTransferRefusals::Deferred.Text));
        co_return;
    }

    const DateTimeOffset created = UtcNow();
    const std::string lease = HubAuthorizationLease::Create();
    const std::string summary = DescribeSources(*resolution.Sources);
    const std::int32_t revision = catalog->Revision();
    const std::string manifestJson = CoreJsonContext::Default().Serialize(manifest);
    // Reads only the columns of the saved row (batch preparation leaves its payload out).
    OwnerRecordFactory factory = [&](std::optional<HubTransferSessionRecord> saved)
        -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
        auto row = HubTransferSessionRecord::Create(*m_deps.Clock);
        {
            std::lock_guard lock(session->SyncRoot());
            row.TransferId = session->ActiveTransferId.value_or(transferId);
        }
        row.Side = HubTransferSide::Owner;
        row.ProjectRef = ProjectRef();
        row.MemberRef = memberId.ToString();
        row.Direction = HubTransferDirection::Download;
        row.State = HubTransferLifecycle::Preparing;
        row.BatchId = map->BatchId;
        row.TotalBytes = map->TotalVirtualBytes;
        row.FileCount = fileCount;
        row.BytesTransferred = saved ? saved->BytesTransferred : 0;
        row.Payload.OwnerSources = ownerSources;
        row.Payload.ManifestJson = manifestJson;
        row.Payload.Summary = summary;
        row.Payload.CatalogRevision = revision;
        row.Payload.NodeTokens = tokens;
        row.Payload.AuthorizationLease = lease;
        row.CreatedAtUtc = saved ? saved->CreatedAtUtc : created;
        row.UpdatedAtUtc = created;
        co_return row;
    };
    OwnerReject reject = [&](std::string code, std::string text) -> boost::asio::awaitable<void> {
        return refuse(code, std::move(text));
    };
    const auto prepared = co_await PrepareOwnerBatchAsync(session, transferId, HubTransferDirection::Download,
                                                          map->BatchId, factory, reject, token, &request);
    if (!prepared) {
        co_return;
    }
    if (session->RequestedAction() == HubTransferActionKind::Defer) {
        co_await refuse(HubTransferRefusals::Deferred.Code, std::string(HubTransferRefusals::Deferred.Text));
        co_return;
    }
    HubDownloadResponse response;
    response.RequestId = request.RequestId;
    response.TransferId = transferId;
    response.SavedTransferId = prepared->TransferId;
    response.Accepted = true;
    response.FileCount = fileCount;
    response.TotalBytes = map->TotalVirtualBytes;
    response.BatchId = map->BatchId;
    response.AuthorizationLease = lease;
    const bool sent = co_await SafeSendDownloadResponseAsync(peer, std::move(response));
    if (sent) {
        co_await RunOwnerDownloadAsync(session, *prepared, map, resolution.Paths(), std::nullopt, token, true);
    }
}

// ---- batch preparation

boost::asio::awaitable<std::optional<HubTransferSessionRecord>> HubProjectRuntime::PrepareOwnerBatchAsync(
    std::shared_ptr<HubHostSession> session, Guid transferId, HubTransferDirection direction, std::string batchId,
    OwnerRecordFactory recordFactory, OwnerReject reject, CancellationToken token,
    const HubDownloadRequest* downloadRequest, bool factoryProbesStorage) {
    auto self = shared_from_this();
    const bool download = direction == HubTransferDirection::Download;
    auto gate = co_await m_transferGate.WaitAsync(token);
    Guid memberId;
    {
        std::lock_guard lock(session->SyncRoot());
        memberId = session->MemberId;
    }
    const std::string memberRef = memberId.ToString();
    HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
    const auto rejectWith = [&](const HubRefusal& refusal) {
        return reject(std::string(refusal.Code), std::string(refusal.Text));
    };

    if (co_await activity.WasRemovedAsync(m_projectId, memberRef, transferId, token)) {
        co_await rejectWith(HubTransferRefusals::TransferRemovedByOwner);
        co_return std::nullopt;
    }
    bool busy = false;
    {
        std::lock_guard lock(m_sessionMutex);
        for (const auto& [id, other] : m_sessions) {
            if (other == session) continue;
            std::lock_guard otherLock(other->SyncRoot());
            if (other->TransferMachine.State() == HubOwnerTransferState::Idle) continue;
            if (other->ActiveTransferId == transferId ||
                (!download && other->MemberId == memberId && other->TransferDirection == HubTransferDirection::Upload &&
                 other->BatchId == batchId)) {
                busy = true;
                break;
            }
        }
    }
    if (busy) {
        co_await rejectWith(download ? HubTransferRefusals::BusySavedDownloadActive
                                     : HubTransferRefusals::BusyUploadBatchActive);
        co_return std::nullopt;
    }
    const auto matches = [&](const HubTransferSessionRecord& row) {
        return !row.IsTerminal() && row.Direction == direction && row.ProjectRef == ProjectRef() &&
               row.MemberRef == memberRef && (!row.BatchId || *row.BatchId == batchId);
    };
    // A new download's record takes only the counts and times of a saved row; the rows are read without their
    // payload, which for a large batch holds its whole file list twice.
    const bool payloadUsed = !(download && downloadRequest);
    const auto load = [&](Guid id) {
        return payloadUsed ? m_store->GetAsync(id, HubTransferSide::Owner, token)
                           : m_store->GetColumnsAsync(id, HubTransferSide::Owner, token);
    };
    auto saved = co_await load(transferId);
    if (saved && !matches(*saved)) {
        co_await rejectWith(HubTransferRefusals::TransferIdentityMismatch);
        co_return std::nullopt;
    }
    Guid chosen = transferId;
    std::vector<Guid> listed;
    if (download && downloadRequest && downloadRequest->ResumeTransfers) {
        const auto found = downloadRequest->ResumeTransfers->find(batchId);
        if (found != downloadRequest->ResumeTransfers->end()) listed = found->second;
    }
    bool skippedActive = false;
    bool adopted = false;
    for (const auto& id : listed) {
        if (id.IsEmpty() || id == transferId) continue;
        if (co_await activity.WasRemovedAsync(m_projectId, memberRef, id, token)) continue;
        if (IsTransferActiveElsewhere(session, id)) {
            skippedActive = true;
            continue;
        }
        auto row = co_await load(id);
        if (!row || (matches(*row) && row->BatchId == batchId)) {
            chosen = id;
            saved = std::move(row);
            adopted = true;
            break;
        }
    }
    if (!adopted && skippedActive) {
        co_await rejectWith(HubTransferRefusals::BusySavedDownloadStillActive);
        co_return std::nullopt;
    }
    if (!download && !saved) {
        saved = co_await m_store->QueryFirstOrDefaultAsync<HubTransferSessionRecord>(
            HubTransferStore::BatchLookupSql, &HubTransferStore::Read,
            m_store->BatchParameters(HubTransferSide::Owner, ProjectRef(), direction, batchId, memberRef), token);
    }
    if (saved && IsTransferActiveElsewhere(session, saved->TransferId)) {
        co_await rejectWith(HubTransferRefusals::BusySavedTransferActive);
        co_return std::nullopt;
    }
    if (chosen != transferId) {
        if (!session->BindSavedTransfer(transferId, chosen)) {
            co_await rejectWith(HubTransferRefusals::BusyNotOnThisConnection);
            co_return std::nullopt;
        }
        {
            std::lock_guard lock(m_monitorMutex);
            const auto found = m_ownerTransfers.find(session->SessionId());
            if (found != m_ownerTransfers.end() && found->second->Current.TransferId == transferId) {
                auto info = found->second->Current;
                info.TransferId = chosen;
                found->second->Current = std::move(info);
            }
        }
        co_await m_store->DeleteAsync(transferId, HubTransferSide::Owner, token);
    }
    if (factoryProbesStorage) {
        // A hung share holds up only this request, never the project's other transfers.
        session->AttachBatch(batchId);
        gate.Release();
    }
    auto row = co_await recordFactory(saved);
    if (!row) {
        co_return std::nullopt;
    }
    if (factoryProbesStorage) {
        gate = co_await m_transferGate.WaitAsync(token);
        // The owner may have removed the saved row meanwhile. (Plain statements around each co_await: GCC 12.)
        bool removed = false;
        if (saved) {
            removed = co_await activity.WasRemovedAsync(m_projectId, memberRef, saved->TransferId, token);
        }
        if (removed) {
            co_await rejectWith(HubTransferRefusals::TransferRemovedByOwner);
            co_return std::nullopt;
        }
    }
    if (!download && saved && saved->TransferId != transferId) {
        co_await m_store->RebindOwnerAsync(*saved, transferId, token);
    }
    // The row of a new download carries its whole file list: its commit leaves the copy of the log into the
    // database to the next write, the row's state write that runs beside the batch offer.
    co_await UpsertOwnerRecordAsync(*row, token, download && downloadRequest);
    session->AttachBatch(batchId);
    if (download) {
        std::set<Guid> seen;
        for (const auto& id : listed) {
            if (id.IsEmpty() || id == row->TransferId || !seen.insert(id).second) continue;
            if (IsTransferActiveElsewhere(session, id)) continue;
            const auto other = co_await m_store->GetColumnsAsync(id, HubTransferSide::Owner, token);
            if (other && !other->IsTerminal() && other->Direction == row->Direction && other->BatchId == row->BatchId &&
                other->ProjectRef == row->ProjectRef && other->MemberRef == row->MemberRef) {
                co_await m_store->DeleteAsync(id, HubTransferSide::Owner, token);
            }
        }
    }
    co_return row;
}

// ---- streaming

boost::asio::awaitable<void> HubProjectRuntime::RunOwnerDownloadAsync(std::shared_ptr<HubHostSession> session,
                                                                      HubTransferSessionRecord row,
                                                                      std::shared_ptr<const VirtualBatchMap> batchMap,
                                                                      std::vector<std::string> sourcePaths,
                                                                      std::optional<std::string> expectedBatchId,
                                                                      CancellationToken token, bool rowStored) {
    auto self = shared_from_this();
    const auto peer = session->Peer();
    if (!peer) {
        co_return;
    }
    const Guid transferId = row.TransferId;
    peer->SetHubTransferId(transferId);
    session->MarkTransferStreaming();
    row.State = HubTransferLifecycle::Transferring;
    row.UpdatedAtUtc = UtcNow();
    auto current = std::make_shared<HubTransferSessionRecord>(row);
    // The row of a large batch takes a while to write: the write runs beside the batch offer, and the
    // accepted-batch hook (before the first byte) and the settlement below wait for it. A row stored as it is
    // here but for its state is not written again in full.
    const Task<void> streamingWritten = SpawnTask(
        m_deps.Executor, rowStored ? SetOwnerRecordStateAsync(std::move(row)) : UpsertOwnerRecordAsync(std::move(row)),
        "Hub download row");
    std::weak_ptr<HubProjectRuntime> weakSelf = self;
    peer->SetPersistAcceptedBatchAsync(
        [weakSelf, current, streamingWritten](const VirtualBatchMap& accepted, CancellationToken cancel) {
            return PersistAcceptedBatchAsync(weakSelf, current, streamingWritten, accepted, std::move(cancel));
        });

    peer->SetSendPaths(std::move(sourcePaths));
    peer->SetSenderMap(batchMap);
    peer->SetIsSending(true);
    FileTransferStatus status = FileTransferStatus::Etc;
    std::optional<std::string> sanitized;
    try {
        co_await peer->StartSending(expectedBatchId);
        const auto attempt = peer->FileTransferCompleted();
        if (!attempt) {
            throw InvalidOperationException("The batch offer has no attempt to wait for.");
        }
        status = co_await attempt->GetTask().WaitAsync(token);
    } catch (const OperationCanceledException&) {
        status = FileTransferStatus::Deferred;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Hub download {} could not run for project {}.\n{}", kDownloadsTag, transferId.ToString(),
                     m_projectId.ToString(), DescribeException(e));
        status = std::string_view(e.what()).starts_with("BATCH_ID_MISMATCH") ? FileTransferStatus::CancelledFilesChanged
                                                                              : FileTransferStatus::Etc;
        sanitized = SanitizeOwnerSourceFailure(std::current_exception(), current->Payload.OwnerSources);
    }
    peer->SetPersistAcceptedBatchAsync({});
    // A row that could not be written ends the request as it would have before streaming.
    std::exception_ptr writeFailure;
    try {
        co_await streamingWritten.WaitAsync();
    } catch (...) {
        writeFailure = std::current_exception();
    }
    if (writeFailure) {
        std::rethrow_exception(writeFailure);
    }
    spdlog::info("{} Hub download {} finished with status {} for project {}.", kDownloadsTag, transferId.ToString(),
                 EnumName(status), m_projectId.ToString());
    std::optional<std::string> text = sanitized;
    if (!text) text = peer->LastTransferFailureDetail();
    if (!text) text = peer->LastSenderFailureDetail();
    FinishOwnerOutcome(session, transferId, status, text);

    const auto action = session->RequestedAction();
    auto settled = *current;
    if (status == FileTransferStatus::Completed) {
        co_await DeleteOwnerRecordAsync(transferId, HubTransferSide::Owner);
    } else if ((status == FileTransferStatus::Cancelled && action != HubTransferActionKind::Cancel) ||
               status == FileTransferStatus::Deferred || action == HubTransferActionKind::Defer) {
        settled.State = HubTransferLifecycle::ReadyToResume;
        settled.ErrorCode.reset();
        settled.ErrorDetail = OwnerStopDetail(*session);
        settled.UpdatedAtUtc = UtcNow();
        // Without its monitored transfer the row was saved where that ended (a closed session, an owner's Defer):
        // writing this older copy back would lose the bytes counted since.
        if (const auto live = FindOwnerTransfer(session, transferId)) {
            settled.BytesTransferred = live->Info().BytesTransferred;
            co_await UpsertOwnerRecordAsync(std::move(settled));
        }
    } else if (action == HubTransferActionKind::Cancel || status == FileTransferStatus::Cancelled) {
        co_await DeleteOwnerRecordAsync(transferId, HubTransferSide::Owner);
    } else {
        settled.State = HubTransferLifecycle::Failed;
        settled.ErrorCode = std::string(EnumName(status));
        settled.ErrorDetail = text && !text->empty() ? *text : TransferStatusMessages::ForFailure(status, std::nullopt);
        settled.UpdatedAtUtc = UtcNow();
        co_await UpsertOwnerRecordAsync(std::move(settled));
    }
}

}  // namespace brevantix
