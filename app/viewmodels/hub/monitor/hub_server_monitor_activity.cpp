// The server monitor's activity log: filtered pages of the activity store, their reconciliation with the shown rows,
// the unseen counters, the details pane, and the manual retries of failed post-transfer webhooks.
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
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

namespace {

constexpr std::string_view kHistoryRaced = "[HubActivity] History view changed during an update.";
constexpr std::string_view kDetailsRaced = "[HubActivity] Inspector changed during navigation.";
constexpr std::string_view kOperationRaced = "[HubWebhook] Retry operation changed during navigation.";
// The time filter works in whole hours, so BuildActivityQuery multiplies this by 1, 24 or 168 and
// subtracts the result from the current tick count.
constexpr std::int64_t kHourTicks = 3600 * kTicksPerSecond;

// Identifies an event across reads of the store. Rows, fetched entries and the selection are
// matched by this text and not by object or position. Entries that carry no key all yield the same
// text, so they compare as one event.
std::string Key(const HubActivityEntry& entry) {
    return entry.EventKey.value_or(std::string());
}

// Waits for a refresh whose failures it has already reported itself.
boost::asio::awaitable<void> AwaitRefresh(Task<void> refresh) {
    try {
        co_await refresh.WaitAsync();
    } catch (const OperationCanceledException&) {
        // Cancellation has to reach the caller, which still has work to stop or a state machine to
        // finish. Any other error ends here as a debug line, so a failed refresh does not turn a
        // completed webhook retry into a failed one.
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubActivity] Activity refresh ended with an error. error={}", DescribeException(e));
    }
}

// Gives LastRefresh a finished task to start with, so a caller can wait on it before any refresh
// has been started.
Task<void> CompletedActivityTask() {
    TaskCompletionSource<void> done;
    done.TrySetResult();
    return done.GetTask();
}

}  // namespace

// Holds the activity state of one monitor. The definition sits in this source file, so code that
// sees just the header works with an incomplete type and reaches the state through the monitor's
// methods.
struct HubServerMonitorViewModel::ActivityLog {
    ActivityLog(HubServerMonitorViewModel* monitor, std::string database)
        : Rows(new ObjectListModel<HubActivityItemViewModel>(monitor)), Database(std::move(database)) {}

    // The store, made on first use: naming the application database may create its folder.
    std::shared_ptr<HubActivityStore> GetStore() {
        // The store receives the clock when it is built and then stays cached. A later clock
        // change therefore has to drop the cached store, which SetActivityClock does.
        if (!Store) {
            Store = std::make_shared<HubActivityStore>(
                Database.empty() ? std::nullopt : std::optional<std::string>(Database), Clock);
        }
        return Store;
    }

    // A plain pointer that the log does not delete. The model is constructed with the monitor as
    // its argument.
    ObjectListModel<HubActivityItemViewModel>* Rows;
    // Cleared by Qt when the row object is destroyed. The selected row need not be among Rows,
    // which is why the refresh methods below visit it separately after looping over the list.
    QPointer<HubActivityItemViewModel> Selected;
    std::string TimeFilter = "Last 7 days";
    std::string TypeFilter = "All types";
    std::string SeverityFilter = "All severities";
    std::string ClientFilter = AllClients;
    std::string SearchText;
    std::vector<std::string> Clients{AllClients};
    std::vector<HubActivityProjectChoice> Projects;
    std::optional<HubActivityProjectChoice> SelectedProject;
    // Not a total. It is the size of the last page read, or a full page when a refresh has seen
    // entries older than the oldest shown row.
    int RemainingHistoryRows = 0;
    HubActivityOverview AllOverview;
    HubActivityOverview ProjectOverview;
    // Despite its name, this holds unseen errors plus unseen warnings, and so does
    // AllUnseenWarnings. With 2 errors and 3 warnings the value is 5.
    int UnseenWarnings = 0;
    int AllUnseenWarnings = 0;
    // The result of the last unseen count, kept so that ApplyProjectUnseen can switch to another
    // project's numbers without reading the store again.
    std::map<Guid, HubActivityOverview> Overviews;
    std::map<Guid, int> UnseenCounts;
    // Counts the change notices received. AppliedVersion is the value this counter had when the
    // last applied Reload or Refresh began, so a queued refresh can tell that its change is
    // already shown.
    std::uint64_t Version = 0;
    std::uint64_t AppliedVersion = 0;
    // Held for a whole activity load, including the unseen count at its end, which takes
    // UnseenGate as well. The order is therefore ActivityGate first, then UnseenGate; taking them
    // the other way round could make two coroutines wait for each other.
    AsyncSemaphore ActivityGate;
    AsyncSemaphore UnseenGate;
    HubActivityHistoryMachine History;
    HubActivityDetailsMachine Details;
    HubWebhookRetryMachine WebhookRetry;
    // The most recently started activity or unseen refresh. Each start replaces it, so code that
    // wants to wait for its own refresh must pick it up directly after starting it.
    Task<void> LastRefresh = CompletedActivityTask();
    int Retried = 0;
    int Total = 0;
    std::string Database;  // empty: the application database
    std::shared_ptr<HubActivityStore> Store;
    // The type is written with its namespace because the member has the same name and would hide
    // it inside the struct.
    std::shared_ptr<brevantix::Clock> Clock = brevantix::Clock::System();
    QPointer<CommandBase> RefreshCommand;
    QPointer<CommandBase> LoadMoreCommand;
    QPointer<CommandBase> ShowDetailsCommand;
    QPointer<CommandBase> CloseDetailsCommand;
    QPointer<CommandBase> RetryAllCommand;
};

// Deleting needs the complete type, so the deleter's body stands here, after the struct's
// definition, and not in the header.
void HubServerMonitorViewModel::ActivityLogDeleter::operator()(ActivityLog* log) const {
    delete log;
}

std::unique_ptr<HubServerMonitorViewModel::ActivityLog, HubServerMonitorViewModel::ActivityLogDeleter>
HubServerMonitorViewModel::CreateActivityLog(HubServerMonitorViewModel* monitor) {
    std::unique_ptr<ActivityLog, ActivityLogDeleter> log(new ActivityLog(monitor, monitor->m_options.Database));
    using Self = HubServerMonitorViewModel;
    // Whether the list counts as empty depends on the load state as well as on the rows, so a
    // change of state announces both properties.
    log->History.Transitioned().Add([monitor](HistoryState, HistoryState, HistoryTrigger) {
        monitor->Notify(&Self::isLoadingHistoryChanged);
        monitor->Notify(&Self::showEmptyHistoryChanged);
    });
    log->Details.Transitioned().Add(
        [monitor](DetailsState, DetailsState, DetailsTrigger) { monitor->Notify(&Self::isDetailsOpenChanged); });
    log->WebhookRetry.Transitioned().Add(
        [monitor](WebhookRetryState, WebhookRetryState, WebhookRetryTrigger) { monitor->NotifyWebhookRetryState(); });
    // The other half of the empty check: rows can come and go while the load state stands still.
    // Naming the monitor as context ends the connection when the monitor is destroyed.
    QObject::connect(log->Rows, &ObjectListModelBase::countChanged, monitor,
                     [monitor] { monitor->Notify(&Self::showEmptyHistoryChanged); });
    return log;
}

