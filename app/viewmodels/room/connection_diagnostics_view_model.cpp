/*
 * Turns snapshots of a connection's diagnostics into texts, flags and table rows for the UI, and
 * starts or cancels a run. Refresh() reads the source; if the snapshot differs from the held one,
 * Apply() stores it, raises the change signals and rebuilds the rows. The getters derive their
 * answers from that one snapshot, so they agree with each other. A live model refreshes on a timer
 * and around each run, until Dispose() stops it; a read-only model has no timer and ignores run
 * and cancel. Its coroutines check a QPointer after waiting, since the model may be gone by then.
 */
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QLocale>
#include <QTimer>

#include "app/services/shell/browser_launcher.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {

using RunState = ConnectionDiagnosticsState;

const QString kNotAvailable = QStringLiteral("Not available");
const QString kNotCompleted = QStringLiteral("Not completed");
const QString kUnknown = QStringLiteral("Unknown");
const QString kDot = QStringLiteral(" \u00b7 ");

// Called when a command is first asked for, not in the constructor, so a model can be built and
// read without a UI context, while its commands cannot.
UiExecutor CurrentExecutor() {
    UiContext* context = UiContext::Current();
    if (context == nullptr) {
        throw InvalidOperationException("The connection details need the UI context.");
    }
    return context->GetExecutor();
}

// An empty optional equals none of the literals, so an absent family and an unfamiliar one both
// read as "Unknown". InterfaceTypeText() and BehaviourText() rely on the same rule.
QString FamilyName(const std::optional<std::string>& family) {
    if (family == "ipv4") return QStringLiteral("IPv4");
    if (family == "ipv6") return QStringLiteral("IPv6");
    return kUnknown;
}

QString OptionalText(const std::optional<std::string>& value, const QString& fallback) {
    return IsBlank(value) ? fallback : ToQString(*value);
}

QString InterfaceTypeText(const std::optional<std::string>& type) {
    if (type == "wifi") return QStringLiteral("Likely Wi-Fi (wireless)");
    if (type == "ethernet") return QStringLiteral("Likely Ethernet (wired)");
    if (type == "tunnel") return QStringLiteral("VPN / tunnel (unknown)");
    if (type == "other") return QStringLiteral("Other adapter (unknown)");
    return kUnknown;
}

// The name goes on the first line and the type below it. With a blank name the type stands alone,
// so there is no empty first line.
QString InterfaceText(const std::optional<std::string>& name, const std::optional<std::string>& type) {
    const QString typeText = InterfaceTypeText(type);
    return IsBlank(name) ? typeText : ToQString(*name) + QLatin1Char('\n') + typeText;
}

QString BehaviourText(const std::optional<std::string>& value) {
    if (value == "EndpointIndependent") return QStringLiteral("Endpoint-independent");
    if (value == "AddressDependent") return QStringLiteral("Address-dependent");
    if (value == "AddressAndPortDependent") return QStringLiteral("Address-and-port-dependent");
    if (value == "Direct") return QStringLiteral("No translation observed");
    if (value == "UnsupportedServer") return QStringLiteral("Unsupported by server");
    return QStringLiteral("Not determined");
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

// QML gets each row wrapped in a QVariant, as a copy; later changes to the row vectors do not
// reach a list already handed out.
QVariantList ToVariant(const std::vector<ConnectionDiagnosticRow>& rows) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(rows.size()));
    for (const ConnectionDiagnosticRow& row : rows) list.push_back(QVariant::fromValue(row));
    return list;
}

// Starts a repeating timer and returns the function that ends it. The timer has no parent, so it
// runs until that function is called. The QPointer turns null once the timer is deleted, which
// makes a second call harmless.
std::function<void()> StartQtTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    QPointer<QTimer> timer(new QTimer());
    timer->setInterval(static_cast<int>(interval.count()));
    QObject::connect(timer.data(), &QTimer::timeout, timer.data(), std::move(tick));
    timer->start();
    return [timer] {
        if (timer) {
            timer->stop();
            // The tick handler goes with the timer.
            delete timer.data();
        }
    };
}

}  // namespace

