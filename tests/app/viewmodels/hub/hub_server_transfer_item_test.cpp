// One owner-side transfer row of the server monitor: texts, button states, byte sizes and notifications.
#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_server_transfer_item_test {
namespace {

using State = HubTransferItemState;

// Every call draws new project and transfer ids, so two results are never equal; a test that needs
// equal infos copies one. The byte counts give round figures: 512 of 2048 bytes is 25%.
HubServerTransferInfo RowInfo(State state, HubTransferDirection direction = HubTransferDirection::Download) {
    HubServerTransferInfo info;
    info.ProjectId = Guid::NewGuid();
    info.TransferId = Guid::NewGuid();
    info.ProjectName = "Films";
    info.ClientName = "ada@example.com";
    info.Direction = direction;
    info.State = state;
    info.TotalBytes = 2048;
    info.BytesTransferred = 512;
    return info;
}

// The UI locale is static on ViewModelBase and outlives a test, so the fixture pins it to the C
// locale and restores it in the destructor. That lets one test switch to German without changing
// the decimal sign for those that follow.
class ServerRowTest : public testkit::UiTest {
protected:
    // The old locale is read in the initializer list, before the body replaces it. With the two
    // steps swapped, the destructor would restore the C locale instead of the caller's.
    ServerRowTest() : m_saved(ViewModelBase::UiLocale()) { ViewModelBase::SetUiLocale(QLocale::c()); }
    ~ServerRowTest() override { ViewModelBase::SetUiLocale(m_saved); }

    // Builds a row whose commands only record their kind. The handler is a coroutine, so its body
    // runs once the executor gets to it and a test has to pump before reading m_sent. It captures
    // the fixture, so a row must not outlive its test.
    std::unique_ptr<HubServerTransferItemViewModel> Row(HubServerTransferInfo info) {
        auto handler = [this](QPointer<HubServerTransferItemViewModel>,
                              HubServerCommandKind kind) -> boost::asio::awaitable<void> {
            m_sent.push_back(kind);
            co_return;
        };
        return std::make_unique<HubServerTransferItemViewModel>(std::move(info), handler, Executor());
    }

