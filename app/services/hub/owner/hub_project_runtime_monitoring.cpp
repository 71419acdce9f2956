// Monitored owner transfers: the record the server monitor shows while a member transfers, its one outcome entry,
// the owner row kept consistent with it, and the activity chain that writes the entries.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <new>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/hub_diagnostic_text.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_refusals.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/net/relay_connection_diagnostics.hpp"
#include "engine/receive/transfer_storage_status.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

constexpr const char* kMonitoringTag = "[HubRuntime]";
constexpr const char* kActivityTag = "[HubActivity]";
// Upper bound on the names kept per tracker, and so on the item names copied into its outcome
// entry. A row with 250 names keeps its first 100.
constexpr std::size_t kMaxItemNames = 100;
// Least gap between progress notifications for one tracker. Progress figures are still stored on
// each report, so a skipped notification costs display freshness but loses no data.
constexpr auto kProgressNotifyInterval = std::chrono::milliseconds(250);

// Decides whether an outcome reads as a refusal or as a failure. A status missing from this list
// falls to the default, so a newly added rejection would be titled "Transfer failed" and get the
// TransferFailed kind.
bool IsRejection(FileTransferStatus status) {
    switch (status) {
        case FileTransferStatus::RejectedUnwanted:
        case FileTransferStatus::RejectedDestinationConflict:
        case FileTransferStatus::RejectedWebhook:
        case FileTransferStatus::RejectedOverwriteDeclined:
        case FileTransferStatus::RejectedConfirmationUnavailable:
            return true;
        default:
            return false;
    }
}

// Adds thousands separators by hand, independent of locale. For -1234567 the digits are "1234567"
// with size 7, so a comma goes in before index 1 (6 left) and index 4 (3 left), giving
// "-1,234,567".
std::string Grouped(std::int64_t value) {
    const bool negative = value < 0;
    // The subtraction is done unsigned because negating the smallest int64 as a signed value would
    // overflow. Here it yields the correct magnitude, 9223372036854775808.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    const int size = static_cast<int>(digits.size());
    for (int i = 0; i < size; ++i) {
        if (i > 0 && (size - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[static_cast<std::size_t>(i)]);
    }
    return negative ? "-" + out : out;
}

// Formats without locale influence, so 12.34 becomes "12.3". A number too long for the
// 64-character buffer makes to_chars report an error, and the text falls back to "0.0".
std::string OneDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0.0");
}

// Both parameters are taken by value so the coroutine frame owns the peer and the text until the
// send has finished, whatever the caller does after spawning it.
boost::asio::awaitable<void> SendHubText(std::shared_ptr<QuicPeer> peer, std::string text) {
    co_await peer->SendHubControlMessageAsync(std::move(text)).WaitAsync();
}

// Returns a list even for empty input, so an entry that received one can hold an empty list, which
// differs from a field that was never set.
std::shared_ptr<const HubActivityTextList> TextList(const std::vector<std::string>& values) {
    auto list = std::make_shared<HubActivityTextList>();
    list->reserve(values.size());
    for (const auto& value : values) list->emplace_back(value);
    return list;
}

}  // namespace

// Copies Current under the lock but leaves its State field as stored. The triggers fired in these
// methods move Machine, not Current, so use Snapshot when the live state matters.
HubServerTransferInfo HubProjectRuntime::OwnerTransfer::Info() const {
    std::lock_guard lock(m_monitor);
    return Current;
}

// Same copy as Info, with State taken from Machine inside the same lock, so the figures and the
// state belong to one moment.
HubServerTransferInfo HubProjectRuntime::OwnerTransfer::Snapshot() const {
    std::lock_guard lock(m_monitor);
    auto copy = Current;
    copy.State = Machine.State();
    return copy;
}

std::string HubProjectRuntime::OutcomeStatistics(std::int64_t bytes, double seconds,
                                                 std::optional<double> averageSpeed) {
    std::string text = Grouped(bytes) + " bytes \u00b7 " + OneDecimal(std::isfinite(seconds) ? seconds : 0) +
                       " seconds";
    if (averageSpeed && std::isfinite(*averageSpeed)) {
        text += " \u00b7 " + Grouped(std::llround(*averageSpeed)) + " bytes/s average";
    }
    return text;
}

// ---- beginning and following

bool HubProjectRuntime::TryBeginMonitoredTransfer(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                                  HubTransferDirection direction) {
    // One timestamp serves the session's claim and both times in the record, so StartedAtUtc and
    // UpdatedAtUtc begin equal.
    const auto now = UtcNow();
    // The session decides whether a transfer may start. On refusal nothing else has been touched
    // yet, so returning false needs no undoing.
    if (!session->TryBeginTransfer(transferId, direction, now)) {
        return false;
    }
    const auto peer = session->Peer();
    // Clears what an earlier transfer left on the peer. It happens before the new handlers are
    // attached, so state changes caused by the reset cannot reach the new tracker.
    if (peer && (peer->IsSending() || peer->State() == PeerState::Negotiating)) {
        peer->ResetTransferState();
    }
    HubServerTransferInfo info;
    {
        // SyncRoot is held just long enough to read the member id and is released before
        // m_monitorMutex is taken. Where both are held, as in EndMonitoredTransfer, SyncRoot comes
        // first; taking them the other way round could deadlock.
        std::lock_guard lock(session->SyncRoot());
        info.MemberRef = session->MemberId.ToString();
    }
    info.ProjectId = m_projectId;
    info.ProjectName = Name();
    info.TransferId = transferId;
    // A fresh id for each attempt. Activity keys are built from it, so resuming the same transfer
    // id later writes new entries and does not overwrite those of the previous try.
    info.AttemptId = Guid::NewGuid();
    info.SessionId = session->SessionId();
    const std::string email = session->RemoteEmail();
    info.ClientName = email.empty() ? std::string(hub_monitoring_text::UnknownClient) : email;
    info.Direction = direction;
    info.StartedAtUtc = now;
    info.UpdatedAtUtc = now;
    info.ClientConnected = true;
    // The tracker is built around m_monitorMutex, so its own Info and Snapshot exclude the runtime
    // methods that change it. The starting state follows the direction and matches the lifecycle
    // sent to the member below.
    auto transfer = std::make_shared<OwnerTransfer>(
        m_monitorMutex, std::move(info),
        direction == HubTransferDirection::Upload ? HubTransferItemState::Preparing : HubTransferItemState::Gathering);
    if (peer) {
        // The session has just stopped being idle, which is one of the conditions the relay
        // diagnostics test in their eligibility callback, so they are told to look again.
        peer->Diagnostics()->NotifyEligibilityChanged();
    }
    {
        std::lock_guard lock(m_monitorMutex);
        // The tracker must be in the map before the handlers are attached, because most of them
        // drop events whose tracker fails OwnsTracker. Assignment replaces any tracker the session
        // still had, and events bound to that older one are then ignored.
        m_ownerTransfers[session->SessionId()] = transfer;
    }
    if (peer) {
        SubscribeOwnerTransfer(session, transfer, peer);
    }
    // Raised with no lock held by this method, because a listener that answers by calling
    // ActiveTransfers needs m_monitorMutex itself.
    RaiseMonitoring();
    if (peer) {
        HubTransferState state;
        state.TransferId = transferId;
        state.Direction = direction;
        state.State = direction == HubTransferDirection::Upload ? HubTransferLifecycle::Preparing
                                                                 : HubTransferLifecycle::Gathering;
        state.SupportsStopAcknowledgement = true;
        // The send is spawned, not awaited, so this method can stay synchronous and return true
        // without waiting for the member to receive the message.
        Spawn(m_deps.Executor, SafeSendAsync(SendHubText(peer, FormatHubControlMessage(state))),
              "Hub transfer state");
    }
    return true;
}

