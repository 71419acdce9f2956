#pragma once
// HubProjectEditorViewModel: the owner's editor of one hub project. It shows the project's virtual tree (virtual
// folders, linked files, linked folders) as rows over a working copy, with the items found on disk below each
// linked folder right now, probes linked storage with a bounded read and retries what is unavailable, sorts by the
// chosen column, and keeps the selection, hover and drop-target highlights of whole subtrees. Its child `access`
// keeps working copies of the members, groups and rules, switches the access mode, edits simple upload rules and
// fine-grained rules on the selected item, shows which rules cover each row, previews the tree as one member or
// group, and marks the rows that live transfers touch.
#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/machines/hub_view_machines.hpp"
#include "app/services/shell/selection_shortcuts.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/editor/hub_project_access_view_model.hpp"
#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/member/hub_browser_drag_machine.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_acl_evaluator.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_storage_entry.hpp"
#include "engine/hub/hub_virtual_tree.hpp"

namespace brevantix {

class HubStorageReader;
struct HubServerTransferInfo;
struct HubTransferNodeRef;
struct HubVfsChild;
class HubStorageRetryLoop;
class IDialogs;

// Where the editor runs: the UI thread, an executor for its timers (read time-outs, the retry loop; never disk
// work, which runs on the storage reader's own threads) and the clock they run on.
struct HubEditorEnvironment {
    UiExecutor Ui;
    boost::asio::any_io_executor Timers;
    std::shared_ptr<brevantix::Clock> Time = brevantix::Clock::System();
    // The application's dialogs and pickers; none when there is no main window.
    IDialogs* Dialogs = nullptr;
    // The main window's toasts (title, message, kind, seconds; 0 seconds stays); none without its view model.
    std::function<void(const QString& title, const QString& message, int kind, int seconds)> ShowToast = {};
    // Opens a web link, giving a problem (title, text) to the callback; none: the browser launcher.
    using ProblemCallback = std::function<void(const std::string& title, const std::string& text)>;
    std::function<boost::asio::awaitable<void>(std::string url, ProblemCallback problem)> OpenLink = {};
    // Returns to the UI event loop once; none: a post to Ui.
    std::function<boost::asio::awaitable<void>()> YieldToUi = {};
};

// Thread-safety: UI thread only. Disk reads run on the storage reader's threads and resume here.
class HubProjectEditorViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_MOC_INCLUDE("app/viewmodels/hub/editor/hub_project_access_view_model.hpp")
    Q_PROPERTY(QObject* rootNodes READ rootNodesModel WRITE setRootNodesModel NOTIFY rootNodesChanged)
    // The visible rows of the tree as one flat list, what the tree view shows; new with a new list of rows.
    Q_PROPERTY(brevantix::HubTreeRowsBase* treeRows READ treeRowsModel NOTIFY treeRowsChanged)
    Q_PROPERTY(QString multiSelectHint READ MultiSelectHint CONSTANT)
    Q_PROPERTY(brevantix::HubBrowserColumnsViewModel* columns READ Columns CONSTANT)
    Q_PROPERTY(bool hasNodes READ HasNodes WRITE SetHasNodes NOTIFY hasNodesChanged)
    Q_PROPERTY(QString projectName READ ProjectName WRITE SetProjectName NOTIFY projectNameChanged)
    Q_PROPERTY(bool isDirty READ IsDirty NOTIFY isDirtyChanged)
    Q_PROPERTY(
        QString validationMessage READ ValidationMessage WRITE SetValidationMessage NOTIFY validationMessageChanged)
    Q_PROPERTY(bool isRenaming READ IsRenaming WRITE SetIsRenaming NOTIFY isRenamingChanged)
    Q_PROPERTY(bool isSaving READ IsSaving NOTIFY isSavingChanged)
    Q_PROPERTY(bool hasUnsavedChanges READ HasUnsavedChanges NOTIFY hasUnsavedChangesChanged)
    Q_PROPERTY(bool canSave READ CanSave NOTIFY canSaveChanged)
    Q_PROPERTY(
        QString processingMessage READ ProcessingMessage WRITE SetProcessingMessage NOTIFY processingMessageChanged)
    Q_PROPERTY(bool showNoMembersWarning READ ShowNoMembersWarning NOTIFY showNoMembersWarningChanged)
    Q_PROPERTY(QString noMembersStatusText READ NoMembersStatusText CONSTANT)
    Q_PROPERTY(bool hasUploadFolder READ HasUploadFolder NOTIFY hasUploadFolderChanged)
    Q_PROPERTY(bool showNoUploadFolderWarning READ ShowNoUploadFolderWarning NOTIFY showNoUploadFolderWarningChanged)
    Q_PROPERTY(QString uploadStatusText READ UploadStatusText NOTIFY uploadStatusTextChanged)
    Q_PROPERTY(brevantix::CommandBase* addFilesCommand READ AddFilesCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* addFoldersCommand READ AddFoldersCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* newVirtualFolderCommand READ NewVirtualFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* beginRenameCommand READ BeginRenameCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* commitRenameCommand READ CommitRenameCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* cancelRenameCommand READ CancelRenameCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* deleteSelectionCommand READ DeleteSelectionCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* openLocationCommand READ OpenLocationCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* expandAllCommand READ ExpandAllCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* collapseAllCommand READ CollapseAllCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* saveCommand READ SaveCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* discardCommand READ DiscardCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* showHowItWorksCommand READ ShowHowItWorksCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* dismissValidationCommand READ DismissValidationCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* refreshCommand READ RefreshCommand CONSTANT)
    Q_PROPERTY(QObject* selectedNode READ selectedNodeObject WRITE setSelectedNodeObject NOTIFY selectedNodeChanged)
    Q_PROPERTY(bool isRootSelected READ IsRootSelected WRITE SetIsRootSelected NOTIFY isRootSelectedChanged)
    Q_PROPERTY(QObject* hoveredNode READ hoveredNodeObject WRITE setHoveredNodeObject NOTIFY hoveredNodeChanged)
    Q_PROPERTY(bool isRootHovered READ IsRootHovered WRITE SetIsRootHovered NOTIFY isRootHoveredChanged)
    Q_PROPERTY(QObject* dropTargetFolder READ dropTargetFolderObject WRITE setDropTargetFolderObject NOTIFY
                   dropTargetFolderChanged)
    Q_PROPERTY(QString dropRejectionReason READ dropRejectionReasonText WRITE setDropRejectionReasonText NOTIFY
                   dropRejectionReasonChanged)
    Q_PROPERTY(bool isExternalDragActive READ IsExternalDragActive WRITE SetIsExternalDragActive NOTIFY
                   isExternalDragActiveChanged)
    Q_PROPERTY(bool hasSingleSelectionActions READ HasSingleSelectionActions NOTIFY hasSingleSelectionActionsChanged)
    Q_PROPERTY(bool showMultiSelectHint READ ShowMultiSelectHint NOTIFY showMultiSelectHintChanged)
    Q_PROPERTY(bool hasLiveChildSelection READ HasLiveChildSelection NOTIFY hasLiveChildSelectionChanged)
    Q_PROPERTY(bool canDelete READ CanDelete NOTIFY canDeleteChanged)
    Q_PROPERTY(QString selectionHint READ SelectionHint NOTIFY selectionHintChanged)
    Q_PROPERTY(QString deleteButtonText READ DeleteButtonText NOTIFY deleteButtonTextChanged)
    Q_PROPERTY(bool selectedCanToggleUploads READ SelectedCanToggleUploads NOTIFY selectedCanToggleUploadsChanged)
    Q_PROPERTY(bool hasDropTarget READ HasDropTarget NOTIFY hasDropTargetChanged)
    Q_PROPERTY(bool hasDragFeedback READ HasDragFeedback NOTIFY hasDragFeedbackChanged)
    Q_PROPERTY(bool isRootDropTarget READ IsRootDropTarget NOTIFY isRootDropTargetChanged)
    Q_PROPERTY(QString dropTargetText READ DropTargetText NOTIFY dropTargetTextChanged)
    Q_PROPERTY(brevantix::CommandBase* toggleSelectionCommand READ ToggleSelectionCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectRootCommand READ SelectRootCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* clearSelectionCommand READ ClearSelectionCommand CONSTANT)
    // The access rules of the project, their badges, the preview and the transfer marks.
    Q_PROPERTY(brevantix::HubProjectAccessViewModel* access READ accessModel CONSTANT)

public:
    // How long a listing stays fresh enough not to be repeated on expansion.
    static constexpr std::chrono::seconds kListingFreshness{3};
    // How long listings that arrive together are applied before the UI thread returns to its event loop.
    static constexpr std::chrono::milliseconds kApplyBudget{20};

