// The pending-transfer list of the main window model over a real database: the rows and their summaries, removal
// with its confirmation and its guarded deletion of staging folders, sending a pending send again, deferring and
// the filtered view of the send rows.
#include <QSignalSpy>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/task.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "tests/app/viewmodels/two_models_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::main_window_pending_test {
namespace {

using S = AppState;
using testkit::kLong;
using testkit::PumpUntil;
namespace fs = std::filesystem;

// Answers the removal question as the test says; with Hold the answer waits until Release.
class ConfirmDialogs final : public IDialogs {
public:
    std::vector<std::string> Asked;  // "title|text"
    // The reply given at once when Hold is off. It is read at the time of the question, so a test
    // can change it between two removals.
    bool Answer = false;
    bool Hold = false;

    // Completes the gate for a waiting question. A gate can be set once, so a later question under
    // Hold would get this same answer without waiting.
    void Release(bool answer) { m_gate.TrySetResult(answer); }

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        // The calls that this list doesn't need return a neutral result at once, so an unexpected
        // one doesn't leave a test hanging.
        co_return MessageBoxResult::None;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon) override {
        // Noted before any waiting, which lets a test see that the question is open while its
        // answer is still held back.
        Asked.push_back(title + "|" + text);
        if (Hold) {
            // The task is held in a local of the coroutine so that it lives as long as the wait on
            // it.
            const Task<bool> answered = m_gate.GetTask();
            co_return co_await answered.WaitAsync();
        }
        co_return Answer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }

private:
    TaskCompletionSource<bool> m_gate;
};

// Title and text joined by a bar, the form in which ConfirmDialogs notes a question.
constexpr const char* kQuestion =
    "Delete Staged Transfer?|Are you sure you want to permanently delete these received files?";

// One model over a real database, plus a second store on the same file. Tests save sessions
// through the store, call Load to bring them into the model, and check the files and the database
// apart from the rows.
class PendingTransfersTest : public testkit::TwoModelsTest {
protected:
    PendingTransfersTest() {
        auto options = OptionsFor(m_a, "tok-a", "a");
        options.Dialogs = &m_dialogs;
        // Stretches the unit of the toast timers to an hour, so no toast times out while a test is
        // looking.
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        Make(m_a, std::move(options));
        m_store = std::make_unique<TransferSessionManager>(m_a.Database);
    }
    // The models go before the dialogs they were given.
    ~PendingTransfersTest() override {
        // The derived members, m_dialogs among them, are destroyed before the base fixture that
        // holds the models. Without this loop a model would keep a pointer to dialogs already
        // gone. The second side has no model in most tests, hence the null check.
        for (Side* side : {&m_a, &m_b}) {
            if (side->Model) {
                // Awaited before the reset, so the network work of the model has ended by the time
                // the model is destroyed.
                Await(side->Model->CleanupNetworkResourcesAsync());
                side->Model.reset();
            }
        }
    }

    MainWindowViewModel& Model() { return *m_a.Model; }

