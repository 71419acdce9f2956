/*
 * Turns snapshots of a connection's diagnostics into texts and table rows for a view. A timer
 * polls the source, and a snapshot that differs from the held one goes through Apply, which
 * rebuilds both row lists, emits the change signal and has the commands re-evaluated. The title,
 * route, status and hint getters compute their answers from that same held snapshot. Starting or
 * cancelling a run goes to the source, and both refresh at once afterwards so that the view need
 * not wait for the next tick. Disposal stops the timer and turns later refreshes into no-ops.
 */
#include "app/viewmodels/connection_diagnostics_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QUrl>

#include "app/services/service_endpoints.hpp"
#include "app/services/shell/browser_launcher.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {

const QString kNotAvailable = QStringLiteral("Not available");

// Throws when there is no current UI context, so the command getters that call it must be read
// where one exists.
UiExecutor CurrentExecutor() {
    UiContext* context = UiContext::Current();
    if (context == nullptr) {
        throw InvalidOperationException("The connection details need the UI context.");
    }
    return context->GetExecutor();
}

// "IPv4", "IPv6" or "Unknown".
QString FamilyName(const std::string& family) {
    // Trimming and lower-casing let " IPv4 " and "IPV4" match alike; an empty or unfamiliar value
    // falls through to "Unknown".
    const QString text = ToQString(family).trimmed().toLower();
    if (text == QStringLiteral("ipv4")) return QStringLiteral("IPv4");
    if (text == QStringLiteral("ipv6")) return QStringLiteral("IPv6");
    return QStringLiteral("Unknown");
}

// Absent and blank values are treated alike, so a report holding only spaces also shows the
// fallback.
QString OptionalText(const std::optional<std::string>& value, const QString& fallback) {
    return IsBlank(value) ? fallback : ToQString(*value);
}

void AddRow(QVariantList& rows, const QString& label, const QString& local, const QString& remote) {
    rows.push_back(QVariantMap{{QStringLiteral("label"), label},
                               {QStringLiteral("local"), local},
                               {QStringLiteral("remote"), remote}});
}

using ReportText = QString (*)(const ConnectionDiagnostics&);

// With type "Ethernet" and name "eth0" this gives "Ethernet (eth0)"; with a blank name, just
// "Ethernet".
QString InterfaceText(const ConnectionDiagnostics& r) {
    const QString type = ToQString(r.InterfaceType);
    return IsBlank(r.InterfaceName) ? type : type + QStringLiteral(" (") + ToQString(*r.InterfaceName) + ')';
}
QString LatencyText(const ConnectionDiagnostics& r) {
    // One decimal is kept, so a median of 12.36 shows as "12.4 ms". No median means no
    // measurement, which differs from a measured zero.
    return r.PingMedianMs ? QStringLiteral("%1 ms").arg(*r.PingMedianMs, 0, 'f', 1) : kNotAvailable;
}
QString Ipv6AccessText(const ConnectionDiagnostics& r) {
    return ToQString(r.Ipv6TestStatus);
}
QString NatTypeText(const ConnectionDiagnostics& r) {
    // Without a NAT type the test's status is shown instead, so the row tells how the test went.
    return OptionalText(r.NatType, ToQString(r.NatTestStatus));
}
QString NatMappingText(const ConnectionDiagnostics& r) {
    return OptionalText(r.NatMapping, kNotAvailable);
}
QString NatFilteringText(const ConnectionDiagnostics& r) {
    return OptionalText(r.NatFiltering, kNotAvailable);
}
QString NatDetailText(const ConnectionDiagnostics& r) {
    return OptionalText(r.NatTestDetail, kNotAvailable);
}
QString NatInterfaceText(const ConnectionDiagnostics& r) {
    const QString name = OptionalText(r.NatInterface, kNotAvailable);
    return IsBlank(r.NatInterfaceType) ? name : name + QStringLiteral(" (") + ToQString(*r.NatInterfaceType) + ')';
}
// Three states: no value means it was not determined, which must not be shown as "No".
QString Ipv6AddressText(const ConnectionDiagnostics& r) {
    if (!r.Ipv6AddressAvailable) return kNotAvailable;
    return *r.Ipv6AddressAvailable ? QStringLiteral("Yes") : QStringLiteral("No");
}
QString SamplesText(const ConnectionDiagnostics& r) {
    return QString::number(r.PingSamples);
}
QString ListenerPortsText(const ConnectionDiagnostics& r) {
    return OptionalText(r.PreferredListenerPorts, kNotAvailable);
}
// Zero or a negative number stands for no known port.
QString LocalPortText(const ConnectionDiagnostics& r) {
    return r.LocalPort > 0 ? QString::number(r.LocalPort) : kNotAvailable;
}
QString PortFallbackText(const ConnectionDiagnostics& r) {
    return OptionalText(r.PortFallback, QStringLiteral("None"));
}

