// What the transfer room shows, on one model over a session without a network: who holds a pause (and whether this
// side may resume), the flags of the webhook and destination phases, the storage recovery actions, opening the
// received item and the send and cancel-offer conditions.
#include <QSignalSpy>
#include <filesystem>
#include <fstream>

#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"
#include "tests/app/viewmodels/recording_room_fixture.hpp"

namespace brevantix::main_window_transfer_state_test {
namespace {

using S = AppState;
using T = AppTrigger;
using testing::RecordingPeer;
using testkit::PumpUntil;
namespace fs = std::filesystem;

// Ends a wait whose condition never comes true; a passing test does not wait this long.
constexpr auto kLong = std::chrono::seconds(30);

// Each test builds its model with Make() and then a peer with Connect(), and drives both by firing
// triggers or delivering control messages. What comes through the peer reaches the model later and
// must be pumped for, while triggers fired on the model itself show at once.
class TransferStateTest : public testing::RecordingRoomTest {
protected:
    // The peer receives an offer and accepts it: the room transfers.
    void StartReceiving(RecordingPeer& peer) {
        // The offer has to come before the acceptance. A failed assertion here leaves only this
        // helper, not the test that called it.
        peer.Fire(PeerTrigger::OfferReceived);
        peer.Fire(PeerTrigger::Accept);
        ASSERT_TRUE(PumpUntil([&] { return m_model->State() == S::InRoom_Transferring; }, kLong));
    }

    // The options take a pointer to the runtime, so both live in the fixture and not in the body
    // of a loop.
    AppRuntime m_desktop{WindowPresentationProfile::Desktop, "/my-stuff", "/tmp"};
    AppRuntime m_container{WindowPresentationProfile::Container, "/my-stuff", "/tmp"};
};

// Each step changes who holds the pause; the room follows, and each change of either member is announced, also
// when the session stays paused and only the holder changes.
TEST_F(TransferStateTest, PauseHoldersFollowThePeerSession) {
    // One action and the two flags expected after it. The steps of a scenario build on each other
    // and cannot be reordered.
    struct Step {
        const char* Name;
        std::function<void(MainWindowViewModel&, RecordingPeer&)> Act;
        bool CanResume;
        bool PausedByRemote;
    };
    // The peer's actions arrive as control messages, and this side's go through the model's own
    // operations, so both ways into the pause state are covered.
    auto remotePause = [this](MainWindowViewModel&, RecordingPeer& peer) { Deliver(peer, "PAUSE"); };
    auto localPause = [this](MainWindowViewModel& model, RecordingPeer&) { Await(model.PauseTransferAsync()); };
    auto localResume = [this](MainWindowViewModel& model, RecordingPeer&) { Await(model.ResumeTransferAsync()); };
    auto release = [this](MainWindowViewModel&, RecordingPeer& peer) { Deliver(peer, "PAUSE_RELEASE"); };
    // canResume follows this side's own pause and isPausedByRemote the peer's. When the peer
    // pauses first, this side cannot resume; after it pauses too, it can, but that releases its
    // own hold only and the peer's remains.
    const std::vector<std::vector<Step>> scenarios{
        {
            {"the peer pauses", remotePause, false, true},
            {"this side pauses too", localPause, true, true},
            {"this side releases its pause", localResume, false, true},
            {"the peer releases its pause", release, false, false},
        },
        {
            {"this side pauses", localPause, true, false},
            {"the peer pauses too", remotePause, true, true},
        },
    };
    for (const auto& steps : scenarios) {
        MainWindowViewModel& model = Make();
        auto peer = Connect();
        StartReceiving(*peer);
        EXPECT_FALSE(model.canResume());
        EXPECT_FALSE(model.isPausedByRemote());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.Name);
            // New spies for each step, so that a signal from an earlier step cannot satisfy this
            // one.
            QSignalSpy resumeChanges(&model, &MainWindowViewModel::canResumeChanged);
            QSignalSpy remoteChanges(&model, &MainWindowViewModel::isPausedByRemoteChanged);
            // The values before the step decide which signals are due. When this side joins the
            // peer's pause, canResume goes from false to true and must be announced, while
            // isPausedByRemote stays true and nothing is demanded of it.
            const bool resumeBefore = model.canResume();
            const bool remoteBefore = model.isPausedByRemote();
            step.Act(model, *peer);
            EXPECT_TRUE(PumpUntil(
                [&] { return model.canResume() == step.CanResume && model.isPausedByRemote() == step.PausedByRemote; },
                kLong));
            // The wait ends at the first moment both flags match. Handling what is still queued
            // and checking again catches a flag that would flip afterwards.
            Drain();
            // Holds after each step, including the last release, where neither side holds a pause
            // any more.
            EXPECT_EQ(model.State(), S::InRoom_Paused);
            EXPECT_EQ(model.canResume(), step.CanResume);
            EXPECT_EQ(model.isPausedByRemote(), step.PausedByRemote);
            if (resumeBefore != step.CanResume) {
                EXPECT_GT(resumeChanges.count(), 0);
            }
            if (remoteBefore != step.PausedByRemote) {
                EXPECT_GT(remoteChanges.count(), 0);
            }
        }
        // Leaving the pause state clears both.
        ASSERT_TRUE(model.TryFire(T::Cancel));
        EXPECT_FALSE(model.canResume());
        EXPECT_FALSE(model.isPausedByRemote());
        DropModel();
    }
}

