/*
 * Loads and updates the rows of a remote folder tree. Expanding a folder starts LoadAsync, which
 * fetches pages through the shared callbacks and lets ReplaceHubRemoteEntries merge them into the
 * rows already shown, so that surviving rows keep their expansion and children. Further pages are
 * appended by LoadMorePageCoreAsync, and RefreshAsync and RestoreExpandedAsync build on both. A
 * state machine, driven through Fire, keeps two loads of one folder from overlapping. A row can be
 * deleted or detached while a coroutine is suspended, so the loads check a QPointer to themselves
 * after each wait before they touch a member.
 */
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"

#include <QDateTime>
#include <QLocale>
#include <QSet>
#include <unordered_map>
#include <vector>

#include "app/viewmodels/hub/member/hub_listing_budget.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {

// Gives m_loadTask a finished task from the start, so RefreshAsync and RestoreExpandedAsync can
// wait on it without asking whether a load ever ran.
Task<void> CompletedFolderLoad() {
    TaskCompletionSource<void> done("completed hub folder load");
    done.TrySetResult();
    return done.GetTask();
}

}  // namespace

// The type of a captured exception can be examined only by throwing it again, so it is rethrown
// and caught here; nothing escapes.
bool HubIsCanceled(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so "no failure" is answered before the try
    // block.
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Needs a non-null pointer. FailLoad meets this, as it is called with an exception that was just
// captured.
QString HubFailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return ToQString(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error.");
    }
}

// "docs" and "a.txt" give "docs/a.txt"; at the root, where the parent path is empty, the result is
// "a.txt" with no leading slash.
QString HubRemoteChildPath(const QString& parentPath, const QString& name) {
    return parentPath.isEmpty() ? name : parentPath + u'/' + name;
}

HubRemoteNodeViewModel::HubRemoteNodeViewModel(const HubFileEntry& entry,
                                               std::shared_ptr<const HubRemoteNodeCallbacks> callbacks,
                                               UiExecutor executor, QObject* parent)
    : ViewModelBase(parent),
      m_token(entry.NodeToken.value_or(std::string())),
      m_kind(entry.Kind),
      m_callbacks(std::move(callbacks)),
      m_executor(executor),
      m_loadTask(CompletedFolderLoad()) {
    // Runs in the body, after the initializers, because the size rule in ApplyEntryFields reads
    // m_kind.
    ApplyEntryFields(entry);
}

// Builds both rows that stand for no entry: "loading" without an owner, and "load more" with the
// folder it continues. The kind File and the placeholder flag keep either from being loaded as a
// folder.
HubRemoteNodeViewModel::HubRemoteNodeViewModel(PlaceholderTag, const QString& name,
                                               HubRemoteNodeViewModel* loadMoreOwner,
                                               std::shared_ptr<const HubRemoteNodeCallbacks> callbacks,
                                               UiExecutor executor)
    : ViewModelBase(nullptr),
      m_kind(HubFileEntryKind::File),
      m_placeholder(true),
      m_loadMoreOwner(loadMoreOwner),
      m_name(name),
      m_callbacks(std::move(callbacks)),
      m_executor(executor),
      m_loadTask(CompletedFolderLoad()) {}

HubRemoteNodeViewModel::~HubRemoteNodeViewModel() = default;

HubRemoteNodeViewModel* HubRemoteNodeViewModel::CreatePlaceholder() {
    return new HubRemoteNodeViewModel(PlaceholderTag{}, kLoadingName, nullptr, m_callbacks, m_executor);
}

HubRemoteNodeViewModel* HubRemoteNodeViewModel::CreateLoadMoreRow() {
    return new HubRemoteNodeViewModel(PlaceholderTag{}, kLoadMoreName, this, m_callbacks, m_executor);
}

QString HubRemoteNodeViewModel::DateDisplay() const {
    if (!m_lastWriteTimeUtc) {
        return {};
    }
    const std::int64_t unixMs = UnixMillisecondsFromTicks(m_lastWriteTimeUtc->UtcTicks());
    // The time is stored in UTC and shown in the user's zone: 12:00 UTC appears as 14:00 where
    // local time is two hours ahead.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC).toLocalTime();
    return UiLocale().toString(local, QLocale::ShortFormat);
}

