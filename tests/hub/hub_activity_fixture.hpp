/*
 * Gives each test a new temporary database, migrated before the test body starts, and stores that
 * already point at it. Tests write entries and session rows with the builders, drive the stores'
 * coroutines through Run, and then check raw rows, which Tables, Stored and Json read by SQL
 * without passing through the stores. Time stands still until a test advances m_clock; Now and Ago
 * read that same clock, so expected times can be compared exactly, down to one tick.
 */
#pragma once
// Shared set-up of the activity-log and webhook-retry tests: a database shaped by the real start-up migration,
// the activity, retry, session and project stores over it, one manual clock for every "now", and builders of
// entries and owner session rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_test {

inline constexpr std::int64_t kSecond = kTicksPerSecond;
inline constexpr std::int64_t kDay = 24LL * 3600 * kSecond;

// Pads the number to the last twelve digits, so 1 gives 00000000-0000-0000-0000-000000000001.
// Higher numbers sort later as text too, which helps where rows are ordered by id.
inline Guid NumberedId(int n) {
    return Guid::Parse(fmt::format("00000000-0000-0000-0000-{:012}", n));
}

class HubActivityFixture : public ::testing::Test {
protected:
    HubActivityFixture()
        : m_clock(std::make_shared<testkit::ManualClock>()),
          m_store(m_db.ConnectionString(), m_clock),
          m_retries(m_db.ConnectionString()),
          m_sessions(m_db.ConnectionString(), m_clock),
          m_projects(m_db.ConnectionString()) {
        // The stores are built before this runs, so their constructors must not need the tables;
        // no test body can call them until the schema is there.
        DatabaseManager::Migrate(m_db.ConnectionString());
    }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        // Hands back the coroutine's result and lets its exceptions through, so tests can catch a
        // store's errors in plain code.
        return m_worker.Run(std::move(operation));
    }

    DateTimeOffset Now() const { return m_clock->UtcNow(); }
    // `ticks` before now (a negative count: after).
    DateTimeOffset Ago(std::int64_t ticks) const { return DateTimeOffset{Now().UtcTicks() - ticks, 0}; }

    Guid CreateProject(const std::string& name = "Project") {
        // Each project gets a new server code, so one test can create several.
        return Run(m_projects.CreateAsync(name, HubProjectStatus::Active, HubCode::NewServerCode())).ProjectId;
    }

    static HubActivityEntry Entry(std::string key, Guid project, std::string summary, HubActivityCategory category,
                                  HubActivitySeverity severity, DateTimeOffset at) {
        // Fields that are not set below keep what Create gave them, such as the kind, which the
        // webhook builders then fill in.
        HubActivityEntry entry = HubActivityEntry::Create(std::move(key), project, std::move(summary));
        entry.Category = category;
        entry.Severity = severity;
        entry.OccurredAtUtc = at;
        return entry;
    }
    // A post-transfer webhook entry that failed to deliver.
    HubActivityEntry FailedPostWebhook(std::string key, Guid project, DateTimeOffset at) const {
        HubActivityEntry entry = Entry(std::move(key), project, "Post-transfer webhook failed",
                                       HubActivityCategory::Webhook, HubActivitySeverity::Error, at);
        entry.Kind = HubActivityKind::WebhookDeliveryFailed;
        entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        return entry;
    }

    void Append(const HubActivityEntry& entry) { Run(m_store.AppendAsync(entry)); }
    // Many entries through the store's insert, in one transaction so that large fixtures stay quick.
    void AppendAll(const std::vector<HubActivityEntry>& entries) {
        SqliteConnection connection(m_db.ConnectionString());
        ImmediateTransaction transaction(connection);
        // Insert is static and works on the caller's connection, which is what lets all the
        // entries join this one transaction.
        for (const auto& entry : entries) HubActivityStore::Insert(connection, entry, {});
        transaction.Commit();
    }

    // An owner session row of the project, stored and read back as callers get it.
    HubTransferSessionRecord StoreOwnerRow(int id, Guid project, HubTransferLifecycle state,
                                           std::optional<std::string> member = "member-1") {
        HubTransferSessionRecord record = HubTransferSessionRecord::Create(*m_clock);
        record.TransferId = NumberedId(id);
        record.Side = HubTransferSide::Owner;
        record.ProjectRef = project.ToString();
        record.MemberRef = std::move(member);
        record.Direction = HubTransferDirection::Upload;
        record.State = state;
        Run(m_sessions.UpsertAsync(record));
        // Reading back matters for the swaps: the store compares UpdatedAtUtc with the row, so a
        // test must hold the record exactly as the database returns it.
        return *Run(m_sessions.GetAsync(record.TransferId, HubTransferSide::Owner));
    }

    std::vector<std::string> Keys(const std::vector<HubActivityEntry>& entries) const {
        std::vector<std::string> keys;
        // The key is optional in an entry, so a missing one shows up in a failure message instead
        // of ending the test.
        for (const auto& entry : entries) keys.push_back(entry.EventKey.value_or("<null>"));
        return keys;
    }
    // Every row of the log, of the sessions and of the removals, in full: for "nothing was written".
    std::vector<std::string> Tables() const {
        std::vector<std::string> rows = m_db.Column(
            "SELECT Sequence || '|' || EventKey || '|' || ProjectId || '|' || OccurredAtUtc || '|' || Category || "
            "'|' || Severity || '|' || ClientName || '|' || SearchText || '|' || PayloadJson FROM HubActivity "
            "ORDER BY Sequence;");
        // In SQL, || yields NULL as soon as one part is NULL, and the difference in the other
        // columns would vanish. The two lease columns can be NULL and are therefore wrapped in
        // IFNULL.
        for (const char* sql :
             {"SELECT TransferId || Side || UpdatedAtUtc || State FROM HubTransferSessions ORDER BY 1;",
              "SELECT ProjectId || MemberRef || TransferId || Direction || RemovedAtUtc FROM HubTransferRemovals "
              "ORDER BY 1;",
              "SELECT EventKey || ProjectId || Endpoint || PayloadJson || CreatedAtUtc || ExpiresAtUtc || "
              "IFNULL(LeaseId, '-') || IFNULL(LeaseUntilUtc, '-') FROM HubPostWebhookRetries ORDER BY 1;"}) {
            // Marks where one table ends, so rows of different tables cannot run together into an
            // equal list.
            rows.push_back("--");
            const auto more = m_db.Column(sql);
            rows.insert(rows.end(), more.begin(), more.end());
        }
        return rows;
    }
    std::string Stored(const std::string& key, const std::string& column = "PayloadJson") const {
        return m_db.Scalar("SELECT " + column + " FROM HubActivity WHERE EventKey = '" + key + "';");
    }
    // Numbers come back as text, and a null or absent value comes back as "<null>".
    std::string Json(const std::string& key, const std::string& path) const {
        return m_db.Scalar("SELECT json_extract(PayloadJson, '" + path + "') FROM HubActivity WHERE EventKey = '" +
                           key + "';");
    }

    // Members are built in this order and destroyed in reverse, so the database and the clock
    // exist before the stores and outlive them.
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    std::shared_ptr<testkit::ManualClock> m_clock;
    HubActivityStore m_store;
    HubPostWebhookRetryStore m_retries;
    HubTransferStore m_sessions;
    HubProjectRepository m_projects;
};

}  // namespace brevantix::hub_test
