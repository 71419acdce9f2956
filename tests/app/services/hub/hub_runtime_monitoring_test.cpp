// Monitored owner transfers, the activity chain, gathering and member actions of a project runtime, over the real
// stores on a migrated temporary database, a manual clock and sessions without a peer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/services/hub/hosting/hub_host_session.hpp"
#include "app/services/hub/owner/hub_owner_webhooks.hpp"
#include "app/services/hub/owner/hub_pending_removal.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_rules.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/services/hub/hub_runtime_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing::hub_runtime_monitoring_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own started runtime and one session that has a member id. Tests call the
// runtime directly, then check two places: the in-memory transfer that Begin returned, and the
// stored rows, read back through separate store objects. Writes to Activity are queued, so a test
// must flush before it reads them; Entries does so itself.
class HubRuntimeMonitoringTest : public hub_test::HubRepositoryTest {
protected:
    // The runtime is started to completion before the monitoring handler is added, so
    // notifications raised by the start are not counted. Tests still compare against a count taken
    // beforehand, because beginning a transfer may notify too.
    HubRuntimeMonitoringTest() {
        m_project = Create("Design files");
        m_channel = std::make_shared<ScriptedChannel>(m_changes);
        HubProjectRuntime::Dependencies deps;
        deps.Executor = m_worker.Executor();
        deps.Members = ForMemberRepository(std::make_shared<const HubMemberRepository>(m_db.ConnectionString()));
        deps.Projects = std::make_shared<const HubProjectRepository>(m_db.ConnectionString());
        deps.Channel = m_channel;
        deps.Ladder = std::make_shared<ScriptedLadder>(m_changes);
        deps.Clock = m_clock;
        m_runtime = HubProjectRuntime::Create(m_project.ProjectId, deps);
        Run(m_runtime->StartAsync(m_project, {}));
        // The returned id is the only way the destructor can take this handler off again. The
        // handler captures the fixture, so it must not stay registered after the fixture is gone.
        m_monitoring = m_runtime->MonitoringChanged().Add([this] { ++m_notifications; });
        PeerInfo info;
        info.remote_email = "member@example.test";
        m_session = std::make_shared<HubHostSession>("session-1", info);
        // OwnerRow writes this id into MemberRef, which ties the rows a test saves to this
        // session's member.
        m_session->MemberId = Guid::NewGuid();
    }
    // The handler goes first because it writes to m_notifications, which is declared after
    // m_runtime and so is destroyed before it. The stop is then run to its end while the inherited
    // worker and database still exist.
    ~HubRuntimeMonitoringTest() override {
        m_runtime->MonitoringChanged().Remove(m_monitoring);
        Run(m_runtime->StopAsync());
    }

    // A gtest ASSERT needs a function returning void, so a refused begin is only an EXPECT here
    // and callers assert on the returned pointer. Tests that use several transfers end one before
    // beginning the next on the same session.
    std::shared_ptr<HubProjectRuntime::OwnerTransfer> Begin(Guid id,
                                                             HubTransferDirection direction = HubTransferDirection::Download) {
        EXPECT_TRUE(m_runtime->TryBeginMonitoredTransfer(m_session, id, direction));
        return m_runtime->FindOwnerTransfer(m_session, id);
    }
    // Waits for the activity writes queued so far. It also completes when a write failed; the
    // failure then shows in HistoryError.
    void Flush() { Run(m_runtime->FlushMonitoringAsync().WaitAsync()); }
    // The stored entries' documents of the project, oldest first.
    std::vector<HubActivityEntry> Entries() {
        // Without the flush, entries still waiting in the queue would be absent from the result
        // and the counts below would depend on timing.
        Flush();
        HubActivityStore store(m_db.ConnectionString());
        HubActivityQuery query;
        query.ProjectId = m_project.ProjectId;
        // A start at tick zero keeps the lower time bound from leaving out any entry of the
        // project.
        query.SinceUtc = DateTimeOffset{0, 0};
        auto entries = Run(store.QueryAsync(query, DateTimeOffset{UtcNowTicks(), 0}));
        // The store returns the newest entry first. Reversed, entries[0] is the first event of a
        // test and back() the latest.
        std::reverse(entries.begin(), entries.end());
        return entries;
    }
    // Builds the row in memory only; a test saves it through the runtime or straight through the
    // store. The owner side matters, since Row looks a record up by id and side together.
    HubTransferSessionRecord OwnerRow(Guid id, HubTransferLifecycle state) {
        auto row = HubTransferSessionRecord::Create();
        row.TransferId = id;
        row.Side = HubTransferSide::Owner;
        row.ProjectRef = m_project.ProjectId.ToString();
        row.MemberRef = m_session->MemberId.ToString();
        row.State = state;
        return row;
    }
    // Reads through a new store on the same database, so a test sees what was really saved and not
    // what the runtime holds in memory.
    std::optional<HubTransferSessionRecord> Row(Guid id) {
        return Run(HubTransferStore(m_db.ConnectionString()).GetAsync(id, HubTransferSide::Owner));
    }

    HubProject m_project;
    // Declared before the channel and the runtime, so it is destroyed after both of them.
    Changes m_changes;
    // Time moves only when a test calls Advance, which makes throttling and the upload wait exact
    // to the millisecond.
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<ScriptedChannel> m_channel;
    std::shared_ptr<HubProjectRuntime> m_runtime;
    std::shared_ptr<HubHostSession> m_session;
    // Atomic because the handler may run on a thread other than the one that reads the count.
    std::atomic<int> m_notifications{0};
    std::uint64_t m_monitoring = 0;
};