ConnectionDiagnosticsViewModel::ConnectionDiagnosticsViewModel(ConnectionDiagnosticsSource source, bool isReadOnly,
                                                               QObject* parent, Seams seams)
    : ViewModelBase(parent), m_source(std::move(source)), m_isReadOnly(isReadOnly), m_seams(std::move(seams)) {
    // The seams let a caller replace the browser and the timer; an empty one gets the real
    // implementation.
    if (!m_seams.Open) {
        m_seams.Open = [](std::string url, Problem problem) -> boost::asio::awaitable<void> {
            co_await BrowserLauncher::OpenAsync(std::move(url), std::move(problem));
        };
    }
    // Reads once before any timer exists, so the first bindings already see data and a read-only
    // model gets its content.
    Refresh();
    if (!m_isReadOnly) {
        StartTimer start = m_seams.Timer ? m_seams.Timer : StartTimer(&StartQtTimer);
        // The tick captures a bare `this`, so the timer must be stopped before the model goes; the
        // destructor does so through Dispose().
        m_stopTimer = start(RefreshInterval, [this] { Refresh(); });
    }
}

ConnectionDiagnosticsViewModel::~ConnectionDiagnosticsViewModel() {
    Dispose();
}

// A read-only model never counts as running, even if its snapshot was taken in the middle of a
// run. PendingText() then gives its fallback instead of "Checking…".
bool ConnectionDiagnosticsViewModel::isRunning() const {
    return !m_isReadOnly && m_snapshot &&
           (m_snapshot->State == RunState::Requesting || m_snapshot->State == RunState::Running);
}

// The source's own CanRun is not enough: a run that is requested or under way also blocks a new
// one.
bool ConnectionDiagnosticsViewModel::canRun() const {
    return !m_isReadOnly && m_snapshot && m_snapshot->CanRun && !isRunning();
}

// 0 means no live connection, 1 a direct one and 2 a relay; the title and the description switch
// on these numbers, so all three must change together.
int ConnectionDiagnosticsViewModel::route() const {
    if (!m_snapshot || !m_snapshot->Connection) return 0;
    return m_snapshot->Connection->RelayUsed ? 2 : 1;
}

QString ConnectionDiagnosticsViewModel::connectionTitle() const {
    switch (route()) {
        case 1:
            return QStringLiteral("Direct connection");
        case 2:
            return QStringLiteral("Relay connection");
        default:
            return QStringLiteral("Connection unavailable");
    }
}

QString ConnectionDiagnosticsViewModel::connectionDescription() const {
    switch (route()) {
        case 1:
            return QStringLiteral("Files travel directly between the two devices.");
        case 2:
            return QStringLiteral("Files travel through a relay. This may reduce transfer speed.");
        default:
            return QStringLiteral("Live connection information is unavailable.");
    }
}

QString ConnectionDiagnosticsViewModel::connectionTransport() const {
    if (!m_snapshot || !m_snapshot->Connection) return QStringLiteral("Transport unknown");
    std::optional<std::string> family = m_snapshot->Connection->TransportFamily;
    // The live connection may not know its family; the local report is then asked instead. Only
    // the text "unknown" leads there: an absent family stays absent and reads as "Unknown".
    if (family == "unknown") {
        family = m_snapshot->Local ? std::optional<std::string>(m_snapshot->Local->TransportFamily) : std::nullopt;
    }
    const QString own = FamilyName(family);
    if (m_snapshot->Remote) {
        const QString peer = FamilyName(m_snapshot->Remote->TransportFamily);
        // Both sides are named only when they differ: ipv4 here and ipv6 there give "Your device:
        // IPv4 · Peer: IPv6", while ipv4 on both gives just "IPv4".
        if (peer != own) return QStringLiteral("Your device: ") + own + kDot + QStringLiteral("Peer: ") + peer;
    }
    return own;
}

