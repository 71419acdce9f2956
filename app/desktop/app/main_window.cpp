#include "app/desktop/app/main_window.hpp"

#include <QCloseEvent>
#include <QIcon>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <spdlog/spdlog.h>

#include <optional>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/app/file_drop_target.hpp"
#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/desktop/markdown/markdown_view_support.hpp"
#include "app/desktop/theme/colors.hpp"
#ifdef BREVANTIX_UI_PROBE
#include "app/desktop/probe/ui_probe.hpp"
#endif
#include "app/utils/data_store.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

MainWindow::MainWindow(WindowPresentation presentation, MainWindowViewModel& viewModel, Options options,
                       QObject* parent)
    : QObject(parent),
      m_presentation(presentation),
      m_viewModel(viewModel),
      m_options(std::move(options)),
      m_clock(m_options.TimeSource ? m_options.TimeSource : Clock::System()),
      m_engine((DesktopQmlTypes::Register(), std::make_unique<QQmlApplicationEngine>())) {
    m_engine->addImportPath(QStringLiteral("qrc:/"));  // the module "Brevantix" lives at qrc:/Brevantix/
    MarkdownViewSupport::Register();
    // Dropped local files are staged in one call, in drop order.
    auto* dropTarget = new FileDropTarget(
        [model = &viewModel](const std::vector<std::string>& paths) { model->AddStagedItems(paths); }, this);
    m_engine->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&viewModel)},
                                    {QStringLiteral("dropTarget"), QVariant::fromValue<QObject*>(dropTarget)}});
    m_engine->load(QUrl(QStringLiteral("qrc:/Brevantix/Main.qml")));
    const auto roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (m_window == nullptr) throw InvalidOperationException("The main window could not be loaded.");
    m_window->setIcon(WindowHost::ApplicationIcon());
    WindowHost::Attach(m_engine.get(), m_window);
#ifdef BREVANTIX_UI_PROBE
    UiProbe::StartIfRequested(*m_window);
#endif
    m_presentation.Attach(*m_window);
    m_window->installEventFilter(this);
    connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible || m_opened) return;
        m_opened = true;
        m_viewModel.SetNotificationManager(m_window->findChild<QObject*>(QStringLiteral("NotificationHost")));
        emit Opened();
        QPointer<MainWindow> self(this);
        IDialogs& dialogs = m_options.Dialogs != nullptr ? *m_options.Dialogs : Dialogs::Instance();
        Spawn(UiContext::Current()->GetExecutor(),
              m_viewModel.CheckQuicSupportAsync(
                  dialogs,
                  [self] {
                      if (self) self->Close();
                  },
                  m_options.QuicProbe),
              "QUIC support check");
    });
    connect(m_window, &QWindow::activeChanged, this, [this] {
        if (m_window->isActive()) OnActivated();
    });
}

MainWindow::~MainWindow() {
    if (m_window != nullptr) m_window->removeEventFilter(this);
    WindowHost::SetMainWindow(nullptr);
}

bool MainWindow::IsVisible() const {
    return m_window->isVisible();
}

void MainWindow::Show() {
    m_presentation.ShowAndActivate(*m_window);
}

