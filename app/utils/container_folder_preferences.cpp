/*
 * Rewrites stored container folders from the legacy root to the configured one, guarded by a
 * marker row so that the work happens once. The profile and path checks come before the database
 * is opened; the marker lookup, the updates and the marker insert then share one transaction, so
 * after a failure the next call tries again.
 */
#include "app/utils/container_folder_preferences.hpp"

#include "app/utils/app_database.hpp"
#include "app/utils/app_runtime.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {
namespace {

// Paths are compared with their trailing slashes removed; the new folder is stored as configured.
constexpr std::string_view kMigration = R"sql(
UPDATE KeyValueStore SET Value = json_set(Value, '$.ReceiverPath', @NewFolder)
 WHERE Key = 'AppConfig' AND json_valid(Value)
   AND rtrim(json_extract(Value, '$.ReceiverPath'), '/') = @LegacyRoot;
UPDATE HubDownloadFolders SET Path = @NewFolder WHERE rtrim(Path, '/') = @LegacyRoot;
INSERT INTO SaveFolderHistory (Path, SortOrder)
 SELECT @NewFolder, MAX(SortOrder) FROM SaveFolderHistory WHERE rtrim(Path, '/') = @LegacyRoot
 HAVING COUNT(*) > 0
 ON CONFLICT (Path) DO UPDATE SET SortOrder = max(SortOrder, excluded.SortOrder);
DELETE FROM SaveFolderHistory WHERE rtrim(Path, '/') = @LegacyRoot;
INSERT INTO KeyValueStore (Key, Value) VALUES (@MarkerKey, '1');
)sql";

std::string TrimTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

bool ContainerFolderPreferences::Migrate(const AppRuntime& runtime, const std::optional<std::string>& connectionString) {
    if (runtime.Profile() != WindowPresentationProfile::Container) return false;
    // Slashes are trimmed so that "/my-stuff/" also counts as the legacy root; otherwise the
    // script could add it to the history and then remove it with its own DELETE. No marker is
    // written here, so a later change of folder still migrates.
    if (TrimTrailingSlashes(runtime.DefaultFolder()) == LegacyRoot) return false;

    SqliteConnection connection(StoreConnectionString(connectionString));
    ImmediateTransaction transaction(connection);
    const SqlParameters marker{{"@Key", SqlValue(std::string(MarkerKey))}};
    if (QueryText(connection, "SELECT Value FROM KeyValueStore WHERE Key = @Key", &marker).has_value()) return false;

    const SqlParameters parameters{{"@NewFolder", SqlValue(runtime.DefaultFolder())},
                                   {"@LegacyRoot", SqlValue(std::string(LegacyRoot))},
                                   {"@MarkerKey", SqlValue(std::string(MarkerKey))}};
    // The statements run one by one in script order, because the history insert must see the
    // legacy rows before the DELETE. With legacy rows at SortOrder 3 and 7 the new folder gets 7,
    // or keeps its own if higher.
    std::string_view rest = kMigration;
    while (!rest.empty()) {
        std::string_view tail;
        SqliteStatement statement(connection, rest, &tail);
        rest = tail;
        // The line break after the last semicolon yields a statement with nothing to run.
        if (statement.Empty()) continue;
        statement.Bind(&parameters);
        while (statement.Step()) {
        }
    }
    transaction.Commit();
    return true;
}

}  // namespace brevantix
