// The current peer's events as the main window model follows them: the event table (each handler runs on the UI
// thread and only while its peer is still the current one), the session-machine transitions, progress reports and
// the outcome of a batch.
#include <spdlog/spdlog.h>

#include <QPointer>

#include "app/utils/static_utils.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

QString PeerText(const std::string& value) {
    return QString::fromStdString(value);
}

constexpr int kInformation = 0;
constexpr int kWarning = 2;
constexpr int kError = 3;

}  // namespace

// The sending peer's hook: the accepted part of the selection is recorded on the UI thread, chained after the
// previous record, and the peer waits for it.
boost::asio::awaitable<void> MainWindowViewModel::PersistFromPeerAsync(QPointer<MainWindowViewModel> self,
                                                                       std::shared_ptr<IUiDispatcher> dispatcher,
                                                                       std::shared_ptr<const VirtualBatchMap> map) {
    TaskCompletionSource<Task<void>> queued("persist an accepted send");
    dispatcher->Post([self, map, queued]() mutable {
        if (!self) {
            queued.TrySetResult(Task<void>());
            return;
        }
        // A renewed acceptance after a resume keeps the accepted selection of this send.
        std::vector<std::string> paths =
            !self->m_acceptedSourcePaths.empty() ? self->m_acceptedSourcePaths : self->m_scannedPaths;
        if (paths.empty()) {
            for (const auto& file : map->Files) {
                paths.push_back(file.AbsolutePath);
            }
        }
        self->m_persistSendChain =
            SpawnTask(self->m_executor,
                      StartIfAlive(self, self->PersistAcceptedSendBatchAsync(self->m_persistSendChain, map,
                                                                             std::move(paths))),
                      "persist the accepted send");
        queued.TrySetResult(self->m_persistSendChain);
    });
    Task<Task<void>> waiting = queued.GetTask();
    const Task<void> persisting = co_await waiting.WaitAsync();
    if (persisting.IsValid()) {
        // A failed save is the send flow's to judge (its outcome becomes Etc); the batch is still streamed.
        try {
            co_await persisting.WaitAsync();
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const std::exception&) {
        }
    }
}

