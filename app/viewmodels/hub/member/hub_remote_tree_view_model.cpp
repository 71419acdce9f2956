/*
 * Lists a remote catalog as a tree whose root arrives page by page and whose folders load through
 * callbacks given to the rows. Requests run on a worker executor, and their results are applied to
 * the rows on the UI executor. A reload remembers the expanded folders, replaces the root rows,
 * rebuilds the token index and then restores selection and expansion, in that order. m_loadSource
 * marks which load owns the tree: a coroutine that resumes and finds another source there must
 * leave the state alone. The root state machine decides whether an invalidation starts a reload or
 * is queued behind the running one.
 */
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/viewmodels/hub/member/hub_listing_budget.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

using RootTrigger = HubRemoteNodeTrigger;
using NodeState = HubRemoteNodeState;

// The expanded folders of a collection, recursively, in display order.
std::vector<HubExpandedNode> CaptureExpanded(const HubRemoteNodeList* collection) {
    std::vector<HubExpandedNode> capture;
    if (!collection) return capture;
    for (int i = 0; i < collection->count(); ++i) {
        HubRemoteNodeViewModel* node = collection->At(i);
        // Stops at a collapsed folder, so an expanded folder hidden inside a collapsed one is not
        // captured.
        if (node->IsPlaceholder() || !node->IsExpanded()) continue;
        // Both the row and its token are kept: the token finds the folder after a reload, and the
        // row tells whether it survived or was replaced.
        capture.push_back({node, node->Token(), CaptureExpanded(node->ChildRows())});
    }
    return capture;
}

// Each non-placeholder node below `collection` in display order, collapsed folders' loaded rows included.
void CollectNodes(const HubRemoteNodeList* collection, std::vector<HubRemoteNodeViewModel*>& out) {
    if (!collection) return;
    for (int i = 0; i < collection->count(); ++i) {
        HubRemoteNodeViewModel* node = collection->At(i);
        if (node->IsPlaceholder()) continue;
        out.push_back(node);
        CollectNodes(node->ChildRows(), out);
    }
}

void CollapseTree(HubRemoteNodeList* collection) {
    if (!collection) return;
    for (int i = 0; i < collection->count(); ++i) {
        HubRemoteNodeViewModel* node = collection->At(i);
        // Folders that are already collapsed are not entered, so an expanded folder beneath one
        // keeps its state.
        if (!node->IsExpanded()) continue;
        node->SetIsExpanded(false);
        CollapseTree(node->ChildRows());
    }
}

// Takes its arguments by value so that the coroutine frame owns them. The shared client pointer
// keeps the client alive until the request ends, even if the tree is destroyed first.
boost::asio::awaitable<HubFileListResponse> ListOnWorker(std::shared_ptr<IHubCatalogListing> client,
                                                         std::optional<std::string> parent,
                                                         std::optional<std::string> continuation, bool force,
                                                         std::chrono::steady_clock::duration timeout,
                                                         CancellationToken token, HubFileSortOptions sort) {
    co_return co_await client->ListAsync(std::move(parent), std::move(continuation), force, timeout, std::move(token),
                                         sort);
}

OperationCanceledException Superseded() {
    // Has the cancellation type, so handlers such as the one in RefreshFolderAsync treat a
    // replaced listing as a normal end and not as an error.
    return OperationCanceledException("The listing was superseded.");
}

}  // namespace

// Set to null when the tree goes; read only on the UI thread.
struct HubRemoteTreeViewModel::Alive {
    HubRemoteTreeViewModel* Tree;
};

