#pragma once
// DataStore: loads and saves the settings document (AppConfig) in the KeyValueStore row "AppConfig". Every call
// opens its own connection (the application database unless a connection string is given) and closes it before
// returning, so any thread may call at any time. Each statement is atomic; the last one wins for the members it
// writes. Save scopes let a writer store its copy without overwriting members that another part owns.
#include <optional>
#include <string>

#include "app/utils/app_config.hpp"

namespace brevantix {

class SqliteConnection;

class DataStore {
public:
    static constexpr const char* Key = "AppConfig";

    // Save scopes: which stored members a save keeps. In the keeping scopes the rest of the document is merged
    // into the stored one (RFC 7396), so a member that is null in the saved copy is removed from the store.
    static constexpr int ScopeAll = 0;          // the saved document replaces the stored one
    static constexpr int ScopeKeepPorts = 1;    // the five listener-port members stay as stored
    static constexpr int ScopeKeepRuntime = 2;  // those, the three receive policies and StartOnLogin stay

    // The stored document, or the factory settings when there is none or it cannot be read (logged).
    static AppConfig Load(const std::optional<std::string>& connectionString = {});

    // Writes the document with a save scope. Failures (a database error, a scope other than 0, 1 or 2) are
    // logged and leave the stored row as it was; the result says whether the write happened.
    static bool Save(const AppConfig& config, int scope, const std::optional<std::string>& connectionString = {});
    // Save(config, ScopeKeepRuntime).
    static bool SaveRuntimePreferences(const AppConfig& config,
                                       const std::optional<std::string>& connectionString = {});

    // Stores StartOnLogin alone; with no stored document, the factory settings with that choice. Database
    // errors reach the caller.
    static void SaveStartupPreference(bool enabled, const std::optional<std::string>& connectionString = {});

    // Load().GetListenerPortPool().
    static UdpPortPool LoadListenerPortPool(const std::optional<std::string>& connectionString = {});

    // The same reads and writes on an open connection, inside the caller's transaction; errors reach the caller.
    static AppConfig Read(SqliteConnection& connection);
    static void Write(SqliteConnection& connection, const AppConfig& config, int scope);
};

}  // namespace brevantix
