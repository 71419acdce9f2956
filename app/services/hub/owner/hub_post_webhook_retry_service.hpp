#pragma once
// HubPostWebhookRetryService: one manual retry of a post-transfer webhook that was not delivered. It claims the
// saved request under the store's lease (so one instance or window retries it at a time), renews the lease every
// 20 s while the call runs, sends the saved payload again to the saved endpoint, records the outcome as a child of
// the failed call's activity entry, releases the claim and returns what the server monitor shows.
//
// A saved request goes out only to the workspace's current webhook: when the project's webhooks are off or its
// URL is no longer the saved endpoint, nothing is sent. Each delivery has its own 100 s limit on the clock.
//
// Threads: RetryAsync may run any number of times at once; ActivityChanged is raised on the retry's own flow.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/hub/owner/hub_transfer_policy.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class WebhookNotifier;
struct HubPostWebhookRetry;

class HubPostWebhookRetryService {
public:
    using KeepGoing = std::function<bool()>;
    using PolicyLookup = std::function<boost::asio::awaitable<HubTransferPolicy>(Guid projectId, CancellationToken)>;

    struct Dependencies {
        // The activity log's database; none: the application database.
        std::optional<std::string> ConnectionString;
        // None: one over a new webhook client.
        std::shared_ptr<WebhookNotifier> Notifier;
        // None: the system clock.
        std::shared_ptr<brevantix::Clock> Clock;
        // The project's current webhook settings; none: HubTransferPolicy::ForProject of the stored project, with
        // webhooks off when it is gone.
        PolicyLookup Policy;
    };

    static constexpr std::chrono::seconds kRenewInterval{20};
    static constexpr std::chrono::seconds kDeliveryLimit{100};
    static constexpr std::size_t kMaxMarkdownCharacters = 16384;
    static constexpr const char* kEndpointChangedText =
        "The workspace webhook changed since this call failed. The saved request was not sent.";
    static constexpr const char* kInvalidPayloadText = "The saved post-transfer webhook payload is invalid.";

    explicit HubPostWebhookRetryService(Dependencies dependencies = {});
    ~HubPostWebhookRetryService();
    HubPostWebhookRetryService(const HubPostWebhookRetryService&) = delete;
    HubPostWebhookRetryService& operator=(const HubPostWebhookRetryService&) = delete;

    // One retry of the failed call `eventKey` of the project. `keepGoing`, asked at every lease renewal, ends the
    // delivery when it answers false. An invalid saved payload (InvalidOperationException), a cancellation and a
    // failure of the store reach the caller, after the claim was released.
    boost::asio::awaitable<HubServerCommandResult> RetryAsync(Guid projectId, std::string eventKey,
                                                              CancellationToken token, KeepGoing keepGoing = {});

    // Raised after a retry's outcome was recorded in the activity log.
    Event<>& ActivityChanged() { return m_activityChanged; }

private:
    boost::asio::awaitable<void> RenewLeaseAsync(HubPostWebhookRetry claim, CancellationSource source,
                                                 KeepGoing keepGoing);

    Dependencies m_deps;
    Event<> m_activityChanged;
};

}  // namespace brevantix