// The message of an invalid-operation, cancellation or I/O failure; any other failure is rethrown (the command
// logs it).
QString ExpectedFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException& e) {
        return ToQString(e.what());
    } catch (const InvalidOperationException& e) {
        return ToQString(e.what());
    } catch (const IOException& e) {
        return ToQString(e.what());
    }
}

}  // namespace

ConnectionDiagnosticsViewModel::ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, QObject* parent,
                                                               OpenLink openLink)
    : ViewModelBase(parent), m_source(std::move(source)), m_openLink(std::move(openLink)) {
    // An opener passed by the caller wins. The default one starts the browser and sends the
    // launcher's messages to the log instead of a dialog.
    if (!m_openLink) {
        m_openLink = [](std::string url) -> boost::asio::awaitable<void> {
            BrowserLauncher::ShowMessage show = [](const std::string& title, const std::string& text) {
                spdlog::warn("[UI] {}: {}", title, text);
            };
            co_await BrowserLauncher::OpenAsync(std::move(url), std::move(show));
        };
    }
    m_timer.setInterval(RefreshIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionDiagnosticsViewModel::Refresh);
    // A source that throws must not make construction fail. The default snapshot still goes
    // through Apply, so the rows and texts start out consistent, and the timer started below tries
    // again.
    try {
        Apply(m_source.Read());
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Could not read the connection diagnostics", e);
        Apply(ConnectionDiagnosticsSnapshot{});
    }
    m_timer.start();
}

ConnectionDiagnosticsViewModel::~ConnectionDiagnosticsViewModel() {
    Dispose();
}

// A run counts as running from the request on, before the tests themselves have begun, so a second
// one cannot be started in between.
bool ConnectionDiagnosticsViewModel::isRunning() const {
    return m_snapshot.State == ConnectionDiagnosticsState::Requesting ||
           m_snapshot.State == ConnectionDiagnosticsState::Running;
}

bool ConnectionDiagnosticsViewModel::canRun() const {
    return m_snapshot.CanRun && !isRunning();
}

// 0 is no connection, 1 direct, 2 through a relay. The title and the description switch on these
// numbers, so a new value needs a case in both.
int ConnectionDiagnosticsViewModel::route() const {
    if (!m_snapshot.Connection) return 0;
    return m_snapshot.Connection->RelayUsed ? 2 : 1;
}

QString ConnectionDiagnosticsViewModel::connectionTitle() const {
    switch (route()) {
        case 1: return QStringLiteral("Direct connection");
        case 2: return QStringLiteral("Relay connection");
        default: return QStringLiteral("Connection unavailable");
    }
}

QString ConnectionDiagnosticsViewModel::connectionDescription() const {
    switch (route()) {
        case 1: return QStringLiteral("Files travel directly between the two devices.");
        case 2: return QStringLiteral("Files travel through a relay. This may reduce transfer speed.");
        default: return QStringLiteral("Live connection information is unavailable.");
    }
}

