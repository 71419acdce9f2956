#pragma once
// What the room signaling client and the hub signaling socket share: one WebSocket connection with a
// receive loop that assembles messages up to 262,144 bytes, a one-slot send gate shared with the close
// frame, and the close and dispose steps. Subclasses handle messages and raise the disconnect event.
//
// Threading: the receive loop runs on the given executor (the worker pool) and calls HandleMessage and
// RaiseDisconnected there, one at a time. Every public operation may be called from any thread.
#include "engine/connect/async_interim.hpp"
#include "engine/connect/websocket_transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brevantix {

using ConnectResult = std::pair<bool, std::optional<std::string>>;

class SignalingSocketBase : public std::enable_shared_from_this<SignalingSocketBase> {
public:
    static constexpr size_t kMaxMessageBytes = 262144;
    static constexpr size_t kReceiveBufferBytes = 8192;

    // tag: the log prefix ("[Signaling]"); verboseLoopEnds: log the loop's cancellation and disposal ends.
    SignalingSocketBase(boost::asio::any_io_executor executor, std::string tag, bool verboseLoopEnds);
    virtual ~SignalingSocketBase() = default;

    // True until a connection attempt has started.
    bool IsFresh() const { return !m_used.load(); }
    bool IsOpen() const { return m_transport.IsOpen(); }

    // Opens the WebSocket and starts the receive loop; failures come back in the pair.
    // An address that is not a ws/wss URL throws ArgumentException.
    boost::asio::awaitable<ConnectResult> ConnectUrlAsync(std::string url);

    // Sends one text message through the send gate. Cancelled once CloseAsync has begun.
    boost::asio::awaitable<void> SendTextAsync(std::string text);

    // Stops the loop and sends the normal close when the socket is still open; never throws.
    boost::asio::awaitable<void> CloseAsync();

    // Closes, waits up to 3 s for the receive loop; never throws. Returns true when this call disposed.
    boost::asio::awaitable<bool> DisposeAsync();

    // Stops everything without waiting (destruction without DisposeAsync); no events are raised afterwards.
    void Detach();

protected:
    // Called for every assembled message, on the loop; must not throw.
    virtual void HandleMessage(std::string text) = 0;
    // Raises the subclass's disconnect event; an exception is logged.
    virtual void RaiseDisconnected(std::optional<int> status, std::optional<std::string> description) = 0;

    bool Detached() const { return m_detached.load(); }
    const std::string& Tag() const { return m_tag; }

private:
    static boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<SignalingSocketBase> self);
    boost::asio::awaitable<void> DisconnectAsync(std::optional<int> status, std::optional<std::string> description);
    void CancelAll();

    boost::asio::any_io_executor m_executor;
    std::string m_tag;
    bool m_verboseLoopEnds;
    WebSocketTransport m_transport;
    interim::SendGate m_sendGate;
    interim::OneShot<bool> m_loopDone;
    std::atomic<bool> m_used{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_loopStarted{false};
    std::atomic<bool> m_disposed{false};
    std::atomic<bool> m_detached{false};
};

}  // namespace brevantix
