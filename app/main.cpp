// The process entry: the updater's start-up hook, the log, the failure handlers, the hand-off to a running
// instance, the QUIC probe, the database and the legacy folder move, then the desktop application until it ends.
#include <QApplication>
#include <QLoggingCategory>
#include <QtGlobal>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/app/app.hpp"
#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/receive_policy_windows.hpp"
#include "app/services/account/auth_manager.hpp"
#include "app/services/hub/hosting/hub_hosting.hpp"
#include "app/services/ipc/deep_link_ipc_manager.hpp"
#include "app/services/program.hpp"
#include "app/services/shell/taskbar_attention.hpp"
#include "app/services/update/update_service.hpp"
#include "app/utils/app_info.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/container_folder_preferences.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/wake_lock_coordinator.hpp"
#include "engine/store/database_manager.hpp"

namespace {

using namespace brevantix;

void OpenLog(const AppRuntime& runtime) {
    const char* home = std::getenv("HOME");
    try {
        InitLogging({.Home = home != nullptr ? home : "",
                     .Console = runtime.Profile() == WindowPresentationProfile::Container,
                     .AppVersion = AppInfo::GetAppVersion()});
    } catch (const std::exception& e) {
        // The program runs on without a log file; the failure is shown once on the console.
        std::fprintf(stderr, "Logging is unavailable: %s\n", e.what());
    }
}

// One update check that keeps its service alive until it has ended.
boost::asio::awaitable<bool> PrepareUpdateAsync(std::shared_ptr<UpdateService> updates) {
    co_return co_await updates->PrepareUpdateSilentlyAsync();
}

// Applying the staged update, likewise; it returns only when that failed.
boost::asio::awaitable<void> ApplyUpdateAsync(std::shared_ptr<UpdateService> updates) {
    co_await updates->ApplyNowAndRestartAsync();
}

// The desktop application until it ends; its exit code.
int RunDesktop(int& argc, char** argv, const std::vector<std::string>& arguments,
               boost::asio::any_io_executor roomWorkers) {
    // Qt's own diagnostics of level Warning and above go to standard error, not to the application log.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brevantix"));
    QApplication::setQuitOnLastWindowClosed(false);
    UiContext ui;
    auto wakeLock = std::make_shared<WakeLockCoordinator>();
    // Shared with the update checks, which run on the worker pool and may end after this function.
    auto updates = std::make_shared<UpdateService>(UpdateOptions::Defaults());
    // The one account client: the window's and the hub host's.
    auto auth = std::make_shared<AuthManager>();

    App::Options options;
    options.Arguments = arguments;
    options.WakeLock = wakeLock;
    options.CreateViewModel = [&](std::optional<std::string> invite) {
        MainWindowViewModel::Options model;
        model.StartupInvite = std::move(invite);
        model.WorkerExecutor = roomWorkers;
        model.WakeLock = wakeLock;
        model.Auth = auth;
        // Hub hosting and visitor sessions run on the same workers as the rooms.
        model.CreateHubHost = [auth, roomWorkers]() -> std::unique_ptr<IHubHost> {
            return HubHost::CreateDefault(auth, roomWorkers);
        };
        model.PrepareUpdate = [updates] { return PrepareUpdateAsync(updates); };
        // Off the UI thread: the package is hashed once more before it starts.
        model.ApplyUpdate = [updates, roomWorkers] { Spawn(roomWorkers, ApplyUpdateAsync(updates), "update apply"); };
        model.RequestTaskbarAttention = [] { TaskbarAttention::Flash(); };
        model.Dialogs = &Dialogs::Instance();
        model.ConfirmOverwrite = [] { return ReceivePolicyWindows::ConfirmDangerAsync(); };
        return std::make_unique<MainWindowViewModel>(std::move(model));
    };
    App app(std::move(options));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    const int code = QApplication::exec();
    app.OnExit(code);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Before anything else: a verified staged release replaces this program here.
    UpdateService::RunStartupHook();
    const AppRuntime& runtime = AppRuntime::Current();
    OpenLog(runtime);
    Program::LogStartupBanner(runtime, "Qt " QT_VERSION_STR ", C++20 (GCC " __VERSION__ ")");
    UpdateService::WriteStartupHookLines();
    Program::InstallFailureHandlers();

    // Room signaling and peers run here. Their threads log: the pool stops before the log closes.
    WorkerPool roomWorkers(2);
    int status = 0;
    try {
        if (!Program::HandOffToRunningInstance(runtime, arguments, DeepLinkIpcManager::DefaultPrefix())) {
            Program::LogQuicSupport();
            spdlog::info("Initializing local database...");
            DatabaseManager::InitializeDatabase();
            try {
                if (ContainerFolderPreferences::Migrate(runtime)) {
                    spdlog::info("Updated legacy container folder preferences to {}.", runtime.DefaultFolder());
                }
            } catch (const std::exception& e) {
                LogException(spdlog::level::warn,
                             "Could not update legacy container folder preferences; keeping existing destinations.", e);
            }
            status = RunDesktop(argc, argv, arguments, roomWorkers.GetExecutor());
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::critical, "Application crashed", e);
        status = 1;
    } catch (...) {
        spdlog::critical("Application crashed");
        status = 1;
    }
    roomWorkers.Stop();
    ShutdownLogging();
    return status;
}
