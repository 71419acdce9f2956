/*
 * Drives the connection diagnostics view model from a scripted source and a hand-ticked timer,
 * then compares its texts, rows, commands and signals. A test writes a snapshot into shared state
 * and the model picks it up when it is built, refreshed, ticked or run; until then it keeps
 * showing what it last read. Run and cancel go through the same source, which counts reads and
 * runs and can be told to fail. The script and timer belong to the fixture, so they outlive the
 * models created in test bodies.
 */
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <optional>
#include <string>

#include "app/utils/service_endpoints.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;
using S = ConnectionDiagnosticsState;

// A source whose snapshot the test sets; run and cancel hand out tasks the test completes.
struct ScriptedSource {
    // The fields are shared pointers because Source() copies them into its lambdas. A test can
    // therefore change a value after the model is built, and the counters stay readable after the
    // model is gone.
    std::shared_ptr<ConnectionDiagnosticsSnapshot> Snapshot = std::make_shared<ConnectionDiagnosticsSnapshot>();
    std::shared_ptr<int> Reads = std::make_shared<int>(0);
    std::shared_ptr<int> Runs = std::make_shared<int>(0);
    // Empty until a run has been handed out, so has_value() tells a test that the model reached
    // the source. A later run replaces the completion source of the earlier one.
    std::shared_ptr<std::optional<TaskCompletionSource<void>>> Run =
        std::make_shared<std::optional<TaskCompletionSource<void>>>();
    // A null pointer means the run starts normally; otherwise the exception is thrown from the
    // call itself, before there is any task.
    std::shared_ptr<std::exception_ptr> RunThrows = std::make_shared<std::exception_ptr>();
    std::shared_ptr<std::exception_ptr> CancelFails = std::make_shared<std::exception_ptr>();

    ConnectionDiagnosticsSource Source() const {
        return ConnectionDiagnosticsSource(
            [snapshot = Snapshot, reads = Reads] {
                ++*reads;
                return *snapshot;
            },
            [run = Run, throws = RunThrows, runs = Runs]() -> Task<void> {
                ++*runs;
                // Throwing here leaves Run as it was, though the attempt has already been counted
                // in Runs.
                if (*throws) std::rethrow_exception(*throws);
                run->emplace("scripted run");
                return (*run)->GetTask();
            },
            [fails = CancelFails] {
                // Unlike a run, a cancel is settled before its task is returned, so a test chooses
                // the outcome beforehand through CancelFails.
                TaskCompletionSource<void> done;
                if (*fails) {
                    done.TrySetException(*fails);
                } else {
                    done.TrySetResult();
                }
                return done.GetTask();
            });
    }
};

// A timer the test ticks by hand.
struct ManualTimer {
    // Set only between start and stop. Calling it outside that span would throw
    // std::bad_function_call, as for any empty std::function.
    std::function<void()> Tick;
    std::chrono::milliseconds Interval{};
    int Starts = 0;
    int Stops = 0;

    ConnectionDiagnosticsViewModel::Seams Seams() {
        ConnectionDiagnosticsViewModel::Seams seams;
        // The lambda and the stop function it returns both capture this, so the ManualTimer must
        // outlive the model and must not be moved while a model uses it.
        seams.Timer = [this](std::chrono::milliseconds interval, std::function<void()> tick) {
            ++Starts;
            Interval = interval;
            Tick = std::move(tick);
            return std::function<void()>([this] {
                ++Stops;
                // Drops the model's callback along with whatever it captured, so no tick can reach
                // a stopped model.
                Tick = nullptr;
            });
        };
        return seams;
    }
};

// The remote address has a default so that cases about route or family can omit it; passing
// std::nullopt stands for a peer whose address is not known.
ConnectionLiveFacts Live(bool relay, std::string family, std::optional<std::string> remote = "198.51.100.7") {
    return ConnectionLiveFacts{.RelayUsed = relay,
                               .TransportFamily = std::move(family),
                               .LocalIpAddress = "192.0.2.10",
                               .RemoteIpAddress = std::move(remote)};
}

