#pragma once
// Reading and writing helpers for the signaling records' JSON (engine-internal).
// Reading: case-insensitive member names, unknown members skipped, nesting limited, integers
// range-checked; every refusal is a JsonException.
#include "engine/core/json/json_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix::json_fields {

// Parses a document (the core reader's rules: strict JSON, UTF-8, at most 64 levels deep).
JsonValue Parse(std::string_view text);

// The object of a record document; nullptr for the JSON literal null; a non-object throws.
const JsonValue* RecordObject(const JsonValue& doc, std::string_view record);

// The member whose name equals `name` ignoring ASCII case, or nullptr.
const JsonValue* Find(const JsonValue& obj, std::string_view name);

std::string RequiredString(const JsonValue& obj, std::string_view name);
std::optional<std::string> OptionalString(const JsonValue& obj, std::string_view name);
int32_t RequiredInt32(const JsonValue& obj, std::string_view name);
// allowString: a JSON string holding an integer is accepted as well.
std::optional<int32_t> OptionalInt32(const JsonValue& obj, std::string_view name, bool allowString = false);
std::optional<bool> OptionalFlag(const JsonValue& obj, std::string_view name);
std::vector<std::string> RequiredStringList(const JsonValue& obj, std::string_view name);
std::vector<int32_t> RequiredInt32List(const JsonValue& obj, std::string_view name);

// Compact text of an ordered document.
std::string Dump(const JsonValue& doc);

template <typename T>
JsonValue OrNull(const std::optional<T>& value) {
    return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace brevantix::json_fields
