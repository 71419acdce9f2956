// Work the main window model spawns onto the UI executor and the model destroyed before the executor runs it: the
// work must not start on the freed model.
#include <gtest/gtest.h>

#include <QObject>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services/account/auth_manager.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/eula_content.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/temporary_home.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

const auto* const kLifetimeHome = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);

class ModelLifetimeTest : public testkit::UiTest {
protected:
    ModelLifetimeTest()
        : m_connection(FormatConnectionString((m_dir / "brevantix.db").string())),
          m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        DatabaseManager::Migrate(m_connection);
        // The wake lock's helper program is not found: nothing outside the test is started.
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        AppConfig stored;
        stored.AcceptedEulaHash = EulaContent::GetHash();
        EXPECT_TRUE(DataStore::Save(stored, DataStore::ScopeAll, m_connection));
    }
    ~ModelLifetimeTest() override { setenv("PATH", m_oldPath.c_str(), 1); }

    // The account clients must be let go by the work of destroyed models before the next case.
    void TearDown() override {
        EXPECT_TRUE(PumpUntil(
            [&] { return std::all_of(m_auths.begin(), m_auths.end(), [](const auto& auth) { return auth.expired(); }); },
            std::chrono::seconds(30)));
    }

    // Services on over the test database, the account client over the stand-in's account API.
    MainWindowViewModel::Options WithDatabase() {
        MainWindowViewModel::Options options;
        options.ConnectionString = m_connection;
        options.StartupService = std::make_shared<UnavailableStartupService>("Not here.");
        auto auth = std::make_shared<AuthManager>(Auth.MakeServicesOverDatabase(m_connection));
        m_auths.push_back(auth);
        options.Auth = std::move(auth);
        return options;
    }

    // Runs every job queued on the UI executor so far (and so the start of every coroutine spawned so far).
    void Drain() {
        bool reached = false;
        Executor().execute([&reached] { reached = true; });
        ASSERT_TRUE(PumpUntil([&] { return reached; }));
    }

    template <class R>
    void Await(boost::asio::awaitable<R> operation) {
        Task<R> task = SpawnTask(Executor(), std::move(operation), "test step");
        ASSERT_TRUE(PumpUntil([&] { return task.IsCompleted(); }, std::chrono::seconds(30)));
        ASSERT_FALSE(task.IsFaulted());
    }

    const std::string& Connection() const { return m_connection; }

    testing::AuthFixture Auth;

private:
    testkit::TempDir m_dir;
    std::string m_connection;
    std::string m_oldPath;
    std::vector<std::weak_ptr<AuthManager>> m_auths;
};

// Runs `step` on the model and destroys the model in the same turn of the event loop, before anything the step
// spawned has started.
boost::asio::awaitable<void> StepThenDestroy(std::unique_ptr<MainWindowViewModel>* model,
                                             std::function<boost::asio::awaitable<void>(MainWindowViewModel&)> step) {
    auto stepping = step(**model);
    co_await std::move(stepping);
    model->reset();
}

// Each case spawns member coroutines and destroys the model before the UI executor runs them. Without a guard the
// coroutines start on freed memory; with it each one ends as canceled (Spawn logs that at Debug).
TEST_F(ModelLifetimeTest, CoroutinesSpawnedByADestroyedModelNeverStart) {
    struct Case {
        const char* Name;
        // Starts the work and destroys the model (the pointer is null afterwards).
        std::function<void(std::unique_ptr<MainWindowViewModel>&)> StartThenDestroy;
        std::vector<std::string> Canceled;  // descriptions of spawned work that must end as canceled
    };
    const Case cases[] = {
        {"start-up work",
         [](std::unique_ptr<MainWindowViewModel>& model) { model.reset(); },
         {"read the save-folder history", "refresh the pending transfers", "load the reconnect history"}},
        {"account refresh loop after the account client started",
         [this](std::unique_ptr<MainWindowViewModel>& model) {
             // A record signed in meanwhile makes the start-up read report a change; the model is destroyed by a
             // queued call posted by that change, which runs after the refresh loop was spawned but before it
             // starts.
             WorkspacePortPreferencesStore(Connection())
                 .SaveAccountRecord(AccountRecord{std::nullopt, std::string(testing::kOwnerEmail)});
             QObject context;
             QObject::connect(
                 model.get(), &MainWindowViewModel::accountRecordChanged, &context, [&model] { model.reset(); },
                 Qt::QueuedConnection);
             ASSERT_TRUE(PumpUntil([&] { return model == nullptr; }, std::chrono::seconds(30)));
         },
         {"refresh the account record"}},
        {"account refresh command",
         [this](std::unique_ptr<MainWindowViewModel>& model) {
             Drain();
             model->refreshAccountCommand()->execute();
             model.reset();
         },
         {}},
        {"settings page",
         [this](std::unique_ptr<MainWindowViewModel>& model) {
             Drain();
             Await(StepThenDestroy(&model, [](MainWindowViewModel& m) { return m.settings()->OpenSettingsAsync(); }));
         },
         {"refresh automatic startup"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        testkit::LogCapture log;
        auto model = std::make_unique<MainWindowViewModel>(WithDatabase());
        c.StartThenDestroy(model);
        ASSERT_EQ(model, nullptr);
        Drain();
        for (const std::string& description : c.Canceled) {
            EXPECT_FALSE(log.LinesStartingWith("[Async] " + description + " was canceled").empty()) << description;
        }
        for (const std::string& line : log.LinesStartingWith("[Async] ")) {
            EXPECT_TRUE(line.ends_with(" was canceled")) << line;
        }
    }
}

// A command destroyed (with the object that owns it) before its run started does not run its action, and the task
// of the run ends as canceled rather than as done.
TEST_F(ModelLifetimeTest, AsyncCommandOfADestroyedOwnerDoesNotRun) {
    auto owner = std::make_unique<QObject>();
    bool ran = false;
    auto* command = new AsyncCommand(
        Executor(),
        [&ran](QVariant) -> boost::asio::awaitable<void> {
            ran = true;
            co_return;
        },
        {}, "test command", owner.get());
    Task<void> run = command->ExecuteAsync();
    owner.reset();
    ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(run.IsCanceled());
}

}  // namespace
}  // namespace brevantix
