#pragma once
// App: the application object on the Qt application. It builds the main view model and the main window, starts
// the single-instance pipe server, probes the desktop for a tray host and ties the tray icon to the hub host
// election (the icon exists only while this instance is the primary host, in the desktop presentation). It then
// completes the desktop start on the UI thread (a login start may end at once or start hidden in the tray), takes
// a start-up invitation or one from the clipboard when the window opens, and releases everything on exit.
// UI thread only; handlers of engine events post their work there.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/app/main_window.hpp"
#include "engine/core/async/task.hpp"
#include "engine/hub/hub_hosting_machines.hpp"

class QMenu;
class QSystemTrayIcon;

namespace brevantix {

class AppRuntime;
class DeepLinkIpcManager;
class MainWindowViewModel;
class WakeLockCoordinator;
class WorkerPool;

class App final : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::vector<std::string> Arguments;
        const AppRuntime* Runtime = nullptr;  // none: AppRuntime::Current()
        // Builds the main view model with the start-up invitation code (required).
        std::function<std::unique_ptr<MainWindowViewModel>(std::optional<std::string> invite)> CreateViewModel;
        // The view model's wake lock, shown in the tray; none: no wake-lock line.
        std::shared_ptr<WakeLockCoordinator> WakeLock;
        // Whether the desktop has a tray host; empty: DesktopTraySupport.
        std::function<Task<bool>()> TrayHostProbe;
        // The pipe's socket prefix; none: DeepLinkIpcManager::DefaultPrefix(). StartPipeServer false: no server.
        std::optional<std::string> PipePrefix;
        bool StartPipeServer = true;
        // Starts a new process for an invitation this instance cannot take; empty: QuickTransferInviteLauncher.
        std::function<bool(std::string_view link)> LaunchNewInstance;
        // Ends the event loop with the exit code; empty: QCoreApplication::exit.
        std::function<void(int)> Shutdown;
        std::chrono::milliseconds ElectionWait{3000};
        MainWindow::Options Window;
    };

    explicit App(Options options, QObject* parent = nullptr);
    ~App() override;

    // Debug line and the application-wide resources (the default font).
    void Initialize();
    // Builds the view model and the window, the pipe server and the tray hook, and queues the desktop start.
    void OnFrameworkInitializationCompleted();
    boost::asio::awaitable<void> CompleteDesktopStartupAsync();
    // The election once it is decided (Primary or Follower), or whatever it is after the wait; Stopped without a
    // hub host.
    boost::asio::awaitable<HubHostElectionState> WaitForHostElectionAsync();
    void PresentInitialWindow(bool startedAutomatically, bool trayAvailable, bool windowVisible);
    void CheckClipboardForDeepLink();
    // True when this instance or a new one took the invitation.
    bool DispatchQuickTransferInvite(const std::string& code, std::function<bool(std::string_view)> launcher = {},
                                     std::function<void()> accepted = {});

    void SetupHubTray();
    void CreateTray();
    void UpdateTrayMenu();
    void DisposeTray();
    void ShowMainWindow();
    // Tray, pipe server, window and view model released; the exit line logged and the log closed.
    void OnExit(int exitCode);

    MainWindow* Window() const { return m_window.get(); }
    MainWindowViewModel* ViewModel() const { return m_viewModel.get(); }
    QSystemTrayIcon* Tray() const { return m_tray; }
    QMenu* TrayMenu() const { return m_trayMenu.get(); }
    bool StartedAutomatically() const { return m_startedAutomatically; }
    // True once CompleteDesktopStartupAsync has finished.
    bool StartupCompleted() const { return m_startupCompleted; }

private:
    void OnWindowOpened();
    void Quit();
    void QuitFromTray();
    void PostToUi(std::function<void()> work);

    Options m_options;
    const AppRuntime* m_runtime;
    std::optional<std::string> m_startupInvite;
    std::unique_ptr<MainWindowViewModel> m_viewModel;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<WorkerPool> m_pipePool;
    std::unique_ptr<DeepLinkIpcManager> m_pipeServer;
    Task<bool> m_trayHostProbe;
    QSystemTrayIcon* m_tray = nullptr;
    std::unique_ptr<QMenu> m_trayMenu;
    std::uint64_t m_electionSubscription = 0;
    std::uint64_t m_hostedSubscription = 0;
    std::uint64_t m_activeSubscription = 0;
    std::uint64_t m_wakeSubscription = 0;
    bool m_trayHooked = false;
    bool m_startedAutomatically = false;
    bool m_startupCompleted = false;
    bool m_exited = false;
    // The wake lock's last reported state; written on whichever thread changed a requirement.
    std::shared_ptr<std::atomic<bool>> m_wakeHeld = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace brevantix