// Fills in just the family and the NAT server. The remaining fields keep their defaults, which
// lets a test show how unset values read.
ConnectionDiagnostics Report(std::string family, std::optional<std::string> natServer = std::nullopt) {
    ConnectionDiagnostics report;
    report.TransportFamily = std::move(family);
    report.NatServer = std::move(natServer);
    return report;
}

ConnectionDiagnosticsSnapshot Snapshot(std::optional<ConnectionLiveFacts> live, S state, bool canRun,
                                       std::optional<ConnectionDiagnostics> local,
                                       std::optional<ConnectionDiagnostics> remote,
                                       std::optional<std::string> message = std::nullopt) {
    ConnectionDiagnosticsSnapshot s;
    s.Connection = std::move(live);
    s.State = state;
    s.CanRun = canRun;
    s.Local = std::move(local);
    s.Remote = std::move(remote);
    s.Message = std::move(message);
    return s;
}

// The row of a label, or a row with an empty label.
ConnectionDiagnosticRow Find(const std::vector<ConnectionDiagnosticRow>& rows, const QString& label) {
    for (const ConnectionDiagnosticRow& row : rows) {
        if (row.Label == label) return row;
    }
    // An empty label is the sign of a missing row, which tests check with Label.isEmpty().
    // Comparing only Local or Remote of a missing row would compare against empty text.
    return {};
}

std::vector<QString> Labels(const std::vector<ConnectionDiagnosticRow>& rows) {
    std::vector<QString> labels;
    for (const ConnectionDiagnosticRow& row : rows) labels.push_back(row.Label);
    return labels;
}

class ConnectionDiagnosticsViewModelTest : public testkit::UiTest {
protected:
    // The snapshot is stored before construction because the constructor already reads the source.
    // The parent is null since the unique_ptr owns the model.
    std::unique_ptr<ConnectionDiagnosticsViewModel> Model(const ConnectionDiagnosticsSnapshot& snapshot,
                                                          bool readOnly = false) {
        *m_script.Snapshot = snapshot;
        return std::make_unique<ConnectionDiagnosticsViewModel>(m_script.Source(), readOnly, nullptr, m_timer.Seams());
    }

    // Waits for the coroutine and rethrows its failure, so a test can wrap the call in
    // EXPECT_THROW. ASSERT_TRUE requires a void function, and when it fails it leaves only this
    // helper, not the calling test.
    void Run(boost::asio::awaitable<void> work) {
        const Task<void> task = SpawnTask(Executor(), std::move(work), "diagnostics test");
        ASSERT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) std::rethrow_exception(task.Exception());
    }

    ScriptedSource m_script;
    ManualTimer m_timer;
};

