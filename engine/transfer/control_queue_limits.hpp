#pragma once
// The bound of one peer session's outgoing control queue.
#include <chrono>
#include <cstddef>

namespace brevantix {

struct ControlQueueLimits {
    // Bytes of text queued and not yet written. A text that finds the queue empty is taken whatever its size.
    std::size_t MaxQueuedBytes = 4u * 1024 * 1024;
    // A text waiting for room this long while nothing is written ends the session.
    std::chrono::milliseconds StallTimeout = std::chrono::seconds(30);
};

}  // namespace brevantix