HubRemoteTreeViewModel::HubRemoteTreeViewModel(std::shared_ptr<IHubCatalogListing> client, UiExecutor executor,
                                               boost::asio::any_io_executor worker, ViewModelTimeouts timeouts,
                                               QObject* parent)
    : ViewModelBase(parent),
      m_client(std::move(client)),
      m_executor(executor),
      m_worker(std::move(worker)),
      m_timeouts(timeouts),
      m_alive(std::make_shared<Alive>(Alive{this})),
      m_nodes(new HubRemoteNodeList(this)),
      m_columns(new HubBrowserColumnsViewModel(this)) {
    // Checked before the subscriptions below, which dereference the client.
    if (!m_client) throw ArgumentException("A remote tree needs a catalog client.", "client");
    auto callbacks = std::make_shared<HubRemoteNodeCallbacks>();
    callbacks->LoadChildren = [this](std::string parentToken, std::optional<std::string> continuation, bool force) {
        return LoadChildrenAsync(std::move(parentToken), std::move(continuation), force);
    };
    callbacks->CreateNode = [this](const HubFileEntry& entry, const QString& path) { return CreateNode(entry, path); };
    callbacks->StructureChanged = [this] { OnStructureChanged(); };
    m_callbacks = std::move(callbacks);
    // Sorting stays off until a first page reports that the catalog supports it.
    m_columns->SetCanSort(false);
    // The sort order is part of each listing request, so a change needs a new listing rather than
    // a reordering of loaded rows.
    m_columns->SortChanged.Add([this] { StartReload(); });

    // Moves an event onto the UI executor before touching the tree. The shared Alive record
    // outlives the tree, so a handler still queued when the tree goes finds a null Tree and does
    // nothing.
    const auto post = [alive = m_alive, executor](auto handler) {
        boost::asio::post(executor, [alive, handler = std::move(handler)] {
            if (alive->Tree && !alive->Tree->m_disposed) handler(*alive->Tree);
        });
    };
    m_invalidatedHandler = m_client->Invalidated.Add(
        [post](std::int32_t) { post([](HubRemoteTreeViewModel& tree) { tree.OnInvalidated(); }); });
    m_folderInvalidatedHandler = m_client->FolderInvalidated.Add([post](const std::string& token) {
        // The token is copied into the handler because the event's reference need not last until
        // the handler runs.
        post([token](HubRemoteTreeViewModel& tree) {
            Spawn(tree.m_executor, StartIfAlive(&tree, tree.RefreshFolderAsync(token)), "refresh a hub folder");
        });
    });
}

HubRemoteTreeViewModel::~HubRemoteTreeViewModel() {
    // The rows die with their list here: emptying it would first queue a deferred deletion per row, which each
    // row's destruction would then search the event queue for.
    m_destroying = true;
    Dispose();
    // From here on, handlers already posted to the executor do nothing.
    m_alive->Tree = nullptr;
    // The row model is built on m_nodes, so it is deleted while that list still exists. If Rows
    // was never called, this deletes null, which has no effect.
    delete m_rows;
}

QObject* HubRemoteTreeViewModel::nodesModel() const {
    return m_nodes;
}

HubRemoteTreeRows* HubRemoteTreeViewModel::Rows() {
    if (m_rows == nullptr) m_rows = new HubRemoteTreeRows(*m_nodes, this);
    return m_rows;
}

bool HubRemoteTreeViewModel::IsLoading() const {
    const NodeState state = State();
    // ReloadQueued counts as loading: the current listing is still running, and another one is due
    // after it.
    return state == NodeState::Loading || state == NodeState::Reloading || state == NodeState::ReloadQueued;
}

// ---- listing requests

CancellationToken HubRemoteTreeViewModel::CurrentLoadToken() {
    // Once disposed, the tree hands out a token that is already cancelled, so late callers stop at
    // their first check.
    if (m_disposed) return m_disposal.Token();
    // Clear drops the source, so one is created on demand for work that starts outside a reload.
    if (!m_loadSource) m_loadSource = std::make_shared<CancellationSource>();
    return m_loadSource->Token();
}

boost::asio::awaitable<HubFileListResponse> HubRemoteTreeViewModel::RequestAsync(
    std::optional<std::string> parent, std::optional<std::string> continuation, bool force, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    // The awaitable does not start here; OnWorker runs it on the worker executor. The sort order
    // is read now, on the caller's side, so the worker does not touch the columns object.
    auto listing = ListOnWorker(m_client, std::move(parent), std::move(continuation), force,
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_timeouts.HubListing),
                                token, m_columns->Sort());
    co_return co_await OnWorker(m_worker, std::move(listing), "list a hub folder", token);
}