// Connects the peer's events to one tracker and stores the returned registrations in it, which
// EndMonitoredTransfer later uses to detach them one by one. The tracker must already be in
// m_ownerTransfers.
void HubProjectRuntime::SubscribeOwnerTransfer(const std::shared_ptr<HubHostSession>& session,
                                               const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                               const std::shared_ptr<QuicPeer>& peer) {
    // The handlers hold weak pointers because the peer stores them. Strong ones would let a peer
    // keep the runtime, the session and the tracker alive for as long as it exists.
    std::weak_ptr<HubProjectRuntime> weakSelf = weak_from_this();
    std::weak_ptr<HubHostSession> weakSession = session;
    std::weak_ptr<OwnerTransfer> weakTransfer = ownerTransfer;
    std::weak_ptr<QuicPeer> weakPeer = peer;
    // Each handler finds all four alive, or does nothing.
    const auto with = [weakSelf, weakSession, weakTransfer](auto action) {
        return [weakSelf, weakSession, weakTransfer, action](auto&&... args) {
            auto self = weakSelf.lock();
            auto current = weakSession.lock();
            auto transfer = weakTransfer.lock();
            if (self && current && transfer) action(*self, current, transfer, args...);
        };
    };
    // Shared by two events, since both mean "look at the peer again": the state is read from the
    // peer itself. The peer is captured weakly because a handler stored inside it that owned it
    // would form a cycle.
    const auto peerState = with([weakPeer](HubProjectRuntime& self, const auto& s, const auto& t) {
        if (auto p = weakPeer.lock()) self.UpdateOwnerPeerState(s, t, *p);
    });
    OwnerTransfer::PeerHandlers handlers;
    handlers.TransferState = peer->OnTransferStateChanged.Add(peerState);
    handlers.Initiation = peer->OnTransferInitiationStateChanged.Add(peerState);
    handlers.Storage = peer->OnStorageStateChanged.Add(
        with([](HubProjectRuntime& self, const auto& s, const auto& t, TransferStorageState state) {
            self.UpdateOwnerStorage(s, t, state);
        }));
    handlers.Finalizing = peer->OnFinalizing.Add(with([](HubProjectRuntime& self, const auto& s, const auto& t) {
        self.FireOwnerPhase(s, t, HubTransferItemTrigger::DataComplete);
    }));
    handlers.Approval = peer->OnReceiveApprovalStateChanged.Add(
        with([](HubProjectRuntime& self, const auto& s, const auto& t, ReceiveApprovalState state) {
            {
                std::lock_guard lock(self.m_monitorMutex);
                if (!self.OwnsTracker(*s, t)) return;
                // Changes are made on a copy that is then assigned back, all under the lock, so a
                // reader sees either the old record or the complete new one.
                auto info = t->Current;
                info.ReceiveApprovalState = state;
                t->Current = std::move(info);
            }
            self.RaiseMonitoring();
        }));
    handlers.Notice = peer->OnReceivePolicyNotice.Add(
        with([](HubProjectRuntime& self, const auto& s, const auto& t, const ReceivePolicyNotice& notice) {
            std::lock_guard lock(self.m_monitorMutex);
            // Overwrite notices are not kept, so one arriving late cannot replace a skip or block
            // notice that the outcome entry needs for its summary and path lists.
            if (self.OwnsTracker(*s, t) && notice.Kind != ReceivePolicyNoticeKind::Overwrite) {
                t->LastNotice = notice;
            }
        }));
    // The owner's member peers have no progress reporter of their own: ending the monitoring clears it.
    peer->SetProgressReporter(with([](HubProjectRuntime& self, const auto& s, const auto& t, const ProgressInfo& p) {
        self.UpdateOwnerProgress(s, t, p);
    }));
    // The registrations are published under the lock because EndMonitoredTransfer swaps them out
    // under the same lock.
    std::lock_guard lock(m_monitorMutex);
    ownerTransfer->Handlers = handlers;
}

// Looks up by session, then checks the transfer id if one is given; with no id, whatever tracker
// the session has is returned. The pointer outlives the lock, so callers must take m_monitorMutex
// again before reading the tracker's fields.
std::shared_ptr<HubProjectRuntime::OwnerTransfer> HubProjectRuntime::FindOwnerTransfer(
    const std::shared_ptr<HubHostSession>& session, std::optional<Guid> transferId) const {
    std::lock_guard lock(m_monitorMutex);
    const auto found = m_ownerTransfers.find(session->SessionId());
    if (found == m_ownerTransfers.end()) return nullptr;
    if (transferId && found->second->Current.TransferId != *transferId) return nullptr;
    return found->second;
}

// Sets a flag that SaveUnfinishedOwnerAsync checks before rewriting the row as unfinished. It does
// nothing when the session has moved on to another transfer id.
void HubProjectRuntime::MarkOwnerTransferPublished(const std::shared_ptr<HubHostSession>& session, Guid transferId) {
    std::lock_guard lock(m_monitorMutex);
    const auto found = m_ownerTransfers.find(session->SessionId());
    if (found != m_ownerTransfers.end() && found->second->Current.TransferId == transferId) {
        found->second->Published = true;
    }
}

bool HubProjectRuntime::IsOwnerTransferPublished(const std::shared_ptr<HubHostSession>& session,
                                                 Guid transferId) const {
    std::lock_guard lock(m_monitorMutex);
    const auto found = m_ownerTransfers.find(session->SessionId());
    return found != m_ownerTransfers.end() && found->second->Current.TransferId == transferId &&
           found->second->Published;
}

// The caller must hold m_monitorMutex. Comparing pointers, not ids, also rejects a late event from
// an earlier attempt of the same transfer, because each attempt has its own tracker object.
bool HubProjectRuntime::OwnsTracker(const HubHostSession& session,
                                    const std::shared_ptr<OwnerTransfer>& ownerTransfer) const {
    const auto found = m_ownerTransfers.find(session.SessionId());
    return found != m_ownerTransfers.end() && found->second == ownerTransfer;
}

