/*
 * Reads and writes small pieces of remembered state in SQLite, opening a connection for each
 * operation; only AccountRecordStore::Read() runs on one the caller supplies. A value is replaced
 * either by delete and insert inside one transaction or by a single upsert. The last mode and the
 * recent contacts log their errors and carry on, while the folder, policy and account stores let
 * them reach the caller, apart from a missing table when a policy or the account is loaded.
 */
#include "app/utils/small_stores.hpp"

#include <spdlog/spdlog.h>

#include "app/utils/app_database.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"
#include "engine/store/database_helper.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

// Adding and removing a contact both go through this, which is what lets an address typed with
// other capitals or outer spaces hit the same row.
std::string NormalizeEmail(const std::string& email) { return ToLowerInvariant(TrimWhiteSpace(email)); }

std::string FirstColumn(const SqlRow& row) { return row.GetString(0); }

}  // namespace

// SortOrder is a rising counter, highest for the newest path. With rows at 3, 4 and 5, adding the
// path at 4 again deletes its row and inserts it at 6. In an empty table the maximum is NULL,
// COALESCE makes it -1 and the first row gets 0.
void SaveFolderHistoryStore::AddMru(const std::string& path, const std::optional<std::string>& connectionString) {
    const SqlParameters parameters{{"@Path", path}, {"@Max", MaxEntries}};
    SqliteConnection connection(StoreConnectionString(connectionString));
    ImmediateTransaction transaction(connection);
    // Has to run before the insert; afterwards it would delete the new row as well.
    ExecuteStatement(connection, "DELETE FROM SaveFolderHistory WHERE Path = @Path;", &parameters);
    ExecuteStatement(connection,
                     "INSERT INTO SaveFolderHistory (Path, SortOrder) "
                     "SELECT @Path, COALESCE(MAX(SortOrder), -1) + 1 FROM SaveFolderHistory;",
                     &parameters);
    // Keeps the ten highest SortOrder values, so an eleventh path pushes out the oldest. The sort
    // is the same as in LoadAll().
    ExecuteStatement(connection,
                     "DELETE FROM SaveFolderHistory WHERE Path NOT IN "
                     "(SELECT Path FROM SaveFolderHistory ORDER BY SortOrder DESC, Path LIMIT @Max);",
                     &parameters);
    transaction.Commit();
}

std::vector<std::string> SaveFolderHistoryStore::LoadAll(const std::optional<std::string>& connectionString) {
    return DatabaseHelper::QueryListOn<std::string>(StoreConnectionString(connectionString),
                                                    "SELECT Path FROM SaveFolderHistory ORDER BY SortOrder DESC, Path;",
                                                    FirstColumn, nullptr);
}

std::optional<std::string> HubDownloadFolderStore::Get(const std::string& hubCode,
                                                       const std::optional<std::string>& connectionString) {
    if (IsBlank(hubCode)) {
        return std::nullopt;
    }
    const SqlParameters parameters{{"@Ref", hubCode}};
    SqliteConnection connection(StoreConnectionString(connectionString));
    return QueryText(connection, "SELECT Path FROM HubDownloadFolders WHERE ProjectRef = @Ref;", &parameters);
}

void HubDownloadFolderStore::Set(const std::string& hubCode, const std::string& path,
                                 const std::optional<std::string>& connectionString) {
    if (IsBlank(hubCode) || IsBlank(path)) {
        return;
    }
    const SqlParameters parameters{{"@Ref", hubCode}, {"@Path", path}};
    SqliteConnection connection(StoreConnectionString(connectionString));
    ImmediateTransaction transaction(connection);
    // Delete and insert are committed together: if the insert throws, Commit() is not reached and
    // the earlier folder is not lost.
    ExecuteStatement(connection, "DELETE FROM HubDownloadFolders WHERE ProjectRef = @Ref;", &parameters);
    ExecuteStatement(connection, "INSERT INTO HubDownloadFolders (ProjectRef, Path) VALUES (@Ref, @Path);",
                     &parameters);
    transaction.Commit();
}

std::optional<ReceiveStoragePolicy> HubDownloadPolicyStore::Get(const std::string& hubCode,
                                                                const std::optional<std::string>& connectionString) {
    if (IsBlank(hubCode)) {
        return std::nullopt;
    }
    const SqlParameters parameters{{"@Ref", hubCode}};
    try {
        SqliteConnection connection(StoreConnectionString(connectionString));
        // SQLite can hold a value of another type than the column declares, so the stored type is
        // fetched too; text or NULL then counts as no override.
        SqliteStatement query(connection,
                              "SELECT Policy, typeof(Policy) FROM HubDownloadPolicyOverrides WHERE ProjectRef=@Ref;");
        query.Bind(&parameters);
        if (!query.Step() || query.Row().GetString(1) != "integer") {
            return std::nullopt;
        }
        const std::int64_t value = query.Row().GetInt64(0);
        // An unknown number still counts as an override: 7 gives Rename, not none.
        return value >= 0 && value <= 4 ? static_cast<ReceiveStoragePolicy>(value) : ReceiveStoragePolicy::Rename;
    } catch (const SqliteException& e) {
        if (IsMissingTable(e)) {
            return std::nullopt;
        }
        throw;
    }
}

