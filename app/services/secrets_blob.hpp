#pragma once
// The secret kept in the desktop's secret store: the account API key and this machine's identifier.
#include <optional>
#include <string>

#include "app/utils/gui_json_context.hpp"

namespace brevantix {

struct SecretsBlob {
    std::optional<std::string> ApiKey;
    std::optional<std::string> MachineId;

    bool operator==(const SecretsBlob&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<SecretsBlob>) {
    using R = SecretsBlob;
    return JsonRecordTable<R>("SecretsBlob", JsonField("ApiKey", &R::ApiKey), JsonField("MachineId", &R::MachineId));
}

BREVANTIX_JSON_CONTEXT_TYPE(GuiJsonContext, SecretsBlob)

}  // namespace brevantix
