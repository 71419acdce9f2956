#pragma once
// The engine's JSON context: records that travel to a peer in control messages, are stored as JSON text in
// SQLite or cross between processes. Member names are matched without regard to letter case on reading
// (ordinal simple case mapping; underscores must still match).
//
// Registered here: the shared value types. Records register next to their declaration with
// BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Record) and their list forms likewise.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/json/json_context.hpp"

namespace brevantix {

class CoreJsonContext final : public JsonContext<CoreJsonContext> {
public:
    // The shared instance every caller uses.
    static const CoreJsonContext& Default();

private:
    constexpr CoreJsonContext() : JsonContext("CoreJsonContext", /*caseInsensitiveNames=*/true) {}
};

// Shared value types. String and StringArray/ListString are std::string and std::vector<std::string>;
// dictionaries are written in key order.
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, bool)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<bool>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, double)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<double>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::int32_t)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<std::int32_t>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::int64_t)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<std::int64_t>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::string)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<std::string>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<std::string>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<std::optional<std::string>>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Guid)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<Guid>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, DateTime)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, DateTimeOffset)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<DateTimeOffset>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<Guid>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<std::int32_t>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::map<std::string, std::vector<Guid>>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::map<std::string, std::string>)

}  // namespace brevantix
