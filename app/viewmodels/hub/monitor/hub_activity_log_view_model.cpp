// HubActivityLogViewModel: filtered pages of the activity store and their reconciliation with the shown rows, the
// unseen counters, the details pane, and the manual retries of failed post-transfer webhooks.
#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QVariant>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/machines/hub_activity_machines.hpp"
#include "app/services/hub/hosting/hub_host.hpp"
#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_host.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_store.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

namespace {

constexpr std::string_view kHistoryRaced = "[HubActivity] History view changed during an update.";
constexpr std::string_view kDetailsRaced = "[HubActivity] Inspector changed during navigation.";
constexpr std::string_view kOperationRaced = "[HubWebhook] Retry operation changed during navigation.";
constexpr std::int64_t kHourTicks = 3600 * kTicksPerSecond;

// Rows and entries are matched by this text. Entries without an event key share the empty string
// and so match one another.
std::string Key(const HubActivityEntry& entry) {
    return entry.EventKey.value_or(std::string());
}

// Waits for a refresh whose failures it has already reported itself.
boost::asio::awaitable<void> AwaitRefresh(Task<void> refresh) {
    try {
        co_await refresh.WaitAsync();
    } catch (const OperationCanceledException&) {
        // Cancellation is passed on so that the waiting operation stops as well; any other error
        // is only logged, since the caller just needs to know that the refresh has ended.
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubActivity] Activity refresh ended with an error. error={}", DescribeException(e));
    }
}

// Gives LastRefresh a finished task to start with, so waiting on it before the first load returns
// at once.
Task<void> CompletedActivityTask() {
    TaskCompletionSource<void> done;
    done.TrySetResult();
    return done.GetTask();
}

}  // namespace

// All data of the log, reached through m_state. The coroutines hold a reference to it across their
// waits, so they must check that the log still exists before touching it again.
struct HubActivityLogViewModel::State {
    State(HubActivityLogViewModel* log, Options options)
        : Rows(new ObjectListModel<HubActivityItemViewModel>(log)),
          Store(options.Store ? std::move(options.Store) : std::make_shared<HubActivityLogStore>(std::string())),
          Repository(std::move(options.Repository)),
          Executor(std::move(options.Ui)) {}

    ObjectListModel<HubActivityItemViewModel>* Rows;
    // Reads null once the row is destroyed. The selection need not be one of Rows, which is why
    // the refresh methods handle it separately after walking the list.
    QPointer<HubActivityItemViewModel> Selected;
    std::string TimeFilter = "Last 7 days";
    std::string TypeFilter = "All types";
    std::string SeverityFilter = "All severities";
    std::string ClientFilter = AllClients;
    std::string SearchText;
    std::vector<std::string> Clients{AllClients};
    std::vector<HubActivityProjectChoice> Projects;
    std::optional<HubActivityProjectChoice> SelectedProject;
    int RemainingHistoryRows = 0;
    HubActivityOverview AllOverview;
    HubActivityOverview ProjectOverview;
    int UnseenWarnings = 0;
    int AllUnseenWarnings = 0;
    std::map<Guid, HubActivityOverview> Overviews;
    std::map<Guid, int> UnseenCounts;
    // Version counts the announced changes, and AppliedVersion is the count that the last
    // successful Reload or Refresh had seen when it began. Comparing the two lets queued refreshes
    // be skipped.
    std::uint64_t Version = 0;
    std::uint64_t AppliedVersion = 0;
    AsyncSemaphore ActivityGate;
    // Kept apart from ActivityGate because a load recounts the unseen entries while it still holds
    // that gate; with one shared gate it would wait for itself.
    AsyncSemaphore UnseenGate;
    HubActivityHistoryMachine History;
    HubActivityDetailsMachine Details;
    HubWebhookRetryMachine WebhookRetry;
    // The load or count started last; each start replaces it.
    Task<void> LastRefresh = CompletedActivityTask();
    // Progress of the retry batch: entries finished so far, and entries found at its start.
    int Retried = 0;
    int Total = 0;
    std::shared_ptr<HubActivityLogStore> Store;
    std::function<std::shared_ptr<const HubProjectRepository>()> Repository;
    std::optional<UiExecutor> Executor;
    std::shared_ptr<brevantix::Clock> Clock = brevantix::Clock::System();
    QPointer<CommandBase> RefreshCommand;
    QPointer<CommandBase> LoadMoreCommand;
    QPointer<CommandBase> ShowDetailsCommand;
    QPointer<CommandBase> CloseDetailsCommand;
    QPointer<CommandBase> RetryAllCommand;
};

HubActivityLogViewModel::HubActivityLogViewModel(Options options, IHubActivityLogHost& host, QObject* parent)
    : ViewModelBase(parent), m_host(host), m_state(std::make_unique<State>(this, std::move(options))) {
    using Self = HubActivityLogViewModel;
    // The properties derived from a state machine are announced from its transitions, so code that
    // fires a trigger needs no notification of its own.
    m_state->History.Transitioned().Add([this](HistoryState, HistoryState, HistoryTrigger) {
        Notify(&Self::isLoadingHistoryChanged);
        Notify(&Self::showEmptyHistoryChanged);
    });
    m_state->Details.Transitioned().Add(
        [this](DetailsState, DetailsState, DetailsTrigger) { Notify(&Self::isDetailsOpenChanged); });
    m_state->WebhookRetry.Transitioned().Add(
        [this](WebhookRetryState, WebhookRetryState, WebhookRetryTrigger) { NotifyWebhookRetryState(); });
    // Whether the history counts as empty depends on the row count as well as on the state, so a
    // change of either must announce it.
    connect(m_state->Rows, &ObjectListModelBase::countChanged, this,
            [this] { Notify(&Self::showEmptyHistoryChanged); });
}

HubActivityLogViewModel::~HubActivityLogViewModel() = default;

UiExecutor HubActivityLogViewModel::Ui() const {
    // Starting a load, creating a row and building an asynchronous command all ask for this
    // executor. A log built without one can still hold its filters and selection, but throws as
    // soon as it needs any of those.
    if (!m_state->Executor) {
        throw InvalidOperationException("The server monitor has no UI thread.");
    }
    return *m_state->Executor;
}

void HubActivityLogViewModel::SetClock(std::shared_ptr<brevantix::Clock> clock) {
    // Copied here before being moved into the store on the next line; the other way round the log
    // would be left without a clock. Both use the same one, so query times and relative texts
    // agree.
    m_state->Clock = clock;
    m_state->Store->SetClock(std::move(clock));
}

// ---- state ----

ObjectListModel<HubActivityItemViewModel>& HubActivityLogViewModel::Activity() const {
    return *m_state->Rows;
}
HubActivityItemViewModel* HubActivityLogViewModel::SelectedActivity() const {
    return m_state->Selected.data();
}

void HubActivityLogViewModel::SetSelectedActivity(HubActivityItemViewModel* row) {
    if (m_state->Selected.data() == row) {
        return;
    }
    m_state->Selected = row;
    Notify(&HubActivityLogViewModel::selectedActivityChanged);
}

