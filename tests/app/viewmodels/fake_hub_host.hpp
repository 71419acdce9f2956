#pragma once
// A hub host whose election state and hosted projects the test sets, for the main view model and the application
// object. The runtime records the account and project calls; the host counts its stops and visitor sessions.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/hub/hub_host.hpp"

namespace brevantix::testkit {

class FakeHubRuntime final : public IHubRuntimeManager {
public:
    std::atomic<HubHostElectionState> Election{HubHostElectionState::Primary};
    std::vector<HostedProjectInfo> Projects;
    std::vector<std::string> Calls;

    boost::asio::awaitable<void> StartAsync() override { co_return; }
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
    boost::asio::awaitable<void> EnsureProjectOnlineAsync(std::string project, std::int64_t revision) override {
        Calls.push_back("online " + project + " " + std::to_string(revision));
        co_return;
    }
    boost::asio::awaitable<void> MemberRemovedAsync(std::string project, std::int64_t revision,
                                                    std::string email) override {
        Calls.push_back("removed " + project + " " + std::to_string(revision) + " " + email);
        co_return;
    }
    boost::asio::awaitable<void> NotifyClientTransferActivityAsync(std::optional<HubTransferDirection>) override {
        co_return;
    }
    std::vector<HostedProjectInfo> HostedProjects() const override { return Projects; }
    HubHostElectionState ElectionState() const override { return Election; }
    std::optional<std::string> RemoteClientTransferWakeReason() const override { return std::nullopt; }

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