    // Writes to the database alone; the row appears after the next Load. The timestamp is the same
    // for all sends, so a test can't rely on it for their order.
    void SaveSend(const std::string& id, std::vector<std::string> paths, std::int64_t bytes = 2048) {
        PendingSendTransfer send;
        send.BatchId = id;
        send.TotalBytes = bytes;
        send.Paths = std::move(paths);
        send.Timestamp = "2026-12-17 10:00:00";
        testkit::RunAwaitable(m_pool.GetExecutor(), m_store->SaveSendSessionAsync(send), kLong);
    }
    // Takes the staging folder before the save folder, the opposite of the order in which
    // StagedReceive returns them.
    void SaveReceive(const std::string& id, const fs::path& staging, const fs::path& saveFolder, int files = 1) {
        PendingReceiveTransfer receive;
        receive.BatchId = id;
        receive.StagingFolderPath = staging.string();
        receive.SaveFolder = saveFolder.string();
        receive.TotalBytes = 1536;
        receive.FileCount = files;
        receive.Timestamp = "2026-12-17 11:00:00";
        testkit::RunAwaitable(m_pool.GetExecutor(), m_store->SaveReceiveSessionAsync(receive), kLong);
    }
    // Asks the database and not the rows, so a test can tell a row that merely vanished from a
    // record really deleted.
    bool HasReceive(const std::string& id) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), m_store->LoadReceiveSessionAsync(id), kLong).has_value();
    }
    bool HasSend(const std::string& id) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), m_store->LoadSendSessionAsync(id), kLong).has_value();
    }

    void Load() { Await(Model().LoadPendingTransfersAsync()); }

    // Null when there is no such row. A reload makes new row objects, so call this again after
    // Load and don't keep the pointer.
    PendingTransferDisplay* Row(const QString& batchId, bool receiving) {
        return Model().PendingTransfers().Find(
            [&](const PendingTransferDisplay& row) { return row.batchId() == batchId && row.isReceiving() == receiving; });
    }

    // Reads the ids through the item model interface, as a view would. An entry that isn't a
    // pending transfer becomes "<null>", which fails the comparison and doesn't crash.
    QStringList SendView() {
        QStringList ids;
        QAbstractItemModel& view = Model().PendingSendTransfers();
        for (int row = 0; row < view.rowCount(); ++row) {
            auto* item = qobject_cast<PendingTransferDisplay*>(
                view.data(view.index(row, 0), ObjectListModelBase::ItemRole).value<QObject*>());
            ids.push_back(item != nullptr ? item->batchId() : QStringLiteral("<null>"));
        }
        return ids;
    }

    // A save folder with a staging folder holding one partly received file.
    std::pair<fs::path, fs::path> StagedReceive(const std::string& name) {
        // For "r1" this gives r1/save and, inside it, .bx_part_r1 with part.bin. Removal depends
        // on this layout, with the staging folder lying directly in its save folder.
        const fs::path save = m_dir.Path() / name / "save";
        const fs::path staging = save / (".bx_part_" + name);
        testkit::WriteFile(staging / "part.bin", "partial");
        return {save, staging};
    }

    ConfirmDialogs m_dialogs;
    std::unique_ptr<TransferSessionManager> m_store;
};

TEST_F(PendingTransfersTest, RowsShowSendsFirstWithTheirSummaries) {
    // The sizes are formatted by the same function as in the rows, so the expected texts hold in
    // any locale.
    const QString size = ViewModelBase::FormatBytes(2048);
    const QString received = ViewModelBase::FormatBytes(1536);
    SaveSend("one", {"/home/u/report.pdf"});
    SaveSend("three", {"/home/u/a.txt", "/home/u/Photos/", "/home/u/b.txt"});
    SaveSend("five", {"/d/one", "/d/two/", "/d/three", "/d/four", "/d/five"});
    SaveReceive("r1", "/nowhere/.bx_part_r1", "/nowhere", 1);
    SaveReceive("r3", "/nowhere/.bx_part_r3", "/nowhere", 3);
    QSignalSpy announced(&Model(), &MainWindowViewModel::pendingTransfersChanged);
    EXPECT_FALSE(Model().HasPendingTransfers());
    Load();
    // At least one signal, as the test doesn't fix how often a load announces itself.
    EXPECT_GE(announced.count(), 1);
    EXPECT_TRUE(Model().HasPendingTransfers());
    EXPECT_TRUE(Model().HasPendingSendTransfers());

    struct Expected {
        QString id;
        bool receiving;
        QString summary;
    };
    // The rows are looked up by id and direction and not by position, so the order of the sends
    // among themselves is left open. "five" shows the cut after three names, and "three" the
    // trailing slash removed from Photos.
    const std::vector<Expected> table{
        {"one", false, size + " \u2022 1 item \u2022 report.pdf"},
        {"three", false, size + " \u2022 3 items \u2022 a.txt, Photos, b.txt"},
        {"five", false, size + " \u2022 5 items \u2022 one, two, three (+2 more)"},
        {"r1", true, received + " \u2022 1 item"},
        {"r3", true, received + " \u2022 3 items"},
    };
    ASSERT_EQ(Model().PendingTransfers().count(), 5);
    for (const Expected& e : table) {
        SCOPED_TRACE(e.id.toStdString());
        const PendingTransferDisplay* row = Row(e.id, e.receiving);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->summary(), e.summary);
        EXPECT_EQ(row->directionLabel(), e.receiving ? QStringLiteral("\u2193 Receiving") : QStringLiteral("\u2191 Sending"));
        EXPECT_EQ(row->removeTooltip(),
                  e.receiving ? QStringLiteral("Remove this pending transfer AND delete the partially received files")
                              : QStringLiteral("Remove this pending transfer (your files will NOT be deleted)"));
    }
    // Send rows come before receive rows.
    for (int row = 0; row < 3; ++row) {
        // Three of the five rows are sends, so if the first three are sends, the two receives come
        // last.
        EXPECT_TRUE(Model().PendingTransfers().At(row)->isSending());
    }
}