// The setters do not check a value against these lists, and BuildActivityQuery compares the exact
// texts. A choice that is added or reworded here must be changed there too, or it falls through to
// that method's default.
const std::vector<std::string>& HubActivityLogViewModel::TimeFilters() {
    static const std::vector<std::string> filters{"Last hour", "Last 24 hours", "Last 7 days"};
    return filters;
}
const std::vector<std::string>& HubActivityLogViewModel::TypeFilters() {
    static const std::vector<std::string> filters{"All types", "Transfers", "Webhooks", "Connections", "Storage"};
    return filters;
}
const std::vector<std::string>& HubActivityLogViewModel::SeverityFilters() {
    static const std::vector<std::string> filters{"All severities", "Errors", "Warnings", "Success", "Information"};
    return filters;
}

const std::string& HubActivityLogViewModel::TimeFilter() const {
    return m_state->TimeFilter;
}
const std::string& HubActivityLogViewModel::TypeFilter() const {
    return m_state->TypeFilter;
}
const std::string& HubActivityLogViewModel::SeverityFilter() const {
    return m_state->SeverityFilter;
}
const std::string& HubActivityLogViewModel::ClientFilter() const {
    return m_state->ClientFilter;
}
const std::string& HubActivityLogViewModel::SearchText() const {
    return m_state->SearchText;
}

// Shared by the text filters. An equal value returns early, so a view that writes back what it has
// just read does not restart the load. ReloadFilter runs before the signal, so with the log open a
// handler already finds the details closed and the navigation counted.
void HubActivityLogViewModel::StoreFilter(std::string& field, std::string value,
                                          void (HubActivityLogViewModel::*changed)()) {
    if (field == value) {
        return;
    }
    field = std::move(value);
    ReloadFilter();
    Notify(changed);
}

void HubActivityLogViewModel::SetTimeFilter(std::string value) {
    StoreFilter(m_state->TimeFilter, std::move(value), &HubActivityLogViewModel::timeFilterChanged);
}
void HubActivityLogViewModel::SetTypeFilter(std::string value) {
    StoreFilter(m_state->TypeFilter, std::move(value), &HubActivityLogViewModel::typeFilterChanged);
}
void HubActivityLogViewModel::SetSeverityFilter(std::string value) {
    StoreFilter(m_state->SeverityFilter, std::move(value), &HubActivityLogViewModel::severityFilterChanged);
}
void HubActivityLogViewModel::SetClientFilter(std::string value) {
    StoreFilter(m_state->ClientFilter, std::move(value), &HubActivityLogViewModel::clientFilterChanged);
}
void HubActivityLogViewModel::SetSearchText(std::string value) {
    StoreFilter(m_state->SearchText, std::move(value), &HubActivityLogViewModel::searchTextChanged);
}

const std::vector<std::string>& HubActivityLogViewModel::Clients() const {
    return m_state->Clients;
}
const std::vector<HubActivityProjectChoice>& HubActivityLogViewModel::ActivityProjects() const {
    return m_state->Projects;
}
const std::optional<HubActivityProjectChoice>& HubActivityLogViewModel::SelectedActivityProject() const {
    return m_state->SelectedProject;
}

// Follows the same steps as StoreFilter, for the project choice: store, reload, then announce.
void HubActivityLogViewModel::SetSelectedActivityProject(std::optional<HubActivityProjectChoice> choice) {
    if (choice == m_state->SelectedProject) {
        return;
    }
    m_state->SelectedProject = std::move(choice);
    ReloadFilter();
    Notify(&HubActivityLogViewModel::selectedActivityProjectChanged);
}

// Changes the choice without loading anything. ListActivityProjectsAsync uses it while it rebuilds
// the list, where a reload for each step would bump the navigation counter and make the listing
// itself look outdated.
void HubActivityLogViewModel::StoreSelectedActivityProject(std::optional<HubActivityProjectChoice> choice) {
    if (choice == m_state->SelectedProject) {
        return;
    }
    m_state->SelectedProject = std::move(choice);
    Notify(&HubActivityLogViewModel::selectedActivityProjectChanged);
}

int HubActivityLogViewModel::RemainingHistoryRows() const {
    return m_state->RemainingHistoryRows;
}

void HubActivityLogViewModel::SetRemainingHistoryRows(int rows) {
    SetField(m_state->RemainingHistoryRows, rows, &HubActivityLogViewModel::remainingHistoryRowsChanged);
}

HistoryState HubActivityLogViewModel::ActivityHistoryState() const {
    return m_state->History.State();
}
bool HubActivityLogViewModel::IsLoadingHistory() const {
    return m_state->History.State() == HistoryState::Loading;
}
bool HubActivityLogViewModel::ShowEmptyHistory() const {
    // No rows means an empty history only after a load has succeeded; while loading or after a
    // failure it says nothing about the store.
    return m_state->History.State() == HistoryState::Ready && m_state->Rows->count() == 0;
}
bool HubActivityLogViewModel::IsDetailsOpen() const {
    return m_state->Details.State() == DetailsState::Open;
}

const HubActivityOverview& HubActivityLogViewModel::AllActivityOverview() const {
    return m_state->AllOverview;
}
const HubActivityOverview& HubActivityLogViewModel::ProjectActivityOverview() const {
    return m_state->ProjectOverview;
}
int HubActivityLogViewModel::UnseenWarnings() const {
    return m_state->UnseenWarnings;
}
int HubActivityLogViewModel::AllUnseenWarnings() const {
    return m_state->AllUnseenWarnings;
}

int HubActivityLogViewModel::UnseenActivityCount(const Guid& projectId) const {
    const auto found = m_state->UnseenCounts.find(projectId);
    // A project missing from the last count, or asked about before the first one, has nothing
    // unseen.
    return found == m_state->UnseenCounts.end() ? 0 : found->second;
}

void HubActivityLogViewModel::SetAllActivityOverview(const HubActivityOverview& overview) {
    using Self = HubActivityLogViewModel;
    // The subtitle is built from this overview, so it is announced along with it.
    SetField(m_state->AllOverview, overview, &Self::allActivityOverviewChanged, &Self::allActivitySubtitleChanged);
}
void HubActivityLogViewModel::SetProjectActivityOverview(const HubActivityOverview& overview) {
    SetField(m_state->ProjectOverview, overview, &HubActivityLogViewModel::projectActivityOverviewChanged);
}
void HubActivityLogViewModel::SetUnseenWarnings(int count) {
    SetField(m_state->UnseenWarnings, count, &HubActivityLogViewModel::unseenWarningsChanged);
}
void HubActivityLogViewModel::SetAllUnseenWarnings(int count) {
    using Self = HubActivityLogViewModel;
    SetField(m_state->AllUnseenWarnings, count, &Self::allUnseenWarningsChanged, &Self::allActivityLabelChanged);
}

