/*
 * Drives the owner signaling without network or real waiting, so a test decides when each server
 * message arrives and when time passes. The constructor hooks the socket factory: every new socket
 * has its creation time noted and its connect answer set from the switches held here, so a switch
 * has to be changed before the socket it is meant for is made. A test then usually calls
 * NewChannel, Activate, ReachOnline, Registered and Join in that order, since each step relies on
 * the state the one before it left. Nothing moves unless the test runs m_time.
 */
#pragma once
// The owner signaling over scripted sockets in virtual time: a seeded jitter source, a manual clock, a credentials
// provider the test switches, and helpers that bring the shared connection online and projects registered.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "engine/hub/hub_code.hpp"
#include "tests/app/services/hub/fake_hub_socket.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::testing {

// Yields 64 copies of one digit, so 'A' and 'B' stand for two different projects.
inline std::string ServerCode(char digit) { return std::string(64, digit); }

class HubOwnerFixture : public ::testing::Test {
protected:
    using Channel = HubOwnerSignaling::ProjectChannel;

    HubOwnerFixture() {
        m_factory.Prepare = [this](FakeHubSocket& socket) {
            m_madeAt.push_back(m_time.Clock->Elapsed());
            // Looks up m_failSend at each send, so a test can install or replace the hook while
            // the socket is already open.
            socket.FailSend = [this](const HubSignalingEnvelope& envelope) -> std::exception_ptr {
                return m_failSend ? m_failSend(envelope) : nullptr;
            };
            if (m_connectFailure) {
                // The exchange clears the failure, so the socket after this one follows
                // m_connectSucceeds again.
                socket.ConnectAnswer.TrySetException(std::exchange(m_connectFailure, nullptr));
            } else if (m_connectSucceeds) {
                socket.ConnectAnswer.TrySetResult({true, std::nullopt});
            } else {
                socket.ConnectAnswer.TrySetResult({false, "Connection refused"});
            }
        };
        HubOwnerSignaling::Options options;
        options.Time = m_time.Clock;
        // The fixed seed repeats the same jitter in each run; tests still check only its bounds.
        options.Random = std::make_shared<MersenneRandom>(42);
        options.Sockets = m_factory.Function();
        m_owner = HubOwnerSignaling::Create(
            m_time.Executor(), "ws://unused",
            [this](CancellationToken) -> boost::asio::awaitable<std::optional<HubOwnerCredentials>> {
                ++m_credentialCalls;
                // Reads the current value on each call, so a changed m_credentials takes effect at
                // the next fetch.
                co_return m_credentials;
            },
            [this] { ++m_tokenRejected; }, options);
    }

    void TearDown() override {
        // Disposal is a coroutine and needs the virtual clock to run before it can finish. The
        // channels are released only afterwards.
        auto done = Start(m_owner->DisposeAsync());
        m_time.RunUntil([&] { return Ready(done); });
        m_channels.clear();
    }

    template <class T>
    std::future<T> Start(boost::asio::awaitable<T> operation) {
        // The result or exception stays in the future until get(). Check Ready first: get() on an
        // unfinished operation would block the thread that has to run it.
        return boost::asio::co_spawn(m_time.Io, std::move(operation), boost::asio::use_future);
    }
    template <class T>
    static bool Ready(std::future<T>& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    std::shared_ptr<Channel> NewChannel(char digit) {
        auto channel = std::make_shared<Channel>(m_owner, ServerCode(digit));
        m_channels.push_back(channel);
        return channel;
    }
    // Activates the channel and runs until the activation returned.
    void Activate(const std::shared_ptr<Channel>& channel) {
        auto done = Start(m_owner->ActivateProjectAsync(channel));
        ASSERT_TRUE(m_time.RunUntil([&] { return Ready(done); }));
        done.get();
    }
    std::shared_ptr<FakeHubSocket> Socket() const { return m_factory.Last(); }
    // Runs until the latest socket is open and waits for ready, then reports ready.
    void ReachOnline() {
        // Socket() is null until the first socket is made, and after a reconnect it is the newest
        // one.
        ASSERT_TRUE(m_time.RunUntil([&] {
            return Socket() && Socket()->IsOpen() && m_owner->State() == HubHostConnectionState::AwaitingReady;
        }));
        Socket()->Deliver("hub_host_ready", "{}");
        m_time.Settle();
        ASSERT_EQ(m_owner->State(), HubHostConnectionState::Online);
    }
    void Registered(const std::shared_ptr<Channel>& channel) {
        Socket()->Deliver("hub_project_registered", "{}", std::nullopt, channel->HubCode());
        m_time.Settle();
        ASSERT_EQ(channel->State(), HubProjectLifecycleState::Online);
    }
    // The connection made by a member's first "peer_info", through JoinRequested.
    std::shared_ptr<HubOwnerSignaling::OwnerConnection> Join(const std::shared_ptr<Channel>& channel,
                                                             const std::string& connectionId) {
        std::shared_ptr<HubOwnerSignaling::OwnerConnection> joined;
        // The handler writes to a local by reference, so it is removed before returning. The
        // result stays null when no join is raised, as during a pending refresh.
        const auto handler = channel->JoinRequested().Add([&](const auto& connection) { joined = connection; });
        Socket()->Deliver("peer_info", R"({"remote_email":"m@example.test","local_user_id":1})", connectionId,
                          channel->HubCode());
        m_time.Settle();
        channel->JoinRequested().Remove(handler);
        return joined;
    }
    // Sums over every socket made so far, so the count carries on across reconnects. A send that
    // failed is not counted.
    size_t CountSent(const std::string& type) const {
        size_t count = 0;
        for (size_t i = 0; i < m_factory.Count(); ++i) {
            for (const auto& sent : m_factory.At(i)->SentTypes()) count += sent == type ? 1 : 0;
        }
        return count;
    }

    // Declared first and so destroyed last, after the owner and the channels that run on it.
    testkit::VirtualTime m_time;
    ScriptedSocketFactory m_factory;
    std::vector<testkit::ManualClock::Duration> m_madeAt;
    bool m_connectSucceeds = true;
    // Thrown by the next socket's connect instead of answering it (once).
    std::exception_ptr m_connectFailure;
    // The failure a send throws (see FakeHubSocket::FailSend); none sends.
    std::function<std::exception_ptr(const HubSignalingEnvelope&)> m_failSend;
    // Empty means signed out.
    std::optional<HubOwnerCredentials> m_credentials = HubOwnerCredentials{"owner-token", "OPK", "hw-1"};
    int m_credentialCalls = 0;
    int m_tokenRejected = 0;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::vector<std::shared_ptr<Channel>> m_channels;
};

}  // namespace brevantix::testing
