/*
 * Drives a hub page whose surroundings are plain members that a test sets beforehand and reads
 * afterwards. Hub() builds the page on first use, so Time, Timeouts and WithSessions must be set
 * before that call, whereas SignedIn and Account are read afresh whenever the page asks. Page
 * coroutines go through Run on the UI executor and store access through m_worker; Settle then
 * waits for selection work that outlives the command that began it. Prompts end up in
 * JoinedDialogs, and session activity in Sessions and Calls.
 */
#pragma once
// The member half of the hub page over a migrated temporary database: the real joined-hub repository, download
// policy store and transfer coordinator, scripted prompts, and FakeVisitorSession sessions recorded in creation
// order (their selections and disconnects in one shared call list), and a recording wmctrl.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/fake_command.hpp"

namespace brevantix::testkit {

// Yes/no questions answered with `ConfirmAnswer` (or a failure), custom boxes with `CustomAnswer`; everything shown
// is recorded.
class JoinedDialogs final : public IDialogs {
public:
    struct Question {
        std::string Title;
        std::string Text;
        MessageBoxIcon Icon;
    };
    std::vector<Question> Questions;
    bool ConfirmAnswer = true;
    bool FailConfirm = false;
    std::vector<CustomMessageBox> Custom;
    // The default lets a departure go ahead; a test that wants the hub kept answers "Stay".
    std::optional<std::string> CustomAnswer = "Leave";
    // Set: custom boxes stay open until the test answers through it.
    std::optional<TaskCompletionSource<std::optional<std::string>>> HeldCustom;
    int Diagnostics = 0;

    // Answers at once and keeps no record, unlike the confirmations and custom boxes.
    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon) override {
        // Recorded before the failure is thrown, so a prompt that could not be shown still counts
        // as asked.
        Questions.push_back({title, text, icon});
        if (FailConfirm) {
            throw std::runtime_error("no window");
        }
        co_return ConfirmAnswer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox box) override {
        // Recorded before any waiting, so a test can watch Custom grow while the box is still
        // open.
        Custom.push_back(box);
        if (HeldCustom) {
            // The held answer takes the place of CustomAnswer. Resetting HeldCustom brings back
            // immediate answers for later boxes.
            co_return co_await HeldCustom->GetTask().WaitAsync();
        }
        co_return CustomAnswer;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string title, std::string heading, std::string markdown,
                                                   int kind) override {
        // Joined into one string for easy comparison: title "A", heading "B", text "C" and kind 1
        // give "A|B|C|1".
        Markdown.push_back(title + "|" + heading + "|" + markdown + "|" + std::to_string(kind));
        if (HeldMarkdown) {
            co_await HeldMarkdown->GetTask().WaitAsync();
        }
    }
    std::vector<std::string> Markdown;
    // Set: Markdown windows stay open until the test closes them through it.
    std::optional<TaskCompletionSource<void>> HeldMarkdown;
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override {
        ++Diagnostics;
        co_return;
    }
    // Answers with no folder, whatever is asked.
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
};

// A page whose member transfer the test declares busy.
class BusyHubViewModel final : public HubViewModel {
public:
    using HubViewModel::HubViewModel;
    // A set Busy wins over the page's own state; unset, the real answer comes through, so idle
    // behaviour stays that of HubViewModel.
    std::optional<HubTransferDirection> ClientTransferWakeDirection() const override {
        return Busy ? Busy : HubViewModel::ClientTransferWakeDirection();
    }
    std::optional<HubTransferDirection> Busy;
};

// These codes are in stored form, 20 upper-case characters without separators. Row() and the call
// list compare exactly, so a typed variant such as "ab12-cd34-ef56-ab12-cd34" would not match
// there.
inline const std::string kCodeA = "AB12CD34EF56AB12CD34";
inline const std::string kCodeB = "0123456789ABCDEF0123";
inline const std::string kCodeC = "FEDCBA9876543210FEDC";

class JoinedHubTest : public UiTest {
protected:
    JoinedHubTest() : m_joined(m_db.ConnectionString()) { DatabaseManager::Migrate(m_db.ConnectionString()); }
    // The page holds a pointer to Dialogs and callbacks into this fixture, so it is destroyed
    // while those members still exist.
    ~JoinedHubTest() override { m_hub.reset(); }