TEST_F(ConnectionDiagnosticsViewModelTest, TextsFollowTheSnapshot) {
    struct Case {
        const char* Name;
        ConnectionDiagnosticsSnapshot Snapshot;
        // In the cases below 0 goes with no connection, 1 with a direct one and 2 with a relay.
        int Route;
        const char* Title;
        const char* Transport;
        const char* Hint;
        const char* RunLabel;
        const char* Status;
        const char* NatServers;
    };
    // Several rules meet in these cases. With family "unknown" and reports of ipv6 and ipv4, the
    // transport text names each device; with a known family the reports are not consulted. Server
    // names that differ only in letter case merge into one, in the local spelling. The message
    // replaces the status while running but not once the state is Ready.
    const Case cases[] = {
        {"no connection", Snapshot(std::nullopt, S::Idle, false, std::nullopt, std::nullopt), 0,
         "Connection unavailable", "Transport unknown", "Reconnect to run diagnostics.", "Run advanced diagnostics",
         "Check latency, IPv6 Internet access and NAT on both devices.", "Not available"},
        {"direct on IPv4 both sides, ready to run",
         Snapshot(Live(false, "ipv4"), S::Idle, true, Report("ipv4"), Report("ipv4")), 1, "Direct connection", "IPv4",
         "", "Run advanced diagnostics", "Check latency, IPv6 Internet access and NAT on both devices.",
         "Not available"},
        {"relayed and busy", Snapshot(Live(true, "ipv6"), S::Idle, false, std::nullopt, std::nullopt), 2,
         "Relay connection", "IPv6", "Tests are available when both devices are idle or the transfer is paused.",
         "Run advanced diagnostics", "Check latency, IPv6 Internet access and NAT on both devices.", "Not available"},
        {"unknown family: the reports decide",
         Snapshot(Live(false, "unknown"), S::Running, true, Report("ipv6", "nat.test:3478"), Report("ipv4"),
                  "Measuring latency"),
         1, "Direct connection", "Your device: IPv6 \u00b7 Peer: IPv4", "", "Run again", "Measuring latency",
         "Your device: nat.test:3478 \u00b7 Peer: Checking\u2026"},
        {"one server in different case",
         Snapshot(Live(false, "ipv4"), S::Ready, true, Report("ipv4", "NAT.test:3478"), Report("ipv4", "nat.TEST:3478"),
                  "ignored when ready"),
         1, "Direct connection", "IPv4", "", "Run again", "Diagnostics complete.", "NAT.test:3478"},
        {"failed without servers", Snapshot(std::nullopt, S::Failed, false, Report("ipv4"), std::nullopt), 0,
         "Connection unavailable", "Transport unknown", "Reconnect to run diagnostics.", "Run again",
         "Check latency, IPv6 Internet access and NAT on both devices.", "Not completed"},
        {"cancelled, one side names a server",
         Snapshot(Live(false, "ipv4"), S::Cancelled, true, std::nullopt, Report("ipv4", "stun.test")), 1,
         "Direct connection", "IPv4", "", "Run again", "Check latency, IPv6 Internet access and NAT on both devices.",
         "Your device: Not completed \u00b7 Peer: stun.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto model = Model(c.Snapshot);
        EXPECT_EQ(model->route(), c.Route);
        EXPECT_EQ(model->connectionTitle(), QString::fromUtf8(c.Title));
        EXPECT_EQ(model->connectionTransport(), QString::fromUtf8(c.Transport));
        EXPECT_EQ(model->eligibilityHint(), QString::fromUtf8(c.Hint));
        EXPECT_EQ(model->runLabel(), QString::fromUtf8(c.RunLabel));
        EXPECT_EQ(model->status(), QString::fromUtf8(c.Status));
        EXPECT_EQ(model->natTestServers(), QString::fromUtf8(c.NatServers));
        // A snapshot may say CanRun while a run is under way, as in the "unknown family" case; the
        // model must still answer false there.
        EXPECT_EQ(model->canRun(), c.Snapshot.CanRun && c.Snapshot.State != S::Running);
        EXPECT_EQ(model->runCommand()->canExecute(), model->canRun());
        // Cancel is offered in the Running state alone, so run and cancel are never both enabled
        // in these cases.
        EXPECT_EQ(model->cancelCommand()->canExecute(), c.Snapshot.State == S::Running);
    }
}

TEST_F(ConnectionDiagnosticsViewModelTest, TheAddressRowMarksARelayAndTheRowsComeInTheirOrder) {
    ConnectionDiagnostics local = Report("ipv4");
    // A detail on one side is enough to bring in the "NAT test details" row. Neither report has a
    // port fallback, so that row is absent from the expected order.
    local.NatTestDetail = "STUN binding over UDP";
    auto model = Model(Snapshot(Live(true, "ipv4"), S::Ready, true, local, Report("ipv4")));
    // The relay mark goes on the peer's address only; the local address stays plain.
    EXPECT_EQ(model->Rows()[0], (ConnectionDiagnosticRow{QStringLiteral("IP address"), QStringLiteral("192.0.2.10"),
                                                         QStringLiteral("198.51.100.7 (relay)")}));
    EXPECT_EQ(Labels(model->Rows()),
              (std::vector<QString>{QStringLiteral("IP address"), QStringLiteral("Connection interface"),
                                    QStringLiteral("Latency"), QStringLiteral("IPv6 Internet access")}));
    EXPECT_EQ(
        Labels(model->AdvancedRows()),
        (std::vector<QString>{QStringLiteral("NAT type"), QStringLiteral("NAT mapping"),
                              QStringLiteral("NAT filtering"), QStringLiteral("NAT test details"),
                              QStringLiteral("NAT test interface"), QStringLiteral("IPv6 reachability"),
                              QStringLiteral("IPv6 address present"), QStringLiteral("Latency samples"),
                              QStringLiteral("Preferred listener ports"), QStringLiteral("Actual local UDP port")}));
    // The window reads the same rows as records.
    const QVariant first = model->rows().at(0);
    // Checks that the variant holds the record type itself; value<>() alone could also succeed
    // through a registered conversion.
    ASSERT_EQ(first.metaType(), QMetaType::fromType<ConnectionDiagnosticRow>());
    EXPECT_EQ(first.value<ConnectionDiagnosticRow>(), model->Rows().at(0));
    EXPECT_EQ(first.value<ConnectionDiagnosticRow>().remote(), QStringLiteral("198.51.100.7 (relay)"));

    struct Case {
        const char* Name;
        ConnectionLiveFacts Live;
        const char* Local;
        const char* Remote;
    };
    // The relay mark needs an address to attach to: a missing or blank one reads "Unknown" with no
    // mark, even on a relayed connection.
    const Case cases[] = {
        {"relayed, peer unknown", Live(true, "ipv4", std::nullopt), "192.0.2.10", "Unknown"},
        {"relayed, peer blank", Live(true, "ipv4", " "), "192.0.2.10", "Unknown"},
        {"direct", Live(false, "ipv6", "2001:db8::7"), "192.0.2.10", "2001:db8::7"},
        {"nothing known", ConnectionLiveFacts{}, "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Writes into the snapshot the model's source shares, which has no effect on the rows
        // until Refresh reads it again.
        m_script.Snapshot->Connection = c.Live;
        model->Refresh();
        EXPECT_EQ(model->Rows()[0].Local, QString::fromUtf8(c.Local));
        EXPECT_EQ(model->Rows()[0].Remote, QString::fromUtf8(c.Remote));
    }
}

TEST_F(ConnectionDiagnosticsViewModelTest, ReportValuesReadAsTheirTexts) {
    // Becomes the local side, with nearly every value present; the other report, mostly failures
    // and gaps, becomes the remote side. One model thus covers both readings of each row.
    ConnectionDiagnostics full;
    full.InterfaceName = "wlan0";
    full.InterfaceType = "wifi";
    // Shown with one decimal, so 12.26 reads "12.3 ms".
    full.PingMedianMs = 12.26;
    full.PingSamples = 3;
    full.Ipv6TestStatus = "verified";
    full.Ipv6AddressAvailable = true;
    full.NatTestStatus = "completed";
    full.NatType = "Full cone";
    full.NatMapping = "EndpointIndependent";
    full.NatFiltering = "AddressAndPortDependent";
    full.NatInterface = "eth1";
    full.NatInterfaceType = "ethernet";
    full.PreferredListenerPorts = "50000-50010";
    full.LocalPort = 50004;
    full.PortFallback = "No configured port was free.";
    ConnectionDiagnostics bare;
    // The two interface rows treat an unnamed interface by its type: "modem" reads "Unknown",
    // while "tunnel" further down still gets a text of its own.
    bare.InterfaceType = "modem";
    bare.Ipv6TestStatus = "timed_out";
    // Having no address outranks the test status in the access row: the remote side reads "No IPv6
    // address detected" there, although its status is timed_out. The reachability row still
    // reports "Timed out".
    bare.Ipv6AddressAvailable = false;
    bare.NatTestStatus = "timed_out";
    bare.NatMapping = "Direct";
    bare.NatFiltering = "UnsupportedServer";
    bare.NatInterfaceType = "tunnel";
    auto model = Model(Snapshot(Live(false, "ipv4"), S::Ready, true, full, bare));
    struct Case {
        const char* Label;
        const char* Local;
        const char* Remote;
    };
    // Unset values on the remote side do not share one text: no samples reads "0/5", no listener
    // ports "Automatic", no local port "Unknown" and no fallback "None".
    const Case cases[] = {
        {"Connection interface", "wlan0\nLikely Wi-Fi (wireless)", "Unknown"},
        {"Latency", "12.3 ms", "No timely response"},
        {"IPv6 Internet access", "Verified", "No IPv6 address detected"},
        {"NAT type", "Full cone", "Couldn\u2019t determine"},
        {"NAT mapping", "Endpoint-independent", "No translation observed"},
        {"NAT filtering", "Address-and-port-dependent", "Unsupported by server"},
        {"NAT test interface", "eth1\nLikely Ethernet (wired)", "VPN / tunnel (unknown)"},
        {"IPv6 reachability", "Reachable", "Timed out"},
        {"IPv6 address present", "Yes", "No"},
        {"Latency samples", "3/5", "0/5"},
        {"Preferred listener ports", "50000-50010", "Automatic"},
        {"Actual local UDP port", "50004", "Unknown"},
        {"Port fallback", "No configured port was free.", "None"},
    };
    std::vector<ConnectionDiagnosticRow> all = model->Rows();
    // Begin and end come from two separate AdvancedRows() calls, so that method has to return a
    // reference to one vector. Returning by value would give iterators into two different vectors.
    all.insert(all.end(), model->AdvancedRows().begin(), model->AdvancedRows().end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const ConnectionDiagnosticRow row = Find(all, QString::fromUtf8(c.Label));
        EXPECT_EQ(row.Local, QString::fromUtf8(c.Local));
        EXPECT_EQ(row.Remote, QString::fromUtf8(c.Remote));
    }
    // Without a detail on either side its row is left out; the fallback row stays while one side has one.
    EXPECT_TRUE(Find(all, QStringLiteral("NAT test details")).Label.isEmpty());

    // Other codes read as not known.
    ConnectionDiagnostics odd;
    odd.Ipv6TestStatus = "server_unavailable";
    odd.NatTestStatus = "unsupported";
    // Codes match by exact case. This lower-case spelling reads "Not determined", where
    // "EndpointIndependent" was recognised above.
    odd.NatMapping = "endpointindependent";
    ConnectionDiagnostics other;
    other.Ipv6TestStatus = "VERIFIED";
    // With no NatType to show, the NAT type row falls back to the text of the test status, here
    // "Verified".
    other.NatTestStatus = "verified";
    m_script.Snapshot->Local = odd;
    m_script.Snapshot->Remote = other;
    model->Refresh();
    // The list is a copy, so it must be rebuilt after the refresh or the checks would see the old
    // rows.
    all = model->Rows();
    all.insert(all.end(), model->AdvancedRows().begin(), model->AdvancedRows().end());
    EXPECT_EQ(Find(all, QStringLiteral("IPv6 reachability")).Local, QStringLiteral("Test unavailable"));
    EXPECT_EQ(Find(all, QStringLiteral("IPv6 reachability")).Remote, QStringLiteral("Not verified"));
    EXPECT_EQ(Find(all, QStringLiteral("IPv6 Internet access")).Remote, QStringLiteral("Couldn\u2019t verify"));
    EXPECT_EQ(Find(all, QStringLiteral("NAT type")).Local, QStringLiteral("Test not supported"));
    EXPECT_EQ(Find(all, QStringLiteral("NAT type")).Remote, QStringLiteral("Verified"));
    EXPECT_EQ(Find(all, QStringLiteral("NAT mapping")).Local, QStringLiteral("Not determined"));
    // An address flag that was never set reads "Unknown", which differs from false, shown as "No".
    EXPECT_EQ(Find(all, QStringLiteral("IPv6 address present")).Local, QStringLiteral("Unknown"));
    EXPECT_TRUE(Find(all, QStringLiteral("Port fallback")).Label.isEmpty());
}

TEST_F(ConnectionDiagnosticsViewModelTest, MissingValuesWaitWhileRunningAndStayIncompleteAfterACancel) {
    // The local side has finished but timed-out tests, while the remote side has no report at all.
    // Each state is thus checked for both a failed value and a missing one.
    ConnectionDiagnostics local = Report("ipv4");
    local.NatTestStatus = "timed_out";
    local.Ipv6TestStatus = "timed_out";
    local.NatTestDetail = "Binding request timed out";
    struct Case {
        S State;
        const char* Missing;
        const char* NatType;
        const char* Ipv6Access;
        const char* Reachability;
    };
    // Cancelled is the one state that overrides the local timed_out results, turning them into
    // "Not completed". Failed uses that text for missing values but keeps the result texts, and
    // Ready reads missing values as "Not available".
    const Case cases[] = {
        {S::Running, "Checking\u2026", "Couldn\u2019t determine", "Couldn\u2019t verify", "Timed out"},
        {S::Requesting, "Checking\u2026", "Couldn\u2019t determine", "Couldn\u2019t verify", "Timed out"},
        {S::Cancelled, "Not completed", "Not completed", "Not completed", "Not completed"},
        {S::Failed, "Not completed", "Couldn\u2019t determine", "Couldn\u2019t verify", "Timed out"},
        {S::Ready, "Not available", "Couldn\u2019t determine", "Couldn\u2019t verify", "Timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.State));
        auto model = Model(Snapshot(Live(false, "ipv4"), c.State, true, local, std::nullopt));
        std::vector<ConnectionDiagnosticRow> all = model->Rows();
        all.insert(all.end(), model->AdvancedRows().begin(), model->AdvancedRows().end());
        for (const ConnectionDiagnosticRow& row : all) {
            // The address row is skipped because its values come from the live connection, which
            // is present here, and not from the missing report.
            if (row.Label != QStringLiteral("IP address")) {
                EXPECT_EQ(row.Remote, QString::fromUtf8(c.Missing)) << row.Label.toStdString();
            }
        }
        EXPECT_EQ(Find(all, QStringLiteral("NAT type")).Local, QString::fromUtf8(c.NatType));
        EXPECT_EQ(Find(all, QStringLiteral("IPv6 Internet access")).Local, QString::fromUtf8(c.Ipv6Access));
        EXPECT_EQ(Find(all, QStringLiteral("IPv6 reachability")).Local, QString::fromUtf8(c.Reachability));
        // A side's own missing latency and untested values follow the same rule.
        EXPECT_EQ(Find(all, QStringLiteral("Latency")).Local,
                  c.State == S::Ready ? QStringLiteral("No timely response") : QString::fromUtf8(c.Missing));
        // The detail text is shown as reported in each state, even after a cancel has replaced the
        // NAT type beside it.
        EXPECT_EQ(Find(all, QStringLiteral("NAT test details")).Local, QStringLiteral("Binding request timed out"));
    }
    // An untested side reads "Not completed" even in the Ready state, where a timed-out test reads
    // as undetermined.
    local.NatTestStatus = "not_tested";
    auto untested = Model(Snapshot(Live(false, "ipv4"), S::Ready, true, local, std::nullopt));
    EXPECT_EQ(Find(untested->AdvancedRows(), QStringLiteral("NAT type")).Local, QStringLiteral("Not completed"));
}

TEST_F(ConnectionDiagnosticsViewModelTest, TheTimerRefreshesAndANewSnapshotIsAnnouncedInOrder) {
    auto model = Model(Snapshot(Live(false, "ipv4"), S::Idle, false, std::nullopt, std::nullopt));
    // The constructor starts the timer, so no call is needed to begin refreshing.
    ASSERT_EQ(m_timer.Starts, 1);
    EXPECT_EQ(m_timer.Interval, std::chrono::milliseconds(200));
    EXPECT_TRUE(model->IsRefreshing());
    // Taken as a baseline, so the check counts only the read made by the tick and not those made
    // during construction.
    const int reads = *m_script.Reads;
    std::vector<QByteArray> order;
    // Connected after construction, so the list holds only announcements caused by the ticks.
    QObject::connect(model.get(), &ViewModelBase::propertyChanged,
                     [&](const QByteArray& name) { order.push_back(name); });
    // An equal snapshot changes nothing.
    m_timer.Tick();
    EXPECT_EQ(*m_script.Reads, reads + 1);
    EXPECT_TRUE(order.empty());

    // One changed field announces the whole list of properties, not just canRun. The order is part
    // of the check: running state first, the row lists last.
    m_script.Snapshot->CanRun = true;
    m_timer.Tick();
    EXPECT_EQ(order,
              (std::vector<QByteArray>{"isRunning", "canRun", "hasResults", "runLabel", "status", "eligibilityHint",
                                       "route", "connectionTitle", "connectionDescription", "connectionTransport",
                                       "testedAt", "natTestServers", "hasDetails", "rows", "advancedRows"}));
    EXPECT_TRUE(model->runCommand()->canExecute());

    // Stops the timer through the function the seam returned, which also clears Tick; the test
    // must not tick after this point.
    model->Dispose();
    EXPECT_EQ(m_timer.Stops, 1);
    EXPECT_FALSE(model->IsRefreshing());
    EXPECT_TRUE(model->IsDisposed());
    const int disposed = *m_script.Reads;
    model->Refresh();
    EXPECT_EQ(*m_script.Reads, disposed) << "a disposed model reads nothing";
    // Destroying a model that was already disposed must not stop the timer a second time, so the
    // count stays at 1.
    model.reset();
    EXPECT_EQ(m_timer.Stops, 1);
}

TEST_F(ConnectionDiagnosticsViewModelTest, AReadOnlyModelReadsOnceAndNeverRunsOrStops) {
    // The snapshot says Running and CanRun on purpose: being read-only has to override both,
    // leaving the run and cancel commands disabled.
    auto model = Model(Snapshot(Live(false, "ipv4"), S::Running, true, Report("ipv4"), std::nullopt), true);
    EXPECT_EQ(m_timer.Starts, 0);
    EXPECT_FALSE(model->IsRefreshing());
    EXPECT_EQ(*m_script.Reads, 1);
    EXPECT_FALSE(model->isRunning());
    EXPECT_FALSE(model->canRun());
    EXPECT_FALSE(model->runCommand()->canExecute());
    EXPECT_FALSE(model->cancelCommand()->canExecute());
    // A saved run that was under way shows what it has, without waiting.
    EXPECT_EQ(Find(model->Rows(), QStringLiteral("Latency")).Remote, QStringLiteral("Not available"));
    // The hint appears even though the snapshot has CanRun set, because the read-only model itself
    // cannot run.
    EXPECT_EQ(model->eligibilityHint(),
              QStringLiteral("Tests are available when both devices are idle or the transfer is paused."));
    // Calls RunAsync directly, past the disabled command, to show that the method has its own
    // guard and does not reach the source.
    Run(model->RunAsync());
    EXPECT_EQ(*m_script.Runs, 0);
    model->Dispose();
    // Dispose leaves a read-only model undisposed; it started no timer, so there is nothing to
    // stop.
    EXPECT_FALSE(model->IsDisposed());
    EXPECT_EQ(m_timer.Stops, 0);
}

TEST_F(ConnectionDiagnosticsViewModelTest, RunAndCancelFailuresReachTheErrorMessage) {
    auto model = Model(Snapshot(Live(false, "ipv4"), S::Idle, true, std::nullopt, std::nullopt));
    // runCommand() yields the base type, and the cast gives access to ExecuteAsync, whose task
    // lets the test wait for the run to end.
    auto* run = qobject_cast<AsyncCommand*>(model->runCommand());
    ASSERT_NE(run, nullptr);

    // A run that cannot start.
    *m_script.RunThrows = std::make_exception_ptr(InvalidOperationException("The peer is busy."));
    Task<void> refused = run->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return refused.IsCompleted(); }));
    // The refusal was thrown by the source call itself, yet its text reaches errorMessage.
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The peer is busy."));

    // A started run: the model reads at once, then at its end; a cancellation reads as stopped.
    *m_script.RunThrows = nullptr;
    // The model has not read this state yet, so its run command is still enabled. It sees Running
    // only in the read that follows the start.
    m_script.Snapshot->State = S::Running;
    Task<void> started = run->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return m_script.Run->has_value(); }));
    // Starting a new run clears the message left by the refused one.
    EXPECT_EQ(model->errorMessage(), QString());
    EXPECT_TRUE(model->isRunning());
    // Must be set before the task is settled, since the model reads the snapshot when the run
    // ends; otherwise it would still find Running.
    m_script.Snapshot->State = S::Cancelled;
    (*m_script.Run)->TrySetException(std::make_exception_ptr(OperationCanceledException("cancelled")));
    ASSERT_TRUE(PumpUntil([&] { return started.IsCompleted(); }));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("Diagnostics stopped."));
    EXPECT_FALSE(model->isRunning());

    // An unexpected failure is not the model's to show.
    m_script.Snapshot->State = S::Idle;
    model->Refresh();
    *m_script.RunThrows = std::make_exception_ptr(std::runtime_error("bug"));
    // A plain std::runtime_error passes through RunAsync, and the Run helper rethrows it here.
    EXPECT_THROW(Run(model->RunAsync()), std::runtime_error);
    *m_script.RunThrows = nullptr;

    // A cancel that fails.
    m_script.Snapshot->State = S::Running;
    // Enables cancel, which follows the state the model last read and not the snapshot itself.
    model->Refresh();
    auto* cancel = qobject_cast<AsyncCommand*>(model->cancelCommand());
    ASSERT_TRUE(cancel->canExecute());
    *m_script.CancelFails = std::make_exception_ptr(IOException("The connection closed."));
    Task<void> cancelled = cancel->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return cancelled.IsCompleted(); }));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The connection closed."));
}