std::string HubActivityLogViewModel::IssueText(int count, std::string_view noun) {
    // The plural applies to every count but one: 1 gives "1 error", 0 gives "0 errors" and 3 gives
    // "3 errors".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Unseen issues take precedence over the age of the last event. Two errors and one warning give "2
// errors · 1 warning"; a single warning gives "1 warning" without the separator. Only when both
// counts are zero does the text speak of the last event, or of none.
std::string HubActivityLogViewModel::OverviewText(const HubActivityOverview& overview, const DateTimeOffset& now) {
    std::string text;
    if (overview.UnseenErrors > 0) {
        text = IssueText(overview.UnseenErrors, "error");
    }
    if (overview.UnseenWarnings > 0) {
        text += (text.empty() ? "" : " · ") + IssueText(overview.UnseenWarnings, "warning");
    }
    if (!text.empty()) {
        return text;
    }
    if (!overview.LastEventAtUtc) {
        return "No recent activity";
    }
    return "Last event " + StaticUtils::FormatRelativeTime(*overview.LastEventAtUtc, now);
}

std::string HubActivityLogViewModel::AllActivitySubtitle() const {
    return OverviewText(m_state->AllOverview, m_state->Clock->UtcNow());
}

const Task<void>& HubActivityLogViewModel::LastRefreshTask() const {
    return m_state->LastRefresh;
}

// ---- loading ----

HubActivityQuery HubActivityLogViewModel::BuildActivityQuery(ActivityLoadMode mode, const DateTimeOffset& now) const {
    // Turns the filters into a store query. The caller passes the time in, so the start of the
    // period and the store's own "now" are the same instant for all pages of a load.
    const State& log = *m_state;
    HubActivityQuery query;
    if (m_host.IsAllProjects()) {
        // The entry for all projects carries no id, so choosing it and having no choice at all
        // both leave the query unrestricted.
        query.ProjectId = log.SelectedProject ? log.SelectedProject->ProjectId : std::nullopt;
    } else {
        query.ProjectId = m_host.ProjectId();
    }
    // The period in hours. "Last 24 hours" has no test of its own: it is the fallback, which any
    // unknown text also gets.
    const std::int64_t hours = log.TimeFilter == "Last hour" ? 1 : log.TimeFilter == "Last 7 days" ? 168 : 24;
    // For "Last 7 days" this goes back 168 * 3600 seconds, expressed in ticks.
    query.SinceUtc = DateTimeOffset{now.UtcTicks() - hours * kHourTicks, 0};
    static const std::vector<std::pair<std::string, HubActivityCategory>> kCategories{
        {"Transfers", HubActivityCategory::Transfer},
        {"Webhooks", HubActivityCategory::Webhook},
        {"Connections", HubActivityCategory::Hosting},
        {"Storage", HubActivityCategory::Storage}};
    // "All types" matches none of the pairs, so the category stays unset and does not restrict the
    // query. The severities below work the same way.
    for (const auto& [text, category] : kCategories) {
        if (log.TypeFilter == text) {
            query.Category = category;
        }
    }
    static const std::vector<std::pair<std::string, HubActivitySeverity>> kSeverities{
        {"Errors", HubActivitySeverity::Error},
        {"Warnings", HubActivitySeverity::Warning},
        {"Success", HubActivitySeverity::Success},
        {"Information", HubActivitySeverity::Information}};
    for (const auto& [text, severity] : kSeverities) {
        if (log.SeverityFilter == text) {
            query.Severity = severity;
        }
    }
    if (log.ClientFilter != AllClients) {
        query.ClientName = log.ClientFilter;
    }
    query.Search = log.SearchText;
    // Older pages continue below the last row, which relies on the rows being ordered newest
    // first: if the last one has sequence 120, the query asks for entries before 120. With no
    // rows, loading more is the same as asking for the first page.
    if (mode == ActivityLoadMode::LoadMore && log.Rows->count() > 0) {
        query.BeforeSequence = log.Rows->At(log.Rows->count() - 1)->Entry().Sequence;
    }
    query.Limit = kActivityPageSize;
    query.ImportantOnly = true;
    return query;
}

// Runs one load from start to end: wait for the gate, read the pages, reconcile the rows, mark the
// entries as viewed, recount the unseen ones. Reload empties the list and shows the first page,
// Refresh reads again down to the oldest shown row, and LoadMore appends one older page. With
// newerOnly set, the load is skipped when an earlier one has already covered the given version.
boost::asio::awaitable<void> HubActivityLogViewModel::RefreshActivityAsync(ActivityLoadMode mode, bool newerOnly,
                                                                           std::uint64_t version) {
    // The log can be destroyed during any wait below. This pointer tells whether it still exists,
    // and must be checked before members or the state are used again.
    const QPointer<HubActivityLogViewModel> self(this);
    State& log = *m_state;
    // Read before waiting for the gate, so a load that was queued under an earlier view drops out
    // when its turn comes. Read afterwards, it would take the new view's number and pass the
    // check.
    const std::uint64_t navigation = m_host.NavigationCounter();
    AsyncSemaphore::Releaser gate = co_await log.ActivityGate.WaitAsync();
    if (!self) {
        co_return;
    }
    // The existence test stands first: the other two go through the log's host reference and must
    // not run once the log is gone.
    const auto current = [&] { return self && m_host.NavigationCounter() == navigation && m_host.IsActivityOpen(); };
    // Merges bursts of changes. If changes 1, 2 and 3 are announced before the first refresh gets
    // past the gate, that refresh starts at version 3 and records 3 on success, so the refreshes
    // for 2 and 3 return here without a query.
    if (!current() || (newerOnly && log.AppliedVersion >= version)) {
        co_return;
    }
    const DateTimeOffset now = log.Clock->UtcNow();
    HubActivityQuery query = BuildActivityQuery(mode, now);
    // Fired only once the load is certain to run, so skipped loads do not make the history flicker
    // into its loading state.
    FireHistory(HistoryTrigger::Load);
    // Keeps the store alive through the waits even if the log is destroyed.
    const std::shared_ptr<HubActivityLogStore> store = log.Store;
    // Taken before the query, because a change announced during it may not be in the result. If
    // the load starts at 4 and change 5 arrives meanwhile, 4 is recorded and the refresh for 5
    // still runs.
    const std::uint64_t startVersion = log.Version;
    // The sequence of the oldest shown row. A refresh reads down to it, so a list that was
    // lengthened by loading more does not shrink back to one page.
    std::optional<std::int64_t> floor;
    if (mode == ActivityLoadMode::Refresh && log.Rows->count() > 0) {
        floor = log.Rows->At(log.Rows->count() - 1)->Entry().Sequence;
    }
    bool failed = false;
    try {
        std::vector<HubActivityEntry> collected;
        std::vector<HubActivityEntry> page;
        while (true) {
            page = co_await store->QueryAsync(query, now);
            // The result belongs to a view that has since been left, so the rows, the error line
            // and the history state are not touched with it.
            if (!current()) {
                co_return;
            }
            collected.insert(collected.end(), page.begin(), page.end());
            query.BeforeSequence = page.empty() ? std::nullopt : std::optional(page.back().Sequence);
            // Without a floor one page is enough. With floor 40 and full pages ending at 90, 65
            // and 38, the loop stops after the third. The size test comes before the last entry is
            // read, so an empty page ends the loop without looking into it.
            if (!floor || page.size() < static_cast<std::size_t>(kActivityPageSize) || page.back().Sequence <= *floor) {
                break;
            }
        }
        // An entry below the floor proves that older history exists. A full page is then reported
        // as remaining, even if the last page held just three entries, one of them below the
        // floor; otherwise the size of the last page is reported.
        const bool passedFloor = floor && std::any_of(page.begin(), page.end(), [&](const HubActivityEntry& entry) {
                                     return entry.Sequence < *floor;
                                 });
        SetRemainingHistoryRows(passedFloor ? kActivityPageSize : static_cast<int>(page.size()));
        if (floor) {
            // Drops what the last page brought from below the floor, so a refresh does not
            // lengthen the list at its old end. In the example with floor 40, an entry with
            // sequence 38 goes and 40 stays.
            std::erase_if(collected, [&](const HubActivityEntry& entry) { return entry.Sequence < *floor; });
        }
        // Raised in a pair around the row changes, for Refresh only. The handler below raises the
        // second event even when reconciling throws, so a listener that was told of the start is
        // told of the end too.
        if (mode == ActivityLoadMode::Refresh) {
            ActivityRefreshStarting.Raise();
        }
        if (mode == ActivityLoadMode::Reload) {
            // Cleared only now that the new page is here, so the old rows stay visible during the
            // query. Reconciling then finds nothing to reuse and creates every row anew.
            log.Rows->Clear();
        }
        try {
            ReconcileActivity(collected, mode);
        } catch (...) {
            if (mode == ActivityLoadMode::Refresh) {
                ActivityRefreshCompleted.Raise();
            }
            throw;
        }
        if (mode == ActivityLoadMode::Refresh) {
            ActivityRefreshCompleted.Raise();
        }
        // A successful load also takes down the text of an earlier failed one: the line now shows
        // the snapshot's history error, or nothing.
        m_host.SetErrorMessage(m_host.HistoryError());
        // Loading more reads only older entries and says nothing about recent changes. Recording
        // the version for it would make a pending refresh skip them.
        if (mode != ActivityLoadMode::LoadMore) {
            log.AppliedVersion = startVersion;
        }
        bool clientsChanged = false;
        // Client names are collected from the loaded entries and none are removed here, so a name
        // chosen as filter stays in the list when later pages lack it. Names are compared exactly,
        // so a different case makes a second choice.
        for (const HubActivityEntry& entry : collected) {
            if (entry.ClientName && !IsBlank(*entry.ClientName) &&
                std::find(log.Clients.begin(), log.Clients.end(), *entry.ClientName) == log.Clients.end()) {
                log.Clients.push_back(*entry.ClientName);
                clientsChanged = true;
            }
        }
        if (clientsChanged) {
            Notify(&HubActivityLogViewModel::clientsChanged);
        }
        if (!collected.empty()) {
            std::int64_t highest = collected.front().Sequence;
            for (const HubActivityEntry& entry : collected) {
                highest = std::max(highest, entry.Sequence);
            }
            // Marks everything up to the highest loaded sequence as viewed, in the project queried
            // or in all when the query names none. This must come before the recount below, or the
            // entries just shown would still be counted as unseen.
            co_await store->MarkViewedAsync(query.ProjectId, highest);
        }
        // Checked again because marking also waited. After a navigation the rows have been filled,
        // but success is not reported for a view that is gone.
        if (current()) {
            FireHistory(HistoryTrigger::Succeed);
            // Still inside the gate, so the next load does not begin before the counters are up to
            // date. A failed count is handled in there and does not turn this load into a failed
            // one.
            co_await RefreshUnseenAsync();
            if (self) {
                Notify(&HubActivityLogViewModel::hasMoreHistoryChanged);
            }
        }
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubActivity] Activity load failed. error={}", DescribeException(e));
        failed = true;
    }
    // A failure that arrives after a navigation stays in the log file and does not put an error on
    // the new view.
    if (failed && current()) {
        m_host.SetErrorMessage(std::string(ActivityLoadFailedText));
        FireHistory(HistoryTrigger::Fail);
    }
}