    // `repository` defaults to the application database, `reader` to the shared reader, `options` to the
    // default timings and `profile` to the process's.
    HubProjectEditorViewModel(HubEditorEnvironment environment, HubProjectSnapshot snapshot,
                              std::optional<HubProjectRepository> repository = std::nullopt,
                              HubStorageReader* reader = nullptr,
                              std::optional<HubStorageOptions> options = std::nullopt,
                              std::optional<AppRuntime> profile = std::nullopt, QObject* parent = nullptr);
    ~HubProjectEditorViewModel() override;

    HubNodeList& RootNodes() const { return *m_rootNodes; }
    QObject* rootNodesModel() const { return m_rootNodes; }
    HubNodeRows& TreeRows() const { return *m_treeRows; }
    HubTreeRowsBase* treeRowsModel() const { return m_treeRows; }
    // The fixed hint under the tree while one item is selected.
    static QString MultiSelectHint() { return QString::fromUtf8(SelectionShortcuts::MultiSelectHint); }
    // Shows `list` as the tree: the selection ends, the editor indexes its rows and takes it when it has no owner,
    // and a list of the editor's own that it held goes. Null keeps the list as it is.
    void SetRootNodes(HubNodeList* list);
    void setRootNodesModel(QObject* list);
    HubBrowserColumnsViewModel* Columns() const { return m_columns; }
    HubBrowserDragMachine& DragMachine() { return m_drag; }
    const HubVirtualTree& Tree() const { return m_tree; }
    HubVirtualTree& Tree() { return m_tree; }
    const HubProject& Project() const { return m_project; }
    std::int32_t ExpectedRevision() const { return m_expectedRevision; }
    const HubProjectRepository& Repository() const { return m_repository; }
    const AppRuntime& Profile() const { return m_profile; }
    bool HasNodes() const { return m_hasNodes; }
    void SetHasNodes(bool value);
    QString ProjectName() const { return m_projectName; }
    void SetProjectName(const QString& value);
    bool IsDirty() const { return m_isDirty; }
    void SetIsDirty(bool value);
    QString ValidationMessage() const { return m_validationMessage; }
    void SetValidationMessage(const QString& value);
    bool IsRenaming() const { return m_isRenaming; }
    void SetIsRenaming(bool value);
    bool IsSaving() const { return m_isSaving; }
    bool HasUnsavedChanges() const { return m_isDirty || m_isRenaming; }
    bool CanSave() const { return HasUnsavedChanges() && !m_isSaving; }
    QString ProcessingMessage() const { return m_processingMessage; }
    void SetProcessingMessage(const QString& value);
    bool HasMembers() const { return m_hasMembers; }
    void SetHasMembers(bool value);
    bool ShowNoMembersWarning() const { return !m_hasMembers; }
    static QString NoMembersStatusText() {
        return QStringLiteral("No members configured yet. Add members on the Members tab before sharing the invite.");
    }
    bool HasUploadFolder() const;
    bool ShowNoUploadFolderWarning() const { return !HasUploadFolder(); }
    QString UploadStatusText() const;
    bool IsDisposed() const { return m_disposed; }