void HubProjectRuntime::UpdateOwnerProgress(const std::shared_ptr<HubHostSession>& session,
                                            const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                            const ProgressInfo& progress) {
    bool notify = false;
    {
        std::lock_guard lock(m_monitorMutex);
        if (!OwnsTracker(*session, ownerTransfer)) return;
        auto info = ownerTransfer->Current;
        // Negative counts are raised to 0, and a negative, infinite or NaN speed becomes 0, so the
        // display needs no checks of its own.
        info.BytesTransferred = std::max<std::int64_t>(0, progress.BytesTransferred);
        info.TotalBytes = std::max<std::int64_t>(0, progress.TotalBytes);
        const double speed = progress.SpeedBytesPerSecond;
        info.SpeedBytesPerSecond = std::isfinite(speed) && speed >= 0 ? speed : 0;
        // Cleared first, so a report without an estimate removes the old one and does not leave a
        // stale countdown on screen.
        info.RemainingSeconds.reset();
        if (progress.EstimatedTimeRemaining) {
            info.RemainingSeconds = std::chrono::duration<double>(*progress.EstimatedTimeRemaining).count();
        }
        info.UpdatedAtUtc = UtcNow();
        ownerTransfer->Current = std::move(info);
        // The raw report is kept as well because the outcome entry takes its elapsed time and
        // average speed from it, and neither is stored in Current here.
        ownerTransfer->LastProgress = progress;
        // The last report can arrive with or without the peer's finalizing event. CanFire makes
        // the second of the two harmless once the machine has moved on.
        if (progress.IsFinal && ownerTransfer->Machine.CanFire(HubTransferItemTrigger::DataComplete)) {
            ownerTransfer->Machine.TryFire(HubTransferItemTrigger::DataComplete);
        }
        const auto now = m_deps.Clock->Now();
        // The first and the final report always notify; others wait out the interval. After a
        // notification at 0 ms, reports at 100 and 200 ms stay silent, one at 300 ms notifies, and
        // the next must come at 550 ms or later.
        if (progress.IsFinal || !ownerTransfer->LastNotification ||
            now - *ownerTransfer->LastNotification >= kProgressNotifyInterval) {
            ownerTransfer->LastNotification = now;
            notify = true;
        }
    }
    if (notify) RaiseMonitoring();
}

// Translates the peer's state into machine triggers and writes an activity entry when a pause
// begins or ends. The entry is built under the lock but queued after it, because QueueActivity
// takes the same mutex.
void HubProjectRuntime::UpdateOwnerPeerState(const std::shared_ptr<HubHostSession>& session,
                                             const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                             const QuicPeer& peer) {
    std::optional<HubActivityEntry> entry;
    {
        std::lock_guard lock(m_monitorMutex);
        if (!OwnsTracker(*session, ownerTransfer)) return;
        auto& machine = ownerTransfer->Machine;
        // Remembered so that the code below can tell a real change from a repeated event. Two
        // events call this method, so it must cope with seeing the same peer state twice.
        const auto before = machine.State();
        const auto state = peer.State();
        using T = HubTransferItemTrigger;
        if (state == PeerState::Paused && machine.CanFire(T::Pause)) {
            machine.TryFire(T::Pause);
        } else if (state == PeerState::Transferring) {
            // At most one trigger fires per event. Leaving a pause goes first so it counts as a
            // resume; otherwise a pending approval is tried before the start of data.
            if (before == HubTransferItemState::Paused) {
                machine.TryFire(T::Resume);
            } else if (machine.CanFire(T::Approved)) {
                machine.TryFire(T::Approved);
            } else if (machine.CanFire(T::DataStarted)) {
                machine.TryFire(T::DataStarted);
            }
        }
        auto info = ownerTransfer->Current;
        info.PauseInitiator = peer.CurrentPauseInitiator();
        info.UpdatedAtUtc = UtcNow();
        ownerTransfer->Current = info;
        const auto after = machine.State();
        // Just entering or leaving Paused is worth an entry. A step such as Preparing to
        // Transferring changes the monitor but adds nothing to the activity.
        if (after != before && (before == HubTransferItemState::Paused || after == HubTransferItemState::Paused)) {
            std::string summary = "Transfer resumed";
            if (after == HubTransferItemState::Paused) {
                // Local means this side paused, which is the creator. Any other initiator value is
                // worded as the client.
                summary = info.PauseInitiator == PauseInitiator::Local ? "Transfer paused by creator"
                                                                       : "Transfer paused by client";
            }
            // The counter keeps keys apart within an attempt. Storage entries share it, so a
            // pause, a storage warning and a resume become pause-1, storage-2 and pause-3. With
            // one fixed key, a waiting pause entry would be replaced by its resume.
            entry = BuildActivity(*ownerTransfer, "pause-" + std::to_string(++ownerTransfer->KeyCounter),
                                  HubActivityCategory::Transfer, HubActivitySeverity::Information, std::move(summary),
                                  std::nullopt, std::nullopt);
        }
    }
    if (entry) QueueActivity(std::move(*entry));
    RaiseMonitoring();
}

void HubProjectRuntime::UpdateOwnerStorage(const std::shared_ptr<HubHostSession>& session,
                                           const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                           TransferStorageState state) {
    std::optional<HubActivityEntry> entry;
    {
        std::lock_guard lock(m_monitorMutex);
        if (!OwnsTracker(*session, ownerTransfer)) return;
        // Compared before Current is updated, so a repeated report of the same problem adds no
        // second entry. Returning to Available is silent, but the same problem after that is
        // recorded again.
        if (state != ownerTransfer->Current.StorageState && state != TransferStorageState::Available) {
            entry = BuildActivity(*ownerTransfer, "storage-" + std::to_string(++ownerTransfer->KeyCounter),
                                  HubActivityCategory::Storage, HubActivitySeverity::Warning,
                                  TransferStorageStatus::Text(state), std::nullopt, std::nullopt);
        }
        auto info = ownerTransfer->Current;
        info.StorageState = state;
        ownerTransfer->Current = std::move(info);
    }
    if (entry) QueueActivity(std::move(*entry));
    RaiseMonitoring();
}

// Fires a trigger if this tracker is still current and its machine accepts it. Listeners are
// notified on an actual transition, so a refused or repeated trigger causes no redraw.
void HubProjectRuntime::FireOwnerPhase(const std::shared_ptr<HubHostSession>& session,
                                       const std::shared_ptr<OwnerTransfer>& ownerTransfer,
                                       HubTransferItemTrigger trigger) {
    bool fired = false;
    {
        std::lock_guard lock(m_monitorMutex);
        if (OwnsTracker(*session, ownerTransfer) && ownerTransfer->Machine.CanFire(trigger)) {
            fired = ownerTransfer->Machine.TryFire(trigger);
        }
    }
    if (fired) RaiseMonitoring();
}

// ---- the owner row

boost::asio::awaitable<void> HubProjectRuntime::UpsertOwnerRecordAsync(HubTransferSessionRecord record,
                                                                       CancellationToken token, bool deferCheckpoint) {
    // Holds the runtime alive across the suspension, since its members are used again after the
    // store call resumes.
    auto self = shared_from_this();
    if (deferCheckpoint) {
        co_await m_store->UpsertDeferringCheckpointAsync(record, token);
    } else {
        co_await m_store->UpsertAsync(record, token);
    }
    FollowOwnerRecord(record);
}

// The store call is given just the state and the time, but the tracker is refreshed from the whole
// record. Callers must therefore pass a fully loaded row, or empty names and zero totals would
// replace what the monitor shows.
boost::asio::awaitable<void> HubProjectRuntime::SetOwnerRecordStateAsync(HubTransferSessionRecord record,
                                                                         CancellationToken token) {
    auto self = shared_from_this();
    co_await m_store->SetStateAsync(record.TransferId, record.Side, record.State, record.UpdatedAtUtc, token);
    FollowOwnerRecord(record);
}