void HubServerMonitorViewModel::SetActivityClock(std::shared_ptr<brevantix::Clock> clock) {
    m_log->Clock = std::move(clock);
    // The cached store still has the old clock. Dropping it makes the next GetStore call build one
    // with the new clock.
    m_log->Store.reset();
}

// ---- state ----

ObjectListModel<HubActivityItemViewModel>& HubServerMonitorViewModel::Activity() const {
    return *m_log->Rows;
}
HubActivityItemViewModel* HubServerMonitorViewModel::SelectedActivity() const {
    return m_log->Selected.data();
}

// Changes the selection and announces it, but leaves the details pane alone. ShowActivityDetails
// and CloseActivityDetails combine it with the pane's state.
void HubServerMonitorViewModel::SetSelectedActivity(HubActivityItemViewModel* row) {
    if (m_log->Selected.data() == row) {
        return;
    }
    m_log->Selected = row;
    Notify(&HubServerMonitorViewModel::selectedActivityChanged);
}

// BuildActivityQuery compares these texts literally. A text changed here but not there silently
// falls back to the 24-hour window, which is also how "Last 24 hours" gets its value.
const std::vector<std::string>& HubServerMonitorViewModel::TimeFilters() {
    static const std::vector<std::string> filters{"Last hour", "Last 24 hours", "Last 7 days"};
    return filters;
}
// The first entry has no counterpart in the category table of BuildActivityQuery, and that is what
// makes it mean no restriction. The others must match the table's texts exactly. The severity list
// below follows the same rule.
const std::vector<std::string>& HubServerMonitorViewModel::TypeFilters() {
    static const std::vector<std::string> filters{"All types", "Transfers", "Webhooks", "Connections", "Storage"};
    return filters;
}
const std::vector<std::string>& HubServerMonitorViewModel::SeverityFilters() {
    static const std::vector<std::string> filters{"All severities", "Errors", "Warnings", "Success", "Information"};
    return filters;
}

const std::string& HubServerMonitorViewModel::TimeFilter() const {
    return m_log->TimeFilter;
}
const std::string& HubServerMonitorViewModel::TypeFilter() const {
    return m_log->TypeFilter;
}
const std::string& HubServerMonitorViewModel::SeverityFilter() const {
    return m_log->SeverityFilter;
}
const std::string& HubServerMonitorViewModel::ClientFilter() const {
    return m_log->ClientFilter;
}
const std::string& HubServerMonitorViewModel::SearchText() const {
    return m_log->SearchText;
}

// Shared by the text filters. An unchanged value returns early, so a view writing back what it has
// just read does not start another load. The field is stored before ReloadFilter runs because the
// query is built from the stored fields.
void HubServerMonitorViewModel::StoreFilter(std::string& field, std::string value,
                                            void (HubServerMonitorViewModel::*changed)()) {
    if (field == value) {
        return;
    }
    field = std::move(value);
    ReloadFilter();
    Notify(changed);
}

void HubServerMonitorViewModel::SetTimeFilter(std::string value) {
    StoreFilter(m_log->TimeFilter, std::move(value), &HubServerMonitorViewModel::timeFilterChanged);
}
void HubServerMonitorViewModel::SetTypeFilter(std::string value) {
    StoreFilter(m_log->TypeFilter, std::move(value), &HubServerMonitorViewModel::typeFilterChanged);
}
void HubServerMonitorViewModel::SetSeverityFilter(std::string value) {
    StoreFilter(m_log->SeverityFilter, std::move(value), &HubServerMonitorViewModel::severityFilterChanged);
}
void HubServerMonitorViewModel::SetClientFilter(std::string value) {
    StoreFilter(m_log->ClientFilter, std::move(value), &HubServerMonitorViewModel::clientFilterChanged);
}
void HubServerMonitorViewModel::SetSearchText(std::string value) {
    StoreFilter(m_log->SearchText, std::move(value), &HubServerMonitorViewModel::searchTextChanged);
}

const std::vector<std::string>& HubServerMonitorViewModel::Clients() const {
    return m_log->Clients;
}
const std::vector<HubActivityProjectChoice>& HubServerMonitorViewModel::ActivityProjects() const {
    return m_log->Projects;
}
const std::optional<HubActivityProjectChoice>& HubServerMonitorViewModel::SelectedActivityProject() const {
    return m_log->SelectedProject;
}

// For a choice made by the user: it reloads the list. StoreSelectedActivityProject makes the same
// change without a reload, for ShowAllAsync, which starts its own load once everything is in
// place.
void HubServerMonitorViewModel::SetSelectedActivityProject(std::optional<HubActivityProjectChoice> choice) {
    if (choice == m_log->SelectedProject) {
        return;
    }
    m_log->SelectedProject = std::move(choice);
    ReloadFilter();
    Notify(&HubServerMonitorViewModel::selectedActivityProjectChanged);
}

void HubServerMonitorViewModel::StoreSelectedActivityProject(std::optional<HubActivityProjectChoice> choice) {
    if (choice == m_log->SelectedProject) {
        return;
    }
    m_log->SelectedProject = std::move(choice);
    Notify(&HubServerMonitorViewModel::selectedActivityProjectChanged);
}

int HubServerMonitorViewModel::RemainingHistoryRows() const {
    return m_log->RemainingHistoryRows;
}

void HubServerMonitorViewModel::SetRemainingHistoryRows(int rows) {
    SetField(m_log->RemainingHistoryRows, rows, &HubServerMonitorViewModel::remainingHistoryRowsChanged);
}

HistoryState HubServerMonitorViewModel::ActivityHistoryState() const {
    return m_log->History.State();
}
bool HubServerMonitorViewModel::IsLoadingHistory() const {
    return m_log->History.State() == HistoryState::Loading;
}
// Needs a finished load, so an empty list is not reported as empty while its entries are still
// being read or after a load has failed.
bool HubServerMonitorViewModel::ShowEmptyHistory() const {
    return m_log->History.State() == HistoryState::Ready && m_log->Rows->count() == 0;
}
bool HubServerMonitorViewModel::IsDetailsOpen() const {
    return m_log->Details.State() == DetailsState::Open;
}

const HubActivityOverview& HubServerMonitorViewModel::AllActivityOverview() const {
    return m_log->AllOverview;
}
const HubActivityOverview& HubServerMonitorViewModel::ProjectActivityOverview() const {
    return m_log->ProjectOverview;
}
int HubServerMonitorViewModel::UnseenWarnings() const {
    return m_log->UnseenWarnings;
}
int HubServerMonitorViewModel::AllUnseenWarnings() const {
    return m_log->AllUnseenWarnings;
}