    std::vector<HubServerCommandKind> m_sent;

private:
    QLocale m_saved;
};

// Every case sets all the inputs the text depends on, so that a higher rule has something to win
// against. Paused with AwaitingConfirmation, for example, could read "Paused by project owner" but
// must give the approval text.
TEST_F(ServerRowTest, StateTextTakesTheApprovalCheckFirstThenStorageThenTheState) {
    struct Case {
        const char* Name;
        State St;
        ReceiveApprovalState Approval;
        TransferStorageState Storage;
        PauseInitiator Pause;
        HubTransferDirection Direction;
        bool Connected;
        std::string Expected;
    };
    using A = ReceiveApprovalState;
    using S = TransferStorageState;
    using P = PauseInitiator;
    using D = HubTransferDirection;
    // A storage wait replaces the text of a transferring row but not of a paused one:
    // WaitingForBoth on a row paused by Remote still reads "Paused by client". Approval Ready
    // counts as settled and lets the state text through. On this owner side Local is the project
    // owner and Remote the client.
    const std::vector<Case> cases = {
        {"approval over storage", State::Transferring, A::Inspecting, S::WaitingForLocal, P::None, D::Download, true,
         "Checking destination..."},
        {"approval over a pause", State::Paused, A::AwaitingConfirmation, S::Available, P::Local, D::Download, true,
         "Checking destination..."},
        {"storage over the state", State::Transferring, A::None, S::WaitingForPeer, P::None, D::Download, true,
         "Your peer is waiting for their external storage to reconnect..."},
        {"paused keeps its text without storage", State::Paused, A::None, S::WaitingForBoth, P::Remote, D::Download,
         true, "Paused by client"},
        {"paused by the owner", State::Paused, A::None, S::Available, P::Local, D::Upload, true,
         "Paused by project owner"},
        {"paused by both", State::Paused, A::None, S::Available, P::Both, D::Upload, true,
         "Paused by project owner and client"},
        {"sending", State::Transferring, A::None, S::Available, P::None, D::Download, true, "Sending to client…"},
        {"receiving", State::Transferring, A::Ready, S::Available, P::None, D::Upload, true, "Receiving from client…"},
        {"gathering", State::Gathering, A::None, S::Available, P::None, D::Download, true, "Gathering files…"},
        {"pre-check", State::PreChecking, A::None, S::Available, P::None, D::Upload, true,
         "Waiting for webhook approval…"},
        {"post-processing", State::PostProcessing, A::None, S::Available, P::None, D::Upload, true,
         "Waiting for post-transfer webhook…"},
        {"deferring", State::Deferring, A::None, S::Available, P::None, D::Upload, true, "Saving transfer for later…"},
        {"waiting online", State::ReadyToResume, A::None, S::Available, P::None, D::Upload, true,
         "Waiting for client to resume"},
        {"waiting offline", State::ReadyToResume, A::None, S::Available, P::None, D::Upload, false,
         "Waiting for client to resume · Offline"},
        {"another state by name", State::Cancelling, A::None, S::Available, P::None, D::Upload, false, "Cancelling"},
    };
    for (const Case& c : cases) {
        HubServerTransferInfo info = RowInfo(c.St, c.Direction);
        info.ReceiveApprovalState = c.Approval;
        info.StorageState = c.Storage;
        info.PauseInitiator = c.Pause;
        // The connection only matters to a row waiting to be resumed, which gains "· Offline". The
        // Cancelling case is disconnected too and keeps its plain name.
        info.ClientConnected = c.Connected;
        EXPECT_EQ(Row(info)->StateText(), c.Expected) << c.Name;
    }
    // A failed row shows its DisplayMessage as the state text, so it stands outside the table,
    // which sets no message.
    HubServerTransferInfo failed = RowInfo(State::Failed);
    failed.DisplayMessage = "Disk full";
    EXPECT_EQ(Row(failed)->StateText(), "Disk full");
}

// Checks the three flags, their commands and the primary button against one table, so a flag and
// the command behind it cannot drift apart.
TEST_F(ServerRowTest, ButtonsFollowStateApprovalAndWhoPaused) {
    struct Case {
        State St;
        ReceiveApprovalState Approval;
        PauseInitiator Pause;
        // Pause_ carries the underscore because Pause already names the initiator in this struct.
        bool Pause_, Resume, Cancel;
    };
    using A = ReceiveApprovalState;
    using P = PauseInitiator;
    // Pause needs a transferring row with no approval check open. Resume needs a pause the owner
    // takes part in, Local or Both, since a pause by the client alone is the client's to lift.
    // Cancel is off while finalizing, unless the row still awaits confirmation.
    const std::vector<Case> cases = {
        {State::Transferring, A::None, P::None, true, false, true},
        {State::Transferring, A::Inspecting, P::None, false, false, true},
        {State::Paused, A::None, P::Local, false, true, true},
        {State::Paused, A::None, P::Both, false, true, true},
        {State::Paused, A::None, P::Remote, false, false, true},
        {State::Gathering, A::None, P::None, false, false, true},
        {State::Preparing, A::None, P::None, false, false, true},
        {State::Finalizing, A::None, P::None, false, false, false},
        {State::Finalizing, A::AwaitingConfirmation, P::None, false, false, true},
        {State::ReadyToResume, A::None, P::None, false, false, false},
        {State::Queued, A::Ready, P::None, false, false, false},
    };
    for (const Case& c : cases) {
        HubServerTransferInfo info = RowInfo(c.St);
        info.ReceiveApprovalState = c.Approval;
        info.PauseInitiator = c.Pause;
        const auto row = Row(info);
        // Names a failing case by its inputs, the state by name and the two others as enum
        // numbers, because the table has no name column.
        const std::string name = std::string(EnumName(c.St)) + "/" + std::to_string(static_cast<int>(c.Approval)) +
                                 "/" + std::to_string(static_cast<int>(c.Pause));
        EXPECT_EQ(row->CanPause(), c.Pause_) << name;
        EXPECT_EQ(row->CanResume(), c.Resume) << name;
        EXPECT_EQ(row->CanCancel(), c.Cancel) << name;
        EXPECT_EQ(row->ShowPrimary(), c.Pause_ || c.Resume) << name;
        EXPECT_EQ(row->PauseCommand()->canExecute(), c.Pause_) << name;
        EXPECT_EQ(row->ResumeCommand()->canExecute(), c.Resume) << name;
        EXPECT_EQ(row->CancelCommand()->canExecute(), c.Cancel) << name;
        // Removal has no column of its own: of the states listed, only ReadyToResume allows it,
        // the one where nothing runs.
        EXPECT_EQ(row->RemoveCommand()->canExecute(), c.St == State::ReadyToResume) << name;
        // The primary button holds a single command and falls back to Pause when neither can run.
        // A row paused by Remote therefore reports the pause command and "Pause", while
        // ShowPrimary is false.
        EXPECT_EQ(row->PrimaryAction(), c.Resume ? row->ResumeCommand() : row->PauseCommand()) << name;
        EXPECT_EQ(row->PrimaryLabel(), c.Resume ? "Resume" : "Pause") << name;
    }
}

// Cancelling a live transfer sends Defer, so on the owner's side too it is saved for later and not
// thrown away.
TEST_F(ServerRowTest, CommandsHandTheirKindToTheMonitorAndCancelDefers) {
    const auto live = Row(RowInfo(State::Transferring));
    live->PauseCommand()->execute();
    live->CancelCommand()->execute();
    HubServerTransferInfo paused = RowInfo(State::Paused);
    // Without the owner as initiator the resume command could refuse to run and the expected list
    // would be one short.
    paused.PauseInitiator = PauseInitiator::Local;
    const auto held = Row(paused);
    held->ResumeCommand()->execute();
    const auto saved = Row(RowInfo(State::ReadyToResume, HubTransferDirection::Upload));
    saved->RemoveCommand()->execute();
    saved->PauseCommand()->execute();  // refused: not transferring
    // The handlers run on the executor after execute() has returned, hence the wait. Four of the
    // five calls count, as the last one is refused.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_sent.size() == 4; }));
    EXPECT_EQ(m_sent,
              (std::vector<HubServerCommandKind>{HubServerCommandKind::Pause, HubServerCommandKind::Defer,
                                                 HubServerCommandKind::Resume, HubServerCommandKind::RemovePending}));
}

// Whole values drop the decimal, giving "1 MB" and not "1.0 MB", while 1536 / 1024 gives "1.5 KB".
// Negative, infinite and NaN input all read "0 B".
TEST_F(ServerRowTest, FormatBytesUsesOneDecimalInEveryUnitAndStopsAtTerabytes) {
    // 1024^5 bytes is one step past the largest unit, so the number grows instead of the unit:
    // 1024 TB.
    const double tb5 = std::pow(1024.0, 5);
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(-5), "0 B");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(1023), "1023 B");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(1536), "1.5 KB");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(1024 * 1024), "1 MB");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(tb5), "1024 TB");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(std::numeric_limits<double>::infinity()), "0 B");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(std::nan("")), "0 B");
    // German swaps the decimal sign to a comma. It would also group thousands with a dot, so "1023
    // B" and "1024 TB" prove that grouping is left out.
    ViewModelBase::SetUiLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(-5), "0 B");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(1023), "1023 B");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(1536), "1,5 KB");
    EXPECT_EQ(HubServerTransferItemViewModel::FormatBytes(tb5), "1024 TB");
}

