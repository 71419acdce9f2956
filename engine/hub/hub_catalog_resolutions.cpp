/*
 * Builds the results of resolving a selection or an upload destination, and renders them as
 * record-style text. A failure carries a code and a display message in place of the resolved
 * values. The stream operators go through ToString, so both forms of output stay the same.
 */
#include "engine/hub/hub_catalog_resolutions.hpp"

#include "engine/hub/hub_record_format.hpp"

namespace brevantix {

// Copies the absolute paths in source order; a resolution without a source list gives an empty
// vector.
std::vector<std::string> HubSelectionResolution::Paths() const {
    std::vector<std::string> paths;
    if (!Sources) return paths;
    paths.reserve(Sources->size());
    for (const VirtualSelectionSource& source : *Sources) paths.push_back(source.AbsolutePath);
    return paths;
}

// The list is moved into shared, constant storage, so copies of the resolution can share it and
// none can change it.
HubSelectionResolution HubSelectionResolution::Succeeded(std::vector<VirtualSelectionSource> sources) {
    return {std::make_shared<const std::vector<VirtualSelectionSource>>(std::move(sources)), std::nullopt,
            std::nullopt};
}

HubSelectionResolution HubSelectionResolution::Failed(std::string code, std::string message) {
    // One empty list serves all failures. It is not null, so code that walks Sources needs no
    // special case for a failure made here.
    static const SourceList kNoSources = std::make_shared<const std::vector<VirtualSelectionSource>>();
    return {kNoSources, std::move(code), std::move(message)};
}

HubUploadDestinationResolution HubUploadDestinationResolution::Failed(std::string code, std::string message) {
    // Values are given by position. Code and message are both strings, so swapping them would
    // still compile.
    return {std::nullopt, std::nullopt, std::move(code), std::move(message), std::nullopt};
}

std::string ToString(const HubSelectionResolution& value) {
    return hub_format::RecordText("HubSelectionResolution")
        .AddList("Sources", "VirtualSelectionSource", value.Sources)
        .Add("ErrorCode", value.ErrorCode)
        .Add("DisplayMessage", value.DisplayMessage)
        .Add("IsSuccess", value.IsSuccess())
        .Finish();
}

std::string ToString(const HubUploadDestinationResolution& value) {
    std::string node;
    // Without a node the text stays empty; otherwise the nested record is rendered first and
    // inserted as finished text.
    if (value.Node) {
        node = hub_format::RecordText("HubTransferNodeRef")
                   .Add("NodeId", value.Node->NodeId)
                   .Add("RelativePath", value.Node->RelativePath)
                   .Finish();
    }
    return hub_format::RecordText("HubUploadDestinationResolution")
        .Add("DestinationPath", value.DestinationPath)
        .Add("VisiblePath", value.VisiblePath)
        .Add("ErrorCode", value.ErrorCode)
        .Add("DisplayMessage", value.DisplayMessage)
        .Add("Node", std::string_view(node))
        .Add("IsSuccess", value.IsSuccess())
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const HubSelectionResolution& value) {
    return out << ToString(value);
}

std::ostream& operator<<(std::ostream& out, const HubUploadDestinationResolution& value) {
    return out << ToString(value);
}

}  // namespace brevantix
