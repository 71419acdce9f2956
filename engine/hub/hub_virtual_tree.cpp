/*
 * Keeps the virtual tree of one project consistent: its stored nodes and the overrides on its
 * linked folders. The constructor validates both lists as a whole, and each later edit checks its
 * own change before it touches them, so a refused edit leaves the tree as it was. Nodes sit in a
 * list that may be shared with holders outside the tree, so edits go through MutableNodes, which
 * copies a shared list first. Overrides belong to the tree alone and are edited in place. Broken
 * rules are reported through Refuse as HubValidationException.
 */
#include "engine/hub/hub_virtual_tree.hpp"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_acl_validation.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_model_text.hpp"

namespace brevantix {
namespace {

// Being noreturn, it may end a function that has to return a value, as in GetRequired.
[[noreturn]] void Refuse(std::string text) { throw HubValidationException(text); }

// Shared by ValidateNodesInto and ValidateParent, so a bad live parent is refused with the same
// text in a loaded tree and in an edit.
constexpr const char* kLiveParentText = "A live parent must be a normalized directory path inside a linked folder.";
constexpr const char* kCycleText = "The virtual tree contains a parent cycle.";

// An enum variable can hold a number that names none of its values, for instance after a cast, so
// both overloads compare with the known ones.
bool IsDefined(HubNodeKind kind) { return kind == HubNodeKind::Folder || kind == HubNodeKind::File; }
bool IsDefined(HubUploadPolicy policy) {
    return policy == HubUploadPolicy::Disabled || policy == HubUploadPolicy::Allowed;
}

// The index points into the list, so it is usable only while that list is neither changed nor
// destroyed.
HubNodesById IndexById(const std::vector<HubVirtualNode>& nodes) {
    HubNodesById byId;
    byId.reserve(nodes.size());
    for (const HubVirtualNode& node : nodes) byId.emplace(node.NodeId, &node);
    return byId;
}

// The path is compared exactly, with case. A node whose parent relative path is missing is at no
// location at all, not even at the root.
bool IsAt(const HubVirtualNode& node, const std::optional<Guid>& parentNodeId, std::string_view parentRelativePath) {
    return node.ParentNodeId == parentNodeId && node.ParentRelativePath &&
           *node.ParentRelativePath == parentRelativePath;
}

// The trimmed name, or the refusal of HubVirtualTree::ValidateName.
std::string_view CheckName(std::optional<std::string_view> name) {
    // The result is a view into the caller's text and lives no longer than that. A missing name
    // and one of nothing but white space both end up empty and get the same refusal.
    const std::string_view trimmed = name ? TrimWhiteSpace(*name) : std::string_view();
    if (trimmed.empty()) Refuse("A virtual node name is required.");
    // One pass over the bytes: find_first_of with a set searches the set once per byte.
    const bool separator =
        std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '/' || c == '\\'; });
    // The dots are refused only as the whole name, so "..." or "a..b" passes, while a slash or
    // backslash is refused anywhere.
    if (trimmed == "." || trimmed == ".." || separator) {
        Refuse("Virtual node names cannot contain path separators or traversal segments.");
    }
    if (hub_model::HasControlCharacter(trimmed)) Refuse("Virtual node names cannot contain control characters.");
    return trimmed;
}

