#pragma once
// The two objects through which the webhook runner reports an upload's pre- and post-transfer webhook to the
// owner's runtime: the observer records the results and drives the monitored transfer's phases; the channel tells
// the member the webhook state.
#include <memory>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/webhooks/webhook_phase_runner.hpp"

namespace brevantix {

class HubProjectRuntime::HubOwnerWebhookObserver final : public IWebhookPhaseObserver,
                                                         public IWebhookDiagnosticObserver,
                                                         public IWebhookPostFailureObserver {
public:
    HubOwnerWebhookObserver(std::shared_ptr<HubProjectRuntime> runtime, std::shared_ptr<HubHostSession> session,
                            Guid transferId)
        : m_runtime(std::move(runtime)), m_session(std::move(session)), m_transferId(transferId) {}

    void PreCheckBegan() override;
    void PreCheckEnded() override {}
    void SetStatus(const std::string&) override {}
    void PreRejected(const std::string& markdown, const std::optional<std::string>& detail) override;
    void PrePartiallyAccepted(const std::string& markdown) override;
    void PreApprovalFailed() override {}
    void PostBegan() override;
    void PostEnded() override {}
    void PostAccepted(const std::optional<std::string>& markdown) override;
    void PostDeliveryFailed(const std::string& error) override;
    void PostRejected(const std::string& markdown) override;
    void PreAcceptedWithMessage(const std::string& markdown) override;
    void RecordDeliveryFailure(const std::string& phaseKey, const std::string& title,
                               const std::string& detail) override;
    boost::asio::awaitable<void> RetainPostFailureAsync(std::string webhookUrl, WebhookTransferPayload payload,
                                                        WebhookNotificationResult result) override;

private:
    void Fire(HubTransferItemTrigger trigger);
    void Record(std::string keyPart, HubActivitySeverity severity, std::string summary,
                std::optional<std::string> detail, std::optional<std::string> markdown,
                std::optional<std::string> note = std::nullopt);

    std::shared_ptr<HubProjectRuntime> m_runtime;
    std::shared_ptr<HubHostSession> m_session;
    Guid m_transferId;
};

class HubProjectRuntime::HubPeerWebhookChannel final : public IWebhookPeerChannel {
public:
    explicit HubPeerWebhookChannel(std::shared_ptr<QuicPeer> peer) : m_peer(std::move(peer)) {}
    boost::asio::awaitable<void> SendStateAsync(PeerWebhookState state, std::optional<std::string> markdown) override;

private:
    std::shared_ptr<QuicPeer> m_peer;
};

}  // namespace brevantix
