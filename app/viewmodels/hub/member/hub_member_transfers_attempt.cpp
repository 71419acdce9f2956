// HubMemberTransfersViewModel: one attempt of a member's hub transfer. A new row and its first attempt, the slot
// taken through the coordinator, the run on the visitor session with its progress, checkpoints, states and batch
// binding, and the outcome applied to the row.
#include <spdlog/spdlog.h>

#include <QThread>
#include <boost/asio/post.hpp>

#include "app/services/hub/visitor/hub_member_transfer_runner.hpp"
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

constexpr std::int64_t kProgressSaveTicks = 10'000'000;  // one second

}  // namespace

// ---- Starting an attempt ----

boost::asio::awaitable<void> HubMemberTransfersViewModel::StartNewHubTransferAsync(HubTransferSessionRecord record) {
    const bool download = record.Direction == HubTransferDirection::Download;
    QPointer<HubTransferItemViewModel> row = AddHubTransfer(std::move(record));
    if (download) {
        m_context.ShowFilesTab();
    }
    co_await StartHubTransferAttemptAsync(row, false, false);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::StartHubTransferAttemptAsync(QPointer<HubTransferItemViewModel> row,
                                                                        bool resume, bool automatic) {
    if (!row) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    auto& notices = m_state->ShownNotices;
    const Guid id = row->TransferId();
    if (resume) {
        notices.insert({PeerWebhookState::PrePartiallyAccepted, id});
    } else {
        std::erase_if(notices, [&](const auto& notice) { return notice.second == id; });
    }
    const std::shared_ptr<IHubVisitorSession> session = m_context.Session();
    if (!session || session->State() != HubVisitorState::Browsing) {
        row->MarkFailed("project_offline", "The project is offline. Reconnect, then start the transfer again.",
                        HubTransferRetryKind::None);
        SetCurrentHubTransfer(row.data());
        m_context.ShowFilesTab();
        NotifyHubTransfersChanged(true);
        co_return;
    }
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    const bool granted = co_await coordinator.TryAcquireAsync(row.data());
    if (!self || !row) {
        co_return;
    }
    if (!granted) {
        if (coordinator.IsRetired(id)) {
            co_await LoadHubTransfersAsync(row->ProjectRef());
            co_return;
        }
        if (!row->IsActiveElsewhere()) {
            ShowToastText("Transfer already active",
                          "Finish, cancel, or save the current transfer for later before starting another one.",
                          ToastKind::Warning, 5);
        }
        NotifyHubTransfersChanged(true);
        co_return;
    }
    if (!automatic) {
        row->ClearAuthorizationLease();
    }
    row->BeginAttempt();
    SetCurrentHubTransfer(row.data());
    m_context.ShowFilesTab();
    co_await PersistHubTransferSafeAsync(row);
    if (!self || !row) {
        co_return;
    }
    NotifyHubTransfersChanged(true);
    if (row->State() == S::Deferring || row->State() == S::ReadyToResume) {
        row->MarkReadyToResume(true, false);
        if (row == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        co_await PersistHubTransferSafeAsync(row);
        if (self && row) {
            co_await coordinator.ReleaseAsync(row.data());
        }
        co_return;
    }
    Task<void> attempt = SpawnTask(Ui(), StartIfAlive(this, ExecuteHubTransferAttemptAsync(row, session, resume, automatic)),
                                   "run a hub transfer attempt");
    m_state->RunningAttempt = attempt;
    auto observe = [](QPointer<HubMemberTransfersViewModel> self, Task<void> attempt, Guid id) -> boost::asio::awaitable<void> {
        try {
            co_await attempt.WaitAsync();
        } catch (const OperationCanceledException&) {
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Transfer attempt {} ended with an error. {}", id.ToString(), DescribeException(e));
        }
        if (self && self->m_state->RunningAttempt == attempt) {
            self->m_state->RunningAttempt = Task<void>();
        }
    };
    Spawn(Ui(), observe(self, attempt, id), "observe a hub transfer attempt");
}

// ---- Running an attempt ----

// The rows' side of an attempt: the runner builds and runs the session's request, this applies what it reports to the
// row the attempt runs on, then the outcome.
boost::asio::awaitable<void> HubMemberTransfersViewModel::ExecuteHubTransferAttemptAsync(
    QPointer<HubTransferItemViewModel> start, std::shared_ptr<IHubVisitorSession> session, bool resume,
    bool automatic) {
    QPointer<HubMemberTransfersViewModel> self(this);
    // The row the attempt runs on; a batch binding may move it to another saved row.
    auto current = std::make_shared<QPointer<Row>>(start);
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    IHubVisitorTransfers* transfers = session->Transfers();
    const UiExecutor ui = Ui();
    QThread* const uiThread = thread();
    const auto onUi = [self, ui, uiThread](auto work) {
        auto guarded = [self, work = std::move(work)]() mutable {
            if (self) {
                work(*self);
            }
        };
        if (QThread::currentThread() == uiThread) {
            guarded();
        } else {
            boost::asio::post(ui, std::move(guarded));
        }
    };
    // Session events act only on the coordinator's active row.
    const auto isActive = [current](HubMemberTransfersViewModel& page) -> Row* {
        Row* row = current->data();
        return row != nullptr && page.TransferCoordinator().ActiveTransfer() == row ? row : nullptr;
    };
    HubMemberTransferEvents events;
    events.Progress = [onUi, current](const ProgressInfo& report) {
        onUi([report, current](HubMemberTransfersViewModel& page) { page.ApplyHubTransferProgress(*current, report); });
    };
    events.PeerStateChanged = [onUi, isActive](PeerState state, PauseInitiator initiator) {
        onUi([state, initiator, isActive](HubMemberTransfersViewModel& page) {
            Row* row = isActive(page);
            if (row == nullptr) {
                return;
            }
            if (state == PeerState::Paused) {
                row->MarkPaused(initiator);
            } else if (state == PeerState::Transferring) {
                if (row->State() == S::Paused) {
                    row->MarkLiveResumed();
                } else {
                    row->MarkTransferring();
                }
            }
            page.NotifyHubTransfersChanged(true);
        });
    };
    events.ReceiveApprovalChanged = [onUi, isActive](ReceiveApprovalState state) {
        onUi([state, isActive](HubMemberTransfersViewModel& page) {
            if (Row* row = isActive(page)) {
                row->SetReceiveApproval(state);
            }
        });
    };
    events.StorageChanged = [onUi, isActive](TransferStorageState state) {
        onUi([state, isActive](HubMemberTransfersViewModel& page) {
            if (Row* row = isActive(page)) {
                row->SetStorageState(state);
            }
        });
    };
    // Run on the UI thread by the runner.
    auto applyCheckpoint = [](QPointer<HubMemberTransfersViewModel> self, std::shared_ptr<QPointer<Row>> current,
                              HubTransferCheckpoint saved) -> boost::asio::awaitable<void> {
        QPointer<Row> target = *current;
        if (!self || !target) {
            co_return;
        }
        target->UpdateCheckpoint(saved);
        if (saved.ResumeOffset) {
            target->ApplyDiskProgress(*saved.ResumeOffset);
        }
        co_await self->TransferCoordinator().PersistAsync(target.data());
    };
    events.SaveCheckpoint = [self, current, applyCheckpoint](HubTransferCheckpoint saved) {
        return applyCheckpoint(self, current, std::move(saved));
    };
    auto bindBatch = [](QPointer<HubMemberTransfersViewModel> self, std::shared_ptr<QPointer<Row>> current,
                        std::string batchId,
                        std::optional<Guid> savedId) -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
        QPointer<Row> attemptRow = *current;
        if (!self || !attemptRow) {
            co_return std::nullopt;
        }
        HubClientTransferCoordinator& coordinator = self->TransferCoordinator();
        QPointer<Row> resolved = co_await coordinator.ResolveBatchAsync(attemptRow.data(), batchId, {}, savedId);
        if (!self || !resolved) {
            co_return std::nullopt;
        }
        *current = resolved;
        std::optional<HubTransferSessionRecord> record =
            self->BindResolvedHubTransfer(attemptRow, resolved.data(), batchId);
        co_await self->TransferCoordinator().PersistAsync(resolved.data());
        co_return record;
    };
    events.ResolveBatch = [self, current, bindBatch](std::string batchId, std::optional<Guid> savedId) {
        return bindBatch(self, current, std::move(batchId), savedId);
    };
    const std::string projectRef = start ? start->ProjectRef() : std::string();
    events.ReadResumeTransfers = [&coordinator, projectRef] {
        return coordinator.GetDownloadResumeTransfersAsync(projectRef);
    };
    events.DownloadStillWanted = [self, current, &coordinator] {
        const Row* row = current->data();
        if (!self || row == nullptr) {
            throw OperationCanceledException("The transfer row is gone.");
        }
        const S state = row->State();
        return !(coordinator.IsRetired(row->TransferId()) || state == S::CancelledByUser ||
                 state == S::CancelledByOwner || state == S::Deferring || state == S::ReadyToResume ||
                 state == S::Cancelling);
    };
    std::optional<HubMemberTransferRunner> runner;
    if (transfers != nullptr) {
        runner.emplace(*transfers, Worker(), ui, std::move(events));
    }

    const std::int64_t bytesAtStart = start ? start->BytesTransferred() : 0;
    std::exception_ptr failure;
    bool outcomeApplied = false;
    try {
        if (!runner) {
            throw InvalidOperationException("The Hub connection cannot transfer files.");
        }
        Row* row = current->data();
        if (row == nullptr) {
            throw OperationCanceledException("The transfer row is gone.");
        }
        HubMemberTransferAttempt attempt;
        attempt.TransferId = row->TransferId();
        attempt.Direction = row->Direction();
        attempt.Payload = row->Payload();
        attempt.BatchId = row->BatchId();
        attempt.AuthorizationLease = row->AuthorizationLease();
        attempt.Resume = resume;
        attempt.Automatic = automatic;
        attempt.Timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_timeouts.HubTransferResponse);
        // None: the download stopped while the saved downloads were read.
        const std::optional<HubTransferRunOutcome> outcome = co_await runner->RunAsync(std::move(attempt));
        row = current->data();
        if (self && row != nullptr && outcome) {
            row->SetAuthorizationLease(outcome->AuthorizationLease);
            ApplyHubTransferOutcome(*row, *outcome);
            outcomeApplied = true;
            ++m_state->Chain(row->TransferId())->Outcomes;
            if (automatic) {
                auto& count = m_state->ByteslessAttempts[row->TransferId()];
                count = row->BytesTransferred() > bytesAtStart ? 0 : count + 1;
            }
            if (row->State() == S::Completed) {
                const QPointer<Row> done(row);
                co_await coordinator.DeleteAsync(done.data(), false);
                if (self && done) {
                    RemoveHubTransfer(done.data());
                    if (done->Direction() == HubTransferDirection::Upload && RemoteTree()) {
                        QPointer<HubRemoteTreeViewModel> tree = RemoteTree();
                        Spawn(Ui(), StartIfAlive(tree.data(), tree->ReloadAsync()), "reload the remote tree");
                    }
                }
            } else {
                const QPointer<Row> kept(row);
                co_await coordinator.RefreshProgressFromDiskAsync(kept.data());
                co_await PersistHubTransferSafeAsync(kept);
            }
        }
    } catch (const std::exception& e) {
        Row* row = current->data();
        failure = std::current_exception();
        if (outcomeApplied) {
            // The outcome stands; what failed after it (the deletion or the save) is reported by the observer.
            row = nullptr;
        } else {
            spdlog::warn("[Hub] Transfer {} failed before an outcome was returned. {}",
                         row != nullptr ? row->TransferId().ToString() : std::string("?"), DescribeException(e));
        }
        if (self && row != nullptr) {
            row->MarkFailed("failed", e.what(), HubTransferRetryKind::None);
            if (row->State() == S::Failed) {
                TaskbarAttention::Flash();
            }
            ++m_state->Chain(row->TransferId())->Outcomes;
        }
    }
    if (failure && !outcomeApplied && self && current->data() != nullptr) {
        try {
            co_await coordinator.PersistAsync(current->data());
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not persist transfer {}. {}",
                         current->data() ? current->data()->TransferId().ToString() : "?", DescribeException(e));
        }
    }
    runner.reset();
    if (self) {
        if (Row* row = current->data()) {
            row->SetStorageState(TransferStorageState::Available);
        }
        try {
            co_await coordinator.ReleaseAsync(current->data());
        } catch (const std::exception& e) {
            spdlog::warn("[Hub] Could not release the transfer slot. {}", DescribeException(e));
        }
        if (self) {
            // A row the list let go of while its attempt ran (its hub was left) goes with the attempt.
            Row* row = current->data();
            if (row != nullptr && row->parent() == this && m_hubTransfers->indexOf(row) < 0 &&
                row != m_currentHubTransfer) {
                row->deleteLater();
            }
            NotifyHubTransfersChanged(true);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::optional<HubTransferSessionRecord> HubMemberTransfersViewModel::BindResolvedHubTransfer(QPointer<HubTransferItemViewModel> attemptRow,
                                                                              HubTransferItemViewModel* resolved,
                                                                              const std::string& batchId) {
    HubClientTransferCoordinator& coordinator = TransferCoordinator();
    IHubVisitorSession* session = VisitorSession();
    if (session != nullptr && session->Transfers() != nullptr) {
        session->Transfers()->BindActiveItem(resolved->TransferId());
    }
    for (int i = m_hubTransfers->count() - 1; i >= 0; --i) {
        Row* other = m_hubTransfers->At(i);
        if (other != resolved && other != attemptRow && coordinator.IsRetired(other->TransferId())) {
            RemoveHubTransfer(other);
        }
    }
    if (resolved != attemptRow.data()) {
        for (int i = m_hubTransfers->count() - 1; i >= 0; --i) {
            Row* other = m_hubTransfers->At(i);
            if (other != resolved && other->TransferId() == resolved->TransferId()) {
                RemoveHubTransfer(other);
            }
        }
        if (attemptRow) {
            if (resolved->Direction() == HubTransferDirection::Upload && attemptRow->Payload().SourcePaths) {
                resolved->UpdateSourcePaths(*attemptRow->Payload().SourcePaths);
            }
            RemoveHubTransfer(attemptRow.data());
        }
        if (m_hubTransfers->indexOf(resolved) < 0) {
            m_hubTransfers->Insert(0, resolved);
        }
        WireHubTransfer(resolved);
        resolved->ClearAuthorizationLease();
        resolved->BeginAttempt();
        m_state->ShownNotices.insert({PeerWebhookState::PrePartiallyAccepted, resolved->TransferId()});
        SetCurrentHubTransfer(resolved);
    }
    resolved->SetBatchId(batchId);
    NotifyHubTransfersChanged(true);
    return resolved->ToRecord();
}

// ---- Progress and outcome ----

void HubMemberTransfersViewModel::ApplyHubTransferProgress(QPointer<HubTransferItemViewModel> row, const ProgressInfo& progress) {
    if (!row || TransferCoordinator().ActiveTransfer() != row.data()) {
        return;
    }
    switch (row->State()) {
        case S::Paused:
        case S::Completed:
        case S::Failed:
        case S::Deferring:
        case S::ReadyToResume:
        case S::WaitingForReconnect: return;
        default: break;
    }
    row->UpdateProgress(progress);
    const DateTimeOffset now = m_time->UtcNow();
    auto& last = m_state->LastProgressSave;
    if (!last || now.UtcTicks() - last->UtcTicks() >= kProgressSaveTicks) {
        last = now;
        // Dropped when an outcome is stored before it runs, so it never overwrites the final state.
        const auto chain = m_state->Chain(row->TransferId());
        const std::uint64_t outcomes = chain->Outcomes;
        auto save = [](QPointer<HubMemberTransfersViewModel> self, QPointer<Row> row, std::shared_ptr<MemberTransfers::WriteChain> chain,
                       std::uint64_t outcomes) -> boost::asio::awaitable<void> {
            try {
                AsyncSemaphore::Releaser slot = co_await chain->Lock.WaitAsync();
                if (!self || !row || chain->Outcomes != outcomes) {
                    co_return;
                }
                co_await self->TransferCoordinator().PersistAsync(row.data());
            } catch (const std::exception& e) {
                spdlog::warn("[Hub] Could not persist transfer {}. {}", row ? row->TransferId().ToString() : "?",
                             DescribeException(e));
            }
        };
        Spawn(Ui(), StartIfAlive(this, save(QPointer<HubMemberTransfersViewModel>(this), row, chain, outcomes)),
              "save a hub transfer's progress");
    }
}

void HubMemberTransfersViewModel::ApplyHubTransferOutcome(HubTransferItemViewModel& row, const HubTransferRunOutcome& outcome) {
    if (row.ErrorCode() == std::optional<std::string>("webhook_rejected")) {
        return;
    }
    const std::string markdown = outcome.WebhookMarkdown.value_or("");
    if (outcome.WebhookState == PeerWebhookState::PreRejected ||
        outcome.WebhookState == PeerWebhookState::PreApprovalFailed) {
        ShowWebhookRejection(&row, row.TransferId(), markdown, *outcome.WebhookState);
        return;
    }
    if (outcome.WebhookState == PeerWebhookState::PrePartiallyAccepted) {
        ShowPartialWebhookNotice(&row, row.TransferId(), markdown);
    }
    if (outcome.Success) {
        row.SetCompletedPath(outcome.CompletedPath);
        row.SetFinalizationResult(outcome.FinalizationResult);
        row.MarkCompleted();
        TaskbarAttention::Flash();
        return;
    }
    const bool deferred = outcome.Status == FileTransferStatus::Deferred;
    if (deferred || outcome.ErrorCode == std::optional<std::string>("connection_lost") ||
        outcome.ErrorCode == std::optional<std::string>("cancelled")) {
        const bool automatic = !deferred && row.State() != S::Deferring && row.State() != S::ReadyToResume;
        row.MarkReadyToResume(deferred, automatic);
        if (row.State() != S::WaitingForReconnect && &row == m_currentHubTransfer) {
            SetCurrentHubTransfer(nullptr);
        }
        return;
    }
    const TransferFailureInfo mapped = TransferFailureMapper::Map(outcome.Status, outcome.ErrorCode,
                                                                  outcome.DisplayMessage, row.BatchId().has_value(),
                                                                  row.Direction());
    HubTransferRetryKind kind = HubTransferRetryKind::Resume;
    switch (outcome.Status) {
        case FileTransferStatus::RejectedDestinationConflict:
            kind = outcome.ReceivePolicyNotice && outcome.ReceivePolicyNotice->Stage == ReceivePolicyNoticeStage::Offer
                       ? HubTransferRetryKind::None
                       : mapped.RetryKind;
            break;
        case FileTransferStatus::RejectedWebhook:
        case FileTransferStatus::RejectedOverwriteDeclined:
        case FileTransferStatus::RejectedConfirmationUnavailable: kind = mapped.RetryKind; break;
        default: break;
    }
    row.MarkFailed(mapped.Code, mapped.DisplayMessage, kind);
    TaskbarAttention::Flash();
}

}  // namespace brevantix
