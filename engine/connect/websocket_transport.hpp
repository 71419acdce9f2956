#pragma once
// A WebSocket client connection (ws:// and wss://) for the signaling sockets. All Beast and TLS code
// stays in the source file: this header is cheap to include.
//
// Thread-safety: every operation may be called from any thread; the connection's own strand serialises
// them. At most one ReceiveAsync and one SendTextAsync/CloseAsync may be pending at a time.
#include "engine/core/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brevantix {

enum class WebSocketState { None, Connecting, Open, CloseSent, Closed, Aborted };

// A failure of the WebSocket protocol or its connection. ErrorCode() names the kind, e.g.
// "ConnectionClosedPrematurely" when the server closed the connection before the handshake completed.
class WebSocketException : public IOException {
public:
    WebSocketException(std::string errorCode, const std::string& message)
        : IOException(message), m_errorCode(std::move(errorCode)) {}
    const std::string& ErrorCode() const noexcept { return m_errorCode; }

private:
    std::string m_errorCode;
};

struct WebSocketFragment {
    size_t Bytes = 0;
    bool EndOfMessage = false;
    bool Close = false;  // a close frame arrived; CloseStatus() and CloseDescription() hold its contents
};

class WebSocketTransport {
public:
    explicit WebSocketTransport(boost::asio::any_io_executor executor);
    ~WebSocketTransport();
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // Opens the connection to a ws:// or wss:// address. wss:// verifies the server's certificate chain
    // against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and its host name or address,
    // and sends SNI for host names. An address that is not a ws/wss URL throws ArgumentException;
    // connection and handshake failures throw WebSocketException; Cancel() makes it throw
    // OperationCanceledException. Only a fresh transport can connect.
    boost::asio::awaitable<void> ConnectAsync(std::string url);

    // Reads the next fragment of a message into `buffer` (text and binary alike).
    boost::asio::awaitable<WebSocketFragment> ReceiveAsync(std::span<char> buffer);

    // Sends one complete text message.
    boost::asio::awaitable<void> SendTextAsync(std::string text);

    // Runs the close handshake with `status`, bounded by `timeout` (the connection is dropped after it).
    // Not affected by Cancel().
    boost::asio::awaitable<void> CloseAsync(int status, std::string description, std::chrono::milliseconds timeout);

    // Sticky: fails a pending connect, receive or send and every later one with OperationCanceledException;
    // a pending receive or send takes the connection down with it (the state becomes Aborted).
    void Cancel();

    WebSocketState State() const;
    bool IsOpen() const { return State() == WebSocketState::Open; }
    std::optional<int> CloseStatus() const;
    std::optional<std::string> CloseDescription() const;

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
