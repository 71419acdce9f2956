#include "engine/core/async/spawn.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/async/unobserved_failure.hpp"
#include "engine/core/errors.hpp"

namespace brevantix::detail {

void ReportSpawnFailure(const std::string& description, const std::exception_ptr& error) noexcept {
    try {
        if (const auto handler = InstalledUnobservedFailureHandler()) {
            handler(description, error);
        } else if (IsCancellation(error)) {
            spdlog::debug("[Async] {} was canceled", description);
        } else {
            spdlog::error("[Async] {} failed: {}", description, DescribeException(error));
        }
    } catch (...) {
        // Logging itself failed (out of memory); nothing better can be done from a completion handler.
    }
}

}  // namespace brevantix::detail
