#include "app/services/hub/owner/hub_owner_webhooks.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <new>

#include "app/services/webhooks/webhook_json_context.hpp"
#include "app/services/webhooks/webhook_notifier.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

}  // namespace

void HubProjectRuntime::HubOwnerWebhookObserver::Fire(HubTransferItemTrigger trigger) {
    if (const auto transfer = m_runtime->FindOwnerTransfer(m_session, m_transferId)) {
        m_runtime->FireOwnerPhase(m_session, transfer, trigger);
    }
}

void HubProjectRuntime::HubOwnerWebhookObserver::Record(std::string keyPart, HubActivitySeverity severity,
                                                         std::string summary, std::optional<std::string> detail,
                                                         std::optional<std::string> markdown,
                                                         std::optional<std::string> note) {
    m_runtime->RecordOwnerWebhook(m_session, m_transferId, std::move(keyPart), severity, std::move(summary),
                                  std::move(detail), std::move(markdown), std::move(note));
}

void HubProjectRuntime::HubOwnerWebhookObserver::PreCheckBegan() {
    Fire(HubTransferItemTrigger::PreCheckBegin);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PreRejected(const std::string& markdown,
                                                             const std::optional<std::string>& detail) {
    Record("pre-rejected", HubActivitySeverity::Warning, "Upload rejected by webhook", detail, markdown);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PrePartiallyAccepted(const std::string& markdown) {
    Record("pre-partial", HubActivitySeverity::Warning, "Upload partially approved by webhook", std::nullopt, markdown);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PreAcceptedWithMessage(const std::string& markdown) {
    Record("pre-accepted", HubActivitySeverity::Warning, "Upload approved with a webhook message", std::nullopt,
           markdown);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PostBegan() {
    Fire(HubTransferItemTrigger::DataComplete);
    Fire(HubTransferItemTrigger::PostBegin);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PostAccepted(const std::optional<std::string>& markdown) {
    if (IsBlank(markdown)) return;
    Record("post-accepted", HubActivitySeverity::Warning, "Post-transfer webhook returned a message", std::nullopt,
           markdown);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PostDeliveryFailed(const std::string& error) {
    Record("post-delivery", HubActivitySeverity::Error, "Post-transfer webhook delivery failed", error, std::nullopt);
}

void HubProjectRuntime::HubOwnerWebhookObserver::PostRejected(const std::string& markdown) {
    Record("post-rejected", HubActivitySeverity::Warning, "Upload completed \u2014 review needed", std::nullopt,
           markdown, "review needed");
}

void HubProjectRuntime::HubOwnerWebhookObserver::RecordDeliveryFailure(const std::string& phaseKey,
                                                                       const std::string& title,
                                                                       const std::string& detail) {
    (void)title;
    if (phaseKey.starts_with("post")) {
        Record("post-delivery", HubActivitySeverity::Error, "Post-transfer webhook delivery failed", detail,
               std::nullopt);
    } else {
        Record("pre-delivery", HubActivitySeverity::Error, "Upload approval failed", detail, std::nullopt);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::HubOwnerWebhookObserver::RetainPostFailureAsync(
    std::string webhookUrl, WebhookTransferPayload payload, WebhookNotificationResult result) {
    co_await m_runtime->RetainPostWebhookFailureAsync(m_session, m_transferId, std::move(webhookUrl),
                                                      std::move(payload), std::move(result));
}

boost::asio::awaitable<void> HubProjectRuntime::HubPeerWebhookChannel::SendStateAsync(
    PeerWebhookState state, std::optional<std::string> markdown) {
    try {
        co_await m_peer->SendWebhookStateAsync(state, std::move(markdown));
    } catch (const IOException&) {
        spdlog::debug("[HubRuntime] Webhook state could not be sent to the visitor.");
    } catch (const InvalidOperationException&) {
        spdlog::debug("[HubRuntime] Webhook state could not be sent to the visitor.");
    } catch (const OperationCanceledException&) {
        spdlog::debug("[HubRuntime] Webhook state could not be sent to the visitor.");
    }
}

boost::asio::awaitable<void> HubProjectRuntime::RetainPostWebhookFailureAsync(std::shared_ptr<HubHostSession> session,
                                                                              Guid transferId, std::string webhookUrl,
                                                                              WebhookTransferPayload payload,
                                                                              WebhookNotificationResult result) {
    auto self = shared_from_this();
    std::optional<HubActivityEntry> entry;
    {
        std::lock_guard lock(m_monitorMutex);
        const auto found = m_ownerTransfers.find(session->SessionId());
        if (found != m_ownerTransfers.end() && found->second->Current.TransferId == transferId) {
            const bool delivery = result.ShouldRetry;
            std::optional<std::string> markdown = result.Markdown;
            if (!delivery && !markdown) {
                markdown = "## Review needed\n\nWe received your files, but something was wrong with them.";
            }
            entry = BuildActivity(*found->second, delivery ? "post-delivery" : "post-rejected",
                                  HubActivityCategory::Webhook,
                                  delivery ? HubActivitySeverity::Error : HubActivitySeverity::Warning,
                                  delivery ? "Post-transfer webhook delivery failed"
                                           : "Upload completed \u2014 review needed",
                                  result.ErrorMessage, markdown);
            entry->Kind = delivery ? HubActivityKind::WebhookDeliveryFailed : HubActivityKind::WebhookRejected;
            entry->WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        }
    }
    if (!entry) {
        throw InvalidOperationException("The completed Hub transfer is unavailable.");
    }
    bool failed = false;
    try {
        HubPostWebhookRetryStore store(m_deps.Projects->ConnectionString());
        co_await store.SaveAsync(*entry, std::move(webhookUrl), WebhookJsonContext::Default().Serialize(payload));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        failed = true;
        spdlog::error("[HubWebhook] Could not retain the failed post-transfer payload.\n{}", DescribeException(e));
    }
    if (failed) {
        {
            std::lock_guard lock(m_monitorMutex);
            m_historyError =
                "Could not save the failed post-transfer webhook for retry. Your files were transferred successfully.";
        }
        RaiseMonitoring();
        co_return;
    }
    m_activityChanged.Raise();
}

}  // namespace brevantix
