/*
 * Replays a parsed JSON value as writer calls, recursing through objects and arrays, and supplies
 * the shared context object. RawJsonConverter builds on this: Read keeps a copy of the value and
 * Write replays it.
 */
#include "app/utils/gui_json_context.hpp"

namespace brevantix {

const GuiJsonContext& GuiJsonContext::Default() {
    static constexpr GuiJsonContext kDefault;
    return kDefault;
}

void WriteJsonValue(JsonWriter& w, const JsonValue& value) {
    switch (value.type()) {
        case JsonValue::value_t::object:
            w.StartObject();
            for (auto it = value.begin(); it != value.end(); ++it) {
                w.WritePropertyName(it.key());
                WriteJsonValue(w, it.value());
            }
            w.EndObject();
            return;
        case JsonValue::value_t::array:
            w.StartArray();
            for (const auto& item : value) {
                WriteJsonValue(w, item);
            }
            w.EndArray();
            return;
        case JsonValue::value_t::string:
            w.WriteString(value.get_ref<const std::string&>());
            return;
        case JsonValue::value_t::boolean:
            w.WriteBool(value.get<bool>());
            return;
        case JsonValue::value_t::number_integer:
            w.WriteInt64(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case because values above 9223372036854775807 fit only the
        // unsigned type.
        case JsonValue::value_t::number_unsigned:
            w.WriteUInt64(value.get<std::uint64_t>());
            return;
        case JsonValue::value_t::number_float:
            w.WriteDouble(value.get<double>());
            return;
        // Binary and discarded values have no JSON notation and come out as null.
        case JsonValue::value_t::null:
        case JsonValue::value_t::discarded:
        case JsonValue::value_t::binary:
            w.WriteNull();
            return;
    }
}

void RawJsonConverter::Write(JsonWriter& w, const std::optional<JsonValue>& value) {
    if (value) {
        WriteJsonValue(w, *value);
    } else {
        // An absent value and a JSON null look the same once written, so absence has to be handled
        // before this call.
        w.WriteNull();
    }
}

// A JSON null gives an optional that holds null, not an empty one.
std::optional<JsonValue> RawJsonConverter::Read(const JsonValue& value, JsonReadContext&) { return value; }

}  // namespace brevantix