// With the first report at 0 ms, the one at 100 ms is stored silently and the one at 250 ms is
// announced. The final report follows with no time passed and is announced all the same, giving
// counts of 1, 1, 2 and 3.
TEST_F(HubRuntimeMonitoringTest, ProgressIsThrottledExceptForItsCompletionAndCleaned) {
    const auto transfer = Begin(Guid::NewGuid());
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->Snapshot().State, HubTransferItemState::Gathering);
    ProgressInfo report;
    report.BytesTransferred = 10;
    report.TotalBytes = 100;
    report.SpeedBytesPerSecond = 5;
    // Taken after Begin so that only notifications caused by progress reports are counted.
    const int before = m_notifications;
    m_runtime->UpdateOwnerProgress(m_session, transfer, report);
    m_clock->Advance(100ms);
    report.BytesTransferred = 20;
    m_runtime->UpdateOwnerProgress(m_session, transfer, report);
    EXPECT_EQ(m_notifications - before, 1);
    EXPECT_EQ(transfer->Info().BytesTransferred, 20);  // recorded even when not announced
    m_clock->Advance(150ms);
    m_runtime->UpdateOwnerProgress(m_session, transfer, report);
    EXPECT_EQ(m_notifications - before, 2);
    report.IsFinal = true;
    m_runtime->UpdateOwnerProgress(m_session, transfer, report);
    EXPECT_EQ(m_notifications - before, 3);

    // The three speeds need different guards: a test for below zero catches -4 but neither NaN,
    // which fails every ordering comparison, nor positive infinity. Negative byte counts are sent
    // along with each and must also come out as 0.
    for (const double speed : {std::numeric_limits<double>::quiet_NaN(), -4.0,
                               std::numeric_limits<double>::infinity()}) {
        ProgressInfo odd;
        odd.BytesTransferred = -5;
        odd.TotalBytes = -1;
        odd.SpeedBytesPerSecond = speed;
        m_runtime->UpdateOwnerProgress(m_session, transfer, odd);
        const auto info = transfer->Info();
        EXPECT_EQ(info.SpeedBytesPerSecond, 0);
        EXPECT_EQ(info.BytesTransferred, 0);
        EXPECT_EQ(info.TotalBytes, 0);
    }
}

// Four updates give two entries. The first wait is storage-1, its repeat is ignored, Available
// changes the state silently, and the wait for both sides is storage-2. The number advances with
// entries written and not with updates received, so the keys have no gap.
TEST_F(HubRuntimeMonitoringTest, StorageWaitsCountKeysAndAvailableWritesNothing) {
    const auto transfer = Begin(Guid::NewGuid());
    ASSERT_TRUE(transfer);
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::WaitingForLocal);
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::WaitingForLocal);  // unchanged
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::Available);
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::WaitingForBoth);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    // Keys have the form project/attempt/part. The middle piece is the attempt's id, not the
    // transfer's id.
    const std::string prefix = m_project.ProjectId.ToString() + "/" + transfer->Info().AttemptId.ToString() + "/";
    EXPECT_EQ(entries[0].EventKey, prefix + "storage-1");
    EXPECT_EQ(entries[0].Summary, "Waiting for storage to reconnect...");
    EXPECT_EQ(entries[0].Category, HubActivityCategory::Storage);
    EXPECT_EQ(entries[0].Severity, HubActivitySeverity::Warning);
    EXPECT_EQ(entries[1].EventKey, prefix + "storage-2");
    EXPECT_EQ(transfer->Info().StorageState, TransferStorageState::WaitingForBoth);

    // Ending without an outcome records one (interrupted); later updates of the ended transfer change nothing.
    m_runtime->EndMonitoredTransfer(m_session, transfer->Info().TransferId);
    // The test's shared pointer keeps the transfer object alive after the session has let go of
    // it, so a late update can still arrive. Two storage entries plus the outcome make three; a
    // fourth would mean the late update was recorded.
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::WaitingForPeer);
    const auto ended = Entries();
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[2].Summary, "Transfer interrupted; available to resume");
}

// The counter belongs to the transfer and not to one kind of event: pause gives pause-1, the
// repeated update nothing, resume pause-2, and the storage wait storage-3. A resume uses the word
// pause in its key as well, so only the number tells the two apart.
TEST_F(HubRuntimeMonitoringTest, PauseResumeAndAStorageWaitShareOneKeyCounter) {
    const auto transfer = Begin(Guid::NewGuid());
    ASSERT_TRUE(transfer);
    // A peer of its own, driven through its states: the runtime reads only its state and who paused.
    const auto peer = std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(), m_worker.Executor());
    // The peer's state machine permits a trigger only in certain states, so these must be fired in
    // this order before Pause can be accepted. Asserting each one stops the test at the step that
    // was refused.
    for (const auto trigger : {PeerTrigger::Connect, PeerTrigger::OfferSent, PeerTrigger::Accept}) {
        ASSERT_TRUE(peer->FireIfPermitted(trigger));
    }
    m_runtime->UpdateOwnerPeerState(m_session, transfer, *peer);
    EXPECT_EQ(transfer->Snapshot().State, HubTransferItemState::Transferring);
    // The initiator is set before the state is read, because the summary is built from both. The
    // runtime acts for the project's owner, so a local pause reads as paused by the creator.
    peer->SetCurrentPauseInitiator(PauseInitiator::Local);
    ASSERT_TRUE(peer->FireIfPermitted(PeerTrigger::Pause));
    m_runtime->UpdateOwnerPeerState(m_session, transfer, *peer);
    m_runtime->UpdateOwnerPeerState(m_session, transfer, *peer);  // still paused: nothing new
    EXPECT_EQ(transfer->Snapshot().State, HubTransferItemState::Paused);
    peer->SetCurrentPauseInitiator(PauseInitiator::None);
    ASSERT_TRUE(peer->FireIfPermitted(PeerTrigger::Resume));
    m_runtime->UpdateOwnerPeerState(m_session, transfer, *peer);
    m_runtime->UpdateOwnerStorage(m_session, transfer, TransferStorageState::WaitingForPeer);

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::string prefix = m_project.ProjectId.ToString() + "/" + transfer->Info().AttemptId.ToString() + "/";
    EXPECT_EQ(entries[0].EventKey, prefix + "pause-1");
    EXPECT_EQ(entries[0].Summary, "Transfer paused by creator");
    EXPECT_EQ(entries[0].Category, HubActivityCategory::Transfer);
    EXPECT_EQ(entries[1].EventKey, prefix + "pause-2");
    EXPECT_EQ(entries[1].Summary, "Transfer resumed");
    EXPECT_EQ(entries[2].EventKey, prefix + "storage-3");
    EXPECT_EQ(entries[2].Category, HubActivityCategory::Storage);
}

