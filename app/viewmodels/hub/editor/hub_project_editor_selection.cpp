// The editor's selection, hover and drop-target highlights and the drag feedback texts.
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"

namespace brevantix {

CommandBase* HubProjectEditorViewModel::ToggleSelectionCommand() {
    return LazyCommand(m_toggleSelectionCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& row) { ToggleSelection(qobject_cast<HubNodeViewModel*>(row.value<QObject*>())); },
            {}, this);
    });
}

CommandBase* HubProjectEditorViewModel::SelectRootCommand() {
    return LazyCommand(m_selectRootCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { SelectRoot(); }, {}, this); });
}

CommandBase* HubProjectEditorViewModel::ClearSelectionCommand() {
    return LazyCommand(m_clearSelectionCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { ClearSelection(); }, {}, this); });
}

void HubProjectEditorViewModel::SelectSingle(HubNodeViewModel* row) {
    if (row) {
        ApplySelection({row}, row);
    } else {
        ApplySelection({}, nullptr);
    }
}

void HubProjectEditorViewModel::ClearSelection() {
    ApplySelection({}, nullptr);
}

// Rebuilds the whole list of selected rows and hands it to ApplySelection. With A and B selected,
// toggling C gives A, B, C with C as primary; toggling A next leaves B and C, and the first of
// them collected becomes primary.
void HubProjectEditorViewModel::ToggleSelection(HubNodeViewModel* row) {
    if (!row) return;
    const bool wasSelected = m_selectedIds.contains(row->NodeId());
    std::vector<HubNodeViewModel*> rows;
    // Ids whose row has left the tree are not found here and so drop out of the selection.
    for (HubNodeViewModel* candidate : CollectNodes(*m_rootNodes)) {
        if (m_selectedIds.contains(candidate->NodeId())) rows.push_back(candidate);
    }
    HubNodeViewModel* primary = nullptr;
    if (!wasSelected) {
        rows.push_back(row);
        primary = row;
    } else {
        std::erase_if(rows, [&](const HubNodeViewModel* selected) { return selected->NodeId() == row->NodeId(); });
        primary = rows.empty() ? nullptr : rows.front();
    }
    ApplySelection(rows, primary);
}

// Replaces the whole selection. The ids are in place before the primary row is set, so whoever
// reads the selection on selectedNodeChanged sees the new set.
void HubProjectEditorViewModel::ApplySelection(const std::vector<HubNodeViewModel*>& rows,
                                               HubNodeViewModel* primary) {
    SetIsRootSelected(false);
    m_selectedIds.clear();
    for (const HubNodeViewModel* row : rows) m_selectedIds.insert(row->NodeId());
    // Taken before the setter runs, since afterwards the two are equal. A changed primary makes
    // SetSelectedNode refresh the permission rows; an unchanged one makes it return early, and the
    // last line here has to do it.
    const bool samePrimary = m_selectedNode.data() == primary;
    // Without this flag SetSelectedNode would cut the ids down to the primary row, and a selection
    // of three would become one.
    m_suppressSelection = true;
    SetSelectedNode(primary);
    m_suppressSelection = false;
    RaiseSelectionState();
    RecomputeHighlights();
    // The rows depend on how many are selected, not only on the primary one.
    if (samePrimary) m_access->RefreshPermissionRows();
}

// Root and row selection exclude each other: the ids and the primary row are cleared before the
// root flag is set.
void HubProjectEditorViewModel::SelectRoot() {
    m_selectedIds.clear();
    // Keeps SetSelectedNode from announcing a passing state in which neither a row nor the root is
    // selected.
    m_suppressSelection = true;
    SetSelectedNode(nullptr);
    m_suppressSelection = false;
    SetIsRootSelected(true);
    // SetIsRootSelected returns early when the root was selected already, so the state is raised
    // here as well.
    RaiseSelectionState();
    RecomputeHighlights();
}

