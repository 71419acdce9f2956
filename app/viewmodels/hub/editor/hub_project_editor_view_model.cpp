/*
 * Keeps a project editor's tree of rows in step with two sources: the stored virtual nodes in
 * m_tree and the disk listings of linked folders cached in m_listings. RebuildNodes makes or
 * reuses the stored rows through BuildChildren; ApplyFolderProjection then merges one listing into
 * a folder, and ApplyLiveChildren places the result. Rows are matched by id, so a row object, with
 * its expansion, outlives a rebuild. m_index maps ids to placed rows and has to be brought up to
 * date after the lists change. A row that loses its place is parked as a direct child of the
 * editor until it is placed again or deleted.
 */
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"

#include <algorithm>
#include <utility>

#include "app/viewmodels/hub/editor/hub_project_access_host.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/hub/hub_storage_retry_loop.hpp"
#include "engine/hub/hub_vfs_projection.hpp"

namespace brevantix {

// What the retry loop holds: the loop lives on the timer executor and reaches the editor only on the UI thread,
// through Editor, which Dispose clears there.
struct HubProjectEditorViewModel::Anchor : std::enable_shared_from_this<Anchor> {
    explicit Anchor(UiExecutor ui, HubProjectEditorViewModel* editor) : Ui(ui), Editor(editor) {}

    // On the UI thread.
    static boost::asio::awaitable<void> RetryAsync(std::shared_ptr<Anchor> self) {
        // The shared_ptr taken by value keeps the anchor alive for as long as the coroutine lasts.
        // The check runs when the body starts, so a retry queued before Dispose but started after
        // it ends here without touching the editor.
        if (self->Editor == nullptr) co_return;
        co_await self->Editor->RetryUnavailableStorageAsync();
    }

    const UiExecutor Ui;
    HubProjectEditorViewModel* Editor;  // UI thread only
};

// The editor as its access rules see it.
class HubProjectEditorViewModel::AccessHost final : public IHubProjectAccessHost {
public:
    explicit AccessHost(HubProjectEditorViewModel& editor) : m_editor(editor) {}