// Brings the live tracker in line with a row that was just saved. It matches on transfer id and
// member, as a row holds no session id that is compared here, and stops at the first match.
void HubProjectRuntime::FollowOwnerRecord(const HubTransferSessionRecord& record) {
    {
        std::lock_guard lock(m_monitorMutex);
        for (auto& [sessionId, transfer] : m_ownerTransfers) {
            if (transfer->Current.TransferId != record.TransferId || transfer->Current.MemberRef != record.MemberRef) {
                continue;
            }
            const auto& payload = record.Payload;
            std::vector<std::string> names;
            // The stored names win; without them the relative paths of the sources are used, with
            // an empty string for a source that has none.
            if (payload.ItemNames && !payload.ItemNames->empty()) {
                names = *payload.ItemNames;
            } else if (payload.OwnerSources) {
                for (const auto& source : *payload.OwnerSources) names.push_back(source.RelativePath.value_or(""));
            }
            if (names.size() > kMaxItemNames) names.resize(kMaxItemNames);
            transfer->ItemNames = names;
            auto nodes = std::make_shared<std::vector<HubTransferNodeRef>>();
            if (payload.OwnerSources) {
                for (const auto& source : *payload.OwnerSources) {
                    // Sources without a node id add no reference, so this list can be shorter than
                    // the list of names.
                    if (source.HubNodeId) nodes->push_back(HubTransferNodeRef{*source.HubNodeId, source.HubRelativePath});
                }
            }
            if (payload.DestinationNode) nodes->push_back(*payload.DestinationNode);
            auto info = transfer->Current;
            info.TotalBytes = record.TotalBytes;
            info.FileCount = record.FileCount;
            // Live progress can be ahead of the row. With 4,000 bytes saved and 9,000 already
            // reported, the monitor stays at 9,000 and does not jump back.
            info.BytesTransferred = std::max(record.BytesTransferred, info.BytesTransferred);
            if (payload.ItemNames && !payload.ItemNames->empty()) {
                std::string joined;
                // The summary shows at most three names, so a, b, c, d becomes "a, b, c". Without
                // names it falls back to the stored summary, and then to a general label.
                for (std::size_t i = 0; i < payload.ItemNames->size() && i < 3; ++i) {
                    if (i > 0) joined += ", ";
                    joined += (*payload.ItemNames)[i];
                }
                info.Summary = joined;
            } else if (!IsBlank(payload.Summary)) {
                info.Summary = payload.Summary;
            } else {
                info.Summary = std::string(hub_monitoring_text::ProjectFiles);
            }
            info.VirtualPath = payload.DestinationDisplay;
            info.Nodes = std::move(nodes);
            transfer->Current = std::move(info);
            // A row saved as Transferring can advance the machine before the peer's own event
            // does. Trying Approved first mirrors UpdateOwnerPeerState, and CanFire lets whichever
            // comes second pass without effect.
            if (record.State == HubTransferLifecycle::Transferring) {
                auto& machine = transfer->Machine;
                if (machine.CanFire(HubTransferItemTrigger::Approved)) {
                    machine.TryFire(HubTransferItemTrigger::Approved);
                } else if (machine.CanFire(HubTransferItemTrigger::DataStarted)) {
                    machine.TryFire(HubTransferItemTrigger::DataStarted);
                }
            }
            break;
        }
    }
    // Raised even when no tracker matched, because the stored row has changed either way.
    m_pendingChanged.Raise();
    RaiseMonitoring();
}

// Removes a row, but for an owner row with a recorded outcome hands the row and its entry to the
// activity store together. If that fails, the row is kept with the outcome inside it, so the
// result is not lost with the row.
boost::asio::awaitable<void> HubProjectRuntime::DeleteOwnerRecordAsync(Guid transferId, HubTransferSide side,
                                                                       CancellationToken token) {
    auto self = shared_from_this();
    // Waits for the activity passes queued so far, so this method does not write the outcome while
    // one of them is still working on it.
    co_await FlushMonitoringAsync().WaitAsync();
    std::optional<HubActivityEntry> completion;
    std::optional<std::string> memberRef;
    std::optional<FileTransferStatus> outcome;
    {
        std::lock_guard lock(m_monitorMutex);
        for (const auto& [sessionId, transfer] : m_ownerTransfers) {
            if (transfer->Current.TransferId == transferId) {
                // Copied out under the lock because the tracker may be removed from the map while
                // the store calls below are suspended.
                completion = transfer->CompletionEntry;
                memberRef = transfer->Current.MemberRef;
                outcome = transfer->RecordedOutcome;
                break;
            }
        }
    }
    // Without a recorded entry there is nothing to preserve. That includes outcomes the activity
    // policy chose not to record, because those leave CompletionEntry empty.
    if (!completion || side != HubTransferSide::Owner) {
        co_await m_store->DeleteAsync(transferId, side, token);
        m_pendingChanged.Raise();
        co_return;
    }
    const auto row = co_await m_store->GetAsync(transferId, side, token);
    // A row that is gone, or that belongs to another project or member, is left as it is: the id
    // alone does not prove that it is this tracker's row.
    if (!row || row->ProjectRef != ProjectRef() || row->MemberRef != memberRef) {
        co_return;
    }
    bool finished = false;
    std::exception_ptr failure;
    try {
        HubActivityStore activity(m_deps.Projects->ConnectionString(), m_deps.Clock);
        finished = co_await activity.FinishOwnerAsync(*row, *completion);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the recovery below has to await the store.
        failure = std::current_exception();
    }
    if (!failure) {
        // Listeners are told when the store reports that it finished the row; a false result ends
        // quietly.
        if (finished) {
            m_activityChanged.Raise();
            m_pendingChanged.Raise();
        }
        co_return;
    }
    {
        std::lock_guard lock(m_monitorMutex);
        m_historyError = "Could not save Activity. Completed transfers are kept for recovery.";
    }
    spdlog::warn("{} Retaining the outcome of finished transfer {}.\n{}", kActivityTag, transferId.ToString(),
                 DescribeException(failure));
    auto kept = *row;
    // The kept row gets a finished state: Completed for a completed outcome, CancelledByUser for
    // any other.
    kept.State = outcome == FileTransferStatus::Completed ? HubTransferLifecycle::Completed
                                                          : HubTransferLifecycle::CancelledByUser;
    kept.CompletedAtUtc = UtcNow();
    kept.UpdatedAtUtc = *kept.CompletedAtUtc;
    kept.Payload.CompletionActivity = *completion;
    // This write is outside the try block, so if it fails too the exception reaches the caller. It
    // is also not given the caller's token.
    co_await m_store->UpsertAsync(std::move(kept));
    RaiseMonitoring();
    m_pendingChanged.Raise();
}

// ---- the outcome

void HubProjectRuntime::FinishOwnerOutcome(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                           FileTransferStatus status, std::optional<std::string> detail) {
    std::optional<HubTransferActionKind> action;
    int stopRequestedBy = 0;
    std::shared_ptr<QuicPeer> peer;
    {
        std::lock_guard lock(session->SyncRoot());
        action = session->RequestedTransferAction;
        stopRequestedBy = session->StopRequestedBy;
        peer = session->Transport ? session->Transport->Peer() : nullptr;
    }
    FinishOwnerOutcomeFor(*session, transferId, status, std::move(detail), action, stopRequestedBy, peer);
}