boost::asio::awaitable<HubFileListResponse> HubRemoteTreeViewModel::LoadChildrenAsync(
    std::string parent, std::optional<std::string> continuation, bool force) {
    // Holds the source of the load that the folder belongs to. Without one, after Clear for
    // example, there is no listing to join and the request ends as superseded.
    const std::shared_ptr<CancellationSource> source = m_loadSource;
    if (!source || m_disposed) throw Superseded();
    HubFileListResponse response = co_await RequestAsync(std::move(parent), std::move(continuation), force,
                                                         source->Token());
    // Uses the local source and no member, because the tree may be gone after the await. A
    // response that arrived in spite of the cancellation is dropped.
    if (source->IsCancellationRequested()) throw Superseded();
    co_return response;
}

HubRemoteNodeViewModel* HubRemoteTreeViewModel::CreateNode(const HubFileEntry& entry, const QString& virtualPath) {
    auto* node = new HubRemoteNodeViewModel(entry, m_callbacks, m_executor);
    node->SetVirtualPath(virtualPath);
    // The placeholder gives an unlisted folder a child row, so it can be expanded before its
    // contents are known. Files and folders reported as empty get none.
    if (entry.Kind == HubFileEntryKind::Folder && entry.HasChildren) {
        node->Children().Append(node->CreatePlaceholder());
    }
    return node;
}

// ---- root listing

bool HubRemoteTreeViewModel::FireRoot(RootTrigger trigger) {
    // A trigger the current state does not accept changes nothing and raises no signal; the caller
    // learns of it from the result. The selection and upload signals follow because those
    // properties depend on IsLoading.
    if (!m_root.TryFire(trigger)) return false;
    Notify(&HubRemoteTreeViewModel::stateChanged);
    Notify(&HubRemoteTreeViewModel::isLoadingChanged);
    Notify(&HubRemoteTreeViewModel::hasSelectionChanged);
    Notify(&HubRemoteTreeViewModel::hasUploadDestinationChanged);
    Notify(&HubRemoteTreeViewModel::uploadDestinationTokenChanged);
    Notify(&HubRemoteTreeViewModel::uploadDestinationDisplayChanged);
    Notify(&HubRemoteTreeViewModel::showEmptyStateChanged);
    Notify(&HubRemoteTreeViewModel::showErrorStateChanged);
    return true;
}

void HubRemoteTreeViewModel::StartReload() {
    if (m_disposed) return;
    Spawn(m_executor, StartIfAlive(this, ReloadAsync()), "reload the hub catalog");
}

