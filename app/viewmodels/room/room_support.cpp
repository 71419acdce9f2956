#include "app/viewmodels/room/room_support.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <sstream>

#include "app/utils/static_utils.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

std::string Folded(std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

std::string TextOf(const std::optional<std::string>& value) {
    return value.value_or("");
}

}  // namespace

std::string ToString(const LadderResult& result) {
    return fmt::format("LadderResult {{ Connected = {}, Role = {}, ReconnectCode = {}, RemoteThumbprint = {} }}",
                       result.Connected ? "True" : "False", result.Role == Role::Server ? "Server" : "Client",
                       TextOf(result.ReconnectCode), TextOf(result.RemoteThumbprint));
}

std::ostream& operator<<(std::ostream& out, const LadderResult& result) {
    return out << ToString(result);
}

std::string ToString(const ContactItem& contact) {
    return contact.Email;
}

std::ostream& operator<<(std::ostream& out, const ContactItem& contact) {
    return out << contact.Email;
}

std::vector<ContactItem> ContactList::Build(const std::vector<std::string>& recentContacts,
                                            const std::vector<std::string>& memberEmails) {
    std::set<std::string> members;
    for (const auto& email : memberEmails) {
        if (!IsBlank(email)) {
            members.insert(Folded(email));
        }
    }
    std::set<std::string> listed;
    std::vector<ContactItem> items;
    for (const auto& email : recentContacts) {
        if (IsBlank(email) || !listed.insert(Folded(email)).second) {
            continue;
        }
        items.push_back(ContactItem{email, members.count(Folded(email)) == 0});
    }
    for (const auto& email : memberEmails) {
        if (IsBlank(email) || !listed.insert(Folded(email)).second) {
            continue;
        }
        items.push_back(ContactItem{email, false});
    }
    return items;
}

namespace RoomSignaling {

bool IsTransientForCreator(std::optional<int> status) {
    if (!status) {
        return true;
    }
    switch (*status) {
        case 1000:
        case 1001:
        case 1006:
        case 1011:
        case 1012:
            return true;
        default:
            return false;
    }
}

bool IsTransientForReconnect(std::optional<int> status) {
    return IsTransientForCreator(status) || status == 4010;
}

SignalingCloseToast CreatorCloseToast(std::optional<int> status) {
    if (status == 4000) {
        return {"Authentication Error", "Your session has expired. Please sign in again.", 0, true};
    }
    return {"Connection Error", "Lost connection to the coordination server.", 0, true};
}

SignalingCloseToast JoinerCloseToast(std::optional<int> status) {
    static const std::map<int, SignalingCloseToast> kToasts{
        {1000, {"Connection Error", "Your peer has gone away.", 0, true}},
        {1001, {"Connection Timeout", "The waiting period has expired.", 0, true}},
        {1011,
         {"Internal Error", "An internal error occurred on the coordination server. Please try again later.", 0,
          false}},
        {4000, {"Authentication Error", "Your login has expired. Please sign in again.", 0, false}},
        {4010,
         {"Invalid Code", "Invite code not found or expired. Please check the code and try again.", 5, false}},
        {4011, {"Connection Error", "This transfer is already in progress elsewhere.", 0, true}},
    };
    if (status) {
        if (auto it = kToasts.find(*status); it != kToasts.end()) {
            return it->second;
        }
    }
    return {"Connection Error", "Lost connection to the coordination server.", 0, true};
}

std::optional<std::string> ParseOfferReconnectCode(std::string_view offerJson) {
    JsonValue document;
    try {
        document = ParseJsonDocument(offerJson);
    } catch (const std::exception&) {
        spdlog::debug("[UI] Failed to parse reconnect code from offer.");
        return std::nullopt;
    }
    if (!document.is_object()) {
        return std::nullopt;
    }
    auto it = document.find("reconnect_code");
    if (it == document.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace RoomSignaling

std::string FailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return DescribeException(failure);
    }
}

std::string GatheringFailureText(const std::exception_ptr& failure, bool relativeLockedPath) {
    if (const std::exception_ptr unreadableFailure = FindException<SenderFileUnreadableException>(failure)) {
        std::string path;
        int err = 0;
        try {
            std::rethrow_exception(unreadableFailure);
        } catch (const SenderFileUnreadableException& unreadable) {
            path = relativeLockedPath || unreadable.AbsolutePath().empty() ? unreadable.RelativePath()
                                                                           : unreadable.AbsolutePath();
            err = unreadable.Errno();
        }
        std::replace(path.begin(), path.end(), '\\', '/');
        if (IsBlank(path)) {
            path = "(unknown file)";
        }
        if (SenderFileUnreadableException::IsPermissionDenied(err)) {
            return "Source file cannot be read (" + path +
                   "): you do not have permission to read it. Change its permissions or leave it out of the "
                   "selection, then retry.";
        }
        return "Source file cannot be read (" + path + "): " + std::strerror(err) +
               ". Check the file and its drive, then retry.";
    }
    if (const std::exception_ptr lockedFailure = FindException<SenderFileLockedException>(failure)) {
        std::string path;
        try {
            std::rethrow_exception(lockedFailure);
        } catch (const SenderFileLockedException& locked) {
            path = relativeLockedPath || locked.AbsolutePath().empty() ? locked.RelativePath() : locked.AbsolutePath();
        }
        std::replace(path.begin(), path.end(), '\\', '/');
        if (IsBlank(path)) {
            path = "(unknown file)";
        }
        return "Source file is locked (" + path + "). Close the app using it and retry.";
    }
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown error.";
    }
    if (Folded(message).find("no files found") != std::string::npos) {
        return "No files were found in your selection.";
    }
    return message;
}

