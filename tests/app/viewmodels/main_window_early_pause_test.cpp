// A pause taken the moment the receiver has accepted, before any byte has arrived, holds both models and the
// resume completes the batch.
#include "tests/app/viewmodels/offer_room_fixture.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;
using testkit::kLong;
using testkit::PumpUntil;

class EarlyPauseTest : public testing::OfferRoomTest {};

TEST_F(EarlyPauseTest, APauseRightAfterTheAcceptanceHoldsBothSidesAndTheResumeCompletes) {
    MainWindowViewModel& receiver = *m_receiver;
    const fs::path waiting = Folder("waiting");
    receiver.SetWaitingSaveFolder(QString::fromStdString(waiting.string()));
    receiver.SetWaitingAutoAccept(true);
    Meet(receiver, *m_sender);

    const fs::path root = Album();
    // The limit of 1 MiB/s slows the sender so that the batch is still unfinished when the pause
    // arrives. It is not lifted later, so the album has to be small enough to arrive within kLong
    // after the resume.
    Task<FileTransferStatus> sent = Send(root, 1024 * 1024);
    // Waits for the state alone and looks at no byte count, so the pause can come before the first
    // byte.
    ASSERT_TRUE(PumpUntil([&] { return receiver.State() == AppState::InRoom_Transferring; }, kLong));
    Await(receiver.PauseTransferAsync());
    ASSERT_TRUE(PumpUntil(
        [&] { return receiver.State() == AppState::InRoom_Paused && m_sender->State() == AppState::InRoom_Paused; },
        kLong))
        << "receiver " << EnumName(receiver.State()) << ", sender " << EnumName(m_sender->State());
    // The send must stay open through the pause, because the resume below has to finish this same
    // task and no second send is started.
    EXPECT_FALSE(sent.IsCompleted());
    Await(receiver.ResumeTransferAsync());
    ASSERT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }, kLong));
    EXPECT_EQ(sent.TryGetResult(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil(
        [&] { return receiver.successMessage().startsWith(QStringLiteral("Transfer completed")); }, kLong));
    EXPECT_EQ(Received(waiting, root), testkit::Snapshot(root));
}

}  // namespace
}  // namespace brevantix
