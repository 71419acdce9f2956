// The webhook and Markdown notices of a Quick Transfer: the sending side's reaction to its peer's webhook states,
// and the queue that shows notices strictly one after another, each webhook state at most once per transfer.
#include <spdlog/spdlog.h>

#include <QPointer>

#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace {

// Missing, empty and whitespace-only text all count as none, so "  \n" makes the callers use their
// fallback text or show no notice.
bool NoText(const std::optional<std::string>& text) {
    return !text || QString::fromStdString(*text).trimmed().isEmpty();
}

// These reach ShowMarkdownAsync as plain ints, so changing a number here changes the kind the
// dialog is given.
constexpr int kRed = 0;
constexpr int kAmber = 1;
constexpr int kGreen = 2;

}  // namespace

// The pre-check is ended before the post phase begins, the same order as in the PostProcessing
// case below.
void MainWindowViewModel::BeginWebhookPost() {
    TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
    TryFirePhase(TransferPhaseTrigger::PostBegin);
}

// Can be entered off the UI thread: it then posts itself with copies of both arguments and returns
// at once, so the caller must not expect the phase or status to have changed yet. The posted call
// does nothing if the model was destroyed in the meantime.
void MainWindowViewModel::HandlePeerWebhookState(PeerWebhookState state, std::optional<std::string> markdown) {
    if (!m_dispatcher->IsUiThread()) {
        QPointer<MainWindowViewModel> self(this);
        m_dispatcher->Post([self, state, markdown] {
            if (self) {
                self->HandlePeerWebhookState(state, markdown);
            }
        });
        return;
    }
    using W = PeerWebhookState;
    switch (state) {
        case W::PreChecking:
            TryFirePhase(TransferPhaseTrigger::PreCheckBegin);
            SetStatusMessage(QStringLiteral("Waiting for approval..."));
            break;
        case W::PreRejected:
            TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
            ShowWebhookRejection(markdown);
            SetStatusMessage({});
            break;
        case W::PostProcessing:
            // An earlier success message would contradict the finalizing status set below, so it
            // is cleared first.
            UpdateProgress([](Progress& p) { p.SuccessMessage.clear(); });
            TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
            TryFirePhase(TransferPhaseTrigger::PostBegin);
            SetStatusMessage(QStringLiteral("Upload complete. Finalizing..."));
            spdlog::info("[UI] Peer started post-transfer processing; showing the finishing state.");
            break;
        case W::PostAccepted:
            TryFirePhase(TransferPhaseTrigger::PostEnd);
            // Acceptance without a note shows nothing and does not mark the state as shown, so a
            // later PostAccepted that carries text can still appear.
            if (!NoText(markdown)) {
                ShowWebhookNotice(QStringLiteral("Notice"), QStringLiteral("The workspace sent a note about this transfer."),
                                  *markdown, kGreen, W::PostAccepted);
            }
            SetStatusMessage({});
            break;
        case W::PostRejected:
            TryFirePhase(TransferPhaseTrigger::PostEnd);
            SetStatusMessage({});
            ShowWebhookNotice(QStringLiteral("Review needed"),
                              QStringLiteral("Your files were received, but something needs attention."),
                              markdown ? *markdown
                                       : std::string("## Review needed\n\nThe recipient received your files, but "
                                                     "something was wrong with them."),
                              kAmber, W::PostRejected);
            break;
        case W::PrePartiallyAccepted:
            TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
            ShowPartialWebhookNotice(markdown);
            SetStatusMessage({});
            break;
        // The markdown argument is ignored here and a fixed text is shown. The rejection flag is
        // set by hand because this case does not go through ShowWebhookRejection.
        case W::PreApprovalFailed:
            TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
            m_webhookRejectionShown = true;
            SetStatusMessage({});
            ShowWebhookNotice(QStringLiteral("Transfer could not be approved"),
                              QStringLiteral("Your transfer couldn't be approved due to a webhook failure on your "
                                             "peer's side."),
                              "## Transfer could not be approved\n\nYour transfer couldn't be approved due to a "
                              "webhook failure on your peer's side. Please try again.",
                              kRed, W::PreApprovalFailed);
            break;
    }
}