// Builds a row whose actions lead back here. The callbacks hold a plain pointer to the log, so a
// row must not invoke them after the log is destroyed.
std::unique_ptr<HubActivityItemViewModel> HubActivityLogViewModel::CreateActivityRow(const HubActivityEntry& entry) {
    HubActivityItemViewModel::Callbacks callbacks;
    callbacks.Retry = [this](HubActivityItemViewModel& row) { return RetryPostWebhookAsync(row); };
    // False during a single retry as well as during a batch, so a row cannot offer its own retry
    // while either is running.
    callbacks.RetryGate = [this] { return m_state->WebhookRetry.State() == WebhookRetryState::Idle; };
    callbacks.Inspect = [this](HubActivityEntry entry) -> boost::asio::awaitable<void> {
        // Looked up again at the moment of use, because the connection may have ended since the
        // gate below said yes. Without one nothing opens.
        if (std::optional<HubConnectionInfo> connection = m_host.FindActivityConnection(entry)) {
            co_await m_host.ShowConnectionDetailsAsync(std::move(connection));
        }
    };
    callbacks.InspectGate = [this](const HubActivityEntry& entry) {
        return m_host.FindActivityConnection(entry).has_value();
    };
    return std::make_unique<HubActivityItemViewModel>(entry, std::move(callbacks), m_state->Clock, Ui());
}

// Brings the rows in line with the loaded entries and keeps the row objects whose keys match, so a
// selected row or one with a retry under way is not replaced. In LoadMore the entries are an extra
// page, not the entire list, and therefore nothing is removed.
void HubActivityLogViewModel::ReconcileActivity(const std::vector<HubActivityEntry>& entries, ActivityLoadMode mode) {
    ObjectListModel<HubActivityItemViewModel>& rows = *m_state->Rows;
    if (mode != ActivityLoadMode::LoadMore) {
        std::unordered_set<std::string> keys;
        for (const HubActivityEntry& entry : entries) {
            keys.insert(Key(entry));
        }
        // Walks backwards so that a removal does not shift the rows still to be visited.
        for (int i = rows.count() - 1; i >= 0; --i) {
            if (!keys.contains(Key(rows.At(i)->Entry()))) {
                rows.RemoveAt(i);
            }
        }
    }
    // Built after the removals, so it holds no pointer to a row that has just been taken out.
    std::unordered_map<std::string, HubActivityItemViewModel*> shown;
    for (int i = 0; i < rows.count(); ++i) {
        shown.emplace(Key(rows.At(i)->Entry()), rows.At(i));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HubActivityEntry& entry = entries[i];
        if (const auto found = shown.find(Key(entry)); found != shown.end()) {
            // A known row takes over only the retry status and the relay diagnostics; its position
            // stays as it is.
            found->second->UpdateRetryStatus(entry);
            found->second->UpdateRelayDiagnostics(entry);
            continue;
        }
        // The list receives the row as a plain pointer, so the unique pointer gives it up here.
        // Adding it to the index as well makes a second entry with the same key update this row
        // and not create another.
        HubActivityItemViewModel* row = CreateActivityRow(entry).release();
        shown.emplace(Key(entry), row);
        if (mode == ActivityLoadMode::LoadMore) {
            rows.Append(row);
        } else {
            // The entry's index is also its row. With rows B and C shown and entries A, B and C
            // loaded, A goes to position 0 and the others are found in place. Repeated keys can
            // let the index run past the row count; the minimum then turns the insertion into an
            // append.
            rows.Insert(std::min(static_cast<int>(i), rows.count()), row);
        }
    }
    // Covers a selected row that is no longer in the list, so an open details pane still follows
    // its entry. For a row in the list this repeats the same update.
    if (HubActivityItemViewModel* selected = m_state->Selected.data()) {
        const std::string key = Key(selected->Entry());
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const HubActivityEntry& candidate) { return Key(candidate) == key; });
        if (entry != entries.end()) {
            selected->UpdateRetryStatus(*entry);
            selected->UpdateRelayDiagnostics(*entry);
        }
    }
}

