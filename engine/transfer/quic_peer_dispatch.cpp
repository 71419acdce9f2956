// QuicPeer: the dispatcher of the transfer vocabulary, offer intake and the ends of an attempt that the peer
// announces.
#include <spdlog/spdlog.h>

#include <chrono>

#include "engine/batch/transfer_exceptions.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/parse.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/time.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/transfer/hub_control_message_prefixes.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

using flow::IsBlank;

namespace {

// The longest test-ping text after its prefix that a hub session answers: room for a sequence number.
constexpr std::size_t kMaxHubPingPayload = 32;

// Turns the code of a "CANCELLED:" text into the status the attempt ends with. The match is exact
// and case-sensitive; an empty or unknown code ends as plain Cancelled, so a peer that sends a
// newer code still ends the attempt.
FileTransferStatus StatusForCancelCode(std::string_view code) {
    if (code == "OFFER_CANCELLED") return FileTransferStatus::CancelledOffer;
    if (code == "FILES_CHANGED") return FileTransferStatus::CancelledFilesChanged;
    if (code == "SENDER_FILE_LOCKED") return FileTransferStatus::CancelledSenderFileLocked;
    if (code == "RECEIVER_FILE_LOCKED") return FileTransferStatus::CancelledReceiverFileLocked;
    if (code == "HUB_DEFERRED") return FileTransferStatus::Deferred;
    return FileTransferStatus::Cancelled;
}

// None means that the code alone does not settle the status; ParseRejectedControlMessage then
// falls back on the recorded rejection. A code added here takes precedence over that record.
std::optional<FileTransferStatus> StatusForRejectCode(std::string_view code) {
    if (code == "ALREADY_SENDING") return FileTransferStatus::RejectedAlreadySending;
    if (code == "ALREADY_RECEIVING") return FileTransferStatus::RejectedAlreadyReceiving;
    if (code == "MALFORMED_MANIFEST") return FileTransferStatus::RejectedMalformed;
    if (code == "UNAUTHORIZED") return FileTransferStatus::RejectedUnauthorized;
    return std::nullopt;  // UNWANTED, the audit codes and anything else: the recorded rejection or Unwanted
}

}  // namespace

// Must stay in step with ParseCancelledControlMessage. Code FILES_CHANGED with detail "disk" gives
// "CANCELLED:FILES_CHANGED|ZGlzaw=="; the same detail without a code gives "CANCELLED:|ZGlzaw==";
// neither gives the bare "CANCELLED".
std::string QuicPeer::BuildCancelledControlMessage(const std::optional<std::string>& code,
                                                   const std::optional<std::string>& detail) {
    std::string text = IsBlank(code) ? std::string("CANCELLED") : "CANCELLED:" + *code;
    if (!IsBlank(detail)) {
        // Without a code the colon is still written: the reader looks for the detail only after "CANCELLED:",
        // so "CANCELLED|" + detail would lose it.
        if (IsBlank(code)) {
            text += ":";
        }
        text += '|';
        // Base64 keeps bars and line breaks of the free text out of the message, so the first bar
        // is the one that separates code and detail.
        text += Base64Encode(*detail);
    }
    return text;
}