boost::asio::awaitable<void> HubRemoteTreeViewModel::ReloadAsync() {
    if (m_disposed) co_return;
    // Expansion and row count are read before the first await, while the old rows are still in
    // place.
    std::vector<HubExpandedNode> capture = CaptureExpanded(m_nodes);
    const std::size_t previous = static_cast<std::size_t>(m_nodes->count());
    {
        // Read before the state changes. If a reload is already running, this can return its
        // pending text, so the path carries over from one reload to the next.
        const QString display = UploadDestinationDisplay();
        m_pendingUploadDisplay = display.isEmpty() ? std::nullopt : std::optional(display);
    }
    // Cancelling the old source stops its requests, and storing a new one tells the old coroutine,
    // when it resumes, that it no longer owns the tree.
    if (m_loadSource) m_loadSource->Cancel();
    const auto source = std::make_shared<CancellationSource>();
    m_loadSource = source;
    const CancellationToken token = source->Token();
    // A load still in progress is taken back with Reconnect before the state is read. The next
    // trigger is then Reload from Loaded, Retry from Failed and Expand otherwise.
    if (IsLoading()) FireRoot(RootTrigger::Reconnect);
    const NodeState state = State();
    FireRoot(state == NodeState::Loaded   ? RootTrigger::Reload
             : state == NodeState::Failed ? RootTrigger::Retry
                                          : RootTrigger::Expand);
    SetErrorMessage({});
    m_rerun = false;

    QPointer<HubRemoteTreeViewModel> self(this);
    std::exception_ptr failure;
    try {
        HubListingBudget budget;
        const HubFileListResponse first = co_await RequestAsync(std::nullopt, std::nullopt, true, token);
        // Tree first, then token: a destroyed tree ends the coroutine, while a cancelled token
        // goes through the catch block below.
        if (!self) co_return;
        token.ThrowIfCancellationRequested();
        budget.Accept(first);
        std::vector<HubFileEntry> entries;
        if (first.Entries) entries = *first.Entries;
        std::optional<std::string> continuation = first.ContinuationToken;
        // Fetches enough pages to cover the rows shown before. With 250 rows and pages of 100, it
        // goes on at 100 and 200 entries and stops at 300, or earlier when no page is left.
        while (continuation && entries.size() < previous) {
            budget.BeforeNextPage();
            const HubFileListResponse page = co_await RequestAsync(std::nullopt, continuation, false, token);
            if (!self) co_return;
            token.ThrowIfCancellationRequested();
            budget.Accept(page);
            if (page.Entries) entries.insert(entries.end(), page.Entries->begin(), page.Entries->end());
            continuation = page.ContinuationToken;
        }
        // Taken after the requests, so a selection made while they ran is kept, and before the
        // rows are replaced.
        const SelectionSnapshot snapshot = Snapshot();
        SetRevision(first.Revision);
        SetHasUploadFolders(first.HasUploadFolders);
        m_columns->SetCanSort(first.SupportsSorting);
        // Must be set before RestoreExpandedAsync, which pages on from here when an expanded
        // folder is not among the entries fetched so far.
        m_rootContinuation = std::move(continuation);
        ReplaceHubRemoteEntries(*m_nodes, entries, QString(), m_callbacks->CreateNode, nullptr);
        // Rebuilds the index, without which RestoreSelection would look up tokens among the old
        // rows.
        OnStructureChanged();
        RestoreSelection(snapshot);
        Notify(&HubRemoteTreeViewModel::hasMoreChanged);
        co_await RestoreExpandedAsync(std::move(capture), token);
        if (!self) co_return;
        // The same snapshot is applied again because nested rows may return only when their folder
        // is loaded. A selected file inside a replaced folder is missing in the first pass and
        // found in this one.
        RestoreSelection(snapshot);
        if (source == m_loadSource) {
            // Must be read before the Loaded trigger, which moves the machine out of ReloadQueued.
            if (State() == NodeState::ReloadQueued) m_rerun = true;
            FireRoot(RootTrigger::Loaded);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || source != m_loadSource) co_return;  // superseded: a newer reload or Clear owns the tree
    if (failure) {
        // A cancelled load shows no error message; the machine just goes back through Reconnect.
        if (HubIsCanceled(failure)) {
            FireRoot(RootTrigger::Reconnect);
        } else {
            if (State() == NodeState::ReloadQueued) m_rerun = true;
            try {
                // Rethrown to reach the exception text for the log. The user sees the message from
                // HubFailureMessage instead.
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                spdlog::debug("[HubClient] Root catalog request failed. {}", DescribeException(e));
            } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more to say about it
            }
            SetErrorMessage(HubFailureMessage(failure));
            FireRoot(RootTrigger::Failed);
        }
    }
    // The stored path stands in during the load only; from now on the selected row decides what is
    // shown.
    m_pendingUploadDisplay.reset();
    Notify(&HubRemoteTreeViewModel::uploadDestinationDisplayChanged);
    // However many invalidations arrived during the load, they lead to one further reload.
    if (m_rerun && !m_disposed) StartReload();
}