// Starts a load on the UI executor and remembers its task. The returned reference is to
// LastRefresh, so it means the newer task after the next start; AwaitRefresh takes its task by
// value and keeps waiting for the one it was given.
const Task<void>& HubActivityLogViewModel::StartActivityRefresh(ActivityLoadMode mode, bool newerOnly,
                                                                std::uint64_t version) {
    m_state->LastRefresh =
        SpawnTask(Ui(), StartIfAlive(this, RefreshActivityAsync(mode, newerOnly, version)), "load the activity log");
    return m_state->LastRefresh;
}

// The count is stored in LastRefresh too, so code that calls NotifyActivityChanged and then waits
// need not know whether a load or a count was started.
const Task<void>& HubActivityLogViewModel::StartUnseenRefresh() {
    m_state->LastRefresh = SpawnTask(Ui(), StartIfAlive(this, RefreshUnseenAsync()), "count unseen activity");
    return m_state->LastRefresh;
}

// Reads the overviews of all projects and derives each counter from them. A project with 2 errors
// and 1 warning and another with 4 warnings give the counts 3 and 4, and a total of 2 errors and 5
// warnings.
boost::asio::awaitable<void> HubActivityLogViewModel::RefreshUnseenAsync() {
    const QPointer<HubActivityLogViewModel> self(this);
    State& log = *m_state;
    AsyncSemaphore::Releaser gate = co_await log.UnseenGate.WaitAsync();
    if (!self) {
        co_return;
    }
    try {
        const std::shared_ptr<HubActivityLogStore> store = log.Store;
        std::map<Guid, HubActivityOverview> overviews = co_await store->GetOverviewAsync();
        if (!self) {
            co_return;
        }
        // Rebuilt from nothing, so a project that no longer has an overview goes back to zero.
        log.UnseenCounts.clear();
        HubActivityOverview all;
        for (const auto& [projectId, overview] : overviews) {
            log.UnseenCounts[projectId] = overview.UnseenErrors + overview.UnseenWarnings;
            // The total carries the latest event of any project; projects without an event do not
            // take part.
            if (overview.LastEventAtUtc &&
                (!all.LastEventAtUtc || all.LastEventAtUtc->UtcTicks() < overview.LastEventAtUtc->UtcTicks())) {
                all.LastEventAtUtc = overview.LastEventAtUtc;
            }
            all.UnseenErrors += overview.UnseenErrors;
            all.UnseenWarnings += overview.UnseenWarnings;
        }
        // Must be stored before ApplyProjectUnseen, which reads the current project's figures from
        // here.
        log.Overviews = std::move(overviews);
        SetAllActivityOverview(all);
        ApplyProjectUnseen();
        // Despite its name this counter includes the errors: 2 errors and 5 warnings make 7.
        SetAllUnseenWarnings(all.UnseenErrors + all.UnseenWarnings);
        m_host.UnseenActivityChanged();
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        // After a failed read the previous counters stay as they were.
        spdlog::debug("[HubActivity] Unseen activity could not be counted. error={}", DescribeException(e));
    }
}

// Takes the current project's figures out of the overviews already held, without a query. With no
// project, or one that has no overview, the default overview resets both values.
void HubActivityLogViewModel::ApplyProjectUnseen() {
    HubActivityOverview project;
    if (const std::optional<Guid> projectId = m_host.ProjectId()) {
        if (const auto found = m_state->Overviews.find(*projectId); found != m_state->Overviews.end()) {
            project = found->second;
        }
    }
    SetProjectActivityOverview(project);
    SetUnseenWarnings(project.UnseenErrors + project.UnseenWarnings);
}

// Fills the project filter and returns true only if the new list was stored. A failed listing or a
// navigation meanwhile returns false and leaves the previous list in place.
boost::asio::awaitable<bool> HubActivityLogViewModel::ListActivityProjectsAsync() {
    // Goes back to the first choice, the one for all projects, before the wait, so a project
    // chosen earlier does not go on filtering while the list is read.
    StoreSelectedActivityProject(m_state->Projects.empty() ? std::nullopt : std::optional(m_state->Projects.front()));
    const QPointer<HubActivityLogViewModel> self(this);
    const std::uint64_t navigation = m_host.NavigationCounter();
    std::vector<HubProject> projects;
    try {
        // Without a repository the list of projects stays empty. That is not a failure: the filter
        // then offers just the choice for all projects.
        if (const std::shared_ptr<const HubProjectRepository> repository =
                m_state->Repository ? m_state->Repository() : nullptr) {
            projects = co_await repository->ListProjectsAsync();
        }
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("[HubActivity] Could not list the projects for the activity filter. error={}",
                     DescribeException(e));
        co_return false;
    }
    // A navigation while the projects were listed takes over.
    if (!self || m_host.NavigationCounter() != navigation) {
        co_return false;
    }
    m_state->Projects.clear();
    // Has to be the first entry, because the selection is reset to the front of the list both here
    // and at the next listing.
    m_state->Projects.push_back(HubActivityProjectChoice{AllProjectsChoice, std::nullopt});
    for (const HubProject& project : projects) {
        m_state->Projects.push_back(HubActivityProjectChoice{project.Name.value_or(std::string()), project.ProjectId});
    }
    // The list is announced before the selection, so a view already has the choices when it is
    // told which one is selected.
    Notify(&HubActivityLogViewModel::activityProjectsChanged);
    StoreSelectedActivityProject(m_state->Projects.front());
    co_return true;
}

boost::asio::awaitable<void> HubActivityLogViewModel::ReloadAsync() {
    co_await AwaitRefresh(StartActivityRefresh(ActivityLoadMode::Reload));
}

// Each call gets its own version number. An open log loads the new entries, and a closed one only
// recounts, since opening it reloads the rows anyway. Both paths return before the work is done;
// LastRefresh can be waited on.
void HubActivityLogViewModel::NotifyActivityChanged() {
    const std::uint64_t version = ++m_state->Version;
    if (m_host.IsActivityOpen()) {
        StartActivityRefresh(ActivityLoadMode::Refresh, true, version);
    } else {
        StartUnseenRefresh();
    }
}

