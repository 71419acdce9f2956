#pragma once
// The two failure kinds of the hub model, both invalid-operation failures: a broken model rule (its message
// is the rule's fixed text) and a write that lost the race for a project's revision.
#include <cstdint>
#include <string>

#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"

namespace brevantix {

class HubValidationException : public InvalidOperationException {
public:
    using InvalidOperationException::InvalidOperationException;
};

// "Project <id> changed since revision <n> was loaded."
class HubRevisionConflictException : public InvalidOperationException {
public:
    HubRevisionConflictException(Guid projectId, std::int32_t expectedRevision);

    Guid ProjectId() const noexcept { return m_projectId; }
    std::int32_t ExpectedRevision() const noexcept { return m_expectedRevision; }

private:
    Guid m_projectId;
    std::int32_t m_expectedRevision;
};

}  // namespace brevantix