// An entry is identified by its event key. Writing the same key again replaces the stored row, so
// a connection whose diagnostics move from running to completed keeps a single line in the
// history.
TEST_F(HubRuntimeMonitoringTest, ARelayReportedTwiceLeavesOneRowHoldingTheLastReport) {
    ASSERT_TRUE(m_session->ClientMachine.TryFire(HubOwnerClientTrigger::Allow));
    ASSERT_TRUE(m_session->ClientMachine.TryFire(HubOwnerClientTrigger::Connected));
    m_runtime->RecordRelayConnection(m_session, {});  // no peer here: the entry without a report
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].EventKey, m_runtime->RelayActivityEventKey(*m_session));
    EXPECT_EQ(entries[0].Kind, HubActivityKind::RelayConnection);

    // The diagnostics' reports, as its handler queues them: the connection's entry again with the newer report.
    auto reported = entries[0];
    // The copy keeps the key of the stored entry, which is what makes it an update. Flushing
    // inside the loop makes each report a write of its own, so the replacement is tested in the
    // database and not merely in the queue.
    for (const auto state : {RelayDiagnosticsState::Running, RelayDiagnosticsState::Completed}) {
        reported.RelayDiagnostics = RelayDiagnosticsReport{state, std::nullopt};
        m_runtime->QueueActivity(reported);
        Flush();
    }
    entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].RelayDiagnostics);
    EXPECT_EQ(entries[0].RelayDiagnostics->State, RelayDiagnosticsState::Completed);
}

// One row of the outcome table. Status, Action and StopRequestedBy are the inputs; the other three
// are the expected entry. In the rows with a Defer, 1 yields the wording for the creator and 2 the
// wording for the client, while 0 goes with no request at all.
struct OutcomeCase {
    FileTransferStatus Status;
    std::optional<HubTransferActionKind> Action;
    int StopRequestedBy;
    std::string Summary;
    HubActivitySeverity Severity;
    HubActivityKind Kind;
};

TEST_F(HubRuntimeMonitoringTest, TheOutcomeTable) {
    using S = FileTransferStatus;
    using V = HubActivitySeverity;
    using K = HubActivityKind;
    // The requested action counts for more than the reported status: Cancelled with a Defer is
    // still a stop that can be resumed, while Cancelled with a Cancel is a removal. Deferred with
    // no action means nobody asked for the stop, so it is called an interruption.
    const OutcomeCase cases[] = {
        {S::Completed, std::nullopt, 0, "Download completed", V::Success, K::TransferCompleted},
        {S::Cancelled, HubTransferActionKind::Cancel, 2, "Transfer removed", V::Information, K::TransferStopped},
        {S::Deferred, HubTransferActionKind::Defer, 1, "Transfer stopped by creator; available to resume",
         V::Information, K::TransferStopped},
        {S::Cancelled, HubTransferActionKind::Defer, 2, "Transfer stopped by client; available to resume",
         V::Information, K::TransferStopped},
        {S::Deferred, std::nullopt, 0, "Transfer interrupted; available to resume", V::Information,
         K::TransferStopped},
        {S::RejectedUnwanted, std::nullopt, 0, TransferStatusMessages::RejectionTitle(S::RejectedUnwanted),
         V::Information, K::TransferBlocked},
        {S::RejectedWebhook, std::nullopt, 0, TransferStatusMessages::RejectionTitle(S::RejectedWebhook), V::Error,
         K::TransferBlocked},
        {S::Etc, std::nullopt, 0, "Transfer failed", V::Error, K::TransferFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Summary);
        const Guid id = Guid::NewGuid();
        const auto transfer = Begin(id);
        ASSERT_TRUE(transfer);
        {
            // These session fields are shared with the runtime's own work, so they are written
            // under the session's lock. They must be set before the outcome is finished, which
            // reads them to choose the wording.
            std::lock_guard lock(m_session->SyncRoot());
            m_session->RequestedTransferAction = c.Action;
            m_session->StopRequestedBy = c.StopRequestedBy;
        }
        ProgressInfo progress;
        // The numbers are chosen to show the formatting: 1234567 gets thousands separators, 2500
        // ms becomes 2.5 seconds, and 493826.8 rounds up to 493,827. The total differs from the
        // count so that the completed case can tell which of them was stored.
        progress.BytesTransferred = 1234567;
        progress.TotalBytes = 2000000;
        progress.Elapsed = std::chrono::milliseconds(2500);
        progress.AverageSpeedBytesPerSecond = 493826.8;
        m_runtime->UpdateOwnerProgress(m_session, transfer, progress);
        m_runtime->FinishOwnerOutcome(m_session, id, c.Status, std::nullopt);
        m_runtime->FinishOwnerOutcome(m_session, id, S::Etc, "later");  // recorded once
        // Ending frees the session for the next case. As an outcome is already recorded, it must
        // not add an interrupted entry, which would otherwise become the last one and fail the
        // checks below.
        m_runtime->EndMonitoredTransfer(m_session, id);
        const auto entries = Entries();
        ASSERT_FALSE(entries.empty());
        // Entries of earlier cases stay in the database, so only the newest belongs to this case.
        const auto& entry = entries.back();
        EXPECT_EQ(entry.TransferId, id);
        EXPECT_EQ(entry.Summary, c.Summary);
        EXPECT_EQ(entry.Severity, c.Severity);
        EXPECT_EQ(entry.Kind, c.Kind);
        EXPECT_TRUE(entry.EventKey->ends_with("/outcome"));
        // The statistics, in the one fixed locale.
        const std::string statistics = "1,234,567 bytes \u00b7 2.5 seconds \u00b7 493,827 bytes/s average";
        if (c.Status == S::Completed) {
            EXPECT_FALSE(entry.Detail);  // a completion without a detail has none
            // A completed transfer reports the total of 2,000,000 even though the last progress
            // report had reached only 1,234,567.
            EXPECT_EQ(entry.BytesTransferred, 2000000);  // the whole batch
        } else if (c.Status == S::Deferred || c.Status == S::Cancelled) {
            EXPECT_EQ(entry.Detail, statistics);
        } else {
            // Blocked and failed transfers put their own explanation first and the statistics on
            // the last line. Detail is tested for a value before it is read, so a missing one
            // fails the check instead of being dereferenced.
            EXPECT_TRUE(entry.Detail && entry.Detail->ends_with("\n" + statistics)) << entry.Detail.value_or("");
        }
    }
}