// Sets the primary row and, unless suppressed, makes it the whole selection. Setting the row that
// is already primary returns at once and leaves a multiple selection standing; SelectSingle
// reduces it to that row.
void HubProjectEditorViewModel::SetSelectedNode(HubNodeViewModel* row) {
    if (m_selectedNode.data() == row) return;
    m_selectedNode = row;
    Notify(&HubProjectEditorViewModel::selectedNodeChanged);
    // Only a real row ends the root selection. Clearing the primary leaves the flag to
    // ApplySelection and SelectRoot, which set it themselves.
    if (row) SetIsRootSelected(false);
    if (!m_suppressSelection) {
        m_selectedIds.clear();
        if (row) m_selectedIds.insert(row->NodeId());
        RaiseSelectionState();
    }
    RecomputeHighlights();
    m_access->RefreshPermissionRows();
    m_access->RefreshSimpleUploadScope();
}

// Changes the flag alone and leaves m_selectedIds to its callers.
void HubProjectEditorViewModel::SetIsRootSelected(bool value) {
    if (!SetField(m_isRootSelected, value, &HubProjectEditorViewModel::isRootSelectedChanged,
                  &HubProjectEditorViewModel::hasSingleSelectionActionsChanged,
                  &HubProjectEditorViewModel::canDeleteChanged, &HubProjectEditorViewModel::deleteButtonTextChanged)) {
        return;
    }
    RaiseSelectionState();
    RecomputeHighlights();
    m_access->RefreshPermissionRows();
}

// These properties are worked out on reading, mostly from the ids, the primary row and the root
// flag, so nothing notices a change by itself. Call this after changing m_selectedIds, not before.
void HubProjectEditorViewModel::RaiseSelectionState() {
    Notify(&HubProjectEditorViewModel::showMultiSelectHintChanged);
    Notify(&HubProjectEditorViewModel::hasSingleSelectionActionsChanged);
    Notify(&HubProjectEditorViewModel::canDeleteChanged);
    Notify(&HubProjectEditorViewModel::deleteButtonTextChanged);
    Notify(&HubProjectEditorViewModel::hasLiveChildSelectionChanged);
    Notify(&HubProjectEditorViewModel::selectionHintChanged);
    Notify(&HubProjectEditorViewModel::selectedCanToggleUploadsChanged);
    m_access->OnSelectionChanged();
}

bool HubProjectEditorViewModel::HasLiveChildSelection() const {
    // One live row among the selected ids is enough; ids without a row are passed over.
    for (const Guid& id : m_selectedIds) {
        const HubNodeViewModel* row = FindNode(id);
        if (row && row->IsLiveChild()) return true;
    }
    return false;
}

// A single live child blocks deletion for the whole selection: three selected rows, one of them
// live, give false. The root can be deleted with no ids selected, which stands for all rows.
bool HubProjectEditorViewModel::CanDelete() const {
    if (HasLiveChildSelection()) return false;
    return m_isRootSelected || !m_selectedIds.empty();
}

QString HubProjectEditorViewModel::SelectionHint() const {
    if (!HasLiveChildSelection()) return {};
    return QStringLiteral("Items inside a linked folder are managed on disk. Remove them in your file manager.");
}

// Counts the selected rows and not what lies below them: one folder with ten files reads "Delete",
// two selected files read "Delete (2)".
QString HubProjectEditorViewModel::DeleteButtonText() const {
    if (m_isRootSelected) return QStringLiteral("Delete all");
    if (m_selectedIds.size() < 2) return QStringLiteral("Delete");
    return QStringLiteral("Delete (%1)").arg(m_selectedIds.size());
}

// Needs a primary row that is an available real folder and no second selected row, and applies in
// permissive mode only.
bool HubProjectEditorViewModel::SelectedCanToggleUploads() const {
    const HubNodeViewModel* row = m_selectedNode.data();
    return m_project.AccessMode == HubAccessMode::Permissive && m_selectedIds.size() <= 1 && row &&
           row->IsRealFolder() && !row->IsBrokenMount();
}

// Opens the given folder and then each parent in turn. It ends at a row without a parent, or at
// the first id that has no row.
void HubProjectEditorViewModel::ExpandAncestors(std::optional<Guid> parentId) {
    while (parentId) {
        HubNodeViewModel* row = FindNode(*parentId);
        if (!row) return;
        row->SetIsExpanded(true);
        parentId = row->ParentFolderId();
    }
}

