#pragma once
// The connection details window's model. Live, it reads a ConnectionDiagnosticsSource at once and then every 200 ms
// on the UI thread, and whenever the snapshot differs from the last one re-announces what the window shows (route,
// summary texts, status, hint, transport, NAT test servers), re-queries its commands and lays out both sides' results
// as rows. Run and cancel drive the source; Dispose (also on destruction) stops the refresh, a run under way goes on.
// Read-only (a saved report), it reads once, never runs or cancels, and its commands stay disabled.
// Thread-safety: UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

// One line of the results grid: what is measured, on this device and on the peer device.
struct ConnectionDiagnosticRow {
    Q_GADGET
    QML_VALUE_TYPE(connectionDiagnosticRow)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString local READ local CONSTANT)
    Q_PROPERTY(QString remote READ remote CONSTANT)

public:
    QString Label;
    QString Local;
    QString Remote;

    QString label() const { return Label; }
    QString local() const { return Local; }
    QString remote() const { return Remote; }
    bool operator==(const ConnectionDiagnosticRow&) const = default;
};

class ConnectionDiagnosticsViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(bool isReadOnly READ IsReadOnly CONSTANT)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY canRunChanged)
    Q_PROPERTY(bool hasResults READ hasResults NOTIFY hasResultsChanged)
    Q_PROPERTY(bool hasDetails READ hasDetails NOTIFY hasDetailsChanged)
    Q_PROPERTY(int route READ route NOTIFY routeChanged)
    Q_PROPERTY(QString connectionTitle READ connectionTitle NOTIFY connectionTitleChanged)
    Q_PROPERTY(QString connectionDescription READ connectionDescription NOTIFY connectionDescriptionChanged)
    Q_PROPERTY(QString connectionTransport READ connectionTransport NOTIFY connectionTransportChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString testedAt READ testedAt NOTIFY testedAtChanged)
    Q_PROPERTY(QString runLabel READ runLabel NOTIFY runLabelChanged)
    Q_PROPERTY(QString eligibilityHint READ eligibilityHint NOTIFY eligibilityHintChanged)
    Q_PROPERTY(QString natTestServers READ natTestServers NOTIFY natTestServersChanged)
    // Each a ConnectionDiagnosticRow.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QVariantList advancedRows READ advancedRows NOTIFY advancedRowsChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(brevantix::CommandBase* runCommand READ runCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelCommand READ cancelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openConnectionGuideCommand READ openConnectionGuideCommand CONSTANT)

public:
    static constexpr std::chrono::milliseconds RefreshInterval{200};
    // A problem opening a link: title and text.
    using Problem = std::function<void(const std::string& title, const std::string& text)>;
    // Opens a link for the user, reporting a problem to the callback (or showing it itself).
    using OpenLink = std::function<boost::asio::awaitable<void>(std::string url, Problem problem)>;
    // Starts calling `tick` every `interval` on the UI thread; the returned function stops it.
    using StartTimer =
        std::function<std::function<void()>(std::chrono::milliseconds interval, std::function<void()> tick)>;
    struct Seams {
        OpenLink Open;     // none: BrowserLauncher
        StartTimer Timer;  // none: a QTimer
    };

    // The executor of its commands is the current UiContext's.
    explicit ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, bool isReadOnly = false,
                                            QObject* parent = nullptr, Seams seams = {});
    ~ConnectionDiagnosticsViewModel() override;

    bool IsReadOnly() const { return m_isReadOnly; }
    const std::optional<ConnectionDiagnosticsSnapshot>& Snapshot() const { return m_snapshot; }
    bool isRunning() const;
    bool canRun() const;
    bool hasResults() const { return m_snapshot && (m_snapshot->Local || m_snapshot->Remote); }
    bool hasDetails() const { return (m_snapshot && m_snapshot->Connection) || hasResults(); }
    int route() const;
    QString connectionTitle() const;
    QString connectionDescription() const;
    QString connectionTransport() const;
    QString status() const;
    QString testedAt() const;
    QString runLabel() const;
    QString eligibilityHint() const;
    QString natTestServers() const;
    const std::vector<ConnectionDiagnosticRow>& Rows() const { return m_rows; }
    const std::vector<ConnectionDiagnosticRow>& AdvancedRows() const { return m_advancedRows; }
    QVariantList rows() const;
    QVariantList advancedRows() const;
    QString errorMessage() const { return m_errorMessage; }
    // Whether the refresh timer runs.
    bool IsRefreshing() const { return static_cast<bool>(m_stopTimer); }
    bool IsDisposed() const { return m_disposed; }
    // The connections guide of the maker's documentation site.
    static std::string ConnectionGuideUrl();

    CommandBase* runCommand();
    CommandBase* cancelCommand();
    CommandBase* openConnectionGuideCommand();

    // Reads the source; the timer calls it. Nothing happens when the snapshot is unchanged.
    void Refresh();
    boost::asio::awaitable<void> RunAsync();
    boost::asio::awaitable<void> CancelAsync();
    boost::asio::awaitable<void> OpenConnectionGuideAsync();
    // Stops the refresh; a read-only model has none.
    Q_INVOKABLE void Dispose() noexcept;

signals:
    void isRunningChanged();
    void canRunChanged();
    void hasResultsChanged();
    void runLabelChanged();
    void statusChanged();
    void eligibilityHintChanged();
    void routeChanged();
    void connectionTitleChanged();
    void connectionDescriptionChanged();
    void connectionTransportChanged();
    void testedAtChanged();
    void natTestServersChanged();
    void hasDetailsChanged();
    void rowsChanged();
    void advancedRowsChanged();
    void errorMessageChanged();

private:
    void Apply(std::optional<ConnectionDiagnosticsSnapshot> snapshot);
    void BuildRows();
    // The text of a value not yet reported: "Checking…" during a run, "Not completed" after a cancelled or
    // failed one, otherwise `fallback`.
    QString PendingText(const QString& fallback) const;
    void SetErrorMessage(const QString& value);

    ConnectionDiagnosticsSource m_source;
    bool m_isReadOnly;
    Seams m_seams;
    std::function<void()> m_stopTimer;
    std::optional<ConnectionDiagnosticsSnapshot> m_snapshot;
    std::vector<ConnectionDiagnosticRow> m_rows;
    std::vector<ConnectionDiagnosticRow> m_advancedRows;
    QString m_errorMessage;
    bool m_disposed = false;
    QPointer<CommandBase> m_runCommand;
    QPointer<CommandBase> m_cancelCommand;
    QPointer<CommandBase> m_guideCommand;
};

}  // namespace brevantix
