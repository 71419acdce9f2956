// Reads a full activity log through HubActivityStore and compares the times with a bare read of the same rows:
// selecting the PayloadJson of the last 7 days (at most 50,000 rows, newest first) and parsing each document into a
// generic JSON tree. The log holds 50,000 entries over 7 days across 10 projects: 5,000 failed post-transfer
// webhook entries, each with a retry row, 2,500 retry attempts of them, and 42,500 transfer, hosting and storage
// entries (about a fifth of them important).
// Usage: bench_hub_activity [rounds=5]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

using namespace brevantix;
namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 50'000;
constexpr int kWebhookEntries = 5'000;
constexpr int kRetryAttempts = 2'500;
constexpr int kProjects = 10;
constexpr std::int64_t kSecondTicks = 10'000'000;
// 604,800 seconds, or 6,048,000,000,000 ticks of 100 ns.
constexpr std::int64_t kWindow = 7LL * 24 * 3600 * kSecondTicks;

using bench::Median;
using bench::MillisecondsSince;
using bench::Run;

// Runs the work once per round and returns the median in milliseconds, which one slow round hardly
// moves. Variables the work captures keep the values of the last round. The caller passes at least
// one round, so there is a time to take the median of.
template <class F>
double Measure(int rounds, F&& work) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(MillisecondsSince(start));
    }
    return Median(times);
}

// All entries share the same client, detail, path and item texts, so payload sizes differ little
// between the kinds of entry.
HubActivityEntry Make(std::string key, Guid project, std::string summary, HubActivityCategory category,
                      HubActivitySeverity severity, std::int64_t ticks) {
    HubActivityEntry entry = HubActivityEntry::Create(std::move(key), project, std::move(summary));
    entry.OccurredAtUtc = DateTimeOffset{ticks, 0};
    entry.Category = category;
    entry.Severity = severity;
    entry.ProjectName = "Project";
    entry.ClientName = "member@example.com";
    entry.Detail = "The transfer of 12 files to /Shared/Reports ended.";
    entry.VirtualPath = "/Shared/Reports";
    entry.ItemSummary = "report.pdf and 11 more";
    entry.ItemNames = std::make_shared<const HubActivityTextList>(HubActivityTextList{"report.pdf", "data.csv"});
    return entry;
}

