// HubMemberTransfersViewModel: the actions on the member's hub transfer rows (pause, resume, cancel, save for later, retry storage,
// open folder, delete), dismissing the strip, the owner's removal of a saved transfer, and the transfer steps of
// the visitor connection (the stopped states' fall-back, the save for later when disconnecting).
#include <spdlog/spdlog.h>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace {

using Row = HubTransferItemViewModel;
using S = HubTransferItemState;

}  // namespace

void HubMemberTransfersViewModel::DismissCompletedHubTransfer() {
    QPointer<Row> row = m_currentHubTransfer;
    if (!row || !row->CanDismiss()) {
        return;
    }
    const bool failed = row->State() == S::Failed;
    SetCurrentHubTransfer(nullptr);
    if (failed && row) {
        RemoveHubTransfer(row.data());
        NotifyHubTransfersChanged(true);
    }
}

CommandBase* HubMemberTransfersViewModel::DismissCompletedHubTransferCommand() {
    return LazyCommand(m_dismissCompletedHubTransferCommand, [this] {
        return new RelayCommand([this](const QVariant&) { DismissCompletedHubTransfer(); }, {}, this);
    });
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::HandleHubTransferActionAsync(QPointer<HubTransferItemViewModel> row,
                                                                        HubTransferUiAction action) {
    if (!row || !IsSelectedHub(row->ProjectRef())) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    const std::shared_ptr<IHubVisitorSession> session = m_context.Session();
    IHubVisitorTransfers* transfers = session ? session->Transfers() : nullptr;
    const bool active = TransferCoordinator().ActiveTransfer() == row.data();
    switch (action) {
        case HubTransferUiAction::Pause:
            if (active && transfers != nullptr) {
                auto pausing = OnWorker(Worker(), transfers->PauseTransferAsync(), "pause a hub transfer");
                co_await std::move(pausing);
                if (self && row) {
                    row->MarkPaused(PauseInitiator::Local);
                    co_await PersistHubTransferSafeAsync(row);
                }
            }
            break;
        case HubTransferUiAction::Resume:
            if (row->State() == S::Paused) {
                if (active && transfers != nullptr) {
                    auto resuming = OnWorker(Worker(), transfers->ResumeTransferAsync(), "resume a hub transfer");
                    co_await std::move(resuming);
                    if (self && row) {
                        if (transfers->ActiveTransferState() == PeerState::Transferring) {
                            row->MarkLiveResumed();
                        }
                        co_await PersistHubTransferSafeAsync(row);
                    }
                }
                break;
            }
            if (m_context.DepartureState() != HubDepartureState::Idle) {
                break;
            }
            if (row->RetryKind() == HubTransferRetryKind::ChooseDestination) {
                m_context.ShowFilesTab();
                ShowToastText("Choose upload destination",
                              "Select an upload-enabled folder, then start a new upload.", ToastKind::Information, 6);
            } else if (row->RetryKind() == HubTransferRetryKind::Restart && !row->BatchId()) {
                row->ChangeRetryKind(HubTransferRetryKind::Retry);
                if (row->Direction() == HubTransferDirection::Upload && RemoteTree()) {
                    const auto token = RemoteTree()->UploadDestinationToken();
                    const QString display = RemoteTree()->UploadDestinationDisplay();
                    if (token && !display.isEmpty()) {
                        row->UpdateUploadDestination(*token, display.toStdString());
                    }
                }
                co_await StartHubTransferAttemptAsync(row, false, false);
            } else {
                co_await StartHubTransferAttemptAsync(row, row->BatchId().has_value(), false);
            }
            break;
        case HubTransferUiAction::Cancel: {
            const S state = row->State();
            if (state == S::WaitingForReconnect) {
                row->ClearAutoResume();
                row->ClearAuthorizationLease();
                if (row == m_currentHubTransfer) {
                    SetCurrentHubTransfer(nullptr);
                }
                co_await TransferCoordinator().PersistAsync(row.data());
            } else if (state == S::PreChecking || state == S::AwaitingApproval) {
                // The owner's pre-transfer check decides.
            } else if (state == S::Gathering) {
                co_await CancelHubTransferGatherAsync(row, session);
            } else {
                co_await ResumeHubTransferLaterAsync(row, session);
            }
            break;
        }
        case HubTransferUiAction::OpenFolder: {
            const auto path = row->OpenLocationPath();
            if (!path) {
                break;
            }
            auto notSupported = [self](const std::string& message) {
                if (self) {
                    self->ShowToastText("Not supported", message, ToastKind::Information, 5);
                }
            };
            const ExternalFileOpenResult result = co_await StaticUtils::OpenInExplorerAsync(*path, std::move(notSupported));
            if (self && result == ExternalFileOpenResult::Failed) {
                ShowToastText("Could not open location", "Could not open '" + *path + "'.", ToastKind::Warning, 5);
            }
            break;
        }
        case HubTransferUiAction::DeletePending: co_await DeletePendingHubTransferAsync(row); break;
        case HubTransferUiAction::RetryStorage:
            if (active && transfers != nullptr) {
                auto retrying = OnWorker(Worker(), transfers->RetryStorageAsync(), "retry a transfer's storage");
                co_await std::move(retrying);
            }
            break;
        case HubTransferUiAction::SaveForLater:
            if (row->State() == S::Gathering) {
                co_await CancelHubTransferGatherAsync(row, session);
            } else {
                co_await ResumeHubTransferLaterAsync(row, session);
            }
            break;
    }
    if (self) {
        NotifyHubTransfersChanged(true);
    }
}

namespace {

// Waits for the owner's acknowledgement of a stop at most `limit` on `clock`; TimeoutException when it is silent.
boost::asio::awaitable<void> WaitForOwnerStopAsync(boost::asio::any_io_executor worker, boost::asio::awaitable<void> stop,
                                                   std::shared_ptr<Clock> clock, Clock::Duration limit) {
    const Task<void> stopping = SpawnTask(worker, std::move(stop), "ask the hub owner to stop a transfer");
    CancellationSource timer;
    const Task<void> deadline = SpawnTask(worker, clock->DelayAsync(limit, timer.Token()), "bound a hub stop");
    const std::size_t first = co_await WhenAny(stopping, deadline);
    timer.Cancel();
    if (first == 1 && !stopping.IsCompleted()) {
        throw TimeoutException("The project owner did not acknowledge the stop in time.");
    }
    co_await stopping.WaitAsync();
}

}  // namespace

boost::asio::awaitable<void> HubMemberTransfersViewModel::StopHubTransferWithOwnerAsync(QPointer<HubTransferItemViewModel> row,
                                                                         std::shared_ptr<IHubVisitorSession> session,
                                                                         bool gathering) {
    if (!row || TransferCoordinator().ActiveTransfer() != row.data()) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    row->Fire(HubTransferItemTrigger::Defer);
    coordinator.BeginDraining();
    co_await PersistHubTransferSafeAsync(row);
    if (!self || !row) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        IHubVisitorTransfers* transfers = session ? session->Transfers() : nullptr;
        if (transfers == nullptr) {
            throw InvalidOperationException("The Hub connection is no longer available.");
        }
        const Guid id = row->TransferId();
        const auto limit = std::chrono::duration_cast<Clock::Duration>(m_timeouts.HubTransferStopWait);
        if (gathering) {
            auto waiting = WaitForOwnerStopAsync(Worker(), transfers->CancelGatherAsync(id, row->Direction()),
                                                 m_time, limit);
            co_await std::move(waiting);
        } else {
            auto waiting = WaitForOwnerStopAsync(Worker(), transfers->DeferTransferAsync(id), m_time, limit);
            co_await std::move(waiting);
        }
    } catch (const std::exception& e) {
        spdlog::debug("{} {}",
                      gathering ? "[Hub] Gather cancellation ended while the peer was closing."
                                : "[Hub] Resume-later handshake ended while the peer was closing.",
                      DescribeException(e));
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (!failure) {
        NotifyHubTransfersChanged(true);
        co_return;
    }
    if (row) {
        row->MarkReadyToResume(true, false);
        if (row == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        co_await PersistHubTransferSafeAsync(row);
        if (!self) {
            co_return;
        }
    }
    const Task<void> running = RunningHubTransferAttempt();
    if (!running.IsValid() || running.IsCompleted()) {
        try {
            co_await coordinator.ReleaseAsync(row.data());
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not release the transfer slot. {}", DescribeException(e));
        }
    }
    if (self) {
        NotifyHubTransfersChanged(true);
    }
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::CancelHubTransferGatherAsync(QPointer<HubTransferItemViewModel> row,
                                                                        std::shared_ptr<IHubVisitorSession> session) {
    co_await StopHubTransferWithOwnerAsync(std::move(row), std::move(session), true);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::ResumeHubTransferLaterAsync(QPointer<HubTransferItemViewModel> row,
                                                                       std::shared_ptr<IHubVisitorSession> session) {
    co_await StopHubTransferWithOwnerAsync(std::move(row), std::move(session), false);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::DeletePendingHubTransferAsync(QPointer<HubTransferItemViewModel> row) {
    if (!row || !row->CanDeletePending() || TransferCoordinator().ActiveTransfer() == row.data()) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    const bool download = row->Direction() == HubTransferDirection::Download;
    bool confirmed = false;
    try {
        if (m_dialogs != nullptr) {
            confirmed = co_await m_dialogs->ConfirmAsync(
                "Delete pending transfer",
                download ? "Remove this pending download? All partially downloaded files will be deleted."
                         : "Remove this pending upload? Your local source files will not be changed.",
                MessageBoxIcon::Warning);
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to show the pending-transfer deletion prompt.", e);
    }
    if (!confirmed || !self || !row) {
        co_return;
    }
    const std::shared_ptr<IHubVisitorSession> session = m_context.Session();
    if (session && session->State() == HubVisitorState::Browsing && session->CurrentPeer() && session->Transfers()) {
        try {
            auto telling = OnWorker(Worker(),
                                    session->Transfers()->SendTransferActionAsync(row->TransferId(),
                                                                                   HubTransferActionKind::Cancel,
                                                                                   row->BatchId(), row->Direction()),
                                    "tell the hub owner about a deleted transfer");
            co_await std::move(telling);
        } catch (const std::exception& e) {
            spdlog::debug("[Hub] Paired transfer deletion could not be delivered. {}", DescribeException(e));
        }
        if (!self || !row) {
            co_return;
        }
    }
    try {
        co_await TransferCoordinator().DeleteAsync(row.data(), download);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not delete the pending transfer.", e);
        co_return;
    }
    if (!self || !row) {
        co_return;
    }
    if (row == m_currentHubTransfer) {
        SetCurrentHubTransfer(nullptr);
    }
    RemoveHubTransfer(row.data());
    NotifyHubTransfersChanged(true);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::ReconcileOwnerRemovedTransferAsync(Guid transferId, std::string projectRef) {
    QPointer<HubMemberTransfersViewModel> self(this);
    try {
        const auto deleted = co_await TransferCoordinator().DeletePendingFromOwnerAsync(transferId, projectRef);
        if (!deleted || !self) {
            co_return;
        }
        if (SelectedHub() && projectRef == SelectedHub()->Hub().Code.value_or("")) {
            if (Row* row = FindHubTransfer(transferId)) {
                if (row == m_currentHubTransfer) {
                    SetCurrentHubTransfer(nullptr);
                }
                RemoveHubTransfer(row);
            }
            NotifyHubTransfersChanged(true);
        }
    } catch (const std::exception& e) {
        spdlog::debug("[Hub] Could not reconcile the owner's pending removal. {}", DescribeException(e));
    }
}

// ---- The visitor connection's transfer steps ----

void HubMemberTransfersViewModel::FallBackWaitingHubTransfers() {
    for (int i = 0; i < m_hubTransfers->count(); ++i) {
        Row* row = m_hubTransfers->At(i);
        if (row->State() == S::WaitingForReconnect) {
            row->ClearAutoResume();
            if (row == m_currentHubTransfer) {
                SetCurrentHubTransfer(nullptr);
            }
        }
    }
    NotifyHubTransfersChanged(true);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::SaveActiveHubTransferForDisconnectAsync(
    std::shared_ptr<IHubVisitorSession> session) {
    HubClientTransferCoordinator* coordinator = ExistingTransferCoordinator();
    if (coordinator == nullptr || coordinator->ActiveTransfer() == nullptr) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    const QPointer<Row> row = coordinator->ActiveTransfer();
    coordinator->BeginDraining();
    // A row saved already while the owner stayed silent is not asked about again.
    if (row->State() != S::ReadyToResume) {
        co_await ResumeHubTransferLaterAsync(row, session);
        if (!self) {
            co_return;
        }
    }
    const Task<void> running = RunningHubTransferAttempt();
    if (!running.IsValid() || running.IsCompleted()) {
        co_return;
    }
    // Saved without the owner's acknowledgement (the row is stored ready to resume): the attempt can end only with
    // the connection, which is closed next.
    if (!row || row->State() == S::ReadyToResume) {
        spdlog::debug("[Hub] The project owner did not confirm the stop; the transfer ends with the connection.");
        co_return;
    }
    try {
        const auto limit = std::chrono::duration_cast<Clock::Duration>(m_timeouts.HubTransferStopWait);
        auto settling = WaitForOwnerStopAsync(Worker(), running.WaitAsync(), m_time, limit);
        co_await std::move(settling);
    } catch (const std::exception& e) {
        spdlog::debug("[Hub] Active transfer did not settle cleanly while leaving the project. {}",
                      DescribeException(e));
    }
}

}  // namespace brevantix