TEST_F(ConnectionDiagnosticsViewModelTest, ARunEndingAfterTheModelIsGoneTouchesNothing) {
    auto model = Model(Snapshot(Live(false, "ipv4"), S::Idle, true, std::nullopt, std::nullopt));
    // Starts the run without keeping its task, so nothing in the test holds on to it when the
    // model is destroyed.
    model->runCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return m_script.Run->has_value(); }));
    model.reset();
    (*m_script.Run)->TrySetResult();
    // Read before events are processed, so a continuation that went back to the source during the
    // passes below would raise the count.
    const int reads = *m_script.Reads;
    QCoreApplication::processEvents();
    // The second pass gives work posted during the first one a chance to run as well.
    QCoreApplication::processEvents();
    EXPECT_EQ(*m_script.Reads, reads);
}

TEST_F(ConnectionDiagnosticsViewModelTest, TheGuideOpensTheDocumentationPageAndAProblemIsShown) {
    // Declared before the model, so it is destroyed after it; the Open lambda holds a reference to
    // it.
    std::vector<std::string> opened;
    // Built from scratch and not from m_timer, so only Open is replaced and the Timer seam keeps
    // its default.
    ConnectionDiagnosticsViewModel::Seams seams;
    seams.Open = [&opened](std::string url,
                           ConnectionDiagnosticsViewModel::Problem problem) -> boost::asio::awaitable<void> {
        opened.push_back(url);
        // Reports a title and a text, which the model joins as "title: text" in errorMessage.
        problem("Could not open browser", "Open this link in your browser:\n" + url);
        co_return;
    };
    ConnectionDiagnosticsViewModel model(m_script.Source(), false, nullptr, std::move(seams));
    const std::string url = ConnectionDiagnosticsViewModel::ConnectionGuideUrl();
    EXPECT_EQ(url, ServiceEndpoints::Current().WebSiteUrl + "/docs/connections");
    model.openConnectionGuideCommand()->execute();
    // The address is recorded before the problem is reported, so once the message is there the
    // opened list can be checked without another wait.
    ASSERT_TRUE(PumpUntil([&] { return !model.errorMessage().isEmpty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{url});
    EXPECT_EQ(model.errorMessage().toStdString(), "Could not open browser: Open this link in your browser:\n" + url);
}

}  // namespace
}  // namespace brevantix