void MainWindowViewModel::SubscribePeerEvents() {
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        return;
    }
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    std::weak_ptr<QuicPeer> weak = peer;
    // Runs `work` on the UI thread while the model lives and the peer is still its current one.
    using Work = std::function<void(MainWindowViewModel&, const std::shared_ptr<QuicPeer>&)>;
    auto post = [self, dispatcher, weak](Work work) {
        dispatcher->Post([self, weak, work = std::move(work)] {
            const std::shared_ptr<QuicPeer> current = weak.lock();
            if (self && current && self->m_peer == current) {
                work(*self, current);
            }
        });
    };

    peer->SetDiagnosticsListenerPorts(m_config.GetListenerPortPool());
    peer->SetProbeSettings(m_config.GetDiagnosticsProbeSettings());
    peer->SetDiagnosticsEligibilityTest([allowed = m_diagnosticsAllowed] { return allowed->load(); });
    connect(this, &MainWindowViewModel::roomSessionChanged, this, &MainWindowViewModel::RefreshDiagnosticsEligibility,
            Qt::UniqueConnection);
    RefreshDiagnosticsEligibility();

    peer->OnReceiveApprovalStateChanged.Add([post](const ReceiveApprovalState& state) {
        post([state](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.SetField(model.m_receiveApproval, state, &MainWindowViewModel::receiveApprovalChanged);
        });
    });
    peer->OnReceiveFinalized.Add([post](const TransferFinalizationResult& result) {
        post([result](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.m_receiveFinalization = result;
        });
    });
    peer->OnReceivePolicyNotice.Add([post](const ReceivePolicyNotice& notice) {
        post([notice](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.ShowReceivePolicyNotice(notice);
        });
    });
    post([](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>& current) {
        model.SetField(model.m_transferStorageState, current->StorageRecovery().State(),
                       &MainWindowViewModel::transferStorageStateChanged,
                       &MainWindowViewModel::transferStatusMessageChanged,
                       &MainWindowViewModel::showStorageRecoveryActionsChanged,
                       &MainWindowViewModel::canSaveStorageTransferChanged);
    });

    peer->OnBatchScanned.Add([post](const BatchScannedEvent& scanned) {
        spdlog::info("[UI] Batch scanned. Id: {}, Bytes: {}, Files: {}", scanned.BatchId, scanned.TotalBytes,
                     scanned.SourcePaths.size());
        post([scanned](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.m_scannedBatchId = scanned.BatchId;
            model.m_scannedBytes = scanned.TotalBytes;
            model.m_scannedPaths = scanned.SourcePaths;
        });
    });
    // The sending side records the accepted part of its selection before any byte is sent; the record is made on
    // the UI thread, chained after the previous one.
    peer->SetPersistAcceptedBatchAsync([self, dispatcher](const VirtualBatchMap& accepted, CancellationToken) {
        return PersistFromPeerAsync(self, dispatcher, std::make_shared<const VirtualBatchMap>(accepted));
    });
    peer->OnTransferRejected.Add([post](const FileTransferStatus& status) {
        post([status](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.HandleFileTransferCompleted(status);
        });
    });
    peer->OnBatchOffered.Add([post, weak](const BatchOfferedEvent& offer) {
        // The decision of this offer, taken now: a later offer replaces the peer's source before the UI runs.
        const std::shared_ptr<QuicPeer> raised = weak.lock();
        if (!raised) return;
        TaskCompletionSource<FileOfferDecision> decision = raised->FileOfferDecisionTcs();
        post([offer, decision](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>& current) {
            model.m_offerHandling =
                SpawnTask(model.m_executor, StartIfAlive(&model, model.HandleBatchOfferedAsync(current, offer, decision)),
                          "handle a batch offer");
        });
    });
    peer->OnReceiveCompleted.Add([post](const std::string& path) {
        post([path](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.SetReceivedOutputPath(PeerText(path));
        });
    });
    peer->OnMarkdownReceived.Add([post](const std::string& text) {
        post([text](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) { model.HandlePeerMarkdown(text); });
    });
    peer->OnStorageStateChanged.Add([post](const TransferStorageState& state) {
        post([state](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.SetField(model.m_transferStorageState, state, &MainWindowViewModel::transferStorageStateChanged,
                           &MainWindowViewModel::transferStatusMessageChanged,
                           &MainWindowViewModel::showStorageRecoveryActionsChanged,
                           &MainWindowViewModel::canSaveStorageTransferChanged);
            if (state != TransferStorageState::Available) {
                model.UpdateProgress([](Progress& p) {
                    p.ProgressSpeedText.reset();
                    p.ProgressEtaText.reset();
                });
            }
        });
    });
    peer->OnWebhookStateReceived.Add([post](const PeerWebhookMessage& notice) {
        post([notice](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            model.HandlePeerWebhookState(notice.State, notice.Message);
        });
    });
    // A pause taken or released while the session stays paused changes who holds it without a transition.
    peer->OnTransferInitiationStateChanged.Add([post] {
        post([](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) { model.NotifyPeerSessionChanged(); });
    });
    peer->OnTransferStateChanged.Add([post] {
        post([](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>&) {
            emit model.transferStatusMessageChanged();
            emit model.showStorageRecoveryActionsChanged();
            model.NotifyPeerSessionChanged();
        });
    });
    peer->OnSessionTransitioned.Add([post](const PeerStateMachine::Transition& t) {
        post([t](MainWindowViewModel& model, const std::shared_ptr<QuicPeer>& current) {
            model.ApplyPeerTransition(current, t.Source, t.Destination, t.Trigger);
        });
    });
}

