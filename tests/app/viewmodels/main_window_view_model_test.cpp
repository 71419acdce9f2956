/*
 * Tests the main window's view model by building it on the test thread, which also acts as the UI
 * thread, and running each asynchronous step while that thread pumps the Qt event loop. One
 * fixture supplies models with services off; derived fixtures add a pinned UI locale, a migrated
 * temporary database and a test account API. Tests first bring the model past the agreement to the
 * lobby, then fire triggers, run commands or await operations, and read state, toasts, wake lock
 * text or stored configuration. Fakes for the hub host, its runtime and the dialogs record the
 * calls they receive, and tests declare them before the model so that they outlive it. Many
 * effects arrive through the event loop, so a check that follows one pumps until the effect is
 * visible instead of reading it at once.
 */
#include "app/viewmodels/shell/main_window_view_model.hpp"

#include <QDir>
#include <QLocale>
#include <QSignalSpy>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sqlite3.h>

#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/services/account/auth_manager.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/services/shell/startup_coordinator.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/settings/speed_limit.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/wake_lock_coordinator.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/temporary_home.hpp"

namespace brevantix::main_window_view_model_test {
namespace {

using S = AppState;
using T = AppTrigger;
using testkit::PumpUntil;

// The whole tooltip when no wake requirement is held. A held one adds a colon and its reason, as
// in "Preventing device sleep: Quick Transfer", so comparing for equality tells the two apart.
constexpr const char* kNothingHeld = "Preventing device sleep";

// Registered during static initialization, before any test runs. GoogleTest takes ownership of the
// environment, so nothing here deletes it; the variable exists only to make the registration
// happen.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);

using testkit::FakeHubHost;
using testkit::FakeHubRuntime;

// Base fixture: hides helper programs from the model, offers inert options and carries a model to
// a wanted screen. The fixtures for speed limits, settings and accounts build on it.
class MainWindowViewModelTest : public testkit::UiTest {
protected:
    // Runs a coroutine on the UI executor while this thread pumps the event loop.
    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        // The coroutine runs on this same thread, so blocking on the task would stop the loop that
        // has to finish it. Pumping until completion lets both make progress.
        Task<R> task = SpawnTask(Executor(), std::move(operation), "test step");
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        // A void operation has no result to hand out, so the dereference is compiled only for the
        // other types.
        if constexpr (!std::is_void_v<R>) {
            return *task.TryGetResult();
        }
    }

    // Builds the model the application's way (CreateAsync) while this thread pumps the event loop.
    std::unique_ptr<MainWindowViewModel> Create(MainWindowViewModel::Options options) {
        // The model leaves the coroutine through a reference, so Await runs a void operation and
        // need not return a move-only unique_ptr out of a task result.
        std::unique_ptr<MainWindowViewModel> model;
        // The lambda captures nothing and takes the options by value. They therefore live in the
        // coroutine frame and stay valid across suspensions.
        const auto create = [](MainWindowViewModel::Options o,
                               std::unique_ptr<MainWindowViewModel>& out) -> boost::asio::awaitable<void> {
            out = co_await MainWindowViewModel::CreateAsync(std::move(o));
        };
        // Await returns only after the coroutine has ended, so the reference to the local `model`
        // stays valid for as long as the coroutine uses it.
        Await(create(std::move(options), model));
        return model;
    }

    // The wake lock's helper program is not found on this PATH: nothing outside the test is started.
    MainWindowViewModelTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        // Set in the constructor, so it is in force before a derived fixture or a test body builds
        // a model. getenv may return null, which std::string must not be given; an unset PATH is
        // therefore remembered as empty text.
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
    }
    // The environment belongs to the whole process, so the old value goes back before the next
    // test's fixture is made.
    ~MainWindowViewModelTest() override { setenv("PATH", m_oldPath.c_str(), 1); }

    // Base options for all the fixtures: services off and long-lived toasts. The database fixtures
    // start from these and switch services on again.
    static MainWindowViewModel::Options Inert() {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        // Toasts outlive every test, so waits for a toast cannot miss one that already expired.
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        return options;
    }

    // An inert model past the agreement, in the lobby.
    std::unique_ptr<MainWindowViewModel> MakeInLobby(MainWindowViewModel::Options options = Inert()) {
        // Uses the constructor directly, unlike Create. The state check is an EXPECT because the
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        auto model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(model->AcceptEulaAsync());
        EXPECT_EQ(model->State(), S::Lobby);
        return model;
    }

    // Drives the model from the lobby to `state` along permitted triggers.
    static void Drive(MainWindowViewModel& model, S state) {
        // Paths start at the lobby, so the model must be there on entry. Reaching InRoom_Paused,
        // for example, takes four steps: enter the room, start negotiation, accept the offer,
        // pause.
        static const std::map<S, std::vector<T>> kPaths{
            {S::Eula, {T::ShowEula}},
            {S::Lobby, {}},
            {S::InRoom_Idle, {T::EnterRoom}},
            {S::InRoom_Gathering, {T::EnterRoom, T::StartGathering}},
            {S::InRoom_Negotiating, {T::EnterRoom, T::StartNegotiation}},
            {S::InRoom_Transferring, {T::EnterRoom, T::StartNegotiation, T::AcceptOffer}},
            {S::InRoom_Paused, {T::EnterRoom, T::StartNegotiation, T::AcceptOffer, T::Pause}},
            {S::WaitingForConnection, {T::Wait}},
            {S::Reconnecting, {T::Reconnect}},
            {S::Account, {T::OpenAccount}},
            {S::TwoFactorVerification, {T::OpenAccount, T::Open2fa}},
            {S::Settings, {T::OpenSettings}},
            {S::About, {T::OpenSettings, T::OpenAbout}},
            {S::Hub, {T::OpenHub}},
        };
        // `at` throws for a state without a path, so a newly added state fails loudly here instead
        // of being tested from the lobby.
        for (const T trigger : kPaths.at(state)) {
            // A failed ASSERT leaves only this helper, not the calling test. The caller's own
            // checks then run against whatever state was reached.
            ASSERT_TRUE(model.TryFire(trigger));
        }
        // Checks the destination as well as the accepted triggers, because an ignored trigger is
        // also accepted but leaves the state where it was.
        ASSERT_EQ(model.State(), state);
    }

private:
    // PATH as it was before the fixture, empty if it was unset; the destructor writes it back.
    std::string m_oldPath;
};

// The whole screen table: every state × every trigger is a permit to the listed state, an ignore, or refused.
TEST_F(MainWindowViewModelTest, ScreenMachineFollowsItsTableForEveryStateAndTrigger) {
    // The expected behaviour of one state. A trigger found in neither member must be refused, so
    // refusals need no entry of their own.
    struct Rules {
        // Triggers that move the machine, each with the state it must arrive at.
        std::map<T, S> Permits;
        // Triggers that are accepted but leave the state unchanged: CanFire and TryFire both
        // return true for them.
        std::set<T> Ignored;
    };
    // Keep one row for each state. Besides the target, a row decides between ignoring and
    // refusing: Disconnect is ignored in Settings but refused on the Account page, and only the
    // return value shows the difference.
    const std::map<S, Rules> kTable{
        {S::Eula, {{{T::AcceptEula, S::Lobby}}, {T::Disconnect, T::Cancel}}},
        {S::Lobby,
         {{{T::ShowEula, S::Eula},
           {T::Wait, S::WaitingForConnection},
           {T::EnterRoom, S::InRoom_Idle},
           {T::Reconnect, S::Reconnecting},
           {T::OpenSettings, S::Settings},
           {T::OpenAbout, S::About},
           {T::OpenAccount, S::Account},
           {T::OpenHub, S::Hub}},
          {T::Disconnect, T::Cancel}}},
        {S::WaitingForConnection, {{{T::EnterRoom, S::InRoom_Idle}, {T::Disconnect, S::Lobby}}, {T::Cancel}}},
        {S::Reconnecting, {{{T::EnterRoom, S::InRoom_Idle}, {T::Disconnect, S::Lobby}}, {}}},
        {S::InRoom_Idle,
         {{{T::StartGathering, S::InRoom_Gathering},
           {T::StartNegotiation, S::InRoom_Negotiating},
           {T::Disconnect, S::Lobby},
           {T::Reconnect, S::Reconnecting}},
          {}}},
        {S::InRoom_Gathering,
         {{{T::StartNegotiation, S::InRoom_Negotiating},
           {T::Cancel, S::InRoom_Idle},
           {T::Disconnect, S::Lobby},
           {T::Reconnect, S::Reconnecting}},
          {}}},
        {S::InRoom_Negotiating,
         {{{T::AcceptOffer, S::InRoom_Transferring},
           {T::Cancel, S::InRoom_Idle},
           {T::Disconnect, S::Lobby},
           {T::Reconnect, S::Reconnecting}},
          {}}},
        {S::InRoom_Transferring,
         {{{T::FinishTransfer, S::InRoom_Idle},
           {T::Cancel, S::InRoom_Idle},
           {T::Pause, S::InRoom_Paused},
           {T::Disconnect, S::Lobby},
           {T::Reconnect, S::Reconnecting}},
          {}}},
        {S::InRoom_Paused,
         {{{T::Resume, S::InRoom_Transferring},
           {T::Cancel, S::InRoom_Idle},
           {T::Disconnect, S::Lobby},
           {T::Reconnect, S::Reconnecting}},
          {}}},
        {S::Settings, {{{T::CloseSettings, S::Lobby}, {T::OpenAbout, S::About}}, {T::Disconnect}}},
        {S::About, {{{T::CloseAbout, S::Settings}}, {T::Disconnect}}},
        // Opened from the lobby, the account page returns there.
        {S::Account, {{{T::CloseAccount, S::Lobby}, {T::Open2fa, S::TwoFactorVerification}}, {}}},
        {S::TwoFactorVerification, {{{T::Close2fa, S::Account}}, {}}},
        {S::Hub, {{{T::CloseHub, S::Lobby}, {T::OpenAccount, S::Account}}, {T::Disconnect}}},
    };
    // Map keys are unique, so an equal size means no state was left out or listed twice. Adding a
    // state without a row stops the test here.
    ASSERT_EQ(kTable.size(), static_cast<size_t>(kAppStateCount));

    for (const auto& [state, rules] : kTable) {
        // Walks the triggers by number, so a new trigger is tested in every state without being
        // added to a list. Until a row permits or ignores it, it is expected to be refused.
        for (int t = 0; t < kAppTriggerCount; ++t) {
            const auto trigger = static_cast<T>(t);
            SCOPED_TRACE(fmt::format("{} + {}", EnumName(state), EnumName(trigger)));
            // Each pair gets a fresh model, because an accepted trigger may change the state and
            // its entry actions may leave values behind.
            auto model = MakeInLobby();
            Drive(*model, state);
            const auto permit = rules.Permits.find(trigger);
            // Lobby with Cancel: no permit, but listed as ignored, so it is accepted and the lobby
            // stays. Eula with Wait: in neither member, so it is refused and the agreement stays.
            const bool accepted = permit != rules.Permits.end() || rules.Ignored.contains(trigger);
            // CanFire is asked first, since TryFire may move the machine and the same question
            // would then be about another state.
            EXPECT_EQ(model->CanFire(trigger), accepted);
            EXPECT_EQ(model->TryFire(trigger), accepted);
            // Without a permit the state must be the starting one, both for an ignored and for a
            // refused trigger.
            EXPECT_EQ(model->State(), permit != rules.Permits.end() ? permit->second : state);
            // No row mentions StartTransfer, so it must be refused everywhere. The check fails if
            // somebody adds it to a row.
            if (trigger == T::StartTransfer) {
                EXPECT_FALSE(accepted);
            }
        }
    }
}

// Both rounds use one model, with the hub first. The lobby round then also shows that the
// remembered hub page does not leak into the next visit.
TEST_F(MainWindowViewModelTest, AccountPageReturnsToWhereItWasOpenedFromAcrossTwoFactorEntry) {
    auto model = MakeInLobby();
    for (const auto& [from, path] : std::vector<std::pair<S, std::vector<T>>>{
             {S::Hub, {T::OpenHub}}, {S::Lobby, {}}}) {
        SCOPED_TRACE(EnumName(from));
        for (const T trigger : path) {
            ASSERT_TRUE(model->TryFire(trigger));
        }
        ASSERT_TRUE(model->TryFire(T::OpenAccount));
        ASSERT_TRUE(model->TryFire(T::Open2fa));
        // Leaving the two-factor page goes back to the account page and must not overwrite the
        // page remembered when the account page was opened.
        ASSERT_TRUE(model->TryFire(T::Close2fa));
        ASSERT_TRUE(model->TryFire(T::CloseAccount));
        EXPECT_EQ(model->State(), from);
        // Once the account page is closed, the remembered page is the lobby again, even after a
        // visit from the hub.
        EXPECT_EQ(model->AccountReturnState(), S::Lobby);
        // The first round ends on the hub page, while the next one expects to begin in the lobby.
        if (from == S::Hub) {
            ASSERT_TRUE(model->TryFire(T::CloseHub));
        }
    }
}

