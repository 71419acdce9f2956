/*
 * Sends STUN binding requests over one UDP socket and waits for the matching answer. The
 * constructor opens and binds the socket; BindingAsync wraps Impl::RunAsync, which sends,
 * retransmits with doubling pauses and filters datagrams until an answer, an error or the deadline
 * ends it. Addresses pass through Target on the way out and FromEndpoint on the way back, so
 * callers see plain IPv4 addresses even when the socket is IPv6. Run one binding at a time per
 * client: two would read from the same socket, and each drops answers meant for the other.
 */
#include "engine/net/stun_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/async/cancellable.hpp"

namespace brevantix {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Turns a v4-mapped IPv6 address, as a dual-stack socket reports IPv4 senders, back into plain
// IPv4. Target does the opposite.
StunAddress FromEndpoint(const udp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return {address, endpoint.port()};
}

[[noreturn]] void ThrowSocket(const std::string& what, const boost::system::error_code& ec) {
    // Only a system error number is passed on; a code from another category becomes 0, since its
    // value would mean something else there.
    const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    throw SocketException(what + ": " + ec.message(), err);
}

}  // namespace

struct StunClient::Impl {
    explicit Impl(const asio::any_io_executor& executor) : Socket(executor) {}

    udp::endpoint Target(const StunAddress& server) const {
        // An IPv6 socket cannot send to an IPv4 endpoint, so the address is put into its v4-mapped
        // form.
        if (Socket.local_endpoint().protocol() == udp::v6() && server.Address.is_v4()) {
            return {asio::ip::make_address_v6(asio::ip::v4_mapped, server.Address.to_v4()), server.Port};
        }
        return {server.Address, server.Port};
    }

    asio::awaitable<StunBindingResult> RunAsync(StunAddress server, StunBindingOptions options) {
        using namespace asio::experimental::awaitable_operators;
        using Clock = std::chrono::steady_clock;

        // One ID serves all retransmissions, so an answer to any of the copies completes the
        // exchange.
        const StunTransactionId id = NewStunTransactionId();
        const std::vector<uint8_t> request = EncodeStunBindingRequest(id, options.Change);
        const udp::endpoint target = Target(server);
        const auto deadline = Clock::now() + options.Timeout;
        // A floor keeps a zero interval from turning retransmission into a busy loop.
        auto interval = std::chrono::duration_cast<Clock::duration>(
            std::max(options.InitialRetransmit, std::chrono::milliseconds(10)));
        auto nextSend = Clock::now();
        // The extra byte lets a datagram over the limit be told from one that fits exactly;
        // without it, a cut-off message could pass as complete.
        std::array<uint8_t, kStunMaxMessageSize + 1> buffer{};
        asio::steady_timer timer(Socket.get_executor());

        for (;;) {
            const auto now = Clock::now();
            // Tested before sending, so a timeout of zero throws without a single request going
            // out.
            if (now >= deadline) {
                throw TimeoutException(
                    fmt::format("No STUN response from {} within {} ms.", server.ToString(), options.Timeout.count()));
            }
            if (now >= nextSend) {
                auto [ec, sent] =
                    co_await Socket.async_send_to(asio::buffer(request), target, asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::operation_aborted) {
                    throw boost::system::system_error(ec);
                }
                if (ec) {
                    ThrowSocket("Sending the STUN request to " + server.ToString() + " failed", ec);
                }
                // With a first interval of 500 ms and a timeout of 3000 ms, requests go out at
                // about 0, 500 and 1500 ms. The next would be due at 3500 ms, so the deadline ends
                // the wait first.
                nextSend = now + interval;
                interval *= 2;
            }
            timer.expires_at(std::min(nextSend, deadline));
            udp::endpoint from;
            // Whichever finishes first cancels the other. as_tuple returns errors as values, so a
            // failed receive also ends the wait at once instead of leaving it to the timer.
            auto outcome =
                co_await (Socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 1) {
                auto [ec] = std::get<1>(outcome);
                if (ec) {
                    // An error on the timer means the wait was cancelled from outside, not that
                    // time ran out.
                    throw boost::system::system_error(asio::error::operation_aborted);
                }
                continue;  // retransmit or give up
            }
            auto [ec, received] = std::get<0>(outcome);
            if (ec == asio::error::operation_aborted) {
                throw boost::system::system_error(ec);
            }
            if (ec) {
                // An ICMP error reported on the socket: nothing to read, keep waiting.
                spdlog::debug("[STUN] Receive error while waiting for {}: {}", server.ToString(), ec.message());
                continue;
            }
            if (received > kStunMaxMessageSize) {
                continue;
            }
            StunMessage message;
            try {
                message = ParseStunMessage(std::span<const uint8_t>(buffer.data(), received));
            } catch (const StunFormatException& e) {
                spdlog::debug("[STUN] Dropped a datagram from {}: {}", FromEndpoint(from).ToString(), e.what());
                continue;
            }
            // Skips late answers to earlier exchanges and unrelated traffic. Matching goes by
            // transaction ID, not by sender; the sender's address is handed back in the result.
            if (message.TransactionId != id || message.Method != kStunBindingMethod ||
                (message.Class != StunMessageClass::SuccessResponse &&
                 message.Class != StunMessageClass::ErrorResponse)) {
                continue;
            }
            if (message.Class == StunMessageClass::ErrorResponse) {
                throw StunErrorResponseException(
                    fmt::format("The STUN server {} answered with error {} ({}).", server.ToString(),
                                *message.ErrorCode, message.ErrorReason),
                    *message.ErrorCode);
            }
            co_return StunBindingResult{message.ReflexiveAddress(), message.OtherAddress, message.ResponseOrigin,
                                        FromEndpoint(from)};
        }
    }