void MainWindow::Close() {
    OnCloseRequested();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Close) {
        // The window never closes itself: it hides, or the quit sequence ends the application.
        event->ignore();
        OnCloseRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void MainWindow::OnActivated() {
    m_viewModel.RefreshAutomaticStartup();
    if (m_viewModel.State() != AppState::Hub) return;
    const auto now = m_clock->Now();
    if (m_lastHubEditorRefresh && now - *m_lastHubEditorRefresh < HubEditorRefreshSpacing) return;
    m_lastHubEditorRefresh = now;
    auto refresh = [](QPointer<MainWindow> window) -> boost::asio::awaitable<void> {
        if (!window) co_return;
        try {
            auto refreshing = window->m_viewModel.Hub().RefreshEditorFromDiskAsync();
            co_await std::move(refreshing);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[App] Refreshing the hub editor failed.", e);
        }
    };
    Spawn(UiContext::Current()->GetExecutor(), refresh(QPointer<MainWindow>(this)), "refresh the hub editor");
}

void MainWindow::OnCloseRequested() {
    // A request while a quit runs is absorbed; after the quit nothing is left to do.
    if (m_closeMachine.State() != HubWindowCloseState::Idle) return;
    if (m_presentation.Profile() == WindowPresentationProfile::Desktop && m_viewModel.ShouldHideOnClose()) {
        // A quick transfer does not go on hidden in the tray: leave it, then hide.
        auto hide = [](QPointer<MainWindow> window) -> boost::asio::awaitable<void> {
            try {
                auto leaving = window->m_viewModel.LeaveQuickTransferAsync();
                co_await std::move(leaving);
            } catch (const std::exception& e) {
                LogException(spdlog::level::warn, "[App] Leaving the quick transfer before hiding failed.", e);
            }
            if (!window) co_return;
            window->m_window->hide();
            window->m_viewModel.HideToTray();
        };
        Spawn(UiContext::Current()->GetExecutor(), hide(QPointer<MainWindow>(this)), "hide the main window");
        return;
    }
    RunQuitSequence();
}

void MainWindow::RunQuitSequence() {
    if (!m_closeMachine.TryFire(HubWindowCloseTrigger::Begin)) return;
    m_viewModel.BeginQuit();
    QPointer<MainWindow> self(this);
    auto quit = [](QPointer<MainWindow> window) -> boost::asio::awaitable<void> {
        try {
            auto departing =
                window->m_viewModel.Hub().RequestDepartureAsync([window] { return DepartIfAliveAsync(window); }, true);
            co_await std::move(departing);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[App] The departure before quitting failed.", e);
        }
        if (!window) co_return;
        if (window->m_closeMachine.State() == HubWindowCloseState::Completed) {
            window->m_closed = true;
            window->m_window->hide();
            emit window->Closed();
            co_return;
        }
        // The user stayed (or the departure failed before the shut-down began): the window stays open.
        if (window->m_closeMachine.State() == HubWindowCloseState::ResolvingEdits) {
            window->m_viewModel.CancelQuit();
            window->m_closeMachine.TryFire(HubWindowCloseTrigger::Cancel);
        }
    };
    Spawn(UiContext::Current()->GetExecutor(), quit(self), "main window quit");
}

boost::asio::awaitable<void> MainWindow::DepartIfAliveAsync(QPointer<MainWindow> window) {
    if (window) co_await window->DepartAsync();
}

boost::asio::awaitable<void> MainWindow::DepartAsync() {
    if (!m_closeMachine.TryFire(HubWindowCloseTrigger::Confirm)) co_return;
    QPointer<MainWindow> self(this);
    // The geometry is read here, on the UI thread; the settings are read and written on the blocking pool.
    std::optional<AppConfig> geometry;
    if (m_presentation.Profile() == WindowPresentationProfile::Desktop) {
        if (m_options.SaveGeometry) {
            try {
                m_options.SaveGeometry(m_presentation, *m_window);
            } catch (const std::exception& e) {
                LogException(spdlog::level::warn, "[App] Could not save the window geometry.", e);
            }
        } else {
            geometry.emplace();
            m_presentation.CaptureGeometry(*m_window, *geometry);
        }
    }
    if (geometry) {
        try {
            auto save = [captured = std::move(*geometry)] {
                AppConfig config = DataStore::Load();
                for (auto member : {&AppConfig::WindowWidth, &AppConfig::WindowHeight, &AppConfig::WindowX,
                                    &AppConfig::WindowY}) {
                    if (captured.*member) config.*member = captured.*member;
                }
                DataStore::SaveRuntimePreferences(config);
            };
            co_await RunBlocking(std::move(save));
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[App] Could not save the window geometry.", e);
        }
        if (!self) co_return;
    }
    // A failing shut-down is logged; the window still closes.
    try {
        co_await m_viewModel.ShutdownAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[App] The shut-down failed.", e);
    }
    if (!self) co_return;
    m_closeMachine.TryFire(HubWindowCloseTrigger::ShutdownCompleted);
}

}  // namespace brevantix
