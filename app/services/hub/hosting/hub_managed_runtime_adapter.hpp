#pragma once
// The manager's view of a real project runtime over its channel on the owner signaling connection.
#include <memory>

#include "app/services/hub/hosting/hub_managed_runtime.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"

namespace brevantix {

class HubProjectRuntime;

std::shared_ptr<IHubManagedRuntime> ForProjectRuntime(std::shared_ptr<HubProjectRuntime> runtime,
                                                      std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel);

}  // namespace brevantix