    const HubProject& Project() const override { return m_editor.m_project; }
    const HubVirtualTree& Tree() const override { return m_editor.m_tree; }
    // Stores the mode and announces the upload toggle. It counts no edit by itself; that is the
    // separate MarkEdited call.
    void AccessModeChanged(HubAccessMode mode) override {
        m_editor.m_project.AccessMode = mode;
        m_editor.Notify(&HubProjectEditorViewModel::selectedCanToggleUploadsChanged);
    }
    // Reads the pointer afresh on each call, because SetRootNodes can put another list in its
    // place. A caller that keeps this reference, or the pointer from TreeRows, across such a
    // change would hold an object that is about to go.
    HubNodeList& RootNodes() const override { return *m_editor.m_rootNodes; }
    const RowsById& NodeIndex() const override { return m_editor.m_index; }
    HubNodeRows* TreeRows() const override { return m_editor.m_treeRows; }
    bool IsRootSelected() const override { return m_editor.m_isRootSelected; }
    HubNodeViewModel* SelectedNode() const override { return m_editor.m_selectedNode.data(); }
    std::size_t SelectedCount() const override { return m_editor.m_selectedIds.size(); }
    bool SelectedCanToggleUploads() const override { return m_editor.SelectedCanToggleUploads(); }
    void MarkEdited() override { m_editor.MarkEdited(); }
    void SetValidationMessage(const QString& message) override { m_editor.SetValidationMessage(message); }
    void NotifyUploadState() override { m_editor.NotifyUploadState(); }
    IDialogs* Dialogs() const override { return m_editor.m_env.Dialogs; }
    CancellationToken DisposeToken() const override { return m_editor.m_dispose.Token(); }

private:
    // A plain reference: the editor owns this host through m_accessHost, so the host must not be
    // handed to anything that outlives the editor.
    HubProjectEditorViewModel& m_editor;
};

// A null reader falls back to the shared one, and an absent repository, options or profile to its
// default. The access view model takes a reference to *m_accessHost, so the host has to exist
// before it is built.
HubProjectEditorViewModel::HubProjectEditorViewModel(HubEditorEnvironment environment, HubProjectSnapshot snapshot,
                                                     std::optional<HubProjectRepository> repository,
                                                     HubStorageReader* reader, std::optional<HubStorageOptions> options,
                                                     std::optional<AppRuntime> profile, QObject* parent)
    : ViewModelBase(parent),
      m_env(std::move(environment)),
      m_reader(reader ? reader : &HubStorageReader::Shared()),
      m_options(options.value_or(HubStorageOptions{})),
      m_repository(repository ? std::move(*repository) : HubProjectRepository()),
      m_profile(profile ? std::move(*profile) : AppRuntime::Current()),
      m_project(snapshot.Project),
      m_expectedRevision(snapshot.Project.Revision),
      m_tree(snapshot.Project.ProjectId, snapshot.Nodes, snapshot.Overrides),
      m_rootNodes(new HubNodeList(this)),
      m_columns(new HubBrowserColumnsViewModel(this)),
      m_accessHost(std::make_unique<AccessHost>(*this)),
      m_access(std::make_unique<HubProjectAccessViewModel>(m_env.Ui, *m_accessHost, this)) {
    // Has to come before RebuildNodes, which goes through m_access to drop rules with missing
    // targets and to draw the badges.
    m_access->InitializeAcl(snapshot);
    // Both handlers capture this, so their handles are kept for Dispose to remove.
    m_sortHandler = m_columns->SortChanged.Add([this] { ApplyColumnSort(); });
    m_dragHandler = m_drag.Changed.Add([this] { OnDragChanged(); });
    SetProjectName(QString::fromStdString(m_project.Name.value_or(std::string())));
    // No folder has been listed at this point, so the first build shows the stored nodes alone.
    // The flattened rows are made after it, over a list that is already filled.
    RebuildNodes();
    m_treeRows = new HubNodeRows(*m_rootNodes, this);
    m_anchor = std::make_shared<Anchor>(m_env.Ui, this);
    // Started last, so that a retry reaching the editor through the anchor finds the tree, the
    // index and the access rules in place.
    m_retryLoop = HubStorageRetryLoop::Start<Anchor>(
        m_env.Timers, m_anchor, m_options.RetryInterval,
        [](Anchor& anchor, CancellationToken token) -> boost::asio::awaitable<void> {
            // This callback runs on the timer executor, where Editor must not be read. SpawnTask
            // moves the work to the UI executor, and shared_from_this gives the coroutine its own
            // hold on the anchor.
            const Task<void> run =
                SpawnTask(anchor.Ui, Anchor::RetryAsync(anchor.shared_from_this()), "retry unavailable linked storage");
            // Holds the callback open until the retry on the UI side has ended or the token ends
            // the wait.
            co_await run.WaitAsync(std::move(token));
        },
        m_env.Time);
}

// Dispose may have run before; its flag turns this second call into a no-op. The delete stands in
// the body because the QObject base destructor, which deletes the remaining children, runs only
// afterwards.
HubProjectEditorViewModel::~HubProjectEditorViewModel() {
    Dispose();
    // The rows follow the lists of rows, which go with this object's children.
    delete m_treeRows;
}

void HubProjectEditorViewModel::Dispose() {
    if (m_disposed) return;
    m_disposed = true;
    // Cancelled before anything is torn down, so that work holding this token sees the
    // cancellation first.
    m_dispose.Cancel();
    if (m_retryLoop) m_retryLoop->Dispose();
    // Stopping the loop does not take back a retry already handed to the UI executor. The null
    // pointer is what makes that one end, and it has to be written on the UI thread because it is
    // read there without a lock.
    if (m_anchor) m_anchor->Editor = nullptr;
    m_pathReads.clear();
    m_directoryReads.clear();
    m_columns->SortChanged.Remove(m_sortHandler);
    m_drag.Changed.Remove(m_dragHandler);
}

void HubProjectEditorViewModel::SetIsDirty(bool value) {
    // Counts each edit, also when the flag is already set: two edits in a row leave isDirty true
    // but raise both counters by two. A count remembered earlier can therefore show that more
    // edits came, which the flag alone cannot. Clearing the flag leaves the counters as they are.
    if (value) {
        ++m_edits;
        ++m_treeGeneration;
    }
    SetField(m_isDirty, value, &HubProjectEditorViewModel::isDirtyChanged,
             &HubProjectEditorViewModel::hasUnsavedChangesChanged, &HubProjectEditorViewModel::canSaveChanged);
}

void HubProjectEditorViewModel::SetIsRenaming(bool value) {
    SetField(m_isRenaming, value, &HubProjectEditorViewModel::isRenamingChanged,
             &HubProjectEditorViewModel::hasUnsavedChangesChanged, &HubProjectEditorViewModel::canSaveChanged);
}

void HubProjectEditorViewModel::SetIsSaving(bool value) {
    SetField(m_isSaving, value, &HubProjectEditorViewModel::isSavingChanged,
             &HubProjectEditorViewModel::canSaveChanged);
}

void HubProjectEditorViewModel::SetProcessingMessage(const QString& value) {
    SetField(m_processingMessage, value, &HubProjectEditorViewModel::processingMessageChanged);
}

void HubProjectEditorViewModel::SetHasMembers(bool value) {
    if (m_hasMembers == value) return;
    m_hasMembers = value;
    Notify(&HubProjectEditorViewModel::showNoMembersWarningChanged);
}

bool HubProjectEditorViewModel::HasUploadFolder() const {
    return m_access->HasUploadFolder();
}

QString HubProjectEditorViewModel::UploadStatusText() const {
    return HasUploadFolder() ? QStringLiteral("Members can upload into the folders you mark for uploads.")
                             : QStringLiteral("No folder is accepting uploads yet. Members cannot upload.");
}

// The upload state is computed by m_access and has no old value here to compare with, so all four
// properties are announced on each call, changed or not.
void HubProjectEditorViewModel::NotifyUploadState() {
    Notify(&HubProjectEditorViewModel::hasUploadFolderChanged);
    Notify(&HubProjectEditorViewModel::showNoUploadFolderWarningChanged);
    Notify(&HubProjectEditorViewModel::uploadStatusTextChanged);
    Notify(&HubProjectEditorViewModel::selectedCanToggleUploadsChanged);
}

void HubProjectEditorViewModel::SetValidationMessage(const QString& value) {
    SetField(m_validationMessage, value, &HubProjectEditorViewModel::validationMessageChanged);
}

void HubProjectEditorViewModel::SetHasNodes(bool value) {
    SetField(m_hasNodes, value, &HubProjectEditorViewModel::hasNodesChanged);
}

void HubProjectEditorViewModel::SetProjectName(const QString& value) {
    SetField(m_projectName, value, &HubProjectEditorViewModel::projectNameChanged);
}

void HubProjectEditorViewModel::SetRootNodes(HubNodeList* list) {
    // A null list and the list already in use are ignored, so m_rootNodes does not become null
    // through this call.
    if (!list || list == m_rootNodes) return;
    // The selection and the hover name rows of the list that goes.
    ClearSelection();
    SetHoveredNode(nullptr);
    HubNodeList* previous = m_rootNodes;
    // A list without an owner becomes the editor's; one that has an owner stays its owner's.
    if (!list->parent()) list->setParent(this);
    m_rootNodes = list;
    // New rows over the new list; the old rows follow the old list until both go.
    HubNodeRows* previousRows = m_treeRows;
    m_treeRows = new HubNodeRows(*m_rootNodes, this);
    // Views still point at the old rows until they have handled the signals below. deleteLater
    // keeps the object valid until control is back in the event loop.
    previousRows->deleteLater();
    if (previous->parent() == this) previous->deleteLater();
    // The index is rebuilt before the signals go out, so that a listener calling FindNode gets
    // rows of the new list and not of the old one.
    RebuildIndex();
    Notify(&HubProjectEditorViewModel::rootNodesChanged);
    Notify(&HubProjectEditorViewModel::treeRowsChanged);
    SetHasNodes(m_rootNodes->count() > 0);
}

void HubProjectEditorViewModel::setRootNodesModel(QObject* list) {
    // The cast gives null for a null pointer as well as for an object of another type, and
    // SetRootNodes ignores both.
    SetRootNodes(dynamic_cast<HubNodeList*>(list));
}

HubNodeViewModel* HubProjectEditorViewModel::FindNode(Guid id) const {
    const auto found = m_index.find(id);
    return found != m_index.end() ? found->second : nullptr;
}

// Null means the folder has not been listed, while an empty vector means it was listed and had no
// entries. The pointer leads into m_listings and ends with its entry, which BuildChildren erases
// when a folder's source changes.
const std::vector<HubStorageEntry>* HubProjectEditorViewModel::CachedListing(const HubFolderLocation& location) const {
    const auto found = m_listings.find(location);
    return found != m_listings.end() ? &found->second : nullptr;
}

CommandBase* HubProjectEditorViewModel::RefreshCommand() {
    return LazyCommand(m_refreshCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return Refresh(); }, {}, "refresh the project editor", this);
    });
}

