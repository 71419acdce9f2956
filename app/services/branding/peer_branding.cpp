#include "app/services/branding/peer_branding.hpp"

#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// None for a blank text, else the text trimmed.
std::optional<std::string> Tidy(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = TrimWhiteSpace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

bool PeerBranding::ShowRemoteWorkspaceName() const { return !IsBlank(RemoteWorkspaceName) && !IsSameWorkspace; }

bool PeerBranding::ShowLocalBranding() const { return !IsBlank(LocalWorkspaceName); }

bool PeerBranding::ShowRemoteBranding() const { return !IsSameWorkspace && !IsBlank(RemoteWorkspaceName); }

PeerBranding PeerBranding::From(const std::optional<AccountRecord>& account, const std::optional<PeerInfo>& peer) {
    const std::optional<WorkspaceInfo> own = account ? account->Workspace : std::nullopt;
    // The service's view of the own workspace stands in when the record carries no id.
    std::optional<std::int32_t> ownId = own ? own->Id : std::nullopt;
    if (!ownId && peer) ownId = peer->local_workspace_id;
    const bool same =
        peer && (peer->same_workspace || (ownId && peer->remote_workspace_id && *peer->remote_workspace_id == *ownId));

    const auto remoteName = Tidy(peer ? peer->workspace_name : std::nullopt);
    const auto remoteLogo = Tidy(peer ? peer->logo_url : std::nullopt);
    const auto ownName = Tidy(own ? own->PublicName : std::nullopt);
    const auto ownLogo = Tidy(own ? own->LogoUrl : std::nullopt);

    PeerBranding branding;
    branding.LocalWorkspaceName = ownName ? ownName : (same ? remoteName : std::nullopt);
    branding.RemoteWorkspaceName = remoteName;
    branding.HasLocalWorkspace = own.has_value();
    branding.HasPeer = peer.has_value();
    branding.IsSameWorkspace = same;
    branding.LocalLogoUrl = ownLogo ? ownLogo : (same ? remoteLogo : std::nullopt);
    branding.RemoteLogoUrl = remoteLogo;
    return branding;
}

}  // namespace brevantix
