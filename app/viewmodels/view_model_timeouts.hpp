#pragma once
// The one record of the fixed durations of the view models. Each view model takes a copy at construction; tests
// pass shorter ones.
#include <chrono>

namespace brevantix {

struct ViewModelTimeouts {
    // How often a shown workspace logo is loaded again.
    std::chrono::milliseconds WorkspaceLogoRetry{std::chrono::seconds(60)};
    // One second of a toast's lifetime (a toast shown for 5 s stays 5 × ToastSecond).
    std::chrono::milliseconds ToastSecond{std::chrono::seconds(1)};
    // Account record refresh while signed in.
    std::chrono::milliseconds AccountRefreshInterval{std::chrono::minutes(10)};
    // Pause between two update checks.
    std::chrono::milliseconds UpdateCheckInterval{std::chrono::hours(1)};
    // Maximum number of toasts that expire by themselves shown at once.
    int MaxTransientToasts = 5;
};

}  // namespace brevantix
