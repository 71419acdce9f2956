#pragma once
// Keeps received chunks in memory until they are committed: writes them through a chunk writer session,
// and every 16 MiB (and at the end) flushes the staging files to disk and saves a checkpoint with the
// safe offset and the SHA-256 of the committed range. When the staging storage goes away the storage
// recovery closes the session; once the storage is back every uncommitted chunk is written again.
//
// Durability runs beside the receive: a commit hands the flush of the written files and the range hash (side by
// side, on the blocking pool) and then the checkpoint save to one job and returns; the next commit (or the end)
// waits for it first.
// The job saves its checkpoint only after its flush succeeded, so a checkpoint never covers bytes that are not
// on the device. A failed job records nothing and its chunks go back in front of the pending ones, to be
// written again. Holding one range in flight and one being received bounds memory to twice the threshold, and
// bounds what an interrupted receive loses (and a resume sends again) to about two ranges, 32 MiB.
// Used by one receive run, one call at a time.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/receive/transfer_storage.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_chunk_writer.hpp"

namespace brevantix {

class RecoverableChunkWriter {
public:
    static constexpr int32_t kCommitThreshold = 16 * 1024 * 1024;

    using SessionFactory = std::function<std::unique_ptr<ITransferChunkWriter>()>;
    // True when the batch of this checkpoint is already finalised or has a publication plan; the staging
    // files may have moved then and an empty commit must not touch them.
    using PublishedCheck = std::function<bool(const TransferStorageCheckpoint&)>;

    // Loads the checkpoint of (batch, staging path), or starts one at startOffset when there is none or it
    // does not end exactly at startOffset, and saves it. Without `published` the finaliser's own answer is
    // used (a finished publication, or a stored plan for the whole batch).
    RecoverableChunkWriter(const VirtualBatchMap& map, std::string stagingPath, int64_t startOffset,
                           ITransferStorageRecovery& recovery, ITransferStorageCheckpointStore& checkpoints,
                           SessionFactory sessionFactory = {}, PublishedCheck published = {});
    ~RecoverableChunkWriter();
    RecoverableChunkWriter(const RecoverableChunkWriter&) = delete;
    RecoverableChunkWriter& operator=(const RecoverableChunkWriter&) = delete;

    // The bytes are copied before the first suspension; the caller's buffer may be reused afterwards.
    boost::asio::awaitable<void> WriteChunkAsync(int64_t virtualOffset, std::span<const uint8_t> bytes,
                                                 std::stop_token cancel);
    boost::asio::awaitable<void> CompleteAsync(std::stop_token cancel);
    // Best-effort commit when a receive ends early; failures are logged and dropped.
    boost::asio::awaitable<void> CheckpointOnInterruptionAsync();
    void Dispose() noexcept;

    const TransferStorageCheckpoint& Checkpoint() const { return m_checkpoint; }
    int32_t PendingBytes() const { return m_pendingBytes; }

private:
    struct PendingChunk {
        std::vector<uint8_t> Buffer;
        int64_t Offset = 0;
        int32_t Length = 0;
    };

    struct DurabilityJob;
    static boost::asio::awaitable<void> RunDetachedAsync(std::shared_ptr<DurabilityJob> job);

    boost::asio::awaitable<void> ApplyPendingAsync(std::stop_token cancel);
    boost::asio::awaitable<void> CommitAsync(std::stop_token cancel);
    // Waits for the job in flight; on failure its chunks become pending again and the failure is passed on.
    boost::asio::awaitable<void> FinishInFlightAsync();
    // Starts the job for what was written so far: with `checkpoint`, the commit of every pending chunk.
    boost::asio::awaitable<void> StartDurabilityAsync(bool checkpoint, std::stop_token cancel);
    void AbandonInFlight() noexcept;
    void SaveCheckpoint(TransferStorageCheckpoint checkpoint);
    void CloseHandles() noexcept;
    void ReleasePending() noexcept;
    std::vector<uint8_t> RentBuffer(size_t size);

    const VirtualBatchMap& m_map;
    std::string m_stagingPath;
    ITransferStorageRecovery& m_recovery;
    ITransferStorageCheckpointStore& m_checkpoints;
    SessionFactory m_sessionFactory;
    PublishedCheck m_published;
    std::vector<PendingChunk> m_pending;
    std::vector<std::vector<uint8_t>> m_freeBuffers;
    std::unique_ptr<ITransferChunkWriter> m_session;
    std::shared_ptr<DurabilityJob> m_inFlight;
    int32_t m_applied = 0;
    // A flush failed: the pending chunks are written again through a new session (offsets only grow within one).
    bool m_rewriteInNewSession = false;
    int32_t m_pendingBytes = 0;
    TransferStorageCheckpoint m_checkpoint;
};

}  // namespace brevantix
