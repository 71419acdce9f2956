// The selection, the scope highlights and the selection queries of HubRemoteTreeViewModel.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/viewmodels/hub/member/hub_listing_budget.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// Adds the tokens below the node but not the node's own, which the caller inserts first. The walk
// ignores whether a folder is expanded, so loaded rows under a collapsed folder count too, while a
// folder without a row list adds nothing.
void AddSubtree(const HubRemoteNodeViewModel& node, std::unordered_set<std::string>& scope) {
    const HubRemoteNodeList* children = node.ChildRows();
    if (!children) return;
    for (int i = 0; i < children->count(); ++i) {
        const HubRemoteNodeViewModel* child = children->At(i);
        if (child->IsPlaceholder()) continue;
        scope.insert(child->Token());
        AddSubtree(*child, scope);
    }
}

}  // namespace

// ---- selection

void HubRemoteTreeViewModel::RaiseSelectionNotifications() {
    // Sent as one group without comparing old and new values, so callers can raise it after a
    // change to the token set, the primary row or the root flag.
    Notify(&HubRemoteTreeViewModel::showMultiSelectHintChanged);
    Notify(&HubRemoteTreeViewModel::hasSelectionChanged);
    Notify(&HubRemoteTreeViewModel::selectionHasDownloadableItemChanged);
    Notify(&HubRemoteTreeViewModel::hasUploadDestinationChanged);
    Notify(&HubRemoteTreeViewModel::hasUploadFoldersChanged);
    Notify(&HubRemoteTreeViewModel::uploadDestinationTokenChanged);
    Notify(&HubRemoteTreeViewModel::uploadDestinationDisplayChanged);
}

void HubRemoteTreeViewModel::AssignSelectedNode(HubRemoteNodeViewModel* node) {
    // While the flag is up, SetSelectedNode changes the primary row but leaves the token set
    // alone. The previous value is put back rather than false, so a nested call does not lower the
    // flag for the outer one.
    const bool held = std::exchange(m_applyingSelection, true);
    SetSelectedNode(node);
    m_applyingSelection = held;
}

// Called directly, this makes the row the whole selection: with tokens {a, b}, setting c leaves
// {c}. Called through AssignSelectedNode, {a, b} stays as the caller prepared it.
void HubRemoteTreeViewModel::SetSelectedNode(HubRemoteNodeViewModel* node) {
    if (m_selectedNode != node) {
        m_selectedNode = node;
        Notify(&HubRemoteTreeViewModel::selectedNodeChanged);
    }
    // A selected row and a selected root exclude each other. A null node leaves the root flag
    // alone, which SelectRoot relies on when it clears the primary row.
    if (node && m_isRootSelected) {
        m_isRootSelected = false;
        Notify(&HubRemoteTreeViewModel::isRootSelectedChanged);
    }
    if (!m_applyingSelection) {
        m_pendingUploadDisplay.reset();
        m_selectedTokens.clear();
        if (node && !node->IsPlaceholder()) m_selectedTokens.insert(node->Token());
        RaiseSelectionNotifications();
    }
    RecomputeHighlights();
}

// Changes just the flag. The token set and primary row stay as they are; SelectRoot is the path
// that clears those as well.
void HubRemoteTreeViewModel::SetIsRootSelected(bool value) {
    if (m_isRootSelected != value) {
        m_isRootSelected = value;
        Notify(&HubRemoteTreeViewModel::isRootSelectedChanged);
    }
    RaiseSelectionNotifications();
    RecomputeHighlights();
}

void HubRemoteTreeViewModel::SetHoveredNode(HubRemoteNodeViewModel* node) {
    // Leaving early matters here because a recompute walks the whole hovered subtree.
    if (m_hoveredNode == node) return;
    m_hoveredNode = node;
    Notify(&HubRemoteTreeViewModel::hoveredNodeChanged);
    RecomputeHighlights();
}

void HubRemoteTreeViewModel::SetIsRootHovered(bool value) {
    if (m_isRootHovered == value) return;
    m_isRootHovered = value;
    Notify(&HubRemoteTreeViewModel::isRootHoveredChanged);
    RecomputeHighlights();
}

std::vector<HubRemoteNodeViewModel*> HubRemoteTreeViewModel::SelectedNodesInOrder() const {
    std::vector<HubRemoteNodeViewModel*> selected;
    if (m_selectedTokens.empty()) return selected;
    // Walking m_ordered gives display order, which the unordered token set cannot. A token without
    // a loaded row yields nothing, so the result can be shorter than the set.
    for (HubRemoteNodeViewModel* node : m_ordered) {
        if (m_selectedTokens.contains(node->Token())) selected.push_back(node);
    }
    return selected;
}

