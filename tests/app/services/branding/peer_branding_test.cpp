#include "app/services/branding/peer_branding.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

std::optional<AccountRecord> Account(std::optional<std::int32_t> id, std::optional<std::string> publicName,
                                     std::optional<std::string> logo = std::nullopt) {
    WorkspaceInfo workspace;
    workspace.Id = id;
    workspace.PublicName = std::move(publicName);
    workspace.LogoUrl = std::move(logo);
    AccountRecord record;
    record.Workspace = workspace;
    return record;
}

std::optional<PeerInfo> Peer(std::optional<std::string> name, std::optional<std::int32_t> remoteId,
                             bool sameFlag = false, std::optional<std::int32_t> localId = std::nullopt,
                             std::optional<std::string> logo = std::nullopt) {
    PeerInfo peer;
    peer.workspace_name = std::move(name);
    peer.remote_workspace_id = remoteId;
    peer.same_workspace = sameFlag;
    peer.local_workspace_id = localId;
    peer.logo_url = std::move(logo);
    return peer;
}

TEST(PeerBranding, TruthTable) {
    struct Case {
        std::string Name;
        std::optional<AccountRecord> Account;
        std::optional<PeerInfo> Peer;
        // Expected: local name, remote name, same, info, badge, local, remote, divider, any.
        std::optional<std::string> LocalName;
        std::optional<std::string> RemoteName;
        bool Same, Info, Badge, Local, Remote, Divider, Any;
    };
    const std::optional<AccountRecord> noWorkspace = AccountRecord{};
    const std::vector<Case> cases = {
        {"signed out, no peer", std::nullopt, std::nullopt, std::nullopt, std::nullopt,  //
         false, false, false, false, false, false, false},
        {"own workspace, no peer", Account(7, "Studio"), std::nullopt, "Studio", std::nullopt,  //
         false, false, false, true, false, false, true},
        {"account without workspace, external peer", noWorkspace, Peer("Client Co", 9), std::nullopt, "Client Co",
         false, false, false, false, true, false, true},
        {"peer in another workspace", Account(7, "Studio"), Peer("Client Co", 9), "Studio", "Client Co",  //
         false, true, true, true, true, true, true},
        {"same by flag", Account(7, "Studio"), Peer("Studio", 9, true), "Studio", "Studio",  //
         true, true, false, true, false, false, true},
        {"same by ids", Account(7, "Studio"), Peer("Studio", 7), "Studio", "Studio",  //
         true, true, false, true, false, false, true},
        {"same, own name missing: the peer's stands in", Account(7, std::nullopt), Peer("Studio", 7), "Studio",
         "Studio", true, true, false, true, false, false, true},
        {"no own id: the service's local id decides", Account(std::nullopt, "Studio"), Peer("Studio", 5, false, 5),
         "Studio", "Studio", true, true, false, true, false, false, true},
        {"no own id, other local id", Account(std::nullopt, "Studio"), Peer("Client", 5, false, 6), "Studio",
         "Client", false, true, true, true, true, true, true},
        {"own id wins over the local id", Account(7, "Studio"), Peer("Client", 5, false, 5), "Studio", "Client",
         false, true, true, true, true, true, true},
        {"blank names are absent, padded ones trimmed", Account(7, " \t "), Peer("  Client Co \n", 9),
         std::nullopt, "Client Co", false, true, true, false, true, false, true},
        {"peer without a remote id", Account(7, "Studio"), Peer(std::nullopt, std::nullopt), "Studio", std::nullopt,
         false, true, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const PeerBranding b = PeerBranding::From(c.Account, c.Peer);
        EXPECT_EQ(b.LocalWorkspaceName, c.LocalName);
        EXPECT_EQ(b.RemoteWorkspaceName, c.RemoteName);
        EXPECT_EQ(b.IsSameWorkspace, c.Same);
        EXPECT_EQ(b.ShowWorkspaceInfo(), c.Info);
        EXPECT_EQ(b.ShowExternalBadge(), c.Badge);
        EXPECT_EQ(b.ShowLocalBranding(), c.Local);
        EXPECT_EQ(b.ShowRemoteBranding(), c.Remote);
        EXPECT_EQ(b.ShowRemoteWorkspaceName(), c.Remote);
        EXPECT_EQ(b.ShowDivider(), c.Divider);
        EXPECT_EQ(b.HasBranding(), c.Any);
        EXPECT_EQ(b.LocalDisplayName(), c.LocalName.value_or("Workspace"));
        EXPECT_EQ(b.RemoteDisplayName(), c.RemoteName.value_or("Workspace"));
        EXPECT_EQ(b, PeerBranding::From(c.Account, c.Peer));  // equal inputs, equal records
    }
}

TEST(PeerBranding, LogosFollowTheNamesRules) {
    auto same = PeerBranding::From(Account(7, std::nullopt, " "), Peer("Studio", 7, false, std::nullopt, " https://l/x.png "));
    EXPECT_EQ(same.LocalLogoUrl, "https://l/x.png");
    EXPECT_EQ(same.RemoteLogoUrl, "https://l/x.png");
    auto other = PeerBranding::From(Account(7, "Studio", "https://l/own.png"), Peer("Client", 9, false, std::nullopt,
                                                                                    "https://l/client.png"));
    EXPECT_EQ(other.LocalLogoUrl, "https://l/own.png");
    EXPECT_EQ(other.RemoteLogoUrl, "https://l/client.png");
    auto external = PeerBranding::From(Account(7, "Studio"), Peer("Client", 9, false, std::nullopt, "https://l/c.png"));
    EXPECT_EQ(external.LocalLogoUrl, std::nullopt);  // another workspace's logo never stands in
    EXPECT_NE(same, other);
}

TEST(PeerBranding, BlankStoredNamesCountAsAbsent) {
    PeerBranding built{" ", "\t", true, true, false, std::nullopt, std::nullopt};
    EXPECT_FALSE(built.ShowLocalBranding());
    EXPECT_FALSE(built.ShowRemoteBranding());
    EXPECT_FALSE(built.HasBranding());
}

}  // namespace
}  // namespace brevantix
