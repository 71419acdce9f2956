#pragma once
// Reading and writing helpers for the signaling records' JSON (engine-internal).
// Reading: case-insensitive member names, unknown members skipped, nesting limited, integers
// range-checked; every refusal is a FormatException.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix::json_fields {

// Parses a document; a malformed text or one nested deeper than 64 levels throws FormatException.
nlohmann::json Parse(std::string_view text);

// The object of a record document; nullptr for the JSON literal null; a non-object throws.
const nlohmann::json* RecordObject(const nlohmann::json& doc, std::string_view record);

// The member whose name equals `name` ignoring ASCII case, or nullptr.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view name);

std::string RequiredString(const nlohmann::json& obj, std::string_view name);
std::optional<std::string> OptionalString(const nlohmann::json& obj, std::string_view name);
int32_t RequiredInt32(const nlohmann::json& obj, std::string_view name);
// allowString: a JSON string holding an integer is accepted as well.
std::optional<int32_t> OptionalInt32(const nlohmann::json& obj, std::string_view name, bool allowString = false);
std::optional<bool> OptionalFlag(const nlohmann::json& obj, std::string_view name);
std::vector<std::string> RequiredStringList(const nlohmann::json& obj, std::string_view name);
std::vector<int32_t> RequiredInt32List(const nlohmann::json& obj, std::string_view name);

// Compact text of an ordered document.
std::string Dump(const nlohmann::ordered_json& doc);

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace brevantix::json_fields
