#pragma once
// The answer of the owner's catalog to one list request, and the error a member's catalog client raises.
#include <optional>
#include <string>

#include "engine/core/errors.hpp"
#include "engine/hub/hub_file_list_records.hpp"

namespace brevantix {

// Exactly one of the two is set.
struct HubFileCatalogResult {
    std::optional<HubFileListResponse> Response;
    std::optional<HubFileError> Error;
    bool operator==(const HubFileCatalogResult&) const = default;
};

// A listing that failed with a worded error: the owner's, or the client's own "timeout" and "connection_lost".
// The display text is the message.
class HubFileCatalogException : public EngineException {
public:
    HubFileCatalogException(std::string code, bool retryable, const std::string& displayText)
        : EngineException(displayText), m_code(std::move(code)), m_retryable(retryable) {}
    const std::string& Code() const noexcept { return m_code; }
    bool Retryable() const noexcept { return m_retryable; }

private:
    std::string m_code;
    bool m_retryable;
};

}  // namespace brevantix