TEST_F(MainWindowViewModelTest, LeavingARoomClearsItAndFlashesTheTaskbarOnlyForALiveRoom) {
    // Declared before the model, whose callback holds a reference to it.
    int flashes = 0;
    auto options = Inert();
    options.RequestTaskbarAttention = [&] { ++flashes; };
    auto model = MakeInLobby(std::move(options));

    // Waiting for a peer is not a live room: leaving it clears the room's fields but must not
    // flash the taskbar.
    ASSERT_TRUE(model->TryFire(T::Wait));
    model->room()->SetRoomCode(QStringLiteral("ABC-123"));
    model->room()->SetInviteEmail(QStringLiteral("peer@example.com"));
    model->room()->SetLastInvitedEmail(QStringLiteral("peer@example.com"));
    ASSERT_TRUE(model->TryFire(T::Disconnect));
    EXPECT_EQ(model->State(), S::Lobby);
    EXPECT_EQ(flashes, 0);
    EXPECT_TRUE(model->room()->roomCode().isEmpty());
    EXPECT_TRUE(model->room()->inviteEmail().isEmpty());
    EXPECT_TRUE(model->room()->lastInvitedEmail().isEmpty());

    ASSERT_TRUE(model->TryFire(T::EnterRoom));  // the peer joined: one flash
    EXPECT_EQ(flashes, 1);
    model->room()->SetRoomCode(QStringLiteral("ABC-123"));
    // Leaving the live room flashes once more, which makes two in total: one for the peer's
    // arrival and one for the departure.
    ASSERT_TRUE(model->TryFire(T::Disconnect));
    EXPECT_EQ(flashes, 2);
    EXPECT_TRUE(model->room()->roomCode().isEmpty());
}

TEST_F(MainWindowViewModelTest, EntryActionsSetTheProgressFieldsAndKeepAProgressTextAlreadySet) {
    auto model = MakeInLobby();
    Drive(*model, S::InRoom_Negotiating);
    // Set before the offer is accepted, to show that entering the transfer state keeps a text that
    // is already there.
    model->SetProgressText(QStringLiteral("Receiving 3 files"));
    ASSERT_TRUE(model->TryFire(T::AcceptOffer));
    EXPECT_TRUE(model->isProgressVisible());
    EXPECT_EQ(model->progressText(), QStringLiteral("Receiving 3 files"));

    // Cancel hides the progress and empties its text. That is what lets the next transfer fall
    // back to the default text.
    ASSERT_TRUE(model->TryFire(T::Cancel));
    EXPECT_FALSE(model->isProgressVisible());
    EXPECT_TRUE(model->progressText().isEmpty());
    ASSERT_TRUE(model->TryFire(T::StartNegotiation));
    ASSERT_TRUE(model->TryFire(T::AcceptOffer));
    // This time no text was set beforehand, so the entry action supplies its own.
    EXPECT_EQ(model->progressText(), QStringLiteral("Starting transfer..."));
    EXPECT_TRUE(model->isTransferInitiated());
}

TEST_F(MainWindowViewModelTest, ScreenChangesHoldTheQuickTransferWakeRequirementWhileARoomIsOpen) {
    // The test shares the coordinator with the model and can therefore read the tooltip that the
    // model's requirements produce.
    auto wake = std::make_shared<WakeLockCoordinator>();
    auto options = Inert();
    options.WakeLock = wake;
    auto model = MakeInLobby(std::move(options));
    EXPECT_FALSE(model->showCoffeeCup());
    // Waiting for a peer already holds the requirement; no peer has to be connected.
    ASSERT_TRUE(model->TryFire(T::Wait));
    EXPECT_EQ(wake->Tooltip(), "Preventing device sleep: Quick Transfer");
    EXPECT_TRUE(model->isSleepPrevented());
    EXPECT_TRUE(model->showCoffeeCup());
    // Back in the lobby the requirement is released, and the cup disappears with it.
    ASSERT_TRUE(model->TryFire(T::Disconnect));
    EXPECT_EQ(wake->Tooltip(), kNothingHeld);
    EXPECT_FALSE(model->showCoffeeCup());
}

// A worker waiting for TryFire is served by the UI thread's event loop; the UI thread itself never waits for it.
TEST_F(MainWindowViewModelTest, TryFireFromAWorkerThreadRunsOnTheUiThreadWithoutDeadlock) {
    auto model = MakeInLobby();
    // -1 means the worker has not finished. Afterwards bit 0 says that opening the settings was
    // accepted and bit 1 that StartTransfer was, so the expected value is 1.
    std::atomic<int> results{-1};
    // Atomic like `results`, since more than one thread is involved in this test.
    std::atomic<bool> ranOnUi{false};
    QObject::connect(model.get(), &MainWindowViewModel::stateChanged, model.get(),
                     [&] { ranOnUi = Ui().IsUiThread(); });
    std::thread worker([&] {
        const bool opened = model->TryFire(T::OpenSettings);
        // Runs after the first call has returned, so the model is already on the settings page,
        // where StartTransfer is refused.
        const bool refused = model->TryFire(T::StartTransfer);
        results = (opened ? 1 : 0) + (refused ? 2 : 0);
    });
    // Pump first, join afterwards. The worker's TryFire waits for this thread's event loop, so
    // joining at once would leave both threads waiting for each other.
    ASSERT_TRUE(PumpUntil([&] { return results >= 0; }));
    worker.join();
    EXPECT_EQ(results, 1);
    EXPECT_EQ(model->State(), S::Settings);
    EXPECT_TRUE(ranOnUi);
}

TEST_F(MainWindowViewModelTest, TransferPhaseMachineFollowsItsTable) {
    using P = TransferPhase;
    using PT = TransferPhaseTrigger;
    auto model = MakeInLobby();
    // One row of the walk: the trigger to fire, whether it must be accepted, and the phase
    // afterwards.
    struct Step {
        PT Trigger;
        bool Accepted;
        P After;
    };
    // The rows form one continuous walk, each starting in the phase the previous one ended in, so
    // their order matters. Data completion is refused during the pre-check and accepted once that
    // has ended. Post-processing returns to Finalizing, and only TransferSettled leads from there
    // to None.
    const std::vector<Step> steps{
        {PT::PreCheckEnd, false, P::None},         {PT::PreCheckBegin, true, P::PreChecking},
        {PT::TransferDataComplete, false, P::PreChecking}, {PT::PreCheckEnd, true, P::None},
        {PT::TransferDataComplete, true, P::Finalizing},   {PT::PostBegin, true, P::PostProcessing},
        {PT::TransferSettled, false, P::PostProcessing},   {PT::PostEnd, true, P::Finalizing},
        {PT::TransferSettled, true, P::None},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(EnumName(step.Trigger));
        EXPECT_EQ(model->TryFirePhase(step.Trigger), step.Accepted);
        // Checked after refused triggers too, since a refusal must leave the phase as it was.
        EXPECT_EQ(model->Phase(), step.After);
    }
}

TEST_F(MainWindowViewModelTest, AgreementHashIsTheHexSha256OfTheUtf8Text) {
    // A fixed digest pins the algorithm, the byte encoding and the lower-case hexadecimal form.
    // Accepted agreements are stored as this text, so a change of form would make every stored
    // acceptance look outdated.
    EXPECT_EQ(EulaContent::HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(EulaContent::GetHash(), EulaContent::HashOf(EulaContent::Text()));
    // SHA-256 gives 32 bytes and each is written as two digits, hence 64 characters.
    EXPECT_EQ(EulaContent::GetHash().size(), 64u);
}

TEST_F(MainWindowViewModelTest, InertModelShowsTheAgreementAndWritesNothing) {
    const std::filesystem::path home = std::getenv("HOME");
    // Counts files and directories at every depth, so an entry created anywhere under the home
    // folder changes the number.
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(home),
                                      std::filesystem::recursive_directory_iterator());
    {
        // The model lives in an inner block, so its destructor has run before the second count and
        // anything written during destruction would be counted too.
        MainWindowViewModel model(Inert());
        // First start: no stored hash, the agreement without the update note.
        EXPECT_EQ(model.State(), S::Eula);
        EXPECT_FALSE(model.isEulaUpdate());
        EXPECT_FALSE(model.eulaText().startsWith(QStringLiteral("NOTE:")));
        // With services off there is no hub host, so the hosted count is zero and closing the
        // window does not hide it.
        EXPECT_EQ(model.HubHost(), nullptr);
        EXPECT_EQ(model.hostedHubCount(), 0);
        EXPECT_FALSE(model.ShouldHideOnClose());
        EXPECT_FALSE(model.LastModeRestoreStarted());
        Await(model.AcceptEulaAsync());
        EXPECT_EQ(model.State(), S::Lobby);
        // The acceptance is kept in the model's configuration even though nothing is written to
        // disk.
        EXPECT_EQ(model.Config().AcceptedEulaHash, EulaContent::GetHash());

        // Even the start-up registration query answers with a fixed description here and leaves no
        // entry behind.
        auto registration = Await(model.Startup().RefreshAsync());
        EXPECT_EQ(registration.Description, "Automatic startup is available in installed desktop releases.");
    }
    const auto after = std::distance(std::filesystem::recursive_directory_iterator(home),
                                     std::filesystem::recursive_directory_iterator());
    EXPECT_EQ(after, before);
}

TEST_F(MainWindowViewModelTest, StartupInviteWaitsForTheAgreementAndThenJoins) {
    // Receives the codes handed to the join operation; it outlives the model, whose callback
    // refers to it.
    std::vector<std::string> joined;
    auto options = Inert();
    options.StartupInvite = "brevantix://join/ROOM42";
    // Takes the place of the real join, so the test sees the extracted code without any
    // networking.
    options.InviteJoinOperation = [&](std::string code) -> boost::asio::awaitable<void> {
        joined.push_back(std::move(code));
        co_return;
    };
    // Built directly instead of through MakeInLobby, because the invitation has to be observed
    // while the agreement is still open.
    MainWindowViewModel model(std::move(options));
    EXPECT_EQ(model.State(), S::Eula);
    // No earlier mode is being restored, which could otherwise compete with the invitation for the
    // first screen.
    EXPECT_FALSE(model.LastModeRestoreStarted());
    EXPECT_EQ(model.InviteHandler().State(), QuickTransferInviteState::StartupPending);
    Await(model.AcceptEulaAsync());
    ASSERT_TRUE(PumpUntil([&] { return !joined.empty(); }));
    EXPECT_EQ(joined, std::vector<std::string>{"ROOM42"});
}

TEST_F(MainWindowViewModelTest, DisposeRunsOnceAndLeavesTheWindowExited) {
    auto wake = std::make_shared<WakeLockCoordinator>();
    auto options = Inert();
    options.WakeLock = wake;
    auto model = MakeInLobby(std::move(options));
    ASSERT_TRUE(model->TryFire(T::Wait));
    // Confirms that something is held first; otherwise the release check after Dispose would pass
    // without proving anything.
    ASSERT_NE(wake->Tooltip(), kNothingHeld);
    // Installed after the move to the waiting screen, so it counts only what Dispose changes.
    QSignalSpy visibility(model.get(), &MainWindowViewModel::appVisibilityChanged);
    model->Dispose();
    EXPECT_EQ(model->AppVisibility(), HubAppVisibilityState::Exited);
    EXPECT_EQ(wake->Tooltip(), kNothingHeld);
    EXPECT_EQ(visibility.count(), 2);  // Quit, then ExitCompleted
    // A second call must be harmless: the signal count stays at two.
    model->Dispose();
    EXPECT_EQ(visibility.count(), 2);
}

// ---- Glue ----

TEST_F(MainWindowViewModelTest, ToastCapDropsTheOldestTransientToastAndKeepsPersistentOnes) {
    auto options = Inert();
    auto model = MakeInLobby(std::move(options));
    // The last argument is the lifetime in toast seconds, and 0 makes the toast persistent. This
    // one is the oldest, so it would be the first to go if the cap ignored persistence.
    model->ShowToast(QStringLiteral("Pinned"), QStringLiteral("stays"), 0, 0);
    // Six transient toasts against a cap of five: T1 is dropped and T2 to T6 remain. With the
    // pinned one that leaves six rows.
    for (int i = 1; i <= 6; ++i) {
        model->ShowToast(QStringLiteral("T%1").arg(i), {}, 0, 5);
    }
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 6; }));
    QStringList titles;
    // Reads the rows in order, so the comparison also checks that the surviving toasts keep their
    // sequence.
    for (int row = 0; row < model->Toasts().count(); ++row) {
        titles << model->Toasts().At(row)->title();
    }
    EXPECT_EQ(titles, (QStringList{"Pinned", "T2", "T3", "T4", "T5", "T6"}));
    EXPECT_TRUE(model->Toasts().At(0)->isPersistent());

    // Leaving the lobby removes every toast, the persistent one too.
    ASSERT_TRUE(model->TryFire(T::OpenSettings));
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 0; }));
}

