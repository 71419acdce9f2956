// The server monitor's activity log over a real activity store: the query from the filters, paging and refreshes,
// navigation during a read, the unseen counters, the details pane, and the webhook retries through a scripted host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QLocale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/machines/hub_activity_machines.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_store.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_server_monitor_activity_test {
namespace {

using Mode = HubActivityLogViewModel::ActivityLoadMode;
using Category = HubActivityCategory;
using Severity = HubActivitySeverity;
using Kind = HubActivityKind;
// Ticks in one minute; the times in these tests are built from it, and 60 * kMinute is one hour.
constexpr std::int64_t kMinute = 60 * kTicksPerSecond;

// The log's store with a gate in front of its page reads, and a record of what it read and marked.
class GatedStore final : public HubActivityLogStore {
public:
    using HubActivityLogStore::HubActivityLogStore;

    // Filled on entry to QueryAsync, before the gate and before a forced failure, so held and
    // failing reads count too. Tests clear it to count the reads of a single step.
    std::vector<HubActivityQuery> Queries;
    std::vector<std::pair<std::optional<Guid>, std::int64_t>> Viewed;
    std::shared_ptr<TaskCompletionSource<void>> Hold;  // page reads wait for it while set
    bool FailReads = false;
    bool FailOverview = false;

    // A read waits at the gate.
    bool Waiting() const { return m_waiting > 0; }

    boost::asio::awaitable<std::vector<HubActivityEntry>> QueryAsync(HubActivityQuery query,
                                                                     DateTimeOffset now) override {
        // Copies the query before it is moved into the base call below, so the recorded filters
        // stay intact.
        Queries.push_back(query);
        // Takes its own reference to the gate. A test can then null Hold and complete the source:
        // this read resumes from its copy, while reads that start later pass straight through.
        if (const auto hold = Hold) {
            ++m_waiting;
            co_await hold->GetTask().WaitAsync();
            --m_waiting;
        }
        // Checked after the gate, so a failure can be made to surface after the user has already
        // navigated away from the read that caused it.
        if (FailReads) {
            throw std::runtime_error("disk unavailable");
        }
        co_return co_await HubActivityLogStore::QueryAsync(std::move(query), now);
    }
    boost::asio::awaitable<std::map<Guid, HubActivityOverview>> GetOverviewAsync() override {
        // Stands in for a failed unseen count; page reads are unaffected because they have a
        // switch of their own.
        if (FailOverview) {
            throw std::runtime_error("database locked");
        }
        co_return co_await HubActivityLogStore::GetOverviewAsync();
    }
    boost::asio::awaitable<void> MarkViewedAsync(std::optional<Guid> projectId, std::int64_t sequence) override {
        // Records the project and the highest sequence marked, then really marks them, so the
        // unseen counters change as well. An empty project id means the view of all projects.
        Viewed.emplace_back(projectId, sequence);
        co_await HubActivityLogStore::MarkViewedAsync(projectId, sequence);
    }

private:
    int m_waiting = 0;
};

// One ToastRequested signal as it was received. In the expectations below Kind is 0 for nothing to
// do, 1 for delivered, 2 for a batch cut short without failures and 3 when something failed.
struct Toast {
    std::string Title;
    std::string Message;
    int Kind = 0;
    int Seconds = 0;
};

// Runs the real view model over a temporary migrated database with three projects. Time comes from
// a manual clock, and page reads go through the gated store, so tests decide when a read finishes
// and how old an entry is.
class MonitorActivityTest : public testkit::UiTest {
protected:
    MonitorActivityTest()
        : m_projects(std::make_shared<HubProjectRepository>(m_db.ConnectionString())),
          m_store(m_db.ConnectionString(), m_clock),
          m_retries(m_db.ConnectionString()) {
        // Must come before the first CreateProject, which writes to tables that the migration
        // creates.
        DatabaseManager::Migrate(m_db.ConnectionString());
        // Pins number and date formatting, so the expected texts do not depend on the machine's
        // locale.
        ViewModelBase::SetUiLocale(QLocale::c());
        m_p1 = CreateProject("Alpha");
        m_p2 = CreateProject("Beta");
        m_p3 = CreateProject("Gamma");
        HubServerMonitorViewModel::Options options;
        options.Database = m_db.ConnectionString();
        options.ActivityStore = m_gated;
        options.Ui = Executor();
        options.Repository = [projects = m_projects] { return std::shared_ptr<const HubProjectRepository>(projects); };
        m_monitor = std::make_unique<HubServerMonitorViewModel>(std::move(options));
        // Gives the log the same clock that Ago counts back from; otherwise the time filters and
        // the webhook expiry would run on a different time than the seeded entries.
        Log().SetClock(m_clock);
        Monitor().ToastRequested.Add(
            [this](const std::string& title, const std::string& message, int kind, int seconds) {
                m_toasts.push_back({title, message, kind, seconds});
            });
    }
    ~MonitorActivityTest() override {
        // Destroys the view model first, while the runtime it may be bound to and the toast list
        // its handler writes to still exist, and before the locale is put back.
        m_monitor.reset();
        ViewModelBase::SetUiLocale(m_savedLocale);
    }

    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        // Runs storage work on the worker, without pumping the UI loop; used for setup rather than
        // for view model calls.
        return m_worker.Run(std::move(work));
    }
    template <class T>
    T RunUi(boost::asio::awaitable<T> work) {
        // Starts the work on the UI executor and pumps the event loop on the test's thread until
        // it ends, because the view model's coroutines resume through that loop and a plain
        // blocking wait would stall them.
        const Task<T> task = SpawnTask(Executor(), std::move(work), "monitor activity test");
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        // Rethrows on the test's thread, so an exception that escapes the view model fails the
        // test. Tests that expect a failure to be handled rely on this: they pass because nothing
        // comes out here.
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
        if constexpr (!std::is_void_v<T>) {
            return *task.TryGetResult();
        }
    }
    // Waits for the monitor's last refresh.
    void Settle() {
        // Takes the task before pumping, so the wait covers the refresh that was last when Settle
        // was called. Call it after the action that starts the refresh.
        const Task<void> refresh = Log().LastRefreshTask();
        ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
    }
    void Load(Mode mode) { RunUi(Log().RefreshActivityAsync(mode)); }
    // Selecting tab 4 is what opens the log. The project is chosen first so that the opening read
    // already asks for it, and Settle then waits for the rows.
    void OpenProjectLog(const Guid& project) {
        Monitor().SelectProject(project);
        Monitor().SetSelectedTabIndex(4);
        Settle();
    }

