// The server monitor's snapshot, the pending owner work and the creator's commands in both roles.
#include <gtest/gtest.h>

#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/app/services/hub/hub_runtime_manager_fixture.hpp"

namespace brevantix::hub_test::hub_runtime_manager_monitor_test {
namespace {

// Prepares transfer rows directly in the database that the manager reads, then checks what the
// manager makes of them. The stored rows give the pending work and the scripted runtime gives the
// live work; the snapshot joins the two. Rows meant for the start-up refresh have to be written
// before the primary starts.
class HubRuntimeMonitorTest : public HubRuntimeManagerTest {
protected:
    // Returns the row as read back from the store, so its update time is the stored one. Tests
    // rely on that when they compare it or send it with a command.
    HubTransferSessionRecord OwnerRow(const HubProject& project, HubTransferLifecycle state,
                                      std::optional<DateTimeOffset> lease = std::nullopt) {
        auto row = HubTransferSessionRecord::Create();
        row.TransferId = Guid::NewGuid();
        row.Side = HubTransferSide::Owner;
        row.ProjectRef = project.ProjectId.ToString();
        row.MemberRef = m_member.MemberId.ToString();
        row.State = state;
        row.TotalBytes = 100;
        row.BytesTransferred = 40;
        row.Payload.Summary = "Big";
        row.Payload.DestinationDisplay = "/Big";
        if (state == HubTransferLifecycle::Failed) {
            row.ErrorCode = "source_changed";
            row.ErrorDetail = "The files changed.";
        }
        if (lease) {
            // The runner is a name that belongs to no instance of the test, so the row looks as if
            // somebody else were working on it until the lease ends.
            row.RunnerInstanceId = "other-runner";
            row.RunnerLeaseUntilUtc = lease;
        }
        Run(m_store.UpsertAsync(row));
        return *Run(m_store.GetAsync(row.TransferId, HubTransferSide::Owner));
    }
    std::optional<HubTransferSessionRecord> Stored(const Guid& transferId) {
        return Run(m_store.GetAsync(transferId, HubTransferSide::Owner));
    }
    static std::vector<Guid> Ids(const HubServerMonitoringSnapshot::List<HubServerTransferInfo>& rows) {
        std::vector<Guid> ids;
        // Keeps the order of the rows, so a caller that does not care about the order has to sort.
        for (const auto& row : *rows) ids.push_back(row.TransferId);
        return ids;
    }
    // Builds a row as a runtime reports it, without touching the store. Giving it the id of a
    // stored row makes that transfer live.
    static HubServerTransferInfo Live(const HubProject& project, const Guid& transferId) {
        HubServerTransferInfo info;
        info.ProjectId = project.ProjectId;
        info.TransferId = transferId;
        info.State = HubTransferItemState::Transferring;
        return info;
    }

