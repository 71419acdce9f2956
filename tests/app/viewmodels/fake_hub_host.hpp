#pragma once
// A hub host whose election state and hosted projects the test sets, for the main view model, the application
// object and the hub page. The runtime records the account, project and command calls and answers commands with
// the results the test sets; the host counts its stops and visitor sessions.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/hub/hub_host.hpp"

namespace brevantix::testkit {

class FakeHubRuntime final : public IHubRuntimeManager {
public:
    std::atomic<HubHostElectionState> Election{HubHostElectionState::Primary};
    std::vector<HostedProjectInfo> Projects;
    std::vector<std::string> Calls;
    HubRuntimeSnapshot Snapshot;
    std::optional<HubRuntimeSnapshot> Mirrored;
    HubProjectAvailabilityResult Availability = HubProjectAvailabilityResult::Online();
    HubServerCommandResult CommandResult = HubServerCommandResult::Success();
    HubServerCommandResult DiagnosticsResult = HubServerCommandResult::Success();
    std::vector<HubServerCommand> Commands;
    std::vector<HubDiagnosticsCommand> DiagnosticsCommands;
    int Stops = 0;
    // Scripting of the hub page's calls: EnsureProjectOnlineAsync throws OnlineFailure when set (an
    // OperationCanceledException for a cancelled request); the next MemberRemovedFailures calls of
    // MemberRemovedAsync throw.
    std::exception_ptr OnlineFailure;
    int MemberRemovedFailures = 0;

    boost::asio::awaitable<void> StartAsync() override { co_return; }
    boost::asio::awaitable<void> StopAsync() override {
        ++Stops;
        co_return;
    }
    boost::asio::awaitable<void> SetAccountAsync(std::optional<std::string> email, bool rescan) override {
        const std::string call = "set " + email.value_or("-") + (rescan ? " rescan" : "");
        Calls.push_back(call + " begin");
        // Yields, so that an update that did not wait for the previous one would interleave with it.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        Calls.push_back(call + " end");
    }
    boost::asio::awaitable<void> NotifyAccountChangedAsync() override {
        Calls.push_back("notify");
        co_return;
    }
    boost::asio::awaitable<void> NotifyProjectChangedAsync(std::string project, std::int64_t revision,
                                                           std::string reason) override {
        Calls.push_back("changed " + project + " " + std::to_string(revision) + " " + reason);
        co_return;
    }
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(std::string project,
                                                                                std::int64_t revision) override {
        Calls.push_back("online " + project + " " + std::to_string(revision));
        if (OnlineFailure) {
            std::rethrow_exception(OnlineFailure);
        }
        co_return Availability;
    }
    boost::asio::awaitable<void> MemberRemovedAsync(std::string project, std::int64_t revision,
                                                    std::string email) override {
        Calls.push_back("removed " + project + " " + std::to_string(revision) + " " + email);
        if (MemberRemovedFailures > 0) {
            --MemberRemovedFailures;
            throw std::runtime_error("the hosting runtime is busy");
        }
        co_return;
    }
    boost::asio::awaitable<void> NotifyClientTransferActivityAsync(std::optional<HubTransferDirection>) override {
        co_return;
    }
    std::vector<HostedProjectInfo> HostedProjects() const override { return Projects; }
    HubHostElectionState ElectionState() const override { return Election; }
    std::optional<std::string> RemoteClientTransferWakeReason() const override { return std::nullopt; }
    HubRuntimeSnapshot GetSnapshot() override { return Snapshot; }
    std::optional<HubRuntimeSnapshot> MirroredSnapshot() const override { return Mirrored; }
    boost::asio::awaitable<HubServerCommandResult> ExecuteServerCommandAsync(HubServerCommand command,
                                                                             CancellationToken) override {
        Commands.push_back(command);
        co_return CommandResult;
    }
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                           CancellationToken) override {
        DiagnosticsCommands.push_back(command);
        co_return DiagnosticsResult;
    }

    // Sets the mirrored snapshot and raises the change, on this thread.
    void Publish(HubRuntimeSnapshot snapshot) {
        Mirrored = snapshot;
        SnapshotChanged.Raise(snapshot);
    }

    // Sets the state and raises the change, on this thread.
    void Elect(HubHostElectionState state) {
        Election = state;
        ElectionStateChanged.Raise(state);
    }
};

class FakeHubHost final : public IHubHost {
public:
    explicit FakeHubHost(FakeHubRuntime& runtime) : m_runtime(runtime) {}
    IHubRuntimeManager& Runtime() override { return m_runtime; }
    boost::asio::awaitable<void> StopAsync() override {
        ++Stops;
        co_return;
    }
    std::unique_ptr<IHubVisitorSession> CreateVisitorSession() override {
        ++VisitorSessions;
        return std::make_unique<IHubVisitorSession>();
    }
    int Stops = 0;
    int VisitorSessions = 0;

private:
    FakeHubRuntime& m_runtime;
};

}  // namespace brevantix::testkit