// Skipped items turn a completion from a success into a warning that names their number and keeps
// their paths. The notice's text also brings a detail with statistics, which a plain completion
// does not have.
TEST_F(HubRuntimeMonitoringTest, SkippedItemsAndTheEndOfAnotherTransfer) {
    const Guid id = Guid::NewGuid();
    const auto transfer = Begin(id);
    ASSERT_TRUE(transfer);
    ReceivePolicyNotice notice;
    notice.Kind = ReceivePolicyNoticeKind::Skipped;
    notice.Items = {"a", "b", "c"};
    notice.Paths = {"a", "b", "c"};
    notice.Detail = "3 items already existed.";
    auto row = OwnerRow(id, HubTransferLifecycle::Transferring);
    row.FileCount = 3;
    Run(m_runtime->UpsertOwnerRecordAsync(row));
    // The outcome takes the skipped count, paths and text from the last notice, so the notice must
    // be in place before FinishOwnerOutcome.
    transfer->LastNotice = notice;  // no other thread follows this transfer
    m_runtime->EndMonitoredTransfer(m_session, Guid::NewGuid());  // another id: nothing happens
    // Called without an id, the lookup returns whatever transfer the session holds, which proves
    // the foreign id did not release it.
    EXPECT_EQ(m_runtime->FindOwnerTransfer(m_session), transfer);
    EXPECT_EQ(m_runtime->ActiveTransfers().size(), 1u);
    m_runtime->FinishOwnerOutcome(m_session, id, FileTransferStatus::Completed, std::nullopt);
    m_runtime->EndMonitoredTransfer(m_session, id);
    EXPECT_FALSE(m_runtime->FindOwnerTransfer(m_session));
    EXPECT_TRUE(m_runtime->ActiveTransfers().empty());
    const auto entries = Entries();
    // One entry shows that ending after a recorded outcome adds nothing.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Summary, "Download completed with 3 skipped item(s)");
    EXPECT_EQ(entries[0].Severity, HubActivitySeverity::Warning);
    EXPECT_TRUE(entries[0].Detail && entries[0].Detail->starts_with("3 items already existed.\n"));
    ASSERT_TRUE(entries[0].SkippedPaths);
    EXPECT_EQ(entries[0].SkippedPaths->size(), 3u);
}

// Closing a completed transfer saves its activity entry and deletes its row. If that fails, the
// row must survive with the entry inside it, or the completion would be lost from the history.
TEST_F(HubRuntimeMonitoringTest, AFailedCloseKeepsTheRowWithItsCompletionEntry) {
    const Guid id = Guid::NewGuid();
    const auto transfer = Begin(id);
    ASSERT_TRUE(transfer);
    Run(m_runtime->UpsertOwnerRecordAsync(OwnerRow(id, HubTransferLifecycle::Transferring)));
    m_runtime->FinishOwnerOutcome(m_session, id, FileTransferStatus::Completed, std::nullopt);
    // The hook is static and so applies to every store in the process. It is cleared straight
    // after the one call that should fail; left in place, it would break later deletes, including
    // the one at the end of this test.
    HubActivityStore::AtStepForTest = [](std::string_view step) {
        if (step == "session-deleted") throw IOException("disk I/O error", 10);
    };
    // The exception does not come out of this call. The failure shows only in HistoryError and in
    // the row that stays behind.
    Run(m_runtime->DeleteOwnerRecordAsync(id, HubTransferSide::Owner));
    HubActivityStore::AtStepForTest = nullptr;
    const auto kept = Row(id);
    ASSERT_TRUE(kept);
    // The row was saved as Transferring, so Completed here shows that the close updated it before
    // the delete failed.
    EXPECT_EQ(kept->State, HubTransferLifecycle::Completed);
    ASSERT_TRUE(kept->Payload.CompletionActivity);
    EXPECT_EQ(kept->Payload.CompletionActivity->Summary, "Download completed");
    EXPECT_EQ(m_runtime->HistoryError(), "Could not save Activity. Completed transfers are kept for recovery.");

    // A transfer whose outcome was never recorded: the row simply goes.
    const Guid other = Guid::NewGuid();
    // The first transfer is still held by the session, so it is ended before another can begin.
    m_runtime->EndMonitoredTransfer(m_session, id);
    Begin(other);
    Run(m_runtime->UpsertOwnerRecordAsync(OwnerRow(other, HubTransferLifecycle::Transferring)));
    Run(m_runtime->DeleteOwnerRecordAsync(other, HubTransferSide::Owner));
    EXPECT_FALSE(Row(other));
}