// A project that was absent from the last count has no entry and reads as 0. The lookup uses find
// so that asking does not add one.
int HubServerMonitorViewModel::UnseenActivityCount(const Guid& projectId) const {
    const auto found = m_log->UnseenCounts.find(projectId);
    return found == m_log->UnseenCounts.end() ? 0 : found->second;
}

void HubServerMonitorViewModel::SetAllActivityOverview(const HubActivityOverview& overview) {
    using Self = HubServerMonitorViewModel;
    // The subtitle is worked out from the overview, so both properties are announced together.
    SetField(m_log->AllOverview, overview, &Self::allActivityOverviewChanged, &Self::allActivitySubtitleChanged);
}
void HubServerMonitorViewModel::SetProjectActivityOverview(const HubActivityOverview& overview) {
    SetField(m_log->ProjectOverview, overview, &HubServerMonitorViewModel::projectActivityOverviewChanged);
}
void HubServerMonitorViewModel::SetUnseenWarnings(int count) {
    SetField(m_log->UnseenWarnings, count, &HubServerMonitorViewModel::unseenWarningsChanged);
}
void HubServerMonitorViewModel::SetAllUnseenWarnings(int count) {
    using Self = HubServerMonitorViewModel;
    SetField(m_log->AllUnseenWarnings, count, &Self::allUnseenWarningsChanged, &Self::allActivityLabelChanged);
}