// Never refuses a text: whatever cannot be read is left out, and the code survives a damaged
// detail. The bare "CANCELLED" has no payload, so it gives an empty code and no detail, which
// StatusForCancelCode maps to Cancelled.
std::pair<std::string, std::optional<std::string>> QuicPeer::ParseCancelledControlMessage(std::string_view message) {
    const std::string_view payload =
        message.size() >= 10 && message.starts_with("CANCELLED:") ? message.substr(10) : std::string_view();
    const auto bar = payload.find('|');
    std::string code(payload.substr(0, bar));
    // Covers both "CODE" and "CODE|": a missing bar and a bar with nothing after it both mean no
    // detail.
    if (bar == std::string_view::npos || bar + 1 == payload.size()) {
        return {std::move(code), std::nullopt};
    }
    const auto bytes = Base64DecodeStrict(payload.substr(bar + 1));
    if (!bytes) {
        return {std::move(code), std::nullopt};
    }
    // The bytes come from the peer and need not be valid UTF-8, hence the lenient decoding; a
    // result that is blank counts as no detail.
    std::string detail = DecodeUtf8Lenient(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (IsBlank(detail)) {
        return {std::move(code), std::nullopt};
    }
    return {std::move(code), std::move(detail)};
}

std::optional<FileTransferStatus> QuicPeer::LastReceiveRejection() const {
    return m_flow->m_receiver->LastRejection();
}

void QuicPeer::SetLastReceiveRejection(std::optional<FileTransferStatus> status) {
    m_flow->m_receiver->SetLastRejection(status);
}

std::optional<TransferFinalizationResult> QuicPeer::ReceivedFinalizationResult() const {
    return m_flow->m_receiver->FinalizationResult();
}

void QuicPeerFlow::SetAttemptResult(FileTransferStatus status) {
    if (auto attempt = m_peer.FileTransferCompleted()) {
        attempt->TrySetResult(status);
    }
}

// Ends an attempt that this side refuses. The result is set before the reset, while the attempt's
// completion source is still the current one. The refusal itself is not sent here: the caller
// queues its "REJECTED:" text first.
void QuicPeerFlow::LocalRejectionEnding(FileTransferStatus status) {
    SetAttemptResult(status);
    m_peer.OnTransferRejected.Raise(status);
    m_peer.FireIfPermitted(PeerTrigger::Reject);
    m_peer.ResetAfterFileTransferCompleted();
}

// The first matching branch takes the text, so the order matters where prefixes could overlap, and
// hub texts are claimed before all others. `checkGeneration` and `generation` are only passed on
// to the resume and READY handlers. Each handler is awaited, so this coroutine completes only
// after the handler has.
boost::asio::awaitable<void> QuicPeer::HandleControlMessageCoreAsync(std::string message, bool checkGeneration,
                                                                     std::uint64_t generation) {
    if (HubControlMessagePrefixes::Matches(message)) {
        if (IsHubPeer()) {
            OnHubControlMessage.Raise(message);
        } else {
            spdlog::warn("[Control] Ignoring Hub control message on a non-Hub peer.");
        }
    } else if (message.starts_with("TEST_PING:")) {
        // A hub member's ping is answered only while it carries no more than a sequence number would.
        if (!TestPingEnabled() && (!IsHubPeer() || message.size() - 10 <= kMaxHubPingPayload)) {
            co_await QueueControlMessage("TEST_PONG:" + message.substr(10)).WaitAsync();
        }
    } else if (message.starts_with("TEST_PONG:")) {
        if (TestPingEnabled()) {
            std::int64_t sentAt = 0;
            const auto sequence = ParseInt32(std::string_view(message).substr(10));
            // A PONG whose sequence is not a number, or for which no send time is recorded, is
            // ignored silently.
            if (sequence && m_flow->TryTakePing(*sequence, sentAt)) {
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                // Both times are monotonic nanoseconds, so wall clock changes do not distort the
                // result: a difference of 2,500,000 is logged as 2.5 ms.
                const double rtt = static_cast<double>(now - sentAt) / 1e6;
                spdlog::info("[TEST] PONG seq={} rtt={:.1f}ms utc={}", *sequence, rtt, FormatRoundTrip(UtcNowTicks()));
            }
        }
    } else if (message.size() >= 9 && message.starts_with("MARKDOWN:")) {
        if (auto text = PeerMarkdownMessage::TryDecode(message)) {
            OnMarkdownReceived.Raise(*text);
        } else {
            spdlog::warn("[Control] Ignoring malformed peer Markdown message.");
        }
    } else if (message.size() >= 8 && message.starts_with("WEBHOOK:")) {
        co_await m_flow->HandleWebhookNoticeAsync(message);
    } else if (message == "PAUSE") {
        co_await m_flow->HandleRemotePauseAsync();
    } else if (message == "PAUSE_RELEASE") {
        co_await m_flow->HandlePauseReleaseAsync();
    } else if (message.starts_with("CANCELLED")) {
        // The prefix is tested without its colon because a cancellation without code or detail is
        // the bare word.
        co_await m_flow->HandleCancelledAsync(std::move(message));
    } else if (message == "RESUME_REQUEST") {
        co_await m_flow->HandleResumeRequestAsync(checkGeneration, generation);
    } else if (message.starts_with("SENDER_SIG:")) {
        co_await m_flow->HandleSenderSignatureAsync(std::move(message));
    } else if (message == "READY" || (message.size() >= 6 && message.starts_with("READY:"))) {
        co_await m_flow->HandleReadyAsync(std::move(message), checkGeneration, generation);
    } else if (message.starts_with("RECEIVED_BATCH:")) {
        co_await m_flow->HandleReceivedBatchAsync(std::move(message));
    } else if (message.starts_with("AUDIT_CLOSURE:")) {
        m_flow->HandleAuditClosure(message);
    } else if (message.starts_with("BATCH_OFFER:")) {
        co_await m_flow->HandleBatchOfferAsync(std::move(message));
    } else if (message.starts_with("REJECTED:") || message == "REJECTED") {
        co_await m_flow->HandleRejectedAsync(std::move(message));
    }
    // Anything else is dropped without a log line.
}

// Calling this marks the session as a hub owner's, even with an empty function: the stored pointer
// is then set, and an empty function counts as an allowance of 0, which refuses every offer.
// Readers copy the pointer under the lock and call the function outside it, so a replacement does
// not destroy a function still in use.
void QuicPeer::SetHubOwnerReceiveLimits(BatchOfferAdmission admission) {
    auto shared = std::make_shared<const BatchOfferAdmission>(std::move(admission));
    std::lock_guard lock(m_flow->m_admissionMutex);
    m_flow->m_offerAdmission = std::move(shared);
}

// Chooses the size limit from the first bytes of a text. Only a session with an admission function
// has limits here; SIZE_MAX stands for no extra limit.
std::size_t QuicPeer::ControlTextLimit(std::string_view head) const {
    const auto admission = m_flow->OfferAdmission();
    if (!admission) {
        return SIZE_MAX;  // not a hub owner's session: the default limits
    }
    if (head.starts_with("BATCH_OFFER:")) {
        const std::size_t allowed = *admission ? (*admission)() : 0;
        // With an allowance of 0 the limit is still kMaxSmallControlText, so a short unasked offer
        // arrives whole and HandleBatchOfferAsync refuses it by its own check of the allowance.
        return std::max(allowed, kMaxSmallControlText);
    }
    // The kinds whose texts grow with a batch or a report keep the default limits.
    for (const std::string_view large : {"RECEIVED_BATCH:", "AUDIT_CLOSURE:", "SENDER_SIG:", "DIAGNOSTICS:",
                                         "RECEIVE_POLICY:", "STORAGE_STATE:", "MARKDOWN:", "WEBHOOK:"}) {
        if (head.starts_with(large)) {
            return SIZE_MAX;
        }
    }
    // A new kind of text that can grow large has to be added to the list above, or a hub owner's
    // session will cut it off at this limit.
    return kMaxSmallControlText;
}

boost::asio::awaitable<void> QuicPeerFlow::HandleOversizeControlMessageAsync(std::string head) {
    if (head.starts_with("BATCH_OFFER:")) {
        // The sender waits for an answer: it gets the refusal of an offer nobody asked for.
        const auto diagnosticsHold = co_await m_peer.SuspendDiagnosticsAsync();
        // The flag is needed because `head` holds only the first bytes, and its size could lie
        // within the allowance. The diagnostics hold lives until the refusal is done. The earlier
        // checks still apply, so a busy session answers with its own code instead.
        co_await HandleBatchOfferAsync(std::move(head), true);
    }
    // Every other kind is dropped.
}

// Works together with HandleReceivedBatchAsync: PostProcessing sets the hold, "RECEIVED_BATCH:OK"
// then leaves the attempt open, and the later PostAccepted or PostRejected finishes it here.
// Without a hold these two only raise the event.
boost::asio::awaitable<void> QuicPeerFlow::HandleWebhookNoticeAsync(const std::string& message) {
    const auto notice = PeerWebhookMessage::TryDecode(message);
    if (!notice) {
        spdlog::warn("[Control] Ignoring malformed peer webhook message.");
        co_return;
    }
    m_peer.OnWebhookStateReceived.Raise(*notice);
    if (notice->State == PeerWebhookState::PostProcessing) {
        m_peerPostWebhookHold.store(true);
        co_return;
    }
    if (m_peerPostWebhookHold.load() &&
        (notice->State == PeerWebhookState::PostAccepted || notice->State == PeerWebhookState::PostRejected)) {
        m_peerPostWebhookHold.store(false);
        // A rejected post also ends the attempt as Completed; handlers learn the webhook's own
        // outcome from the event raised above.
        SetAttemptResult(FileTransferStatus::Completed);
        m_peer.FireIfPermitted(PeerTrigger::Finish);
        m_peer.ResetAfterFileTransferCompleted();
    }
}

// The order matters: transfer operations are interrupted and drained before the state machine
// moves, so no loop of the old attempt runs on into the new state. Waiting for the receive policy
// handlers lets a notice sent just before the cancellation record its rejection first.
boost::asio::awaitable<void> QuicPeerFlow::HandleCancelledAsync(std::string message) {
    m_peer.InterruptTransferOperations(kAttemptEndAbortCode);
    m_peer.ResetFileStreamState();
    co_await m_peer.DrainTransferAsync();
    co_await WaitForReceivePolicyHandlersAsync();
    m_peer.FireIfPermitted(PeerTrigger::Cancel);
    auto [code, detail] = QuicPeer::ParseCancelledControlMessage(message);
    if (detail) {
        m_peer.SetLastTransferFailureDetail(detail);
    }
    const auto recorded = m_peer.LastReceiveRejection();
    // A recorded rejection is more precise than the peer's code and wins over it. Code
    // FILES_CHANGED gives CancelledFilesChanged only when nothing was recorded.
    SetAttemptResult(recorded ? *recorded : StatusForCancelCode(code));
    // Releases a HandleIncomingOfferDecisionAsync that still waits for the application, since no
    // answer is needed any more.
    m_peer.FileOfferDecisionTcs().TrySetResult(FileOfferDecision{});
    m_peer.ResetAfterFileTransferCompleted();
}

// Precedence is a code with its own status, then the recorded rejection, then RejectedUnwanted.
// With RejectedMalformed recorded, "REJECTED:UNAUTHORIZED" still gives RejectedUnauthorized, while
// "REJECTED:UNWANTED" gives RejectedMalformed.
FileTransferStatus QuicPeer::ParseRejectedControlMessage(std::string_view message,
                                                         std::optional<FileTransferStatus> recorded) {
    const std::string_view code = message.starts_with("REJECTED:") ? message.substr(9) : std::string_view("UNWANTED");
    if (const auto mapped = StatusForRejectCode(code)) {
        return *mapped;
    }
    return recorded ? *recorded : FileTransferStatus::RejectedUnwanted;
}

boost::asio::awaitable<void> QuicPeerFlow::HandleRejectedAsync(std::string message) {
    // A "rejected" notice sent before this refusal records the status reported here.
    co_await WaitForReceivePolicyHandlersAsync();
    m_peer.SetIsSending(false);
    const FileTransferStatus status = QuicPeer::ParseRejectedControlMessage(message, m_peer.LastReceiveRejection());
    // Taken before the reset so that the result reaches this attempt's source. It is set last:
    // whoever waits on it finds the session already reset and can start again.
    auto attempt = m_peer.FileTransferCompleted();
    m_peer.FireIfPermitted(PeerTrigger::Reject);
    m_peer.ResetAfterFileTransferCompleted();
    if (attempt) {
        attempt->TrySetResult(status);
    }
}

// The text is "RECEIVED_BATCH:" (15 characters), a status and optionally a bar with the receiver's
// signature. "OK|abc" gives the signature "abc"; "OK" and "OK|" give none.
boost::asio::awaitable<void> QuicPeerFlow::HandleReceivedBatchAsync(std::string message) {
    const std::string body = message.substr(15);
    const auto bar = body.find('|');
    const std::string status = body.substr(0, bar);
    std::optional<std::string> signature;
    if (bar != std::string::npos && bar + 1 < body.size()) {
        signature = body.substr(bar + 1);
    }
    if (status == "OK") {
        if (AuditOn() && m_peer.SenderMap()) {
            co_await CloseAuditOnSenderAsync(signature);
        }
        // Read after the audit step, which may suspend. While the hold is set, the final webhook
        // notice finishes the attempt in HandleWebhookNoticeAsync.
        if (!m_peerPostWebhookHold.load()) {
            SetAttemptResult(FileTransferStatus::Completed);
            m_peer.FireIfPermitted(PeerTrigger::Finish);
        }
    }
    if (!m_peerPostWebhookHold.load()) {
        m_peer.ResetAfterFileTransferCompleted();
    }
}

// Runs in three stages: refusals that leave a running attempt untouched, the start of a fresh
// attempt, then the checks of the offer itself. From the second stage on, each refusal must also
// end the attempt it started.
boost::asio::awaitable<void> QuicPeerFlow::HandleBatchOfferAsync(std::string message, bool oversize) {
    if (m_peer.IsHubPeer() && !m_peer.CanTransferFiles()) {
        co_await m_peer.QueueControlMessage("REJECTED:UNAUTHORIZED").WaitAsync();
        co_return;
    }
    if (m_peer.IsTransferInitiated()) {
        co_await m_peer.QueueControlMessage("REJECTED:ALREADY_RECEIVING").WaitAsync();
        co_return;
    }
    if (m_peer.IsSending()) {
        co_await m_peer.QueueControlMessage("REJECTED:ALREADY_SENDING").WaitAsync();
        co_return;
    }
    // Receiving a batch (Transferring or Paused) or no session: the machine has no rule for an offer. The sender
    // waits for an answer, and the running attempt stays untouched.
    if (!m_peer.CanFire(PeerTrigger::OfferReceived)) {
        co_await m_peer.QueueControlMessage("REJECTED:ALREADY_RECEIVING").WaitAsync();
        co_return;
    }
    // Everything below replaces per-attempt state, so it must stay behind the checks above;
    // otherwise a refused offer would wipe the attempt in progress.
    m_peer.Fire(PeerTrigger::OfferReceived);
    m_peer.OnTransferInitiationStateChanged.Raise();

    // A fresh attempt.
    m_peer.SetLastTransferFailureDetail(std::nullopt);
    m_peer.ClearLastReceivePolicyNotice();
    m_peer.SetLastSenderFailureDetail(std::nullopt);
    m_receiver->BeginOffer();
    m_peer.StorageRecovery().Reset();
    m_peer.BeginStorageOperations(false, 0);
    m_peer.SetFileTransferCompleted(TaskCompletionSource<FileTransferStatus>("file transfer completed"));
    // A hold left from an earlier attempt would keep this one open after its "RECEIVED_BATCH:OK".
    m_peerPostWebhookHold.store(false);
    m_peer.ResetReceivePolicy();

    // A hub owner reads an offer only when a pending upload asked for one of about this size; any other is
    // refused before its manifest is parsed.
    if (const auto admission = OfferAdmission()) {
        const std::size_t allowed = *admission ? (*admission)() : 0;
        // The size compared includes the "BATCH_OFFER:" prefix. With an allowance of 5000, a text
        // of 5000 bytes passes and one of 5001 is refused.
        if (oversize || allowed == 0 || message.size() > allowed) {
            spdlog::warn("[Control] Refused a batch offer of {} bytes: {}.", message.size(),
                         allowed == 0 ? "no upload asked for one" : "larger than the upload announced");
            try {
                // A cancelled send is swallowed so that the attempt is still reset and its result
                // set below.
                co_await m_peer.QueueControlMessage("REJECTED:UNWANTED").WaitAsync();
            } catch (const OperationCanceledException&) {
                // the session is ending
            }
            auto attempt = m_peer.FileTransferCompleted();
            m_peer.FireIfPermitted(PeerTrigger::Reject);
            m_peer.ResetAfterFileTransferCompleted();
            if (attempt) {
                attempt->TrySetResult(FileTransferStatus::RejectedUnwanted);
            }
            m_peer.OnBatchOfferRefused.Raise();
            co_return;
        }
    }

    // Split at the last two bars: bars inside file names of the manifest stay intact.
    const std::string payload = message.substr(12);
    const auto last = payload.rfind('|');
    // For "{...}|t1|d1" `last` is the bar before d1 and `previous` the one before t1. A bar at
    // position 0 is handled apart because `last - 1` would wrap around and search the whole
    // payload.
    const auto previous = last == std::string::npos || last == 0 ? std::string::npos : payload.rfind('|', last - 1);
    const std::string json = previous == std::string::npos ? payload : payload.substr(0, previous);
    std::optional<std::string> transferId;
    if (previous != std::string::npos) {
        // An empty field gives an empty string, not none: "{...}||" sets both ids to "".
        transferId = payload.substr(previous + 1, last - previous - 1);
    }
    std::optional<std::string> deterministicId;
    if (last != std::string::npos) {
        deterministicId = payload.substr(last + 1);
    }

    // Stays null when reading fails. The refusal is sent after the try block because co_await is
    // not allowed inside a catch handler.
    std::shared_ptr<const VirtualBatchMap> map;
    try {
        if (OfferAdmission()) {
            // A hub owner reads a member's manifest on the blocking pool: its workers go on serving every other
            // session meanwhile. (`json` lives in this frame until the read is done.)
            auto read = [&json] {
                return std::make_shared<const VirtualBatchMap>(ManifestIntake::DeserializeManifest(json));
            };
            map = co_await RunBlocking(std::move(read));
        } else {
            map = std::make_shared<const VirtualBatchMap>(ManifestIntake::DeserializeManifest(json));
        }
    } catch (const SecurityException& e) {
        LogException(spdlog::level::warn, "[Control] Manifest rejected due to security exception.", e);
    } catch (const std::exception& e) {
        // Not JSON, a missing member or a member of the wrong kind: refused the same way, the channel stays up.
        LogException(spdlog::level::warn, "[Control] Manifest rejected because it could not be read.", e);
    }
    if (!map) {
        co_await m_peer.QueueControlMessage("REJECTED:MALFORMED_MANIFEST").WaitAsync();
        LocalRejectionEnding(FileTransferStatus::RejectedMalformed);
        m_peer.OnBatchOfferRefused.Raise();
        co_return;
    }
    m_receiver->TakeOffer(map);
    // The ids are stored before the audit check, which ends the attempt itself when it answers
    // false; nothing more may be done here then.
    m_auditExchange->SetIds(transferId, deterministicId);
    m_peer.CaptureStorageScope();
    if (AuditOn() && !co_await CheckDeterministicIdAsync(deterministicId)) {
        co_return;
    }
    // Has to be in place before OnBatchOffered is raised, since a handler may decide at once.
    m_peer.SetFileOfferDecisionTcs(TaskCompletionSource<FileOfferDecision>("file offer decision"));
    std::int32_t fileCount = 0;
    // Markers of empty folders are not counted: three files and one marker give 3.
    for (const auto& file : map->Files) {
        if (!IsDirectoryMarkerPath(file.RelativePath)) {
            ++fileCount;
        }
    }
    m_peer.OnBatchOffered.Raise(BatchOfferedEvent{map->BatchId, fileCount, map->TotalVirtualBytes, json});
    // Spawned, not awaited: the decision may take long, and the control reader has to go on to
    // receive, for example, a "CANCELLED". KeepAlive holds the session until the coroutine ends.
    Spawn(m_peer.Executor(), KeepAlive(m_peer.shared_from_this(), HandleIncomingOfferDecisionAsync()),
          "[Control] offer decision");
}

}  // namespace brevantix