// Checks of one node on its own (the first pass of ValidateNodes).
void ValidateNodeFields(const HubVirtualNode& node) {
    if (!IsDefined(node.Kind)) Refuse("Virtual node kinds are invalid.");
    if (!IsDefined(node.UploadPolicy)) Refuse("Virtual node upload policies are invalid.");
    if (node.SortOrder < 0) Refuse("Virtual node sort orders cannot be negative.");
    if (node.SourceLength && *node.SourceLength < 0) Refuse("Source file lengths cannot be negative.");
    // Later passes read this field and the name without testing them, so a missing value must be
    // refused here first.
    if (!node.ParentRelativePath) Refuse("Parent relative paths cannot be null.");
    // Called only for its refusals: the trimmed result is dropped and the stored name stays as it
    // is.
    CheckName(node.Name);
    // A file must have a source and can never take uploads. A folder may do without a source,
    // which makes it purely virtual, unless uploads are allowed and need somewhere to go.
    if (node.Kind == HubNodeKind::File) {
        if (IsBlank(node.SourcePath)) Refuse("File nodes require a local source path.");
        if (node.UploadPolicy != HubUploadPolicy::Disabled) Refuse("File nodes cannot be upload targets.");
    } else if (node.UploadPolicy == HubUploadPolicy::Allowed && IsBlank(node.SourcePath)) {
        Refuse("An upload-enabled folder requires a local destination path.");
    }
}

// Every walk stops at a node already proven to reach the root, so each node is walked once. Iterative; the
// states are kept by position in the list (byId points into it).
template <class Index>
void RefuseParentCycles(const std::vector<HubVirtualNode>& nodes, const Index& byId) {
    // kOnWalk marks nodes of the walk now running and kProven those known to lead to the root. A
    // root node can stay kUnknown, since the loop stops at it for having no parent.
    enum : std::uint8_t { kUnknown, kOnWalk, kProven };
    std::vector<std::uint8_t> state(nodes.size(), kUnknown);
    std::vector<std::size_t> walk;
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        walk.clear();
        // The position of a parent is the distance of its pointer from the start of the list, so
        // byId must index this very list. The look-up cannot fail, because the existence of each
        // parent was checked before.
        for (std::size_t at = start; nodes[at].ParentNodeId && state[at] != kProven;
             at = static_cast<std::size_t>(byId.at(*nodes[at].ParentNodeId) - nodes.data())) {
            // Earlier walks have turned their marks into kProven, so this mark can only come from
            // the present one. With A under B, B under C and C under A, the walk marks A, B and C
            // and then meets A again.
            if (state[at] == kOnWalk) Refuse(kCycleText);
            state[at] = kOnWalk;
            walk.push_back(at);
        }
        for (const std::size_t at : walk) state[at] = kProven;
    }
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char AsciiUpper(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

// Sibling names are the same when ToUpperInvariant makes them equal. ASCII names (the usual case) are hashed and
// compared by their upper-case bytes without building the copy; any other name through ToUpperInvariant, whose
// result may be ASCII too, so both kinds hash the same upper-case bytes.
std::size_t UpperCaseHash(std::string_view name) {
    // Xor and multiply take one byte at a time; unsigned overflow wraps, so the result is well
    // defined. The hash must follow the same folding as UpperCaseEqual, or equal names could land
    // in different slots and a duplicate would be missed.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    if (IsAscii(name)) {
        for (const char c : name) mix(AsciiUpper(c));
    } else {
        for (const char c : ToUpperInvariant(name)) mix(static_cast<unsigned char>(c));
    }
    return static_cast<std::size_t>(hash);
}

bool UpperCaseEqual(std::string_view a, std::string_view b) {
    // If either name is not ASCII, both are folded in full, because a non-ASCII name can equal an
    // ASCII one once in upper case.
    if (IsAscii(a) && IsAscii(b)) {
        // The form of std::equal with four iterators returns false for different lengths instead
        // of reading past the shorter name.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
    }
    return ToUpperInvariant(a) == ToUpperInvariant(b);
}

// A node as the key of its name at its location. Only nodes that passed ValidateNodeFields (name and parent
// relative path present) are keys.
struct SiblingNameHash {
    std::size_t operator()(const HubVirtualNode* node) const {
        std::size_t hash = std::hash<std::optional<Guid>>()(node->ParentNodeId);
        hash = hash * 31 + std::hash<std::string_view>()(*node->ParentRelativePath);
        return hash * 31 + UpperCaseHash(*node->Name);
    }
};
// Compares the same three parts that SiblingNameHash mixes: parent, path below the parent, and
// name. Only the name ignores case, so "Docs" and "docs" clash at one location but not under the
// paths "a" and "A".
struct SiblingNameEqual {
    bool operator()(const HubVirtualNode* a, const HubVirtualNode* b) const {
        return a->ParentNodeId == b->ParentNodeId && *a->ParentRelativePath == *b->ParentRelativePath &&
               UpperCaseEqual(*a->Name, *b->Name);
    }
};