    // The row of an id anywhere in the tree (placeholders excluded), or null.
    HubNodeViewModel* FindNode(Guid id) const;
    const boost::unordered_flat_map<Guid, HubNodeViewModel*, std::hash<Guid>>& NodeIndex() const { return m_index; }
    // The cached listing of a folder, or null.
    const std::vector<HubStorageEntry>* CachedListing(const HubFolderLocation& location) const;

    // --- Tree and live storage
    void RebuildNodes();
    // Pre-order: each row, then its children's walk.
    static std::vector<HubNodeViewModel*> CollectNodes(const HubNodeList& rows);
    void ApplyCachedFolders();
    Task<void> CheckStorageAsync(HubNodeViewModel* row, bool reload);
    boost::asio::awaitable<void> ProbeStorageAsync(QPointer<HubNodeViewModel> row, bool reload);
    boost::asio::awaitable<void> LoadChildrenAsync(QPointer<HubNodeViewModel> row, bool force);
    void ApplyFolderProjection(HubNodeViewModel* row, const std::vector<HubStorageEntry>& entries);
    void MarkBroken(HubNodeViewModel* row);
    boost::asio::awaitable<std::optional<HubStorageEntry>> ReadStoragePathAsync(std::string path);
    boost::asio::awaitable<std::vector<HubStorageEntry>> ReadStorageDirectoryAsync(std::string path);
    boost::asio::awaitable<void> RetryUnavailableStorageAsync();
    boost::asio::awaitable<void> ReloadLoadedFoldersAsync(std::vector<QPointer<HubNodeViewModel>> rows);
    // Re-checks every linked item and drops overrides whose item is gone.
    boost::asio::awaitable<void> Refresh();
    CommandBase* RefreshCommand();
    boost::asio::awaitable<void> ReconcileOverrideAsync(HubMountOverride mountOverride);
    void ApplyColumnSort();
    // Cancels the reads, stops the retry loop and leaves every row as it is; later results change nothing.
    void Dispose();