// Records the one outcome of an attempt and builds its activity entry. The first call wins, so
// callers may report a general result, such as Deferred at teardown, without overwriting a more
// exact one.
void HubProjectRuntime::FinishOwnerOutcomeFor(const HubHostSession& session, Guid transferId,
                                              FileTransferStatus status, std::optional<std::string> detail,
                                              std::optional<HubTransferActionKind> action, int stopRequestedBy,
                                              const std::shared_ptr<QuicPeer>& peer) {
    std::optional<HubActivityEntry> queued;
    {
        std::lock_guard lock(m_monitorMutex);
        const auto found = m_ownerTransfers.find(session.SessionId());
        if (found == m_ownerTransfers.end() || found->second->Current.TransferId != transferId ||
            found->second->RecordedOutcome) {
            return;
        }
        auto& transfer = *found->second;
        // Set before the policy check, so an outcome that is not worth an entry still counts as
        // recorded and blocks later calls.
        transfer.RecordedOutcome = status;
        // The flag only ever goes up here: a transfer already marked as published stays so even if
        // the outcome is not Completed.
        transfer.Published = transfer.Published || status == FileTransferStatus::Completed;
        const auto& info = transfer.Current;
        const ReceivePolicyNotice* notice = transfer.LastNotice ? &*transfer.LastNotice : nullptr;
        if (!HubActivityPolicy::ShouldRecordTransferOutcome(status, notice, info.FileCount)) {
            return;
        }
        const bool completed = status == FileTransferStatus::Completed;
        const bool stopped = status == FileTransferStatus::Deferred || status == FileTransferStatus::Cancelled;
        std::string summary;
        if (completed) {
            summary = info.Direction == HubTransferDirection::Upload ? "Upload completed" : "Download completed";
        } else if (status == FileTransferStatus::Cancelled && action == HubTransferActionKind::Cancel) {
            summary = "Transfer removed";
        } else if (stopped && action == HubTransferActionKind::Defer) {
            summary = stopRequestedBy == 1 ? "Transfer stopped by creator; available to resume"
                                           : "Transfer stopped by client; available to resume";
        } else if (stopped) {
            summary = "Transfer interrupted; available to resume";
        } else if (IsRejection(status)) {
            summary = TransferStatusMessages::RejectionTitle(status);
        } else {
            summary = "Transfer failed";
        }
        // A stop and an unwanted transfer are ordinary user choices and stay Information. Other
        // rejections and failures are errors.
        auto severity = completed ? HubActivitySeverity::Success
                        : (stopped || status == FileTransferStatus::RejectedUnwanted) ? HubActivitySeverity::Information
                                                                                      : HubActivitySeverity::Error;
        if (completed) {
            // A success with skipped items is lowered to a warning, for example "Upload completed
            // with 2 skipped item(s)", and the notice's detail replaces the one passed in.
            if (notice && notice->Kind == ReceivePolicyNoticeKind::Skipped) {
                summary += " with " + std::to_string(notice->Items.size()) + " skipped item(s)";
                detail = notice->Detail;
                severity = HubActivitySeverity::Warning;
            }
            if (transfer.WebhookNote) {
                summary += " \u2014 " + *transfer.WebhookNote;
                severity = HubActivitySeverity::Warning;
            }
        }
        // Only failures and rejections without a detail get a generated one; stops are explained
        // by their summary. The peer may be null, in which case the status alone has to supply the
        // text.
        if (!completed && !stopped && IsBlank(detail)) {
            detail = TransferStatusMessages::ForFailure(status, peer ? peer->LastTransferFailureDetail() : std::nullopt);
        }
        // A completed transfer counts its full size even if the last report lagged: with 5,000
        // total and 4,800 reported it records 5,000. Anything else records what was actually
        // reported.
        const std::int64_t bytes = completed ? info.TotalBytes : info.BytesTransferred;
        double seconds = 0;
        if (transfer.LastProgress && transfer.LastProgress->Elapsed) {
            seconds = std::chrono::duration<double>(*transfer.LastProgress->Elapsed).count();
        } else {
            // With no measured time, for instance when the transfer ended before any progress, the
            // span since the start is used, converted from ticks to seconds.
            seconds = static_cast<double>(UtcNow().UtcTicks() - info.StartedAtUtc.UtcTicks()) / kTicksPerSecond;
        }
        const std::optional<double> average =
            transfer.LastProgress ? transfer.LastProgress->AverageSpeedBytesPerSecond : std::nullopt;
        const std::string statistics = OutcomeStatistics(bytes, seconds, average);
        std::optional<std::string> entryDetail;
        // Statistics go on the line after the detail. A completed transfer without a detail keeps
        // the text empty, since its numbers are still stored in the entry's own fields below.
        if (!IsBlank(detail)) {
            entryDetail = *detail + "\n" + statistics;
        } else if (!completed) {
            entryDetail = statistics;
        }
        // The fixed key part gives each attempt one outcome key, unlike the numbered pause and
        // storage keys.
        auto entry = BuildActivity(transfer, "outcome", HubActivityCategory::Transfer, severity, std::move(summary),
                                   std::move(entryDetail), std::nullopt);
        if (completed) {
            entry.Kind = HubActivityKind::TransferCompleted;
        } else if (IsRejection(status)) {
            entry.Kind = HubActivityKind::TransferBlocked;
        } else if (stopped) {
            entry.Kind = HubActivityKind::TransferStopped;
        } else {
            entry.Kind = HubActivityKind::TransferFailed;
        }
        entry.BytesTransferred = bytes;
        entry.FileCount = info.FileCount;
        entry.DurationSeconds = seconds;
        if (average && std::isfinite(*average)) entry.AverageSpeedBytesPerSecond = average;
        entry.ItemNames = TextList(transfer.ItemNames);
        if (notice && (notice->Kind == ReceivePolicyNoticeKind::Skipped ||
                       notice->Kind == ReceivePolicyNoticeKind::Blocked)) {
            entry.SkippedPaths = TextList(notice->Paths);
        }
        if (notice) {
            entry.ConflictPaths = TextList(notice->ConflictPaths);
            entry.ReceivePolicyNoticeStage = notice->Stage;
        }
        // A copy stays on the tracker because DeleteOwnerRecordAsync stores it with the row and
        // SaveUnfinishedOwnerAsync takes its detail as the row's error text.
        transfer.CompletionEntry = entry;
        queued = std::move(entry);
    }
    QueueActivity(std::move(*queued));
}

// ---- the end of a transfer

