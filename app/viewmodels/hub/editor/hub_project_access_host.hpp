#pragma once
// IHubProjectAccessHost: what the project editor's access rules read from, and ask of, the editor: the project and
// the working copy of its tree, the rows and the selection the rules act on, the editor's edits and banner.
// Thread-safety: UI thread only.
#include <QString>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>

#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class HubVirtualTree;
class IDialogs;

class IHubProjectAccessHost {
public:
    using RowsById = boost::unordered_flat_map<Guid, HubNodeViewModel*, std::hash<Guid>>;

    virtual ~IHubProjectAccessHost() = default;

    // The project as edited (its id and mode) and the working copy of its tree.
    virtual const HubProject& Project() const = 0;
    virtual const HubVirtualTree& Tree() const = 0;
    // The mode changed: the project record follows before anyone hears of it.
    virtual void AccessModeChanged(HubAccessMode mode) = 0;

    // The rows of the tree, their index (every row but placeholders) and the flat rows the view shows.
    virtual HubNodeList& RootNodes() const = 0;
    virtual const RowsById& NodeIndex() const = 0;
    virtual HubNodeRows* TreeRows() const = 0;

    // The selection the permission rows and the simple upload rule act on.
    virtual bool IsRootSelected() const = 0;
    virtual HubNodeViewModel* SelectedNode() const = 0;
    virtual std::size_t SelectedCount() const = 0;
    virtual bool SelectedCanToggleUploads() const = 0;

    // An edit of the working copy: dirty, banner cleared.
    virtual void MarkEdited() = 0;
    virtual void SetValidationMessage(const QString& message) = 0;
    // Whether a folder accepts uploads may have changed.
    virtual void NotifyUploadState() = 0;
    // The application's prompts; none without a main window.
    virtual IDialogs* Dialogs() const = 0;
    // Cancelled when the editor is disposed.
    virtual CancellationToken DisposeToken() const = 0;
};

}  // namespace brevantix