    // --- Selection, drop targets and highlights
    HubNodeViewModel* SelectedNode() const { return m_selectedNode.data(); }
    void SetSelectedNode(HubNodeViewModel* row);
    QObject* selectedNodeObject() const { return m_selectedNode.data(); }
    void setSelectedNodeObject(QObject* row) { SetSelectedNode(qobject_cast<HubNodeViewModel*>(row)); }
    bool IsRootSelected() const { return m_isRootSelected; }
    void SetIsRootSelected(bool value);
    HubNodeViewModel* HoveredNode() const { return m_hoveredNode.data(); }
    void SetHoveredNode(HubNodeViewModel* row);
    QObject* hoveredNodeObject() const { return m_hoveredNode.data(); }
    void setHoveredNodeObject(QObject* row) { SetHoveredNode(qobject_cast<HubNodeViewModel*>(row)); }
    bool IsRootHovered() const { return m_isRootHovered; }
    void SetIsRootHovered(bool value);
    HubNodeViewModel* DropTargetFolder() const { return m_dropTargetFolder.data(); }
    void SetDropTargetFolder(HubNodeViewModel* row);
    QObject* dropTargetFolderObject() const { return m_dropTargetFolder.data(); }
    void setDropTargetFolderObject(QObject* row) { SetDropTargetFolder(qobject_cast<HubNodeViewModel*>(row)); }
    const std::optional<QString>& DropRejectionReason() const { return m_dropRejectionReason; }
    void SetDropRejectionReason(std::optional<QString> value);
    QString dropRejectionReasonText() const { return m_dropRejectionReason.value_or(QString()); }
    void setDropRejectionReasonText(const QString& value) {
        SetDropRejectionReason(value.isEmpty() ? std::nullopt : std::optional<QString>(value));
    }
    bool IsExternalDragActive() const { return m_drag.State() == HubBrowserDragState::ExternalLink; }
    void SetIsExternalDragActive(bool value);

