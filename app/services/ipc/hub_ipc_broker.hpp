#pragma once
// HubIpcBroker: carries HubIpcEnvelope lines between the application instances of one user. On the primary it is
// the host: it listens on the per-user socket "brevantix-hub-broker-<12HEX>" (mode 0600, in the per-user runtime
// folder), admits a guest only when the guest runs as this user (SO_PEERCRED) and its first line is "hello" with
// the text of the secret file, hands every later line to the handler and writes the handler's reply back. On a
// follower it is the guest: it checks that the listener runs as this user before it sends the secret, matches
// replies to requests by request id and raises OnEvent for every other line.
//
// The secret file ("hub-ipc.secret" in the application data folder) holds 32 random bytes in Base64, is created
// 0600 and replaced atomically on every start of hosting; it is never logged.
//
// Thread-safety: every member may be called from any thread. The host runs one accept loop and one task per guest;
// the guest one read loop. OnEvent subscribers run on the read loop (they must post longer work elsewhere);
// GuestDisconnected is raised on the guest's handling task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_ipc_records.hpp"

namespace brevantix {

// How long the other side of the broker may keep one instance waiting.
struct HubIpcBrokerLimits {
    // One write to a guest (its wait for the guest's write lock included); a guest that has not taken the frame by
    // then stopped reading and is disconnected.
    std::chrono::milliseconds GuestWrite{3'000};
    // The guest's "hello" and the primary's "hello_ack" after the connect.
    std::chrono::milliseconds Handshake{2'000};
};

class HubIpcBroker {
public:
    // The reply to one guest envelope (its ConnectionId set), or none.
    using Handler =
        std::function<boost::asio::awaitable<std::optional<HubIpcEnvelope>>(HubIpcEnvelope, CancellationToken)>;

    static constexpr auto AcceptRetryDelay = std::chrono::milliseconds(250);
    static constexpr const char* SecretFileName = "hub-ipc.secret";

    using Limits = HubIpcBrokerLimits;

    // `folder`: the per-user runtime folder (none: UserRuntimeFolder's); `pipeName`: none gives BuildPipeName();
    // `secretPath`: none gives "hub-ipc.secret" in the application data folder. `executor` runs the loops.
    HubIpcBroker(Guid instanceId, boost::asio::any_io_executor executor, std::optional<std::string> folder = std::nullopt,
                 std::optional<std::string> pipeName = std::nullopt, std::optional<std::string> secretPath = std::nullopt,
                 Limits limits = {});
    ~HubIpcBroker();
    HubIpcBroker(const HubIpcBroker&) = delete;
    HubIpcBroker& operator=(const HubIpcBroker&) = delete;

    // Host side. Writes a new secret and starts listening; nothing when already hosting. Fails (nothing started)
    // when the secret file cannot be written or the socket cannot be bound.
    boost::asio::awaitable<void> StartHostAsync(Handler handler, CancellationToken token = {});
    // Closes every guest and the socket; removes the secret file only while it still holds this host's secret.
    boost::asio::awaitable<void> StopHostAsync();
    // Writes the envelope to every admitted guest; a guest whose write fails or outlasts the write limit is closed
    // and dropped.
    boost::asio::awaitable<void> BroadcastAsync(HubIpcEnvelope envelope, CancellationToken token = {});
    // A guest's connection ended (also after a refused handshake); the connection id.
    Event<Guid>& GuestDisconnected();

    // Guest side. Connected to the primary, now or already; false without a secret file, a listener of this user or
    // a "hello_ack". `token` ends the attempt only: the link made stays until DisconnectAsync or the stream's end.
    boost::asio::awaitable<bool> TryConnectAsync(std::chrono::milliseconds timeout, CancellationToken token = {});
    // The reply carrying the request's id (the envelope's own, else a new one); none when not connected, on time-out,
    // cancellation or when the connection is lost meanwhile. A failed send fails the call.
    boost::asio::awaitable<std::optional<HubIpcEnvelope>> RequestAsync(HubIpcEnvelope envelope,
                                                                       std::chrono::milliseconds timeout,
                                                                       CancellationToken token = {});
    // Sends without waiting for a reply; nothing when not connected.
    boost::asio::awaitable<void> SendAsync(HubIpcEnvelope envelope, CancellationToken token = {});
    boost::asio::awaitable<void> DisconnectAsync();
    bool IsGuestConnected() const;
    // Every received envelope that answers no pending request.
    Event<HubIpcEnvelope>& OnEvent();

    boost::asio::awaitable<void> DisposeAsync();

    const Guid& InstanceId() const { return m_instanceId; }
    // The socket's path.
    std::string PipePath() const;
    std::string SecretPath() const;

    // "brevantix-hub-broker-<12HEX>".
    static std::string BuildPipeName();
    static std::string SerializeSnapshot(const HubRuntimeSnapshot& snapshot);
    // The snapshot in the payload of a "snapshot" envelope with a payload; none otherwise. A payload that is not a
    // snapshot's JSON fails with JsonException (the JSON null gives none).
    static std::optional<HubRuntimeSnapshot> ParseSnapshot(const HubIpcEnvelope& envelope);
    static std::string SerializeProjectAvailability(const HubProjectAvailabilityResult& result);
    // The result in the payload of a "project_online_result" envelope with a payload; none otherwise. A payload that
    // is not a result's JSON fails with JsonException.
    static std::optional<HubProjectAvailabilityResult> ParseProjectAvailability(const HubIpcEnvelope& envelope);
    // Sets the file's mode to owner read and write only; throws IOException on failure.
    static void RestrictToCurrentUser(int fd);

private:
    class Impl;
    const Guid m_instanceId;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
