/*
 * Fills paths into the refusal texts that need one, and gives the member's reading of the optional
 * fields in a reply, with fixed defaults for absent or blank ones.
 */
#include "engine/hub/hub_transfer_refusals.hpp"

#include <algorithm>

#include "engine/core/text/white_space.hpp"

namespace brevantix {

std::string HubTransferRefusals::SourceLockedText(const std::optional<std::string>& reportedPath) {
    std::string item;
    if (reportedPath && reportedPath->starts_with('/')) {
        std::string_view path = *reportedPath;
        while (path.ends_with('/')) {
            path.remove_suffix(1);
        }
        // "/data/Docs/" is trimmed to "/data/Docs" and gives "Docs"; "/" is trimmed to nothing and
        // gets the generic wording below.
        item = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0: no "/" left
    } else if (reportedPath) {
        // The whole path stays in the text here: "sub\a.txt" is shown as "sub/a.txt", not as
        // "a.txt".
        item = *reportedPath;
        std::replace(item.begin(), item.end(), '\\', '/');
    }
    if (IsBlank(item)) {
        item = "the selected file or folder";
    }
    return "The project could not read '" + item +
           "' because it is locked by another process. Close the app using it and try again.";
}

std::string HubTransferRefusals::DuplicatePathText(std::string_view relativePath) {
    return "More than one project item would download to '" + std::string(relativePath) +
           "'. Rename one of those items and try again.";
}

std::string HubTransferRefusals::ResumeDestinationGoneText(std::string_view destinationDisplay) {
    return "The upload destination '" + std::string(destinationDisplay) + "' is no longer available.";
}

std::string HubRefusalReading::Code(const std::optional<std::string>& reasonCode) {
    return IsBlank(reasonCode) ? std::string(HubTransferCodes::Rejected) : *reasonCode;
}

std::string HubRefusalReading::Text(const std::optional<std::string>& displayMessage, HubTransferDirection direction) {
    if (!IsBlank(displayMessage)) {
        return *displayMessage;
    }
    return direction == HubTransferDirection::Upload ? "The upload was not approved." : "The download was not approved.";
}

bool HubRefusalReading::IsDeferred(const std::optional<std::string>& reasonCode) {
    // An absent code compares unequal, so it ends the transfer just as the "rejected" that Code()
    // returns for it would.
    return reasonCode == HubTransferCodes::Deferred;
}

bool HubRefusalReading::ResumedBatchMatches(const std::optional<std::string>& batchId,
                                            std::string_view expectedBatchId) {
    // Only an absent id is let through. A present but empty one is still compared, unlike the
    // blank fields above, and fails unless the expected id is empty too.
    return !batchId || *batchId == expectedBatchId;
}

}  // namespace brevantix
