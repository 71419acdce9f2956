/*
 * Runs the client-side transfer coordinator against a real temporary database, with saved
 * transfers, leases and staging folders set up by hand. A test writes records straight to the
 * store, lets a coordinator load them as rows, acquires one into the single active slot, and then
 * compares the row, the slot and the stored record. The database is the state shared between
 * coordinators, so a second coordinator, a lease written under another runner id or a separate
 * process can each play another app window. A row has to be acquired before its batch can be
 * resolved, and releasing it frees both the slot and this runner's lease.
 */
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/ui_dispatcher.hpp"
#include <boost/asio/co_spawn.hpp>

#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/receive/transfer_runner_identity.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/services/ipc/hub_instance_support.hpp"
#include "tests/app/viewmodels/hub/hub_coordinator_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/receive/staging_deletion_cases.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing::hub_client_transfer_coordinator_test {
namespace {

using namespace std::chrono_literals;
using Coordinator = HubClientTransferCoordinator;
using Row = HubTransferItemViewModel;
using State = HubTransferLifecycle;

// Coordinator calls are coroutines run on the UI executor, while the test body itself pumps the
// event loop. A test therefore has to go through Await, as blocking in any other way would stop
// the very loop the coroutine needs.
class HubClientTransferCoordinatorTest : public testkit::UiTest {
protected:
    HubClientTransferCoordinatorTest() : m_dispatcher(Ui()) { DatabaseManager::Migrate(m_db.ConnectionString()); }
    // Disposal is awaited in the destructor body, where the dispatcher, pool and database members
    // still exist. Once the body ends, members are destroyed in reverse order, starting with the
    // coordinators.
    ~HubClientTransferCoordinatorTest() override {
        for (auto& coordinator : m_coordinators) Await(coordinator->DisposeAsync());
    }