// Names one family when both ends agree or the peer's is unknown, and both when they differ: own
// IPv4 and peer IPv6 give "Your device: IPv4 · Peer: IPv6".
QString ConnectionDiagnosticsViewModel::connectionTransport() const {
    if (!m_snapshot.Connection) {
        return QStringLiteral("Transport unknown");
    }
    QString own = FamilyName(m_snapshot.Connection->TransportFamily);
    // The live connection is preferred for the own side; the local report fills in only when the
    // live value is not recognised.
    if (own == QStringLiteral("Unknown") && m_snapshot.Local) {
        own = FamilyName(m_snapshot.Local->TransportFamily);
    }
    if (m_snapshot.Remote) {
        const QString peer = FamilyName(m_snapshot.Remote->TransportFamily);
        if (peer != QStringLiteral("Unknown") && peer != own) {
            return QStringLiteral("Your device: ") + own + QStringLiteral(" \u00b7 Peer: ") + peer;
        }
    }
    return own;
}

QString ConnectionDiagnosticsViewModel::status() const {
    // Completion takes precedence over a message in the snapshot; in the other states the message
    // wins over the general hint.
    if (m_snapshot.State == ConnectionDiagnosticsState::Ready) {
        return QStringLiteral("Diagnostics complete.");
    }
    if (m_snapshot.Message && !m_snapshot.Message->empty()) {
        return ToQString(*m_snapshot.Message);
    }
    return QStringLiteral("Check latency, IPv6 Internet access and NAT on both devices.");
}