// The webhook phases and the destination check switch the room's flags, and each switch is announced.
TEST_F(TransferStateTest, PhaseAndApprovalFlags) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    const fs::path staged = m_dir.Path() / "report.pdf";
    std::ofstream(staged) << "report";
    // Without a staged item canSend would be false from the start, and the checks below could not
    // show that the phase is what blocks it.
    model.AddStagedItems({staged.string()});
    EXPECT_TRUE(model.canSend());
    EXPECT_TRUE(model.showTransferControls());

    // Attached after staging, so that only the signals of the phase change are counted.
    QSignalSpy flags(&model, &MainWindowViewModel::transferFlagsChanged);
    QSignalSpy sends(&model, &MainWindowViewModel::canSendChanged);
    // Before the transfer this phase takes away both the controls and the send, and its end gives
    // both back.
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PreCheckBegin));
    EXPECT_GT(flags.count(), 0);
    EXPECT_GT(sends.count(), 0);
    EXPECT_TRUE(model.isWebhookWaiting());
    EXPECT_TRUE(model.showWebhookPreLoading());
    EXPECT_FALSE(model.showWebhookPostLoading());
    EXPECT_FALSE(model.showTransferControls());
    EXPECT_FALSE(model.canSend());
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PreCheckEnd));
    EXPECT_TRUE(model.showTransferControls());
    EXPECT_TRUE(model.canSend());

    // Bytes are moving, then the post phase hides the progress and the controls.
    StartReceiving(*peer);
    // The file is still staged, so it is the running transfer alone that makes canSend false.
    EXPECT_TRUE(model.showTransferProgress());
    EXPECT_FALSE(model.canSend()) << "a transfer was initiated";
    // All bytes are through but the transfer is not settled: the controls go while the progress
    // stays. Only the post phase that follows hides the progress as well.
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::TransferDataComplete));
    EXPECT_FALSE(model.showTransferControls()) << "finalising";
    EXPECT_FALSE(model.isWebhookWaiting());
    EXPECT_TRUE(model.showTransferProgress());
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PostBegin));
    EXPECT_TRUE(model.isWebhookWaiting());
    EXPECT_TRUE(model.showWebhookPostLoading());
    EXPECT_FALSE(model.showWebhookPreLoading());
    EXPECT_FALSE(model.showTransferProgress());
    // The post phase ends before the transfer is settled. The room is still transferring after
    // both, so progress and controls return.
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PostEnd));
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::TransferSettled));
    EXPECT_TRUE(model.showTransferProgress());
    EXPECT_TRUE(model.showTransferControls());

    // The destination check of an incoming batch.
    QSignalSpy approvals(&model, &MainWindowViewModel::receiveApprovalChanged);
    // Fired on the peer and not on the model, so the flag arrives through the event loop and has
    // to be pumped for.
    peer->FireReceiveApproval(ReceiveApprovalTrigger::Inspect);
    ASSERT_TRUE(PumpUntil([&] { return model.isReceivePolicyWaiting(); }, kLong));
    EXPECT_GT(approvals.count(), 0);
    EXPECT_EQ(model.receivePolicyStatus(), QStringLiteral("Checking destination..."));
    EXPECT_FALSE(model.showTransferControls());
    // Approval ends the wait and also clears the status text.
    peer->FireReceiveApproval(ReceiveApprovalTrigger::Approve);
    ASSERT_TRUE(PumpUntil([&] { return !model.isReceivePolicyWaiting(); }, kLong));
    EXPECT_EQ(model.receivePolicyStatus(), QString());
}

// "Cancel Offer": only this side's batch, only while gathering or negotiating, never during a webhook phase.
TEST_F(TransferStateTest, CancelOfferOnlyForOwnBatchBeforeTheTransfer) {
    MainWindowViewModel& model = Make();
    Connect();
    // Being connected is not enough, since there is no batch to cancel yet.
    EXPECT_FALSE(model.canCancelBatchOffer());
    ASSERT_TRUE(model.TryFire(T::StartGathering));  // gathering marks this side as sending
    EXPECT_TRUE(model.canCancelBatchOffer());
    QSignalSpy changes(&model, &MainWindowViewModel::canCancelBatchOfferChanged);
    // The room is still gathering, so it is the webhook phase alone that withdraws the offer's
    // cancel button.
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PreCheckBegin));
    EXPECT_GT(changes.count(), 0);
    EXPECT_FALSE(model.canCancelBatchOffer());
    EXPECT_FALSE(model.showWebhookPreLoading()) << "the sending side does not wait for its own webhook";
    ASSERT_TRUE(model.TryFirePhase(TransferPhaseTrigger::PreCheckEnd));
    // Once the phase is over and negotiation has begun, the offer can be cancelled again;
    // accepting it ends that for good.
    ASSERT_TRUE(model.TryFire(T::StartNegotiation));
    EXPECT_TRUE(model.canCancelBatchOffer());
    ASSERT_TRUE(model.TryFire(T::AcceptOffer));
    EXPECT_FALSE(model.canCancelBatchOffer());
}

