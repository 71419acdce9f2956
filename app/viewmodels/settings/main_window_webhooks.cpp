// The workspace webhooks of a received Quick Transfer: the snapshot that describes the transfer to the webhook,
// the observer that shows what the runner reports, the channel that tells the sending peer, and the post phase
// at the end of the transfer.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <QPointer>
#include <algorithm>
#include <functional>

#include "app/viewmodels/quick_transfer/quick_webhook_observer.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/logging.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

std::string Text(const std::optional<std::string>& value) {
    return value ? *value : "null";
}

std::string Text(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : "null";
}

}  // namespace

std::string MainWindowViewModel::TransferWebhookSnapshot::ToString() const {
    return fmt::format(
        "TransferWebhookSnapshot {{ Enabled = {}, WebhookUrl = {}, Manifest = NetworkManifest {{ BatchId = {}, "
        "Files = {}, TotalVirtualBytes = {} }}, TransferId = {}, DeterministicId = {}, SessionId = {}, "
        "BatchId = {}, SenderUserId = {}, ReceiverUserId = {}, SenderWorkspaceId = {}, ReceiverWorkspaceId = {}, "
        "SenderEmail = {}, ReceiverEmail = {}, FileCount = {}, TotalBytes = {}, ResumeOffset = {}, "
        "SaveFolder = {} }}",
        Enabled, Text(WebhookUrl), Manifest.BatchId, Manifest.Files.size(), Manifest.TotalVirtualBytes, TransferId,
        DeterministicId, SessionId, BatchId, Text(SenderUserId), Text(ReceiverUserId), Text(SenderWorkspaceId),
        Text(ReceiverWorkspaceId), Text(SenderEmail), Text(ReceiverEmail), FileCount, TotalBytes, ResumeOffset,
        Text(SaveFolder));
}

MainWindowViewModel::TransferWebhookSnapshot MainWindowViewModel::CreateReceiveWebhookSnapshot(
    const std::shared_ptr<QuicPeer>& peer, const std::string& manifestJson, std::int32_t fileCount,
    std::int64_t totalBytes) const {
    TransferWebhookSnapshot snapshot;
    bool fromOffer = false;
    try {
        if (const auto map = peer->GetReceiverMap()) {
            snapshot.Manifest = map->GetNetworkManifest();
        } else {
            std::optional<NetworkManifest> parsed = CoreJsonContext::Default().Deserialize<NetworkManifest>(manifestJson);
            if (!parsed) {
                throw JsonException("The offered manifest was empty.");
            }
            snapshot.Manifest = std::move(*parsed);
        }
        fromOffer = true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Webhook] Could not read offered manifest for webhook payload.", e);
        snapshot.Manifest = NetworkManifest{};
        snapshot.Manifest.BatchId = peer->OfferedBatchId().value_or("");
        snapshot.Manifest.TotalVirtualBytes = totalBytes;
    }

    const AuditIdentity identity = peer->GetAuditIdentity();
    snapshot.Enabled = m_settings->effectiveWaitingWebhookEnabled();
    if (hasWebhookUrl()) {
        snapshot.WebhookUrl = m_accountRecord.Workspace->Settings->WebhookUrl;
    }
    snapshot.TransferId = peer->TransferId().value_or("");
    snapshot.DeterministicId = peer->DeterministicId().value_or("");
    snapshot.SessionId = peer->SessionId();
    snapshot.BatchId = snapshot.Manifest.BatchId;
    snapshot.SenderUserId = identity.RemoteUserId;
    snapshot.ReceiverUserId = identity.LocalUserId;
    snapshot.SenderWorkspaceId = identity.RemoteWorkspaceId;
    snapshot.ReceiverWorkspaceId = identity.LocalWorkspaceId;
    snapshot.SenderEmail = identity.RemoteEmail;
    snapshot.ReceiverEmail = identity.LocalEmail ? identity.LocalEmail : m_accountRecord.CachedEmail;
    snapshot.FileCount = fromOffer ? static_cast<std::int32_t>(std::count_if(
                                         snapshot.Manifest.Files.begin(), snapshot.Manifest.Files.end(),
                                         [](const auto& file) { return !IsDirectoryMarkerPath(file.RelativePath); }))
                                   : fileCount;
    snapshot.TotalBytes = fromOffer ? snapshot.Manifest.TotalVirtualBytes : totalBytes;
    return snapshot;
}