TEST_F(MainWindowViewModelTest, TransientToastExpiresAndAPersistentOneStaysUntilClosed) {
    auto options = Inert();
    options.Timeouts.ToastSecond = std::chrono::milliseconds(100);  // the brief toast lives 0.5 s
    auto model = MakeInLobby(std::move(options));
    model->ShowToast(QStringLiteral("Pinned"), {}, 0, 0);
    model->ShowToast(QStringLiteral("Brief"), {}, 1, 5);
    // Both toasts must be seen before the short one expires. Without this wait, a count of one
    // could mean that the second had not been added yet.
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 1; }));
    EXPECT_EQ(model->Toasts().At(0)->title(), QStringLiteral("Pinned"));
    // The command identifies the toast by its object, so the QVariant has to hold a QObject
    // pointer.
    model->closeToastCommand()->execute(QVariant::fromValue<QObject*>(model->Toasts().At(0)));
    EXPECT_EQ(model->Toasts().count(), 0);
}

TEST_F(MainWindowViewModelTest, BeginQuitTwiceQuitsOnceAndCancelReturnsToVisible) {
    auto model = MakeInLobby();
    // Counts every visibility change from here on. The final five are: quit begun, quit cancelled,
    // hidden in the tray, quit begun again, quit completed.
    QSignalSpy visibility(model.get(), &MainWindowViewModel::appVisibilityChanged);
    model->BeginQuit();
    // Already exiting, so the repeated call changes nothing and sends no signal.
    model->BeginQuit();
    EXPECT_EQ(model->AppVisibility(), HubAppVisibilityState::Exiting);
    EXPECT_EQ(visibility.count(), 1);
    model->CancelQuit();
    EXPECT_EQ(model->AppVisibility(), HubAppVisibilityState::Visible);
    model->HideToTray();
    // Quitting must also work from the tray, not just from the visible window.
    model->BeginQuit();
    model->CompleteQuit();
    EXPECT_EQ(model->AppVisibility(), HubAppVisibilityState::Exited);
    model->ShowFromTray();  // refused: no notification
    EXPECT_EQ(visibility.count(), 5);
}

TEST_F(MainWindowViewModelTest, ActiveHubCountSetsTheHubWakeRequirementText) {
    auto wake = std::make_shared<WakeLockCoordinator>();
    auto options = Inert();
    options.WakeLock = wake;
    auto model = MakeInLobby(std::move(options));
    // The singular form is a case of its own, so both texts are pinned before the tooltips are
    // built from them.
    EXPECT_EQ(MainWindowViewModel::ActiveHubsText(1), "1 active Hub");
    EXPECT_EQ(MainWindowViewModel::ActiveHubsText(2), "2 active Hubs");
    model->ApplyActiveProjectCount(2);
    EXPECT_EQ(wake->Tooltip(), "Preventing device sleep: 2 active Hubs");
    // Lowering the count replaces the text of the same requirement; it does not add a second one
    // beside it.
    model->ApplyActiveProjectCount(1);
    EXPECT_EQ(wake->Tooltip(), "Preventing device sleep: 1 active Hub");
    // Zero releases the requirement instead of showing "0 active Hubs".
    model->ApplyActiveProjectCount(0);
    EXPECT_EQ(wake->Tooltip(), kNothingHeld);
}

TEST_F(MainWindowViewModelTest, UpdateBannerAppearsWhenAnUpdateIsStagedAndOnlyOnModeBarScreens) {
    int applied = 0;
    // The callback reads this by reference, so changing it decides what the next update check
    // finds.
    bool staged = false;
    auto options = Inert();
    options.PrepareUpdate = [&]() -> boost::asio::awaitable<bool> { co_return staged; };
    options.ApplyUpdate = [&] { ++applied; };
    auto model = MakeInLobby(std::move(options));

    // Nothing is staged yet, so the check leaves the banner off and its command disabled.
    Await(model->CheckForUpdatesAsync());
    EXPECT_FALSE(model->isUpdateAvailable());
    EXPECT_FALSE(model->applyUpdateCommand()->canExecute());

    staged = true;
    Await(model->CheckForUpdatesAsync());
    EXPECT_TRUE(model->isUpdateAvailable());
    EXPECT_EQ(model->updateBannerText(),
              QStringLiteral("A new version of Brevantix has been downloaded. Restart to install."));
    EXPECT_TRUE(model->showUpdateBanner());
    // The settings page is not a mode bar screen: the banner is hidden there, although the update
    // itself remains available.
    ASSERT_TRUE(model->TryFire(T::OpenSettings));
    EXPECT_FALSE(model->showUpdateBanner());

    // A later check that finds nothing keeps the banner.
    staged = false;
    Await(model->CheckForUpdatesAsync());
    EXPECT_TRUE(model->isUpdateAvailable());
    // The command still works after a later check that found nothing, and it calls the apply
    // callback exactly once.
    model->applyUpdateCommand()->execute();
    EXPECT_EQ(applied, 1);
}

// ---- Settings page: speed limits ----

TEST(SpeedLimitTest, ParsesLocaleNumbersAndRefusesWhatIsNotAFinitePositiveLimit) {
    // The same characters mean different numbers in these two locales, so every case names the one
    // it is read in.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Case {
        const char* Text;
        // Points to one of the two locales above, which outlive the table.
        const QLocale* Locale;
        // Empty when the text has to be refused.
        std::optional<double> Expected;
    };
    // In German the point groups and the comma is the decimal sign, so "1.234,5" is 1234.5.
    // Surrounding spaces are allowed. The upper bound of 1,000,000 is itself accepted while
    // 1,000,001 is not, and "1e400" is refused because it exceeds the range of a double.
    const Case cases[] = {
        {"1.5", &english, 1.5},        {" 2,000 ", &english, 2000},  {"1e3", &english, 1000},
        {"1.234,5", &german, 1234.5},  {"0", &english, std::nullopt}, {"-1", &english, std::nullopt},
        {"", &english, std::nullopt},  {"Infinity", &english, std::nullopt}, {"inf", &english, std::nullopt},
        {"NaN", &english, std::nullopt}, {"1e400", &english, std::nullopt}, {"1000001", &english, std::nullopt},
        {"1000000", &english, 1'000'000}, {"abc", &english, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(SpeedLimit::Parse(QString::fromUtf8(c.Text), *c.Locale), c.Expected);
    }
}

TEST(SpeedLimitTest, ByteRatesPerUnit) {
    // One unit counts 1,048,576, and megabits are divided by 8 to give bytes: 1.5 × 1,048,576 / 8
    // = 196,608. The same 1.5 in MB/s gives 1,572,864.
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 1.5, "Mbps"), 196'608);
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 1.5, "MB/s"), 1'572'864);
    // Only the exact unit text means megabits.
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 1, "mbps"), 1'048'576);
    // Index 0 stands for MB/s and 1 for Mbps. The settings page uses the same indexes in its unit
    // choices.
    EXPECT_EQ(SpeedLimit::UnitIndex("mbps"), 0);
    EXPECT_EQ(SpeedLimit::UnitIndex("Mbps"), 1);
    // No value means no limit. A disabled limit and a zero value both give that, not a rate of
    // zero, which would read as a complete stop.
    EXPECT_EQ(SpeedLimit::BytesPerSecond(false, 1, "MB/s"), std::nullopt);
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 0, "MB/s"), std::nullopt);
    // A stored value beyond the accepted range never overflows the rate.
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 1e300, "MB/s"), std::nullopt);
    // The largest accepted value still gives an exact rate: 1,000,000 × 1,048,576. It needs a
    // 64-bit integer.
    EXPECT_EQ(SpeedLimit::BytesPerSecond(true, 1'000'000, "MB/s"), 1'048'576'000'000);
}

// Pins the UI locale to US English, so that "1.5" and "2,048" mean the same on every machine.
class SpeedLimitPageTest : public MainWindowViewModelTest {
protected:
    // The UI locale is shared by all view models through static functions. The old one is saved
    // before it is replaced and restored in the destructor, or later tests would read numbers
    // differently.
    SpeedLimitPageTest() : m_savedLocale(ViewModelBase::UiLocale()) {
        ViewModelBase::SetUiLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    ~SpeedLimitPageTest() override { ViewModelBase::SetUiLocale(m_savedLocale); }

private:
    QLocale m_savedLocale;
};

TEST_F(SpeedLimitPageTest, SaveSpeedLimitsValidatesStoresAndReportsOnlyRealSuccess) {
    auto model = MakeInLobby();
    // The arguments are enabled, text and unit index for the upload, then the same three for the
    // download. Here the upload text is not a finite number, so the save is refused.
    model->settings()->SetEditSpeedLimits(true, QStringLiteral("Infinity"), 1, false, {}, 0);
    EXPECT_FALSE(Await(model->settings()->SaveSpeedLimitsAsync()));
    EXPECT_FALSE(model->Config().IsUploadLimitEnabled);

    // The upload is valid but the download is not. The configuration stays untouched, so the valid
    // half is not stored on its own.
    model->settings()->SetEditSpeedLimits(true, QStringLiteral("1.5"), 1, true, QStringLiteral("0"), 0);
    EXPECT_FALSE(Await(model->settings()->SaveSpeedLimitsAsync()));
    EXPECT_FALSE(model->Config().IsUploadLimitEnabled);

    model->settings()->SetEditSpeedLimits(true, QStringLiteral("1.5"), 1, true, QStringLiteral("2,048"), 0);
    EXPECT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    EXPECT_TRUE(model->settings()->isSpeedLimitsActive());
    EXPECT_EQ(model->settings()->UploadBytesPerSecond(), 196'608);
    // The LL suffix matters: 2048 × 1,048,576 is 2^31, one more than a 32-bit int can hold.
    EXPECT_EQ(model->settings()->DownloadBytesPerSecond(), 2048LL * 1'048'576);
    // The stored unit is the text, while the page shows it as index 1.
    EXPECT_EQ(model->Config().UploadLimitUnit, "Mbps");
    EXPECT_EQ(model->settings()->uploadLimitUnitIndex(), 1);
    EXPECT_EQ(model->settings()->downloadLimitValueText(), QStringLiteral("2,048"));

    // One toast for each of the three saves, in the order they were made. The hour-long toast
    // second keeps the first from expiring before it is read.
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 3; }));
    EXPECT_EQ(model->Toasts().At(0)->message(), QStringLiteral("Upload limit must be a valid positive number."));
    EXPECT_EQ(model->Toasts().At(1)->message(), QStringLiteral("Download limit must be a valid positive number."));
    EXPECT_EQ(model->Toasts().At(2)->message(), QStringLiteral("Speed limits applied."));

    // Disabling keeps the stored value.
    model->settings()->BeginEditSpeedLimits();
    // The text of a disabled direction is not validated, so "junk" does not block the save and
    // does not replace the stored 1.5.
    model->settings()->SetEditSpeedLimits(false, QStringLiteral("junk"), 1, true, QStringLiteral("2,048"), 0);
    EXPECT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    EXPECT_DOUBLE_EQ(model->Config().UploadLimitValue, 1.5);
    // The stored value survives, but while the switch is off there is no effective rate.
    EXPECT_EQ(model->settings()->UploadBytesPerSecond(), std::nullopt);
}

