// The run frame of a visitor session and the stops of either side, against a scripted owner over loopback QUIC:
// the start/response time-out and what pauses it, a dropped connection, saving for later with and without the
// owner's acknowledgement, stopping while the owner gathers, and the owner's own deferral and removal notices.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/batch/virtual_batch_scanner.hpp"
#include "tests/app/services/hub/hub_visitor_owner_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_visitor_test::hub_visitor_run_test {
namespace {

// Adds the helpers for checking that something did not happen, and for stopping a download in the
// middle of its batch.
class HubVisitorRunTest : public HubVisitorOwnerTest {
protected:
    // True when the run is still going after the owner-side traffic has had a moment to arrive.
    bool StillRunning(const Task<HubTransferRunOutcome>& run) {
        // Waits one second of real time for the run to end, so a passing check costs that full
        // second. The manual clock is not moved.
        return !m_changes.WaitFor([&] { return run.IsCompleted(); }, std::chrono::seconds(1));
    }
    // Sends a marker through the member's control channel and waits for it: everything the member queued before
    // has reached the owner.
    void Flush() {
        // The marker is an ordinary gather cancel with a random transfer id. The count is taken
        // before sending, so markers of earlier calls do not satisfy the wait; a test that counts
        // gather cancels has to filter by transfer id.
        const size_t before = HubMessages(HubControlPrefix<HubGatherCancel>()).size();
        Run(m_member->SendHubControlMessageAsync(FormatHubControlMessage(HubGatherCancel{Guid::NewGuid()}))
                .WaitAsync());
        // Once the marker has arrived, checking that a text is absent is meaningful, because
        // anything sent earlier would be there by now.
        ASSERT_TRUE(m_changes.WaitFor([&] { return HubMessages(HubControlPrefix<HubGatherCancel>()).size() > before; }));
    }
    // With an action id the state answers that stop request; without one it is a notice the owner
    // sends by itself.
    HubTransferState StateOf(const Guid& transferId, HubTransferLifecycle lifecycle,
                             std::optional<std::string> errorCode = std::nullopt,
                             std::optional<Guid> actionId = std::nullopt) {
        HubTransferState state;
        state.ActionId = actionId;
        state.SupportsStopAcknowledgement = true;
        state.TransferId = transferId;
        state.Direction = HubTransferDirection::Download;
        state.State = lifecycle;
        state.ErrorCode = std::move(errorCode);
        return state;
    }
    // A download whose batch streams slowly enough to be stopped on the way.
    Task<HubTransferRunOutcome> StartSlowDownload(const HubVisitorSession::DownloadRequest& request) {
        const fs::path big = m_dir.Path() / "owner" / "Slow.bin";
        fs::create_directories(big.parent_path());
        // 16 MiB at the 256 KiB/s set below takes about 64 seconds, which leaves ample time to
        // stop it. The temporary stream is closed at the end of this statement, so the file is
        // complete before it is scanned.
        std::ofstream(big, std::ios::binary) << testkit::RandomBytes(16u << 20, 5);
        // Shared with the handler: a raise in flight may still call it after its removal, past this frame.
        const auto transferring = std::make_shared<std::atomic<bool>>(false);
        // Added before the download starts, so the change to Transferring cannot be missed.
        const auto handler =
            m_session->TransferStateChanged.Add([this, transferring](const PeerState& state, const PauseInitiator&) {
                if (state == PeerState::Transferring) *transferring = true;
                m_changes.Notify();
            });
        auto run = StartDownload(request);
        // Reads the first request ever received, so this helper suits only the first download of a
        // test.
        const auto asked = WaitForHubMessage<HubDownloadRequest>();
        const std::vector<std::string> paths{big.string()};
        // The batch id is computed from the same paths that are offered below, so the accepted
        // batch and the offered one agree.
        SendToMember(Accepted(asked, VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection(paths))));
        // The limit is in place before the offer, so no part of the file goes out at full speed.
        m_owner->SetUploadLimitBytesPerSecond(256 * 1024);
        m_attempt = Offer(paths);
        // Waiting for real transfer means that a stop by the caller hits a running batch and not a
        // pending request.
        EXPECT_TRUE(m_changes.WaitFor([&] { return transferring->load(); }));
        m_session->TransferStateChanged.Remove(handler);
        return run;
    }

    std::optional<TaskCompletionSource<FileTransferStatus>> m_attempt;
};

