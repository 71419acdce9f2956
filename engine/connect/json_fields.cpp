#include "engine/connect/json_fields.hpp"

#include "engine/core/errors.hpp"

#include <charconv>
#include <limits>

namespace brevantix::json_fields {

namespace {

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

[[noreturn]] void Fail(std::string_view name, std::string_view what) {
    throw JsonException("JSON member '" + std::string(name) + "' " + std::string(what));
}

int32_t ToInt32(const JsonValue& value, std::string_view name, bool allowString) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Fail(name, "is out of range");
            return static_cast<int32_t>(v);
        }
        auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            Fail(name, "is out of range");
        }
        return static_cast<int32_t>(v);
    }
    if (allowString && value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int32_t result = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            Fail(name, "is not a 32-bit integer");
        }
        return result;
    }
    Fail(name, "is not a 32-bit integer");
}

}  // namespace

JsonValue Parse(std::string_view text) { return ParseJsonDocument(text); }

const JsonValue* RecordObject(const JsonValue& doc, std::string_view record) {
    if (doc.is_null()) return nullptr;
    if (!doc.is_object()) throw JsonException("JSON value for " + std::string(record) + " is not an object");
    return &doc;
}

const JsonValue* Find(const JsonValue& obj, std::string_view name) {
    // An exact match wins; otherwise the first member that matches ignoring case.
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (EqualsIgnoreAsciiCase(it.key(), name)) return &*it;
    }
    return nullptr;
}

std::string RequiredString(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) Fail(name, "is required");
    if (!value->is_string()) Fail(name, "is not a string");
    return value->get<std::string>();
}

std::optional<std::string> OptionalString(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) Fail(name, "is not a string");
    return value->get<std::string>();
}

int32_t RequiredInt32(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) Fail(name, "is required");
    return ToInt32(*value, name, false);
}

std::optional<int32_t> OptionalInt32(const JsonValue& obj, std::string_view name, bool allowString) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) return std::nullopt;
    return ToInt32(*value, name, allowString);
}

std::optional<bool> OptionalFlag(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_boolean()) Fail(name, "is not a flag");
    return value->get<bool>();
}

std::vector<std::string> RequiredStringList(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) Fail(name, "is required");
    if (!value->is_array()) Fail(name, "is not a list");
    std::vector<std::string> result;
    for (const auto& item : *value) {
        if (!item.is_string()) Fail(name, "holds a value that is not a string");
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::vector<int32_t> RequiredInt32List(const JsonValue& obj, std::string_view name) {
    const auto* value = Find(obj, name);
    if (!value || value->is_null()) Fail(name, "is required");
    if (!value->is_array()) Fail(name, "is not a list");
    std::vector<int32_t> result;
    for (const auto& item : *value) result.push_back(ToInt32(item, name, false));
    return result;
}

std::string Dump(const JsonValue& doc) {
    try {
        return doc.dump(-1, ' ', false, JsonValue::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        throw JsonException(std::string("Text is not valid UTF-8: ") + e.what());
    }
}

}  // namespace brevantix::json_fields