    Guid CreateProject(const std::string& name) {
        return Run(m_projects->CreateAsync(name, HubProjectStatus::Active, HubCode::NewServerCode())).ProjectId;
    }
    DateTimeOffset Ago(std::int64_t minutes) const {
        // Whole minutes before the manual clock's present time, in UTC: Ago(180) is three hours
        // back. Advancing the clock makes entries that were already created older.
        return DateTimeOffset{m_clock->UtcNow().UtcTicks() - minutes * kMinute, 0};
    }
    // The key is the number padded to four digits, so Entry(p, 7) becomes e0007 and a test can
    // tell from ShownKeys which entries it sees. The default age of 5 minutes lies inside every
    // time filter used here.
    HubActivityEntry Entry(const Guid& project, int n, Severity severity = Severity::Error, std::string client = "ada",
                           std::int64_t minutesAgo = 5) const {
        HubActivityEntry entry =
            HubActivityEntry::Create(fmt::format("e{:04}", n), project, fmt::format("Entry {}", n));
        entry.Category = Category::Transfer;
        entry.Severity = severity;
        // Error gives a failed transfer; every other severity, warnings included, gives a
        // completed one. Tests that need another kind overwrite it.
        entry.Kind = severity == Severity::Error ? Kind::TransferFailed : Kind::TransferCompleted;
        entry.ClientName = std::move(client);
        entry.OccurredAtUtc = Ago(minutesAgo);
        return entry;
    }
    HubActivityEntry FailedWebhook(const Guid& project, int n) const {
        // The key has the form t001/post-1 for n = 1, and it is what the retry command later sends
        // to name the webhook.
        HubActivityEntry entry =
            HubActivityEntry::Create(fmt::format("t{:03}/post-1", n), project, "Post-transfer webhook failed");
        entry.Category = Category::Webhook;
        entry.Severity = Severity::Error;
        entry.Kind = Kind::WebhookDeliveryFailed;
        entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        entry.OccurredAtUtc = Ago(10);
        return entry;
    }
    // Stores the entries in one transaction, in order (later ones are newer).
    void Seed(const std::vector<HubActivityEntry>& entries) {
        // Writes straight to the database over its own connection, so the view model hears nothing
        // of it. A test has to load, or call NotifyActivityChanged, before the new rows can
        // appear.
        SqliteConnection connection(m_db.ConnectionString());
        ImmediateTransaction transaction(connection);
        for (const auto& entry : entries) {
            HubActivityStore::Insert(connection, entry, {});
        }
        transaction.Commit();
    }
    void SeedMany(const Guid& project, int first, int count, Severity severity = Severity::Error) {
        std::vector<HubActivityEntry> entries;
        // Numbers run from first to first + count - 1: SeedMany(p, 1000, 300) stores e1000 to
        // e1299, with e1299 the newest.
        for (int n = first; n < first + count; ++n) {
            entries.push_back(Entry(project, n, severity));
        }
        Seed(entries);
    }
    void SaveFailedWebhook(const HubActivityEntry& entry) {
        // Saves the webhook request together with its activity entry: the retry tests call only
        // this and still find the row in the log. Entries stored through Seed have no saved
        // request.
        Run(m_retries.SaveAsync(entry, "https://hooks.example.test/x", "{}"));
    }
    std::vector<std::string> ShownKeys() const {
        std::vector<std::string> keys;
        const ObjectListModel<HubActivityItemViewModel>& rows = m_monitor->ActivityLog().Activity();
        for (int i = 0; i < rows.count(); ++i) {
            // Keys come in display order, newest first; an entry without a key shows up as an
            // empty string instead of shortening the list.
            keys.push_back(rows.At(i)->Entry().EventKey.value_or(""));
        }
        return keys;
    }
    HubServerMonitorViewModel& Monitor() { return *m_monitor; }
    HubActivityLogViewModel& Log() { return m_monitor->ActivityLog(); }
    GatedStore& Store() { return *m_gated; }

    // Members are built in this order and destroyed in reverse. The database comes first because
    // the stores take its connection string, the clock comes before the activity store that shares
    // it, and the monitor comes last because it uses the others.
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<HubProjectRepository> m_projects;
    HubActivityStore m_store;
    HubPostWebhookRetryStore m_retries;
    Guid m_p1, m_p2, m_p3;
    testkit::FakeHubRuntime m_runtime;
    std::vector<Toast> m_toasts;
    // Read while the members are initialised, which is before the constructor body switches to the
    // C locale, so it holds the locale to restore.
    QLocale m_savedLocale = ViewModelBase::UiLocale();
    std::shared_ptr<GatedStore> m_gated = std::make_shared<GatedStore>(m_db.ConnectionString());
    std::unique_ptr<HubServerMonitorViewModel> m_monitor;
};

