// Opening a room to receive from the invite panel: the invite command runs the request command and stays
// running as long as the room it opened.
#include "tests/app/viewmodels/two_models_fixture.hpp"

namespace brevantix::main_window_receive_invite_test {
namespace {

using namespace std::chrono_literals;
using testkit::kLong;
using testkit::PumpUntil;
using S = AppState;

class ReceiveInviteTest : public testkit::TwoModelsTest {};

TEST_F(ReceiveInviteTest, PreparingAnInviteAwaitsTheRequestedRoomUntilItEnds) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    auto* prepare = static_cast<AsyncCommand*>(a.prepareReceiveInviteCommand());
    auto* request = a.requestFilesCommand();

    // Without a workspace the request command cannot run: the invite command ends at once, no room is made.
    Task<void> refused = prepare->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return refused.IsCompleted(); }, kLong));
    EXPECT_FALSE(refused.IsFaulted());
    EXPECT_EQ(m_a.Made(), 0u);

    AccountRecord account;
    account.Workspace = WorkspaceInfo{};
    a.SetAccountRecord(account);
    Task<void> prepared = prepare->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::WaitingForConnection; }, kLong));
    EXPECT_FALSE(a.room()->roomCode().isEmpty());
    // The room waits for its peer: both commands still run, and neither can start a second room.
    PumpUntil([] { return false; }, 100ms);
    EXPECT_FALSE(prepared.IsCompleted());
    EXPECT_TRUE(prepare->running());
    EXPECT_TRUE(request->running());
    EXPECT_FALSE(prepare->canExecute());
    EXPECT_EQ(m_a.Made(), 1u);

    // Ending the room ends the request and then the invite command.
    Await(a.CleanupNetworkResourcesAsync());
    ASSERT_TRUE(PumpUntil([&] { return prepared.IsCompleted(); }, kLong));
    EXPECT_FALSE(prepared.IsFaulted());
    EXPECT_FALSE(request->running());
    EXPECT_FALSE(prepare->running());
}

}  // namespace
}  // namespace brevantix::main_window_receive_invite_test
