// The receive decision on a batch the peer offers: an interrupted receive resumes without asking, the waiting room
// accepts into its folder, or the user decides in the offer dialog; then the acceptance itself (folders, resume
// offset, receive policy, pre-transfer webhook) and the answer the peer sends.
#include <spdlog/spdlog.h>

#include <QPointer>
#include <algorithm>
#include <utility>

#include "app/utils/file_utils.hpp"
#include "app/viewmodels/quick_transfer/quick_webhook_observer.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/logging.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// Sent to the peer, so it is worded from the other end: "your peer's side" here is this side. The
// notice shown locally for the same failure says "your side" instead.
constexpr const char* kApprovalFailedMarkdown =
    "## Transfer could not be approved\n\nYour transfer couldn't be approved due to a webhook failure on your peer's "
    "side. Please try again.";

// Counts the entries that are real files. An offer's manifest also lists empty folders as marker
// entries, so Files.size() would be too high: three files and one marker give 3. Used whenever the
// manifest of an offer is narrowed and its count has to follow.
std::int32_t CountWithoutMarkers(const NetworkManifest& manifest) {
    return static_cast<std::int32_t>(std::count_if(manifest.Files.begin(), manifest.Files.end(), [](const auto& file) {
        return !IsDirectoryMarkerPath(file.RelativePath);
    }));
}

// Only Resumable and Complete make the inspected offset usable. With any other status the result
// is 0, even if the inspection carries an offset, so the dialog then shows a start from the
// beginning.
std::int64_t OffsetOf(const ResumeInspectionResult& inspection) {
    return inspection.Status == ResumeInspectionStatus::Resumable || inspection.Status == ResumeInspectionStatus::Complete
               ? inspection.Offset
               : 0;
}

// Whitespace counts as blank too: "   " trims to an empty string. A blank waiting folder skips the
// automatic acceptance and leaves the offer to the dialog.
bool IsBlankFolder(const std::string& text) {
    return QString::fromStdString(text).trimmed().isEmpty();
}

// Places and inspects the batch's staging folder in `folder` for `manifestJson`, waiting out a missing drive under
// the peer's storage recovery; nothing is recorded. The caller keeps `peer` alive until it ends.
asio::awaitable<ReceiveOfferAcceptanceResult> PlaceStaging(const std::shared_ptr<QuicPeer>& peer, std::string batchId,
                                                           std::int32_t fileCount, std::int64_t totalBytes,
                                                           std::string manifestJson, std::string folder) {
    // PrepareAsync asks for a persist callback, and this one does nothing. At this point neither
    // the webhook nor the receive policy has run, so a saved record could describe an acceptance
    // that is later refused. AcceptOfferAsync does the real saving.
    auto noPersist = [](PendingReceiveTransfer) -> asio::awaitable<void> { co_return; };
    // This is a plain function that hands on the awaitable of PrepareAsync; it has no coroutine
    // frame of its own to hold `peer`. The pointers to the peer's recovery and checkpoints travel
    // inside that awaitable, which is why the caller's reference must outlast it.
    return ReceiveOfferAcceptance::PrepareAsync(std::move(batchId), fileCount, totalBytes, std::move(manifestJson),
                                                std::move(folder), noPersist, std::nullopt, std::nullopt, std::nullopt,
                                                false, std::nullopt, &peer->StorageRecovery(),
                                                peer->StorageOperationToken(), &peer->Checkpoints());
}

// The staging folder of an offer placed in `Folder` for `ManifestJson` ahead of its acceptance, or why that failed.
struct OfferPlacement {
    // Folder and ManifestJson are the key of the placement. AcceptOfferAsync compares both with
    // what it is about to accept and prepares the staging folder anew when either differs.
    std::string Folder;
    std::string ManifestJson;
    // Holds a value or a failure. The failure is kept rather than thrown so that the space check
    // can still run with an offset of 0; AcceptOfferAsync rethrows it when it takes the placement.
    WorkerOutcome<ReceiveOfferAcceptanceResult> Outcome;
};

// The manifest of what is left of an offer, and its JSON text: built on the worker, since a large batch's takes
// long enough to be seen on the UI thread.
struct ManifestText {
    NetworkManifest Manifest;
    std::string Json;
};

// The map is taken by value, so the coroutine frame shares its ownership while the work runs on
// another thread. The text is made from the very manifest that is returned, so the two can't
// describe different states of the offer.
asio::awaitable<ManifestText> ManifestTextAsync(std::shared_ptr<const VirtualBatchMap> map) {
    ManifestText text{map->GetNetworkManifest(), {}};
    text.Json = CoreJsonContext::Default().Serialize(text.Manifest);
    co_return text;
}

}  // namespace

// The working record of one incoming offer.
struct MainWindowViewModel::IncomingOffer {
    std::string BatchId;
    // The count, the size and ManifestJson start as the peer announced them. They are replaced
    // together when a saved approval is restored and again after the webhook and the receive
    // policy have removed items. Change one and the other two must follow.
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    std::string ManifestJson;
    // Set only when a saved approval was restored. AcceptOfferAsync hands it to the pre-transfer
    // check; for a fresh offer it stays empty.
    std::optional<NetworkManifest> Approved;
    std::optional<PendingReceiveTransfer> Saved;
    std::optional<std::string> SavedMarkdown;
    // Used by the dialog route only: first the result of the background inspection, then the
    // offset of the acceptance itself, which decides whether the resuming message is shown.
    std::int64_t ResumeOffset = 0;
    // Placed by the waiting room's space check; the acceptance into the same folder for the same manifest takes it
    // instead of inspecting the staging folder again.
    std::optional<OfferPlacement> Placed;
    // The peer's decision completion when the offer arrived; a newer offer or a cancellation replaces it.
    TaskCompletionSource<FileOfferDecision> Decision;
};