void HubDownloadPolicyStore::Set(const std::string& hubCode, std::optional<ReceiveStoragePolicy> policy,
                                 const std::optional<std::string>& connectionString) {
    SqliteConnection connection(StoreConnectionString(connectionString));
    if (!policy) {
        const SqlParameters parameters{{"@Ref", hubCode}};
        ExecuteStatement(connection, "DELETE FROM HubDownloadPolicyOverrides WHERE ProjectRef=@Ref;", &parameters);
        return;
    }
    const auto value = static_cast<std::int32_t>(*policy);
    // Get() applies the same range, so what is stored here reads back as the same policy: 3 stays
    // 3, while -1 or 7 is written as 0.
    const SqlParameters parameters{{"@Ref", hubCode}, {"@Policy", value >= 0 && value <= 4 ? value : 0}};
    // The upsert needs a unique constraint on ProjectRef. As a single statement it replaces the
    // old policy without an explicit transaction.
    ExecuteStatement(connection,
                     "INSERT INTO HubDownloadPolicyOverrides (ProjectRef,Policy) VALUES (@Ref,@Policy) "
                     "ON CONFLICT(ProjectRef) DO UPDATE SET Policy=excluded.Policy;",
                     &parameters);
}

// Opening the database is inside the try as well, so any standard exception ends in the log and
// the caller is not told that the mode was not saved.
void LastModeStore::Save(const std::string& mode, const std::optional<std::string>& connectionString) {
    try {
        const SqlParameters parameters{{"@Key", Key}, {"@Value", mode}};
        DatabaseHelper::ExecuteOn(StoreConnectionString(connectionString),
                                  "INSERT INTO KeyValueStore (Key, Value) VALUES (@Key, @Value) "
                                  "ON CONFLICT(Key) DO UPDATE SET Value = excluded.Value;",
                                  &parameters);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[LastModeStore] Failed to persist last UI mode.", e);
    }
}

std::optional<std::string> LastModeStore::Load(const std::optional<std::string>& connectionString) {
    try {
        const SqlParameters parameters{{"@Key", Key}};
        SqliteConnection connection(StoreConnectionString(connectionString));
        return QueryText(connection, "SELECT Value FROM KeyValueStore WHERE Key = @Key;", &parameters);
    } catch (const std::exception& e) {
        // The caller gets the same empty result as for a mode never saved; only the log tells the
        // two apart.
        LogException(spdlog::level::err, "[LastModeStore] Failed to read last UI mode.", e);
        return std::nullopt;
    }
}

// A missing table is not handled here: the exception reaches the caller, and Load() is what turns
// it into an empty record.
AccountRecord AccountRecordStore::Read(SqliteConnection& connection) {
    const SqlParameters parameters{{"@Key", Key}};
    const auto text = QueryText(connection, "SELECT Value FROM KeyValueStore WHERE Key = @Key;", &parameters);
    if (!text) {
        return AccountRecord{};
    }
    auto record = GuiJsonContext::Default().Deserialize<AccountRecord>(*text);
    return record ? std::move(*record) : AccountRecord{};
}

AccountRecord AccountRecordStore::Load(const std::optional<std::string>& connectionString) {
    try {
        SqliteConnection connection(StoreConnectionString(connectionString));
        return Read(connection);
    } catch (const SqliteException& e) {
        if (IsMissingTable(e)) {
            return AccountRecord{};
        }
        throw;
    }
}

void RecentContactsStore::AddContact(const std::string& email, const std::optional<std::string>& connectionString,
                                     const std::shared_ptr<Clock>& clock) {
    if (IsBlank(email)) {
        return;
    }
    try {
        const std::int64_t now = clock ? clock->UtcNow().UtcTicks() : UtcNowTicks();
        // GetRecentContacts() sorts on this formatted time, so its newest-first order holds only
        // while the format sorts in time order.
        const SqlParameters parameters{{"@Email", NormalizeEmail(email)}, {"@Time", FormatRoundTrip(now)}};
        // A known address keeps its single row and only its time changes, which relies on Email
        // being unique.
        DatabaseHelper::ExecuteOn(StoreConnectionString(connectionString),
                                  "INSERT INTO RecentContacts (Email, LastContactedAt) VALUES (@Email, @Time) "
                                  "ON CONFLICT(Email) DO UPDATE SET LastContactedAt = excluded.LastContactedAt;",
                                  &parameters);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[RecentContacts] Failed to save contact", e);
    }
}

// The limit goes to SQLite as given: zero yields no rows and a negative value means no upper
// bound.
std::vector<std::string> RecentContactsStore::GetRecentContacts(int limit,
                                                               const std::optional<std::string>& connectionString) {
    try {
        const SqlParameters parameters{{"@Limit", limit}};
        return DatabaseHelper::QueryListOn<std::string>(
            StoreConnectionString(connectionString),
            "SELECT Email FROM RecentContacts ORDER BY LastContactedAt DESC LIMIT @Limit;", FirstColumn, &parameters);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[RecentContacts] Failed to load contacts", e);
        return {};
    }
}

// Removing an address that is not stored deletes nothing and is not an error.
void RecentContactsStore::RemoveContact(const std::string& email, const std::optional<std::string>& connectionString) {
    if (IsBlank(email)) {
        return;
    }
    try {
        const SqlParameters parameters{{"@Email", NormalizeEmail(email)}};
        DatabaseHelper::ExecuteOn(StoreConnectionString(connectionString),
                                  "DELETE FROM RecentContacts WHERE Email = @Email;", &parameters);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[RecentContacts] Failed to remove contact", e);
    }
}

}  // namespace brevantix