// --- Rows

std::vector<HubNodeViewModel*> HubProjectEditorViewModel::CollectNodes(const HubNodeList& rows) {
    // Walks depth first with its own stack and puts each row before its children: A holding A1 and
    // A2, followed by B, gives A, A1, A2, B. Placeholders are included, so callers that work by id
    // have to skip them.
    std::vector<HubNodeViewModel*> out;
    std::vector<std::pair<const HubNodeList*, int>> stack{{&rows, 0}};
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next >= list->count()) {
            stack.pop_back();
            continue;
        }
        // next is raised before the push below, because emplace_back may move the stack's storage
        // and leave list and next dangling.
        HubNodeViewModel* row = list->At(next++);
        out.push_back(row);
        if (row->ChildCount() > 0) stack.emplace_back(row->ChildRows(), 0);
    }
    return out;
}

HubProjectEditorViewModel::ChildGroups HubProjectEditorViewModel::StoredChildrenByParent() const {
    // In stored order; the merge orders each group itself.
    ChildGroups groups;
    // The groups hold pointers into m_tree's nodes, so they must not be used after the tree
    // changes.
    for (const HubVirtualNode& node : m_tree.Nodes()) groups[node.ParentLocation()].push_back(&node);
    return groups;
}

HubNodeViewModel* HubProjectEditorViewModel::CreateRow(const HubVirtualNode& node, const HubVfsChild& entry,
                                                      QString name, QString path,
                                                      std::optional<Guid> parentFolderId, QObject* home) {
    auto* row = new HubNodeViewModel(node, std::move(name), entry.Name, std::move(path), parentFolderId, home);
    // Only a folder expands.
    if (row->IsFolder()) row->Expanded.Add([this](HubNodeViewModel* expanded) { OnNodeExpanded(expanded); });
    return row;
}

