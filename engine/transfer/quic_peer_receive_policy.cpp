// QuicPeer: the receive policy of an offer (inspection, skipped items, approved overwrites, the approval machine)
// and the "RECEIVE_POLICY:" messages both sides exchange.
#include <spdlog/spdlog.h>

#include <set>
#include <stop_token>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/async/stop_bridge.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/receive_policy_rules.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"

namespace brevantix {

namespace {

constexpr const char* kEveryItemConflicts =
    "Every selected item conflicts with existing destination content. Existing destination files were not "
    "overwritten.";
constexpr const char* kSkippedDetail =
    "Existing destination files were not overwritten. A conflicting file inside a selected top-level folder causes "
    "that entire folder to be skipped.";

std::vector<ReceiveCollision> Conflicting(const std::vector<ReceiveCollision>& collisions) {
    std::vector<ReceiveCollision> conflicts;
    for (const auto& c : collisions) {
        if (c.IsConflict()) {
            conflicts.push_back(c);
        }
    }
    return conflicts;
}

bool SamePolicyAttempt(const std::optional<TaskCompletionSource<FileTransferStatus>>& a,
                 const std::optional<TaskCompletionSource<FileTransferStatus>>& b) {
    return a.has_value() == b.has_value() && (!a || a->GetTask() == b->GetTask());
}

}  // namespace

void QuicPeer::SetReceivePolicyBatchAccess(ReceivePolicyBatchAccess access) {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    m_flow->m_receivePolicy.Batch = std::move(access);
}

ReceivePolicyBatchAccess QuicPeerFlow::SessionReceivePolicyBatchAccess() {
    // The access lives inside this session, so the session outlives every call.
    ReceivePolicyBatchAccess access;
    access.AttemptId = [this] { return m_peer.TransferId(); };
    access.LocalManifest = [this]() -> std::optional<NetworkManifest> {
        const auto map = m_peer.IsSending() ? m_peer.SenderMap() : m_peer.GetReceiverMap();
        if (!map) {
            return std::nullopt;
        }
        return map->GetNetworkManifest();
    };
    access.RejectTopLevelItems = [this](const std::vector<std::string>& items) {
        m_peer.RejectReceiverTopLevelItems(items);
    };
    access.RecordRejection = [this](FileTransferStatus status) { m_peer.SetLastReceiveRejection(status); };
    access.AcceptedSaveFolder = [this] { return m_peer.SaveFolder(); };
    return access;
}

std::optional<std::string> QuicPeerFlow::ReceivePolicyAttemptId() const {
    std::function<std::optional<std::string>()> attempt;
    {
        std::lock_guard lock(m_receivePolicy.Mutex);
        attempt = m_receivePolicy.Batch.AttemptId;
    }
    return attempt ? attempt() : std::nullopt;
}

boost::asio::awaitable<void> QuicPeerFlow::TrackReceivePolicyHandler(boost::asio::awaitable<void> handler) {
    {
        std::lock_guard lock(m_receivePolicy.Mutex);
        if (m_receivePolicy.HandlersRunning++ == 0) {
            m_receivePolicy.HandlersIdle.emplace("receive-policy handlers idle");
        }
    }
    // The mark ends the count when the frame that owns it goes, whether the handler ran or not.
    std::shared_ptr<void> mark(nullptr, [self = m_peer.shared_from_this()](void*) {
        std::optional<TaskCompletionSource<void>> idle;
        {
            std::lock_guard lock(self->m_flow->m_receivePolicy.Mutex);
            if (--self->m_flow->m_receivePolicy.HandlersRunning == 0) {
                idle = std::move(self->m_flow->m_receivePolicy.HandlersIdle);
                self->m_flow->m_receivePolicy.HandlersIdle.reset();
            }
        }
        if (idle) {
            idle->TrySetResult();
        }
    });
    return [](std::shared_ptr<void> mark, boost::asio::awaitable<void> work) -> boost::asio::awaitable<void> {
        (void)mark;
        co_await std::move(work);
    }(std::move(mark), std::move(handler));
}

boost::asio::awaitable<void> QuicPeerFlow::WaitForReceivePolicyHandlersAsync() {
    std::optional<Task<void>> idle;
    {
        std::lock_guard lock(m_receivePolicy.Mutex);
        if (m_receivePolicy.HandlersIdle) {
            idle = m_receivePolicy.HandlersIdle->GetTask();
        }
    }
    if (idle) {
        co_await idle->WaitAsync(m_peer.LifetimeToken());
    }
}

void QuicPeer::FireReceiveApproval(ReceiveApprovalTrigger trigger) {
    if (const auto changed = m_flow->m_receivePolicy.Approval.Fire(trigger)) {
        OnReceiveApprovalStateChanged.Raise(*changed);
    }
}

ReceivePolicyNoticeStage QuicPeer::CurrentReceiveNoticeStage() const {
    const PeerState state = State();
    return state == PeerState::Transferring || state == PeerState::Paused ? ReceivePolicyNoticeStage::Publication
                                                                           : ReceivePolicyNoticeStage::Offer;
}

boost::asio::awaitable<void> QuicPeerFlow::RunReceiveStorageAsync(std::function<boost::asio::awaitable<void>()> work,
                                                                  std::string path, CancellationToken cancellation) {
    // A lost drive or share makes the recovery wait and run the work again; the approval stays as it is.
    // Named locals: GCC 12 destroys non-trivial temporaries made inside a co_await expression twice.
    auto operation = [&work](CancellationToken) { return work(); };
    std::vector<std::string> paths(1, std::move(path));
    co_await m_peer.StorageRecovery().RunAsync(std::move(operation), std::move(paths), cancellation);
}

boost::asio::awaitable<ReceiveInspection> QuicPeer::InspectReceiveDestinationAsync(std::string destination,
                                                                                   ReceiveStoragePolicy policy,
                                                                                   CancellationToken cancellation) {
    std::optional<NetworkManifest> manifest;
    {
        std::function<std::optional<NetworkManifest>()> local;
        {
            std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
            local = m_flow->m_receivePolicy.Batch.LocalManifest;
        }
        manifest = local ? local() : std::nullopt;
    }
    if (!manifest) {
        throw InvalidOperationException("No incoming offer is active.");
    }
    ReceiveInspection inspection;
    const StopBridge stop(cancellation);
    co_await m_flow->RunReceiveStorageAsync(
        [&]() -> boost::asio::awaitable<void> {
            inspection = co_await ReceiveCollisionInspector::InspectAsync(*manifest, destination, policy, stop.Token());
        },
        destination, cancellation);
    co_return inspection;
}

boost::asio::awaitable<std::vector<std::string>> QuicPeer::PrepareReceivePolicyAsync(std::string destination,
                                                                                     ReceiveStoragePolicy policy,
                                                                                     CancellationToken cancellation) {
    const auto raw = static_cast<std::int32_t>(policy);
    if (raw < 0 || raw > 5) {
        policy = ReceiveStoragePolicy::Rename;
    }
    ReceivePolicyBatchAccess batch;
    ValidateReceivePathsHook validate;
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        m_flow->m_receivePolicy.Destination = destination;
        m_flow->m_receivePolicy.Policy = policy;
        batch = m_flow->m_receivePolicy.Batch;
        validate = m_flow->m_receivePolicy.ValidatePaths;
    }
    std::optional<NetworkManifest> manifest = batch.LocalManifest ? batch.LocalManifest() : std::nullopt;
    if (!manifest) {
        throw InvalidOperationException("No incoming offer is active.");
    }
    FireReceiveApproval(ReceiveApprovalTrigger::Inspect);

