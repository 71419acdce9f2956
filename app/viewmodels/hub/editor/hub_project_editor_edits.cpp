// The editor's edits of the working tree: linking local files and folders, virtual folders, renames, moves,
// deletion from the project, opening locations and expanding or collapsing the whole tree.
#include <spdlog/spdlog.h>

#include <QStringList>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/utils/file_utils.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/local_paths.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_vfs_projection.hpp"

namespace brevantix {

namespace {

// Reason attached to each dropped item that has no local path; AddStorageItemsAsync quotes the
// item in front of it.
constexpr const char* kNotLocal = "Only local files and folders can be linked to the Hub.";
// Shown by DeleteSelection when the selection holds a live row. Such rows come from a folder
// listing and have no stored node to remove.
constexpr const char* kManagedOnDisk =
    "Items inside a linked folder are managed on disk. Remove them in your file manager.";

// The last segment of a path, without trailing separators.
std::string LastSegment(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // Trailing slashes are gone by now, otherwise rfind would hit the last one and "/data/raw/"
    // would give an empty name instead of "raw". A path without a slash is returned whole, and a
    // lone "/" gives an empty string.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds one line of a failure list, for example 'a.txt': The file or folder no longer exists.
QString Quoted(const QString& item, const QString& reason) {
    return QLatin1Char('\'') + item + QStringLiteral("': ") + reason;
}

// Reads the row out of a command parameter. A missing parameter or an object of another type gives
// null, which the rename and open methods accept and ignore.
HubNodeViewModel* EditedRowOf(const QVariant& value) {
    return qobject_cast<HubNodeViewModel*>(value.value<QObject*>());
}

}  // namespace

// --- Where items may go

bool HubProjectEditorViewModel::CanAddInto(const HubNodeViewModel* row) const {
    // Placeholders and files can't hold items. A folder that passes is still refused when it, or a
    // linked folder above it, has unavailable storage, so the loop climbs through the parents.
    if (!row || row->IsPlaceholder() || !row->IsFolder()) return false;
    const HubNodeViewModel* current = row;
    while (current) {
        // Purely virtual folders have nothing on disk, so their storage state is not consulted and
        // the walk goes on past them.
        const bool linked = current->IsRealFolder() || current->Kind() == HubNodeKind::File;
        if (linked && current->Storage() == HubNodeViewModel::StorageState::Unavailable) return false;
        if (!current->ParentFolderId()) break;
        // A parent without a row makes current null, which ends the loop as if the top had been
        // reached.
        current = FindNode(*current->ParentFolderId());
    }
    return true;
}

// A location without a node id is the project root and is accepted at once. Anything else needs an
// existing row that CanAddInto accepts, so an id that matches no row counts as unavailable.
bool HubProjectEditorViewModel::DestinationAvailable(const HubFolderLocation& location) const {
    if (!location.NodeId) return true;
    // A folder inside a linked folder has no stored node. Its row is found by the id derived from
    // the mount's id and the relative path.
    const Guid id = location.RelativePath.empty() ? *location.NodeId
                                                  : HubVfsProjection::LiveId(*location.NodeId, location.RelativePath);
    const HubNodeViewModel* row = FindNode(id);
    return row != nullptr && CanAddInto(row);
}

// Turns an optional folder id into a location. Null gives the root. An id that is unknown or
// belongs to a file is passed on unchanged rather than replaced by the root, so that
// DestinationAvailable refuses it and nothing lands in the wrong place.
HubFolderLocation HubProjectEditorViewModel::ResolveParent(std::optional<Guid> folderId) const {
    if (folderId) {
        if (const HubNodeViewModel* row = FindNode(*folderId); row && row->IsFolder()) return row->FolderLocation();
    }
    return HubFolderLocation(folderId, std::string());
}

// Picks the folder that new items go to from the selection: a selected folder itself, the parent
// folder of a selected file, and the root when nothing usable is selected.
HubFolderLocation HubProjectEditorViewModel::TargetParent() const {
    const HubNodeViewModel* row = SelectedNode();
    if (!row || row->IsPlaceholder()) return HubFolderLocation::Root();
    if (row->IsFolder()) return row->FolderLocation();
    if (row->ParentFolderId()) {
        if (const HubNodeViewModel* parent = FindNode(*row->ParentFolderId()); parent && parent->IsFolder()) {
            return parent->FolderLocation();
        }
    }
    return HubFolderLocation::Root();
}

// Returns a validated name that doesn't clash with what the location already shows. The names in
// use come from the stored nodes there, merged with the overrides and the cached disk listing, so
// a new item also avoids files that exist only on disk. Callers that rename or move pass the
// node's own id as excludedNodeId; without it a node would collide with itself and could not keep
// its name.
std::string HubProjectEditorViewModel::AvailableProjectName(std::optional<std::string_view> name, bool isFolder,
                                                            const HubFolderLocation& location,
                                                            std::optional<Guid> excludedNodeId) const {
    const std::string valid = HubVirtualTree::ValidateName(name);
    std::vector<const HubVirtualNode*> children;
    // The pointers refer to the tree's own nodes, so the tree must not change before MergeChildren
    // has used them.
    for (const HubVirtualNode& node : m_tree.Nodes()) {
        if ((!excludedNodeId || node.NodeId != *excludedNodeId) && node.ParentLocation() == location) {
            children.push_back(&node);
        }
    }
    std::vector<std::string> taken;
    for (HubVfsChild& entry :
         HubVfsProjection::MergeChildren(children, m_tree.Overrides(), location, CachedListing(location))) {
        taken.push_back(std::move(entry.Name));
    }
    return HubVfsProjection::UniqueName(valid, isFolder, taken);
}

// Clears the validation message as well as setting the dirty flag. A method that wants to show a
// message after an edit has to set it after this call.
void HubProjectEditorViewModel::MarkEdited() {
    SetIsDirty(true);
    SetValidationMessage(QString());
}

// --- Linking

boost::asio::awaitable<void> HubProjectEditorViewModel::AddFiles() {
    // The token is taken before the first await and tested after each one, because the editor can
    // be disposed while a picker is open.
    const CancellationToken token = m_dispose.Token();
    try {
        // Thrown inside the try so that it ends in ReportImportFailure, which shows the text of
        // this exception type as it stands.
        if (m_env.Dialogs == nullptr) throw InvalidOperationException("The file picker is unavailable.");
        const std::optional<std::string> start = co_await FileUtils::GetPickerStartLocationAsync(std::string(), m_profile);
        if (token.IsCancellationRequested()) co_return;
        // The last argument selects what is picked: false for files here, true for folders in
        // AddFolders. An absent start location becomes an empty string.
        std::vector<std::string> paths =
            co_await m_env.Dialogs->PickPathsAsync("Add files to the project", start.value_or(std::string()), false);
        if (token.IsCancellationRequested()) co_return;
        // No folder id together with useSelection set to true makes the selection decide the
        // destination.
        co_await AddLocalPathsCoreAsync(std::move(paths), std::nullopt, true, {});
    } catch (const OperationCanceledException&) {
        // Cancellation is not a failure, so it ends without a message.
        co_return;
    } catch (...) {
        if (token.IsCancellationRequested()) co_return;
        ReportImportFailure(QStringLiteral("Selected files"), std::current_exception());
    }
}

// Follows the same steps as AddFiles with the picker in folder mode. Whether a path is stored as a
// folder or a file is decided later from what the disk reports, not from the picker used.
boost::asio::awaitable<void> HubProjectEditorViewModel::AddFolders() {
    const CancellationToken token = m_dispose.Token();
    try {
        if (m_env.Dialogs == nullptr) throw InvalidOperationException("The folder picker is unavailable.");
        const std::optional<std::string> start = co_await FileUtils::GetPickerStartLocationAsync(std::string(), m_profile);
        if (token.IsCancellationRequested()) co_return;
        std::vector<std::string> paths = co_await m_env.Dialogs->PickPathsAsync("Add folders and their contents",
                                                                               start.value_or(std::string()), true);
        if (token.IsCancellationRequested()) co_return;
        co_await AddLocalPathsCoreAsync(std::move(paths), std::nullopt, true, {});
    } catch (const OperationCanceledException&) {
        co_return;
    } catch (...) {
        if (token.IsCancellationRequested()) co_return;
        ReportImportFailure(QStringLiteral("Selected folders"), std::current_exception());
    }
}

// Splits dropped URLs into local paths and refused items. The refused ones travel along as
// finished failure lines, so a mixed drop ends in a single report instead of two messages that
// overwrite each other.
boost::asio::awaitable<void> HubProjectEditorViewModel::AddStorageItemsAsync(QList<QUrl> items,
                                                                             std::optional<Guid> parentFolderId,
                                                                             bool useSelection) {
    LocalPathExtraction extracted = ExtractLocalPaths(items);
    std::vector<QString> lines;
    for (const QString& refused : extracted.Refused) lines.push_back(Quoted(refused, QString::fromUtf8(kNotLocal)));
    co_await AddLocalPathsCoreAsync(std::move(extracted.Paths), parentFolderId, useSelection, std::move(lines));
}

// Shared end of the pickers and of drag and drop. Each path is read from disk and added on its
// own, so one failure doesn't stop the rest; rows, selection and the report are updated once after
// the loop.
boost::asio::awaitable<void> HubProjectEditorViewModel::AddLocalPathsCoreAsync(std::vector<std::string> paths,
                                                                               std::optional<Guid> parentFolderId,
                                                                               bool useSelection,
                                                                               std::vector<QString> failureLines) {
    // A drop with nothing but refused items has no paths yet must still be reported, so both lists
    // have to be empty to leave early.
    if (paths.empty() && failureLines.empty()) co_return;
    // An explicit folder id wins over the selection. With no id, useSelection chooses between the
    // selection and the root. The location is fixed before the first await, so selecting another
    // row while files are being read doesn't split the batch.
    const HubFolderLocation location =
        parentFolderId || !useSelection ? ResolveParent(parentFolderId) : TargetParent();
    // Checked before anything is read, so an unavailable destination adds nothing and gives one
    // line for the whole batch.
    if (!DestinationAvailable(location)) {
        ReportImportFailures({QStringLiteral("The destination folder is unavailable. Restore it or choose another folder.")},
                             0);
        co_return;
    }
    const CancellationToken token = m_dispose.Token();
    int added = 0;
    std::optional<Guid> lastAdded;
    for (const std::string& path : paths) {
        const QString shown = QString::fromStdString(path);
        // The exception is kept and described after the catch block, once the token has shown that
        // the editor may still be touched.
        std::exception_ptr failure;
        try {
            const std::optional<HubStorageEntry> entry = co_await ReadStoragePathAsync(path);
            // Disposed while reading: nothing more is touched.
            if (token.IsCancellationRequested()) co_return;
            if (!entry) {
                failureLines.push_back(Quoted(shown, QStringLiteral("The file or folder no longer exists.")));
                continue;
            }
            // Asked for each path, since a drop can mix files and folders.
            if (entry->IsDirectory) {
                // The name is worked out after the previous item went into the tree. Two sources
                // both ending in "a.txt" therefore get different names within one batch.
                const std::string name = AvailableProjectName(LastSegment(path), true, location, std::nullopt);
                // The path given here is what ties the folder to the disk; NewVirtualFolder passes
                // none.
                lastAdded = m_tree.AddFolder(name, path, location.NodeId, std::nullopt, location.RelativePath).NodeId;
            } else {
                const std::string name = AvailableProjectName(LastSegment(path), false, location, std::nullopt);
                lastAdded = m_tree
                                .AddFile(name, path, location.NodeId, entry->Length, entry->LastWriteTimeUtc,
                                         std::nullopt, location.RelativePath)
                                .NodeId;
            }
            ++added;
        } catch (...) {
            failure = std::current_exception();
        }
        // Also covers an exception that was raised because of the disposal itself: it is neither
        // logged nor shown.
        if (token.IsCancellationRequested()) co_return;
        if (failure) {
            const QString line = DescribeImportFailure(shown, failure);
            spdlog::error("[HubEditor] Failed to add {}. {}", path, line.toStdString());
            failureLines.push_back(line);
        }
    }
    // One rebuild serves the whole batch, and items added before a later failure stay in the
    // project.
    if (added > 0) {
        MarkEdited();
        RebuildNodes();
    }
    // Needs the rebuilt rows, as the new node has none before. Of several added items the last one
    // is selected, with its ancestors expanded so that it can be seen.
    if (lastAdded) {
        if (HubNodeViewModel* row = FindNode(*lastAdded)) {
            ExpandAncestors(row->ParentFolderId());
            SelectSingle(row);
            SelectionFocusRequested.Raise();
        }
    }
    // Must follow MarkEdited, which would clear the text. Three paths with one missing give "2
    // added, 1 could not be added." and the line for the missing one.
    if (!failureLines.empty()) ReportImportFailures(failureLines, added);
}

// --- Failure texts

QString HubProjectEditorViewModel::DescribeImportFailure(const QString& item, std::exception_ptr error) {
    // Stays in place for a null pointer and for exception types not listed below.
    QString reason = QStringLiteral("The item could not be added. Try again.");
    if (error) {
        // Rethrowing is the way to learn the type behind an exception_ptr. The first matching
        // handler wins, so the specific file errors stand before the general IOException. Only the
        // validation and invalid operation errors show their own text; the others get fixed
        // wording.
        try {
            std::rethrow_exception(error);
        } catch (const HubValidationException& e) {
            reason = QString::fromUtf8(e.what());
        } catch (const FileNotFoundException&) {
            reason = QStringLiteral("The file or folder no longer exists.");
        } catch (const DirectoryNotFoundException&) {
            reason = QStringLiteral("The file or folder no longer exists.");
        } catch (const UnauthorizedAccessException&) {
            reason = QStringLiteral("Access was denied. Check the file or folder permissions.");
        } catch (const TimeoutException&) {
            reason = QStringLiteral(
                "The storage did not respond in time. Check the drive or network connection and try again.");
        } catch (const IOException&) {
            reason = QStringLiteral(
                "The file or folder could not be read. Check that the storage is connected and accessible.");
        } catch (const InvalidOperationException& e) {
            reason = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    return Quoted(item, reason);
}

// Replaces the validation message with a count line followed by one line per failure. The failed
// count is the number of lines, so each line has to stand for one item.
void HubProjectEditorViewModel::ReportImportFailures(const std::vector<QString>& lines, int addedCount) {
    QStringList all;
    for (const QString& line : lines) all.push_back(line);
    SetValidationMessage(QString::number(addedCount) + QStringLiteral(" added, ") +
                         QString::number(lines.size()) + QStringLiteral(" could not be added.\n") +
                         all.join(QLatin1Char('\n')));
}

// For failures outside the loop over paths, such as a picker that could not open. The item is then
// a general label like "Selected files", and the added count is zero.
void HubProjectEditorViewModel::ReportImportFailure(const QString& item, std::exception_ptr error) {
    const QString line = DescribeImportFailure(item, error);
    spdlog::warn("[HubEditor] Could not import {}. {}", item.toStdString(), line.toStdString());
    ReportImportFailures({line}, 0);
}

// --- Virtual folders and renames

void HubProjectEditorViewModel::NewVirtualFolder() {
    try {
        const HubFolderLocation location = TargetParent();
        // Thrown rather than returned so that the handler at the end shows it like any other
        // refused edit.
        if (!DestinationAvailable(location)) throw HubValidationException("The destination folder is unavailable.");
        std::string base = "New Folder";
        int counter = 2;
        Guid id;
        // Retries when validation refuses a name. The first refusal moves on to "New Folder 2" and
        // raises the counter to 3. The refusal of "New Folder 99" raises it to 101, and the
        // exception then goes to the outer handler, so the loop makes at most 99 attempts.
        for (;;) {
            try {
                id = m_tree
                         .AddFolder(AvailableProjectName(base, true, location, std::nullopt), std::nullopt,
                                    location.NodeId, std::nullopt, location.RelativePath)
                         .NodeId;
                break;
            } catch (const HubValidationException&) {
                base = "New Folder " + std::to_string(counter++);
                if (counter > 100) throw;
            }
        }
        // The folder is in the tree but has no row yet; the search below works on the rebuilt
        // rows.
        MarkEdited();
        RebuildNodes();
        HubNodeViewModel* row = nullptr;
        for (HubNodeViewModel* candidate : CollectNodes(*m_rootNodes)) {
            if (!candidate->IsPlaceholder() && candidate->NodeId() == id) {
                row = candidate;
                break;
            }
        }
        // The folder stays in the project even when no row shows it; only the rename step is left
        // out.
        if (!row) return;
        // Opens the ancestors before the rename starts, as the edit box has to be visible to take
        // the focus.
        SetSelectedNode(row);
        ExpandAncestors(row->ParentFolderId());
        row->SetIsExpanded(true);
        row->SetIsEditing(true);
        SetIsRenaming(true);
        RenameFocusRequested.Raise();
    } catch (const HubValidationException& e) {
        SetValidationMessage(QString::fromUtf8(e.what()));
    }
}

// Sets two flags that belong together: the row's own and the editor's. CommitRename and
// CancelRename clear both, and MoveRowInPlace gives way to a rebuild while the editor's flag is
// set. The focus request comes last, when the row is already in edit mode.
void HubProjectEditorViewModel::BeginRename(HubNodeViewModel* row) {
    if (!row || row->IsPlaceholder()) return;
    row->SetIsEditing(true);
    SetIsRenaming(true);
    SetSelectedNode(row);
    RenameFocusRequested.Raise();
}

// The typed text is read from the row's name. A row that isn't being edited is ignored, so a
// second commit of the same rename does nothing.
void HubProjectEditorViewModel::CommitRename(HubNodeViewModel* row) {
    if (!row || !row->IsEditing()) return;
    try {
        if (row->IsLiveChild()) {
            // A live item keeps its name on disk; only its display name is stored.
            if (!row->LiveMountNodeId()) return;
            const std::string name = HubVirtualTree::ValidateName(row->Name().toStdString());
            // The display name is stored as an override under the mount's id and the relative
            // path, because a live row has no node that could be renamed. The row takes the name
            // directly and no rebuild is needed.
            m_tree.SetVirtualName(*row->LiveMountNodeId(), row->LiveRelativePath().toStdString(), name);
            row->SetName(QString::fromStdString(name));
            row->SetIsEditing(false);
            SetIsRenaming(false);
            MarkEdited();
            return;
        }
        const HubVirtualNode* node = nullptr;
        for (const HubVirtualNode& candidate : m_tree.Nodes()) {
            if (candidate.NodeId == row->NodeId()) node = &candidate;
        }
        if (!node) throw HubValidationException("Virtual node " + row->NodeId().ToString() + " was not found.");
        // The node's own id is excluded, so committing an unchanged name keeps it. If another item
        // in the folder has the typed name, the result differs from the text that was entered.
        const std::string name =
            AvailableProjectName(row->Name().toStdString(), row->IsFolder(), node->ParentLocation(), row->NodeId());
        m_tree.Rename(row->NodeId(), name);
        row->SetIsEditing(false);
        SetIsRenaming(false);
        MarkEdited();
        // The rebuild shows the name that was stored, which may not be the one typed.
        RebuildNodes();
    } catch (const HubValidationException& e) {
        // The edit flags are still set when the name is refused, so the box stays open with the
        // text and can be corrected or cancelled.
        SetValidationMessage(QString::fromUtf8(e.what()));
    }
}

// Puts back the name from before the edit. The row's name holds the typed text, so the old one has
// to be read from the tree or the source path.
void HubProjectEditorViewModel::CancelRename(HubNodeViewModel* row) {
    if (!row || !row->IsEditing()) return;
    QString name = row->Name();
    if (row->IsLiveChild() && row->LiveMountNodeId()) {
        const std::optional<HubMountOverride> found =
            m_tree.FindOverride(*row->LiveMountNodeId(), row->LiveRelativePath().toStdString());
        // A blank override counts as none, and the name on disk is used: a source path of
        // "/data/run1/a.csv" gives "a.csv".
        if (found && found->VirtualName && !QString::fromStdString(*found->VirtualName).trimmed().isEmpty()) {
            name = QString::fromStdString(*found->VirtualName);
        } else if (row->SourcePath() && !row->SourcePath()->trimmed().isEmpty()) {
            name = QString::fromStdString(LastSegment(row->SourcePath()->toStdString()));
        }
    } else if (!row->IsLiveChild()) {
        for (const HubVirtualNode& node : m_tree.Nodes()) {
            if (node.NodeId == row->NodeId()) name = QString::fromStdString(node.Name.value_or(std::string()));
        }
    }
    row->SetName(name);
    row->SetIsEditing(false);
    SetIsRenaming(false);
    // Removes the message that a refused commit may have left.
    SetValidationMessage(QString());
}

// --- Moves and deletion

void HubProjectEditorViewModel::MoveInto(Guid nodeId, std::optional<Guid> destinationFolderId) {
    try {
        // A null destination means the root. An unknown id yields a location without a row, which
        // the next check refuses.
        const HubFolderLocation destination = ResolveParent(destinationFolderId);
        if (!DestinationAvailable(destination)) throw HubValidationException("The destination folder is unavailable.");
        const HubVirtualNode* node = nullptr;
        for (const HubVirtualNode& candidate : m_tree.Nodes()) {
            if (candidate.NodeId == nodeId) node = &candidate;
        }
        if (!node) throw HubValidationException("Virtual node " + nodeId.ToString() + " was not found.");
        // Excludes the moved node itself, so dropping it into the folder it is already in doesn't
        // make its own name count as taken.
        const std::string name =
            AvailableProjectName(node->Name, node->Kind == HubNodeKind::Folder, destination, nodeId);
        // Copied before the move, because afterwards the node reports its new parent.
        const HubFolderLocation source = node->ParentLocation();
        m_tree.Move(nodeId, destination, name);
        MarkEdited();
        // The tree is already changed here. Only the rows are left to update, in place if possible
        // and otherwise by a full rebuild.
        if (!MoveRowInPlace(nodeId, source, destination)) RebuildNodes();
    } catch (const HubValidationException& e) {
        SetValidationMessage(QString::fromUtf8(e.what()));
        // A refused drag leaves the rows as the tree has them.
        RebuildNodes();
        return;
    }
    if (destinationFolderId) {
        if (HubNodeViewModel* destination = FindNode(*destinationFolderId)) destination->SetIsExpanded(true);
    }
    // The row is looked up again by id, since a rebuild may have replaced it.
    if (HubNodeViewModel* moved = FindNode(nodeId)) {
        ExpandAncestors(moved->ParentFolderId());
        SelectSingle(moved);
        SelectionFocusRequested.Raise();
    }
}

// Brings the rows in line with a move the tree has already made, without rebuilding them. All
// conditions are tested before the first row is touched, so a false result leaves the rows
// unchanged and the caller can rebuild. From the Take call on, the method has no way back and runs
// to the end.
bool HubProjectEditorViewModel::MoveRowInPlace(Guid nodeId, const HubFolderLocation& source,
                                               const HubFolderLocation& destination) {
    // A rebuild ends a rename; live rows take their paths from their listings.
    if (m_isRenaming || source == destination) return false;
    // Neither folder may lie inside a linked folder or have a disk listing of its own. The name
    // check below relies on this when it passes no listing to MergeChildren.
    for (const HubFolderLocation* location : {&source, &destination}) {
        if (!location->RelativePath.empty() || CachedListing(*location)) return false;
    }
    HubNodeViewModel* row = FindNode(nodeId);
    if (!row || row->IsLiveChild() || row->IsPlaceholder()) return false;
    // Null stands for the root here, while an id without a matching row is a failure; the next
    // condition tells the two apart.
    HubNodeViewModel* fromFolder = source.NodeId ? FindNode(*source.NodeId) : nullptr;
    HubNodeViewModel* toFolder = destination.NodeId ? FindNode(*destination.NodeId) : nullptr;
    if ((source.NodeId && (!fromFolder || fromFolder->IsLiveChild())) ||
        (destination.NodeId && (!toFolder || toFolder->IsLiveChild() || !toFolder->IsFolder()))) {
        return false;
    }
    HubNodeList* from = fromFolder ? fromFolder->ChildRows() : m_rootNodes;
    // Makes sure the row really sits in the source's list before it is taken out of it.
    if (!from || row->parent() != from) return false;
    // The moved row comes first and parents must stand before their children, because the path
    // loop further down builds each child's path from its parent's finished one.
    std::vector<HubNodeViewModel*> subtree{row};
    if (row->ChildRows()) {
        for (HubNodeViewModel* inside : CollectNodes(*row->ChildRows())) {
            if (inside->IsPlaceholder()) continue;
            if (inside->IsLiveChild() || (inside->IsRealFolder() && CachedListing(inside->FolderLocation()))) {
                return false;
            }
            subtree.push_back(inside);
        }
    }

    // The names both folders show after the move: the others' must stay as they are.
    std::vector<const HubVirtualNode*> fromNodes;
    std::vector<const HubVirtualNode*> toNodes;
    const HubVirtualNode* node = nullptr;
    // The tree already has the node in its new place, so it is counted among the destination's
    // nodes. Nodes with a relative parent path belong inside linked folders and are passed over.
    for (const HubVirtualNode& candidate : m_tree.Nodes()) {
        if (candidate.NodeId == nodeId) node = &candidate;
        if (candidate.ParentRelativePath && !candidate.ParentRelativePath->empty()) continue;
        if (candidate.ParentNodeId == source.NodeId) {
            fromNodes.push_back(&candidate);
        } else if (candidate.ParentNodeId == destination.NodeId) {
            toNodes.push_back(&candidate);
        }
    }
    if (!node) return false;
    std::optional<std::string> movedName;
    // Works out the names a folder would show now and compares them with its rows. If two items
    // clashed and one leaves, the other's shown name may change; such a difference in any sibling
    // means false, and a rebuild follows. The moved node is only noted, as its row still has the
    // old name.
    const auto keepsNames = [&](const std::vector<const HubVirtualNode*>& group, const HubFolderLocation& location) {
        for (const HubVfsChild& entry : HubVfsProjection::MergeChildren(group, m_tree.Overrides(), location, nullptr)) {
            if (!entry.Node) return false;
            if (entry.Node->NodeId == nodeId) {
                movedName = entry.Name;
                continue;
            }
            const HubNodeViewModel* sibling = FindNode(entry.Node->NodeId);
            if (!sibling || sibling->NameUtf8() != entry.Name) return false;
        }
        return true;
    };
    // The moved name must have been found as well, since the row is given that name below.
    if (!keepsNames(fromNodes, source) || !keepsNames(toNodes, destination) || !movedName) return false;

    // The row goes where the column order puts it; every other row stays where it is.
    from->Take(from->indexOf(row));
    row->RefreshFrom(*node);
    row->SetParentFolderId(destination.NodeId);
    // Set after RefreshFrom, so the name that came out of the merge is the one that stays.
    row->SetName(QString::fromStdString(*movedName));
    HubNodeList& to = toFolder ? toFolder->Children() : *m_rootNodes;
    // The position is found by sorting a copy of the destination's rows with the moved one added.
    // If the folder holds b and d and the order is by name, moving c gives b, c, d, so it is
    // inserted at index 1. This relies on the existing rows already being in SortRows order.
    std::vector<HubNodeViewModel*> order;
    order.reserve(static_cast<std::size_t>(to.count()) + 1);
    for (int i = 0; i < to.count(); ++i) order.push_back(to.At(i));
    order.push_back(row);
    SortRows(order);
    to.Insert(static_cast<int>(std::find(order.begin(), order.end(), row) - order.begin()), row);

    // The root has no path of its own, so a row there shows just its name; inside "Data" the same
    // row shows "Data/a.txt".
    const QString base = toFolder ? toFolder->VirtualPathDisplay() : QString();
    row->SetVirtualPathDisplay(base.isEmpty() ? row->Name() : base + QLatin1Char('/') + row->Name());
    // Each pass writes the paths of the direct children, and their own passes carry the change
    // further down.
    for (HubNodeViewModel* inside : subtree) {
        if (inside->IsEditing()) inside->SetIsEditing(false);
        const HubNodeList* children = inside->ChildRows();
        for (int i = 0; children && i < children->count(); ++i) {
            HubNodeViewModel* child = children->At(i);
            if (!child->IsPlaceholder()) {
                child->SetVirtualPathDisplay(inside->VirtualPathDisplay() + QLatin1Char('/') + child->Name());
            }
        }
    }

    // Rules reach the subtree through its new ancestors; the folders it left and joined are checked again.
    std::vector<HubNodeViewModel*> badged = subtree;
    for (HubNodeViewModel* folder : {fromFolder, toFolder}) {
        // Climbs from each of the two folders to the root. Ancestors they share are listed twice.
        for (HubNodeViewModel* up = folder; up; up = up->ParentFolderId() ? FindNode(*up->ParentFolderId()) : nullptr) {
            badged.push_back(up);
        }
    }
    // No rebuild runs on this path, so badges, preview, transfer activity, the empty state and
    // highlights are renewed here, after the row has its new parent and path.
    m_access->ApplyAclBadgesTo(badged);
    m_access->ApplyPreview();
    m_access->ApplyTransferActivity();
    SetHasNodes(m_rootNodes->count() > 0);
    m_access->NotifyUploadState();
    RecomputeHighlights();
    return true;
}

// Removes the selected items from the project after a confirmation. Only the tree is edited;
// nothing on disk is touched.
boost::asio::awaitable<void> HubProjectEditorViewModel::DeleteSelection() {
    std::vector<HubNodeViewModel*> items;
    // With the root selected the top-level rows are enough, because removing a node takes its
    // nested items along.
    if (m_isRootSelected) {
        for (int i = 0; i < m_rootNodes->count(); ++i) {
            if (!m_rootNodes->At(i)->IsPlaceholder()) items.push_back(m_rootNodes->At(i));
        }
    } else {
        for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
            if (!row->IsPlaceholder() && m_selectedIds.contains(row->NodeId())) items.push_back(row);
        }
    }
    if (items.empty()) co_return;
    // A single live row refuses the whole deletion, before the dialog appears, so that a mixed
    // selection is not half removed.
    for (const HubNodeViewModel* row : items) {
        if (row->IsLiveChild()) {
            SetValidationMessage(QString::fromUtf8(kManagedOnDisk));
            co_return;
        }
    }
    QString message;
    if (m_isRootSelected) {
        message = QStringLiteral("Delete everything in this project? Files on disk are not affected.");
    } else if (items.size() == 1) {
        message = QStringLiteral("Remove '") + items.front()->Name() +
                  QStringLiteral("' and its nested project items? Files on disk are not affected.");
    } else {
        message = QStringLiteral("Remove ") + QString::number(items.size()) +
                  QStringLiteral(" selected items and their nested project items? Files on disk are not affected.");
    }
    // The rows may go while the dialog is open: only their ids are kept.
    std::vector<Guid> ids;
    for (const HubNodeViewModel* row : items) ids.push_back(row->NodeId());
    // Without a dialog there can be no confirmation, and nothing is deleted.
    if (m_env.Dialogs == nullptr) co_return;
    const CancellationToken token = m_dispose.Token();
    const bool confirmed =
        co_await m_env.Dialogs->ConfirmAsync("Delete selected items", message.toStdString(), MessageBoxIcon::Warning);
    if (token.IsCancellationRequested() || !confirmed) co_return;
    for (const Guid& id : ids) {
        try {
            m_tree.Remove(id);
        } catch (const HubValidationException&) {
            // Removed already with a selected ancestor.
        }
    }
    // The selection is emptied before the rebuild, as its ids point to removed nodes.
    ApplySelection({}, nullptr);
    MarkEdited();
    RebuildNodes();
    m_access->NotifyUploadState();
}

// --- Locations and the whole tree

void HubProjectEditorViewModel::ShowNotice(const QString& title, const QString& message, int seconds) {
    // Without a toast handler the text goes to the validation message, and the title and duration
    // are dropped.
    if (m_env.ShowToast) {
        m_env.ShowToast(title, message, 0, seconds);
    } else {
        SetValidationMessage(message);
    }
}

// Shows the item in the system's file manager and, if that fails, checks whether it still exists
// on disk. The row is held by QPointer, which turns null if the row is destroyed during an await;
// the path and kind are copied beforehand for the same reason.
boost::asio::awaitable<void> HubProjectEditorViewModel::OpenLocation(QPointer<HubNodeViewModel> row) {
    // Purely virtual items have no source path, so there is nothing to open.
    if (!row || row->SourcePathDisplay().trimmed().isEmpty() || !row->SourcePath() ||
        row->SourcePath()->trimmed().isEmpty()) {
        co_return;
    }
    const CancellationToken token = m_dispose.Token();
    const std::string path = row->SourcePath()->toStdString();
    const bool isFolder = row->IsFolder();
    // The callback may outlive the editor, so it holds a guarded pointer and the token instead of
    // a bare this.
    QPointer<HubProjectEditorViewModel> self(this);
    std::function<void(const std::string&)> message = [self, token](const std::string& text) {
        if (self && !token.IsCancellationRequested()) {
            self->ShowNotice(QStringLiteral("Not supported"), QString::fromStdString(text), 5);
        }
    };
    // Named awaitables: GCC destroys a function object passed in a co_await expression twice.
    boost::asio::awaitable<ExternalFileOpenResult> opening =
        StaticUtils::OpenInExplorerAsync(path, std::move(message), m_profile);
    const ExternalFileOpenResult result = co_await std::move(opening);
    // Only a failed opening leads to the disk check; the other results end here.
    if (token.IsCancellationRequested() || !row || result != ExternalFileOpenResult::Failed) co_return;
    // The check can block on slow storage and is run through the blocking pool. With an error_code
    // these calls return false instead of throwing, so an unreadable path counts as missing, and
    // so does a folder whose path now leads to a file.
    boost::asio::awaitable<bool> checking = RunBlocking([path, isFolder] {
        std::error_code error;
        return isFolder ? std::filesystem::is_directory(path, error) : std::filesystem::is_regular_file(path, error);
    });
    const bool exists = co_await std::move(checking);
    if (token.IsCancellationRequested() || !row || exists) co_return;
    ReconcileMissingNode(row);
    SetValidationMessage(QLatin1Char('\'') + row->Name() +
                         QStringLiteral("' no longer exists on disk. The project was refreshed."));
}

// Updates the rows after an item was found missing. A live row is dealt with by listing its parent
// folder again, while a stored node stays in the project and is marked through its storage state.
void HubProjectEditorViewModel::ReconcileMissingNode(HubNodeViewModel* row) {
    if (!row) return;
    if (row->IsLiveChild()) {
        if (row->ParentFolderId()) {
            if (HubNodeViewModel* parent = FindNode(*row->ParentFolderId())) {
                // The listing runs as a task of its own, kept on the parent row, so this method
                // returns before the rows are refreshed.
                parent->StorageTask = SpawnTask(m_env.Ui, StartIfAlive(this, LoadChildrenAsync(parent, true)),
                                                "list linked folder");
            }
        }
        return;
    }
    row->FireStorage(HubNodeViewModel::StorageTrigger::Failed);
    // The rows below a missing linked folder no longer match anything on disk. The index is
    // rebuilt right after clearing them so that FindNode doesn't return removed rows.
    if (row->IsStoredMount()) {
        row->Children().Clear();
        RebuildIndex();
    }
    m_access->NotifyUploadState();
}

// Lets waiting events run. Posting to the executor queues the continuation and never resumes it
// inline, so work queued earlier gets its turn.
boost::asio::awaitable<void> HubProjectEditorViewModel::YieldToUiAsync() {
    if (m_env.YieldToUi) {
        co_await m_env.YieldToUi();
    } else {
        co_await boost::asio::post(m_env.Ui, boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> HubProjectEditorViewModel::SetAllExpandedAsync(bool expanded) {
    // Only folders expand.
    std::vector<QPointer<HubNodeViewModel>> rows;
    // The rows are collected up front and held by QPointer, because events handled during a yield
    // can destroy some of them.
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (row->IsFolder()) rows.emplace_back(row);
    }
    const CancellationToken token = m_dispose.Token();
    SetProcessingMessage(expanded ? QStringLiteral("Expanding all folders...")
                                  : QStringLiteral("Collapsing all folders..."));
    std::exception_ptr failure;
    {
        // The flat rows follow once, at the end, instead of once per folder.
        const HubTreeRowsBatch<HubNodeViewModel> batch(m_treeRows);
        try {
            // The event loop runs again after every 64 folders.
            std::size_t folders = 0;
            for (const QPointer<HubNodeViewModel>& row : rows) {
                if (!row || !row->IsFolder()) continue;
                row->SetIsExpanded(expanded);
                // With 200 folders it yields after 64, 128 and 192 of them.
                if (++folders % 64 == 0) {
                    co_await YieldToUiAsync();
                    // Leaving here still ends the batch through its destructor, but the processing
                    // message of the disposed editor is left alone.
                    if (token.IsCancellationRequested()) co_return;
                }
            }
        } catch (...) {
            // Held back so that the processing message is cleared before the error goes on to the
            // caller.
            failure = std::current_exception();
        }
    }
    if (token.IsCancellationRequested()) co_return;
    SetProcessingMessage(QString());
    if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> HubProjectEditorViewModel::ExpandAll() {
    co_await SetAllExpandedAsync(true);
}

boost::asio::awaitable<void> HubProjectEditorViewModel::CollapseAll() {
    co_await SetAllExpandedAsync(false);
}

// --- Commands

CommandBase* HubProjectEditorViewModel::AddFilesCommand() {
    // Methods that await are wrapped in an AsyncCommand with the UI executor and a short
    // description; methods that finish at once use a RelayCommand.
    return LazyCommand(m_addFilesCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return AddFiles(); }, {}, "add files to the project", this);
    });
}

CommandBase* HubProjectEditorViewModel::AddFoldersCommand() {
    return LazyCommand(m_addFoldersCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return AddFolders(); }, {}, "add folders to the project", this);
    });
}