TEST_F(ServerRowTest, ProgressSpeedAndTimeLeftShowOnlyWhileTheyMeanSomething) {
    HubServerTransferInfo empty = RowInfo(State::Transferring);
    // With no total there is nothing to divide by: the percentage has to be 0 and the bar hidden.
    // The blank summary set next counts as missing and is replaced by the file count.
    empty.TotalBytes = 0;
    empty.Summary = " ";
    empty.FileCount = 12;
    const auto none = Row(empty);
    EXPECT_EQ(none->ProgressPercent(), 0);
    EXPECT_EQ(none->ProgressText(), "0.0%");
    EXPECT_FALSE(none->ShowProgress());
    EXPECT_EQ(none->Summary(), "12 items");

    HubServerTransferInfo moving = RowInfo(State::Transferring);
    // 1536 bytes per second formats like a size plus "/s", and 65 seconds splits into 1m 5s.
    moving.SpeedBytesPerSecond = 1536;
    moving.RemainingSeconds = 65;
    moving.VirtualPath = "/Films/a.mov";
    const auto row = Row(moving);
    EXPECT_EQ(row->ProgressText(), "25.0%");
    EXPECT_EQ(row->BytesText(), "512 B of 2 KB");
    EXPECT_EQ(row->SpeedText(), "1.5 KB/s");
    EXPECT_EQ(row->EtaText(), "1m 5s");
    EXPECT_TRUE(row->ShowProgress());
    EXPECT_TRUE(row->HasVirtualPath());
    EXPECT_EQ(row->ContextText(), "Films · To client: ada@example.com");
    EXPECT_EQ(row->DirectionLabel(), "Outgoing");

    // A negative, infinite or NaN estimate means the time left is unknown, and the text is empty
    // instead of a nonsense duration.
    for (double remaining : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        moving.RemainingSeconds = remaining;
        EXPECT_EQ(Row(moving)->EtaText(), "") << remaining;
    }
    // Puts back a usable estimate after the loop left NaN behind. Otherwise the empty time below
    // would not show that the storage wait caused it.
    moving.RemainingSeconds = 65;
    moving.StorageState = TransferStorageState::WaitingForLocal;
    const auto stalled = Row(moving);
    EXPECT_EQ(stalled->SpeedText(), "");
    EXPECT_EQ(stalled->EtaText(), "");

    HubServerTransferInfo over = RowInfo(State::Paused);
    // 5000 of 2048 bytes would be about 244%, so the percentage is capped at 100.
    over.BytesTransferred = 5000;
    EXPECT_EQ(Row(over)->ProgressPercent(), 100);

    HubServerTransferInfo saved = RowInfo(State::ReadyToResume, HubTransferDirection::Upload);
    // On a saved row the message becomes the stop detail, apart from the state text.
    saved.DisplayMessage = "The client disconnected.";
    const auto stopped = Row(saved);
    EXPECT_TRUE(stopped->HasStopDetail());
    EXPECT_EQ(stopped->StopDetail(), "The client disconnected.");
    EXPECT_EQ(stopped->DirectionText(), "From client");
}

