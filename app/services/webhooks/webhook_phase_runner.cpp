#include "app/services/webhooks/webhook_phase_runner.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <map>
#include <set>
#include <string_view>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/stop_bridge.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"

namespace brevantix {

namespace {

constexpr const char* kWaitingForApproval = "Waiting for approval...";
constexpr const char* kFinalizing = "Download complete. Finalizing...";
constexpr const char* kPreDeliveryKey = "pre-delivery";
constexpr const char* kPostDeliveryKey = "post-delivery";
constexpr const char* kPreDeliveryTitle = "Upload approval failed";
constexpr const char* kPostDeliveryTitle = "Post-transfer webhook delivery failed";
constexpr const char* kReviewNeeded = "## Review needed\n\nWe received your files, but something was wrong with them.";

// Characters that Markdown would read as syntax inside a list item.
constexpr std::string_view kMarkdownSpecials = "\\`*_{}[]()<>#+-.!|~";

void AppendEscaped(std::string& out, std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = 0;
        bool valid = false;
        at += DecodeUtf8At(name, at, c, valid);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            out += ' ';
            continue;
        }
        if (c < 0x80 && kMarkdownSpecials.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
        AppendUtf8(out, c);
    }
}

IWebhookDiagnosticObserver* Diagnostics(IWebhookPhaseObserver& observer) {
    return dynamic_cast<IWebhookDiagnosticObserver*>(&observer);
}

// Whether the peer channel can carry `text` with `state` ("WEBHOOK:" messages have a size limit).
bool FitsPeerMessage(PeerWebhookState state, const std::string& text) {
    try {
        PeerWebhookMessage::Encode(PeerWebhookMessage{state, text});
        return true;
    } catch (const ArgumentException&) {
        return false;
    }
}

// Runs `phase`; `ended` follows on every exit, and a failure of the phase is rethrown after it.
template <class T, class Phase, class Ended>
boost::asio::awaitable<T> Bracketed(Phase phase, Ended ended) {
    std::exception_ptr failure;
    T result{};
    try {
        result = co_await phase();
    } catch (...) {
        failure = std::current_exception();
    }
    ended();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace

WebhookPhaseRunner::WebhookPhaseRunner(WebhookNotifier notifier, std::shared_ptr<Clock> clock)
    : m_notifier(std::move(notifier)), m_clock(std::move(clock)) {}

boost::asio::awaitable<WebhookPreCheckResult> WebhookPhaseRunner::RunPreAsync(
    WebhookTransferContext context, IWebhookPhaseObserver& observer, IWebhookPeerChannel& peerChannel,
    std::optional<NetworkManifest> approvedManifest, std::optional<std::string> approvedMarkdown,
    CancellationToken token) {
    if (approvedManifest) {
        auto rejected = TopLevelTransferSelection::RejectedItemsForResume(context.Manifest, *approvedManifest);
        co_return WebhookPreCheckResult{true, std::move(*approvedManifest), std::move(rejected),
                                        std::move(approvedMarkdown), std::nullopt};
    }
    if (!context.Enabled || !context.WebhookUrl) {
        co_return WebhookPreCheckResult{true, std::move(context.Manifest), {}, std::nullopt, std::nullopt};
    }
    observer.PreCheckBegan();
    co_return co_await Bracketed<WebhookPreCheckResult>(
        [&] { return ConsultAsync(std::move(context), observer, peerChannel, token); },
        [&] { observer.PreCheckEnded(); });
}

boost::asio::awaitable<WebhookPreCheckResult> WebhookPhaseRunner::ConsultAsync(WebhookTransferContext context,
                                                                               IWebhookPhaseObserver& observer,
                                                                               IWebhookPeerChannel& peerChannel,
                                                                               const CancellationToken& token) {
    if (!context.Collisions && context.SaveFolder) {
        const StopBridge stop(token);
        auto inspection = co_await ReceiveCollisionInspector::InspectAsync(context.Manifest, *context.SaveFolder,
                                                                           context.StoragePolicy, stop.Token());
        context.Collisions = std::move(inspection.Collisions);
    }
    observer.SetStatus(kWaitingForApproval);
    co_await peerChannel.SendStateAsync(PeerWebhookState::PreChecking, std::nullopt);

    auto answer = co_await m_notifier.NotifyAsync(true, *context.WebhookUrl, BuildPayload(context, "pre"), token);
    token.ThrowIfCancellationRequested();
    if (answer.ShouldRetry) {
        const std::string error = answer.ErrorMessage.value_or(std::string());
        spdlog::warn("[Webhook] Pre-transfer approval failed: {}", error);
        if (auto* diagnostics = Diagnostics(observer)) {
            diagnostics->RecordDeliveryFailure(kPreDeliveryKey, kPreDeliveryTitle, error);
        }
        co_return co_await ApprovalFailedAsync(context, observer, peerChannel);
    }

    // A rejection covers the whole offer, whatever names came with it.
    const std::vector<std::string> rejected = answer.Accepted
                                                  ? answer.RejectedItems.value_or(std::vector<std::string>{})
                                                  : TopLevelTransferSelection::ItemNames(context.Manifest);
    NetworkManifest remaining =
        rejected.empty() ? context.Manifest : TopLevelTransferSelection::Reject(context.Manifest, rejected);
    const bool proceeds = answer.Accepted && !remaining.Files.empty();

    if (proceeds && rejected.empty()) {
        // A message with a full approval is for the hub owner's records only.
        if (auto* diagnostics = Diagnostics(observer); diagnostics && !IsBlank(answer.Markdown)) {
            diagnostics->PreAcceptedWithMessage(*answer.Markdown);
        }
        observer.SetStatus("");
        co_return WebhookPreCheckResult{true, std::move(remaining), {}, std::nullopt, std::nullopt};
    }

    std::string text = RejectionMarkdown(rejected, answer.Markdown, proceeds);
    const auto state = proceeds ? PeerWebhookState::PrePartiallyAccepted : PeerWebhookState::PreRejected;
    if (!FitsPeerMessage(state, text)) co_return co_await ApprovalFailedAsync(context, observer, peerChannel);
    if (proceeds) {
        observer.PrePartiallyAccepted(text);
    } else {
        observer.PreRejected(text, std::nullopt);
    }
    co_await peerChannel.SendStateAsync(state, text);
    observer.SetStatus("");
    co_return WebhookPreCheckResult{proceeds, std::move(remaining), rejected, std::move(text), std::nullopt};
}

boost::asio::awaitable<WebhookPreCheckResult> WebhookPhaseRunner::ApprovalFailedAsync(
    const WebhookTransferContext& context, IWebhookPhaseObserver& observer, IWebhookPeerChannel& peerChannel) {
    observer.PreApprovalFailed();
    observer.SetStatus("");
    co_await peerChannel.SendStateAsync(PeerWebhookState::PreApprovalFailed, std::string(kPeerApprovalFailureMarkdown));
    co_return WebhookPreCheckResult{false, context.Manifest, {}, std::nullopt, std::string(kApprovalFailureMessage)};
}

boost::asio::awaitable<bool> WebhookPhaseRunner::RunPostAsync(std::optional<WebhookTransferContext> context,
                                                              IWebhookPhaseObserver& observer,
                                                              IWebhookPeerChannel& peerChannel,
                                                              CancellationToken token) {
    if (!context || !context->Enabled || !context->WebhookUrl) co_return true;
    observer.PostBegan();
    co_return co_await Bracketed<bool>(
        [&] { return ReportAsync(std::move(*context), observer, peerChannel, token); },
        [&] { observer.PostEnded(); });
}

boost::asio::awaitable<bool> WebhookPhaseRunner::ReportAsync(WebhookTransferContext context,
                                                             IWebhookPhaseObserver& observer,
                                                             IWebhookPeerChannel& peerChannel,
                                                             const CancellationToken& token) {
    observer.SetStatus(kFinalizing);
    // The check and the payload walk every published file: off the caller's thread.
    auto payload = co_await RunBlocking([&]() -> std::optional<WebhookTransferPayload> {
        if (!HasValidFinalizationResult(context)) return std::nullopt;
        return BuildPayload(context, "post");
    });
    if (!payload) {
        if (auto* diagnostics = Diagnostics(observer)) {
            diagnostics->RecordDeliveryFailure(kPostDeliveryKey, kPostDeliveryTitle, kMappingInvalidMessage);
        }
        observer.PostDeliveryFailed(kMappingInvalidMessage);
        observer.SetStatus("");
        co_await peerChannel.SendStateAsync(PeerWebhookState::PostAccepted, std::nullopt);
        co_return true;
    }

    auto result = co_await m_notifier.NotifyAsync(true, *context.WebhookUrl, *payload, token);
    if (!result.Accepted) {
        if (auto* retention = dynamic_cast<IWebhookPostFailureObserver*>(&observer)) {
            co_await retention->RetainPostFailureAsync(*context.WebhookUrl, *payload, result);
        }
    }
    token.ThrowIfCancellationRequested();
    if (result.Accepted) {
        observer.PostAccepted(result.Markdown);
        observer.SetStatus("");
        co_await peerChannel.SendStateAsync(PeerWebhookState::PostAccepted, result.Markdown);
    } else if (result.ShouldRetry) {
        const std::string error = result.ErrorMessage.value_or(std::string());
        if (auto* diagnostics = Diagnostics(observer)) {
            diagnostics->RecordDeliveryFailure(kPostDeliveryKey, kPostDeliveryTitle, error);
        }
        observer.PostDeliveryFailed(error);
        observer.SetStatus("");
        co_await peerChannel.SendStateAsync(PeerWebhookState::PostAccepted, std::nullopt);
    } else {
        const std::string text = result.Markdown.value_or(kReviewNeeded);
        observer.PostRejected(text);
        observer.SetStatus("");
        co_await peerChannel.SendStateAsync(PeerWebhookState::PostRejected, text);
    }
    co_return true;
}

std::string WebhookPhaseRunner::RejectionMarkdown(const std::vector<std::string>& items,
                                                  const std::optional<std::string>& markdown, bool proceeds) {
    std::string text = "## Rejected items\n\n";
    for (const auto& item : items) {
        text += "- ";
        AppendEscaped(text, item);
        text += '\n';
    }
    text += '\n';
    if (markdown) {
        text += *markdown;
    } else {
        text += proceeds ? "The remaining items were approved and will be transferred." : "The transfer was not approved.";
    }
    return text;
}

bool WebhookPhaseRunner::HasValidFinalizationResult(const WebhookTransferContext& context) {
    const auto& result = context.FinalizationResult;
    if (!result || IsBlank(result->DestinationPath)) return false;
    try {
        // Offered files by relative path (backslashes read as slashes), without the empty-folder markers.
        std::map<std::string, std::int64_t> offered;
        for (const auto& file : context.Manifest.Files) {
            if (!IsDirectoryMarkerPath(file.RelativePath)) {
                offered.emplace(batchfs::SlashedBatchPath(file.RelativePath), file.Length);
            }
        }
        const std::vector<FinalizedTransferFile> noFiles;
        const auto& files = result->Files ? *result->Files : noFiles;
        if (files.size() != offered.size()) return false;
        std::set<std::string> originals;
        std::set<std::string> finals;  // upper-cased: final names must differ in more than letter case
        for (const auto& file : files) {
            if (!file.OriginalRelativePath || !file.RelativePath) return false;
            const std::string original = batchfs::SlashedBatchPath(*file.OriginalRelativePath);
            const auto match = offered.find(original);
            if (match == offered.end() || match->second != file.Length) return false;
            if (!originals.insert(original).second) return false;
            if (!finals.insert(ToUpperInvariant(batchfs::SlashedBatchPath(*file.RelativePath))).second) return false;
            ManifestIntake::ValidateRelativePath(*file.RelativePath);
        }

        const std::vector<FinalizedTransferDirectory> noDirectories;
        const auto& directories = result->Directories ? *result->Directories : noDirectories;
        std::set<std::string> published;
        for (const auto& directory : directories) {
            if (!directory.RelativePath || !directory.OriginalRelativePath) return false;
            ManifestIntake::ValidateRelativePath(*directory.RelativePath);
            published.insert(batchfs::SlashedBatchPath(*directory.OriginalRelativePath));
        }
        const auto expected = TransferStorageFinalizer::IncomingDirectories(context.Manifest);
        return directories.size() == expected.size() &&
               published == std::set<std::string>(expected.begin(), expected.end());
    } catch (const SecurityException&) {
        return false;
    }
}

WebhookTransferPayload WebhookPhaseRunner::BuildPayload(const WebhookTransferContext& context,
                                                        const std::string& webhookType) const {
    WebhookTransferPayload payload;
    payload.WebhookType = webhookType;
    payload.TransferType = context.TransferType;
    payload.ProjectId = context.ProjectId;
    payload.SenderEmail = context.SenderEmail;
    payload.ReceiverEmail = context.ReceiverEmail;
    payload.OccurredAtUtc = m_clock->UtcNow();
    WebhookManifest manifest;
    manifest.Files.emplace();
    if (webhookType == "post") {
        if (!context.FinalizationResult) throw InvalidOperationException("The published transfer mapping is required.");
        const auto& result = *context.FinalizationResult;
        std::int64_t total = 0;
        if (result.Files) {
            for (const auto& file : *result.Files) {
                manifest.Files->push_back(WebhookManifestFile{file.RelativePath, file.Length});
                total = CheckedAdd(total, file.Length);
            }
        }
        manifest.Directories.emplace();
        if (result.Directories) {
            for (const auto& directory : *result.Directories) {
                manifest.Directories->push_back(WebhookManifestDirectory{directory.RelativePath});
            }
        }
        payload.FileCount = static_cast<std::int32_t>(manifest.Files->size());
        payload.TotalBytes = total;
        payload.DestinationPath = result.DestinationPath ? result.DestinationPath : context.SaveFolder;
    } else {
        for (const auto& file : context.Manifest.Files) {
            manifest.Files->push_back(WebhookManifestFile{file.RelativePath, file.Length});
        }
        payload.FileCount = context.FileCount;
        payload.TotalBytes = context.TotalBytes;
        payload.DestinationPath = context.SaveFolder;
        payload.Collisions.emplace();
        for (const auto& collision : context.Collisions.value_or(std::vector<ReceiveCollision>{})) {
            if (!context.SaveFolder) throw InvalidOperationException("A collision requires a receiving destination.");
            payload.Collisions->push_back(WebhookCollision{
                collision.RelativePath,
                ReceiveCollisionInspector::ContainedPath(*context.SaveFolder, collision.RelativePath.value_or("")),
                collision.IncomingKind, collision.ExistingKind, collision.Resolution});
        }
    }
    payload.Manifest = std::move(manifest);
    return payload;
}

}  // namespace brevantix