void MainWindowViewModel::HandlePeerMarkdown(const std::string& text) {
    if (NoText(text)) {
        return;
    }
    // Passing no state skips the once-only check, so two messages from the peer give two notices,
    // even with identical text.
    ShowWebhookNotice(QStringLiteral("Notice"), QStringLiteral("Your peer sent a message about this transfer."), text,
                      kGreen, std::nullopt);
}

void MainWindowViewModel::ShowWebhookRejection(const std::optional<std::string>& markdown) {
    // Set before the notice is queued, so the rejection is recorded even when ShowWebhookNotice
    // returns early.
    m_webhookRejectionShown = true;
    ShowWebhookNotice(QStringLiteral("Transfer rejected"), QStringLiteral("The transfer wasn't approved."),
                      NoText(markdown) ? std::string("## Transfer rejected\n\nThe transfer was not approved.")
                                        : *markdown,
                      kRed, PeerWebhookState::PreRejected);
}

void MainWindowViewModel::ShowPartialWebhookNotice(const std::optional<std::string>& markdown) {
    ShowWebhookNotice(QStringLiteral("Some items were rejected"),
                      QStringLiteral("Some items were rejected, but the approved items will continue transferring."),
                      NoText(markdown) ? std::string("The workspace rejected some of the selected items.") : *markdown,
                      kAmber, PeerWebhookState::PrePartiallyAccepted);
}

// Queues a notice and returns without waiting for it to be shown. The order of the checks matters:
// the thread hop comes first, so the shown-states set and the chain are only touched on the UI
// thread.
void MainWindowViewModel::ShowWebhookNotice(QString title, QString heading, std::string markdown, int kind,
                                            std::optional<PeerWebhookState> state) {
    if (!m_dispatcher->IsUiThread()) {
        QPointer<MainWindowViewModel> self(this);
        m_dispatcher->Post([self, title, heading, markdown, kind, state] {
            if (self) {
                self->ShowWebhookNotice(title, heading, markdown, kind, state);
            }
        });
        return;
    }
    // Checked before the insert below, so a notice dropped here does not use up its state's single
    // showing.
    if (AppVisibility() == HubAppVisibilityState::Exited) {
        return;
    }
    // The insert both tests and marks: a first PreRejected passes, a second finds it present and
    // is dropped. Notices without a state always pass.
    if (state && !m_shownWebhookStates.insert(*state).second) {
        return;
    }
    // The current tail goes in as the task to wait for, and the new task becomes the tail. With
    // notices A, B and C, B waits for A and C waits for B, so replacing the tail without handing
    // on the old one would let two dialogs overlap.
    m_webhookNoticeChain =
        SpawnTask(m_executor,
                  ShowNoticeAfterAsync(QPointer<MainWindowViewModel>(this), m_webhookNoticeChain, m_options.Dialogs,
                                       title.toStdString(), heading.toStdString(), std::move(markdown), kind),
                  "show a webhook notice");
}

// Each notice waits until the previous one was closed; a failure of either is logged and the queue goes on.
boost::asio::awaitable<void> MainWindowViewModel::ShowNoticeAfterAsync(QPointer<MainWindowViewModel> self,
                                                                       Task<void> previous, IDialogs* dialogs,
                                                                       std::string title, std::string heading,
                                                                       std::string markdown, int kind) {
    std::exception_ptr failure;
    try {
        // The first notice has no valid predecessor and goes straight on.
        if (previous.IsValid()) {
            co_await previous.WaitAsync();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::warn, "[UI] Could not show the Quick Transfer Markdown notice.", failure);
        // Reset so the check at the end does not log the predecessor's failure a second time as
        // this notice's own.
        failure = nullptr;
    }
    // The wait lasts as long as the earlier dialog stays open, so the model may be gone or the app
    // exited by now. Returning still completes this task, which lets the next one in the queue
    // run.
    if (!self || self->AppVisibility() == HubAppVisibilityState::Exited || dialogs == nullptr) {
        co_return;
    }
    try {
        auto showing = dialogs->ShowMarkdownAsync(std::move(title), std::move(heading), std::move(markdown), kind);
        // This task stays unfinished until the dialog's awaitable completes, which is what holds
        // back the following notice.
        co_await std::move(showing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Logged and not rethrown, so the task ends normally and its successor has no failure to
    // report.
    if (failure) {
        LogException(spdlog::level::warn, "[UI] Could not show the Quick Transfer Markdown notice.", failure);
    }
}

}  // namespace brevantix