WebhookTransferContext MainWindowViewModel::ToWebhookContext(const TransferWebhookSnapshot& snapshot) {
    WebhookTransferContext context;
    context.Enabled = snapshot.Enabled;
    context.WebhookUrl = snapshot.WebhookUrl;
    context.Manifest = snapshot.Manifest;
    context.FileCount = snapshot.FileCount;
    context.TotalBytes = snapshot.TotalBytes;
    context.SaveFolder = snapshot.SaveFolder;
    context.SenderEmail = snapshot.SenderEmail;
    context.ReceiverEmail = snapshot.ReceiverEmail;
    context.TransferType = "quick";
    context.StoragePolicy = ReceiveStoragePolicy::Rename;
    return context;
}

void MainWindowViewModel::AmendWebhookSnapshot(const std::string& batchId,
                                               const std::function<void(TransferWebhookSnapshot&)>& change) {
    if (m_webhookSnapshot && m_webhookSnapshot->BatchId == batchId) {
        TransferWebhookSnapshot amended = *m_webhookSnapshot;
        change(amended);
        m_webhookSnapshot = std::move(amended);
    }
}

CancellationSource MainWindowViewModel::WebhookPhaseCancellation(const std::shared_ptr<QuicPeer>& peer) const {
    std::vector<CancellationToken> tokens{m_lifetime->Token()};
    if (m_sessionCancellation) {
        tokens.push_back(m_sessionCancellation->Token());
    }
    // The room's session source is dropped once connected: the phase also ends with the peer it belongs to.
    if (peer) {
        tokens.push_back(peer->LifetimeToken());
    }
    return CancellationSource::CreateLinked(tokens);
}

asio::awaitable<bool> MainWindowViewModel::RunPostWebhookAsync(std::shared_ptr<QuicPeer> peer) {
    if (!m_webhookSnapshot || !m_webhookSnapshot->Enabled || !m_webhookSnapshot->WebhookUrl) {
        co_return true;
    }
    WebhookTransferContext context = ToWebhookContext(*m_webhookSnapshot);
    context.FinalizationResult = m_receiveFinalization;
    WebhookPhaseParts phase(*this, std::move(peer));
    auto running =
        phase.Runner.RunPostAsync(std::move(context), phase.Observer, phase.Channel, phase.Cancellation.Token());
    co_return co_await std::move(running);
}

asio::awaitable<void> MainWindowViewModel::FinalizeReceiveWebhookAsync(std::shared_ptr<QuicPeer> peer,
                                                                      FileTransferStatus status) {
    QPointer<MainWindowViewModel> self(this);
    if (status == FileTransferStatus::Completed) {
        std::exception_ptr failure;
        try {
            auto posting = RunPostWebhookAsync(peer);
            co_await std::move(posting);
        } catch (const OperationCanceledException&) {
            co_return;  // the room or the model ended meanwhile
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        if (failure) {
            // The files were published: the outcome is still shown, as a delivery that needs review, and the
            // sender, told a post phase follows, hears its end.
            LogException(spdlog::level::warn, "[Webhook] The post-transfer webhook could not run.", failure);
            QuickWebhookObserver(*this).PostDeliveryFailed({});
            QuickWebhookPeerChannel channel(peer);
            auto telling = channel.SendStateAsync(PeerWebhookState::PostAccepted, std::nullopt);
            co_await std::move(telling);
            if (!self) {
                co_return;
            }
        }
        if (peer != m_peer) {
            co_return;
        }
    }
    HandleFileTransferCompleted(status);
}

}  // namespace brevantix
