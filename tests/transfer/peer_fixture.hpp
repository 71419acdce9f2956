#pragma once
// Two QuicPeers over one loopback QUIC connection: the client side opens the control, file and timeout streams
// (marker bytes 1, 2, 3), the server side accepts them, and both sessions are handed over and started the way
// the connection set-up does it. The peers' dispatcher records every text it is handed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/transfer/loopback_pair.hpp"

namespace brevantix::testing {

namespace asio = boost::asio;
inline constexpr auto kWait = std::chrono::seconds(30);

template <class T>
T Await(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return testkit::RunAwaitable(executor, std::move(operation), kWait);
}

// TestPeer records dispatched texts and the disconnections it reports.
class TestPeer final : public LoopbackPeer {
public:
    using LoopbackPeer::LoopbackPeer;

    std::vector<std::string> Received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    bool WaitForReceived(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_received.size() >= count; });
    }

    // Waits for the first OnDisconnected; returns its arguments.
    std::pair<std::string, bool> WaitForDisconnect() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kWait, [&] { return !m_disconnects.empty(); })) {
            throw std::runtime_error("no disconnection was reported");
        }
        return m_disconnects.front();
    }

    void Track() {
        OnDisconnected.Add([this](const PeerDisconnectedEvent& ended) {
            std::lock_guard lock(m_mutex);
            m_disconnects.emplace_back(ended.Message, ended.PeerLeft);
            m_changed.notify_all();
        });
    }

    // Runs on every dispatched text before it is recorded; a throw fails the dispatch.
    std::function<void(const std::string&)> BeforeRecord;
    // Set before texts arrive: every recorded text is then also handled by the session's own dispatcher.
    bool Dispatch = false;

protected:
    asio::awaitable<void> HandleControlMessageCoreAsync(std::string message, bool checkGeneration,
                                                        std::uint64_t generation) override {
        if (BeforeRecord) {
            BeforeRecord(message);
        }
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(message);
            m_changed.notify_all();
        }
        if (Dispatch) {
            co_await LoopbackPeer::HandleControlMessageCoreAsync(std::move(message), checkGeneration, generation);
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<std::pair<std::string, bool>> m_disconnects;
};

// The sessions and the transport share one io_context run by three threads. At the end every session is
// stopped and disposed, and the context must then run out of work on its own: a loop or a connection that keeps
// itself alive fails the test instead of being cut off.
class PeerPairTest : public ::testing::Test {
protected:
    PeerPairTest() : m_guard(asio::make_work_guard(m_io)) {
        for (int i = 0; i < 3; ++i) {
            m_threads.emplace_back([this] {
                m_io.run();
                std::lock_guard lock(m_threadsMutex);
                ++m_finished;
                m_threadsDone.notify_all();
            });
        }
    }

    ~PeerPairTest() override {
        for (auto* peer : {&m_client, &m_server}) {
            if (*peer) {
                Await(Executor(), (*peer)->StopAsync());
                (*peer)->Dispose();
            }
        }
        if (m_listener) {
            m_listener->Close();
        }
        m_client.reset();
        m_server.reset();
        m_listener.reset();
        m_guard.reset();
        std::unique_lock lock(m_threadsMutex);
        const bool quiet = m_threadsDone.wait_for(lock, kWait, [&] { return m_finished == m_threads.size(); });
        lock.unlock();
        EXPECT_TRUE(quiet) << "sessions or connections kept running after they were stopped and disposed";
        if (!quiet) {
            m_io.stop();
        }
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    asio::any_io_executor Executor() { return m_io.get_executor(); }

    // Connects two sessions; `settings` apply to both ends.
    void Connect(quic::QuicConnectionSettings settings = {}) {
        LoopbackPair pair = ConnectLoopbackPair(Executor(), settings, kWait);
        m_listener = pair.Listener;
        m_client = Start(pair.ClientCertificate, pair.ClientConnection, pair.ClientStreams);
        m_server = Start(pair.ServerCertificate, pair.ServerConnection, pair.ServerStreams);
    }

    std::shared_ptr<TestPeer> Start(std::shared_ptr<const quic::SessionCertificate> cert,
                                    std::shared_ptr<quic::QuicConnection> connection,
                                    const std::vector<std::shared_ptr<quic::QuicStream>>& streams) {
        auto peer = std::make_shared<TestPeer>(std::move(cert), Executor());
        peer->SetOwnsCertificate(false);
        peer->Track();
        StartLoopbackSession(*peer, std::move(connection), streams);
        return peer;
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    std::mutex m_threadsMutex;
    std::condition_variable m_threadsDone;
    size_t m_finished = 0;
    std::shared_ptr<quic::QuicListener> m_listener;
    std::shared_ptr<TestPeer> m_client;
    std::shared_ptr<TestPeer> m_server;
};

}  // namespace brevantix::testing