// Appends an "s" for every count but 1: 1 gives "1 error", 0 gives "0 errors" and 3 gives "3
// errors". It suits just nouns with a regular plural.
std::string HubServerMonitorViewModel::IssueText(int count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Unseen problems take precedence over the time of the last event. 2 errors and 1 warning give "2
// errors · 1 warning", while 0 errors and 1 warning give "1 warning" without a separator. The
// relative time appears when both counts are zero.
std::string HubServerMonitorViewModel::OverviewText(const HubActivityOverview& overview, const DateTimeOffset& now) {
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

// The text ages with the clock even when the overview stays the same, which is why
// RefreshActivityAge announces it again.
std::string HubServerMonitorViewModel::AllActivitySubtitle() const {
    return OverviewText(m_log->AllOverview, m_log->Clock->UtcNow());
}

const Task<void>& HubServerMonitorViewModel::LastRefreshTask() const {
    return m_log->LastRefresh;
}

// ---- loading ----

HubActivityQuery HubServerMonitorViewModel::BuildActivityQuery(ActivityLoadMode mode, const DateTimeOffset& now) const {
    const ActivityLog& log = *m_log;
    HubActivityQuery query;
    if (Scope() == HubMonitorScope::AllProjects) {
        // With all projects in scope, the project picker decides. No choice, or the choice that
        // stands for all projects, leaves the id empty, and the query then covers every project.
        query.ProjectId = log.SelectedProject ? log.SelectedProject->ProjectId : std::nullopt;
    } else {
        query.ProjectId = m_projectId;
    }
    // "Last hour" gives 1 and "Last 7 days" gives 7 × 24 = 168. Every other text, including "Last
    // 24 hours", gives 24.
    const std::int64_t hours = log.TimeFilter == "Last hour" ? 1 : log.TimeFilter == "Last 7 days" ? 168 : 24;
    query.SinceUtc = DateTimeOffset{now.UtcTicks() - hours * kHourTicks, 0};
    static const std::vector<std::pair<std::string, HubActivityCategory>> kCategories{
        {"Transfers", HubActivityCategory::Transfer},
        {"Webhooks", HubActivityCategory::Webhook},
        {"Connections", HubActivityCategory::Hosting},
        {"Storage", HubActivityCategory::Storage}};
    // The loop finds nothing for "All types", so the category stays unset. The severity loop below
    // treats "All severities" the same way.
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
    // The rows run from newest to oldest, so the last one carries the lowest sequence shown, and
    // older entries are those before it. With no rows there is no boundary, and the query returns
    // the newest page.
    if (mode == ActivityLoadMode::LoadMore && log.Rows->count() > 0) {
        query.BeforeSequence = log.Rows->At(log.Rows->count() - 1)->Entry().Sequence;
    }
    query.Limit = kActivityPageSize;
    query.ImportantOnly = true;
    return query;
}

boost::asio::awaitable<std::vector<HubActivityEntry>> HubServerMonitorViewModel::ReadActivityPageAsync(
    HubActivityQuery query, DateTimeOffset now) {
    // The local shared pointer keeps the store alive while the coroutine is suspended, even if
    // SetActivityClock drops the cached one in the meantime. The three methods below do the same.
    const std::shared_ptr<HubActivityStore> store = m_log->GetStore();
    co_return co_await store->QueryAsync(std::move(query), now);
}

boost::asio::awaitable<std::map<Guid, HubActivityOverview>> HubServerMonitorViewModel::ReadActivityOverviewAsync() {
    const std::shared_ptr<HubActivityStore> store = m_log->GetStore();
    co_return co_await store->GetOverviewAsync();
}

boost::asio::awaitable<void> HubServerMonitorViewModel::MarkActivityViewedAsync(std::optional<Guid> projectId,
                                                                                std::int64_t sequence) {
    const std::shared_ptr<HubActivityStore> store = m_log->GetStore();
    co_await store->MarkViewedAsync(projectId, sequence);
}

boost::asio::awaitable<std::vector<HubActivityEntry>> HubServerMonitorViewModel::ReadFailedWebhookRetriesAsync(
    std::optional<Guid> projectId, DateTimeOffset now) {
    const std::shared_ptr<HubActivityStore> store = m_log->GetStore();
    co_return co_await store->QueryFailedPostWebhookRetriesAsync(projectId, now);
}

// Runs one load from start to end: waits its turn, reads the pages, reconciles the rows, marks the
// entries as viewed and recounts the unseen ones. Reload replaces the list, Refresh updates the
// range already shown, and LoadMore appends older entries.
boost::asio::awaitable<void> HubServerMonitorViewModel::RefreshActivityAsync(ActivityLoadMode mode, bool newerOnly,
                                                                             std::uint64_t version) {
    // The monitor can be destroyed during any wait below, and the log goes with it. After each
    // co_await this pointer has to be checked before a member or the log reference is touched.
    const QPointer<HubServerMonitorViewModel> self(this);
    ActivityLog& log = *m_log;
    // Taken before waiting for the gate, so a load that was still queued when the user navigated
    // away is dropped once its turn comes.
    const std::uint64_t navigation = m_navigation;
    AsyncSemaphore::Releaser gate = co_await log.ActivityGate.WaitAsync();
    if (!self) {
        co_return;
    }
    const auto current = [&] { return self && m_navigation == navigation && IsActivityOpen(); };
    // Collapses bursts of changes. Suppose a load for version 5 is running when versions 6 and 7
    // arrive, each queueing a refresh. The one for 6 starts while the counter is at 7 and records
    // 7 as applied, so the one for 7 returns here without reading anything.
    if (!current() || (newerOnly && log.AppliedVersion >= version)) {
        co_return;
    }
    const DateTimeOffset now = log.Clock->UtcNow();
    HubActivityQuery query = BuildActivityQuery(mode, now);
    FireHistory(HistoryTrigger::Load);
    // Read before the store is queried. A change that arrives during the reads raises the counter
    // above this value, so its own refresh is not skipped.
    const std::uint64_t startVersion = log.Version;
    // The oldest sequence shown. A refresh reads down to it, so rows that earlier LoadMore calls
    // added stay in the list. Without a floor a single page is read.
    std::optional<std::int64_t> floor;
    if (mode == ActivityLoadMode::Refresh && log.Rows->count() > 0) {
        floor = log.Rows->At(log.Rows->count() - 1)->Entry().Sequence;
    }
    bool failed = false;
    try {
        std::vector<HubActivityEntry> collected;
        std::vector<HubActivityEntry> page;
        while (true) {
            page = co_await ReadActivityPageAsync(query, now);
            // Navigation has overtaken this load, so its entries belong to another view. The load
            // state is left to whatever the navigation starts.
            if (!current()) {
                co_return;
            }
            collected.insert(collected.end(), page.begin(), page.end());
            query.BeforeSequence = page.empty() ? std::nullopt : std::optional(page.back().Sequence);
            // Stops after one page when there is no floor, at a short page because the store has
            // no more, or once the floor is reached. With a floor of 40, a full page ending at 90
            // leads to another query for entries before 90. The size test comes before back() and
            // so also covers an empty page.
            if (!floor || page.size() < static_cast<std::size_t>(kActivityPageSize) || page.back().Sequence <= *floor) {
                break;
            }
        }
        // True when the last page holds entries older than the oldest shown row, which proves that
        // more history exists. Those entries are removed below, so this must be worked out first,
        // and a full page is then reported as remaining.
        const bool passedFloor = floor && std::any_of(page.begin(), page.end(), [&](const HubActivityEntry& entry) {
                                     return entry.Sequence < *floor;
                                 });
        SetRemainingHistoryRows(passedFloor ? kActivityPageSize : static_cast<int>(page.size()));
        if (floor) {
            // Keeps a refresh from growing the list at its old end. With a floor of 40, a page of
            // 42, 40, 38 and 35 keeps 42 and 40.
            std::erase_if(collected, [&](const HubActivityEntry& entry) { return entry.Sequence < *floor; });
        }
        if (mode == ActivityLoadMode::Refresh) {
            ActivityRefreshStarting.Raise();
        }
        if (mode == ActivityLoadMode::Reload) {
            // Cleared after the pages have arrived and not when the load starts, so the old rows
            // stay visible until their replacements are ready.
            log.Rows->Clear();
        }
        try {
            ReconcileActivity(collected, mode);
        } catch (...) {
            // Whoever handled the starting event is owed the completed one, so it is raised on the
            // failing path too before the error moves on.
            if (mode == ActivityLoadMode::Refresh) {
                ActivityRefreshCompleted.Raise();
            }
            throw;
        }
        if (mode == ActivityLoadMode::Refresh) {
            ActivityRefreshCompleted.Raise();
        }
        // A successful load replaces the message of an earlier failed one, either with the history
        // error of the current snapshot or with nothing.
        SetErrorMessage(m_snapshot ? m_snapshot->HistoryError : std::nullopt);
        // LoadMore fetches older entries and says nothing about new ones, so it must not count as
        // having applied pending changes.
        if (mode != ActivityLoadMode::LoadMore) {
            log.AppliedVersion = startVersion;
        }
        bool clientsChanged = false;
        // Names are added as they turn up and are not removed here, so a client can still be
        // chosen after a filter has hidden its entries. Blank names and names already listed are
        // skipped.
        for (const HubActivityEntry& entry : collected) {
            if (entry.ClientName && !IsBlank(*entry.ClientName) &&
                std::find(log.Clients.begin(), log.Clients.end(), *entry.ClientName) == log.Clients.end()) {
                log.Clients.push_back(*entry.ClientName);
                clientsChanged = true;
            }
        }
        if (clientsChanged) {
            Notify(&HubServerMonitorViewModel::clientsChanged);
        }
        if (!collected.empty()) {
            // Everything up to the highest sequence read counts as viewed, for the project of the
            // query or for all projects if it names none. This comes before the recount below, so
            // the counters already take it into account.
            std::int64_t highest = collected.front().Sequence;
            for (const HubActivityEntry& entry : collected) {
                highest = std::max(highest, entry.Sequence);
            }
            co_await MarkActivityViewedAsync(query.ProjectId, highest);
        }
        if (current()) {
            FireHistory(HistoryTrigger::Succeed);
            co_await RefreshUnseenAsync();
            if (self) {
                Notify(&HubServerMonitorViewModel::hasMoreHistoryChanged);
            }
        }
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubActivity] Activity load failed. error={}", DescribeException(e));
        failed = true;
    }
    // A failure that arrives after the user has navigated away is logged but not shown, since the
    // message would land on a view it has nothing to do with.
    if (failed && current()) {
        SetErrorMessage(std::string(ActivityLoadFailedText));
        FireHistory(HistoryTrigger::Fail);
    }
}

// Builds a row whose actions lead back to this monitor. The two gates are asked again whenever the
// row refreshes its availability, so changes to the retry state or the connections must be passed
// on through the refresh methods below.
std::unique_ptr<HubActivityItemViewModel> HubServerMonitorViewModel::CreateActivityRow(const HubActivityEntry& entry) {
    HubActivityItemViewModel::Callbacks callbacks;
    callbacks.Retry = [this](HubActivityItemViewModel& row) { return RetryPostWebhookAsync(row); };
    callbacks.RetryGate = [this] { return m_log->WebhookRetry.State() == WebhookRetryState::Idle; };
    callbacks.Inspect = [this](HubActivityEntry entry) -> boost::asio::awaitable<void> {
        // The connection is looked up again at the moment of use. If it has gone since the gate
        // was asked, nothing opens.
        if (std::optional<HubConnectionInfo> connection = FindActivityConnection(entry)) {
            co_await ShowConnectionDetailsAsync(std::move(connection));
        }
    };
    callbacks.InspectGate = [this](const HubActivityEntry& entry) { return FindActivityConnection(entry).has_value(); };
    return std::make_unique<HubActivityItemViewModel>(entry, std::move(callbacks), m_log->Clock, Ui());
}

// Brings the rows in line with the fetched entries while keeping the row objects of events already
// shown, so a selection survives a refresh. Just the retry status and relay diagnostics of a kept
// row are updated.
void HubServerMonitorViewModel::ReconcileActivity(const std::vector<HubActivityEntry>& entries, ActivityLoadMode mode) {
    ObjectListModel<HubActivityItemViewModel>& rows = *m_log->Rows;
    // LoadMore delivers older entries alone, so the absence of a shown row from them means nothing
    // and no row is removed.
    if (mode != ActivityLoadMode::LoadMore) {
        std::unordered_set<std::string> keys;
        for (const HubActivityEntry& entry : entries) {
            keys.insert(Key(entry));
        }
        // Runs backwards so that a removal does not shift the rows still to be checked.
        for (int i = rows.count() - 1; i >= 0; --i) {
            if (!keys.contains(Key(rows.At(i)->Entry()))) {
                rows.RemoveAt(i);
            }
        }
    }
    std::unordered_map<std::string, HubActivityItemViewModel*> shown;
    for (int i = 0; i < rows.count(); ++i) {
        shown.emplace(Key(rows.At(i)->Entry()), rows.At(i));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HubActivityEntry& entry = entries[i];
        if (const auto found = shown.find(Key(entry)); found != shown.end()) {
            found->second->UpdateRetryStatus(entry);
            found->second->UpdateRelayDiagnostics(entry);
            continue;
        }
        HubActivityItemViewModel* row = CreateActivityRow(entry).release();
        // Recording the new row makes a second entry with the same key update it instead of adding
        // a duplicate.
        shown.emplace(Key(entry), row);
        if (mode == ActivityLoadMode::LoadMore) {
            rows.Append(row);
        } else {
            // Entries and rows share one order, so the entry's index is its place: entries N, A, B
            // over rows A, B put N at 0. The limit matters when keys repeat: entries A, A, B over
            // an empty list add A at 0, update it, then add B at index 1 and not 2.
            rows.Insert(std::min(static_cast<int>(i), rows.count()), row);
        }
    }
    // The selected row may have left the list, for example through a filter, while the pane still
    // shows it. The loop above does not reach such a row.
    if (HubActivityItemViewModel* selected = m_log->Selected.data()) {
        const std::string key = Key(selected->Entry());
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const HubActivityEntry& candidate) { return Key(candidate) == key; });
        if (entry != entries.end()) {
            selected->UpdateRetryStatus(*entry);
            selected->UpdateRelayDiagnostics(*entry);
        }
    }
}

