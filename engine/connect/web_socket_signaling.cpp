#include "engine/connect/web_socket_signaling.hpp"

#include "engine/connect/signaling_socket_base.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/core/async/keep_alive.hpp"
#include <nlohmann/json.hpp>
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

namespace net = boost::asio;

namespace {

constexpr size_t kMaxLoggedPayload = 2000;

std::string Value(const std::optional<std::string>& text) { return text ? *text : std::string(); }

}  // namespace

class WebSocketSignaling::Impl : public SignalingSocketBase {
public:
    Impl(net::any_io_executor executor, std::string baseAddress)
        : SignalingSocketBase(executor, "[Signaling]", true), m_baseAddress(std::move(baseAddress)) {}

    std::string m_baseAddress;
    TaskCompletionSource<std::string> m_offer;
    TaskCompletionSource<std::string> m_answer;
    TaskCompletionSource<RoomInfo> m_roomInfo;
    TaskCompletionSource<std::string> m_swapRoles;
    TaskCompletionSource<RelayInfo> m_relayInfo;
    TaskCompletionSource<PeerInfo> m_peerInfo;
    Event<std::optional<int>, std::optional<std::string>> m_onDisconnected;
    Event<std::string> m_onPresence;
    Event<PeerInfo> m_onPeerInfo;

    net::awaitable<ConnectResult> ConnectQueryAsync(std::optional<std::string> query) {
        if (!IsFresh()) co_return ConnectResult{false, "WebSocket already connected"};
        if (!query) co_return ConnectResult{false, "Room code is required."};
        std::string url = m_baseAddress + "/ws/rooms?" + *query;
        co_return co_await ConnectUrlAsync(std::move(url));
    }

    net::awaitable<void> SendMessageAsync(std::string data, std::string type) {
        if (!IsOpen()) throw InvalidOperationException("WebSocket not connected");
        SignalingMessage message{type, std::move(data)};
        std::string text = WriteJson(message);
        co_await SendTextAsync(std::move(text));
        spdlog::debug("[Signaling] OUT: {}", type);
    }

    net::awaitable<void> DisposeLoggedAsync() {
        bool disposed = co_await DisposeAsync();
        if (disposed) spdlog::info("[Signaling] WebSocket disposed.");
    }

    net::awaitable<void> SendCommandAsync(std::string command, bool failWhenClosed) {
        if (!IsOpen()) {
            if (failWhenClosed) throw InvalidOperationException("WebSocket not connected");
            co_return;
        }
        co_await SendTextAsync(command);
        spdlog::debug("[Signaling] OUT: {}", command);
    }

protected:
    void HandleMessage(std::string text) override {
        if (IsBlank(text) || Detached()) return;
        try {
            auto message = ReadSignalingMessage(text);
            if (!message) return;
            LogInbound(*message);
            const auto& type = message->Type;
            if (type == "offer") {
                m_offer.TrySetResult(message->Data);
            } else if (type == "answer") {
                m_answer.TrySetResult(message->Data);
            } else if (type == "swap_roles") {
                m_swapRoles.TrySetResult(message->Data);
            } else if (type == "presence") {
                m_onPresence.Raise(message->Data);
            } else if (type == "peer_info") {
                auto info = ReadPeerInfo(message->Data);
                if (!info) return;
                m_peerInfo.TrySetResult(*info);
                m_onPeerInfo.Raise(*info);
            } else if (type == "room_info") {
                auto info = ReadRoomInfo(message->Data);
                if (!info) return;
                m_roomInfo.TrySetResult(*info);
            } else if (type == "relay_info") {
                auto info = ReadRelayInfo(message->Data);
                if (!info) return;
                m_relayInfo.TrySetResult(*info);
            } else {
                spdlog::warn("[Signaling] Unknown message type: {}", type);
            }
        } catch (const std::exception& e) {
            spdlog::warn("[Signaling] Failed to parse signaling message payload.\n{}", DescribeException(e));
        }
    }