void MainWindowViewModel::RefreshDiagnosticsEligibility() {
    const bool allowed = m_phase == TransferPhase::None && !isGatheringFiles();
    if (m_diagnosticsAllowed->exchange(allowed) != allowed && m_peer) {
        m_peer->Diagnostics()->NotifyEligibilityChanged();
    }
}

void MainWindowViewModel::ApplyPeerTransition(const std::shared_ptr<QuicPeer>& peer, PeerState source,
                                              PeerState destination, PeerTrigger trigger) {
    using S = AppState;
    using T = AppTrigger;
    // A transition the machine has already left behind is stale.
    if (peer->State() != destination) {
        return;
    }
    switch (destination) {
        case PeerState::Disconnected:
            m_ownOfferPending = false;
            // A reconnect loop stops the peers of its failed attempts and decides itself when it ends.
            if (m_state == S::Reconnecting && m_reconnectLoopRunning.load()) {
                spdlog::debug("[UI] Peer of a reconnect attempt disconnected; the reconnect loop goes on.");
                break;
            }
            TryFire(T::Disconnect);
            break;
        case PeerState::Idle:
            m_ownOfferPending = false;
            if (source == PeerState::Transferring || source == PeerState::Negotiating) {
                QueuePendingTransfersRefresh();
            }
            if (source == PeerState::Negotiating && m_offerDialog) {
                m_offerDialog->TryReject();
            }
            if ((trigger == PeerTrigger::Cancel || trigger == PeerTrigger::Reject) &&
                (m_state == S::InRoom_Gathering || m_state == S::InRoom_Negotiating ||
                 m_state == S::InRoom_Transferring || m_state == S::InRoom_Paused)) {
                TryFire(T::Cancel);
            }
            break;
        case PeerState::Negotiating:
            if (trigger == PeerTrigger::OfferSent) {
                m_ownOfferPending = true;
                SetStatusMessage(m_state == S::InRoom_Gathering
                                     ? QStringLiteral("Waiting for peer to accept transfer...")
                                     : QString());
                TryFire(T::StartNegotiation);
            }
            SetSending(trigger == PeerTrigger::OfferSent);
            break;
        case PeerState::Transferring:
            SetStatusMessage({});
            TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
            if (trigger == PeerTrigger::Accept || trigger == PeerTrigger::StartTransfer) {
                if (m_state == S::InRoom_Idle) {
                    TryFire(T::StartNegotiation);
                }
                TryFire(T::AcceptOffer);
                if (peer->IsSending()) {
                    TrackProgress();
                }
            } else if (trigger == PeerTrigger::Resume) {
                TryFire(T::Resume);
            }
            break;
        case PeerState::Paused:
            SetStatusMessage(peer->CurrentPauseInitiator() == PauseInitiator::Remote
                                 ? QStringLiteral("Transfer paused by peer.")
                                 : QStringLiteral("Transfer paused by me."));
            if (source == PeerState::Transferring && (m_state == S::InRoom_Idle || m_state == S::InRoom_Negotiating)) {
                // Paused right after the acceptance: the acceptance was stale by the time it was applied.
                TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
                if (m_state == S::InRoom_Idle) {
                    TryFire(T::StartNegotiation);
                }
                TryFire(T::AcceptOffer);
                if (peer->IsSending()) {
                    TrackProgress();
                }
            }
            // Nothing moves while paused: no speed, no time left (reports are not applied until the resume).
            UpdateProgress([](Progress& p) {
                p.ProgressSpeedText = std::nullopt;
                p.ProgressEtaText = std::nullopt;
            });
            TryFire(T::Pause);
            break;
        case PeerState::Completed:
            m_ownOfferPending = false;
            QueuePendingTransfersRefresh();
            TryFire(T::FinishTransfer);
            break;
    }
    NotifyPeerSessionChanged();
}

// ---- Progress and completion ----