using FlatNodesById = boost::unordered_flat_map<Guid, const HubVirtualNode*, std::hash<Guid>>;

// The body of HubVirtualTree::ValidateNodes over either index: the flat one when the caller keeps none.
template <class Index>
void ValidateNodesInto(Guid projectId, const std::vector<HubVirtualNode>& nodes, Index& byId) {
    if (projectId.IsEmpty()) Refuse("A project ID is required.");
    // The caller's index may hold entries from earlier use. After a refusal it is left partly
    // filled and should not be used.
    byId.clear();
    byId.reserve(nodes.size());
    for (const HubVirtualNode& node : nodes) {
        if (node.ProjectId != projectId) Refuse("All virtual nodes must belong to the same project.");
        // emplace returns false when the id is already in the index, so one look-up both finds
        // duplicates and builds the index.
        if (node.NodeId.IsEmpty() || !byId.emplace(node.NodeId, &node).second) {
            Refuse("Virtual node IDs must be unique and non-empty.");
        }
        ValidateNodeFields(node);
    }

    // Needs the finished index, because a parent may stand later in the list than its children.
    for (const HubVirtualNode& node : nodes) {
        const std::string& relativePath = *node.ParentRelativePath;
        if (!node.ParentNodeId) {
            if (!relativePath.empty()) Refuse("A root item cannot have a parent relative path.");
            continue;
        }
        const auto parent = byId.find(*node.ParentNodeId);
        if (parent == byId.end() || parent->second->Kind != HubNodeKind::Folder) {
            Refuse("Every node parent must be an existing folder.");
        }
        // An empty path puts the node directly in its parent, which any folder allows. A path
        // below it names a live subfolder and so needs a parent with a source.
        if (relativePath.empty()) continue;
        if (!parent->second->SourcePath) Refuse(kLiveParentText);
        if (HubAclPath::NormalizeRelativePath(relativePath) != relativePath) Refuse(kLiveParentText);
    }

    // An open-addressing table of the nodes by name at their location: one allocation for the whole tree.
    std::size_t capacity = 16;
    while (capacity < nodes.size() * 2) capacity *= 2;
    // The capacity is a power of two, so the mask below acts as a modulo, and it is at least twice
    // the node count, so a free slot always ends the probing. For 100 nodes it doubles from 16 up
    // to 256, since 128 is less than 200.
    std::vector<const HubVirtualNode*> names(capacity, nullptr);
    const SiblingNameHash hashName;
    const SiblingNameEqual sameName;
    for (const HubVirtualNode& node : nodes) {
        // Starts at the hashed slot and moves on one at a time, wrapping at the end. An occupied
        // slot is a clash only if the names really match; otherwise it is just a collision and the
        // search goes on.
        for (std::size_t slot = hashName(&node) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (!names[slot]) {
                names[slot] = &node;
                break;
            }
            if (sameName(names[slot], &node)) Refuse("Sibling virtual node names must be unique.");
        }
    }

    // Comes last because it looks up each parent with at, which relies on the second pass having
    // found them all.
    RefuseParentCycles(nodes, byId);
}

}  // namespace

std::string HubVirtualTree::ValidateName(std::optional<std::string_view> name) {
    return std::string(CheckName(name));
}

std::string HubVirtualTree::NormalizeRelativePath(std::optional<std::string_view> path) {
    static constexpr hub_model::RelativePathTexts kTexts{
        .Required = "A mount override requires a relative path.",
        .Traversal = "Mount override paths cannot contain traversal segments.",
        .ControlCharacters = "Mount override paths cannot contain control characters.",
    };
    return hub_model::NormalizeRelativePath(path, kTexts);
}

