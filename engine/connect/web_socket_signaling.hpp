#pragma once
// The room signaling client: one WebSocket connection to <base>/ws/rooms. Inbound frames complete
// one-shot sources (the first offer, answer, swap request, room, relay and identity record of the
// connection) or raise events. One instance serves one connection; it is never reconnected.
//
// Threading: events are raised and sources completed on the receive loop (a worker-pool thread);
// subscribers marshal to their own thread. Every operation may be called from any thread.
#include "engine/connect/room_role.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brevantix {

class WebSocketSignaling {
public:
    using ConnectResult = std::pair<bool, std::optional<std::string>>;

    WebSocketSignaling(boost::asio::any_io_executor executor, std::string baseAddress);
    // Stops a connection that was not disposed; raises no further events.
    ~WebSocketSignaling();
    WebSocketSignaling(const WebSocketSignaling&) = delete;
    WebSocketSignaling& operator=(const WebSocketSignaling&) = delete;

    // (true, none) once connected and receiving; (false, text) for refusals and connection failures.
    // An invalid base address throws ArgumentException.
    boost::asio::awaitable<ConnectResult> ConnectAsync(Role role, std::optional<std::string> roomId = std::nullopt,
                                                       std::optional<std::string> hardwareHash = std::nullopt,
                                                       std::optional<std::string> token = std::nullopt,
                                                       std::optional<std::string> publicKey = std::nullopt);

    // Sends {type, data} as one text frame; InvalidOperationException "WebSocket not connected" when not open.
    boost::asio::awaitable<void> SendAsync(std::string data, std::string type);
    // Sends "@request_relay"; the answer completes RelayInfoTcs.
    boost::asio::awaitable<void> RequestRelayAsync();
    // Sends "@destroy_room"; does nothing when the socket is not open.
    boost::asio::awaitable<void> DestroyRoomAsync();
    // Stops the receive loop and closes the socket; never throws.
    boost::asio::awaitable<void> CloseAsync();
    // Closes, waits at most 3 s for the receive loop and releases the connection; never throws.
    boost::asio::awaitable<void> DisposeAsync();

    bool IsConnected() const;

    TaskCompletionSource<std::string>& OfferTcs();
    TaskCompletionSource<std::string>& AnswerTcs();
    TaskCompletionSource<RoomInfo>& RoomInfoTcs();
    TaskCompletionSource<std::string>& SwapRolesTcs();
    TaskCompletionSource<RelayInfo>& RelayInfoTcs();
    TaskCompletionSource<PeerInfo>& PeerInfoTcs();

    // (close status or none, close description or none)
    Event<std::optional<int>, std::optional<std::string>>& OnDisconnected();
    Event<std::string>& OnPresenceReceived();
    Event<PeerInfo>& OnPeerInfoReceived();

    // The query of the connect address ("role=...&..."), or nullopt when a joining side has no room code.
    static std::optional<std::string> BuildQuery(Role role, const std::optional<std::string>& roomId,
                                                 const std::optional<std::string>& hardwareHash,
                                                 const std::optional<std::string>& token,
                                                 const std::optional<std::string>& publicKey);

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
