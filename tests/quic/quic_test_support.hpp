#pragma once
// Shared set-up of the QUIC tests: an io_context on three threads (so that strand mistakes show under TSan),
// coroutine runners that wait on the result with a timeout, and a loopback listener/client pair.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix::quic::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::vector<uint8_t> Bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

class QuicTest : public ::testing::Test {
protected:
    QuicTest() : m_guard(asio::make_work_guard(m_io)) {
        // spdlog's registry is created on first use inside the (uninstrumented) library; creating it before the
        // threads start keeps ThreadSanitizer from flagging that one-time initialisation.
        spdlog::default_logger_raw();
        for (int i = 0; i < 3; ++i) m_threads.emplace_back([this] {
            m_io.run();
            std::lock_guard lock(m_mutex);
            ++m_finished;
            m_cv.notify_all();
        });
    }

    ~QuicTest() override {
        // Every handle is gone by now: connections close, sockets close, and the io_context runs out of work.
        // Not quiescing within the time limit means something kept itself alive.
        m_guard.reset();
        std::unique_lock lock(m_mutex);
        const bool quiet = m_cv.wait_for(lock, 10s, [&] { return m_finished == static_cast<int>(m_threads.size()); });
        lock.unlock();
        EXPECT_TRUE(quiet) << "the QUIC layer did not release its sockets and timers";
        if (!quiet) m_io.stop();
        for (auto& t : m_threads) t.join();
    }

    asio::any_io_executor Executor() { return m_io.get_executor(); }

    template <class T>
    std::future<T> Spawn(asio::awaitable<T> a) {
        return asio::co_spawn(m_io, std::move(a), asio::use_future);
    }

    template <class T>
    T Wait(std::future<T>& f, std::chrono::seconds timeout = 30s) {
        if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out waiting for the operation");
        return f.get();
    }

    template <class T>
    T Run(asio::awaitable<T> a, std::chrono::seconds timeout = 30s) {
        auto f = Spawn(std::move(a));
        return Wait(f, timeout);
    }

    QuicListenerOptions ListenerOptions(std::shared_ptr<const SessionCertificate> cert, std::string expectedClient) {
        QuicListenerOptions o;
        o.LocalPort = 0;
        o.ServerCertificate = std::move(cert);
        o.ValidateClientCertificate = MakeThumbprintPin(std::move(expectedClient));
        return o;
    }

    QuicClientOptions ClientOptions(uint16_t port, std::shared_ptr<const SessionCertificate> cert,
                                    std::string expectedServer, bool ipv6 = false) {
        QuicClientOptions o;
        o.RemoteEndPoint = IpEndpoint{ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port};
        o.ClientCertificate = std::move(cert);
        o.ValidateServerCertificate = MakeThumbprintPin(std::move(expectedServer));
        return o;
    }

    struct Pair {
        std::shared_ptr<QuicListener> listener;
        std::shared_ptr<QuicConnection> client;
        std::shared_ptr<QuicConnection> server;
    };

    // A listener on a free loopback port and one connected client, both pinning each other.
    Pair Connect(QuicConnectionSettings settings = {}, bool ipv6 = false) {
        auto serverCert = SessionCertificate::CreateSelfSigned();
        auto clientCert = SessionCertificate::CreateSelfSigned();
        Pair p;
        auto lo = ListenerOptions(serverCert, clientCert->Thumbprint());
        lo.Settings = settings;
        p.listener = QuicListener::Bind(Executor(), lo);
        p.listener->Start();
        auto accepted = Spawn(p.listener->AcceptConnectionAsync());
        auto co = ClientOptions(p.listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint(), ipv6);
        co.Settings = settings;
        p.client = Run(QuicConnection::ConnectAsync(Executor(), co));
        p.server = Wait(accepted);
        return p;
    }

    // Starts `operation` on a strand and emits a terminal Asio cancellation on its slot until it ends; returns
    // the operation's future. An emission that comes before the operation attached its handler is lost, as for
    // any Asio operation, so it is repeated; each posted emission owns the signal, so none can outlive it.
    template <class T>
    std::future<T> SpawnAndCancel(asio::awaitable<T> operation) {
        auto strand = asio::make_strand(m_io);
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto f = asio::co_spawn(strand, std::move(operation), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
        for (int i = 0; i < 500 && f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i)
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        return f;
    }

    asio::io_context m_io;

private:

    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_finished = 0;
};

}  // namespace brevantix::quic::test
