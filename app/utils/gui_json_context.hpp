#pragma once
// The desktop application's JSON context: the settings document, the account API bodies and the stored
// account record, the secrets blob, and the engine records the application itself writes or reads (the
// role-swap request and the batch manifest, with the engine's member tables). Writing follows the engine's
// writer (members in table order, nulls written); reading matches member names without regard to letter case,
// the last of several matching members wins, unknown members are skipped, and integers must be whole numbers
// within their type's range. Records register next to their declaration with
// BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, Record).
//
// Stateless: any number of threads may write and read at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/json/json_context.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

class GuiJsonContext final : public JsonContext<GuiJsonContext> {
public:
    static const GuiJsonContext& Default();

private:
    constexpr GuiJsonContext() : JsonContext("GuiJsonContext", /*caseInsensitiveNames=*/true) {}
};

// A JSON value held as read, for members whose kind the program decides later. Absent (nullopt) stays apart
// from JSON null (a value holding null): list the member with JsonRule::OmitWhenNull so that only a value that
// was read is written back.
struct RawJsonConverter {
    static constexpr bool kNullable = true;
    static void Write(JsonWriter& w, const std::optional<JsonValue>& value);
    static std::optional<JsonValue> Read(const JsonValue& value, JsonReadContext& ctx);
};

// Writes any parsed JSON value with the engine's writer (members in their stored order).
void WriteJsonValue(JsonWriter& w, const JsonValue& value);

BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, bool)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::optional<bool>)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, double)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, ReceiveStoragePolicy)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, SwapRolesRequest)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, NetworkManifest)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, NetworkManifestFile)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::vector<NetworkManifestFile>)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::vector<std::string>)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, DateTimeOffset)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::int32_t)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::optional<std::int32_t>)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::int64_t)
BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, std::string)

}  // namespace brevantix
