#include "app/desktop/app/app.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <spdlog/spdlog.h>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/app/desktop_startup_policy.hpp"
#include "app/desktop/shell/desktop_tray_support.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/ipc/deep_link_ipc_manager.hpp"
#include "app/services/program.hpp"
#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/services/shell/quick_transfer_invite_launcher.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/toast_kind.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/wake_lock_coordinator.hpp"

namespace brevantix {
namespace {

constexpr int kMaxTrayProjects = 8;

Task<bool> Completed(bool value) {
    TaskCompletionSource<bool> source;
    source.TrySetResult(value);
    return source.GetTask();
}

// The tray artwork: the initial on the accent colour.
QIcon TrayIconImage() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x3B, 0x82, 0xF6));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(40);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("B"));
    return QIcon(pixmap);
}

}  // namespace

App::App(Options options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_runtime(m_options.Runtime != nullptr ? m_options.Runtime : &AppRuntime::Current()),
      m_trayHostProbe(Completed(false)) {}

App::~App() {
    OnExit(0);
}

void App::Initialize() {
    spdlog::debug("[App] Initializing the UI toolkit.");
    // Inter when it is installed; Qt falls back to the system's font silently otherwise.
    QFont font(QStringLiteral("Inter"));
    font.setStyleHint(QFont::SansSerif);
    QGuiApplication::setFont(font);
    // The standard controls in the Basic style on a dark palette, then the palette and the control styles.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    const Colors& colors = Colors::Shared();
    QPalette palette;
    palette.setColor(QPalette::Window, colors.colorBase());
    palette.setColor(QPalette::WindowText, colors.colorTextPrimary());
    palette.setColor(QPalette::Base, colors.colorSurface2());
    palette.setColor(QPalette::AlternateBase, colors.colorSurface1());
    palette.setColor(QPalette::Text, colors.colorTextPrimary());
    palette.setColor(QPalette::PlaceholderText, colors.colorTextSecondary());
    palette.setColor(QPalette::Button, colors.colorSurface1());
    palette.setColor(QPalette::ButtonText, colors.colorTextPrimary());
    palette.setColor(QPalette::Highlight, colors.colorAccent());
    palette.setColor(QPalette::HighlightedText, colors.colorTextPrimary());
    palette.setColor(QPalette::ToolTipBase, colors.colorSurface1());
    palette.setColor(QPalette::ToolTipText, colors.colorTextPrimary());
    palette.setColor(QPalette::Link, colors.colorAccent());
    QGuiApplication::setPalette(palette);
    DesktopQmlTypes::Register();
}

void App::PostToUi(std::function<void()> work) {
    QPointer<App> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work = std::move(work)] {
            if (self) work();
        },
        Qt::QueuedConnection);
}

void App::OnFrameworkInitializationCompleted() {
    // 3-4. The start-up invitation, the view model and the window.
    m_startupInvite = QuickTransferInviteLauncher::StartupInvite(m_options.Arguments);
    m_viewModel = m_options.CreateViewModel(m_startupInvite);
    m_window = std::make_unique<MainWindow>(WindowPresentation(m_runtime->Profile()), *m_viewModel, m_options.Window);

    // 5-6. The tray host probe and the tray-availability answer of the view model.
    if (m_runtime->Profile() == WindowPresentationProfile::Desktop) {
        m_trayHostProbe = m_options.TrayHostProbe ? m_options.TrayHostProbe() : DesktopTraySupport::HasTrayHostAsync();
    }
    m_viewModel->IsTrayAvailable = [this] {
        return m_tray != nullptr && QSystemTrayIcon::isSystemTrayAvailable() &&
               m_trayHostProbe.TryGetResult().value_or(false);
    };

    // "Copy Code" writes the room code to the system clipboard.
    m_viewModel->WriteClipboard = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) return false;
        clipboard->setText(text);
        return true;
    };

    // 8. Window geometry from the settings document.
    m_window->Presentation().RestoreGeometry(*m_window->Window(), m_viewModel->Config());

    // 9. A closed (not hidden) main window ends the application.
    connect(m_window.get(), &MainWindow::Closed, this, [this] { Quit(); });
    connect(m_window.get(), &MainWindow::Opened, this, [this] { OnWindowOpened(); });

    // 10. The desktop start runs once the event loop runs.
    PostToUi([this] { Spawn(UiContext::Current()->GetExecutor(), CompleteDesktopStartupAsync(), "desktop start-up"); });

    // 11. The pipe server.
    if (m_options.StartPipeServer) {
        const auto prefix = m_options.PipePrefix ? m_options.PipePrefix : DeepLinkIpcManager::DefaultPrefix();
        if (prefix) {
            m_pipePool = std::make_unique<WorkerPool>(1);
            m_pipeServer = std::make_unique<DeepLinkIpcManager>(*prefix, m_pipePool->GetExecutor());
            QPointer<App> self(this);
            auto handler = DeepLinkIpcManager::InviteLinkHandler(
                m_viewModel->InviteHandler(),
                [self] {
                    if (self) self->ShowMainWindow();
                },
                [self](std::function<void()> work) {
                    if (self) self->PostToUi(std::move(work));
                });
            if (!m_pipeServer->StartServer(std::move(handler))) m_pipeServer.reset();
        }
    }

    // 12. The tray follows the hub host election.
    SetupHubTray();

    // 13. The arguments, for the log.
    spdlog::debug("[App] desktop.Args count: {}", m_options.Arguments.size());
    for (const auto& argument : m_options.Arguments) {
        spdlog::debug("[App] desktop.Arg: {}", Program::ArgumentForLog(argument));
    }
}