void HubActivityLogViewModel::ReloadFilter() {
    // While the log is closed the new filter is merely stored; the reload at the next opening
    // reads it.
    if (!m_host.IsActivityOpen()) {
        return;
    }
    CloseActivityDetails();
    // Bumped before the new load starts, so loads under the old filter become outdated while the
    // new one takes the new number. In the opposite order the new load could read the old number
    // and discard itself.
    m_host.BumpNavigation();
    StartActivityRefresh(ActivityLoadMode::Reload);
}

// The details are closed first, so the selection is dropped before its row leaves the list. A load
// still running is not stopped here; it is dropped by its own check once the navigation counter
// has moved or the log is closed.
void HubActivityLogViewModel::ResetActivityView() {
    CloseActivityDetails();
    FireHistory(HistoryTrigger::Reset);
    m_state->Rows->Clear();
}

// The rows are not cleared here; the reload replaces them when its page arrives. The retry state
// is announced because the batch command is available only while the log is open.
void HubActivityLogViewModel::OnActivityTabChanged() {
    CloseActivityDetails();
    FireHistory(HistoryTrigger::Reset);
    NotifyWebhookRetryState();
    if (m_host.IsActivityOpen()) {
        StartActivityRefresh(ActivityLoadMode::Reload);
    }
}

// The tooltip depends on whether all projects are shown, and the command's availability on whether
// the log is open; a change of scope can alter both without any transition of the retry machine.
void HubActivityLogViewModel::OnScopeChanged() {
    Notify(&HubActivityLogViewModel::retryAllWebhooksTooltipChanged);
    NotifyWebhookRetryState();
}

// For the passing of time alone: no entry has changed, but the relative text of the last event has
// aged and the retry availability of the rows may have. One reading of the clock serves all rows,
// so they are judged at the same instant.
void HubActivityLogViewModel::RefreshActivityAge() {
    Notify(&HubActivityLogViewModel::allActivitySubtitleChanged);
    const DateTimeOffset now = m_state->Clock->UtcNow();
    for (int i = 0; i < m_state->Rows->count(); ++i) {
        m_state->Rows->At(i)->RefreshRetryAvailability(now);
    }
    if (m_state->Selected) {
        m_state->Selected->RefreshRetryAvailability(now);
    }
}

// A live connection can come or go while its entry stays the same, so the rows have to be told to
// look again.
void HubActivityLogViewModel::RefreshActivityConnections() {
    for (int i = 0; i < m_state->Rows->count(); ++i) {
        m_state->Rows->At(i)->RefreshConnectionAvailability();
    }
    if (m_state->Selected) {
        m_state->Selected->RefreshConnectionAvailability();
    }
}

void HubActivityLogViewModel::ShowActivityDetails(HubActivityItemViewModel* row) {
    // A row without details is ignored, which leaves an open pane as it is.
    if (row == nullptr || !row->HasDetails()) {
        return;
    }
    // Selected before the pane opens, so it has a row to show from the start; CloseActivityDetails
    // goes the opposite way and closes before it clears.
    SetSelectedActivity(row);
    FireDetails(DetailsTrigger::Open);
}

void HubActivityLogViewModel::CloseActivityDetails() {
    FireDetails(DetailsTrigger::Close);
    SetSelectedActivity(nullptr);
}

// The three machines are fired through these helpers, so callers such as CloseActivityDetails need
// not look at the state first. The text names the machine concerned for the log.
void HubActivityLogViewModel::FireHistory(HistoryTrigger trigger) {
    FireIfPermitted(m_state->History, trigger, kHistoryRaced);
}
void HubActivityLogViewModel::FireDetails(DetailsTrigger trigger) {
    FireIfPermitted(m_state->Details, trigger, kDetailsRaced);
}
void HubActivityLogViewModel::FireWebhookRetry(WebhookRetryTrigger trigger) {
    FireIfPermitted(m_state->WebhookRetry, trigger, kOperationRaced);
}

CommandBase* HubActivityLogViewModel::RefreshActivityCommand() {
    // Created at the first request and then reused through the pointer in the state.
    return LazyCommand(m_state->RefreshCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](QVariant) -> boost::asio::awaitable<void> {
                // Waits for the load itself, so the command counts as running until the load has
                // ended.
                co_await StartActivityRefresh(ActivityLoadMode::Refresh).WaitAsync();
            },
            {}, "refresh the activity log", this);
    });
}

CommandBase* HubActivityLogViewModel::LoadMoreActivityCommand() {
    return LazyCommand(m_state->LoadMoreCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](QVariant) -> boost::asio::awaitable<void> {
                co_await StartActivityRefresh(ActivityLoadMode::LoadMore).WaitAsync();
            },
            {}, "load older activity", this);
    });
}

CommandBase* HubActivityLogViewModel::ShowActivityDetailsCommand() {
    return LazyCommand(m_state->ShowDetailsCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& row) {
                // A value that holds no activity row becomes a null pointer, which
                // ShowActivityDetails ignores.
                ShowActivityDetails(qobject_cast<HubActivityItemViewModel*>(row.value<QObject*>()));
            },
            {}, this);
    });
}

CommandBase* HubActivityLogViewModel::CloseActivityDetailsCommand() {
    return LazyCommand(m_state->CloseDetailsCommand, [this] {
        return new RelayCommand([this](const QVariant&) { CloseActivityDetails(); }, {}, this);
    });
}

// ---- webhook retries ----

WebhookRetryState HubActivityLogViewModel::CurrentWebhookRetryState() const {
    return m_state->WebhookRetry.State();
}

bool HubActivityLogViewModel::CanRetryAllWebhooks() const {
    return m_host.IsActivityOpen() && m_state->WebhookRetry.State() == WebhookRetryState::Idle;
}

std::string HubActivityLogViewModel::RetryAllWebhooksText() const {
    // Progress such as "Retrying webhooks… 3/8" appears only during a batch; a single retry leaves
    // the ordinary label.
    if (m_state->WebhookRetry.State() == WebhookRetryState::Batch) {
        return "Retrying webhooks… " + std::to_string(m_state->Retried) + "/" + std::to_string(m_state->Total);
    }
    return "Retry all failed webhooks";
}

std::string HubActivityLogViewModel::RetryAllWebhooksTooltip() const {
    return m_host.IsAllProjects()
               ? "Retry all saved failed post-transfer webhooks across every project, including those hidden by "
                 "filters."
               : "Retry all saved failed post-transfer webhooks in this project, including those hidden by filters.";
}

int HubActivityLogViewModel::RetriedWebhookCount() const {
    return m_state->Retried;
}
int HubActivityLogViewModel::TotalWebhookRetries() const {
    return m_state->Total;
}

// This count and the total below are both part of the button's text, so each announces the text.
void HubActivityLogViewModel::SetRetriedWebhookCount(int count) {
    SetField(m_state->Retried, count, &HubActivityLogViewModel::retryAllWebhooksTextChanged);
}
void HubActivityLogViewModel::SetTotalWebhookRetries(int count) {
    SetField(m_state->Total, count, &HubActivityLogViewModel::retryAllWebhooksTextChanged);
}

