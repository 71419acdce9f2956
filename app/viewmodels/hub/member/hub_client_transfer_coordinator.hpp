#pragma once
// HubClientTransferCoordinator: keeps a member's saved hub transfers (the Client rows of the transfer-session table)
// and their rows in step across the application instances that share the database. One instance runs at most one
// member transfer at a time (the slot), and a saved transfer is driven by one instance only: the runner lease,
// taken for 45 s and renewed every 15 s while the transfer runs. A lease whose runner process is gone, or whose end
// has passed, is free; a row leased by a live other instance shows "Active in another app window" and is left alone.
// Ids of rows this coordinator deleted, that a batch binding superseded or that vanished while pending are retired:
// they are never written again.
//
// Thread-safety: calls on the UI thread (the owner's coroutines run on the UI executor). Store calls and disk work
// run off it (worker executor, blocking pool); the renewal loop runs on the worker and changes rows only by posting
// to the UI thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_store.hpp"

namespace brevantix {

class IUiDispatcher;
class ITransferStorageCheckpointStore;

class HubClientTransferCoordinator {
public:
    using Row = HubTransferItemViewModel;
    using RowList = std::vector<std::unique_ptr<Row>>;

    static constexpr std::chrono::seconds LeaseLength{45};
    static constexpr std::chrono::seconds RenewInterval{15};

    struct Options {
        boost::asio::any_io_executor Worker;
        IUiDispatcher* Ui = nullptr;                  // required
        std::optional<std::string> ConnectionString;  // none: the application database
        std::shared_ptr<brevantix::Clock> Clock = brevantix::Clock::System();
        // None: a store over ConnectionString reading Clock, with the checkpoints of the same database.
        std::shared_ptr<HubTransferStore> Store;
    };

    explicit HubClientTransferCoordinator(Options options);
    // Stops the renewal loop without waiting; a lease still held lapses 45 s after its last renewal.
    ~HubClientTransferCoordinator();
    HubClientTransferCoordinator(const HubClientTransferCoordinator&) = delete;
    HubClientTransferCoordinator& operator=(const HubClientTransferCoordinator&) = delete;

    // The hub's saved transfers as rows in display order. Dead runners' leases are released; rows not active
    // elsewhere are restored (a transient state becomes ReadyToResume and is written back) and get their progress
    // from disk.
    boost::asio::awaitable<RowList> LoadProjectAsync(std::string hubReference, CancellationToken token = {});
    // The saved downloads of the hub that this window may resume, by batch id: best first (most bytes on disk, then
    // oldest, then lowest id). Downloads running in another window and the active transfer are left out.
    boost::asio::awaitable<HubResumeTransferMap> GetDownloadResumeTransfersAsync(std::string hubReference,
                                                                                 CancellationToken token = {});
    // Bytes of the download already on disk; the stored count when that cannot be judged. Blocks (reads the disk
    // and the checkpoints): call it off the UI thread.
    std::int64_t EstimateDownloadProgress(const HubTransferSessionRecord& row) const;
    // A download's bytes as its staging folder shows them, applied to the row on the UI thread.
    boost::asio::awaitable<void> RefreshProgressFromDiskAsync(Row* row, CancellationToken token = {});

    // Takes the slot and the row's lease; false when the slot is taken, the saved transfer was removed elsewhere
    // (the id is retired) or another window holds the lease (the row turns active elsewhere).
    boost::asio::awaitable<bool> TryAcquireAsync(Row* row, CancellationToken token = {});
    // Gives the slot and the lease back; nothing unless the row is the active transfer.
    boost::asio::awaitable<void> ReleaseAsync(Row* row, CancellationToken token = {});
    // The running transfer is winding down; the slot stays taken until ReleaseAsync.
    void BeginDraining();
    // Binds the active transfer to the owner's batch. The row that now represents it: the given one, or a row made
    // from another saved row of the batch that the store kept (parented like the given row, else owned by this
    // coordinator). InvalidOperationException "The Hub transfer is no longer active." or "This batch is active in
    // another app window.".
    boost::asio::awaitable<Row*> ResolveBatchAsync(Row* row, std::string batchId, CancellationToken token = {},
                                                   std::optional<Guid> preferredTransferId = std::nullopt);
    // Writes the row unless its id is retired.
    boost::asio::awaitable<void> PersistAsync(const Row* row, CancellationToken token = {});
    // Deletes the stored row (and, when asked, its staging folder) and retires the id.
    boost::asio::awaitable<void> DeleteAsync(const Row* row, bool deleteStaging, CancellationToken token = {});
    // The owner removed a saved transfer: deletes it only while it is ReadyToResume, Queued or Failed and no lease
    // runs, and then a download's staging folder (DeleteSafeStaging only). The deleted row (its id retired), or none.
    boost::asio::awaitable<std::optional<HubTransferSessionRecord>> DeletePendingFromOwnerAsync(
        Guid transferId, std::string hubReference, CancellationToken token = {});
    // Deletes every saved transfer of the hub (a staging folder the check refuses is left in place).
    boost::asio::awaitable<void> DeleteProjectAsync(std::string hubReference, CancellationToken token = {});
    // Releases the active transfer, or stops the renewal loop.
    boost::asio::awaitable<void> DisposeAsync();

    // Newest CreatedAtUtc first; rows created at the same time by transfer id, descending.
    static void Order(std::vector<Row*>& rows);
    static void Order(RowList& rows);
    // Deletes a staging folder (".bx_part_…", checked against the save folder); never fails its caller.
    static void DeleteSafeStaging(const std::optional<std::string>& stagingPath,
                                  const std::optional<std::string>& saveFolder);

    Row* ActiveTransfer() const { return m_active.data(); }
    HubSessionTransferState SlotState() const { return m_slot.State(); }
    bool IsRetired(const Guid& transferId) const { return m_retired.contains(transferId); }
    const std::string& RunnerId() const { return m_runnerId; }
    // Raised on the UI thread when the slot changes.
    Event<>& SlotChanged() { return m_slotChanged; }

private:
    struct Shared;

    void StartLeaseLoop(Row* row);
    boost::asio::awaitable<void> StopLeaseLoopAsync();
    void Retire(const Guid& id) { m_retired.insert(id); }

    std::shared_ptr<Shared> m_shared;
    const std::string m_runnerId;
    AsyncSemaphore m_writeLock;  // the coordinator's writes of rows, one at a time
    std::set<Guid> m_retired;
    HubSessionTransferMachine m_slot;
    QPointer<Row> m_active;
    std::optional<Guid> m_activeId;
    std::vector<std::unique_ptr<Row>> m_madeRows;  // rows made by ResolveBatchAsync without a parent
    std::optional<CancellationSource> m_renewSource;
    Task<void> m_renewTask;
    Event<> m_slotChanged;
};

}  // namespace brevantix