boost::asio::awaitable<void> HubRemoteTreeViewModel::AppendNextPageAsync(CancellationToken token,
                                                                       HubListingBudget* budget) {
    if (!m_rootContinuation) co_return;
    // A null budget means no limit is applied, as when LoadMoreAsync asks for a single page.
    if (budget) budget->BeforeNextPage();
    QPointer<HubRemoteTreeViewModel> self(this);
    const HubFileListResponse page = co_await RequestAsync(std::nullopt, m_rootContinuation, false, token);
    // Throws instead of returning, so callers do not take a destroyed tree for a page that was
    // added.
    if (!self) throw Superseded();
    token.ThrowIfCancellationRequested();
    if (budget) budget->Accept(page);
    SetRevision(page.Revision);
    QList<HubRemoteNodeViewModel*> added;
    if (page.Entries) {
        added.reserve(static_cast<qsizetype>(page.Entries->size()));
        for (const HubFileEntry& entry : *page.Entries) {
            // For a top-level entry the path is just its name; an entry without a name gets an
            // empty path.
            added.append(CreateNode(entry, ToQString(entry.Name.value_or(std::string()))));
        }
    }
    m_nodes->AppendRange(added);
    OnStructureChanged();
    // The continuation moves on last. If the request fails, the old one is still stored and the
    // same page can be asked for again.
    SetRootContinuation(page.ContinuationToken);
}

CommandBase* HubRemoteTreeViewModel::LoadMoreCommand() {
    return LazyCommand(m_loadMoreCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](const QVariant&) { return LoadMoreAsync(); }, {}, "load the next hub catalog page", this);
    });
}

boost::asio::awaitable<void> HubRemoteTreeViewModel::LoadMoreAsync() {
    if (!m_rootContinuation || IsLoading() || m_disposed) co_return;
    // From Failed this is a retry, which lets the user ask again for a page that did not arrive.
    // If the machine refuses the trigger, nothing is requested.
    if (!FireRoot(State() == NodeState::Failed ? RootTrigger::Retry : RootTrigger::Reload)) co_return;
    SetErrorMessage({});
    // This call must come before m_loadSource is copied, because it creates the source when there
    // is none.
    const CancellationToken token = CurrentLoadToken();
    const std::shared_ptr<CancellationSource> source = m_loadSource;
    QPointer<HubRemoteTreeViewModel> self(this);
    std::exception_ptr failure;
    try {
        co_await AppendNextPageAsync(token, nullptr);
    } catch (...) {
        failure = std::current_exception();
    }
    // A reload or Clear that cancelled this page has moved the root machine on already.
    if (!self || source != m_loadSource) co_return;
    if (failure && HubIsCanceled(failure)) {
        FireRoot(RootTrigger::Reconnect);
        co_return;
    }
    // Noted before Failed or Loaded is fired, since either one would hide that an invalidation
    // came in while the page was loading.
    const NodeState noted = State();
    if (failure) {
        SetErrorMessage(HubFailureMessage(failure));
        FireRoot(RootTrigger::Failed);
    } else {
        FireRoot(RootTrigger::Loaded);
    }
    if (noted == NodeState::ReloadQueued) StartReload();
}

boost::asio::awaitable<void> HubRemoteTreeViewModel::RestoreExpandedAsync(std::vector<HubExpandedNode> capture,
                                                                         CancellationToken token) {
    QPointer<HubRemoteTreeViewModel> self(this);
    const auto findTop = [&](const std::string& wanted) -> HubRemoteNodeViewModel* {
        // With the tree gone each lookup gives null, so the loop over the captured folders runs
        // out without touching a member.
        if (!self) return nullptr;
        return self->m_nodes->Find([&](const HubRemoteNodeViewModel& node) {
            return !node.IsPlaceholder() && node.Token() == wanted;
        });
    };
    const auto someMissing = [&] {
        return std::any_of(capture.begin(), capture.end(),
                           [&](const HubExpandedNode& entry) { return findTop(entry.Token) == nullptr; });
    };
    HubListingBudget budget;
    // Loads further root pages until each captured top-level folder has a row or the pages run
    // out. A folder that no longer exists therefore makes this read on to the last page, unless
    // the budget stops it.
    while (self && self->m_rootContinuation && someMissing()) {
        co_await self->AppendNextPageAsync(token, &budget);
        if (!self) co_return;
    }
    for (HubExpandedNode& entry : capture) {
        QPointer<HubRemoteNodeViewModel> node = findTop(entry.Token);
        if (!node) continue;
        if (node == entry.Node) {
            // The row survived the reload. If it has been collapsed since the capture, that choice
            // stands; otherwise its children are listed again.
            if (!node->IsExpanded()) continue;
            co_await node->RefreshAsync(token);
        } else {
            // A new row has to be expanded before its LoadTask is read, so that the wait covers
            // the load that expanding begins.
            node->SetIsExpanded(true);
            const Task<void> load = node->LoadTask();
            try {
                co_await load.WaitAsync(token);
            } catch (const OperationCanceledException&) {
                // The wait can be cancelled by this token or by the folder's own load. The first
                // ends the whole restore; the second is ignored, and the folder is tried with what
                // it has.
                token.ThrowIfCancellationRequested();
            }
        }
        token.ThrowIfCancellationRequested();
        // The row may have been deleted during the await, which clears the QPointer.
        if (!node) continue;
        co_await node->RestoreExpandedAsync(std::move(entry.Children), token);
    }
}

