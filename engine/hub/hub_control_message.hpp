#pragma once
// Framing of the hub control messages: the kind's prefix immediately followed by the record's JSON in the core
// context. Each record that travels names its prefix once, next to its declaration:
//
//   BREVANTIX_HUB_CONTROL_KIND(HubFileListRequest, FsListRequest)
//
// (a function found by argument-dependent lookup), so a record is always framed under, and read only from, its
// own kind. Log lines name a message by its prefix; they never print its JSON (it can carry an authorization
// lease).
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/transfer/hub_control_message_prefixes.hpp"

#define BREVANTIX_HUB_CONTROL_KIND(Record, Prefix)                                          \
    [[maybe_unused]] constexpr std::string_view HubControlPrefixOf(std::type_identity<Record>) { \
        return HubControlMessagePrefixes::Prefix;                                               \
    }

namespace brevantix {

template <class T>
concept HubControlRecord = requires {
    { HubControlPrefixOf(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
} && CoreJsonContext::IsRegistered<T>();

template <HubControlRecord T>
constexpr std::string_view HubControlPrefix() {
    return HubControlPrefixOf(std::type_identity<T>{});
}

// The whole control text of the record: prefix, then compact JSON, with nothing between or after.
template <HubControlRecord T>
std::string FormatHubControlMessage(const T& record) {
    const std::string_view prefix = HubControlPrefix<T>();
    std::string json = CoreJsonContext::Default().Serialize(record);
    std::string text;
    text.reserve(prefix.size() + json.size());
    text.append(prefix);
    text.append(json);
    return text;
}

// The record carried by a control text of T's kind: the JSON from the character after the prefix to the end.
// JSON null gives no record. Malformed JSON, a missing required member or a member of the wrong type throws
// JsonException (an InvalidDataException); a text of another kind throws ArgumentException.
template <HubControlRecord T>
std::optional<T> ReadHubControlMessage(std::string_view text) {
    const std::string_view prefix = HubControlPrefix<T>();
    if (!text.starts_with(prefix)) {
        throw ArgumentException("The control message does not begin with " + std::string(prefix));
    }
    return CoreJsonContext::Default().Deserialize<T>(text.substr(prefix.size()));
}

}  // namespace brevantix