    if (validate) {
        std::function<boost::asio::awaitable<void>()> work = [&]() { return validate(*manifest, cancellation); };
        co_await m_flow->RunReceiveStorageAsync(std::move(work), destination, cancellation);
    }
    ReceiveInspection inspection = co_await InspectReceiveDestinationAsync(destination, policy, cancellation);

    std::vector<std::string> skipped;
    if (policy == ReceiveStoragePolicy::RejectItems) {
        std::vector<std::string> conflicting = inspection.ConflictingItems();
        if (!conflicting.empty()) {
            std::vector<ReceiveCollision> conflicts = Conflicting(inspection.Collisions);
            if (conflicting.size() >= TopLevelTransferSelection::ItemNames(*manifest).size()) {
                throw ReceiveConflictException(kEveryItemConflicts, std::move(conflicting),
                                               kRejectedDestinationConflictStatus, std::move(conflicts));
            }
            co_await NotifyReceiveItemsAsync("skipped", *manifest, conflicting, kSkippedDetail, conflicts,
                                             cancellation);
            if (!batch.RejectTopLevelItems) {
                throw InvalidOperationException("Item approval requires an incoming offer being negotiated.");
            }
            batch.RejectTopLevelItems(conflicting);
            const std::set<std::string> dropped(conflicting.begin(), conflicting.end());
            std::vector<ReceiveCollision> kept;
            for (auto& c : inspection.Collisions) {
                if (!c.RelativePath || !dropped.contains(TopLevelTransferSelection::ItemName(*c.RelativePath))) {
                    kept.push_back(std::move(c));
                }
            }
            inspection.Collisions = std::move(kept);
            skipped = std::move(conflicting);
        }
    }
    co_await AuthorizeInspectionAsync(std::move(inspection), cancellation);
    FireReceiveApproval(ReceiveApprovalTrigger::Approve);
    co_return skipped;
}

