#pragma once
// The destination refuses an offer or a publication under the receiving save mode.
#include <string>
#include <utility>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/batch/transfer_records.hpp"

namespace brevantix {

// Status of a destination conflict (FileTransferStatus.RejectedDestinationConflict).
inline constexpr int kRejectedDestinationConflictStatus = 13;

class ReceiveConflictException : public IOException {
public:
    explicit ReceiveConflictException(const std::string& message, std::vector<std::string> items = {},
                                      int status = kRejectedDestinationConflictStatus,
                                      std::vector<ReceiveCollision> collisions = {})
        : IOException(message), m_items(std::move(items)), m_status(status), m_collisions(std::move(collisions)) {}

    // Top-level item names concerned; empty when none were given.
    const std::vector<std::string>& Items() const noexcept { return m_items; }
    // FileTransferStatus value.
    int Status() const noexcept { return m_status; }
    const std::vector<ReceiveCollision>& Collisions() const noexcept { return m_collisions; }

private:
    std::vector<std::string> m_items;
    int m_status;
    std::vector<ReceiveCollision> m_collisions;
};

}  // namespace brevantix