void HubProjectEditorViewModel::SetHoveredNode(HubNodeViewModel* row) {
    if (m_hoveredNode.data() == row) return;
    m_hoveredNode = row;
    Notify(&HubProjectEditorViewModel::hoveredNodeChanged);
    RecomputeHighlights();
}

void HubProjectEditorViewModel::SetIsRootHovered(bool value) {
    if (!SetField(m_isRootHovered, value, &HubProjectEditorViewModel::isRootHoveredChanged)) return;
    RecomputeHighlights();
}

// The scope of a file is its own id, that of a folder also the ids of the rows below it; no row
// gives an empty set.
std::unordered_set<Guid> HubProjectEditorViewModel::ComputeScopeIds(const HubNodeViewModel* row) const {
    std::unordered_set<Guid> ids;
    if (!row) return ids;
    ids.insert(row->NodeId());
    if (row->IsFolder()) AddDescendants(row, ids);
    return ids;
}

void HubProjectEditorViewModel::AddDescendants(const HubNodeViewModel* row, std::unordered_set<Guid>& ids) {
    for (const HubNodeViewModel* child : CollectNodes(row->Children())) ids.insert(child->NodeId());
}

// Works out the hover and selection scopes afresh, then touches only rows whose membership differs
// from the remembered sets. A row in both scopes shows the selection mark, not the hover mark.
// Rows created later under a remembered id are missed by this comparison and need
// ApplyRememberedMarks.
void HubProjectEditorViewModel::RecomputeHighlights() {
    std::unordered_set<Guid> hover;
    if (m_isRootHovered) {
        for (const auto& [id, row] : m_index) hover.insert(id);
    } else if (m_hoveredNode) {
        // Looked up again by id, so a hovered row that has left the index gives an empty scope.
        hover = ComputeScopeIds(FindNode(m_hoveredNode->NodeId()));
    }
    std::unordered_set<Guid> selected;
    if (m_isRootSelected) {
        for (const auto& [id, row] : m_index) selected.insert(id);
    }
    for (const Guid& id : m_selectedIds) {
        selected.insert(id);
        const HubNodeViewModel* row = FindNode(id);
        if (row && row->IsFolder()) AddDescendants(row, selected);
    }
    for (const Guid& id : m_lastHover) {
        if (hover.contains(id)) continue;
        if (HubNodeViewModel* row = FindNode(id)) row->SetIsHoverScope(false);
    }
    for (const Guid& id : m_lastSelected) {
        if (selected.contains(id)) continue;
        if (HubNodeViewModel* row = FindNode(id)) {
            row->SetIsSelectedScope(false);
            // A row that stays hovered while it loses its selection gets the hover mark back here;
            // the hover loop below skips it because it is already in m_lastHover.
            if (hover.contains(id)) row->SetIsHoverScope(true);
        }
    }
    for (const Guid& id : hover) {
        if (m_lastHover.contains(id)) continue;
        if (HubNodeViewModel* row = FindNode(id)) row->SetIsHoverScope(!selected.contains(id));
    }
    // Runs after the hover loop and clears the hover mark too, since a row selected under the
    // pointer may have been given it in an earlier pass.
    for (const Guid& id : selected) {
        if (m_lastSelected.contains(id)) continue;
        if (HubNodeViewModel* row = FindNode(id)) {
            row->SetIsSelectedScope(true);
            row->SetIsHoverScope(false);
        }
    }
    std::optional<Guid> target;
    if (m_dropTargetFolder) target = m_dropTargetFolder->NodeId();
    // Compared by id, so a row object replaced by another with the same id is not a change of
    // target.
    if (target != m_lastDropTarget) {
        if (m_lastDropTarget) {
            if (HubNodeViewModel* row = FindNode(*m_lastDropTarget)) row->SetIsDropTarget(false);
        }
        if (target) {
            if (HubNodeViewModel* row = FindNode(*target)) row->SetIsDropTarget(true);
        }
        m_lastDropTarget = target;
    }
    // Stored last: the loops above need the old sets, and the next call compares with what the
    // rows now show.
    m_lastHover = std::move(hover);
    m_lastSelected = std::move(selected);
}

