#pragma once
// MainWindow: the single main window. It owns the QML engine that loads qrc:/Brevantix/Main.qml over the main view
// model and applies the presentation profile to the window. Closing it hides it to the tray when the view model
// asks for that in the desktop presentation; otherwise it runs the quit sequence through its close machine: the hub
// side's departure prompt, then (once confirmed) the window geometry saved in the desktop presentation and the view
// model's shut-down, and reports Closed. A declined or failing prompt cancels the quit and the window stays; a close
// request during a quit is absorbed. When it first opens it reports Opened and runs the QUIC support check. UI
// thread only.
#include <QObject>
#include <QPointer>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "app/desktop/shell/window_presentation.hpp"
#include "app/machines/window_machines.hpp"

class QQmlApplicationEngine;
class QQuickWindow;

namespace brevantix {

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
    };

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
    void RunQuitSequence();
    // The departure step: geometry (desktop only), then the view model's shut-down.
    boost::asio::awaitable<void> DepartAsync();
    static boost::asio::awaitable<void> DepartIfAliveAsync(QPointer<MainWindow> window);

    WindowPresentation m_presentation;
    MainWindowViewModel& m_viewModel;
    Options m_options;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    // Serialises close requests: one quit at a time; Completed lets the window end.
    HubWindowCloseMachine m_closeMachine;
    bool m_opened = false;
    bool m_closed = false;
};

}  // namespace brevantix
