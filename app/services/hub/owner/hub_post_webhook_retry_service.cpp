#include "app/services/hub/owner/hub_post_webhook_retry_service.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <new>

#include "app/services/webhooks/webhook_notifier.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/hub_diagnostic_text.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {
namespace {

constexpr const char* kWebhookTag = "[HubWebhook]";
// The sender's own text for a call that ran out of time.
constexpr const char* kTimedOutText = "The workspace webhook connection timed out.";

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first `limit` characters of UTF-8 text, never cutting one in two.
std::string FirstCharacters(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == limit) return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

std::string Hex32Of(const Guid& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
}

}  // namespace

HubPostWebhookRetryService::HubPostWebhookRetryService(Dependencies dependencies) : m_deps(std::move(dependencies)) {
    if (!m_deps.Notifier) m_deps.Notifier = std::make_shared<WebhookNotifier>(WebhookNotifier::CreateHttpClient());
    if (!m_deps.Clock) m_deps.Clock = Clock::System();
    if (!m_deps.Policy) {
        m_deps.Policy = [database = m_deps.ConnectionString](
                            Guid projectId, CancellationToken token) -> boost::asio::awaitable<HubTransferPolicy> {
            const auto projects =
                database ? std::make_unique<HubProjectRepository>(*database) : std::make_unique<HubProjectRepository>();
            const auto project = co_await projects->GetProjectAsync(projectId, token);
            if (!project) co_return HubTransferPolicy{};
            co_return HubTransferPolicy::ForProject(*project, database);
        };
    }
}

HubPostWebhookRetryService::~HubPostWebhookRetryService() = default;

boost::asio::awaitable<HubServerCommandResult> HubPostWebhookRetryService::RetryAsync(Guid projectId,
                                                                                      std::string eventKey,
                                                                                      CancellationToken token,
                                                                                      KeepGoing keepGoing) {
    const HubPostWebhookRetryStore store(m_deps.ConnectionString);
    const HubTransferPolicy policy = co_await m_deps.Policy(projectId, token);
    const auto claim = co_await store.TryClaimAsync(projectId, eventKey, m_deps.Clock->UtcNow(), token);
    if (!claim) {
        const bool available = co_await store.IsAvailableAsync(projectId, eventKey, m_deps.Clock->UtcNow(), token);
        auto result = HubServerCommandResult::Failed(std::string(hub_command_text::WebhookAlreadyRetrying));
        result.RetryAvailable = available;
        co_return result;
    }
    // The saved request goes only to the workspace's current webhook.
    if (!policy.WebhookEnabled || Trimmed(policy.WebhookUrl.value_or("")) != Trimmed(claim->Endpoint)) {
        co_await store.ReleaseAsync(*claim);
        auto result = HubServerCommandResult::Failed(kEndpointChangedText);
        result.RetryAvailable = false;
        co_return result;
    }

    const auto executor = co_await boost::asio::this_coro::executor;
    CancellationSource source = CancellationSource::CreateLinked(token);
    Task<void> keeper = SpawnTask(executor, RenewLeaseAsync(*claim, source, std::move(keepGoing)),
                                  "webhook retry lease");
    HubServerCommandResult result;
    std::exception_ptr failure;
    try {
        const auto payload = WebhookJsonContext::Default().Deserialize<WebhookTransferPayload>(claim->PayloadJson);
        if (!payload || payload->WebhookType != "post") throw InvalidOperationException(kInvalidPayloadText);
        CancellationSource limit = CancellationSource::CreateLinked(source.Token());
        ClockTimeout timer(m_deps.Clock, executor, limit, kDeliveryLimit);
        WebhookNotificationResult sent =
            co_await m_deps.Notifier->NotifyAsync(true, claim->Endpoint, *payload, limit.Token());
        timer.Stop();
        source.Token().ThrowIfCancellationRequested();
        if (limit.IsCancellationRequested() && !sent.DeliverySucceeded()) {
            sent.ErrorMessage = kTimedOutText;
        }
        const bool delivered = sent.DeliverySucceeded();

        const DateTimeOffset now = m_deps.Clock->UtcNow();
        HubActivityEntry entry = claim->Activity;
        entry.EventKey = claim->Activity.EventKey.value_or("") + "/retry/" + Hex32Of(claim->LeaseId);
        entry.Sequence = 0;
        entry.OccurredAtUtc = now;
        entry.Severity = delivered ? HubActivitySeverity::Success : HubActivitySeverity::Error;
        entry.Kind = delivered ? HubActivityKind::WebhookDelivered : HubActivityKind::WebhookDeliveryFailed;
        entry.Summary = delivered ? "Post-transfer webhook retry delivered" : "Post-transfer webhook retry delivery failed";
        entry.Detail = delivered ? std::nullopt : sent.ErrorMessage;
        entry.Markdown = sent.Markdown;
        entry.WebhookRetryExpiresAtUtc.reset();
        entry.WebhookLastSuccessfulRetryAtUtc.reset();
        entry.WebhookLastRetriedAtUtc.reset();
        entry.WebhookLastRetryKind.reset();

        const bool recorded = co_await store.FinishAsync(*claim, entry, delivered);
        if (recorded) {
            m_activityChanged.Raise();
            result.Succeeded = delivered;
            if (sent.Markdown) result.Markdown = FirstCharacters(*sent.Markdown, kMaxMarkdownCharacters);
            result.WebhookSeverity = entry.Severity;
            if (!delivered) {
                result.Error = HubDiagnosticText::Sanitize(sent.ErrorMessage)
                                   .value_or(std::string(hub_command_text::WebhookNotDelivered));
            }
            result.RetryAvailable = now.UtcTicks() < claim->ExpiresAtUtc.UtcTicks();
            result.WebhookLastSuccessfulRetryAtUtc =
                delivered ? std::optional(now) : claim->Activity.WebhookLastSuccessfulRetryAtUtc;
            result.WebhookLastRetriedAtUtc = now;
            result.WebhookLastRetryKind = entry.Kind;
        } else {
            result = HubServerCommandResult::Failed(std::string(hub_command_text::WebhookChangedBeforeRecorded));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    source.Cancel();
    co_await keeper.WaitAsync();
    co_await store.ReleaseAsync(*claim);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

boost::asio::awaitable<void> HubPostWebhookRetryService::RenewLeaseAsync(HubPostWebhookRetry claim,
                                                                         CancellationSource source,
                                                                         KeepGoing keepGoing) {
    const HubPostWebhookRetryStore store(m_deps.ConnectionString);
    try {
        while (true) {
            co_await m_deps.Clock->DelayAsync(kRenewInterval, source.Token());
            if (keepGoing && !keepGoing()) {
                source.Cancel();
                co_return;
            }
            const bool renewed = co_await store.RenewAsync(claim, m_deps.Clock->UtcNow(), source.Token());
            if (!renewed) {
                source.Cancel();
                co_return;
            }
        }
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("{} Could not renew the manual retry lease.\n{}", kWebhookTag, DescribeException(e));
    }
    source.Cancel();
}

}  // namespace brevantix