// A host snapshot with just its identity. The retry tests treat a different epoch as a different
// host.
HubServerMonitoringSnapshot Snapshot(const Guid& epoch, std::int64_t sequence) {
    HubServerMonitoringSnapshot snapshot;
    snapshot.Epoch = epoch;
    snapshot.Sequence = sequence;
    return snapshot;
}

TEST_F(MonitorActivityTest, TheQueryFollowsTheFilters) {
    Monitor().SelectProject(m_p1);
    const DateTimeOffset now = m_clock->UtcNow();
    const auto hoursBefore = [&](const HubActivityQuery& query) {
        // Integer division yields whole hours, so 7 days come out as 168.
        return (now.UtcTicks() - query.SinceUtc.UtcTicks()) / (60 * kMinute);
    };
    HubActivityQuery query = Log().BuildActivityQuery(Mode::Reload, now);
    EXPECT_EQ(query.ProjectId, m_p1);
    EXPECT_EQ(hoursBefore(query), 168) << "initially the last 7 days";
    EXPECT_FALSE(query.Category);
    EXPECT_FALSE(query.Severity);
    EXPECT_FALSE(query.ClientName) << "All clients";
    EXPECT_EQ(query.Limit, 100);
    EXPECT_TRUE(query.ImportantOnly);
    EXPECT_FALSE(query.BeforeSequence);

    struct Case {
        std::string Time, Type, Severity, Client;
        std::int64_t Hours;
        std::optional<Category> ExpectedCategory;
        std::optional<HubActivitySeverity> ExpectedSeverity;
        std::optional<std::string> ExpectedClient;
    };
    // The odd rows probe the fallbacks. "Someday" is no known time and gives 24 hours, "Other"
    // sets neither category nor severity, and "all clients" in lower case is taken as a client's
    // name, since only the exact "All clients" lifts that filter.
    const std::vector<Case> cases{
        {"Last hour", "Connections", "Errors", "ada", 1, Category::Hosting, Severity::Error, "ada"},
        {"Someday", "Transfers", "Warnings", "All clients", 24, Category::Transfer, Severity::Warning, std::nullopt},
        {"Last 24 hours", "Webhooks", "Success", "bob", 24, Category::Webhook, Severity::Success, "bob"},
        {"Last 7 days", "Storage", "Information", "all clients", 168, Category::Storage, Severity::Information,
         "all clients"},
        {"Last 7 days", "Other", "Other", "All clients", 168, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Time + "/" + c.Type);
        Log().SetTimeFilter(c.Time);
        Log().SetTypeFilter(c.Type);
        Log().SetSeverityFilter(c.Severity);
        Log().SetClientFilter(c.Client);
        // The text must reach the query unchanged, wildcards included; treating them literally is
        // left to the read itself, which the next test covers.
        Log().SetSearchText("50%_off");
        query = Log().BuildActivityQuery(Mode::Reload, now);
        EXPECT_EQ(hoursBefore(query), c.Hours);
        EXPECT_EQ(query.Category, c.ExpectedCategory);
        EXPECT_EQ(query.Severity, c.ExpectedSeverity);
        EXPECT_EQ(query.ClientName, c.ExpectedClient);
        EXPECT_EQ(query.Search, "50%_off");
    }
    EXPECT_TRUE(Store().Queries.empty()) << "filters of a closed log read nothing";

    // Load more continues below the last shown row; the all-projects view asks for the chosen project.
    Log().SetTimeFilter("Last 7 days");
    // The loop above left a search text and other filters behind; they are lifted so that the 120
    // seeded rows match.
    Log().SetTypeFilter("All types");
    Log().SetSeverityFilter("All severities");
    Log().SetClientFilter("All clients");
    Log().SetSearchText("");
    // 120 rows are one full page of 100 plus 20, so the log opens with more to load and row 99 is
    // the lowest one shown.
    SeedMany(m_p1, 0, 120);
    OpenProjectLog(m_p1);
    ASSERT_EQ(Log().Activity().count(), 100);
    query = Log().BuildActivityQuery(Mode::LoadMore, now);
    EXPECT_EQ(query.BeforeSequence, Log().Activity().At(99)->Entry().Sequence);
    RunUi(Monitor().ShowAllAsync());
    // With "All projects" chosen the query carries no project, even though a project was selected
    // before.
    EXPECT_FALSE(Log().BuildActivityQuery(Mode::Reload, now).ProjectId);
    for (const HubActivityProjectChoice& choice : Log().ActivityProjects()) {
        if (choice.ProjectId == m_p2) {
            Log().SetSelectedActivityProject(choice);
        }
    }
    Settle();
    EXPECT_EQ(Log().BuildActivityQuery(Mode::Reload, now).ProjectId, m_p2);
}

TEST_F(MonitorActivityTest, SearchAndClientFiltersMatchLiterally) {
    // The pairs are chosen so that a wildcard reading would match both: "%" fits any summary, and
    // "ada_x" as a pattern also fits "adamx". Only the first entry contains the typed characters
    // themselves.
    HubActivityEntry percent = Entry(m_p1, 1, Severity::Error, "ada_x");
    percent.Summary = "Sale 50% off";
    HubActivityEntry plain = Entry(m_p1, 2, Severity::Error, "adamx");
    plain.Summary = "Sale 500 off";
    Seed({percent, plain});
    OpenProjectLog(m_p1);
    ASSERT_EQ(Log().Activity().count(), 2);
    Log().SetSearchText("%");
    Settle();
    EXPECT_EQ(ShownKeys(), (std::vector<std::string>{"e0001"}));
    Log().SetSearchText("");
    Log().SetClientFilter("ada_x");
    Settle();
    EXPECT_EQ(ShownKeys(), (std::vector<std::string>{"e0001"}));
    // Quotes and SQL in a client name must act as plain data: no client has that name, so the list
    // is empty, and the step after it still finds both rows in the table.
    Log().SetClientFilter("ada'; DROP TABLE HubActivity; --");
    Settle();
    EXPECT_TRUE(ShownKeys().empty());
    Log().SetClientFilter("All clients");
    Settle();
    EXPECT_EQ(Log().Activity().count(), 2);
}