// The returned reference names LastRefresh itself, which the next start overwrites. AwaitRefresh
// takes its task by value and so keeps waiting for the one it was given.
const Task<void>& HubServerMonitorViewModel::StartActivityRefresh(ActivityLoadMode mode, bool newerOnly,
                                                                  std::uint64_t version) {
    m_log->LastRefresh =
        SpawnTask(Ui(), StartIfAlive(this, RefreshActivityAsync(mode, newerOnly, version)), "load the activity log");
    return m_log->LastRefresh;
}

const Task<void>& HubServerMonitorViewModel::StartUnseenRefresh() {
    m_log->LastRefresh = SpawnTask(Ui(), StartIfAlive(this, RefreshUnseenAsync()), "count unseen activity");
    return m_log->LastRefresh;
}

// Reads the overview of every project and derives the per-project counts, the grand total and the
// current project's numbers. It ignores navigation because the counts are valid for any view.
boost::asio::awaitable<void> HubServerMonitorViewModel::RefreshUnseenAsync() {
    const QPointer<HubServerMonitorViewModel> self(this);
    ActivityLog& log = *m_log;
    AsyncSemaphore::Releaser gate = co_await log.UnseenGate.WaitAsync();
    if (!self) {
        co_return;
    }
    try {
        std::map<Guid, HubActivityOverview> overviews = co_await ReadActivityOverviewAsync();
        if (!self) {
            co_return;
        }
        // Nothing is cleared until the read has succeeded, so a failure leaves the previous
        // numbers standing. Starting from empty lets projects that are no longer reported drop
        // out.
        log.UnseenCounts.clear();
        HubActivityOverview all;
        for (const auto& [projectId, overview] : overviews) {
            log.UnseenCounts[projectId] = overview.UnseenErrors + overview.UnseenWarnings;
            // Keeps the latest event of all projects. Projects without an event are passed over,
            // so the total has no time unless at least one project has one.
            if (overview.LastEventAtUtc &&
                (!all.LastEventAtUtc || all.LastEventAtUtc->UtcTicks() < overview.LastEventAtUtc->UtcTicks())) {
                all.LastEventAtUtc = overview.LastEventAtUtc;
            }
            all.UnseenErrors += overview.UnseenErrors;
            all.UnseenWarnings += overview.UnseenWarnings;
        }
        // ApplyProjectUnseen reads this map, so it must be stored before that call.
        log.Overviews = std::move(overviews);
        SetAllActivityOverview(all);
        ApplyProjectUnseen();
        SetAllUnseenWarnings(all.UnseenErrors + all.UnseenWarnings);
        ProjectSummariesChanged.Raise();
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::debug("[HubActivity] Unseen activity could not be counted. error={}", DescribeException(e));
    }
}

// Falls back to an empty overview when no project is selected or the last count did not include
// it, which resets the counters to zero instead of leaving another project's numbers in place.
void HubServerMonitorViewModel::ApplyProjectUnseen() {
    HubActivityOverview project;
    if (m_projectId) {
        if (const auto found = m_log->Overviews.find(*m_projectId); found != m_log->Overviews.end()) {
            project = found->second;
        }
    }
    SetProjectActivityOverview(project);
    SetUnseenWarnings(project.UnseenErrors + project.UnseenWarnings);
}

// Switches the monitor to all projects. The view is reset at once, the project choices are
// fetched, and the activity is loaded at the end.
boost::asio::awaitable<void> HubServerMonitorViewModel::ShowAllAsync() {
    SetScope(HubMonitorScope::AllProjects);
    SetProjectId(std::nullopt);
    // Makes loads still running for the previous view give up. It must come before the navigation
    // number is copied below, or this method would take itself for overtaken.
    BumpNavigation();
    CollapsePanel();
    DropTransferFilter();
    ResetActivityView();
    StoreSelectedActivityProject(m_log->Projects.empty() ? std::nullopt : std::optional(m_log->Projects.front()));
    const QPointer<HubServerMonitorViewModel> self(this);
    const std::uint64_t navigation = m_navigation;
    std::vector<HubProject> projects;
    try {
        // With no repository available the project list stays empty, and the picker then offers
        // just the choice for all projects.
        if (const std::shared_ptr<const HubProjectRepository> repository =
                m_options.Repository ? m_options.Repository() : nullptr) {
            projects = co_await repository->ListProjectsAsync();
        }
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::warn("[HubActivity] Could not list the projects for the activity filter. error={}",
                     DescribeException(e));
        co_return;
    }
    // A navigation while the projects were listed takes over.
    if (!self || m_navigation != navigation) {
        co_return;
    }
    m_log->Projects.clear();
    // Comes first and carries no project id. The selection below relies on this position to start
    // with every project included.
    m_log->Projects.push_back(HubActivityProjectChoice{AllProjectsChoice, std::nullopt});
    for (const HubProject& project : projects) {
        m_log->Projects.push_back(HubActivityProjectChoice{project.Name.value_or(std::string()), project.ProjectId});
    }
    Notify(&HubServerMonitorViewModel::activityProjectsChanged);
    StoreSelectedActivityProject(m_log->Projects.front());
    ApplyRows();
    NotifyScope();
    if (HasActive()) {
        ExpandPanel();
    }
    co_await AwaitRefresh(StartActivityRefresh(ActivityLoadMode::Reload));
}

