// HubMemberTransfersViewModel: the owner's webhook states of the running attempt and their notices, and the automatic
// resume of a waiting row after a reconnect.
#include <spdlog/spdlog.h>

#include <QThread>
#include <boost/asio/post.hpp>

#include <array>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/services/shell/taskbar_attention.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_state.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {

namespace {

using Row = HubTransferItemViewModel;
using S = HubTransferItemState;

}  // namespace

// ---- Webhook notices ----

void HubMemberTransfersViewModel::HandleVisitorWebhookState(std::optional<Guid> transferId, const PeerWebhookMessage& message) {
    // The state is tested as a number before the switch, so a value outside 0 to 6, such as 7 or
    // -1, is dropped before any row or notice is touched.
    const auto state = static_cast<std::int32_t>(message.State);
    if (state < 0 || state > 6) {
        return;
    }
    // Only the transfer of the attempt running now: a line about any other transfer, or while none runs, is the
    // owner's to send but nothing this window shows.
    const HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    Row* row = coordinator != nullptr ? coordinator->ActiveTransfer() : nullptr;
    const Task<void>& running = m_state->RunningAttempt;
    // A message that carries no transfer id is taken to be about the active row; one that names
    // another transfer is dropped. A row whose attempt has completed no longer takes webhook
    // states.
    if (row == nullptr || !running.IsValid() || running.IsCompleted() ||
        (transferId && *transferId != row->TransferId())) {
        return;
    }
    // From here on the row's own id is the key, so a message with and a message without an id
    // count as the same transfer in the notice sets.
    const Guid id = row->TransferId();
    const std::string markdown = message.Message.value_or("");
    switch (message.State) {
        case PeerWebhookState::PreChecking:
            row->Fire(HubTransferItemTrigger::PreCheckBegin);
            row->Touch();
            NotifyHubTransfersChanged(true);
            break;
        case PeerWebhookState::PreRejected:
        case PeerWebhookState::PreApprovalFailed:
            // The taskbar flashes only when a window really opened, so a repeated rejection stays
            // quiet.
            if (ShowWebhookRejection(row, id, markdown, message.State)) {
                TaskbarAttention::Flash();
            }
            break;
        case PeerWebhookState::PostProcessing:
            row->MarkPostProcessing();
            NotifyHubTransfersChanged(true);
            break;
        case PeerWebhookState::PostAccepted:
            // The blank test comes first: an acceptance without a note must not enter
            // ShownNotices, or a later one with text for the same transfer would be refused.
            if (!IsBlank(message.Message) && TryOpenWebhookNotice(message.State, id)) {
                ShowWebhookMarkdown(id, "Notice", "The project left a note about this upload.", markdown, 2);
            }
            break;
        case PeerWebhookState::PostRejected:
            // Unlike an acceptance, a rejection is shown even without a message, with a fixed text
            // in its place. A repeat is refused before the flash.
            if (TryOpenWebhookNotice(message.State, id)) {
                TaskbarAttention::Flash();
                ShowWebhookMarkdown(id, "Review needed", "Your files were received, but something needs attention.",
                                    IsBlank(message.Message)
                                        ? "## Review needed\n\nWe received your files, but something was wrong with them."
                                        : markdown,
                                    1);
            }
            break;
        case PeerWebhookState::PrePartiallyAccepted:
            // The row changes state whether or not a notice follows, since
            // ShowPartialWebhookNotice returns early on a blank message.
            row->MarkTransferring();
            ShowPartialWebhookNotice(row, id, markdown);
            NotifyHubTransfersChanged(true);
            break;
    }
}

// Claims the notice window of a transfer. Each state is shown once per transfer, and one window is
// open per transfer at a time. With a PostRejected window open for a transfer, its PostAccepted is
// refused but not recorded, so it can still open if it comes again after the window closes. After
// true the caller has to go on to ShowWebhookMarkdown, which gives the claim back; without that
// the transfer's later notices stay blocked.
bool HubMemberTransfersViewModel::TryOpenWebhookNotice(PeerWebhookState state, const Guid& transferId) {
    auto& transfers = *m_state;
    if (transfers.OpenNotices.contains(transferId) || transfers.ShownNotices.contains({state, transferId})) {
        return false;
    }
    transfers.ShownNotices.insert({state, transferId});
    transfers.OpenNotices.insert(transferId);
    return true;
}

// The notice is keyed by the given id, or by the row's id when none is given. A blank message or a
// missing key ends here without claiming anything.
void HubMemberTransfersViewModel::ShowPartialWebhookNotice(HubTransferItemViewModel* row, std::optional<Guid> id,
                                            const std::string& markdown) {
    if (IsBlank(markdown)) {
        return;
    }
    const std::optional<Guid> key = id ? id : (row != nullptr ? std::optional<Guid>(row->TransferId()) : std::nullopt);
    if (!key || !TryOpenWebhookNotice(PeerWebhookState::PrePartiallyAccepted, *key)) {
        return;
    }
    ShowWebhookMarkdown(*key, "Some items were rejected",
                        "Some items were rejected, but the approved items will continue transferring.", markdown, 1);
}