TEST_F(MonitorActivityTest, PagesOfAHundredRefreshInPlace) {
    // One short of a page, so the read comes back with 99 of 100 rows and the log knows that
    // nothing older remains.
    SeedMany(m_p2, 0, 99);
    OpenProjectLog(m_p2);
    EXPECT_EQ(Log().Activity().count(), 99);
    EXPECT_FALSE(Log().HasMoreHistory());
    EXPECT_EQ(Log().ActivityHistoryState(), HistoryState::Ready);

    SeedMany(m_p1, 500, 50);  // older than every row the list will show
    SeedMany(m_p1, 1000, 300);
    OpenProjectLog(m_p1);
    // One page is what the next load can bring. At this point 350 rows are stored for the project
    // and 100 are shown, so the value is not the 250 that lie below.
    EXPECT_EQ(Log().RemainingHistoryRows(), 100);
    EXPECT_TRUE(Log().HasMoreHistory());
    ASSERT_FALSE(Store().Viewed.empty());
    EXPECT_EQ(Store().Viewed.back(), std::pair(std::optional(m_p1), Log().Activity().At(0)->Entry().Sequence))
        << "the highest sequence is marked viewed";

    // Load more appends and keeps every row it had.
    const QPointer<HubActivityItemViewModel> first = Log().Activity().At(0);
    // Two more pages take the list from 100 to 300 rows, ending exactly at e1000 and leaving the
    // 50 older entries unread.
    Load(Mode::LoadMore);
    Load(Mode::LoadMore);
    ASSERT_EQ(Log().Activity().count(), 300);
    // The QPointer turns null when its row is destroyed, so this also catches a row that was
    // deleted and rebuilt, which a raw pointer could miss.
    EXPECT_EQ(Log().Activity().At(0), first.data());
    EXPECT_EQ(ShownKeys().front(), "e1299");
    EXPECT_EQ(ShownKeys().back(), "e1000");

    // Older entries lie below the shown ones; 20 new ones arrive on top. The refresh reads down past the oldest shown
    // row, keeps nothing older, and still offers more.
    SeedMany(m_p1, 1300, 20);
    Store().Queries.clear();
    int starting = 0;
    int completed = 0;
    // Both signals are counted to show that a refresh announces itself once, however many pages it
    // reads.
    Log().ActivityRefreshStarting.Add([&] { ++starting; });
    Log().ActivityRefreshCompleted.Add([&] { ++completed; });
    Load(Mode::Refresh);
    // The pages are e1319 to e1220, e1219 to e1120, e1119 to e1020, and then a last one with e1019
    // to e1000 plus the 50 older entries. Those 50 are dropped, which leaves 320 rows and shows
    // that there is more history.
    EXPECT_EQ(Store().Queries.size(), 4U) << "three full pages above the floor, then the page that passes it";
    EXPECT_EQ(Log().Activity().count(), 320);
    EXPECT_EQ(ShownKeys().front(), "e1319");
    EXPECT_EQ(ShownKeys().back(), "e1000");
    EXPECT_EQ(Log().Activity().At(20), first.data()) << "shown rows are reused";
    EXPECT_TRUE(Log().HasMoreHistory());
    EXPECT_EQ(starting, 1);
    EXPECT_EQ(completed, 1);
}

TEST_F(MonitorActivityTest, ANavigationDuringAReadDropsItsResult) {
    // Half the entries are errors and half successes, so an unfiltered result would show 60 rows
    // and is easy to tell from the 30 that the filter allows.
    SeedMany(m_p1, 0, 30, Severity::Error);
    SeedMany(m_p1, 100, 30, Severity::Success);
    Monitor().SelectProject(m_p1);
    // Set after the project is selected and before the tab opens the log, so the very first page
    // read is the one that stops at the gate.
    Store().Hold = std::make_shared<TaskCompletionSource<void>>();
    Monitor().SetSelectedTabIndex(4);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Store().Waiting(); }));
    EXPECT_TRUE(Log().IsLoadingHistory());

    // The filter changes while the first read waits: that load ends without touching the list.
    Log().SetSeverityFilter("Errors");
    // Clears the gate before opening it, so reads that start from here on do not wait. The local
    // copy keeps the source alive for the release.
    const auto hold = std::exchange(Store().Hold, nullptr);
    hold->TrySetResult();
    Settle();
    ASSERT_EQ(Store().Queries.size(), 2U);
    EXPECT_EQ(Store().Queries[1].Severity, Severity::Error);
    EXPECT_EQ(Log().Activity().count(), 30);
    for (int i = 0; i < Log().Activity().count(); ++i) {
        EXPECT_TRUE(Log().Activity().At(i)->IsError());
    }
    // Two reads ran but one mark was made. Marking from the dropped read would have counted
    // entries as seen that the list never showed.
    EXPECT_EQ(Store().Viewed.size(), 1U) << "only the current load marks entries viewed";

    // Leaving the tab mid-read: nothing shown, no error.
    Store().Hold = std::make_shared<TaskCompletionSource<void>>();
    // The read stops at the gate first and throws once released, by which time the tab has been
    // left.
    Store().FailReads = true;
    const Task<void> refresh =
        SpawnTask(Executor(), Log().RefreshActivityAsync(Mode::Refresh), "refresh left behind");
    ASSERT_TRUE(testkit::PumpUntil([&] { return Store().Waiting(); }));
    // Leaving the log while the read waits makes its outcome stale. The failure must neither fault
    // the task nor set an error message, and the 30 rows stay as they were.
    Monitor().SetSelectedTabIndex(0);
    std::exchange(Store().Hold, nullptr)->TrySetResult();
    ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
    EXPECT_FALSE(refresh.IsFaulted());
    EXPECT_FALSE(Monitor().ErrorMessage()) << "a failure after a navigation is dropped";
    EXPECT_EQ(Log().Activity().count(), 30);
}