// A finished run shows the fixed text even if the snapshot carries a message; in the other states
// a non-empty message wins over the general hint.
QString ConnectionDiagnosticsViewModel::status() const {
    if (m_snapshot && m_snapshot->State == RunState::Ready) return QStringLiteral("Diagnostics complete.");
    if (m_snapshot && m_snapshot->Message && !m_snapshot->Message->empty()) return ToQString(*m_snapshot->Message);
    return QStringLiteral("Check latency, IPv6 Internet access and NAT on both devices.");
}

QString ConnectionDiagnosticsViewModel::testedAt() const {
    if (!m_snapshot || !m_snapshot->RunStartedAtUtc) return {};
    // The start is stored in UTC ticks and shown in local time: 14:05:09 UTC reads "Tested at
    // 16:05:09" where the clock is two hours ahead.
    const QDateTime started =
        QDateTime::fromMSecsSinceEpoch(UnixMillisecondsFromTicks(m_snapshot->RunStartedAtUtc->UtcTicks()), Qt::UTC);
    return QStringLiteral("Tested at ") + UiLocale().toString(started.toLocalTime(), QStringLiteral("HH:mm:ss"));
}

QString ConnectionDiagnosticsViewModel::runLabel() const {
    return m_snapshot && m_snapshot->State != RunState::Idle ? QStringLiteral("Run again")
                                                          : QStringLiteral("Run advanced diagnostics");
}

QString ConnectionDiagnosticsViewModel::eligibilityHint() const {
    // No hint is needed while the user can start a run or is watching one. Otherwise a missing
    // connection is named first, because reconnecting has to come before any test.
    if (canRun() || isRunning()) return {};
    if (!m_snapshot || !m_snapshot->Connection) return QStringLiteral("Reconnect to run diagnostics.");
    return QStringLiteral("Tests are available when both devices are idle or the transfer is paused.");
}

// Text for a value that has not arrived. The run state decides first: a run under way may still
// deliver it, a cancelled or failed one will not, and only in the remaining states does the
// caller's fallback apply.
QString ConnectionDiagnosticsViewModel::PendingText(const QString& fallback) const {
    if (isRunning()) return QStringLiteral("Checking\u2026");
    if (m_snapshot && (m_snapshot->State == RunState::Cancelled || m_snapshot->State == RunState::Failed)) {
        return kNotCompleted;
    }
    return fallback;
}

QString ConnectionDiagnosticsViewModel::natTestServers() const {
    // Stands in for a missing report, so that both references below have something to refer to
    // until the method returns.
    const std::optional<std::string> none;
    const std::optional<std::string>& own = m_snapshot && m_snapshot->Local ? m_snapshot->Local->NatServer : none;
    const std::optional<std::string>& peer = m_snapshot && m_snapshot->Remote ? m_snapshot->Remote->NatServer : none;
    if (IsBlank(own) && IsBlank(peer)) return PendingText(kNotAvailable);
    // Servers that differ only in letter case count as the same and are shown once, without naming
    // the devices.
    if (!IsBlank(own) && !IsBlank(peer) && ToQString(*own).compare(ToQString(*peer), Qt::CaseInsensitive) == 0) {
        return ToQString(*own);
    }
    const QString notReported = PendingText(QStringLiteral("Not reported"));
    return QStringLiteral("Your device: ") + OptionalText(own, notReported) + kDot + QStringLiteral("Peer: ") +
           OptionalText(peer, notReported);
}

QVariantList ConnectionDiagnosticsViewModel::rows() const {
    return ToVariant(m_rows);
}

QVariantList ConnectionDiagnosticsViewModel::advancedRows() const {
    return ToVariant(m_advancedRows);
}

void ConnectionDiagnosticsViewModel::Refresh() {
    if (m_disposed) return;
    std::optional<ConnectionDiagnosticsSnapshot> snapshot;
    try {
        snapshot = m_source.Read();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[UI] Could not read the connection diagnostics", e);
        return;
    }
    // Most of the work is skipped here when nothing has changed, so an idle timer tick raises no
    // signals and does not rebuild the tables.
    if (snapshot == m_snapshot) return;
    Apply(std::move(snapshot));
}

