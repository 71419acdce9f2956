// A listener that takes TCP connections and then says nothing.
#include "tests/standin/silent_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brevantix::standin {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class SilentListener::Impl {
public:
    // Port 0 lets the system choose a free port. It is read back before the thread starts and does
    // not change afterwards, so Port needs no lock.
    Impl() : m_acceptor(m_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        m_port = m_acceptor.local_endpoint().port();
        net::co_spawn(m_io, Accept(this), net::detached);
        // Started last, when the members that Accept uses all exist.
        m_thread = std::thread([this] { m_io.run(); });
    }

    // The sockets are closed with the context, after its thread has stopped.
    ~Impl() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    static net::awaitable<void> Accept(Impl* self) {
        while (true) {
            auto [ec, socket] = co_await self->m_acceptor.async_accept(net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(self->m_mutex);
                // Keeping the socket here is what holds the connection open; dropping it would
                // close it.
                self->m_sockets.push_back(std::move(socket));
            }
            self->m_accepted.notify_all();
        }
    }

    // Declared first, so it is destroyed after the acceptor and the sockets that refer to it.
    net::io_context m_io;
    tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;  // guards m_sockets
    mutable std::condition_variable m_accepted;
    std::vector<tcp::socket> m_sockets;
};

SilentListener::SilentListener() : m_impl(std::make_unique<Impl>()) {}

SilentListener::~SilentListener() = default;

uint16_t SilentListener::Port() const { return m_impl->m_port; }

bool SilentListener::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->m_mutex);
    // Tests the total accepted so far, so connections made before the call count too, and a count
    // of 0 returns true at once.
    return m_impl->m_accepted.wait_for(lock, timeout, [&] { return m_impl->m_sockets.size() >= count; });
}

}  // namespace brevantix::standin