std::string FormatCompletionDuration(std::chrono::nanoseconds elapsed) {
    if (elapsed >= std::chrono::seconds(1)) {
        return StaticUtils::FormatTimeShort(elapsed);
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 0.05) {
        return "under 0.1s";
    }
    return fmt::format("{:.1f}s", seconds);
}

std::string FormatRoomExpiry(std::chrono::seconds remaining) {
    const long long total = std::max<long long>(0, remaining.count());
    const long long days = total / 86400;
    const long long hours = total / 3600 % 24;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (days >= 1) {
        return fmt::format("{}d {:02}:{:02}:{:02}", days, hours, minutes, seconds);
    }
    if (hours >= 1) {
        return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
    }
    return fmt::format("{:02}:{:02}", minutes, seconds);
}

std::vector<ReconnectHistoryEntry> FilterOwnReconnectRecords(const std::vector<ReconnectHistoryEntry>& entries,
                                                             const std::set<std::pair<std::string, Role>>& own) {
    // Groups by code in the order of their first entry.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const ReconnectHistoryEntry*>> groups;
    for (const auto& entry : entries) {
        auto [it, added] = groups.try_emplace(entry.ReconnectCode);
        if (added) {
            order.push_back(entry.ReconnectCode);
        }
        it->second.push_back(&entry);
    }
    std::vector<ReconnectHistoryEntry> kept;
    for (const auto& code : order) {
        const auto& group = groups[code];
        const auto isOwn = [&](const ReconnectHistoryEntry* entry) {
            return own.count({entry->ReconnectCode, entry->OriginalRole}) != 0;
        };
        const bool filter = group.size() > 1 && std::any_of(group.begin(), group.end(), isOwn);
        for (const auto* entry : group) {
            if (!filter || isOwn(entry)) {
                kept.push_back(*entry);
            }
        }
    }
    return kept;
}

}  // namespace brevantix

// ---- Connection ladder, reconnect and recent connections ----

namespace brevantix {

std::string ReconnectHistoryDisplay::RemoteDisplayName() const {
    const std::string email = Entry.RemoteEmail.value_or("");
    return IsBlank(email) ? std::string("Anonymous user") : email;
}

std::string ReconnectHistoryDisplay::InitiatedText(std::int64_t nowUtcTicks) const {
    return "Initiated " + StaticUtils::FormatRelativeTime(DateTimeOffset{Entry.CreatedAtUtc, 0},
                                                         DateTimeOffset{nowUtcTicks, 0});
}

std::string ToString(const ReconnectHistoryDisplay& row, std::int64_t nowUtcTicks) {
    // The reconnect code is a secret: only its start is written.
    const ReconnectHistoryEntry& e = row.Entry;
    const std::string entry = fmt::format(
        "ReconnectHistoryEntry {{ ReconnectCode = {}, OriginalRole = {}, RemoteEmail = {}, CreatedAtUtc = {}, "
        "ExpiresAtUtc = {} }}",
        signaling_text::ShortenCode(e.ReconnectCode), e.OriginalRole == Role::Server ? "Server" : "Client",
        TextOf(e.RemoteEmail), e.CreatedAtUtc, e.ExpiresAtUtc);
    return fmt::format("ReconnectHistoryDisplay {{ Entry = {}, RemoteDisplayName = {}, InitiatedText = {} }}", entry,
                       row.RemoteDisplayName(), row.InitiatedText(nowUtcTicks));
}

}  // namespace brevantix