// The index serves only the checks and is dropped afterwards, so the flat map is enough here.
void HubVirtualTree::ValidateNodes(Guid projectId, const std::vector<HubVirtualNode>& nodes) {
    FlatNodesById byId;
    ValidateNodesInto(projectId, nodes, byId);
}

// Hands the filled index back for further checks. It points into nodes, which must outlive it
// unchanged.
void HubVirtualTree::ValidateNodes(Guid projectId, const std::vector<HubVirtualNode>& nodes, HubNodesById& byId) {
    ValidateNodesInto(projectId, nodes, byId);
}

void HubVirtualTree::ValidateOverrides(Guid projectId, const std::vector<HubVirtualNode>& nodes,
                                       const std::vector<HubMountOverride>& overrides) {
    // Without overrides there is nothing to check, so building the index is spared.
    if (overrides.empty()) return;
    ValidateOverrides(projectId, IndexById(nodes), overrides);
}

// Trusts byId as it is and does not look at the nodes' own rules again, so the nodes should have
// been through ValidateNodes.
void HubVirtualTree::ValidateOverrides(Guid projectId, const HubNodesById& byId,
                                       const std::vector<HubMountOverride>& overrides) {
    std::unordered_set<std::string> keys;
    for (const HubMountOverride& item : overrides) {
        if (item.ProjectId != projectId) Refuse("All mount overrides must belong to the same project.");
        const auto mount = byId.find(item.MountNodeId);
        if (mount == byId.end() || !hub_model::IsLinkedRealFolder(*mount->second)) {
            Refuse("Mount overrides must target a linked real folder.");
        }
        if (!IsDefined(item.UploadPolicy)) Refuse("Upload policies are invalid.");
        std::string key = NormalizeRelativePath(item.RelativePath);
        // The comparison must come before AppendKey, which extends the same string with the mount
        // id.
        if (key != *item.RelativePath) Refuse("Mount override paths must be normalized.");
        // With the mount id in the key, two mounts may each have an override for "docs", but one
        // mount may not have two.
        hub_model::AppendKey(key, item.MountNodeId);
        if (!keys.insert(std::move(key)).second) Refuse("Mount override paths must be unique per mount.");
        if (item.VirtualName) CheckName(*item.VirtualName);
    }
}

HubVirtualTree::HubVirtualTree(Guid projectId, std::vector<HubVirtualNode> nodes,
                               std::vector<HubMountOverride> overrides)
    : HubVirtualTree(projectId, std::make_shared<std::vector<HubVirtualNode>>(std::move(nodes)),
                     std::make_shared<std::vector<HubMountOverride>>(std::move(overrides))) {}

// The node list is shared with the caller and not copied, while the overrides are copied. A null
// list counts as empty. Since a refusal throws out of the constructor, no tree with invalid lists
// comes into being.
HubVirtualTree::HubVirtualTree(Guid projectId, const HubList<HubVirtualNode>& nodes,
                               const HubList<HubMountOverride>& overrides)
    : m_projectId(projectId),
      m_nodes(nodes ? nodes : std::make_shared<std::vector<HubVirtualNode>>()),
      m_overrides(overrides ? *overrides : std::vector<HubMountOverride>()) {
    if (m_projectId.IsEmpty()) Refuse("A virtual tree requires a project ID.");
    // Only the override checks need the index afterwards, so a tree without them takes the
    // overload that keeps none.
    if (m_overrides.empty()) {
        ValidateNodes(m_projectId, *m_nodes);
    } else {
        HubNodesById byId;
        ValidateNodes(m_projectId, *m_nodes, byId);
        ValidateOverrides(m_projectId, byId, m_overrides);
    }
}

