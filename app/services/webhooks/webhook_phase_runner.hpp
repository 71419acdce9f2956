#pragma once
// The two webhook phases of one received transfer, on the receiving side: the pre phase asks the workspace
// webhook which part of an accepted offer may be received; the post phase reports what was published. The caller
// (Quick Transfer or a hub owner) describes the transfer in a WebhookTransferContext, hears the outcome through
// an observer and lets the runner tell the sending peer through a peer channel ("WEBHOOK:" messages).
//
// A pre phase that gets no decision refuses the offer (fail-closed). A post phase never blocks the transfer: a
// failed or rejected call is reported, and kept for a retry by hand when the observer implements
// IWebhookPostFailureObserver.
//
// Threads: the runner keeps no state between calls and never changes threads on its own; each phase resumes on
// the executor of the coroutine that awaits it (the post payload alone is built on the blocking pool). The
// observer and channel are called on that executor and must post UI work themselves. The runner, observer and
// channel must outlive the phase. Any number of transfers may run phases at once on one runner.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/webhooks/webhook_notifier.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {

struct WebhookTransferContext {
    bool Enabled = false;  // the webhook applies to this transfer
    std::optional<std::string> WebhookUrl;
    NetworkManifest Manifest;  // as offered (pre) or as accepted (post)
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::optional<std::string> SaveFolder;  // the receiving folder
    std::optional<std::string> SenderEmail;
    std::optional<std::string> ReceiverEmail;
    std::string TransferType;              // "quick" or "hub"
    std::optional<std::string> ProjectId;  // hyphenated GUID of the hub project; none for Quick Transfer
    std::optional<TransferFinalizationResult> FinalizationResult;  // the post phase needs it
    std::optional<std::vector<ReceiveCollision>> Collisions;       // the pre phase inspects when absent
    ReceiveStoragePolicy StoragePolicy = ReceiveStoragePolicy::Rename;

    bool operator==(const WebhookTransferContext&) const = default;
};

struct WebhookPreCheckResult {
    bool Accepted = false;  // the transfer proceeds with Manifest
    NetworkManifest Manifest;  // the offer without the rejected top-level items
    // RejectedItems: in the webhook's order, or in manifest order when the whole offer was rejected.
    std::vector<std::string> RejectedItems;
    std::optional<std::string> Markdown;        // the rejection text, or a resumed approval's saved text
    std::optional<std::string> FailureMessage;  // set only when the webhook gave no decision

    bool operator==(const WebhookPreCheckResult&) const = default;
};

class IWebhookPhaseObserver {
public:
    virtual ~IWebhookPhaseObserver() = default;
    virtual void PreCheckBegan() = 0;
    // PreCheckEnded: called on every exit after PreCheckBegan, also when the phase fails.
    virtual void PreCheckEnded() = 0;
    // SetStatus: a status line for the transfer screen; the empty text clears it.
    virtual void SetStatus(const std::string& text) = 0;
    virtual void PreRejected(const std::string& markdown, const std::optional<std::string>& detail) = 0;
    virtual void PrePartiallyAccepted(const std::string& markdown) = 0;
    virtual void PreApprovalFailed() = 0;
    virtual void PostBegan() = 0;
    // PostEnded: called on every exit after PostBegan, also when the phase fails.
    virtual void PostEnded() = 0;
    virtual void PostAccepted(const std::optional<std::string>& markdown) = 0;
    virtual void PostDeliveryFailed(const std::string& error) = 0;
    virtual void PostRejected(const std::string& markdown) = 0;
};

// Optional; used when the phase observer also implements it.
class IWebhookDiagnosticObserver {
public:
    virtual ~IWebhookDiagnosticObserver() = default;
    virtual void PreAcceptedWithMessage(const std::string& markdown) = 0;
    // RecordDeliveryFailure: phaseKey "pre-delivery" or "post-delivery".
    virtual void RecordDeliveryFailure(const std::string& phaseKey, const std::string& title,
                                       const std::string& detail) = 0;
};