// A saved receive keeps the policy it was started with, whatever the settings say now, since its
// files were already handled under that policy. A record without one is treated as Legacy.
ReceiveStoragePolicy MainWindowViewModel::OfferPolicy(const std::optional<PendingReceiveTransfer>& saved) const {
    if (saved) {
        return saved->ReceiveStoragePolicy.value_or(ReceiveStoragePolicy::Legacy);
    }
    // The configured number is checked before use, because an enum read from settings can hold any
    // value. For example 2 is used as it is, while 7 or -1 becomes Rename.
    const auto policy = static_cast<std::int32_t>(m_config.QuickReceivePolicy);
    return policy >= 0 && policy <= 4 ? m_config.QuickReceivePolicy : ReceiveStoragePolicy::Rename;
}

// Clears what the previous transfer left in the webhook state and tries to move the phase machine
// out of it. It must run before the new snapshot is created, since it resets m_webhookSnapshot as
// well.
void MainWindowViewModel::BeginWebhookTransfer() {
    m_webhookSnapshot.reset();
    m_webhookRejectionShown = false;
    m_shownWebhookStates.clear();
    m_receiveFinalization.reset();
    TryFirePhase(TransferPhaseTrigger::PreCheckEnd);
    TryFirePhase(TransferPhaseTrigger::PostEnd);
    TryFirePhase(TransferPhaseTrigger::TransferSettled);
}

// Runs the pre-transfer check and returns its verdict. Without a snapshot the offer is accepted
// with the manifest of the receiver map, or with an empty manifest when there is no map.
asio::awaitable<WebhookPreCheckResult> MainWindowViewModel::RunPreWebhookAsync(std::shared_ptr<QuicPeer> peer,
                                                                               std::optional<NetworkManifest> approved,
                                                                               std::optional<std::string> markdown,
                                                                               ReceiveStoragePolicy policy) {
    if (!m_webhookSnapshot) {
        // Nothing to check: the peer's offer passes as it stands.
        WebhookPreCheckResult result;
        result.Accepted = true;
        if (const auto map = peer->GetReceiverMap()) {
            result.Manifest = map->GetNetworkManifest();
        }
        co_return result;
    }
    // The context is a separate object built from the snapshot, so setting the policy on it leaves
    // the snapshot unchanged.
    WebhookTransferContext context = ToWebhookContext(*m_webhookSnapshot);
    context.StoragePolicy = policy;
    // The runner, observer, channel and cancellation source all belong to `phase`, and the started
    // check uses them. It therefore has to be awaited here, while this frame keeps `phase` alive;
    // returning the awaitable to the caller would leave it with dangling references.
    WebhookPhaseParts phase(*this, std::move(peer));
    auto running = phase.Runner.RunPreAsync(std::move(context), phase.Observer, phase.Channel, std::move(approved),
                                            std::move(markdown), phase.Cancellation.Token());
    co_return co_await std::move(running);
}

