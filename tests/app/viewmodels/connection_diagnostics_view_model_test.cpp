#include "app/viewmodels/connection_diagnostics_view_model.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/errors.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

// A source whose snapshot the test sets; run and cancel hand out tasks the test completes.
struct ScriptedSource {
    std::shared_ptr<ConnectionDiagnosticsSnapshot> Snapshot = std::make_shared<ConnectionDiagnosticsSnapshot>();
    std::shared_ptr<int> Reads = std::make_shared<int>(0);
    std::shared_ptr<std::optional<TaskCompletionSource<void>>> Run =
        std::make_shared<std::optional<TaskCompletionSource<void>>>();
    std::shared_ptr<std::exception_ptr> RunThrows = std::make_shared<std::exception_ptr>();
    std::shared_ptr<std::exception_ptr> CancelFails = std::make_shared<std::exception_ptr>();

    ConnectionDiagnosticsSource Source() const {
        return ConnectionDiagnosticsSource(
            [snapshot = Snapshot, reads = Reads] {
                ++*reads;
                return *snapshot;
            },
            [run = Run, throws = RunThrows]() -> Task<void> {
                if (*throws) std::rethrow_exception(*throws);
                run->emplace("scripted run");
                return (*run)->GetTask();
            },
            [fails = CancelFails] {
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

ConnectionLiveFacts Live(bool relay, std::string family, std::optional<std::string> remote = "198.51.100.7") {
    return ConnectionLiveFacts{.RelayUsed = relay,
                               .TransportFamily = std::move(family),
                               .LocalIpAddress = "192.0.2.10",
                               .RemoteIpAddress = std::move(remote)};
}

ConnectionDiagnostics Report(std::string family, std::optional<std::string> natServer) {
    ConnectionDiagnostics report;
    report.TransportFamily = std::move(family);
    report.NatServer = std::move(natServer);
    report.PingMedianMs = 12.5;
    return report;
}

QString Cell(const QVariantList& rows, int row, const char* key) {
    return rows.at(row).toMap().value(QString::fromLatin1(key)).toString();
}

class ConnectionDiagnosticsViewModelTest : public testkit::UiTest {};

struct TextCase {
    const char* Name;
    ConnectionDiagnosticsSnapshot Snapshot;
    int Route;
    const char* Title;
    const char* Transport;
    const char* Hint;
    const char* RunLabel;
    const char* Status;
    const char* NatServers;
    int Rows;
    int AdvancedRows;
};

TEST_F(ConnectionDiagnosticsViewModelTest, TextsFollowTheSnapshot) {
    const auto snapshot = [](std::optional<ConnectionLiveFacts> live, ConnectionDiagnosticsState state, bool canRun,
                             std::optional<ConnectionDiagnostics> local, std::optional<ConnectionDiagnostics> remote,
                             std::optional<std::string> message = std::nullopt) {
        ConnectionDiagnosticsSnapshot s;
        s.Connection = std::move(live);
        s.State = state;
        s.CanRun = canRun;
        s.Local = std::move(local);
        s.Remote = std::move(remote);
        s.Message = std::move(message);
        return s;
    };
    using S = ConnectionDiagnosticsState;
    const TextCase cases[] = {
        {"no connection", snapshot(std::nullopt, S::Idle, false, std::nullopt, std::nullopt), 0,
         "Connection unavailable", "Transport unknown", "Reconnect to run diagnostics.", "Run advanced diagnostics",
         "Check latency, IPv6 Internet access and NAT on both devices.", "Not available", 0, 0},
        {"direct and ready to run", snapshot(Live(false, "ipv4"), S::Idle, true, std::nullopt, std::nullopt), 1,
         "Direct connection", "IPv4", "", "Run advanced diagnostics",
         "Check latency, IPv6 Internet access and NAT on both devices.", "Not available", 1, 0},
        {"relayed and busy", snapshot(Live(true, "ipv6"), S::Idle, false, std::nullopt, std::nullopt), 2,
         "Relay connection", "IPv6", "Tests are available when both devices are idle or the transfer is paused.",
         "Run advanced diagnostics", "Check latency, IPv6 Internet access and NAT on both devices.", "Not available",
         1, 0},
        {"running, the peer not yet reported",
         snapshot(Live(false, "unknown"), S::Running, true, Report("ipv6", "nat.test:3478"), std::nullopt,
                  "Measuring latency"),
         1, "Direct connection", "IPv6", "", "Run again", "Measuring latency",
         "Your device: nat.test:3478 \u00b7 Peer: Checking\u2026", 4, 9},
        {"ready, families differ, one server",
         snapshot(Live(false, "ipv4"), S::Ready, true, Report("ipv4", "NAT.test:3478"), Report("ipv6", "nat.test:3478"),
                  "ignored when ready"),
         1, "Direct connection", "Your device: IPv4 \u00b7 Peer: IPv6", "", "Run again", "Diagnostics complete.",
         "NAT.test:3478", 4, 9},
        {"failed without servers", snapshot(std::nullopt, S::Failed, false, Report("ipv4", std::nullopt), std::nullopt),
         0, "Connection unavailable", "Transport unknown", "Reconnect to run diagnostics.", "Run again",
         "Check latency, IPv6 Internet access and NAT on both devices.", "Not completed", 4, 9},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedSource script;
        *script.Snapshot = c.Snapshot;
        ConnectionDiagnosticsViewModel model(script.Source());
        EXPECT_EQ(model.route(), c.Route);
        EXPECT_EQ(model.connectionTitle(), QString::fromUtf8(c.Title));
        EXPECT_EQ(model.connectionTransport(), QString::fromUtf8(c.Transport));
        EXPECT_EQ(model.eligibilityHint(), QString::fromUtf8(c.Hint));
        EXPECT_EQ(model.runLabel(), QString::fromUtf8(c.RunLabel));
        EXPECT_EQ(model.status(), QString::fromUtf8(c.Status));
        EXPECT_EQ(model.natTestServers(), QString::fromUtf8(c.NatServers));
        EXPECT_EQ(model.rows().size(), c.Rows);
        EXPECT_EQ(model.advancedRows().size(), c.AdvancedRows);
        EXPECT_EQ(model.canRun(), c.Snapshot.CanRun && c.Snapshot.State != S::Running);
    }
}

TEST_F(ConnectionDiagnosticsViewModelTest, RowsShowAddressesAndPendingSides) {
    ScriptedSource script;
    script.Snapshot->Connection = Live(true, "ipv4");
    script.Snapshot->State = ConnectionDiagnosticsState::Running;
    script.Snapshot->Local = Report("ipv4", std::nullopt);
    ConnectionDiagnosticsViewModel model(script.Source());
    const QVariantList rows = model.rows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(Cell(rows, 0, "label"), QStringLiteral("IP address"));
    EXPECT_EQ(Cell(rows, 0, "local"), QStringLiteral("192.0.2.10"));
    EXPECT_EQ(Cell(rows, 0, "remote"), QStringLiteral("198.51.100.7 (relay)"));
    EXPECT_EQ(Cell(rows, 2, "label"), QStringLiteral("Latency"));
    EXPECT_EQ(Cell(rows, 2, "local"), QStringLiteral("12.5 ms"));
    EXPECT_EQ(Cell(rows, 2, "remote"), QStringLiteral("Checking\u2026"));

    // The optional advanced rows appear once either side reports them.
    EXPECT_EQ(model.advancedRows().size(), 9);
    script.Snapshot->Local->PortFallback = "automatic port 50123";
    script.Snapshot->Local->NatTestDetail = "STUN binding over UDP";
    model.Refresh();
    const QVariantList advanced = model.advancedRows();
    ASSERT_EQ(advanced.size(), 11);
    EXPECT_EQ(Cell(advanced, 3, "label"), QStringLiteral("NAT test details"));
    EXPECT_EQ(Cell(advanced, 10, "label"), QStringLiteral("Port fallback"));
    EXPECT_EQ(Cell(advanced, 10, "local"), QStringLiteral("automatic port 50123"));
    EXPECT_EQ(Cell(advanced, 10, "remote"), QStringLiteral("Checking\u2026"));

    // A relayed connection without a known peer address shows "Unknown" and no relay mark.
    *script.Snapshot = {};
    script.Snapshot->Connection = Live(true, "ipv4", std::nullopt);
    model.Refresh();
    ASSERT_EQ(model.rows().size(), 1);
    EXPECT_EQ(Cell(model.rows(), 0, "remote"), QStringLiteral("Unknown"));
}

TEST_F(ConnectionDiagnosticsViewModelTest, ChangesAreAnnouncedOnlyWhenTheSnapshotDiffers) {
    ScriptedSource script;
    script.Snapshot->Connection = Live(false, "ipv4");
    ConnectionDiagnosticsViewModel model(script.Source());
    QSignalSpy changed(&model, &ConnectionDiagnosticsViewModel::snapshotChanged);
    model.Refresh();
    model.Refresh();
    EXPECT_EQ(changed.count(), 0);
    script.Snapshot->CanRun = true;
    model.Refresh();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(model.runCommand()->canExecute());

    ASSERT_TRUE(PumpUntil([&] { return *script.Reads >= 6; })) << "the timer reads again";
    model.Dispose();
    const int reads = *script.Reads;
    model.Refresh();
    EXPECT_EQ(*script.Reads, reads) << "a disposed model reads nothing";
}

TEST_F(ConnectionDiagnosticsViewModelTest, RunAndCancelFailuresReachTheErrorMessage) {
    ScriptedSource script;
    script.Snapshot->Connection = Live(false, "ipv4");
    script.Snapshot->CanRun = true;
    ConnectionDiagnosticsViewModel model(script.Source());
    auto* run = qobject_cast<AsyncCommand*>(model.runCommand());
    ASSERT_NE(run, nullptr);

    // A run that cannot start.
    *script.RunThrows = std::make_exception_ptr(InvalidOperationException("The peer is busy."));
    Task<void> refused = run->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return refused.IsCompleted(); }));
    EXPECT_EQ(model.errorMessage(), QStringLiteral("The peer is busy."));

    // A started run that ends by cancellation; the next start clears the message first.
    *script.RunThrows = nullptr;
    Task<void> started = run->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return script.Run->has_value(); }));
    EXPECT_EQ(model.errorMessage(), QString());
    (*script.Run)->TrySetException(std::make_exception_ptr(OperationCanceledException("cancelled")));
    ASSERT_TRUE(PumpUntil([&] { return started.IsCompleted(); }));
    EXPECT_EQ(model.errorMessage(), QStringLiteral("Diagnostics stopped."));

    // A cancel that fails.
    script.Snapshot->State = ConnectionDiagnosticsState::Running;
    model.Refresh();
    auto* cancel = qobject_cast<AsyncCommand*>(model.cancelCommand());
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(cancel->canExecute());
    *script.CancelFails = std::make_exception_ptr(IOException("The connection closed."));
    Task<void> cancelled = cancel->ExecuteAsync();
    ASSERT_TRUE(PumpUntil([&] { return cancelled.IsCompleted(); }));
    EXPECT_EQ(model.errorMessage(), QStringLiteral("The connection closed."));
}