TEST_F(PendingTransfersTest, TheSendViewIsAFilteredViewThatFollowsTheList) {
    SaveSend("s1", {"/home/u/a.txt"});
    SaveReceive("r1", "/nowhere/.bx_part_r1", "/nowhere");
    SaveSend("s2", {"/home/u/b.txt"});
    Load();
    EXPECT_EQ(SendView(), (QStringList{"s1", "s2"}));
    // The same row objects as in the list, not copies.
    QAbstractItemModel& view = Model().PendingSendTransfers();
    // Compared by pointer: a copy would not show a change such as the removing flag of the
    // original row.
    EXPECT_EQ(view.data(view.index(0, 0), ObjectListModelBase::ItemRole).value<QObject*>(), Row("s1", false));

    // A removal and a reload show in the view at once.
    QSignalSpy announced(&Model(), &MainWindowViewModel::pendingTransfersChanged);
    Await(Model().RemovePendingTransferAsync(Row("s1", false)));
    EXPECT_EQ(SendView(), (QStringList{"s2"}));
    // One removal is announced exactly once, in contrast to the looser check for a load.
    EXPECT_EQ(announced.count(), 1);
    SaveSend("s3", {"/home/u/c.txt"});
    Load();
    // s1 was removed from the database too, so the reload brings back s2 and the new s3 but not
    // s1.
    EXPECT_EQ(SendView().size(), 2);
    EXPECT_TRUE(SendView().contains("s3"));
    Await(Model().RemovePendingTransferAsync(Row("s2", false)));
    Await(Model().RemovePendingTransferAsync(Row("s3", false)));
    EXPECT_TRUE(SendView().isEmpty());
    EXPECT_FALSE(Model().HasPendingSendTransfers());
    EXPECT_TRUE(Model().HasPendingTransfers());  // the receive row stays
}

TEST_F(PendingTransfersTest, RemovingAReceiveRowAsksAndDeletesItsStagingOnlyOnYes) {
    const auto [save, staging] = StagedReceive("r1");
    SaveReceive("r1", staging, save);
    Load();

    // After a No everything has to be as before: the row, its cleared removing flag, the partial
    // file and the record. A flag left set would block the next attempt below.
    m_dialogs.Answer = false;
    Await(Model().RemovePendingTransferAsync(Row("r1", true)));
    EXPECT_EQ(m_dialogs.Asked, std::vector<std::string>{kQuestion});
    ASSERT_NE(Row("r1", true), nullptr);
    EXPECT_FALSE(Row("r1", true)->isRemoving());
    EXPECT_TRUE(fs::exists(staging / "part.bin"));
    EXPECT_TRUE(HasReceive("r1"));

    m_dialogs.Answer = true;
    Await(Model().RemovePendingTransferAsync(Row("r1", true)));
    EXPECT_EQ(m_dialogs.Asked.size(), 2u);
    EXPECT_EQ(Row("r1", true), nullptr);
    EXPECT_FALSE(fs::exists(staging));
    // Only the staging folder goes; the save folder around it belongs to the user and stays.
    EXPECT_TRUE(fs::exists(save));
    EXPECT_FALSE(HasReceive("r1"));
    EXPECT_FALSE(Model().HasPendingTransfers());
}

TEST_F(PendingTransfersTest, RemovingASendRowAsksNothingAndKeepsTheSourceFiles) {
    const fs::path source = m_dir.Path() / "mine" / "report.pdf";
    testkit::WriteFile(source, "mine");
    SaveSend("s1", {source.string()});
    Load();
    Await(Model().RemovePendingTransferAsync(Row("s1", false)));
    // The question warns of deleted files, and removing a send deletes none, so it isn't asked.
    EXPECT_TRUE(m_dialogs.Asked.empty());
    EXPECT_EQ(Row("s1", false), nullptr);
    EXPECT_FALSE(HasSend("s1"));
    EXPECT_EQ(testkit::ReadFile(source), "mine");
}

