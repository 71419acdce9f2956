/*
 * Tests the single transfer slot of a hub host session and the cancellation it hands out.
 * TryBeginTransfer takes an idle slot into preparation; from there it goes on to streaming, to
 * accepting an offered upload or to draining it, and ending the transfer makes it idle again. The
 * session's fields are read and written under SyncRoot, while its methods are called without that
 * lock, except ForceEndTransferLocked, which is called with it held.
 */
#include "app/services/hub/hosting/hub_host_session.hpp"

#include <gtest/gtest.h>

namespace brevantix::testing::hub_host_session_test {
namespace {

using Slot = HubOwnerTransferState;

// The tests check only that a start time is present, so the value itself does not matter.
const DateTimeOffset kNow{};

// The slot's state; its lock-free mirror must agree.
HubOwnerTransferState SlotState(HubHostSession& session) {
    HubOwnerTransferState state;
    {
        // The lock covers only the read of the machine. The mirror is read after its release, so
        // the comparison holds only while no other thread moves the slot.
        std::lock_guard lock(session.SyncRoot());
        state = session.TransferMachine.State();
    }
    EXPECT_EQ(session.IsTransferIdle(), state == HubOwnerTransferState::Idle) << EnumName(state);
    return state;
}

// Two calls with the same id give equal values, which lets a test compare the upload it was
// offered with the one it stored.
PendingHubUpload Upload(Guid transferId) {
    return PendingHubUpload{transferId, "batch-1", 2, 10, "/tmp/in", "the selected Hub folder"};
}

TEST(HubHostSessionTest, TheSlotHoldsOneTransferAndForgetsItOnEnd) {
    HubHostSession session("c-1", PeerInfo{});
    const Guid first = Guid::NewGuid();
    {
        // Plants leftovers of an earlier transfer, to prove that beginning a new one clears them.
        std::lock_guard lock(session.SyncRoot());
        session.RequestedTransferAction = HubTransferActionKind::Cancel;
        session.StopRequestedBy = 2;
        session.PendingStopActionId = Guid::NewGuid();
    }
    session.AttachBatch("ignored while idle");
    ASSERT_TRUE(session.TryBeginTransfer(first, HubTransferDirection::Download, kNow));
    {
        std::lock_guard lock(session.SyncRoot());
        EXPECT_EQ(session.ActiveTransferId, first);
        EXPECT_EQ(session.RequestedTransferId, first);
        EXPECT_EQ(session.TransferDirection, HubTransferDirection::Download);
        EXPECT_FALSE(session.RequestedTransferAction);
        EXPECT_EQ(session.StopRequestedBy, 0);
        EXPECT_FALSE(session.PendingStopActionId);
        EXPECT_FALSE(session.BatchId);
        EXPECT_TRUE(session.TransferStartedAtUtc);
    }
    // The slot is taken whatever the direction: a download holds it, and an upload is refused too.
    EXPECT_FALSE(session.TryBeginTransfer(Guid::NewGuid(), HubTransferDirection::Upload, kNow));

    const Guid saved = Guid::NewGuid();
    // Binding must name the id that holds the slot now. The unknown id is refused; the next call
    // passes first, and from then on saved names the slot.
    EXPECT_FALSE(session.BindSavedTransfer(Guid::NewGuid(), saved));
    EXPECT_TRUE(session.BindSavedTransfer(first, saved));
    session.AttachBatch("batch-9");
    session.MarkTransferStreaming();
    EXPECT_EQ(SlotState(session), Slot::Transferring);
    EXPECT_FALSE(session.BindSavedTransfer(saved, first));  // only while preparing

    session.EndTransfer(first);  // the member's id no longer names the slot
    EXPECT_EQ(SlotState(session), Slot::Transferring);
    session.EndTransfer(saved);
    EXPECT_EQ(SlotState(session), Slot::Idle);
    // Taken only after the last SlotState call, which locks SyncRoot itself.
    std::lock_guard lock(session.SyncRoot());
    EXPECT_FALSE(session.ActiveTransferId);
    EXPECT_FALSE(session.RequestedTransferId);
    EXPECT_FALSE(session.TransferDirection);
    EXPECT_FALSE(session.BatchId);
    EXPECT_FALSE(session.TransferStartedAtUtc);
}

TEST(HubHostSessionTest, APendingUploadIsOfferedOrDrainedOnce) {
    HubHostSession session("c-1", PeerInfo{});
    EXPECT_FALSE(session.TryBeginUploadOffer());  // idle, nothing pending
    EXPECT_FALSE(session.TryDrainPendingUpload());

    const Guid id = Guid::NewGuid();
    ASSERT_TRUE(session.TryBeginTransfer(id, HubTransferDirection::Upload, kNow));
    EXPECT_FALSE(session.TryBeginUploadOffer());  // preparing, but no pending upload yet
    {
        std::lock_guard lock(session.SyncRoot());
        session.PendingUpload = Upload(id);
    }
    EXPECT_EQ(session.TryBeginUploadOffer(), Upload(id));
    EXPECT_EQ(SlotState(session), Slot::Accepting);
    EXPECT_FALSE(session.TryBeginUploadOffer());
    EXPECT_FALSE(session.TryDrainPendingUpload());  // no longer preparing
    session.MarkTransferStreaming();
    EXPECT_EQ(SlotState(session), Slot::Transferring);
    session.MarkTransferStreaming();  // not permitted: ignored
    {
        std::lock_guard lock(session.SyncRoot());
        // Needs no transfer id, unlike EndTransfer, and ends the slot even while it is streaming.
        session.ForceEndTransferLocked();
        EXPECT_FALSE(session.PendingUpload);
    }

    // The same id can begin again, which also shows that the forced end left the slot idle.
    ASSERT_TRUE(session.TryBeginTransfer(id, HubTransferDirection::Upload, kNow));
    {
        std::lock_guard lock(session.SyncRoot());
        session.PendingUpload = Upload(id);
    }
    // Draining is the other way out of preparation: once it is chosen, the upload can no longer be
    // offered.
    EXPECT_TRUE(session.TryDrainPendingUpload());
    EXPECT_EQ(SlotState(session), Slot::Draining);
    EXPECT_FALSE(session.TryBeginUploadOffer());
}

TEST(HubHostSessionTest, CancellationFollowsTheRunAndIsGoneAfterDisposal) {
    HubHostSession session("c-1", PeerInfo{});
    session.Cancel();  // none yet: nothing happens
    CancellationSource run;
    const auto token = session.CreateCancellation(run.Token());
    run.Cancel();
    EXPECT_TRUE(token.IsCancellationRequested());

    // The parent source is a temporary that is gone after this statement, so only session.Cancel()
    // can be what cancels this token.
    const auto own = session.CreateCancellation(CancellationSource().Token());
    session.Cancel();
    EXPECT_TRUE(own.IsCancellationRequested());
    session.DisposeCancellation();
    // After disposal the session still hands out a token, but one that nothing can cancel.
    EXPECT_FALSE(session.Token().CanBeCanceled());
}

}  // namespace
}  // namespace brevantix::testing::hub_host_session_test
