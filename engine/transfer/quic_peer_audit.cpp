// QuicPeer: the audit exchange — the session's audit identity, the deterministic id check of an offer, the intent
// signatures of READY and "SENDER_SIG:", the wait for the sender's signature, the completed signatures of
// "RECEIVED_BATCH:OK|" and "AUDIT_CLOSURE:", the completion watchdog and the pending audit rows the steps leave.
#include <spdlog/spdlog.h>

#include <vector>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_audit_context.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

namespace {

// Completes `elapsed` once `delay` has let `duration` pass; a cancelled timer leaves it alone.
boost::asio::awaitable<void> RunAuditTimerAsync(QuicPeer::AuditDelayFunction delay,
                                                std::chrono::steady_clock::duration duration, CancellationToken token,
                                                TaskCompletionSource<bool> elapsed) {
    try {
        co_await delay(duration, token);
        // Reached only when the delay ran its full length. On a cancelled delay the exception
        // skips this line, so `elapsed` stays open, which is harmless because the waiter that
        // cancelled the timer has already stopped waiting on it.
        elapsed.TrySetResult(true);
    } catch (const OperationCanceledException&) {
    }
}

}  // namespace

// ===== Identity =====

void QuicPeer::ApplyAuditIdentity(AuditIdentity identity) {
    // Replaces the whole identity at once. The overload below instead lets AuditIdentity::Apply
    // work on the current value, so fields set earlier are at its disposal. The lambda moves out
    // of the parameter and is therefore good for a single call.
    m_flow->m_audit->UpdateIdentity([&](AuditIdentity& current) { current = std::move(identity); });
}

void QuicPeer::ApplyAuditIdentity(const PeerInfo& info, std::shared_ptr<AuditSigningKey> signingKey,
                                  std::optional<std::string> fallbackSessionId,
                                  std::optional<std::string> fallbackRemotePublicKey) {
    m_flow->m_audit->UpdateIdentity([&](AuditIdentity& current) {
        current.Apply(info, std::move(signingKey), std::move(fallbackSessionId), std::move(fallbackRemotePublicKey));
    });
}

void QuicPeer::ApplyHubAuditContext(const Guid& projectId, std::optional<std::int32_t> ownerId) {
    m_flow->m_audit->UpdateIdentity([&](AuditIdentity& current) { current.ApplyHubAuditContext(projectId, ownerId); });
}

// Returns a copy, so later updates do not reach the caller. Code that needs several fields that
// belong together, such as the envelope builders, takes one copy here; separate calls to the
// single-field getters could straddle an identity update.
AuditIdentity QuicPeer::GetAuditIdentity() const {
    return m_flow->m_audit->Identity();
}

// An unset session id comes back as an empty string, so the two cannot be told apart here. The
// envelopes and audit rows read the optional from the identity instead and keep the difference.
std::string QuicPeer::SessionId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.SessionId.value_or(""); });
}

void QuicPeer::SetSessionId(std::string id) {
    m_flow->m_audit->UpdateIdentity([&](AuditIdentity& current) { current.SessionId = std::move(id); });
}

bool QuicPeer::LocalAuditEnabled() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.LocalAuditEnabled; });
}

bool QuicPeer::RemoteAuditEnabled() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.RemoteAuditEnabled; });
}

std::optional<std::int32_t> QuicPeer::LocalUserId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.LocalUserId; });
}

std::optional<std::int32_t> QuicPeer::RemoteUserId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.RemoteUserId; });
}

std::optional<std::int32_t> QuicPeer::LocalWorkspaceId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.LocalWorkspaceId; });
}

std::optional<std::int32_t> QuicPeer::RemoteWorkspaceId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.RemoteWorkspaceId; });
}

std::optional<Guid> QuicPeer::HubProjectId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.HubProjectId; });
}

std::optional<std::int32_t> QuicPeer::HubProjectOwnerId() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.HubProjectOwnerId; });
}

std::optional<std::string> QuicPeer::RemotePublicKeyBase64() const {
    return m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.RemotePublicKeyBase64; });
}

// Copies the shared pointer out of the identity and signs after ReadIdentity has returned, so
// signing does not run inside the accessor and the key stays alive even if the identity is
// replaced meanwhile. The result can be empty, and callers must check it before they build a
// message from it.
std::optional<std::string> QuicPeer::SignCsv(std::string_view text) const {
    const std::shared_ptr<AuditSigningKey> key =
        m_flow->m_audit->ReadIdentity([](const AuditIdentity& identity) { return identity.SigningKey; });
    return AuditSigning::SignCsv(key.get(), text);
}