// Takes one offer from arrival to outcome: reset the webhook state, load the saved session,
// restore its approval, then decide by one of three routes (resume after reconnect, waiting room,
// dialog), wait for the transfer to end, tidy its record and finalize the webhook. A route that
// can't decide falls through to the dialog; a failed automatic acceptance does not.
asio::awaitable<void> MainWindowViewModel::HandleBatchOfferedAsync(std::shared_ptr<QuicPeer> peer,
                                                                   BatchOfferedEvent event,
                                                                   TaskCompletionSource<FileOfferDecision> decision) {
    // The model can be destroyed during any co_await. QPointer turns null then, so `self` is
    // tested after a wait before members are touched again.
    QPointer<MainWindowViewModel> self(this);
    // Shared because the inspection started by DecideInDialogAsync runs as a separate coroutine
    // and may still hold the offer after the dialog has been answered.
    auto offer = std::make_shared<IncomingOffer>();
    offer->Decision = std::move(decision);
    offer->BatchId = event.BatchId;
    offer->FileCount = event.FileCount;
    offer->TotalBytes = event.TotalBytes;
    offer->ManifestJson = event.ManifestJson;
    spdlog::info("[UI] Batch offered. Id: {}, Count: {}, Size: {}", event.BatchId, event.FileCount, event.TotalBytes);

    std::exception_ptr failure;
    try {
        BeginWebhookTransfer();
        m_webhookSnapshot = CreateReceiveWebhookSnapshot(peer, event.ManifestJson, event.FileCount, event.TotalBytes);
        peer->SetLocalPostWebhookRequired(m_webhookSnapshot->Enabled && m_webhookSnapshot->WebhookUrl.has_value());
        SetStatusMessage({});
        UpdateProgress([](Progress& p) { p.SuccessMessage.clear(); });

        if (m_pendingTransferStore) {
            // The local copy keeps the store alive through the wait, even if the model and its own
            // reference go away meanwhile. The same is done before each later use of the store in
            // this method.
            std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore;
            auto loading = OnWorker(m_worker, store->LoadReceiveSessionAsync(event.BatchId), "load the saved receive");
            offer->Saved = co_await std::move(loading);
            if (!self) {
                co_return;
            }
        }
        // A record for another batch must not lend its folder, approval or policy to this offer,
        // so it is dropped and the offer goes on as a fresh one.
        if (offer->Saved && offer->Saved->BatchId != event.BatchId) {
            spdlog::warn("[UI] Ignoring mismatched receive session. OfferedBatch={}, SavedBatch={}", event.BatchId,
                         offer->Saved->BatchId);
            offer->Saved.reset();
        }
        if (offer->Saved) {
            spdlog::info("[UI] Exact pending receive session found for batch {}. SavedFolder={}, StagingFolder={}",
                         event.BatchId, offer->Saved->SaveFolder, offer->Saved->StagingFolderPath);
        } else {
            spdlog::info("[UI] No exact pending receive session for batch {}; treating offer as fresh.",
                         event.BatchId);
        }

        std::optional<std::string> approvalJson;
        if (offer->Saved) {
            // An empty approved manifest doesn't mean that nothing was approved: AcceptOfferAsync
            // clears it when it equals the whole offer, so ManifestJson is the approval then. If
            // both are empty there is nothing to restore and the offer passes on unchanged.
            approvalJson = !offer->Saved->ApprovedManifestJson.empty() ? offer->Saved->ApprovedManifestJson
                                                                        : offer->Saved->ManifestJson;
            if (!offer->Saved->PreWebhookMarkdown.empty()) {
                offer->SavedMarkdown = offer->Saved->PreWebhookMarkdown;
            }
            if (approvalJson->empty()) {
                approvalJson.reset();
            }
        }
        if (approvalJson) {
            std::exception_ptr restoreFailure;
            try {
                std::optional<NetworkManifest> approved =
                    CoreJsonContext::Default().Deserialize<NetworkManifest>(*approvalJson);
                if (!approved) {
                    throw InvalidOperationException("The saved approval was empty.");
                }
                const auto map = peer->GetReceiverMap();
                if (!map) {
                    throw InvalidOperationException("The offer is no longer negotiated.");
                }
                // The approval may cover less than the peer offers again. What it left out is
                // rejected on the peer now, so that the receiver map and the saved approval agree
                // before staging is inspected. If the offer has A, B and C and the approval has A
                // and C, B is the one to reject.
                const auto rejected = TopLevelTransferSelection::RejectedItemsForResume(map->GetNetworkManifest(), *approved);
                if (!rejected.empty()) {
                    peer->RejectReceiverTopLevelItems(rejected);
                }
                // Serialized again instead of reusing the saved text. AcceptOfferAsync later
                // compares this string with the serialized remaining manifest, and a text
                // comparison only works when both come from the same serializer.
                offer->ManifestJson = CoreJsonContext::Default().Serialize(*approved);
                offer->TotalBytes = approved->TotalVirtualBytes;
                offer->FileCount = CountWithoutMarkers(*approved);
                // Must come before `approved` is moved into the offer below, because the callback
                // copies the manifest out of it.
                AmendWebhookSnapshot(event.BatchId, [&](TransferWebhookSnapshot& snapshot) {
                    snapshot.Manifest = *approved;
                    snapshot.FileCount = offer->FileCount;
                    snapshot.TotalBytes = offer->TotalBytes;
                });
                offer->Approved = std::move(approved);
            } catch (const JsonException&) {
                // The exception is only stored here, since C++ doesn't allow co_await inside a
                // catch handler and the handling below has to wait for a message to the peer.
                // Types other than these three go to the outer handler.
                restoreFailure = std::current_exception();
            } catch (const InvalidOperationException&) {
                restoreFailure = std::current_exception();
            } catch (const ArgumentException&) {
                restoreFailure = std::current_exception();
            }
            if (restoreFailure) {
                LogException(spdlog::level::warn, fmt::format("[Webhook] Could not restore the saved approval for {}.",
                                                              event.BatchId),
                             restoreFailure);
                m_webhookRejectionShown = true;
                ShowWebhookNotice(QStringLiteral("Transfer could not be approved"),
                                  QStringLiteral("The transfer couldn't be approved due to a webhook failure on your "
                                                 "side."),
                                  "## Transfer could not be approved\n\nThe transfer couldn't be approved due to a "
                                  "webhook failure on your side. Please try again.",
                                  0, PeerWebhookState::PreApprovalFailed);
                // The peer is told the reason first and the offer is refused after that, so the
                // explanation is sent before the refusal completes.
                auto telling = peer->SendWebhookStateAsync(PeerWebhookState::PreApprovalFailed,
                                                           std::string(kApprovalFailedMarkdown));
                co_await std::move(telling);
                offer->Decision.TrySetResult(FileOfferDecision{});
                co_return;
            }
        }

        // `automatic` and `decidedAutomatically` differ on purpose: decided but without a result
        // means the acceptance was refused or given up, and the user must not be asked about it
        // again. `resumed` only selects the log line at the end.
        std::optional<ReceiveOfferAcceptanceResult> automatic;
        bool decidedAutomatically = false;
        bool resumed = false;
        // Either the armed flag or an interrupted transfer in the reconnect info permits a resume
        // without asking, but only together with a saved session that has a folder. Otherwise the
        // next routes are tried.
        const bool resumeArmed = m_autoResumeReceiverArmed || (m_reconnectInfo && m_reconnectInfo->WasTransferring);
        if (resumeArmed && offer->Saved && !offer->Saved->SaveFolder.empty()) {
            // The flag is spent before the acceptance starts, so it can't be used for a second
            // offer. DecideInDialogAsync clears it too when an offer takes that route.
            m_autoResumeReceiverArmed = false;
            spdlog::info("[UI] Auto-resuming receive after reconnect. Batch: {}", event.BatchId);
            decidedAutomatically = true;
            resumed = true;
            std::string folder = offer->Saved->SaveFolder;
            std::string source = "ReconnectAutoResume";
            auto accepting = AcceptOfferAsync(peer, offer, std::move(folder), std::move(source));
            automatic = co_await std::move(accepting);
        } else if (m_settings->waitingAutoAccept() && peer == m_peer && IsConnectedToPeer(peer) &&
                   m_room->CurrentPeerInfo()) {
            // Only an offer on this room's own session (connected through its signaling, certificate pinned) is
            // accepted without asking.
            const std::string folder = ReceiveOfferAcceptance::ResolveDefaultFolder(
                offer->Saved, m_settings->waitingSaveFolder().toStdString(), m_config.ReceiverPath);
            if (!IsBlankFolder(folder)) {
                const std::string batchId = offer->BatchId;
                const std::int64_t total = offer->TotalBytes;
                // Placed and inspected once: the space check and the acceptance both use this result.
                OfferPlacement placement{folder, offer->ManifestJson, {}};
                try {
                    // OnWorkerOrFailure delivers an ordinary error inside the outcome, so a failed
                    // inspection doesn't end the offer here. Cancellation still arrives as an
                    // exception and ends it quietly.
                    auto placing = OnWorkerOrFailure(
                        m_worker, PlaceStaging(peer, batchId, offer->FileCount, total, offer->ManifestJson, folder),
                        "prepare the receive");
                    placement.Outcome = co_await std::move(placing);
                } catch (const OperationCanceledException&) {
                    co_return;
                }
                if (!self) {
                    co_return;
                }
                // Bytes already staged need no more room. With a total of 1000 and an offset of
                // 400 the check asks for 600; after a failed inspection the offset is 0 and it
                // asks for the full 1000. The lower bound of 0 covers an offset beyond the total.
                const std::int64_t offset = placement.Outcome.Value ? placement.Outcome.Value->ResumeOffset() : 0;
                if (placement.Outcome.Value) {
                    const ResumeInspectionResult& inspection = placement.Outcome.Value->Inspection;
                    spdlog::info("[UI] Auto-accept folder inspection. Batch={}, Folder={}, Status={}, Offset={}, "
                                 "Detail={}",
                                 batchId, folder, EnumText(inspection.Status), offset, inspection.Reason.value_or(""));
                } else {
                    LogException(spdlog::level::info,
                                 fmt::format("[UI] Auto-accept folder inspection failed. Batch={}, Folder={}", batchId,
                                             folder),
                                 placement.Outcome.Failure);
                }
                bool writable = false;
                try {
                    auto checking = OnWorker(m_worker,
                                             FileUtils::CanWriteToTransferFolderAsync(
                                                 folder, std::max<std::int64_t>(0, total - offset),
                                                 peer->StorageRecovery(), peer->StorageOperationToken()),
                                             "check the waiting folder");
                    writable = co_await std::move(checking);
                } catch (const OperationCanceledException&) {
                    co_return;
                }
                if (!self) {
                    co_return;
                }
                // A folder that can't take the transfer isn't a refusal: `decidedAutomatically`
                // stays false and the user gets the dialog, where another folder can be chosen.
                if (writable) {
                    spdlog::info("[UI] Auto-accepting transfer to {}", folder);
                    m_settings->RecordFolderChoice(folder);
                    decidedAutomatically = true;
                    std::string chosen = folder;
                    std::string source = "WaitingAutoAccept";
                    // Handed over before AcceptOfferAsync starts, which takes the placement as one
                    // of its first steps. Without it the staging folder would be inspected a
                    // second time.
                    offer->Placed = std::move(placement);
                    auto accepting = AcceptOfferAsync(peer, offer, std::move(chosen), std::move(source));
                    automatic = co_await std::move(accepting);
                }
            }
        }
        if (!self || peer != m_peer) {
            co_return;  // the session was replaced meanwhile: nothing of it reaches the new one
        }

        std::optional<TaskCompletionSource<FileTransferStatus>> attempt;
        if (decidedAutomatically) {
            if (!automatic) {
                co_return;
            }
            // Only the automatic routes start the progress and set the resuming message here; for
            // the dialog route DecideInDialogAsync has already done both.
            attempt = peer->FileTransferCompleted();
            TrackProgress();
            if (automatic->ResumeOffset() > 0) {
                SetStatusMessage(QStringLiteral("Resuming transfer..."));
            }
        } else {
            auto deciding = DecideInDialogAsync(peer, offer);
            const bool accepted = co_await std::move(deciding);
            if (!self || !accepted || peer != m_peer) {
                co_return;
            }
            spdlog::debug("[UI] Receive transfer started.");
            attempt = peer->FileTransferCompleted();
        }
        if (!attempt) {
            co_return;
        }
        Task<FileTransferStatus> ending = attempt->GetTask();
        const FileTransferStatus status = co_await ending.WaitAsync();
        if (!self) {
            co_return;
        }
        if (decidedAutomatically && !resumed) {
            spdlog::info("[UI] Auto-accept transfer finished with status: {}", EnumText(status));
        } else {
            spdlog::info("[UI] Receive transfer finished with status: {}", EnumText(status));
        }
        // The exchange runs only when the status is Cancelled, because && stops early. Any other
        // outcome leaves m_transferCancelledHere as it was. A cancellation by the other side gives
        // false, and the saved session is then kept.
        const bool cancelledHere = status == FileTransferStatus::Cancelled && std::exchange(m_transferCancelledHere, false);
        if (status == FileTransferStatus::Completed && m_pendingTransferStore) {
            std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore;
            auto removing = OnWorker(m_worker,
                                     store->RemoveSessionAsync(event.BatchId, TransferDirection::Receiving,
                                                               false, PendingTransferRemovalReason::Completion),
                                     "remove the finished receive session");
            co_await std::move(removing);
            if (!self) {
                co_return;
            }
        } else if (cancelledHere && m_pendingTransferStore) {
            // Nothing resumes a receive its receiver cancelled: its partly received files go with its record.
            std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore;
            // Failing to delete partial files is logged and passed over, so the webhook
            // finalization below still runs. Cancellation is rethrown first, as the catch-all
            // would otherwise swallow it.
            try {
                auto discarding = OnWorker(m_worker,
                                           store->RemoveSessionAsync(event.BatchId, TransferDirection::Receiving,
                                                                     true, PendingTransferRemovalReason::Discard),
                                           "discard the cancelled receive session");
                co_await std::move(discarding);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (...) {
                LogException(spdlog::level::warn, "[UI] Could not remove the partly received files.",
                             std::current_exception());
            }
            if (!self) {
                co_return;
            }
        }
        // Placed before the session check, so the list of pending transfers is refreshed even when
        // another session has taken over.
        QueuePendingTransfersRefresh();
        if (peer != m_peer) {
            co_return;  // an ended session's outcome is not the current session's
        }
        // Both fields are set before the finalization is started, so they already describe this
        // batch while it runs.
        m_receiveCancelledHere = cancelledHere;
        m_receiveOutcomeBatch = event.BatchId;
        auto finalizing = FinalizeReceiveWebhookAsync(peer, status);
        co_await std::move(finalizing);
        co_return;
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    LogException(spdlog::level::err, fmt::format("[UI] Could not recover the saved receive session for {}.",
                                                 event.BatchId),
                 failure);
    // Completing the decision keeps whoever waits for it from waiting forever. It is done even
    // when the model is gone, since the offer holds its own handle; only the toast needs the
    // model. If a decision was already given, this changes nothing.
    offer->Decision.TrySetResult(FileOfferDecision{});
    if (self) {
        ShowToast(QStringLiteral("Transfer saved"),
                  QStringLiteral("Could not open the saved transfer. Your partial files were kept; retry when storage "
                                 "is available."),
                  3, 0);
    }
}

// Asks the user and, on consent, runs AcceptOfferAsync. The result is true only when that
// acceptance went through, not merely when the user agreed. The model's single answer can come
// from the user, the closing window or the peer's cancellation; whichever is first counts.
asio::awaitable<bool> MainWindowViewModel::DecideInDialogAsync(std::shared_ptr<QuicPeer> peer,
                                                               std::shared_ptr<IncomingOffer> offer) {
    QPointer<MainWindowViewModel> self(this);
    m_autoResumeReceiverArmed = false;
    // Loading the session and checking folders took time, and the peer may have withdrawn the
    // offer meanwhile. Showing a dialog then would ask about something that can no longer be
    // accepted.
    if (peer->State() != PeerState::Negotiating || offer->Decision.GetTask().IsCompleted()) {
        spdlog::info("[UI] Discarding file offer dialog due to state change (offer was likely cancelled).");
        co_return false;
    }
    IDialogs* dialogs = m_options.Dialogs;
    if (dialogs == nullptr || !dialogs->IsMainWindowVisible()) {
        spdlog::info("[UI] Main window is not visible; rejecting file offer instead of showing a dialog.");
        // Without a visible window nobody could answer, and the peer would be left waiting, so the
        // offer is refused at once.
        offer->Decision.TrySetResult(FileOfferDecision{});
        co_return false;
    }
    offer->ResumeOffset = 0;
    // The folder last accepted in a dialog goes before the waiting room's folder.
    // ResolveDefaultFolder receives this preference along with the saved session and the
    // configured receive folder.
    const std::string preferred =
        m_lastAcceptedSaveFolder ? *m_lastAcceptedSaveFolder : m_settings->waitingSaveFolder().toStdString();
    const std::string proposed = ReceiveOfferAcceptance::ResolveDefaultFolder(offer->Saved, preferred,
                                                                              m_config.ReceiverPath);
    const bool hasStaging = offer->Saved && !offer->Saved->StagingFolderPath.empty();

    FileOfferDialogViewModel::Arguments arguments;
    arguments.FileCount = offer->FileCount;
    arguments.TotalBytes = offer->TotalBytes;
    arguments.ProposedFolder = proposed;
    arguments.ManifestJson = offer->ManifestJson;
    // The dialog opens without waiting for the inspection of saved files. It starts with offset 0,
    // marked as calculating when there is a staging folder, and inspectSaved delivers the real
    // offset later.
    arguments.ResumeOffset = 0;
    arguments.Calculating = hasStaging;
    arguments.LoadHistory = [history = m_settings->FolderHistory()] { return history; };
    arguments.Policy = OfferPolicy(offer->Saved);
    arguments.DefaultFolder = m_config.ReceiverPath;
    arguments.Dialogs = dialogs;
    // Created without a parent, so this coroutine has to release it, which both ways out after the
    // answer do with deleteLater. Deletion is left to the event loop because view or queued code
    // may still be using the object at that moment.
    auto* model = new FileOfferDialogViewModel(std::move(arguments), m_executor);
    m_offerDialog = model;

    // A peer cancellation while the dialog is open closes it as not accepted.
    CancellationSource watch;
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine frame, whereas captures stay in the closure, which can be gone while the
    // spawned coroutine still runs. inspectSaved follows the same rule.
    auto watchDecision = [](QPointer<MainWindowViewModel> self, QPointer<FileOfferDialogViewModel> model,
                            Task<FileOfferDecision> decision, CancellationToken token) -> asio::awaitable<void> {
        try {
            co_await decision.WaitAsync(token);
        } catch (const OperationCanceledException&) {
            co_return;
        }
        // m_offerDialog may already point to the dialog of a newer offer, so only the model that
        // is still the current one is closed.
        if (self && model && self->m_offerDialog == model) {
            spdlog::info("[UI] Incoming offer dialog interrupted by peer cancellation.");
            model->TryReject();
        }
    };
    Spawn(m_executor, watchDecision(self, model, offer->Decision.GetTask(), watch.Token()), "watch the offer");

    if (hasStaging) {
        auto inspectSaved = [](QPointer<MainWindowViewModel> self, QPointer<FileOfferDialogViewModel> model,
                               std::shared_ptr<IncomingOffer> offer, std::string folder) -> asio::awaitable<void> {
            const std::string batchId = offer->BatchId;
            const std::int64_t total = offer->TotalBytes;
            const std::string manifest = offer->ManifestJson;
            // Works on copies, because it runs on the blocking pool while the offer itself belongs
            // to the UI thread.
            auto inspect = [batchId, total, manifest, folder] {
                return ReceiveOfferAcceptance::Inspect(batchId, total, manifest, folder, std::nullopt, std::nullopt);
            };
            std::optional<ResumeInspectionResult> inspection;
            std::exception_ptr failure;
            try {
                auto inspecting = RunBlocking(inspect);
                inspection = co_await std::move(inspecting);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self || !model) {
                co_return;
            }
            if (failure) {
                LogException(spdlog::level::err, "Failed to calculate existing bytes for resume", failure);
                // A failure is reported as offset 0 instead of being left out: the dialog was
                // opened as calculating and depends on this call to learn that the calculation has
                // ended.
                model->UpdateResumeOffset(0);
                co_return;
            }
            const std::int64_t offset = OffsetOf(*inspection);
            spdlog::info("[UI] Dialog folder inspection. Batch={}, Folder={}, Status={}, Offset={}, Detail={}",
                         batchId, folder, EnumText(inspection->Status), offset, inspection->Reason.value_or(""));
            offer->ResumeOffset = offset;
            model->UpdateResumeOffset(offset);
        };
        Spawn(m_executor, inspectSaved(self, model, offer, proposed), "inspect the saved receive");
    }

    Task<void> showing = SpawnTask(m_executor, dialogs->ShowFileOfferDialogAsync(model), "show the offer dialog");
    Task<FileOfferAnswer> answering = model->Answer();
    // The answer is awaited first and the window's own coroutine second, so the model isn't
    // released while the view is still showing it. If the window fails after the answer, that is
    // logged and the answer still counts.
    const FileOfferAnswer answer = co_await answering.WaitAsync();
    try {
        co_await showing.WaitAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] The offer dialog failed.", e);
    }
    // Stops the watcher before the acceptance below. AcceptOfferAsync completes the decision
    // itself, and the watcher would take that for a cancellation by the peer.
    watch.Cancel();
    if (!self) {
        model->deleteLater();
        co_return false;
    }
    spdlog::info("[UI] User decision for batch {}: Accepted={}, Path={}", offer->BatchId, answer.Accepted,
                 answer.Path.value_or(""));

    bool accepted = false;
    if (answer.Accepted && answer.Path) {
        m_settings->RecordFolderChoice(*answer.Path);
        std::string folder = *answer.Path;
        std::string source = "ManualDialog";
        auto accepting = AcceptOfferAsync(peer, offer, std::move(folder), std::move(source));
        const std::optional<ReceiveOfferAcceptanceResult> result = co_await std::move(accepting);
        // An empty result means that AcceptOfferAsync refused the offer or found it outdated, and
        // `accepted` stays false. The folder is remembered for the next dialog only after a real
        // acceptance.
        if (self && result) {
            accepted = true;
            m_lastAcceptedSaveFolder = result->SaveFolder;
            offer->ResumeOffset = result->ResumeOffset();
        }
    } else {
        offer->Decision.TrySetResult(FileOfferDecision{false, answer.Path, std::nullopt, 0});
    }
    if (self && accepted) {
        if (offer->ResumeOffset > 0) {
            SetStatusMessage(QStringLiteral("Resuming transfer..."));
            ShowToast(QStringLiteral("Resuming Transfer"), QStringLiteral("Resuming transfer..."), 0, 5);
        }
        TrackProgress();
    }
    // Cleared only if it still refers to this dialog; a newer offer may have stored its own model
    // here during the waits.
    if (self && m_offerDialog == model) {
        m_offerDialog.clear();
    }
    model->deleteLater();
    co_return accepted;
}

// Carries out an acceptance in a fixed order: place and inspect staging, run the webhook, apply
// the receive policy, record the session, and only then complete the decision. The peer thus gets
// no consent before the record is saved. An empty result means refused, failed or overtaken, with
// the decision already handled where one was due.
asio::awaitable<std::optional<ReceiveOfferAcceptanceResult>> MainWindowViewModel::AcceptOfferAsync(
    std::shared_ptr<QuicPeer> peer, std::shared_ptr<IncomingOffer> offer, std::string folder, std::string source) {
    QPointer<MainWindowViewModel> self(this);
    // The completion is taken once at the start. stillCurrent compares it with the peer's present
    // one, so a newer offer that replaced it is noticed, and this call can only complete its own
    // decision.
    TaskCompletionSource<FileOfferDecision> decision = peer->FileOfferDecisionTcs();
    const CancellationToken token = peer->StorageOperationToken();
    const auto stillCurrent = [&] { return peer->FileOfferDecisionTcs().GetTask() == decision.GetTask(); };
    std::exception_ptr failure;
    try {
        // Taking the placement empties the field, so it serves one acceptance at most. The
        // manifest text is remembered as it was inspected, to tell later whether the webhook or
        // the policy changed the offer.
        const std::optional<OfferPlacement> placed = std::exchange(offer->Placed, std::nullopt);
        const std::string inspectedManifest = offer->ManifestJson;
        ReceiveOfferAcceptanceResult prepared;
        if (placed && placed->Folder == folder && placed->ManifestJson == inspectedManifest) {
            // Rethrowing inside this try sends an earlier placement failure through the same
            // handlers as a fresh one, so a receive conflict is still reported to the peer as a
            // conflict.
            if (placed->Outcome.Failure) {
                std::rethrow_exception(placed->Outcome.Failure);
            }
            prepared = *placed->Outcome.Value;
        } else {
            auto preparing = OnWorker(m_worker,
                                      PlaceStaging(peer, offer->BatchId, offer->FileCount, offer->TotalBytes,
                                                   offer->ManifestJson, folder),
                                      "prepare the receive");
            prepared = co_await std::move(preparing);
            if (!self) {
                co_return std::nullopt;
            }
        }
        spdlog::info("[UI] Accepting receive offer. Source={}, Batch={}, SaveFolder={}, StagingFolder={}, "
                     "Inspection={}, Offset={}, Detail={}",
                     source, offer->BatchId, prepared.SaveFolder, prepared.StagingFolderPath,
                     EnumText(prepared.Inspection.Status), prepared.ResumeOffset(),
                     prepared.Inspection.Reason.value_or(""));
        AmendWebhookSnapshot(offer->BatchId, [&](TransferWebhookSnapshot& snapshot) {
            snapshot.ResumeOffset = prepared.ResumeOffset();
            snapshot.SaveFolder = prepared.SaveFolder;
        });

        std::optional<NetworkManifest> approved = offer->Approved;
        // Bytes are already staged but no approval was restored, so the current manifest is passed
        // to the webhook check as the approved one.
        if (prepared.ResumeOffset() > 0 && !approved) {
            if (const auto map = peer->GetReceiverMap()) {
                approved = map->GetNetworkManifest();
            }
        }
        const ReceiveStoragePolicy policy = OfferPolicy(offer->Saved);
        peer->RestoreApprovedOverwrites(offer->Saved ? std::optional(offer->Saved->ApprovedOverwrites)
                                                     : std::nullopt);

        auto checking = RunPreWebhookAsync(peer, approved, offer->SavedMarkdown, policy);
        const WebhookPreCheckResult pre = co_await std::move(checking);
        // The webhook may take long. Meanwhile the model can be gone, the storage operation
        // cancelled or the offer replaced; in each case nothing more is done to the peer.
        if (!self || token.IsCancellationRequested()) {
            co_return std::nullopt;
        }
        if (!stillCurrent()) {
            co_return std::nullopt;
        }
        // The post-transfer webhook is lifted first, as no transfer follows. A failure message
        // means the check itself failed and gives a plain refusal; without one the webhook
        // declined, and the peer is rejected with the RejectedWebhook status.
        if (!pre.Accepted) {
            peer->SetLocalPostWebhookRequired(false);
            if (pre.FailureMessage) {
                decision.TrySetResult(FileOfferDecision{});
            } else {
                peer->RejectIncomingOffer(FileTransferStatus::RejectedWebhook,
                                          "The pre-transfer webhook did not approve the transfer.");
            }
            co_return std::nullopt;
        }

        // Done before the receive policy is applied, so the policy works on what the webhook left.
        if (!pre.RejectedItems.empty()) {
            peer->RejectReceiverTopLevelItems(pre.RejectedItems);
        }
        auto applyingPolicy = OnWorker(m_worker, peer->PrepareReceivePolicyAsync(folder, policy, token),
                                       "apply the receive policy");
        const std::vector<std::string> skipped = co_await std::move(applyingPolicy);
        if (!self) {
            co_return std::nullopt;
        }
        // Read only now, after webhook and policy have both taken out their items. The manifest,
        // count and size below describe what will really be transferred.
        const auto remaining = peer->GetReceiverMap();
        if (!remaining) {
            throw InvalidOperationException("The offer is no longer negotiated.");
        }
        auto serializing = OnWorker(m_worker, ManifestTextAsync(remaining), "serialize the accepted manifest");
        ManifestText text = co_await std::move(serializing);
        if (!self) {
            co_return std::nullopt;
        }
        const NetworkManifest manifest = std::move(text.Manifest);
        offer->ManifestJson = std::move(text.Json);
        offer->SavedMarkdown = pre.Markdown;
        offer->TotalBytes = manifest.TotalVirtualBytes;
        offer->FileCount = CountWithoutMarkers(manifest);
        AmendWebhookSnapshot(offer->BatchId, [&](TransferWebhookSnapshot& snapshot) {
            snapshot.Manifest = manifest;
            snapshot.FileCount = offer->FileCount;
            snapshot.TotalBytes = offer->TotalBytes;
        });

        std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore;
        // A weak reference, so the callback doesn't prolong the peer's life. If the peer is gone
        // when the record is saved, the overwrites in the record stay as they came.
        std::weak_ptr<QuicPeer> weak = peer;
        auto persist = [store, weak, policy](PendingReceiveTransfer record) -> asio::awaitable<void> {
            // Saved with the record so that OfferPolicy returns this same policy when the batch is
            // resumed, even if the setting has changed by then.
            record.ReceiveStoragePolicy = policy;
            // An approval that is the whole offer is read back from ManifestJson: one copy of a large manifest
            // instead of two.
            if (record.ApprovedManifestJson == record.ManifestJson) {
                record.ApprovedManifestJson.clear();
            }
            if (const auto holder = weak.lock()) {
                record.ApprovedOverwrites = holder->ApprovedOverwrites();
            }
            if (store) {
                co_await store->SaveReceiveSessionAsync(std::move(record));
            }
        };
        // Decides whether the first inspection still holds. With five files offered and none
        // removed, the texts match and `prepared` is recorded. With one skipped, the staging
        // folder is inspected again for the four left, and the offset may differ.
        const bool rejectedItems = !pre.RejectedItems.empty() || !skipped.empty();
        ReceiveOfferAcceptanceResult accepted = prepared;
        if (!rejectedItems && offer->ManifestJson == inspectedManifest) {
            // The offer is still the one inspected: its inspection is recorded as it stands. The receive checks the
            // staged bytes against the offset again before it writes.
            auto recording = OnWorker(m_worker,
                                      ReceiveOfferAcceptance::RecordAsync(prepared, offer->BatchId, offer->FileCount,
                                                                          offer->TotalBytes, offer->ManifestJson,
                                                                          persist, offer->ManifestJson,
                                                                          offer->SavedMarkdown),
                                      "record the accepted receive");
            co_await std::move(recording);
        } else {
            auto persisting = OnWorker(
                m_worker,
                ReceiveOfferAcceptance::PrepareAsync(offer->BatchId, offer->FileCount, offer->TotalBytes,
                                                     offer->ManifestJson, folder, persist, std::nullopt,
                                                     offer->ManifestJson, offer->SavedMarkdown, rejectedItems,
                                                     std::nullopt, &peer->StorageRecovery(), token,
                                                     &peer->Checkpoints()),
                "record the accepted receive");
            accepted = co_await std::move(persisting);
        }
        // Checked once more because saving also took time. If the offer is outdated by now, no
        // consent is given; the record already written is not removed here.
        if (!self || token.IsCancellationRequested() || !stillCurrent()) {
            co_return std::nullopt;
        }
        decision.TrySetResult(
            FileOfferDecision{true, accepted.SaveFolder, accepted.StagingFolderPath, accepted.ResumeOffset()});
        co_return accepted;
    } catch (const OperationCanceledException&) {
        // A cancellation of the peer's storage operation ends quietly, since the offer is over
        // anyway. One from elsewhere is treated as a failure and leads to the refusal below.
        if (token.IsCancellationRequested()) {
            co_return std::nullopt;
        }
        failure = std::current_exception();
    } catch (const ReceiveConflictException& conflict) {
        // A conflict has its own answer: the exception goes to the peer as the reason instead of
        // the plain refusal used for other errors.
        peer->SetLocalPostWebhookRequired(false);
        peer->RejectIncomingOffer(conflict);
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    LogException(spdlog::level::err,
                 fmt::format("[UI] Could not persist accepted receive offer for batch {}; rejecting before transfer "
                             "start.",
                             offer->BatchId),
                 failure);
    decision.TrySetResult(FileOfferDecision{});
    co_return std::nullopt;
}

// Saves the batch the peer accepted. Each call waits for the one given as `previous`, so saves are
// written in order and an older state can't overwrite a newer one. An earlier failure doesn't stop
// this save.
asio::awaitable<void> MainWindowViewModel::PersistAcceptedSendBatchAsync(Task<void> previous,
                                                                          std::shared_ptr<const VirtualBatchMap> accepted,
                                                                          std::vector<std::string> sourcePaths) {
    QPointer<MainWindowViewModel> self(this);
    // Copied into the frame, because m_lifetime belongs to the model and can't be read once the
    // model is gone.
    const CancellationToken lifetime = m_lifetime->Token();
    if (previous.IsValid()) {
        bool failed = false;
        try {
            co_await previous.WaitAsync(lifetime);
        } catch (const std::exception&) {
            failed = !lifetime.IsCancellationRequested();
        }
        if (failed) {
            spdlog::debug("[UI] Retrying persistence after an earlier checkpoint failed.");
        }
    }
    // Throws instead of returning, so that a caller doesn't mistake the abandoned save for a
    // finished one.
    if (!self || lifetime.IsCancellationRequested()) {
        throw OperationCanceledException();
    }
    // Called after the wait, not before it, so the pending record is built from the state at its
    // turn in the chain.
    PendingSendTransfer pending = ApplyAcceptedSendBatch(*accepted, sourcePaths);
    if (std::shared_ptr<TransferSessionManager> store = m_pendingTransferStore) {
        std::exception_ptr failure;
        try {
            // The save runs to its end; only the wait ends with the model.
            auto saving = OnWorker(m_worker, KeepAlive(store, store->SaveSendSessionAsync(std::move(pending))),
                                   "save the accepted send",
                                   lifetime);
            co_await std::move(saving);
        } catch (...) {
            // Stored first and judged below: if the model is ending, the result is a cancellation
            // and not an error in the log. A real failure is logged and rethrown, so the task
            // fails and a later call that waits for it notes the retry.
            failure = std::current_exception();
        }
        if (!self || lifetime.IsCancellationRequested()) {
            throw OperationCanceledException();
        }
        if (failure) {
            LogException(spdlog::level::err, "[UI] Failed to save accepted send session.", failure);
            std::rethrow_exception(failure);
        }
    }
    QueuePendingTransfersRefresh();
}

}  // namespace brevantix
