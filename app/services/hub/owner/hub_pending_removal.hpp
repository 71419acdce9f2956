#pragma once
// The removal of one saved, pending owner transfer: its activity entry and its staging folder.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

class HubPendingRemoval {
public:
    // "Pending transfer removed by creator", keyed "removed/{project}/{member}/{transfer}".
    static HubActivityEntry Activity(const HubTransferSessionRecord& row, std::string projectName);
    // Deletes the row's ".bx_part_" staging folder inside `saveFolder` on the blocking pool; any other path is left
    // alone. I/O and access failures reach the caller.
    static boost::asio::awaitable<void> DeleteStagingAsync(std::optional<std::string> stagingPath,
                                                           std::optional<std::string> saveFolder);
};

}  // namespace brevantix