// Puts the remembered marks on a row that RecomputeHighlights would skip because its id is already
// in the remembered sets. With no remembered drop target the comparison is false.
void HubProjectEditorViewModel::ApplyRememberedMarks(HubNodeViewModel* row) {
    const Guid id = row->NodeId();
    const bool selected = m_lastSelected.contains(id);
    row->SetIsSelectedScope(selected);
    row->SetIsHoverScope(m_lastHover.contains(id) && !selected);
    row->SetIsDropTarget(m_lastDropTarget == id);
}

// --- Drag feedback

void HubProjectEditorViewModel::SetIsExternalDragActive(bool value) {
    if (value) {
        m_drag.Set(HubBrowserDragState::ExternalLink);
    } else {
        // Ending an external drag falls back to an internal move while a target folder is still
        // set, and otherwise to idle.
        m_drag.Set(m_dropTargetFolder ? HubBrowserDragState::InternalMove : HubBrowserDragState::Idle);
    }
}

void HubProjectEditorViewModel::SetDropTargetFolder(HubNodeViewModel* row) {
    if (m_dropTargetFolder.data() == row) return;
    m_dropTargetFolder = row;
    // The target moves the drag state only between Idle and InternalMove; an external link or a
    // rejection keeps its state when the target changes.
    if (m_drag.State() == HubBrowserDragState::Idle && row) {
        m_drag.Set(HubBrowserDragState::InternalMove);
    } else if (m_drag.State() == HubBrowserDragState::InternalMove && !row) {
        m_drag.Set(HubBrowserDragState::Idle);
    }
    RecomputeHighlights();
    Notify(&HubProjectEditorViewModel::dropTargetFolderChanged);
    Notify(&HubProjectEditorViewModel::dropTargetTextChanged);
    Notify(&HubProjectEditorViewModel::hasDropTargetChanged);
    Notify(&HubProjectEditorViewModel::isRootDropTargetChanged);
}

void HubProjectEditorViewModel::SetDropRejectionReason(std::optional<QString> value) {
    SetField(m_dropRejectionReason, std::move(value), &HubProjectEditorViewModel::dropRejectionReasonChanged,
             &HubProjectEditorViewModel::dropTargetTextChanged);
}

void HubProjectEditorViewModel::OnDragChanged() {
    // The reason belongs to the rejected state. Dropping it on leaving means that a later
    // rejection without a reason shows the general text, not an old one.
    if (m_drag.State() != HubBrowserDragState::Rejected) SetDropRejectionReason(std::nullopt);
    Notify(&HubProjectEditorViewModel::isExternalDragActiveChanged);
    Notify(&HubProjectEditorViewModel::hasDropTargetChanged);
    Notify(&HubProjectEditorViewModel::isRootDropTargetChanged);
    Notify(&HubProjectEditorViewModel::dropTargetTextChanged);
    Notify(&HubProjectEditorViewModel::hasDragFeedbackChanged);
}

// A rejected drag has a text to show but no target, so it gives false here, as the idle state
// does.
bool HubProjectEditorViewModel::HasDropTarget() const {
    const HubBrowserDragState state = m_drag.State();
    return state == HubBrowserDragState::ExternalLink || state == HubBrowserDragState::InternalMove;
}

// An external link over the folder Photos gives: Drop to add into "Photos". Without a target
// folder it gives: Drop to add at the project root.
QString HubProjectEditorViewModel::DropTargetText() const {
    if (m_drag.State() == HubBrowserDragState::Rejected) {
        return m_dropRejectionReason.value_or(QStringLiteral("This item cannot be dropped here."));
    }
    if (!HasDropTarget()) return {};
    const QString verb =
        m_drag.State() == HubBrowserDragState::InternalMove ? QStringLiteral("move") : QStringLiteral("add");
    if (!m_dropTargetFolder) return QStringLiteral("Drop to ") + verb + QStringLiteral(" at the project root");
    return QStringLiteral("Drop to ") + verb + QStringLiteral(" into \"") + m_dropTargetFolder->Name() +
           QLatin1Char('"');
}

}  // namespace brevantix