    HubTransferStore m_store{m_db.ConnectionString()};
    HubProject m_project = Create("Alpha");
    // Uses the project created on the line above; members are initialised in the order of
    // declaration, so the two must not be swapped.
    HubMember m_member = AddMember(m_project.ProjectId, "member@example.com", At(0), Guid::NewGuid());
};

// Five stored rows, each in a different situation, go through the same refresh: abandoned, leased,
// failed, completed, and failed but live again.
TEST_F(HubRuntimeMonitorTest, StartUpRefreshMakesAbandonedRowsResumableAndClosesFinishedOnes) {
    const auto now = DateTimeOffset{UtcNowTicks(), 0};
    const auto abandoned = OwnerRow(m_project, HubTransferLifecycle::Transferring);
    // The lease ends 600 seconds after the present time, far longer than the test takes, so it is
    // still held during the refresh.
    const auto leased =
        OwnerRow(m_project, HubTransferLifecycle::Transferring, DateTimeOffset{now.Ticks + 600 * kTicksPerSecond, 0});
    const auto failed = OwnerRow(m_project, HubTransferLifecycle::Failed);
    auto completed = OwnerRow(m_project, HubTransferLifecycle::Completed);
    auto entry = HubActivityEntry::Create("done/" + completed.TransferId.ToString(), m_project.ProjectId, "Completed");
    entry.TransferId = completed.TransferId;
    // The completed row carries its own history entry. The refresh has to write that entry and
    // delete the row.
    completed.Payload.CompletionActivity = entry;
    Run(m_store.UpsertAsync(completed));
    completed = *Stored(completed.TransferId);
    // Stored as failed although the runtime will report it as transferring, to show that the live
    // state wins.
    const auto live = OwnerRow(m_project, HubTransferLifecycle::Failed);

    auto& primary = MakeInstance();
    Await(primary.Manager->SetAccountAsync("owner@example.test", false));
    EXPECT_EQ(Await(primary.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Primary);
    ASSERT_TRUE(WaitForLines(kNowPrimary, 1));
    const auto runtime = m_factory.For(m_project.ProjectId).at(0);
    // The runtime exists only after the start, so its live row and the browsing member are set now
    // and a second refresh is run by hand to take them in.
    runtime->SetActive({Live(m_project, live.TransferId)});
    runtime->BrowsingMembers.insert(m_member.MemberId.ToString());
    Await(primary.Manager->RefreshServerPendingSafelyAsync(false));

    EXPECT_EQ(Stored(abandoned.TransferId)->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_EQ(Stored(leased.TransferId)->State, HubTransferLifecycle::Transferring);
    // An unchanged update time shows that the leased row was not written at all, not merely
    // written back with the same state.
    EXPECT_EQ(Stored(leased.TransferId)->UpdatedAtUtc, leased.UpdatedAtUtc);
    EXPECT_EQ(Stored(failed.TransferId)->State, HubTransferLifecycle::Failed);
    EXPECT_EQ(Stored(failed.TransferId)->ErrorCode, "source_changed");
    EXPECT_FALSE(Stored(completed.TransferId));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey = '" + *entry.EventKey + "';"), "1");

    const auto first = primary.Manager->GetServerSnapshot();
    const auto second = primary.Manager->GetServerSnapshot();
    // Asking for a snapshot raises the sequence by one, even when nothing has changed in between.
    EXPECT_EQ(second.Sequence, first.Sequence + 1);
    EXPECT_EQ(second.Epoch, primary.Manager->MonitoringEpoch());
    // Store order: newest update first; the live one only among the active rows.
    auto pending = Ids(second.Pending);
    std::sort(pending.begin(), pending.end());
    std::vector<Guid> expected{abandoned.TransferId, failed.TransferId};
    std::sort(expected.begin(), expected.end());
    // Neither the leased nor the live row may appear here: the first belongs to another runner,
    // the second is listed as active.
    EXPECT_EQ(pending, expected);
    EXPECT_EQ(Ids(second.Active), std::vector<Guid>{live.TransferId});
    for (const auto& row : *second.Pending) {
        // The failed row is shown as ready to resume as well, although the store still says
        // Failed.
        EXPECT_EQ(row.State, HubTransferItemState::ReadyToResume);
        EXPECT_EQ(row.ClientName, "member@example.com");
        // True because the member's id was added to the runtime's browsing members; the row itself
        // does not hold this.
        EXPECT_TRUE(row.ClientConnected);
        EXPECT_EQ(row.ProjectName, "Alpha");
        EXPECT_EQ(row.VirtualPath, "/Big");
    }
    EXPECT_FALSE(second.HistoryError);

    // A second refresh closes nothing twice.
    Await(primary.Manager->RefreshServerPendingSafelyAsync(true));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey = '" + *entry.EventKey + "';"), "1");
}

TEST_F(HubRuntimeMonitorTest, AnUnreadableProjectTableShowsTheHistoryErrorWithTheLiveWork) {
    auto& primary = StartPrimary();
    const auto runtime = m_factory.For(m_project.ProjectId).at(0);
    const auto transfer = Guid::NewGuid();
    runtime->SetActive({Live(m_project, transfer)});
    // Renaming the table makes the project query fail, while the live rows come from the runtime
    // and not from the database.
    m_db.Exec("ALTER TABLE HubProjects RENAME TO HubProjectsGone;");
    Await(primary.Manager->RefreshServerPendingSafelyAsync(false));
    const auto snapshot = primary.Manager->GetServerSnapshot();
    EXPECT_EQ(snapshot.HistoryError, "Could not load server transfer history. Your transfers continue running.");
    EXPECT_EQ(Ids(snapshot.Active), std::vector<Guid>{transfer});
    EXPECT_TRUE(m_log.Contains(spdlog::level::debug, "[HubActivity] Could not refresh pending server work."));
    m_db.Exec("ALTER TABLE HubProjectsGone RENAME TO HubProjects;");
    // The next refresh that succeeds clears the error; no restart is needed.
    Await(primary.Manager->RefreshServerPendingSafelyAsync(false));
    EXPECT_FALSE(primary.Manager->GetServerSnapshot().HistoryError);
}

TEST_F(HubRuntimeMonitorTest, PendingRemovalWithoutARuntimeChecksTheRowItRemoves) {
    // An inactive project gets no runtime, so the manager has to handle the removal itself from
    // the stored row.
    Run(m_projects.SetStatusAsync(m_project.ProjectId, HubProjectStatus::Inactive, m_project.Revision));
    const auto row = OwnerRow(m_project, HubTransferLifecycle::ReadyToResume);
    auto& primary = StartPrimary();
    HubServerCommand command;
    command.Epoch = primary.Manager->MonitoringEpoch();
    command.ProjectId = m_project.ProjectId;
    command.TransferId = row.TransferId;
    command.Kind = HubServerCommandKind::RemovePending;
    // Each case changes a fresh copy of the command in one respect, or in as few as it takes to
    // reach the intended refusal.
    struct Case {
        const char* Name;
        std::function<void(HubServerCommand&)> Change;
        std::string Error;
    };
    const Case cases[] = {
        {"one tick older",
         [&](HubServerCommand& c) {
             // The comparison is exact: a difference of a single tick is enough to refuse the
             // command.
             c.ExpectedUpdatedAtUtc = DateTimeOffset{row.UpdatedAtUtc.Ticks - 1, row.UpdatedAtUtc.OffsetMinutes};
         },
         "This pending transfer changed. Refresh and try again."},
        {"no time", [&](HubServerCommand& c) { c.ExpectedUpdatedAtUtc.reset(); },
         "This pending transfer changed. Refresh and try again."},
        {"another project",
         [&](HubServerCommand& c) {
             // The time is set correctly here, so the wrong project alone must cause the refusal.
             c.ProjectId = Guid::NewGuid();
             c.ExpectedUpdatedAtUtc = row.UpdatedAtUtc;
         },
         "This pending transfer changed. Refresh and try again."},
        {"former epoch",
         [&](HubServerCommand& c) {
             // Again with the right time. The message differs from the cases above, which shows
             // that the epoch was the reason.
             c.Epoch = Guid::NewGuid();
             c.ExpectedUpdatedAtUtc = row.UpdatedAtUtc;
         },
         "Hub ownership changed. Refresh and try again."},
        {"a pause without runtime", [&](HubServerCommand& c) { c.Kind = HubServerCommandKind::Pause; },
         "This project is no longer hosting this transfer."},
        {"a webhook retry without key", [&](HubServerCommand& c) { c.Kind = HubServerCommandKind::RetryPostWebhook; },
         "The saved webhook or its project is unavailable."},
        {"a webhook retry of another project",
         [&](HubServerCommand& c) {
             // The key is present, so this differs from the case before it and tests the project.
             c.Kind = HubServerCommandKind::RetryPostWebhook;
             c.ActivityEventKey = "transfer/post-1";
             c.ProjectId = Guid::NewGuid();
         },
         "The saved webhook or its project is unavailable."},
        {"a webhook retry of nothing saved",
         [&](HubServerCommand& c) {
             // Project and key are both acceptable, so the command gets as far as looking for the
             // saved request and finds none.
             c.Kind = HubServerCommandKind::RetryPostWebhook;
             c.ActivityEventKey = "transfer/post-1";
         },
         "This webhook is already being retried or its saved request is no longer available."},
    };
    for (const auto& c : cases) {
        auto changed = command;
        c.Change(changed);
        const auto result = Await(primary.Manager->ExecuteServerCommandAsync(changed));
        EXPECT_FALSE(result.Succeeded) << c.Name;
        EXPECT_EQ(result.Error, c.Error) << c.Name;
        // A refused command must leave the row in place; otherwise the cases after it would test a
        // missing row.
        EXPECT_TRUE(Stored(row.TransferId)) << c.Name;
    }
    // With the stored time, unchanged since OwnerRow read it, the same command goes through.
    command.ExpectedUpdatedAtUtc = row.UpdatedAtUtc;
    EXPECT_TRUE(Await(primary.Manager->ExecuteServerCommandAsync(command)).Succeeded);
    EXPECT_FALSE(Stored(row.TransferId));
    // The removal leaves exactly one history entry, and its key starts with "removed/".
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE 'removed/%';"), "1");
    // Removed once: a second try finds nothing.
    EXPECT_EQ(Await(primary.Manager->ExecuteServerCommandAsync(command)).Error,
              "This pending transfer changed. Refresh and try again.");
}

TEST_F(HubRuntimeMonitorTest, CommandsFromFollowersReachTheRuntimeAndAFormerEpochIsRefused) {
    auto& first = StartPrimary();
    // Kept from the first primary, so that it can be sent later, when another instance has taken
    // over with an epoch of its own.
    const auto formerEpoch = first.Manager->MonitoringEpoch();
    auto& second = StartFollower();
    // Set while the second instance still follows, so the account is in place when it takes over.
    Await(second.Manager->SetAccountAsync("owner@example.test", false));
    // Counted before the first primary stops; the wait then asks for one line more, which the
    // second instance writes when its start-up work is done.
    const auto lines = m_log.LinesStartingWith(kNowPrimary).size();
    Await(first.Manager->StopAsync());
    ASSERT_TRUE(WaitForLines(kNowPrimary, lines + 1));
    auto& follower = StartFollower();
    // The third instance follows the second. Waiting for the new epoch in its snapshots makes sure
    // that it is connected to the current primary before commands are sent through it.
    ASSERT_TRUE(follower.Snapshots.WaitForAny([&](const HubRuntimeSnapshot& s) {
        return s.ServerMonitoring && s.ServerMonitoring->Epoch == second.Manager->MonitoringEpoch();
    }));
    // Both primaries built a runtime for this project; the last one belongs to the present
    // primary.
    const auto runtime = m_factory.For(m_project.ProjectId).back();

    HubServerCommand command;
    command.ProjectId = m_project.ProjectId;
    command.TransferId = Guid::NewGuid();
    // All else in the command is valid, so the epoch alone leads to the refusal.
    command.Epoch = formerEpoch;
    command.Kind = HubServerCommandKind::Pause;
    EXPECT_EQ(Await(follower.Manager->ExecuteServerCommandAsync(command)).Error,
              "Hub ownership changed. Refresh and try again.");
    command.Epoch = second.Manager->MonitoringEpoch();
    EXPECT_TRUE(Await(follower.Manager->ExecuteServerCommandAsync(command)).Succeeded);
    // Sent at the primary itself this time, without passing through a follower; both ways must end
    // at the same runtime.
    command.Kind = HubServerCommandKind::Defer;
    EXPECT_TRUE(Await(second.Manager->ExecuteServerCommandAsync(command)).Succeeded);

    HubDiagnosticsCommand diagnostics;
    diagnostics.Epoch = second.Manager->MonitoringEpoch();
    diagnostics.ProjectId = m_project.ProjectId;
    diagnostics.SessionId = "s1";
    EXPECT_TRUE(Await(follower.Manager->ExecuteDiagnosticsAsync(diagnostics)).Succeeded);
    // A session id made of blanks is refused like a missing one, even though the epoch is right.
    diagnostics.SessionId = " ";
    EXPECT_EQ(Await(follower.Manager->ExecuteDiagnosticsAsync(diagnostics)).Error,
              "Invalid connection diagnostics command.");
    diagnostics.SessionId = "s2";
    diagnostics.Epoch = formerEpoch;
    EXPECT_EQ(Await(follower.Manager->ExecuteDiagnosticsAsync(diagnostics)).Error,
              "Hub ownership changed. Reopen connection details.");
    diagnostics.Epoch = second.Manager->MonitoringEpoch();
    // The epoch is current again, so this reaches the search for a runtime, which finds none for
    // the new project id.
    diagnostics.ProjectId = Guid::NewGuid();
    EXPECT_EQ(Await(second.Manager->ExecuteDiagnosticsAsync(diagnostics)).Error,
              "This project is no longer hosting this connection.");
    // The list holds the three accepted calls in order, which proves that none of the refused ones
    // got to the runtime.
    EXPECT_EQ(runtime->RecordedCalls(), (std::vector<std::string>{"command Pause", "command Defer", "diagnostics s1"}));
}

TEST_F(HubRuntimeMonitorTest, AnOversizedSnapshotReachesFollowersTrimmed) {
    auto& primary = StartPrimary();
    const auto runtime = m_factory.For(m_project.ProjectId).at(0);
    auto live = Live(m_project, Guid::NewGuid());
    // The paths alone come to 6000 × 20 = 120,000 characters; ids and field names have to bring
    // the rest.
    std::vector<HubTransferNodeRef> nodes(6000);
    for (auto& node : nodes) {
        node.NodeId = Guid::NewGuid();
        node.RelativePath = std::string(20, 'n');
    }
    live.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(std::move(nodes));
    runtime->SetActive({live});
    // Makes sure that the snapshot really is above the size at which trimming is expected. Without
    // this check the test could go on with one that needs no trimming.
    ASSERT_GT(CoreJsonContext::Default().Serialize(primary.Manager->GetSnapshot()).size(), 262'144u);

    auto& follower = StartFollower();
    const auto mirrored = follower.Manager->MirroredSnapshot();
    ASSERT_TRUE(mirrored && mirrored->ServerMonitoring);
    ASSERT_EQ(mirrored->ServerMonitoring->Active->size(), 1u);
    // The transfer itself is kept and its node list is empty, not null, so it can still be read.
    EXPECT_TRUE(mirrored->ServerMonitoring->Active->at(0).Nodes->empty());
    EXPECT_EQ(
        m_log.LinesStartingWith("[HubRuntime] The snapshot sent to other windows leaves out transfer nodes").size(),
        1u);
    // The primary's own snapshot stays whole.
    EXPECT_EQ(primary.Manager->GetServerSnapshot().Active->at(0).Nodes->size(), 6000u);
}

// Calls the envelope builder directly with two size limits, without an election, a broker or a
// runtime.
TEST(HubRuntimeSnapshotEnvelope, LeavesOutNodesFirstThenTheOldestPendingRows) {
    HubServerMonitoringSnapshot monitoring;
    std::vector<HubServerTransferInfo> pending;
    for (int i = 0; i < 40; ++i) {
        HubServerTransferInfo row;
        row.TransferId = Guid::NewGuid();
        // Row i is updated i seconds after the epoch, so row 0 is the oldest and row 39 the
        // newest.
        row.UpdatedAtUtc = DateTimeOffset{kUnixEpochTicks + i * kTicksPerSecond, 0};
        // Forty summaries of 200 characters make 8,000, more than the smaller limit of 6,000. The
        // rows have no nodes to leave out, so some of them must go.
        row.Summary = std::string(200, 's');
        pending.push_back(row);
    }
    monitoring.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>(pending);
    const auto snapshot = HubRuntimeSnapshot::Create(monitoring, Guid::NewGuid(),
                                                     std::make_shared<const std::vector<HubProjectRuntimeInfo>>());
    // The large limit leaves room for everything, which gives the untrimmed comparison.
    const auto whole = HubRuntimeManager::BuildSnapshotEnvelope(snapshot, snapshot.InstanceId, 1'000'000);
    std::string omitted;
    const auto trimmed = HubRuntimeManager::BuildSnapshotEnvelope(snapshot, snapshot.InstanceId, 6'000, &omitted);
    EXPECT_EQ(HubIpcBroker::ParseSnapshot(whole)->ServerMonitoring->Pending->size(), 40u);
    // With n rows kept, none may be older than pending[40 - n]: if 15 are left, the oldest allowed
    // is row 25.
    const auto kept = HubIpcBroker::ParseSnapshot(trimmed)->ServerMonitoring->Pending;
    ASSERT_FALSE(kept->empty());
    ASSERT_LT(kept->size(), 40u);
    // The limit applies to the whole serialised envelope and not just to the rows in it.
    EXPECT_LE(CoreJsonContext::Default().Serialize(trimmed).size(), 6'000u);
    // The newest are kept.
    for (const auto& row : *kept)
        EXPECT_GE(row.UpdatedAtUtc.UtcTicks(), pending[40 - kept->size()].UpdatedAtUtc.UtcTicks());
    // The text that comes back tells the caller what was left out.
    EXPECT_NE(omitted.find("oldest pending transfers"), std::string::npos);
}

}  // namespace
}  // namespace brevantix::hub_test::hub_runtime_manager_monitor_test