// Bindings are refreshed through these notifications. An equal info must stay silent to avoid
// needless redraws, and a changed one has to announce whatever could depend on it.
TEST_F(ServerRowTest, AnEqualInfoRaisesNothingAndAChangeRaisesEveryDerivedPropertyInOrder) {
    HubServerTransferInfo info = RowInfo(State::Transferring);
    const auto row = Row(info);
    std::vector<std::string> raised;
    int commandChanges = 0;
    QObject::connect(row.get(), &ViewModelBase::propertyChanged,
                     [&](const QByteArray& name) { raised.push_back(name.toStdString()); });
    // Command changes go into the same list as property names, so the comparison below also fixes
    // where the command falls among them.
    QObject::connect(row->PauseCommand(), &CommandBase::canExecuteChanged, [&] {
        ++commandChanges;
        raised.push_back("pauseCommand");
    });

    HubServerTransferInfo same = info;
    // Equality has to look at the nodes themselves: comparing the shared pointers would call this
    // copy a change and raise everything.
    same.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(*info.Nodes);  // a copy, not the same list
    row->SetInfo(same);
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(commandChanges, 0);

    info.State = State::Paused;
    row->SetInfo(info);
    // Only the state changed, yet the full set is raised, even summary and virtualPath, so SetInfo
    // does not work out which properties are affected. The pause command follows the derived
    // properties, and "info" comes last.
    const std::vector<std::string> expected = {"clientText",     "directionText",
                                               "summary",        "virtualPath",
                                               "hasVirtualPath", "progressPercent",
                                               "bytesText",      "progressText",
                                               "speedText",      "etaText",
                                               "stateText",      "isPending",
                                               "showProgress",   "showWait",
                                               "canPause",       "canResume",
                                               "canCancel",      "stopDetail",
                                               "hasStopDetail",  "directionLabel",
                                               "contextText",    "primaryLabel",
                                               "primaryAction",  "showPrimary",
                                               "pauseCommand",   "info"};
    EXPECT_EQ(raised, expected);
    EXPECT_FALSE(row->PauseCommand()->canExecute());
}

}  // namespace
}  // namespace brevantix::hub_server_transfer_item_test