TEST_F(MonitorActivityTest, RefreshesAlreadyCoveredAreSkippedAndFailuresKeepTheRows) {
    SeedMany(m_p1, 0, 10);
    OpenProjectLog(m_p1);
    Store().Queries.clear();
    SeedMany(m_p1, 10, 2);
    // Two changes in a row, both after the entries were stored, so a single read is enough to show
    // all 12 rows.
    Log().NotifyActivityChanged();
    Log().NotifyActivityChanged();
    ASSERT_TRUE(testkit::PumpUntil([&] { return Log().Activity().count() == 12; }));
    Settle();
    EXPECT_EQ(Store().Queries.size(), 1U) << "the second change was covered by the first refresh";

    Store().FailReads = true;
    // The load handles the failure itself: RunUi would rethrow anything that escaped. The user
    // sees the message and the failed state, and the 12 rows stay.
    Load(Mode::Refresh);
    EXPECT_EQ(Monitor().ErrorMessage(), HubActivityLogViewModel::ActivityLoadFailedText);
    EXPECT_TRUE(Monitor().HasHistoryError());
    EXPECT_EQ(Log().ActivityHistoryState(), HistoryState::Failed);
    EXPECT_EQ(Log().Activity().count(), 12);

    Store().FailReads = false;
    Load(Mode::Refresh);
    EXPECT_FALSE(Monitor().ErrorMessage()) << "a successful load clears it";

    // While the log is closed a change only recounts.
    Monitor().SetSelectedTabIndex(0);
    Store().Queries.clear();
    // With the log closed no page is read; the rows are loaded again when the log opens.
    Log().NotifyActivityChanged();
    Settle();
    EXPECT_TRUE(Store().Queries.empty());
}

TEST_F(MonitorActivityTest, ClientsAndProjectChoices) {
    // Newest first the clients are carol, bob, a blank and carol again. The blank is left out and
    // the repeat is ignored, which gives carol, bob.
    Seed({Entry(m_p1, 1, Severity::Error, "carol"), Entry(m_p1, 2, Severity::Error, " "),
          Entry(m_p1, 3, Severity::Error, "bob"), Entry(m_p1, 4, Severity::Error, "carol"),
          Entry(m_p2, 5, Severity::Error, "dave")});
    OpenProjectLog(m_p1);
    EXPECT_EQ(Log().Clients(), (std::vector<std::string>{"All clients", "carol", "bob"}))
        << "newest first, in order of first appearance";
    OpenProjectLog(m_p2);
    // Opening another project adds its client at the end and keeps the earlier names, although
    // neither carol nor bob has an entry in this project.
    EXPECT_EQ(Log().Clients(), (std::vector<std::string>{"All clients", "carol", "bob", "dave"}))
        << "never removed";

    RunUi(Monitor().ShowAllAsync());
    // "All projects" in front, then the three projects of the fixture.
    ASSERT_EQ(Log().ActivityProjects().size(), 4U);
    EXPECT_EQ(Log().ActivityProjects()[0], (HubActivityProjectChoice{"All projects", std::nullopt}));
    EXPECT_EQ(Log().SelectedActivityProject(), Log().ActivityProjects()[0]);
    EXPECT_EQ(Log().Activity().count(), 5);
    EXPECT_EQ(Store().Viewed.back().first, std::nullopt) << "the view of all projects";

    // The views pick a choice as a value; equal choices are the same filter.
    const QVariantList choices = Log().activityProjectList();
    ASSERT_EQ(choices.size(), 4);
    const auto beta = std::find_if(choices.begin(), choices.end(), [&](const QVariant& choice) {
        return choice.value<HubActivityProjectChoice>().ProjectId == m_p2;
    });
    ASSERT_NE(beta, choices.end());
    EXPECT_EQ(beta->value<HubActivityProjectChoice>().name().toStdString(), "Beta");
    // Goes through the QVariant setter that the views use, with a value taken from the list they
    // are given.
    Log().setSelectedActivityProjectValue(*beta);
    Settle();
    EXPECT_EQ(Log().SelectedActivityProject()->ProjectId, m_p2);
    EXPECT_EQ(ShownKeys(), (std::vector<std::string>{"e0005"}));
    const std::size_t reads = Store().Queries.size();
    Log().setSelectedActivityProjectValue(QVariant::fromValue(HubActivityProjectChoice{"Beta", m_p2}));
    EXPECT_EQ(Store().Queries.size(), reads) << "an equal choice changes nothing";
    // The name belongs to the comparison: the same id under a different spelling is a different
    // choice.
    EXPECT_NE((HubActivityProjectChoice{"Beta", m_p2}), (HubActivityProjectChoice{"beta", m_p2}));
}

TEST_F(MonitorActivityTest, WithoutProjectsOnlyAllProjectsIsOffered) {
    for (const Guid& id : {m_p1, m_p2, m_p3}) {
        Run(m_projects->DeleteAsync(id));
    }
    RunUi(Monitor().ShowAllAsync());
    ASSERT_EQ(Log().ActivityProjects().size(), 1U);
    EXPECT_EQ(Log().ActivityProjects()[0].Name, "All projects");
    EXPECT_TRUE(Log().ShowEmptyHistory());
}

