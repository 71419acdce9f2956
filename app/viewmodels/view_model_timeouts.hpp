#pragma once
// The one record of the fixed durations of the view models. Each view model takes a copy at construction; tests
// pass shorter ones.
#include <array>
#include <chrono>

namespace brevantix {

struct ViewModelTimeouts {
    // How often a shown workspace logo is loaded again.
    std::chrono::milliseconds WorkspaceLogoRetry{std::chrono::seconds(60)};
    // One second of a toast's lifetime (a toast shown for 5 s stays 5 × ToastSecond).
    std::chrono::milliseconds ToastSecond{std::chrono::seconds(1)};
    // Account record refresh while signed in.
    std::chrono::milliseconds AccountRefreshInterval{std::chrono::minutes(10)};
    // Pause between two update checks.
    std::chrono::milliseconds UpdateCheckInterval{std::chrono::hours(1)};
    // Rooms: the signaling connection stays open this long after the peer connected, then the room is destroyed.
    std::chrono::milliseconds RoomDestroyDelay{std::chrono::seconds(4)};
    // The joiner's grace after a close without status or with 1000, in which the peer may still connect.
    std::chrono::milliseconds JoinerCloseGrace{std::chrono::seconds(2)};
    // The creator's signaling reconnect backoff: first wait and largest wait (plus 0-499 ms of jitter).
    std::chrono::milliseconds RoomBackoffInitial{std::chrono::seconds(1)};
    std::chrono::milliseconds RoomBackoffMaximum{std::chrono::seconds(15)};
    // One step of the room-expiry countdown.
    std::chrono::milliseconds RoomExpiryTick{std::chrono::seconds(1)};
    // The direct attempt: the joiner's wait for the peer identity and the answer, and its connection race.
    std::chrono::milliseconds PeerInfoWait{std::chrono::seconds(8)};
    std::chrono::milliseconds AnswerWait{std::chrono::seconds(8)};
    std::chrono::milliseconds DirectConnect{std::chrono::seconds(3)};
    // Maximum number of toasts that expire by themselves shown at once.
    int MaxTransientToasts = 5;
    // Connection ladder after the direct rung: the swapped offer, answer and connection, the relay details and
    // the relay connection.
    std::chrono::milliseconds SwapOfferWait{std::chrono::seconds(3)};
    std::chrono::milliseconds SwapAnswerWait{std::chrono::seconds(3)};
    std::chrono::milliseconds SwapConnect{std::chrono::seconds(3)};
    std::chrono::milliseconds RelayInfoWait{std::chrono::seconds(5)};
    std::chrono::milliseconds RelayConnect{std::chrono::seconds(15)};
    // The reconnect loop's backoff: first wait and largest wait (plus 0-499 ms of jitter).
    std::chrono::milliseconds ReconnectBackoffInitial{std::chrono::seconds(1)};
    std::chrono::milliseconds ReconnectBackoffMaximum{std::chrono::seconds(15)};
    // Send flow: the longest wait for the test whether the first staged path is a folder.
    std::chrono::milliseconds SenderFolderProbe{250};
    // One listing request of a joined hub's file tree.
    std::chrono::milliseconds HubListing{std::chrono::seconds(15)};
    // The one retry of telling hub hosting to close a removed member's connections.
    std::chrono::milliseconds HubMemberRemovedRetry{std::chrono::seconds(2)};
    // A member hub transfer run: the longest wait for the owner's next response.
    std::chrono::milliseconds HubTransferResponse{std::chrono::minutes(30)};
    // The longest wait for the owner to acknowledge a save for later or a gather cancellation.
    std::chrono::milliseconds HubTransferStopWait{std::chrono::seconds(10)};
    // Automatic resumes started by the slot turning idle wait 2, 5, 15, then 30 s before each further attempt.
    std::array<std::chrono::milliseconds, 4> HubTransferResumeBackoff{
        std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30)};
    // Byteless automatic attempts after which a row waits for the user again.
    int HubTransferAutoResumeLimit = 5;
};

}  // namespace brevantix