void App::OnWindowOpened() {
    spdlog::info("[App] Main window opened.");
    if (m_startupInvite) {
        m_viewModel->InviteHandler().ConsumeStartup();
    } else if (!m_startedAutomatically) {
        CheckClipboardForDeepLink();
    }
}

boost::asio::awaitable<void> App::CompleteDesktopStartupAsync() {
    QPointer<App> self(this);
    try {
        m_startedAutomatically = Program::HasArgument(m_options.Arguments, Program::AutostartArgument);
        MainWindowViewModel& model = *m_viewModel;
        if (m_startedAutomatically && !m_startupInvite && model.State() != AppState::Eula &&
            m_runtime->Profile() == WindowPresentationProfile::Desktop) {
            const HubHostElectionState state = co_await WaitForHostElectionAsync();
            if (!self) co_return;
            const AppState screen = m_viewModel->State();
            if (state == HubHostElectionState::Follower && !m_window->IsVisible() &&
                (screen == AppState::Lobby || screen == AppState::Hub)) {
                spdlog::info("[Startup] Another instance hosts the hubs; this login start ends.");
                m_viewModel->BeginQuit();
                co_await m_viewModel->ShutdownAsync();
                if (self) {
                    m_startupCompleted = true;
                    Quit();
                }
                co_return;
            }
            if (state == HubHostElectionState::Primary) CreateTray();
            try {
                co_await m_trayHostProbe.WaitAsync();
            } catch (...) {
                // The probe answers false on failure; a failed task counts as no tray host.
            }
            if (!self) co_return;
        }
        const auto visibility = m_viewModel->AppVisibility();
        if (visibility == HubAppVisibilityState::Exiting || visibility == HubAppVisibilityState::Exited) {
            m_startupCompleted = true;
            co_return;
        }
        const bool trayAvailable = m_viewModel->IsTrayAvailable();
        const bool windowVisible = m_startupInvite.has_value() || m_window->IsVisible();
        PresentInitialWindow(m_startedAutomatically, trayAvailable, windowVisible);
        co_await m_viewModel->settings()->InitializeAutomaticStartupAsync();
    } catch (const std::exception& e) {
        if (!self) co_return;
        LogException(spdlog::level::err, "[Startup] Could not complete desktop startup.", e);
        const auto visibility = m_viewModel->AppVisibility();
        if (visibility != HubAppVisibilityState::Exiting && visibility != HubAppVisibilityState::Exited) {
            ShowMainWindow();
        }
    }
    if (self) m_startupCompleted = true;
}

