// The owner's project runtime hosting a project on the stand-in's hub service: a listed member joins, connects
// through the ladder and pages through a linked folder of 600 files while being told of changes; a stranger is
// refused; removing the member closes its session. Candidates are loopback only.
#include <thread>

#include "app/utils/data_store.hpp"
#include "engine/net/connection_diagnostics.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "tests/net/coturn_server.hpp"

namespace brevantix::e2e::hub_runtime_test {
namespace {

TEST_F(HubRuntimeEndToEnd, AMemberBrowsesTheLinkedFolderAndIsToldOfChanges) {
    JoinAsMember();
    // Attachment: the catalog's first invalidation, then the removal notice.
    ASSERT_TRUE(m_inbox.WaitFor("HUB_FS_INVALIDATED:", 1));
    const auto first = ReadHubControlMessage<HubFileInvalidated>(m_inbox.WithPrefix("HUB_FS_INVALIDATED:")[0]);
    EXPECT_EQ(first->Revision, m_project.Revision);
    EXPECT_FALSE(first->ParentToken);
    ASSERT_TRUE(m_inbox.WaitFor("HUB_TRANSFER_STATE:", 1));
    const auto notice = ReadHubControlMessage<HubTransferState>(m_inbox.WithPrefix("HUB_TRANSFER_STATE:")[0]);
    EXPECT_EQ(notice->TransferId, m_removed);
    EXPECT_EQ(notice->State, HubTransferLifecycle::CancelledByOwner);
    EXPECT_EQ(notice->ErrorCode, "removed_by_owner");

    // A root listing re-sends the notice before its answer; a listing of the folder does not.
    const auto root = List(std::nullopt);
    EXPECT_EQ(m_inbox.WithPrefix("HUB_TRANSFER_STATE:").size(), 2u);
    ASSERT_EQ(root.Entries->size(), 1u);
    EXPECT_EQ((*root.Entries)[0].Name, "Big");
    const auto names = ListAll(*(*root.Entries)[0].NodeToken);
    EXPECT_EQ(names.size(), 600u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 600u);
    EXPECT_EQ(m_inbox.WithPrefix("HUB_TRANSFER_STATE:").size(), 2u);

    // Invalid JSON and an oversized request get no reply: the next request's answer is the only one that comes.
    const size_t answers = m_inbox.WithPrefix("HUB_FS_LIST_RESPONSE:").size();
    auto peer = m_memberTransport->Peer();
    Run(peer->SendHubControlMessageAsync("HUB_FS_LIST_REQUEST:{not json").WaitAsync());
    HubFileListRequest padded;
    padded.RequestId = Guid::NewGuid();
    padded.ContinuationToken = std::string(HubProjectRuntime::kMaxControlMessageBytes, 'x');
    Run(peer->SendHubControlMessageAsync(FormatHubControlMessage(padded)).WaitAsync());
    List(std::nullopt);
    EXPECT_EQ(m_inbox.WithPrefix("HUB_FS_LIST_RESPONSE:").size(), answers + 1);
    EXPECT_TRUE(m_inbox.WithPrefix("HUB_FS_ERROR:").empty());

    // A new revision reaches every browsing member.
    Run(m_runtime->SendInvalidatedAsync(42));
    ASSERT_TRUE(m_inbox.WaitFor("HUB_FS_INVALIDATED:", 2));
    const auto pushed = ReadHubControlMessage<HubFileInvalidated>(m_inbox.WithPrefix("HUB_FS_INVALIDATED:").back());
    EXPECT_EQ(pushed->Revision, 42);
}

TEST_F(HubRuntimeEndToEnd, AStrangerIsRefusedAndARemovedMemberIsClosed) {
    auto stranger = Knock("stranger-tok");
    const auto refused = Run(stranger->JoinOutcomeTask().WaitAsync());
    EXPECT_FALSE(refused.Accepted);
    ASSERT_TRUE(refused.Rejection);
    EXPECT_EQ(refused.Rejection->ReasonCode, "email_not_allowed");
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->Sessions().empty(); }));

    JoinAsMember();
    auto session = OnlySession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(Run(m_members.DeleteAsync(m_projectId, "member@example.com")));
    Run(m_runtime->ReconcileMembersAsync());
    EXPECT_EQ(session->ClientState(), HubOwnerClientState::Closed);
    {
        std::lock_guard lock(session->SyncRoot());
        EXPECT_EQ(session->CloseReason, "member_removed");
    }
    EXPECT_EQ(m_runtime->ClientCount(), 0);
}

TEST_F(HubRuntimeEndToEnd, TheMemberLeavingClosesItsSession) {
    JoinAsMember();
    auto session = OnlySession();
    ASSERT_TRUE(session);
    Run(m_memberTransport->DisposeAsync());
    m_memberTransport.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->Sessions().empty(); }));
    std::lock_guard lock(session->SyncRoot());
    EXPECT_EQ(session->CloseReason, "connection_lost");
}