void HubProjectRuntime::EndMonitoredTransfer(const std::shared_ptr<HubHostSession>& session, Guid transferId) {
    std::shared_ptr<QuicPeer> peer;
    std::optional<Guid> actionId;
    Guid acknowledgedId = transferId;
    std::optional<HubTransferDirection> direction;
    {
        std::lock_guard sessionLock(session->SyncRoot());
        // A late call for a transfer that is no longer the active one stops here, so it cannot
        // remove the tracker of a newer transfer.
        if (session->ActiveTransferId != transferId) {
            return;
        }
        peer = session->Transport ? session->Transport->Peer() : nullptr;
        // Deferred is a fallback for a transfer that ended without a result; if an outcome was
        // recorded earlier, this call changes nothing.
        FinishOwnerOutcomeFor(*session, transferId, FileTransferStatus::Deferred, std::nullopt,
                              session->RequestedTransferAction, session->StopRequestedBy, peer);
        std::shared_ptr<OwnerTransfer> transfer;
        OwnerTransfer::PeerHandlers handlers;
        {
            std::lock_guard lock(m_monitorMutex);
            const auto found = m_ownerTransfers.find(session->SessionId());
            if (found != m_ownerTransfers.end()) {
                transfer = found->second;
                // Moves the registrations out under the lock and leaves empty ones behind, so they
                // can be removed from the peer afterwards without holding m_monitorMutex.
                handlers = std::exchange(transfer->Handlers, OwnerTransfer::PeerHandlers{});
            }
        }
        if (peer) {
            peer->SetValidateReceivePathsAsync({});
            if (handlers.TransferState) peer->OnTransferStateChanged.Remove(handlers.TransferState);
            if (handlers.Initiation) peer->OnTransferInitiationStateChanged.Remove(handlers.Initiation);
            if (handlers.Storage) peer->OnStorageStateChanged.Remove(handlers.Storage);
            if (handlers.Finalizing) peer->OnFinalizing.Remove(handlers.Finalizing);
            if (handlers.Approval) peer->OnReceiveApprovalStateChanged.Remove(handlers.Approval);
            if (handlers.Notice) peer->OnReceivePolicyNotice.Remove(handlers.Notice);
            peer->SetProgressReporter({});
        }
        {
            std::lock_guard lock(m_monitorMutex);
            if (transfer && OwnsTracker(*session, transfer)) {
                m_ownerTransfers.erase(session->SessionId());
            }
        }
        if (peer) {
            // Comes after the handlers are detached, so the reset's state changes are not taken
            // for progress of the transfer that just ended.
            peer->ResetTransferState();
        }
        // The stop request and the direction are copied before EndTransferLocked, because they
        // belong to the transfer that call ends and are needed after the lock is released.
        actionId = session->PendingStopActionId;
        acknowledgedId = session->RequestedTransferId.value_or(transferId);
        direction = session->TransferDirection;
        session->EndTransferLocked(transferId);
    }
    // Just a stop that carried an action id is answered. The message is spawned after the peer was
    // reset and the session's transfer ended, so the member does not hear "ready to resume" while
    // this side is still busy.
    if (actionId && direction && peer) {
        Spawn(m_deps.Executor, SafeSendAsync(SendStopAcknowledgementAsync(peer, acknowledgedId, *direction, actionId)),
              "Hub stop acknowledgement");
    }
    m_pendingChanged.Raise();
    RaiseMonitoring();
}

boost::asio::awaitable<void> HubProjectRuntime::SendStopAcknowledgementAsync(std::shared_ptr<QuicPeer> peer,
                                                                             Guid transferId,
                                                                             HubTransferDirection direction,
                                                                             std::optional<Guid> actionId) {
    if (!peer) co_return;
    HubTransferState state;
    state.TransferId = transferId;
    state.Direction = direction;
    state.ActionId = actionId;
    state.State = HubTransferLifecycle::ReadyToResume;
    state.ErrorCode = std::string(HubTransferCodes::DeferredByClient);
    state.SupportsStopAcknowledgement = true;
    // A connection that closes during a stop is normal, so these three failures are logged at
    // debug level. Other exceptions pass on to the caller.
    try {
        co_await peer->SendHubControlMessageAsync(FormatHubControlMessage(state)).WaitAsync();
    } catch (const IOException&) {
        spdlog::debug("{} Could not acknowledge the stopped transfer.", kMonitoringTag);
    } catch (const InvalidOperationException&) {
        spdlog::debug("{} Could not acknowledge the stopped transfer.", kMonitoringTag);
    } catch (const OperationCanceledException&) {
        spdlog::debug("{} Could not acknowledge the stopped transfer.", kMonitoringTag);
    }
}

// Gives the reason stored in a resumable row. Without a Defer request the text is "Interrupted",
// which also covers a lost connection.
std::string HubProjectRuntime::OwnerStopDetail(const HubHostSession& session) {
    std::lock_guard lock(session.SyncRoot());
    if (session.RequestedTransferAction != HubTransferActionKind::Defer) return "Interrupted";
    return session.StopRequestedBy == 1 ? "Stopped by creator" : "Stopped by client";
}

// Turns a row left in progress into one that is resumable or failed. It must run before
// EndMonitoredTransfer removes the tracker, since without a tracker it returns at once.
boost::asio::awaitable<void> HubProjectRuntime::SaveUnfinishedOwnerAsync(std::shared_ptr<HubHostSession> session,
                                                                         Guid transferId) {
    auto self = shared_from_this();
    try {
        if (!FindOwnerTransfer(session, transferId) || IsOwnerTransferPublished(session, transferId)) {
            co_return;
        }
        const auto row = co_await m_store->GetAsync(transferId, HubTransferSide::Owner);
        Guid memberId;
        std::optional<HubTransferDirection> direction;
        std::optional<std::string> batchId;
        {
            // Read after the store call, so the row is compared with what the session is doing now
            // and not with what it did before the suspension.
            std::lock_guard lock(session->SyncRoot());
            memberId = session->MemberId;
            direction = session->TransferDirection;
            batchId = session->BatchId;
        }
        // The row is rewritten only if project, member, direction and batch all match and no other
        // session is running the transfer. Otherwise this could mark somebody else's live transfer
        // as stopped.
        if (!row || row->ProjectRef != ProjectRef() || row->MemberRef != memberId.ToString() || !direction ||
            *direction != row->Direction || row->BatchId != batchId || IsTransferActiveElsewhere(session, transferId)) {
            co_return;
        }
        // A row that already has a final or resumable state is left alone. The published flag is
        // tested a second time because it may have been set while the row was being read.
        if (row->IsTerminal() || row->State == HubTransferLifecycle::Failed ||
            row->State == HubTransferLifecycle::ReadyToResume || IsOwnerTransferPublished(session, transferId)) {
            co_return;
        }
        // Makes sure an outcome exists before it is read back below. If one was recorded earlier
        // it is kept, so the row follows that result and not necessarily Deferred.
        FinishOwnerOutcome(session, transferId, FileTransferStatus::Deferred, std::nullopt);
        std::optional<FileTransferStatus> outcome;
        std::int64_t liveBytes = 0;
        std::optional<std::string> completionDetail;
        if (const auto transfer = FindOwnerTransfer(session, transferId)) {
            std::lock_guard lock(m_monitorMutex);
            outcome = transfer->RecordedOutcome;
            liveBytes = transfer->Current.BytesTransferred;
            if (transfer->CompletionEntry) completionDetail = transfer->CompletionEntry->Detail;
        }
        // A cancelled or deferred attempt can be continued, so it is saved without an error code.
        // A recorded failure is instead saved as Failed with "transfer_failed" and the detail of
        // its activity entry.
        const bool resumable = outcome == FileTransferStatus::Cancelled || outcome == FileTransferStatus::Deferred;
        auto saved = *row;
        saved.State = resumable ? HubTransferLifecycle::ReadyToResume : HubTransferLifecycle::Failed;
        // Takes the higher of the saved and live counts, so a row at 2,000 bytes with 3,500
        // reported is saved at 3,500.
        saved.BytesTransferred = std::max(row->BytesTransferred, liveBytes);
        saved.ErrorCode = resumable ? std::nullopt : std::optional<std::string>("transfer_failed");
        saved.ErrorDetail = resumable ? std::optional<std::string>(OwnerStopDetail(*session)) : completionDetail;
        saved.UpdatedAtUtc = UtcNow();
        co_await UpsertOwnerRecordAsync(std::move(saved));
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on, while other standard exceptions are logged and end
        // here, so a failed save does not stop the caller's cleanup.
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not save interrupted transfer {}.\n{}", kActivityTag, transferId.ToString(),
                     DescribeException(e));
    }
}