    const std::unordered_set<Guid>& SelectedIds() const { return m_selectedIds; }
    int SelectedCount() const { return static_cast<int>(m_selectedIds.size()); }
    bool HasSingleSelectionActions() const { return !m_isRootSelected && !m_selectedIds.empty(); }
    bool ShowMultiSelectHint() const { return m_selectedIds.size() == 1; }
    bool HasLiveChildSelection() const;
    bool CanDelete() const;
    QString SelectionHint() const;
    QString DeleteButtonText() const;
    bool SelectedCanToggleUploads() const;
    bool HasDropTarget() const;
    bool HasDragFeedback() const { return HasDropTarget() || m_drag.State() == HubBrowserDragState::Rejected; }
    bool IsRootDropTarget() const { return HasDropTarget() && !m_dropTargetFolder; }
    QString DropTargetText() const;

    void SelectSingle(HubNodeViewModel* row);
    void ToggleSelection(HubNodeViewModel* row);
    void SelectRoot();
    void ClearSelection();
    void ApplySelection(const std::vector<HubNodeViewModel*>& rows, HubNodeViewModel* primary);
    void ExpandAncestors(std::optional<Guid> parentId);
    void RaiseSelectionState();
    void RecomputeHighlights();
    std::unordered_set<Guid> ComputeScopeIds(const HubNodeViewModel* row) const;
    static void AddDescendants(const HubNodeViewModel* row, std::unordered_set<Guid>& ids);
    CommandBase* ToggleSelectionCommand();
    CommandBase* SelectRootCommand();
    CommandBase* ClearSelectionCommand();

    // --- Access rules (the child `access`)
    HubProjectAccessViewModel& Access() const { return *m_access; }
    HubProjectAccessViewModel* accessModel() const { return m_access.get(); }

    // --- Adding, renaming, moving and deleting items
    // Where a picked item or a new folder goes: the selected folder, a selected file's folder, else the root.
    HubFolderLocation TargetParent() const;
    bool CanAddInto(const HubNodeViewModel* row) const;
    bool DestinationAvailable(const HubFolderLocation& location) const;
    HubFolderLocation ResolveParent(std::optional<Guid> folderId) const;
    // The validated name, numbered (" (2)" before the extension) against what the folder shows, disk included.
    std::string AvailableProjectName(std::optional<std::string_view> name, bool isFolder,
                                     const HubFolderLocation& location, std::optional<Guid> excludedNodeId) const;
    boost::asio::awaitable<void> AddFiles();
    boost::asio::awaitable<void> AddFolders();
    // Links the local files and folders among dropped URLs; every other entry becomes a failure line.
    boost::asio::awaitable<void> AddStorageItemsAsync(QList<QUrl> items, std::optional<Guid> parentFolderId,
                                                      bool useSelection);
    boost::asio::awaitable<void> AddLocalPathsCoreAsync(std::vector<std::string> paths,
                                                        std::optional<Guid> parentFolderId, bool useSelection,
                                                        std::vector<QString> failureLines);
    void NewVirtualFolder();
    void BeginRename(HubNodeViewModel* row);
    void CommitRename(HubNodeViewModel* row);
    void CancelRename(HubNodeViewModel* row);
    // Refusals (the tree's texts) go to the banner and the rows are rebuilt as they were.
    void MoveInto(Guid nodeId, std::optional<Guid> destinationFolderId);
    boost::asio::awaitable<void> DeleteSelection();
    boost::asio::awaitable<void> OpenLocation(QPointer<HubNodeViewModel> row);
    void ReconcileMissingNode(HubNodeViewModel* row);
    boost::asio::awaitable<void> ExpandAll();
    boost::asio::awaitable<void> CollapseAll();
    static QString DescribeImportFailure(const QString& item, std::exception_ptr error);
    void ReportImportFailure(const QString& item, std::exception_ptr error);
    void ReportImportFailures(const std::vector<QString>& lines, int addedCount);
    CommandBase* AddFilesCommand();
    CommandBase* AddFoldersCommand();
    CommandBase* NewVirtualFolderCommand();
    CommandBase* BeginRenameCommand();
    CommandBase* CommitRenameCommand();
    CommandBase* CancelRenameCommand();
    CommandBase* DeleteSelectionCommand();
    CommandBase* OpenLocationCommand();
    CommandBase* ExpandAllCommand();
    CommandBase* CollapseAllCommand();