// Copy on write: other holders of the list keep seeing the old nodes. After a copy, references and
// pointers into the former list no longer lead to this tree's nodes, so fetch them again after an
// edit.
std::vector<HubVirtualNode>& HubVirtualTree::MutableNodes() {
    // Only this tree can hold the last reference, so no other thread can take a new one meanwhile.
    if (m_nodes.use_count() != 1) m_nodes = std::make_shared<std::vector<HubVirtualNode>>(*m_nodes);
    return *m_nodes;
}

// Searches the list from the front. The reference points into it and may dangle after an edit,
// which is why Rename and Move take a copy.
const HubVirtualNode& HubVirtualTree::GetRequired(Guid nodeId) const {
    for (const HubVirtualNode& node : *m_nodes) {
        if (node.NodeId == nodeId) return node;
    }
    Refuse("Virtual node " + nodeId.ToString() + " was not found.");
}

std::optional<std::string> HubVirtualTree::NormalizeSourcePath(std::optional<std::string_view> path,
                                                               std::optional<std::string_view> requiredText) {
    // requiredText decides what a blank path means: a refusal with that text when it is given,
    // otherwise no source at all.
    if (IsBlank(path)) {
        if (requiredText) Refuse(std::string(*requiredText));
        return std::nullopt;
    }
    const std::string trimmed(TrimWhiteSpace(*path));
    // System calls take the path as a C string and would stop at an embedded null character,
    // opening a different path from the one stored.
    if (trimmed.find('\0') != std::string::npos) Refuse("The source path is invalid.");
    std::error_code error;
    // A relative path is completed from the working directory of the process. The path need not
    // exist.
    const std::filesystem::path absolute = std::filesystem::absolute(trimmed, error);
    if (error) {
        // These errors are blamed on the path itself and become a refusal; other errors are
        // reported as a failure of the system.
        if (error == std::errc::invalid_argument || error == std::errc::not_supported ||
            error == std::errc::filename_too_long) {
            Refuse("The source path is invalid.");
        }
        ThrowErrno("Resolve a source path", error.value());
    }
    // Works on the text alone, without looking at the disk: "/srv/a/../b" becomes "/srv/b" even if
    // "a" is a link.
    return absolute.lexically_normal().string();
}

// Returns null for the project root and the parent folder otherwise. Whether a live subfolder
// exists on disk is not checked.
const HubVirtualNode* HubVirtualTree::ValidateParent(const std::optional<Guid>& parentNodeId,
                                                     std::string_view parentRelativePath) const {
    if (!parentNodeId) {
        if (!parentRelativePath.empty()) Refuse("A root item cannot have a parent relative path.");
        return nullptr;
    }
    const HubVirtualNode& parent = GetRequired(*parentNodeId);
    if (parent.Kind != HubNodeKind::Folder) Refuse("A node can only be placed inside a folder.");
    if (parentRelativePath.empty()) return &parent;
    // Only a linked folder has live subfolders. A path that is not already in normal form is refused, not
    // repaired; the normaliser's own refusals keep their texts.
    if (!parent.SourcePath) Refuse(kLiveParentText);
    if (HubAclPath::NormalizeRelativePath(parentRelativePath) != parentRelativePath) Refuse(kLiveParentText);
    return &parent;
}

void HubVirtualTree::EnsureSiblingNameAvailable(const std::optional<Guid>& parentNodeId, std::string_view name,
                                                const std::optional<Guid>& exceptNodeId,
                                                std::string_view parentRelativePath) const {
    for (const HubVirtualNode& node : *m_nodes) {
        // An empty exceptNodeId equals no id, so then every sibling counts. With the node's own
        // id, a rename from "plan" to "Plan" does not clash with itself. Live items are not
        // considered here; HubVfsProjection numbers such clashes when it merges.
        if (IsAt(node, parentNodeId, parentRelativePath) && node.NodeId != exceptNodeId && node.Name &&
            EqualsOrdinalIgnoreCase(*node.Name, name)) {
            Refuse("A node named '" + std::string(name) + "' already exists in this folder.");
        }
    }
}

