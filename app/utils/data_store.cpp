/*
 * Keeps the settings as one JSON document in the 'AppConfig' row of KeyValueStore. Read and Write
 * work on an open connection and let errors through; Load and Save open their own, log failures
 * and return factory settings or false. A save scope picks the upsert, which decides whether
 * stored ports and runtime members survive. SaveStartupPreference bypasses the scopes and changes
 * a single member in place.
 */
#include "app/utils/data_store.hpp"

#include <spdlog/spdlog.h>

#include "app/utils/app_database.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

constexpr const char* kInsert = "INSERT INTO KeyValueStore (Key, Value) VALUES ('AppConfig', @Value) ";

// The upsert of each scope. The keeping scopes take their members out of the new document and merge the rest
// into the stored one.
const std::string& UpsertSql(int scope) {
    // The strings are static, so the returned reference stays valid after the call.
    static const std::string all = std::string(kInsert) + "ON CONFLICT(Key) DO UPDATE SET Value = excluded.Value;";
    // json_remove strips the port members from the new document, and json_patch then leaves the
    // stored ones alone: a stored PortV4 of 41000 survives a save carrying 39805. A null member in
    // a patch deletes the stored one. The protection applies on conflict only; the first save
    // inserts the document whole.
    static const std::string keepPorts =
        std::string(kInsert) +
        "ON CONFLICT(Key) DO UPDATE SET Value = json_patch(KeyValueStore.Value, json_remove(excluded.Value, "
        "'$.PortV4', '$.UseFixedPort', '$.ListenerPortRanges', '$.ListenerPortPreferenceSource', "
        "'$.ListenerPortWorkspaceId'));";
    static const std::string keepRuntime =
        std::string(kInsert) +
        "ON CONFLICT(Key) DO UPDATE SET Value = json_patch(KeyValueStore.Value, json_remove(excluded.Value, "
        "'$.PortV4', '$.UseFixedPort', '$.ListenerPortRanges', '$.ListenerPortPreferenceSource', "
        "'$.ListenerPortWorkspaceId', '$.QuickReceivePolicy', '$.HubClientReceivePolicy', "
        "'$.HubServerReceivePolicy', '$.StartOnLogin'));";
    switch (scope) {
        case DataStore::ScopeAll:
            return all;
        case DataStore::ScopeKeepPorts:
            return keepPorts;
        case DataStore::ScopeKeepRuntime:
            return keepRuntime;
        default:
            throw ArgumentOutOfRangeException(
                fmt::format("The save scope {} is not 0, 1 or 2. (Parameter 'scope')", scope));
    }
}

}  // namespace

AppConfig DataStore::Read(SqliteConnection& connection) {
    const auto text = QueryText(connection, "SELECT Value FROM KeyValueStore WHERE Key = 'AppConfig';");
    if (!text) {
        return AppConfig();
    }
    // A document that is JSON null gives no settings and is treated like a missing row.
    auto config = GuiJsonContext::Default().Deserialize<AppConfig>(*text);
    return config ? std::move(*config) : AppConfig();
}

void DataStore::Write(SqliteConnection& connection, const AppConfig& config, int scope) {
    const std::string& sql = UpsertSql(scope);
    const SqlParameters parameters{{"@Value", GuiJsonContext::Default().Serialize(config)}};
    ExecuteStatement(connection, sql, &parameters);
}

AppConfig DataStore::Load(const std::optional<std::string>& connectionString) {
    try {
        SqliteConnection connection(StoreConnectionString(connectionString));
        return Read(connection);
    } catch (const std::exception& e) {
        // Only the log tells this result from a database without settings.
        LogException(spdlog::level::err, "[DataStore] Failed to load AppConfig from SQLite", e);
        return AppConfig();
    }
}

bool DataStore::Save(const AppConfig& config, int scope, const std::optional<std::string>& connectionString) {
    try {
        UpsertSql(scope);  // refuses an unknown scope before the database is opened
        SqliteConnection connection(StoreConnectionString(connectionString));
        Write(connection, config, scope);
        return true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[DataStore] Failed to save AppConfig to SQLite", e);
        return false;
    }
}

bool DataStore::SaveRuntimePreferences(const AppConfig& config, const std::optional<std::string>& connectionString) {
    return Save(config, ScopeKeepRuntime, connectionString);
}

void DataStore::SaveStartupPreference(bool enabled, const std::optional<std::string>& connectionString) {
    // The insert needs a whole document, so a first call stores factory settings with StartOnLogin
    // set, while an existing row has just that member changed. Nothing is caught here, so failures
    // reach the caller, unlike in Save.
    AppConfig defaults;
    defaults.StartOnLogin = enabled;
    const SqlParameters parameters{{"@Defaults", GuiJsonContext::Default().Serialize(defaults)},
                                   {"@Enabled", enabled ? "true" : "false"}};
    SqliteConnection connection(StoreConnectionString(connectionString));
    ExecuteStatement(connection,
                     "INSERT INTO KeyValueStore (Key, Value) VALUES ('AppConfig', @Defaults)\n"
                     "ON CONFLICT(Key) DO UPDATE SET Value = json_set(KeyValueStore.Value, '$.StartOnLogin', "
                     "json(@Enabled));",
                     &parameters);
}

UdpPortPool DataStore::LoadListenerPortPool(const std::optional<std::string>& connectionString) {
    // After a failed load the factory settings apply, where UseFixedPort is false, so the pool is
    // empty.
    return Load(connectionString).GetListenerPortPool();
}

}  // namespace brevantix
