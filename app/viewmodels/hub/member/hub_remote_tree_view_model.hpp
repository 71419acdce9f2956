#pragma once
// HubRemoteTreeViewModel: the member's view of one joined hub's catalog: a lazily listed, paged tree of the
// owner's project, the selection for a download (items, or the whole project through the root row), the upload
// folder, the hover and selection highlights of whole subtrees, and the owner's invalidations, which list again
// keeping open folders and the selection. One instance per catalog connection.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/services/shell/selection_shortcuts.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/member/hub_browser_drag_machine.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "app/viewmodels/view_model_timeouts.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/hub/hub_catalog_listing.hpp"
#include "engine/hub/hub_transfer_machines.hpp"

namespace brevantix {

// Thread-safety: UI thread only. The catalog's events may come from any thread; they are posted to the UI thread.
// Listing requests run on the worker executor and resume here.
class HubRemoteTreeViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QObject* nodes READ nodesModel CONSTANT)
    Q_PROPERTY(brevantix::HubTreeRowsBase* rows READ Rows CONSTANT)
    Q_PROPERTY(brevantix::HubBrowserColumnsViewModel* columns READ Columns CONSTANT)
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)
    Q_PROPERTY(bool isLoading READ IsLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool hasNodes READ HasNodes NOTIFY hasNodesChanged)
    Q_PROPERTY(bool hasMore READ HasMore NOTIFY hasMoreChanged)
    Q_PROPERTY(bool showEmptyState READ ShowEmptyState NOTIFY showEmptyStateChanged)
    Q_PROPERTY(bool showErrorState READ ShowErrorState NOTIFY showErrorStateChanged)
    Q_PROPERTY(QString errorMessage READ ErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(int revision READ Revision NOTIFY revisionChanged)
    Q_PROPERTY(bool hasUploadFolders READ HasUploadFolders NOTIFY hasUploadFoldersChanged)
    Q_PROPERTY(QObject* selectedNode READ selectedNodeObject WRITE setSelectedNodeObject NOTIFY selectedNodeChanged)
    Q_PROPERTY(QObject* hoveredNode READ hoveredNodeObject WRITE setHoveredNodeObject NOTIFY hoveredNodeChanged)
    Q_PROPERTY(bool isRootSelected READ IsRootSelected WRITE SetIsRootSelected NOTIFY isRootSelectedChanged)
    Q_PROPERTY(bool isRootHovered READ IsRootHovered WRITE SetIsRootHovered NOTIFY isRootHoveredChanged)
    Q_PROPERTY(bool hasSelection READ HasSelection NOTIFY hasSelectionChanged)
    Q_PROPERTY(bool selectionHasDownloadableItem READ SelectionHasDownloadableItem NOTIFY
                   selectionHasDownloadableItemChanged)
    Q_PROPERTY(bool showMultiSelectHint READ ShowMultiSelectHint NOTIFY showMultiSelectHintChanged)
    Q_PROPERTY(QString multiSelectHint READ MultiSelectHint CONSTANT)
    Q_PROPERTY(bool hasUploadDestination READ HasUploadDestination NOTIFY hasUploadDestinationChanged)
    Q_PROPERTY(QString uploadDestinationToken READ uploadDestinationTokenText NOTIFY uploadDestinationTokenChanged)
    Q_PROPERTY(QString uploadDestinationDisplay READ UploadDestinationDisplay NOTIFY uploadDestinationDisplayChanged)
    Q_PROPERTY(brevantix::CommandBase* refreshCommand READ RefreshCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* loadMoreCommand READ LoadMoreCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* collapseAllCommand READ CollapseAllCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* toggleSelectionCommand READ ToggleSelectionCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* clearSelectionCommand READ ClearSelectionCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* selectRootCommand READ SelectRootCommand CONSTANT)

public:
    // Sends nothing: the creator starts the first ReloadAsync. The client is kept alive by the requests in flight.
    HubRemoteTreeViewModel(std::shared_ptr<IHubCatalogListing> client, UiExecutor executor,
                           boost::asio::any_io_executor worker, ViewModelTimeouts timeouts = {},
                           QObject* parent = nullptr);
    ~HubRemoteTreeViewModel() override;

    // The client this tree lists through (compared by identity by its owner).
    const IHubCatalogListing* Client() const { return m_client.get(); }

    HubRemoteNodeList& Nodes() { return *m_nodes; }
    QObject* nodesModel() const;
    // The visible rows as one flat list for the view, made on first use.
    HubRemoteTreeRows* Rows();
    HubBrowserColumnsViewModel* Columns() const { return m_columns; }
    HubBrowserDragMachine& Drag() { return m_drag; }

    HubRemoteNodeState State() const { return m_root.State(); }
    int stateValue() const { return static_cast<int>(State()); }
    bool IsLoading() const;
    bool HasNodes() const { return m_nodes->count() > 0; }
    bool HasMore() const { return m_rootContinuation.has_value(); }
    bool ShowEmptyState() const { return State() == HubRemoteNodeState::Loaded && !HasNodes(); }
    bool ShowErrorState() const {
        return State() == HubRemoteNodeState::Failed && !HasNodes() && !m_errorMessage.isEmpty();
    }
    QString ErrorMessage() const { return m_errorMessage; }
    std::int32_t Revision() const { return m_revision; }
    bool HasUploadFolders() const { return m_hasUploadFolders; }

    HubRemoteNodeViewModel* SelectedNode() const { return m_selectedNode.data(); }
    // The tree view's two-way binding: the selection becomes exactly the node.
    void SetSelectedNode(HubRemoteNodeViewModel* node);
    QObject* selectedNodeObject() const { return m_selectedNode.data(); }
    void setSelectedNodeObject(QObject* node) { SetSelectedNode(qobject_cast<HubRemoteNodeViewModel*>(node)); }
    HubRemoteNodeViewModel* HoveredNode() const { return m_hoveredNode.data(); }
    void SetHoveredNode(HubRemoteNodeViewModel* node);
    QObject* hoveredNodeObject() const { return m_hoveredNode.data(); }
    void setHoveredNodeObject(QObject* node) { SetHoveredNode(qobject_cast<HubRemoteNodeViewModel*>(node)); }
    bool IsRootSelected() const { return m_isRootSelected; }
    void SetIsRootSelected(bool value);
    bool IsRootHovered() const { return m_isRootHovered; }
    void SetIsRootHovered(bool value);

    bool HasSelection() const;
    bool SelectionHasDownloadableItem() const;
    bool ShowMultiSelectHint() const { return m_selectedTokens.size() == 1; }
    static QString MultiSelectHint() { return QString::fromUtf8(SelectionShortcuts::MultiSelectHint); }
    bool HasUploadDestination() const;
    std::optional<std::string> UploadDestinationToken() const;
    QString uploadDestinationTokenText() const;
    QString UploadDestinationDisplay() const;
    const std::unordered_set<std::string>& SelectedTokens() const { return m_selectedTokens; }

    CommandBase* RefreshCommand();
    CommandBase* LoadMoreCommand();
    CommandBase* CollapseAllCommand();
    CommandBase* ToggleSelectionCommand();
    CommandBase* ClearSelectionCommand();
    CommandBase* SelectRootCommand();

    // Lists the project root again, keeping the rows shown, the open folders and the selection.
    boost::asio::awaitable<void> ReloadAsync();
    // The next top-level page (LoadMoreCommand).
    boost::asio::awaitable<void> LoadMoreAsync();
    // A whole-project selection first fetches every remaining top-level page.
    boost::asio::awaitable<std::vector<std::string>> GetSelectionForTransferAsync();
    QString GetSelectionSummary() const;
    QStringList GetSelectedItemNames() const;

    void SelectSingle(HubRemoteNodeViewModel* node);
    void ToggleSelection(HubRemoteNodeViewModel* node);
    void ApplySelection(const std::vector<HubRemoteNodeViewModel*>& nodes, HubRemoteNodeViewModel* primary);
    void SelectRoot();
    void CollapseAll();
    // Whether the tree's index maps the node's token to this very node.
    bool Contains(const HubRemoteNodeViewModel* node) const;
    void SetUploadDropTarget(HubRemoteNodeViewModel* node, HubBrowserDragState state);
    // The view's click on a row and its drag marks (`state` a HubBrowserDragState).
    Q_INVOKABLE void selectSingle(QObject* node) { SelectSingle(qobject_cast<HubRemoteNodeViewModel*>(node)); }
    Q_INVOKABLE void setUploadDropTarget(QObject* node, int state);
    HubRemoteNodeViewModel* UploadDropTarget() const { return m_dropTarget.data(); }

    // Cancels everything, stops listening to the catalog and empties the tree; later calls do nothing.
    void Dispose();
    void Clear();
    bool IsDisposed() const { return m_disposed; }

    // The node with that token anywhere in the loaded tree, or null.
    HubRemoteNodeViewModel* FindNode(const std::string& token) const;

signals:
    void stateChanged();
    void isLoadingChanged();
    void hasNodesChanged();
    void hasMoreChanged();
    void showEmptyStateChanged();
    void showErrorStateChanged();
    void errorMessageChanged();
    void revisionChanged();
    void hasUploadFoldersChanged();
    void selectedNodeChanged();
    void hoveredNodeChanged();
    void isRootSelectedChanged();
    void isRootHoveredChanged();
    void hasSelectionChanged();
    void selectionHasDownloadableItemChanged();
    void showMultiSelectHintChanged();
    void hasUploadDestinationChanged();
    void uploadDestinationTokenChanged();
    void uploadDestinationDisplayChanged();

private:
    struct SelectionSnapshot {
        std::vector<std::string> Tokens;
        std::optional<std::string> Primary;
        bool Root = false;
    };
    struct Alive;

    boost::asio::awaitable<HubFileListResponse> RequestAsync(std::optional<std::string> parent,
                                                             std::optional<std::string> continuation, bool force,
                                                             CancellationToken token);
    boost::asio::awaitable<HubFileListResponse> LoadChildrenAsync(std::string parent,
                                                                  std::optional<std::string> continuation, bool force);
    HubRemoteNodeViewModel* CreateNode(const HubFileEntry& entry, const QString& virtualPath);
    // The next top-level page; a paging loop passes its bound.
    boost::asio::awaitable<void> AppendNextPageAsync(CancellationToken token, HubListingBudget* budget);
    boost::asio::awaitable<void> RestoreExpandedAsync(std::vector<HubExpandedNode> capture, CancellationToken token);
    boost::asio::awaitable<void> RefreshFolderAsync(std::string token);
    void StartReload();
    void OnInvalidated();
    void OnStructureChanged();
    bool FireRoot(HubRemoteNodeTrigger trigger);
    void SetErrorMessage(const QString& value);
    void SetRevision(std::int32_t value);
    void SetHasUploadFolders(bool value);
    void SetRootContinuation(std::optional<std::string> value);
    void AssignSelectedNode(HubRemoteNodeViewModel* node);
    void RaiseSelectionNotifications();
    void RaiseStructureNotifications();
    void RestoreSelection(const SelectionSnapshot& snapshot);
    SelectionSnapshot Snapshot() const;
    void RecomputeHighlights();
    std::vector<HubRemoteNodeViewModel*> SelectedNodesInOrder() const;
    CancellationToken CurrentLoadToken();

    std::shared_ptr<IHubCatalogListing> m_client;
    UiExecutor m_executor;
    boost::asio::any_io_executor m_worker;
    ViewModelTimeouts m_timeouts;
    std::shared_ptr<Alive> m_alive;  // posted catalog events check it on the UI thread
    std::uint64_t m_invalidatedHandler = 0;
    std::uint64_t m_folderInvalidatedHandler = 0;
    std::shared_ptr<const HubRemoteNodeCallbacks> m_callbacks;
    HubRemoteNodeList* m_nodes;
    HubRemoteTreeRows* m_rows = nullptr;  // follows m_nodes: deleted before it
    HubBrowserColumnsViewModel* m_columns;
    HubBrowserDragMachine m_drag;
    QPointer<HubRemoteNodeViewModel> m_dropTarget;
    HubRemoteNodeMachine m_root;
    std::optional<std::string> m_rootContinuation;
    // Every loaded non-placeholder node by token, and the same nodes in display order; rebuilt on every structure
    // change, before which removed nodes (deleted only later) cannot be reached through it.
    std::unordered_map<std::string, HubRemoteNodeViewModel*> m_index;
    std::vector<HubRemoteNodeViewModel*> m_ordered;
    std::unordered_set<std::string> m_selectedTokens;
    QPointer<HubRemoteNodeViewModel> m_selectedNode;
    QPointer<HubRemoteNodeViewModel> m_hoveredNode;
    bool m_isRootSelected = false;
    bool m_isRootHovered = false;
    std::unordered_set<std::string> m_appliedHover;
    std::unordered_set<std::string> m_appliedSelected;
    QString m_errorMessage;
    std::int32_t m_revision = 0;
    bool m_hasUploadFolders = false;
    std::shared_ptr<CancellationSource> m_loadSource;  // compared by identity: the current reload's
    CancellationSource m_disposal;
    bool m_disposed = false;
    bool m_destroying = false;
    std::optional<QString> m_pendingUploadDisplay;
    bool m_applyingSelection = false;
    bool m_rerun = false;
    QPointer<CommandBase> m_refreshCommand;
    QPointer<CommandBase> m_loadMoreCommand;
    QPointer<CommandBase> m_collapseAllCommand;
    QPointer<CommandBase> m_toggleSelectionCommand;
    QPointer<CommandBase> m_clearSelectionCommand;
    QPointer<CommandBase> m_selectRootCommand;
};

}  // namespace brevantix
