// QuicPeer: the audit signature exchange — the deterministic id check of an offer, the intent signatures of
// READY and "SENDER_SIG:", the completed signatures of "RECEIVED_BATCH:OK|" and "AUDIT_CLOSURE:", and the
// pending audit rows they leave.
#include <spdlog/spdlog.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

using flow::WithSelf;

void QuicPeer::ApplyAuditIdentity(const AuditIdentity& identity) {
    m_localAuditEnabled.store(identity.LocalAuditEnabled);
    m_remoteAuditEnabled.store(identity.RemoteAuditEnabled);
    if (identity.SessionId) {
        SetSessionId(*identity.SessionId);
    }
    LocalUserId = identity.LocalUserId;
    RemoteUserId = identity.RemoteUserId;
    LocalWorkspaceId = identity.LocalWorkspaceId;
    RemoteWorkspaceId = identity.RemoteWorkspaceId;
    HubProjectId = identity.HubProjectId;
    HubProjectOwnerId = identity.HubProjectOwnerId;
    std::lock_guard lock(m_flowMutex);
    m_signingKey = identity.SigningKey;
    m_remotePublicKeyBase64 = identity.RemotePublicKeyBase64;
}

void QuicPeer::ApplyHubAuditContext(const Guid& projectId, std::optional<std::int32_t> ownerId) {
    HubProjectId = projectId.IsEmpty() ? std::nullopt : std::optional<Guid>(projectId);
    HubProjectOwnerId = ownerId;
}

std::optional<std::string> QuicPeer::SignCsv(std::string_view text) const {
    std::shared_ptr<AuditSigningKey> key;
    {
        std::lock_guard lock(m_flowMutex);
        key = m_signingKey;
    }
    return AuditSigning::SignCsv(key.get(), text);
}

bool QuicPeer::VerifyCsvSignature(std::string_view text, std::string_view signature,
                                  const std::optional<std::string>& publicKeyBase64) {
    return publicKeyBase64 && AuditSigning::VerifyCsvSignature(text, signature, *publicKeyBase64);
}

void QuicPeer::SetAuditRowSink(std::function<void(const PendingAuditLog&)> sink) {
    std::lock_guard lock(m_flowMutex);
    m_auditRowSink = std::move(sink);
}

void QuicPeer::RecordAuditRow(PendingAuditLog row, std::string logLine) {
    std::function<void(const PendingAuditLog&)> sink;
    {
        std::lock_guard lock(m_flowMutex);
        sink = m_auditRowSink;
    }
    if (!sink) {
        sink = [](const PendingAuditLog& r) { AuditLogManager::Insert(r); };
    }
    auto record = [](std::function<void(const PendingAuditLog&)> sink, PendingAuditLog row,
                     std::string logLine) -> boost::asio::awaitable<void> {
        try {
            co_await RunBlocking([&] { sink(row); });
            spdlog::info("{}", logLine);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn,
                         fmt::format("[Audit] Failed to write CSV or record audit log for transfer {}", row.TransferId),
                         e);
        }
    };
    Spawn(Executor(), WithSelf(shared_from_this(), record(std::move(sink), std::move(row), std::move(logLine))),
          "[Audit] row writer");
}

void QuicPeer::ScheduleAuditResetFallback(std::string transferId) {
    auto fallback = [](QuicPeer* self, std::string id) -> boost::asio::awaitable<void> {
        const CancellationToken lifetime = self->LifetimeToken();
        auto undecided = [self] {
            const auto attempt = self->FileTransferCompleted();
            return self->StorageRecovery().IsLocalWaiting() || self->State() == PeerState::Paused ||
                   (attempt && !attempt->GetTask().IsCompleted());
        };
        do {
            co_await Delay(AuditResetFallbackDelay, lifetime);
        } while (self->TransferId() == id && undecided());
        if (self->TransferId() == id) {
            spdlog::warn("[Audit] Completion round-trip timed out for transfer {}; forcing cleanup.", id);
            self->m_auditClosurePending.store(false);
            self->ResetAfterFileTransferCompleted();
        }
    };
    Spawn(Executor(), WithSelf(shared_from_this(), fallback(this, std::move(transferId))), "[Audit] reset fallback");
}