// Announces everything that depends on the retry machine or on the log being open. The rows are
// told one by one because each has its own retry command, whose gate reads the machine's state.
void HubActivityLogViewModel::NotifyWebhookRetryState() {
    Notify(&HubActivityLogViewModel::canRetryAllWebhooksChanged);
    Notify(&HubActivityLogViewModel::retryAllWebhooksTextChanged);
    if (m_state->RetryAllCommand) {
        m_state->RetryAllCommand->RaiseCanExecuteChanged();
    }
    for (int i = 0; i < m_state->Rows->count(); ++i) {
        m_state->Rows->At(i)->RefreshRetryCommandState();
    }
    if (m_state->Selected) {
        m_state->Selected->RefreshRetryCommandState();
    }
}

// Sends one retry to the host. Apart from cancellation, an error thrown by the host's command
// comes back as a failed result with a text, so callers can show it without a handler of their
// own. The entry is taken by value because it must last through the wait.
boost::asio::awaitable<HubServerCommandResult> HubActivityLogViewModel::RequestPostWebhookRetryAsync(
    HubActivityEntry entry) {
    HubServerCommand command;
    // The epoch ties the command to the host whose snapshot is held; without a snapshot it is the
    // empty id.
    command.Epoch = m_host.HostEpoch().value_or(Guid{});
    command.ProjectId = entry.ProjectId;
    command.TransferId = entry.TransferId.value_or(Guid{});
    command.Kind = HubServerCommandKind::RetryPostWebhook;
    command.ActivityEventKey = entry.EventKey;
    IHubRuntimeManager* const runtime = m_host.Runtime();
    if (runtime == nullptr) {
        co_return HubServerCommandResult::Failed(std::string(hub_command_text::HostUnavailable));
    }
    try {
        co_return co_await runtime->ExecuteServerCommandAsync(std::move(command), {});
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("[HubWebhook] Could not request a manual retry. error={}", DescribeException(e));
    }
    co_return HubServerCommandResult::Failed("The webhook could not be retried. Its payload is kept until it expires.");
}

// Serves a retry started from a row as well as each step of a batch. In the first case it drives
// the machine, the toast and the refresh itself; during a batch RetryAllWebhooks does all of that,
// and this method only sends the request and updates the row.
boost::asio::awaitable<HubServerCommandResult> HubActivityLogViewModel::RetryPostWebhookAsync(
    HubActivityItemViewModel& row) {
    const WebhookRetryState state = m_state->WebhookRetry.State();
    if (state == WebhookRetryState::Individual) {
        co_return HubServerCommandResult::Failed("Another webhook retry is already running.");
    }
    // Decided once, before the wait. The clean-up below must finish only an operation that was
    // begun here; otherwise the first step of a batch would end the batch.
    const bool single = state == WebhookRetryState::Idle;
    if (single) {
        FireWebhookRetry(WebhookRetryTrigger::RetryOne);
    }
    const QPointer<HubActivityLogViewModel> self(this);
    // The row can be destroyed while the host works, for instance by a reload, so after the wait
    // it is reached only through this pointer.
    const QPointer<HubActivityItemViewModel> target(&row);
    std::exception_ptr failure;
    HubServerCommandResult result;
    try {
        result = co_await RequestPostWebhookRetryAsync(row.Entry());
        if (target) {
            target->ApplyRetryResult(result);
        }
        if (single && self) {
            if (result.Succeeded) {
                m_host.ShowToast("Webhook delivered", "The post-transfer webhook was delivered successfully.",
                                 ToastKind::Success, 6);
            } else {
                m_host.ShowToast(
                    "Webhook retry failed",
                    IsBlank(result.Error) ? std::string("The webhook could not be delivered.") : *result.Error,
                    ToastKind::Error, 6);
            }
            // The outcome is a change of the activity too. Waiting for the refresh it starts keeps
            // further retries locked until the list shows the result.
            NotifyActivityChanged();
            co_await AwaitRefresh(m_state->LastRefresh);
        }
    } catch (...) {
        // Kept until the machine has been released. Without this an error would leave it in the
        // single-retry state, and every later retry would be refused as already running.
        failure = std::current_exception();
    }
    if (single && self) {
        FireWebhookRetry(WebhookRetryTrigger::Finish);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

// True while the batch still deals with the host it started with. Two missing epochs also count as
// equal, so without a snapshot the second condition decides.
bool HubActivityLogViewModel::HostUnchanged(const std::optional<Guid>& epoch) const {
    return m_host.HostEpoch() == epoch && m_host.SeesPrimary();
}

// Retries the saved failed webhooks of the scope one after another, then refreshes once and sums
// up in one toast. The batch stops early when the host changes; the entries left over are reported
// as not attempted.
boost::asio::awaitable<void> HubActivityLogViewModel::RetryAllWebhooks() {
    if (!CanRetryAllWebhooks()) {
        co_return;
    }
    const QPointer<HubActivityLogViewModel> self(this);
    State& log = *m_state;
    // Uses the scope alone, not the project choice or any other filter, as the tooltip promises.
    const std::optional<Guid> projectFilter = m_host.IsAllProjects() ? std::nullopt : m_host.ProjectId();
    const std::optional<Guid> epoch = m_host.HostEpoch();
    // Both counts are reset before the trigger, so the progress text does not open with the
    // figures of the previous batch.
    SetRetriedWebhookCount(0);
    SetTotalWebhookRetries(0);
    FireWebhookRetry(WebhookRetryTrigger::RetryAll);
    int delivered = 0;
    int failed = 0;
    // With 8 entries found and 5 finished this gives "3". It reads the log's state, so it may be
    // called only while the log exists.
    const auto notAttempted = [&] { return std::to_string(log.Total - log.Retried); };
    std::exception_ptr cancelled;
    try {
        const std::shared_ptr<HubActivityLogStore> store = log.Store;
        const std::vector<HubActivityEntry> entries =
            co_await store->QueryFailedPostWebhookRetriesAsync(projectFilter, log.Clock->UtcNow());
        // The machine went with the log, so there is nothing left to finish.
        if (!self) {
            co_return;
        }
        SetTotalWebhookRetries(static_cast<int>(entries.size()));
        if (entries.empty()) {
            m_host.ShowToast("No webhooks to retry",
                             "There are no available failed post-transfer webhooks in this scope.",
                             ToastKind::Information, 5);
        } else {
            for (const HubActivityEntry& entry : entries) {
                // Asked before each entry, since every retry waits and the host may have changed
                // in between.
                if (!HostUnchanged(epoch)) {
                    break;
                }
                const std::string key = Key(HubActivityPolicy::Normalize(entry));
                // Searched anew for every entry, because reloads during the waits can replace the
                // rows.
                QPointer<HubActivityItemViewModel> row = log.Rows->Find(
                    [&](const HubActivityItemViewModel& candidate) { return Key(candidate.Entry()) == key; });
                // An entry hidden by the filters has no row. A temporary one lets it take the same
                // path as the others, and this pointer keeps it alive until the end of the pass,
                // beyond the wait.
                std::unique_ptr<HubActivityItemViewModel> detached;
                if (!row && log.Selected && Key(log.Selected->Entry()) == key) {
                    row = log.Selected;
                }
                if (!row) {
                    detached = CreateActivityRow(entry);
                    row = detached.get();
                }
                // The shown row may lag behind the store, so it gets the status just read before
                // the retry is started.
                row->UpdateRetryStatus(entry);
                // The Retry callback of the row ends in RetryPostWebhookAsync, which shows no
                // toast and starts no refresh while a batch is running.
                const HubServerCommandResult result = co_await row->RetryWebhookAsync();
                if (!self) {
                    co_return;
                }
                ++(result.Succeeded ? delivered : failed);
                // Counted after the answer, so an entry whose retry throws is reported as not
                // attempted.
                SetRetriedWebhookCount(log.Retried + 1);
            }
            NotifyActivityChanged();
            co_await AwaitRefresh(log.LastRefresh);
            if (!self) {
                co_return;
            }
            // A failure outweighs entries left over. Of 8 entries, 5 tried with 1 failed is an
            // error, 5 tried without a failure is a warning, and 8 delivered is a success.
            const ToastKind kind = failed > 0                ? ToastKind::Error
                                   : log.Total > log.Retried ? ToastKind::Warning
                                                             : ToastKind::Success;
            m_host.ShowToast("Webhook retries completed",
                             std::to_string(delivered) + " delivered, " + std::to_string(failed) + " failed, " +
                                 notAttempted() +
                                 " not attempted. Failed and unattempted requests remain available until they "
                                 "expire.",
                             kind, 8);
        }
    } catch (const OperationCanceledException&) {
        // Held back until the machine has been released below, then thrown again.
        cancelled = std::current_exception();
    } catch (const std::exception& e) {
        spdlog::warn("[HubWebhook] Could not complete the retry batch. error={}", DescribeException(e));
        if (self) {
            m_host.ShowToast("Webhook retries interrupted",
                             std::to_string(delivered) + " delivered, " + std::to_string(failed) + " failed, " +
                                 notAttempted() + " not attempted. Refresh Activity and try again.",
                             ToastKind::Error, 8);
        }
    }
    if (self) {
        // Reached after success, an empty result, an error and a cancellation alike; without it
        // the log would stay in the batch state and refuse further retries.
        FireWebhookRetry(WebhookRetryTrigger::Finish);
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
}

CommandBase* HubActivityLogViewModel::RetryAllWebhooksCommand() {
    return LazyCommand(m_state->RetryAllCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](QVariant) { return RetryAllWebhooks(); },
            [this](const QVariant&) { return CanRetryAllWebhooks(); }, "retry every failed webhook", this);
    });
}

