#pragma once
// Which workspace names, logos and external badge to show next to a connected peer: the signed-in user's own
// workspace and the peer's, as the account record and the signaling service's peer information tell them.
#include <optional>
#include <string>

#include "app/utils/account_records.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

// Immutable; value equality covers the stored members.
struct PeerBranding {
    std::optional<std::string> LocalWorkspaceName;
    std::optional<std::string> RemoteWorkspaceName;
    bool HasLocalWorkspace = false;
    bool HasPeer = false;
    bool IsSameWorkspace = false;
    std::optional<std::string> LocalLogoUrl;
    std::optional<std::string> RemoteLogoUrl;

    bool operator==(const PeerBranding&) const = default;

    // Never fails. Blank texts (empty or white space only) count as absent; others are trimmed.
    static PeerBranding From(const std::optional<AccountRecord>& account, const std::optional<PeerInfo>& peer);

    // Blank names count as absent here too, for records built without From.
    bool ShowWorkspaceInfo() const { return HasLocalWorkspace && HasPeer; }
    bool ShowRemoteWorkspaceName() const;
    bool ShowExternalBadge() const { return HasLocalWorkspace && HasPeer && !IsSameWorkspace; }
    bool ShowLocalBranding() const;
    bool ShowRemoteBranding() const;
    bool ShowDivider() const { return ShowLocalBranding() && ShowRemoteBranding(); }
    bool HasBranding() const { return ShowLocalBranding() || ShowRemoteBranding(); }
    // The name, or "Workspace" when there is none.
    std::string LocalDisplayName() const { return LocalWorkspaceName.value_or("Workspace"); }
    std::string RemoteDisplayName() const { return RemoteWorkspaceName.value_or("Workspace"); }
};

}  // namespace brevantix