// Failed entries stay in memory and are tried again with the next one queued. Of two waiting
// entries with the same key the later wins, so three queued entries end as two rows, and the older
// event still comes before the newer.
TEST_F(HubRuntimeMonitoringTest, TheChainKeepsFailedEntriesAndWritesTheLaterOfOneKey) {
    const auto transfer = Begin(Guid::NewGuid());
    ASSERT_TRUE(transfer);
    // Renaming the table makes every insert fail without changing the runtime or losing the table,
    // and renaming it back repairs the store.
    m_db.Exec("ALTER TABLE HubActivity RENAME TO HubActivityAway;");
    auto first = m_runtime->BuildActivity(*transfer, "pause-1", HubActivityCategory::Transfer,
                                          HubActivitySeverity::Information, "first", std::nullopt, std::nullopt);
    // The copy carries the same event key, which makes it a newer version of the first entry and
    // not a second event.
    auto later = first;
    later.Summary = "later";
    m_runtime->QueueActivity(first);
    m_runtime->QueueActivity(later);
    Flush();
    EXPECT_EQ(m_runtime->HistoryError(), "Could not save Activity. Your transfers continue running.");
    m_db.Exec("ALTER TABLE HubActivityAway RENAME TO HubActivity;");
    m_runtime->QueueActivity(m_runtime->BuildActivity(*transfer, "pause-2", HubActivityCategory::Transfer,
                                                      HubActivitySeverity::Information, "next", std::nullopt,
                                                      std::nullopt));
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Summary, "later");
    EXPECT_EQ(entries[1].Summary, "next");
    // The error describes the present state, so the first successful write clears it.
    EXPECT_FALSE(m_runtime->HistoryError());
}

// The first half of the key part gives the phase and the second half the kind. For example,
// pre-partial is a partial approval before the transfer. Both delivery and execution count as a
// failed delivery.
TEST_F(HubRuntimeMonitoringTest, WebhookKeyPartsGiveKindAndPhase) {
    const Guid id = Guid::NewGuid();
    m_runtime->RecordOwnerWebhook(m_session, id, "post-accepted", HubActivitySeverity::Warning, "none", {}, {}, {});
    EXPECT_TRUE(Entries().empty());  // not monitored: nothing is written
    Begin(id, HubTransferDirection::Upload);
    const std::tuple<std::string, HubActivityKind, HubActivityWebhookPhase> cases[] = {
        {"post-accepted", HubActivityKind::WebhookAccepted, HubActivityWebhookPhase::PostTransfer},
        {"pre-partial", HubActivityKind::WebhookPartiallyApproved, HubActivityWebhookPhase::PreTransfer},
        {"pre-rejected", HubActivityKind::WebhookRejected, HubActivityWebhookPhase::PreTransfer},
        {"post-delivery", HubActivityKind::WebhookDeliveryFailed, HubActivityWebhookPhase::PostTransfer},
        {"pre-execution", HubActivityKind::WebhookDeliveryFailed, HubActivityWebhookPhase::PreTransfer},
    };
    for (const auto& [key, kind, phase] : cases) {
        // The key serves as the summary too, since only the key part is meant to decide kind and
        // phase.
        m_runtime->RecordOwnerWebhook(m_session, id, key, HubActivitySeverity::Warning, key, "detail", "**md**", {});
    }
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto& [key, kind, phase] : cases) {
        SCOPED_TRACE(key);
        // Searched by the end of the key, because what comes before it holds the attempt's id. The
        // slash makes the whole last part match and not just its tail.
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.EventKey->ends_with("/" + key); });
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(HubActivityPolicy::GetKind(*entry), kind);
        EXPECT_EQ(HubActivityPolicy::GetWebhookPhase(*entry), phase);
        EXPECT_EQ(entry->Category, HubActivityCategory::Webhook);
        EXPECT_EQ(entry->Markdown, "**md**");
    }
    // A note ends the outcome's summary and makes it a warning.
    m_runtime->RecordOwnerWebhook(m_session, id, "post-rejected", HubActivitySeverity::Warning,
                                  "Upload completed \u2014 review needed", {}, {}, "review needed");
    // No detail is passed here: the note was left on the transfer by the webhook record just
    // before. It is appended to the usual summary, and it lowers what would be a success to a
    // warning.
    m_runtime->FinishOwnerOutcome(m_session, id, FileTransferStatus::Completed, std::nullopt);
    const auto all = Entries();
    const auto outcome = *std::find_if(all.begin(), all.end(), [](const auto& e) { return e.EventKey->ends_with("/outcome"); });
    EXPECT_EQ(outcome.Summary, "Upload completed \u2014 review needed");
    EXPECT_EQ(outcome.Severity, HubActivitySeverity::Warning);
}