std::vector<HubServerTransferInfo> HubProjectRuntime::ActiveTransfers() const {
    std::vector<HubServerTransferInfo> active;
    {
        std::lock_guard lock(m_monitorMutex);
        for (const auto& [sessionId, transfer] : m_ownerTransfers) {
            // The filter reads the machine, not Current.State, so a transfer that has finished but
            // not yet been torn down already disappears from the list.
            const auto state = transfer->Machine.State();
            using S = HubTransferItemState;
            if (state == S::Completed || state == S::CancelledByUser || state == S::CancelledByOwner ||
                state == S::Failed || state == S::ReadyToResume) {
                continue;
            }
            auto copy = transfer->Current;
            copy.State = state;
            active.push_back(std::move(copy));
        }
    }
    // Oldest first, so rows keep their place as figures change. The stable sort leaves transfers
    // with the same start time in map order.
    std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
        return a.StartedAtUtc.UtcTicks() < b.StartedAtUtc.UtcTicks();
    });
    return active;
}

// ---- activity

HubActivityEntry HubProjectRuntime::BuildActivity(const OwnerTransfer& ownerTransfer, std::string_view keyPart,
                                                  HubActivityCategory category, HubActivitySeverity severity,
                                                  std::string summary, std::optional<std::string> detail,
                                                  std::optional<std::string> markdown) const {
    const auto& info = ownerTransfer.Current;
    auto entry = HubActivityEntry::Create(
        m_projectId.ToString() + "/" + info.AttemptId.ToString() + "/" + std::string(keyPart), m_projectId,
        std::move(summary));
    entry.OccurredAtUtc = UtcNow();
    entry.ProjectName = Name();
    entry.TransferId = info.TransferId;
    entry.AttemptId = info.AttemptId;
    entry.MemberRef = info.MemberRef;
    entry.ClientName = info.ClientName;
    entry.Direction = info.Direction;
    entry.Category = category;
    entry.Severity = severity;
    // Detail and Markdown can carry text from errors or webhooks, so both go through Sanitize
    // before they are stored.
    entry.Detail = HubDiagnosticText::Sanitize(detail);
    entry.Markdown = HubDiagnosticText::Sanitize(markdown);
    entry.VirtualPath = info.VirtualPath;
    entry.ItemSummary = info.Summary;
    return entry;
}

// Takes m_monitorMutex, which is why the methods above build their entry under that lock and call
// this after leaving the block.
void HubProjectRuntime::QueueActivity(HubActivityEntry entry) {
    std::lock_guard lock(m_monitorMutex);
    QueueActivityLocked(std::move(entry));
}

// Stores the entry as pending and adds one more pass to the end of the chain. Each pass waits for
// the one before it, so entries are not written by two passes at once.
void HubProjectRuntime::QueueActivityLocked(HubActivityEntry entry) {
    const std::string key = entry.EventKey.value_or("");
    // An entry with the same key that is still waiting is replaced, so several quick relay updates
    // can end in one write with the latest report.
    m_pendingActivity.insert_or_assign(key, std::move(entry));
    // The runtime and the previous task are parameters, not captures: they are copied into the
    // coroutine frame, while captures would vanish with this local lambda.
    auto pass = [](std::shared_ptr<HubProjectRuntime> self, Task<void> previous) -> boost::asio::awaitable<void> {
        // A spawn may start inline on a worker thread, here under the monitor lock: leave it first.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await self->PersistActivityAfterAsync(std::move(previous));
    };
    // The new task becomes the end of the chain, which is what FlushMonitoringAsync hands out.
    m_activityChain = SpawnTask(m_deps.Executor, pass(shared_from_this(), m_activityChain), "Hub activity pass");
}