// The current peer gets the limits when it is made and again whenever they are saved.
TEST_F(SpeedLimitPageTest, SavedLimitsReachTheCurrentPeer) {
    auto model = MakeInLobby();
    model->settings()->SetEditSpeedLimits(true, QStringLiteral("1.5"), 1, false, {}, 0);
    ASSERT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    // Created after the save, so it must start out with the limits already in force.
    const auto peer = model->CreateSessionPeer(false);
    EXPECT_EQ(peer->UploadLimitBytesPerSecond(), 196'608);
    EXPECT_EQ(peer->DownloadLimitBytesPerSecond(), std::nullopt);

    // Begins from the live limits before new entries are set. The other way round, loading the
    // live values could overwrite the entries.
    model->settings()->BeginEditSpeedLimits();
    model->settings()->SetEditSpeedLimits(false, QStringLiteral("1.5"), 1, true, QStringLiteral("2"), 0);
    ASSERT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    // The same peer object is read again: its upload limit is gone and a download limit of 2 ×
    // 1,048,576 bytes has appeared, without a new peer being made.
    EXPECT_EQ(peer->UploadLimitBytesPerSecond(), std::nullopt);
    EXPECT_EQ(peer->DownloadLimitBytesPerSecond(), 2 * 1'048'576);
    // Ends the session made for this test through the model's own asynchronous cleanup, while the
    // loop can still be pumped and the model still exists.
    Await(model->CleanupNetworkResourcesAsync());
}

// Typed limits follow the UI locale, not the process default, in the window and on the settings page alike.
TEST_F(SpeedLimitPageTest, TypedLimitsAreReadInTheUiLocale) {
    // The process default is made to disagree with the UI locale on purpose. "1.024" is 1024 in
    // German but just over 1 in English, so using the wrong locale would show in the rate.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ViewModelBase::SetUiLocale(QLocale(QLocale::German, QLocale::Germany));
    auto model = MakeInLobby();
    model->settings()->SetEditSpeedLimits(true, QStringLiteral("1,5"), 1, true, QStringLiteral("1.024"), 0);
    EXPECT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(model->settings()->UploadBytesPerSecond(), 196'608);
    EXPECT_EQ(model->settings()->DownloadBytesPerSecond(), 1024LL * 1'048'576);
    // The stored number is written back in German form, so the user sees the text that was typed.
    EXPECT_EQ(model->settings()->uploadLimitValueText(), QStringLiteral("1,5"));

    // The settings save checks the page fields the same way, so the German texts pass there too.
    Await(model->settings()->OpenSettingsAsync());
    // The save below closes the page on success, so the later lobby check needs the settings page
    // as its starting point.
    ASSERT_EQ(model->State(), S::Settings);
    Await(model->settings()->SaveSettingsAsync());
    EXPECT_EQ(model->State(), S::Lobby);
}

}  // namespace
}  // namespace brevantix::main_window_view_model_test

// ---- Settings page over a database ----

namespace brevantix::main_window_view_model_test {
namespace {

// A signed-in record of a workspace whose port default is `ranges` (JSON text).
AccountRecord PortAccount(std::int32_t workspaceId, const std::string& ranges) {
    // The range is parsed as JSON, so callers must include the inner quotes, as in
    // R"("41000-41001")". The workspace id separates the port scopes of two accounts.
    WorkspaceInfo workspace;
    workspace.Id = workspaceId;
    workspace.Settings = WorkspaceSettings{};
    workspace.Settings->ForwardedPortRanges = JsonValue::parse(ranges);
    return AccountRecord{workspace, std::string("owner@studio.test")};
}

// Adds a migrated database in a temporary folder and a test account API. A test can build several
// models over the same database to see what was stored.
class SettingsPageTest : public MainWindowViewModelTest {
protected:
    // The path comes from the temporary folder, so m_dir has to be constructed before
    // m_connection.
    SettingsPageTest() : m_connection(FormatConnectionString((m_dir / "brevantix.db").string())) {
        // Creates the schema before a test or a model reads or writes a store.
        DatabaseManager::Migrate(m_connection);
        m_savedLocale = ViewModelBase::UiLocale();
        ViewModelBase::SetUiLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    ~SettingsPageTest() override { ViewModelBase::SetUiLocale(m_savedLocale); }

    // Services on over the test database, with the account client of the stand-in's account API.
    MainWindowViewModel::Options WithDatabase() {
        // Starts from the inert options to keep the long toast lifetime. Each call makes a new
        // account client over the same database and API, so a later model sees what an earlier one
        // stored.
        auto options = Inert();
        options.ServicesEnabled = true;
        options.ConnectionString = m_connection;
        // Reports automatic start as unavailable, so no test registers anything with the system.
        options.StartupService = std::make_shared<UnavailableStartupService>("Not here.");
        options.Auth = std::make_shared<AuthManager>(Auth.MakeServicesOverDatabase(m_connection));
        return options;
    }

    // Tests use its Api member to count requests, make an endpoint fail or change the account
    // record that is served.
    testing::AuthFixture Auth;

    std::unique_ptr<MainWindowViewModel> MakeWithDatabase() {
        // Built after migration. Accepting the agreement writes its hash to the database, so
        // another model over the same file starts in the lobby.
        auto model = std::make_unique<MainWindowViewModel>(WithDatabase());
        Await(model->AcceptEulaAsync());
        EXPECT_EQ(model->State(), S::Lobby);
        return model;
    }

    const std::string& Connection() const { return m_connection; }

private:
    // Keep this declared before m_connection: members are constructed in declaration order, and
    // the connection string is built from the folder's path.
    testkit::TempDir m_dir;
    std::string m_connection;
    QLocale m_savedLocale;
};

TEST_F(SettingsPageTest, StoredValuesLoadIntoThePageWithOutOfRangeValuesCorrected) {
    // Written before the model exists, so the test sees how loading treats values that the page
    // itself would not have produced.
    AppConfig stored;
    stored.AcceptedEulaHash = EulaContent::GetHash();
    // A number that is not a valid policy; loading has to fall back to index 0 instead of passing
    // it to the page.
    stored.QuickReceivePolicy = static_cast<ReceiveStoragePolicy>(7);
    stored.HubClientReceivePolicy = ReceiveStoragePolicy::Overwrite;
    stored.UploadLimitUnit = "mbps";
    stored.IsUploadLimitEnabled = true;
    stored.UploadLimitValue = 1;
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Connection()));

    // The stored hash matches the current text, so this model starts in the lobby without
    // accepting anything.
    MainWindowViewModel model(WithDatabase());
    // Waits until the automatic start state has been read; before that, false could simply mean
    // not loaded yet.
    Await(model.settings()->InitializeAutomaticStartupAsync());
    EXPECT_EQ(model.State(), S::Lobby);  // accepted agreement
    EXPECT_EQ(model.settings()->quickReceivePolicyIndex(), 0);
    EXPECT_EQ(model.settings()->property("hubClientReceivePolicyIndex").toInt(), 2);
    // A unit that is "Mbps" only ignoring case is MB/s.
    EXPECT_EQ(model.settings()->uploadLimitUnitIndex(), 0);
    // One MB/s is 1,048,576 bytes. Had "mbps" been taken for megabits, the rate would be 131,072.
    EXPECT_EQ(model.settings()->UploadBytesPerSecond(), 1'048'576);
    // Automatic start is unsupported here: it reads false.
    EXPECT_FALSE(model.settings()->StartAutomatically());
}

TEST_F(SettingsPageTest, FolderListsPutTheDefaultFirstWithoutCaseDuplicates) {
    AppConfig stored;
    stored.AcceptedEulaHash = EulaContent::GetHash();
    stored.ReceiverPath = "/home/u/Downloads";
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Connection()));
    // Differs from the receiver path only in case, so it must not appear as a second entry.
    SaveFolderHistoryStore::AddMru("/home/u/DOWNLOADS", Connection());
    SaveFolderHistoryStore::AddMru("/data/a", Connection());
    SaveFolderHistoryStore::AddMru("/data/b", Connection());

    MainWindowViewModel model(WithDatabase());
    // The list is filled after construction. Three entries are the default folder plus two from
    // the history, the most recently used first.
    ASSERT_TRUE(PumpUntil([&] { return model.settings()->waitingFolderOptions().size() == 3; }));
    EXPECT_EQ(model.settings()->waitingFolderOptions(), (QStringList{"/home/u/Downloads", "/data/b", "/data/a"}));
    EXPECT_EQ(model.settings()->selectedSaveFolderIndex(), 0);

    // Picking from the list counts as a choice by the user, which a reset or a restored record has
    // to be able to tell from a default.
    model.settings()->SetSelectedSaveFolderIndex(2);
    EXPECT_EQ(model.settings()->waitingSaveFolder(), QStringLiteral("/data/a"));
    EXPECT_TRUE(model.settings()->WaitingChoicesChangedByUser());
    // The first entry means the default folder: empty text, not its path.
    model.settings()->SetSelectedSaveFolderIndex(0);
    EXPECT_EQ(model.settings()->waitingSaveFolder(), QString());

    // A receiver path outside the history is appended to the settings list and selected.
    model.settings()->SetAutoAcceptReceiverPath(QStringLiteral("/mnt/elsewhere"));
    EXPECT_EQ(model.settings()->settingsFolderOptions().last(), QStringLiteral("/mnt/elsewhere"));
    EXPECT_EQ(model.settings()->settingsSelectedFolderIndex(), model.settings()->settingsFolderOptions().size() - 1);
    // Unlike the waiting list, whose first entry gives empty text, the settings list gives the
    // real path of the default folder.
    model.settings()->SetSettingsSelectedFolderIndex(0);
    EXPECT_EQ(model.settings()->autoAcceptReceiverPath(), QStringLiteral("/home/u/Downloads"));

    // A recorded choice joins the waiting list after the posted rebuild; a blank one is ignored.
    model.settings()->RecordFolderChoice("  ");
    model.settings()->RecordFolderChoice("/data/c");
    ASSERT_TRUE(PumpUntil([&] { return model.settings()->waitingFolderOptions().size() == 4; }));
    EXPECT_EQ(model.settings()->waitingFolderOptions().at(1), QStringLiteral("/data/c"));

    // Waiting for a peer resets choices the user did not change; the reset clears the mark.
    model.settings()->ResetWaitingRoomDefaults();
    EXPECT_FALSE(model.settings()->WaitingChoicesChangedByUser());
    EXPECT_EQ(model.settings()->waitingSaveFolder(), QStringLiteral("/home/u/Downloads"));
}

TEST_F(SettingsPageTest, SavingWritesPortsAndLimitsAndAnUnsupportedAutostartDoesNotStopIt) {
    auto model = MakeWithDatabase();
    Await(model->settings()->OpenSettingsAsync());
    ASSERT_EQ(model->State(), S::Settings);
    model->settings()->SetUseFixedPort(true);
    // A range is kept as text, and its first port, 40000, also becomes the single port value.
    model->settings()->SetFixedPortText(QStringLiteral("40000-40002"));
    model->settings()->setProperty("isUploadLimitEnabled", true);
    model->settings()->SetEditSpeedLimits(true, QStringLiteral("1.5"), 1, false, {}, 0);
    // Speed limits have their own save. Running it first shows that the settings save afterwards
    // keeps them.
    ASSERT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));

    Await(model->settings()->SaveSettingsAsync());
    EXPECT_EQ(model->State(), S::Lobby);
    // Read back from the database and not from the model, so these checks prove that the values
    // were written.
    const AppConfig saved = DataStore::Load(Connection());
    EXPECT_TRUE(saved.UseFixedPort);
    EXPECT_EQ(saved.PortV4, 40000);
    EXPECT_EQ(saved.ListenerPortRanges, std::optional<std::string>("40000-40002"));
    // Typing a port here marks it as the user's own choice, as opposed to one taken from the
    // workspace.
    EXPECT_EQ(saved.ListenerPortPreferenceSource, PortPreferenceSource::LocalOverride);
    EXPECT_TRUE(saved.IsUploadLimitEnabled);
    EXPECT_EQ(saved.UploadLimitUnit, "Mbps");
    EXPECT_DOUBLE_EQ(saved.UploadLimitValue, 1.5);
    // Only the newest toast is compared, because others, such as the one for the speed limits, may
    // still be listed.
    ASSERT_TRUE(PumpUntil([&] {
        return model->Toasts().count() > 0 &&
               model->Toasts().At(model->Toasts().count() - 1)->message() == QStringLiteral("Settings saved.");
    }));
}

TEST_F(SettingsPageTest, InvalidPageEntriesAreReportedAndNothingIsWritten) {
    struct Case {
        const char* Name;
        QString PortText;
        QString Signaling;
        // Null when just the kind of the toast is checked and not its wording.
        const char* Toast;
    };
    // The second case has a valid port, so only the address can be the reason for the refusal.
    const Case cases[] = {
        {"port text", QStringLiteral("not-a-port"), {}, nullptr},
        {"signaling URL", QStringLiteral("40000"), QStringLiteral("http://example.test"),
         "Invalid signaling server URL. Make sure it starts with ws:// or wss:// and that the host and port are "
         "correct."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto model = MakeWithDatabase();
        Await(model->settings()->OpenSettingsAsync());
        // Taken after the agreement was accepted and the page opened, so what those steps write is
        // not mistaken for a write by the failed save.
        const AppConfig before = DataStore::Load(Connection());
        model->settings()->SetFixedPortText(c.PortText);
        model->settings()->SetSignalingServerText(c.Signaling);
        Await(model->settings()->SaveSettingsAsync());
        // A refused save keeps the page open with its entries, so the user can correct them.
        EXPECT_EQ(model->State(), S::Settings);
        EXPECT_EQ(DataStore::Load(Connection()), before);
        ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() == 1; }));
        // Kind 3 is checked in both cases, so a refusal cannot pass for an ordinary notice.
        EXPECT_EQ(model->Toasts().At(0)->kind(), 3);
        if (c.Toast != nullptr) {
            EXPECT_EQ(model->Toasts().At(0)->message(), QString::fromUtf8(c.Toast));
        }
    }
}

