#pragma once
// The one record of the fixed durations of the view models. Each view model takes a copy at construction; tests
// pass shorter ones.
#include <chrono>

namespace brevantix {

struct ViewModelTimeouts {
    // How often a shown workspace logo is loaded again.
    std::chrono::milliseconds WorkspaceLogoRetry{std::chrono::seconds(60)};
};

}  // namespace brevantix
