#pragma once
// MainWindow: the single main window. It owns the QML engine that loads qrc:/Brevantix/Main.qml over the main view
// model and applies the presentation profile to the window. Closing it hides it to the tray when the view model
// asks for that in the desktop presentation; otherwise it runs the quit sequence through its close machine: the hub
// side's departure prompt, then (once confirmed) the window geometry saved in the desktop presentation and the view
// model's shut-down, and reports Closed. A declined or failing prompt cancels the quit and the window stays; a close
// request during a quit is absorbed. When it first opens it hands its notification host to the view model, reports
// Opened and runs the QUIC support check; each activation forwards the activation refreshes. UI thread only.
#include <QObject>
#include <QPointer>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/desktop/shell/window_presentation.hpp"
#include "app/machines/window_machines.hpp"

class QQmlApplicationEngine;
class QQuickWindow;

namespace brevantix {

class Clock;
class IDialogs;
class MainWindowViewModel;

class MainWindow final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // The dialogs of the QUIC support check; none: the application's.
        IDialogs* Dialogs = nullptr;
        // Names why QUIC does not work, or none; empty: the QUIC stack's own probe.
        std::function<std::optional<std::string>()> QuicProbe;
        // Saves the window geometry into the settings document; empty: DataStore.
        std::function<void(const WindowPresentation&, const QQuickWindow&)> SaveGeometry;
        // The time source of the hub editor's refresh spacing on activation; none: the system clock.
        std::shared_ptr<Clock> TimeSource;
    };

    // Activations closer than this to the last hub editor refresh do not refresh it again.
    static constexpr std::chrono::seconds HubEditorRefreshSpacing{2};

    MainWindow(WindowPresentation presentation, MainWindowViewModel& viewModel, Options options, QObject* parent = nullptr);
    MainWindow(WindowPresentation presentation, MainWindowViewModel& viewModel, QObject* parent = nullptr)
        : MainWindow(presentation, viewModel, Options{}, parent) {}
    ~MainWindow() override;

    QQuickWindow* Window() const { return m_window; }
    const WindowPresentation& Presentation() const { return m_presentation; }
    MainWindowViewModel& ViewModel() const { return m_viewModel; }
    bool IsVisible() const;
    // Shows and activates the window through the presentation.
    void Show();
    // A programmatic close: the same sequence as the user's.
    void Close();
    bool IsClosed() const { return m_closed; }
    HubWindowCloseState CloseState() const { return m_closeMachine.State(); }

signals:
    // The window was shown for the first time.
    void Opened();
    // The quit sequence has finished; the application should end.
    void Closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnCloseRequested();
    // The window became active: the automatic-start refresh, and on the hub page the editor's re-read at most
    // every HubEditorRefreshSpacing.
    void OnActivated();
    void RunQuitSequence();
    // The departure step: geometry (desktop only), then the view model's shut-down.
    boost::asio::awaitable<void> DepartAsync();
    static boost::asio::awaitable<void> DepartIfAliveAsync(QPointer<MainWindow> window);

    WindowPresentation m_presentation;
    MainWindowViewModel& m_viewModel;
    Options m_options;
    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    // Serialises close requests: one quit at a time; Completed lets the window end.
    HubWindowCloseMachine m_closeMachine;
    bool m_opened = false;
    // When the hub editor was last refreshed (none yet: the first activation on the hub page refreshes).
    std::optional<std::chrono::steady_clock::time_point> m_lastHubEditorRefresh;
    bool m_closed = false;
};

}  // namespace brevantix