// ---- structure and invalidation

void HubRemoteTreeViewModel::RaiseStructureNotifications() {
    Notify(&HubRemoteTreeViewModel::hasNodesChanged);
    Notify(&HubRemoteTreeViewModel::showEmptyStateChanged);
    Notify(&HubRemoteTreeViewModel::showErrorStateChanged);
    Notify(&HubRemoteTreeViewModel::hasSelectionChanged);
    Notify(&HubRemoteTreeViewModel::hasUploadFoldersChanged);
}

void HubRemoteTreeViewModel::OnStructureChanged() {
    RaiseStructureNotifications();
    // m_ordered still lists the rows from before the change, so rows that have left the tree lose
    // their marks as well. Their deletion must not have happened yet at this point.
    for (HubRemoteNodeViewModel* node : m_ordered) {
        node->SetIsHoverScope(false);
        node->SetIsSelectedScope(false);
    }
    m_ordered.clear();
    CollectNodes(m_nodes, m_ordered);
    m_index.clear();
    m_index.reserve(m_ordered.size());
    // If two rows share a token, the later one in display order takes the entry.
    for (HubRemoteNodeViewModel* node : m_ordered) m_index.insert_or_assign(node->Token(), node);
    // The marks were all cleared above, so the record of applied marks has to start empty too.
    m_appliedHover.clear();
    m_appliedSelected.clear();
    if (m_hoveredNode) {
        // Follows the hovered item to the row that now carries its token, or to null if there is
        // none.
        HubRemoteNodeViewModel* same = FindNode(m_hoveredNode->Token());
        if (same != m_hoveredNode) {
            m_hoveredNode = same;
            Notify(&HubRemoteTreeViewModel::hoveredNodeChanged);
        }
    }
    // During a load, tokens may lack a row for a while, so the selection is left alone. Outside a
    // load, restoring the current snapshot drops the tokens whose rows are gone.
    if (IsLoading()) {
        RecomputeHighlights();
    } else {
        RestoreSelection(Snapshot());
    }
}

HubRemoteNodeViewModel* HubRemoteTreeViewModel::FindNode(const std::string& token) const {
    const auto found = m_index.find(token);
    return found == m_index.end() ? nullptr : found->second;
}

void HubRemoteTreeViewModel::OnInvalidated() {
    if (m_disposed) return;
    if (IsLoading()) {
        // Only marks the running load; ReloadAsync or LoadMoreAsync starts the new reload when it
        // ends.
        FireRoot(RootTrigger::Invalidate);
    } else {
        StartReload();
    }
}

