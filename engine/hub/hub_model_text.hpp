#pragma once
// Text rules shared by the hub model's validation and the virtual tree's edits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix::hub_model {

// The refusal texts of one relative-path normaliser.
struct RelativePathTexts {
    std::string_view Required;
    std::string_view Traversal;
    std::string_view ControlCharacters;
};

// Refuses a blank path (Required); turns "\" into "/" and strips outer "/"; refuses an empty result or an
// empty, "." or ".." segment (Traversal), then any control character (ControlCharacters). Returns the path.
// Refusals are HubValidationException.
std::string NormalizeRelativePath(std::optional<std::string_view> path, const RelativePathTexts& texts);

// U+0000-U+001F or U+007F-U+009F, per code point.
bool HasControlCharacter(std::string_view utf8);

// A folder node whose SourcePath is not blank.
bool IsLinkedRealFolder(const HubVirtualNode& node);

// A list a JSON read left null is refused with the given text rather than read.
template <typename T>
const std::vector<T>& RequireList(const std::shared_ptr<std::vector<T>>& list,
                                  std::string_view text = "Snapshot lists cannot be null.") {
    if (!list) throw HubValidationException(std::string(text));
    return *list;
}

// Appends fixed-width bytes of a value, for composite keys of hashed sets.
void AppendKey(std::string& key, const Guid& id);
void AppendKey(std::string& key, const std::optional<Guid>& id);
void AppendKey(std::string& key, std::int32_t number);

}  // namespace brevantix::hub_model