void MainWindowViewModel::TrackProgress() {
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        return;
    }
    m_completionSummary.reset();
    const std::uint64_t generation = ++m_progressGeneration;
    QPointer<MainWindowViewModel> self(this);
    std::shared_ptr<IUiDispatcher> dispatcher = m_sharedDispatcher;
    std::weak_ptr<QuicPeer> weak = peer;
    peer->SetProgressReporter([self, dispatcher, weak, generation](const ProgressInfo& report) {
        dispatcher->Post([self, weak, generation, report] {
            const std::shared_ptr<QuicPeer> reporter = weak.lock();
            if (self && reporter) {
                self->ApplyProgressReport(reporter, generation, report);
            }
        });
    });
}

void MainWindowViewModel::ApplyProgressReport(const std::shared_ptr<QuicPeer>& peer, std::uint64_t generation,
                                              const ProgressInfo& report) {
    using S = AppState;
    if (peer != m_peer || generation != m_progressGeneration.load()) {
        return;
    }
    if (m_state != S::InRoom_Negotiating && m_state != S::InRoom_Transferring) {
        return;
    }
    if (report.BytesTransferred > 0 && m_state == S::InRoom_Negotiating) {
        TryFire(AppTrigger::AcceptOffer);
    }
    if (m_state == S::InRoom_Transferring && m_statusMessage.contains(QStringLiteral("Resuming"))) {
        SetStatusMessage({});
    }
    const bool storageAvailable = m_transferStorageState == TransferStorageState::Available;
    if (!report.IsFinal) {
        UpdateProgress([&](Progress& p) {
            p.ProgressPercentage = report.Percentage();
            p.ShowStructuredProgress = true;
            p.ProgressBytesText = FormatBytesRounded(static_cast<double>(report.BytesTransferred)) +
                                  QStringLiteral(" of ") + FormatBytesRounded(static_cast<double>(report.TotalBytes));
            p.ProgressSpeedText = storageAvailable && report.SpeedBytesPerSecond > 0
                                      ? std::optional<QString>(FormatSpeed(report.SpeedBytesPerSecond))
                                      : std::nullopt;
            p.ProgressEtaText = storageAvailable && report.EstimatedTimeRemaining
                                    ? std::optional<QString>(PeerText(StaticUtils::FormatTimeShort(
                                          *report.EstimatedTimeRemaining)))
                                    : std::nullopt;
        });
        return;
    }
    TryFirePhase(TransferPhaseTrigger::TransferDataComplete);
    UpdateProgress([&](Progress& p) {
        p.ProgressPercentage = report.Percentage();
        p.ShowStructuredProgress = false;
    });
    if (report.AttemptBytesTransferred && report.Elapsed && report.AverageSpeedBytesPerSecond) {
        const QString summary = FormatBytesRounded(static_cast<double>(*report.AttemptBytesTransferred)) +
                                QStringLiteral(" transferred in ") +
                                PeerText(FormatCompletionDuration(*report.Elapsed)) + QStringLiteral(" (") +
                                FormatBytesRounded(*report.AverageSpeedBytesPerSecond) + QStringLiteral("/s average)");
        m_completionSummary = summary;
        UpdateProgress([&](Progress& p) {
            if (p.SuccessMessage.contains(QStringLiteral("completed"))) {
                p.SuccessMessage = QStringLiteral("Transfer completed successfully. (") + summary + QStringLiteral(")");
            }
            p.ProgressText = QStringLiteral("Finishing up...");
        });
    }
}

