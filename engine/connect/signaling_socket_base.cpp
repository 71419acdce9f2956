#include "engine/connect/signaling_socket_base.hpp"

#include "engine/connect/signaling_text.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/text/utf.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

namespace net = boost::asio;

namespace {

constexpr auto kCloseGateWait = std::chrono::milliseconds(500);
// Bounds the close handshake so that a service that never answers the close frame cannot hold us.
constexpr auto kCloseHandshakeLimit = std::chrono::milliseconds(2000);
constexpr auto kDisposeLoopWait = std::chrono::milliseconds(3000);

std::string StatusText(const std::optional<int>& status) { return status ? std::to_string(*status) : "null"; }

}  // namespace

SignalingSocketBase::SignalingSocketBase(net::any_io_executor executor, std::string tag, bool verboseLoopEnds)
    : m_executor(executor), m_tag(std::move(tag)), m_verboseLoopEnds(verboseLoopEnds), m_transport(executor) {}

net::awaitable<ConnectResult> SignalingSocketBase::ConnectUrlAsync(std::string url) {
    if (m_used.exchange(true)) co_return ConnectResult{false, "WebSocket already connected"};
    spdlog::debug("{} Connecting to {}", m_tag, signaling_text::MaskUrl(url));
    try {
        m_cancellation.Token().ThrowIfCancellationRequested();
        co_await m_transport.ConnectAsync(url);
        auto loop = SpawnTask(m_executor, ReceiveLoop(shared_from_this()), m_tag + " receive loop");
        std::lock_guard lock(m_loopMutex);
        m_loop = std::move(loop);
        co_return ConnectResult{true, std::nullopt};
    } catch (const ArgumentException&) {
        throw;
    } catch (const WebSocketException& e) {
        if (e.ErrorCode() == "ConnectionClosedPrematurely") {
            spdlog::warn("{} WebSocket closed prematurely: {}", m_tag, e.what());
        } else {
            spdlog::error("{} WebSocket error: {} - {}", m_tag, e.ErrorCode(), e.what());
        }
        co_return ConnectResult{false, std::string(e.what())};
    } catch (const std::exception& e) {
        spdlog::error("{} Unexpected exception while connecting\n{}", m_tag, DescribeException(e));
        co_return ConnectResult{false, std::string(e.what())};
    }
}

net::awaitable<void> SignalingSocketBase::ReceiveLoop(std::shared_ptr<SignalingSocketBase> self) {
    auto& transport = self->m_transport;
    if (!transport.IsOpen()) co_return;
    std::vector<char> buffer(kReceiveBufferBytes);
    std::string message;
    bool disconnect = false;
    try {
        while (!self->m_cancellation.IsCancellationRequested() && transport.IsOpen()) {
            message.clear();
            while (true) {
                auto fragment = co_await transport.ReceiveAsync(std::span<char>(buffer));
                if (fragment.Close) {
                    spdlog::info("{} Server sent Close message.", self->m_tag);
                    auto status = transport.CloseStatus();
                    auto description = transport.CloseDescription();
                    co_await self->DisconnectAsync(status, description);
                    co_return;
                }
                if (message.size() + fragment.Bytes > kMaxMessageBytes) {
                    spdlog::error("{} Inbound message exceeded {}KB limit", self->m_tag, kMaxMessageBytes / 1024);
                    auto status = transport.CloseStatus();
                    auto description = transport.CloseDescription();
                    co_await self->DisconnectAsync(status, description);
                    co_return;
                }
                message.append(buffer.data(), fragment.Bytes);
                if (fragment.EndOfMessage) break;
            }
            // Text and binary messages alike; ill-formed UTF-8 becomes U+FFFD rather than failing the message.
            self->HandleMessage(DecodeUtf8Lenient(message));
        }
    } catch (const OperationCanceledException&) {
        if (self->m_verboseLoopEnds) spdlog::debug("{} Receive loop canceled.", self->m_tag);
        disconnect = true;
    } catch (const ObjectDisposedException&) {
        if (self->m_verboseLoopEnds) {
            spdlog::debug("{} Receive loop stopped because WebSocket was disposed.", self->m_tag);
        }
        disconnect = true;
    } catch (const std::exception& e) {
        spdlog::error("{} Receive error\n{}", self->m_tag, DescribeException(e));
        disconnect = true;
    }
    if (disconnect) {
        auto status = transport.CloseStatus();
        auto description = transport.CloseDescription();
        co_await self->DisconnectAsync(status, description);
    }
}

net::awaitable<void> SignalingSocketBase::DisconnectAsync(std::optional<int> status,
                                                         std::optional<std::string> description) {
    spdlog::info("{} Disconnected. Status: {}, Reason: {}", m_tag, StatusText(status), description.value_or("null"));
    if (!m_detached) {
        try {
            RaiseDisconnected(status, description);
        } catch (const std::exception& e) {
            spdlog::warn("{} Disconnect handler failed\n{}", m_tag, DescribeException(e));
        }
    }
    co_await CloseAsync();
}

void SignalingSocketBase::CancelAll() {
    m_cancellation.Cancel();
    m_transport.Cancel();
}

net::awaitable<void> SignalingSocketBase::SendTextAsync(std::string text) {
    auto slot = co_await m_sendLock.WaitAsync(m_cancellation.Token());
    co_await m_transport.SendTextAsync(std::move(text));
}

net::awaitable<void> SignalingSocketBase::CloseAsync() {
    try {
        CancelAll();
        // The instance's own token is cancelled by now: the close frame waits for the lock on a
        // limit of its own.
        CancellationSource limit;
        limit.CancelAfter(kCloseGateWait, co_await net::this_coro::executor);
        AsyncSemaphore::Releaser slot;
        bool acquired = true;
        try {
            slot = co_await m_sendLock.WaitAsync(limit.Token());
        } catch (const OperationCanceledException&) {
            acquired = false;
        }
        if (acquired && m_transport.IsOpen()) {
            std::string noDescription;
            co_await m_transport.CloseAsync(1000, noDescription, kCloseHandshakeLimit);
        }
    } catch (const std::exception& e) {
        spdlog::debug("{} Close failed: {}", m_tag, e.what());
    }
}

net::awaitable<bool> SignalingSocketBase::DisposeAsync() {
    co_await CloseAsync();
    if (m_disposed.exchange(true)) co_return false;
    Task<void> loop;
    {
        std::lock_guard lock(m_loopMutex);
        loop = m_loop;
    }
    if (loop.IsValid()) {
        // The loop's outcome does not change the disposal; a loop that failed is still reported.
        try {
            co_await WaitAsync(loop, kDisposeLoopWait);
        } catch (const TimeoutException&) {
            spdlog::debug("{} Receive loop still running after {} ms; disposing anyway.", m_tag,
                          kDisposeLoopWait.count());
        } catch (const OperationCanceledException&) {
        } catch (const std::exception& e) {
            spdlog::error("{} Receive loop failed\n{}", m_tag, DescribeException(e));
        }
    }
    co_return true;
}

void SignalingSocketBase::Detach() {
    m_detached = true;
    CancelAll();
}

}  // namespace brevantix
