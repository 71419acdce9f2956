#pragma once
// Keeps the listener-port members of the settings document in step with the signed-in workspace's default port
// pool for as long as the user has not chosen ports of their own, and stores or clears the account record in the
// same transaction as that adjustment. Every operation opens its own connection and runs in one immediate
// transaction, so reading the account record, adjusting the document and writing it cannot interleave with
// another instance doing the same (a competing instance waits under the busy timeout). Database errors roll the
// transaction back and reach the caller. Holds only its connection string: safe from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/account_records.hpp"
#include "app/utils/app_config.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

// Whose workspace a port default belongs to: the signed-in e-mail (trimmed, lower case; none when blank) and the
// workspace id (none unless the record has a workspace with an id above 0).
struct WorkspacePortScope {
    std::optional<std::string> Account;
    std::optional<std::int32_t> WorkspaceId;

    static WorkspacePortScope From(const std::optional<AccountRecord>& record);

    bool operator==(const WorkspacePortScope&) const = default;
    // "WorkspacePortScope { Account = a@b.c, WorkspaceId = 7 }", empty texts for missing values.
    std::string ToString() const;
};

// How a settings save treats the port members.
enum class PortSettingsWrite : std::int32_t { Preserve = 0, LocalOverride = 1, WorkspaceDefault = 2 };

class WorkspacePortPreferencesStore {
public:
    explicit WorkspacePortPreferencesStore(std::string connectionString);

    // Whether the record offers a workspace default, and its pool: without a workspace id the empty pool; a
    // forwarded_port_ranges of null the empty pool, of a valid pool text that pool; anything else (absent,
    // another kind, an invalid text) no default.
    static bool TryGetDefault(const AccountRecord& record, UdpPortPool& pool);

    // Applies the record's workspace default to a document that follows the workspace (in memory only); a local
    // choice is never touched. Without a default, a document of the same workspace keeps what it has and one of
    // another workspace falls back to the empty pool. Returns whether the document changed.
    static bool ApplyDefault(AppConfig& config, const std::optional<AccountRecord>& record);

    // Port members from a pool: PortV4 its lowest port (or the factory port), the canonical ranges text, fixed
    // ports exactly when it has ports, source WorkspaceDefault and the workspace id.
    static void SetDefault(AppConfig& config, const UdpPortPool& pool, std::optional<std::int32_t> workspaceId);

    // The stored account record (an empty record when none is stored).
    AccountRecord LoadAccountRecord() const;

    // Applies the stored record's default to the stored document (written with scope 0 only when it changed) and
    // returns the document.
    AppConfig Synchronize() const;

    // Stores the record (after sign-in and each refresh) and applies its default.
    void SaveAccountRecord(const AccountRecord& record) const;

    // Deletes the stored record (after sign-out) and applies the default of having no workspace.
    void ClearAccountRecord() const;

    // The settings page's save. WorkspaceDefault writes the default of `expectedScope`, which must still be the
    // stored record's scope, with a workspace id and an available default; otherwise InvalidOperationException and
    // nothing is written. LocalOverride marks the port members as the user's own. Preserve keeps the stored port
    // members (scope 1); the others replace the document (scope 0). Returns the stored document after the save.
    AppConfig SaveSettings(AppConfig config, PortSettingsWrite write, const WorkspacePortScope& expectedScope) const;

private:
    std::string m_connectionString;
};

}  // namespace brevantix