    BusyHubViewModel& Hub() {
        if (!m_hub) {
            HubViewModel::Providers providers;
            providers.IsSignedIn = [this] { return SignedIn; };
            providers.CurrentAccountRecord = [this] { return Account; };
            HubViewModel::Options options;
            options.Database = m_db.ConnectionString();
            options.Dialogs = &Dialogs;
            options.Ui = Executor();
            // Read once, when the page is made; assigning another clock to Time afterwards does
            // not reach it.
            options.Time = Time;
            options.Timeouts = Timeouts;
            m_hub = std::make_unique<BusyHubViewModel>(std::move(providers), std::move(options));
            m_hub->OpenAccount = [this] { ++SignInRequests; };
            m_hub->ShowToast = [this](const std::string& title, const std::string& message, int kind, int seconds) {
                // For example, title "Saved", message "Done", kind 1 and 5 seconds are kept as
                // "Saved|Done|1|5".
                Toasts.push_back(title + "|" + message + "|" + std::to_string(kind) + "|" + std::to_string(seconds));
            };
            // With WithSessions false the factory stays unset, and the page has no source of
            // visitor sessions.
            if (WithSessions) {
                m_hub->CreateVisitorSession = [this] {
                    // All sessions write to the same list, which lets a test check order across
                    // them, such as the old session's dispose before the new one's select.
                    auto session = std::make_shared<FakeVisitorSession>(Calls);
                    // The extra reference keeps a session readable after the page has dropped it.
                    Sessions.push_back(session);
                    return std::shared_ptr<IHubVisitorSession>(session);
                };
            }
            const Task<void> loading = m_hub->JoinedLoadTask();
            EXPECT_TRUE(PumpUntil([&] { return loading.IsCompleted(); }));
        }
        return *m_hub;
    }

    // Runs page work to its end while pumping the UI loop. A failure is rethrown here, so tests
    // can expect exceptions as if they had called the work directly.
    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        const Task<T> task = SpawnTask(Executor(), std::move(work), "joined hub test");
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
        // A void task has no value to hand back, so this branch is compiled for the other types
        // alone.
        if constexpr (!std::is_void_v<T>) {
            return *task.TryGetResult();
        }
    }

    // Waits until the last selection change and the joined selection settled.
    void Settle() {
        // Both tasks are fetched anew on each check, because one selection change can put a newer
        // task in place of the one seen before.
        EXPECT_TRUE(PumpUntil([&] {
            return Hub().SelectionTask().IsCompleted() && Hub().JoinedSelectionTask().IsCompleted();
        }));
    }

    // Order matters when seeding several hubs: the one saved last is listed first. A page already
    // loaded needs LoadJoinedHubsAsync to show it.
    JoinedHub Seed(const std::string& code, std::optional<std::string> name = std::nullopt) {
        return m_worker.Run(m_joined.SaveAsync(code, std::move(name)));
    }
    std::vector<JoinedHub> Stored() { return m_worker.Run(m_joined.ListAsync()); }
    void SeedTransfer(const std::string& code, HubTransferLifecycle state, int id) {
        HubTransferStore store(m_db.ConnectionString());
        auto record = HubTransferSessionRecord::Create();
        // The id fills the last digit of the Guid, so it must be 0 to 9: 1 gives a Guid ending in
        // 0001, while 10 would make the text one digit too long. Different ids keep records apart.
        record.TransferId = Guid::Parse("00000000-0000-0000-0000-00000000000" + std::to_string(id));
        record.ProjectRef = code;
        record.State = state;
        record.TotalBytes = 100;
        m_worker.Run(store.UpsertAsync(record));
    }
    // Counts the client side only, through a store of its own, so it reads what is in the database
    // and not what the page holds.
    std::size_t StoredTransfers(const std::string& code) {
        HubTransferStore store(m_db.ConnectionString());
        return m_worker.Run(store.LoadProjectAsync(HubTransferSide::Client, code)).size();
    }
    // Uses a short-lived connection, but schema changes persist: a trigger or renamed table
    // affects later steps until the test undoes it.
    void Sql(const std::string& script) { SqliteConnection(m_db.ConnectionString()).ExecuteScript(script); }

    // Fetch the row again after adding a known code, since that replaces its row object.
    JoinedHubDisplay* Row(const std::string& code) {
        return Hub().JoinedHubs().Find([&](const JoinedHubDisplay& row) { return row.Hub().Code == code; });
    }
    // Selects the row without prompts and waits for the connection.
    void Select(JoinedHubDisplay* row) {
        Hub().SetSelectedJoinedHub(row);
        Settle();
    }
    // The newest session, not necessarily one still in use. At least one must have been created,
    // because back() on an empty vector is undefined.
    FakeVisitorSession& Session() { return *Sessions.back(); }

    // Taskbar flashes reach this recording wmctrl, never the desktop.
    FakeCommand Wmctrl{"wmctrl"};
    // Declared before m_joined, which is initialised from its connection string.
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    JoinedHubRepository m_joined;
    JoinedDialogs Dialogs;
    bool SignedIn = true;
    bool WithSessions = true;
    // The page's clock and durations; none: the system clock.
    std::shared_ptr<Clock> Time;
    ViewModelTimeouts Timeouts;
    AccountRecord Account;
    int SignInRequests = 0;
    std::vector<std::string> Toasts;
    std::shared_ptr<std::vector<std::string>> Calls = std::make_shared<std::vector<std::string>>();
    std::vector<std::shared_ptr<FakeVisitorSession>> Sessions;
    std::unique_ptr<BusyHubViewModel> m_hub;
};

}  // namespace brevantix::testkit