void ConnectionDiagnosticsViewModel::Apply(std::optional<ConnectionDiagnosticsSnapshot> snapshot) {
    // Must come before the signals: a binding reads its getter again as soon as it is notified,
    // and the getters look at m_snapshot.
    m_snapshot = std::move(snapshot);
    Notify(&ConnectionDiagnosticsViewModel::isRunningChanged);
    Notify(&ConnectionDiagnosticsViewModel::canRunChanged);
    Notify(&ConnectionDiagnosticsViewModel::hasResultsChanged);
    Notify(&ConnectionDiagnosticsViewModel::runLabelChanged);
    Notify(&ConnectionDiagnosticsViewModel::statusChanged);
    Notify(&ConnectionDiagnosticsViewModel::eligibilityHintChanged);
    Notify(&ConnectionDiagnosticsViewModel::routeChanged);
    Notify(&ConnectionDiagnosticsViewModel::connectionTitleChanged);
    Notify(&ConnectionDiagnosticsViewModel::connectionDescriptionChanged);
    Notify(&ConnectionDiagnosticsViewModel::connectionTransportChanged);
    Notify(&ConnectionDiagnosticsViewModel::testedAtChanged);
    Notify(&ConnectionDiagnosticsViewModel::natTestServersChanged);
    Notify(&ConnectionDiagnosticsViewModel::hasDetailsChanged);
    // The commands exist only once they have been asked for. Their conditions, canRun() and
    // isRunning(), depend on the new snapshot, so they have to be evaluated again.
    if (m_runCommand) m_runCommand->RaiseCanExecuteChanged();
    if (m_cancelCommand) m_cancelCommand->RaiseCanExecuteChanged();
    // The rows are kept in members, not derived on reading, so they must be rebuilt before their
    // own signals go out.
    BuildRows();
    Notify(&ConnectionDiagnosticsViewModel::rowsChanged);
    Notify(&ConnectionDiagnosticsViewModel::advancedRowsChanged);
}

