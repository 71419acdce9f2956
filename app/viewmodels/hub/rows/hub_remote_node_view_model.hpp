#pragma once
// HubRemoteNodeViewModel: one row of a joined hub's remote file tree: a file, a folder that lists its children a
// page at a time through the tree's callbacks, a "Loading…" placeholder under a folder not listed yet, or the
// "Load more" row that ends a folder whose listing goes on. Node and continuation tokens are the owner's opaque
// texts: compared exactly, never parsed or logged.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_transfer_machines.hpp"

namespace brevantix {

class HubRemoteNodeViewModel;
class HubListingBudget;
using HubRemoteNodeList = ObjectListModel<HubRemoteNodeViewModel>;

// What the tree hands to every node.
struct HubRemoteNodeCallbacks {
    // One listing request for the folder `parentToken`.
    std::function<boost::asio::awaitable<HubFileListResponse>(std::string parentToken,
                                                              std::optional<std::string> continuationToken,
                                                              bool forceRefresh)>
        LoadChildren;
    // A new node for the entry at the virtual path (the tree's factory).
    std::function<HubRemoteNodeViewModel*(const HubFileEntry& entry, const QString& virtualPath)> CreateNode;
    // Rows were added or removed below some node.
    std::function<void()> StructureChanged;
};

// An expanded folder as captured before a reload, with its expanded children in display order. The node is held
// weakly: it may be gone by the time the capture is used.
struct HubExpandedNode {
    QPointer<HubRemoteNodeViewModel> Node;
    std::string Token;
    std::vector<HubExpandedNode> Children;
};

// Thread-safety: UI thread only.
class HubRemoteNodeViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString name READ Name NOTIFY nameChanged)
    Q_PROPERTY(QString virtualPath READ VirtualPath NOTIFY virtualPathChanged)
    Q_PROPERTY(bool hasVirtualPath READ HasVirtualPath NOTIFY hasVirtualPathChanged)
    Q_PROPERTY(QString dateDisplay READ DateDisplay NOTIFY dateDisplayChanged)
    Q_PROPERTY(QString sizeDisplay READ SizeDisplay NOTIFY sizeDisplayChanged)
    Q_PROPERTY(bool hasChildren READ HasChildren NOTIFY hasChildrenChanged)
    Q_PROPERTY(bool canUpload READ CanUpload NOTIFY canUploadChanged)
    Q_PROPERTY(bool canDownload READ CanDownload NOTIFY canDownloadChanged)
    Q_PROPERTY(bool showUploadIcon READ ShowUploadIcon NOTIFY showUploadIconChanged)
    Q_PROPERTY(bool isDownloadBlocked READ IsDownloadBlocked NOTIFY isDownloadBlockedChanged)
    Q_PROPERTY(bool isFolder READ IsFolder CONSTANT)
    Q_PROPERTY(bool isFileEntry READ IsFileEntry CONSTANT)
    Q_PROPERTY(bool isLoadingPlaceholder READ IsLoadingPlaceholder CONSTANT)
    Q_PROPERTY(bool isLoadMoreRow READ IsLoadMoreRow CONSTANT)
    Q_PROPERTY(QObject* children READ childrenModel CONSTANT)
    Q_PROPERTY(bool isExpanded READ IsExpanded WRITE SetIsExpanded NOTIFY isExpandedChanged)
    Q_PROPERTY(bool isHoverScope READ IsHoverScope NOTIFY isHoverScopeChanged)
    Q_PROPERTY(bool isSelectedScope READ IsSelectedScope NOTIFY isSelectedScopeChanged)
    Q_PROPERTY(bool isDropTarget READ IsDropTarget NOTIFY isDropTargetChanged)
    Q_PROPERTY(QString errorMessage READ ErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasMore READ HasMore NOTIFY hasMoreChanged)
    Q_PROPERTY(bool isLoading READ IsLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(int state READ stateValue NOTIFY stateChanged)
    Q_PROPERTY(brevantix::CommandBase* loadMoreCommand READ LoadMoreCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* paginationCommand READ PaginationCommand CONSTANT)

public:
    static inline const QString kLoadingName = QStringLiteral("Loading\u2026");
    static inline const QString kLoadMoreName = QStringLiteral("Load more");

    HubRemoteNodeViewModel(const HubFileEntry& entry, std::shared_ptr<const HubRemoteNodeCallbacks> callbacks,
                           UiExecutor executor, QObject* parent = nullptr);
    ~HubRemoteNodeViewModel() override;

    const std::string& Token() const { return m_token; }
    HubFileEntryKind Kind() const { return m_kind; }
    QString Name() const { return m_name; }
    QString VirtualPath() const { return m_virtualPath; }
    void SetVirtualPath(const QString& value);
    const std::optional<DateTimeOffset>& LastWriteTimeUtc() const { return m_lastWriteTimeUtc; }
    std::optional<std::int64_t> Size() const { return m_size; }
    bool HasChildren() const { return m_hasChildren; }
    bool CanUpload() const { return m_canUpload; }
    bool CanDownload() const { return m_canDownload; }

    bool IsPlaceholder() const { return m_placeholder; }
    bool IsFolder() const { return m_kind == HubFileEntryKind::Folder; }
    bool IsFileEntry() const { return m_kind == HubFileEntryKind::File && !m_placeholder; }
    bool IsLoadingPlaceholder() const { return m_placeholder && !m_loadMoreOwner; }
    bool IsLoadMoreRow() const { return m_loadMoreOwner != nullptr; }
    bool HasVirtualPath() const { return !m_placeholder && !m_virtualPath.isEmpty(); }
    bool ShowUploadIcon() const { return IsFolder() && m_canUpload && !m_placeholder; }
    bool IsDownloadBlocked() const { return !m_placeholder && !m_canDownload; }
    QString DateDisplay() const;
    QString SizeDisplay() const;

    // The folder's rows (created on first use); ChildRows is null while it has none.
    HubRemoteNodeList& Children();
    HubRemoteNodeList* ChildRows() const { return m_children; }
    QObject* childrenModel() { return &Children(); }

    bool IsExpanded() const { return m_isExpanded; }
    void SetIsExpanded(bool value);
    bool IsHoverScope() const { return m_isHoverScope; }
    void SetIsHoverScope(bool value);
    bool IsSelectedScope() const { return m_isSelectedScope; }
    void SetIsSelectedScope(bool value);
    bool IsDropTarget() const { return m_isDropTarget; }
    void SetIsDropTarget(bool value);
    QString ErrorMessage() const { return m_errorMessage; }

    bool HasMore() const { return m_continuation.has_value(); }
    HubRemoteNodeState State() const { return m_machine.State(); }
    int stateValue() const { return static_cast<int>(State()); }
    bool IsLoading() const;
    // The folder's current or last load; complete when none ran.
    Task<void> LoadTask() const { return m_loadTask; }

    // Created on first use.
    CommandBase* LoadMoreCommand();
    // For a "Load more" row: its folder's LoadMoreCommand; otherwise null.
    CommandBase* PaginationCommand() const;

    // Applies a fresh listing entry to this node.
    void UpdateEntry(const HubFileEntry& entry, const QString& virtualPath);
    // Marks a loaded folder stale; its rows stay until it is expanded again.
    void InvalidateListing();
    boost::asio::awaitable<void> LoadAsync();
    boost::asio::awaitable<void> LoadMorePageAsync();
    // Waits for the current load, then reloads an expanded folder keeping the number of rows shown.
    boost::asio::awaitable<void> RefreshAsync(CancellationToken token);
    // Re-opens the captured subfolders, fetching further pages while captured ones are missing.
    boost::asio::awaitable<void> RestoreExpandedAsync(std::vector<HubExpandedNode> capture, CancellationToken token);

    HubRemoteNodeViewModel* CreatePlaceholder();
    HubRemoteNodeViewModel* CreateLoadMoreRow();

    // Set by the tree when the node leaves its collection: a load that comes back afterwards changes nothing.
    void Detach() { m_detached = true; }
    bool IsDetached() const { return m_detached; }

    // Fires a trigger of the load machine; raises State and IsLoading when it is accepted.
    bool Fire(HubRemoteNodeTrigger trigger);

signals:
    void nameChanged();
    void virtualPathChanged();
    void hasVirtualPathChanged();
    void dateDisplayChanged();
    void lastWriteTimeUtcChanged();
    void sizeChanged();
    void sizeDisplayChanged();
    void hasChildrenChanged();
    void canUploadChanged();
    void showUploadIconChanged();
    void canDownloadChanged();
    void isDownloadBlockedChanged();
    void isExpandedChanged();
    void isHoverScopeChanged();
    void isSelectedScopeChanged();
    void isDropTargetChanged();
    void errorMessageChanged();
    void hasMoreChanged();
    void isLoadingChanged();
    void stateChanged();

private:
    struct PlaceholderTag {};
    HubRemoteNodeViewModel(PlaceholderTag, const QString& name, HubRemoteNodeViewModel* loadMoreOwner,
                           std::shared_ptr<const HubRemoteNodeCallbacks> callbacks, UiExecutor executor);

    void ApplyEntryFields(const HubFileEntry& entry);
    void SetErrorMessage(const QString& value);
    // Ends a failed load: a cancellation asks for a reconnect, anything else shows its message.
    void FailLoad(const std::exception_ptr& failure);
    void SetContinuation(std::optional<std::string> value);
    int NonPlaceholderChildCount() const;
    void StartLoad();
    boost::asio::awaitable<void> LoadMorePageCoreAsync(HubListingBudget* budget);

    std::string m_token;
    HubFileEntryKind m_kind;
    bool m_placeholder = false;
    HubRemoteNodeViewModel* m_loadMoreOwner = nullptr;  // the folder that owns this "Load more" row (its parent)
    QString m_name;
    QString m_virtualPath;
    std::optional<DateTimeOffset> m_lastWriteTimeUtc;
    std::optional<std::int64_t> m_size;
    bool m_hasChildren = false;
    bool m_canUpload = false;
    bool m_canDownload = false;
    bool m_isExpanded = false;
    bool m_isHoverScope = false;
    bool m_isSelectedScope = false;
    bool m_isDropTarget = false;
    bool m_detached = false;
    QString m_errorMessage;
    std::optional<std::string> m_continuation;
    std::shared_ptr<const HubRemoteNodeCallbacks> m_callbacks;
    UiExecutor m_executor;
    HubRemoteNodeList* m_children = nullptr;  // a child QObject, made on first use
    HubRemoteNodeMachine m_machine;
    Task<void> m_loadTask;
    QPointer<CommandBase> m_loadMoreCommand;
};

// Makes `collection` equal the entries in order (then `loadMoreRow` when given): a node of the same token and kind
// is reused (a collapsed one marked stale first) and updated, others are created with `factory`; rows no longer
// wanted are removed from the end backwards, the rest moved or inserted into place.
void ReplaceHubRemoteEntries(HubRemoteNodeList& collection, const std::vector<HubFileEntry>& entries,
                             const QString& parentPath,
                             const std::function<HubRemoteNodeViewModel*(const HubFileEntry&, const QString&)>& factory,
                             HubRemoteNodeViewModel* loadMoreRow);

// Whether a failure is a cancellation.
bool HubIsCanceled(const std::exception_ptr& failure);
// The message of a failure as shown to the member.
QString HubFailureMessage(const std::exception_ptr& failure);

// The virtual path of an entry named `name` under `parentPath` ("/"-joined; the bare name at the top).
QString HubRemoteChildPath(const QString& parentPath, const QString& name);

}  // namespace brevantix