void MainWindowViewModel::HandleFileTransferCompleted(FileTransferStatus status) {
    using F = FileTransferStatus;
    TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
    TryFirePhase(TransferPhaseTrigger::PostEnd);
    TryFirePhase(TransferPhaseTrigger::TransferSettled);
    const std::optional<bool> receiveCancelledHere = std::exchange(m_receiveCancelledHere, std::nullopt);
    m_transferCancelledHere = false;
    std::optional<std::string> detail;
    if (m_peer) {
        detail = m_peer->LastTransferFailureDetail();
        if (!detail) {
            detail = m_peer->LastSenderFailureDetail();
        }
    }
    const auto failure = [&](bool withDetail) {
        return PeerText(TransferStatusMessages::ForFailure(status, withDetail ? detail : std::nullopt));
    };
    // The receive flow hands its outcomes on with their batch; any other outcome is the scanned batch's.
    const std::string batch =
        receiveCancelledHere ? std::exchange(m_receiveOutcomeBatch, {}) : m_scannedBatchId.value_or(std::string());
    // A failure of a batch is remembered, so that the same batch completing later closes what it showed.
    const auto showFailure = [&](const QString& title, const QString& message, int kind, int seconds) {
        ShowToast(title, message, kind, seconds);
        if (batch.empty()) {
            return;
        }
        if (batch != m_failureToastBatch) {
            m_failureToastBatch = batch;
            m_failureToasts.clear();
        }
        m_failureToasts.emplace_back(title, message);
    };
    switch (status) {
        case F::CancelledOffer:
            ShowToast(QStringLiteral("Offer Cancelled"), failure(false), kInformation, 5);
            break;
        case F::Cancelled:
        case F::Deferred:
            if (receiveCancelledHere && status == F::Cancelled) {
                // The receiver keeps nothing to resume: the sender's pending entry is on the other side.
                ShowToast(QStringLiteral("Transfer Cancelled"),
                          *receiveCancelledHere
                              ? QStringLiteral("You cancelled the transfer. The partly received files were removed.")
                              : QStringLiteral("The sender cancelled the transfer. If it sends the same files again, "
                                               "the transfer continues where it stopped."),
                          kInformation, 5);
            } else if (!m_reconnectInfo || !m_reconnectInfo->WasTransferring) {
                ShowToast(QStringLiteral("Transfer saved for later"),
                          QStringLiteral("Resume it from Pending transfers or select the same files again."),
                          kInformation, 5);
            } else {
                spdlog::debug("[UI] Suppressing transfer-cancelled toast because a reconnection is in progress.");
            }
            break;
        case F::CancelledFilesChanged:
        case F::CancelledSenderFileLocked:
        case F::CancelledReceiverFileLocked:
            showFailure(QStringLiteral("Transfer Cancelled"), failure(true), kError, 0);
            break;
        case F::Completed:
            if (!batch.empty() && batch == m_failureToastBatch) {
                CloseFailureToasts(std::exchange(m_failureToasts, {}));
            }
            UpdateProgress([&](Progress& p) {
                p.SuccessMessage = m_completionSummary ? QStringLiteral("Transfer completed successfully. (") +
                                                             *m_completionSummary + QStringLiteral(")")
                                                       : QStringLiteral("Transfer completed successfully.");
            });
            break;
        case F::RejectedAlreadySending:
            ShowToast(QStringLiteral("Transfer Rejected"), QStringLiteral("Your peer is already sending."), kError, 0);
            break;
        case F::RejectedAlreadyReceiving:
            ShowToast(QStringLiteral("Transfer Rejected"), QStringLiteral("Your peer is already receiving."), kError,
                      0);
            break;
        case F::RejectedUnwanted:
            if (!m_webhookRejectionShown) {
                ShowToast(QStringLiteral("Transfer declined"), QStringLiteral("Your peer declined the transfer."),
                          kInformation, 0);
            }
            break;
        case F::RejectedMalformed:
            showFailure(QStringLiteral("Transfer Failed"), failure(false), kError, 0);
            break;
        case F::RejectedUnauthorized:
            ShowToast(QStringLiteral("Transfer Blocked"), failure(false), kError, 5);
            break;
        case F::Etc:
            showFailure(QStringLiteral("Transfer Failed"), failure(true), kError, 0);
            break;
        case F::RejectedWebhook:
            if (!m_webhookRejectionShown) {
                ShowToast(QStringLiteral("Transfer blocked by webhook"), failure(true), kWarning, 0);
            }
            break;
        case F::RejectedDestinationConflict:
        case F::RejectedOverwriteDeclined:
        case F::RejectedConfirmationUnavailable:
            break;
    }
}

}  // namespace brevantix