TEST_F(PendingTransfersTest, ASecondRemoveWhileTheFirstRunsStartsNothing) {
    const auto [save, staging] = StagedReceive("r1");
    SaveReceive("r1", staging, save);
    Load();
    PendingTransferDisplay* row = Row("r1", true);
    m_dialogs.Hold = true;
    // Spawned and not awaited, because it stops at the held question while the test goes on.
    Task<void> first = SpawnTask(Executor(), Model().RemovePendingTransferAsync(row), "first remove");
    // Once the question is noted the first removal is surely under way, so the calls below are
    // really second ones.
    ASSERT_TRUE(PumpUntil([&] { return m_dialogs.Asked.size() == 1; }, kLong));
    EXPECT_TRUE(row->isRemoving());
    Await(Model().RemovePendingTransferAsync(row));  // returns at once
    // A reload while the question is open makes new rows; the new row still shows the removal and refuses another.
    Load();
    // The removing state has to follow the transfer and not the row object, which the reload has
    // just replaced.
    PendingTransferDisplay* reloaded = Row("r1", true);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_TRUE(reloaded->isRemoving());
    Await(Model().RemovePendingTransferAsync(reloaded));
    m_dialogs.Release(true);
    ASSERT_TRUE(PumpUntil([&] { return first.IsCompleted(); }, kLong));
    // One question for three calls. The other two returned while it was open; had they asked as
    // well, their Await would not have come back before Release.
    EXPECT_EQ(m_dialogs.Asked.size(), 1u);
    EXPECT_FALSE(fs::exists(staging));
    // The removal began on the old row object, yet the row made by the reload is gone too.
    EXPECT_EQ(Model().PendingTransfers().count(), 0);
}

TEST_F(PendingTransfersTest, AStagingPathOutsideItsSaveFolderOrThroughALinkIsNeverDeleted) {
    // Outside the save folder; and a link in the save folder to a staging-named folder elsewhere.
    const auto [save, staging] = StagedReceive("inside");
    // The folder has the name of a staging folder, so the name can't be the reason to refuse it;
    // its place is.
    const fs::path elsewhere = m_dir.Path() / "elsewhere" / ".bx_part_out";
    testkit::WriteFile(elsewhere / "keep.txt", "keep");
    // Through this link the path save/hop/.bx_part_out reads as if it lay inside the save folder,
    // while it leads to elsewhere. Comparing the path texts alone would let it through.
    fs::create_directory_symlink(m_dir.Path() / "elsewhere", save / "hop");
    SaveReceive("outside", elsewhere, save);
    SaveReceive("linked", save / "hop" / ".bx_part_out", save);
    Load();
    // The user agrees to the deletion, so the refusal comes from the check of the path and not
    // from the answer.
    m_dialogs.Answer = true;
    testkit::LogCapture log;
    for (const QString& id : {QStringLiteral("outside"), QStringLiteral("linked")}) {
        SCOPED_TRACE(id.toStdString());
        Await(Model().RemovePendingTransferAsync(Row(id, true)));
        // A refused deletion keeps the row and the record and clears the removing flag, so the
        // transfer isn't lost from the list while its files are still there.
        ASSERT_NE(Row(id, true), nullptr);
        EXPECT_FALSE(Row(id, true)->isRemoving());
        EXPECT_TRUE(HasReceive(id.toStdString()));
        EXPECT_EQ(log.LinesStartingWith("[UI] Failed to remove pending transfer " + id.toStdString()).size(), 1u);
    }
    EXPECT_EQ(testkit::ReadFile(elsewhere / "keep.txt"), "keep");
    // The link itself must survive as well, not just the folder it leads to.
    EXPECT_TRUE(fs::is_symlink(save / "hop"));
    EXPECT_TRUE(fs::exists(staging / "part.bin"));
}