    // --- Save, discard and settings
    boost::asio::awaitable<void> Save();
    // True when nothing is left unsaved afterwards.
    boost::asio::awaitable<bool> SaveIfDirtyAsync();
    boost::asio::awaitable<void> Discard();
    boost::asio::awaitable<void> DiscardAndReloadAsync();
    using Setting = std::function<boost::asio::awaitable<HubProject>(std::int32_t expectedRevision)>;
    boost::asio::awaitable<void> ApplySettingAsync(Setting setting);
    boost::asio::awaitable<void> SetStatusAsync(HubProjectStatus status);
    boost::asio::awaitable<void> SetWebhookEnabledAsync(bool enabled);
    boost::asio::awaitable<void> SetReceiveStoragePolicyAsync(std::optional<ReceiveStoragePolicy> policy);
    boost::asio::awaitable<void> ShowHowItWorks();
    // The hub guide page of the maker's documentation site.
    static std::string HowItWorksUrl();
    CommandBase* SaveCommand();
    CommandBase* DiscardCommand();
    CommandBase* ShowHowItWorksCommand();
    CommandBase* DismissValidationCommand();

    // Asks the view to scroll to the selected row and focus it.
    Event<> SelectionFocusRequested;
    // Asks the view to focus the rename box.
    Event<> RenameFocusRequested;
    // After a save, a setting change or a reload, with the project as stored.
    Event<HubProject> ProjectChanged;

signals:
    void rootNodesChanged();
    void treeRowsChanged();
    void hasNodesChanged();
    void projectNameChanged();
    void isDirtyChanged();
    void validationMessageChanged();
    void isRenamingChanged();
    void isSavingChanged();
    void hasUnsavedChangesChanged();
    void canSaveChanged();
    void processingMessageChanged();
    void showNoMembersWarningChanged();
    void hasUploadFolderChanged();
    void showNoUploadFolderWarningChanged();
    void uploadStatusTextChanged();
    void selectedNodeChanged();
    void isRootSelectedChanged();
    void hoveredNodeChanged();
    void isRootHoveredChanged();
    void dropTargetFolderChanged();
    void dropRejectionReasonChanged();
    void isExternalDragActiveChanged();
    void hasSingleSelectionActionsChanged();
    void showMultiSelectHintChanged();
    void hasLiveChildSelectionChanged();
    void canDeleteChanged();
    void selectionHintChanged();
    void deleteButtonTextChanged();
    void selectedCanToggleUploadsChanged();
    void hasDropTargetChanged();
    void hasDragFeedbackChanged();
    void isRootDropTargetChanged();
    void dropTargetTextChanged();

private:
    struct Anchor;
    class AccessHost;
    using ChildGroups = std::unordered_map<HubFolderLocation, std::vector<const HubVirtualNode*>>;
    using RowsById = boost::unordered_flat_map<Guid, HubNodeViewModel*, std::hash<Guid>>;
    template <class T>
    using ReadCache = std::unordered_map<std::string, Task<T>>;