// A reset staged for one workspace must not be saved once the account's workspace changed.
TEST_F(SettingsPageTest, PortScopeChangeDuringAStagedResetDropsTheStagedDefault) {
    auto model = MakeInLobby();  // no port store: the in-memory save
    // Workspace 7 with its own default; the staged reset is tied to this workspace through the
    // scope.
    model->SetAccountRecord(PortAccount(7, R"("41000-41001")"));
    ASSERT_TRUE(model->TryFire(T::OpenSettings));
    model->settings()->SetFixedPortText(QStringLiteral("40000"));
    UdpPortPool pool = UdpPortPool::Parse("41000-41001");
    // Stages the ports together with the scope they came from. Both are needed to notice later
    // that the account has moved on.
    model->settings()->StageWorkspacePortDefault(pool, WorkspacePortScope::From(PortAccount(7, R"("41000-41001")")));
    ASSERT_EQ(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::ResetStaged);
    EXPECT_EQ(model->settings()->portPreferenceDescription(),
              QStringLiteral("Workspace default restored. Save to apply it."));

    // Another workspace id means another scope. The staged ports 41000-41001 belong to workspace 7
    // and must not be written for workspace 8.
    model->SetAccountRecord(PortAccount(8, R"("42000")"));
    EXPECT_NE(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::ResetStaged);
    // With the staged reset gone, a save leaves the stored port settings as they are.
    EXPECT_EQ(model->settings()->PortEditor().Write(), PortSettingsWrite::Preserve);

    // The in-memory workspace-default write refuses a scope that no longer matches.
    EXPECT_THROW(
        model->settings()->SavePortSettingsInMemory(model->Config(), PortSettingsWrite::WorkspaceDefault,
                                                    WorkspacePortScope::From(PortAccount(7, R"("41000-41001")"))),
        InvalidOperationException);
    // With the matching scope the write goes through and takes port 42000 from the current record,
    // not 41000 from the dropped reset.
    const AppConfig followed = model->settings()->SavePortSettingsInMemory(
        model->Config(), PortSettingsWrite::WorkspaceDefault, WorkspacePortScope::From(PortAccount(8, R"("42000")")));
    EXPECT_EQ(followed.ListenerPortPreferenceSource, PortPreferenceSource::WorkspaceDefault);
    EXPECT_EQ(followed.PortV4, 42000);
}

// ---- Account ----

class AccountPageTest : public SettingsPageTest {
protected:
    // A model whose start-up work (account client, refresh) has settled.
    std::unique_ptr<MainWindowViewModel> MakeSignedOut(MainWindowViewModel::Options options) {
        // Differs from MakeWithDatabase in taking the options from the caller, so a test can add a
        // hub host first.
        auto model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(model->AcceptEulaAsync());
        // Without this wait the account refresh at start-up could overlap a sign-in and change the
        // record or the request counts during the test.
        Await(model->AuthInitialization().WaitAsync());
        return model;
    }
};

TEST_F(AccountPageTest, TwoFactorSignInReturnsToTheHubPageAndAnEmptyCodeCallsNothing) {
    auto model = MakeSignedOut(WithDatabase());
    // Starting from the hub makes the return page distinguishable from the default, which is the
    // lobby.
    ASSERT_TRUE(model->TryFire(T::OpenHub));
    Await(model->OpenAccountAsync());
    ASSERT_EQ(model->State(), S::Account);

    model->SetLoginEmail(QString::fromStdString(testing::kTwoFactorEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_EQ(model->State(), S::TwoFactorVerification);
    EXPECT_TRUE(model->loginRequires2fa());
    // The first attempt has already reached the server, so later checks compare with this number
    // and not with zero.
    const size_t logins = Auth.Api->CountRequests("app-login");

    // An empty code is stopped before any request is sent, and the two-factor page stays open.
    Await(model->LoginAsync());  // no code yet
    EXPECT_EQ(Auth.Api->CountRequests("app-login"), logins);
    EXPECT_EQ(model->State(), S::TwoFactorVerification);

    model->SetLoginOtpCode(QString::fromStdString(testing::kTwoFactorCode));
    Await(model->LoginAsync());
    // Success skips the account page and goes straight back to where the user came from.
    EXPECT_EQ(model->State(), S::Hub);
    EXPECT_TRUE(model->isLoggedIn());
    EXPECT_EQ(model->loggedInEmail().toStdString(), testing::kTwoFactorEmail);
    EXPECT_TRUE(model->hasWorkspace());
    EXPECT_EQ(model->auditLoggingText(), QStringLiteral("Enabled"));
    // After success all three entry fields are emptied, so neither the password nor the code stays
    // in the model.
    EXPECT_TRUE(model->loginEmail().isEmpty());
    EXPECT_TRUE(model->loginPassword().isEmpty());
    EXPECT_TRUE(model->loginOtpCode().isEmpty());

    // Sign-out empties the record and leaves the account page.
    Await(model->OpenAccountAsync());
    ASSERT_EQ(model->State(), S::Account);
    Await(model->LogoutAsync());
    EXPECT_EQ(model->State(), S::Hub);
    EXPECT_FALSE(model->isLoggedIn());
    EXPECT_EQ(Auth.Api->CountRequests("app-logout"), 1u);
}

TEST_F(AccountPageTest, FailedSignInStaysOnThePageAndAFailedRefreshKeepsTheRecord) {
    auto model = MakeSignedOut(WithDatabase());
    Await(model->OpenAccountAsync());
    model->SetLoginEmail(QString::fromStdString(testing::kOwnerEmail));
    model->SetLoginPassword(QStringLiteral("wrong"));
    // The refusal keeps the email and shows an error, so only the password has to be typed again.
    Await(model->LoginAsync());
    EXPECT_EQ(model->State(), S::Account);
    EXPECT_FALSE(model->loginErrorMessage().isEmpty());
    EXPECT_EQ(model->loginEmail().toStdString(), testing::kOwnerEmail);

    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_TRUE(model->isLoggedIn());
    // The account page was opened from the lobby this time, so that is where the sign-in returns.
    EXPECT_EQ(model->State(), S::Lobby);
    // A full copy of the record, to compare every part of it after the failed refresh.
    const AccountRecord before = model->CurrentAccountRecord();

    standin::EndpointFault fault;
    fault.Status = 500;
    // Only the account endpoint fails. A server error says nothing about the session, so the user
    // must stay signed in with the old record.
    Auth.Api->SetFault("account", fault);
    EXPECT_FALSE(Await(model->RefreshAccountRecordAsync()));
    EXPECT_EQ(model->CurrentAccountRecord(), before);
    EXPECT_TRUE(model->isLoggedIn());
}

TEST(AccountRecordTexts, WorkspaceWithoutSettingsAndBlankMembers) {
    // Spaces are trimmed and letters lowered, so differently typed forms of one address compare
    // equal. Blank text gives no account at all instead of an empty one.
    EXPECT_EQ(MainWindowViewModel::NormalizeHubAccount("  Owner@Studio.TEST "), "owner@studio.test");
    EXPECT_EQ(MainWindowViewModel::NormalizeHubAccount("   "), std::nullopt);
}

TEST_F(MainWindowViewModelTest, AccountRecordWithoutSettingsShowsDefaultsAndSkipsBlankMembers) {
    auto model = MakeInLobby();
    // The settings are left unset, not merely empty, so the page has to cope with their absence.
    WorkspaceInfo workspace;
    workspace.Id = 3;
    // Two of the four members are blank, one of them only spaces; both are left out and the order
    // of the others is kept.
    workspace.Members = std::vector<std::string>{"a@x.test", "  ", "", "b@x.test"};
    model->SetAccountRecord(AccountRecord{workspace, std::string("a@x.test")});
    EXPECT_TRUE(model->hasWorkspace());
    EXPECT_EQ(model->blockUnknownText(), QStringLiteral("Disabled"));
    EXPECT_EQ(model->auditLoggingText(), QStringLiteral("Disabled"));
    EXPECT_EQ(model->internalOnlyText(), QStringLiteral("Disabled"));
    EXPECT_EQ(model->twoFactorText(), QStringLiteral("Optional"));
    EXPECT_EQ(model->workspaceMemberEmails(), (QStringList{"a@x.test", "b@x.test"}));
}

TEST_F(AccountPageTest, HubAccountUpdatesReachTheRuntimeOneAfterAnotherInOrder) {
    // Declared before the model, because the fake host inside the model keeps using it.
    FakeHubRuntime runtime;
    auto options = WithDatabase();
    FakeHubHost* host = nullptr;
    // Keeps a plain pointer to the host that the model will own. It may be used only while the
    // model lives.
    options.CreateHubHost = [&runtime, &host] {
        auto made = std::make_unique<FakeHubHost>(runtime);
        host = made.get();
        return made;
    };
    auto model = MakeSignedOut(std::move(options));
    ASSERT_NE(model->HubHost(), nullptr);
    // Start-up sends an account update of its own. It has to finish before the records are
    // cleared, or its calls could appear among those below.
    Await(model->AccountUpdateChain().WaitAsync());
    runtime.Calls.clear();
    host->AccountChanges.clear();

    // The updates are queued without waiting in between. Only the chain keeps the second "begin"
    // from coming before the first "end" and "notify".
    model->SetAccountRecord(AccountRecord{std::nullopt, std::string("First@X.test ")});
    model->SetAccountRecord(AccountRecord{std::nullopt, std::string("second@x.test")});
    model->SetAccountRecord(AccountRecord{std::nullopt, std::string("second@x.test")});  // the same: nothing
    Await(model->AccountUpdateChain().WaitAsync());
    EXPECT_EQ(runtime.Calls, (std::vector<std::string>{"set first@x.test begin", "set first@x.test end", "notify",
                                                       "set second@x.test begin", "set second@x.test end",
                                                       "notify"}));
    // The host compares each changed record with the last one it saw.
    ASSERT_EQ(host->AccountChanges.size(), 2u);
    EXPECT_EQ(host->AccountChanges[0].Email, "first@x.test");
    EXPECT_EQ(host->AccountChanges[1].Email, "second@x.test");
}

// ---- Construction with services ----

TEST_F(SettingsPageTest, AChangedAgreementIsShownAsAnUpdate) {
    AppConfig stored;
    // The hash of any other text looks like the acceptance of an earlier agreement.
    stored.AcceptedEulaHash = EulaContent::HashOf("an older agreement");
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Connection()));
    MainWindowViewModel model(WithDatabase());
    // A hash that differs counts as not accepted, so the agreement comes up again.
    EXPECT_EQ(model.State(), S::Eula);
    EXPECT_TRUE(model.isEulaUpdate());
    EXPECT_TRUE(model.eulaText().startsWith(
        QStringLiteral("NOTE: The End User License Agreement has been updated since you last accepted it. Please "
                       "review the new terms below.\n\n")));
    Await(model.AcceptEulaAsync());
    EXPECT_EQ(model.State(), S::Lobby);
    // The new hash replaces the old one in the database, so the next start goes past the
    // agreement.
    EXPECT_EQ(DataStore::Load(Connection()).AcceptedEulaHash, EulaContent::GetHash());
}

TEST_F(SettingsPageTest, TheLastModeIsRestoredUnlessAStartupInviteWasGiven) {
    AppConfig stored;
    stored.AcceptedEulaHash = EulaContent::GetHash();
    ASSERT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, Connection()));
    // The agreement is already accepted and the hub was the last mode, so nothing but an
    // invitation stands in the way of restoring it.
    LastModeStore::Save("Hub", Connection());
    {
        // The block destroys this model before the second one is built on the same database.
        MainWindowViewModel model(WithDatabase());
        EXPECT_TRUE(model.LastModeRestoreStarted());
        // The restore has merely started when the constructor returns; the page changes while the
        // loop runs.
        ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Hub; }));
        // Closing the hub page stores the lobby as the last mode.
        model.closeHubCommand()->execute();
        ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Lobby; }));
        EXPECT_EQ(LastModeStore::Load(Connection()), "Lobby");
        // Opens the hub again so that "Hub" is the stored mode for the second half. With "Lobby"
        // stored, the invitation would have nothing to suppress.
        model.openHubCommand()->execute();
        ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Hub; }));
        EXPECT_EQ(LastModeStore::Load(Connection()), "Hub");
    }
    auto options = WithDatabase();
    options.StartupInvite = "brevantix://join/ROOM42";
    options.InviteJoinOperation = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    MainWindowViewModel model(std::move(options));
    EXPECT_FALSE(model.LastModeRestoreStarted());
    // Gives start-up time to settle; checked at once, the state could differ from the hub just
    // because nothing had run yet.
    Await(model.AuthInitialization().WaitAsync());
    EXPECT_NE(model.State(), S::Hub);
}

TEST_F(MainWindowViewModelTest, OpeningTheReceivedItemWithoutOneDoesNothing) {
    auto model = MakeInLobby();
    // The getter returns the base command type. The asynchronous one is needed for ExecuteAsync,
    // whose task shows when the command has ended and whether it failed.
    auto* command = dynamic_cast<AsyncCommand*>(model->openReceivedPathCommand());
    ASSERT_NE(command, nullptr);
    Task<void> run = command->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }));
    EXPECT_TRUE(run.IsCompletedSuccessfully());
    // Delivers whatever the command may have posted, so a queued toast would be counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(model->Toasts().count(), 0);
}