    udp::socket Socket;
};

StunClient::StunClient(const asio::any_io_executor& executor, const StunAddress& local)
    : m_impl(std::make_unique<Impl>(executor)) {
    boost::system::error_code ec;
    const udp protocol = local.Address.is_v6() ? udp::v6() : udp::v4();
    m_impl->Socket.open(protocol, ec);
    if (ec) {
        ThrowSocket("Could not open a UDP socket for STUN", ec);
    }
    // Must happen between open and bind, because the option cannot be changed on a bound socket. A
    // specific IPv6 address skips this step.
    if (local.Address.is_v6() && local.Address.is_unspecified()) {
        m_impl->Socket.set_option(asio::ip::v6_only(false), ec);  // dual-stack on ::
        if (ec) {
            ThrowSocket("Could not make the STUN socket dual-stack", ec);
        }
    }
    // Port 0 lets the system choose a port, which LocalEndpoint then reports.
    m_impl->Socket.bind(udp::endpoint(local.Address, local.Port), ec);
    if (ec) {
        ThrowSocket("Could not bind local UDP endpoint " + local.ToString() + " for STUN", ec);
    }
}

StunClient::~StunClient() {
    Close();
}

// Asks the socket itself, so it throws once the client has been closed.
StunAddress StunClient::LocalEndpoint() const {
    return FromEndpoint(m_impl->Socket.local_endpoint());
}

// The coroutine works on m_impl, so the client must stay alive until it finishes. Server and
// options are taken by value and do not depend on the caller's copies.
asio::awaitable<StunBindingResult> StunClient::BindingAsync(StunAddress server, StunBindingOptions options,
                                                            CancellationToken token) {
    co_return co_await RunCancellableAsync(m_impl->RunAsync(std::move(server), options), std::move(token));
}

// Closing makes a pending receive end with operation_aborted, which RunAsync throws on. A second
// call, such as the destructor's after an explicit Close, does nothing.
void StunClient::Close() {
    boost::system::error_code ignored;
    m_impl->Socket.close(ignored);
}

}  // namespace brevantix
