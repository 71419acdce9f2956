#pragma once
// DeepLinkIpcManager: the single-instance pipe. The server side claims one of 20 local socket slots (prefix + 1..20)
// and answers "Ping" with "Pong" and "HandleLink|<link>" with "Accepted" or "Busy"; the client side finds a running
// instance or hands it an invitation link. One request frame and at most one reply frame per connection.
//
// Only the user who runs the instance may talk to it: sockets are created 0600 in a private folder, and both
// sides check the peer's uid (SO_PEERCRED); a foreign peer is closed without a reply and logged.
//
// Thread-safety: StartServer and Stop from one thread; the client operations from any thread. The listen loop runs
// on the executor given to the constructor and serves one client at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/utils/environment.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

class DeepLinkIpcManager {
public:
    static constexpr int SlotCount = 20;
    static constexpr const char* PingRequest = "Ping";
    static constexpr const char* PongReply = "Pong";
    static constexpr const char* HandLinkPrefix = "HandleLink|";
    static constexpr const char* AcceptedReply = "Accepted";
    static constexpr const char* BusyReply = "Busy";

    // Runs on the server's side for every hand-off; the listen loop waits for the task.
    using LinkHandler = std::function<Task<QuickTransferInviteResult>(std::string link)>;

    // "$XDG_RUNTIME_DIR/brevantix-pipe-" when that is an absolute path, else "/tmp/brevantix-<uid>/brevantix-pipe-"
    // with the folder created 0700. None (logged) when that folder is not ours, is a symlink or cannot be made.
    static std::optional<std::string> DefaultPrefix(const EnvironmentLookup& environment = ProcessEnvironment());

    // The link handler of a running application: asks `invites` (on the thread `post` runs work on) to handle
    // the link, and calls `bringForward` there when it was accepted.
    static LinkHandler InviteLinkHandler(QuickTransferInviteHandler& invites, std::function<void()> bringForward,
                                         std::function<void(std::function<void()>)> post);

    DeepLinkIpcManager(std::string prefix, boost::asio::any_io_executor executor);
    ~DeepLinkIpcManager();
    DeepLinkIpcManager(const DeepLinkIpcManager&) = delete;
    DeepLinkIpcManager& operator=(const DeepLinkIpcManager&) = delete;

    // Claims the first free slot and starts the listen loop; false (logged) when no slot could be claimed.
    bool StartServer(LinkHandler handler);
    // Closes the server and removes its socket file (only the one it created); errors are ignored.
    void Stop();
    // The claimed slot, or none.
    std::optional<int> Slot() const;
    std::string SlotPath(int slot) const;

    // True when any slot answers "Pong" (3 s in all).
    boost::asio::awaitable<bool> HasExistingInstanceAsync();
    // True when a slot answered "Accepted" (3 s in all).
    boost::asio::awaitable<bool> TrySendToExistingInstanceAsync(std::string link);

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