// ---- One walk through the window with services on ----

TEST_F(AccountPageTest, WalkThroughAgreementSignInSettingsToastsAndQuit) {
    // Outlives the model, whose hub host works on it until shutdown.
    FakeHubRuntime runtime;
    auto options = WithDatabase();
    options.Timeouts.ToastSecond = std::chrono::hours(1);
    options.CreateHubHost = [&runtime] { return std::make_unique<FakeHubHost>(runtime); };
    MainWindowViewModel model(std::move(options));
    // A tray is reported so that the close check at the end depends on the host and the visibility
    // only.
    model.IsTrayAvailable = [] { return true; };
    Await(model.AuthInitialization().WaitAsync());

    // Agreement, then the lobby.
    ASSERT_EQ(model.State(), S::Eula);
    model.acceptEulaCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Lobby; }));

    // Sign-in with a two-factor code, then sign-out.
    Await(model.OpenAccountAsync());
    model.SetLoginEmail(QString::fromStdString(testing::kTwoFactorEmail));
    model.SetLoginPassword(QStringLiteral("pw"));
    Await(model.LoginAsync());
    ASSERT_EQ(model.State(), S::TwoFactorVerification);
    model.SetLoginOtpCode(QString::fromStdString(testing::kTwoFactorCode));
    Await(model.LoginAsync());
    ASSERT_EQ(model.State(), S::Lobby);
    ASSERT_TRUE(model.isLoggedIn());
    Await(model.AccountUpdateChain().WaitAsync());
    // Searched for anywhere in the list, since calls from start-up and from the signed-out phase
    // may be recorded too.
    EXPECT_NE(std::find(runtime.Calls.begin(), runtime.Calls.end(), "set " + testing::kTwoFactorEmail + " end"),
              runtime.Calls.end());
    Await(model.OpenAccountAsync());
    Await(model.LogoutAsync());
    ASSERT_FALSE(model.isLoggedIn());

    // The settings page saves ports and speed limits.
    model.settings()->openSettingsCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Settings; }));
    model.settings()->SetUseFixedPort(true);
    model.settings()->SetFixedPortText(QStringLiteral("45000"));
    model.settings()->BeginEditSpeedLimits();
    // The upload is off with no text and the download is 12.5 Mbps: 12.5 × 1,048,576 / 8 =
    // 1,638,400 bytes per second.
    model.settings()->SetEditSpeedLimits(false, {}, 0, true, QStringLiteral("12.5"), 1);
    ASSERT_TRUE(Await(model.settings()->SaveSpeedLimitsAsync()));
    Await(model.settings()->SaveSettingsAsync());
    ASSERT_EQ(model.State(), S::Lobby);
    const AppConfig saved = DataStore::Load(Connection());
    EXPECT_EQ(saved.PortV4, 45000);
    EXPECT_TRUE(saved.UseFixedPort);
    EXPECT_EQ(saved.DownloadLimitUnit, "Mbps");
    EXPECT_EQ(model.settings()->DownloadBytesPerSecond(), 1'638'400);

    // Toasts: a persistent one survives the cap of five.
    ASSERT_TRUE(PumpUntil([&] { return model.Toasts().count() > 0; }));
    QCoreApplication::processEvents();
    model.Toasts().Clear();
    model.ShowToast(QStringLiteral("Pinned"), {}, 0, 0);
    // T0 to T5 are six transient toasts, so T0 falls to the cap and T1 stands right behind the
    // pinned one.
    for (int i = 0; i < 6; ++i) {
        model.ShowToast(QStringLiteral("T%1").arg(i), {}, 0, 5);
    }
    ASSERT_TRUE(PumpUntil([&] { return model.Toasts().count() == 6; }));
    EXPECT_EQ(model.Toasts().At(0)->title(), QStringLiteral("Pinned"));
    EXPECT_EQ(model.Toasts().At(1)->title(), QStringLiteral("T1"));

    // The primary host with a tray hides on close; quitting happens once.
    EXPECT_TRUE(model.ShouldHideOnClose());
    QSignalSpy visibility(&model, &MainWindowViewModel::appVisibilityChanged);
    model.BeginQuit();
    model.BeginQuit();
    EXPECT_EQ(visibility.count(), 1);
    // While the window is exiting it must really close; hiding it instead would keep the
    // application running.
    EXPECT_FALSE(model.ShouldHideOnClose());
    // Shutdown is awaited here and finishes the quit that was begun above.
    Await(model.ShutdownAsync());
    EXPECT_EQ(model.AppVisibility(), HubAppVisibilityState::Exited);
}

// Records the thread and text of every SQL statement run on a connection opened while it is installed.
class StatementThreads {
public:
    // One traced statement: the thread that ran it and its SQL text, which is printed when the
    // thread is wrong.
    struct Statement {
        std::thread::id Thread;
        std::string Sql;
    };

    // The recorder is made current before the hook is registered, so the first traced connection
    // already finds it.
    StatementThreads() {
        std::lock_guard lock(Mutex());
        Current() = this;
        // SQLite calls Register for each connection opened from now on; connections that are
        // already open are not traced. The cast gives the function type that the SQLite interface
        // asks for.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Register));
    }
    ~StatementThreads() {
        // The hook goes first, so no further connection is traced. Connections still open keep
        // their trace callback, which is why the current pointer is cleared under the lock as
        // well.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Register));
        std::lock_guard lock(Mutex());
        Current() = nullptr;
    }

    // Returns a copy made under the lock, since other threads may still be adding statements while
    // the caller reads.
    std::vector<Statement> All() {
        std::lock_guard lock(Mutex());
        return m_statements;
    }

private:
    // Guards the current pointer and the statements. It is static because the SQLite callbacks are
    // static and belong to no object.
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // Returns a reference to the pointer, so the constructor and destructor can assign through it.
    // Callers must hold the mutex.
    static StatementThreads*& Current() {
        static StatementThreads* current = nullptr;
        return current;
    }
    // Runs while a connection is being opened. Any result other than SQLITE_OK would make that
    // opening fail.
    static int Register(sqlite3* db, const char**, const sqlite3_api_routines*) {
        // No context is passed along, so Trace looks up the recorder itself and never holds a
        // pointer to one that is gone.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
        return SQLITE_OK;
    }
    static int Trace(unsigned, void*, void* statement, void*) {
        // For a statement event the third argument is the prepared statement. Its text may be
        // null, in which case an empty string is stored below.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        std::lock_guard lock(Mutex());
        // Null once the recorder is destroyed; a connection that outlives it still calls this
        // function.
        if (Current() != nullptr) {
            Current()->m_statements.push_back({std::this_thread::get_id(), sql != nullptr ? sql : ""});
        }
        return 0;
    }

    // Written by whichever thread runs a statement, so it is touched only under the mutex.
    std::vector<Statement> m_statements;
};

// Start-up, the agreement, speed limits, the settings save, the last mode, a folder choice and sign-in and out all
// read and write the database; none of it may run on the UI thread (this test's thread).
TEST_F(AccountPageTest, DatabaseWorkNeverRunsOnTheUiThread) {
    // These two writes run on the test thread and therefore come before the recorder; recorded,
    // they would fail the check at the end.
    SaveFolderHistoryStore::AddMru("/data/a", Connection());
    LastModeStore::Save("Lobby", Connection());
    StatementThreads statements;

    // Uses CreateAsync as the application does, so that loading the stored values during creation
    // is covered too.
    auto model = Create(WithDatabase());
    Await(model->AuthInitialization().WaitAsync());
    // The default folder and "/data/a" make two entries, which shows that the history has been
    // read.
    ASSERT_TRUE(PumpUntil([&] { return model->settings()->waitingFolderOptions().size() == 2; }));
    Await(model->AcceptEulaAsync());
    ASSERT_EQ(model->State(), S::Lobby);

    model->settings()->SetEditSpeedLimits(true, QStringLiteral("3"), 0, false, {}, 0);
    // Awaiting each step keeps its database work between the recorder's start and the snapshot
    // below.
    EXPECT_TRUE(Await(model->settings()->SaveSpeedLimitsAsync()));
    Await(model->settings()->OpenSettingsAsync());
    model->settings()->SetFixedPortText(QStringLiteral("46000"));
    Await(model->settings()->SaveSettingsAsync());
    ASSERT_EQ(model->State(), S::Lobby);
    model->openHubCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return model->State() == S::Hub; }));
    model->closeHubCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return model->State() == S::Lobby; }));
    model->settings()->RecordFolderChoice("/data/b");
    // The third entry appears only after the choice has been handled, so its work is not missed by
    // the snapshot.
    ASSERT_TRUE(PumpUntil([&] { return model->settings()->waitingFolderOptions().size() == 3; }));

    Await(model->OpenAccountAsync());
    model->SetLoginEmail(QString::fromStdString(testing::kOwnerEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    ASSERT_TRUE(model->isLoggedIn());
    Await(model->OpenAccountAsync());
    Await(model->LogoutAsync());
    ASSERT_FALSE(model->isLoggedIn());

    // Taken before the final checks, whose own reads run on this thread and would otherwise count
    // as violations.
    const auto all = statements.All();
    // Guards against an empty pass: with no statements recorded, the loop below would check
    // nothing.
    EXPECT_GT(all.size(), 10u);  // the recorder saw the work
    const std::thread::id ui = std::this_thread::get_id();
    for (const auto& statement : all) {
        EXPECT_NE(statement.Thread, ui) << statement.Sql;
    }
    EXPECT_EQ(DataStore::Load(Connection()).PortV4, 46000);
    EXPECT_EQ(LastModeStore::Load(Connection()), "Lobby");
}

// Pickers and windows that answer as the test says and remember how they were asked.
class ScriptedDialogs final : public IDialogs {
public:
    // One request to a picker: its title and the folder it was told to open in.
    struct Pick {
        std::string Title;
        std::string Start;
    };
    std::vector<Pick> Picks;
    std::optional<std::string> NextFolder;  // none: the picker is cancelled
    // The view models the speed limit window was opened for, one entry for each opening.
    std::vector<QObject*> SpeedLimitWindows;
    std::vector<std::string> Messages;  // "title|text"

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        Messages.push_back(title + "|" + text);
        // None stands for a message box closed without choosing a button.
        co_return MessageBoxResult::None;
    }
    // Every confirmation is declined, so code that asks first does not go ahead.
    boost::asio::awaitable<bool> ConfirmAsync(std::string, std::string, MessageBoxIcon) override { co_return false; }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title,
                                                                      std::string rememberedFolder) override {
        // The request is recorded before the answer is given, so cancelled pickers appear in the
        // list as well.
        Picks.push_back({std::move(title), std::move(rememberedFolder)});
        co_return NextFolder;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject* viewModel) override {
        SpeedLimitWindows.push_back(viewModel);
        co_return;
    }
    std::vector<std::string> NextPaths;  // what the file and folder pickers answer
    // When set, the file and folder pickers fail instead of answering.
    bool PathsFail = false;
    boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title, std::string rememberedFolder,
                                                                    bool folders) override {
        // The suffix shows which kind of picker was asked for, since both come through this one
        // function.
        Picks.push_back({std::move(title) + (folders ? " [folders]" : " [files]"), std::move(rememberedFolder)});
        // Thrown inside the coroutine, so the caller meets it when awaiting the picker.
        if (PathsFail) throw IOException("the portal went away");
        co_return NextPaths;
    }
};

TEST_F(SettingsPageTest, BrowsingStagesThePickedPathsAndAFailedPickerChangesNothing) {
    // Declared before the model, which receives only a pointer to it.
    ScriptedDialogs dialogs;
    auto options = WithDatabase();
    options.Dialogs = &dialogs;
    auto model = Create(std::move(options));
    Await(model->AcceptEulaAsync());
    // Installed before browsing starts, so that the error messages of the failing pickers are
    // caught.
    testkit::LogCapture log;
    // Files: a folder and a file inside it collapse into the folder; a repeat is skipped.
    dialogs.NextPaths = {"/data/photos", "/data/photos/a.jpg", "/data/notes.txt"};
    Await(model->BrowseFilesAsync());
    dialogs.NextPaths = {"/data/notes.txt", "/data/music"};
    Await(model->BrowseFoldersAsync());
    // The first answer leaves two entries, as a.jpg lies inside the photos folder. The second adds
    // only the music folder, because notes.txt is already there.
    EXPECT_EQ(model->StagedItems(), (QStringList{"/data/photos", "/data/notes.txt", "/data/music"}));
    // Cancelled (nothing chosen) and failing pickers leave the list as it is; a failure is logged.
    dialogs.NextPaths.clear();
    Await(model->BrowseFilesAsync());
    dialogs.PathsFail = true;
    Await(model->BrowseFilesAsync());
    Await(model->BrowseFoldersAsync());
    // Three more calls, one cancelled and two failing, have not changed the count.
    EXPECT_EQ(model->StagedItems().size(), 3);
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[BrowseFiles] Failed to pick files"));
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[BrowseFolders] Failed to pick folders"));
    // An ASSERT, because the checks below index the first two entries.
    ASSERT_GE(dialogs.Picks.size(), 2u);
    EXPECT_EQ(dialogs.Picks[0].Title, "Select files to send [files]");
    EXPECT_EQ(dialogs.Picks[1].Title, "Select folders to send [folders]");
    // The first picker opens in the home folder, the next where the previous one chose.
    EXPECT_EQ(dialogs.Picks[0].Start, QDir::homePath().toStdString());
    // The start folder is the parent of what was picked before, not the picked folder itself.
    EXPECT_EQ(dialogs.Picks[1].Start, "/data");
}