boost::asio::awaitable<void> HubRemoteTreeViewModel::RefreshFolderAsync(std::string folderToken) {
    HubRemoteNodeViewModel* found = m_disposed ? nullptr : FindNode(folderToken);
    // A folder without a row has nothing to refresh.
    if (!found) co_return;
    QPointer<HubRemoteNodeViewModel> node = found;
    QPointer<HubRemoteTreeViewModel> self(this);
    const CancellationToken token = CurrentLoadToken();
    try {
        // Waits for the folder's present load first, so the refresh does not run alongside it.
        const Task<void> load = node->LoadTask();
        co_await load.WaitAsync(token);
        token.ThrowIfCancellationRequested();
        // After the wait the token may belong to another row, so the index must still lead to this
        // same one.
        if (!self || self->m_disposed || !node || self->FindNode(folderToken) != node.data()) co_return;
        if (node->IsExpanded()) {
            // The nested expansion is captured just before the refresh replaces the children, then
            // applied to the new rows. A collapsed folder has no visible children, so its listing
            // is merely invalidated.
            std::vector<HubExpandedNode> capture = CaptureExpanded(node->ChildRows());
            co_await node->RefreshAsync(token);
            if (!node) co_return;
            co_await node->RestoreExpandedAsync(std::move(capture), token);
        } else {
            node->InvalidateListing();
        }
    } catch (const OperationCanceledException&) {  // NOLINT(bugprone-empty-catch): a reload took over
    } catch (const std::exception& e) {
        spdlog::warn("[HubClient] Folder invalidation could not be applied. {}", DescribeException(e));
    }
}

// ---- properties

void HubRemoteTreeViewModel::SetErrorMessage(const QString& value) {
    SetField(m_errorMessage, value, &HubRemoteTreeViewModel::errorMessageChanged,
             &HubRemoteTreeViewModel::showErrorStateChanged);
}

void HubRemoteTreeViewModel::SetRevision(std::int32_t value) {
    SetField(m_revision, value, &HubRemoteTreeViewModel::revisionChanged);
}

void HubRemoteTreeViewModel::SetHasUploadFolders(bool value) {
    SetField(m_hasUploadFolders, value, &HubRemoteTreeViewModel::hasUploadFoldersChanged);
}

void HubRemoteTreeViewModel::SetRootContinuation(std::optional<std::string> value) {
    m_rootContinuation = std::move(value);
    Notify(&HubRemoteTreeViewModel::hasMoreChanged);
}

bool HubRemoteTreeViewModel::HasSelection() const {
    // False during a load even though the tokens are kept, which is why FireRoot raises
    // hasSelectionChanged.
    return !IsLoading() && HasNodes() && (m_isRootSelected || !m_selectedTokens.empty());
}

bool HubRemoteTreeViewModel::SelectionHasDownloadableItem() const {
    if (!HasNodes()) return false;
    if (m_isRootSelected) {
        // Looks at the loaded top-level rows and does not descend into folders.
        return m_nodes->Find([](const HubRemoteNodeViewModel& node) { return node.CanDownload(); }) != nullptr;
    }
    return std::any_of(m_selectedTokens.begin(), m_selectedTokens.end(), [&](const std::string& token) {
        const HubRemoteNodeViewModel* node = FindNode(token);
        // A token without a loaded row does not count as downloadable.
        return node && node->CanDownload();
    });
}

bool HubRemoteTreeViewModel::HasUploadDestination() const {
    const HubRemoteNodeViewModel* node = m_selectedNode.data();
    // Depends on the primary row alone. Other selected rows, or a selected root, do not make a
    // destination.
    return !IsLoading() && node && node->IsFolder() && !node->IsPlaceholder() && node->CanUpload();
}

std::optional<std::string> HubRemoteTreeViewModel::UploadDestinationToken() const {
    if (!HasUploadDestination()) return std::nullopt;
    return m_selectedNode->Token();
}

QString HubRemoteTreeViewModel::uploadDestinationTokenText() const {
    const auto token = UploadDestinationToken();
    return token ? ToQString(*token) : QString();
}

QString HubRemoteTreeViewModel::UploadDestinationDisplay() const {
    const HubRemoteNodeViewModel* node = m_selectedNode.data();
    // Leaves out the loading check that HasUploadDestination has, so the path stays visible during
    // a reload. The pending text takes over when the row itself is gone.
    if (node && node->IsFolder() && !node->IsPlaceholder() && node->CanUpload()) return node->VirtualPath();
    if (IsLoading() && m_pendingUploadDisplay) return *m_pendingUploadDisplay;
    return {};
}

// ---- drag, collapse, commands

void HubRemoteTreeViewModel::SetUploadDropTarget(HubRemoteNodeViewModel* node, HubBrowserDragState state) {
    // The old target is unmarked first, so at most one row carries the drop mark. A state other
    // than Upload keeps the row as target but leaves it unmarked.
    if (m_dropTarget) m_dropTarget->SetIsDropTarget(false);
    m_dropTarget = node;
    m_drag.Set(state);
    if (node) node->SetIsDropTarget(state == HubBrowserDragState::Upload);
}