TEST_F(HubRuntimeEndToEnd, TheFirstInvalidationCarriesTheRevisionOfACatalogWhoseProjectIsGone) {
    auto member = Knock("member-tok");
    ASSERT_TRUE(Run(member->JoinOutcomeTask().WaitAsync()).Accepted);
    Run(m_projects.DeleteAsync(m_projectId));  // after the admission, before the catalog's first load
    auto ladder = testkit::MakeLoopbackLadder(m_dir / "leases-member");
    const auto result = Run(ladder->RunAsync(HubTransportRole::Client, member, "", {}, {}));
    ASSERT_TRUE(result.Connected) << result;
    m_memberTransport = result.Transport;
    m_memberTransport->Peer()->SetHubCapabilities(1);
    m_memberTransport->Peer()->OnHubControlMessage.Add([this](const std::string& message) { m_inbox.Add(message); });
    m_memberListening.set_value();

    ASSERT_TRUE(m_inbox.WaitFor("HUB_FS_INVALIDATED:", 1));
    const auto first = ReadHubControlMessage<HubFileInvalidated>(m_inbox.WithPrefix("HUB_FS_INVALIDATED:")[0]);
    auto session = OnlySession();
    ASSERT_TRUE(session);
    std::lock_guard lock(session->SyncRoot());
    ASSERT_TRUE(session->Catalog);
    EXPECT_EQ(first->Revision, session->Catalog->Revision());
    EXPECT_FALSE(first->ParentToken);
}

TEST_F(HubRuntimeEndToEnd, AFolderThatBecomesReadableIsInvalidated) {
    JoinAsMember();
    const auto root = List(std::nullopt);
    ASSERT_EQ(root.Entries->size(), 1u);
    const std::string big = *(*root.Entries)[0].NodeToken;
    const size_t before = m_inbox.WithPrefix("HUB_FS_INVALIDATED:").size();

    m_storage->Hold("big");
    EXPECT_ANY_THROW(List(big));  // still loading when the listing stops waiting
    ASSERT_TRUE(m_storage->WaitUntilHeld());
    m_storage->Release();
    ASSERT_TRUE(m_inbox.WaitFor("HUB_FS_INVALIDATED:", before + 1));
    const auto ready = ReadHubControlMessage<HubFileInvalidated>(m_inbox.WithPrefix("HUB_FS_INVALIDATED:").back());
    EXPECT_EQ(ready->ParentToken, big);
    EXPECT_EQ(ready->Revision, m_project.Revision);
    EXPECT_EQ(ListAll(big).size(), 600u);
}

TEST_F(HubRuntimeEndToEnd, DiagnosticsCommandsReachOnlyAnIdleBrowsingMember) {
    // Both ends probe the loopback STUN server: the owner's settings are read when the member is attached.
    auto& coturn = testing::CoturnServer::Shared();
    const std::string stun = "127.0.0.1:" + std::to_string(coturn.Port());
    const DiagnosticsProbeSettings probes{stun, coturn.HasIpv6() ? "[::1]:" + std::to_string(coturn.Port()) : stun};
    AppConfig settings = DataStore::Load(m_db.ConnectionString());
    settings.DiagnosticsNatServer = probes.NatServer;
    settings.DiagnosticsIpv6Server = probes.Ipv6Server;
    ASSERT_TRUE(DataStore::Save(settings, DataStore::ScopeAll, m_db.ConnectionString()));
    JoinAsMember();
    m_memberTransport->Peer()->SetProbeSettings(probes);
    auto session = OnlySession();
    ASSERT_TRUE(session);
    const auto connections = m_runtime->Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].SessionId, session->SessionId());
    EXPECT_EQ(connections[0].ClientName, "member@example.com");
    EXPECT_FALSE(connections[0].RelayUsed);

    const auto command = [&](Guid projectId, std::string sessionId, HubDiagnosticsAction action) {
        HubDiagnosticsCommand sent;
        sent.ProjectId = projectId;
        sent.SessionId = std::move(sessionId);
        sent.Action = action;
        return Run(m_runtime->ExecuteDiagnosticsAsync(sent, {}));
    };
    const auto gone = HubServerCommandResult::Failed("This client is no longer connected.");
    EXPECT_EQ(command(Guid::NewGuid(), session->SessionId(), HubDiagnosticsAction::Run), gone);
    EXPECT_EQ(command(m_projectId, "no-such-session", HubDiagnosticsAction::Cancel), gone);

    // A transfer in the slot keeps the diagnostics from running.
    const Guid transfer = Guid::NewGuid();
    ASSERT_TRUE(session->TryBeginTransfer(transfer, HubTransferDirection::Download, DateTimeOffset{}));
    EXPECT_EQ(command(m_projectId, session->SessionId(), HubDiagnosticsAction::Run),
              HubServerCommandResult::Failed("Pause the transfer or wait until this connection is idle."));
    EXPECT_EQ(command(m_projectId, session->SessionId(), HubDiagnosticsAction::Cancel),
              HubServerCommandResult::Success());

    // Idle again: a run starts on the member's connection, and a cancel stops it there.
    session->EndTransfer(transfer);
    const auto diagnostics = session->Peer()->Diagnostics();
    ASSERT_TRUE(diagnostics->Snapshot().CanRun);
    // Nor is an idle connection busy while another thread holds its session's lock for a moment.
    {
        std::promise<void> held;
        std::promise<void> release;
        std::thread holder([&] {
            std::lock_guard lock(session->SyncRoot());
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        EXPECT_TRUE(diagnostics->Snapshot().CanRun);
        release.set_value();
        holder.join();
    }
    EXPECT_EQ(command(m_projectId, session->SessionId(), HubDiagnosticsAction::Run),
              HubServerCommandResult::Success());
    EXPECT_NE(diagnostics->Snapshot().State, ConnectionDiagnosticsState::Idle);
    EXPECT_EQ(command(m_projectId, session->SessionId(), HubDiagnosticsAction::Cancel),
              HubServerCommandResult::Success());
    const auto cancelled = diagnostics->Snapshot();
    EXPECT_EQ(cancelled.State, ConnectionDiagnosticsState::Cancelled) << cancelled.Message.value_or("");
    EXPECT_EQ(cancelled.StopReason, ConnectionDiagnosticsStopReason::Cancelled);
}

}  // namespace
}  // namespace brevantix::e2e::hub_runtime_test