void HubRemoteTreeViewModel::SelectSingle(HubRemoteNodeViewModel* node) {
    if (!node || node->IsPlaceholder()) {
        ApplySelection({}, nullptr);
    } else {
        ApplySelection({node}, node);
    }
}

// With a, b and c selected, toggling b off leaves a and c with a as primary, the first in display
// order. Toggling d on adds it and makes d the primary. Toggling off the last row leaves no
// primary.
void HubRemoteTreeViewModel::ToggleSelection(HubRemoteNodeViewModel* node) {
    if (!node || node->IsPlaceholder()) return;
    std::vector<HubRemoteNodeViewModel*> selected = SelectedNodesInOrder();
    HubRemoteNodeViewModel* primary = nullptr;
    if (!m_selectedTokens.contains(node->Token())) {
        selected.push_back(node);
        primary = node;
    } else {
        std::erase_if(selected, [&](const HubRemoteNodeViewModel* other) { return other->Token() == node->Token(); });
        primary = selected.empty() ? nullptr : selected.front();
    }
    ApplySelection(selected, primary);
}

void HubRemoteTreeViewModel::ApplySelection(const std::vector<HubRemoteNodeViewModel*>& nodes,
                                            HubRemoteNodeViewModel* primary) {
    m_pendingUploadDisplay.reset();
    if (m_isRootSelected) {
        m_isRootSelected = false;
        Notify(&HubRemoteTreeViewModel::isRootSelectedChanged);
    }
    // The tokens must be in place before AssignSelectedNode, since that call already recomputes
    // the highlights from them.
    m_selectedTokens.clear();
    for (const HubRemoteNodeViewModel* node : nodes) {
        if (node && !node->IsPlaceholder()) m_selectedTokens.insert(node->Token());
    }
    AssignSelectedNode(primary);
    RaiseSelectionNotifications();
    RecomputeHighlights();
}

void HubRemoteTreeViewModel::SelectRoot() {
    m_pendingUploadDisplay.reset();
    // A tree without nodes has no root to select, so the request becomes a cleared selection.
    if (!HasNodes()) {
        ApplySelection({}, nullptr);
        return;
    }
    // Rows are deselected before the root flag is raised, so the two kinds of selection do not
    // overlap when isRootSelectedChanged goes out.
    m_selectedTokens.clear();
    AssignSelectedNode(nullptr);
    if (!m_isRootSelected) {
        m_isRootSelected = true;
        Notify(&HubRemoteTreeViewModel::isRootSelectedChanged);
    }
    RaiseSelectionNotifications();
    RecomputeHighlights();
}

HubRemoteTreeViewModel::SelectionSnapshot HubRemoteTreeViewModel::Snapshot() const {
    SelectionSnapshot snapshot;
    // Tokens are stored instead of row pointers, so the snapshot stays usable after a reload
    // replaces the rows.
    snapshot.Tokens.assign(m_selectedTokens.begin(), m_selectedTokens.end());
    if (m_selectedNode) snapshot.Primary = m_selectedNode->Token();
    snapshot.Root = m_isRootSelected;
    return snapshot;
}

// Needs an up-to-date m_index. Tokens without a row are dropped, and a missing primary falls back
// to the first selected row: {a, b} with primary b becomes {a} with primary a once b is gone.
// Unlike ApplySelection, it keeps m_pendingUploadDisplay, so the upload path shown during a reload
// survives.
void HubRemoteTreeViewModel::RestoreSelection(const SelectionSnapshot& snapshot) {
    m_selectedTokens.clear();
    if (!snapshot.Root) {
        for (const std::string& token : snapshot.Tokens) {
            if (m_index.contains(token)) m_selectedTokens.insert(token);
        }
    }
    HubRemoteNodeViewModel* primary = nullptr;
    if (!snapshot.Root) {
        if (snapshot.Primary) primary = FindNode(*snapshot.Primary);
        if (!primary) {
            const auto selected = SelectedNodesInOrder();
            primary = selected.empty() ? nullptr : selected.front();
        }
    }
    AssignSelectedNode(primary);
    const bool root = snapshot.Root && HasNodes();
    if (m_isRootSelected != root) {
        m_isRootSelected = root;
        Notify(&HubRemoteTreeViewModel::isRootSelectedChanged);
    }
    RaiseSelectionNotifications();
    RecomputeHighlights();
}