boost::asio::awaitable<void> QuicPeer::AuthorizeInspectionAsync(ReceiveInspection inspection,
                                                                CancellationToken cancellation) {
    const ReceiveStoragePolicy policy = ReceiveSaveMode();
    ReceivePolicyRules::EnsureAllowed(inspection, policy);
    if (policy != ReceiveStoragePolicy::Overwrite) {
        co_return;
    }
    const std::optional<std::string> attemptId = m_flow->ReceivePolicyAttemptId();
    const auto attempt = FileTransferCompleted();
    auto gate = co_await m_flow->m_receiveInspectionLock.WaitAsync(cancellation);

    std::exception_ptr failure;
    try {
        cancellation.ThrowIfCancellationRequested();
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        for (const auto& overwrite : inspection.Overwrites()) {
            const std::string path = overwrite.RelativePath.value_or("");
            m_flow->m_receivePolicy.Approved.insert_or_assign(
                path, ApprovedReceiveOverwrite{path, overwrite.ExistingLength, overwrite.ExistingLastWriteTicks});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_flow->ReceivePolicyAttemptId() == attemptId && SamePolicyAttempt(FileTransferCompleted(), attempt)) {
        FireReceiveApproval(cancellation.IsCancellationRequested() ? ReceiveApprovalTrigger::Reset
                                                                   : ReceiveApprovalTrigger::Approve);
    }
    gate.Release();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> QuicPeer::AuthorizePublicationAsync(NetworkManifest manifest,
                                                                 CancellationToken cancellation) {
    std::optional<std::string> destination;
    ReceiveStoragePolicy policy;
    ValidateReceivePathsHook validate;
    std::function<std::optional<std::string>()> saveFolder;
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        destination = m_flow->m_receivePolicy.Destination;
        policy = m_flow->m_receivePolicy.Policy;
        validate = m_flow->m_receivePolicy.ValidatePaths;
        saveFolder = m_flow->m_receivePolicy.Batch.AcceptedSaveFolder;
    }
    if (!destination && saveFolder) {
        destination = saveFolder();
    }
    if (!destination) {
        throw IOException("No receive destination was selected.");
    }
    if (validate) {
        std::function<boost::asio::awaitable<void>()> work = [&]() { return validate(manifest, cancellation); };
        co_await m_flow->RunReceiveStorageAsync(std::move(work), *destination, cancellation);
    }
    ReceiveInspection inspection;
    const StopBridge stop(cancellation);
    co_await m_flow->RunReceiveStorageAsync(
        [&]() -> boost::asio::awaitable<void> {
            inspection = co_await ReceiveCollisionInspector::InspectAsync(manifest, *destination, policy, stop.Token());
        },
        *destination, cancellation);
    co_await AuthorizeInspectionAsync(std::move(inspection), cancellation);
}

Task<void> QuicPeer::QueueReceiveItemsNotice(std::string kind, const NetworkManifest& manifest,
                                             std::vector<std::string> items, std::string detail,
                                             std::vector<ReceiveCollision> collisions,
                                             std::optional<FileTransferStatus> rejectionStatus) {
    if (kind == "rejected") {
        items = TopLevelTransferSelection::ItemNames(manifest);
    }
    const std::optional<std::string> attemptId = m_flow->ReceivePolicyAttemptId();
    if (!attemptId) {
        TaskCompletionSource<void> none;
        none.TrySetResult();
        return none.GetTask();
    }
    PeerReceivePolicyMessage message =
        receive_policy::NewMessage(std::move(kind), manifest.BatchId, *attemptId, Guid::NewGuid());
    message.Items = std::move(items);
    message.Detail = std::move(detail);
    message.Collisions = std::move(collisions);
    message.Reason = receive_policy::ReasonFor(rejectionStatus);
    message.Stage =
        CurrentReceiveNoticeStage() == ReceivePolicyNoticeStage::Publication ? "publication" : "offer";
    return QueueControlMessage(receive_policy::Encode(message));
}

boost::asio::awaitable<void> QuicPeer::NotifyReceiveItemsAsync(std::string kind, NetworkManifest manifest,
                                                               std::vector<std::string> items, std::string detail,
                                                               std::vector<ReceiveCollision> collisions,
                                                               CancellationToken cancellation,
                                                               std::optional<FileTransferStatus> rejectionStatus) {
    cancellation.ThrowIfCancellationRequested();
    if (kind == "rejected") {
        items = TopLevelTransferSelection::ItemNames(manifest);
    }
    PublishReceiveNotice(kind, manifest, items, detail, collisions, std::nullopt, rejectionStatus);
    co_await QueueReceiveItemsNotice(std::move(kind), manifest, std::move(items), std::move(detail),
                                     std::move(collisions), rejectionStatus)
        .WaitAsync();
}

void QuicPeer::PublishReceiveNotice(std::string_view kind, const NetworkManifest& manifest,
                                    const std::vector<std::string>& items, std::string detail,
                                    const std::vector<ReceiveCollision>& collisions,
                                    std::optional<ReceivePolicyNoticeStage> stage,
                                    std::optional<FileTransferStatus> rejectionStatus) {
    ReceivePolicyNotice notice = receive_policy::BuildNotice(
        kind, manifest, items, std::move(detail), collisions,
        kind == "rejected" ? rejectionStatus : std::nullopt, stage.value_or(CurrentReceiveNoticeStage()));
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        m_flow->m_receivePolicy.LastNotice = notice;
    }
    OnReceivePolicyNotice.Raise(notice);
}

