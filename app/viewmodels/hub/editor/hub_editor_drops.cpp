/*
 * Decides where a drag over the project tree would land and what it would do there, without moving
 * or linking anything. HitTestDropSite turns a pointer position into the root, a folder or a
 * refusal. ResolveDropTarget obtains such a site through a callback, checks it against the dragged
 * data and returns target, reason and drag state, which Effect maps to a drop effect.
 */
#include "app/viewmodels/hub/editor/hub_editor_drops.hpp"

#include "app/viewmodels/hub/editor/hub_editor_gestures.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

namespace hub_editor_drops {
// A null target alone does not mean refusal, since the project root is also reported as null; the
// Rejected state and the reason tell them apart.
DropResolution Refused(const QString& reason) {
    return DropResolution{nullptr, reason, HubBrowserDragState::Rejected};
}
}  // namespace hub_editor_drops

DropSite HitTestDropSite(const DropSiteInput& input) {
    using namespace hub_drop_texts;
    if (input.RootStrip && input.RootStrip->Contains(input.X, input.Y)) return DropSite::Root();
    if (input.HasEditor && !input.HasNodes && input.EmptyArea && input.EmptyArea->RowHeights.size() >= 3) {
        // The tree area under the root strip and the preview banner, across the card's width.
        const DropEmptyArea& area = *input.EmptyArea;
        const double x = input.X - area.Card.X;
        const double y = input.Y - area.Card.Y;
        // With row heights 40, 30 and 300, a y from 70 to 370 below the card's top hits the root,
        // while 50 is refused.
        const double top = area.RowHeights[0] + area.RowHeights[1];
        if (x >= 0 && x <= area.Card.Width && y >= top && y <= top + area.RowHeights[2]) {
            return DropSite::Root();
        }
        return DropSite::Refused(kDropOntoFolder);
    }
    const DropLayout* layout = input.Layout ? input.Layout() : nullptr;
    if (layout == nullptr || !layout->Viewport.Contains(input.X, input.Y)) return DropSite::Refused(kDropOntoFolder);
    // Checked before the rows, which would otherwise claim a point over a scroll bar.
    for (const DropRect& bar : layout->ScrollBars) {
        if (bar.Contains(input.X, input.Y)) return DropSite::Refused(kDropOntoFolder);
    }
    const auto& rows = layout->Rows;
    if (rows.empty()) return DropSite::Refused(kStillLoading);
    const double y = input.Y - layout->Viewport.Y;
    const DropRow* hit = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A y on a boundary belongs to the lower row; the last row ends at its own bottom.
        const double lower = i + 1 < rows.size() ? (rows[i].Bottom + rows[i + 1].Top) / 2 : rows[i].Bottom;
        // If one row ends at 20 and the next starts at 24, the border is 22: y 21 hits the first,
        // y 22 the second. This relies on rows being sorted from top to bottom.
        if (lower > y) {
            hit = &rows[i];
            break;
        }
    }
    // Below the last row: the project root.
    if (hit == nullptr) return DropSite::Root();
    if (hit->Node == nullptr || hit->Node->IsPlaceholder()) return DropSite::Refused(kStillLoading);
    if (!hit->Node->IsFolder()) return DropSite::Refused(kDropOntoFolder);
    return DropSite::Into(hit->Node);
}

DropEffect Effect(HubBrowserDragState state) {
    switch (state) {
        case HubBrowserDragState::ExternalLink:
            return DropEffect::Copy;
        case HubBrowserDragState::InternalMove:
            return DropEffect::Move;
        default:
            return DropEffect::None;
    }
}

DropResolution ResolveDropTarget(const DropEditorLookup* editor, const DropDragData& data,
                                 const std::function<DropSite()>& site) {
    using namespace hub_drop_texts;
    if (editor == nullptr) return {};
    // Foreign data gets the default result without a reason, and the hit test is not run.
    if (!data.HasHubNode && !data.HasFiles) return {};
    const DropSite where = site();
    if (where.Where == DropSite::Kind::Refused) return hub_editor_drops::Refused(where.Reason);
    HubNodeViewModel* target = where.Where == DropSite::Kind::Folder ? where.Folder : nullptr;
    // The root, a null target, is not put to CanAddInto; a lookup without that function allows
    // every folder.
    if (target != nullptr && editor->CanAddInto && !editor->CanAddInto(target)) return hub_editor_drops::Refused(kFolderUnavailable);
    // Files count only when no hub node is dragged along; with both present, the drag is treated
    // as a move.
    if (!data.HasHubNode) return DropResolution{target, std::nullopt, HubBrowserDragState::ExternalLink};
    HubNodeViewModel* dragged = data.HubNodeId && editor->FindNode ? editor->FindNode(*data.HubNodeId) : nullptr;
    if (dragged == nullptr) return hub_editor_drops::Refused(kItemGone);
    if (dragged->IsLiveChild() || dragged->IsPlaceholder()) return hub_editor_drops::Refused(kOnlyStoredItems);
    // Dropping folder A onto itself or onto a folder inside A would detach it from the tree. The
    // root cannot lie inside the dragged item, so it skips this test.
    if (target != nullptr &&
        (target->NodeId() == dragged->NodeId() || IsDescendantOrSelf(dragged, target->NodeId()))) {
        return hub_editor_drops::Refused(kIntoItself);
    }
    const HubFolderLocation destination = target != nullptr ? target->FolderLocation() : HubFolderLocation::Root();
    if (dragged->ParentLocation() == destination) return hub_editor_drops::Refused(kAlreadyHere);
    return DropResolution{target, std::nullopt, HubBrowserDragState::InternalMove};
}

}  // namespace brevantix