TEST_F(HubRuntimeMonitoringTest, AFailedPostWebhookIsKeptForRetry) {
    const Guid id = Guid::NewGuid();
    // The request was answered with 200 yet carries an error message, so the receiver got the call
    // and refused the content. That is a rejection to be looked at, not a failed delivery.
    WebhookNotificationResult rejected;
    rejected.WasAttempted = true;
    rejected.StatusCode = 200;
    rejected.ErrorMessage = "The files were not what we expected.";
    // The observer is made before the transfer is monitored and still works once it is, so it
    // looks the transfer up on each call instead of keeping the result from its construction.
    HubProjectRuntime::HubOwnerWebhookObserver observer(m_runtime, m_session, id);
    EXPECT_THROW(Run(observer.RetainPostFailureAsync("https://hooks.example.test/h", {}, rejected)),
                 InvalidOperationException);  // not monitored
    Begin(id, HubTransferDirection::Upload);
    observer.PreCheckBegan();
    EXPECT_EQ(m_runtime->FindOwnerTransfer(m_session)->Snapshot().State, HubTransferItemState::PreChecking);
    // One call does two things: it writes the activity entry and saves a retry. The result's error
    // message becomes the entry's detail, while the markdown is a text the test did not supply.
    Run(observer.RetainPostFailureAsync("https://hooks.example.test/h", {}, rejected));
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Summary, "Upload completed \u2014 review needed");
    EXPECT_EQ(entries[0].Severity, HubActivitySeverity::Warning);
    EXPECT_EQ(entries[0].Markdown, "## Review needed\n\nWe received your files, but something was wrong with them.");
    EXPECT_EQ(entries[0].Detail, "The files were not what we expected.");
    EXPECT_EQ(HubActivityPolicy::GetWebhookPhase(entries[0]), HubActivityWebhookPhase::PostTransfer);
    // A count of 1 also shows that the earlier call, which threw, left no retry behind.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubPostWebhookRetries;"), "1");
}

// A cancel message has to match the gathering transfer in both id and direction. Anything else,
// including text that cannot be parsed, is ignored without an exception and leaves the gather
// running.
TEST_F(HubRuntimeMonitoringTest, GatheringAndItsCancellation) {
    const Guid id = Guid::NewGuid();
    ASSERT_TRUE(Begin(id));
    auto gather = m_runtime->BeginGather(m_session, id, {});
    EXPECT_FALSE(gather.Token().IsCancellationRequested());
    // This has the right id, but the transfer is a download, so the direction alone must be enough
    // to reject it.
    HubGatherCancel upload{id, HubTransferDirection::Upload};
    HubGatherCancel unknown{Guid::NewGuid(), HubTransferDirection::Download};
    m_runtime->HandleGatherCancel(m_session, FormatHubControlMessage(upload));
    m_runtime->HandleGatherCancel(m_session, FormatHubControlMessage(unknown));
    m_runtime->HandleGatherCancel(m_session, "HUB_GATHER_CANCEL:{not json");
    EXPECT_FALSE(gather.Token().IsCancellationRequested());
    m_runtime->HandleGatherCancel(m_session, FormatHubControlMessage(HubGatherCancel{id, HubTransferDirection::Download}));
    EXPECT_TRUE(gather.Token().IsCancellationRequested());
    // Ending takes the gather's id and its cancellation off the session, so a later cancel cannot
    // reach work that is over.
    m_runtime->EndGather(m_session, id, gather);
    {
        std::lock_guard lock(m_session->SyncRoot());
        EXPECT_FALSE(m_session->GatherTransferId);
        EXPECT_FALSE(m_session->TransferCancellation);
        // A Defer that came before the gather began.
        m_session->RequestedTransferAction = HubTransferActionKind::Defer;
    }
    // The request found no gather to cancel when it was made. BeginGather therefore checks for it
    // and hands back a token that is already cancelled; without that check the files would be
    // gathered despite the stop.
    auto deferred = m_runtime->BeginGather(m_session, id, {});
    EXPECT_TRUE(deferred.Token().IsCancellationRequested());
    m_runtime->EndGather(m_session, id, deferred);
}

// The two sides may know one upload by different ids, so a cancel whose id is unknown falls back
// to the batch id. The saved row and its staging folder go, while the destination folder, which
// holds the user's own files, stays.
TEST_F(HubRuntimeMonitoringTest, AMemberCancelKnownByBatchRemovesTheSavedUploadAndItsStaging) {
    testkit::TempDir dir;
    const fs::path destination = dir.Path() / "dest";
    const fs::path staging = destination / ".bx_part_batch-1";
    // The inner folder makes the staging folder non-empty, so a delete that is not recursive would
    // fail.
    fs::create_directories(staging / "inner");
    auto row = OwnerRow(Guid::NewGuid(), HubTransferLifecycle::ReadyToResume);
    row.Direction = HubTransferDirection::Upload;
    row.BatchId = "batch-1";
    row.Payload.DestinationPath = destination.string();
    row.Payload.StagingPath = staging.string();
    // Saved straight through the store with no monitored transfer begun, so the runtime has to
    // find the row in the database.
    Run(HubTransferStore(m_db.ConnectionString()).UpsertAsync(row));

    HubTransferAction action;
    action.TransferId = Guid::NewGuid();  // the member's own id: unknown here
    action.Action = HubTransferActionKind::Cancel;
    action.BatchId = "batch-1";
    action.Direction = HubTransferDirection::Upload;
    Run(m_runtime->HandleTransferActionAsync(m_session, FormatHubControlMessage(action), {}));
    EXPECT_FALSE(Row(row.TransferId));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(destination));
}