TEST_F(MonitorActivityTest, AProjectListThatFailsEndsShowAllBeforeLoading) {
    // The database path lies in a directory that is never created, so SQLite cannot open it and
    // listing the projects fails. The activity store still points at the good database, so a read
    // there would succeed if one were made.
    auto broken = std::make_shared<HubProjectRepository>(
        FormatConnectionString((m_db.Dir().Path() / "missing" / "projects.db").string()));
    HubServerMonitorViewModel::Options options;
    options.Database = m_db.ConnectionString();
    options.Ui = Executor();
    options.Repository = [broken] { return std::shared_ptr<const HubProjectRepository>(broken); };
    const auto store = std::make_shared<GatedStore>(m_db.ConnectionString());
    options.ActivityStore = store;
    HubServerMonitorViewModel monitor(std::move(options));
    monitor.ActivityLog().SetClock(m_clock);
    RunUi(monitor.ShowAllAsync());
    // The view has already switched to all projects when the list fails, but no choices are
    // offered and the log is not read.
    EXPECT_TRUE(monitor.IsAllProjects());
    EXPECT_TRUE(monitor.ActivityLog().ActivityProjects().empty());
    EXPECT_TRUE(store->Queries.empty()) << "the operation ends before loading";
}

TEST_F(MonitorActivityTest, UnseenCountersAndOverviewTexts) {
    const DateTimeOffset now = m_clock->UtcNow();
    EXPECT_EQ(HubActivityLogViewModel::OverviewText({}, now), "No recent activity");
    // The values are the last event's time, the errors and the warnings. Each count has its own
    // singular, a zero count is left out, and the time of the last event is used when both counts
    // are zero.
    EXPECT_EQ(HubActivityLogViewModel::OverviewText({std::nullopt, 1, 2}, now), "1 error · 2 warnings");
    EXPECT_EQ(HubActivityLogViewModel::OverviewText({std::nullopt, 2, 1}, now), "2 errors · 1 warning");
    EXPECT_EQ(HubActivityLogViewModel::OverviewText({Ago(180), 0, 0}, now), "Last event 3 hours ago");

    Seed({Entry(m_p1, 1, Severity::Error), Entry(m_p1, 2, Severity::Warning), Entry(m_p1, 3, Severity::Warning),
          Entry(m_p2, 4, Severity::Warning)});
    Seed({[&] {
        HubActivityEntry storage = Entry(m_p1, 2, Severity::Warning);
        // Built from number 2, whose key e0002 is already stored for the same project, so it needs
        // a key of its own to be a separate entry.
        storage.EventKey = "storage-1";
        storage.Category = Category::Storage;
        storage.Kind = Kind::StorageWarning;
        return storage;
    }()});
    int summaries = 0;
    Monitor().ProjectSummariesChanged.Add([&] { ++summaries; });
    RunUi(Log().RefreshUnseenAsync());
    EXPECT_GE(summaries, 1);
    // Despite the name the counter includes errors: Alpha has 1 error and 3 warnings, Beta has 1
    // warning, which makes 5 in total and 4 for Alpha.
    EXPECT_EQ(Log().AllUnseenWarnings(), 5);
    EXPECT_EQ(Log().AllActivitySubtitle(), "1 error · 4 warnings");
    EXPECT_EQ(Log().allErrorsTooltip().toStdString(), "1 error to review");
    EXPECT_EQ(Monitor().GetProjectSummary(m_p1).UnseenActivity, 4);
    EXPECT_EQ(Monitor().GetProjectSummary(m_p3).UnseenActivity, 0);

    Monitor().SelectProject(m_p1);
    EXPECT_EQ(Log().UnseenWarnings(), 4);
    EXPECT_TRUE(Log().HasProjectActivityErrors());
    EXPECT_EQ(Log().projectWarningsTooltip().toStdString(), "3 warnings to review");
    Monitor().SetSelectedTabIndex(4);
    Settle();
    EXPECT_EQ(Log().UnseenWarnings(), 0) << "shown entries are seen";
    EXPECT_EQ(Monitor().GetProjectSummary(m_p1).UnseenActivity, 0);
    // Opening Alpha's log marks only Alpha's entries as seen, so Beta's single warning is what is
    // left of the 5.
    EXPECT_EQ(Log().AllUnseenWarnings(), 1);
    EXPECT_EQ(Log().AllActivitySubtitle(), "1 warning");

    // A failing count keeps the previous counters.
    Store().FailOverview = true;
    RunUi(Log().RefreshUnseenAsync());
    EXPECT_EQ(Log().AllUnseenWarnings(), 1);
}

