#pragma once
// The hub signaling transport: one WebSocket connection to <base>/ws/hub carrying HubSignalingEnvelope
// frames both ways. It knows nothing of the envelopes' meaning.
//
// Threading: OnEnvelope and OnDisconnected are raised on the receive loop (a worker-pool thread), one
// at a time and in arrival order; a handler delays the next receive until it returns.
#include "engine/core/errors.hpp"
#include "engine/core/event.hpp"
#include "engine/net/hub_signaling_envelope.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brevantix {

// Hub signaling is gone; the message is a short code: "signaling_disconnected" unless another reason is given
// ("connection_closed", "project_stopped", "host_stopped").
class HubSignalingClosedException : public InvalidOperationException {
public:
    HubSignalingClosedException() : InvalidOperationException("signaling_disconnected") {}
    explicit HubSignalingClosedException(const std::string& reason) : InvalidOperationException(reason) {}
};

class IHubSignalingSocket {
public:
    using ConnectResult = std::pair<bool, std::optional<std::string>>;
    virtual ~IHubSignalingSocket() = default;

    virtual boost::asio::awaitable<ConnectResult> ConnectAsync(bool joiner, std::optional<std::string> hubCode,
                                                               std::optional<std::string> token,
                                                               std::optional<std::string> publicKey,
                                                               std::optional<std::string> hardwareHash) = 0;
    virtual boost::asio::awaitable<ConnectResult> ConnectHostAsync(std::optional<std::string> token,
                                                                   std::optional<std::string> publicKey,
                                                                   std::optional<std::string> hardwareHash) = 0;
    virtual boost::asio::awaitable<void> SendAsync(std::string type, std::string data,
                                                   std::optional<std::string> connectionId = std::nullopt,
                                                   std::optional<std::string> hubCode = std::nullopt) = 0;
    virtual boost::asio::awaitable<void> CloseAsync() = 0;
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;
    // True while the WebSocket is open.
    virtual bool IsOpen() const = 0;

    virtual Event<HubSignalingEnvelope>& OnEnvelope() = 0;
    virtual Event<std::optional<int>, std::optional<std::string>>& OnDisconnected() = 0;
};

class HubSignalingSocket final : public IHubSignalingSocket {
public:
    HubSignalingSocket(boost::asio::any_io_executor executor, std::string baseAddress);
    // Stops a connection that was not disposed; raises no further events.
    ~HubSignalingSocket() override;
    HubSignalingSocket(const HubSignalingSocket&) = delete;
    HubSignalingSocket& operator=(const HubSignalingSocket&) = delete;

    // Joiner: role=client, code, token, public key (never the hardware hash). Otherwise as ConnectHostAsync.
    boost::asio::awaitable<ConnectResult> ConnectAsync(bool joiner, std::optional<std::string> hubCode,
                                                       std::optional<std::string> token,
                                                       std::optional<std::string> publicKey,
                                                       std::optional<std::string> hardwareHash) override;
    // The owner's host connection: role=server, hardware hash, token, public key.
    boost::asio::awaitable<ConnectResult> ConnectHostAsync(std::optional<std::string> token,
                                                           std::optional<std::string> publicKey,
                                                           std::optional<std::string> hardwareHash) override;
    // Throws HubSignalingClosedException when the socket is not open.
    boost::asio::awaitable<void> SendAsync(std::string type, std::string data,
                                           std::optional<std::string> connectionId = std::nullopt,
                                           std::optional<std::string> hubCode = std::nullopt) override;
    boost::asio::awaitable<void> CloseAsync() override;
    boost::asio::awaitable<void> DisposeAsync() override;

    bool IsOpen() const override;

    Event<HubSignalingEnvelope>& OnEnvelope() override;
    Event<std::optional<int>, std::optional<std::string>>& OnDisconnected() override;

    static std::string BuildQuery(bool joiner, const std::optional<std::string>& hubCode,
                                  const std::optional<std::string>& token, const std::optional<std::string>& publicKey,
                                  const std::optional<std::string>& hardwareHash);

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
