#include "app/utils/workspace_port_preferences_store.hpp"

#include <fmt/format.h>

#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

// Reads the stored document, applies the record's default and writes it back (scope 0) only when it changed.
AppConfig ApplyStoredDefault(SqliteConnection& connection, const std::optional<AccountRecord>& record) {
    AppConfig config = DataStore::Read(connection);
    if (WorkspacePortPreferencesStore::ApplyDefault(config, record)) {
        DataStore::Write(connection, config, DataStore::ScopeAll);
    }
    return config;
}

}  // namespace

WorkspacePortScope WorkspacePortScope::From(const std::optional<AccountRecord>& record) {
    WorkspacePortScope scope;
    if (!record) {
        return scope;
    }
    if (record->CachedEmail && !IsBlank(*record->CachedEmail)) {
        scope.Account = ToLowerInvariant(TrimWhiteSpace(*record->CachedEmail));
    }
    if (record->Workspace && record->Workspace->Id && *record->Workspace->Id > 0) {
        scope.WorkspaceId = record->Workspace->Id;
    }
    return scope;
}

std::string WorkspacePortScope::ToString() const {
    return fmt::format("WorkspacePortScope {{ Account = {}, WorkspaceId = {} }}", Account.value_or(""),
                       WorkspaceId ? std::to_string(*WorkspaceId) : std::string());
}

WorkspacePortPreferencesStore::WorkspacePortPreferencesStore(std::string connectionString)
    : m_connectionString(std::move(connectionString)) {}

bool WorkspacePortPreferencesStore::TryGetDefault(const AccountRecord& record, UdpPortPool& pool) {
    pool = UdpPortPool::Empty();
    if (!WorkspacePortScope::From(record).WorkspaceId) {
        return true;
    }
    const auto& settings = record.Workspace->Settings;
    if (!settings || !settings->ForwardedPortRanges) {
        return false;
    }
    const JsonValue& ranges = *settings->ForwardedPortRanges;
    if (ranges.is_null()) {
        return true;
    }
    std::string error;
    return ranges.is_string() && UdpPortPool::TryParse(ranges.get_ref<const std::string&>(), pool, error);
}

bool WorkspacePortPreferencesStore::ApplyDefault(AppConfig& config, const std::optional<AccountRecord>& record) {
    if (config.ResolvedPortPreferenceSource() != PortPreferenceSource::WorkspaceDefault) {
        return false;
    }
    const WorkspacePortScope scope = WorkspacePortScope::From(record);
    const bool sameWorkspace = config.ListenerPortWorkspaceId == scope.WorkspaceId;
    UdpPortPool pool;
    if (!TryGetDefault(record.value_or(AccountRecord{}), pool)) {
        if (sameWorkspace) {
            return false;
        }
        pool = UdpPortPool::Empty();
    }
    const bool unchanged = sameWorkspace &&
                           config.ListenerPortPreferenceSource == PortPreferenceSource::WorkspaceDefault &&
                           config.ListenerPortRanges == pool.ToString() && config.UseFixedPort == !pool.IsEmpty();
    SetDefault(config, pool, scope.WorkspaceId);
    return !unchanged;
}

void WorkspacePortPreferencesStore::SetDefault(AppConfig& config, const UdpPortPool& pool,
                                               std::optional<std::int32_t> workspaceId) {
    config.PortV4 = pool.IsEmpty() ? AppConfig::FactoryPort : pool.Ports().front();
    config.ListenerPortRanges = pool.ToString();
    config.UseFixedPort = !pool.IsEmpty();
    config.ListenerPortPreferenceSource = PortPreferenceSource::WorkspaceDefault;
    config.ListenerPortWorkspaceId = workspaceId;
}

AccountRecord WorkspacePortPreferencesStore::LoadAccountRecord() const {
    return AccountRecordStore::Load(m_connectionString);
}

AppConfig WorkspacePortPreferencesStore::Synchronize() const {
    SqliteConnection connection(m_connectionString);
    ImmediateTransaction transaction(connection);
    AppConfig config = ApplyStoredDefault(connection, AccountRecordStore::Read(connection));
    transaction.Commit();
    return config;
}

void WorkspacePortPreferencesStore::SaveAccountRecord(const AccountRecord& record) const {
    const SqlParameters parameters{{"@Key", AccountRecordStore::Key},
                                   {"@Value", GuiJsonContext::Default().Serialize(record)}};
    SqliteConnection connection(m_connectionString);
    ImmediateTransaction transaction(connection);
    ExecuteStatement(connection,
                     "INSERT INTO KeyValueStore (Key, Value) VALUES (@Key, @Value) "
                     "ON CONFLICT(Key) DO UPDATE SET Value = excluded.Value;",
                     &parameters);
    ApplyStoredDefault(connection, record);
    transaction.Commit();
}

void WorkspacePortPreferencesStore::ClearAccountRecord() const {
    const SqlParameters parameters{{"@Key", AccountRecordStore::Key}};
    SqliteConnection connection(m_connectionString);
    ImmediateTransaction transaction(connection);
    ExecuteStatement(connection, "DELETE FROM KeyValueStore WHERE Key = @Key;", &parameters);
    ApplyStoredDefault(connection, std::nullopt);
    transaction.Commit();
}

AppConfig WorkspacePortPreferencesStore::SaveSettings(AppConfig config, PortSettingsWrite write,
                                                      const WorkspacePortScope& expectedScope) const {
    SqliteConnection connection(m_connectionString);
    ImmediateTransaction transaction(connection);
    switch (write) {
        case PortSettingsWrite::WorkspaceDefault: {
            const AccountRecord record = AccountRecordStore::Read(connection);
            UdpPortPool pool;
            if (WorkspacePortScope::From(record) != expectedScope || !expectedScope.WorkspaceId ||
                !TryGetDefault(record, pool)) {
                throw InvalidOperationException(
                    "The workspace changed or its port default is unavailable. Reset to workspace default again.");
            }
            SetDefault(config, pool, expectedScope.WorkspaceId);
            break;
        }
        case PortSettingsWrite::LocalOverride:
            config.ListenerPortPreferenceSource = PortPreferenceSource::LocalOverride;
            config.ListenerPortWorkspaceId = std::nullopt;
            break;
        case PortSettingsWrite::Preserve:
            break;
    }
    DataStore::Write(connection, config,
                     write == PortSettingsWrite::Preserve ? DataStore::ScopeKeepPorts : DataStore::ScopeAll);
    AppConfig stored = DataStore::Read(connection);
    transaction.Commit();
    return stored;
}

}  // namespace brevantix