TEST_F(MonitorActivityTest, DetailsOpenOnlyForEntriesWithDetails) {
    // A successful hosting status has no details to show. It is never stored; a row is built
    // around it directly, with empty callbacks, to offer the log an entry it must refuse.
    HubActivityEntry routine = Entry(m_p1, 1, Severity::Success);
    routine.Kind = Kind::HostingStatus;
    routine.Category = Category::Hosting;
    HubActivityEntry failed = Entry(m_p1, 2, Severity::Error);
    failed.Detail = "Disk full\nat /srv";
    Seed({failed});
    OpenProjectLog(m_p1);
    ASSERT_EQ(Log().Activity().count(), 1);
    const std::unique_ptr<HubActivityItemViewModel> plain = [&] {
        HubActivityItemViewModel::Callbacks none;
        return std::make_unique<HubActivityItemViewModel>(routine, none, m_clock, Executor());
    }();
    Log().ShowActivityDetails(plain.get());
    EXPECT_FALSE(Log().IsDetailsOpen());
    HubActivityItemViewModel* row = Log().Activity().At(0);
    // The command takes the row as a QObject pointer inside a QVariant, the way a view passes it.
    Log().ShowActivityDetailsCommand()->execute(QVariant::fromValue<QObject*>(row));
    EXPECT_TRUE(Log().IsDetailsOpen());
    EXPECT_EQ(Log().SelectedActivity(), row);
    // The pane closes at once, before the reload has finished: the checks come before Settle, and
    // the reload may remove the row the pane was showing.
    Log().SetSeverityFilter("Errors");
    EXPECT_FALSE(Log().IsDetailsOpen()) << "a filter change closes the pane";
    EXPECT_EQ(Log().SelectedActivity(), nullptr);
    Settle();
}

// ---- webhook retries ----

class MonitorRetryTest : public MonitorActivityTest {
protected:
    void BindHost() {
        // The snapshot has to be in the runtime before it is bound, so that the monitor starts
        // with this epoch; the commands it sends are expected to carry it.
        m_runtime.Snapshot.ServerMonitoring = Snapshot(m_epoch, 1);
        Monitor().BindRuntime(&m_runtime);
        Settle();
    }
    const Guid m_epoch = Guid::NewGuid();
};

TEST_F(MonitorRetryTest, OneRetryAtATimeWithItsToast) {
    SaveFailedWebhook(FailedWebhook(m_p1, 1));
    OpenProjectLog(m_p1);
    ASSERT_EQ(Log().Activity().count(), 1);
    HubActivityItemViewModel* row = Log().Activity().At(0);
    ASSERT_TRUE(row->CanRetryWebhook());

    // Without a host the retry fails with a toast; the saved webhook stays.
    HubServerCommandResult unbound = RunUi(row->RetryWebhookAsync());
    // The refusal comes back as a failed result rather than an exception, and the state returns to
    // Idle, so the same row can be retried once a host is bound.
    EXPECT_EQ(unbound.Error, "The Hub host is unavailable.");
    ASSERT_EQ(m_toasts.size(), 1U);
    EXPECT_EQ(m_toasts[0].Title, "Webhook retry failed");
    EXPECT_EQ(m_toasts[0].Message, "The Hub host is unavailable.");
    EXPECT_EQ(m_toasts[0].Kind, 3);
    EXPECT_EQ(Log().CurrentWebhookRetryState(), WebhookRetryState::Idle);

    BindHost();
    // Keeps the first command unanswered in the fake host, so the state in the middle of a retry
    // can be checked and a second retry can be attempted.
    m_runtime.HoldCommands = std::make_shared<TaskCompletionSource<void>>();
    const Task<HubServerCommandResult> first = SpawnTask(Executor(), row->RetryWebhookAsync(), "first retry");
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_runtime.Commands.size() == 1; }));
    EXPECT_EQ(Log().CurrentWebhookRetryState(), WebhookRetryState::Individual);
    EXPECT_FALSE(Log().CanRetryAllWebhooks());
    EXPECT_EQ(row->RetryWebhookText().toStdString(), "Retrying webhook…");
    const HubServerCommand& sent = m_runtime.Commands[0];
    EXPECT_EQ(sent.Epoch, m_epoch);
    EXPECT_EQ(sent.Kind, HubServerCommandKind::RetryPostWebhook);
    // The event key and the project identify the saved webhook; the transfer id stays empty for
    // this kind of command.
    EXPECT_EQ(sent.ActivityEventKey, "t001/post-1");
    EXPECT_EQ(sent.ProjectId, m_p1);
    EXPECT_EQ(sent.TransferId, Guid{});

    const std::size_t toasts = m_toasts.size();
    // Called on the log directly, while the first retry still holds the state. It gets its answer
    // at once, without waiting for the first to end.
    const HubServerCommandResult second = RunUi(Log().RetryPostWebhookAsync(*row));
    EXPECT_EQ(second.Error, "Another webhook retry is already running.");
    EXPECT_EQ(m_toasts.size(), toasts) << "no toast for the refused one";

    std::exchange(m_runtime.HoldCommands, nullptr)->TrySetResult();
    ASSERT_TRUE(testkit::PumpUntil([&] { return first.IsCompleted(); }));
    EXPECT_TRUE(first.TryGetResult()->Succeeded);
    EXPECT_EQ(m_toasts.back().Title, "Webhook delivered");
    EXPECT_EQ(m_toasts.back().Kind, 1);
    EXPECT_EQ(Log().CurrentWebhookRetryState(), WebhookRetryState::Idle);
    // A delivered webhook is not used up: the row keeps offering the retry, with a different text.
    EXPECT_EQ(row->RetryWebhookText().toStdString(), "Retry webhook again");
}

TEST_F(MonitorRetryTest, ASavedWebhookExpiresAtTheMinuteTick) {
    SaveFailedWebhook(FailedWebhook(m_p1, 1));
    OpenProjectLog(m_p1);
    ASSERT_EQ(Log().Activity().count(), 1);
    HubActivityItemViewModel* row = Log().Activity().At(0);
    Log().ShowActivityDetails(row);
    ASSERT_EQ(Log().SelectedActivity(), row);
    EXPECT_TRUE(row->ShowRetryWebhook());
    int subtitles = 0;
    QObject::connect(&Log(), &HubActivityLogViewModel::allActivitySubtitleChanged, [&] { ++subtitles; });
    // Moves time on without any tick. CanRetryWebhook compares with the clock on every call, while
    // CurrentRetryState keeps its stored value until RefreshActivityAge updates the rows, so for a
    // moment the two disagree.
    m_clock->Advance(std::chrono::hours(24 * 7));
    EXPECT_FALSE(row->CanRetryWebhook()) << "the command refuses at once";
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Available) << "the button goes at the tick";
    Log().RefreshActivityAge();
    EXPECT_EQ(subtitles, 1);
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Expired);
    EXPECT_FALSE(row->ShowRetryWebhook());
}