TEST_F(ConnectionDiagnosticsViewModelTest, ARunEndingAfterTheModelIsGoneTouchesNothing) {
    ScriptedSource script;
    script.Snapshot->CanRun = true;
    script.Snapshot->Connection = Live(false, "ipv4");
    auto model = std::make_unique<ConnectionDiagnosticsViewModel>(script.Source());
    auto* run = qobject_cast<AsyncCommand*>(model->runCommand());
    run->execute();
    ASSERT_TRUE(PumpUntil([&] { return script.Run->has_value(); }));
    model.reset();
    (*script.Run)->TrySetResult();
    const int reads = *script.Reads;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(*script.Reads, reads);
}

TEST_F(ConnectionDiagnosticsViewModelTest, GuideOpensTheConnectionsPage) {
    ScriptedSource script;
    std::string opened;
    ConnectionDiagnosticsViewModel model(script.Source(), nullptr,
                                         [&opened](std::string url) -> boost::asio::awaitable<void> {
                                             opened = std::move(url);
                                             co_return;
                                         });
    model.openConnectionGuideCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, ConnectionDiagnosticsViewModel::ConnectionGuideUrl());
    EXPECT_TRUE(opened.starts_with("https://")) << opened;
    EXPECT_TRUE(opened.ends_with("/docs/connections")) << opened;
}

}  // namespace
}  // namespace brevantix