// Called when new activity may exist. With the list open, a full refresh follows that can be
// skipped if another load covers this version; otherwise just the counters are renewed.
void HubServerMonitorViewModel::NotifyActivityChanged() {
    const std::uint64_t version = ++m_log->Version;
    if (IsActivityOpen()) {
        StartActivityRefresh(ActivityLoadMode::Refresh, true, version);
    } else {
        StartUnseenRefresh();
    }
}

// While the list is closed nothing needs loading, because opening it builds a query from the
// filters stored by then.
void HubServerMonitorViewModel::ReloadFilter() {
    if (!IsActivityOpen()) {
        return;
    }
    CloseActivityDetails();
    // Running loads used the old filters and are dropped by this step. The new load must start
    // after it to pick up the new navigation number.
    BumpNavigation();
    StartActivityRefresh(ActivityLoadMode::Reload);
}

void HubServerMonitorViewModel::ResetActivityView() {
    CloseActivityDetails();
    FireHistory(HistoryTrigger::Reset);
    m_log->Rows->Clear();
}

// Leaves the old rows in place, unlike ResetActivityView, since a reload replaces them when it
// completes. The retry state is announced because CanRetryAllWebhooks also depends on the list
// being open.
void HubServerMonitorViewModel::OnActivityTabChanged() {
    CloseActivityDetails();
    FireHistory(HistoryTrigger::Reset);
    NotifyWebhookRetryState();
    if (IsActivityOpen()) {
        StartActivityRefresh(ActivityLoadMode::Reload);
    }
}

// Renews what changes merely because time passes: the relative time in the subtitle and whether
// each row can still be retried. One reading of the clock serves all rows.
void HubServerMonitorViewModel::RefreshActivityAge() {
    Notify(&HubServerMonitorViewModel::allActivitySubtitleChanged);
    const DateTimeOffset now = m_log->Clock->UtcNow();
    for (int i = 0; i < m_log->Rows->count(); ++i) {
        m_log->Rows->At(i)->RefreshRetryAvailability(now);
    }
    if (m_log->Selected) {
        m_log->Selected->RefreshRetryAvailability(now);
    }
}

void HubServerMonitorViewModel::RefreshActivityConnections() {
    for (int i = 0; i < m_log->Rows->count(); ++i) {
        m_log->Rows->At(i)->RefreshConnectionAvailability();
    }
    if (m_log->Selected) {
        m_log->Selected->RefreshConnectionAvailability();
    }
}

// A null row is expected here, as the command passes one on when its argument is not an activity
// row.
void HubServerMonitorViewModel::ShowActivityDetails(HubActivityItemViewModel* row) {
    if (row == nullptr || !row->HasDetails()) {
        return;
    }
    // The row is selected before the pane opens, so a view that reacts to the opening already
    // finds its content. Closing runs in the opposite order and empties the selection last.
    SetSelectedActivity(row);
    FireDetails(DetailsTrigger::Open);
}

void HubServerMonitorViewModel::CloseActivityDetails() {
    FireDetails(DetailsTrigger::Close);
    SetSelectedActivity(nullptr);
}

// Callers fire triggers without looking at the state first; ReloadFilter, for instance, closes a
// pane that may not be open. The text identifies the machine concerned.
void HubServerMonitorViewModel::FireHistory(HistoryTrigger trigger) {
    FireIfPermitted(m_log->History, trigger, kHistoryRaced);
}
void HubServerMonitorViewModel::FireDetails(DetailsTrigger trigger) {
    FireIfPermitted(m_log->Details, trigger, kDetailsRaced);
}
void HubServerMonitorViewModel::FireWebhookRetry(WebhookRetryTrigger trigger) {
    FireIfPermitted(m_log->WebhookRetry, trigger, kOperationRaced);
}

CommandBase* HubServerMonitorViewModel::RefreshActivityCommand() {
    return LazyCommand(m_log->RefreshCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](QVariant) -> boost::asio::awaitable<void> {
                co_await StartActivityRefresh(ActivityLoadMode::Refresh).WaitAsync();
            },
            {}, "refresh the activity log", this);
    });
}

CommandBase* HubServerMonitorViewModel::LoadMoreActivityCommand() {
    return LazyCommand(m_log->LoadMoreCommand, [this] {
        return new AsyncCommand(
            Ui(),
            [this](QVariant) -> boost::asio::awaitable<void> {
                co_await StartActivityRefresh(ActivityLoadMode::LoadMore).WaitAsync();
            },
            {}, "load older activity", this);
    });
}

CommandBase* HubServerMonitorViewModel::ShowActivityDetailsCommand() {
    return LazyCommand(m_log->ShowDetailsCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& row) {
                ShowActivityDetails(qobject_cast<HubActivityItemViewModel*>(row.value<QObject*>()));
            },
            {}, this);
    });
}

CommandBase* HubServerMonitorViewModel::CloseActivityDetailsCommand() {
    return LazyCommand(m_log->CloseDetailsCommand, [this] {
        return new RelayCommand([this](const QVariant&) { CloseActivityDetails(); }, {}, this);
    });
}

// ---- webhook retries ----

WebhookRetryState HubServerMonitorViewModel::CurrentWebhookRetryState() const {
    return m_log->WebhookRetry.State();
}

bool HubServerMonitorViewModel::CanRetryAllWebhooks() const {
    return IsActivityOpen() && m_log->WebhookRetry.State() == WebhookRetryState::Idle;
}

// Progress appears during a batch alone, for example "Retrying webhooks… 3/10". A single retry
// leaves the usual caption.
std::string HubServerMonitorViewModel::RetryAllWebhooksText() const {
    if (m_log->WebhookRetry.State() == WebhookRetryState::Batch) {
        return "Retrying webhooks… " + std::to_string(m_log->Retried) + "/" + std::to_string(m_log->Total);
    }
    return "Retry all failed webhooks";
}

