#pragma once
// The small stores beside the settings document: recent save folders, each joined hub's download folder and
// receive-policy override, the window's last main mode, the cached account record and the recent invitation
// recipients. Static classes without state: every operation opens its own connection (the application database
// unless a connection string is given) and closes it before returning, so any thread may call at any time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/account_records.hpp"
#include "engine/batch/receive_storage_policy.hpp"

namespace brevantix {

class Clock;
class SqliteConnection;

// Most recently used save folders (table SaveFolderHistory), at most MaxEntries, newest first.
class SaveFolderHistoryStore {
public:
    static constexpr int MaxEntries = 10;

    // Puts the path first (moving it there when present) and drops all but the newest MaxEntries, in one
    // transaction. Database errors reach the caller.
    static void AddMru(const std::string& path, const std::optional<std::string>& connectionString = {});
    // Newest first; equal recency in path order.
    static std::vector<std::string> LoadAll(const std::optional<std::string>& connectionString = {});
};

// The download folder last chosen for a joined hub (table HubDownloadFolders, deleted with the hub's JoinedHubs
// row). Hub codes compare exactly.
class HubDownloadFolderStore {
public:
    // None for a blank code or when nothing is remembered.
    static std::optional<std::string> Get(const std::string& hubCode,
                                          const std::optional<std::string>& connectionString = {});
    // Does nothing for a blank code or path. A code without a JoinedHubs row fails on the foreign key.
    static void Set(const std::string& hubCode, const std::string& path,
                    const std::optional<std::string>& connectionString = {});
};

// A joined hub's own receive policy (table HubDownloadPolicyOverrides), overriding HubClientReceivePolicy.
class HubDownloadPolicyStore {
public:
    // None for a blank code, no row, a value that is no integer, or a database without the table; an integer
    // outside 0..4 reads as Rename. Other database errors reach the caller.
    static std::optional<ReceiveStoragePolicy> Get(const std::string& hubCode,
                                                   const std::optional<std::string>& connectionString = {});
    // Stores the policy (Legacy, or anything outside 0..4, as Rename); none removes the override.
    static void Set(const std::string& hubCode, std::optional<ReceiveStoragePolicy> policy,
                    const std::optional<std::string>& connectionString = {});
};

// The window's last main mode ("Hub" or "Lobby") in the KeyValueStore row "LastUiMode". Failures are logged.
class LastModeStore {
public:
    static constexpr const char* Key = "LastUiMode";

    static void Save(const std::string& mode, const std::optional<std::string>& connectionString = {});
    // None when nothing is stored or the read failed.
    static std::optional<std::string> Load(const std::optional<std::string>& connectionString = {});
};

// The cached account record in the KeyValueStore row "AccountRecord" (written by WorkspacePortPreferencesStore).
class AccountRecordStore {
public:
    static constexpr const char* Key = "AccountRecord";

    // The stored record; an empty record when none is stored, the stored document is null or the database has
    // no KeyValueStore table. Other failures reach the caller.
    static AccountRecord Load(const std::optional<std::string>& connectionString = {});
    // The same on an open connection, inside the caller's transaction.
    static AccountRecord Read(SqliteConnection& connection);
};

// Recent recipients of e-mail invitations (table RecentContacts), keyed by the trimmed, lower-cased address.
// Failures are logged and swallowed.
class RecentContactsStore {
public:
    // Does nothing for a blank address. Stamps the current UTC time (of `clock`, the system's by default).
    static void AddContact(const std::string& email, const std::optional<std::string>& connectionString = {},
                           const std::shared_ptr<Clock>& clock = nullptr);
    // Most recent first; empty when the read failed.
    static std::vector<std::string> GetRecentContacts(int limit,
                                                      const std::optional<std::string>& connectionString = {});
    static void RemoveContact(const std::string& email, const std::optional<std::string>& connectionString = {});
};

}  // namespace brevantix