// Lost storage: the status line carries the storage text and the actions show while the room gathers, negotiates
// or transfers; "Save for later" needs a negotiating or transferring session.
TEST_F(TransferStateTest, StorageRecoveryActions) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    model.SetStatusMessage(QStringLiteral("Waiting for peer to accept transfer..."));
    EXPECT_FALSE(model.showStorageRecoveryActions());
    EXPECT_EQ(model.transferStatusMessage(), QStringLiteral("Waiting for peer to accept transfer..."));

    QSignalSpy texts(&model, &MainWindowViewModel::transferStatusMessageChanged);
    // Losing the storage is not enough for the actions to show: the room is idle, so there is
    // nothing to recover.
    peer->StorageRecovery().Fire(TransferStorageTrigger::LocalLost);
    ASSERT_TRUE(PumpUntil([&] { return model.CurrentTransferStorageState() != TransferStorageState::Available; },
                          kLong));
    EXPECT_GT(texts.count(), 0);
    EXPECT_FALSE(model.showStorageRecoveryActions()) << "nothing is under way in an idle room";

    // The storage is still lost when the transfer starts, so the actions appear now, and the
    // storage text takes the place of the ordinary status set above.
    StartReceiving(*peer);
    EXPECT_TRUE(model.showStorageRecoveryActions());
    EXPECT_TRUE(model.canSaveStorageTransfer());
    EXPECT_EQ(model.transferStatusMessage(), QStringLiteral("Waiting for storage to reconnect..."));

    // Nothing has restored the storage, yet the pause takes precedence: the actions disappear and
    // the line names the pause.
    Deliver(*peer, "PAUSE");
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::InRoom_Paused; }, kLong));
    EXPECT_FALSE(model.showStorageRecoveryActions());
    EXPECT_FALSE(model.canSaveStorageTransfer());
    EXPECT_EQ(model.transferStatusMessage(), QStringLiteral("Transfer paused by peer."));
}

TEST_F(TransferStateTest, OpenReceivedItemOnlyOnTheDesktopOnceTheProgressIsGone) {
    struct Row {
        const char* Name;
        bool Desktop;
        QString Path;
        bool Transferring;
        bool Expected;
    };
    const QString received = QString::fromStdString((m_dir.Path() / "album").string());
    // The first row meets each condition. Each of the others breaks a single one: the desktop
    // profile, a path that is not blank, or the finished progress.
    const std::vector<Row> rows{
        {"desktop, after the transfer", true, received, false, true},
        {"container", false, received, false, false},
        {"blank path", true, QStringLiteral("  "), false, false},
        {"progress still shown", true, received, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Points into the fixture, so the runtime outlives the model that this row builds and
        // drops.
        const AppRuntime* runtime = row.Desktop ? &m_desktop : &m_container;
        MainWindowViewModel& model = Make([runtime](MainWindowViewModel::Options& options) { options.Runtime = runtime; });
        auto peer = Connect();
        if (row.Transferring) {
            StartReceiving(*peer);
        }
        // Attached after the transfer has started, so it counts what setting the path announces.
        // The signal is due even where the item cannot be opened.
        QSignalSpy changes(&model, &MainWindowViewModel::progressChanged);
        model.SetReceivedOutputPath(row.Path);
        EXPECT_EQ(model.canOpenReceivedPath(), row.Expected);
        EXPECT_GT(changes.count(), 0);
        DropModel();
    }
}

TEST_F(TransferStateTest, RouteAndInviteConfirmation) {
    MainWindowViewModel& model = Make();
    // The route is 1 until relay mode is switched on and 2 from then on, and the switch is
    // announced exactly once.
    EXPECT_EQ(model.connectionRoute(), 1);
    QSignalSpy routes(&model, &MainWindowViewModel::roomSessionChanged);
    model.room()->SetIsRelayModeActive(true);
    EXPECT_EQ(model.connectionRoute(), 2);
    EXPECT_EQ(routes.count(), 1);

    EXPECT_FALSE(model.room()->hasLastInvitedEmail());
    model.room()->SetLastInvitedEmail(QStringLiteral("ada@example.com"));
    EXPECT_TRUE(model.room()->hasLastInvitedEmail());
    // The heading stays general: it does not name the invited address, although one is set by now.
    EXPECT_EQ(model.room()->reconnectHeading(), QStringLiteral("Reconnecting to Peer"));
}

}  // namespace
}  // namespace brevantix::main_window_transfer_state_test