void QuicPeer::PublishOfferRejectionNotice(std::string detail, const std::vector<ReceiveCollision>& collisions,
                                           FileTransferStatus status) {
    std::function<std::optional<NetworkManifest>()> local;
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        local = m_flow->m_receivePolicy.Batch.LocalManifest;
    }
    if (State() != PeerState::Negotiating || !local) {
        return;
    }
    if (const auto manifest = local()) {
        PublishReceiveNotice("rejected", *manifest, TopLevelTransferSelection::ItemNames(*manifest),
                             std::move(detail), collisions, std::nullopt, status);
    }
}

void QuicPeer::ClearReceivePolicyState() {
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        m_flow->m_receivePolicy.Destination.reset();
        m_flow->m_receivePolicy.Approved.clear();
        m_flow->m_receivePolicy.Policy = ReceiveStoragePolicy::Rename;
    }
    FireReceiveApproval(ReceiveApprovalTrigger::Reset);
}

std::vector<ApprovedReceiveOverwrite> QuicPeer::ApprovedOverwrites() const {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    std::vector<ApprovedReceiveOverwrite> list;
    for (const auto& [path, entry] : m_flow->m_receivePolicy.Approved) {
        list.push_back(entry);
    }
    return list;
}

void QuicPeer::RestoreApprovedOverwrites(const std::optional<std::vector<ApprovedReceiveOverwrite>>& list) {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    m_flow->m_receivePolicy.Approved.clear();
    if (list) {
        for (const auto& entry : *list) {
            m_flow->m_receivePolicy.Approved.insert_or_assign(entry.RelativePath.value_or(""), entry);
        }
    }
}