std::int64_t HubVirtualTree::NextSortOrder(const std::optional<Guid>& parentNodeId,
                                           std::string_view parentRelativePath) const {
    // Starting at -1 gives the first node of an empty location the order 0. Gaps are not filled:
    // after 0 and 5 comes 6.
    std::int64_t largest = -1;
    for (const HubVirtualNode& node : *m_nodes) {
        if (IsAt(node, parentNodeId, parentRelativePath)) largest = std::max(largest, node.SortOrder);
    }
    return largest + 1;
}

// Walks from the node up to the root and compares each parent with ancestorId. A node is not its
// own descendant, so Move tests that case separately.
bool HubVirtualTree::IsDescendant(Guid nodeId, Guid ancestorId) const {
    const auto byId = IndexById(*m_nodes);
    const auto require = [&](const Guid& id) -> const HubVirtualNode& {
        const auto it = byId.find(id);
        if (it == byId.end()) Refuse("Virtual node " + id.ToString() + " was not found.");
        return *it->second;
    };
    std::unordered_set<Guid> visited;
    for (const HubVirtualNode* current = &require(nodeId); current->ParentNodeId;
         current = &require(*current->ParentNodeId)) {
        // A node met twice means a cycle, in which the walk would otherwise never reach a root.
        if (!visited.insert(current->NodeId).second) Refuse(kCycleText);
        if (*current->ParentNodeId == ancestorId) return true;
    }
    return false;
}

void HubVirtualTree::Replace(HubVirtualNode node) {
    // Has to come before the search, so that the iterator belongs to the list that is really
    // changed. The node keeps its position in the list.
    std::vector<HubVirtualNode>& nodes = MutableNodes();
    const auto it =
        std::find_if(nodes.begin(), nodes.end(), [&](const HubVirtualNode& n) { return n.NodeId == node.NodeId; });
    if (it == nodes.end()) Refuse("Virtual node " + node.NodeId.ToString() + " was not found.");
    *it = std::move(node);
}

// Guards the rule of unique ids on edits, as ValidateNodesInto does for a whole list.
void HubVirtualTree::EnsureNewNodeId(const Guid& nodeId) const {
    const bool used =
        std::any_of(m_nodes->begin(), m_nodes->end(), [&](const HubVirtualNode& n) { return n.NodeId == nodeId; });
    if (nodeId.IsEmpty() || used) Refuse("Node IDs must be unique and non-empty.");
}

HubVirtualNode HubVirtualTree::AddFile(std::optional<std::string_view> name,
                                       std::optional<std::string_view> sourcePath,
                                       std::optional<Guid> parentNodeId, std::optional<std::int64_t> sourceLength,
                                       std::optional<DateTimeOffset> sourceLastWriteTimeUtc,
                                       std::optional<Guid> nodeId, std::string_view parentRelativePath) {
    // Passing a text makes the source compulsory, as a file node needs one. From here on the list
    // stays untouched until the last check has passed.
    std::optional<std::string> fullPath = NormalizeSourcePath(sourcePath, "A file source path is required.");
    ValidateParent(parentNodeId, parentRelativePath);
    std::string trimmed = ValidateName(name);
    EnsureSiblingNameAvailable(parentNodeId, trimmed, std::nullopt, parentRelativePath);
    // A caller may bring its own id; EnsureNewNodeId below then refuses an empty or used one.
    const Guid id = nodeId.value_or(Guid::NewGuid());
    // The new node goes last at its location, and uploads are off, the only policy a file may
    // have.
    HubVirtualNode node(id, m_projectId, parentNodeId, HubNodeKind::File, std::move(trimmed), std::move(fullPath),
                        NextSortOrder(parentNodeId, parentRelativePath), HubUploadPolicy::Disabled, sourceLength,
                        sourceLastWriteTimeUtc);
    // The constructor call does not cover this field. It must be set, even to an empty string, or
    // IsAt would not find the node among its siblings.
    node.ParentRelativePath = std::string(parentRelativePath);
    EnsureNewNodeId(id);
    MutableNodes().push_back(node);
    return node;
}