    void RaiseDisconnected(std::optional<int> status, std::optional<std::string> description) override {
        m_onDisconnected.Raise(status, description);
    }

private:
    static void LogInbound(const SignalingMessage& message) {
        // The limit counts UTF-16 units and never cuts a code point. Masking comes after the cut and also
        // masks a value that the cut left unterminated.
        bool truncated = (message.Type == "offer" || message.Type == "answer") &&
                         Utf16Length(message.Data) > kMaxLoggedPayload;
        std::string data = truncated ? TruncateUtf16(message.Data, kMaxLoggedPayload) : message.Data;
        // Relay tokens and reconnect codes never reach the log in clear, whatever the type word says.
        data = signaling_text::MaskJsonMembers(data, {"token", "reconnect_code"});
        // The room code is a secret of its own: a room_info's id is shown shortened, or masked when unreadable.
        if (message.Type == "room_info") {
            auto document = nlohmann::ordered_json::parse(data, nullptr, false);
            if (document.is_object() && document.contains("id") && document["id"].is_string()) {
                document["id"] = signaling_text::ShortenCode(document["id"].get<std::string>());
                data = document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            } else {
                data = signaling_text::MaskJsonMembers(data, {"id"});
            }
        }
        if (truncated) data += "...(truncated)";
        spdlog::info("[Signaling] IN: {}: {}", message.Type, data);
    }
};

WebSocketSignaling::WebSocketSignaling(net::any_io_executor executor, std::string baseAddress)
    : m_impl(std::make_shared<Impl>(executor, std::move(baseAddress))) {}

WebSocketSignaling::~WebSocketSignaling() { m_impl->Detach(); }

std::optional<std::string> WebSocketSignaling::BuildQuery(Role role, const std::optional<std::string>& roomId,
                                                          const std::optional<std::string>& hardwareHash,
                                                          const std::optional<std::string>& token,
                                                          const std::optional<std::string>& publicKey) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("role", role == Role::Server ? "server" : "client");
    if (role == Role::Client) {
        if (IsBlank(Value(roomId))) return std::nullopt;
        pairs.emplace_back("room_id", Value(roomId));
    } else {
        pairs.emplace_back("room_id", Value(roomId));
        pairs.emplace_back("hardware_hash", Value(hardwareHash));
    }
    pairs.emplace_back("token", Value(token));
    pairs.emplace_back("public_key", Value(publicKey));
    return signaling_text::BuildQuery(pairs);
}

// Each operation holds the implementation, so that it may run on after this object is gone.
net::awaitable<WebSocketSignaling::ConnectResult> WebSocketSignaling::ConnectAsync(
    Role role, std::optional<std::string> roomId, std::optional<std::string> hardwareHash,
    std::optional<std::string> token, std::optional<std::string> publicKey) {
    auto query = BuildQuery(role, roomId, hardwareHash, token, publicKey);
    return KeepAlive(m_impl, m_impl->ConnectQueryAsync(std::move(query)));
}

net::awaitable<void> WebSocketSignaling::SendAsync(std::string data, std::string type) {
    return KeepAlive(m_impl, m_impl->SendMessageAsync(std::move(data), std::move(type)));
}

net::awaitable<void> WebSocketSignaling::RequestRelayAsync() {
    return KeepAlive(m_impl, m_impl->SendCommandAsync("@request_relay", true));
}

net::awaitable<void> WebSocketSignaling::DestroyRoomAsync() {
    return KeepAlive(m_impl, m_impl->SendCommandAsync("@destroy_room", false));
}

net::awaitable<void> WebSocketSignaling::CloseAsync() { return KeepAlive(m_impl, m_impl->CloseAsync()); }

net::awaitable<void> WebSocketSignaling::DisposeAsync() { return KeepAlive(m_impl, m_impl->DisposeLoggedAsync()); }

bool WebSocketSignaling::IsConnected() const { return m_impl->IsOpen(); }

TaskCompletionSource<std::string>& WebSocketSignaling::OfferTcs() { return m_impl->m_offer; }
TaskCompletionSource<std::string>& WebSocketSignaling::AnswerTcs() { return m_impl->m_answer; }
TaskCompletionSource<RoomInfo>& WebSocketSignaling::RoomInfoTcs() { return m_impl->m_roomInfo; }
TaskCompletionSource<std::string>& WebSocketSignaling::SwapRolesTcs() { return m_impl->m_swapRoles; }
TaskCompletionSource<RelayInfo>& WebSocketSignaling::RelayInfoTcs() { return m_impl->m_relayInfo; }
TaskCompletionSource<PeerInfo>& WebSocketSignaling::PeerInfoTcs() { return m_impl->m_peerInfo; }

Event<std::optional<int>, std::optional<std::string>>& WebSocketSignaling::OnDisconnected() {
    return m_impl->m_onDisconnected;
}
Event<std::string>& WebSocketSignaling::OnPresenceReceived() { return m_impl->m_onPresence; }
Event<PeerInfo>& WebSocketSignaling::OnPeerInfoReceived() { return m_impl->m_onPeerInfo; }

}  // namespace brevantix