TEST_F(PendingTransfersTest, AFailedLoadKeepsTheRowsAndFailsOnlyTheRefreshCommand) {
    SaveSend("s1", {"/home/u/a.txt"});
    Load();
    ASSERT_EQ(Model().PendingTransfers().count(), 1);
    {
        // Renames the table through a connection of its own, which closes at the end of the block,
        // so the next load by the model fails on a missing table.
        SqliteConnection connection(m_a.Database);
        SqliteStatement statement(connection, "ALTER TABLE PendingTransfers RENAME TO PendingTransfersGone;");
        statement.Bind(nullptr);
        statement.Step();
    }
    testkit::LogCapture log;
    // Turns the exception into a result that can be checked: false when the refresh threw.
    const auto refresh = [](MainWindowViewModel& model) -> boost::asio::awaitable<bool> {
        try {
            co_await model.RefreshPendingTransfers();
        } catch (const std::exception&) {
            co_return false;
        }
        co_return true;
    };
    EXPECT_FALSE(Await(refresh(Model())));
    Await(Model().RefreshPendingTransfersSafeAsync());
    // The capture covers both calls and holds one line. The command passes its failure on to the
    // caller, and the safe variant logs it and returns normally.
    EXPECT_EQ(log.LinesStartingWith("[UI] Failed to refresh pending transfers").size(), 1u);
    // The old row is still listed, so a failed load must not clear the list before it has the new
    // rows.
    EXPECT_EQ(Model().PendingTransfers().count(), 1);
}

TEST_F(PendingTransfersTest, SaveForLaterWithoutAPeerAndSendOnAReceiveRowDoNothing) {
    SaveReceive("r1", "/nowhere/.bx_part_r1", "/nowhere");
    Load();
    // The precondition for the first call: with no session there is no transfer to put off.
    ASSERT_EQ(Model().CurrentPeer(), nullptr);
    Await(Model().SaveTransferForLaterAsync());
    // A receive has nothing to send, so the row is ignored: no room, nothing staged, no toast, and
    // its record stays.
    Await(Model().SendPendingTransferAsync(Row("r1", true)));
    EXPECT_EQ(Model().State(), S::Lobby);
    EXPECT_TRUE(Model().StagedItems().isEmpty());
    EXPECT_TRUE(HasReceive("r1"));
    EXPECT_EQ(Model().Toasts().count(), 0);
}

TEST_F(PendingTransfersTest, SendingAPendingSendOutsideARoomStagesItsItemsAndOpensARoomToSendOnJoin) {
    const fs::path root = m_dir.Path() / "outbox";
    // Real files and a real folder, as the session gathers them before the room opens.
    testkit::WriteFile(root / "album" / "a.bin", "aaaa");
    testkit::WriteFile(root / "notes.txt", "notes");
    const std::vector<std::string> paths{(root / "album").string(), (root / "notes.txt").string()};
    SaveSend("s1", paths);
    Load();
    MainWindowViewModel& sender = Model();
    // Spawned, since the test watches the sender's state from outside while the send runs.
    Task<void> sending = SpawnTask(Executor(), sender.SendPendingTransferAsync(Row("s1", false)), "send again");
    ASSERT_TRUE(PumpUntil([&] { return sender.State() == S::WaitingForConnection; }, kLong));
    EXPECT_EQ(sender.StagedItems(), (QStringList{QString::fromStdString(paths[0]), QString::fromStdString(paths[1])}));
    // The room was made to send: the staged items were gathered for the session before it opened.
    ASSERT_NE(sender.CurrentPeer(), nullptr);
    // The stored paths arrive in their order and as the folder itself, not as the files inside it.
    EXPECT_EQ(sender.CurrentPeer()->SendPaths(), std::optional<std::vector<std::string>>(paths));

    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    MainWindowViewModel& joiner = *m_b.Model;
    // The joiner knows just the code of the room; reading it is possible because the sender
    // already waits for a connection.
    joiner.room()->SetRoomCode(sender.room()->roomCode());
    Task<void> joined = SpawnTask(Executor(), joiner.JoinRoom(), "join the room");
    // Both sides have to be inside: the joiner's own state alone would not show that the sender
    // has noticed it.
    EXPECT_TRUE(PumpUntil([&] { return sender.isInRoom() && joiner.isInRoom(); }, kLong));
}

}  // namespace
}  // namespace brevantix::main_window_pending_test