boost::asio::awaitable<HubHostElectionState> App::WaitForHostElectionAsync() {
    IHubHost* host = m_viewModel->HubHost();
    if (host == nullptr) co_return HubHostElectionState::Stopped;
    IHubRuntimeManager& runtime = host->Runtime();
    TaskCompletionSource<HubHostElectionState> decided("host election wait");
    auto offer = [decided](HubHostElectionState state) mutable {
        if (state == HubHostElectionState::Primary || state == HubHostElectionState::Follower) {
            decided.TrySetResult(state);
        }
    };
    const auto subscription = runtime.ElectionStateChanged.Add(offer);
    offer(runtime.ElectionState());
    // On time-out the state of that moment counts, whatever it is.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, timer, [decided, &runtime, timer]() mutable {
        decided.TrySetResult(runtime.ElectionState());
        timer->deleteLater();
    });
    timer->start(m_options.ElectionWait);
    HubHostElectionState state = HubHostElectionState::Stopped;
    try {
        state = co_await decided.GetTask().WaitAsync();
    } catch (...) {
        runtime.ElectionStateChanged.Remove(subscription);
        throw;
    }
    runtime.ElectionStateChanged.Remove(subscription);
    co_return state;
}

void App::PresentInitialWindow(bool startedAutomatically, bool trayAvailable, bool windowVisible) {
    if (DesktopStartupPolicy::ShouldStartHidden(startedAutomatically, m_runtime->Profile(), m_viewModel->State(),
                                                windowVisible, trayAvailable)) {
        m_viewModel->HideToTray();
        spdlog::info("[Startup] Brevantix is ready in the background.");
        return;
    }
    ShowMainWindow();
}

void App::CheckClipboardForDeepLink() {
    try {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) return;
        const std::string text = clipboard->text().toStdString();
        const auto prefix = QuickTransferInviteLauncher::ClipboardPrefix;
        if (IsBlank(text) || text.size() < prefix.size() || !StartsWithOrdinalIgnoreCase(text, prefix)) return;
        // Trimmed as TryParseCode trims: a no-break space after the code is white space too.
        const std::string code(TrimWhiteSpace(std::string_view(text).substr(prefix.size())));
        spdlog::info("Found brevantix:: code in clipboard. Processing join request.");
        if (DispatchQuickTransferInvite(code)) clipboard->setText(QString());
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "Failed to check clipboard on startup", e);
    }
}

bool App::DispatchQuickTransferInvite(const std::string& code, std::function<bool(std::string_view)> launcher,
                                      std::function<void()> accepted) {
    switch (m_viewModel->InviteHandler().TryHandle(code)) {
    case QuickTransferInviteResult::Accepted:
        if (accepted) accepted();
        return true;
    case QuickTransferInviteResult::Busy: {
        if (!launcher) launcher = m_options.LaunchNewInstance;
        const std::string link = std::string(QuickTransferInviteLauncher::JoinLinkPrefix) + code;
        const bool started = launcher ? launcher(link) : QuickTransferInviteLauncher::StartNewInstance(link);
        if (started) return true;
        m_viewModel->ShowToast(QStringLiteral("Could not open invite"),
                               QStringLiteral("A new window could not be opened. Please try again."),
                               ToastKind::Error, 5);
        return false;
    }
    case QuickTransferInviteResult::Invalid:
        break;
    }
    return false;
}

void App::SetupHubTray() {
    if (m_runtime->Profile() == WindowPresentationProfile::Container || m_viewModel->HubHost() == nullptr) return;
    IHubRuntimeManager& runtime = m_viewModel->HubHost()->Runtime();
    QPointer<App> self(this);
    const auto post = [self](std::function<void(App&)> work) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, work = std::move(work)] {
                if (self) work(*self);
            },
            Qt::QueuedConnection);
    };
    m_electionSubscription = runtime.ElectionStateChanged.Add([post](HubHostElectionState state) {
        post([state](App& app) {
            if (state == HubHostElectionState::Primary) {
                app.CreateTray();
            } else {
                app.DisposeTray();
            }
        });
    });
    m_hostedSubscription = runtime.HostedProjectsChanged.Add([post] { post([](App& app) { app.UpdateTrayMenu(); }); });
    m_activeSubscription = runtime.ActiveProjectsChanged.Add([post](int) { post([](App& app) { app.UpdateTrayMenu(); }); });
    if (m_options.WakeLock) {
        m_wakeSubscription = m_options.WakeLock->StateChanged().Add([post, held = m_wakeHeld](HubWakeLockState state) {
            held->store(state == HubWakeLockState::Held);
            post([](App& app) { app.UpdateTrayMenu(); });
        });
    }
    m_trayHooked = true;
    if (runtime.ElectionState() == HubHostElectionState::Primary) CreateTray();
}