TEST_F(MainWindowViewModelTest, AMissingQuicStackIsToldAndClosesTheWindow) {
    struct Case {
        const char* name;
        // What the support check reports: no value when QUIC works, otherwise the reason.
        std::optional<std::string> failure;
        std::vector<std::string> messages;
        int closes;
    };
    const Case cases[] = {
        {"working", std::nullopt, {}, 0},
        {"missing",
         "the QUIC crypto context could not be configured",
         {"Unsupported Feature|QUIC is not supported on this system.\nThe application will now close."},
         1},
    };
    for (const auto& c : cases) {
        auto model = std::make_unique<MainWindowViewModel>(Inert());
        ScriptedDialogs dialogs;
        int closes = 0;
        // Copied for the probe, so the callback does not depend on the loop's reference.
        const auto failure = c.failure;
        // The closing action and the probe are both passed in, so neither a real window nor the
        // installed QUIC library decides the result.
        Await(model->CheckQuicSupportAsync(dialogs, [&closes] { ++closes; }, [failure] { return failure; }));
        // The user sees a general text; the technical reason from the probe does not appear in it.
        EXPECT_EQ(dialogs.Messages, c.messages) << c.name;
        EXPECT_EQ(closes, c.closes) << c.name;
    }
}

TEST_F(SettingsPageTest, FolderPickersStartAtTheCurrentFolderAndACancelKeepsIt) {
    ScriptedDialogs dialogs;
    auto options = WithDatabase();
    options.Dialogs = &dialogs;
    auto model = Create(std::move(options));
    Await(model->AcceptEulaAsync());
    model->settings()->SetAutoAcceptReceiverPath(QStringLiteral("/data/in"));

    // An empty answer means the user cancelled, and the folder set before must stay.
    dialogs.NextFolder.reset();
    Await(model->settings()->SelectAutoAcceptFolderAsync());
    EXPECT_EQ(model->settings()->autoAcceptReceiverPath(), QStringLiteral("/data/in"));
    dialogs.NextFolder = "/data/chosen";
    Await(model->settings()->SelectAutoAcceptFolderAsync());
    EXPECT_EQ(model->settings()->autoAcceptReceiverPath(), QStringLiteral("/data/chosen"));

    model->settings()->SetWaitingSaveFolder(QStringLiteral("/data/wait"));
    dialogs.NextFolder = "/data/picked";
    Await(model->settings()->SelectWaitingFolderAsync());
    EXPECT_EQ(model->settings()->waitingSaveFolder(), QStringLiteral("/data/picked"));
    // The cancelled request counts too, which is why the waiting folder's picker is at index 2.
    ASSERT_EQ(dialogs.Picks.size(), 3u);
    EXPECT_EQ(dialogs.Picks[0].Title, "Select default save folder for auto-accept");
    EXPECT_EQ(dialogs.Picks[0].Start, "/data/in");
    EXPECT_EQ(dialogs.Picks[2].Title, "Select folder to save files");
    EXPECT_EQ(dialogs.Picks[2].Start, "/data/wait");
    // The waiting folder joins the history and the list, and stays chosen.
    ASSERT_TRUE(
        PumpUntil([&] { return model->settings()->waitingFolderOptions().contains(QStringLiteral("/data/picked")); }));
    // The newest folder stands first in the stored history.
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Connection()).front(), "/data/picked");
    // The rebuilt list may have moved the folder, so the selected index is followed back to its
    // path.
    EXPECT_EQ(model->settings()->waitingFolderOptions().at(model->settings()->selectedSaveFolderIndex()),
              QStringLiteral("/data/picked"));

    // The speed-limits window opens over the settings with the live limits copied into the edit fields.
    model->settings()->setProperty("editUploadLimitValueText", QStringLiteral("junk"));
    Await(model->settings()->OpenSpeedLimitsAsync());
    ASSERT_EQ(dialogs.SpeedLimitWindows.size(), 1u);
    EXPECT_EQ(dialogs.SpeedLimitWindows[0], model->settings());
    EXPECT_EQ(model->settings()->property("editUploadLimitValueText").toString(),
              model->settings()->uploadLimitValueText());
}

TEST_F(AccountPageTest, WorkspacePortResetStagesTheRefreshedDefaultOrSaysItIsUnavailable) {
    auto model = MakeSignedOut(WithDatabase());
    Await(model->OpenAccountAsync());
    model->SetLoginEmail(QString::fromStdString(testing::kOwnerEmail));
    model->SetLoginPassword(QStringLiteral("pw"));
    Await(model->LoginAsync());
    // Signing in brought a workspace with it; without one there would be no default to go back to.
    ASSERT_TRUE(model->settings()->hasPortWorkspace());
    Await(model->settings()->OpenSettingsAsync());
    model->settings()->SetFixedPortText(QStringLiteral("40000"));  // a local edit the reset replaces

    // The server's record changes after the sign-in. Only a reset that really refreshes can
    // therefore see 41000-41002.
    JsonValue record = JsonValue::parse(standin::DefaultAccountRecordJson());
    record["workspace"]["settings"]["forwarded_port_ranges"] = "41000-41002";
    Auth.Api->SetAccountRecord(testing::kOwnerEmail, record.dump());
    Await(model->settings()->ResetToWorkspacePortDefaultAsync());
    // Still only staged: the page shows the new ports, but they are not stored until the settings
    // are saved.
    EXPECT_EQ(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::ResetStaged);
    EXPECT_TRUE(model->settings()->useFixedPort());
    EXPECT_EQ(model->settings()->fixedPortText(), QStringLiteral("41000-41002"));
    Await(model->settings()->SaveSettingsAsync());
    ASSERT_EQ(model->State(), S::Lobby);
    const AppConfig saved = DataStore::Load(Connection());
    // The source now names the workspace and not a local override, although the ports went through
    // the same page.
    EXPECT_EQ(saved.ListenerPortPreferenceSource, PortPreferenceSource::WorkspaceDefault);
    EXPECT_EQ(saved.PortV4, 41000);

    // A failed refresh keeps the page as it was and says so.
    Await(model->settings()->OpenSettingsAsync());
    // A fresh local edit, which the failing reset must leave in place.
    model->settings()->SetFixedPortText(QStringLiteral("40500"));
    standin::EndpointFault fault;
    fault.Status = 500;
    Auth.Api->SetFault("account", fault);
    // Earlier steps may have left toasts, so the test waits for one more than before and reads the
    // last.
    const int toasts = model->Toasts().count();
    Await(model->settings()->ResetToWorkspacePortDefaultAsync());
    // The state stays Edited: a failed refresh neither stages the old default nor discards what
    // was typed.
    EXPECT_EQ(model->settings()->PortEditor().State(), WorkspacePortEditor::EditorState::Edited);
    EXPECT_EQ(model->settings()->fixedPortText(), QStringLiteral("40500"));
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() > toasts; }));
    const AppToast* last = model->Toasts().At(model->Toasts().count() - 1);
    EXPECT_EQ(last->title(), QStringLiteral("Workspace default unavailable"));
    EXPECT_EQ(last->kind(), 3);
}

TEST_F(MainWindowViewModelTest, WaitingChoicesFromARecordAndTheEffectiveWebhookSwitch) {
    auto model = MakeInLobby();
    ReconnectHistoryEntry entry;
    entry.AutoAccept = true;
    entry.SaveFolder = "/data/room";
    // Restoring a remembered room is not a choice by the user, so the changed mark stays off.
    model->settings()->RestoreWaitingPrefsFromRecord(entry);
    EXPECT_TRUE(model->settings()->waitingAutoAccept());
    EXPECT_EQ(model->settings()->waitingSaveFolder(), QStringLiteral("/data/room"));
    EXPECT_FALSE(model->settings()->WaitingChoicesChangedByUser());
    // A blank folder in the record counts as none, and the configured receiver path takes its
    // place.
    entry.SaveFolder = "  ";
    model->settings()->RestoreWaitingPrefsFromRecord(entry);
    EXPECT_EQ(model->settings()->waitingSaveFolder().toStdString(), model->Config().ReceiverPath);

    // Without a workspace webhook both switches read false and cannot be changed.
    model->settings()->SetEffectiveWaitingWebhookEnabled(false);
    // The attempt is ignored: the waiting switch itself stays on, while its effective value is off
    // because there is no address to call.
    EXPECT_TRUE(model->settings()->waitingWebhookEnabled());
    EXPECT_FALSE(model->settings()->effectiveWaitingWebhookEnabled());
    // Installed before the account changes, so that the change in availability has to be
    // announced.
    QSignalSpy effective(model->settings(), &SettingsViewModel::effectiveWebhookChanged);
    WorkspaceInfo workspace;
    workspace.Id = 4;
    workspace.Settings = WorkspaceSettings{};
    workspace.Settings->WebhookUrl = "https://hooks.studio.test/in";
    model->SetAccountRecord(AccountRecord{workspace, std::string("a@studio.test")});
    EXPECT_GE(effective.count(), 1);
    // Nothing was switched on here. The setting was on already, and the address that arrived with
    // the workspace makes it effective.
    EXPECT_TRUE(model->settings()->effectiveWaitingWebhookEnabled());
    EXPECT_TRUE(model->settings()->effectiveWebhookEnabled());
    // With an address present the same call now takes effect, and it counts as a choice by the
    // user.
    model->settings()->SetEffectiveWaitingWebhookEnabled(false);
    model->settings()->SetEffectiveWebhookEnabled(false);
    EXPECT_FALSE(model->settings()->waitingWebhookEnabled());
    EXPECT_FALSE(model->settings()->effectiveWebhookEnabled());
    EXPECT_TRUE(model->settings()->WaitingChoicesChangedByUser());
}

