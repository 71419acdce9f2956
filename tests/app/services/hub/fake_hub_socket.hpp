#pragma once
// A scripted IHubSignalingSocket for the hub signaling tests: the test decides how each connect ends, delivers
// envelopes and ends the socket with a close status; every send is recorded, and FailSend can make a send throw
// (an I/O error of a write, for example).
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/connect/websocket_transport.hpp"
#include "engine/core/async/task.hpp"
#include "engine/net/hub_signaling_records.hpp"

namespace brevantix::testing {

class FakeHubSocket final : public IHubSignalingSocket {
public:
    struct Connect {
        bool Joiner = false;
        std::optional<std::string> HubCode, Token, PublicKey, HardwareHash;
    };

    // Completes the connect now or later; until then ConnectAsync waits.
    TaskCompletionSource<ConnectResult> ConnectAnswer{"fake hub connect"};

    boost::asio::awaitable<ConnectResult> ConnectAsync(bool joiner, std::optional<std::string> hubCode,
                                                       std::optional<std::string> token,
                                                       std::optional<std::string> publicKey,
                                                       std::optional<std::string> hardwareHash) override {
        {
            std::lock_guard lock(m_mutex);
            m_connects.push_back({joiner, hubCode, token, publicKey, hardwareHash});
        }
        auto result = co_await ConnectAnswer.GetTask().WaitAsync();
        {
            std::lock_guard lock(m_mutex);
            m_open = result.first && !m_ended;
        }
        co_return result;
    }
    boost::asio::awaitable<ConnectResult> ConnectHostAsync(std::optional<std::string> token,
                                                           std::optional<std::string> publicKey,
                                                           std::optional<std::string> hardwareHash) override {
        co_return co_await ConnectAsync(false, std::nullopt, std::move(token), std::move(publicKey),
                                        std::move(hardwareHash));
    }
    boost::asio::awaitable<void> SendAsync(std::string type, std::string data,
                                           std::optional<std::string> connectionId,
                                           std::optional<std::string> hubCode) override {
        std::function<void(const HubSignalingEnvelope&)> hook;
        HubSignalingEnvelope envelope{type, data, connectionId, hubCode};
        std::exception_ptr failure;
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) throw HubSignalingClosedException();
            if (FailSend) failure = FailSend(envelope);
            if (!failure) m_sent.push_back(envelope);
            hook = OnSend;
        }
        if (failure) std::rethrow_exception(failure);
        if (hook) hook(envelope);
        co_return;
    }
    boost::asio::awaitable<void> CloseAsync() override {
        // A local close ends a pending connect and the receive loop without a status.
        ConnectAnswer.TrySetResult({false, "The WebSocket was closed."});
        End(std::nullopt);
        co_return;
    }
    boost::asio::awaitable<void> DisposeAsync() override {
        co_await CloseAsync();
        std::lock_guard lock(m_mutex);
        m_disposed = true;
    }
    bool IsOpen() const override {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    Event<HubSignalingEnvelope>& OnEnvelope() override { return m_envelope; }
    Event<std::optional<int>, std::optional<std::string>>& OnDisconnected() override { return m_disconnected; }

    // The service's side.
    void Deliver(HubSignalingEnvelope envelope) { m_envelope.Raise(envelope); }
    void Deliver(std::string type, std::string data, std::optional<std::string> connectionId = std::nullopt,
                 std::optional<std::string> hubCode = std::nullopt) {
        Deliver(HubSignalingEnvelope{std::move(type), std::move(data), std::move(connectionId), std::move(hubCode)});
    }
    // Ends the socket once, raising OnDisconnected with the status.
    void End(std::optional<int> status, std::optional<std::string> description = std::nullopt) {
        {
            std::lock_guard lock(m_mutex);
            const bool wasOpen = m_open;
            m_open = false;
            if (m_ended) return;
            m_ended = true;
            if (!wasOpen && !status) return;  // never connected: nothing to report
        }
        m_disconnected.Raise(status, description);
    }

    std::vector<HubSignalingEnvelope> Sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::vector<std::string> SentTypes() const {
        std::vector<std::string> types;
        for (const auto& e : Sent()) types.push_back(e.Type.value_or(""));
        return types;
    }
    std::vector<Connect> Connects() const {
        std::lock_guard lock(m_mutex);
        return m_connects;
    }
    bool Disposed() const {
        std::lock_guard lock(m_mutex);
        return m_disposed;
    }

    std::function<void(const HubSignalingEnvelope&)> OnSend;  // set before use
    // The failure a send of this envelope throws instead of sending, or none to send it; set before use.
    std::function<std::exception_ptr(const HubSignalingEnvelope&)> FailSend;

    // What a WebSocket write that meets a reset connection throws.
    static std::exception_ptr WriteFailure() {
        return std::make_exception_ptr(
            WebSocketException("ConnectionClosedPrematurely", "Unable to write data to the transport connection."));
    }

private:
    mutable std::mutex m_mutex;
    bool m_open = false;
    bool m_ended = false;
    bool m_disposed = false;
    std::vector<HubSignalingEnvelope> m_sent;
    std::vector<Connect> m_connects;
    Event<HubSignalingEnvelope> m_envelope;
    Event<std::optional<int>, std::optional<std::string>> m_disconnected;
};

// Hands out a fresh socket per call and keeps every one made.
class ScriptedSocketFactory {
public:
    // Called with each new socket before it is returned (to script its connect).
    std::function<void(FakeHubSocket&)> Prepare;

    std::function<std::shared_ptr<IHubSignalingSocket>()> Function() {
        return [this]() -> std::shared_ptr<IHubSignalingSocket> {
            auto socket = std::make_shared<FakeHubSocket>();
            if (Prepare) Prepare(*socket);
            std::lock_guard lock(m_mutex);
            m_sockets.push_back(socket);
            return socket;
        };
    }
    size_t Count() const {
        std::lock_guard lock(m_mutex);
        return m_sockets.size();
    }
    std::shared_ptr<FakeHubSocket> At(size_t index) const {
        std::lock_guard lock(m_mutex);
        return index < m_sockets.size() ? m_sockets[index] : nullptr;
    }
    std::shared_ptr<FakeHubSocket> Last() const {
        std::lock_guard lock(m_mutex);
        return m_sockets.empty() ? nullptr : m_sockets.back();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeHubSocket>> m_sockets;
};

}  // namespace brevantix::testing