// Without a public key the answer is false before the signature is looked at, so callers cannot
// tell an unknown key from a wrong signature by the result alone.
bool QuicPeer::VerifyCsvSignature(std::string_view text, std::string_view signature,
                                  const std::optional<std::string>& publicKeyBase64) {
    return publicKeyBase64 && AuditSigning::VerifyCsvSignature(text, signature, *publicKeyBase64);
}

// ===== Rows, CSV files and time =====

void QuicPeer::SetAuditRowSink(std::function<void(const PendingAuditLog&)> sink) {
    // Affects rows started from now on. A row task fetches its writer when it is spawned and keeps
    // that copy until it ends.
    m_flow->m_audit->SetRowSink(std::move(sink));
}

std::function<void(const PendingAuditLog&)> QuicPeerFlow::AuditLogWriter() const {
    return m_audit->RowWriter();
}

// Replaces the wait used by the completion watchdog and the sender signature timer. Each takes its
// copy when it starts, so a timer already running keeps the old function, the watchdog through all
// its rounds.
void QuicPeer::SetAuditDelayFunction(AuditDelayFunction delay) {
    m_flow->m_audit->SetDelay(std::move(delay));
}

QuicPeer::AuditDelayFunction QuicPeerFlow::AuditDelay() const {
    return m_audit->Delay();
}

// Fire and forget: the caller goes on at once and learns of a failure only through the log. The
// task takes everything it needs by value and never touches the peer, so it needs no KeepAlive and
// the peer may reset or drop its maps while the row is still being written.
void QuicPeerFlow::StartAuditRowTask(PendingAuditLog row, NetworkManifest manifest, std::string recordedLine,
                                     std::string failureLine) {
    // The lambda captures nothing on purpose. A coroutine's frame keeps its parameters but not the
    // captures of the lambda it came from, and this lambda object is gone once the function
    // returns; captured values would dangle after the first suspension.
    auto task = [](std::function<void(const PendingAuditLog&)> writer, PendingAuditLog row, NetworkManifest manifest,
                   std::string recordedLine, std::string failureLine) -> boost::asio::awaitable<void> {
        try {
            // The file comes first because the row carries its path. If writing it throws, the
            // insert is skipped and `failureLine` is logged, so a row from this task never lacks
            // the path it was meant to point to.
            const ManifestCsvFile file = co_await ManifestCsvExporter::WriteCsvOnceToDiskAsync(manifest);
            row.CsvFilePath = file.Path;
            // The job owns what it writes: a session torn down meanwhile takes this frame with it.
            auto insert = [writer, row] { writer(row); };
            // The writer is a plain synchronous callback, so it goes to the blocking pool rather
            // than holding up the executor that also drives the peer.
            co_await RunBlocking(insert);
            spdlog::debug("{}", recordedLine);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, failureLine, e);
        }
    };
    Spawn(m_peer.Executor(),
          task(AuditLogWriter(), std::move(row), std::move(manifest), std::move(recordedLine), std::move(failureLine)),
          "[Audit] row writer");
}

// `resumeOffset` decides what happens to the path. Without a value the file is written and its
// path dropped; with one, even 0, the path is handed to the audit exchange, from where
// HandleSenderSignatureAsync puts it into the receiver's intent row.
void QuicPeerFlow::StartAuditCsvWrite(NetworkManifest manifest, std::optional<std::int64_t> resumeOffset) {
    auto write = [](QuicPeerFlow* self, NetworkManifest manifest, std::optional<std::int64_t> resumeOffset,
                    std::optional<std::string> transferId) -> boost::asio::awaitable<void> {
        try {
            const ManifestCsvFile file = co_await ManifestCsvExporter::WriteCsvOnceToDiskAsync(manifest);
            if (!resumeOffset) {
                spdlog::debug("[Audit] CSV written to disk for batch {}", manifest.BatchId);
                co_return;
            }
            // Only for the READY that asked for it: a later batch keeps its own path.
            self->m_auditExchange->RecordCsvPath(transferId, file.Path);
            spdlog::debug("[Audit] CSV written to disk for resume READY offset {}", *resumeOffset);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn,
                         resumeOffset
                             ? fmt::format("[Audit] Failed to write CSV for resume READY offset {}", *resumeOffset)
                             : fmt::format("[Audit] Failed to write CSV for batch {}", manifest.BatchId),
                         e);
        }
    };
    // The transfer id is read here, before the write starts, so the path stays tagged with the
    // transfer that asked for it even if the peer has moved on when the file is ready. The
    // coroutine uses a raw `self`, which is why the peer's shared pointer must be held until it
    // ends.
    Spawn(m_peer.Executor(),
          KeepAlive(m_peer.shared_from_this(), write(this, std::move(manifest), resumeOffset, m_peer.TransferId())),
          "[Audit] CSV writer");
}