// Makes the list hold exactly these rows in this order without destroying a real row. For a list
// A, B, C and wanted rows C, A, D: B is parked under the editor, C moves to the front, A then
// matches, and D is inserted at 2. The rows must not contain duplicates.
void HubProjectEditorViewModel::SyncRows(HubNodeList& list, const std::vector<HubNodeViewModel*>& rows) {
    if (list.count() == 0) {
        // A new list: every row goes in at once.
        QList<HubNodeViewModel*> added;
        added.reserve(static_cast<qsizetype>(rows.size()));
        for (HubNodeViewModel* row : rows) {
            // A row made for this list has it as its parent already.
            auto* owner = qobject_cast<ObjectListModelBase*>(row->parent());
            // A row's parent tells which list holds it, so it is taken out there before it is
            // added here. A row parked under the editor has no list as its parent and is simply
            // added.
            if (owner && owner != &list) owner->TakeAt(owner->indexOf(row));
            added.append(row);
        }
        list.AppendRange(added);
        return;
    }
    const std::unordered_set<HubNodeViewModel*> wanted(rows.begin(), rows.end());
    // Runs backwards so that taking a row out does not shift the ones still to be visited.
    for (int i = list.count() - 1; i >= 0; --i) {
        HubNodeViewModel* row = list.At(i);
        if (wanted.contains(row)) continue;
        if (row->IsPlaceholder()) {
            list.RemoveAt(i);
        } else {
            // It may be placed elsewhere later in this pass; unplaced ones go at its end.
            list.Take(i)->setParent(this);
        }
    }
    for (int j = 0; j < static_cast<int>(rows.size()); ++j) {
        HubNodeViewModel* row = rows[j];
        if (list.At(j) == row) continue;
        const int at = list.indexOf(row);
        if (at >= 0) {
            list.Move(at, j);
            continue;
        }
        if (auto* owner = qobject_cast<ObjectListModelBase*>(row->parent())) owner->TakeAt(owner->indexOf(row));
        list.Insert(j, row);
    }
}

// Returns the rows of the stored nodes lying directly in location, reusing those in existing, and
// fills their child lists recursively. Placing the returned rows is left to the caller. With an
// index it also records the rows it passes; ApplyFolderProjection gives none, because
// ApplyLiveChildren updates m_index itself.
std::vector<HubNodeViewModel*> HubProjectEditorViewModel::BuildChildren(const HubFolderLocation& location,
                                                                        const RowsById& existing,
                                                                        const ChildGroups& groups,
                                                                        const QString& parentPath, RowHome into,
                                                                        RowsById* index) {
    std::vector<HubNodeViewModel*> out;
    const auto group = groups.find(location);
    if (group == groups.end()) return out;
    const std::vector<HubVfsChild> merged =
        HubVfsProjection::MergeChildren(group->second, m_tree.Overrides(), location, CachedListing(location));
    for (const HubVfsChild& entry : merged) {
        // An entry without a node exists on disk alone; ApplyFolderProjection makes the rows for
        // those.
        if (!entry.Node) continue;
        const HubVirtualNode& node = *entry.Node;
        // A location with a relative path is a folder found on disk inside a linked one, so it has
        // no stored node to name. Its id is derived from the linked folder's id and the path, the
        // same way the live row gets its own, so the two match.
        const std::optional<Guid> parentFolderId =
            location.NodeId && !location.RelativePath.empty()
                ? std::optional<Guid>(HubVfsProjection::LiveId(*location.NodeId, location.RelativePath))
                : node.ParentNodeId;
        const QString name = QString::fromStdString(entry.Name);
        const QString path = parentPath.isEmpty() ? name : parentPath + QLatin1Char('/') + name;
        HubNodeViewModel* row = nullptr;
        bool created = false;
        bool sourceChanged = false;
        if (const auto found = existing.find(node.NodeId); found != existing.end()) {
            row = found->second;
            std::optional<QString> source;
            if (node.SourcePath) source = QString::fromStdString(*node.SourcePath);
            sourceChanged = row->SourcePath() != source;
            // The folder now points somewhere else, so its cached listings no longer apply.
            // Listings of its subfolders carry the same NodeId in their key and go with it.
            if (sourceChanged) {
                std::erase_if(m_listings, [&](const auto& cached) { return cached.first.NodeId == node.NodeId; });
            }
            row->RefreshFrom(node);
            row->SetParentFolderId(parentFolderId);
            row->SetName(name);
            row->SetVirtualPathDisplay(path);
            // A rebuild ends an open rename; RebuildNodes clears the editor-wide renaming flag to
            // match.
            if (row->IsEditing()) row->SetIsEditing(false);
            // The row stood for a disk entry and now has a stored node under its id, so it drops
            // its live marks, mount and relative path.
            if (row->IsLiveChild()) {
                row->SetIsLiveChildSilently(false);
                row->RaiseLiveChildChanged();
                row->SetLiveMountNodeId(std::nullopt);
                row->SetLiveRelativePath(QString());
            }
        } else {
            // Children() is called only once a row is about to be made, so a parent without stored
            // rows is not given an empty list. The new row then starts with its final list as
            // parent and need not be reparented later.
            if (!into.List && into.Owner) into.List = &into.Owner->Children();
            row = CreateRow(node, entry, name, path, parentFolderId,
                            into.List ? static_cast<QObject*>(into.List) : this);
            created = true;
        }
        // Stored nodes lie only in folders.
        std::vector<HubNodeViewModel*> children;
        if (node.Kind == HubNodeKind::Folder) {
            children = BuildChildren(HubFolderLocation(node.NodeId, std::string()), existing, groups, path,
                                     RowHome{row->ChildRows(), row}, index);
        }
        // The stored recursion does not return live rows, so they are added back here; otherwise
        // SyncRows would take them out. After a change of source they are left out on purpose,
        // since they show the old folder's content.
        if (row->IsRealFolder() && !sourceChanged) {
            // The live rows stay, and so does the expander of a folder not listed yet.
            for (int i = 0; i < row->Children().count(); ++i) {
                HubNodeViewModel* child = row->Children().At(i);
                if (!child->IsLiveChild() && !child->IsPlaceholder()) continue;
                children.push_back(child);
                if (!index || child->IsPlaceholder()) continue;
                index->insert_or_assign(child->NodeId(), child);
                if (child->ChildCount() == 0) continue;
                // Rows below a kept live folder are not visited by the recursion, so the whole
                // branch is entered in the index here.
                for (HubNodeViewModel* inner : CollectNodes(child->Children())) {
                    if (!inner->IsPlaceholder()) index->insert_or_assign(inner->NodeId(), inner);
                }
            }
        }
        if (index) index->insert_or_assign(node.NodeId, row);
        // A row that never had children gets no list. The rows go in in the column order.
        SortRows(children);
        if (!children.empty() || row->ChildRows()) SyncRows(row->Children(), children);
        // Only new rows and rows with a new source are probed. A reused row keeps the facts it
        // has, so a rebuild after an edit does not read the disk again for the whole project.
        if (created || sourceChanged) {
            if (node.Kind == HubNodeKind::File) {
                QueueFileProbe(row);
            } else if (row->IsRealFolder()) {
                row->StorageTask = SpawnTask(m_env.Ui, StartIfAlive(this, ProbeStorageAsync(row, false)),
                                             "probe linked storage");
            }
        }
        out.push_back(row);
    }
    return out;
}