// Marks an upload row as failed and opens the notice. The result tells only whether a window was
// opened: it is false too when the row was marked but another notice of the same transfer is still
// open.
bool HubMemberTransfersViewModel::ShowWebhookRejection(HubTransferItemViewModel* row, std::optional<Guid> id,
                                        const std::string& markdown, PeerWebhookState state) {
    // For a failed approval the fixed text is used and the owner's message is ignored; for a
    // rejection the owner's message is shown, or a fixed text if it is blank.
    const bool approvalFailed = state == PeerWebhookState::PreApprovalFailed;
    const std::string text =
        approvalFailed ? "## Transfer could not be approved\n\nYour transfer couldn't be approved due to a webhook "
                         "failure on your peer's side. Please try again."
                       : (IsBlank(markdown) ? "## Transfer rejected\n\nThe transfer was not approved." : markdown);
    const std::string summary = approvalFailed
                                    ? "Your transfer couldn't be approved due to a webhook failure on your peer's side."
                                    : "The transfer was not approved.";
    const std::optional<Guid> key = id ? id : (row != nullptr ? std::optional<Guid>(row->TransferId()) : std::nullopt);
    // Without a transfer there is nothing to key the notice by, and nothing it is about.
    if (!key || m_state->ShownNotices.contains({state, *key})) {
        return false;
    }
    // Only uploads are failed here; a download row keeps its state and just gets the notice. The
    // error code test keeps a row that already failed this way from being marked again. Marking
    // comes before the window is claimed, so the row fails even while another notice is open.
    if (row != nullptr && row->Direction() == HubTransferDirection::Upload &&
        row->ErrorCode() != std::optional<std::string>("webhook_rejected")) {
        row->MarkFailed("webhook_rejected", summary, HubTransferRetryKind::None);
        NotifyHubTransfersChanged(true);
    }
    if (!TryOpenWebhookNotice(state, *key)) {
        return false;
    }
    ShowWebhookMarkdown(*key, approvalFailed ? "Transfer could not be approved" : "Transfer rejected", summary, text, 0);
    return true;
}

void HubMemberTransfersViewModel::ShowWebhookMarkdown(Guid transferId, std::string title, std::string summary, std::string markdown,
                                       int kind) {
    // The caller has already claimed the window, so the claim is released even though nothing can
    // be shown. The entry in ShownNotices stays, and the same state is not tried again.
    if (m_dialogs == nullptr) {
        m_state->OpenNotices.erase(transferId);
        return;
    }
    // The owner's Markdown reaches the user only through the sanitised viewer; the transfer's next notice may open
    // once this one is closed.
    auto show = [](QPointer<HubMemberTransfersViewModel> self, IDialogs* dialogs, Guid id, std::string title, std::string summary,
                   std::string markdown, int kind) -> boost::asio::awaitable<void> {
        try {
            co_await dialogs->ShowMarkdownAsync(std::move(title), std::move(summary), std::move(markdown), kind);
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not show a webhook notice. {}", DescribeException(e));
        }
        // Reached after a failed dialog as well, because the exception is caught above. The view
        // model may have been destroyed while the window was open, and its state with it.
        if (self) {
            self->m_state->OpenNotices.erase(id);
        }
    };
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine frame. Captures would be lost with the local lambda when this method returns,
    // while the dialog is still open.
    Spawn(Ui(),
          show(QPointer<HubMemberTransfersViewModel>(this), m_dialogs, transferId, std::move(title), std::move(summary),
               std::move(markdown), kind),
          "show a webhook notice");
}

// ---- Automatic resume ----

void HubMemberTransfersViewModel::OnVisitorBrowsing() {
    // A new connection starts the count of fruitless automatic attempts afresh.
    m_state->ByteslessAttempts.clear();
    Spawn(Ui(), StartIfAlive(this, TryAutoResumeAfterReconnectAsync()), "resume a hub transfer after a reconnect");
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::TryAutoResumeAfterReconnectAsync() {
    QPointer<HubMemberTransfersViewModel> self(this);
    // A copy, so the wait stays with the attempt seen here even if the field is assigned anew or
    // the view model goes away meanwhile.
    const Task<void> running = m_state->RunningAttempt;
    if (running.IsValid() && !running.IsCompleted()) {
        try {
            // The interrupted attempt has to end before another starts. How it ended does not
            // matter here: an error is logged and the resume goes on.
            co_await running.WaitAsync();
        } catch (const std::exception& e) {
            spdlog::debug("[Hub] Interrupted attempt ended with an error before auto-resume. {}", DescribeException(e));
        }
        if (!self) {
            co_return;
        }
    }
    // The row and the session are looked up only after the wait, since either may have changed
    // while the old attempt was ending.
    Row* waiting = FirstWaitingHubTransfer();
    if (waiting == nullptr) {
        co_return;
    }
    IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || session->State() != HubVisitorState::Browsing || session->Transfers() == nullptr ||
        !session->Transfers()->PeerCanTransferFiles()) {
        co_return;
    }
    QPointer<Row> row(waiting);
    if (row->IsActiveElsewhere()) {
        row->ClearAutoResume();
        co_return;
    }
    // A busy slot leaves the row as it is, because BeginAttempt has not run yet.
    if (TransferCoordinator().SlotState() != HubSessionTransferState::Idle) {
        co_return;
    }
    row->BeginAttempt();
    // An upload without a batch id cannot be resumed, so it fails with a restart as its retry. A
    // download without one goes on, and the start below then gets false as its second argument.
    if (row->Direction() == HubTransferDirection::Upload && !row->BatchId()) {
        row->MarkFailed("resume_metadata_missing",
                        "This upload is missing its resume metadata and must be restarted from Files.",
                        HubTransferRetryKind::Restart);
        // Saving suspends, so the view model is checked again before it is used.
        co_await PersistHubTransferSafeAsync(row);
        if (self) {
            NotifyHubTransfersChanged(true);
        }
        co_return;
    }
    ShowToastText("Reconnected", "Resuming transfer...", ToastKind::Information, 5);
    co_await StartHubTransferAttemptAsync(row, row->BatchId().has_value(), true);
}

}  // namespace brevantix
