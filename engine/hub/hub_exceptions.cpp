/*
 * Builds the text of a lost revision race from the project id and revision number, and keeps both
 * for whoever catches it.
 */
#include "engine/hub/hub_exceptions.hpp"

namespace brevantix {

HubRevisionConflictException::HubRevisionConflictException(Guid projectId, std::int32_t expectedRevision)
    : InvalidOperationException("Project " + projectId.ToString() + " changed since revision " +
                                std::to_string(expectedRevision) + " was loaded."),
      m_projectId(projectId),
      m_expectedRevision(expectedRevision) {}

}  // namespace brevantix
