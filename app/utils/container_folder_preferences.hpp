#pragma once
// Moves the stored folders of the container presentation from the legacy root "/my-stuff" to the configured
// container folder, once per database: the received-files folder of the settings document, the hub download
// folders and the recent save folders. The key-value row 'ContainerFolderPreferencesVersion' marks the move.
#include <optional>
#include <string>

namespace brevantix {

class AppRuntime;

class ContainerFolderPreferences {
public:
    static constexpr const char* LegacyRoot = "/my-stuff";
    static constexpr const char* MarkerKey = "ContainerFolderPreferencesVersion";

    // True when it rewrote the stored folders (in one transaction, with the marker). False outside the container
    // presentation, when the container folder is the legacy root itself, or when the marker is there. Failures
    // propagate; nothing is written then.
    static bool Migrate(const AppRuntime& runtime, const std::optional<std::string>& connectionString = std::nullopt);
};

}  // namespace brevantix