void ConnectionDiagnosticsViewModel::BuildRows() {
    m_rows.clear();
    m_advancedRows.clear();
    // Everything below dereferences m_snapshot, so hasDetails() must be false when there is none.
    if (!hasDetails()) return;
    const ConnectionLiveFacts facts = m_snapshot->Connection.value_or(ConnectionLiveFacts{});
    QString remote = OptionalText(facts.RemoteIpAddress, kUnknown);
    // The suffix is added to a real address only; a relay with a blank address stays "Unknown".
    if (m_snapshot->Connection && facts.RelayUsed && !IsBlank(facts.RemoteIpAddress))
        remote += QStringLiteral(" (relay)");
    m_rows.push_back({QStringLiteral("IP address"), OptionalText(facts.LocalIpAddress, kUnknown), remote});
    if (!hasResults()) return;

    const bool cancelled = m_snapshot->State == RunState::Cancelled;
    const QString pending = PendingText(kNotAvailable);
    using Text = std::function<QString(const ConnectionDiagnostics&)>;
    // Adds one row with a cell for each device. A device without a report gets the pending text
    // and its formatter is not called, so the formatters may assume a report.
    const auto add = [&](std::vector<ConnectionDiagnosticRow>& list, const QString& label, const Text& text) {
        list.push_back({label, m_snapshot->Local ? text(*m_snapshot->Local) : pending,
                        m_snapshot->Remote ? text(*m_snapshot->Remote) : pending});
    };
    // Takes a pointer to an optional text member and tells whether either report has it filled in;
    // rows for rarely present facts are left out when neither does.
    const auto either = [&](auto member) {
        return (m_snapshot->Local && !IsBlank((*m_snapshot->Local).*member)) ||
               (m_snapshot->Remote && !IsBlank((*m_snapshot->Remote).*member));
    };

    add(m_rows, QStringLiteral("Connection interface"),
        [](const ConnectionDiagnostics& r) { return InterfaceText(r.InterfaceName, r.InterfaceType); });
    add(m_rows, QStringLiteral("Latency"), [&](const ConnectionDiagnostics& r) {
        // The median is rounded to one decimal: 12.34 shows as "12.3 ms", with the decimal sign of
        // UiLocale().
        return r.PingMedianMs ? UiLocale().toString(*r.PingMedianMs, 'f', 1) + QStringLiteral(" ms")
                              : PendingText(QStringLiteral("No timely response"));
    });
    add(m_rows, QStringLiteral("IPv6 Internet access"), [&](const ConnectionDiagnostics& r) {
        if (r.Ipv6TestStatus == "verified") return QStringLiteral("Verified");
        if (r.Ipv6TestStatus == "not_tested") return PendingText(kNotCompleted);
        // A timeout seen in a cancelled run says nothing about the network, so it reads as "Not
        // completed". This must come before the address check, which would otherwise answer first.
        if (r.Ipv6TestStatus == "timed_out" && cancelled) return kNotCompleted;
        // Compares with false on purpose: an unset optional is not equal to false, so an unknown
        // address state falls through to "Couldn’t verify".
        if (r.Ipv6AddressAvailable == false) return QStringLiteral("No IPv6 address detected");
        return QStringLiteral("Couldn\u2019t verify");
    });
    add(m_advancedRows, QStringLiteral("NAT type"), [&](const ConnectionDiagnostics& r) {
        // A reported NAT type wins over the status code; the code only explains why there is no
        // type.
        if (r.NatType) return ToQString(*r.NatType);
        const std::string& code = r.NatTestStatus;
        if (code == "verified") return QStringLiteral("Verified");
        if (code == "completed") return QStringLiteral("Completed");
        if (code == "not_tested") return PendingText(kNotCompleted);
        if (code == "timed_out" && cancelled) return kNotCompleted;
        if (code == "unsupported") return QStringLiteral("Test not supported");
        return QStringLiteral("Couldn\u2019t determine");
    });
    add(m_advancedRows, QStringLiteral("NAT mapping"),
        [](const ConnectionDiagnostics& r) { return BehaviourText(r.NatMapping); });
    add(m_advancedRows, QStringLiteral("NAT filtering"),
        [](const ConnectionDiagnostics& r) { return BehaviourText(r.NatFiltering); });
    if (either(&ConnectionDiagnostics::NatTestDetail)) {
        // The dash is for a device that sent a report without details; one that sent no report
        // shows the pending text from `add`.
        add(m_advancedRows, QStringLiteral("NAT test details"),
            [](const ConnectionDiagnostics& r) { return OptionalText(r.NatTestDetail, QStringLiteral("\u2014")); });
    }
    add(m_advancedRows, QStringLiteral("NAT test interface"),
        [](const ConnectionDiagnostics& r) { return InterfaceText(r.NatInterface, r.NatInterfaceType); });
    add(m_advancedRows, QStringLiteral("IPv6 reachability"), [&](const ConnectionDiagnostics& r) {
        const std::string& code = r.Ipv6TestStatus;
        if (code == "verified") return QStringLiteral("Reachable");
        if (code == "not_tested") return PendingText(kNotCompleted);
        if (code == "server_unavailable") return QStringLiteral("Test unavailable");
        if (code == "timed_out") return cancelled ? kNotCompleted : QStringLiteral("Timed out");
        if (code == "unsupported") return QStringLiteral("Not supported");
        return QStringLiteral("Not verified");
    });
    add(m_advancedRows, QStringLiteral("IPv6 address present"), [](const ConnectionDiagnostics& r) {
        // Three answers are possible: unset means the device did not say, which is not the same as
        // "No".
        if (!r.Ipv6AddressAvailable) return kUnknown;
        return *r.Ipv6AddressAvailable ? QStringLiteral("Yes") : QStringLiteral("No");
    });
    add(m_advancedRows, QStringLiteral("Latency samples"),
        [](const ConnectionDiagnostics& r) { return QString::number(r.PingSamples) + QStringLiteral("/5"); });
    add(m_advancedRows, QStringLiteral("Preferred listener ports"), [](const ConnectionDiagnostics& r) {
        return r.PreferredListenerPorts ? ToQString(*r.PreferredListenerPorts) : QStringLiteral("Automatic");
    });
    // A port of 0 or less is treated as not known.
    add(m_advancedRows, QStringLiteral("Actual local UDP port"),
        [](const ConnectionDiagnostics& r) { return r.LocalPort > 0 ? QString::number(r.LocalPort) : kUnknown; });
    if (either(&ConnectionDiagnostics::PortFallback)) {
        add(m_advancedRows, QStringLiteral("Port fallback"), [](const ConnectionDiagnostics& r) {
            return r.PortFallback ? ToQString(*r.PortFallback) : QStringLiteral("None");
        });
    }
}