// Parks stored rows that no longer belong to this folder. BuildChildren keeps a live folder
// together with its list, so a stored row moved or deleted from inside one would stay visible
// there if this pass did not go down into live folders as well.
void HubProjectEditorViewModel::PruneCachedChildren(HubNodeViewModel* row, const ChildGroups& groups) {
    std::unordered_set<Guid> stored;
    if (const auto group = groups.find(row->FolderLocation()); group != groups.end()) {
        for (const HubVirtualNode* node : group->second) stored.insert(node->NodeId);
    }
    HubNodeList& children = row->Children();
    for (int i = children.count() - 1; i >= 0; --i) {
        HubNodeViewModel* child = children.At(i);
        if (child->IsLiveChild() || child->IsPlaceholder() || stored.contains(child->NodeId())) {
            if (child->IsFolder()) PruneCachedChildren(child, groups);
        } else {
            children.Take(i)->setParent(this);
        }
    }
}

void HubProjectEditorViewModel::RebuildNodes() {
    SetIsRenaming(false);
    RowsById existing;
    // Gathered before pruning, because pruned rows leave the tree and could not be found by a walk
    // afterwards. Through this map a node moved to another folder gets its old row back.
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (!row->IsPlaceholder()) existing.emplace(row->NodeId(), row);
    }
    const ChildGroups groups = StoredChildrenByParent();
    for (int i = 0; i < m_rootNodes->count(); ++i) {
        HubNodeViewModel* row = m_rootNodes->At(i);
        if (row->IsFolder()) PruneCachedChildren(row, groups);
    }
    // Every row of the tree but placeholders, gathered while it is built.
    RowsById built;
    built.reserve(m_tree.Nodes().size());
    std::vector<HubNodeViewModel*> top =
        BuildChildren(HubFolderLocation::Root(), existing, groups, QString(), RowHome{m_rootNodes, nullptr}, &built);
    SortRows(top);
    SyncRows(*m_rootNodes, top);
    if (m_listings.empty()) {
        // Each list the build touched went in in the column order; the others were in it already.
        m_index = std::move(built);
    } else {
        // The cached listings place their rows through the index of the rows built so far, in their own order.
        for (const auto& [id, row] : built) existing.insert_or_assign(id, row);
        m_index = std::move(existing);
        ApplyCachedFolders();
        // Drops the ids of rows that found no place, which the temporary index still held.
        // DeleteUnplacedRows depends on that.
        RebuildIndex();
        ApplyColumnSort();
    }
    SetHasNodes(m_rootNodes->count() > 0);
    // The access rules see the rows through NodeIndex, so these calls wait until m_index is final.
    m_access->ApplyTransferActivity();
    m_access->RemoveAclRulesForMissingTargets();
    m_access->ApplyAclBadges(true);
    m_access->NotifyUploadState();
    RecomputeHighlights();
    // Comes last, once m_index tells placed rows from parked ones.
    DeleteUnplacedRows();
}