// Builds the new hover and selected sets, then updates the rows named in the old or new sets,
// leaving the others untouched. Moving the pointer from folder f, holding x and y, to x turns {f,
// x, y} into {x}: f and y lose the mark and x keeps it.
void HubRemoteTreeViewModel::RecomputeHighlights() {
    std::unordered_set<std::string> hover;
    std::unordered_set<std::string> selected;
    if (m_isRootHovered) {
        hover.reserve(m_index.size());
        for (const auto& [token, node] : m_index) hover.insert(token);
    } else if (m_hoveredNode && !m_hoveredNode->IsPlaceholder()) {
        hover.insert(m_hoveredNode->Token());
        if (m_hoveredNode->IsFolder()) AddSubtree(*m_hoveredNode, hover);
    }
    if (m_isRootSelected) {
        selected.reserve(m_index.size());
        for (const auto& [token, node] : m_index) selected.insert(token);
    }
    for (const std::string& token : m_selectedTokens) {
        selected.insert(token);
        const HubRemoteNodeViewModel* node = FindNode(token);
        if (node && node->IsFolder()) AddSubtree(*node, selected);
    }
    const auto apply = [&](const std::string& token) {
        HubRemoteNodeViewModel* node = FindNode(token);
        if (!node) return;
        const bool inSelected = selected.contains(token);
        node->SetIsSelectedScope(inSelected);
        // Selection wins over hover, so a row does not carry both marks. The outcome depends on
        // the new sets alone, so visiting a token several times does no harm.
        node->SetIsHoverScope(!inSelected && hover.contains(token));
    };
    for (const std::string& token : m_appliedHover) apply(token);
    for (const std::string& token : m_appliedSelected) apply(token);
    for (const std::string& token : hover) apply(token);
    for (const std::string& token : selected) apply(token);
    // The sets may be moved only after the last apply call, because the lambda reads them by
    // reference.
    m_appliedHover = std::move(hover);
    m_appliedSelected = std::move(selected);
}

bool HubRemoteTreeViewModel::Contains(const HubRemoteNodeViewModel* node) const {
    // Compares identity as well as token: a replaced row whose token now belongs to a new row is
    // not contained. The pointer must still be valid, as its token is read.
    return node && FindNode(node->Token()) == node;
}

// ---- selection queries

QString HubRemoteTreeViewModel::GetSelectionSummary() const {
    if (m_isRootSelected) return QStringLiteral("Entire project");
    const auto selected = SelectedNodesInOrder();
    // Also reached when the selected tokens have no loaded rows.
    if (selected.empty()) return QStringLiteral("Selected project items");
    if (selected.size() == 1) return selected.front()->VirtualPath();
    return QString::number(selected.size()) + QStringLiteral(" selected items");
}

QStringList HubRemoteTreeViewModel::GetSelectedItemNames() const {
    QStringList names;
    if (m_isRootSelected) {
        // For the root this lists the top-level rows loaded so far by name; otherwise the selected
        // rows are listed by full path.
        for (int i = 0; i < m_nodes->count(); ++i) names.append(m_nodes->At(i)->Name());
        return names;
    }
    for (const HubRemoteNodeViewModel* node : SelectedNodesInOrder()) names.append(node->VirtualPath());
    return names;
}

boost::asio::awaitable<std::vector<std::string>> HubRemoteTreeViewModel::GetSelectionForTransferAsync() {
    QPointer<HubRemoteTreeViewModel> self(this);
    // Without the root, the selected tokens go out as they are, in no particular order. A selected
    // folder adds its own token and not those of its children.
    if (!m_isRootSelected) {
        co_return std::vector<std::string>(m_selectedTokens.begin(), m_selectedTokens.end());
    }
    // The token is taken once, before paging, so a reload that starts meanwhile cancels this
    // request instead of mixing two listings.
    const CancellationToken token = CurrentLoadToken();
    HubListingBudget budget;
    // Loads the remaining root pages so that the transfer covers top-level items not yet shown.
    // Each page replaces m_rootContinuation, and the loop ends when it is empty. One budget spans
    // all the pages.
    while (self && self->m_rootContinuation) {
        co_await self->AppendNextPageAsync(token, &budget);
        if (!self) throw OperationCanceledException("The tree is gone.");
    }
    // Members may be read after an await only once self is known to be alive.
    if (!self) throw OperationCanceledException("The tree is gone.");
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<std::size_t>(m_nodes->count()));
    for (int i = 0; i < m_nodes->count(); ++i) tokens.push_back(m_nodes->At(i)->Token());
    co_return tokens;
}

}  // namespace brevantix