// A file of 0 bytes still gets a text, since the test is for a missing size, not for zero.
QString HubRemoteNodeViewModel::SizeDisplay() const {
    if (!IsFileEntry() || !m_size) {
        return {};
    }
    return FormatBytes(*m_size, ByteDecimals{0, 1});
}

HubRemoteNodeList& HubRemoteNodeViewModel::Children() {
    if (!m_children) {
        m_children = new HubRemoteNodeList(this);
    }
    return *m_children;
}

// ReloadQueued does not count as loading, which is why UpdateEntry tests for it separately.
bool HubRemoteNodeViewModel::IsLoading() const {
    const HubRemoteNodeState state = State();
    return state == HubRemoteNodeState::Loading || state == HubRemoteNodeState::Reloading;
}

// A false result means the current state refuses the trigger and nothing was announced; the loads
// then stop before they fetch. isLoading is derived from the state, so it is announced along with
// it even where its value stays the same.
bool HubRemoteNodeViewModel::Fire(HubRemoteNodeTrigger trigger) {
    if (!m_machine.TryFire(trigger)) {
        return false;
    }
    Notify(&HubRemoteNodeViewModel::stateChanged);
    Notify(&HubRemoteNodeViewModel::isLoadingChanged);
    return true;
}

// The command belongs to the folder and not to the "load more" row, because loading a page removes
// that row from the list while the command is still running.
CommandBase* HubRemoteNodeViewModel::LoadMoreCommand() {
    return LazyCommand(m_loadMoreCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](const QVariant&) { return LoadMorePageAsync(); }, {}, "load the next hub folder page",
            this);
    });
}

// Lets a view bind to the "load more" row itself although the folder does the work. Any row
// without such an owner returns null.
CommandBase* HubRemoteNodeViewModel::PaginationCommand() const {
    return m_loadMoreOwner ? m_loadMoreOwner->LoadMoreCommand() : nullptr;
}

void HubRemoteNodeViewModel::SetVirtualPath(const QString& value) {
    SetField(m_virtualPath, value, &HubRemoteNodeViewModel::virtualPathChanged,
             &HubRemoteNodeViewModel::hasVirtualPathChanged);
}

void HubRemoteNodeViewModel::SetIsHoverScope(bool value) {
    SetField(m_isHoverScope, value, &HubRemoteNodeViewModel::isHoverScopeChanged);
}

void HubRemoteNodeViewModel::SetIsSelectedScope(bool value) {
    SetField(m_isSelectedScope, value, &HubRemoteNodeViewModel::isSelectedScopeChanged);
}

void HubRemoteNodeViewModel::SetIsDropTarget(bool value) {
    SetField(m_isDropTarget, value, &HubRemoteNodeViewModel::isDropTargetChanged);
}

void HubRemoteNodeViewModel::SetErrorMessage(const QString& value) {
    SetField(m_errorMessage, value, &HubRemoteNodeViewModel::errorMessageChanged);
}

// Announces a change in whether there is more, not each new token: going from one page token to
// the next is silent, going from a token to none is not.
void HubRemoteNodeViewModel::SetContinuation(std::optional<std::string> value) {
    const bool had = m_continuation.has_value();
    m_continuation = std::move(value);
    if (had != m_continuation.has_value()) {
        Notify(&HubRemoteNodeViewModel::hasMoreChanged);
    }
}

void HubRemoteNodeViewModel::ApplyEntryFields(const HubFileEntry& entry) {
    SetField(m_name, ToQString(entry.Name.value_or(std::string())), &HubRemoteNodeViewModel::nameChanged);
    // A folder's size is dropped even when the entry carries one.
    std::optional<std::int64_t> size = m_kind == HubFileEntryKind::File ? entry.Size : std::nullopt;
    SetField(m_size, size, &HubRemoteNodeViewModel::sizeChanged, &HubRemoteNodeViewModel::sizeDisplayChanged);
    // DateTimeOffset equality is by instant; a changed offset alone changes nothing shown.
    SetField(m_lastWriteTimeUtc, entry.LastWriteTimeUtc, &HubRemoteNodeViewModel::lastWriteTimeUtcChanged,
             &HubRemoteNodeViewModel::dateDisplayChanged);
    SetField(m_hasChildren, entry.HasChildren, &HubRemoteNodeViewModel::hasChildrenChanged);
    SetField(m_canUpload, entry.CanUpload, &HubRemoteNodeViewModel::canUploadChanged,
             &HubRemoteNodeViewModel::showUploadIconChanged);
    SetField(m_canDownload, entry.CanDownload, &HubRemoteNodeViewModel::canDownloadChanged,
             &HubRemoteNodeViewModel::isDownloadBlockedChanged);
}