// Optional; used when the phase observer also implements it. Keeps a post call that was not accepted so that it
// can be retried by hand; the runner waits for it.
class IWebhookPostFailureObserver {
public:
    virtual ~IWebhookPostFailureObserver() = default;
    virtual boost::asio::awaitable<void> RetainPostFailureAsync(std::string webhookUrl, WebhookTransferPayload payload,
                                                                WebhookNotificationResult result) = 0;
};

class IWebhookPeerChannel {
public:
    virtual ~IWebhookPeerChannel() = default;
    // Queues a "WEBHOOK:" message to the sending peer. A lost or closed connection is logged and absorbed.
    virtual boost::asio::awaitable<void> SendStateAsync(PeerWebhookState state, std::optional<std::string> markdown) = 0;
};

class WebhookPhaseRunner {
public:
    // The approval-failure texts: for the local side, and the Markdown sent to the peer.
    static constexpr const char* kApprovalFailureMessage =
        "The transfer couldn't be approved due to a webhook failure on your side.";
    static constexpr const char* kPeerApprovalFailureMarkdown =
        "## Transfer could not be approved\n\nYour transfer couldn't be approved due to a webhook failure on your "
        "peer's side. Please try again.";
    static constexpr const char* kMappingInvalidMessage =
        "The published file mapping is missing or inconsistent. The post-transfer webhook was not sent.";

    explicit WebhookPhaseRunner(WebhookNotifier notifier, std::shared_ptr<Clock> clock = Clock::System());

    // The pre phase. With `approvedManifest` (a resumed receive that an earlier run approved) nothing is asked and
    // the saved approval is checked against the offer (ArgumentException when it no longer matches). `token` ends
    // the phase with OperationCanceledException, after PreCheckEnded, and nothing is sent to the peer after it.
    // Failures of the inspection, the payload or the channel reach the caller after PreCheckEnded.
    boost::asio::awaitable<WebhookPreCheckResult> RunPreAsync(WebhookTransferContext context,
                                                              IWebhookPhaseObserver& observer,
                                                              IWebhookPeerChannel& peerChannel,
                                                              std::optional<NetworkManifest> approvedManifest = {},
                                                              std::optional<std::string> approvedMarkdown = {},
                                                              CancellationToken token = {});

    // The post phase; true once it has run. `token` ends it with OperationCanceledException after PostEnded; a
    // call cut short that way is still handed to IWebhookPostFailureObserver first, so it can be retried.
    boost::asio::awaitable<bool> RunPostAsync(std::optional<WebhookTransferContext> context,
                                              IWebhookPhaseObserver& observer, IWebhookPeerChannel& peerChannel,
                                              CancellationToken token = {});

    // The Markdown that names rejected items (escaped, one per line) followed by `markdown` or a default ending.
    static std::string RejectionMarkdown(const std::vector<std::string>& items,
                                         const std::optional<std::string>& markdown, bool proceeds);

    // Whether the context's finalisation result publishes exactly the offered files and their folders, with
    // safe paths.
    static bool HasValidFinalizationResult(const WebhookTransferContext& context);

    // The payload of a "pre" or "post" call, stamped with the current UTC time. Throws InvalidOperationException
    // for "post" without a finalisation result and for collisions without a save folder; a collision path that
    // leaves the save folder throws the path rules' error.
    WebhookTransferPayload BuildPayload(const WebhookTransferContext& context, const std::string& webhookType) const;

private:
    boost::asio::awaitable<WebhookPreCheckResult> ConsultAsync(WebhookTransferContext context,
                                                               IWebhookPhaseObserver& observer,
                                                               IWebhookPeerChannel& peerChannel,
                                                               const CancellationToken& token);
    boost::asio::awaitable<bool> ReportAsync(WebhookTransferContext context, IWebhookPhaseObserver& observer,
                                             IWebhookPeerChannel& peerChannel, const CancellationToken& token);
    static boost::asio::awaitable<WebhookPreCheckResult> ApprovalFailedAsync(const WebhookTransferContext& context,
                                                                             IWebhookPhaseObserver& observer,
                                                                             IWebhookPeerChannel& peerChannel);

    WebhookNotifier m_notifier;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace brevantix