HubVirtualNode HubVirtualTree::AddFolder(std::optional<std::string_view> name,
                                         std::optional<std::string_view> sourcePath,
                                         std::optional<Guid> parentNodeId, std::optional<Guid> nodeId,
                                         std::string_view parentRelativePath) {
    ValidateParent(parentNodeId, parentRelativePath);
    std::string trimmed = ValidateName(name);
    EnsureSiblingNameAvailable(parentNodeId, trimmed, std::nullopt, parentRelativePath);
    const Guid id = nodeId.value_or(Guid::NewGuid());
    // No text is passed, so a blank source is accepted and gives a purely virtual folder.
    std::optional<std::string> fullPath = NormalizeSourcePath(sourcePath, std::nullopt);
    // Uploads start disabled for a folder too, even when it has a source, and the file details
    // stay empty.
    HubVirtualNode node(id, m_projectId, parentNodeId, HubNodeKind::Folder, std::move(trimmed), std::move(fullPath),
                        NextSortOrder(parentNodeId, parentRelativePath), HubUploadPolicy::Disabled, std::nullopt,
                        std::nullopt);
    node.ParentRelativePath = std::string(parentRelativePath);
    EnsureNewNodeId(id);
    MutableNodes().push_back(node);
    return node;
}

void HubVirtualTree::Rename(Guid nodeId, std::optional<std::string_view> name) {
    // Works on a copy, so a refused name leaves the stored node alone and the copy can be handed
    // to Replace. The sort order is kept.
    HubVirtualNode node = GetRequired(nodeId);
    std::string trimmed = ValidateName(name);
    EnsureSiblingNameAvailable(node.ParentNodeId, trimmed, nodeId, node.ParentRelativePath.value_or(std::string()));
    node.Name = std::move(trimmed);
    Replace(std::move(node));
}

// Only the moved node is rewritten. Nodes beneath it and overrides on it refer to its id, so they
// follow without a change.
void HubVirtualTree::Move(Guid nodeId, const HubFolderLocation& destination, std::optional<std::string_view> newName) {
    HubVirtualNode node = GetRequired(nodeId);
    ValidateParent(destination.NodeId, destination.RelativePath);
    if (destination.NodeId) {
        if (*destination.NodeId == nodeId) Refuse("A node cannot be moved beneath itself.");
        // Otherwise the node would hang below itself, cutting the whole branch off from the root.
        if (IsDescendant(*destination.NodeId, nodeId)) Refuse("A node cannot be moved beneath one of its descendants.");
    }
    // Without a new name the old one is kept, but it must still be free at the destination.
    std::string name = newName ? ValidateName(newName) : node.Name.value_or(std::string());
    EnsureSiblingNameAvailable(destination.NodeId, name, nodeId, destination.RelativePath);
    // Computed while the node still stands at its old place: a move within its location puts it last.
    node.SortOrder = NextSortOrder(destination.NodeId, destination.RelativePath);
    node.Name = std::move(name);
    node.ParentNodeId = destination.NodeId;
    node.ParentRelativePath = destination.RelativePath;
    Replace(std::move(node));
}