// Leaves out the "loading" and "load more" rows, so the result is the number of real entries that
// a reload has to cover.
int HubRemoteNodeViewModel::NonPlaceholderChildCount() const {
    if (!m_children) {
        return 0;
    }
    int count = 0;
    for (int i = 0; i < m_children->count(); ++i) {
        count += m_children->At(i)->IsPlaceholder() ? 0 : 1;
    }
    return count;
}

void HubRemoteNodeViewModel::UpdateEntry(const HubFileEntry& entry, const QString& virtualPath) {
    ApplyEntryFields(entry);
    SetVirtualPath(virtualPath);
    // While a load is running or queued, the load decides about the child rows, and in an expanded
    // folder the user is looking at them. In these cases just the fields and the path are updated.
    if (!IsFolder() || m_placeholder || IsLoading() || State() == HubRemoteNodeState::ReloadQueued || m_isExpanded) {
        return;
    }
    if (entry.HasChildren) {
        const HubRemoteNodeState state = State();
        // A collapsed folder needs one child to show an expander. It is added just in states from
        // which expanding starts a load; in a Loaded folder nothing would ever replace the
        // "loading" row.
        if ((!m_children || m_children->count() == 0) &&
            (state == HubRemoteNodeState::Unloaded || state == HubRemoteNodeState::Stale)) {
            Children().Append(CreatePlaceholder());
        }
    } else {
        if (m_children) {
            // Emptied from the end, so no remaining row has to shift. Each row is detached while
            // the list still holds it.
            while (m_children->count() > 0) {
                m_children->At(m_children->count() - 1)->Detach();
                m_children->RemoveAt(m_children->count() - 1);
            }
        }
        // A leftover token would make an empty folder claim that it has more pages.
        SetContinuation(std::nullopt);
    }
}

// Keeps the rows but marks the listing as out of date. Other states are left alone: an unloaded or
// failed folder loads on the next expand anyway, and a running load must not be disturbed.
void HubRemoteNodeViewModel::InvalidateListing() {
    if (IsFolder() && !m_placeholder && State() == HubRemoteNodeState::Loaded) {
        Fire(HubRemoteNodeTrigger::Invalidate);
    }
}

void HubRemoteNodeViewModel::StartLoad() {
    // An awaitable runs none of its body until it is awaited, so the row could be gone before
    // LoadAsync reaches its first line; StartIfAlive covers that gap. The task is kept so that
    // others can wait for the load.
    m_loadTask = SpawnTask(m_executor, StartIfAlive(this, LoadAsync()), "load a hub folder");
}

void HubRemoteNodeViewModel::SetIsExpanded(bool value) {
    // Goes on only for a real change to true, so setting the same value again starts nothing.
    if (!SetField(m_isExpanded, value, &HubRemoteNodeViewModel::isExpandedChanged) || !value || m_placeholder) {
        return;
    }
    const HubRemoteNodeState state = State();
    // A Loaded folder opens with the rows it has. A Failed one tries again, so collapsing and
    // expanding is a way to retry.
    if (state == HubRemoteNodeState::Unloaded || state == HubRemoteNodeState::Failed ||
        state == HubRemoteNodeState::Stale) {
        StartLoad();
    }
}