TEST_F(HubVisitorRunTest, TheTimeOutPausesWhileTheReceiverInspectsOrWaitsForStorageAndRestartsInFull) {
    Join();
    auto request = NewDownload();
    // The clock steps below are chosen around these 30 minutes: 40 exceeds them, 20 and 29 do not,
    // and 29 + 2 does.
    request.Timeout = std::chrono::minutes(30);
    auto run = StartDownload(request);
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    // An answer about another transfer is ignored.
    HubDownloadResponse other = Accepted(asked, std::nullopt);
    other.TransferId = Guid::NewGuid();
    SendToMember(other);

    m_member->OnReceiveApprovalStateChanged.Raise(ReceiveApprovalState::Inspecting);
    m_member->OnReceiveApprovalStateChanged.Raise(ReceiveApprovalState::AwaitingConfirmation);
    // Forty minutes would have ended the run if the time-out had kept counting during either
    // approval state.
    m_clock->Advance(std::chrono::minutes(40));
    EXPECT_TRUE(StillRunning(run)) << "no time-out while the destination is inspected or confirmed";

    m_member->OnReceiveApprovalStateChanged.Raise(ReceiveApprovalState::Ready);
    // Uses up 20 of the 30 minutes before storage goes away, so that a mere continuation would
    // have only 10 left.
    m_clock->Advance(std::chrono::minutes(20));
    m_member->OnStorageStateChanged.Raise(TransferStorageState::WaitingForLocal);
    m_clock->Advance(std::chrono::minutes(40));
    EXPECT_TRUE(StillRunning(run)) << "no time-out while storage is away";

    m_member->OnStorageStateChanged.Raise(TransferStorageState::Available);
    // The new timer must be waiting before the clock moves, or the step would pass before it
    // counts.
    ASSERT_TRUE(WaitForTimers(1));
    // A continued time-out would have ended after 10 of these 29 minutes, so surviving them shows
    // a full restart.
    m_clock->Advance(std::chrono::minutes(29));
    EXPECT_TRUE(StillRunning(run)) << "the time-out restarts with its full length";
    // Now 31 minutes have passed since storage came back, one more than the limit.
    m_clock->Advance(std::chrono::minutes(2));
    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.Status, FileTransferStatus::Etc);
    EXPECT_EQ(outcome.ErrorCode, "timeout");
    EXPECT_EQ(outcome.DisplayMessage, "The Hub did not respond or start the download in time.");
    // After a time-out the owner is told, unlike after a lost connection.
    EXPECT_TRUE(m_changes.WaitFor([&] { return m_owner->Received("CANCELLED:HUB_FAILED"); }));
}

TEST_F(HubVisitorRunTest, ADroppedConnectionEndsTheRunWithoutCancellingTheOwner) {
    Join();
    auto run = StartDownload(NewDownload());
    WaitForHubMessage<HubDownloadRequest>();
    // Only the event is raised; the QUIC connection itself stays up, which is why Flush can still
    // use it afterwards.
    m_member->OnDisconnected.Raise(PeerDisconnectedEvent{"You got disconnected from your peer.", false});
    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.Status, FileTransferStatus::Cancelled);
    EXPECT_EQ(outcome.ErrorCode, "connection_lost");
    EXPECT_EQ(outcome.DisplayMessage, "The Hub connection ended. The partial download was saved and can be resumed.");
    // The manual clock stands still, so the session stays in its delay and does not begin to
    // reconnect.
    EXPECT_EQ(m_session->State(), HubVisitorState::ReconnectDelay);
    Flush();
    EXPECT_FALSE(m_owner->Received("CANCELLED")) << "the owner keeps its side for the resume";
}

