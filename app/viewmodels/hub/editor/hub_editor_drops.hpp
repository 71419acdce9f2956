#pragma once
// Where a drag over the project editor's tree card would land and what it would do, from plain inputs: the pointer,
// the measured rows and parts of the view (in the view's coordinates), their visibility and a lookup of the editor's
// nodes. The view measures, these functions decide, the editor shows the result.
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/viewmodels/hub/member/hub_browser_drag_machine.hpp"
#include "engine/core/guid.hpp"

namespace brevantix {

class HubNodeViewModel;

// A rectangle of the view; Contains includes every edge, with no tolerance.
struct DropRect {
    double X = 0;
    double Y = 0;
    double Width = 0;
    double Height = 0;
    bool Contains(double x, double y) const { return x >= X && x <= X + Width && y >= Y && y <= Y + Height; }
    bool operator==(const DropRect&) const = default;
};

// One visible row header, in viewport coordinates.
struct DropRow {
    HubNodeViewModel* Node = nullptr;
    double Top = 0;
    double Bottom = 0;
    bool operator==(const DropRow&) const = default;
};

// The measured tree: its viewport, the visible rows sorted by Top, the shown scroll bars of the tree's own scroller.
struct DropLayout {
    DropRect Viewport;
    std::vector<DropRow> Rows;
    std::vector<DropRect> ScrollBars;
    bool operator==(const DropLayout&) const = default;
};

// The empty project's tree card: its layout and the heights of its first three rows (root strip, preview banner,
// tree area).
struct DropEmptyArea {
    DropRect Card;
    std::vector<double> RowHeights;
};

// The parts the hit test looks at, in the view's coordinates.
struct DropSiteInput {
    double X = 0;
    double Y = 0;
    std::optional<DropRect> RootStrip;  // none when missing or not shown
    bool HasEditor = false;
    bool HasNodes = false;
    std::optional<DropEmptyArea> EmptyArea;  // none when the tree card's layout is missing
    // The measured tree, asked for only when needed (once per layout: the view caches it); null: no layout.
    std::function<const DropLayout*()> Layout;
};

struct DropSite {
    enum class Kind { Root, Folder, Refused };
    Kind Where = Kind::Refused;
    HubNodeViewModel* Folder = nullptr;
    QString Reason;
    bool operator==(const DropSite&) const = default;

    static DropSite Root() { return DropSite{Kind::Root, nullptr, {}}; }
    static DropSite Into(HubNodeViewModel* folder) { return DropSite{Kind::Folder, folder, {}}; }
    static DropSite Refused(QString reason) { return DropSite{Kind::Refused, nullptr, std::move(reason)}; }
};

namespace hub_drop_texts {
inline const QString kDropOntoFolder = QStringLiteral("Drop onto a folder or the project root above.");
inline const QString kStillLoading = QStringLiteral("Folder contents are still loading.");
inline const QString kFolderUnavailable = QStringLiteral("This folder is unavailable.");
inline const QString kItemGone = QStringLiteral("That item is no longer available.");
inline const QString kOnlyStoredItems = QStringLiteral("Only linked items and virtual folders can be moved.");
inline const QString kIntoItself = QStringLiteral("Cannot move a folder into itself or its subfolders.");
inline const QString kAlreadyHere = QStringLiteral("Already in this folder.");
inline const QString kNoLocalItems = QStringLiteral("The dropped items could not be resolved to local files or folders.");
inline const QString kDroppedItems = QStringLiteral("Dropped items");
inline const QString kDragFailed = QStringLiteral("The drag could not be started. Try again.");
}  // namespace hub_drop_texts

DropSite HitTestDropSite(const DropSiteInput& input);

// What the drag carries. A "hub-node" entry counts only when the drag comes from this process.
struct DropDragData {
    bool HasHubNode = false;
    std::optional<Guid> HubNodeId;  // none when the entry is not a node id
    bool HasFiles = false;          // the drag carries URLs (the file manager's items)
};

struct DropEditorLookup {
    std::function<HubNodeViewModel*(const Guid&)> FindNode;
    std::function<bool(const HubNodeViewModel*)> CanAddInto;
};

struct DropResolution {
    HubNodeViewModel* TargetFolder = nullptr;  // none: the project root (or nothing, by the state)
    std::optional<QString> RejectionReason;
    HubBrowserDragState State = HubBrowserDragState::Idle;
    bool operator==(const DropResolution&) const = default;
};

enum class DropEffect { None, Copy, Move };
DropEffect Effect(HubBrowserDragState state);

// `editor` none: the view has no editor view model. `site` is asked for only when the drag carries something.
DropResolution ResolveDropTarget(const DropEditorLookup* editor, const DropDragData& data,
                                 const std::function<DropSite()>& site);

}  // namespace brevantix