TEST_F(SettingsPageTest, ShouldHideOnCloseNeedsAVisiblePrimaryHostWithATray) {
    // One combination of the conditions for hiding, with the expected answer.
    struct Case {
        const char* Name;
        bool WithHost;
        HubHostElectionState Election;
        bool Tray;
        bool Hidden;
        bool Expected;
    };
    // The first row meets every condition and each later row breaks a single one, so a failure
    // points to the condition responsible.
    const Case cases[] = {
        {"primary with tray", true, HubHostElectionState::Primary, true, false, true},
        {"follower", true, HubHostElectionState::Follower, true, false, false},
        {"electing", true, HubHostElectionState::Electing, true, false, false},
        {"no hub host", false, HubHostElectionState::Primary, true, false, false},
        {"no tray", true, HubHostElectionState::Primary, false, false, false},
        {"hidden in tray", true, HubHostElectionState::Primary, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeHubRuntime runtime;
        // Set before the model is built, so that the host starts out with this role.
        runtime.Election = c.Election;
        auto options = WithDatabase();  // the hub host exists only with services on
        if (c.WithHost) {
            options.CreateHubHost = [&runtime] { return std::make_unique<FakeHubHost>(runtime); };
        }
        MainWindowViewModel model(std::move(options));
        // Replaced after construction; the model asks through it when the decision is made.
        model.IsTrayAvailable = [&] { return c.Tray; };
        if (c.Hidden) {
            model.HideToTray();
        }
        EXPECT_EQ(model.ShouldHideOnClose(), c.Expected);
        model.Dispose();
        // Even the row that hides must stop doing so after Dispose, or an exited window would be
        // kept in the tray.
        EXPECT_FALSE(model.ShouldHideOnClose());  // exited
    }
}


// The hub page reads the model's settings and account through its providers, always the current values.
TEST_F(MainWindowViewModelTest, HubPageProvidersFollowTheSettingsAndTheAccount) {
    auto model = MakeInLobby();
    // The reference is taken once, before the account changes. The later calls through it must
    // still give the new values.
    const HubViewModel::Providers& provided = model->Hub().Provided();
    // Calling an empty std::function throws, so all of them are checked before use.
    ASSERT_TRUE(provided.GlobalWebhookDefault && provided.IsSignedIn && provided.WebhooksAvailable &&
                provided.WorkspaceBlockList && provided.CurrentAccountRecord);
    EXPECT_TRUE(provided.GlobalWebhookDefault());  // unset: on
    EXPECT_FALSE(provided.IsSignedIn());
    EXPECT_FALSE(provided.WebhooksAvailable());
    EXPECT_TRUE(provided.WorkspaceBlockList().empty());

    WorkspaceInfo workspace;
    workspace.Id = 5;
    // Stored with spaces at both ends, which the branding has to trim.
    workspace.PublicName = " Studio Five ";
    workspace.Settings = WorkspaceSettings{};
    workspace.Settings->WebhookUrl = "https://hooks.studio.test/in";
    workspace.Settings->BlockList = std::vector<std::string>{".exe", ".bat"};
    const AccountRecord record{workspace, std::string("five@studio.test")};
    model->SetAccountRecord(record);
    // The default is the stored document's switch: an unsaved change on the page does not move it.
    model->settings()->SetEffectiveWebhookEnabled(false);
    EXPECT_TRUE(provided.GlobalWebhookDefault());
    EXPECT_TRUE(provided.IsSignedIn());
    EXPECT_TRUE(provided.WebhooksAvailable());
    EXPECT_EQ(provided.WorkspaceBlockList(), (std::vector<std::string>{".exe", ".bat"}));
    EXPECT_EQ(provided.CurrentAccountRecord(), record);
    EXPECT_EQ(model->WorkspaceBranding().LocalWorkspaceName, std::optional<std::string>("Studio Five"));
    // The own workspace alone is not enough: the information about workspaces is shown once there
    // is a peer.
    EXPECT_FALSE(model->WorkspaceBranding().ShowWorkspaceInfo());  // no peer
}

// The branding follows the room's peer: another workspace shows its name and the external badge, the own
// workspace (by id) shows neither, and leaving the peer shows the own workspace alone again.
TEST_F(MainWindowViewModelTest, WorkspaceBrandingShowsTheConnectedPeersWorkspace) {
    auto model = MakeInLobby();
    WorkspaceInfo workspace;
    workspace.Id = 5;
    workspace.PublicName = "Studio Five";
    model->SetAccountRecord(AccountRecord{workspace, std::string("five@studio.test")});

    PeerInfo other;
    other.remote_email = "mira@harbour.test";
    other.workspace_name = " Harbour Print ";
    other.logo_url = "https://harbour.test/logo.png";
    // Differs from the own id 5, which makes the peer external.
    other.remote_workspace_id = 9;
    // The peer is shared as an immutable object, so a change means setting a new one, not editing
    // this one.
    model->room()->SetCurrentPeerInfo(std::make_shared<const PeerInfo>(other));
    PeerBranding branding = model->WorkspaceBranding();
    EXPECT_TRUE(branding.ShowWorkspaceInfo());
    EXPECT_EQ(branding.RemoteWorkspaceName, std::optional<std::string>("Harbour Print"));
    EXPECT_EQ(branding.RemoteLogoUrl, std::optional<std::string>("https://harbour.test/logo.png"));
    EXPECT_TRUE(branding.ShowExternalBadge());
    EXPECT_TRUE(branding.ShowRemoteWorkspaceName());

    PeerInfo colleague;
    colleague.workspace_name = "Studio Five";
    // The ids decide, so this peer counts as a colleague even though no logo or email is given.
    colleague.remote_workspace_id = 5;
    model->room()->SetCurrentPeerInfo(std::make_shared<const PeerInfo>(colleague));
    branding = model->WorkspaceBranding();
    EXPECT_TRUE(branding.IsSameWorkspace);
    EXPECT_FALSE(branding.ShowExternalBadge());
    EXPECT_FALSE(branding.ShowRemoteWorkspaceName());

    model->room()->SetCurrentPeerInfo(nullptr);
    // After the peer has left, the result equals one computed from the account record alone, so
    // nothing of the earlier peers remains.
    EXPECT_EQ(model->WorkspaceBranding(), PeerBranding::From(model->CurrentAccountRecord(), std::nullopt));
}

// The upload picker works on the model's own staged list: the model's changes reach it, its commands change the
// model's list, and it is locked while a transfer runs.
TEST_F(MainWindowViewModelTest, UploadPickerSharesTheStagedItems) {
    auto model = MakeInLobby();
    UploadPickerViewModel& picker = model->UploadPicker();
    // Comparing the pointers proves that there is one shared list and not two that are kept in
    // step.
    EXPECT_EQ(picker.items(), model->stagedItems());
    EXPECT_TRUE(picker.isEmpty());
    CommandBase* createAndSend = model->createRoomAndSendFilesCommand();
    // With nothing staged there is nothing to send, so the command starts out disabled.
    EXPECT_FALSE(createAndSend->canExecute());

    QSignalSpy staged(model.get(), &MainWindowViewModel::stagedItemsChanged);
    QSignalSpy canSend(model.get(), &MainWindowViewModel::canSendChanged);
    QSignalSpy canRun(createAndSend, &CommandBase::canExecuteChanged);
    QSignalSpy hasItems(&picker, &UploadPickerViewModel::hasItemsChanged);
    const QStringList paths{"/data/a.txt", "/data/photos", "/data/b.txt"};
    model->SetStagedItems(paths);
    EXPECT_EQ(model->StagedItems(), paths);
    EXPECT_TRUE(picker.hasItems());
    EXPECT_TRUE(createAndSend->canExecute());
    // Each signal must come at least once. The exact number is left open, since one change may
    // notify more than once.
    for (QSignalSpy* spy : {&staged, &canSend, &canRun, &hasItems}) {
        EXPECT_GE(spy->count(), 1);
    }
    ASSERT_EQ(model->StagedItemsModel().count(), 3);
    EXPECT_EQ(model->StagedItemsModel().At(1)->path(), QStringLiteral("/data/photos"));

    // Removing through the picker: one path, by exact text; an unknown or empty path changes nothing.
    picker.removeItemCommand()->execute(QStringLiteral("/data/photos"));
    picker.removeItemCommand()->execute(QStringLiteral("/data/PHOTOS"));
    picker.removeItemCommand()->execute(QString());
    EXPECT_EQ(model->StagedItems(), (QStringList{"/data/a.txt", "/data/b.txt"}));

    // Negotiation already locks the list, before any data flows; cancelling unlocks it again.
    Drive(*model, S::InRoom_Negotiating);
    EXPECT_FALSE(picker.canEdit());
    ASSERT_TRUE(model->TryFire(T::Cancel));
    EXPECT_TRUE(picker.canEdit());

    // Forgets the earlier signals, so the next count proves that clearing the list disabled the
    // command.
    canRun.clear();
    picker.clearCommand()->execute();
    EXPECT_TRUE(model->StagedItems().isEmpty());
    EXPECT_TRUE(picker.isEmpty());
    EXPECT_FALSE(createAndSend->canExecute());
    EXPECT_GE(canRun.count(), 1);
    EXPECT_EQ(model->clearStagedItemsCommand(), model->clearStagedItemsCommand());
}

TEST_F(SettingsPageTest, TheHubPageOpensAnEditorOnTheWindowsDatabaseAndCopiesThroughItsClipboard) {
    // The project is written straight to the database before the model exists, so the hub page can
    // only know it by reading that database.
    const HubProject project = Await(HubProjectRepository(Connection())
                                         .CreateAsync("Launch", HubProjectStatus::Active, HubCode::NewServerCode()));
    auto model = MakeWithDatabase();
    std::vector<QString> copied;
    // Replaces the system clipboard. Returning true reports a successful copy.
    model->WriteClipboard = [&copied](const QString& text) {
        copied.push_back(text);
        return true;
    };
    HubViewModel& hub = model->Hub();
    Await(hub.RefreshAsync());
    // No project is selected by hand: after the refresh the editor is already open on the only one
    // there is.
    ASSERT_NE(hub.Editor(), nullptr);
    EXPECT_EQ(hub.Editor()->Project().ProjectId, project.ProjectId);
    Await(hub.CopySelectedProjectIdAsync());
    ASSERT_EQ(copied.size(), 1u);
    // The copied text is the display form of the id, not necessarily the raw stored one.
    EXPECT_EQ(copied[0], hub.SelectedProject()->ProjectIdDisplay());
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() > 0; }));
}

TEST_F(SettingsPageTest, HubHostingIsWiredToTheHubPageAndCountsHostedMembers) {
    FakeHubRuntime runtime;
    // Filled in when the model asks for its host and owned by the model from then on.
    FakeHubHost* host = nullptr;
    auto options = WithDatabase();
    options.CreateHubHost = [&] {
        auto made = std::make_unique<FakeHubHost>(runtime);
        host = made.get();
        return made;
    };
    // The last number is the count of members: 2 and 3 give the 5 hosted clients checked below.
    runtime.Projects = {{"p1", "One", 2}, {"p2", "Two", 3}};
    auto model = Create(std::move(options));
    ASSERT_NE(host, nullptr);
    HubViewModel& hub = model->Hub();
    EXPECT_EQ(hub.BoundRuntime(), &runtime);
    ASSERT_TRUE(hub.CreateVisitorSession);
    EXPECT_NE(hub.CreateVisitorSession(), nullptr);
    EXPECT_EQ(host->VisitorSessions, 1);

    // Drops the calls from start-up, so that the exact list below holds only what the hub page
    // triggers.
    runtime.Calls.clear();
    // This call gives nothing to await, so its arrival in the runtime is waited for further down.
    hub.ProjectChanged("p1", 7);
    runtime.Availability = HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::Stopped, std::nullopt);
    // Availability is set to a failure first, so a matching result shows that the runtime's answer
    // is passed back unchanged.
    EXPECT_EQ(Await(hub.EnsureProjectOnline("p2", 8)), runtime.Availability);
    // The guest's address reaches the runtime trimmed and in lower case.
    Await(hub.MemberRemoved("p1", 9, "  Guest@Client.TEST "));
    ASSERT_TRUE(PumpUntil([&] { return runtime.Calls.size() == 3; }));
    EXPECT_EQ(runtime.Calls, (std::vector<std::string>{"changed p1 7 project_changed", "online p2 8",
                                                       "removed p1 9 guest@client.test"}));
    hub.ShowToast("Hub", "Saved.", 1, 5);
    ASSERT_TRUE(PumpUntil([&] { return model->Toasts().count() > 0; }));

    EXPECT_EQ(model->hostedHubCount(), 2);
    EXPECT_EQ(model->hostedClientCount(), 5);
    const QVariantList projects = model->hostedHubProjects();
    ASSERT_EQ(projects.size(), 2);
    EXPECT_EQ(projects[1].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Two"));

    // Without a hub host there is nothing hosted.
    auto inert = MakeInLobby();
    EXPECT_EQ(inert->hostedClientCount(), 0);
    EXPECT_TRUE(inert->hostedHubProjects().isEmpty());
    EXPECT_EQ(inert->PendingTransferStore(), nullptr);
    EXPECT_NE(model->PendingTransferStore(), nullptr);
    EXPECT_NE(model->ReconnectHistoryStore(), nullptr);
}

// A hub page whose member transfer direction the test sets.
class BusyHub final : public HubViewModel {
public:
    // What the override below reports; empty while no member transfer runs.
    std::optional<HubTransferDirection> Direction;
    std::optional<HubTransferDirection> ClientTransferWakeDirection() const override { return Direction; }
    void Set(std::optional<HubTransferDirection> direction) {
        // The direction is stored before the signal goes out, because listeners ask for it while
        // handling the signal.
        Direction = direction;
        emit clientTransferWakeDirectionChanged();
    }
};

TEST_F(MainWindowViewModelTest, HubMemberTransfersKeepTheComputerAwakeUntilTheWindowHasExited) {
    auto wake = std::make_shared<WakeLockCoordinator>();
    // Handed to the model through the options; the test keeps the pointer to change the direction
    // later.
    auto* hub = new BusyHub;
    auto options = Inert();
    options.WakeLock = wake;
    options.Hub = hub;
    auto model = MakeInLobby(std::move(options));
    hub->Set(HubTransferDirection::Download);
    EXPECT_EQ(wake->Tooltip(), "Preventing device sleep: Hub download");
    // A change of direction replaces the text of the requirement, with no release in between
    // needed.
    hub->Set(HubTransferDirection::Upload);
    EXPECT_EQ(wake->Tooltip(), "Preventing device sleep: Hub upload");
    hub->Set(std::nullopt);
    EXPECT_EQ(wake->Tooltip(), kNothingHeld);
    // Both steps are needed to reach the exited state, after which hub signals must no longer take
    // the wake lock.
    model->BeginQuit();
    model->CompleteQuit();
    hub->Set(HubTransferDirection::Download);  // ignored once exited
    EXPECT_EQ(wake->Tooltip(), kNothingHeld);
}

}  // namespace
}  // namespace brevantix::main_window_view_model_test