    // Each call adds another coordinator on the same database and worker pool, which is how one
    // test gets two windows. Holding them by unique_ptr keeps earlier references valid when the
    // vector grows.
    Coordinator& Make(std::shared_ptr<Clock> clock = Clock::System()) {
        Coordinator::Options options;
        options.Worker = m_pool.GetExecutor();
        options.Ui = &m_dispatcher;
        options.ConnectionString = m_db.ConnectionString();
        options.Clock = std::move(clock);
        m_coordinators.push_back(std::make_unique<Coordinator>(std::move(options)));
        return *m_coordinators.back();
    }
    // Runs a step on the UI thread (results may be move-only); a failure fails the test.
    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        // The optional allows result types that cannot be default constructed or copied. A void
        // operation has no value to hold, so a bool stands in for it.
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        std::exception_ptr failure;
        bool done = false;
        boost::asio::co_spawn(Executor(), std::move(operation), [&](std::exception_ptr error, auto&&... value) {
            failure = error;
            // For a void coroutine the handler receives only the exception pointer and the value
            // pack is empty, so the two cases need separate branches at compile time.
            if constexpr (std::is_void_v<R>) {
                result.emplace(true);
            } else if (!error) {
                result.emplace(std::move(value)...);
            }
            done = true;
        });
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // R, so this has to be an EXPECT.
        EXPECT_TRUE(testkit::PumpUntil([&] { return done; }, 30s));
        // Rethrowing here, outside the completion handler, brings the coroutine's error to the
        // caller, and Failure relies on that to catch it.
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
    // Returns the exception that the operation ended with, or null if it succeeded. Any result
    // value is dropped.
    template <class R>
    std::exception_ptr Failure(boost::asio::awaitable<R> operation) {
        try {
            Await(std::move(operation));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // Upserts directly, without a coordinator. A record that carries a lease writes it, while one
    // without a lease leaves the stored lease in place; the two-process test depends on this.
    void Store(const HubTransferSessionRecord& record) { m_store.Run(m_store.Store.UpsertAsync(record)); }
    std::optional<HubTransferSessionRecord> Stored(int id) {
        return m_store.Run(m_store.Store.GetAsync(SavedId(id), HubTransferSide::Client));
    }
    // Returns a plain pointer into the list, so it must not be used after the list is gone. An id
    // that is not in the list gives null.
    static Row* Find(const Coordinator::RowList& rows, int id) {
        for (const auto& row : rows) {
            if (row->TransferId() == SavedId(id)) return row.get();
        }
        return nullptr;
    }

    storetest::TempDatabase m_db;
    WorkerPool m_pool{2};
    QtUiDispatcher m_dispatcher;
    StoreRunner m_store{m_db.ConnectionString()};
    std::vector<std::unique_ptr<Coordinator>> m_coordinators;
};

// A download with 600 bytes staged and a checkpoint at 500: a refresh from disk shows 500.
HubTransferSessionRecord Staged(HubTransferSessionRecord record, const std::filesystem::path& save,
                                const std::string& connectionString) {
    // The record must already have a batch id, because the folder name, the manifest and the
    // checkpoint are all built from it.
    const std::string batch = *record.BatchId;
    const auto staging = save / (".bx_part_" + batch);
    testkit::WriteFile(staging / "a.bin", std::string(600, 'x'));
    record.Payload.StagingPath = staging.string();
    record.Payload.DestinationPath = save.string();
    record.Payload.ManifestJson = R"({"BatchId":")" + batch +
                                  R"(","TotalVirtualBytes":1000,"Files":[{"RelativePath":"a.bin","Length":1000,)"
                                  R"("VirtualStartByte":0,"VirtualEndByte":1000}]})";
    TransferStorageCheckpoint checkpoint;
    // Deliberately below the 600 bytes in the file, so a test can tell progress taken from the
    // checkpoint (500) from progress taken from the file size (600).
    checkpoint.SafeOffset = 500;
    // The checkpoint is saved under the batch and the staging path together, so the path has to be
    // the same string as the one put in the record.
    TransferStorageCheckpointStore(connectionString).Save(batch, staging.string(), checkpoint);
    return record;
}

TEST_F(HubClientTransferCoordinatorTest, LoadingLeavesLiveForeignLeasesAloneAndFreesDeadOnes) {
    // The identity belongs to the running test process, so its owner counts as alive, and only the
    // lease time decides whether rows 1 and 4 are taken.
    const auto live = TransferRunnerIdentity::Create();  // another window of this very process
    const testkit::TempDir save;
    // Rows 1 and 2 have the same staged data, so the lease is what makes the difference: row 1
    // keeps its stored 100 bytes, while row 2 moves from 200 to 500.
    Store(Leased(Staged(Saved(1, State::Transferring, "b1", 100), save.Path(), m_db.ConnectionString()), live, 45s));
    Store(Staged(Saved(2, State::Transferring, "b2", 200), save.Path(), m_db.ConnectionString()));
    // This lease has 45 s left, but its runner is dead, so loading must free it without waiting
    // for it to run out.
    Store(Leased(Saved(3, State::Transferring, "b3", 300), kDeadRunner, 45s));
    Store(Leased(Saved(4, State::Paused, "b4", 400), live, -5s));  // ran out: free
    auto& coordinator = Make();
    const auto rows = Await(coordinator.LoadProjectAsync(kHub));
    ASSERT_EQ(rows.size(), 4u);
    std::vector<Guid> order;
    for (const auto& row : rows) order.push_back(row->TransferId());
    EXPECT_EQ(order, (std::vector{SavedId(4), SavedId(3), SavedId(2), SavedId(1)})) << "newest first";

    Row* elsewhere = Find(rows, 1);
    EXPECT_TRUE(elsewhere->IsActiveElsewhere());
    EXPECT_EQ(elsewhere->stateText(), "Active in another app window");
    EXPECT_EQ(elsewhere->State(), HubTransferItemState::Transferring) << "not restored";
    EXPECT_FALSE(elsewhere->IsPending());
    EXPECT_EQ(Stored(1)->State, State::Transferring) << "not written back";
    EXPECT_EQ(Stored(1)->RunnerInstanceId, live);
    EXPECT_EQ(elsewhere->BytesTransferred(), 100) << "no refresh from disk";
    EXPECT_EQ(Find(rows, 2)->BytesTransferred(), 500) << "refreshed from disk";

    // Three different reasons to be free lead to the same result: no lease, a dead holder and a
    // lapsed lease. The new state must also reach the store, not just the row.
    for (int id : {2, 3, 4}) {
        SCOPED_TRACE(id);
        Row* row = Find(rows, id);
        EXPECT_FALSE(row->IsActiveElsewhere());
        EXPECT_EQ(row->State(), HubTransferItemState::ReadyToResume);
        EXPECT_TRUE(row->IsPending());
        EXPECT_EQ(Stored(id)->State, State::ReadyToResume) << "written back";
    }
    EXPECT_FALSE(Stored(3)->RunnerInstanceId) << "the dead runner's lease was released";
    EXPECT_EQ(Stored(4)->RunnerInstanceId, live) << "only dead runners are released; a lapsed lease is just free";
}

TEST_F(HubClientTransferCoordinatorTest, TheSlotTheLeaseAndRetiredIds) {
    Store(Saved(1, State::ReadyToResume, "b1", 100));
    Store(Saved(2, State::ReadyToResume, "b2", 100));
    auto& coordinator = Make();
    // A second coordinator on the same database has its own runner id, its own rows and its own
    // slot, so only the stored lease connects the two.
    auto& other = Make();
    int slotChanges = 0;
    coordinator.SlotChanged().Add([&] { ++slotChanges; });
    auto rows = Await(coordinator.LoadProjectAsync(kHub));
    // Loaded before the first coordinator acquires, so this copy of row 1 does not yet know about
    // the lease and finds out only when its own acquire is refused.
    auto otherRows = Await(other.LoadProjectAsync(kHub));

    Row* first = Find(rows, 1);
    ASSERT_TRUE(Await(coordinator.TryAcquireAsync(first)));
    EXPECT_EQ(coordinator.ActiveTransfer(), first);
    EXPECT_EQ(coordinator.SlotState(), HubSessionTransferState::Busy);
    EXPECT_EQ(Stored(1)->RunnerInstanceId, coordinator.RunnerId());
    EXPECT_EQ(slotChanges, 2) << "the transition and the acquire";

    // The slot is taken: nothing is read or written for another row, not even a new one.
    Row fresh(Saved(9, State::Queued, std::nullopt, 0), false);
    EXPECT_FALSE(Await(coordinator.TryAcquireAsync(&fresh)));
    EXPECT_FALSE(Stored(9));

    // Two windows, one saved transfer: the second finds it leased.
    EXPECT_FALSE(Await(other.TryAcquireAsync(Find(otherRows, 1))));
    EXPECT_TRUE(Find(otherRows, 1)->IsActiveElsewhere());
    EXPECT_EQ(other.SlotState(), HubSessionTransferState::Idle);

    // Draining keeps the slot occupied until the release, which then sets it to Idle, clears the
    // active row and removes the stored lease.
    coordinator.BeginDraining();
    EXPECT_EQ(coordinator.SlotState(), HubSessionTransferState::Draining);
    Await(coordinator.ReleaseAsync(first));
    EXPECT_EQ(coordinator.SlotState(), HubSessionTransferState::Idle);
    EXPECT_EQ(coordinator.ActiveTransfer(), nullptr);
    EXPECT_FALSE(Stored(1)->RunnerInstanceId) << "released";
    EXPECT_TRUE(Await(other.TryAcquireAsync(Find(otherRows, 1))));
    EXPECT_FALSE(Find(otherRows, 1)->IsActiveElsewhere());
    Await(other.ReleaseAsync(Find(otherRows, 1)));

    // A pending download whose saved row was removed in another window.
    m_store.Run(m_store.Store.DeleteAsync(SavedId(2), HubTransferSide::Client));
    Row* second = Find(rows, 2);
    // A loaded row that is missing from the store is taken as deleted and its id is retired.
    // Inserting it again would bring back a transfer that another window had removed.
    EXPECT_FALSE(Await(coordinator.TryAcquireAsync(second)));
    EXPECT_TRUE(coordinator.IsRetired(SavedId(2)));
    Await(coordinator.PersistAsync(second));
    EXPECT_FALSE(Stored(2)) << "a retired id is never written again";

    // A new transfer without a saved row is written first, then leased.
    ASSERT_TRUE(Await(coordinator.TryAcquireAsync(&fresh)));
    EXPECT_EQ(Stored(9)->RunnerInstanceId, coordinator.RunnerId());
    Await(coordinator.DeleteAsync(&fresh, false));
    EXPECT_FALSE(Stored(9));
    EXPECT_TRUE(coordinator.IsRetired(SavedId(9)));
    // Deleting the record does not free the slot. The row lives on the test's stack, so it must be
    // released before the test ends, or the coordinator would keep a pointer to a destroyed
    // object.
    Await(coordinator.ReleaseAsync(&fresh));
}

TEST_F(HubClientTransferCoordinatorTest, ARefusedRenewalTurnsTheRowActiveElsewhereAndRenewalsStop) {
    // The coordinator waits on this clock, so the test can trigger renewals at once instead of
    // waiting 15 s for each.
    auto clock = std::make_shared<testkit::ManualClock>();
    Store(Saved(1, State::ReadyToResume, "b1", 100));
    auto& coordinator = Make(clock);
    auto rows = Await(coordinator.LoadProjectAsync(kHub));
    Row* row = Find(rows, 1);
    ASSERT_TRUE(Await(coordinator.TryAcquireAsync(row)));
    // The first lease end is kept as the baseline. A renewal shows up only as a later end time in
    // the store, since the runner id stays the same.
    const auto firstEnd = Stored(1)->RunnerLeaseUntilUtc->UtcTicks();
    // Jumps to the renewal's wait once the loop waits (15 s on).
    const auto renewal = [&] { return testkit::PumpUntil([&] { return clock->AdvanceToNext(); }, 30s); };
    ASSERT_TRUE(renewal());
    // Advancing the clock only wakes the loop. The database write follows asynchronously, so the
    // stored record has to be polled.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Stored(1)->RunnerLeaseUntilUtc->UtcTicks() > firstEnd; }, 30s))
        << "renewed after 15 s";

    // On the real clock this window's lease (on the manual clock, in the past) has run out: another window takes it.
    const auto thief = TransferRunnerIdentity::Create();
    ASSERT_TRUE(m_store.Run(m_store.Store.TryAcquireLeaseAsync(SavedId(1), HubTransferSide::Client, thief, 45s)));
    // This renewal finds the other runner's id on the record and is refused. The coordinator
    // learns of the loss here, because taking the lease in the store does not notify it.
    ASSERT_TRUE(renewal());
    ASSERT_TRUE(testkit::PumpUntil([&] { return row->IsActiveElsewhere(); }, 30s));
    EXPECT_EQ(row->stateText(), "Active in another app window");
    EXPECT_FALSE(clock->AdvanceToNext()) << "no renewal is waiting any more";
    EXPECT_EQ(Stored(1)->RunnerInstanceId, thief);
    Await(coordinator.ReleaseAsync(row));
    EXPECT_EQ(Stored(1)->RunnerInstanceId, thief) << "only this runner's lease is cleared";
}

TEST_F(HubClientTransferCoordinatorTest, ResolvingABatchAdoptsTheSavedRowTheStoreKeeps) {
    Store(Saved(1, State::ReadyToResume, "batch-1", 600, -60s));
    auto& coordinator = Make();
    // The new row has no batch yet. Its id differs from that of the saved row for the same batch,
    // so resolving has to choose which of the two goes on.
    Row fresh(Saved(2, State::Queued, std::nullopt, 0), false);
    // Resolving needs the row to hold the slot, so the same call fails here and succeeds after the
    // acquire below.
    EXPECT_TRUE(Failure(coordinator.ResolveBatchAsync(&fresh, "batch-1")))
        << "not the active transfer";
    ASSERT_TRUE(Await(coordinator.TryAcquireAsync(&fresh)));
    // The saved row wins because it already has 600 bytes of progress. The slot and the lease move
    // from row 2 to row 1, and the record written for row 2 during the acquire is deleted.
    Row* resolved = Await(coordinator.ResolveBatchAsync(&fresh, "batch-1", {}, SavedId(1)));
    ASSERT_NE(resolved, nullptr);
    EXPECT_NE(resolved, &fresh);
    EXPECT_EQ(resolved->TransferId(), SavedId(1));
    EXPECT_EQ(resolved->BytesTransferred(), 600);
    EXPECT_EQ(coordinator.ActiveTransfer(), resolved);
    EXPECT_EQ(coordinator.SlotState(), HubSessionTransferState::Busy);
    EXPECT_TRUE(coordinator.IsRetired(SavedId(2))) << "the superseded row";
    EXPECT_FALSE(Stored(2));
    EXPECT_EQ(Stored(1)->RunnerInstanceId, coordinator.RunnerId());
    // The test still holds the superseded row, and a late save through it must not recreate the
    // record, which would leave two records for one transfer.
    Await(coordinator.PersistAsync(&fresh));
    EXPECT_FALSE(Stored(2)) << "never written again";
    Await(coordinator.ReleaseAsync(resolved));
    EXPECT_FALSE(Stored(1)->RunnerInstanceId);

    // The batch leased by another window cannot be bound.
    const auto live = TransferRunnerIdentity::Create();
    // Row 1 was released just above, so this upsert puts a live foreign lease on a free record.
    Store(Leased(Saved(1, State::ReadyToResume, "batch-1", 600, -60s), live, 45s));
    Row third(Saved(3, State::Queued, std::nullopt, 0), false);
    ASSERT_TRUE(Await(coordinator.TryAcquireAsync(&third)));
    // The refusal must come before anything is handed over, so that the third row keeps the slot
    // and can still be released normally.
    const auto refused = Failure(coordinator.ResolveBatchAsync(&third, "batch-1", {}, SavedId(1)));
    ASSERT_TRUE(refused);
    try {
        std::rethrow_exception(refused);
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "This batch is active in another app window.");
    }
    EXPECT_EQ(coordinator.ActiveTransfer(), &third) << "still active, its renewals going on";
    Await(coordinator.ReleaseAsync(&third));
}

TEST_F(HubClientTransferCoordinatorTest, ResumeCandidatesAreOrderedByBytesOnDisk) {
    TransferStorageCheckpointStore checkpoints(m_db.ConnectionString());
    const testkit::TempDir save;
    // Each record stores only 10 transferred bytes, whatever its checkpoint says, so the expected
    // order can come only from the checkpoints. The path contains the id because all these records
    // share one batch, and their checkpoints would otherwise overwrite each other.
    auto onDisk = [&](int id, std::int64_t safeOffset, std::chrono::seconds age) {
        auto record = Saved(id, State::ReadyToResume, "batch-1", 10, age);
        record.Payload.StagingPath = (save / fmt::format(".bx_part_{}", id)).string();
        record.Payload.ManifestJson = R"({"BatchId":"batch-1","TotalVirtualBytes":1000,"Files":[]})";
        record.Payload.DestinationPath = save.Path().string();
        TransferStorageCheckpoint checkpoint;
        checkpoint.SafeOffset = safeOffset;
        checkpoints.Save("batch-1", *record.Payload.StagingPath, checkpoint);
        return record;
    };
    Store(onDisk(1, 100, -30s));
    Store(onDisk(2, 700, -20s));
    Store(onDisk(3, 100, -40s));  // as many bytes as 1, older
    // It has the most bytes, 900, and would come first if leased transfers were not left out. The
    // completed record 5 is left out too, as it has nothing to resume.
    Store(Leased(onDisk(4, 900, -10s), TransferRunnerIdentity::Create(), 45s));  // runs elsewhere
    Store(Saved(5, State::Completed, "batch-1", 1000));
    Store(Saved(6, State::ReadyToResume, "batch-2", 50));
    auto& coordinator = Make();
    const auto map = Await(coordinator.GetDownloadResumeTransfersAsync(kHub));
    // Within batch-1 the order is 700 bytes first, then the two with 100, where the older one (40
    // s) comes before the newer one (30 s).
    EXPECT_EQ(map, (HubResumeTransferMap{{"batch-1", {SavedId(2), SavedId(3), SavedId(1)}}, {"batch-2", {SavedId(6)}}}));
    EXPECT_EQ(coordinator.EstimateDownloadProgress(*Stored(2)), 700);
    EXPECT_EQ(coordinator.EstimateDownloadProgress(*Stored(6)), 50) << "nothing on disk to judge: the stored count";
}

TEST_F(HubClientTransferCoordinatorTest, DeleteSafeStagingRemovesOnlyStagingFolders) {
    for (const auto& c : StagingDeletionCases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so folders left by a case that must not delete cannot
        // affect the next one.
        const testkit::TempDir root;
        const auto staging = c.make(root.Path());
        Coordinator::DeleteSafeStaging(staging.string(), (root / "save").string());
        // A path that was never created would also pass as deleted, so each case that expects
        // deletion must create its folder first.
        EXPECT_EQ(!std::filesystem::exists(staging), c.deleted);
    }
    const testkit::TempDir root;
    // No path, a blank path and a missing folder must all return without an exception and leave
    // the root in place.
    Coordinator::DeleteSafeStaging(std::nullopt, root.Path().string());
    Coordinator::DeleteSafeStaging("  ", root.Path().string());
    Coordinator::DeleteSafeStaging((root / ".bx_part_missing").string(), root.Path().string());
    EXPECT_TRUE(std::filesystem::exists(root.Path()));
}

TEST_F(HubClientTransferCoordinatorTest, RowsFromRecords) {
    // Pairs a stored state and the restoring flag with the state the row should show. Restoring
    // turns running states into ReadyToResume, since a loaded transfer is not running here;
    // Queued, Failed and the finished states stay as they are.
    struct Case {
        State Stored;
        bool Restoring;
        HubTransferItemState Shown;
    };
    const std::vector<Case> cases = {
        {State::Transferring, true, HubTransferItemState::ReadyToResume},
        {State::Finalizing, true, HubTransferItemState::ReadyToResume},
        {State::Transferring, false, HubTransferItemState::Transferring},
        {State::Queued, true, HubTransferItemState::Queued},
        {State::Failed, true, HubTransferItemState::Failed},
        {State::Completed, true, HubTransferItemState::Completed},
        {State::CancelledByOwner, true, HubTransferItemState::CancelledByOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumName(c.Stored)));
        Row row(Saved(1, c.Stored, "b", 10), c.Restoring);
        EXPECT_EQ(row.State(), c.Shown);
        // The record is built from the state shown, not from the one loaded: a restored
        // Transferring row is saved as ReadyToResume.
        EXPECT_EQ(row.ToRecord().State, Row::ToLifecycle(c.Shown));
    }
    Row row(Leased(Saved(1, State::ReadyToResume, "b", 10), "holder", 45s), true);
    // Progress below zero is clamped to 0, and the next valid value replaces it as usual.
    row.ApplyDiskProgress(-5);
    EXPECT_EQ(row.BytesTransferred(), 0);
    row.ApplyDiskProgress(400);
    EXPECT_EQ(row.ToRecord().BytesTransferred, 400);
    EXPECT_FALSE(row.ToRecord().RunnerInstanceId) << "the store keeps the stored lease";
    // The row is still ReadyToResume, so the flag alone is enough to take it out of the pending
    // ones.
    row.SetIsActiveElsewhere(true);
    EXPECT_FALSE(row.IsPending());
}

// Two instances on one database: another process drives a saved transfer, this one leaves it alone; once that
// process is killed its lease is released and the row loads as an ordinary saved transfer.
TEST_F(HubClientTransferCoordinatorTest, AnotherProcessHoldsTheLeaseUntilItIsKilled) {
    Store(Saved(1, State::ReadyToResume, "b1", 100));
    HubInstanceWorld world;
    auto instance = world.Start();
    const std::string id = SavedId(1).ToString();
    ASSERT_TRUE(instance->WriteLine("coordinator " + m_db.ConnectionString()));
    // The reply repeats the command word followed by the runner id. Cutting off that prefix gives
    // the id that the stored lease is compared with.
    const auto created = ReadUntil(*instance, "coordinator ");
    ASSERT_FALSE(created.empty());
    const std::string runner = created.back().substr(std::string("coordinator ").size());
    ASSERT_TRUE(instance->WriteLine("load " + kHub));
    ASSERT_FALSE(ReadUntil(*instance, "loaded 1").empty());
    ASSERT_TRUE(instance->WriteLine("acquire " + id));
    ASSERT_EQ(ReadUntil(*instance, "acquired ").back(), "acquired true");
    EXPECT_EQ(Stored(1)->RunnerInstanceId, runner);
    // The running transfer saves its state as it goes.
    auto running = *Stored(1);
    running.State = State::Transferring;
    running.RunnerInstanceId.reset();
    running.RunnerLeaseUntilUtc.reset();
    Store(running);

    auto& coordinator = Make();
    auto rows = Await(coordinator.LoadProjectAsync(kHub));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]->IsActiveElsewhere());
    EXPECT_EQ(rows[0]->stateText(), "Active in another app window");
    EXPECT_EQ(Stored(1)->State, State::Transferring) << "not written back";
    EXPECT_EQ(Stored(1)->RunnerInstanceId, runner);
    EXPECT_FALSE(Await(coordinator.TryAcquireAsync(rows[0].get()))) << "one lease for two acquirers";
    EXPECT_EQ(coordinator.SlotState(), HubSessionTransferState::Idle);

    instance->Kill();
    // The process must be gone before the next load, because a runner that still looks alive would
    // keep its lease and the row would stay active elsewhere.
    instance->Wait();
    rows = Await(coordinator.LoadProjectAsync(kHub));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0]->IsActiveElsewhere());
    EXPECT_EQ(rows[0]->State(), HubTransferItemState::ReadyToResume);
    EXPECT_EQ(Stored(1)->State, State::ReadyToResume) << "written back";
    EXPECT_FALSE(Stored(1)->RunnerInstanceId) << "the dead runner's lease was released at once";
    // Acquiring shows that the lease is free in the store as well, and not only that the row has
    // stopped showing it.
    EXPECT_TRUE(Await(coordinator.TryAcquireAsync(rows[0].get())));
    Await(coordinator.ReleaseAsync(rows[0].get()));
}

}  // namespace
}  // namespace brevantix::testing::hub_client_transfer_coordinator_test