void App::CreateTray() {
    if (m_tray != nullptr) return;
    try {
        m_tray = new QSystemTrayIcon(TrayIconImage(), this);
        m_tray->setToolTip(QStringLiteral("Brevantix"));
        m_trayMenu = std::make_unique<QMenu>();
        m_tray->setContextMenu(m_trayMenu.get());
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) ShowMainWindow();
        });
        m_tray->show();
        UpdateTrayMenu();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Tray] Failed to create the tray icon.", e);
        DisposeTray();
    }
}

void App::UpdateTrayMenu() {
    if (m_tray == nullptr || !m_trayMenu || m_viewModel == nullptr) return;
    m_trayMenu->clear();
    connect(m_trayMenu->addAction(QStringLiteral("Show Brevantix")), &QAction::triggered, this,
            [this] { ShowMainWindow(); });
    const bool held = m_options.WakeLock && m_wakeHeld->load();
    const std::string wakeText = held ? m_options.WakeLock->Tooltip() : std::string();
    if (held) m_trayMenu->addAction(QString::fromStdString(wakeText))->setEnabled(false);
    std::vector<HostedProjectInfo> projects;
    if (m_viewModel->HubHost() != nullptr) projects = m_viewModel->HubHost()->Runtime().HostedProjects();
    if (!projects.empty()) {
        int clients = 0;
        for (const auto& project : projects) clients += project.ClientCount;
        m_trayMenu
            ->addAction(QStringLiteral("Hosting %1 Hub(s), %2 client(s)").arg(projects.size()).arg(clients))
            ->setEnabled(false);
        const std::size_t shown = std::min<std::size_t>(projects.size(), kMaxTrayProjects);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& project = projects[i];
            const std::string label = IsBlank(project.Name) ? project.ProjectId : project.Name;
            const std::string id = project.ProjectId;
            connect(m_trayMenu->addAction(QString::fromStdString(label)), &QAction::triggered, this, [this, id] {
                ShowMainWindow();
                Spawn(UiContext::Current()->GetExecutor(), m_viewModel->OpenHostedProjectAsync(id),
                      "open hosted project");
            });
        }
    }
    m_trayMenu->addSeparator();
    connect(m_trayMenu->addAction(QStringLiteral("Quit Brevantix")), &QAction::triggered, this,
            [this] { QuitFromTray(); });
    m_tray->setToolTip(held ? QStringLiteral("Brevantix\n") + QString::fromStdString(wakeText)
                            : QStringLiteral("Brevantix"));
}

void App::QuitFromTray() {
    m_viewModel->BeginQuit();
    if (m_viewModel->Hub().ClientTransferWakeDirection().has_value()) ShowMainWindow();
    m_window->Close();
}

void App::DisposeTray() {
    if (m_tray == nullptr) return;
    try {
        QSystemTrayIcon* tray = m_tray;
        m_tray = nullptr;
        tray->hide();
        tray->setContextMenu(nullptr);
        delete tray;
        m_trayMenu.reset();
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[Tray] Tray disposal failed.", e);
    }
}

void App::ShowMainWindow() {
    if (!m_window) return;
    m_window->Show();
    m_viewModel->ShowFromTray();
}

void App::Quit() {
    if (m_options.Shutdown) {
        m_options.Shutdown(0);
    } else {
        QCoreApplication::exit(0);
    }
}

void App::OnExit(int exitCode) {
    if (m_exited) return;
    m_exited = true;
    DisposeTray();
    if (m_viewModel && m_trayHooked && m_viewModel->HubHost() != nullptr) {
        IHubRuntimeManager& runtime = m_viewModel->HubHost()->Runtime();
        runtime.ElectionStateChanged.Remove(m_electionSubscription);
        runtime.HostedProjectsChanged.Remove(m_hostedSubscription);
        runtime.ActiveProjectsChanged.Remove(m_activeSubscription);
    }
    if (m_options.WakeLock && m_wakeSubscription != 0) m_options.WakeLock->StateChanged().Remove(m_wakeSubscription);
    if (m_pipeServer) m_pipeServer->Stop();
    m_pipeServer.reset();
    m_pipePool.reset();
    m_window.reset();
    if (m_viewModel) m_viewModel->Dispose();
    m_viewModel.reset();
    spdlog::info("[App] Application exiting (ExitCode: {})", exitCode);
    // The log is closed by the process entry, after everything else has stopped.
}

}  // namespace brevantix