void HubProjectEditorViewModel::DeleteUnplacedRows() {
    // Placed rows have their list as parent, so rows found directly under the editor are parked
    // ones. Comparing the pointer, and not just the id, also catches a row whose id is now shown
    // by another object. deleteLater leaves the child list unchanged during the loop.
    for (QObject* child : children()) {
        auto* row = qobject_cast<HubNodeViewModel*>(child);
        if (row && FindNode(row->NodeId()) != row) row->deleteLater();
    }
}

void HubProjectEditorViewModel::RebuildIndex() {
    m_index.clear();
    // Live rows are indexed too but are not among the stored nodes, so this size is a starting
    // point and not a limit.
    m_index.reserve(m_tree.Nodes().size());
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (!row->IsPlaceholder()) m_index.insert_or_assign(row->NodeId(), row);
    }
}

void HubProjectEditorViewModel::ApplyCachedFolders() {
    ApplyCachedFoldersIn(*m_rootNodes);
}

void HubProjectEditorViewModel::ApplyCachedFoldersIn(const HubNodeList& rows) {
    for (int i = 0; i < rows.count(); ++i) {
        HubNodeViewModel* row = rows.At(i);
        if (row->IsRealFolder()) {
            if (const auto* cached = CachedListing(row->FolderLocation())) {
                // A copy, because the call assigns this same key in m_listings and BuildChildren
                // inside it may erase entries there.
                const std::vector<HubStorageEntry> entries = *cached;
                ApplyFolderProjection(row, entries);
            }
        }
        // Goes down after the projection, which may just have added live folders that have cached
        // listings of their own.
        if (row->ChildCount() > 0) ApplyCachedFoldersIn(row->Children());
    }
}

void HubProjectEditorViewModel::ApplyFolderProjection(HubNodeViewModel* row,
                                                      const std::vector<HubStorageEntry>& entries) {
    const HubFolderLocation location = row->FolderLocation();
    // Stored before anything is built, because BuildChildren looks the listing up again through
    // CachedListing.
    m_listings.insert_or_assign(location, entries);
    // Live ids are derived from the linked folder at the top, whichever level is being listed. For
    // a linked folder M, the file b.txt in subfolder a gets LiveId(M, "a/b.txt"), so relisting
    // finds the same row again.
    const Guid mountId = row->IsLiveChild() ? row->LiveMountNodeId().value_or(Guid()) : row->NodeId();
    const ChildGroups groups = StoredChildrenByParent();
    std::unordered_map<Guid, HubNodeViewModel*> stored;
    // With no home and no index given, newly made rows belong to the editor until
    // ApplyLiveChildren places them.
    for (HubNodeViewModel* child : BuildChildren(location, m_index, groups, row->VirtualPathDisplay())) {
        stored.emplace(child->NodeId(), child);
    }
    const std::vector<HubVfsEntry> merged = HubVfsProjection::Merge(m_tree.Nodes(), m_tree.Overrides(), location,
                                                                    &m_listings.at(location));
    std::vector<HubNodeViewModel*> rows;
    rows.reserve(merged.size());
    const QString parentPath = row->VirtualPathDisplay();
    std::unordered_map<Guid, HubNodeViewModel*> current;
    for (int i = 0; i < row->Children().count(); ++i) {
        HubNodeViewModel* child = row->Children().At(i);
        if (child->IsLiveChild()) current.emplace(child->NodeId(), child);
    }
    for (const HubVfsEntry& entry : merged) {
        if (entry.Node) {
            if (const auto found = stored.find(entry.Node->NodeId); found != stored.end()) rows.push_back(found->second);
            continue;
        }
        if (!entry.Storage) continue;
        const HubStorageEntry& disk = *entry.Storage;
        const QString name = QString::fromStdString(entry.Name);
        const QString path = parentPath.isEmpty() ? name : parentPath + QLatin1Char('/') + name;
        std::optional<std::int64_t> length;
        if (!disk.IsDirectory) length = disk.Length;
        const Guid id = HubVfsProjection::LiveId(mountId, entry.RelativePath);
        const HubNodeKind kind = disk.IsDirectory ? HubNodeKind::Folder : HubNodeKind::File;
        // The kind has to match as well: if a file at this path became a folder, the id is the
        // same but a new row is needed.
        if (const auto found = current.find(id); found != current.end() && found->second->Kind() == kind) {
            // The row shown already takes the new facts in place; its live rows and expander stay.
            HubNodeViewModel* kept = found->second;
            kept->RefreshLive(name, QString::fromStdString(disk.FullPath), length, disk.LastWriteTimeUtc);
            kept->SetVirtualPathDisplay(path);
            kept->SetIsUploadTarget(false);
            // Stored nodes can lie inside a folder that exists only on disk, so they are built for
            // that location and joined with the live rows already there.
            std::vector<HubNodeViewModel*> inside = BuildChildren(kept->FolderLocation(), m_index, groups, path);
            for (int i = 0; i < kept->Children().count(); ++i) {
                HubNodeViewModel* child = kept->Children().At(i);
                if (child->IsLiveChild() || child->IsPlaceholder()) inside.push_back(child);
            }
            SyncRows(kept->Children(), inside);
            rows.push_back(kept);
            continue;
        }
        auto* live = new HubNodeViewModel(id, kind, name, QString::fromStdString(disk.FullPath), length,
                                          HubUploadPolicy::Disabled, this);
        live->SetIsLiveChildSilently(true);
        live->RaiseLiveChildChanged();
        live->SetLiveMountNodeId(mountId);
        live->SetLiveRelativePath(entry.RelativePath);
        live->SetParentFolderId(row->NodeId());
        live->SetParentLocation(location);
        live->SetVirtualPathDisplay(path);
        live->RefreshMetadata(length, disk.LastWriteTimeUtc);
        live->Expanded.Add([this](HubNodeViewModel* expanded) { OnNodeExpanded(expanded); });
        std::vector<HubNodeViewModel*> inside =
            BuildChildren(live->FolderLocation(), m_index, groups, live->VirtualPathDisplay());
        // The placeholder gives a folder with content an expander before it has been listed. An
        // empty folder gets none.
        if (disk.IsDirectory && disk.HasChildren) inside.push_back(HubNodeViewModel::CreatePlaceholder());
        SyncRows(live->Children(), inside);
        rows.push_back(live);
    }
    // In the column order the callers sort into afterwards, so that rows already in place do not move twice.
    SortRows(rows);
    ApplyLiveChildren(row, rows);
}