// ===== Completion watchdog =====

void QuicPeer::ScheduleAuditResetFallback(std::string transferId) {
    // Cleans up on the receiving side when the closure never arrives. It is bound to one transfer
    // id and must not touch another transfer, so it compares ids after every wait.
    auto watchdog = [](QuicPeer* self, std::string id, AuditDelayFunction delay,
                       CancellationToken token) -> boost::asio::awaitable<void> {
        // Each round waits the full delay again, and a hold is only looked at when a round ends.
        // If the peer is paused at the first expiry and resumes halfway through the second round,
        // the reset comes at the end of that second round, two full delays after scheduling.
        for (;;) {
            try {
                co_await delay(AuditResetFallbackDelay, token);
            } catch (const OperationCanceledException&) {
                co_return;
            }
            // The usual quiet exit: the closure arrived and the peer was reset, or another
            // transfer has begun. In both cases the id no longer matches and there is nothing left
            // to clean up.
            if (self->TransferId() != id) {
                co_return;
            }
            const auto attempt = self->FileTransferCompleted();
            // Time does not count against a transfer whose storage is unavailable, which is
            // paused, or whose completion task is still open. Forcing the reset then would pull
            // the state from under work that has not finished. Having no completion attempt at all
            // does not hold the watchdog back.
            const bool held = self->StorageRecovery().State() != TransferStorageState::Available ||
                              self->State() == PeerState::Paused || (attempt && !attempt->GetTask().IsCompleted());
            if (!held) {
                break;
            }
        }
        if (self->TransferId() == id) {
            spdlog::warn("[Audit] Completion round-trip timed out for transfer {}; forcing cleanup.", id);
            // The pending flag is cleared before the reset, in the same order as in
            // HandleAuditClosure, so both ways of ending the exchange leave the same state.
            self->m_flow->m_auditExchange->SetClosurePending(false);
            self->ResetAfterFileTransferCompleted();
        }
    };
    // KeepAlive holds the peer for as long as the watchdog runs, since the coroutine works through
    // a raw pointer. The lifetime token is what cuts a wait short; without it the watchdog would
    // hold the peer for the rest of the delay.
    Spawn(Executor(),
          KeepAlive(shared_from_this(), watchdog(this, std::move(transferId), m_flow->AuditDelay(), LifetimeToken())),
          "[Audit] completion watchdog");
}

// ===== Offer and READY =====