TEST_F(MonitorRetryTest, ABatchRetriesEveryEntryInScopeAndStopsWhenTheHostChanges) {
    for (int n = 1; n <= 3; ++n) {
        SaveFailedWebhook(FailedWebhook(m_p1, n));
    }
    // A fourth failed webhook in another project, to show that the batch stays within the selected
    // one.
    SaveFailedWebhook(FailedWebhook(m_p2, 9));
    BindHost();
    OpenProjectLog(m_p1);
    Log().SetSeverityFilter("Warnings");  // hides them all; the batch ignores the filters
    Settle();
    ASSERT_EQ(Log().Activity().count(), 0);
    Log().SetSeverityFilter("All severities");
    Settle();
    ASSERT_EQ(Log().Activity().count(), 3);

    HubServerCommandResult failed = HubServerCommandResult::Failed("HTTP 500");
    // The fake host hands these out in order, one for each command, so the second of the three
    // retries fails.
    m_runtime.ScriptedResults = {HubServerCommandResult::Success(), failed, HubServerCommandResult::Success()};
    std::vector<std::tuple<std::string, bool>> duringBatch;
    // Samples the log from inside each command. The row must refuse a retry of its own while the
    // batch runs.
    m_runtime.OnCommand = [&](const HubServerCommand&) {
        duringBatch.emplace_back(Log().RetryAllWebhooksText(), Log().Activity().At(0)->CanRetryWebhook());
    };
    RunUi(Log().RetryAllWebhooks());
    ASSERT_EQ(m_runtime.Commands.size(), 3U) << "the other project's webhook is out of scope";
    EXPECT_EQ(duringBatch[0], std::tuple(std::string("Retrying webhooks… 0/3"), false));
    // Progress counts finished attempts, not successes: before the third command one was delivered
    // and one failed, which reads 2/3.
    EXPECT_EQ(std::get<0>(duringBatch[2]), "Retrying webhooks… 2/3");
    ASSERT_FALSE(m_toasts.empty());
    EXPECT_EQ(m_toasts.back().Title, "Webhook retries completed");
    EXPECT_EQ(m_toasts.back().Message,
              "2 delivered, 1 failed, 0 not attempted. Failed and unattempted requests remain available until they "
              "expire.");
    // One failure is enough for the failure kind, even though two were delivered.
    EXPECT_EQ(m_toasts.back().Kind, 3);
    EXPECT_EQ(m_toasts.back().Seconds, 8);
    EXPECT_EQ(Log().CurrentWebhookRetryState(), WebhookRetryState::Idle);
    EXPECT_EQ(Log().RetryAllWebhooksText(), "Retry all failed webhooks");
    EXPECT_TRUE(Log().Activity().At(0)->CanRetryWebhook());

    // The host changes after the first retry: the rest are not attempted.
    m_runtime.Commands.clear();
    m_runtime.ScriptedResults.clear();
    // Swaps in a new epoch while the first command is being handled. That command still counts as
    // delivered, and the batch then stops, because the remaining ones were meant for the host it
    // started with.
    m_runtime.OnCommand = [&](const HubServerCommand&) { Monitor().ApplySnapshot(Snapshot(Guid::NewGuid(), 1)); };
    RunUi(Log().RetryAllWebhooks());
    EXPECT_EQ(m_runtime.Commands.size(), 1U);
    // 1 + 0 + 2 adds up to three again, so the webhooks delivered by the first batch were still
    // part of this one.
    EXPECT_EQ(m_toasts.back().Message,
              "1 delivered, 0 failed, 2 not attempted. Failed and unattempted requests remain available until they "
              "expire.");
    EXPECT_EQ(m_toasts.back().Kind, 2);
}

TEST_F(MonitorRetryTest, ABatchOverNothingOnlySaysSo) {
    BindHost();
    RunUi(Monitor().ShowAllAsync());
    EXPECT_EQ(Log().RetryAllWebhooksTooltip(),
              "Retry all saved failed post-transfer webhooks across every project, including those hidden by filters.");
    // The command is enabled although nothing is saved; the batch looks for webhooks when it runs
    // and reports an empty result with a toast, without sending a command.
    ASSERT_TRUE(Log().RetryAllWebhooksCommand()->canExecute());
    RunUi(Log().RetryAllWebhooks());
    ASSERT_EQ(m_toasts.size(), 1U);
    EXPECT_EQ(m_toasts[0].Title, "No webhooks to retry");
    EXPECT_EQ(m_toasts[0].Message, "There are no available failed post-transfer webhooks in this scope.");
    EXPECT_EQ(m_toasts[0].Kind, 0);
    EXPECT_EQ(m_toasts[0].Seconds, 5);
    EXPECT_TRUE(m_runtime.Commands.empty());
    EXPECT_EQ(Log().CurrentWebhookRetryState(), WebhookRetryState::Idle);

    // Selecting a project leaves the view of all projects, and this test never chose the log's
    // tab, so no log is open and the batch is unavailable even with a host bound.
    Monitor().SelectProject(m_p1);
    EXPECT_FALSE(Log().CanRetryAllWebhooks()) << "only while the log is open";
}

}  // namespace
}  // namespace brevantix::hub_server_monitor_activity_test