    ChildGroups StoredChildrenByParent() const;
    // `into` names the list the new rows will be placed in (made when the first is), or the row owning it;
    // without it the editor holds them until they are placed. A given `index` takes every row of the built
    // subtrees but placeholders, the live rows kept with theirs.
    struct RowHome {
        HubNodeList* List;
        HubNodeViewModel* Owner;
    };
    std::vector<HubNodeViewModel*> BuildChildren(const HubFolderLocation& location, const RowsById& existing,
                                                 const ChildGroups& groups, const QString& parentPath,
                                                 RowHome into = {nullptr, nullptr}, RowsById* index = nullptr);
    void PruneCachedChildren(HubNodeViewModel* row, const ChildGroups& groups);
    void ApplyCachedFoldersIn(const HubNodeList& rows);
    void OnNodeExpanded(HubNodeViewModel* row);
    HubNodeViewModel* CreateRow(const HubVirtualNode& node, const HubVfsChild& entry, QString name, QString path,
                                std::optional<Guid> parentFolderId, QObject* home);
    void ApplyLiveChildren(HubNodeViewModel* folder, const std::vector<HubNodeViewModel*>& rows);
    // Makes `list` hold exactly `rows` in that order: rows wanted elsewhere are taken out, the others removed.
    void SyncRows(HubNodeList& list, const std::vector<HubNodeViewModel*>& rows);
    // Puts the rows in the column order; false when they were in it.
    bool SortRows(std::vector<HubNodeViewModel*>& rows) const;
    void SortList(HubNodeList& list, bool recursive);
    // The sort after a change of one row's facts or children; the same order as ApplyColumnSort.
    void SortAround(HubNodeViewModel* row);
    void RebuildIndex();
    // After the tree moved a stored node from `source` to `destination`: moves its row with its subtree between
    // the two lists and updates what the move changes, as a rebuild would show it. False, with nothing changed,
    // where only a rebuild gives that (a rename under way, live folders or their listings involved, names that a
    // rebuild would number differently).
    bool MoveRowInPlace(Guid nodeId, const HubFolderLocation& source, const HubFolderLocation& destination);
    // Deletes the rows taken out of their lists that no list took back.
    void DeleteUnplacedRows();
    void ApplyRememberedMarks(HubNodeViewModel* row);
    void SetIsSaving(bool value);
    // The editor's upload texts (whether a folder accepts uploads) changed.
    void NotifyUploadState();
    // An edit of the working copy: dirty, banner cleared.
    void MarkEdited();
    boost::asio::awaitable<void> SetAllExpandedAsync(bool expanded);
    boost::asio::awaitable<void> YieldToUiAsync();
    // A message for the owner: a toast of the main window when there is one, else the banner.
    void ShowNotice(const QString& title, const QString& message, int seconds);
    void OnDragChanged();
    void RaiseDragState();
    // Lets the event loop run (timers, input, painting) before more listings are applied once the listings of
    // this turn have taken kApplyBudget.
    boost::asio::awaitable<void> YieldWhenBusyAsync();
    template <class T>
    boost::asio::awaitable<T> ReadOnceAsync(ReadCache<T>& cache, std::string path,
                                            std::function<boost::asio::awaitable<T>()> read);
    // A linked file whose facts are to be read; the row counts only while the index still holds it.
    struct QueuedProbe {
        Guid Id;
        HubNodeViewModel* Row;
    };
    struct ProbeBatch;
    // Queues the row's probe: the queued files are read after the current turn, in batches by folder
    // (ProbeQueuedFilesAsync); the row's StorageTask ends when all of them are applied.
    void QueueFileProbe(HubNodeViewModel* row);
    boost::asio::awaitable<void> ProbeQueuedFilesAsync();
    boost::asio::awaitable<void> ProbeBatchesAsync(std::shared_ptr<std::vector<ProbeBatch>> batches,
                                                   std::shared_ptr<std::size_t> next);