// A folder is deleted only if its name starts with the staging prefix, it lies in the save folder,
// and it is a real folder and not a link. Each refused case breaks just one of these conditions;
// the bare prefix with nothing after it is still accepted.
TEST_F(HubRuntimeMonitoringTest, OnlyASafeStagingFolderIsDeleted) {
    testkit::TempDir dir;
    const fs::path save = dir.Path() / "save";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    fs::create_directories(save / ".bx_part_" / "x");
    fs::create_directories(save / ".bx_part_abc");
    fs::create_directories(save / "staging");
    fs::create_directories(elsewhere / ".bx_part_out");
    fs::create_directories(dir.Path() / "target");
    testkit::WriteFile(dir.Path() / "target" / "keep.txt", "keep");
    // The link has an acceptable name and place, but deleting through it would reach files outside
    // the save folder.
    fs::create_directory_symlink(dir.Path() / "target", save / ".bx_part_x");
    const std::tuple<fs::path, bool> cases[] = {
        {save / ".bx_part_", true},
        {save / ".bx_part_abc", true},
        {save / "staging", false},
        {save / ".bx_part_x", false},
        {elsewhere / ".bx_part_out", false},
    };
    for (const auto& [path, deleted] : cases) {
        SCOPED_TRACE(path.string());
        HubProjectRuntime::DeleteStagingFolder(path.string(), save.string());
        // symlink_status looks at the link itself. A plain exists would follow it and report on
        // the target folder instead.
        EXPECT_EQ(!fs::exists(fs::symlink_status(path)), deleted);
    }
    EXPECT_TRUE(fs::exists(dir.Path() / "target" / "keep.txt"));
    HubProjectRuntime::DeleteStagingFolder(std::nullopt, save.string());  // blank: nothing, no throw
}

// Equal text is not enough: the last case compares a string with itself and is refused because it
// does not decode. A missing lease matches nothing, and two separately created leases differ.
TEST_F(HubRuntimeMonitoringTest, TheAuthorizationLeaseComparesBytes) {
    const std::string lease = HubAuthorizationLease::Create();
    EXPECT_TRUE(HubProjectRuntime::IsAuthorizationLeaseValid(lease, lease));
    EXPECT_FALSE(HubProjectRuntime::IsAuthorizationLeaseValid(lease, HubAuthorizationLease::Create()));
    EXPECT_FALSE(HubProjectRuntime::IsAuthorizationLeaseValid(std::nullopt, lease));
    EXPECT_FALSE(HubProjectRuntime::IsAuthorizationLeaseValid("not base64!", "not base64!"));
}