// Unlike SyncRows it matches rows by id, removes vanished rows instead of parking them, and keeps
// m_index right for the whole branch below the folder. The rows before and after are compared at
// the end to find what to drop and what to add.
void HubProjectEditorViewModel::ApplyLiveChildren(HubNodeViewModel* folder,
                                                  const std::vector<HubNodeViewModel*>& rows) {
    HubNodeList& children = folder->Children();
    std::vector<HubNodeViewModel*> before;
    for (HubNodeViewModel* row : CollectNodes(children)) {
        if (!row->IsPlaceholder()) before.push_back(row);
    }
    std::unordered_map<Guid, HubNodeViewModel*> current;
    for (int i = 0; i < children.count(); ++i) {
        HubNodeViewModel* child = children.At(i);
        if (!child->IsPlaceholder()) current.emplace(child->NodeId(), child);
    }
    std::unordered_set<Guid> ids;
    for (const HubNodeViewModel* row : rows) ids.insert(row->NodeId());
    for (int i = children.count() - 1; i >= 0; --i) {
        HubNodeViewModel* child = children.At(i);
        if (!child->IsPlaceholder() && !ids.contains(child->NodeId())) {
            children.RemoveAt(i);
            current.erase(child->NodeId());
        }
    }
    // New rows next to each other go in as one range.
    QList<HubNodeViewModel*> inserting;
    int insertAt = 0;
    // insertAt is the place of the first row in the waiting run. With children A, D and rows A, B,
    // C, D, row B opens a run at 1, C joins it, and D flushes both at 1, after which D already
    // stands at 3.
    const auto flush = [&] {
        if (inserting.isEmpty()) return;
        children.InsertRange(insertAt, inserting);
        inserting.clear();
    };
    for (int j = 0; j < static_cast<int>(rows.size()); ++j) {
        HubNodeViewModel* fresh = rows[j];
        HubNodeViewModel* kept = nullptr;
        if (const auto found = current.find(fresh->NodeId()); found != current.end()) kept = found->second;
        if (kept && kept != fresh && kept->Kind() != fresh->Kind()) {
            // A file that became a folder (or the reverse) under the same path: a new row, not a relabelled one.
            children.RemoveAt(children.indexOf(kept));
            current.erase(fresh->NodeId());
            kept = nullptr;
        }
        if (kept && kept != fresh) {
            if (fresh->IsLiveChild()) {
                kept->RefreshLive(fresh->Name(), fresh->SourcePath().value_or(QString()), fresh->SourceLength(),
                                  fresh->SourceLastWriteTimeUtc());
                // The stored rows placed inside this live folder follow the new build; live rows and the
                // expander stay.
                std::vector<HubNodeViewModel*> stored;
                for (int i = 0; i < fresh->Children().count(); ++i) {
                    HubNodeViewModel* child = fresh->Children().At(i);
                    if (!child->IsLiveChild() && !child->IsPlaceholder()) stored.push_back(child);
                }
                std::vector<HubNodeViewModel*> wanted = stored;
                for (int i = 0; i < kept->Children().count(); ++i) {
                    HubNodeViewModel* child = kept->Children().At(i);
                    if (child->IsLiveChild() || child->IsPlaceholder()) wanted.push_back(child);
                }
                SyncRows(kept->Children(), wanted);
            }
            kept->SetVirtualPathDisplay(fresh->VirtualPathDisplay());
            kept->SetIsUploadTarget(fresh->IsUploadTarget());
            // SyncRows has moved the stored rows from fresh to kept, so they are not destroyed
            // with it. A stored row is not deleted here, since the editor still owns it.
            if (fresh->IsLiveChild()) delete fresh;  // never shown
        }
        HubNodeViewModel* row = kept ? kept : fresh;
        if (row->parent() != &children) {
            if (auto* owner = qobject_cast<ObjectListModelBase*>(row->parent())) owner->TakeAt(owner->indexOf(row));
            if (inserting.isEmpty()) insertAt = j;
            inserting.push_back(row);
            continue;
        }
        // The waiting rows have to be in the list before the position of this one is checked,
        // because j counts them.
        flush();
        // The rows before j are placed; a row already in its place (every row of an unchanged listing) needs no
        // search.
        if (j < children.count() && children.At(j) == row) continue;
        const int at = children.indexOf(row);
        if (at == j) continue;
        children.Move(at, j);
    }
    flush();
    // The folder has now been listed, so the row that only provided its expander goes, even if the
    // listing was empty.
    for (int i = children.count() - 1; i >= 0; --i) {
        if (children.At(i)->IsPlaceholder()) children.RemoveAt(i);
    }
    std::unordered_set<HubNodeViewModel*> after;
    for (HubNodeViewModel* row : CollectNodes(children)) {
        if (!row->IsPlaceholder()) after.insert(row);
    }
    bool renamedGone = false;
    for (HubNodeViewModel* row : before) {
        if (after.contains(row)) continue;
        if (row->IsEditing()) {
            row->SetIsEditing(false);
            renamedGone = true;
        }
        const auto found = m_index.find(row->NodeId());
        // The entry is erased only if it still names this row, as another row may have taken over
        // the id.
        if (found != m_index.end() && found->second == row) m_index.erase(found);
    }
    if (renamedGone && m_isRenaming) {
        // The item being renamed is gone from disk: its rename ends with it, unless another one is open.
        const std::vector<HubNodeViewModel*> rows = CollectNodes(*m_rootNodes);
        if (std::none_of(rows.begin(), rows.end(), [](const HubNodeViewModel* row) { return row->IsEditing(); })) {
            SetIsRenaming(false);
        }
    }
    for (HubNodeViewModel* row : after) {
        auto& slot = m_index[row->NodeId()];
        // A row already indexed keeps its marks. A new one, or one replacing another object, is
        // entered first and then given the marks remembered for its id.
        if (slot == row) continue;
        slot = row;
        ApplyRememberedMarks(row);
    }
}