std::vector<Guid> HubVirtualTree::Remove(Guid nodeId) {
    // Called only to refuse an unknown id before anything is removed.
    GetRequired(nodeId);
    // The subtree through a child index: the same nodes as asking IsDescendant of each, in linear time.
    std::unordered_multimap<Guid, Guid> children;
    for (const HubVirtualNode& node : *m_nodes) {
        if (node.ParentNodeId) children.emplace(*node.ParentNodeId, node.NodeId);
    }
    std::unordered_set<Guid> removed{nodeId};
    std::vector<Guid> pending{nodeId};
    while (!pending.empty()) {
        const Guid parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            // A node is queued only when it is new to the set, so each one is expanded once. Nodes
            // placed in live subfolders are found as well, as they carry the id of their mount as
            // parent.
            if (removed.insert(it->second).second) pending.push_back(it->second);
        }
    }
    // Filled from the node list before the erase, so the ids come back in list order and not in
    // the arbitrary order of the set.
    std::vector<Guid> ids;
    ids.reserve(removed.size());
    for (const HubVirtualNode& node : *m_nodes) {
        if (removed.contains(node.NodeId)) ids.push_back(node.NodeId);
    }
    std::erase_if(MutableNodes(), [&](const HubVirtualNode& node) { return removed.contains(node.NodeId); });
    // Overrides go with their mount; one left behind would point at a missing node, which
    // ValidateOverrides refuses.
    std::erase_if(m_overrides, [&](const HubMountOverride& item) { return removed.contains(item.MountNodeId); });
    return ids;
}

// The argument is normalized first, because stored paths are in normal form and compared exactly.
// The result is a copy and stays usable after later edits.
std::optional<HubMountOverride> HubVirtualTree::FindOverride(Guid mountNodeId,
                                                             std::optional<std::string_view> relativePath) const {
    const std::string path = NormalizeRelativePath(relativePath);
    for (const HubMountOverride& item : m_overrides) {
        if (item.MountNodeId == mountNodeId && item.RelativePath == path) return item;
    }
    return std::nullopt;
}

// Changes the name alone and carries over the upload policy of an existing override. A blank name
// means going back to the disk name; if uploads are disabled too, UpsertOverride then drops the
// override.
void HubVirtualTree::SetVirtualName(Guid mountNodeId, std::optional<std::string_view> relativePath,
                                    std::optional<std::string_view> virtualName) {
    std::optional<std::string> name;
    if (!IsBlank(virtualName)) name = ValidateName(virtualName);
    const std::optional<HubMountOverride> existing = FindOverride(mountNodeId, relativePath);
    UpsertOverride(mountNodeId, relativePath, std::move(name),
                   existing ? existing->UploadPolicy : HubUploadPolicy::Disabled);
}

// Returns how many were removed: 0 or 1, since a path is unique within its mount. An unknown mount
// gives 0 and is not refused.
int HubVirtualTree::RemoveOverride(Guid mountNodeId, std::optional<std::string_view> relativePath) {
    const std::string path = NormalizeRelativePath(relativePath);
    return static_cast<int>(std::erase_if(m_overrides, [&](const HubMountOverride& item) {
        return item.MountNodeId == mountNodeId && item.RelativePath == path;
    }));
}

void HubVirtualTree::UpsertOverride(Guid mountNodeId, std::optional<std::string_view> relativePath,
                                    std::optional<std::string> virtualName, HubUploadPolicy uploadPolicy) {
    const HubVirtualNode& mount = GetRequired(mountNodeId);
    if (!hub_model::IsLinkedRealFolder(mount)) Refuse("Only a linked real folder can have curated overrides.");
    std::string path = NormalizeRelativePath(relativePath);
    const auto found = std::find_if(m_overrides.begin(), m_overrides.end(), [&](const HubMountOverride& item) {
        return item.MountNodeId == mountNodeId && item.RelativePath == path;
    });
    // An override without a name and with uploads disabled says nothing beyond the default, so it
    // is erased or not created at all. Storing one would only leave empty records behind.
    if (virtualName || uploadPolicy != HubUploadPolicy::Disabled) {
        // path may be moved from here, because the search that compares with it has already
        // finished.
        HubMountOverride item(m_projectId, mountNodeId, std::move(path), std::move(virtualName), uploadPolicy);
        if (found != m_overrides.end()) {
            *found = std::move(item);
        } else {
            m_overrides.push_back(std::move(item));
        }
    } else if (found != m_overrides.end()) {
        m_overrides.erase(found);
    }
}

}  // namespace brevantix
