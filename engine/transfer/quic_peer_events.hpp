#pragma once
// The payloads of the session events that carry more than one value: one named field per value, so that a handler
// reads `offer.TotalBytes` instead of the third of four positional arguments.
#include <cstdint>
#include <string>
#include <vector>

namespace brevantix {

// OnDisconnected: the session ended from this side's point of view.
struct PeerDisconnectedEvent {
    std::string Message;
    // True when the peer left on purpose; false when the connection was lost (the batch stays resumable).
    bool PeerLeft = false;
};

// OnBatchOffered: a received offer passed its checks, before the receive decision.
struct BatchOfferedEvent {
    std::string BatchId;
    // Files of the batch, without the markers of empty folders.
    std::int32_t FileCount = 0;
    // Virtual bytes of the whole batch.
    std::int64_t TotalBytes = 0;
    // The manifest as received.
    std::string ManifestJson;
};

// OnBatchScanned: the sender's selection scan produced the batch, before the offer is sent.
struct BatchScannedEvent {
    std::string BatchId;
    std::int64_t TotalBytes = 0;
    // The selected source paths.
    std::vector<std::string> SourcePaths;
};

}  // namespace brevantix