// --- Sorting

void HubProjectEditorViewModel::ApplyColumnSort() {
    SortList(*m_rootNodes, true);
}

// Returns whether the order changed, so SortList can leave the list alone when it did not.
bool HubProjectEditorViewModel::SortRows(std::vector<HubNodeViewModel*>& rows) const {
    const HubFileSortOptions sort = m_columns->Sort();
    const auto before = [&](const HubNodeViewModel* x, const HubNodeViewModel* y) {
        // Placeholders go last. Two of them compare as equal, which std::stable_sort needs for a
        // valid ordering.
        if (x->IsPlaceholder() || y->IsPlaceholder()) return !x->IsPlaceholder() && y->IsPlaceholder();
        const int order = HubVfsProjection::Compare(
            sort, {x->IsFolder(), x->NameUtf8(), x->SourceLength(), x->SourceLastWriteTimeUtc()},
            {y->IsFolder(), y->NameUtf8(), y->SourceLength(), y->SourceLastWriteTimeUtc()});
        if (order != 0) return order < 0;
        // The id settles ties, so rows equal in the sorted column keep one fixed order from one
        // rebuild to the next.
        return x->NodeId() < y->NodeId();
    };
    if (std::is_sorted(rows.begin(), rows.end(), before)) return false;
    std::stable_sort(rows.begin(), rows.end(), before);
    return true;
}

void HubProjectEditorViewModel::SortList(HubNodeList& list, bool recursive) {
    std::vector<HubNodeViewModel*> rows;
    rows.reserve(list.count());
    for (int i = 0; i < list.count(); ++i) rows.push_back(list.At(i));
    if (SortRows(rows)) {
        // Sorts a copy and repeats the result as moves, so the rows stay in the list throughout.
        // Rows before j are settled: C, A, B takes two moves, first to A, C, B and then to A, B,
        // C.
        for (int j = 0; j < static_cast<int>(rows.size()); ++j) {
            if (list.At(j) != rows[j]) list.Move(list.indexOf(rows[j]), j);
        }
    }
    if (!recursive) return;
    for (HubNodeViewModel* row : rows) {
        if (row->ChildCount() > 0) SortList(row->Children(), true);
    }
}

// The root list is checked first because its parent is not a row; another list belongs to the row
// whose children it holds. For a parked row there is no list to sort, and only its own children
// are handled.
void HubProjectEditorViewModel::SortAround(HubNodeViewModel* row) {
    // Every other list is sorted already: only the row's own list and its children can be out of order.
    if (auto* owner = qobject_cast<ObjectListModelBase*>(row->parent()); owner == m_rootNodes) {
        SortList(*m_rootNodes, false);
    } else if (auto* parent = owner ? qobject_cast<HubNodeViewModel*>(owner->parent()) : nullptr) {
        SortList(parent->Children(), false);
    }
    if (row->ChildCount() > 0) SortList(row->Children(), true);
}

}  // namespace brevantix
