#pragma once
// HubVirtualTree: the editable working copy of one project's virtual tree (its nodes) and of the curated
// overrides of live items below linked folders. The editor builds one from a loaded snapshot, applies the
// owner's edits and reads the two lists back to build the snapshot it saves.
//
// Every edit checks its rules before it changes anything: a refused edit throws HubValidationException and
// leaves both lists exactly as they were. A new record is appended; a changed one takes the place of the one
// it replaces; removal keeps the order of the rest. Holds no lock: one editor uses it at a time.
//
// The static validators are the tree rules of the hub model, used by the snapshot validation too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class HubVirtualTree {
public:
    // Takes the given lists and validates them (ValidateNodes, then ValidateOverrides).
    explicit HubVirtualTree(Guid projectId, std::vector<HubVirtualNode> nodes = {},
                            std::vector<HubMountOverride> overrides = {});
    // The same from a snapshot's lists; a null list counts as empty. The node list is shared, not copied, until
    // the first edit copies it: its holders must not change it in place meanwhile (snapshot lists never change).
    HubVirtualTree(Guid projectId, const HubList<HubVirtualNode>& nodes, const HubList<HubMountOverride>& overrides);

    Guid ProjectId() const { return m_projectId; }
    const std::vector<HubVirtualNode>& Nodes() const { return *m_nodes; }
    const std::vector<HubMountOverride>& Overrides() const { return m_overrides; }

    // Adds a linked file. The source path is required and stored as a full path; the name is stored trimmed.
    HubVirtualNode AddFile(std::optional<std::string_view> name, std::optional<std::string_view> sourcePath,
                           std::optional<Guid> parentNodeId = std::nullopt,
                           std::optional<std::int64_t> sourceLength = std::nullopt,
                           std::optional<DateTimeOffset> sourceLastWriteTimeUtc = std::nullopt,
                           std::optional<Guid> nodeId = std::nullopt, std::string_view parentRelativePath = {});
    // Adds a virtual folder (blank source path) or a linked folder.
    HubVirtualNode AddFolder(std::optional<std::string_view> name, std::optional<std::string_view> sourcePath,
                             std::optional<Guid> parentNodeId = std::nullopt,
                             std::optional<Guid> nodeId = std::nullopt, std::string_view parentRelativePath = {});
    void Rename(Guid nodeId, std::optional<std::string_view> name);
    // Moves a node (with its subtree) to a folder location; it goes last there. A given new name renames it.
    void Move(Guid nodeId, const HubFolderLocation& destination, std::optional<std::string_view> newName = std::nullopt);
    // Removes the node, its subtree and the overrides of every removed mount; returns the ids in list order.
    std::vector<Guid> Remove(Guid nodeId);

    std::optional<HubMountOverride> FindOverride(Guid mountNodeId, std::optional<std::string_view> relativePath) const;
    // Sets (or, when blank, clears) the display name of a live item, keeping its upload policy.
    void SetVirtualName(Guid mountNodeId, std::optional<std::string_view> relativePath,
                        std::optional<std::string_view> virtualName);
    // Removes the override of the item; returns how many went (0 or 1).
    int RemoveOverride(Guid mountNodeId, std::optional<std::string_view> relativePath);
    // Puts or replaces the override of a live item; an override without name and upload flag is removed.
    void UpsertOverride(Guid mountNodeId, std::optional<std::string_view> relativePath,
                        std::optional<std::string> virtualName, HubUploadPolicy uploadPolicy);

    // The trimmed name, or HubValidationException for a blank name, "." or "..", a separator or a control
    // character.
    static std::string ValidateName(std::optional<std::string_view> name);
    // The tree rules: ids, kinds, policies, names, parents, live parent paths, sibling names, cycles.
    static void ValidateNodes(Guid projectId, const std::vector<HubVirtualNode>& nodes);
    // The same, leaving the valid nodes indexed by id in `byId` (cleared first) for the passes that follow.
    static void ValidateNodes(Guid projectId, const std::vector<HubVirtualNode>& nodes, HubNodesById& byId);
    static void ValidateOverrides(Guid projectId, const std::vector<HubVirtualNode>& nodes,
                                  const std::vector<HubMountOverride>& overrides);
    // The same over the index that ValidateNodes left.
    static void ValidateOverrides(Guid projectId, const HubNodesById& nodesById,
                                  const std::vector<HubMountOverride>& overrides);
    // The normalised path of a mount override.
    static std::string NormalizeRelativePath(std::optional<std::string_view> path);

private:
    const HubVirtualNode& GetRequired(Guid nodeId) const;
    const HubVirtualNode* ValidateParent(const std::optional<Guid>& parentNodeId,
                                         std::string_view parentRelativePath) const;
    void EnsureSiblingNameAvailable(const std::optional<Guid>& parentNodeId, std::string_view name,
                                    const std::optional<Guid>& exceptNodeId,
                                    std::string_view parentRelativePath) const;
    std::int64_t NextSortOrder(const std::optional<Guid>& parentNodeId, std::string_view parentRelativePath) const;
    bool IsDescendant(Guid nodeId, Guid ancestorId) const;
    void Replace(HubVirtualNode node);
    void EnsureNewNodeId(const Guid& nodeId) const;
    // The node list to change, copied first while another holder shares it.
    std::vector<HubVirtualNode>& MutableNodes();
    static std::optional<std::string> NormalizeSourcePath(std::optional<std::string_view> path,
                                                          std::optional<std::string_view> requiredText);

    Guid m_projectId;
    // Never null; shared with the snapshot the tree was made from until the first edit.
    HubList<HubVirtualNode> m_nodes;
    std::vector<HubMountOverride> m_overrides;
};

}  // namespace brevantix