// Waits for the previous pass, then writes what is pending at that moment. If three entries are
// queued quickly, the first pass may write all three and the other two find nothing to do.
boost::asio::awaitable<void> HubProjectRuntime::PersistActivityAfterAsync(Task<void> previous) {
    if (previous.IsValid()) {
        try {
            co_await previous.WaitAsync();
        } catch (...) {
            // A pass reports its own failures.
        }
    }
    std::vector<HubActivityEntry> entries;
    {
        std::lock_guard lock(m_monitorMutex);
        // Copied so the store can be awaited without the lock. The entries stay in the map until
        // they are written, so a failure leaves them pending.
        for (const auto& [key, entry] : m_pendingActivity) entries.push_back(entry);
    }
    if (entries.empty()) co_return;
    HubActivityStore store(m_deps.Projects->ConnectionString(), m_deps.Clock);
    for (const auto& entry : entries) {
        std::exception_ptr failure;
        try {
            // Entries with a relay report take a separate call, since the same key is saved again
            // each time the report changes.
            if (entry.RelayDiagnostics) {
                co_await store.SaveRelayDiagnosticsAsync(entry);
            } else {
                co_await store.AppendAsync(entry);
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            spdlog::warn("{} Could not save operational history for project {}.\n{}", kActivityTag,
                         m_projectId.ToString(), DescribeException(failure));
            {
                std::lock_guard lock(m_monitorMutex);
                m_historyError = "Could not save Activity. Your transfers continue running.";
            }
            RaiseMonitoring();
            // Stops at the first failure and leaves this entry and the rest pending. There is no
            // timer; the next queued entry starts the pass that tries them again.
            co_return;
        }
        {
            std::lock_guard lock(m_monitorMutex);
            const auto found = m_pendingActivity.find(entry.EventKey.value_or(""));
            // Erased only if it still equals what was written. A newer version queued under the
            // same key during the write stays, and the pass chained when it was queued will save
            // it.
            if (found != m_pendingActivity.end() && found->second == entry) {
                m_pendingActivity.erase(found);
            }
            // One successful write clears the message, so HistoryError reports the current
            // condition and not an old one.
            m_historyError.reset();
        }
        m_activityChanged.Raise();
    }
}

// Returns the end of the chain, which covers the passes queued before this call but none queued
// later. Its completion does not prove that the entries were saved, because a pass that fails to
// write also ends normally.
Task<void> HubProjectRuntime::FlushMonitoringAsync() const {
    std::lock_guard lock(m_monitorMutex);
    if (m_activityChain.IsValid()) return m_activityChain;
    // With no pass queued yet, callers still get a valid, already finished task and can await it
    // without a check.
    TaskCompletionSource<void> done("no activity pass");
    done.TrySetResult();
    return done.GetTask();
}

std::optional<std::string> HubProjectRuntime::HistoryError() const {
    std::lock_guard lock(m_monitorMutex);
    return m_historyError;
}

// The key contains the run and the session, so repeats for one session within a run share an
// entry, while a new run creates another.
void HubProjectRuntime::RecordPortFallback(const std::shared_ptr<HubHostSession>& session, std::string message) {
    auto entry = HubActivityEntry::Create("hosting/" + m_projectId.ToString() + "/" + m_runId.ToString() +
                                              "/port-fallback/" + session->SessionId(),
                                          m_projectId, "Using an automatic UDP port");
    entry.OccurredAtUtc = UtcNow();
    entry.ProjectName = Name();
    {
        std::lock_guard lock(session->SyncRoot());
        entry.MemberRef = session->MemberId.ToString();
    }
    const std::string email = session->RemoteEmail();
    entry.ClientName = email.empty() ? std::string("Client") : email;
    entry.Category = HubActivityCategory::Hosting;
    entry.Severity = HubActivitySeverity::Warning;
    entry.Kind = HubActivityKind::PortFallback;
    entry.Detail = std::move(message);
    QueueActivity(std::move(entry));
}

// Holds no counter or time on purpose: each later report for the session must land on the same key
// to update its entry.
std::string HubProjectRuntime::RelayActivityEventKey(const HubHostSession& session) const {
    return "hosting/" + m_projectId.ToString() + "/" + m_runId.ToString() + "/relay/" + session.SessionId();
}

void HubProjectRuntime::RecordRelayConnection(const std::shared_ptr<HubHostSession>& session,
                                              const CancellationToken& token) {
    // SyncRoot stays held from the check until the diagnostics are started, so the transport and
    // the member id are read under the same lock as the client state.
    std::lock_guard lock(session->SyncRoot());
    if (session->ClientMachine.State() == HubOwnerClientState::Browsing && !token.IsCancellationRequested()) {
        StartRelayDiagnosticsLocked(session, token);
    }
}

// Queues the relay warning at once and then keeps it updated while the diagnostics run. The caller
// must hold SyncRoot. Without a peer the entry is still written, just without a report.
void HubProjectRuntime::StartRelayDiagnosticsLocked(const std::shared_ptr<HubHostSession>& session,
                                                    const CancellationToken& token) {
    const auto peer = session->Transport ? session->Transport->Peer() : nullptr;
    std::shared_ptr<RelayConnectionDiagnostics> diagnostics;
    if (peer) {
        std::weak_ptr<HubHostSession> weakSession = session;
        std::weak_ptr<QuicPeer> weakPeer = peer;
        // The slot's mirror, never SyncRoot: this is set up under it and may be asked from peer transitions.
        diagnostics = std::make_shared<RelayConnectionDiagnostics>(peer->Diagnostics(), [weakSession, weakPeer] {
            const auto current = weakSession.lock();
            const auto currentPeer = weakPeer.lock();
            if (!current || !currentPeer) return false;
            // Measuring is allowed only while no transfer occupies the session and the peer is
            // Idle or Completed, so diagnostics do not compete with a transfer for the connection.
            if (!current->IsTransferIdle()) return false;
            const auto state = currentPeer->State();
            return state == PeerState::Idle || state == PeerState::Completed;
        });
    }
    auto entry = HubActivityEntry::Create(RelayActivityEventKey(*session), m_projectId,
                                          "Client connected through a relay");
    entry.OccurredAtUtc = UtcNow();
    entry.ProjectName = Name();
    entry.MemberRef = session->MemberId.ToString();
    const std::string email = session->RemoteEmail();
    entry.ClientName = email.empty() ? std::string("Client") : email;
    entry.Category = HubActivityCategory::Hosting;
    entry.Severity = HubActivitySeverity::Warning;
    entry.Kind = HubActivityKind::RelayConnection;
    entry.Detail =
        "A direct connection could not be established. Transfers were routed through a relay and may be slower.";
    if (diagnostics) entry.RelayDiagnostics = diagnostics->Report();
    // Passes a copy, since the original serves as the template for the updates below.
    QueueActivity(entry);
    if (!diagnostics) return;
    std::weak_ptr<HubProjectRuntime> weakSelf = weak_from_this();
    // Attached before RunAsync is started, so no report is missed. Each one is put into a copy of
    // the first entry with the same key, which keeps the original time and text and changes only
    // the report.
    diagnostics->Changed.Add([weakSelf, entry](const RelayDiagnosticsReport& report) {
        if (const auto self = weakSelf.lock()) {
            auto updated = entry;
            updated.RelayDiagnostics = report;
            self->QueueActivity(std::move(updated));
        }
    });
    // The coroutine owns the diagnostics through its parameter, so they live as long as the run
    // does, even after this method has returned.
    auto run = [](std::shared_ptr<RelayConnectionDiagnostics> owned, CancellationToken cancel)
        -> boost::asio::awaitable<void> {
        // The spawn may start inline, here under SyncRoot: leave it first.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await owned->RunAsync(std::move(cancel));
    };
    session->RelayDiagnosticsTask = SpawnTask(m_deps.Executor, run(diagnostics, token), "Hub relay diagnostics");
}

// Adds a webhook entry to the running transfer and can leave a note for its outcome. It must be
// called before the outcome is recorded if the note is to appear in the summary, and a call for
// another transfer id is ignored.
void HubProjectRuntime::RecordOwnerWebhook(const std::shared_ptr<HubHostSession>& session, Guid transferId,
                                           std::string keyPart, HubActivitySeverity severity, std::string summary,
                                           std::optional<std::string> detail, std::optional<std::string> markdown,
                                           std::optional<std::string> note) {
    std::optional<HubActivityEntry> entry;
    {
        std::lock_guard lock(m_monitorMutex);
        const auto found = m_ownerTransfers.find(session->SessionId());
        if (found == m_ownerTransfers.end() || found->second->Current.TransferId != transferId) {
            return;
        }
        auto& transfer = *found->second;
        // A call without a note keeps the earlier one, while a new note replaces it. The outcome
        // appends it to a completed summary and lowers the severity to a warning.
        if (note) transfer.WebhookNote = std::move(note);
        entry = BuildActivity(transfer, keyPart, HubActivityCategory::Webhook, severity, std::move(summary),
                              std::move(detail), std::move(markdown));
        const std::string_view key = keyPart;
        // The kind is derived from the key, and this test comes first: "post-delivery-rejected"
        // counts as a failed delivery, not a rejection. A key ending in "partial" or "rejected" is
        // next, and any other counts as accepted.
        if (key.find("delivery") != std::string_view::npos || key.find("execution") != std::string_view::npos) {
            entry->Kind = HubActivityKind::WebhookDeliveryFailed;
        } else if (key.ends_with("partial")) {
            entry->Kind = HubActivityKind::WebhookPartiallyApproved;
        } else if (key.ends_with("rejected")) {
            entry->Kind = HubActivityKind::WebhookRejected;
        } else {
            entry->Kind = HubActivityKind::WebhookAccepted;
        }
        // Only the prefix "post" selects the later phase, so "post-accepted" is PostTransfer and
        // any other start, such as "pre-partial", is PreTransfer.
        entry->WebhookPhase =
            key.starts_with("post") ? HubActivityWebhookPhase::PostTransfer : HubActivityWebhookPhase::PreTransfer;
    }
    QueueActivity(std::move(*entry));
}

}  // namespace brevantix
