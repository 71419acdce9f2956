#include "engine/connect/hub_signaling_socket.hpp"

#include "engine/connect/signaling_socket_base.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

namespace net = boost::asio;

namespace {
std::string Value(const std::optional<std::string>& text) { return text ? *text : std::string(); }
}  // namespace

class HubSignalingSocket::Impl : public SignalingSocketBase {
public:
    Impl(net::any_io_executor executor, std::string baseAddress)
        : SignalingSocketBase(executor, "[HubSignaling]", false), m_baseAddress(std::move(baseAddress)) {}

    std::string m_baseAddress;
    Event<HubSignalingEnvelope> m_onEnvelope;
    Event<std::optional<int>, std::optional<std::string>> m_onDisconnected;

    net::awaitable<ConnectResult> ConnectQueryAsync(std::string query) {
        if (!IsFresh()) co_return ConnectResult{false, "WebSocket already connected"};
        std::string url = m_baseAddress + "/ws/hub?" + query;
        co_return co_await ConnectUrlAsync(std::move(url));
    }

    net::awaitable<void> SendEnvelopeAsync(std::string type, std::string data, std::optional<std::string> connectionId,
                                           std::optional<std::string> hubCode) {
        if (!IsOpen()) throw HubSignalingClosedException();
        std::string text =
            WriteJson(HubSignalingEnvelope{type, std::move(data), std::move(connectionId), std::move(hubCode)});
        co_await SendTextAsync(std::move(text));
        spdlog::debug("[HubSignaling] OUT: {}", type);
    }

    net::awaitable<void> DisposeQuietlyAsync() { co_await DisposeAsync(); }

protected:
    void HandleMessage(std::string text) override {
        if (IsBlank(text) || Detached()) return;
        try {
            auto envelope = ReadHubSignalingEnvelope(text);
            if (!envelope) return;
            // The type word comes from the server: bounded in the log.
            spdlog::debug("[HubSignaling] IN: {}", TruncateUtf16(Value(envelope->Type), 64));
            m_onEnvelope.Raise(*envelope);
        } catch (const std::exception& e) {
            spdlog::warn("[HubSignaling] Failed to parse signaling envelope.\n{}", DescribeException(e));
        }
    }

    void RaiseDisconnected(std::optional<int> status, std::optional<std::string> description) override {
        m_onDisconnected.Raise(status, description);
    }
};

HubSignalingSocket::HubSignalingSocket(net::any_io_executor executor, std::string baseAddress)
    : m_impl(std::make_shared<Impl>(executor, std::move(baseAddress))) {}

HubSignalingSocket::~HubSignalingSocket() { m_impl->Detach(); }

std::string HubSignalingSocket::BuildQuery(bool joiner, const std::optional<std::string>& hubCode,
                                           const std::optional<std::string>& token,
                                           const std::optional<std::string>& publicKey,
                                           const std::optional<std::string>& hardwareHash) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string query;
    if (joiner) {
        // The Hub code is always sent, even when empty.
        query = "role=client&code=" + signaling_text::EscapeDataString(Value(hubCode));
    } else {
        query = "role=server";
        pairs.emplace_back("hardware_hash", Value(hardwareHash));
    }
    pairs.emplace_back("token", Value(token));
    pairs.emplace_back("public_key", Value(publicKey));
    std::string rest = signaling_text::BuildQuery(pairs);
    if (!rest.empty()) query += "&" + rest;
    return query;
}

// Each operation holds the implementation, so that it may run on after this object is gone.
net::awaitable<IHubSignalingSocket::ConnectResult> HubSignalingSocket::ConnectAsync(
    bool joiner, std::optional<std::string> hubCode, std::optional<std::string> token,
    std::optional<std::string> publicKey, std::optional<std::string> hardwareHash) {
    std::string query = BuildQuery(joiner, hubCode, token, publicKey, hardwareHash);
    return KeepAlive(m_impl, m_impl->ConnectQueryAsync(std::move(query)));
}

net::awaitable<IHubSignalingSocket::ConnectResult> HubSignalingSocket::ConnectHostAsync(
    std::optional<std::string> token, std::optional<std::string> publicKey, std::optional<std::string> hardwareHash) {
    return ConnectAsync(false, std::nullopt, std::move(token), std::move(publicKey), std::move(hardwareHash));
}

net::awaitable<void> HubSignalingSocket::SendAsync(std::string type, std::string data,
                                                   std::optional<std::string> connectionId,
                                                   std::optional<std::string> hubCode) {
    return KeepAlive(m_impl, m_impl->SendEnvelopeAsync(std::move(type), std::move(data), std::move(connectionId),
                                                       std::move(hubCode)));
}

net::awaitable<void> HubSignalingSocket::CloseAsync() { return KeepAlive(m_impl, m_impl->CloseAsync()); }

net::awaitable<void> HubSignalingSocket::DisposeAsync() { return KeepAlive(m_impl, m_impl->DisposeQuietlyAsync()); }

bool HubSignalingSocket::IsOpen() const { return m_impl->IsOpen(); }

Event<HubSignalingEnvelope>& HubSignalingSocket::OnEnvelope() { return m_impl->m_onEnvelope; }

Event<std::optional<int>, std::optional<std::string>>& HubSignalingSocket::OnDisconnected() {
    return m_impl->m_onDisconnected;
}

}  // namespace brevantix