boost::asio::awaitable<bool> QuicPeer::CheckDeterministicIdAsync(const std::optional<std::string>& offered) {
    const std::string batchId = OfferedBatchId().value_or("");
    std::string answer;
    try {
        if (!offered) {
            spdlog::warn("[Audit] Missing deterministic ID for batch {}. Transfer cancelled.", batchId);
            answer = "REJECTED:AUDIT_MISMATCH";
        } else {
            const std::string expected = AuditSigning::ComputeDeterministicId(batchId, RemoteUserId, LocalUserId,
                                                                              RemoteWorkspaceId, LocalWorkspaceId);
            if (expected == *offered) {
                spdlog::info("[Audit] Deterministic ID verified for batch {}", batchId);
                co_return true;
            }
            spdlog::warn("[Audit] Deterministic ID mismatch for batch {}. Transfer cancelled.", batchId);
            answer = "REJECTED:AUDIT_MISMATCH";
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, fmt::format("[Audit] Failed to verify deterministic ID for batch {}", batchId),
                     e);
        answer = "REJECTED:AUDIT_ERROR";
    }
    co_await QueueControlMessage(answer).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

std::optional<AuditEnvelope> QuicPeer::BuildReceiverIntentEnvelope(std::int64_t offset) {
    const auto map = GetReceiverMap();
    if (!map) {
        return std::nullopt;
    }
    std::optional<std::string> transferId, deterministicId, batchId;
    {
        std::lock_guard lock(m_flowMutex);
        transferId = m_transferId;
        deterministicId = m_deterministicId;
        batchId = m_offeredBatchId;
    }
    AuditEnvelope envelope;
    envelope.TransferId = transferId ? *transferId : Guid::NewGuid().ToStringN();
    envelope.BatchId = batchId ? *batchId : map->BatchId;
    envelope.DeterministicId = deterministicId ? *deterministicId
                                               : AuditSigning::ComputeDeterministicId(*envelope.BatchId, RemoteUserId,
                                                                                      LocalUserId, RemoteWorkspaceId,
                                                                                      LocalWorkspaceId);
    envelope.SessionId = SessionId();
    envelope.CsvHash = ManifestCsvExporter::ComputeCsvAndHash(map->GetNetworkManifest(), true).second;
    envelope.TotalBytes = map->TotalVirtualBytes;
    envelope.ByteOffset = offset;
    envelope.FileCount = static_cast<std::int32_t>(map->Files.size());
    envelope.SenderUserId = RemoteUserId.value_or(0);
    envelope.ReceiverUserId = LocalUserId.value_or(0);
    envelope.SenderWorkspaceId = RemoteWorkspaceId;
    envelope.ReceiverWorkspaceId = LocalWorkspaceId;
    envelope.ProjectId = HubProjectId;
    envelope.ProjectOwnerId = HubProjectOwnerId;
    envelope.Status = std::string(kAuditStatusIntent);
    return envelope;
}

AuditEnvelope QuicPeer::BuildSenderEnvelope(const VirtualBatchMap& map, std::int64_t offset, bool completed) {
    std::optional<std::string> transferId, deterministicId;
    {
        std::lock_guard lock(m_flowMutex);
        transferId = m_transferId;
        deterministicId = m_deterministicId;
    }
    AuditEnvelope envelope;
    envelope.TransferId = transferId.value_or("");
    envelope.DeterministicId =
        deterministicId ? *deterministicId
        : completed     ? std::string()
                        : AuditSigning::ComputeDeterministicId(map.BatchId, LocalUserId, RemoteUserId, LocalWorkspaceId,
                                                               RemoteWorkspaceId);
    envelope.BatchId = map.BatchId;
    envelope.SessionId = SessionId();
    envelope.CsvHash = ManifestCsvExporter::ComputeCsvAndHash(map.GetNetworkManifest(), true).second;
    envelope.TotalBytes = map.TotalVirtualBytes;
    envelope.ByteOffset = completed ? map.TotalVirtualBytes : offset;
    envelope.FileCount = static_cast<std::int32_t>(map.Files.size());
    envelope.SenderUserId = LocalUserId.value_or(0);
    envelope.ReceiverUserId = RemoteUserId.value_or(0);
    envelope.SenderWorkspaceId = LocalWorkspaceId;
    envelope.ReceiverWorkspaceId = RemoteWorkspaceId;
    envelope.ProjectId = HubProjectId;
    envelope.ProjectOwnerId = HubProjectOwnerId;
    envelope.Status = std::string(completed ? kAuditStatusCompleted : kAuditStatusIntent);
    return envelope;
}

boost::asio::awaitable<bool> QuicPeer::SignReceiverIntentAsync(std::int64_t offset,
                                                               std::optional<std::string>& signature) {
    const std::string batchId = OfferedBatchId().value_or("");
    bool hasKey = false;
    {
        std::lock_guard lock(m_flowMutex);
        hasKey = m_signingKey != nullptr;
    }
    std::optional<std::string> failure;
    if (!hasKey) {
        spdlog::error("[Audit] Signing key not available but audit is required. Transfer cancelled.");
        failure = "REJECTED:AUDIT_ERROR";
    } else {
        try {
            const auto envelope = BuildReceiverIntentEnvelope(offset);
            if (LocalAuditEnabled()) {
                auto write = [](QuicPeer* self, NetworkManifest manifest) -> boost::asio::awaitable<void> {
                    try {
                        const auto file = co_await RunBlocking(
                            [&manifest] { return ManifestCsvExporter::WriteCsvOnceToDisk(manifest); });
                        {
                            std::lock_guard lock(self->m_flowMutex);
                            self->m_recordedCsvPath = file.Path;
                        }
                        spdlog::debug("[Audit] CSV written to disk for batch {}", manifest.BatchId);
                    } catch (const std::exception& e) {
                        LogException(spdlog::level::warn,
                                     fmt::format("[Audit] Failed to write CSV for batch {}", manifest.BatchId), e);
                    }
                };
                Spawn(Executor(), WithSelf(shared_from_this(), write(this, GetReceiverMap()->GetNetworkManifest())),
                      "[Audit] CSV writer");
            }
            const std::string json = envelope->ToCanonicalJson();
            signature = SignCsv(json);
            if (!signature) {
                spdlog::error("[Audit] Failed to produce receiver signature for batch {}. Transfer cancelled.", batchId);
                failure = "REJECTED:AUDIT_ERROR";
            } else {
                std::lock_guard lock(m_flowMutex);
                m_cachedIntentEnvelope = json;
                m_receiverIntentSignature = signature;
                m_recordedCsvPath.reset();
                m_transferId = envelope->TransferId;
                m_deterministicId = envelope->DeterministicId;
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
    co_await QueueControlMessage(*failure).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

boost::asio::awaitable<bool> QuicPeer::CheckReadyAuditAsync(std::int64_t offset,
                                                            const std::optional<std::string>& receiverSignature) {
    const auto map = SenderMap();
    if (!map) {
        co_return true;
    }
    std::optional<std::string> answer;
    try {
        const AuditEnvelope envelope = BuildSenderEnvelope(*map, offset, false);
        const std::string json = envelope.ToCanonicalJson();
        std::optional<std::string> remoteKey;
        {
            std::lock_guard lock(m_flowMutex);
            remoteKey = m_remotePublicKeyBase64;
        }
        if (!receiverSignature) {
            spdlog::warn("[Audit] Missing receiver signature for batch {}. Transfer cancelled.", map->BatchId);
            answer = "REJECTED:AUDIT_SIG";
        } else if (!VerifyCsvSignature(json, *receiverSignature, remoteKey)) {
            spdlog::warn(
                "[Audit] Receiver envelope signature verification FAILED for batch {}. RemotePubKey prefix: {}. "
                "Transfer cancelled.",
                map->BatchId, remoteKey ? remoteKey->substr(0, 24) : std::string("(null)"));
            answer = "REJECTED:AUDIT_SIG";
        } else {
            spdlog::info("[Audit] Receiver envelope signature verified for batch {}", map->BatchId);
            const auto senderSignature = SignCsv(json);
            if (!senderSignature) {
                spdlog::error("[Audit] Failed to produce sender signature for batch {}. Transfer cancelled.",
                              map->BatchId);
                answer = "REJECTED:AUDIT_ERROR";
            } else {
                co_await QueueControlMessage("SENDER_SIG:" + *senderSignature).WaitAsync();
                if (LocalAuditEnabled()) {
                    PendingAuditLog row;
                    row.TransferId = envelope.TransferId.value_or("");
                    row.DeterministicId = envelope.DeterministicId;
                    row.EnvelopeJson = json;
                    row.SenderSig = senderSignature;
                    row.ReceiverSig = receiverSignature;
                    row.SessionId = SessionId();
                    row.Status = "intent";
                    auto record = [](QuicPeer* self, PendingAuditLog row,
                                     NetworkManifest manifest) -> boost::asio::awaitable<void> {
                        try {
                            const auto file = co_await RunBlocking(
                                [&manifest] { return ManifestCsvExporter::WriteCsvOnceToDisk(manifest); });
                            row.CsvFilePath = file.Path;
                        } catch (const std::exception& e) {
                            LogException(spdlog::level::warn,
                                         fmt::format("[Audit] Failed to write CSV or record audit log for batch {}",
                                                     manifest.BatchId),
                                         e);
                        }
                        self->RecordAuditRow(std::move(row),
                                             fmt::format("[Audit] Recorded sender intent row for batch {}",
                                                         manifest.BatchId));
                    };
                    Spawn(Executor(), WithSelf(shared_from_this(), record(this, std::move(row), map->GetNetworkManifest())),
                          "[Audit] sender intent row");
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
    co_await QueueControlMessage(*answer).WaitAsync();
    LocalRejectionEnding(FileTransferStatus::Etc);
    co_return false;
}

void QuicPeer::HandleSenderSignature(const std::string& message) {
    const std::string signature = message.substr(11);
    const std::string transferId = TransferId().value_or("");
    try {
        if (!transferId.empty() && AuditOn()) {
            std::optional<std::string> cached, receiverSignature, csvPath, remoteKey;
            {
                std::lock_guard lock(m_flowMutex);
                cached = m_cachedIntentEnvelope;
                receiverSignature = m_receiverIntentSignature;
                csvPath = m_recordedCsvPath;
                remoteKey = m_remotePublicKeyBase64;
            }
            if (!cached) {
                spdlog::warn("[Audit] Cannot verify sender signature: intent envelope not cached for transfer {}",
                             transferId);
            } else {
                if (VerifyCsvSignature(*cached, signature, remoteKey)) {
                    spdlog::info("[Audit] Sender intent signature verified for transfer {}", transferId);
                } else {
                    spdlog::warn("[Audit] Sender intent signature verification FAILED for transfer {}.", transferId);
                }
                if (LocalAuditEnabled()) {
                    PendingAuditLog row;
                    row.TransferId = transferId;
                    row.DeterministicId = DeterministicId();
                    row.EnvelopeJson = *cached;
                    row.SenderSig = signature;
                    row.ReceiverSig = receiverSignature;
                    row.CsvFilePath = csvPath;
                    row.SessionId = SessionId();
                    row.Status = "intent";
                    RecordAuditRow(std::move(row),
                                   fmt::format("[Audit] Recorded receiver intent row for transfer {}", transferId));
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Audit] Failed to process sender intent signature.", e);
    }
    std::optional<TaskCompletionSource<bool>> waiting;
    {
        std::lock_guard lock(m_flowMutex);
        waiting = m_senderSignature;
    }
    if (waiting) {
        waiting->TrySetResult(true);
    }
}

std::string QuicPeer::BuildReceivedBatchReply(const VirtualBatchMap& map) {
    if (!AuditOn()) {
        return "RECEIVED_BATCH:OK";
    }
    try {
        std::optional<std::string> cached;
        {
            std::lock_guard lock(m_flowMutex);
            cached = m_cachedIntentEnvelope;
        }
        std::optional<AuditEnvelope> envelope = cached ? AuditEnvelope::FromJson(*cached) : std::nullopt;
        if (!envelope) {
            envelope = BuildReceiverIntentEnvelope(map.TotalVirtualBytes);
        }
        if (!envelope) {
            throw InvalidOperationException("No receiver map.");
        }
        envelope->ByteOffset = envelope->TotalBytes;
        envelope->Status = std::string(kAuditStatusCompleted);
        const auto signature = SignCsv(envelope->ToCanonicalJson());
        if (!signature) {
            spdlog::warn("[Audit] Failed to produce receiver completed signature for batch {}", map.BatchId);
            return "RECEIVED_BATCH:OK";
        }
        const std::string transferId = envelope->TransferId.value_or("");
        {
            std::lock_guard lock(m_flowMutex);
            m_receiverCompletedSignature = signature;
        }
        m_auditClosurePending.store(true);
        ScheduleAuditResetFallback(transferId);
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

boost::asio::awaitable<void> QuicPeer::CloseAuditOnSenderAsync(const std::optional<std::string>& receiverSignature) {
    const auto map = SenderMap();
    if (!map) {
        co_return;
    }
    std::optional<std::string> closure;
    try {
        const AuditEnvelope envelope = BuildSenderEnvelope(*map, map->TotalVirtualBytes, true);
        const std::string json = envelope.ToCanonicalJson();
        std::optional<std::string> remoteKey;
        {
            std::lock_guard lock(m_flowMutex);
            remoteKey = m_remotePublicKeyBase64;
        }
        if (!receiverSignature) {
            spdlog::warn("[Audit] Missing receiver completed signature for batch {}.", map->BatchId);
        } else if (VerifyCsvSignature(json, *receiverSignature, remoteKey)) {
            spdlog::info("[Audit] Receiver completed signature verified for batch {}", map->BatchId);
        } else {
            spdlog::warn("[Audit] Receiver completed signature verification FAILED for batch {}.", map->BatchId);
        }
        const auto signature = SignCsv(json);
        if (!signature) {
            spdlog::warn("[Audit] Failed to produce sender completed signature for batch {}", map->BatchId);
            co_return;
        }
        const std::string transferId = envelope.TransferId.value_or("");
        if (LocalAuditEnabled()) {
            PendingAuditLog row;
            row.TransferId = transferId;
            row.DeterministicId = envelope.DeterministicId;
            row.EnvelopeJson = json;
            row.SenderSig = signature;
            row.ReceiverSig = receiverSignature;
            row.SessionId = SessionId();
            row.Status = "completed";
            RecordAuditRow(std::move(row), fmt::format("[Audit] Recorded sender completed row for transfer {}", transferId));
        }
        closure = "AUDIT_CLOSURE:" + *signature;
        spdlog::info("[Audit] Sent completed closure signature for transfer {}", transferId);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[Audit] Failed to process completed audit envelope for batch {}", map->BatchId), e);
    }
    if (closure) {
        co_await QueueControlMessage(std::move(*closure)).WaitAsync();
    }
}

void QuicPeer::HandleAuditClosure(const std::string& message) {
    const std::string signature = message.substr(14);
    const std::string transferId = TransferId().value_or("");
    try {
        if (!transferId.empty() && AuditOn()) {
            std::optional<std::string> cached, receiverCompleted, remoteKey;
            {
                std::lock_guard lock(m_flowMutex);
                cached = m_cachedIntentEnvelope;
                receiverCompleted = m_receiverCompletedSignature;
                remoteKey = m_remotePublicKeyBase64;
            }
            if (!cached) {
                spdlog::warn("[Audit] Cannot process AUDIT_CLOSURE: intent envelope not cached for transfer {}",
                             transferId);
            } else {
                auto envelope = AuditEnvelope::FromJson(*cached);
                if (!envelope) {
                    throw InvalidDataException("The cached intent envelope is null.");
                }
                envelope->Status = std::string(kAuditStatusCompleted);
                envelope->ByteOffset = envelope->TotalBytes;
                const std::string json = envelope->ToCanonicalJson();
                if (VerifyCsvSignature(json, signature, remoteKey)) {
                    spdlog::info("[Audit] Sender completed signature verified for transfer {}", transferId);
                } else {
                    spdlog::warn("[Audit] Sender completed signature verification FAILED for transfer {}.", transferId);
                }
                if (LocalAuditEnabled()) {
                    if (GetReceiverMap()) {
                        PendingAuditLog row;
                        row.TransferId = transferId;
                        row.DeterministicId = DeterministicId();
                        row.EnvelopeJson = json;
                        row.SenderSig = signature;
                        row.ReceiverSig = receiverCompleted;
                        row.SessionId = SessionId();
                        row.Status = "completed";
                        RecordAuditRow(std::move(row),
                                       fmt::format("[Audit] Recorded receiver completed row for transfer {}", transferId));
                    } else {
                        spdlog::warn("[Audit] Cannot save completed audit row: receiver map not available for transfer {}",
                                     transferId);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, fmt::format("[Audit] Failed to process AUDIT_CLOSURE for transfer {}", transferId),
                     e);
    }
    m_auditClosurePending.store(false);
    ResetAfterFileTransferCompleted();
}

}  // namespace brevantix
