#pragma once
// The connection details window's model: reads a ConnectionDiagnosticsSource every 200 ms and shows its state,
// message and rows; run and cancel start the source's operations. Dispose (also on destruction) stops the
// refresh. Thread-safety: UI thread only.
#include <QTimer>
#include <QVariantList>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class ConnectionDiagnosticsViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY canRunChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    // Each row: {label, value}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

public:
    static constexpr int RefreshIntervalMs = 200;

    explicit ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, QObject* parent = nullptr);
    ~ConnectionDiagnosticsViewModel() override;

    QString state() const { return m_state; }
    bool canRun() const { return m_canRun; }
    QString message() const { return m_message; }
    QVariantList rows() const { return m_rows; }
    bool IsDisposed() const { return m_disposed; }

    Q_INVOKABLE void run();
    Q_INVOKABLE void cancel();
    // Reads the source once; the timer calls it.
    void Refresh();
    void Dispose() noexcept;

signals:
    void stateChanged();
    void canRunChanged();
    void messageChanged();
    void rowsChanged();

private:
    ConnectionDiagnosticsSource m_source;
    QTimer m_timer;
    QString m_state;
    bool m_canRun = false;
    QString m_message;
    QVariantList m_rows;
    bool m_disposed = false;
};

}  // namespace brevantix
