#pragma once
// The answers of the owner's catalog to a download selection and to an upload destination. Immutable values.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/hub/hub_transfer_payload.hpp"

namespace brevantix {

// The sources of a download in the order they were collected (empty on failure), or an error code with the
// member's text. The list compares by identity.
struct HubSelectionResolution {
    using SourceList = std::shared_ptr<const std::vector<VirtualSelectionSource>>;

    SourceList Sources;
    std::optional<std::string> ErrorCode;
    std::optional<std::string> DisplayMessage;

    bool IsSuccess() const { return !ErrorCode.has_value(); }
    // The AbsolutePath of every source, in order.
    std::vector<std::string> Paths() const;

    static HubSelectionResolution Succeeded(std::vector<VirtualSelectionSource> sources);
    // Shares one empty source list.
    static HubSelectionResolution Failed(std::string code, std::string message);

    bool operator==(const HubSelectionResolution&) const = default;
};

// The absolute folder that receives an upload, its display path and the node reference kept with the upload
// (the linked folder, and the path inside it or none for the folder itself), or an error code with its text.
struct HubUploadDestinationResolution {
    std::optional<std::string> DestinationPath;
    std::optional<std::string> VisiblePath;
    std::optional<std::string> ErrorCode;
    std::optional<std::string> DisplayMessage;
    std::optional<HubTransferNodeRef> Node;

    bool IsSuccess() const { return DestinationPath.has_value() && !ErrorCode.has_value(); }

    static HubUploadDestinationResolution Failed(std::string code, std::string message);

    bool operator==(const HubUploadDestinationResolution&) const = default;
};

// "Type { Member = value, ... }".
std::string ToString(const HubSelectionResolution& value);
std::string ToString(const HubUploadDestinationResolution& value);
std::ostream& operator<<(std::ostream& out, const HubSelectionResolution& value);
std::ostream& operator<<(std::ostream& out, const HubUploadDestinationResolution& value);

}  // namespace brevantix
