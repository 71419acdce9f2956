// The send flow of the main window model over a session without a network: the outcomes of a send that ends before
// its transfer, the sender-folder test, the text of a failed gathering, and e-mail invites against the stand-in's
// account API.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/services/account/auth_manager.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::main_window_send_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testing::RecordingPeer;
using testkit::PumpUntil;
namespace fs = std::filesystem;

// Upper bound for a single wait. The waits end as soon as their condition holds, so this length
// costs time only when a test is about to fail.
constexpr auto kLong = std::chrono::seconds(30);

// A copy of the fields of an AppToast that a user can tell apart, so that one EXPECT_EQ checks the
// text, the kind and the persistence together. Being a copy, it stays valid after the model that
// owned the toast is gone.
struct Toast {
    QString Title;
    QString Message;
    int Kind = 0;
    bool Persistent = false;
    // All four members count: a toast with the right text but the wrong kind or persistence is a
    // failure.
    bool operator==(const Toast&) const = default;
};

// GoogleTest finds this operator by argument lookup and uses it for failure output. A toast of
// kind 3 that persists ends in "(3, stays)", one of kind 1 that does not ends in "(1)".
std::ostream& operator<<(std::ostream& out, const Toast& toast) {
    return out << toast.Title.toStdString() << " / " << toast.Message.toStdString() << " (" << toast.Kind
               << (toast.Persistent ? ", stays)" : ")");
}

// A gate the test opens; waiting threads go on once it is open.
class Gate {
public:
    // Records the arrival before blocking, so that a test polling Entered() knows a thread has
    // really reached this point. The predicate covers spurious wake-ups and lets a thread that
    // arrives after Open() pass at once. While it waits the mutex is released, which is what
    // allows Entered() and Open() to run.
    void Wait() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Opening is permanent: nothing sets the flag back, so a second call changes nothing and later
    // calls of Wait() do not block.
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Stays true once a thread has come in, even after it has left again. It proves that a thread
    // is still held only while Open() has not been called.
    bool Entered() {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_entered = false;
};

// Model operations run on the UI executor while the test thread pumps it, and engine work runs on
// a pool of two threads. The fixture owns the model, its peers, the gates and the database, and
// its destructor takes them down in a fixed order. A test must call Make() before Connect() or
// Stage(), since both use the current model.
class SendFlowTest : public testkit::UiTest {
public:  // the rows of a table arrange through it
    // The old PATH is copied into a string before setenv, because the pointer from getenv may not
    // survive the change. With PATH on a directory that does not exist, programs looked up by bare
    // name are not found during the test.
    SendFlowTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        m_certificate = quic::SessionCertificate::CreateSelfSigned();
        m_database = testkit::CopyTemplateDatabase(m_dir.Path() / "db" / "brevantix.db");
    }
    // The order matters. Gates open first, because a worker blocked in one could never finish and
    // the later steps would wait for it. Peers stop while the model still exists, then the model
    // goes, then the peers and the UI. The pool stops last of these, before the members it may
    // still use are destroyed.
    ~SendFlowTest() override {
        Release();
        if (m_model) {
            for (const auto& peer : m_peers) {
                Await(peer->StopAsync());
            }
            m_model.reset();
        }
        m_peers.clear();
        // The injector is set through a free function, not on an object of this test, so it would
        // otherwise carry over into the next test with its captured gate.
        batchfs::SetFaultInjector({});
        DestroyUi();
        m_pool.Stop();
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    // Options over the current m_database, so a test that changes the database must do so before
    // calling this. One-hour ticks keep toasts and the room's countdown from moving during a test,
    // which lets the tests compare exact toasts and exact seconds.
    MainWindowViewModel::Options Options() {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.ConnectionString = m_database;
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.Timeouts.RoomExpiryTick = std::chrono::hours(1);
        options.WorkerExecutor = m_pool.GetExecutor();
        auto executor = m_pool.GetExecutor();
        // Each peer the model asks for is also kept in m_peers, so that the teardown can stop it.
        // The function captures the fixture, so the model must not outlive it.
        options.CreatePeer = [this, executor](bool) {
            auto peer = std::make_shared<RecordingPeer>(m_certificate, executor);
            m_peers.push_back(peer);
            return peer;
        };
        return options;
    }

    // Builds the new model before the assignment destroys the previous one; tests that need the
    // old one gone first reset m_model themselves. The returned reference is valid until the next
    // Make() or reset.
    MainWindowViewModel& Make(MainWindowViewModel::Options options) {
        m_model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(m_model->AcceptEulaAsync());
        return *m_model;
    }

    // A new current peer, connected, with the model in the room.
    std::shared_ptr<RecordingPeer> Connect() {
        // The unchecked cast holds because the CreatePeer function from Options() makes nothing
        // but RecordingPeer objects.
        auto peer = std::static_pointer_cast<RecordingPeer>(m_model->CreateSessionPeer(false));
        peer->Start();
        m_model->TryFire(T::EnterRoom);
        return peer;
    }

    // For operations of the model and its peers, which belong on the UI executor. Calls to the
    // stores and the account manager go through testkit::RunAwaitable on the pool instead.
    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        return testing::AwaitOnUi(Executor(), std::move(operation), kLong);
    }