TEST_F(HubVisitorRunTest, SavingForLaterStopsTheOwnerAndEndsAtItsAcknowledgement) {
    Join();
    auto request = NewDownload();
    auto run = StartSlowDownload(request);

    // Deferring runs on its own task, because it finishes only after the owner's answer, which the
    // test sends further down.
    auto defer = SpawnTask(m_io.get_executor(), m_session->DeferTransferAsync(request.TransferId), "defer");
    const auto action = WaitForHubMessage<HubTransferAction>();
    EXPECT_EQ(action.TransferId, request.TransferId);
    EXPECT_EQ(action.Action, HubTransferActionKind::Defer);
    EXPECT_EQ(action.Direction, HubTransferDirection::Download);
    EXPECT_FALSE(action.BatchId);
    // The id is required here because the acknowledgement below has to carry it.
    ASSERT_TRUE(action.ActionId);
    EXPECT_TRUE(m_changes.WaitFor([&] { return m_owner->Received("CANCELLED:HUB_DEFERRED"); }));
    // The owner confirms; no clock time passes.
    SendToMember(StateOf(request.TransferId, HubTransferLifecycle::ReadyToResume, std::nullopt, action.ActionId));
    // With the clock standing still, only the acknowledgement can have ended this wait, not its
    // ten-second limit.
    Run(defer.WaitAsync());

    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.Status, FileTransferStatus::Deferred);
    EXPECT_TRUE(outcome.Deferred());
    EXPECT_EQ(outcome.ErrorCode, "deferred");
    EXPECT_EQ(outcome.DisplayMessage, "The download was saved for later.");
    // The acknowledgement also clears the stop that was waiting for the owner.
    EXPECT_EQ(m_session->CurrentPendingOwnerStop(), std::nullopt);
    Flush();
    EXPECT_FALSE(m_owner->Received("CANCELLED:HUB_FAILED"));
}

TEST_F(HubVisitorRunTest, AnUnacknowledgedStopEndsAfterTenSecondsWithAWarning) {
    Join();
    auto request = NewDownload();
    auto run = StartSlowDownload(request);
    auto defer = SpawnTask(m_io.get_executor(), m_session->DeferTransferAsync(request.TransferId), "defer");
    const auto action = WaitForHubMessage<HubTransferAction>();
    // The acknowledgement's wait is armed only once the attempt has ended, after other timers may already wait.
    ASSERT_TRUE(m_changes.WaitFor([&] { return m_clock->HasTimerDueIn(std::chrono::seconds(10)); }))
        << "the stop waits ten seconds for the owner";
    // Nine seconds are within the limit and the next two bring it to eleven, past it.
    m_clock->Advance(std::chrono::seconds(9));
    EXPECT_FALSE(m_changes.WaitFor([&] { return defer.IsCompleted(); }, std::chrono::seconds(1)));
    m_clock->Advance(std::chrono::seconds(2));
    Run(defer.WaitAsync());
    // The run may wait on timers of its own after the stop has ended, so the clock is moved until
    // it completes.
    ASSERT_TRUE(AdvanceUntil(run, std::chrono::seconds(11)));
    EXPECT_EQ(Outcome(run).ErrorCode, "deferred");
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn, "[HubVisitor] The owner did not acknowledge transfer stop " +
                                                        action.ActionId->ToString() + "; partial state is retained."));
}

// Both cases run a download; the second one names the upload direction in its stop. That shows
// that the gather cancel follows the direction passed in, and that an answer counts only for the
// direction that is running.
TEST_F(HubVisitorRunTest, StoppingWhileTheOwnerGathersSendsAGatherCancelForDownloadsOnly) {
    Join();
    struct Case {
        HubTransferDirection Direction;
        bool GatherCancel;
    };
    for (const Case c : {Case{HubTransferDirection::Download, true}, Case{HubTransferDirection::Upload, false}}) {
        SCOPED_TRACE(c.GatherCancel ? "download" : "upload");
        // Each round sends one download request and one action, so this count serves below as the
        // index of both: 0 in the first round, 1 in the second.
        const size_t actionsBefore = HubMessages(HubControlPrefix<HubTransferAction>()).size();
        // Counts the texts because the one from the first round is still in the list during the
        // second, where a prefix check would pass at once.
        const auto deferrals = [&] {
            const auto texts = m_owner->Texts();
            return std::count(texts.begin(), texts.end(), "CANCELLED:HUB_DEFERRED");
        };
        const auto deferredBefore = deferrals();
        auto request = NewDownload();
        auto run = StartDownload(request);
        WaitForHubMessage<HubDownloadRequest>(actionsBefore);
        auto stop = SpawnTask(m_io.get_executor(), m_session->CancelGatherAsync(request.TransferId, c.Direction),
                              "cancel gather");
        const auto action = WaitForHubMessage<HubTransferAction>(actionsBefore);
        EXPECT_EQ(action.Direction, c.Direction);
        EXPECT_EQ(action.Action, HubTransferActionKind::Defer);
        // The attempt's end follows the action and the gather cancel on the same channel.
        ASSERT_TRUE(m_changes.WaitFor([&] { return deferrals() > deferredBefore; }));
        size_t sent = 0;
        for (const auto& text : HubMessages(HubControlPrefix<HubGatherCancel>())) {
            const auto cancel = ReadHubControlMessage<HubGatherCancel>(text);
            // Skips the gather cancel of the earlier round, which stays in the list.
            if (cancel->TransferId == request.TransferId) {
                ++sent;
                EXPECT_EQ(cancel->Direction, HubTransferDirection::Download);
            }
        }
        EXPECT_EQ(sent, c.GatherCancel ? 1u : 0u);
        if (c.GatherCancel) {
            SendToMember(StateOf(request.TransferId, HubTransferLifecycle::ReadyToResume, std::nullopt, action.ActionId));
        } else {
            // An acknowledgement for a direction that is not running is not taken: the wait runs out.
            ASSERT_TRUE(AdvanceUntil(stop, std::chrono::seconds(11)));
            ASSERT_TRUE(AdvanceUntil(run, std::chrono::seconds(11)));
        }
        // In the upload case the stop has already completed, so this returns at once.
        Run(stop.WaitAsync());
        EXPECT_EQ(Outcome(run).ErrorCode, "deferred");
    }
}

