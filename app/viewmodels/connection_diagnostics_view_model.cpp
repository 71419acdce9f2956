#include "app/viewmodels/connection_diagnostics_view_model.hpp"

#include <spdlog/spdlog.h>

#include "app/viewmodels/qt_text.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

void AddRow(QVariantList& rows, const QString& label, const QString& value) {
    rows.push_back(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
}

void AddReport(QVariantList& rows, const QString& side, const std::optional<ConnectionDiagnostics>& report) {
    if (!report) {
        return;
    }
    AddRow(rows, side + QStringLiteral(" interface"), ToQString(report->InterfaceType));
    AddRow(rows, side + QStringLiteral(" NAT test"), ToQString(report->NatType.value_or(report->NatTestStatus)));
    AddRow(rows, side + QStringLiteral(" IPv6 test"), ToQString(report->Ipv6TestStatus));
    if (report->PingMedianMs) {
        AddRow(rows, side + QStringLiteral(" latency"), QStringLiteral("%1 ms").arg(*report->PingMedianMs, 0, 'f', 1));
    }
}

}  // namespace

ConnectionDiagnosticsViewModel::ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, QObject* parent)
    : ViewModelBase(parent), m_source(std::move(source)) {
    m_timer.setInterval(RefreshIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionDiagnosticsViewModel::Refresh);
    Refresh();
    m_timer.start();
}

ConnectionDiagnosticsViewModel::~ConnectionDiagnosticsViewModel() {
    Dispose();
}

void ConnectionDiagnosticsViewModel::Refresh() {
    if (m_disposed) {
        return;
    }
    ConnectionDiagnosticsSnapshot snapshot;
    try {
        snapshot = m_source.Read();
    } catch (const std::exception& e) {
        spdlog::warn("[UI] Could not read the connection diagnostics: {}", DescribeException(e));
        return;
    }
    QVariantList rows;
    if (snapshot.Connection) {
        AddRow(rows, QStringLiteral("Route"),
               snapshot.Connection->RelayUsed ? QStringLiteral("Relay") : QStringLiteral("Direct"));
        AddRow(rows, QStringLiteral("Transport"), ToQString(snapshot.Connection->TransportFamily));
        AddRow(rows, QStringLiteral("Local address"), ToQString(snapshot.Connection->LocalIpAddress.value_or("")));
        AddRow(rows, QStringLiteral("Remote address"), ToQString(snapshot.Connection->RemoteIpAddress.value_or("")));
    }
    AddReport(rows, QStringLiteral("This computer"), snapshot.Local);
    AddReport(rows, QStringLiteral("Other computer"), snapshot.Remote);

    SetField(m_state, ToQString(EnumName(snapshot.State)), &ConnectionDiagnosticsViewModel::stateChanged);
    SetField(m_canRun, snapshot.CanRun, &ConnectionDiagnosticsViewModel::canRunChanged);
    SetField(m_message, ToQString(snapshot.Message.value_or("")), &ConnectionDiagnosticsViewModel::messageChanged);
    SetField(m_rows, std::move(rows), &ConnectionDiagnosticsViewModel::rowsChanged);
}

void ConnectionDiagnosticsViewModel::run() {
    if (m_disposed || !m_canRun) {
        return;
    }
    // The task is hot; a failure nobody awaits is logged when it is dropped.
    (void)m_source.Run();
}

void ConnectionDiagnosticsViewModel::cancel() {
    if (!m_disposed) {
        (void)m_source.Cancel();
    }
}

void ConnectionDiagnosticsViewModel::Dispose() noexcept {
    m_disposed = true;
    m_timer.stop();
}

}  // namespace brevantix