TEST_F(HubRuntimeMonitoringTest, TheTransferPolicyFollowsTheWorkspaceWebhook) {
    auto project = m_project;
    // Only the local copy of the project is changed, so the policy must come from the project
    // passed in and not from the one the runtime was started with.
    const auto policy = [&](bool switchedOn) {
        project.WebhookEnabled = switchedOn;
        return m_runtime->TransferPolicyFor(project);
    };
    EXPECT_EQ(policy(true), HubTransferPolicy{});  // no account record
    const auto store = [&](const std::string& json) {
        // The same key is replaced each time, and the next call sees the new value, so the account
        // record is read again for each policy. The JSON is pasted between single quotes and must
        // not contain one.
        m_db.Exec("INSERT OR REPLACE INTO KeyValueStore (Key, Value) VALUES ('AccountRecord', '" + json + "');");
    };
    store(R"({"cached_email":"owner@example.test","workspace":{"settings":{"webhook_url":"  "}}})");
    // A URL of blanks is kept as it is but does not count as set, so the policy is off even with
    // the project's switch on. Enabling takes both the switch and a URL that is not blank.
    EXPECT_EQ(policy(true), (HubTransferPolicy{false, "  ", "owner@example.test"}));
    store(R"({"cached_email":"owner@example.test","workspace":{"settings":{"webhook_url":"https://hooks.example.test/h"}}})");
    EXPECT_EQ(policy(true), (HubTransferPolicy{true, "https://hooks.example.test/h", "owner@example.test"}));
    EXPECT_EQ(policy(false), (HubTransferPolicy{false, "https://hooks.example.test/h", "owner@example.test"}));
    // The text form says only that the URL and the email are set, which keeps their values out of
    // anything that prints a policy.
    EXPECT_EQ(ToString(policy(true)), "HubTransferPolicy { WebhookEnabled = True, WebhookUrl = <set>, OwnerEmail = <set> }");
}

TEST_F(HubRuntimeMonitoringTest, AnAcceptedUploadWithoutAnOfferFreesItsSlotAfterAMinuteUnlessTheOfferCame) {
    // Shared with the clock's callback, which may outlive this frame when an assertion ends it early.
    struct Added {
        std::mutex Mutex;
        std::condition_variable Changed;
    };
    const auto added = std::make_shared<Added>();
    m_clock->SetTimerAdded([added] {
        std::lock_guard lock(added->Mutex);
        added->Changed.notify_all();
    });
    // The watch runs on the worker, so its timer may not exist yet when the test continues.
    // Advancing the clock too early would start the wait from the later time, and the test would
    // then hang. The 30 seconds are real time and turn a missing timer into a failure.
    const auto waitForTimer = [&] {
        std::unique_lock lock(added->Mutex);
        return added->Changed.wait_for(lock, 30s, [&] { return m_clock->WaitingTimers() >= 1; });
    };
    // Puts the session into the state after an accepted upload: a monitored transfer, its batch, a
    // saved row and a pending upload. The row is saved before the lock is taken, so no task is
    // waited for while the lock is held.
    const auto accept = [&](Guid id) {
        Begin(id, HubTransferDirection::Upload);
        m_session->AttachBatch("batch-1");
        auto row = OwnerRow(id, HubTransferLifecycle::AwaitingApproval);
        row.Direction = HubTransferDirection::Upload;
        row.BatchId = "batch-1";
        Run(m_runtime->UpsertOwnerRecordAsync(row));
        std::lock_guard lock(m_session->SyncRoot());
        m_session->PendingUpload = PendingHubUpload{id, "batch-1", 1, 5, "/tmp/nowhere", "Inbox"};
    };

    // The offer came in time: the watch leaves the slot alone.
    const Guid offered = Guid::NewGuid();
    accept(offered);
    // Spawned rather than run, because the test thread has to stay free to move the clock that the
    // watch is waiting on.
    auto quiet = SpawnTask(m_worker.Executor(), m_runtime->WatchForStalledUploadOfferAsync(m_session, offered, {}),
                           "test watch");
    ASSERT_TRUE(waitForTimer());
    // Taking up the offer before the time is over is what the watch checks for when its timer
    // fires.
    ASSERT_TRUE(m_session->TryBeginUploadOffer());
    m_clock->Advance(HubProjectRuntime::kUploadOfferWait);
    Run(quiet.WaitAsync());
    EXPECT_TRUE(m_runtime->FindOwnerTransfer(m_session, offered));
    // The session must be free again before the second upload can be accepted on it.
    m_runtime->EndMonitoredTransfer(m_session, offered);

    // No offer within the minute: the slot is released and the row kept for a resume.
    const Guid stalled = Guid::NewGuid();
    accept(stalled);
    auto watch = SpawnTask(m_worker.Executor(), m_runtime->WatchForStalledUploadOfferAsync(m_session, stalled, {}),
                           "test watch");
    ASSERT_TRUE(waitForTimer());
    // Stopping 1 ms short and then adding that last millisecond checks that the slot is held for
    // the full wait and released exactly at its end.
    m_clock->Advance(HubProjectRuntime::kUploadOfferWait - 1ms);
    EXPECT_TRUE(m_runtime->FindOwnerTransfer(m_session, stalled));
    m_clock->Advance(1ms);
    Run(watch.WaitAsync());
    EXPECT_FALSE(m_runtime->FindOwnerTransfer(m_session, stalled));
    {
        std::lock_guard lock(m_session->SyncRoot());
        EXPECT_EQ(m_session->TransferMachine.State(), HubOwnerTransferState::Idle);
        EXPECT_FALSE(m_session->PendingUpload);
    }
    // A late offer finds nothing pending.
    EXPECT_FALSE(m_session->TryBeginUploadOffer());
    const auto row = Row(stalled);
    ASSERT_TRUE(row);
    // The row was saved as AwaitingApproval; releasing the slot changes it to a state from which
    // the upload can be resumed.
    EXPECT_EQ(row->State, HubTransferLifecycle::ReadyToResume);
    m_clock->SetTimerAdded({});
}

// The entry is built from the saved row alone, with no monitored transfer. Its key therefore uses
// the project, member and transfer ids where other entries use an attempt's id, and the same row
// gives the same key again.
TEST_F(HubRuntimeMonitoringTest, APendingRemovalNamesItsRowAndDeletesOnlyAStagingFolder) {
    auto row = OwnerRow(Guid::NewGuid(), HubTransferLifecycle::ReadyToResume);
    row.Direction = HubTransferDirection::Upload;
    row.Payload.Summary = "2 items";
    row.Payload.DestinationDisplay = "Inbox";
    const auto entry = HubPendingRemoval::Activity(row, "Design files");
    EXPECT_EQ(entry.EventKey, "removed/" + row.ProjectRef + "/" + *row.MemberRef + "/" + row.TransferId.ToString());
    EXPECT_EQ(entry.ProjectId, m_project.ProjectId);
    EXPECT_EQ(entry.ProjectName, "Design files");
    EXPECT_EQ(entry.Summary, "Pending transfer removed by creator");
    EXPECT_EQ(entry.Detail, "2 items");
    EXPECT_EQ(entry.VirtualPath, "Inbox");
    EXPECT_EQ(entry.Kind, HubActivityKind::Unspecified);

    testkit::TempDir dir;
    const fs::path staging = dir.Path() / ".bx_part_abc-hub-1";
    // Differs from a staging name only by the missing leading dot, which must be enough to keep
    // it.
    const fs::path plain = dir.Path() / "bx_part_abc";
    fs::create_directories(staging / "sub");
    fs::create_directories(plain);
    // The trailing slash matters: the filename of such a path is empty in std::filesystem, so the
    // name can be checked only after the slash is dealt with. Here the folder must stay because of
    // its name, and below the same form of path must still be deleted.
    Run(HubPendingRemoval::DeleteStagingAsync(plain.string() + "/", dir.Path().string()));
    EXPECT_TRUE(fs::exists(plain));
    Run(HubPendingRemoval::DeleteStagingAsync(staging.string() + "/", dir.Path().string()));
    EXPECT_FALSE(fs::exists(staging));
    Run(HubPendingRemoval::DeleteStagingAsync(std::nullopt, dir.Path().string()));
}

}  // namespace
}  // namespace brevantix::testing::hub_runtime_monitoring_test