boost::asio::awaitable<bool> QuicPeerFlow::CheckDeterministicIdAsync(const std::optional<std::string>& offered) {
    // Returns true only when the offered id equals the one computed here. Every other outcome has
    // already sent its rejection and ended the transfer locally, so a caller that gets false must
    // not answer the offer again.
    const std::string batchId = m_peer.OfferedBatchId().value_or("");
    std::string answer;
    try {
        if (!offered) {
            spdlog::warn("[Audit] Missing deterministic ID for batch {}. Transfer cancelled.", batchId);
            answer = "REJECTED:AUDIT_MISMATCH";
        } else {
            // The receiver derives the id with `false` where BuildSenderEnvelope passes `true`.
            // The flag tells the two ends apart, and both must arrive at the same string for the
            // same batch, so the two calls have to change together.
            const std::string expected = m_peer.GetAuditIdentity().DeterministicIdFor(batchId, false);
            if (expected == *offered) {
                spdlog::info("[Audit] Deterministic ID verified for batch {}", batchId);
                co_return true;
            }
            spdlog::warn("[Audit] Deterministic ID mismatch for batch {}. Transfer cancelled.", batchId);
            answer = "REJECTED:AUDIT_MISMATCH";
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to verify deterministic ID for batch {}", batchId), e);
        answer = "REJECTED:AUDIT_ERROR";
    }
    // The answer is sent here rather than where it is chosen because C++ forbids co_await inside a
    // catch handler. The local ending follows only after the queued message's task has completed,
    // so the rejection is not overtaken by the teardown.
    co_await m_peer.QueueControlMessage(answer).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

// The sender never receives this envelope, only its signature, and checks that against the
// envelope it builds itself. Every field must therefore come out the same on both sides. For a
// batch of 1000 bytes resumed at 400, both must hold TotalBytes 1000 and ByteOffset 400; one
// differing field makes the check fail.
AuditEnvelope QuicPeerFlow::BuildReceiverIntentEnvelope(const VirtualBatchMap& map, std::int64_t offset) {
    const AuditIdentity identity = m_peer.GetAuditIdentity();
    const auto [transferId, deterministicId] = m_auditExchange->Ids();
    const std::optional<std::string> batchId = m_receiver->OfferedBatchId();
    AuditEnvelope envelope;
    // Without a recorded transfer id a new one is made, and it exists only in the returned
    // envelope. The signing callers pass it on to RecordIntent, so calling this twice without
    // recording gives two different ids.
    envelope.TransferId = transferId ? *transferId : Guid::NewGuid().ToStringN();
    envelope.BatchId = batchId ? *batchId : map.BatchId;
    // Dereferences the batch id assigned just above, so these two assignments must keep their
    // order.
    envelope.DeterministicId =
        deterministicId ? *deterministicId : identity.DeterministicIdFor(*envelope.BatchId, false);
    envelope.SessionId = identity.SessionId;
    envelope.CsvHash = ManifestCsvExporter::ComputeCsvAndHash(map.GetNetworkManifest(), true).second;
    envelope.TotalBytes = map.TotalVirtualBytes;
    envelope.ByteOffset = offset;
    envelope.FileCount = static_cast<std::int32_t>(map.Files.size());
    identity.FillParties(envelope, false);
    envelope.Status = std::string(kAuditStatusIntent);
    return envelope;
}

// Builds the sender's view of the same envelope for both phases. `completed` changes the status,
// sets the offset to the total and alters the fallback for the deterministic id. The parties are
// filled with `true`, the counterpart of the receiver's `false`.
AuditEnvelope QuicPeerFlow::BuildSenderEnvelope(const VirtualBatchMap& map, std::int64_t offset, bool completed) {
    const AuditIdentity identity = m_peer.GetAuditIdentity();
    const auto [transferId, deterministicId] = m_auditExchange->Ids();
    AuditEnvelope envelope;
    envelope.TransferId = transferId.value_or("");
    // A recorded id always wins. Without one, the intent derives it as the receiver does, while
    // the completed envelope uses an empty string, matching the `value_or("")` in
    // BuildReceivedBatchReply. Changing one fallback alone would make the completed signatures
    // disagree.
    envelope.DeterministicId = deterministicId ? *deterministicId
                               : completed     ? std::string()
                                               : identity.DeterministicIdFor(map.BatchId, true);
    envelope.BatchId = map.BatchId;
    envelope.SessionId = identity.SessionId;
    envelope.CsvHash = ManifestCsvExporter::ComputeCsvAndHash(map.GetNetworkManifest(), true).second;
    envelope.TotalBytes = map.TotalVirtualBytes;
    // For a completed envelope the `offset` argument is ignored: a transfer of 1000 bytes that
    // resumed at 400 closes with ByteOffset 1000.
    envelope.ByteOffset = completed ? map.TotalVirtualBytes : offset;
    envelope.FileCount = static_cast<std::int32_t>(map.Files.size());
    identity.FillParties(envelope, true);
    envelope.Status = std::string(completed ? kAuditStatusCompleted : kAuditStatusIntent);
    return envelope;
}

// On true, `signature` holds a value and the intent has been recorded. On false, the rejection has
// been sent and the local ending has run. `signature` is a reference held across suspensions, so
// the caller's variable must live until the coroutine is done.
boost::asio::awaitable<bool> QuicPeerFlow::SignReceiverIntentAsync(std::int64_t offset,
                                                                   std::optional<std::string>& signature) {
    const std::string batchId = m_peer.OfferedBatchId().value_or("");
    const auto map = m_peer.GetReceiverMap();
    std::optional<std::string> failure;
    if (!m_peer.GetAuditIdentity().SigningKey) {
        spdlog::error("[Audit] Signing key not available but audit is required. Transfer cancelled.");
        failure = "REJECTED:AUDIT_ERROR";
    } else {
        try {
            if (!map) {
                // Thrown into the handler below, so a missing map ends in the same
                // REJECTED:AUDIT_ERROR as any other failure while signing.
                throw InvalidOperationException("No receiver map.");
            }
            if (m_peer.LocalAuditEnabled()) {
                StartAuditCsvWrite(map->GetNetworkManifest(), std::nullopt);  // its path is not kept
            }
            const AuditEnvelope envelope = BuildReceiverIntentEnvelope(*map, offset);
            const std::string json = envelope.ToCanonicalJson();
            signature = m_peer.SignCsv(json);
            if (!signature) {
                spdlog::error("[Audit] Failed to produce receiver signature for batch {}. Transfer cancelled.",
                              batchId);
                failure = "REJECTED:AUDIT_ERROR";
            } else {
                // Stores the exact text that was signed. The sender's intent signature is later
                // verified against this string, and the completed envelope is parsed back from it,
                // so it must not be rebuilt or reformatted in between.
                m_auditExchange->RecordIntent(json, signature, envelope.TransferId, envelope.DeterministicId);
            }
        } catch (const std::exception& e) {
            LogException(spdlog::level::err,
                         fmt::format("[Audit] Failed to sign receiver audit envelope for batch {}. Transfer cancelled.",
                                     batchId),
                         e);
            failure = "REJECTED:AUDIT_ERROR";
        }
    }
    if (!failure) {
        co_return true;
    }
    co_await m_peer.QueueControlMessage(*failure).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

// An empty result means either that audit is off or no map exists, or that signing failed; only
// the log tells them apart. Unlike SignReceiverIntentAsync, this sends no rejection and leaves the
// peer's state to the caller.
std::optional<std::string> QuicPeerFlow::SignResumeReady(std::int64_t offset) {
    const auto map = m_peer.GetReceiverMap();
    if (!AuditOn() || !map) {
        return std::nullopt;
    }
    try {
        std::optional<std::string> signature;
        std::optional<AuditEnvelope> envelope;
        std::string json;
        if (m_peer.GetAuditIdentity().SigningKey) {
            envelope = BuildReceiverIntentEnvelope(*map, offset);
            json = envelope->ToCanonicalJson();
            signature = m_peer.SignCsv(json);
        }
        // Also covers the missing key, where `envelope` and `json` were never filled. Past this
        // check a signature exists, which makes the `envelope->` accesses below valid.
        if (!signature) {
            spdlog::error("[Audit] Failed to sign resume READY for offset {}; sender will reject.", offset);
            return std::nullopt;
        }
        m_auditExchange->RecordIntent(std::move(json), signature, envelope->TransferId, envelope->DeterministicId);
        if (m_peer.LocalAuditEnabled()) {
            StartAuditCsvWrite(map->GetNetworkManifest(), offset);  // its path goes into the receiver's intent row
        }
        return signature;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to build signed resume READY for offset {}", offset), e);
    }
    return std::nullopt;
}

// True lets the sender go on, including when there is no sender map and so nothing to check. False
// means that the rejection has been sent and the transfer ended locally. No exception from the
// audit steps reaches the caller; each becomes an answer.
boost::asio::awaitable<bool> QuicPeerFlow::CheckReadyAuditAsync(std::int64_t offset,
                                                                const std::optional<std::string>& receiverSignature) {
    const auto map = m_peer.SenderMap();
    if (!map) {
        co_return true;
    }
    std::optional<std::string> answer;
    try {
        // Uses the offset from READY, so the receiver's signature holds only for that starting
        // point. The same `json` is then signed by the sender, so that both intent signatures
        // cover one identical text.
        const AuditEnvelope envelope = BuildSenderEnvelope(*map, offset, false);
        const std::string json = envelope.ToCanonicalJson();
        const auto remoteKey = m_peer.RemotePublicKeyBase64();
        if (!receiverSignature) {
            spdlog::warn("[Audit] Missing receiver signature for batch {}. Transfer cancelled.", map->BatchId);
            answer = "REJECTED:AUDIT_SIG";
        } else if (!QuicPeer::VerifyCsvSignature(json, *receiverSignature, remoteKey)) {
            spdlog::warn(
                "[Audit] Receiver envelope signature verification FAILED for batch {}. RemotePubKey prefix: {}. "
                "Transfer cancelled.",
                map->BatchId, remoteKey ? remoteKey->substr(0, 24) : std::string("(null)"));
            answer = "REJECTED:AUDIT_SIG";
        } else {
            spdlog::info("[Audit] Receiver envelope signature verified for batch {}", map->BatchId);
            const auto senderSignature = m_peer.SignCsv(json);
            if (!senderSignature) {
                spdlog::error("[Audit] Failed to produce sender signature for batch {}. Transfer cancelled.",
                              map->BatchId);
                answer = "REJECTED:AUDIT_ERROR";
            } else {
                // Sent before the row is started because the receiver is holding back in
                // WaitForSenderSignatureAsync until this message arrives. The row runs in its own
                // task and delays neither the message nor the bytes.
                co_await m_peer.QueueControlMessage("SENDER_SIG:" + *senderSignature).WaitAsync();
                if (m_peer.LocalAuditEnabled()) {
                    PendingAuditLog row;
                    row.TransferId = envelope.TransferId.value_or("");
                    row.DeterministicId = envelope.DeterministicId;
                    row.EnvelopeJson = json;
                    row.SenderSig = senderSignature;
                    row.ReceiverSig = receiverSignature;
                    row.SessionId = envelope.SessionId;
                    row.Status = std::string(kAuditStatusIntent);
                    StartAuditRowTask(
                        std::move(row), map->GetNetworkManifest(),
                        fmt::format("[Audit] Recorded sender intent row for batch {}", map->BatchId),
                        fmt::format("[Audit] Failed to write CSV or record audit log for batch {}", map->BatchId));
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to process audit envelope for batch {}", map->BatchId), e);
        // Audit required: a step that failed never lets bytes flow unaudited.
        answer = "REJECTED:AUDIT_ERROR";
    }
    if (!answer) {
        co_return true;
    }
    co_await m_peer.QueueControlMessage(*answer).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

// ===== Sender signature =====

boost::asio::awaitable<void> QuicPeerFlow::HandleSenderSignatureAsync(std::string message) {
    // "SENDER_SIG:" is 11 characters long, so "SENDER_SIG:abc" yields "abc". The caller must have
    // matched the prefix already: the cut is made outside the try, and substr throws if the
    // message is shorter than that.
    const std::string signature = message.substr(11);
    const std::string transferId = m_peer.TransferId().value_or("");
    try {
        if (!transferId.empty() && AuditOn()) {
            const PeerAuditExchange::Intent intent = m_auditExchange->CurrentIntent();
            const std::optional<std::string>& cached = intent.EnvelopeJson;
            const std::optional<std::string>& receiverSignature = intent.ReceiverSignature;
            const std::optional<std::string>& csvPath = intent.CsvPath;
            if (!cached) {
                spdlog::warn("[Audit] Cannot verify sender signature: intent envelope not cached for transfer {}",
                             transferId);
            } else {
                if (QuicPeer::VerifyCsvSignature(*cached, signature, m_peer.RemotePublicKeyBase64())) {
                    spdlog::info("[Audit] Sender intent signature verified for transfer {}", transferId);
                } else {
                    spdlog::warn("[Audit] Sender intent signature verification FAILED for transfer {}.", transferId);
                }
                // Recorded whatever the check said: the row keeps the signature as it arrived.
                if (m_peer.LocalAuditEnabled()) {
                    PendingAuditLog row;
                    row.TransferId = transferId;
                    row.DeterministicId = m_peer.DeterministicId();
                    row.EnvelopeJson = *cached;
                    row.SenderSig = signature;
                    row.ReceiverSig = receiverSignature;
                    row.CsvFilePath = csvPath;
                    row.SessionId = m_peer.GetAuditIdentity().SessionId;
                    row.Status = std::string(kAuditStatusIntent);
                    // Awaited here, unlike the rows that go through StartAuditRowTask, so the
                    // insert has finished before the gate below opens. No CSV is written either;
                    // the row takes whatever path the exchange holds by now, which may be none.
                    auto insert = [writer = AuditLogWriter(), row] { writer(row); };
                    co_await RunBlocking(insert);
                    spdlog::info("[Audit] Recorded receiver intent row for transfer {}", transferId);
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Audit] Failed to process sender intent signature.", e);
    }
    // Stands after the try so that a failed insert, or a message that was ignored, still ends the
    // wait in WaitForSenderSignatureAsync. Otherwise the receiver would sit there until the
    // timeout aborted the transfer.
    m_auditExchange->ReleaseSenderSignature();
}

// Returns normally once the gate has been released, or at once if audit is off or no gate exists.
// It throws on timeout, and also when `token` is cancelled during the wait.
boost::asio::awaitable<void> QuicPeerFlow::WaitForSenderSignatureAsync(CancellationToken token) {
    const std::optional<TaskCompletionSource<bool>> gate = m_auditExchange->SenderSignatureGate();
    if (!AuditOn() || !gate) {
        co_return;
    }
    spdlog::info("[Transfer] Waiting for sender's audit signature before accepting bytes...");
    const Task<bool> released = gate->GetTask();
    if (released.IsCompleted()) {
        co_return;
    }
    // Linked one way: cancelling `token` also stops the timer, while timer.Cancel() below stops
    // the timer alone and leaves the caller's token untouched.
    CancellationSource timer = CancellationSource::CreateLinked(token);
    TaskCompletionSource<bool> elapsed("sender signature timeout");
    Spawn(m_peer.Executor(), RunAuditTimerAsync(AuditDelay(), QuicPeer::SenderSignatureTimeout, timer.Token(), elapsed),
          "[Audit] sender signature timer");
    const std::vector<Task<bool>> waits{released, elapsed.GetTask()};
    // The exception is kept aside so that the timer is cancelled on every way out before the error
    // goes on. Otherwise the timer task would linger for the rest of its timeout.
    std::exception_ptr failure;
    try {
        co_await WhenAny(waits, token);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.Cancel();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Asks the gate itself rather than which task won, so a signature that arrives just as the
    // timer fires still counts.
    if (!released.IsCompleted()) {
        const TimeoutException timeout("The operation has timed out.");
        throw InvalidOperationException(
            fmt::format("Transfer aborted: Sender failed to provide audit signature in time. ({})", timeout.what()));
    }
}

// ===== Completed signatures and closure =====

std::string QuicPeerFlow::BuildReceivedBatchReply(const VirtualBatchMap& map) {
    // Chooses between the plain reply and the signed one. Only the signed reply marks a closure as
    // pending and starts the watchdog; with a plain OK, neither happens.
    if (!AuditOn()) {
        return "RECEIVED_BATCH:OK";
    }
    try {
        const PeerAuditExchange::Intent intent = m_auditExchange->CurrentIntent();
        const std::optional<std::string>& cached = intent.EnvelopeJson;
        const std::optional<std::string>& deterministicId = intent.DeterministicId;
        // Starts from the cached intent so that ids, hash and parties stay as they were signed at
        // READY; only offset and status change. An intent at 400 of 1000 bytes becomes a completed
        // envelope at 1000 of 1000. If nothing usable is cached, the envelope is built anew from
        // the map.
        std::optional<AuditEnvelope> envelope = cached ? AuditEnvelope::FromJson(*cached) : std::nullopt;
        if (!envelope) {
            envelope = BuildReceiverIntentEnvelope(map, map.TotalVirtualBytes);
            envelope->DeterministicId = deterministicId.value_or("");
        }
        envelope->ByteOffset = envelope->TotalBytes;
        envelope->Status = std::string(kAuditStatusCompleted);
        const auto signature = m_peer.SignCsv(envelope->ToCanonicalJson());
        if (!signature) {
            spdlog::warn("[Audit] Failed to produce receiver completed signature for batch {}", map.BatchId);
            return "RECEIVED_BATCH:OK";
        }
        const std::string transferId = envelope->TransferId.value_or("");
        // All of this is in place before the reply is returned for sending, so a quick
        // AUDIT_CLOSURE finds the signature it must record and the flag it must clear.
        m_auditExchange->SetReceiverCompletedSignature(signature);
        m_auditExchange->SetClosurePending(true);
        m_peer.ScheduleAuditResetFallback(transferId);
        spdlog::info("[Audit] Sent completed receiver signature for transfer {}", transferId);
        return "RECEIVED_BATCH:OK|" + *signature;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to create completed audit envelope for batch {}. Sending plain OK.",
                                 map.BatchId),
                     e);
        return "RECEIVED_BATCH:OK";
    }
}

// Here the receiver's signature decides only what is logged. Unlike at READY, a missing or failing
// one sends no rejection, and the sender still signs, records its row and sends the closure.
boost::asio::awaitable<void> QuicPeerFlow::CloseAuditOnSenderAsync(
    const std::optional<std::string>& receiverSignature) {
    const auto map = m_peer.SenderMap();
    if (!map) {
        co_return;
    }
    std::optional<std::string> closure;
    std::string transferId;
    try {
        const AuditEnvelope envelope = BuildSenderEnvelope(*map, map->TotalVirtualBytes, true);
        const std::string json = envelope.ToCanonicalJson();
        const auto remoteKey = m_peer.RemotePublicKeyBase64();
        if (!receiverSignature) {
            spdlog::warn("[Audit] Missing receiver completed signature for batch {}.", map->BatchId);
        } else if (QuicPeer::VerifyCsvSignature(json, *receiverSignature, remoteKey)) {
            spdlog::info("[Audit] Receiver completed signature verified for batch {}", map->BatchId);
        } else {
            spdlog::warn("[Audit] Receiver completed signature verification FAILED for batch {}.", map->BatchId);
        }
        const auto signature = m_peer.SignCsv(json);
        if (!signature) {
            spdlog::warn("[Audit] Failed to produce sender completed signature for batch {}", map->BatchId);
            // Leaves without a closure. The receiver, which is waiting for one, is then released
            // by its own watchdog.
            co_return;
        }
        transferId = envelope.TransferId.value_or("");
        if (m_peer.LocalAuditEnabled()) {
            // The receiver's signature as it arrived, verified or not.
            PendingAuditLog row;
            row.TransferId = transferId;
            row.DeterministicId = envelope.DeterministicId;
            row.EnvelopeJson = json;
            row.SenderSig = signature;
            row.ReceiverSig = receiverSignature;
            row.SessionId = envelope.SessionId;
            row.Status = std::string(kAuditStatusCompleted);
            StartAuditRowTask(
                std::move(row), map->GetNetworkManifest(),
                fmt::format("[Audit] Recorded sender completed row for transfer {}", transferId),
                fmt::format("[Audit] Failed to write CSV or record completed audit log for transfer {}", transferId));
        }
        // Set as the last step of the try, so an exception anywhere above leaves it empty and
        // nothing is sent.
        closure = "AUDIT_CLOSURE:" + *signature;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to process completed audit envelope for batch {}", map->BatchId), e);
    }
    if (closure) {
        co_await m_peer.QueueControlMessage(std::move(*closure)).WaitAsync();
        spdlog::info("[Audit] Sent completed closure signature for transfer {}", transferId);
    }
}

void QuicPeerFlow::HandleAuditClosure(const std::string& message) {
    // "AUDIT_CLOSURE:" is 14 characters long. As with the sender signature, the prefix must have
    // been matched before this call, since the cut is outside the try.
    const std::string signature = message.substr(14);
    const std::string transferId = m_peer.TransferId().value_or("");
    try {
        if (!transferId.empty() && AuditOn()) {
            const PeerAuditExchange::Intent intent = m_auditExchange->CurrentIntent();
            const std::optional<std::string>& cached = intent.EnvelopeJson;
            const std::optional<std::string>& receiverCompleted = intent.ReceiverCompletedSignature;
            if (!cached) {
                spdlog::warn("[Audit] Cannot process AUDIT_CLOSURE: intent envelope not cached for transfer {}",
                             transferId);
            } else {
                auto envelope = AuditEnvelope::FromJson(*cached);
                if (!envelope) {
                    throw InvalidDataException("The cached intent envelope is null.");
                }
                // Makes the same two changes to the same cached intent as BuildReceivedBatchReply,
                // so this is the text the receiver signed itself and the one the sender's
                // completed envelope has to match.
                envelope->Status = std::string(kAuditStatusCompleted);
                envelope->ByteOffset = envelope->TotalBytes;
                const std::string json = envelope->ToCanonicalJson();
                if (QuicPeer::VerifyCsvSignature(json, signature, m_peer.RemotePublicKeyBase64())) {
                    spdlog::info("[Audit] Sender completed signature verified for transfer {}", transferId);
                } else {
                    spdlog::warn("[Audit] Sender completed signature verification FAILED for transfer {}.", transferId);
                }
                if (m_peer.LocalAuditEnabled()) {
                    // The map is needed only for the manifest behind the CSV file. The signature
                    // check above works from the cached text and does not depend on it.
                    if (const auto map = m_peer.GetReceiverMap()) {
                        PendingAuditLog row;
                        row.TransferId = transferId;
                        row.DeterministicId = m_peer.DeterministicId();
                        row.EnvelopeJson = json;
                        row.SenderSig = signature;
                        row.ReceiverSig = receiverCompleted;
                        row.SessionId = m_peer.GetAuditIdentity().SessionId;
                        row.Status = std::string(kAuditStatusCompleted);
                        StartAuditRowTask(
                            std::move(row), map->GetNetworkManifest(),
                            fmt::format("[Audit] Recorded receiver completed row for transfer {}", transferId),
                            fmt::format("[Audit] Failed to write CSV or record completed audit log for transfer {}",
                                        transferId));
                    } else {
                        spdlog::warn(
                            "[Audit] Cannot save completed audit row: receiver map not available for transfer {}",
                            transferId);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to process AUDIT_CLOSURE for transfer {}", transferId), e);
    }
    // Runs on every path, including a failed check or an exception, so that the peer does not stay
    // in the closing state. It must come last: the code above still reads the cached intent and
    // the receiver map, and the row task already owns its copies.
    m_auditExchange->SetClosurePending(false);
    m_peer.ResetAfterFileTransferCompleted();
}

// True from the moment the signed RECEIVED_BATCH reply is prepared until the closure is handled or
// the watchdog gives up.
bool QuicPeer::AuditClosurePending() const {
    return m_flow->m_auditExchange->ClosurePending();
}

}  // namespace brevantix