void ConnectionDiagnosticsViewModel::SetErrorMessage(const QString& value) {
    SetField(m_errorMessage, value, &ConnectionDiagnosticsViewModel::errorMessageChanged);
}

boost::asio::awaitable<void> ConnectionDiagnosticsViewModel::RunAsync() {
    if (m_isReadOnly) co_return;
    // The window can close during the wait and take the model with it; after the wait `self` must
    // be checked before any member is touched.
    QPointer<ConnectionDiagnosticsViewModel> self(this);
    SetErrorMessage({});
    std::exception_ptr failure;
    try {
        const Task<void> run = m_source.Run();
        // Shows the state the source has reached right after the start, without waiting for the
        // next timer tick.
        Refresh();
        co_await run.WaitAsync();
    } catch (...) {
        // Only kept here and handled below, so that the check of `self` comes before the model is
        // used.
        failure = std::current_exception();
    }
    // A run goes on after the window closes; a model that is gone hears nothing of its end.
    if (!self) co_return;
    if (failure) {
        const QString text = ExpectedFailureText(failure);
        // A stopped run is what the user asked for, so it gets a fixed short text in place of the
        // exception's message.
        SetErrorMessage(detail::IsCancellation(failure) ? QStringLiteral("Diagnostics stopped.") : text);
    }
    Refresh();
}

boost::asio::awaitable<void> ConnectionDiagnosticsViewModel::CancelAsync() {
    if (m_isReadOnly) co_return;
    QPointer<ConnectionDiagnosticsViewModel> self(this);
    std::exception_ptr failure;
    try {
        const Task<void> cancel = m_source.Cancel();
        co_await cancel.WaitAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) SetErrorMessage(ExpectedFailureText(failure));
    Refresh();
}

boost::asio::awaitable<void> ConnectionDiagnosticsViewModel::OpenConnectionGuideAsync() {
    QPointer<ConnectionDiagnosticsViewModel> self(this);
    // Lives in the coroutine's frame and is captured by reference, so `report` may be called only
    // until the opening has finished. Several reports would leave just the last one.
    std::optional<QString> problem;
    Problem report = [&problem](const std::string& title, const std::string& text) {
        problem = ToQString(title) + QStringLiteral(": ") + ToQString(text);
    };
    boost::asio::awaitable<void> opening = m_seams.Open(ConnectionGuideUrl(), report);
    co_await std::move(opening);
    if (self && problem) SetErrorMessage(*problem);
}

CommandBase* ConnectionDiagnosticsViewModel::runCommand() {
    return LazyCommand(m_runCommand, [this] {
        return new AsyncCommand(
            CurrentExecutor(), [this](QVariant) { return RunAsync(); }, [this](const QVariant&) { return canRun(); },
            "run the connection diagnostics", this);
    });
}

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
            CurrentExecutor(), [this](QVariant) { return OpenConnectionGuideAsync(); }, {},
            "open the connections guide", this);
    });
}

std::string ConnectionDiagnosticsViewModel::ConnectionGuideUrl() {
    return ServiceEndpoints::Current().WebSiteUrl + "/docs/connections";
}

// May be called more than once, and the destructor calls it again. A read-only model returns early
// because it never started a timer.
void ConnectionDiagnosticsViewModel::Dispose() noexcept {
    if (m_isReadOnly || m_disposed) return;
    m_disposed = true;
    // The exchange empties the member before the call, so the stop function cannot run twice.
    if (std::function<void()> stop = std::exchange(m_stopTimer, {})) stop();
}

}  // namespace brevantix