ValidateReceivePathsHook QuicPeer::ValidateReceivePathsAsync() const {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    return m_flow->m_receivePolicy.ValidatePaths;
}

void QuicPeer::SetValidateReceivePathsAsync(ValidateReceivePathsHook hook) {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    m_flow->m_receivePolicy.ValidatePaths = std::move(hook);
}

std::optional<ReceivePolicyNotice> QuicPeer::LastReceivePolicyNotice() const {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    return m_flow->m_receivePolicy.LastNotice;
}

void QuicPeer::ClearLastReceivePolicyNotice() {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    m_flow->m_receivePolicy.LastNotice.reset();
}

std::optional<std::string> QuicPeer::ReceiveDestination() const {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    return m_flow->m_receivePolicy.Destination;
}

ReceiveStoragePolicy QuicPeer::ReceiveSaveMode() const {
    std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
    return m_flow->m_receivePolicy.Policy;
}

boost::asio::awaitable<void> QuicPeer::HandleReceivePolicyMessageAsync(std::string text) {
    const std::optional<PeerReceivePolicyMessage> message = receive_policy::TryDecode(text);
    if (!message) {
        co_return;
    }
    ReceivePolicyBatchAccess batch;
    {
        std::lock_guard lock(m_flow->m_receivePolicy.Mutex);
        batch = m_flow->m_receivePolicy.Batch;
    }
    const std::optional<NetworkManifest> manifest = batch.LocalManifest ? batch.LocalManifest() : std::nullopt;
    receive_policy::IncomingContext context;
    context.AttemptId = m_flow->ReceivePolicyAttemptId();
    context.State = State();
    context.IsSending = IsSending();
    context.Manifest = manifest ? &*manifest : nullptr;
    const receive_policy::IncomingVerdict verdict = receive_policy::Classify(*message, context);

    switch (verdict.Action) {
        case receive_policy::IncomingAction::Ignore:
            co_return;
        case receive_policy::IncomingAction::PublishNotice:
            if (verdict.Status) {
                if (batch.RecordRejection) {
                    batch.RecordRejection(*verdict.Status);
                }
                SetLastTransferFailureDetail(message->Detail);
            }
            PublishReceiveNotice(*message->Kind, *manifest, *message->Items,
                                 message->Detail.value_or(receive_policy::kDefaultDetail), *message->Collisions,
                                 receive_policy::StageFor(message->Stage), verdict.Status);
            co_return;
        case receive_policy::IncomingAction::ReplySupported:
            co_await QueueControlMessage(receive_policy::Encode(receive_policy::Reply(*message, "supported")))
                .WaitAsync();
            co_return;
        case receive_policy::IncomingAction::ReplyReceivedAndDecision:
            co_await m_flow->AnswerReceivePolicyRequestAsync(*message);
            co_return;
    }
}

boost::asio::awaitable<void> QuicPeerFlow::AnswerReceivePolicyRequestAsync(PeerReceivePolicyMessage request) {
    const std::optional<std::string> attemptId = ReceivePolicyAttemptId();
    co_await m_peer.QueueControlMessage(receive_policy::Encode(receive_policy::Reply(request, "received"))).WaitAsync();
    const auto attempt = m_peer.FileTransferCompleted();
    if (ReceivePolicyAttemptId() != attemptId || !m_peer.IsSending() || !attempt || attempt->GetTask().IsCompleted()) {
        co_return;
    }
    PeerReceivePolicyMessage decision = receive_policy::Reply(request, "decision");
    decision.Accepted = true;
    co_await m_peer.QueueControlMessage(receive_policy::Encode(decision)).WaitAsync();
}

}  // namespace brevantix