// The log, written through the store's insert in one transaction; entries are spread evenly over the window,
// oldest first.
void Fill(const std::string& connectionString, const std::vector<Guid>& projects, std::int64_t now) {
    SqliteConnection connection(connectionString);
    ImmediateTransaction transaction(connection);
    // Prepared once and reused for all retry rows. It runs on the same connection as the store's
    // inserts, so both belong to the one transaction.
    SqliteStatement retry(connection,
                          "INSERT INTO HubPostWebhookRetries (EventKey, ProjectId, Endpoint, PayloadJson, "
                          "CreatedAtUtc, ExpiresAtUtc) VALUES (@Key, @Project, 'https://hooks.example.test/post', "
                          "'{}', @At, @Until);");
    // Spreads the entries over the window less one minute: 604,740 s / 50,000 is 12.0948 s, or
    // 120,948,000 ticks.
    const std::int64_t step = (kWindow - 60 * kSecondTicks) / kEntries;
    int webhooks = 0;
    int attempts = 0;
    for (int i = 0; i < kEntries; ++i) {
        // The first entry lies one minute inside the window and the last one step before now. The
        // plain read takes its lower bound from the current clock, so this minute keeps the oldest
        // rows in range while the benchmark gets going.
        const std::int64_t at = now - kWindow + 60 * kSecondTicks + i * step;
        // Blocks of ten entries take the projects in turn: 0 to 9 go to the first, 10 to 19 to the
        // second, and 100 starts again at the first.
        const Guid project = projects[(i / 10) % kProjects];  // a webhook entry and its attempt share one
        // Every tenth entry is a webhook failure, so the count reaches 5,000 just as the log ends,
        // and webhook number n sits at i = 10 * n.
        if (i % 10 == 0 && webhooks < kWebhookEntries) {
            const std::string key = fmt::format("transfer/{}/post-webhook", webhooks);
            HubActivityEntry entry = Make(key, project, "Post-transfer webhook failed", HubActivityCategory::Webhook,
                                          HubActivitySeverity::Error, at);
            entry.Kind = HubActivityKind::WebhookDeliveryFailed;
            entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
            HubActivityStore::Insert(connection, entry, {});
            // The retry row carries the key of the entry just inserted, which ties the two
            // together. It expires a full window after the entry, so even the oldest row is still
            // valid one minute after now.
            const SqlParameters values{{"@Key", key},
                                       {"@Project", project.ToString()},
                                       {"@At", FormatRoundTrip(at)},
                                       {"@Until", FormatRoundTrip(at + kWindow)}};
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            retry.Reset();
            retry.Bind(&values);
            retry.Step();
            ++webhooks;
        } else if (i % 10 == 5 && attempts < kRetryAttempts) {
            // The key names the webhook of the same block of ten: i = 25 gives
            // transfer/2/post-webhook/retry/ and a fresh Guid, and webhook 2 was written at i =
            // 20. The limit is reached at i = 24,995, so attempts occur only in the older half of
            // the log; later entries ending in 5 become ordinary ones.
            HubActivityEntry entry =
                Make(fmt::format("transfer/{}/post-webhook/retry/{}", i / 10, Guid::NewGuid().ToStringN()),
                     project, "Delivery failed", HubActivityCategory::Webhook, HubActivitySeverity::Error, at);
            entry.Kind = HubActivityKind::WebhookDeliveryFailed;
            HubActivityStore::Insert(connection, entry, {});
            ++attempts;
        } else {
            // Matches entries ending in 1 or 6, which the branches above don't take, so 10,000 of
            // the 42,500 ordinary entries are important.
            const bool important = i % 5 == 1;
            HubActivityStore::Insert(connection,
                                     Make(fmt::format("event/{}", i), project,
                                          important ? "Upload completed" : "Hosting status changed",
                                          important ? HubActivityCategory::Transfer : HubActivityCategory::Hosting,
                                          important ? HubActivitySeverity::Success : HubActivitySeverity::Information,
                                          at),
                                     {});
        }
    }
    // Other connections see the log only from here on; the store and the plain read open theirs
    // later.
    transaction.Commit();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is no number, which becomes one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folderTemplate[] = "/tmp/bench_hub_activity_XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = folderTemplate;
    const std::string connectionString = FormatConnectionString((folder / "brevantix.db").string());
    // The database file is new, so the schema has to exist before the projects and the log are
    // written.
    DatabaseManager::Migrate(connectionString);
    WorkerPool pool(1);

    HubProjectRepository repository(connectionString);
    std::vector<Guid> projects;
    for (int i = 0; i < kProjects; ++i) {
        projects.push_back(Run(pool, repository.CreateAsync(fmt::format("Project {}", i), HubProjectStatus::Active,
                                                            HubCode::NewServerCode()))
                               .ProjectId);
    }
    // One instant serves the log and the store queries that take a time, so each round asks for
    // the same range.
    const DateTimeOffset now = Clock::System()->UtcNow();
    Fill(connectionString, projects, now.UtcTicks());
    HubActivityStore store(connectionString);

    std::size_t plainRows = 0;
    const double plain = Measure(rounds, [&] {
        // Opening the connection and preparing the statement are part of the baseline's time.
        SqliteConnection connection(connectionString);
        SqliteStatement select(connection,
                               "SELECT PayloadJson FROM HubActivity WHERE OccurredAtUtc >= @Since "
                               "ORDER BY Sequence DESC LIMIT 50000;");
        const SqlParameters values{{"@Since", FormatRoundTrip(Clock::System()->UtcNow().UtcTicks() - kWindow)}};
        select.Bind(&values);
        // Cleared each round, so the printed figure is the rows of one round and not their sum.
        plainRows = 0;
        while (select.Step()) {
            const JsonValue document = ParseJsonDocument(select.Row().GetString(0));
            // Counts only payloads that parse to a JSON object; a printed total below 50,000 shows
            // that rows were missed.
            plainRows += document.is_object() ? 1 : 0;
        }
    });
    std::size_t overviewProjects = 0;
    const double overview = Measure(rounds, [&] { overviewProjects = Run(pool, store.GetOverviewAsync()).size(); });
    std::size_t failedEntries = 0;
    // Uses the instant the log was built around, at which none of the 5,000 retry rows has
    // expired.
    const double failed = Measure(rounds, [&] {
        failedEntries = Run(pool, store.QueryFailedPostWebhookRetriesAsync(std::nullopt, now)).size();
    });
    std::size_t importantEntries = 0;
    const double important = Measure(rounds, [&] {
        // Asks for a single page, so the count printed is bounded by the page size and not by the
        // number of important entries.
        HubActivityQuery query;
        query.SinceUtc = DateTimeOffset{now.UtcTicks() - kWindow, 0};
        query.ImportantOnly = true;
        query.Limit = HubActivityStore::kMaxPageSize;
        importantEntries = Run(pool, store.QueryAsync(query, now)).size();
    });

    fmt::print("rows: {} (overview projects {}, failed retries {}, important page {})\n", plainRows, overviewProjects,
               failedEntries, importantEntries);
    fmt::print("plain-read: {:.1f} ms\n", plain);
    fmt::print("overview: {:.1f} ms\n", overview);
    fmt::print("failed-retries: {:.1f} ms\n", failed);
    fmt::print("important-page: {:.1f} ms\n", important);
    // Both ratios divide by the plain read, so lower is better: 120 ms against 100 ms gives 1.20,
    // within the first target but over the second.
    fmt::print("ratio-overview-vs-plain-read: {:.2f} (target <= 1.5)\n", overview / plain);
    fmt::print("ratio-failed-retries-vs-plain-read: {:.2f} (target <= 1.0)\n", failed / plain);
    // With an error code, a failed removal doesn't throw and the finished run still returns 0.
    std::error_code ignored;
    // Setting BENCH_KEEP_DB to any value, even an empty one, keeps the database folder.
    if (std::getenv("BENCH_KEEP_DB") == nullptr) fs::remove_all(folder, ignored);
    return 0;
}
