#pragma once
// Adapts a project channel of the owner signaling connection to the runtime's channel seam.
#include <memory>

#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_runtime_ports.hpp"

namespace brevantix {

std::shared_ptr<IHubRuntimeChannel> ForProjectChannel(std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel);

}  // namespace brevantix