// ---- the views' forms ----

QObject* HubActivityLogViewModel::activityModel() const {
    return m_state->Rows;
}
QObject* HubActivityLogViewModel::selectedActivityObject() const {
    return m_state->Selected.data();
}
void HubActivityLogViewModel::setSelectedActivityObject(QObject* row) {
    // Null or an object of another type clears the selection. The details pane is neither opened
    // nor closed by this.
    SetSelectedActivity(qobject_cast<HubActivityItemViewModel*>(row));
}

namespace {
QStringList ToList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) {
        list.push_back(ToQString(text));
    }
    return list;
}
}  // namespace

QStringList HubActivityLogViewModel::timeFilters() {
    return ToList(TimeFilters());
}
QStringList HubActivityLogViewModel::typeFilters() {
    return ToList(TypeFilters());
}
QStringList HubActivityLogViewModel::severityFilters() {
    return ToList(SeverityFilters());
}
QString HubActivityLogViewModel::timeFilterText() const {
    return ToQString(TimeFilter());
}
void HubActivityLogViewModel::setTimeFilterText(const QString& value) {
    SetTimeFilter(value.toStdString());
}
QString HubActivityLogViewModel::typeFilterText() const {
    return ToQString(TypeFilter());
}
void HubActivityLogViewModel::setTypeFilterText(const QString& value) {
    SetTypeFilter(value.toStdString());
}
QString HubActivityLogViewModel::severityFilterText() const {
    return ToQString(SeverityFilter());
}
void HubActivityLogViewModel::setSeverityFilterText(const QString& value) {
    SetSeverityFilter(value.toStdString());
}
QStringList HubActivityLogViewModel::clientsList() const {
    return ToList(Clients());
}
QString HubActivityLogViewModel::clientFilterText() const {
    return ToQString(ClientFilter());
}
void HubActivityLogViewModel::setClientFilterText(const QString& value) {
    SetClientFilter(value.toStdString());
}
QString HubActivityLogViewModel::searchTextValue() const {
    return ToQString(SearchText());
}
void HubActivityLogViewModel::setSearchTextValue(const QString& value) {
    SetSearchText(value.toStdString());
}

QVariantList HubActivityLogViewModel::activityProjectList() const {
    QVariantList list;
    for (const HubActivityProjectChoice& choice : m_state->Projects) {
        list.push_back(QVariant::fromValue(choice));
    }
    return list;
}

QVariant HubActivityLogViewModel::selectedActivityProjectValue() const {
    // No choice is handed over as an invalid value, which the setter below turns back into no
    // choice.
    return m_state->SelectedProject ? QVariant::fromValue(*m_state->SelectedProject) : QVariant();
}

void HubActivityLogViewModel::setSelectedActivityProjectValue(const QVariant& value) {
    // A value that is not a project choice becomes none, which BuildActivityQuery treats like the
    // choice for all projects.
    SetSelectedActivityProject(value.canConvert<HubActivityProjectChoice>()
                                   ? std::optional(value.value<HubActivityProjectChoice>())
                                   : std::nullopt);
}

QString HubActivityLogViewModel::allActivityLabel() const {
    return QStringLiteral("All project activity");
}
QString HubActivityLogViewModel::allActivitySubtitle() const {
    return ToQString(AllActivitySubtitle());
}
QString HubActivityLogViewModel::allErrorsTooltip() const {
    // The tooltips use the same plural rule as the subtitle: one unseen error gives "1 error to
    // review".
    return ToQString(IssueText(m_state->AllOverview.UnseenErrors, "error") + " to review");
}
QString HubActivityLogViewModel::allWarningsTooltip() const {
    return ToQString(IssueText(m_state->AllOverview.UnseenWarnings, "warning") + " to review");
}
QString HubActivityLogViewModel::projectErrorsTooltip() const {
    return ToQString(IssueText(m_state->ProjectOverview.UnseenErrors, "error") + " to review");
}
QString HubActivityLogViewModel::projectWarningsTooltip() const {
    return ToQString(IssueText(m_state->ProjectOverview.UnseenWarnings, "warning") + " to review");
}
QString HubActivityLogViewModel::retryAllWebhooksText() const {
    return ToQString(RetryAllWebhooksText());
}
QString HubActivityLogViewModel::retryAllWebhooksTooltip() const {
    return ToQString(RetryAllWebhooksTooltip());
}

}  // namespace brevantix