std::string HubServerMonitorViewModel::RetryAllWebhooksTooltip() const {
    return Scope() == HubMonitorScope::AllProjects
               ? "Retry all saved failed post-transfer webhooks across every project, including those hidden by "
                 "filters."
               : "Retry all saved failed post-transfer webhooks in this project, including those hidden by filters.";
}

int HubServerMonitorViewModel::RetriedWebhookCount() const {
    return m_log->Retried;
}
int HubServerMonitorViewModel::TotalWebhookRetries() const {
    return m_log->Total;
}

// Both counters appear in the same caption, so each of their setters announces that text.
void HubServerMonitorViewModel::SetRetriedWebhookCount(int count) {
    SetField(m_log->Retried, count, &HubServerMonitorViewModel::retryAllWebhooksTextChanged);
}
void HubServerMonitorViewModel::SetTotalWebhookRetries(int count) {
    SetField(m_log->Total, count, &HubServerMonitorViewModel::retryAllWebhooksTextChanged);
}

// Runs on each transition of the retry machine. Every row's retry button depends on that machine
// being idle, so all rows and the selected one are told to ask again. The batch command is null
// until a view first requests it.
void HubServerMonitorViewModel::NotifyWebhookRetryState() {
    Notify(&HubServerMonitorViewModel::canRetryAllWebhooksChanged);
    Notify(&HubServerMonitorViewModel::retryAllWebhooksTextChanged);
    if (m_log->RetryAllCommand) {
        m_log->RetryAllCommand->RaiseCanExecuteChanged();
    }
    for (int i = 0; i < m_log->Rows->count(); ++i) {
        m_log->Rows->At(i)->RefreshRetryCommandState();
    }
    if (m_log->Selected) {
        m_log->Selected->RefreshRetryCommandState();
    }
}

// Sends one retry to the host. A missing host and ordinary errors come back as failed results, so
// cancellation is the exception callers have to expect. The entry is taken by value and outlives
// the row it came from.
boost::asio::awaitable<HubServerCommandResult> HubServerMonitorViewModel::RequestPostWebhookRetryAsync(
    HubActivityEntry entry) {
    HubServerCommand command;
    // Ties the command to the host run that the monitor last saw. Without a snapshot a default id
    // is sent.
    command.Epoch = m_snapshot ? m_snapshot->Epoch : Guid{};
    command.ProjectId = entry.ProjectId;
    command.TransferId = entry.TransferId.value_or(Guid{});
    command.Kind = HubServerCommandKind::RetryPostWebhook;
    command.ActivityEventKey = entry.EventKey;
    IHubRuntimeManager* const runtime = m_runtime;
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

// Serves a click on a single row as well as each step of RetryAllWebhooks. A second single retry
// is refused while one is running.
boost::asio::awaitable<HubServerCommandResult> HubServerMonitorViewModel::RetryPostWebhookAsync(
    HubActivityItemViewModel& row) {
    const WebhookRetryState state = m_log->WebhookRetry.State();
    if (state == WebhookRetryState::Individual) {
        co_return HubServerCommandResult::Failed("Another webhook retry is already running.");
    }
    // During a batch the state is neither Idle nor Individual, so this is false. The state change,
    // the toast and the refresh are then left to the batch, which does them once for all its rows.
    const bool single = state == WebhookRetryState::Idle;
    if (single) {
        FireWebhookRetry(WebhookRetryTrigger::RetryOne);
    }
    const QPointer<HubServerMonitorViewModel> self(this);
    // The row can be destroyed while the host is working, for instance by a reload. After the wait
    // it is reached through this pointer and no longer through the reference.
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
                ToastRequested.Raise("Webhook delivered", "The post-transfer webhook was delivered successfully.", 1,
                                     6);
            } else {
                ToastRequested.Raise(
                    "Webhook retry failed",
                    IsBlank(result.Error) ? std::string("The webhook could not be delivered.") : *result.Error, 3, 6);
            }
            // Starts a refresh and stores it in LastRefresh, which the next line waits for. The
            // machine finishes afterwards, so further retries stay blocked until the list shows
            // the outcome.
            NotifyActivityChanged();
            co_await AwaitRefresh(m_log->LastRefresh);
        }
    } catch (...) {
        // Kept for later so that Finish is fired on every path where the monitor still exists.
        // Leaving directly would keep the machine in its retrying state and block all further
        // retries.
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

// If the batch began without a snapshot, there must still be none; otherwise the epoch has to be
// the same. The monitor must also still see the primary host.
bool HubServerMonitorViewModel::HostUnchanged(const std::optional<Guid>& epoch) const {
    const bool sameHost = epoch ? (m_snapshot && m_snapshot->Epoch == *epoch) : !m_snapshot.has_value();
    return sameHost && SeesPrimary();
}

// Retries the failed webhooks one after another, taken from the store and not from the rows, so
// entries hidden by filters are included. The check at the top covers calls that bypass the
// command's own gate.
boost::asio::awaitable<void> HubServerMonitorViewModel::RetryAllWebhooks() {
    if (!CanRetryAllWebhooks()) {
        co_return;
    }
    const QPointer<HubServerMonitorViewModel> self(this);
    ActivityLog& log = *m_log;
    // Scope and epoch are fixed before the first wait, so a change of view during the batch does
    // not alter what it covers.
    const std::optional<Guid> projectFilter = Scope() == HubMonitorScope::AllProjects ? std::nullopt : m_projectId;
    const std::optional<Guid> epoch = m_snapshot ? std::optional(m_snapshot->Epoch) : std::nullopt;
    // The counters are reset before the trigger is fired, because the transition announces the
    // caption and would otherwise show the numbers of the previous batch.
    SetRetriedWebhookCount(0);
    SetTotalWebhookRetries(0);
    FireWebhookRetry(WebhookRetryTrigger::RetryAll);
    int delivered = 0;
    int failed = 0;
    // Worked out when called. With 10 found and 4 retried it gives "6".
    const auto notAttempted = [&] { return std::to_string(log.Total - log.Retried); };
    std::exception_ptr cancelled;
    try {
        const std::vector<HubActivityEntry> entries =
            co_await ReadFailedWebhookRetriesAsync(projectFilter, log.Clock->UtcNow());
        if (!self) {
            co_return;
        }
        SetTotalWebhookRetries(static_cast<int>(entries.size()));
        if (entries.empty()) {
            ToastRequested.Raise("No webhooks to retry",
                                 "There are no available failed post-transfer webhooks in this scope.", 0, 5);
        } else {
            for (const HubActivityEntry& entry : entries) {
                // Checked before each retry. If the host has changed, the remaining entries are
                // left alone and counted as not attempted.
                if (!HostUnchanged(epoch)) {
                    break;
                }
                const std::string key = Key(HubActivityPolicy::Normalize(entry));
                // Prefers the row in the list, then the selected one, so the result appears where
                // the user can see it. An entry with neither gets a temporary row, which lives
                // until the end of this pass and so outlasts the wait below.
                QPointer<HubActivityItemViewModel> row = log.Rows->Find(
                    [&](const HubActivityItemViewModel& candidate) { return Key(candidate.Entry()) == key; });
                std::unique_ptr<HubActivityItemViewModel> detached;
                if (!row && log.Selected && Key(log.Selected->Entry()) == key) {
                    row = log.Selected;
                }
                if (!row) {
                    detached = CreateActivityRow(entry);
                    row = detached.get();
                }
                // The shown row may be older than the entry just read from the store, so its retry
                // status is brought up to date before the retry.
                row->UpdateRetryStatus(entry);
                const HubServerCommandResult result = co_await row->RetryWebhookAsync();
                if (!self) {
                    co_return;
                }
                ++(result.Succeeded ? delivered : failed);
                SetRetriedWebhookCount(log.Retried + 1);
            }
            NotifyActivityChanged();
            co_await AwaitRefresh(log.LastRefresh);
            if (!self) {
                co_return;
            }
            // Uses the same numbers as the toasts for a single retry: 3 for failure and 1 for
            // success, with 2 for a batch cut short. With 5 found, 5 retried and none failed it is
            // 1; with 3 of 5 retried and none failed it is 2; any failure makes it 3.
            const int kind = failed > 0 ? 3 : log.Total > log.Retried ? 2 : 1;
            ToastRequested.Raise("Webhook retries completed",
                                 std::to_string(delivered) + " delivered, " + std::to_string(failed) + " failed, " +
                                     notAttempted() +
                                     " not attempted. Failed and unattempted requests remain available until they "
                                     "expire.",
                                 kind, 8);
        }
    } catch (const OperationCanceledException&) {
        // Held back until the machine has been finished below, then thrown again so the caller
        // still learns of the cancellation.
        cancelled = std::current_exception();
    } catch (const std::exception& e) {
        spdlog::warn("[HubWebhook] Could not complete the retry batch. error={}", DescribeException(e));
        // The message reads the counters through the log, which exists just as long as the monitor
        // does.
        if (self) {
            ToastRequested.Raise("Webhook retries interrupted",
                                 std::to_string(delivered) + " delivered, " + std::to_string(failed) + " failed, " +
                                     notAttempted() + " not attempted. Refresh Activity and try again.",
                                 3, 8);
        }
    }
    if (self) {
        FireWebhookRetry(WebhookRetryTrigger::Finish);
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
}

CommandBase* HubServerMonitorViewModel::RetryAllWebhooksCommand() {
    return LazyCommand(m_log->RetryAllCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](QVariant) { return RetryAllWebhooks(); },
            [this](const QVariant&) { return CanRetryAllWebhooks(); }, "retry every failed webhook", this);
    });
}