    void Stage(const std::vector<fs::path>& paths) {
        std::vector<std::string> items;
        for (const auto& path : paths) {
            items.push_back(path.string());
        }
        m_model->AddStagedItems(items);
    }

    // Creates the missing parent folders first, because ofstream does not. The stream is a
    // temporary, so it is flushed and closed before the path is returned and a following scan sees
    // the whole content.
    fs::path File(const std::string& relative, const std::string& content = "content") {
        const fs::path path = m_dir.Path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // A snapshot in the order of the model's rows. The tests look at the last entry for the
    // outcome of the latest action.
    std::vector<Toast> Toasts() {
        std::vector<Toast> toasts;
        for (int row = 0; row < m_model->Toasts().count(); ++row) {
            const AppToast* toast = m_model->Toasts().At(row);
            toasts.push_back({toast->title(), toast->message(), toast->kind(), toast->isPersistent()});
        }
        return toasts;
    }

    // Saves a pending send of `batchId` over `paths` without accepted files.
    void SavePending(const std::string& batchId, const std::vector<fs::path>& paths) {
        PendingSendTransfer pending;
        pending.BatchId = batchId;
        // Seven is the length of "content", the default text of File(). The row with changed files
        // writes "changed since" instead, which is thirteen bytes.
        pending.TotalBytes = 7;
        for (const auto& path : paths) {
            pending.Paths.push_back(path.string());
        }
        pending.Timestamp = "2026-12-17 10:00:00";
        // A store of its own over the same database file: the model learns of the saved send only
        // when it loads from there.
        TransferSessionManager store(m_database);
        testkit::RunAwaitable(m_pool.GetExecutor(), store.SaveSendSessionAsync(pending), kLong);
    }

    // Reads through a new store, so the result is what the database holds and not what the model
    // remembers.
    std::vector<PendingSendTransfer> SavedSends() {
        TransferSessionManager store(m_database);
        return testkit::RunAwaitable(m_pool.GetExecutor(), store.LoadAllSendSessionsAsync(), kLong);
    }

    // Opens every gate a test closed.
    void Release() {
        // Calling it again, or for a gate the test has already opened, has no effect.
        for (auto& gate : m_gates) {
            gate->Open();
        }
    }
    std::shared_ptr<Gate> NewGate() {
        // Ownership is shared between this list and the function that waits on the gate, so a gate
        // outlives whichever of the two goes first.
        m_gates.push_back(std::make_shared<Gate>());
        return m_gates.back();
    }

    // Two threads, so that one can be held in a gate while the other still serves the send and the
    // database. As the first member declared here it is destroyed after the others.
    WorkerPool m_pool{2};
    testkit::TempDir m_dir;
    std::string m_database;
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    std::vector<std::shared_ptr<RecordingPeer>> m_peers;
    std::vector<std::shared_ptr<Gate>> m_gates;
    std::unique_ptr<MainWindowViewModel> m_model;
    std::string m_oldPath;
    // The descriptor whose open file holds the lock, or -1 when there is none. A row sets it and
    // the loop closes it after the send, which gives up the lock.
    int m_lockedFd = -1;
    // Numbers the database folders row1, row2 and so on, so that each row starts from its own
    // copy.
    int m_databases = 0;
};

// ---- Outcomes of a send that ends before its transfer ----

TEST_F(SendFlowTest, ASendThatEndsBeforeItsTransferResetsTheRoomAndSaysWhy) {
    // One way for a send to end early. An empty expected message means that the text is checked
    // only for the missing path's name.
    struct Row {
        std::string Name;
        // Prepares the staged selection (and any saved pending send); may return a step run once gathering began.
        std::function<std::function<void()>(SendFlowTest&)> Arrange;
        Toast Expected;
        bool PendingSaved = false;  // a saved pending send is being resumed; it stays saved
    };
    // A made-up id of 64 letters. Two rows can share it because each row has its own database.
    const std::string savedId(64, 'a');
    std::vector<Row> rows = {
        {"scan cancelled by the user",
         [](SendFlowTest& t) -> std::function<void()> {
             const fs::path first = t.File("cancel/first.txt");
             const fs::path second = t.File("cancel/second.txt");
             // The scan stops in the middle of the selection until the user has cancelled it.
             auto gate = t.NewGate();
             const std::string held = first.string();
             // The hook only delays: it holds the first file and returns 0 for each path, so this
             // row ends through the cancellation and not through a file error.
             batchfs::SetFaultInjector([gate, held](std::string_view path) {
                 if (path == held) {
                     gate->Wait();
                 }
                 return 0;
             });
             t.Stage({first, second});
             // The order makes the outcome certain. The scan is known to be held when the cancel
             // is issued, and it goes on only after the cancel has completed. With the gate opened
             // first, the scan could finish and the send could go on to its offer.
             return [&t, gate] {
                 ASSERT_TRUE(PumpUntil([&] { return gate->Entered(); }, kLong));
                 t.Await(t.m_model->CancelBatchOfferAsync());
                 gate->Open();
             };
         },
         {QStringLiteral("Gathering Canceled"), QStringLiteral("Gathering canceled."), 0, false}},
        {"files changed since the pending send was saved",
         [savedId](SendFlowTest& t) -> std::function<void()> {
             const fs::path file = t.File("changed/report.txt", "changed since");
             t.SavePending(savedId, {file});
             // Marks the next send as the resumption of the saved batch, so that the staged files
             // have to match what was saved.
             t.m_model->SetPendingBatchId(savedId);
             t.Stage({file});
             return {};
         },
         {QStringLiteral("Transfer Failed"),
          QStringLiteral("Files have changed. Your pending transfer was kept; restore the original files to resume "
                         "it."),
          3, true},
         true},
        {"a locked file inside a staged folder",
         [](SendFlowTest& t) -> std::function<void()> {
             const fs::path locked = t.File("tree/sub/locked.bin", "locked");
             t.File("tree/open.txt");
             // flock locks belong to the open file, not to the process. The send opens the file
             // anew and meets the conflict although it runs in the same process; an fcntl record
             // lock would not stop it there. Closing this descriptor would end the lock, so it has
             // to stay open until the send is over.
             const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             EXPECT_EQ(::flock(fd, LOCK_EX), 0);
             t.m_lockedFd = fd;
             // The folder is staged, not the file, so the lock is met only while the folder is
             // scanned. The expected message then names the file relative to the staged item,
             // starting with "tree".
             t.Stage({t.m_dir.Path() / "tree"});
             return {};
         },
         {QStringLiteral("Transfer Failed"),
          QStringLiteral("Source file is locked (tree/sub/locked.bin). Close the app using it and retry."), 3, true}},
        {"a staged path that is gone, while a pending send is resumed",
         [savedId](SendFlowTest& t) -> std::function<void()> {
             const fs::path gone = t.File("gone/report.txt");
             t.SavePending(savedId, {gone});
             t.m_model->SetPendingBatchId(savedId);
             t.Stage({gone});
             // Removed only after staging, so that the path exists when it is selected and is
             // missing when it is gathered.
             fs::remove(gone);
             return {};
         },
         {QStringLiteral("Transfer Failed"), QString(), 3, true},
         true},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // The new path must be set before Options() copies it into the model and before Arrange
        // saves a pending send into it.
        m_database = testkit::CopyTemplateDatabase(m_dir.Path() / ("row" + std::to_string(++m_databases)) / "b.db");
        MainWindowViewModel& model = Make(Options());
        auto peer = Connect();
        ASSERT_EQ(model.State(), S::InRoom_Idle);
        // Runs after Connect() because the rows stage into the model that is in the room. The step
        // it may return is kept for the time when the scan is running.
        std::function<void()> during = row.Arrange(*this);
        if (row.PendingSaved) {
            Await(model.LoadPendingTransfersAsync());
            ASSERT_EQ(model.PendingTransfers().count(), 1);
        }
        // Spawned and not awaited, because the cancel row has to act while the send is still going
        // on.
        Task<void> sending = SpawnTask(Executor(), model.SendFilesAsync(), "send");
        if (during) {
            ASSERT_TRUE(PumpUntil([&] { return model.State() == S::InRoom_Gathering; }, kLong));
            during();
        }
        ASSERT_TRUE(PumpUntil([&] { return sending.IsCompleted(); }, kLong));
        // Cleared only now, when the send has completed and no scan of this row can still consult
        // it.
        batchfs::SetFaultInjector({});
        if (m_lockedFd >= 0) {
            ::close(m_lockedFd);
            m_lockedFd = -1;
        }

        const std::vector<Toast> toasts = Toasts();
        ASSERT_FALSE(toasts.empty());
        if (row.Expected.Message.isEmpty()) {
            // Any other failure shows its own message (here it names the missing path).
            EXPECT_EQ(toasts.back().Title, row.Expected.Title);
            EXPECT_TRUE(toasts.back().Message.contains(QStringLiteral("gone"))) << toasts.back();
            EXPECT_TRUE(toasts.back().Persistent);
        } else {
            EXPECT_EQ(toasts.back(), row.Expected);
        }
        EXPECT_EQ(model.State(), S::InRoom_Idle);
        EXPECT_FALSE(model.isSending());
        EXPECT_FALSE(peer->IsSending());
        EXPECT_TRUE(model.statusMessage().isEmpty());
        // The resume mark is dropped even where the saved send is kept, so a later send does not
        // count as a resumption unless the user picks it again.
        EXPECT_EQ(model.PendingBatchId(), std::nullopt);
        if (row.PendingSaved) {
            // The saved pending send is kept and listed again after a fresh load.
            ASSERT_EQ(SavedSends().size(), 1u);
            EXPECT_EQ(SavedSends().front().BatchId, savedId);
            // The list is loaded again in the background after the failure, so the test pumps
            // until the entry is back.
            ASSERT_TRUE(PumpUntil([&] { return model.PendingTransfers().count() == 1; }, kLong));
        }
        // Same order as in the destructor: peers stop while their model exists. Clearing the list
        // keeps the peers of one row out of the next.
        for (const auto& p : m_peers) {
            Await(p->StopAsync());
        }
        m_peers.clear();
        m_model.reset();
    }
}

// The function takes a stored exception, so the rows need neither a model nor a session. Each
// builds the chain a real scan would leave behind.
TEST(GatheringFailureTextTest, NamesTheLockedOrUnreadableFileFoundDeepInTheChainOrTheEmptySelection) {
    // A locked file two causes below the failure that reached the send flow.
    const auto nested = [](std::string relative) {
        // throw_with_nested captures the exception being handled, so each level must be thrown
        // from inside a catch block. The result has InvalidOperationException outside, IOException
        // within it and the locked-file exception innermost. A text taken from the outermost
        // message alone would fail the test.
        try {
            try {
                try {
                    throw SenderFileLockedException(std::move(relative), "/home/u/tree/sub/locked.bin", EWOULDBLOCK);
                } catch (...) {
                    std::throw_with_nested(IOException("read failed"));
                }
            } catch (...) {
                std::throw_with_nested(InvalidOperationException("Failed to scan folder '/home/u/tree'."));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const auto plain = [](std::string message) { return std::make_exception_ptr(InvalidOperationException(message)); };
    // A file the user may not read, or cannot open for another cause, is named with that cause, not as locked.
    const auto unreadable = [](int err) {
        // One wrapper fewer than above. The error number picks the wording: EACCES gives advice
        // about permissions, while EIO shows the system's own error text.
        try {
            try {
                throw SenderFileUnreadableException("tree\\sub\\secret.bin", "/home/u/tree/sub/secret.bin", err);
            } catch (...) {
                std::throw_with_nested(InvalidOperationException("Failed to scan folder '/home/u/tree'."));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    struct Row {
        std::exception_ptr Failure;
        std::string Expected;
    };
    // Backslashes come out as slashes, and a name of blanks becomes "(unknown file)", which inside
    // the message's own brackets gives "((unknown file))". "No files found" is recognised in upper
    // or lower case and with more text after it. A message that matches none of these passes
    // unchanged.
    const std::vector<Row> rows = {
        {nested("tree\\sub\\locked.bin"), "Source file is locked (tree/sub/locked.bin). Close the app using it and retry."},
        {nested("  "), "Source file is locked ((unknown file)). Close the app using it and retry."},
        {unreadable(EACCES), "Source file cannot be read (tree/sub/secret.bin): you do not have permission to read it. "
                             "Change its permissions or leave it out of the selection, then retry."},
        {unreadable(EIO), "Source file cannot be read (tree/sub/secret.bin): Input/output error. Check the file and its "
                          "drive, then retry."},
        {plain("NO FILES FOUND in the selected paths."), "No files were found in your selection."},
        {plain("no files found"), "No files were found in your selection."},
        {plain("Send paths not set."), "Send paths not set."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GatheringFailureText(row.Failure, true), row.Expected);
    }
}

// ---- Sender folder ----

TEST_F(SendFlowTest, TheSenderFolderIsTheStagedFolderOrItsParentWhenTheTestHangs) {
    const fs::path folder = m_dir.Path() / "share" / "album";
    File("share/album/a.txt");
    // The offer is answered by nobody: each send waits until its model goes away.
    const auto offered = [](RecordingPeer& peer) {
        // Takes messages off the peer's queue until one starts with the offer prefix; those before
        // it, and the offer itself, are consumed. An empty queue ends the inner loop and the next
        // pump tries again.
        return PumpUntil(
            [&] {
                while (auto queued = peer.TakeQueued()) {
                    if (queued->rfind("BATCH_OFFER:", 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            kLong);
    };
    {
        // First the ordinary case: the folder test answers, and the staged folder itself becomes
        // the sender path.
        MainWindowViewModel& model = Make(Options());
        auto peer = Connect();
        Stage({folder});
        Task<void> sending = SpawnTask(Executor(), model.SendFilesAsync(), "send");
        ASSERT_TRUE(offered(*peer));
        EXPECT_EQ(model.Config().SenderPath, folder.string());
        // Nobody answers the offer, so the send ends only because its peer and model go away. That
        // is why completion is awaited after the reset and not before it.
        for (const auto& p : m_peers) {
            Await(p->StopAsync());
        }
        m_peers.clear();
        m_model.reset();
        ASSERT_TRUE(PumpUntil([&] { return sending.IsCompleted(); }, kLong));
    }

    // A share that never answers: the parent folder is taken and the offer goes out while the test still hangs.
    auto gate = NewGate();
    auto options = Options();
    // Answers true, but only once the gate is open. If the send waited for this answer, no offer
    // would go out; if it used it, the sender path would be "album" and not its parent "share".
    options.IsFolder = [gate](const std::string&) {
        gate->Wait();
        return true;
    };
    MainWindowViewModel& model = Make(std::move(options));
    auto peer = Connect();
    Stage({folder});
    Task<void> sending = SpawnTask(Executor(), model.SendFilesAsync(), "send");
    ASSERT_TRUE(offered(*peer));
    // Shows that the folder test was really started. It cannot have returned yet, because the gate
    // opens only further down.
    EXPECT_TRUE(gate->Entered());
    EXPECT_EQ(model.Config().SenderPath, (m_dir.Path() / "share").string());
    EXPECT_TRUE(PumpUntil([&] { return model.State() == S::InRoom_Negotiating; }, kLong));
    // Frees the worker thread before the model is taken down.
    gate->Open();
    for (const auto& p : m_peers) {
        Await(p->StopAsync());
    }
    m_peers.clear();
    m_model.reset();
    ASSERT_TRUE(PumpUntil([&] { return sending.IsCompleted(); }, kLong));
}

// ---- E-mail invites ----

class InviteTest : public SendFlowTest {
protected:
    // Signs in before the model is built, so the model starts with an account that is already
    // logged in. The account manager and the model share one database. The room code is set
    // directly, since an invite needs the code but no connected peer.
    MainWindowViewModel& MakeSignedIn() {
        auto options = Options();
        m_auth = std::make_shared<AuthManager>(m_account.MakeServicesOverDatabase(m_database));
        testkit::RunAwaitable(m_pool.GetExecutor(), m_auth->InitializeAsync(), kLong);
        const LoginResponse login = testkit::RunAwaitable(
            m_pool.GetExecutor(), m_auth->LoginAsync(testing::kOwnerEmail, "pw", std::nullopt), kLong);
        EXPECT_EQ(login.ApiKey, testing::kOwnerKey);
        options.Auth = m_auth;
        MainWindowViewModel& model = Make(std::move(options));
        model.room()->SetRoomCode(QStringLiteral("K7Q2XM"));
        return model;
    }

    std::vector<nlohmann::json> InviteBodies() {
        std::vector<nlohmann::json> bodies;
        for (const auto& request : m_account.Api->Requests()) {
            if (request.Endpoint == "send-invite") {
                bodies.push_back(nlohmann::json::parse(request.Body));
            }
        }
        return bodies;
    }

    testing::AuthFixture m_account;
    std::shared_ptr<AuthManager> m_auth;
};

TEST_F(InviteTest, AnInviteSendsTheTrimmedAddressWithWholeMinutesAndRemembersTheContact) {
    MainWindowViewModel& model = MakeSignedIn();

    // Nothing typed: nothing is sent.
    model.room()->SetInviteEmail(QStringLiteral("   "));
    Await(model.SendEmailInviteAsync());
    EXPECT_EQ(Toasts().back(), (Toast{QStringLiteral("Missing Email"), QStringLiteral("Please enter an email address."),
                                      2, false}));
    EXPECT_TRUE(InviteBodies().empty());

    struct Row {
        int ExpirySeconds;
        int Minutes;
    };
    // Minutes are rounded down: 599 seconds are 9 full minutes with 59 seconds left over, and 60
    // seconds are exactly 1.
    for (const Row& row : {Row{599, 9}, Row{60, 1}}) {
        model.room()->StartRoomExpiryTimer(row.ExpirySeconds);
        ASSERT_EQ(model.room()->roomExpirySeconds(), row.ExpirySeconds);
        // Trimming removes the outer spaces and the tab but keeps the letter case, which the
        // request and the toast then show.
        model.room()->SetInviteEmail(QStringLiteral("  Guest@Client.TEST \t"));
        Await(model.SendEmailInviteAsync());
        // Calling back() on an empty vector is undefined, so a missing request must end the test
        // here.
        ASSERT_FALSE(InviteBodies().empty());
        const nlohmann::json body = InviteBodies().back();
        EXPECT_EQ(body.at("email"), "Guest@Client.TEST");
        EXPECT_EQ(body.at("code"), "K7Q2XM");
        EXPECT_EQ(body.at("minutes"), row.Minutes);
        EXPECT_EQ(Toasts().back(), (Toast{QStringLiteral("Invite Sent"),
                                          QStringLiteral("An invite has been sent to Guest@Client.TEST."), 1, false}));
        EXPECT_EQ(model.room()->lastInvitedEmail(), QStringLiteral("Guest@Client.TEST"));
        EXPECT_TRUE(model.room()->inviteEmail().isEmpty());
    }
    model.room()->StopRoomExpiryTimer();
    // The same address was invited twice, yet it is stored once, and in lower case, unlike the
    // address in the request.
    EXPECT_EQ(RecentContactsStore::GetRecentContacts(10, m_database), std::vector<std::string>{"guest@client.test"});
    ASSERT_FALSE(model.room()->AvailableContacts().empty());
    EXPECT_EQ(model.room()->AvailableContacts().front(), (ContactItem{"guest@client.test", true}));
}

TEST_F(InviteTest, ARefusedInviteShowsTheServiceTextAndKeepsTheAddress) {
    MainWindowViewModel& model = MakeSignedIn();
    standin::EndpointFault fault;
    // The model turns this status into the text about the daily limit expected below.
    fault.Status = 429;
    m_account.Api->SetFault("send-invite", fault);
    model.room()->SetInviteEmail(QStringLiteral("guest@client.test"));
    Await(model.SendEmailInviteAsync());
    EXPECT_EQ(Toasts().back(), (Toast{QStringLiteral("Failed to Send Invite"),
                                      QStringLiteral("Rate limit exceeded. You can only send 100 invites per day."), 3,
                                      false}));
    // The address stays in the field for another try. Only an invite that went out counts as the
    // last one and enters the recent contacts.
    EXPECT_EQ(model.room()->inviteEmail(), QStringLiteral("guest@client.test"));
    EXPECT_TRUE(model.room()->lastInvitedEmail().isEmpty());
    EXPECT_TRUE(RecentContactsStore::GetRecentContacts(10, m_database).empty());
}

// Addresses are compared by exact case here; the lower-casing seen for stored contacts happens
// before an item is made. The flag counts for equality but does not appear in the text.
TEST(ContactItemTest, EqualityTakesTheRemoveFlagAndTheTextIsTheAddress) {
    EXPECT_EQ((ContactItem{"a@b.test", true}), (ContactItem{"a@b.test", true}));
    EXPECT_NE((ContactItem{"a@b.test", true}), (ContactItem{"a@b.test", false}));
    EXPECT_NE((ContactItem{"a@b.test", true}), (ContactItem{"A@b.test", true}));
    std::ostringstream text;
    text << ContactItem{"a@b.test", true};
    EXPECT_EQ(text.str(), "a@b.test");
    EXPECT_EQ(ToString(ContactItem{"a@b.test", false}), "a@b.test");
}

}  // namespace
}  // namespace brevantix::main_window_send_test
