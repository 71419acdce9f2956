#pragma once
// The parts of the Quick Transfer room flows that need no view model: the ladder's result, the close-status
// rules of room signaling, the room-expiry text, the reconnect-history filter and the invite contact list.
#include <chrono>
#include <exception>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/connect/room_role.hpp"
#include "engine/core/failure_match.hpp"

namespace brevantix {

// The outcome of the room connection ladder. Role is the role this side ended in.
struct LadderResult {
    bool Connected = false;
    brevantix::Role Role = brevantix::Role::Server;
    std::optional<std::string> ReconnectCode;
    std::optional<std::string> RemoteThumbprint;

    bool operator==(const LadderResult&) const = default;
};

// "LadderResult { Connected = True, Role = Server, ReconnectCode = ..., RemoteThumbprint = ... }" (none prints as
// nothing).
std::string ToString(const LadderResult& result);
std::ostream& operator<<(std::ostream& out, const LadderResult& result);

// A suggestion of the invite box; its text form is the e-mail alone.
struct ContactItem {
    std::string Email;
    bool CanRemove = false;

    bool operator==(const ContactItem&) const = default;
};

// The e-mail address alone.
std::string ToString(const ContactItem& contact);
std::ostream& operator<<(std::ostream& out, const ContactItem& contact);

struct ContactList {
    // The recent contacts first (removable unless a workspace member), then the members not listed yet; blank
    // addresses skipped, duplicates compared ignoring letter case.
    static std::vector<ContactItem> Build(const std::vector<std::string>& recentContacts,
                                          const std::vector<std::string>& memberEmails);
};

// A toast a signaling close leads to.
struct SignalingCloseToast {
    std::string Title;
    std::string Message;
    int Seconds = 0;  // 0: persistent
    bool ClearsRoomCode = true;

    bool operator==(const SignalingCloseToast&) const = default;
};

namespace RoomSignaling {
// No status, 1000, 1001, 1006, 1011 and 1012: the room creator reconnects to the same room.
bool IsTransientForCreator(std::optional<int> status);
// The creator's list plus 4010: the reconnect procedure tries again.
bool IsTransientForReconnect(std::optional<int> status);
// The creator's toast for a close that ends the room (workspace-policy statuses are described elsewhere).
SignalingCloseToast CreatorCloseToast(std::optional<int> status);
// The joiner's toast for any close before the peer connection is up.
SignalingCloseToast JoinerCloseToast(std::optional<int> status);
// The string "reconnect_code" of an offer's top-level object; none when missing, not a string or unreadable.
std::optional<std::string> ParseOfferReconnectCode(std::string_view offerJson);
}  // namespace RoomSignaling

// The message of a failed gathering of the staged files: a locked source file (anywhere in the chain of causes)
// names its path (its path inside the batch with `relativeLockedPath`), an empty selection has its own text,
// anything else shows its own message.
// The failure's own message (its description when it is no standard exception).
std::string FailureMessage(const std::exception_ptr& failure);

std::string GatheringFailureText(const std::exception_ptr& failure, bool relativeLockedPath = false);

// How long a finished run took, for its completion line: under a second with one decimal ("0.6s", "under 0.1s"),
// else as the short time format.
std::string FormatCompletionDuration(std::chrono::nanoseconds elapsed);

// "mm:ss", "hh:mm:ss" from one hour, "<d>d hh:mm:ss" from one day; negative spans read as zero.
std::string FormatRoomExpiry(std::chrono::seconds remaining);

// Hides, for a reconnect code with several rows of which this instance saved some, the rows it did not save.
std::vector<ReconnectHistoryEntry> FilterOwnReconnectRecords(const std::vector<ReconnectHistoryEntry>& entries,
                                                             const std::set<std::pair<std::string, Role>>& own);

// ---- Connection ladder, reconnect and recent connections ----

// The first failure of the chain of `failure` (outermost first) that is an E or derives from it; none when no
// link is, or for no failure.
template <class E>
std::exception_ptr FindException(const std::exception_ptr& failure) {
    for (const std::exception_ptr& link : FailureChain(failure)) {
        if (IsFailureOf<E>(link)) {
            return link;
        }
    }
    return nullptr;
}

// One row of the recent connections. Two rows are equal when their entries are.
struct ReconnectHistoryDisplay {
    ReconnectHistoryEntry Entry;

    // The peer's e-mail; "Anonymous user" when blank.
    std::string RemoteDisplayName() const;
    // "Initiated " and the entry's age at `nowUtcTicks` ("just now", "1 hour ago", ...).
    std::string InitiatedText(std::int64_t nowUtcTicks) const;

    bool operator==(const ReconnectHistoryDisplay& other) const { return Entry == other.Entry; }
};

// "ReconnectHistoryDisplay { Entry = ..., RemoteDisplayName = ..., InitiatedText = ... }".
std::string ToString(const ReconnectHistoryDisplay& row, std::int64_t nowUtcTicks);

}  // namespace brevantix