TEST_F(HubVisitorRunTest, TheOwnersRemovalAndDeferralNoticesFollowTheRunningTransfer) {
    Join();
    auto request = NewDownload();
    auto run = StartDownload(request);
    WaitForHubMessage<HubDownloadRequest>();

    // An id that belongs to no running transfer; its removal is the one that should be reported.
    const Guid saved = Guid::NewGuid();
    SendToMember(StateOf(saved, HubTransferLifecycle::CancelledByOwner, "removed_by_owner"));
    ASSERT_TRUE(m_changes.WaitFor([&] {
        std::lock_guard lock(m_mutex);
        return !m_removed.empty();
    }));
    SendToMember(StateOf(request.TransferId, HubTransferLifecycle::CancelledByOwner, "removed_by_owner"));
    // The deferral is sent after the removal, so the run ending as deferred shows that the removal
    // before it did not end it.
    SendToMember(StateOf(request.TransferId, HubTransferLifecycle::ReadyToResume, "deferred_by_owner"));
    const auto outcome = Outcome(run);
    {
        // The scope releases the mutex before Flush, which locks it again through HubMessages and
        // would otherwise deadlock.
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_removed, std::vector<Guid>{saved}) << "the running transfer is not reported as removed";
    }
    EXPECT_EQ(outcome.Status, FileTransferStatus::Deferred);
    EXPECT_EQ(outcome.ErrorCode, "deferred");
    EXPECT_EQ(outcome.DisplayMessage, "The download was saved for later.");
    Flush();
    EXPECT_FALSE(m_owner->Received("CANCELLED:HUB_FAILED"));
}

TEST_F(HubVisitorRunTest, OneRunAtATimeAndTheSecondStartsWhenTheFirstEnds) {
    Join();
    auto first = NewDownload();
    auto second = NewDownload();
    auto runFirst = StartDownload(first);
    WaitForHubMessage<HubDownloadRequest>();
    auto runSecond = StartDownload(second);
    // Gives the second run's request the chance to show up before the count is checked.
    Flush();
    EXPECT_EQ(HubMessages(HubControlPrefix<HubDownloadRequest>()).size(), 1u) << "the second run waits at the gate";
    // Accepted is left at its default, which the session reads as a refusal.
    HubDownloadResponse refused;
    // Index 0 is already present, so this returns the first request again without waiting.
    refused.RequestId = WaitForHubMessage<HubDownloadRequest>().RequestId;
    refused.TransferId = first.TransferId;
    SendToMember(refused);
    EXPECT_EQ(Outcome(runFirst).ErrorCode, "rejected");
    // The second request appears only now, after the first run has ended.
    const auto asked = WaitForHubMessage<HubDownloadRequest>(1);
    EXPECT_EQ(asked.TransferId, second.TransferId);
    // Both ids are replaced, since the answer has to match the second run.
    refused.RequestId = asked.RequestId;
    refused.TransferId = second.TransferId;
    SendToMember(refused);
    EXPECT_EQ(Outcome(runSecond).ErrorCode, "rejected");
}

}  // namespace
}  // namespace brevantix::hub_visitor_test::hub_visitor_run_test