// ---- the views' forms ----

QObject* HubServerMonitorViewModel::activityModel() const {
    return m_log->Rows;
}
QObject* HubServerMonitorViewModel::selectedActivityObject() const {
    return m_log->Selected.data();
}
// Null or an object of another type becomes null in the cast and clears the selection.
void HubServerMonitorViewModel::setSelectedActivityObject(QObject* row) {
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

QStringList HubServerMonitorViewModel::timeFilters() {
    return ToList(TimeFilters());
}
QStringList HubServerMonitorViewModel::typeFilters() {
    return ToList(TypeFilters());
}
QStringList HubServerMonitorViewModel::severityFilters() {
    return ToList(SeverityFilters());
}
QString HubServerMonitorViewModel::timeFilterText() const {
    return ToQString(TimeFilter());
}
void HubServerMonitorViewModel::setTimeFilterText(const QString& value) {
    SetTimeFilter(value.toStdString());
}
QString HubServerMonitorViewModel::typeFilterText() const {
    return ToQString(TypeFilter());
}
void HubServerMonitorViewModel::setTypeFilterText(const QString& value) {
    SetTypeFilter(value.toStdString());
}
QString HubServerMonitorViewModel::severityFilterText() const {
    return ToQString(SeverityFilter());
}
void HubServerMonitorViewModel::setSeverityFilterText(const QString& value) {
    SetSeverityFilter(value.toStdString());
}
QStringList HubServerMonitorViewModel::clientsList() const {
    return ToList(Clients());
}
QString HubServerMonitorViewModel::clientFilterText() const {
    return ToQString(ClientFilter());
}
void HubServerMonitorViewModel::setClientFilterText(const QString& value) {
    SetClientFilter(value.toStdString());
}
QString HubServerMonitorViewModel::searchTextValue() const {
    return ToQString(SearchText());
}
void HubServerMonitorViewModel::setSearchTextValue(const QString& value) {
    SetSearchText(value.toStdString());
}

QVariantList HubServerMonitorViewModel::activityProjectList() const {
    QVariantList list;
    for (const HubActivityProjectChoice& choice : m_log->Projects) {
        list.push_back(QVariant::fromValue(choice));
    }
    return list;
}

QVariant HubServerMonitorViewModel::selectedActivityProjectValue() const {
    return m_log->SelectedProject ? QVariant::fromValue(*m_log->SelectedProject) : QVariant();
}

// A value that is not a project choice, such as the empty one returned above when nothing is
// selected, clears the choice. With all projects in scope the query then has no project
// restriction.
void HubServerMonitorViewModel::setSelectedActivityProjectValue(const QVariant& value) {
    SetSelectedActivityProject(value.canConvert<HubActivityProjectChoice>()
                                   ? std::optional(value.value<HubActivityProjectChoice>())
                                   : std::nullopt);
}

QString HubServerMonitorViewModel::allActivityLabel() const {
    return QStringLiteral("All project activity");
}
QString HubServerMonitorViewModel::allActivitySubtitle() const {
    return ToQString(AllActivitySubtitle());
}
QString HubServerMonitorViewModel::allErrorsTooltip() const {
    // Reads "1 error to review" or "3 errors to review". The three tooltips below are built the
    // same way from their own counts.
    return ToQString(IssueText(m_log->AllOverview.UnseenErrors, "error") + " to review");
}
QString HubServerMonitorViewModel::allWarningsTooltip() const {
    return ToQString(IssueText(m_log->AllOverview.UnseenWarnings, "warning") + " to review");
}
QString HubServerMonitorViewModel::projectErrorsTooltip() const {
    return ToQString(IssueText(m_log->ProjectOverview.UnseenErrors, "error") + " to review");
}
QString HubServerMonitorViewModel::projectWarningsTooltip() const {
    return ToQString(IssueText(m_log->ProjectOverview.UnseenWarnings, "warning") + " to review");
}
QString HubServerMonitorViewModel::retryAllWebhooksText() const {
    return ToQString(RetryAllWebhooksText());
}
QString HubServerMonitorViewModel::retryAllWebhooksTooltip() const {
    return ToQString(RetryAllWebhooksTooltip());
}

}  // namespace brevantix
