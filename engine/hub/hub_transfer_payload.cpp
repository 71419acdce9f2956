/*
 * Converts owner-side download sources between the selection form and the stored descriptor, and
 * builds the starting payload of a new transfer session. From and ToSelectionSource are near
 * inverses that differ in how they treat the override map and absent texts.
 */
#include "engine/hub/hub_transfer_payload.hpp"

namespace brevantix {

HubTransferSourceDescriptor HubTransferSourceDescriptor::From(const VirtualSelectionSource& source) {
    HubTransferSourceDescriptor descriptor;
    descriptor.AbsolutePath = source.AbsolutePath;
    descriptor.RelativePath = source.RelativePath;
    descriptor.SourceRelativePrefix = source.SourceRelativePrefix;
    // A null map stays null, while an empty one becomes a new empty map. Since maps compare by
    // identity, two descriptors made from one source with overrides are unequal.
    if (source.VirtualNameOverrides) {
        descriptor.VirtualNameOverrides = std::make_shared<const OverrideMap>(
            source.VirtualNameOverrides->begin(), source.VirtualNameOverrides->end());
    }
    descriptor.ContainmentRoot = source.ContainmentRoot;
    descriptor.IsDirectoryOnly = source.IsDirectoryOnly;
    descriptor.HubNodeId = source.HubNodeId;
    descriptor.HubRelativePath = source.HubRelativePath;
    return descriptor;
}

VirtualSelectionSource HubTransferSourceDescriptor::ToSelectionSource() const {
    // Absence is lost for these three texts: a null RelativePath comes back from a round trip as
    // "".
    return VirtualSelectionSource{
        .AbsolutePath = AbsolutePath.value_or(""),
        .RelativePath = RelativePath.value_or(""),
        .SourceRelativePrefix = SourceRelativePrefix.value_or(""),
        .VirtualNameOverrides = VirtualNameOverrides,
        .ContainmentRoot = ContainmentRoot,
        .IsDirectoryOnly = IsDirectoryOnly,
        .HubNodeId = HubNodeId,
        .HubRelativePath = HubRelativePath,
    };
}

// List members default to null pointers, so these four are given empty vectors that can be read
// without a null test; ApprovedOverwrites stays null.
HubTransferPayload HubTransferPayload::Create() {
    HubTransferPayload payload;
    payload.NodeTokens = std::make_shared<const std::vector<std::string>>();
    payload.SourcePaths = std::make_shared<const std::vector<std::string>>();
    payload.OwnerSources = std::make_shared<const std::vector<HubTransferSourceDescriptor>>();
    payload.ItemNames = std::make_shared<const std::vector<std::string>>();
    payload.Summary = "";
    return payload;
}

}  // namespace brevantix