QString ConnectionDiagnosticsViewModel::testedAt() const {
    if (!m_snapshot.RunStartedAtUtc) {
        return {};
    }
    // The start is stored in UTC ticks and converted to the user's local time only for display.
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(
        UnixMillisecondsFromTicks(m_snapshot.RunStartedAtUtc->UtcTicks()), Qt::UTC);
    return QStringLiteral("Tested at ") + started.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString ConnectionDiagnosticsViewModel::runLabel() const {
    return m_snapshot.State == ConnectionDiagnosticsState::Idle ? QStringLiteral("Run advanced diagnostics")
                                                                 : QStringLiteral("Run again");
}

// Empty while a run is possible or under way. Otherwise the text depends on whether there is a
// connection at all: with one the devices are busy, without one the user has to reconnect.
QString ConnectionDiagnosticsViewModel::eligibilityHint() const {
    if (canRun() || isRunning()) {
        return {};
    }
    return m_snapshot.Connection ? QStringLiteral("Tests are available when both devices are idle or the transfer "
                                                  "is paused.")
                                 : QStringLiteral("Reconnect to run diagnostics.");
}

// Chooses the text for a value that has not arrived: still being checked, given up after a
// cancelled or failed run, or else the caller's fallback.
QString ConnectionDiagnosticsViewModel::PendingText(const QString& fallback) const {
    if (isRunning()) {
        return QStringLiteral("Checking\u2026");
    }
    if (m_snapshot.State == ConnectionDiagnosticsState::Cancelled ||
        m_snapshot.State == ConnectionDiagnosticsState::Failed) {
        return QStringLiteral("Not completed");
    }
    return fallback;
}

QString ConnectionDiagnosticsViewModel::natTestServers() const {
    // A named constant of the same type as the fields lets both references below bind without
    // copying, and it lives as long as they do.
    const std::optional<std::string> none;
    const std::optional<std::string>& own = m_snapshot.Local ? m_snapshot.Local->NatServer : none;
    const std::optional<std::string>& peer = m_snapshot.Remote ? m_snapshot.Remote->NatServer : none;
    if (IsBlank(own) && IsBlank(peer)) {
        return PendingText(kNotAvailable);
    }
    // Servers that differ only in letter case count as the same one and are shown once, without
    // the device labels.
    if (!IsBlank(own) && !IsBlank(peer) && ToQString(*own).compare(ToQString(*peer), Qt::CaseInsensitive) == 0) {
        return ToQString(*own);
    }
    // With only one side known, the other shows why it is missing: "Checking…" during a run, "Not
    // completed" after a failed one, else "Not reported".
    const QString notReported = PendingText(QStringLiteral("Not reported"));
    return QStringLiteral("Your device: ") + OptionalText(own, notReported) + QStringLiteral(" \u00b7 Peer: ") +
           OptionalText(peer, notReported);
}

// Runs on each timer tick and after the commands. An equal snapshot is dropped, so an idle
// connection does not make the view rebuild its rows. When reading fails the last snapshot stays
// on display.
void ConnectionDiagnosticsViewModel::Refresh() {
    if (m_disposed) {
        return;
    }
    try {
        ConnectionDiagnosticsSnapshot snapshot = m_source.Read();
        if (snapshot != m_snapshot) {
            Apply(std::move(snapshot));
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Could not read the connection diagnostics", e);
    }
}

void ConnectionDiagnosticsViewModel::Apply(ConnectionDiagnosticsSnapshot snapshot) {
    // The snapshot has to be stored first, because PendingText and the lambdas below read it from
    // the member.
    m_snapshot = std::move(snapshot);
    QVariantList rows;
    QVariantList advanced;
    const QString pending = PendingText(kNotAvailable);
    // A side without a report shows the pending text in its cells, so both columns are filled even
    // when only one device has answered.
    const auto side = [&](const std::optional<ConnectionDiagnostics>& report, ReportText text) {
        return report ? text(*report) : pending;
    };
    const auto add = [&](QVariantList& list, const QString& label, ReportText text) {
        AddRow(list, label, side(m_snapshot.Local, text), side(m_snapshot.Remote, text));
    };
    if (hasDetails()) {
        // Details may be shown without a live connection; the default facts then make both
        // addresses read "Unknown".
        const ConnectionLiveFacts facts = m_snapshot.Connection.value_or(ConnectionLiveFacts{});
        const QString unknown = QStringLiteral("Unknown");
        QString remote = OptionalText(facts.RemoteIpAddress, unknown);
        // The mark is added only to a known address, so "Unknown (relay)" cannot appear.
        if (facts.RelayUsed && !IsBlank(facts.RemoteIpAddress)) {
            remote += QStringLiteral(" (relay)");
        }
        AddRow(rows, QStringLiteral("IP address"), OptionalText(facts.LocalIpAddress, unknown), remote);
    }
    if (hasResults()) {
        add(rows, QStringLiteral("Connection interface"), InterfaceText);
        add(rows, QStringLiteral("Latency"), LatencyText);
        add(rows, QStringLiteral("IPv6 Internet access"), Ipv6AccessText);

        // Takes a pointer to an optional text field and tells whether at least one side reported
        // it. Rows guarded by it are left out when both would only show a fallback.
        const auto either = [&](auto member) {
            return (m_snapshot.Local && !IsBlank((*m_snapshot.Local).*member)) ||
                   (m_snapshot.Remote && !IsBlank((*m_snapshot.Remote).*member));
        };
        add(advanced, QStringLiteral("NAT type"), NatTypeText);
        add(advanced, QStringLiteral("NAT mapping"), NatMappingText);
        add(advanced, QStringLiteral("NAT filtering"), NatFilteringText);
        if (either(&ConnectionDiagnostics::NatTestDetail)) {
            add(advanced, QStringLiteral("NAT test details"), NatDetailText);
        }
        add(advanced, QStringLiteral("NAT test interface"), NatInterfaceText);
        add(advanced, QStringLiteral("IPv6 reachability"), Ipv6AccessText);
        add(advanced, QStringLiteral("IPv6 address present"), Ipv6AddressText);
        add(advanced, QStringLiteral("Latency samples"), SamplesText);
        add(advanced, QStringLiteral("Preferred listener ports"), ListenerPortsText);
        add(advanced, QStringLiteral("Actual local UDP port"), LocalPortText);
        if (either(&ConnectionDiagnostics::PortFallback)) {
            add(advanced, QStringLiteral("Port fallback"), PortFallbackText);
        }
    }
    // The lists are built aside and swapped in before the signal, so a handler that reads the rows
    // on the signal gets ones that match the new snapshot.
    m_rows = std::move(rows);
    m_advancedRows = std::move(advanced);
    emit snapshotChanged();
    // Whether the commands can execute depends on the snapshot, so the views must ask again. The
    // pointers are null until a view first reads the command.
    if (m_runCommand) m_runCommand->RaiseCanExecuteChanged();
    if (m_cancelCommand) m_cancelCommand->RaiseCanExecuteChanged();
}

void ConnectionDiagnosticsViewModel::SetErrorMessage(const QString& value) {
    SetField(m_errorMessage, value, &ConnectionDiagnosticsViewModel::errorMessageChanged);
}

boost::asio::awaitable<void> ConnectionDiagnosticsViewModel::RunAsync() {
    QPointer<ConnectionDiagnosticsViewModel> self(this);
    SetErrorMessage({});
    // Stays empty when starting the run throws, which separates a run that never began from one
    // that failed later.
    std::optional<Task<void>> run;
    try {
        run = m_source.Run();
    } catch (...) {
        // Only the expected kinds become a message. Another kind is rethrown from here, ends the
        // coroutine and reaches the command's task.
        SetErrorMessage(ExpectedFailureText(std::current_exception()));
    }
    // Shows the state after the start request at once, for example "Checking…", instead of at the
    // next tick.
    Refresh();
    if (!run) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await run->WaitAsync();
    } catch (...) {
        // The exception is only stored here, because the view model may be gone by now and has to
        // be tested before its message is set.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // Evaluated before the cancellation test, so an unexpected failure is still rethrown. For
        // a cancellation the text is then replaced by "Diagnostics stopped."
        const QString text = ExpectedFailureText(failure);
        SetErrorMessage(detail::IsCancellation(failure) ? QStringLiteral("Diagnostics stopped.") : text);
    }
    Refresh();
}

// Failures of the cancel call itself and of waiting for its task end up in the same place. The
// error message is not cleared first, so an earlier one stays when cancelling succeeds.
boost::asio::awaitable<void> ConnectionDiagnosticsViewModel::CancelAsync() {
    QPointer<ConnectionDiagnosticsViewModel> self(this);
    std::exception_ptr failure;
    try {
        const Task<void> cancel = m_source.Cancel();
        co_await cancel.WaitAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        SetErrorMessage(ExpectedFailureText(failure));
    }
    Refresh();
}

CommandBase* ConnectionDiagnosticsViewModel::runCommand() {
    return LazyCommand(m_runCommand, [this] {
        return new AsyncCommand(
            CurrentExecutor(), [this](QVariant) { return RunAsync(); },
            [this](const QVariant&) { return canRun(); }, "run the connection diagnostics", this);
    });
}

// A command of its own, enabled while isRunning() holds. The run command is busy during that time
// and would refuse a call.
CommandBase* ConnectionDiagnosticsViewModel::cancelCommand() {
    return LazyCommand(m_cancelCommand, [this] {
        return new AsyncCommand(
            CurrentExecutor(), [this](QVariant) { return CancelAsync(); },
            [this](const QVariant&) { return isRunning(); }, "cancel the connection diagnostics", this);
    });
}

CommandBase* ConnectionDiagnosticsViewModel::openConnectionGuideCommand() {
    return LazyCommand(m_guideCommand, [this] {
        return new AsyncCommand(
            CurrentExecutor(), [this](QVariant) { return m_openLink(ConnectionGuideUrl()); }, {},
            "open the connections guide", this);
    });
}

std::string ConnectionDiagnosticsViewModel::ConnectionGuideUrl() {
    const QUrl support(ToQString(ServiceEndpoints::Current().SupportPageUrl));
    // The path starts with a slash, so it replaces the support page's whole path and keeps its
    // scheme and host: a page at /help/contact leads to /docs/connections on the same host.
    return support.resolved(QUrl(QStringLiteral("/docs/connections"))).toString().toStdString();
}

// May be called before destruction and again by the destructor, since repeating it changes
// nothing. The flag also covers a run that finishes later: its call to Refresh then returns
// without reading the source.
void ConnectionDiagnosticsViewModel::Dispose() noexcept {
    m_disposed = true;
    m_timer.stop();
}

}  // namespace brevantix