// Fetches the listing from its first page and merges it into the child rows. It ends silently when
// the row cannot load or is loading already, so a caller that needs a fresh listing has to wait
// for the running load first, as RefreshAsync does.
boost::asio::awaitable<void> HubRemoteNodeViewModel::LoadAsync() {
    if (m_placeholder || !IsFolder() || IsLoading() || m_detached) {
        co_return;
    }
    // Read before Fire changes the state, since both the trigger and `force` depend on where the
    // folder came from. A Stale folder takes the Expand trigger like an unloaded one but still
    // forces the listing.
    const HubRemoteNodeState noted = State();
    const HubRemoteNodeTrigger trigger = noted == HubRemoteNodeState::Loaded   ? HubRemoteNodeTrigger::Reload
                                         : noted == HubRemoteNodeState::Failed ? HubRemoteNodeTrigger::Retry
                                                                               : HubRemoteNodeTrigger::Expand;
    if (!Fire(trigger)) {
        co_return;
    }
    SetErrorMessage({});
    const bool force = noted == HubRemoteNodeState::Loaded || noted == HubRemoteNodeState::Stale;
    // The number of entries to get back. With 250 rows shown and pages of 100, the loop below
    // stops after the third page, at 300; a single page would drop 150 rows, along with whatever
    // was expanded among them.
    const std::size_t previous = static_cast<std::size_t>(NonPlaceholderChildCount());
    // Callbacks and token are copied into the coroutine so that they outlive the row, which may be
    // deleted while a page is awaited.
    const std::shared_ptr<const HubRemoteNodeCallbacks> callbacks = m_callbacks;
    const std::string token = m_token;
    QPointer<HubRemoteNodeViewModel> self(this);
    std::exception_ptr failure;
    try {
        // One budget spans all pages of this load: Accept follows each page and BeforeNextPage
        // comes ahead of each further request. Whatever they throw ends in the catch block like a
        // failed request.
        HubListingBudget budget;
        HubFileListResponse page = co_await callbacks->LoadChildren(token, std::nullopt, force);
        if (!self || self->m_detached) co_return;
        budget.Accept(page);
        std::vector<HubFileEntry> entries;
        if (page.Entries) entries = *page.Entries;
        std::optional<std::string> continuation = page.ContinuationToken;
        while (continuation && entries.size() < previous) {
            budget.BeforeNextPage();
            page = co_await callbacks->LoadChildren(token, continuation, false);
            if (!self || self->m_detached) co_return;
            budget.Accept(page);
            if (page.Entries) entries.insert(entries.end(), page.Entries->begin(), page.Entries->end());
            continuation = page.ContinuationToken;
        }
        HubRemoteNodeList& children = Children();
        HubRemoteNodeViewModel* loadMore = nullptr;
        if (continuation) {
            // Reuses the "load more" row if the list already ends with one, so the merge can leave
            // it in place instead of removing it and inserting another.
            HubRemoteNodeViewModel* last = children.count() > 0 ? children.At(children.count() - 1) : nullptr;
            loadMore = last && last->IsLoadMoreRow() ? last : CreateLoadMoreRow();
        }
        const bool hadMore = HasMore();
        // Set directly, not through SetContinuation, so that hasMoreChanged is raised after the
        // rows are in place and its listeners find the list and the flag in agreement.
        m_continuation = std::move(continuation);
        ReplaceHubRemoteEntries(children, entries, m_virtualPath, callbacks->CreateNode, loadMore);
        if (hadMore != HasMore()) Notify(&HubRemoteNodeViewModel::hasMoreChanged);
        callbacks->StructureChanged();
        // StructureChanged runs code outside this row that may delete it, so the check is needed
        // again before Fire.
        if (!self) co_return;
        Fire(HubRemoteNodeTrigger::Loaded);
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the catch block, once it is known that the row still exists to carry the
    // error.
    if (!failure || !self) co_return;
    FailLoad(failure);
}

// A cancellation leaves no error message on the row. For any other failure the message is set
// before the trigger fires, so a listener on the state change already finds it.
void HubRemoteNodeViewModel::FailLoad(const std::exception_ptr& failure) {
    if (HubIsCanceled(failure)) {
        Fire(HubRemoteNodeTrigger::Reconnect);
        return;
    }
    SetErrorMessage(HubFailureMessage(failure));
    Fire(HubRemoteNodeTrigger::Failed);
}

boost::asio::awaitable<void> HubRemoteNodeViewModel::LoadMorePageAsync() {
    co_await LoadMorePageCoreAsync(nullptr);
}

// Appends the next page to the rows shown. `budget` is null for a single page the user asks for;
// RestoreExpandedAsync passes one because it may fetch many in a row.
boost::asio::awaitable<void> HubRemoteNodeViewModel::LoadMorePageCoreAsync(HubListingBudget* budget) {
    if (m_placeholder || !m_continuation || IsLoading() || m_detached) {
        co_return;
    }
    // After a failed page the token is still there, so the same page is asked for again.
    if (!Fire(State() == HubRemoteNodeState::Failed ? HubRemoteNodeTrigger::Retry : HubRemoteNodeTrigger::Reload)) {
        co_return;
    }
    SetErrorMessage({});
    const std::shared_ptr<const HubRemoteNodeCallbacks> callbacks = m_callbacks;
    QPointer<HubRemoteNodeViewModel> self(this);
    std::exception_ptr failure;
    try {
        if (budget) budget->BeforeNextPage();
        const HubFileListResponse page = co_await callbacks->LoadChildren(m_token, m_continuation, false);
        if (!self || self->m_detached) co_return;
        if (budget) budget->Accept(page);
        HubRemoteNodeList& children = Children();
        // The old "load more" row has to go before the new rows are added, or it would end up in
        // the middle of the list.
        if (children.count() > 0 && children.At(children.count() - 1)->IsLoadMoreRow()) {
            children.RemoveAt(children.count() - 1);
        }
        QList<HubRemoteNodeViewModel*> added;
        if (page.Entries) {
            added.reserve(static_cast<qsizetype>(page.Entries->size()) + 1);
            for (const HubFileEntry& entry : *page.Entries) {
                added.append(callbacks->CreateNode(entry, HubRemoteChildPath(m_virtualPath,
                                                                              ToQString(entry.Name.value_or("")))));
            }
        }
        // Added to the same batch, so entries and "load more" row enter the list as one range.
        if (page.ContinuationToken) added.append(CreateLoadMoreRow());
        children.AppendRange(added);
        SetContinuation(page.ContinuationToken);
        callbacks->StructureChanged();
        if (!self) co_return;
        Fire(HubRemoteNodeTrigger::Loaded);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self) co_return;
    FailLoad(failure);
}

// Waits for a load in progress before starting another, because LoadAsync returns at once while
// the folder is loading and the refresh would be lost.
boost::asio::awaitable<void> HubRemoteNodeViewModel::RefreshAsync(CancellationToken token) {
    QPointer<HubRemoteNodeViewModel> self(this);
    try {
        co_await m_loadTask.WaitAsync(token);
    } catch (const OperationCanceledException&) {
        // The wait throws the same type whether the caller canceled or the load itself was
        // canceled. This line passes on the caller's cancellation and lets the other go, so the
        // refresh continues.
        token.ThrowIfCancellationRequested();
    }
    token.ThrowIfCancellationRequested();
    // During the wait the row may have been deleted, detached or collapsed; a collapsed folder is
    // not worth loading now.
    if (!self || self->m_detached || !self->m_isExpanded) co_return;
    StartLoad();
    // A copy, so the wait does not depend on the row or on m_loadTask being replaced by a later
    // load.
    const Task<void> load = m_loadTask;
    try {
        co_await load.WaitAsync(token);
    } catch (const OperationCanceledException&) {
        token.ThrowIfCancellationRequested();
    }
    token.ThrowIfCancellationRequested();
}

// Opens again the folders that were expanded when `capture` was taken, level by level: a folder's
// listing has to be in place before the children captured below it can be found by token.
boost::asio::awaitable<void> HubRemoteNodeViewModel::RestoreExpandedAsync(std::vector<HubExpandedNode> capture,
                                                                         CancellationToken token) {
    QPointer<HubRemoteNodeViewModel> self(this);
    // Searches anew on each call and keeps no pointers, since any wait in between can replace or
    // remove child rows. Placeholders are skipped.
    const auto findChild = [&](const std::string& wanted) -> HubRemoteNodeViewModel* {
        if (!self || !self->m_children) return nullptr;
        for (int i = 0; i < self->m_children->count(); ++i) {
            HubRemoteNodeViewModel* child = self->m_children->At(i);
            if (!child->IsPlaceholder() && child->Token() == wanted) return child;
        }
        return nullptr;
    };
    const auto someMissing = [&] {
        for (const HubExpandedNode& entry : capture) {
            if (!findChild(entry.Token)) return true;
        }
        return false;
    };
    HubListingBudget budget;
    // Pages are fetched until each captured child is present or the listing ends. If the last one
    // missing is on page 3 of 5, pages 4 and 5 are not requested; with an empty capture nothing
    // is.
    while (self && self->m_continuation && someMissing()) {
        token.ThrowIfCancellationRequested();
        co_await self->LoadMorePageCoreAsync(&budget);
        if (!self || self->State() == HubRemoteNodeState::Failed) co_return;
        if (self->State() != HubRemoteNodeState::Loaded) co_return;  // canceled or refused: nothing more to fetch
    }
    for (HubExpandedNode& entry : capture) {
        token.ThrowIfCancellationRequested();
        QPointer<HubRemoteNodeViewModel> child = findChild(entry.Token);
        if (!child) continue;
        // The same row object survived, so its rows are still there and need a refresh. If the
        // user has collapsed it since, it and everything captured below it are left alone.
        if (child == entry.Node) {
            if (!child->IsExpanded()) continue;
            co_await child->RefreshAsync(token);
        } else {
            // This is a new row for the same token. Expanding it starts the load that LoadTask
            // returns; if it was loaded already, the task is finished and the wait ends at once.
            child->SetIsExpanded(true);
            const Task<void> load = child->LoadTask();
            try {
                co_await load.WaitAsync(token);
            } catch (const OperationCanceledException&) {
                token.ThrowIfCancellationRequested();
            }
        }
        token.ThrowIfCancellationRequested();
        if (!child) continue;
        // Each captured entry is used once, so its children can be moved into the next level.
        co_await child->RestoreExpandedAsync(std::move(entry.Children), token);
    }
}

namespace {

// More moves than this reorder a list at once.
constexpr int kBulkReorderMoves = 512;

}  // namespace

// Turns the list into `entries`, in their order, with as few changes as it can: match rows by
// token, remove the unwanted ones, reorder the rest, insert the new ones. Passing null for
// `loadMoreRow` also removes one left from before.
void ReplaceHubRemoteEntries(HubRemoteNodeList& collection, const std::vector<HubFileEntry>& entries,
                             const QString& parentPath,
                             const std::function<HubRemoteNodeViewModel*(const HubFileEntry&, const QString&)>& factory,
                             HubRemoteNodeViewModel* loadMoreRow) {
    std::unordered_map<std::string, HubRemoteNodeViewModel*> existing;
    existing.reserve(static_cast<std::size_t>(collection.count()));
    for (int i = 0; i < collection.count(); ++i) {
        HubRemoteNodeViewModel* node = collection.At(i);
        if (!node->IsPlaceholder()) existing.insert_or_assign(node->Token(), node);
    }
    std::vector<HubRemoteNodeViewModel*> desired;
    desired.reserve(entries.size() + 1);
    QSet<const HubRemoteNodeViewModel*> wanted;
    wanted.reserve(static_cast<qsizetype>(entries.size()) + 1);
    for (const HubFileEntry& entry : entries) {
        const QString path = HubRemoteChildPath(parentPath, ToQString(entry.Name.value_or(std::string())));
        HubRemoteNodeViewModel* node = nullptr;
        // The kind has to match as well, because a row's kind is fixed when it is made: a token
        // that was a file and is now a folder gets a new row.
        const auto found = existing.find(entry.NodeToken.value_or(std::string()));
        // One entry per node: a token listed twice gets a new node the second time.
        if (found != existing.end() && found->second && found->second->Kind() == entry.Kind) {
            node = found->second;
            found->second = nullptr;
            // Has to come before UpdateEntry, which adds the "loading" row to an empty folder that
            // is Stale but not to one that is Loaded. Expanded folders keep their listing, since
            // the user is looking at it.
            if (!node->IsExpanded()) node->InvalidateListing();
            node->UpdateEntry(entry, path);
        } else {
            node = factory(entry, path);
        }
        desired.push_back(node);
        wanted.insert(node);
    }
    if (loadMoreRow) {
        desired.push_back(loadMoreRow);
        wanted.insert(loadMoreRow);
    }
    // Runs backwards so that a removal does not shift rows still to be checked. "Loading" rows go
    // here too, as they never enter `wanted`.
    for (int i = collection.count() - 1; i >= 0; --i) {
        HubRemoteNodeViewModel* node = collection.At(i);
        if (!wanted.contains(node)) {
            node->Detach();
            collection.RemoveAt(i);
        }
    }
    // Every row before `position` is settled, and the rows held from before that are not follow it in their old
    // order; a Fenwick tree over that order counts the unsettled rows before one, which is how far it lies on.
    std::unordered_map<const HubRemoteNodeViewModel*, int> heldAt;
    std::vector<int> unsettled;
    // Numbers the rows by their present place and builds the tree in linear time with a 1 for each
    // row. For four rows `unsettled` becomes 0, 1, 2, 1, 4, where slot 0 is unused.
    const auto index = [&] {
        heldAt.clear();
        heldAt.reserve(static_cast<std::size_t>(collection.count()));
        for (int i = 0; i < collection.count(); ++i) heldAt.emplace(collection.At(i), i);
        unsettled.assign(static_cast<std::size_t>(collection.count()) + 1, 0);
        for (int i = 1; i < static_cast<int>(unsettled.size()); ++i) {
            unsettled[static_cast<std::size_t>(i)] += 1;
            const int up = i + (i & -i);
            if (up < static_cast<int>(unsettled.size())) {
                unsettled[static_cast<std::size_t>(up)] += unsettled[static_cast<std::size_t>(i)];
            }
        }
    };
    // The tree counts from 1, hence held + 1. `i & -i` is the lowest set bit, and adding it leads
    // to the next slot whose sum includes this row.
    const auto settle = [&](int held) {
        for (int i = held + 1; i < static_cast<int>(unsettled.size()); i += i & -i) {
            --unsettled[static_cast<std::size_t>(i)];
        }
    };
    // Counts the unsettled rows held before this one, without the row itself. In the fresh
    // four-row tree, held = 3 adds slots 3 and 2, 1 + 2 = 3.
    const auto unsettledBefore = [&](int held) {
        int count = 0;
        for (int i = held; i > 0; i -= i & -i) count += unsettled[static_cast<std::size_t>(i)];
        return count;
    };
    index();
    // A reorder of many rows (a flipped sort) is one layout change: row by row, each move would shift the rows
    // after it in every list that follows this one.
    int moves = 0;
    QList<HubRemoteNodeViewModel*> heldInOrder;
    heldInOrder.reserve(collection.count());
    // A trial run that counts moves without making any. Rows held as A B C D and wanted as D A B C
    // cost one move, that of D; wanted as D C B A they cost three.
    for (HubRemoteNodeViewModel* node : desired) {
        const auto held = heldAt.find(node);
        if (held == heldAt.end()) continue;
        heldInOrder.push_back(node);
        // Held further on than the first unsettled row: step 5 below would move it.
        if (unsettledBefore(held->second) > 0) ++moves;
        settle(held->second);
    }
    // The unwanted rows are gone by now, so `heldInOrder` names every row in the list exactly
    // once. After this the loop below has nothing left to move.
    if (moves > kBulkReorderMoves) collection.ReorderRows(heldInOrder);
    // Built again because the trial run settled every row and a bulk reorder changed their places.
    index();
    // New rows next to each other go in as one range.
    QList<HubRemoteNodeViewModel*> inserting;
    int insertAt = 0;
    const auto flush = [&] {
        if (inserting.isEmpty()) return;
        collection.InsertRange(insertAt, inserting);
        inserting.clear();
    };
    for (int position = 0; position < static_cast<int>(desired.size()); ++position) {
        HubRemoteNodeViewModel* node = desired[static_cast<std::size_t>(position)];
        const auto held = heldAt.find(node);
        // With X Y A wanted and A held, X and Y are gathered and go in at 0 as one range when A is
        // reached.
        if (held == heldAt.end()) {
            if (inserting.isEmpty()) insertAt = position;
            inserting.push_back(node);
            continue;
        }
        // The gathered rows must be in the list before `current` is worked out, because that sum
        // assumes that all rows before `position` are in place.
        flush();
        // The settled rows fill the places before `position`, and the unsettled ones follow in
        // their old order. With A B C held and C wanted first, C is at 0 + 2 = 2 and moves to 0; A
        // is then at 1 + 0 and stays.
        const int current = position + unsettledBefore(held->second);
        settle(held->second);
        if (current != position) collection.Move(current, position);
    }
    // New rows at the very end have no held row after them to trigger the insertion.
    flush();
}

}  // namespace brevantix