CommandBase* HubProjectEditorViewModel::NewVirtualFolderCommand() {
    return LazyCommand(m_newVirtualFolderCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { NewVirtualFolder(); }, {}, this); });
}

CommandBase* HubProjectEditorViewModel::BeginRenameCommand() {
    return LazyCommand(m_beginRenameCommand, [this] {
        // The row to edit arrives as the command's parameter, not from the selection; a parameter
        // that isn't a row becomes null and BeginRename ignores it.
        return new RelayCommand([this](const QVariant& row) { BeginRename(EditedRowOf(row)); }, {}, this);
    });
}

CommandBase* HubProjectEditorViewModel::CommitRenameCommand() {
    return LazyCommand(m_commitRenameCommand, [this] {
        return new RelayCommand([this](const QVariant& row) { CommitRename(EditedRowOf(row)); }, {}, this);
    });
}

CommandBase* HubProjectEditorViewModel::CancelRenameCommand() {
    return LazyCommand(m_cancelRenameCommand, [this] {
        return new RelayCommand([this](const QVariant& row) { CancelRename(EditedRowOf(row)); }, {}, this);
    });
}

CommandBase* HubProjectEditorViewModel::DeleteSelectionCommand() {
    return LazyCommand(m_deleteSelectionCommand, [this] {
        // Asynchronous because DeleteSelection waits for the confirmation dialog.
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return DeleteSelection(); }, {}, "delete items from the project",
            this);
    });
}

CommandBase* HubProjectEditorViewModel::OpenLocationCommand() {
    return LazyCommand(m_openLocationCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant& row) { return OpenLocation(EditedRowOf(row)); }, {},
            "open an item's location", this);
    });
}

CommandBase* HubProjectEditorViewModel::ExpandAllCommand() {
    return LazyCommand(m_expandAllCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return ExpandAll(); }, {}, "expand all folders", this);
    });
}

CommandBase* HubProjectEditorViewModel::CollapseAllCommand() {
    return LazyCommand(m_collapseAllCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return CollapseAll(); }, {}, "collapse all folders", this);
    });
}

}  // namespace brevantix
