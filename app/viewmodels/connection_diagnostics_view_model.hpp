#pragma once
// The connection details window's model: reads a ConnectionDiagnosticsSource at once and then every 200 ms, and
// whenever the snapshot differs from the last one recomputes what the window shows (route, summary texts, status,
// hint, transport, NAT test server and the two row lists) and re-announces its commands. Run and cancel drive the
// source; Dispose (also on destruction) stops the refresh, a run under way goes on.
// Thread-safety: UI thread only.
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <optional>
#include <string>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class ConnectionDiagnosticsViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY snapshotChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY snapshotChanged)
    Q_PROPERTY(bool hasResults READ hasResults NOTIFY snapshotChanged)
    Q_PROPERTY(bool hasDetails READ hasDetails NOTIFY snapshotChanged)
    Q_PROPERTY(int route READ route NOTIFY snapshotChanged)
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY snapshotChanged)
    Q_PROPERTY(QString connectionDescription READ connectionDescription NOTIFY snapshotChanged)
    Q_PROPERTY(QString connectionTransport READ connectionTransport NOTIFY snapshotChanged)
    Q_PROPERTY(QString status READ status NOTIFY snapshotChanged)
    Q_PROPERTY(QString testedAt READ testedAt NOTIFY snapshotChanged)
    Q_PROPERTY(QString runLabel READ runLabel NOTIFY snapshotChanged)
    Q_PROPERTY(QString eligibilityHint READ eligibilityHint NOTIFY snapshotChanged)
    Q_PROPERTY(QString natTestServers READ natTestServers NOTIFY snapshotChanged)
    // Each row: {label, local, remote}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY snapshotChanged)
    Q_PROPERTY(QVariantList advancedRows READ advancedRows NOTIFY snapshotChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(brevantix::CommandBase* runCommand READ runCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelCommand READ cancelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openConnectionGuideCommand READ openConnectionGuideCommand CONSTANT)

public:
    static constexpr int RefreshIntervalMs = 200;
    // Opens a link for the user (default: BrowserLauncher with a warning in the log when it cannot).
    using OpenLink = std::function<boost::asio::awaitable<void>(std::string url)>;

    // The executor of its commands is the current UiContext's.
    explicit ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, QObject* parent = nullptr,
                                            OpenLink openLink = {});
    ~ConnectionDiagnosticsViewModel() override;

    bool isRunning() const;
    bool canRun() const;
    bool hasResults() const { return m_snapshot.Local.has_value() || m_snapshot.Remote.has_value(); }
    bool hasDetails() const { return m_snapshot.Connection.has_value() || hasResults(); }
    int route() const;
    QString connectionTitle() const;
    QString connectionDescription() const;
    QString connectionTransport() const;
    QString status() const;
    QString testedAt() const;
    QString runLabel() const;
    QString eligibilityHint() const;
    QString natTestServers() const;
    QVariantList rows() const { return m_rows; }
    QVariantList advancedRows() const { return m_advancedRows; }
    QString errorMessage() const { return m_errorMessage; }
    bool IsDisposed() const { return m_disposed; }
    // The connections guide page.
    static std::string ConnectionGuideUrl();

    CommandBase* runCommand();
    CommandBase* cancelCommand();
    CommandBase* openConnectionGuideCommand();

    // Reads the source once; the timer calls it.
    void Refresh();
    Q_INVOKABLE void Dispose() noexcept;

signals:
    void snapshotChanged();
    void errorMessageChanged();

private:
    boost::asio::awaitable<void> RunAsync();
    boost::asio::awaitable<void> CancelAsync();
    void Apply(ConnectionDiagnosticsSnapshot snapshot);
    // The text of a value not yet reported: "Checking…" during a run, "Not completed" after a cancelled or
    // failed one, otherwise `fallback`.
    QString PendingText(const QString& fallback) const;
    void SetErrorMessage(const QString& value);

    ConnectionDiagnosticsSource m_source;
    OpenLink m_openLink;
    QTimer m_timer;
    ConnectionDiagnosticsSnapshot m_snapshot;
    QVariantList m_rows;
    QVariantList m_advancedRows;
    QString m_errorMessage;
    bool m_disposed = false;
    QPointer<CommandBase> m_runCommand;
    QPointer<CommandBase> m_cancelCommand;
    QPointer<CommandBase> m_guideCommand;
};

}  // namespace brevantix