void HubRemoteTreeViewModel::setUploadDropTarget(QObject* node, int state) {
    // The range check relies on Idle being the lowest and Rejected the highest value of the enum;
    // a new state has to lie between them.
    if (state < static_cast<int>(HubBrowserDragState::Idle) || state > static_cast<int>(HubBrowserDragState::Rejected)) {
        return;
    }
    // An object that is not a tree row casts to null, which clears the drop target.
    SetUploadDropTarget(qobject_cast<HubRemoteNodeViewModel*>(node), static_cast<HubBrowserDragState>(state));
}

void HubRemoteTreeViewModel::CollapseAll() {
    CollapseTree(m_nodes);
}

CommandBase* HubRemoteTreeViewModel::RefreshCommand() {
    return LazyCommand(m_refreshCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](const QVariant&) { return ReloadAsync(); }, {}, "refresh the hub catalog", this);
    });
}

CommandBase* HubRemoteTreeViewModel::CollapseAllCommand() {
    return LazyCommand(m_collapseAllCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { CollapseAll(); }, {}, this); });
}

CommandBase* HubRemoteTreeViewModel::ToggleSelectionCommand() {
    return LazyCommand(m_toggleSelectionCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& node) { ToggleSelection(qobject_cast<HubRemoteNodeViewModel*>(node.value<QObject*>())); },
            {}, this);
    });
}

CommandBase* HubRemoteTreeViewModel::ClearSelectionCommand() {
    return LazyCommand(m_clearSelectionCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { ApplySelection({}, nullptr); }, {}, this); });
}

CommandBase* HubRemoteTreeViewModel::SelectRootCommand() {
    return LazyCommand(m_selectRootCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { SelectRoot(); }, {}, this); });
}

// ---- end of life

void HubRemoteTreeViewModel::Dispose() {
    if (m_disposed) return;
    // Set first, so that StartReload and handlers already posted stop here even while Clear is
    // raising signals.
    m_disposed = true;
    m_disposal.Cancel();
    m_client->Invalidated.Remove(m_invalidatedHandler);
    m_client->FolderInvalidated.Remove(m_folderInvalidatedHandler);
    Clear();
}

void HubRemoteTreeViewModel::Clear() {
    SetUploadDropTarget(nullptr, HubBrowserDragState::Idle);
    if (m_loadSource) m_loadSource->Cancel();
    // With the source gone, a coroutine that resumes finds a different m_loadSource and leaves the
    // cleared tree alone.
    m_loadSource.reset();
    m_pendingUploadDisplay.reset();
    // Selection and hover are reset while the index still holds the rows, because the highlight
    // update finds them through it.
    ApplySelection({}, nullptr);
    SetHoveredNode(nullptr);
    SetIsRootHovered(false);
    for (HubRemoteNodeViewModel* node : m_ordered) {
        node->SetIsHoverScope(false);
        node->SetIsSelectedScope(false);
    }
    // Rows are detached before the list is emptied, and also when the destructor leaves them in
    // the list.
    for (int i = 0; i < m_nodes->count(); ++i) m_nodes->At(i)->Detach();
    if (!m_destroying) m_nodes->Clear();
    m_index.clear();
    m_ordered.clear();
    m_appliedHover.clear();
    m_appliedSelected.clear();
    m_rootContinuation.reset();
    SetHasUploadFolders(false);
    SetErrorMessage({});
    // A tree that was not loaded has no state to leave. This comes after the rows and error are
    // cleared, so the signals it raises describe the empty tree.
    if (State() != NodeState::Unloaded) FireRoot(RootTrigger::Reconnect);
    Notify(&HubRemoteTreeViewModel::hasNodesChanged);
    Notify(&HubRemoteTreeViewModel::showEmptyStateChanged);
    Notify(&HubRemoteTreeViewModel::hasMoreChanged);
}

}  // namespace brevantix