    HubEditorEnvironment m_env;
    HubStorageReader* m_reader;
    HubStorageOptions m_options;
    HubProjectRepository m_repository;
    AppRuntime m_profile;
    HubProject m_project;
    std::int32_t m_expectedRevision = 0;
    HubVirtualTree m_tree;
    HubNodeList* m_rootNodes;
    HubNodeRows* m_treeRows = nullptr;
    HubBrowserColumnsViewModel* m_columns;
    HubBrowserDragMachine m_drag;
    std::uint64_t m_sortHandler = 0;
    std::uint64_t m_dragHandler = 0;
    CancellationSource m_dispose;
    std::shared_ptr<Anchor> m_anchor;
    std::unique_ptr<HubStorageRetryLoop> m_retryLoop;
    RowsById m_index;
    std::unordered_map<HubFolderLocation, std::vector<HubStorageEntry>> m_listings;
    ReadCache<std::optional<HubStorageEntry>> m_pathReads;
    ReadCache<std::vector<HubStorageEntry>> m_directoryReads;
    std::vector<QueuedProbe> m_queuedProbes;
    std::optional<TaskCompletionSource<void>> m_queuedProbesDone;
    bool m_hasNodes = false;
    QString m_projectName;
    bool m_isDirty = false;
    // Raised by every edit of the working copy; a save clears IsDirty only when none came while it ran.
    std::uint64_t m_edits = 0;
    // m_treeGeneration: moves with every change of the working tree (an edit, a reload); a folder listed in the
    // same generation with the same entries needs no new rows.
    std::uint64_t m_treeGeneration = 0;
    QString m_validationMessage;
    bool m_isRenaming = false;
    bool m_isSaving = false;
    QString m_processingMessage;
    AsyncSemaphore m_saveSlot;
    bool m_hasMembers = true;
    bool m_disposed = false;
    std::chrono::steady_clock::time_point m_turnStart = std::chrono::steady_clock::now();
    bool m_turnResetPosted = false;

    std::unordered_set<Guid> m_selectedIds;
    QPointer<HubNodeViewModel> m_selectedNode;
    bool m_isRootSelected = false;
    bool m_suppressSelection = false;
    QPointer<HubNodeViewModel> m_hoveredNode;
    bool m_isRootHovered = false;
    QPointer<HubNodeViewModel> m_dropTargetFolder;
    std::optional<QString> m_dropRejectionReason;
    std::unordered_set<Guid> m_lastHover;
    std::unordered_set<Guid> m_lastSelected;
    std::optional<Guid> m_lastDropTarget;  // the row marked as drop target; none for the root or no target

    QPointer<CommandBase> m_refreshCommand;
    QPointer<CommandBase> m_toggleSelectionCommand;
    QPointer<CommandBase> m_selectRootCommand;
    QPointer<CommandBase> m_clearSelectionCommand;
    QPointer<CommandBase> m_addFilesCommand;
    QPointer<CommandBase> m_addFoldersCommand;
    QPointer<CommandBase> m_newVirtualFolderCommand;
    QPointer<CommandBase> m_beginRenameCommand;
    QPointer<CommandBase> m_commitRenameCommand;
    QPointer<CommandBase> m_cancelRenameCommand;
    QPointer<CommandBase> m_deleteSelectionCommand;
    QPointer<CommandBase> m_openLocationCommand;
    QPointer<CommandBase> m_expandAllCommand;
    QPointer<CommandBase> m_collapseAllCommand;
    QPointer<CommandBase> m_saveCommand;
    QPointer<CommandBase> m_discardCommand;
    QPointer<CommandBase> m_showHowItWorksCommand;
    QPointer<CommandBase> m_dismissValidationCommand;
    // Declared last: the access rules go first and their host after them.
    std::unique_ptr<AccessHost> m_accessHost;
    std::unique_ptr<HubProjectAccessViewModel> m_access;
};

}  // namespace brevantix
